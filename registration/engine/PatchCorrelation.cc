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
// PatchCorrelation, so all lanes advance together.
template <int R, int C>
void PatchScorer::ScoreChunks(const Model& model, int oz, int x0, int y0, const int* starts,
                              float* out, std::size_t stride) const {
  Four sum[R][C], mean[R][C];
  for (int r = 0; r < R; ++r) {
    const ImgAttribute* centres = obj_[oz][x0 + r] + y0;
    for (int c = 0; c < C; ++c) {
      sum[r][c] = Four{0.0f, 0.0f, 0.0f, 0.0f};
      const ImgAttribute* at = centres + starts[c];
      mean[r][c] = Four{at[0].Element[2], at[1].Element[2], at[2].Element[2], at[3].Element[2]};
    }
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
    const ImgAttribute* centres = obj_[oz][x0 + r] + y0;
    for (int c = 0; c < C; ++c)
      for (int j = 0; j < 4; ++j)
        out[r * stride + starts[c] + j] =
            Finish(sum[r][c][j], factor_, model.spread, centres[starts[c] + j].Element[0]);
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
