#include "mvcd.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "RunInterruption.h"

namespace mvcd {

void* zero_alloc(std::ptrdiff_t count, std::size_t element_size, const char* what) {
  if (count <= 0) {
    // Counts of 0 or less make an empty object; one element keeps the block
    // distinct and non-null so that its release is always the same free().
    count = 1;
  }
  const auto n = static_cast<std::size_t>(count);
  if (element_size != 0 && n > std::numeric_limits<std::size_t>::max() / element_size) {
    std::fprintf(stderr, "out of memory: %s of %zu elements of %zu bytes\n", what, n, element_size);
    std::exit(1);
  }
  void* block = std::calloc(n, element_size);
  if (block == nullptr) {
    std::fprintf(stderr, "out of memory: %s of %zu elements of %zu bytes\n", what, n, element_size);
    std::exit(1);
  }
  return block;
}

}  // namespace mvcd

FILE* myopen(const char* path, const char* mode) {
  FILE* f = nullptr;
  if (mode[0] == 'r') {
    // Opening an input may wait long on what serves it. A result is not
    // marked: the open that makes it could return after the cleanup.
    const BlockingInput opening;
    f = std::fopen(path, mode);
  } else {
    f = std::fopen(path, mode);
  }
  if (f == nullptr) {
    // An open that a signal cut short (a FIFO no one writes) is no
    // missing file: the run ends by the signal.
    EndRunIfInterrupted();
    std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
    std::exit(1);
  }
  return f;
}

double Fvector2dmag(Fvector2d v) {
  const float sum = v.x * v.x + v.y * v.y;
  return std::sqrt(static_cast<double>(sum));
}

double Fvector3dmag(Fvector3d v) {
  const float sum = (v.x * v.x + v.y * v.y) + v.z * v.z;
  return std::sqrt(static_cast<double>(sum));
}

namespace {

float component(const Fvector2d& p, int axis) { return axis == 0 ? p.x : p.y; }
float component(const Fvector3d& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }
float& component(Fvector2d& p, int axis) { return axis == 0 ? p.x : p.y; }
float& component(Fvector3d& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }
constexpr int axes(const Fvector2d*) { return 2; }
constexpr int axes(const Fvector3d*) { return 3; }

// |b - a|: differences in float, squares summed in float, root in double.
template <typename V>
double segment_length(const V& a, const V& b) {
  float sum = 0.0f;
  for (int k = 0; k < axes(&a); ++k) {
    const float d = component(b, k) - component(a, k);
    sum += d * d;
  }
  return std::sqrt(static_cast<double>(sum));
}

template <typename V>
V lerp(const V& a, const V& b, float t) {
  V out = a;
  for (int k = 0; k < axes(&a); ++k)
    component(out, k) = component(a, k) + (component(b, k) - component(a, k)) * t;
  return out;
}

// The 0.0001 staircase that turns a single point into distinct points.
void staircase(Fvector3d* curve, int nOut) {
  for (int i = 1; i < nOut; ++i) {
    curve[i].x = static_cast<float>(curve[i - 1].x + 0.0001);
    curve[i].y = static_cast<float>(curve[i - 1].y + 0.0001);
    curve[i].z = static_cast<float>(curve[i - 1].z + 0.0001);
  }
}

// Cumulative arc length s(0..nIn-1) of a polyline.
template <typename V>
std::vector<double> arc_lengths(const V* curve, int nIn) {
  std::vector<double> s(nIn, 0.0);
  for (int i = 0; i + 1 < nIn; ++i) s[i + 1] = s[i] + segment_length(curve[i], curve[i + 1]);
  return s;
}

// For output point j, the input segment k (point k-1 to k) and the fraction t
// along it. A zero-length segment (only met when the whole polyline has no
// length) gives t = 0 instead of dividing by zero.
struct Sample {
  int k;
  float t;
};

std::vector<Sample> equal_spacing(const std::vector<double>& s, int nOut) {
  const int nIn = static_cast<int>(s.size());
  const double total = s[nIn - 1];
  std::vector<Sample> samples(nOut > 0 ? nOut : 0, Sample{0, 0.0f});
  if (nOut < 2) return samples;
  const double h = (total - 0.000001) / (nOut - 1);
  for (int j = 1; j < nOut; ++j) {
    const double d = j * h;
    int k = 1;
    while (k < nIn - 1 && s[k] < d) ++k;
    const double span = s[k] - s[k - 1];
    samples[j] = Sample{k, span > 0.0 ? static_cast<float>((d - s[k - 1]) / span) : 0.0f};
  }
  return samples;
}

template <typename V>
void redistribute(V* curve, int nOut, const std::vector<double>& s) {
  const std::vector<Sample> samples = equal_spacing(s, nOut);
  std::vector<V> out;
  out.reserve(samples.size());
  for (const Sample& sample : samples)
    out.push_back(sample.k == 0 ? curve[0] : lerp(curve[sample.k - 1], curve[sample.k], sample.t));
  for (std::size_t j = 0; j < out.size(); ++j) curve[j] = out[j];
}

}  // namespace

