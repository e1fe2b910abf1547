#include "stats/numaris.h"

#include <cstdint>
#include <utility>

#include "io/vqxxform.h"

namespace NUMARIS {

namespace {

// Truncates toward zero through a 64-bit integer and saturates to int.
int truncate_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0) return std::numeric_limits<int>::max();
  if (v <= -2147483649.0) return std::numeric_limits<int>::min();
  const std::int64_t t = static_cast<std::int64_t>(v);
  if (t > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (t < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(t);
}

// Reverses the bytes of each of n elements of the given size.
void swap_elements(int n, int size, void* data) {
  auto* bytes = static_cast<unsigned char*>(data);
  for (int i = 0; i < n; ++i, bytes += size)
    for (int lo = 0, hi = size - 1; lo < hi; ++lo, --hi) std::swap(bytes[lo], bytes[hi]);
}

}  // namespace

int round(float x) {
  const double v = (x > 0.0f) ? static_cast<double>(x) + 0.5 : static_cast<double>(x) - 0.5;
  return truncate_saturating(v);
}

int round(double x) { return truncate_saturating((x > 0.0) ? x + 0.5 : x - 0.5); }

double rounddouble(double x) { return std::floor(x + 0.5); }

int periodicclamp(int x, int x1, int x2) {
  std::int64_t lo = x1;
  std::int64_t hi = x2;
  if (hi < lo) std::swap(lo, hi);
  const std::int64_t period = hi - lo + 1;
  std::int64_t offset = (static_cast<std::int64_t>(x) - lo) % period;
  if (offset < 0) offset += period;
  return static_cast<int>(lo + offset);
}

void Swap_2bytes(int n, void* data) { swap_elements(n, 2, data); }
void Swap_4bytes(int n, void* data) { swap_elements(n, 4, data); }
void Swap_8bytes(int n, void* data) { swap_elements(n, 8, data); }
void Swap_16bytes(int n, void* data) { swap_elements(n, 16, data); }

void Swap_Nbytes(int n, int size, void* data) {
  switch (size) {
    case 2: Swap_2bytes(n, data); break;
    case 4: Swap_4bytes(n, data); break;
    case 8: Swap_8bytes(n, data); break;
    case 16: Swap_16bytes(n, data); break;
    default: break;
  }
}

mat44 newmat_to_mat44(const NEWMAT::Matrix& m) { return VOLARIS::newmat2mat44(m); }

mat44 NewmatToMat44(const NEWMAT::Matrix& m) { return newmat_to_mat44(m); }

NEWMAT::Matrix mat44_to_newmat(mat44 r) {
  NEWMAT::Matrix m(4, 4);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) m(i, j) = r.m[i - 1][j - 1];
  return m;
}

NEWMAT::Matrix Mat44ToNewmat(mat44 r) { return mat44_to_newmat(r); }

}  // namespace NUMARIS
