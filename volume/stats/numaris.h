// Maths utilities of the volume library: rounding, index wrapping, byte order,
// value conversions that cannot overflow, and the conversions between newmat
// matrices and the NIfTI library's 4x4 record.
#ifndef VQX_VOLUME_STATS_NUMARIS_H
#define VQX_VOLUME_STATS_NUMARIS_H

#include <nifti1_io.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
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

// a*a + b*b + c*c in the arguments' precision.
double norm2sq(double a, double b, double c);
float norm2sq(float a, float b, float c);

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

// Sum of the first n Chebyshev terms of cs at x, in single precision; 0 for n <= 0.
float csevl(float x, const NEWMAT::ColumnVector& cs, int n);
// y interpolated linearly at xi in the ascending table x: the last ordinate at or
// above the largest abscissa, the first at or below the smallest.
float interp1(const NEWMAT::ColumnVector& x, const NEWMAT::ColumnVector& y, float xi);
// sin(pi x)/(pi x), with 1 - (pi x)^2/6 below 1e-9.
double Sinc(double x);
float Sinc(float x);
// 2^ceil(log2 n) in single precision: 5 gives 8, 0 gives 0. Results beyond the int
// range saturate.
int nextpow2(int n);
// The digamma function by Chebyshev series (single precision).
float digamma(float x);
// Whether strtod reads the whole non-empty string.
bool isNumber(const std::string& s);

// The decimal text of n, zero-padded between sign and digits to width when
// width > 0 (never cut).
template <class T>
std::string num2str(T n, int width = -1) {
  std::ostringstream out;
  if (width > 0) {
    out.width(width);
    out.fill('0');
    out.setf(std::ios::internal, std::ios::adjustfield);
  }
  out << n;
  return out.str();
}
extern template std::string num2str<int>(int, int);
extern template std::string num2str<unsigned long>(unsigned long, int);

// "<rows>*<columns>".
std::string size(const NEWMAT::Matrix& m);
// The column vector 1, 2, ..., n.
NEWMAT::ColumnVector seq(int n);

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