void Fvector2dredistribute1d(Fvector2d* curve, int nOut, int nIn) {
  if (nIn < 1) return;
  if (nIn == 1) {
    // A single point has nowhere to spread: every output point is that point.
    for (int i = 1; i < nOut; ++i) curve[i] = curve[0];
    return;
  }
  redistribute(curve, nOut, arc_lengths(curve, nIn));
}

void Fvector3dredistribute1d(Fvector3d* curve, int nOut, int nIn) {
  if (nIn <= 1) {
    staircase(curve, nOut);
    return;
  }
  const std::vector<double> s = arc_lengths(curve, nIn);
  if (s[nIn - 1] <= 0.0) std::printf("Warning:length <= 0\n");
  redistribute(curve, nOut, s);
}

void Fvector3dinterpCurve1d(Fvector3d* curve, Fvector3d* direction, float* value, int nOut,
                            int nIn) {
  if (nIn <= 1) {
    staircase(curve, nOut);
    return;
  }
  const std::vector<double> s = arc_lengths(curve, nIn);
  if (s[nIn - 1] == 0.0) std::printf("Warning:length = 0\n");
  const std::vector<Sample> samples = equal_spacing(s, nOut);
  const std::size_t n = samples.size();
  std::vector<Fvector3d> points(n, curve[0]), dirs(n, direction[0]);
  std::vector<float> values(n, value[0]);
  for (std::size_t j = 1; j < n; ++j) {
    const int k = samples[j].k;
    const float t = samples[j].t;
    points[j] = lerp(curve[k - 1], curve[k], t);
    dirs[j] = lerp(direction[k - 1], direction[k], t);
    values[j] = value[k - 1] + (value[k] - value[k - 1]) * t;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double len = Fvector3dmag(dirs[j]);
    dirs[j].x = static_cast<float>(dirs[j].x / len);
    dirs[j].y = static_cast<float>(dirs[j].y / len);
    dirs[j].z = static_cast<float>(dirs[j].z / len);
    curve[j] = points[j];
    direction[j] = dirs[j];
    value[j] = values[j];
  }
}

void Fvector3dnorms2d(int rows, int columns, Fvector3d** points, Fvector3d** normals) {
  for (int i = 1; i < rows - 1; ++i) {
    for (int k = 1; k < columns - 1; ++k) {
      const Fvector3d& p = points[i][k];
      const Fvector3d u{points[i + 1][k].x - p.x, points[i + 1][k].y - p.y,
                        points[i + 1][k].z - p.z};
      const Fvector3d v{points[i][k + 1].x - p.x, points[i][k + 1].y - p.y,
                        points[i][k + 1].z - p.z};
      Fvector3d n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
      const float len = static_cast<float>(Fvector3dmag(n));
      n.x /= len;
      n.y /= len;
      n.z /= len;
      normals[i][k] = n;
    }
  }
}
