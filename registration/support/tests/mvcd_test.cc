/*
 * Checks the volume allocators, the file opener, vector magnitudes, curve resampling and grid
 * normals. Allocation tests write or inspect elements and then free with the counts listed from
 * the outermost level inwards. The curve routines work in place: the first count is the number of
 * points wanted and the second the number given, so arrays must have room for the larger. Warnings
 * on standard output are captured around single calls, and fatal errors run in a child process.
 */
#include "mvcd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

TEST(AllocationFamily, VolumeIsPlanesOfRowsOfZeroedColumns) {
  float*** a = Falloc3d(4, 5, 6);
  for (int p = 0; p < 6; ++p)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(a[p][r][c], 0.0f);
        // The value encodes the position, so overlapping rows or planes would show up: [5][3][4]
        // holds 5*100 + 3*10 + 4 = 534. The zero check comes first because this write destroys the
        // evidence.
        a[p][r][c] = static_cast<float>(p * 100 + r * 10 + c);
      }
  EXPECT_EQ(a[5][3][4], 534.0f);
  Ffree3d(a, 6, 4);
}

TEST(AllocationFamily, FourDimensionalFieldsPerTimePoint) {
  // The time count is passed last but indexed first, and [4][3][1][2] is the far corner of the
  // 2x3x4x5 field.
  Fvector3d**** f = Fvector3dalloc4d(2, 3, 4, 5);
  f[4][3][1][2] = Fvector3d{1, 2, 3};
  EXPECT_EQ(f[4][3][1][2].z, 3.0f);
  EXPECT_EQ(f[0][0][0][0].x, 0.0f);
  Fvector3dfree4d(f, 5, 4, 2);
}

TEST(AllocationFamily, TextListsAreEmptyStrings) {
  char** names = Calloc2d(3, 1024);
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(names[i], "");
  std::strcpy(names[2], "template.img");
  Cfree2d(names, 3);
}

