/*
 * Builds windowed-sinc kernels as evenly spaced sample tables and uses such tables, or linear and
 * Hermite formulas, to read 1-based one-dimensional data at fractional positions. A separable 3D
 * kernel is made by sampling one table per axis and handing the three to setkernel, which points
 * kernels with matching tables at one shared storage. Kernel interpolation looks its weights up in
 * a table through kernelval and divides by their sum. Positions that cannot be interpolated fall
 * back on extrapolate_1d, so the edge rule lives in one place. Widths passed in are full widths,
 * while windows and lookups work with the half-width (w - 1) / 2.
 */
#include "stats/kernel.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "stats/numaris.h"

namespace NUMARIS {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Gives one weight per integer offset from -halfwidth to halfwidth, all starting at zero. Widening
// before doubling keeps a large half-width from overflowing int.
std::vector<float> weight_buffer(int halfwidth) {
  if (halfwidth < 0) throw std::invalid_argument("kernelstorage: negative half-width");
  return std::vector<float>(2 * static_cast<std::size_t>(halfwidth) + 1);
}

// Samples of b match those of a within 1e-8 of a's largest absolute sample.
bool samples_match(const NEWMAT::ColumnVector& a, const NEWMAT::ColumnVector& b) {
  // Must come first, since the loop indexes b by a's length. The tolerance scales with a alone, so
  // an all-zero a matches only an all-zero b.
  if (a.Nrows() != b.Nrows()) return false;
  double largest = 0.0;
  double difference = 0.0;
  for (int i = 1; i <= a.Nrows(); ++i) {
    largest = std::max(largest, std::fabs(a(i)));
    difference = std::max(difference, std::fabs(a(i) - b(i)));
  }
  return difference <= 1e-8 * largest;
}

}  // namespace

// -- Stored kernels

kernelstorage::kernelstorage(const NEWMAT::ColumnVector& kx, const NEWMAT::ColumnVector& ky,
                             const NEWMAT::ColumnVector& kz, int wx, int wy, int wz)
    : halfwidthx(wx),
      halfwidthy(wy),
      halfwidthz(wz),
      samplesx(kx),
      samplesy(ky),
      samplesz(kz),
      weightsx(weight_buffer(wx)),
      weightsy(weight_buffer(wy)),
      weightsz(weight_buffer(wz)) {}

// Tests equality, not order, so it cannot serve as the ordering of a std::set. Half-widths are
// compared exactly and before the costlier sample scan.
bool kernelstorage::comparer::operator()(const kernelstorage* a, const kernelstorage* b) const {
  if (a->halfwidthx != b->halfwidthx || a->halfwidthy != b->halfwidthy || a->halfwidthz != b->halfwidthz)
    return false;
  return samples_match(a->samplesx, b->samplesx) && samples_match(a->samplesy, b->samplesy) &&
         samples_match(a->samplesz, b->samplesz);
}

std::set<kernelstorage*>& kernel::existingkernels() {
  // Deliberately never destroyed: storages live until the program ends, and a set
  // torn down at exit would leave them unreachable.
  static std::set<kernelstorage*>& kept = *new std::set<kernelstorage*>();
  return kept;
}

void kernel::setkernel(const NEWMAT::ColumnVector& kx, const NEWMAT::ColumnVector& ky,
                       const NEWMAT::ColumnVector& kz, int wx, int wy, int wz) {
  auto fresh = std::make_unique<kernelstorage>(kx, ky, kz, wx, wy, wz);
  std::set<kernelstorage*>& kept = existingkernels();
  const kernelstorage::comparer equal;
  // The set is ordered by pointer address, so an equal kernel can only be found by visiting the
  // entries in turn.
  for (kernelstorage* stored : kept) {
    if (equal(stored, fresh.get())) {
      storage = stored;
      return;
    }
  }
  // Insert before release: if the insertion throws, fresh still owns the storage and frees it. On
  // the early return above, the duplicate is freed the same way.
  kept.insert(fresh.get());
  storage = fresh.release();
}

// -- Windows and the sinc function

float rectangular(float x, int w) {
  return (std::fabs(static_cast<double>(x)) <= w) ? 1.0f : 0.0f;
}

float hanning(float x, int w) {
  if (std::fabs(static_cast<double>(x)) > w) return 0.0f;
  // Only x == 0 gets here with w == 0, and the formula would then divide zero by zero.
  if (w == 0) return 1.0f;
  return static_cast<float>(0.5 + 0.5 * std::cos(kPi * x / w));
}

// Falls from 1 at the centre to about 0 at |x| = w. Halfway out, at x = 1.5 with w = 3, it gives
// 0.42 + 0 - 0.08 = 0.34, where hanning gives 0.5.
float blackman(float x, int w) {
  if (std::fabs(static_cast<double>(x)) > w) return 0.0f;
  if (w == 0) return 1.0f;
  return static_cast<float>(0.42 + 0.5 * std::cos(kPi * x / w) + 0.08 * std::cos(2.0 * kPi * x / w));
}

