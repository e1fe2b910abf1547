// Transform helpers of the image-file layer that need no open image: the
// left-right storage order of a pair of voxel-to-world transforms and conversions
// between the NIfTI library's matrix records and newmat matrices.
#ifndef VQX_VOLUME_IO_VQXXFORM_H
#define VQX_VOLUME_IO_VQXXFORM_H

#include <nifti1_io.h>

#include "core/newmatwrap.h"

// -1 radiological (negative determinant of the deciding transform: the sform when
// its code is set, else the qform; also when neither is set), 1 neurological
// (non-negative or not a number), 0 when both are set and their determinants have
// opposite signs.
int VqxGetLeftRightOrder2(int sform_code, int qform_code, mat44 sform, mat44 qform);

// out becomes the sform when its code is set (result: that code), else the qform
// when its code is set (result: that code), else diag(dx, dy, dz, 1) (result 0).
short VqxGetVox2mmMatrix2(mat44* out, int sform_code, int qform_code, mat44 sform, mat44 qform, float dx, float dy,
                          float dz);

// The upper-left 3x3 block.
mat33 mat44_to_mat33(mat44 m);

namespace VOLARIS {
// Element [r][c] is m(r+1, c+1) in single precision; a matrix smaller than 4x4
// raises newmat's IndexException.
mat44 newmat2mat44(const NEWMAT::Matrix& m);
}  // namespace VOLARIS

#endif
