// Small series for the tests of series and their helpers.
#ifndef VQX_VOLUME_SERIES_TESTS_SERIES_FIXTURES_H
#define VQX_VOLUME_SERIES_TESTS_SERIES_FIXTURES_H

#include <gtest/gtest.h>

#include <vector>

#include "series/volaris4D.h"

using VoxelTypes = testing::Types<char, short, int, float, double>;

// nt volumes of nx x ny x nz voxels; voxel (x, y, z) of volume t holds f(x, y, z, t).
template <class T, class F>
VOLARIS::volume4D<T> series_of(int nx, int ny, int nz, int nt, F f) {
  VOLARIS::volume4D<T> s(nx, ny, nz, nt);
  for (int t = 0; t < nt; ++t)
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) s.value(x, y, z, t) = static_cast<T>(f(x, y, z, t));
  return s;
}

// One volume per value, each of nx x ny x nz voxels holding its value.
template <class T>
VOLARIS::volume4D<T> constant_series(const std::vector<double>& values, int nx = 2, int ny = 2, int nz = 2) {
  return series_of<T>(nx, ny, nz, static_cast<int>(values.size()),
                      [&](int, int, int, int t) { return values[static_cast<std::size_t>(t)]; });
}

// The value voxel (x, y, z) holds in every volume, as doubles, in time order.
template <class T>
std::vector<double> values_at(const VOLARIS::volume4D<T>& s, int x = 0, int y = 0, int z = 0) {
  std::vector<double> out;
  for (int t = 0; t < s.tsize(); ++t) out.push_back(static_cast<double>(s.value(x, y, z, t)));
  return out;
}

inline std::vector<int> box8(int x0, int y0, int z0, int t0, int x1, int y1, int z1, int t1) {
  return {x0, y0, z0, t0, x1, y1, z1, t1};
}

#endif
