#include "FieldRegularisation.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

#include "Alg_GaussianSmooth.h"

void SmoothFieldMultiKernel(Fvector3d*** in, Fvector3d*** out, const float* sigmas,
                            const float* weights, int kernels, int X, int Y, int Z) {
  Fvector3d**** copies = Fvector3dalloc4d(X, Y, Z, kernels);
  // One kernel after the other, each smoothing its planes on the whole team.
  for (int k = 0; k < kernels; ++k) {
    Alg_GaussianSmooth smoother(sigmas[k], X, Y, Z);
    smoother.SmoothDeformationField(in, copies[k], sigmas[k], X, Y, Z);
  }
#pragma omp parallel for schedule(static) if (static_cast<long long>(X) * Y * Z >= 4096)
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) {
        float x = 0.0f, y = 0.0f, z = 0.0f;
        for (int k = 0; k < kernels; ++k) {
          const Fvector3d& v = copies[k][p][r][c];
          x += weights[k] * v.x;
          y += weights[k] * v.y;
          z += weights[k] * v.z;
        }
        out[p][r][c] = Fvector3d{x, y, z};
      }
  Fvector3dfree4d(copies, kernels, Z, X);
}

void SmoothFieldWindowMeans(Fvector3d*** field, int X, int Y, int Z) {
  // One line of one axis at a time: the window sums read the line as it was.
  auto smoothLine = [](std::vector<Fvector3d*>& line) {
    const int n = static_cast<int>(line.size());
    std::vector<Fvector3d> old(n);
    for (int i = 0; i < n; ++i) old[i] = *line[i];
    Fvector3d sum{0, 0, 0};
    int lo = 0, hi = -1;  // the window [lo, hi] of the previous voxel
    for (int i = 0; i < n; ++i) {
      const int from = std::max(0, i - 3), to = std::min(n - 1, i + 3);
      while (hi < to) {
        ++hi;
        sum = Fvector3d{sum.x + old[hi].x, sum.y + old[hi].y, sum.z + old[hi].z};
      }
      while (lo < from) {
        sum = Fvector3d{sum.x - old[lo].x, sum.y - old[lo].y, sum.z - old[lo].z};
        ++lo;
      }
      const float count = static_cast<float>(to - from + 1);
      Fvector3d& u = *line[i];
      u = Fvector3d{u.x + 0.5f * (sum.x / count - u.x), u.y + 0.5f * (sum.y / count - u.y),
                    u.z + 0.5f * (sum.z / count - u.z)};
    }
  };
  std::vector<Fvector3d*> line;
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x) {
      line.clear();
      for (int y = 0; y < Y; ++y) line.push_back(&field[z][x][y]);
      smoothLine(line);
    }
  for (int z = 0; z < Z; ++z)
    for (int y = 0; y < Y; ++y) {
      line.clear();
      for (int x = 0; x < X; ++x) line.push_back(&field[z][x][y]);
      smoothLine(line);
    }
  for (int x = 0; x < X; ++x)
    for (int y = 0; y < Y; ++y) {
      line.clear();
      for (int z = 0; z < Z; ++z) line.push_back(&field[z][x][y]);
      smoothLine(line);
    }
}

namespace {

constexpr int kNeighbours = 27;
constexpr int kRank = 15;  // picked from the largest down

// The 15th largest of the values in (-T, T], or 0 when fewer qualify.
float RankValue(const float (&values)[kNeighbours], float T) {
  float candidates[kNeighbours];
  int n = 0;
  for (float value : values)
    if (value > -T && value <= T) candidates[n++] = value;
  if (n < kRank) return 0.0f;
  std::nth_element(candidates, candidates + (kRank - 1), candidates + n, std::greater<float>());
  return candidates[kRank - 1];
}

}  // namespace

int FilterFieldOutliers(Fvector3d*** u, float T, int X, int Y, int Z, bool print_zero) {
  // A voxel is tested before anything changes it, so the voxels to filter
  // are found at once; they are then filtered in scan order, each reading
  // the neighbours filtered before it.
  std::vector<std::vector<int>> beyond(static_cast<std::size_t>(std::max(0, Z)));
#pragma omp parallel for schedule(static) if (static_cast<long long>(X) * Y * Z >= 4096)
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c)
        if (Fvector3dmag(u[p][r][c]) > T) beyond[p].push_back(r * Y + c);
  int count = 0;
  for (int p = 0; p < Z; ++p)
    for (int at : beyond[p]) {
      const int r = at / Y, c = at % Y;
      float xs[kNeighbours], ys[kNeighbours], zs[kNeighbours];
      int n = 0;
      for (int dp = -1; dp <= 1; ++dp)
        for (int dr = -1; dr <= 1; ++dr)
          for (int dc = -1; dc <= 1; ++dc) {
            const Fvector3d& q = u[std::clamp(p + dp, 0, Z - 1)][std::clamp(r + dr, 0, X - 1)]
                                  [std::clamp(c + dc, 0, Y - 1)];
            xs[n] = q.x;
            ys[n] = q.y;
            zs[n] = q.z;
            ++n;
          }
      u[p][r][c] = {RankValue(xs, T), RankValue(ys, T), RankValue(zs, T)};
      ++count;
    }
  if (count != 0 || print_zero) std::printf("totally %d points are filtered.\n", count);
  return count;
}

float AveragedDiceRatio(unsigned char*** A, unsigned char*** B, int X, int Y, int Z) {
  // Counting every label in one pass gives the same float counts as one pass
  // per label: each counter grows by 1 in the same voxel order.
  float inA[256] = {}, inBoth[256] = {};
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) {
        const unsigned char label = A[p][r][c];
        inA[label] += 1.0f;
        if (B[p][r][c] == label) inBoth[label] += 1.0f;
      }
  float sum = 0.0f;
  int labels = 0;
  for (int label = 1; label < 256; ++label)
    if (inA[label] > 0.0f) {
      sum += inBoth[label] / inA[label];
      ++labels;
    }
  if (labels == 0) return std::numeric_limits<float>::quiet_NaN();
  return sum / static_cast<float>(labels);
}
