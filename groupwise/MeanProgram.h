#ifndef VQX_GROUPWISE_MEANPROGRAM_H
#define VQX_GROUPWISE_MEANPROGRAM_H

// tfmean and tfmeanlin: the images warped level by level (forward affine at
// the affine level, B-spline with the forward affine as bulk after it) and
// their voxel-wise mean per level. The two differ in interpolation only.

namespace groupwise
{

enum class Interpolation
{
  NearestNeighbour,
  Linear
};

int runTfMean(int argc, char ** argv, Interpolation interpolation);

} // namespace groupwise

#endif
