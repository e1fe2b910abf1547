#include "SameGrid.h"

#include <algorithm>
#include <cmath>

#include <itkImageToImageFilterCommon.h>

template <unsigned int D>
GridDifference gridDifference(const itk::ImageBase<D>* image, const itk::ImageBase<D>* reference) {
  // The toolkit's filters scale their coordinate tolerance by the first
  // input's first voxel size; no voxel size of either image is smaller than
  // the scale taken here, so whatever passes here passes there.
  double voxel = std::abs(reference->GetSpacing()[0]);
  for (unsigned int axis = 0; axis < D; ++axis)
    voxel = std::min({voxel, std::abs(image->GetSpacing()[axis]), std::abs(reference->GetSpacing()[axis])});
  const double coordinates = kSameGridTolerance * voxel;
  const auto near = [](double a, double b, double tolerance) { return std::abs(a - b) <= tolerance; };
  for (unsigned int axis = 0; axis < D; ++axis)
    if (!near(image->GetSpacing()[axis], reference->GetSpacing()[axis], coordinates)) return GridDifference::Spacing;
  for (unsigned int axis = 0; axis < D; ++axis)
    if (!near(image->GetOrigin()[axis], reference->GetOrigin()[axis], coordinates)) return GridDifference::Origin;
  for (unsigned int row = 0; row < D; ++row)
    for (unsigned int column = 0; column < D; ++column)
      if (!near(image->GetDirection()(row, column), reference->GetDirection()(row, column), kSameGridTolerance))
        return GridDifference::Direction;
  return GridDifference::None;
}

template GridDifference gridDifference<2>(const itk::ImageBase<2>*, const itk::ImageBase<2>*);
template GridDifference gridDifference<3>(const itk::ImageBase<3>*, const itk::ImageBase<3>*);

void useSameGridToleranceInToolkitFilters() {
  itk::ImageToImageFilterCommon::SetGlobalDefaultCoordinateTolerance(kSameGridTolerance);
  itk::ImageToImageFilterCommon::SetGlobalDefaultDirectionTolerance(kSameGridTolerance);
}
