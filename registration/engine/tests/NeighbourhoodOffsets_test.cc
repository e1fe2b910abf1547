/*
 * Checks the offset lists that ShellOrderedOffsets builds for a cube of a given edge length, and
 * the lower-level fill that also divides each component. Entries are judged by their largest
 * absolute component: it must not fall along a list, which is what lets a prefix of a long list
 * serve as a smaller cube. Even sizes and sizes below 1 are pinned through their counts.
 */
#include "NeighbourhoodOffsets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>
#include <vector>

namespace {

using Triple = std::tuple<int, int, int>;

Triple T(const Ivector3d& v) { return {v.x, v.y, v.z}; }

int Radius(const Ivector3d& v) { return std::max({std::abs(v.x), std::abs(v.y), std::abs(v.z)}); }

TEST(correspondence_offsets, Size41CoversTheCubeOnceInShellOrder) {
  const std::vector<Ivector3d> list = ShellOrderedOffsets(41);
  ASSERT_EQ(list.size(), 68921u);
  std::set<Triple> seen;
  for (const Ivector3d& v : list) {
    EXPECT_LE(Radius(v), 20);
    EXPECT_TRUE(seen.insert(T(v)).second) << "repeated offset";
  }
  EXPECT_EQ(seen.size(), 68921u);
  for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LE(Radius(list[i - 1]), Radius(list[i]));
}

TEST(correspondence_offsets, FirstEntriesAreTheCentreAndTheNeighboursInFaceOrder) {
  const std::vector<Ivector3d> list = ShellOrderedOffsets(41);
  EXPECT_EQ(T(list[0]), Triple(0, 0, 0));
  const std::vector<Triple> face = {{-1, -1, -1}, {-1, 0, -1}, {-1, 1, -1},
                                    {0, -1, -1},  {0, 0, -1},  {0, 1, -1},
                                    {1, -1, -1},  {1, 0, -1},  {1, 1, -1}};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(T(list[1 + i]), face[i]) << "entry " << 1 + i;
  // The centre and the two z faces take entries 0 to 18, so the z = 0 ring starts here and ends at
  // 26.
  EXPECT_EQ(T(list[19]), Triple(-1, -1, 0));
  EXPECT_EQ(T(list[20]), Triple(-1, 0, 0));
  EXPECT_EQ(T(list[21]), Triple(-1, 1, 0));
  EXPECT_EQ(T(list[25]), Triple(0, -1, 0));
  EXPECT_EQ(T(list[26]), Triple(0, 1, 0));
}

TEST(correspondence_offsets, PrefixesOfALongListAreSmallerCubes) {
  const std::vector<Ivector3d> list = ShellOrderedOffsets(41);
  for (int side : {1, 3, 5, 11, 15}) {
    const int half = side / 2;
    for (int i = 0; i < side * side * side; ++i) ASSERT_LE(Radius(list[i]), half);
    // For side 5, entries 0 to 124 stay within radius 2 and entry 125 opens radius 3.
    EXPECT_EQ(Radius(list[side * side * side]), half + 1);
  }
}

TEST(correspondence_offsets, CountsOfSmallAndOddSizes) {
  struct Case {
    int size, count;
  };
  // Even sizes round up: 6 / 2 = 3 gives (2 * 3 + 1)^3 = 343, as for 7.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{-3, 1}, Case{-40, 1}, Case{2, 27},
                        Case{3, 27}, Case{6, 343}, Case{7, 343}, Case{63, 250047}}) {
    EXPECT_EQ(NeighbourhoodOffsetCount(c.size), c.count) << "size " << c.size;
    const std::vector<Ivector3d> list = ShellOrderedOffsets(c.size);
    EXPECT_EQ(static_cast<int>(list.size()), c.count);
    EXPECT_EQ(T(list[0]), Triple(0, 0, 0));
  }
}

TEST(correspondence_offsets, DivisorsScaleAndTruncateEachComponent) {
  std::vector<Ivector3d> list(NeighbourhoodOffsetCount(5));
  int count = 0;
  EXPECT_EQ(calculate_hood_byIncreasingRadius(list.data(), 5, &count, 2.0f, 1.0f, 3.0f), 125);
  EXPECT_EQ(count, 125);
  const std::vector<Ivector3d> plain = ShellOrderedOffsets(5);
  for (int i = 0; i < count; ++i) {
    // Truncation is towards zero, so -1 / 2.0f becomes 0 and offsets may repeat.
    EXPECT_EQ(list[i].x, static_cast<int>(plain[i].x / 2.0f));
    EXPECT_EQ(list[i].y, plain[i].y);
    EXPECT_EQ(list[i].z, static_cast<int>(plain[i].z / 3.0f));
  }
}

}  // namespace
