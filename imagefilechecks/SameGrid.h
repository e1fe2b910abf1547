// When two images lie on one grid, for the toolkit programs that combine
// images voxel by voxel or in one physical space: densealign (its moving
// image on the fixed image's grid) and the groupwise mean and report tools
// (every image on the first one's). One tolerance serves both, and their
// toolkit filters, which check the same of their inputs, use it too.
#pragma once

#include <itkImageBase.h>

// How far two grids may differ and still count as one: spacing and origin
// by this fraction of the smallest voxel size of the two, each entry of the
// direction matrix by this much. It is well above the rounding of a header
// that stores its geometry in 32-bit floats, as NIfTI-1 files (the suite's
// own outputs among them) do: an origin rounds by about 6e-8 of its value,
// within 1e-4 of a voxel for origins up to some 1,600 voxels from 0. It is
// far below any difference a resampling could mean.
inline constexpr double kSameGridTolerance = 1e-4;

// Significant digits a refusal prints grid values with: the default six
// would show an origin of -123.4566 and one of -123.4568, a real difference
// at a voxel size of 1, as the same -123.457.
inline constexpr int kGridValueDigits = 12;

// What differs first (spacing, origin, direction) between an image's grid
// and a reference grid beyond kSameGridTolerance; their sizes may differ.
enum class GridDifference { None, Spacing, Origin, Direction };

template <unsigned int D>
GridDifference gridDifference(const itk::ImageBase<D>* image, const itk::ImageBase<D>* reference);

// Makes the toolkit's filters created from now on accept inputs in one
// physical space within kSameGridTolerance (their own default, 1e-6, would
// stop on grids gridDifference lets pass).
void useSameGridToleranceInToolkitFilters();
