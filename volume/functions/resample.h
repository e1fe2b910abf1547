// New volumes on a coarser or an isotropic grid. Both functions read the source
// beyond its grid where they need to (a source that would refuse to read there
// gives its pad value for the call) and carry its properties over, with the voxel
// sizes and the coded transforms of the new grid.
#ifndef VQX_VOLUME_FUNCTIONS_RESAMPLE_H
#define VQX_VOLUME_FUNCTIONS_RESAMPLE_H

#include "core/volaris.h"

namespace VOLARIS {

// Half the resolution on every axis ((size + 1) / 2 voxels). Voxel-aligned: result
// voxel i is a fixed 27-voxel smoothing of source voxel 2i (weights 0.125 middle,
// 0.0625 faces, 0.0312 edges, 0.0156 corners, summing to 0.9992); otherwise the
// mean of the 2x2x2 block from 2i, so the voxel lies half a source voxel further
// on. Integer results truncate toward zero. The halved limits become the
// result's box.
template <class T>
volume<T> subsample_by_2(const volume<T>& vin, bool voxel_aligned);

// Cubic voxels of edge |scale| millimetres (a negative scale is warned about),
// sampled through the source's interpolation from source voxel 0 on and as many as
// fit the extent of the source's limits (at least one per axis). Integer results
// truncate toward zero and saturate; NaN gives 0. The result has no region of
// interest in force and its box is its whole grid. A scale of 0 or NaN, or one
// giving an axis beyond the int range, raises image exception 4 "isotropic_resample:
// scale gives no usable grid" before the source is touched.
template <class T>
volume<T> isotropic_resample(const volume<T>& vin, float scale);

}  // namespace VOLARIS

#endif
