#include "PatchCorrelation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

int Clamp(int v, int size) { return v < 0 ? 0 : (v >= size ? size - 1 : v); }

// The hard search's factor: one over its patch less one voxel.
constexpr float kHardFactor = 1.0f / (PatchScorer::kPatch - 1);

// A centre without spread lies outside its mask (attributes 0 and 2 were
// never computed there) or in a flat patch whose deviations are all zero.
// Its correlation is undefined; divided by 0.0001 it would outscore every
// true match, so it counts as no correlation.
float Finish(float sum, float factor, float mdlSpread, float objSpread) {
  if (!(mdlSpread > 0.0f && objSpread > 0.0f)) return 0.0f;
  return static_cast<float>(static_cast<double>(factor) * sum /
                            ((mdlSpread + 0.0001) * (objSpread + 0.0001)));
}

// Moments of a patch from the sums of its intensities and of their squares.
PatchMoments FromSums(double sum, double squares) {
  const double n = PatchScorer::kPatch;
  const double mean = sum / n;
  const double variance = std::max(0.0, squares / n - mean * mean);
  return PatchMoments{static_cast<float>(mean), static_cast<float>(std::sqrt(variance))};
}

// The correlation of the cubes of half-width h about m and o, each taken
// about the given mean and scaled by the given deviation.
float Correlation(ImgAttribute*** mdl, Ivector3d m, PatchMoments mdlMoments, ImgAttribute*** obj,
                  Ivector3d o, PatchMoments objMoments, int h, float factor, int X, int Y, int Z) {
  const float mdlSpread = mdlMoments.spread, objSpread = objMoments.spread;
  if (!(mdlSpread > 0.0f && objSpread > 0.0f)) return 0.0f;
  const float mdlMean = mdlMoments.mean, objMean = objMoments.mean;
  float sum = 0.0f;
  for (int dz = -h; dz <= h; ++dz) {
    const int mz = Clamp(m.z + dz, Z), oz = Clamp(o.z + dz, Z);
    for (int dx = -h; dx <= h; ++dx) {
      const int mx = Clamp(m.x + dx, X), ox = Clamp(o.x + dx, X);
      const ImgAttribute* mrow = mdl[mz][mx];
      const ImgAttribute* orow = obj[oz][ox];
      for (int dy = -h; dy <= h; ++dy) {
        const int my = Clamp(m.y + dy, Y), oy = Clamp(o.y + dy, Y);
        sum += (mrow[my].Element[1] - mdlMean) * (orow[oy].Element[1] - objMean);
      }
    }
  }
  return Finish(sum, factor, mdlSpread, objSpread);
}

}  // namespace

float PatchCorrelation(ImgAttribute*** mdl, Ivector3d m, ImgAttribute*** obj, Ivector3d o, int h,
                       float factor, int X, int Y, int Z) {
  const ImgAttribute& a = mdl[m.z][m.x][m.y];
  const ImgAttribute& b = obj[o.z][o.x][o.y];
  return Correlation(mdl, m, PatchMoments{a.Element[2], a.Element[0]}, obj, o,
                     PatchMoments{b.Element[2], b.Element[0]}, h, factor, X, Y, Z);
}

PatchMoments HardPatchMoments(ImgAttribute*** a, Ivector3d c, int X, int Y, int Z) {
  if (!(a[c.z][c.x][c.y].Element[0] > 0.0f)) return PatchMoments{0.0f, 0.0f};
  const int h = PatchScorer::kHalfWidth;
  double sum = 0.0, squares = 0.0;
  for (int dz = -h; dz <= h; ++dz)
    for (int dx = -h; dx <= h; ++dx)
      for (int dy = -h; dy <= h; ++dy) {
        const double v = a[Clamp(c.z + dz, Z)][Clamp(c.x + dx, X)][Clamp(c.y + dy, Y)].Element[1];
        sum += v;
        squares += v * v;
      }
  return FromSums(sum, squares);
}

float HardPatchCorrelation(ImgAttribute*** mdl, Ivector3d m, ImgAttribute*** obj, Ivector3d o,
                           int X, int Y, int Z) {
  return Correlation(mdl, m, HardPatchMoments(mdl, m, X, Y, Z), obj, o,
                     HardPatchMoments(obj, o, X, Y, Z), PatchScorer::kHalfWidth, kHardFactor, X,
                     Y, Z);
}

