// Small helpers of the field tests: filling, comparing and running at several
// thread counts.
#ifndef VQX_REGISTRATION_ENGINE_TESTS_FIELDTESTSUPPORT_H
#define VQX_REGISTRATION_ENGINE_TESTS_FIELDTESTSUPPORT_H

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "mvcd.h"

namespace fieldtest {

using Field = mvcd::Volume<Fvector3d>;

// Calls value(row, column, plane) once per voxel, plane by plane, but stores the result at
// v[plane][row][column]. Swapping the two orders would misplace data on grids whose sides differ.
inline std::unique_ptr<Field> MakeField(int rows, int columns, int planes,
                                        const std::function<Fvector3d(int, int, int)>& value) {
  auto f = std::make_unique<Field>(rows, columns, planes);
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) f->v[p][r][c] = value(r, c, p);
  return f;
}

// Sets every voxel of a volume of any kind to fill(row, column, plane).
template <typename T, typename Fill>
void FillVolume(mvcd::Volume<T>& v, Fill fill) {
  for (int p = 0; p < v.planes; ++p)
    for (int r = 0; r < v.rows; ++r)
      for (int c = 0; c < v.columns; ++c) v.v[p][r][c] = fill(r, c, p);
}

inline std::unique_ptr<Field> ZeroField(int rows, int columns, int planes) {
  return std::make_unique<Field>(rows, columns, planes);
}

// The lambda reads f while MakeField runs, so the result is a separate volume that later changes
// to f do not reach.
inline std::unique_ptr<Field> CopyOf(const Field& f) {
  return MakeField(f.rows, f.columns, f.planes,
                   [&](int r, int c, int p) { return f.v[p][r][c]; });
}

// Bitwise equality of two volumes of the same shape.
template <typename T>
bool SameBits(const mvcd::Volume<T>& a, const mvcd::Volume<T>& b) {
  // The extents come from a alone, so b must be at least as large. Comparing bytes is stricter
  // than ==: 0.0f and -0.0f differ, while two NaNs with the same bits match.
  for (int p = 0; p < a.planes; ++p)
    for (int r = 0; r < a.rows; ++r)
      if (std::memcmp(a.v[p][r], b.v[p][r], sizeof(T) * a.columns) != 0) return false;
  return true;
}

inline bool AllFinite(const Field& f) {
  for (int p = 0; p < f.planes; ++p)
    for (int r = 0; r < f.rows; ++r)
      for (int c = 0; c < f.columns; ++c) {
        const Fvector3d q = f.v[p][r][c];
        if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) return false;
      }
  return true;
}

// A sum of Gaussian bumps of width sigma, scaled so its largest length is
// largest_length voxels.
inline std::unique_ptr<Field> SmoothVelocity(int rows, int columns, int planes, float sigma,
                                             float largest_length) {
  // Centre in voxel coordinates (row, column, plane) and the displacement at that centre.
  struct Bump {
    float r, c, p;
    Fvector3d a;
  };
  // Centres are fractions of the grid size, so the shape follows the volume: with 20 rows the
  // first bump sits at row 8.
  const Bump bumps[3] = {{0.4f * rows, 0.5f * columns, 0.5f * planes, {1.0f, 0.5f, -0.3f}},
                         {0.7f * rows, 0.3f * columns, 0.4f * planes, {-0.4f, 0.8f, 0.6f}},
                         {0.5f * rows, 0.7f * columns, 0.7f * planes, {0.2f, -0.6f, 0.9f}}};
  auto f = MakeField(rows, columns, planes, [&](int r, int c, int p) {
    Fvector3d sum = {0, 0, 0};
    for (const Bump& b : bumps) {
      const float d2 = (r - b.r) * (r - b.r) + (c - b.c) * (c - b.c) + (p - b.p) * (p - b.p);
      const float g = std::exp(-d2 / (2 * sigma * sigma));
      sum.x += g * b.a.x;
      sum.y += g * b.a.y;
      sum.z += g * b.a.z;
    }
    return sum;
  });
  // The peak is measured on the sampled voxels, after the bumps have been summed, because
  // overlapping bumps can add up or cancel. It is the divisor below, so at least one voxel must be
  // non-zero. A peak of 0.5 with largest_length 2 gives a scale of 4.
  double largest = 0;
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) largest = std::max(largest, Fvector3dmag(f->v[p][r][c]));
  const float scale = static_cast<float>(largest_length / largest);
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        Fvector3d& q = f->v[p][r][c];
        q = {q.x * scale, q.y * scale, q.z * scale};
      }
  return f;
}

// Runs body with the given number of OpenMP threads, then restores the count.
inline void WithThreads(int threads, const std::function<void()>& body) {
  // omp_get_max_threads reports the count the next parallel region would use, which is the setting
  // to put back; omp_get_num_threads would return 1 outside a parallel region.
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  body();
  omp_set_num_threads(before);
}

}  // namespace fieldtest

#endif
