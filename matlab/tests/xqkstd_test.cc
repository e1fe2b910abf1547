#include "xqkstd.h"

#include <climits>

#include <gtest/gtest.h>

TEST(XqkVector, IndexedOverItsOwnRange) {
  double* v = xqkDvector(-2, 2);
  for (int i = -2; i <= 2; ++i) v[i] = 10.0 * i;
  EXPECT_EQ(&v[2] - &v[-2], 4);
  EXPECT_EQ(v[-2], -20.0);
  EXPECT_EQ(v[2], 20.0);
  xqkFreeDvector(v, -2, 2);

  xqkI3d* p = xqkI3dvector(1, 3);
  p[3] = xqkI3d{7, 8, 9};
  EXPECT_EQ(p[3].z, 9);
  xqkFreeI3dvector(p, 1, 3);
}

TEST(XqkMatrix, RowsFollowEachOtherWithOffsetColumns) {
  short** m = xqkSmatrix(1, 3, -1, 2);
  for (int r = 1; r <= 3; ++r)
    for (int c = -1; c <= 2; ++c) m[r][c] = static_cast<short>(10 * r + c);
  EXPECT_EQ(&m[2][-1] - &m[1][-1], 4);
  EXPECT_EQ(&m[3][2] - &m[1][-1], 11);
  EXPECT_EQ(m[3][-1], 29);
  xqkFreeSmatrix(m, 1, 3, -1, 2);

  std::uint64_t** u = xqkUimatrix(0, 1, 0, 0);
  u[1][0] = UINT64_MAX;
  EXPECT_EQ(u[1][0], UINT64_MAX);
  xqkFreeUimatrix(u, 0, 1, 0, 0);
}

TEST(XqkCube, ContiguousWithColumnsFastest) {
  const int P = 3, R = 4, C = 5;
  float*** c = xqkFcube(0, P - 1, 0, R - 1, 0, C - 1);
  const float* first = &c[0][0][0];
  for (int z = 0; z < P; ++z)
    for (int y = 0; y < R; ++y)
      for (int x = 0; x < C; ++x) EXPECT_EQ(&c[z][y][x] - first, (z * R + y) * C + x);
  xqkFreeFcube(c, 0, P - 1, 0, R - 1, 0, C - 1);
}

TEST(XqkCube, OffsetBoundsAndPointKinds) {
  xqkD3d*** c = xqkD3dcube(-1, 1, 2, 3, -4, -3);
  c[-1][2][-4] = xqkD3d{1, 2, 3};
  c[1][3][-3] = xqkD3d{4, 5, 6};
  EXPECT_EQ(&c[1][3][-3] - &c[-1][2][-4], 11);
  EXPECT_EQ(c[1][3][-3].y, 5.0);
  xqkFreeD3dcube(c, -1, 1, 2, 3, -4, -3);

  unsigned char*** b = xqkBcube(0, 1, 0, 1, 0, 1);
  b[1][1][1] = 255;
  EXPECT_EQ(b[1][1][1], 255);
  xqkFreeBcube(b, 0, 1, 0, 1, 0, 1);
}

// An empty first range leaves no plane or row to index, so the array holds no
// references and no elements whatever its other ranges: even ranges whose
// product no block could hold give a valid handle (a reference written into
// its empty block is a heap overflow in the sanitizer build).
TEST(XqkShapes, EmptyFirstRangeSetsNoReferences) {
  int** m = xqkImatrix(5, 4, 0, INT_MAX - 1);
  EXPECT_NE(m + 5, nullptr);
  xqkFreeImatrix(m, 5, 4, 0, INT_MAX - 1);
  double*** c = xqkDcube(0, -1, 0, INT_MAX - 1, 0, INT_MAX - 1);
  EXPECT_NE(c + 0, nullptr);
  xqkFreeDcube(c, 0, -1, 0, INT_MAX - 1, 0, INT_MAX - 1);
  float* v = xqkFvector(3, 2);
  EXPECT_NE(v + 3, nullptr);
  xqkFreeFvector(v, 3, 2);
  // One plane of the same rows and columns is refused.
  EXPECT_THROW(xqkDcube(0, 0, 0, INT_MAX - 1, 0, INT_MAX - 1), XqkError);
}

TEST(XqkShapes, BadRangesRaiseTheError) {
  struct Case {
    const char* expected;
    void (*make)();
  };
  const Case cases[] = {
      {"XQK Tools run-time error: invalid range in xqkFcube()",
       [] { xqkFcube(0, -2, 0, 1, 0, 1); }},
      {"XQK Tools run-time error: invalid range in xqkUsvector()", [] { xqkUsvector(5, 2); }},
      {"XQK Tools run-time error: invalid range in xqkD2dmatrix()",
       [] { xqkD2dmatrix(0, 1, 3, 0); }},
      {"XQK Tools run-time error: invalid range in xqkBvector()",
       [] { xqkBvector(INT_MIN, INT_MAX); }},
      {"XQK Tools run-time error: invalid range in xqkIcube()",
       [] { xqkIcube(0, 2047, 0, 2047, 0, 2047); }},
  };
  for (const Case& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << "no error for " << c.expected;
    } catch (const XqkError& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
}
