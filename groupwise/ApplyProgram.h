#ifndef VQX_GROUPWISE_APPLYPROGRAM_H
#define VQX_GROUPWISE_APPLYPROGRAM_H

// tfapply: the images of a groupwise registration resampled level by level:
// by the inverse affine at the affine level, by the B-spline transform (with
// the forward affine as bulk) at every B-spline level.

namespace groupwise
{

int runTfApply(int argc, char ** argv);

} // namespace groupwise

#endif
