// densealign's pipeline: dimension dispatch, multi-resolution demons
// registration, warped outputs and diagnostics.
#pragma once

#include <itkImage.h>
#include <itkTransform.h>
#include <itkVector.h>

#include "DemonsArguments.h"

template <unsigned int D>
using DemonsImage = itk::Image<float, D>;

// A displacement field in physical units, one vector of D floats per pixel.
template <unsigned int D>
using DemonsField = itk::Image<itk::Vector<float, D>, D>;

// The whole run for dimension D (2 or 3). A failure prints its message and
// throws DensealignFailure.
template <unsigned int D>
void DemonsRegistrationFunction(arguments args);

// The displacement T(x) - x of a transform, sampled at the physical points of
// the fixed image's grid (region, spacing, origin and direction).
// Toolkit failures propagate as itk::ExceptionObject.
template <unsigned int D>
typename DemonsField<D>::Pointer fieldFromTransform(const itk::Transform<double, D, D>* transform,
                                                    const DemonsImage<D>* fixed);

// Raised after a failure's message has been printed; the run ends with status 1.
struct DensealignFailure {};

// The program: parses argv, prints the summary, picks the dimension from the
// fixed image and runs. Returns the exit status.
int densealignMain(int argc, char** argv);
