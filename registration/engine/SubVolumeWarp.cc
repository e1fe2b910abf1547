#include "SubVolumeWarp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

// The 26 neighbours (x, y, z) in the order of entries 1 to 26 of every
// shell-ordered list (the plane below, the plane above, then the centre
// plane), so that the neighbour means sum in that order whatever list the
// caller spreads over.
constexpr int kNeighbourCount = 26;
constexpr Ivector3d kNeighbours[kNeighbourCount] = {
    {-1, -1, -1}, {-1, 0, -1}, {-1, 1, -1}, {0, -1, -1}, {0, 0, -1},  {0, 1, -1}, {1, -1, -1},
    {1, 0, -1},   {1, 1, -1},  {-1, -1, 1}, {-1, 0, 1},  {-1, 1, 1},  {0, -1, 1}, {0, 0, 1},
    {0, 1, 1},    {1, -1, 1},  {1, 0, 1},   {1, 1, 1},   {-1, -1, 0}, {-1, 0, 0}, {-1, 1, 0},
    {1, -1, 0},   {1, 0, 0},   {1, 1, 0},   {0, -1, 0},  {0, 1, 0}};

bool Inside(int x, int y, int z, int rows, int columns, int planes) {
  return x >= 0 && x < rows && y >= 0 && y < columns && z >= 0 && z < planes;
}

// SpreadingWeight with the table row of the sigma looked up once per call:
// `row` is that row when the sigma lies within the table, else null. Distances
// beyond the table (and sigmas outside it) go through the table's own rule.
float EntryWeight(const GaussianWeights& table, const float* row, Ivector3d offset, float sigma) {
  const float distance =
      static_cast<float>(std::abs(offset.x) + std::abs(offset.y) + std::abs(offset.z)) / 3.0f;
  if (row != nullptr && distance < GaussianWeights::kDistances)
    return row[static_cast<int>(distance)];
  return table.Weight(distance, sigma);
}

// Mean of the in-volume neighbours of (x, y, z), summed in neighbour order; a
// voxel without any reports and keeps a zero mean.
Fvector3d BorderMean(Fvector3d*** field, int x, int y, int z, int rows, int columns, int planes) {
  Fvector3d mean{0.0f, 0.0f, 0.0f};
  int inside = 0;
  for (const Ivector3d& n : kNeighbours) {
    const int nx = x + n.x, ny = y + n.y, nz = z + n.z;
    if (!Inside(nx, ny, nz, rows, columns, planes)) continue;
    const Fvector3d& v = field[nz][nx][ny];
    mean.x += v.x;
    mean.y += v.y;
    mean.z += v.z;
    ++inside;
  }
  if (inside > 0) {
    mean.x /= static_cast<float>(inside);
    mean.y /= static_cast<float>(inside);
    mean.z /= static_cast<float>(inside);
  } else {
    std::printf("(%d,%d,%d) temp_num=%d (total 8)\n", x, y, z, y);
  }
  return mean;
}

// The three components of a displacement and a zero, side by side: every
// operation on it is the same single-precision operation on each component.
typedef float Four __attribute__((vector_size(16)));

Four Load(const Fvector3d& v) { return Four{v.x, v.y, v.z, 0.0f}; }

// The same in one load that also takes the next element's first component
// into the fourth lane, whose results are never used: `v` must not be the
// last element of its row.
Four LoadWithNext(const Fvector3d* v) {
  Four f;
  __builtin_memcpy(&f, v, sizeof f);
  return f;
}

// The update of a voxel whose 26 neighbours all lie in the volume and are
// not the last of their rows: no bounds tests, each neighbour read from the
// row pointers of its three planes, and the three components at once. The
// mean sums in neighbour order and divides by 26 as BorderMean does, so the
// result is bitwise the same as there.
void InteriorUpdate(Fvector3d*** field, int x, int y, int z, Four step, float rate,
                    float smoothFactor) {
  const Fvector3d* rows[3][3];  // [z + 1][x + 1], pointing at column y
  for (int dz = 0; dz < 3; ++dz) {
    Fvector3d** plane = field[z + dz - 1];
    for (int dx = 0; dx < 3; ++dx) rows[dz][dx] = plane[x + dx - 1] + y;
  }
  Four mean = {0.0f, 0.0f, 0.0f, 0.0f};
#pragma GCC unroll 26
  for (const Ivector3d& n : kNeighbours) mean += LoadWithNext(rows[n.z + 1][n.x + 1] + n.y);
  mean /= static_cast<float>(kNeighbourCount);
  Fvector3d& target = field[z][x][y];
  Four u = LoadWithNext(&target);
  u += rate * (step + (mean - u) * smoothFactor);
  target = Fvector3d{u[0], u[1], u[2]};
}

}  // namespace