PatchScorer::PatchScorer(ImgAttribute*** mdl, ImgAttribute*** obj, int X, int Y, int Z)
    : mdl_(mdl), X_(std::max(0, X)), Y_(std::max(0, Y)), Z_(std::max(0, Z)) {
  const std::size_t count = static_cast<std::size_t>(X_) * Y_ * Z_;
  intensity_.resize(count);
  mean_.resize(count);
  spread_.resize(count);
  const int h = kHalfWidth;
  const bool parallel = static_cast<long long>(X_) * Y_ * Z_ > 65536;
  // Intensities, and the sums over the 5 x 5 square of each plane of them and
  // of their squares (held in mean_ and spread_ until the planes are summed).
#pragma omp parallel if (parallel)
  {
    std::vector<double> rowSums(static_cast<std::size_t>(X_) * Y_ * 2);
#pragma omp for schedule(static)
    for (int z = 0; z < Z_; ++z) {
      for (int x = 0; x < X_; ++x) {
        const ImgAttribute* row = obj[z][x];
        float* target = intensity_.data() + Index(x, 0, z);
        for (int y = 0; y < Y_; ++y) target[y] = row[y].Element[1];
        for (int y = 0; y < Y_; ++y) {
          double sum = 0.0, squares = 0.0;
          for (int dy = -h; dy <= h; ++dy) {
            const double v = target[Clamp(y + dy, Y_)];
            sum += v;
            squares += v * v;
          }
          rowSums[2 * (static_cast<std::size_t>(x) * Y_ + y)] = sum;
          rowSums[2 * (static_cast<std::size_t>(x) * Y_ + y) + 1] = squares;
        }
      }
      for (int x = 0; x < X_; ++x)
        for (int y = 0; y < Y_; ++y) {
          double sum = 0.0, squares = 0.0;
          for (int dx = -h; dx <= h; ++dx) {
            const std::size_t r = 2 * (static_cast<std::size_t>(Clamp(x + dx, X_)) * Y_ + y);
            sum += rowSums[r];
            squares += rowSums[r + 1];
          }
          mean_[Index(x, y, z)] = static_cast<float>(sum);
          spread_[Index(x, y, z)] = static_cast<float>(squares);
        }
    }
  }
  // Then the five planes of every patch, row by row: a row's plane sums are
  // all read before any of them is replaced by the row's moments.
#pragma omp parallel if (parallel)
  {
    std::vector<double> planeSums(static_cast<std::size_t>(Z_) * Y_ * 2);
#pragma omp for schedule(static)
    for (int x = 0; x < X_; ++x) {
      for (int z = 0; z < Z_; ++z)
        for (int y = 0; y < Y_; ++y) {
          planeSums[2 * (static_cast<std::size_t>(z) * Y_ + y)] = mean_[Index(x, y, z)];
          planeSums[2 * (static_cast<std::size_t>(z) * Y_ + y) + 1] = spread_[Index(x, y, z)];
        }
      for (int z = 0; z < Z_; ++z)
        for (int y = 0; y < Y_; ++y) {
          PatchMoments moments{0.0f, 0.0f};
          if (obj[z][x][y].Element[0] > 0.0f) {
            double sum = 0.0, squares = 0.0;
            for (int dz = -h; dz <= h; ++dz) {
              const std::size_t r = 2 * (static_cast<std::size_t>(Clamp(z + dz, Z_)) * Y_ + y);
              sum += planeSums[r];
              squares += planeSums[r + 1];
            }
            moments = FromSums(sum, squares);
          }
          mean_[Index(x, y, z)] = moments.mean;
          spread_[Index(x, y, z)] = moments.spread;
        }
    }
  }
}

PatchScorer::Model PatchScorer::ModelAt(Ivector3d p) const {
  Model model;
  model.p = p;
  const PatchMoments moments = HardPatchMoments(mdl_, p, X_, Y_, Z_);
  model.spread = moments.spread;
  const float mean = moments.mean;
  int d = 0;
  for (int dz = -kHalfWidth; dz <= kHalfWidth; ++dz) {
    const int mz = Clamp(p.z + dz, Z_);
    for (int dx = -kHalfWidth; dx <= kHalfWidth; ++dx) {
      const ImgAttribute* row = mdl_[mz][Clamp(p.x + dx, X_)];
      for (int dy = -kHalfWidth; dy <= kHalfWidth; ++dy)
        model.deviation[d++] = row[Clamp(p.y + dy, Y_)].Element[1] - mean;
    }
  }
  return model;
}

float PatchScorer::Score(const Model& model, Ivector3d o) const {
  const float mean = mean_[Index(o.x, o.y, o.z)], spread = spread_[Index(o.x, o.y, o.z)];
  if (!(model.spread > 0.0f && spread > 0.0f)) return 0.0f;
  float sum = 0.0f;
  int d = 0;
  for (int dz = -kHalfWidth; dz <= kHalfWidth; ++dz) {
    const int oz = Clamp(o.z + dz, Z_);
    for (int dx = -kHalfWidth; dx <= kHalfWidth; ++dx) {
      const float* row = intensity_.data() + Index(Clamp(o.x + dx, X_), 0, oz);
      for (int dy = -kHalfWidth; dy <= kHalfWidth; ++dy, ++d)
        sum += model.deviation[d] * (row[Clamp(o.y + dy, Y_)] - mean);
    }
  }
  return Finish(sum, kHardFactor, model.spread, spread);
}

