#include "SubVolumeWarp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "NeighbourhoodOffsets.h"

namespace {

bool Zero(const Fvector3d& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

TEST(correspondence_warp, WeightIsTheTableEntryOfTheMeanAbsoluteOffset) {
  const GaussianWeights table;
  EXPECT_EQ(SpreadingWeight(table, Ivector3d{0, 0, 0}, 11.0f), 1.0f);
  // (2 + 3 + 4) / 3 = 3.
  EXPECT_EQ(SpreadingWeight(table, Ivector3d{-2, 3, -4}, 11.0f), table.w[11][3]);
  // (1 + 1 + 0) / 3 truncates to 0; sigma 7.9 reads row 7.
  EXPECT_EQ(SpreadingWeight(table, Ivector3d{1, -1, 0}, 7.9f), 1.0f);
  EXPECT_EQ(SpreadingWeight(table, Ivector3d{5, 5, 5}, 7.9f), table.w[7][5]);
}

// With no smoothing, at t = 0 on a zero field, every voxel of the first
// `count` offsets moves by rate * d * weight and nothing else moves.
TEST(correspondence_warp, WithoutSmoothingEachVoxelMovesByRateTimesWeight) {
  const GaussianWeights table;
  const int X = 15, Y = 14, Z = 13;
  const Ivector3d p{7, 6, 6};
  const std::vector<Ivector3d> list = ShellOrderedOffsets(41);
  const int nh = 7, N1 = nh * nh * nh;
  mvcd::Volume<Fvector3d> field(X, Y, Z);
  const Fvector3d d{1.5f, -2.0f, 0.75f};
  const float rate = 0.3f;
  WarpSubVolume(table, 0.0f, &p, field.v, d, 0, list.data(), N1, nh, X, Y, Z, rate, 0.0f);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        const Ivector3d e{x - p.x, y - p.y, z - p.z};
        const Fvector3d& u = field.v[z][x][y];
        if (std::abs(e.x) <= 3 && std::abs(e.y) <= 3 && std::abs(e.z) <= 3) {
          const float g = SpreadingWeight(table, e, static_cast<float>(nh));
          EXPECT_EQ(u.x, rate * (d.x * g));
          EXPECT_EQ(u.y, rate * (d.y * g));
          EXPECT_EQ(u.z, rate * (d.z * g));
        } else {
          EXPECT_TRUE(Zero(u)) << x << "," << y << "," << z;
        }
      }
}

// The rate grows by 0.005 per unit of the iteration ratio, and the mean of the
// neighbours pulls each voxel by the smoothing factor; later voxels see the
// updates of earlier ones.
TEST(correspondence_warp, SmoothingPullsTowardsTheCurrentNeighbourMean) {
  const GaussianWeights table;
  const int X = 5, Y = 5, Z = 5;
  mvcd::Volume<Fvector3d> field(X, Y, Z);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) field.v[z][x][y] = Fvector3d{static_cast<float>(x), 0.0f, 1.0f};
  const Ivector3d p{2, 2, 2};
  const std::vector<Ivector3d> list = ShellOrderedOffsets(3);
  const Fvector3d d{0.0f, 0.0f, 0.0f};
  WarpSubVolume(table, 0.5f, &p, field.v, d, 0, list.data(), 1, 3, X, Y, Z, 0.5f, 0.25f);
  // Only the centre moves: its neighbour mean is (2, 0, 1), equal to itself.
  EXPECT_EQ(field.v[2][2][2].x, 2.0f);
  field.v[2][2][2].x = 4.0f;
  WarpSubVolume(table, 0.5f, &p, field.v, d, 0, list.data(), 1, 3, X, Y, Z, 0.5f, 0.25f);
  const float rate = static_cast<float>(0.5f + 0.5 * 0.005);
  EXPECT_EQ(field.v[2][2][2].x, 4.0f + rate * (0.0f * 1.0f + (2.0f - 4.0f) * 0.25f));
  EXPECT_EQ(field.v[2][2][2].z, 1.0f);
}

// A list built for a larger size starts with the smaller cube, so spreading
// over its first entries is bitwise what the smaller list gives.
TEST(correspondence_warp, LongerListsSpreadTheSameOverTheirPrefix) {
  const GaussianWeights table;
  const int X = 20, Y = 18, Z = 16;
  const Ivector3d points[2] = {{9, 8, 7}, {11, 10, 9}};
  mvcd::Volume<Fvector3d> a(X, Y, Z), b(X, Y, Z);
  const std::vector<Ivector3d> list41 = ShellOrderedOffsets(41), list63 = ShellOrderedOffsets(63);
  for (int k = 0; k < 2; ++k) {
    const Fvector3d d{1.25f, -0.5f, 2.0f};
    WarpSubVolume(table, 0.3f, points, a.v, d, k, list41.data(), 1331, 11, X, Y, Z, 0.1f, 0.2f);
    WarpSubVolume(table, 0.3f, points, b.v, d, k, list63.data(), 1331, 11, X, Y, Z, 0.1f, 0.2f);
  }
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        ASSERT_EQ(a.v[z][x][y].x, b.v[z][x][y].x);
        ASSERT_EQ(a.v[z][x][y].y, b.v[z][x][y].y);
        ASSERT_EQ(a.v[z][x][y].z, b.v[z][x][y].z);
      }
}

TEST(correspondence_warp, VoxelsOutsideAreSkippedAndALoneVoxelReports) {
  const GaussianWeights table;
  mvcd::Volume<Fvector3d> field(1, 1, 1);
  const Ivector3d p{0, 0, 0};
  const std::vector<Ivector3d> list = ShellOrderedOffsets(41);
  testing::internal::CaptureStdout();
  WarpSubVolume(table, 0.0f, &p, field.v, Fvector3d{1.0f, 1.0f, 1.0f}, 0, list.data(),
                static_cast<int>(list.size()), 11, 1, 1, 1, 1.0f, 0.5f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "(0,0,0) temp_num=0 (total 8)\n");
  EXPECT_EQ(field.v[0][0][0].x, 1.0f);
}

}  // namespace