float SpreadingWeight(const GaussianWeights& table, Ivector3d offset, float sigma) {
  const float distance =
      static_cast<float>(std::abs(offset.x) + std::abs(offset.y) + std::abs(offset.z)) / 3.0f;
  return table.Weight(distance, sigma);
}

void WarpSubVolume(const GaussianWeights& table, float ratio, const Ivector3d* points,
                   Fvector3d*** field, Fvector3d delta, int index, const Ivector3d* offsets,
                   int count, int sigma, int rows, int columns, int planes, float deformRate,
                   float smoothFactor) {
  const float rate = static_cast<float>(deformRate + static_cast<double>(ratio) * 0.005);
  const float s = static_cast<float>(sigma);
  const float* row =
      s >= 1.0f && s < GaussianWeights::kSigmas ? table.w[static_cast<int>(s)] : nullptr;
  const Ivector3d p = points[index];
  for (int i = 0; i < count; ++i) {
    const Ivector3d e = offsets[i];
    const int x = p.x + e.x, y = p.y + e.y, z = p.z + e.z;
    if (!Inside(x, y, z, rows, columns, planes)) continue;
    const float g = EntryWeight(table, row, e, s);
    const bool interior =
        x > 0 && x < rows - 1 && y > 0 && y < columns - 2 && z > 0 && z < planes - 1;
    if (interior) {
      const Four step = Load(delta) * g;
      InteriorUpdate(field, x, y, z, step, rate, smoothFactor);
      continue;
    }
    const Fvector3d mean = BorderMean(field, x, y, z, rows, columns, planes);
    Fvector3d& u = field[z][x][y];
    u.x += rate * (delta.x * g + (mean.x - u.x) * smoothFactor);
    u.y += rate * (delta.y * g + (mean.y - u.y) * smoothFactor);
    u.z += rate * (delta.z * g + (mean.z - u.z) * smoothFactor);
  }
}

std::vector<Ivector3d> SpreadingOrder(const Ivector3d* offsets, int count) {
  const int n = std::max(0, count);
  if (n == 0) return {};
  int lo[3], hi[3];
  for (int axis = 0; axis < 3; ++axis) {
    lo[axis] = std::numeric_limits<int>::max();
    hi[axis] = std::numeric_limits<int>::min();
  }
  for (int i = 0; i < n; ++i) {
    const int c[3] = {offsets[i].x, offsets[i].y, offsets[i].z};
    for (int axis = 0; axis < 3; ++axis) {
      lo[axis] = std::min(lo[axis], c[axis]);
      hi[axis] = std::max(hi[axis], c[axis]);
    }
  }
  // The entry at each offset of the bounding box (a margin of one around it
  // spares the bounds tests), -1 where none.
  const long long sx = hi[0] - lo[0] + 3, sy = hi[1] - lo[1] + 3, sz = hi[2] - lo[2] + 3;
  auto cell = [&](int x, int y, int z) {
    return ((static_cast<long long>(z) - lo[2] + 1) * sx + (x - lo[0] + 1)) * sy + (y - lo[1] + 1);
  };
  std::vector<int> entry(static_cast<std::size_t>(sx * sy * sz), -1);
  // A repeated offset keeps its first entry; later repeats follow it.
  std::vector<int> step(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const Ivector3d e = offsets[i];
    int& at = entry[cell(e.x, e.y, e.z)];
    int s = 0;
    if (at >= 0) s = step[at] + 1;
    for (const Ivector3d& d : kNeighbours) {
      const int j = entry[cell(e.x + d.x, e.y + d.y, e.z + d.z)];
      if (j >= 0) s = std::max(s, step[j] + 1);
    }
    step[i] = s;
    at = i;
  }
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return step[a] < step[b]; });
  std::vector<Ivector3d> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[i] = offsets[order[i]];
  return out;
}
