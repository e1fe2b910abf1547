// Small volumes for the tests of the volume functions.
#ifndef VQX_VOLUME_FUNCTIONS_TESTS_FUNCTION_FIXTURES_H
#define VQX_VOLUME_FUNCTIONS_TESTS_FUNCTION_FIXTURES_H

#include <gtest/gtest.h>

#include <vector>

#include "core/volaris.h"

using VoxelTypes = testing::Types<char, short, int, float, double>;

// nx x ny x nz voxels; voxel (x, y, z) holds f(x, y, z).
template <class T, class F>
VOLARIS::volume<T> volume_of(int nx, int ny, int nz, F f) {
  VOLARIS::volume<T> v(nx, ny, nz);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) v.value(x, y, z) = static_cast<T>(f(x, y, z));
  return v;
}

template <class T>
VOLARIS::volume<T> constant_volume(int nx, int ny, int nz, double value) {
  return volume_of<T>(nx, ny, nz, [value](int, int, int) { return value; });
}

// Every voxel in storage order, as doubles.
template <class T>
std::vector<double> voxels(const VOLARIS::volume<T>& v) {
  return std::vector<double>(v.fbegin(), v.fend());
}

inline NEWMAT::Matrix diag4(double a, double b, double c) {
  NEWMAT::Matrix m = NEWMAT::IdentityMatrix(4);
  m(1, 1) = a;
  m(2, 2) = b;
  m(3, 3) = c;
  return m;
}

// The 4x4 translation by (x, y, z).
inline NEWMAT::Matrix translation(double x, double y, double z) {
  NEWMAT::Matrix m = NEWMAT::IdentityMatrix(4);
  m(1, 4) = x;
  m(2, 4) = y;
  m(3, 4) = z;
  return m;
}

inline void expect_matrix_near(const NEWMAT::Matrix& actual, const NEWMAT::Matrix& expected, double tol = 1e-6) {
  ASSERT_EQ(actual.Nrows(), expected.Nrows());
  ASSERT_EQ(actual.Ncols(), expected.Ncols());
  for (int r = 1; r <= actual.Nrows(); ++r)
    for (int c = 1; c <= actual.Ncols(); ++c)
      EXPECT_NEAR(actual(r, c), expected(r, c), tol) << "at (" << r << ", " << c << ")";
}

#endif
