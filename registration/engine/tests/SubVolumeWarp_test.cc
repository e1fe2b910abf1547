/*
 * Checks WarpSubVolume, which spreads one displacement over the voxels around a centre while
 * pulling each towards the mean of its neighbours. Voxels are updated in place, one offset after
 * another, so the order of the offset list can change the result. The small tests work out
 * weights, rates and means by hand; the large one runs WarpSubVolume beside ReferenceWarp on equal
 * fields and compares bits and printed text. The last test states what SpreadingOrder must keep
 * for a reordered list to give the same bits.
 */
#include "SubVolumeWarp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "NeighbourhoodOffsets.h"

namespace {

// The spreading written plainly, every neighbour bounds-checked: the
// implementation's interior shortcut must give exactly its bits.
void ReferenceWarp(const GaussianWeights& table, float ratio, Ivector3d p, Fvector3d*** field,
                   Fvector3d delta, const Ivector3d* offsets, int count, int sigma, int rows,
                   int columns, int planes, float deformRate, float smoothFactor) {
  // Rows bound x, columns y and planes z, although the field itself is indexed [z][x][y].
  const auto inside = [&](int x, int y, int z) {
    return x >= 0 && x < rows && y >= 0 && y < columns && z >= 0 && z < planes;
  };
  const std::vector<Ivector3d> neighbours = ShellOrderedOffsets(3);
  // The sum is taken in double and rounded to float once; adding in float could round differently
  // and break the bitwise match. A deformRate of 0.5 with a ratio of 0.5 gives about 0.5025.
  const float rate = static_cast<float>(deformRate + static_cast<double>(ratio) * 0.005);
  for (int i = 0; i < count; ++i) {
    const Ivector3d e = offsets[i];
    const int x = p.x + e.x, y = p.y + e.y, z = p.z + e.z;
    // The centre itself may lie outside the volume; those of its offsets that land inside are
    // still spread.
    if (!inside(x, y, z)) continue;
    const float g = SpreadingWeight(table, e, static_cast<float>(sigma));
    Fvector3d mean{0.0f, 0.0f, 0.0f};
    int n = 0;
    // Entry 0 is the zero offset, so starting at 1 keeps the voxel out of its own mean and leaves
    // at most 26 neighbours.
    for (std::size_t j = 1; j < neighbours.size(); ++j) {
      const int nx = x + neighbours[j].x, ny = y + neighbours[j].y, nz = z + neighbours[j].z;
      if (!inside(nx, ny, nz)) continue;
      const Fvector3d& v = field[nz][nx][ny];
      mean.x += v.x;
      mean.y += v.y;
      mean.z += v.z;
      ++n;
    }
    // The divisor is the number of neighbours inside, for example 7 in the corner of a larger
    // volume. With none, mean stays zero and the smoothing pulls the voxel towards zero.
    if (n > 0) {
      mean.x /= static_cast<float>(n);
      mean.y /= static_cast<float>(n);
      mean.z /= static_cast<float>(n);
    } else {
      std::printf("(%d,%d,%d) temp_num=%d (total 8)\n", x, y, z, y);
    }
    // The update goes straight into the field, so voxels later in the list average over the new
    // value.
    Fvector3d& u = field[z][x][y];
    u.x += rate * (delta.x * g + (mean.x - u.x) * smoothFactor);
    u.y += rate * (delta.y * g + (mean.y - u.y) * smoothFactor);
    u.z += rate * (delta.z * g + (mean.z - u.z) * smoothFactor);
  }
}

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
  // The first 343 offsets are the 7 x 7 x 7 cube, reaching 3 voxels each way. From p that covers x
  // 4 to 10 and y and z 3 to 9, all inside the volume, so no offset is skipped.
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
          // Exact equality can be asked for because each voxel starts at 0 and is updated once,
          // and the smoothing term is multiplied by 0 even where neighbours have already moved.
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
  // With x components equal to the x index, the 26 neighbours of the centre average (9 * 1 + 8 * 2
  // + 9 * 3) / 26 = 2 exactly.
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) field.v[z][x][y] = Fvector3d{static_cast<float>(x), 0.0f, 1.0f};
  const Ivector3d p{2, 2, 2};
  const std::vector<Ivector3d> list = ShellOrderedOffsets(3);
  const Fvector3d d{0.0f, 0.0f, 0.0f};
  WarpSubVolume(table, 0.5f, &p, field.v, d, 0, list.data(), 1, 3, X, Y, Z, 0.5f, 0.25f);
  // Only the centre moves: its neighbour mean is (2, 0, 1), equal to itself.
  EXPECT_EQ(field.v[2][2][2].x, 2.0f);
  // Once off its mean, the centre is pulled back: 4 + 0.5025 * (2 - 4) * 0.25 is about 3.74875.
  // The spreading weight plays no part, as d is zero.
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
  // The 11-wide cubes around these two points overlap, so the second call builds on what the first
  // left and would carry a difference further.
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
  // Only the zero offset lands inside, and that voxel has no neighbours. Its mean is zero, so it
  // becomes 1 * (1 * 1 + (0 - 0) * 0.5) = 1.
  mvcd::Volume<Fvector3d> field(1, 1, 1);
  const Ivector3d p{0, 0, 0};
  const std::vector<Ivector3d> list = ShellOrderedOffsets(41);
  testing::internal::CaptureStdout();
  WarpSubVolume(table, 0.0f, &p, field.v, Fvector3d{1.0f, 1.0f, 1.0f}, 0, list.data(),
                static_cast<int>(list.size()), 11, 1, 1, 1, 1.0f, 0.5f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "(0,0,0) temp_num=0 (total 8)\n");
  EXPECT_EQ(field.v[0][0][0].x, 1.0f);
}

