#include "stats/kernel.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace NUMARIS {

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> weight_buffer(int halfwidth) {
  if (halfwidth < 0) throw std::invalid_argument("kernelstorage: negative half-width");
  return std::vector<float>(2 * static_cast<std::size_t>(halfwidth) + 1);
}

// Samples of b match those of a within 1e-8 of a's largest absolute sample.
bool samples_match(const NEWMAT::ColumnVector& a, const NEWMAT::ColumnVector& b) {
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
  for (kernelstorage* stored : kept) {
    if (equal(stored, fresh.get())) {
      storage = stored;
      return;
    }
  }
  kept.insert(fresh.get());
  storage = fresh.release();
}

// -- Windows and the sinc function

float rectangular(float x, int w) {
  return (std::fabs(static_cast<double>(x)) <= w) ? 1.0f : 0.0f;
}

float hanning(float x, int w) {
  if (std::fabs(static_cast<double>(x)) > w) return 0.0f;
  if (w == 0) return 1.0f;
  return static_cast<float>(0.5 + 0.5 * std::cos(kPi * x / w));
}

float blackman(float x, int w) {
  if (std::fabs(static_cast<double>(x)) > w) return 0.0f;
  if (w == 0) return 1.0f;
  return static_cast<float>(0.42 + 0.5 * std::cos(kPi * x / w) + 0.08 * std::cos(2.0 * kPi * x / w));
}

float sincfn(float x) {
  if (std::fabs(static_cast<double>(x)) < 1e-7) return 1.0f - std::fabs(x);
  const float angle = static_cast<float>(kPi * x);
  return std::sin(angle) / angle;
}

// -- Sampled kernels

float kernelval(float x, int w, const NEWMAT::ColumnVector& kernel) {
  if (w <= 0) return (x == 0.0f) ? 1.0f : 0.0f;
  // Also refuses NaN, which must not reach the index conversion.
  if (!(std::fabs(static_cast<double>(x)) <= w)) return 0.0f;
  const int n = kernel.Nrows();
  const float c = static_cast<float>((n - 1) * 0.5);
  const float s = x / w * c + c + 1.0f;
  // |x| <= w bounds s to [1, n], so the conversion is exact.
  const int i = static_cast<int>(std::floor(s));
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
    const float x = (static_cast<float>(i) - c - 1.0f) / c * static_cast<float>(hw);
    samples(i) = window(x, hw) * sincfn(x);
  }
  return samples;
}

}  // namespace NUMARIS
