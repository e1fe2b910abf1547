// Matrices between the voxel grids of two volumes, and the anatomical direction
// of a volume's voxel axes.
#ifndef VQX_VOLUME_FUNCTIONS_VOXELMATRIX_H
#define VQX_VOLUME_FUNCTIONS_VOXELMATRIX_H

#include "core/newmatwrap.h"
#include "core/volaris.h"

namespace VOLARIS {

// The matrix from voxel indices of the first volume to voxel indices of the
// second, for an affine between their scaled voxel coordinates (indices times
// voxel sizes, x reckoned from the far end for a volume stored neurologically).
// A singular sampling matrix (a voxel size of 0) raises newmat's exception.
template <class T>
NEWMAT::Matrix VolarisVox2VolarisVoxMatrix(const NEWMAT::Matrix& affine, const volume<T>& first,
                                           const volume<T>& second);

// NIfTI-1 orientation codes of the three voxel axes, from the coded sform, else
// the coded qform, else the radiological default.
template <class T>
void get_axis_orientations(const volume<T>& vol, int& icode, int& jcode, int& kcode);

}  // namespace VOLARIS

#endif