// Random fields (with some signed zeros), random displacements, centres in
// the middle, on faces, edges and corners and just outside, over shell lists
// whole and divided, for counts and sigmas within and beyond the table: the
// whole field and the console output match the reference bit for bit after a
// chain of calls.
// The spreading as written and over its offsets in SpreadingOrder: both give
// the bits of the plain bounds-checked loop.
TEST(correspondence_warp, MatchesTheBoundsCheckedReferenceBitForBit) {
  const GaussianWeights table;
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  const std::vector<Ivector3d> shell = ShellOrderedOffsets(41);
  std::vector<Ivector3d> divided(NeighbourhoodOffsetCount(21));
  int dividedCount = 0;
  calculate_hood_byIncreasingRadius(divided.data(), 21, &dividedCount, 2.0f, 1.0f, 3.0f);
  struct Size {
    int rows, columns, planes;
  };
  // In 3 x 3 x 3 a single voxel has all 26 neighbours inside; the sizes with an extent of 1 or 2
  // have no such voxel, so every mean there is cut by a border.
  const Size sizes[] = {{16, 14, 13}, {3, 3, 3}, {2, 9, 7}, {9, 1, 6}, {1, 1, 1}};
  struct Spread {
    const Ivector3d* offsets;
    int count, sigma;
  };
  const Spread spreads[] = {{shell.data(), 1, 11},    {shell.data(), 27, 3},
                            {shell.data(), 343, 7},   {shell.data(), 1331, 11},
                            {shell.data(), 4913, 17}, {shell.data(), 1331, 0},
                            {shell.data(), 125, 99},  {shell.data(), 125, 100},
                            {shell.data(), 27, -4},   {divided.data(), dividedCount, 5}};
  for (const Size& n : sizes)
    for (const Spread& spread : spreads) {
      mvcd::Volume<Fvector3d> mine(n.rows, n.columns, n.planes),
          reference(n.rows, n.columns, n.planes), reordered(n.rows, n.columns, n.planes);
      const std::vector<Ivector3d> order = SpreadingOrder(spread.offsets, spread.count);
      for (int z = 0; z < n.planes; ++z)
        for (int x = 0; x < n.rows; ++x)
          for (int y = 0; y < n.columns; ++y) {
            Fvector3d v{value(rng), value(rng), value(rng)};
            if (rng() % 8 == 0) v.y = rng() % 2 ? 0.0f : -0.0f;
            mine.v[z][x][y] = reference.v[z][x][y] = reordered.v[z][x][y] = v;
          }
      // The last two of these lie outside. A 3-wide cube still reaches the volume from x = rows,
      // but the final centre is two steps away in x and z and needs a cube at least 5 wide.
      std::vector<Ivector3d> centres = {{n.rows / 2, n.columns / 2, n.planes / 2},
                                        {0, 0, 0},
                                        {n.rows - 1, n.columns - 1, n.planes - 1},
                                        {0, n.columns / 2, n.planes / 2},
                                        {n.rows / 2, n.columns - 1, 0},
                                        {n.rows, n.columns / 2, n.planes / 2},
                                        {-2, -1, n.planes + 1}};
      for (int k = 0; k < 6; ++k)
        centres.push_back(Ivector3d{static_cast<int>(rng() % n.rows),
                                    static_cast<int>(rng() % n.columns),
                                    static_cast<int>(rng() % n.planes)});
      // All three fields carry over from one centre to the next and get the same d and ratio, so
      // one differing bit would feed the later calls.
      for (std::size_t k = 0; k < centres.size(); ++k) {
        const Fvector3d d{value(rng), value(rng), value(rng)};
        const float ratio = static_cast<float>(k) / 7.0f;
        testing::internal::CaptureStdout();
        WarpSubVolume(table, ratio, centres.data(), mine.v, d, static_cast<int>(k), spread.offsets,
                      spread.count, spread.sigma, n.rows, n.columns, n.planes, 0.3f, 0.45f);
        const std::string printed = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        ReferenceWarp(table, ratio, centres[k], reference.v, d, spread.offsets, spread.count,
                      spread.sigma, n.rows, n.columns, n.planes, 0.3f, 0.45f);
        const std::string expected = testing::internal::GetCapturedStdout();
        ASSERT_EQ(printed, expected);
        testing::internal::CaptureStdout();
        WarpSubVolume(table, ratio, centres.data(), reordered.v, d, static_cast<int>(k),
                      order.data(), spread.count, spread.sigma, n.rows, n.columns, n.planes, 0.3f,
                      0.45f);
        // Reordering cannot change the text: a voxel without neighbours exists only in the 1 x 1 x
        // 1 volume, where each message is the same line.
        ASSERT_EQ(testing::internal::GetCapturedStdout(), expected);
      }
      // Comparing bytes tells 0.0 from -0.0, which == would treat as equal. Each [z][x] row is
      // compared in one go, so its columns must lie side by side in memory.
      for (int z = 0; z < n.planes; ++z)
        for (int x = 0; x < n.rows; ++x)
          ASSERT_TRUE(std::memcmp(mine.v[z][x], reference.v[z][x],
                                  sizeof(Fvector3d) * static_cast<std::size_t>(n.columns)) == 0 &&
                      std::memcmp(reordered.v[z][x], reference.v[z][x],
                                  sizeof(Fvector3d) * static_cast<std::size_t>(n.columns)) == 0)
              << n.rows << "x" << n.columns << "x" << n.planes << " count " << spread.count
              << " sigma " << spread.sigma << " row " << x << " plane " << z;
    }
}

}  // namespace

