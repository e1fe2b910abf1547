// densealign's pipeline: dimension dispatch, multi-resolution demons
// registration, warped outputs and diagnostics.
#pragma once

#include <string>

#include <itkImage.h>
#include <itkImageBase.h>
#include <itkTransform.h>
#include <itkVector.h>

#include "DemonsArguments.h"

template <unsigned int D>
using DemonsImage = itk::Image<float, D>;

// A displacement field in physical units, one vector of D floats per pixel.
template <unsigned int D>
using DemonsField = itk::Image<itk::Vector<float, D>, D>;

// The grid a run's outputs are stored on when it is not the run's own: the
// images of a 2-D run of 3-D files with one slice are written back as such
// files, on the fixed image's 3-D grid.
using StoredGrid = itk::ImageBase<3>;

// The whole run for dimension D (2 or 3); storedAs is null or, for D = 2, the
// 3-D grid of the outputs. A failure prints its message and throws
// DensealignFailure.
template <unsigned int D>
void DemonsRegistrationFunction(arguments args, const StoredGrid* storedAs);

// The displacement T(x) - x of a transform, sampled at the physical points of
// the fixed image's grid (region, spacing, origin and direction).
// Toolkit failures propagate as itk::ExceptionObject.
template <unsigned int D>
typename DemonsField<D>::Pointer fieldFromTransform(const itk::Transform<double, D, D>* transform,
                                                    const DemonsImage<D>* fixed);

// A sentence naming both files when an output of the run (its -o, -u, -O
// and, with -d, its diagnostics) is one of its inputs or another output, by
// any path; empty when there is none.
std::string runFileOverlap(const arguments& args);

// Raised after a failure's message has been printed; the run ends with status 1.
struct DensealignFailure {};

// The program: parses argv, prints the summary, picks the dimension from the
// fixed image and runs. Returns the exit status.
int densealignMain(int argc, char** argv);