float sincfn(float x) {
  // Avoids 0/0 at the centre, where the limit is 1.
  if (std::fabs(static_cast<double>(x)) < 1e-7) return 1.0f - std::fabs(x);
  const float angle = static_cast<float>(kPi * x);
  return std::sin(angle) / angle;
}

// -- Sampled kernels

float kernelval(float x, int w, const NEWMAT::ColumnVector& kernel) {
  // Without a width there is no table to scale into, so the kernel is 1 at its exact centre and 0
  // elsewhere.
  if (w <= 0) return (x == 0.0f) ? 1.0f : 0.0f;
  // Also refuses NaN, which must not reach the index conversion.
  if (!(std::fabs(static_cast<double>(x)) <= w)) return 0.0f;
  const int n = kernel.Nrows();
  const float c = static_cast<float>((n - 1) * 0.5);
  // Maps [-w, w] linearly onto sample numbers 1 to n. With w = 3 and n = 1201, c is 600, so x = 0
  // lands on 601 and x = 1.5 on 901.
  const float s = x / w * c + c + 1.0f;
  // |x| <= w bounds s to [1, n], so the conversion is exact.
  const int i = static_cast<int>(std::floor(s));
  // Interpolation needs sample i + 1 as well, so x == w, which lands on n, yields 0, while x == -w
  // still reads the first sample.
  if (i > n - 1 || i <= 0) return 0.0f;
  const double d = s - static_cast<float>(i);
  return static_cast<float>((1.0 - d) * kernel(i) + d * kernel(i + 1));
}

NEWMAT::ColumnVector sinckernel1D(const std::string& name, int w, int n) {
  float (*window)(float, int) = nullptr;
  if (name == "hanning" || name == "h") {
    window = hanning;
  } else if (name == "blackman" || name == "b") {
    window = blackman;
  } else if (name == "rectangular" || name == "r") {
    window = rectangular;
  } else {
    std::cerr << "ERROR: Unrecognised sinc window type - using Blackman" << std::endl;
    // Recurses once at most, because "b" is recognised.
    return sinckernel1D("b", w, n);
  }

  // One sample has no spacing: it sits at the centre, where every window and the
  // sinc are 1.
  if (n <= 1) {
    NEWMAT::ColumnVector single(1);
    single(1) = 1.0;
    return single;
  }
  const int hw = (w - 1) / 2;
  NEWMAT::ColumnVector samples(n);
  // A kernel without width covers only its centre.
  if (hw <= 0) {
    samples = 1.0;
    return samples;
  }
  const float c = static_cast<float>((n - 1) * 0.5);
  for (int i = 1; i <= n; ++i) {
    // Runs from -hw at i = 1 to hw at i = n, the same mapping kernelval inverts. With w = 7 and n
    // = 1201 the step is 3 / 600 = 0.005.
    const float x = (static_cast<float>(i) - c - 1.0f) / c * static_cast<float>(hw);
    samples(i) = window(x, hw) * sincfn(x);
  }
  return samples;
}

// -- Separable sinc kernels

kernel sinckernel(const std::string& name, int wx, int wy, int wz, int n) {
  if (wx < 0 || wy < 0 || wz < 0) throw NEWMAT::BaseException("sinckernel: kernel width must not be negative");
  if (n < 1) n = 1;
  const NEWMAT::ColumnVector kx = sinckernel1D(name, wx, n);
  const NEWMAT::ColumnVector ky = sinckernel1D(name, wy, n);
  const NEWMAT::ColumnVector kz = sinckernel1D(name, wz, n);
  kernel result;
  // Integer division truncates toward zero, so a width of 0 gives half-width 0, not a negative one
  // that weight_buffer would reject.
  result.setkernel(kx, ky, kz, (wx - 1) / 2, (wy - 1) / 2, (wz - 1) / 2);
  return result;
}

kernel sinckernel(const std::string& name, int w, int n) { return sinckernel(name, w, w, w, n); }

// -- One-dimensional interpolation

float extrapolate_1d(const NEWMAT::ColumnVector& data, int index) {
  // The 64-bit copies keep n + 1 from overflowing. One step past either end repeats the edge
  // sample; anything farther, or empty data, takes the mean.
  const long long n = data.Nrows();
  const long long i = index;
  if (i >= 1 && i <= n) return static_cast<float>(data(index));
  if (i == n + 1 && n >= 1) return static_cast<float>(data(n));
  if (i == 0 && n >= 1) return static_cast<float>(data(1));
  return static_cast<float>(mean(data, 1)(1, 1));
}

