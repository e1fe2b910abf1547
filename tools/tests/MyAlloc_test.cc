/*
 * Checks the nested-pointer allocators and the change from Cartesian to spherical coordinates.
 * Nested blocks are written at their far end and then freed with the extents they were allocated
 * with.
 */
#include "MyAlloc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(AllocationExtras, ByteSizedRows) {
  void** rows = MyAlloc2d(4, 3, 2);
  const unsigned char zeros[8] = {};
  for (int r = 0; r < 3; ++r) EXPECT_EQ(std::memcmp(rows[r], zeros, 8), 0);
  std::memset(rows[2], 0xFF, 8);  // each row holds 8 bytes
  Myfree2d(12345, 3, rows);

  void*** slices = MyAlloc3d(2, 3, 4, 5);
  std::memset(slices[4][2], 0xFF, 8);
  // The slice count comes before the row count here, the reverse of the allocating call.
  Myfree3d(0, 5, 3, slices);
  void* block = MyAlloc1d(3, 4);
  std::memset(block, 1, 12);
  Myfree1d(block);
}

TEST(AllocationExtras, Unsigned16BitVolumes) {
  unsigned short*** v = USalloc3d(2, 5, 3);
  for (int s = 0; s < 3; ++s)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 5; ++c) EXPECT_EQ(v[s][r][c], 0);
  v[2][1][4] = 65535;
  EXPECT_EQ(v[2][1][4], 65535);
  USfree3d(v, 3, 2);

  unsigned short** m = USalloc2d(3, 4);
  m[2][3] = 9;
  USfree2d(m, 3);
  unsigned short**** t = USalloc4d(2, 3, 4, 5);
  t[4][3][1][2] = 7;
  EXPECT_EQ(t[4][3][1][2], 7);
  USfree4d(t, 5, 4, 2);
}

TEST(AllocationExtras, CartesianToSpherical) {
  const Fvector3d in[] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, -2}};
  // Radius, angle from the +z axis and angle in the xy plane, in degrees; the zero vector gives
  // three zeros.
  const Fvector3d expected[] = {{1, 0, 0}, {1, 90, 0}, {1, 90, 90}, {0, 0, 0}, {2, 180, 0}};
  Fvector3d out[5];
  cartesianToSpherical(out, in, 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(out[i].x, expected[i].x, 1e-5) << i;
    EXPECT_NEAR(out[i].y, expected[i].y, 1e-4) << i;
    EXPECT_NEAR(out[i].z, expected[i].z, 1e-4) << i;
  }
}

}  // namespace
