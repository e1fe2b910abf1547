#ifndef VQX_GROUPWISE_REPORTPROGRAM_H
#define VQX_GROUPWISE_REPORTPROGRAM_H

// tfreport: an identity level, then every level of the registration; per
// level the resampled images, slice pictures, warped grids and the mean and
// standard deviation of the resampled images; at the affine level also the
// inverse affine transform files.

namespace groupwise
{

int runTfReport(int argc, char ** argv);

} // namespace groupwise

#endif
