// The schedule of the parallel driving loops: which earlier visits a visit
// follows, at the edge of the reach and in crowds, and runs that leave the
// bits of the plain in-order loop at any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include "VisitSchedule.h"

namespace {

// Every earlier visit that depends on j is reached from j through waits.
std::vector<bool> Followed(const VisitSchedule& s, int j) {
  std::vector<bool> seen(static_cast<std::size_t>(s.Size()), false);
  std::vector<int> stack = s.Waits(j);
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    if (seen[i]) continue;
    seen[i] = true;
    for (int w : s.Waits(i)) stack.push_back(w);
  }
  return seen;
}

void ExpectEveryDependenceFollowed(const VisitSchedule& s) {
  for (int j = 0; j < s.Size(); ++j) {
    for (int i : s.Waits(j)) EXPECT_LT(i, j);
    const std::vector<bool> followed = Followed(s, j);
    for (int i = 0; i < j; ++i)
      if (s.Dependent(i, j)) {
        EXPECT_TRUE(followed[i]) << "visit " << j << " may pass " << i;
      }
  }
}

TEST(VisitSchedule, DependenceEndsExactlyAtTheReach) {
  struct Case {
    Ivector3d a, b;
    int reach;
    bool dependent;
  };
  const Case cases[] = {
      {{10, 10, 10}, {21, 10, 10}, 11, true},   {{10, 10, 10}, {22, 10, 10}, 11, false},
      {{10, 10, 10}, {10, -1, 10}, 11, true},   {{10, 10, 10}, {10, -2, 10}, 11, false},
      {{10, 10, 10}, {10, 10, 21}, 11, true},   {{10, 10, 10}, {10, 10, 22}, 11, false},
      {{10, 10, 10}, {21, -1, 21}, 11, true},   {{10, 10, 10}, {21, -1, 22}, 11, false},
      {{5, 5, 5}, {5, 5, 5}, 0, true},          {{5, 5, 5}, {5, 6, 5}, 0, false},
      {{0, 0, 0}, {5, 5, 5}, 5, true},          {{0, 0, 0}, {0, 0, 6}, 5, false},
      {{0, 0, 0}, {0, 0, 0}, -1, false},
  };
  for (const Case& c : cases) {
    // The pair in both orders, behind a visit far from both.
    for (bool swap : {false, true}) {
      const Ivector3d first = swap ? c.b : c.a, second = swap ? c.a : c.b;
      const VisitSchedule s({Ivector3d{500, 500, 500}, first, second}, c.reach);
      EXPECT_EQ(s.Dependent(1, 2), c.dependent);
      if (c.dependent) {
        EXPECT_EQ(s.Waits(2), std::vector<int>{1});
      }
      // The visit far from both holds neither back.
      EXPECT_TRUE(s.Waits(1).empty());
    }
  }
}

TEST(VisitSchedule, EveryEarlierDependentVisitIsFollowed) {
  std::mt19937 random(7);
  struct Case {
    int count, box, reach;
  };
  // Sparse and crowded lists, with repeated voxels, raster runs and reaches
  // of 0 (only the same voxel) up to beyond the box; the last list spreads
  // over far more cells than it has visits.
  for (const Case& c : {Case{300, 60, 5}, Case{400, 12, 3}, Case{200, 8, 0}, Case{150, 20, 40},
                        Case{300, 4000, 30}}) {
    std::vector<Ivector3d> points;
    std::uniform_int_distribution<int> at(0, c.box - 1);
    for (int k = 0; k < c.count; ++k) points.push_back(Ivector3d{at(random), at(random), at(random)});
    for (int y = 0; y < std::min(c.box, 300); ++y) points.push_back(Ivector3d{c.box / 2, y, c.box / 3});
    points.push_back(points.front());
    ExpectEveryDependenceFollowed(VisitSchedule(points, c.reach));
  }
}

// A loop of visits that each update a cube of a field in place from the
// field's neighbours, like the spreading does: the result depends on the
// order of any two visits whose cubes are within reach of each other.
struct Field {
  int n;
  std::vector<float> v;
  explicit Field(int size) : n(size), v(static_cast<std::size_t>(size) * size * size, 0.5f) {}
  float& at(int x, int y, int z) { return v[(static_cast<std::size_t>(z) * n + x) * n + y]; }
  void Visit(const Ivector3d& p, int half, int k) {
    for (int dz = -half; dz <= half; ++dz)
      for (int dx = -half; dx <= half; ++dx)
        for (int dy = -half; dy <= half; ++dy) {
          const int x = p.x + dx, y = p.y + dy, z = p.z + dz;
          if (x < 1 || y < 1 || z < 1 || x >= n - 1 || y >= n - 1 || z >= n - 1) continue;
          const float mean = (at(x - 1, y, z) + at(x + 1, y, z) + at(x, y - 1, z) +
                              at(x, y + 1, z) + at(x, y, z - 1) + at(x, y, z + 1)) / 6.0f;
          at(x, y, z) = at(x, y, z) * 0.7f + mean * 0.2f + 0.01f * static_cast<float>(k % 7);
        }
  }
};

TEST(VisitSchedule, RunsLeaveTheBitsOfThePlainLoopAtAnyThreadCount) {
  const int size = 40, half = 2;
  // Reads reach half + 1, writes half.
  const int reach = 2 * half + 1;
  std::mt19937 random(3);
  std::uniform_int_distribution<int> at(0, size - 1);
  std::vector<Ivector3d> points;
  for (int k = 0; k < 3000; ++k) points.push_back(Ivector3d{at(random), at(random), at(random)});
  const VisitSchedule schedule(points, reach);

  Field plain(size);
  for (int k = 0; k < schedule.Size(); ++k) plain.Visit(points[k], half, k);

  for (int threads : {1, 2, 3, 16}) {
    Field run(size);
    std::vector<std::atomic<int>> calls(points.size());
    // Start and end stamps of every visit on one clock: no two dependent
    // visits overlap, and the earlier ends first.
    std::atomic<std::int64_t> clock{0};
    std::vector<std::int64_t> start(points.size()), end(points.size());
    schedule.Run(threads, [&](int k) {
      start[k] = clock++;
      ++calls[k];
      run.Visit(points[k], half, k);
      end[k] = clock++;
    });
    for (const auto& c : calls) ASSERT_EQ(c.load(), 1) << threads << " threads";
    EXPECT_TRUE(run.v == plain.v) << threads << " threads";
    int overlaps = 0;
    for (int j = 0; j < schedule.Size(); ++j)
      for (int i = 0; i < j; ++i)
        if (schedule.Dependent(i, j) && !(end[i] < start[j])) ++overlaps;
    EXPECT_EQ(overlaps, 0) << threads << " threads";
  }
}

}  // namespace