namespace {

// Four neighbouring lanes of one row; every operation on it is the same
// single-precision operation on each lane.
typedef float Four __attribute__((vector_size(16)));

Four LoadFour(const float* p) {
  Four v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Scores of R rows of C chunks of four columns, side by side: the positions
// (oz, x0 + r, y0 + starts[c] + j), whose patches need no clamping along the
// columns. Each lane keeps its own running sum in the order of
// HardPatchCorrelation, so all lanes advance together.
template <int R, int C>
void PatchScorer::ScoreChunks(const Model& model, int oz, int x0, int y0, const int* starts,
                              float* out, std::size_t stride) const {
  Four sum[R][C], mean[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      sum[r][c] = Four{0.0f, 0.0f, 0.0f, 0.0f};
      mean[r][c] = LoadFour(mean_.data() + Index(x0 + r, y0 + starts[c], oz));
    }
  const std::size_t plane = static_cast<std::size_t>(X_) * Y_;
  int d = 0;
  for (int dz = -kHalfWidth; dz <= kHalfWidth; ++dz) {
    const float* layer = intensity_.data() + Clamp(oz + dz, Z_) * plane;
    for (int dx = -kHalfWidth; dx <= kHalfWidth; ++dx) {
      const float* row[R];
      for (int r = 0; r < R; ++r)
        row[r] = layer + static_cast<std::size_t>(Clamp(x0 + r + dx, X_)) * Y_ + (y0 - kHalfWidth);
      for (int dy = 0; dy <= 2 * kHalfWidth; ++dy, ++d) {
        const float m = model.deviation[d];
        for (int r = 0; r < R; ++r)
          for (int c = 0; c < C; ++c)
            sum[r][c] += m * (LoadFour(row[r] + starts[c] + dy) - mean[r][c]);
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    const float* spreads = spread_.data() + Index(x0 + r, y0, oz);
    for (int c = 0; c < C; ++c)
      for (int j = 0; j < 4; ++j)
        out[r * stride + starts[c] + j] =
            Finish(sum[r][c][j], kHardFactor, model.spread, spreads[starts[c] + j]);
  }
}

// Chunks of four columns, the last ending at the last column (it may overlap
// the one before: both give the same bits there), in groups of rows that
// keep their sums in registers.
template <int C>
void PatchScorer::ScoreRowsOf(const Model& model, int oz, int x0, int rows, int y0, int n,
                              float* out, std::size_t stride) const {
  int starts[C];
  for (int c = 0; c < C; ++c) starts[c] = std::min(4 * c, n - 4);
  // Groups of at most twelve sums in all, as even in size as the rows allow.
  constexpr int kMost = C <= 3 ? 4 : 12 / C;
  const int groups = (rows + kMost - 1) / kMost;
  for (int g = 0, r = 0; g < groups; ++g) {
    const int size = rows / groups + (g < rows % groups ? 1 : 0);
    float* at = out + r * stride;
    switch (size) {
      case 4: ScoreChunks<kMost >= 4 ? 4 : 1, C>(model, oz, x0 + r, y0, starts, at, stride); break;
      case 3: ScoreChunks<kMost >= 3 ? 3 : 1, C>(model, oz, x0 + r, y0, starts, at, stride); break;
      case 2: ScoreChunks<2, C>(model, oz, x0 + r, y0, starts, at, stride); break;
      default: ScoreChunks<1, C>(model, oz, x0 + r, y0, starts, at, stride); break;
    }
    r += size;
  }
}

void PatchScorer::ScoreRows(const Model& model, int oz, int x0, int rows, int y0, int n,
                            float* out, std::size_t stride) const {
  constexpr int kWidest = 20;  // five chunks
  for (int y = y0; y < y0 + n; y += kWidest) {
    int start = y, width = std::min(kWidest, y0 + n - y);
    if (width < 4) {  // a short tail: the last four columns
      start = y0 + n - 4;
      width = 4;
    }
    float* at = out + (start - y0);
    switch ((width + 3) / 4) {
      case 1: ScoreRowsOf<1>(model, oz, x0, rows, start, width, at, stride); break;
      case 2: ScoreRowsOf<2>(model, oz, x0, rows, start, width, at, stride); break;
      case 3: ScoreRowsOf<3>(model, oz, x0, rows, start, width, at, stride); break;
      case 4: ScoreRowsOf<4>(model, oz, x0, rows, start, width, at, stride); break;
      default: ScoreRowsOf<5>(model, oz, x0, rows, start, width, at, stride); break;
    }
  }
}

void PatchScorer::ScoreBox(const Model& model, Ivector3d lo, Ivector3d hi, float* out) const {
  const int n = hi.y - lo.y + 1, rows = hi.x - lo.x + 1;
  // Columns first .. last need no clamping: at least four of them go in
  // chunks, the rest one by one.
  const int first = std::max(lo.y, kHalfWidth), last = std::min(hi.y, Y_ - 1 - kHalfWidth);
  const bool chunked = last - first + 1 >= 4;
  const std::size_t stride = static_cast<std::size_t>(n);
  for (int z = lo.z; z <= hi.z; ++z, out += static_cast<std::size_t>(rows) * stride) {
    if (chunked) ScoreRows(model, z, lo.x, rows, first, last - first + 1, out + (first - lo.y), stride);
    for (int x = lo.x; x <= hi.x; ++x) {
      float* line = out + static_cast<std::size_t>(x - lo.x) * stride;
      for (int y = lo.y; y <= hi.y; ++y)
        if (!chunked || y < first || y > last) line[y - lo.y] = Score(model, Ivector3d{x, y, z});
    }
  }
}