TEST(AllocationFamily, NonPositiveCountsGiveEmptyObjectsSilently) {
  // Standard error is captured across the whole test, so a complaint from any allocation or free
  // below fails the final check.
  testing::internal::CaptureStderr();
  float* one = Falloc1d(0);
  ASSERT_NE(one, nullptr);
  std::free(one);
  float*** no_planes = Falloc3d(4, 5, 0);
  ASSERT_NE(no_planes, nullptr);
  Ffree3d(no_planes, 0, 4);
  float*** no_rows = Falloc3d(0, 5, 6);
  Ffree3d(no_rows, 6, 0);
  // The negative count is handed back unchanged to the free call, which has to treat it as no
  // rows.
  unsigned char**** none = UCalloc4d(-1, 2, 2, 0);
  UCfree4d(none, 0, 2, -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AllocationFamilyDeathTest, ImpossibleSizeIsOutOfMemory) {
  // Half of PTRDIFF_MAX times 16 is about 2^66 bytes on a 64-bit platform, more than size_t can
  // hold, so the product must not wrap round to a small request.
  EXPECT_EXIT(mvcd::zero_alloc(PTRDIFF_MAX / 2, 16, "Falloc3d"), testing::ExitedWithCode(1),
              "out of memory: Falloc3d");
}

TEST(Myopen, MissingFileNamesPathAndReason) {
  EXPECT_EXIT(myopen("/nonexistent-dir/x.img", "rb"), testing::ExitedWithCode(1),
              "^/nonexistent-dir/x.img: No such file or directory\n$");
}

TEST(Magnitudes, SumInFloatRootInDouble) {
  EXPECT_DOUBLE_EQ(Fvector3dmag(Fvector3d{3, 4, 0}), 5.0);
  EXPECT_DOUBLE_EQ(Fvector2dmag(Fvector2d{6, 8}), 10.0);
}

TEST(Redistribute, EquallySpacedAlongLength) {
  Fvector3d curve[3] = {{0, 0, 0}, {1, 0, 0}, {3, 0, 0}};
  Fvector3dredistribute1d(curve, 3, 3);
  EXPECT_FLOAT_EQ(curve[0].x, 0.0f);
  // Three points over length 3 would ideally be 1.5 apart. The expected step is slightly less,
  // 1.4999995, so the last point lands at 2.999999, just short of the curve's end.
  EXPECT_FLOAT_EQ(curve[1].x, 1.4999995f);
  EXPECT_FLOAT_EQ(curve[2].x, 2.999999f);
  EXPECT_EQ(curve[1].y, 0.0f);

  Fvector2d flat[3] = {{0, 0}, {1, 0}, {3, 0}};
  Fvector2dredistribute1d(flat, 3, 3);
  EXPECT_FLOAT_EQ(flat[1].x, 1.4999995f);
}

TEST(Redistribute, SinglePointBecomesStaircase) {
  Fvector3d curve[3] = {{1, 2, 3}, {}, {}};
  Fvector3dredistribute1d(curve, 3, 1);
  // Every coordinate grows by 0.0001 per index, so point 2 is the original plus 0.0002.
  EXPECT_FLOAT_EQ(curve[1].x, 1.0001f);
  EXPECT_FLOAT_EQ(curve[2].y, 2.0002f);
  EXPECT_FLOAT_EQ(curve[2].z, 3.0002f);
}

TEST(Redistribute, ZeroLengthGivesPointZeroEverywhereWithoutNaN) {
  testing::internal::CaptureStdout();
  Fvector3d curve[3] = {{2, 2, 2}, {2, 2, 2}, {2, 2, 2}};
  Fvector3dredistribute1d(curve, 3, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning:length <= 0\n");
  // EXPECT_EQ also rejects NaN, which never equals anything, so a division by the zero length
  // would be noticed.
  for (const Fvector3d& p : curve) EXPECT_EQ(p.x, 2.0f);

  Fvector2d flat[3] = {{5, 1}, {5, 1}, {5, 1}};
  Fvector2dredistribute1d(flat, 3, 3);
  for (const Fvector2d& p : flat) EXPECT_EQ(p.x, 5.0f);
  // The two-dimensional version repeats the single point unchanged, unlike the staircase of the
  // three-dimensional one.
  Fvector2d single[4] = {{7, 8}, {}, {}, {}};
  Fvector2dredistribute1d(single, 4, 1);
  for (const Fvector2d& p : single) EXPECT_EQ(p.y, 8.0f);

  testing::internal::CaptureStdout();
  Fvector3d points[2] = {{1, 1, 1}, {1, 1, 1}};
  Fvector3d dirs[2] = {{0, 0, 2}, {0, 0, 4}};
  float values[2] = {3, 9};
  Fvector3dinterpCurve1d(points, dirs, values, 2, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning:length = 0\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(points[i].x, 1.0f);
    // Directions are scaled to unit length even on this path: (0,0,2) becomes (0,0,1), and point
    // zero's value 3 fills both entries.
    EXPECT_EQ(dirs[i].z, 1.0f);
    EXPECT_EQ(values[i], 3.0f);
  }
}

TEST(Redistribute, InterpCurveCarriesUnitDirectionsAndValues) {
  Fvector3d points[3] = {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}};
  Fvector3d dirs[3] = {{0, 3, 0}, {0, 3, 0}, {0, 0, 5}};
  float values[3] = {0, 2, 4};
  // Two points are asked of three, so they sit at the ends, and entry 1 takes x and value from
  // near the old entry 2.
  Fvector3dinterpCurve1d(points, dirs, values, 2, 3);
  EXPECT_NEAR(points[1].x, 4.0f, 1e-5);
  EXPECT_NEAR(values[1], 4.0f, 1e-5);
  EXPECT_FLOAT_EQ(dirs[0].y, 1.0f);
  EXPECT_NEAR(Fvector3dmag(dirs[1]), 1.0, 1e-6);
}

TEST(Normals, InnerGridPointsOnly) {
  Fvector3d** pts = Fvector3dalloc2d(3, 3);
  Fvector3d** normals = Fvector3dalloc2d(3, 3);
  // The grid lies in the plane z = 0 with x along i and y along k, so the inner normal is +z.
  // Border normals keep the zeros from allocation.
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) pts[i][k] = Fvector3d{static_cast<float>(i), static_cast<float>(k), 0};
  Fvector3dnorms2d(3, 3, pts, normals);
  EXPECT_FLOAT_EQ(normals[1][1].z, 1.0f);
  EXPECT_EQ(normals[0][0].z, 0.0f);
  Fvector3dfree2d(pts, 3);
  Fvector3dfree2d(normals, 3);
}

}  // namespace
