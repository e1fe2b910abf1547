// Affine transformation of volumes. aff maps the source's scaled voxel
// coordinates (indices times voxel sizes) to the destination's; both functions
// work backwards from every destination voxel, whatever its region of interest,
// tracing positions in single precision along y.
#ifndef VQX_VOLUME_FUNCTIONS_AFFINE_H
#define VQX_VOLUME_FUNCTIONS_AFFINE_H

#include "core/newmatwrap.h"
#include "core/volaris.h"

namespace VOLARIS {

// Fills vout (whose size, voxel sizes and left-right order the caller has set) by
// sampling vin through its interpolation at the inverse image of every voxel; for
// a volume stored neurologically x is reckoned from the far end of its axis. A
// source that would refuse to read beyond its grid gives its pad value there for
// the call. Integer results truncate toward zero and saturate; NaN gives 0. A
// destination without a coded transform takes one from the other or from the
// source's; its other properties stay. vin may be vout. A vout without voxels
// raises image exception 8; a singular aff raises newmat's exception with vout
// unchanged.
template <class T>
void raw_affine_transform(const volume<T>& vin, volume<T>& vout, const NEWMAT::Matrix& aff);

// Writes maskvalue into every voxel of vout whose inverse image lies outside vin's
// grid widened by margin source voxels (a NaN position is outside); no left-right
// reversal is applied, whatever the volumes' order. vin's voxels are not read.
template <class T>
void affine_transform_mask(const volume<T>& vin, volume<T>& vout, const NEWMAT::Matrix& aff, float margin,
                           T maskvalue);

}  // namespace VOLARIS

#endif
