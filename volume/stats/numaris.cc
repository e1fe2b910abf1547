#include "stats/numaris.h"

#include <cstdint>
#include <cstdlib>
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

double norm2sq(double a, double b, double c) { return a * a + b * b + c * c; }

float norm2sq(float a, float b, float c) { return a * a + b * b + c * c; }

float csevl(float x, const NEWMAT::ColumnVector& cs, int n) {
  const float twox = 2.0f * x;
  float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
  for (int i = n; i >= 1; --i) {
    b2 = b1;
    b1 = b0;
    const float partial = twox * b1 - b2;
    b0 = static_cast<float>(static_cast<double>(partial) + cs(i));
  }
  return 0.5f * (b0 - b2);
}

float interp1(const NEWMAT::ColumnVector& x, const NEWMAT::ColumnVector& y, float xi) {
  const int n = x.Nrows();
  const double v = xi;
  if (v >= x.Maximum()) return static_cast<float>(y(n));
  if (v <= x.Minimum()) return static_cast<float>(y(1));
  int j = 1;
  while (j <= n && !(x(j) > v)) ++j;
  const int l = j - 1;
  const float xl = static_cast<float>(x(l)), xh = static_cast<float>(x(j));
  const float yl = static_cast<float>(y(l)), yh = static_cast<float>(y(j));
  return (xi - xl) / (xh - xl) * (yh - yl) + yl;
}

namespace {
constexpr double kPi = 3.141592653589793;
}

double Sinc(double x) {
  if (std::fabs(x) >= 1e-9 || std::isnan(x)) return std::sin(kPi * x) / (kPi * x);
  return 1.0 + x * x * kPi * kPi / (-6.0);
}

float Sinc(float x) {
  const float ax = std::fabs(x);
  if (static_cast<double>(ax) >= 1e-9 || std::isnan(x)) {
    const double px = kPi * static_cast<double>(x);
    return static_cast<float>(std::sin(px) / px);
  }
  const float x2 = x * x;
  return static_cast<float>(1.0 + static_cast<double>(x2) * kPi * kPi / (-6.0));
}

int nextpow2(int n) {
  const float exponent = std::ceil(std::log(static_cast<float>(n)) / std::log(2.0f));
  const float power = std::pow(2.0f, exponent);
  return saturating_cast<int>(static_cast<double>(power));
}

float digamma(float x) {
  static const double low[23] = {
      -0.03805708083521792, 0.49141539302938714, -0.05681574782124473, 0.008357821225914313,
      -0.001333232857994342, 0.000220313287069308, -3.7040238178456e-05, 6.283793654854e-06,
      -1.071263908506e-06, 1.83128394654e-07, -3.1353509361e-08, 5.372808776e-09,
      -9.21168141e-10, 1.57981265e-10, -2.7098646e-11, 4.648722e-12,
      -7.97527e-13, 1.36827e-13, -2.3475e-14, 4.027e-15,
      -6.91e-16, 1.18e-16, -2e-17};
  static const double high[16] = {
      -0.0204749044678185, -0.0101801271534859, 5.59718725387e-05, -1.291717657e-06,
      5.72858606e-08, -3.8213539e-09, 3.397434e-10, -3.74838e-11,
      4.899e-12, -7.344e-13, 1.233e-13, -2.28e-14,
      4.5e-15, -9e-16, 2e-16, -0.0};
  NEWMAT::ColumnVector lowcs(23), highcs(16);
  for (int i = 0; i < 23; ++i) lowcs(i + 1) = low[i];
  for (int i = 0; i < 16; ++i) highcs(i + 1) = high[i];

  const float y = std::fabs(x);
  if (y >= 2.0f || std::isnan(x)) {
    const float a = csevl(8.0f / (y * y) - 1.0f, highcs, 16);
    return static_cast<float>(static_cast<double>(std::log(x)) + (-0.5) / static_cast<double>(x) +
                              static_cast<double>(a));
  }
  const int k = static_cast<int>(std::floor(x));
  const float f = x - static_cast<float>(k);
  const float r = csevl(2.0f * f - 1.0f, lowcs, 23);
  if (k == 0) return static_cast<float>(static_cast<double>(r) + (-1.0) / static_cast<double>(x));
  return r;
}

bool isNumber(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

template std::string num2str<int>(int, int);
template std::string num2str<unsigned long>(unsigned long, int);

std::string size(const NEWMAT::Matrix& m) { return num2str(m.Nrows(), -1) + "*" + num2str(m.Ncols(), -1); }

NEWMAT::ColumnVector seq(int n) {
  NEWMAT::ColumnVector v(n);
  for (int i = 1; i <= n; ++i) v(i) = i;
  return v;
}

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
