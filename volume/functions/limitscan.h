// Loops of the volume functions over a box of voxel indices. Boxes (regions of
// interest and limits) are never fitted to a volume's grid, so a loop over one
// visits only the part that lies in the grid: reads there are plain voxel reads,
// and the writes a box reaching outside would ask for have no voxel to go to.
#ifndef VQX_VOLUME_FUNCTIONS_LIMITSCAN_H
#define VQX_VOLUME_FUNCTIONS_LIMITSCAN_H

#include <algorithm>
#include <cstdint>

#include "core/volaris.h"

namespace VOLARIS {

// Calls f(x, y, z) for every voxel of the box lo..hi (per axis x, y, z, both ends
// included) that lies in a grid of nx x ny x nz voxels, z outermost, x fastest.
template <class F>
void for_each_voxel_in(const int lo[3], const int hi[3], int nx, int ny, int nz, F&& f) {
  const std::int64_t size[3] = {nx, ny, nz};
  int a[3], b[3];
  for (int n = 0; n < 3; ++n) {
    a[n] = std::max(lo[n], 0);
    b[n] = static_cast<int>(std::min<std::int64_t>(hi[n], size[n] - 1));
  }
  for (int z = a[2]; z <= b[2]; ++z)
    for (int y = a[1]; y <= b[1]; ++y)
      for (int x = a[0]; x <= b[0]; ++x) f(x, y, z);
}

// The voxels of the volume's limits in force that lie in its grid.
template <class T, class F>
void for_each_limit_voxel(const volume<T>& vol, F&& f) {
  const int lo[3] = {vol.minx(), vol.miny(), vol.minz()};
  const int hi[3] = {vol.maxx(), vol.maxy(), vol.maxz()};
  for_each_voxel_in(lo, hi, vol.xsize(), vol.ysize(), vol.zsize(), f);
}

}  // namespace VOLARIS

#endif
