/*
 * Selects and compares transforms passed in by value, keeping no state between calls. Both
 * selectors go by the codes alone and put the sform before the qform; the order function then
 * takes the sign of the determinant of the 3x3 block cut out by the extraction helper.
 */
#include "io/vqxxform.h"

int VqxGetLeftRightOrder2(int sform_code, int qform_code, mat44 sform, mat44 qform) {
  float sdet = -1.0f;
  float qdet = -1.0f;
  if (qform_code != 0) qdet = nifti_mat33_determ(mat44_to_mat33(qform));
  if (sform_code != 0) sdet = nifti_mat33_determ(mat44_to_mat33(sform));
  const float decisive = (sform_code != 0) ? sdet : qdet;
  int order = (decisive < 0.0f) ? -1 : 1;
  // With sdet 8 and qdet -8 the product is -64 and the order 0. A zero determinant gives a product
  // of 0, so the sform's own sign stands.
  if (sform_code != 0 && qform_code != 0 && sdet * qdet < 0.0f) order = 0;
  return order;
}

short VqxGetVox2mmMatrix2(mat44* out, int sform_code, int qform_code, mat44 sform, mat44 qform, float dx, float dy,
                          float dz) {
  if (sform_code != 0) {
    *out = sform;
    return static_cast<short>(sform_code);
  }
  if (qform_code != 0) {
    *out = qform;
    return static_cast<short>(qform_code);
  }
  mat44 diag{};
  diag.m[0][0] = dx;
  diag.m[1][1] = dy;
  diag.m[2][2] = dz;
  diag.m[3][3] = 1.0f;
  *out = diag;
  return 0;
}

mat33 mat44_to_mat33(mat44 m) {
  mat33 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = m.m[i][j];
  return r;
}

namespace VOLARIS {

mat44 newmat2mat44(const NEWMAT::Matrix& m) {
  mat44 r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.m[i][j] = static_cast<float>(m(i + 1, j + 1));
  return r;
}

}  // namespace VOLARIS