float kernelinterpolation_1d(const NEWMAT::ColumnVector& data, float position, const NEWMAT::ColumnVector& kernel,
                             int w) {
  const int hw = (w - 1) / 2;
  // NaN and positions beyond the int range take the edge rule below.
  const int i0 = saturating_cast<int>(std::floor(position));
  if (hw < 0) return extrapolate_1d(data, i0);
  const float f = position - static_cast<float>(i0);

  std::vector<float> weights(2 * static_cast<std::size_t>(hw) + 1);
  // Offset d stands for sample i0 - d, whose distance from the position is d + f. At position
  // 4.25, sample 6 has d = -2 and distance -1.75.
  for (int d = -hw; d <= hw; ++d)
    weights[static_cast<std::size_t>(d + hw)] = kernelval(static_cast<float>(d) + f, hw, kernel);

  const long long n = data.Nrows();
  // Clips the window to the data. When it lies wholly outside, first exceeds last, the loop is
  // skipped and total stays 0.
  const long long first = std::max(1LL, static_cast<long long>(i0) - hw);
  const long long last = std::min(n, static_cast<long long>(i0) + hw);
  float total = 0.0f, sum = 0.0f;
  for (long long i = first; i <= last; ++i) {
    const float weight = weights[static_cast<std::size_t>(i0 - i + hw)];
    total += weight;
    sum = static_cast<float>(static_cast<double>(weight) * data(static_cast<int>(i)) + sum);
  }
  // Dividing by the weights actually used keeps constant data constant, even where the window is
  // cut off at an end. A total near zero would blow up the quotient, so the edge rule takes over.
  if (std::fabs(static_cast<double>(total)) > 1e-9) return sum / total;
  return extrapolate_1d(data, i0);
}

float kernelinterpolation_1d(const NEWMAT::ColumnVector& data, float position) {
  // The table is rebuilt on each call; for many positions, build it once and use the overload that
  // takes a kernel. Both widths of 7 must agree.
  return kernelinterpolation_1d(data, position, sinckernel1D("hanning", 7, 1201), 7);
}

float kernelinterpolation_1d(const NEWMAT::RowVector& data, float position) {
  return kernelinterpolation_1d(NEWMAT::ColumnVector(data.t()), position);
}

float hermiteinterpolation_1d(const NEWMAT::ColumnVector& data, int p1, int p2, float t) {
  const int n = data.Nrows();
  if (p1 < 1 || p1 > n || p2 < 1 || p2 > n) {
    std::cerr << "Hermite Interpolation - ERROR: One or more indicies lie outside the data range. Returning ZERO"
              << std::endl;
    return 0.0f;
  }
  if (t < 0.0f || t > 1.0f) {
    std::cerr << "Hermite Interpolation - ERROR: Interpolation index must lie between 0 and 1. Returning ZERO"
              << std::endl;
    return 0.0f;
  }
  // Averages the backward and forward differences, assuming unit spacing. For data 2, 4, 8 the
  // slope at 2 is 3; at 1 the repeated edge makes the backward part 0, leaving 1.
  const auto tangent = [&data](int p) {
    const float e = extrapolate_1d(data, p);
    return static_cast<float>(0.5 * (e - extrapolate_1d(data, p - 1)) + 0.5 * (extrapolate_1d(data, p + 1) - e));
  };
  const float m1 = tangent(p1), m2 = tangent(p2);
  const float t2 = t * t, t3 = t2 * t;
  // Cubic Hermite basis: t = 0 returns data(p1) and t = 1 data(p2). At t = 0.5 the value weights
  // are both 0.5 and the slope weights 0.125 and -0.125.
  const float h00 = 2.0f * t3 - 3.0f * t2 + 1.0f;
  const float h01 = -2.0f * t3 + 3.0f * t2;
  const float h10 = t3 - 2.0f * t2 + t;
  const float h11 = t3 - t2;
  return static_cast<float>(h00 * data(p1) + h01 * data(p2) + static_cast<double>(h10) * m1 +
                            static_cast<double>(h11) * m2);
}

float interpolate_1d(const NEWMAT::ColumnVector& data, float position) {
  const int lo = saturating_cast<int>(std::floor(position));
  // Using ceil instead of lo + 1 makes hi equal lo at whole positions, so position n is read
  // without touching n + 1.
  const int hi = saturating_cast<int>(std::ceil(position));
  if (lo >= 1 && hi <= data.Nrows())
    return static_cast<float>(data(lo) + (static_cast<double>(position) - lo) * (data(hi) - data(lo)));
  // Rounding picks the edge case: with 5 samples, 6.4 becomes 6 and repeats the last sample, while
  // 6.6 becomes 7 and gives the mean.
  return extrapolate_1d(data, NUMARIS::round(position));
}

}  // namespace NUMARIS
