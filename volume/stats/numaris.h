// Maths utilities of the volume library: rounding, index wrapping, byte order,
// value conversions that cannot overflow, and the conversions between newmat
// matrices and the NIfTI library's 4x4 record.
#ifndef VQX_VOLUME_STATS_NUMARIS_H
#define VQX_VOLUME_STATS_NUMARIS_H

#include <nifti1_io.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "core/newmatwrap.h"

namespace NUMARIS {

// Nearest integer, halves away from zero, the sum formed in double. Values beyond
// the int range saturate; NaN gives 0.
inline int round(int x) { return x; }
int round(float x);
int round(double x);
// floor(x + 0.5): halves go up, so -2.5 gives -2.
double rounddouble(double x);

// The value in the range spanned by x1 and x2 (either order) that is congruent to
// x modulo the range's length. Formed in 64 bits, so every int comes back in range.
int periodicclamp(int x, int x1, int x2);

// In-place byte-order reversal of n elements of 2, 4, 8 or 16 bytes; n <= 0 does
// nothing. Swap_Nbytes dispatches on the size and ignores any other size.
void Swap_2bytes(int n, void* data);
void Swap_4bytes(int n, void* data);
void Swap_8bytes(int n, void* data);
void Swap_16bytes(int n, void* data);
void Swap_Nbytes(int n, int size, void* data);

// Converts a value to D; a floating value going to an integer type is truncated
// toward zero and saturated to D's range (NaN gives 0), which the plain conversion
// leaves undefined. Every other conversion is the language's own.
template <class D, class S>
D saturating_cast(S v) {
  if constexpr (std::is_integral_v<D> && std::is_floating_point_v<S>) {
    if (std::isnan(v)) return D(0);
    // The bounds of D are exact in long double, so the comparisons are exact too.
    const long double w = static_cast<long double>(v);
    if (w <= static_cast<long double>(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
    if (w >= static_cast<long double>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
    return static_cast<D>(w);
  } else {
    return static_cast<D>(v);
  }
}

// Element [i][j] of the record is m(i+1, j+1) rounded to float; a matrix with
// fewer than 4 rows or columns raises newmat's IndexException, a larger one gives
// its upper-left block.
mat44 newmat_to_mat44(const NEWMAT::Matrix& m);
mat44 NewmatToMat44(const NEWMAT::Matrix& m);
// A new 4x4 matrix with m(i, j) = r[i-1][j-1].
NEWMAT::Matrix mat44_to_newmat(mat44 r);
NEWMAT::Matrix Mat44ToNewmat(mat44 r);

}  // namespace NUMARIS

#endif
