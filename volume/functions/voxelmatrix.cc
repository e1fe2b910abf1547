/*
 * Maps voxel indices of one volume to those of another by way of their scaled coordinates, and
 * looks up the direction codes of a volume's axes. One helper holds the left-right convention, so
 * both ends of the mapping treat it alike.
 */
#include "functions/voxelmatrix.h"

namespace VOLARIS {

namespace {

// Voxel indices to scaled voxel coordinates.
template <class T>
NEWMAT::Matrix scaled_coordinates(const volume<T>& vol) {
  // Products apply from the right: indices are scaled first, then x is reversed in scaled units.
  if (vol.left_right_order() == 1) return vol.swapmat(-1, 2, 3) * vol.sampling_mat();
  return vol.sampling_mat();
}

}  // namespace

template <class T>
NEWMAT::Matrix VolarisVox2VolarisVoxMatrix(const NEWMAT::Matrix& affine, const volume<T>& first,
                                           const volume<T>& second) {
  // Read from the right: first's indices to its coordinates, through the affine, then back to
  // second's indices by the inverse.
  return scaled_coordinates(second).i() * affine * scaled_coordinates(first);
}

template <class T>
void get_axis_orientations(const volume<T>& vol, int& icode, int& jcode, int& kcode) {
  NUMARIS::get_axis_orientations(vol.sform_mat(), vol.sform_code(), vol.qform_mat(), vol.qform_code(), icode, jcode,
                                 kcode);
}

#define VQX_VOXELMATRIX_INSTANTIATE(T)                                                                      \
  template NEWMAT::Matrix VolarisVox2VolarisVoxMatrix(const NEWMAT::Matrix&, const volume<T>&, const volume<T>&); \
  template void get_axis_orientations(const volume<T>&, int&, int&, int&);
VQX_VOXELMATRIX_INSTANTIATE(char)
VQX_VOXELMATRIX_INSTANTIATE(short)
VQX_VOXELMATRIX_INSTANTIATE(int)
VQX_VOXELMATRIX_INSTANTIATE(float)
VQX_VOXELMATRIX_INSTANTIATE(double)
#undef VQX_VOXELMATRIX_INSTANTIATE

}  // namespace VOLARIS
