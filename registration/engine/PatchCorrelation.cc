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

void PatchScorer::ScoreRun(const Model& model, int oz, int ox, int y0, int n,
                                   float* out) const {
  constexpr int kLanes = 16;
  const std::size_t plane = static_cast<std::size_t>(X_) * Y_;
  for (int first = 0; first < n; first += kLanes) {
    const int lanes = std::min(kLanes, n - first);
    const int y = y0 + first;
    const std::size_t centre = Index(ox, y, oz);
    float mean[kLanes], sum[kLanes];
    for (int j = 0; j < lanes; ++j) {
      mean[j] = mean_[centre + j];
      sum[j] = 0.0f;
    }
    // Each lane keeps its own running sum in the order of PatchCorrelation,
    // so the lanes can advance together.
    int d = 0;
    for (int dz = -kHalfWidth; dz <= kHalfWidth; ++dz)
      for (int dx = -kHalfWidth; dx <= kHalfWidth; ++dx) {
        const float* row = intensity_.data() + Clamp(oz + dz, Z_) * plane +
                           static_cast<std::size_t>(Clamp(ox + dx, X_)) * Y_ + (y - kHalfWidth);
        for (int dy = 0; dy <= 2 * kHalfWidth; ++dy, ++d) {
          const float m = model.deviation[d];
          const float* o = row + dy;
          for (int j = 0; j < lanes; ++j) sum[j] += m * (o[j] - mean[j]);
        }
      }
    for (int j = 0; j < lanes; ++j)
      out[first + j] = Finish(sum[j], kHardFactor, model.spread, spread_[centre + j]);
  }
}

void PatchScorer::ScoreBox(const Model& model, Ivector3d lo, Ivector3d hi, float* out) const {
  const int n = hi.y - lo.y + 1;
  // Runs need no clamping along the columns; planes and rows clamp alike.
  const int first = std::max(lo.y, kHalfWidth), last = std::min(hi.y, Y_ - 1 - kHalfWidth);
  for (int z = lo.z; z <= hi.z; ++z)
    for (int x = lo.x; x <= hi.x; ++x, out += n) {
      for (int y = lo.y; y < std::min(first, hi.y + 1); ++y)
        out[y - lo.y] = Score(model, Ivector3d{x, y, z});
      if (first <= last) ScoreRun(model, z, x, first, last - first + 1, out + (first - lo.y));
      for (int y = std::max({lo.y, first, last + 1}); y <= hi.y; ++y)
        out[y - lo.y] = Score(model, Ivector3d{x, y, z});
    }
}
