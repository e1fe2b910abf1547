#include "SubVolumeWarp.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "NeighbourhoodOffsets.h"

namespace {

// The 26 neighbours in the order of entries 1 to 26 of every shell-ordered
// list, so that the neighbour means sum in that order whatever list the
// caller spreads over.
const std::vector<Ivector3d>& Neighbours() {
  static const std::vector<Ivector3d> list = ShellOrderedOffsets(3);
  return list;
}

bool Inside(int x, int y, int z, int rows, int columns, int planes) {
  return x >= 0 && x < rows && y >= 0 && y < columns && z >= 0 && z < planes;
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
  const Ivector3d p = points[index];
  const std::vector<Ivector3d>& neighbours = Neighbours();
  for (int i = 0; i < count; ++i) {
    const Ivector3d e = offsets[i];
    const int x = p.x + e.x, y = p.y + e.y, z = p.z + e.z;
    if (!Inside(x, y, z, rows, columns, planes)) continue;
    const float g = SpreadingWeight(table, e, static_cast<float>(sigma));

    Fvector3d mean{0.0f, 0.0f, 0.0f};
    int inside = 0;
    for (std::size_t j = 1; j < neighbours.size(); ++j) {
      const int nx = x + neighbours[j].x, ny = y + neighbours[j].y, nz = z + neighbours[j].z;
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

    Fvector3d& u = field[z][x][y];
    u.x += rate * (delta.x * g + (mean.x - u.x) * smoothFactor);
    u.y += rate * (delta.y * g + (mean.y - u.y) * smoothFactor);
    u.z += rate * (delta.z * g + (mean.z - u.z) * smoothFactor);
  }
}
