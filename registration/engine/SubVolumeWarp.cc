#include "SubVolumeWarp.h"

#include <cstdio>
#include <cstdlib>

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

// The update of a voxel whose 26 neighbours all lie in the volume: no bounds
// tests, each neighbour read from the row pointers of its three planes, and
// the three components at once. The mean sums in neighbour order and divides
// by 26 as BorderMean does, so the result is bitwise the same as there.
void InteriorUpdate(Fvector3d*** field, int x, int y, int z, Four step, float rate,
                    float smoothFactor) {
  const Fvector3d* rows[3][3];  // [z + 1][x + 1], pointing at column y
  for (int dz = 0; dz < 3; ++dz) {
    Fvector3d** plane = field[z + dz - 1];
    for (int dx = 0; dx < 3; ++dx) rows[dz][dx] = plane[x + dx - 1] + y;
  }
  Four mean = {0.0f, 0.0f, 0.0f, 0.0f};
#pragma GCC unroll 26
  for (const Ivector3d& n : kNeighbours) mean += Load(rows[n.z + 1][n.x + 1][n.y]);
  mean /= static_cast<float>(kNeighbourCount);
  Fvector3d& target = field[z][x][y];
  Four u = Load(target);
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
        x > 0 && x < rows - 1 && y > 0 && y < columns - 1 && z > 0 && z < planes - 1;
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
