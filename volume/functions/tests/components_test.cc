// Relabelling of component label volumes and its helpers.
#include "functions/components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "function_fixtures.h"

using VOLARIS::volume;

namespace {

// One voxel per entry along x.
volume<int> labels_of(const std::vector<int>& values) {
  return volume_of<int>(static_cast<int>(values.size()), 1, 1, [&](int x, int, int) { return values[x]; });
}

// NEWMAT vectors count from 1, the result from 0, so the size for label n is found at n - 1.
std::vector<double> entries(const NEWMAT::ColumnVector& c) {
  std::vector<double> out;
  for (int i = 1; i <= c.Nrows(); ++i) out.push_back(c(i));
  return out;
}

TEST(Components, MergedLabelsAreNumberedByTheirSmallestLabel) {
  // In the first case the pairs 2-4 and 3-4 join 2, 3 and 4 into one group. Label 1 stays 1 and
  // the group becomes 2 with five voxels; 0 and -5 are neither changed nor counted. In the last
  // case the absent label 5 takes number 2 with size 0, so 6 becomes 3.
  const struct {
    std::vector<int> voxels;
    std::vector<int> first, second;
    std::vector<double> relabelled, sizes;
  } cases[] = {
      {{1, 2, 3, 4, 4, 0, -5, 2}, {2, 3}, {4, 4}, {1, 2, 2, 2, 2, 0, -5, 2}, {1, 5}},
      // Absent labels keep a number of their own.
      {{3, 1, 3, 0}, {}, {}, {3, 1, 3, 0}, {1, 0, 2}},
      // A pair seen twice, or a label paired with itself, merges once.
      {{5, 1, 3, 2, 4}, {5, 1, 3}, {1, 5, 3}, {1, 1, 3, 2, 4}, {2, 1, 1, 1}},
      // Chains: 4 joins 3 joins 2, then 2 joins 1; the second list may be longer.
      {{4, 3, 2, 1, 6}, {4, 3, 2}, {3, 2, 1, 9}, {1, 1, 1, 1, 3}, {4, 0, 1}},
  };
  for (const auto& c : cases) {
    volume<int> v = labels_of(c.voxels);
    NEWMAT::ColumnVector sizes;
    VOLARIS::relabel_components_uniquely(v, c.first, c.second, sizes);
    EXPECT_EQ(voxels(v), std::vector<double>(c.relabelled.begin(), c.relabelled.end()));
    EXPECT_EQ(entries(sizes), c.sizes);
  }
}

TEST(Components, OnlyTheLimitsAreRelabelled) {
  volume<int> v = labels_of({2, 2, 2, 3});
  v.setROIlimits(1, 0, 0, 2, 0, 0);
  v.activateROI();
  VOLARIS::relabel_components_uniquely(v, {}, {});
  EXPECT_EQ(voxels(v), (std::vector<double>{2, 2, 2, 3}));
  // Only the last two voxels, 2 and 3, are in the region. The pair 1-2 turns 2 into 1 although no
  // 1 occurs there, and 3 moves up to 2. The two voxels outside keep their 2.
  v.setROIlimits(2, 0, 0, 3, 0, 0);
  VOLARIS::relabel_components_uniquely(v, {1}, {2});
  EXPECT_EQ(voxels(v), (std::vector<double>{2, 2, 1, 2}));
}

TEST(Components, NothingChangesOnRefusalOrWithoutLabels) {
  const std::vector<int> values{1, 2, 3, 3};
  volume<int> v = labels_of(values);
  NEWMAT::ColumnVector sizes(2);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::relabel_components_uniquely(v, {1, 2}, {3}, sizes); }),
            image_exception_text(4, "relabel_components_uniquely: second list shorter than the first"));
  EXPECT_EQ(voxels(v), std::vector<double>(values.begin(), values.end()));
  // The largest label is 3, so valid entries are 1 to 3. The pair before the bad one is valid,
  // which shows that no voxel is written until the whole list has been read.
  for (int bad : {4, 0, -1}) {
    EXPECT_THROW(VOLARIS::relabel_components_uniquely(v, {1, bad}, {2, 1}, sizes), NEWMAT::IndexException) << bad;
    EXPECT_EQ(voxels(v), std::vector<double>(values.begin(), values.end()));
  }

  // Without a positive label the pair list is not checked at all: 1 and 2 would be out of range
  // here, yet nothing is raised and the sizes shrink to no rows.
  volume<int> background = labels_of({0, -3, 0});
  VOLARIS::relabel_components_uniquely(background, {1}, {2}, sizes);
  EXPECT_EQ(sizes.Nrows(), 0);
  EXPECT_EQ(voxels(background), (std::vector<double>{0, -3, 0}));
}

TEST(Components, PairListsAndRowOrder) {
  std::vector<int> p, q;
  VOLARIS::addpair2set(3, 7, p, q);
  EXPECT_EQ(p, std::vector<int>{3});
  EXPECT_EQ(q, std::vector<int>{7});

  // A NaN key compares false both ways and so ties with every key. That breaks the ordering
  // std::sort requires, so rows must not hold NaN when sorted.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float a, b;
    bool less;
  } cases[] = {{1, 2, true}, {2, 1, false}, {2, 2, false}, {nan, 1, false}, {1, nan, false}};
  for (const auto& c : cases) {
    VOLARIS::rowentry r1, r2;
    r1.key = c.a;
    r2.key = c.b;
    EXPECT_EQ(VOLARIS::rowentry_lessthan(r1, r2), c.less) << c.a << " " << c.b;
  }
  std::vector<VOLARIS::rowentry> rows(3);
  // Each x records the starting position, so the order afterwards shows that whole rows moved
  // along with their keys.
  rows[0].key = 3;
  rows[0].x = 0;
  rows[1].key = 1;
  rows[1].x = 1;
  rows[2].key = 2;
  rows[2].x = 2;
  std::sort(rows.begin(), rows.end(), VOLARIS::rowentry_lessthan);
  EXPECT_EQ(rows[0].x, 1);
  EXPECT_EQ(rows[2].x, 0);
}

}  // namespace
