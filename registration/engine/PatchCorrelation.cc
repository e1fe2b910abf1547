#include "PatchCorrelation.h"

#include <algorithm>
#include <cstddef>

namespace {

int Clamp(int v, int size) { return v < 0 ? 0 : (v >= size ? size - 1 : v); }

// A centre without spread lies outside its mask (attributes 0 and 2 were
// never computed there) or in a flat patch whose deviations are all zero.
// Its correlation is undefined; divided by 0.0001 it would outscore every
// true match, so it counts as no correlation.
float Finish(float sum, float factor, float mdlSpread, float objSpread) {
  if (!(mdlSpread > 0.0f && objSpread > 0.0f)) return 0.0f;
  return static_cast<float>(static_cast<double>(factor) * sum /
                            ((mdlSpread + 0.0001) * (objSpread + 0.0001)));
}

}  // namespace

float PatchCorrelation(ImgAttribute*** mdl, Ivector3d m, ImgAttribute*** obj, Ivector3d o, int h,
                       float factor, int X, int Y, int Z) {
  const float mdlSpread = mdl[m.z][m.x][m.y].Element[0];
  const float objSpread = obj[o.z][o.x][o.y].Element[0];
  if (!(mdlSpread > 0.0f && objSpread > 0.0f)) return 0.0f;
  const float mdlMean = mdl[m.z][m.x][m.y].Element[2];
  const float objMean = obj[o.z][o.x][o.y].Element[2];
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

PatchScorer::PatchScorer(ImgAttribute*** mdl, ImgAttribute*** obj, int X, int Y, int Z,
                         float factor)
    : mdl_(mdl),
      obj_(obj),
      X_(X),
      Y_(Y),
      Z_(Z),
      factor_(factor),
      intensity_(static_cast<std::size_t>(std::max(0, X)) * std::max(0, Y) * std::max(0, Z)) {
  float* const out = intensity_.data();
  const int rows = X, columns = Y;
#pragma omp parallel for schedule(static) if (static_cast<long long>(X) * Y * Z > 65536)
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < rows; ++x) {
      const ImgAttribute* row = obj[z][x];
      float* target = out + (static_cast<std::size_t>(z) * rows + x) * columns;
      for (int y = 0; y < columns; ++y) target[y] = row[y].Element[1];
    }
}

PatchScorer::Model PatchScorer::ModelAt(Ivector3d p) const {
  Model model;
  model.p = p;
  const ImgAttribute& centre = mdl_[p.z][p.x][p.y];
  model.spread = centre.Element[0];
  const float mean = centre.Element[2];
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
  return PatchCorrelation(mdl_, model.p, obj_, o, kHalfWidth, factor_, X_, Y_, Z_);
}

void PatchScorer::ScoreRun(const Model& model, int oz, int ox, int y0, int n,
                                   float* out) const {
  constexpr int kLanes = 16;
  const std::size_t plane = static_cast<std::size_t>(X_) * Y_;
  for (int first = 0; first < n; first += kLanes) {
    const int lanes = std::min(kLanes, n - first);
    const int y = y0 + first;
    const ImgAttribute* centres = obj_[oz][ox] + y;
    float mean[kLanes], sum[kLanes];
    for (int j = 0; j < lanes; ++j) {
      mean[j] = centres[j].Element[2];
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
      out[first + j] = Finish(sum[j], factor_, model.spread, centres[j].Element[0]);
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