namespace {

// A voxel's mean reads those at most 1 away on each axis, so two such voxels must keep their order
// or one would see a different value. Pairs further apart do not read each other and may swap
// without changing a bit. Each pair is checked, 1331 * 1330 / 2 = 885115 of them for the largest
// count.
TEST(correspondence_warp, SpreadingOrderKeepsEveryNeighbourPairAndGroupsTheRest) {
  const std::vector<Ivector3d> shell = ShellOrderedOffsets(41);
  for (int count : {1, 27, 125, 729, 1331}) {
    const std::vector<Ivector3d> order = SpreadingOrder(shell.data(), count);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
    auto position = [&](const std::vector<Ivector3d>& list, const Ivector3d& e) {
      for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].x == e.x && list[i].y == e.y && list[i].z == e.z) return i;
      // The list's size stands for "not found", which the ASSERT_LT on at[i] turns into a failure.
      return list.size();
    };
    const std::vector<Ivector3d> original(shell.begin(), shell.begin() + count);
    std::vector<std::size_t> at(original.size());
    // As the sizes match and the offsets are distinct, finding each original one shows that the
    // order is a permutation, with nothing lost or repeated.
    for (std::size_t i = 0; i < original.size(); ++i) {
      at[i] = position(order, original[i]);
      ASSERT_LT(at[i], order.size());
    }
    int together = 0;
    for (std::size_t i = 0; i < original.size(); ++i)
      for (std::size_t j = i + 1; j < original.size(); ++j) {
        const bool neighbours = std::abs(original[i].x - original[j].x) <= 1 &&
                                std::abs(original[i].y - original[j].y) <= 1 &&
                                std::abs(original[i].z - original[j].z) <= 1;
        if (neighbours) {
          ASSERT_LT(at[i], at[j]) << "count " << count;
        } else {
          // Adds 1 for each pair of non-neighbours whose order was reversed.
          together += at[i] > at[j];
        }
      }
    // Beyond the 3 x 3 x 3 cube, some voxels move ahead of others.
    if (count > 27) {
      EXPECT_GT(together, 0);
    }
  }
}

}  // namespace
