/*
 * Merges labels through a one-column map in which each label either points to a smaller one or
 * ends its chain. The pairs join the chains, an ascending pass replaces every entry by a class
 * number, and a final scan rewrites and counts the voxels.
 */
#include "functions/components.h"

#include <algorithm>
#include <cstddef>

#include "functions/limitscan.h"

namespace VOLARIS {

namespace {

// Entry n of the label map: a positive entry is the smaller label n was merged
// into; a negative one ends the chain (-0.2 an unnumbered root, -k class k).
int root_of(const NEWMAT::Matrix& map, int label) {
  while (map(label, 1) > 0.0) label = NUMARIS::round(static_cast<float>(map(label, 1)));
  return label;
}

}  // namespace

bool rowentry_lessthan(const rowentry& r1, const rowentry& r2) { return r1.key < r2.key; }

void addpair2set(int a, int b, std::vector<int>& first, std::vector<int>& second) {
  first.push_back(a);
  second.push_back(b);
}

void relabel_components_uniquely(volume<int>& labels, const std::vector<int>& first, const std::vector<int>& second,
                                 NEWMAT::ColumnVector& sizes) {
  if (second.size() < first.size())
    imthrow("relabel_components_uniquely: second list shorter than the first", 4);
  const int top = labels.max();
  if (top <= 0) {
    sizes.ReSize(0);
    return;
  }
  NEWMAT::Matrix map(top, 1);
  map = -0.2;
  for (std::size_t n = 0; n < first.size(); ++n) {
    const int a = root_of(map, first[n]);
    const int b = root_of(map, second[n]);
    // Linking the larger root to the smaller keeps every link pointing down, so chains cannot
    // loop.
    if (a != b) map(std::max(a, b), 1) = std::min(a, b);
  }
  int classes = 0;
  for (int j = 1; j <= top; ++j) {
    const int b = root_of(map, j);
    // Smaller labels are already numbered when j is reached. Pairs (4, 2) and (2, 1) with top 4:
    // label 1 gets -1, 2 copies -1, 3 gets -2, and 4 copies -1 from 2.
    if (b < j)
      map(j, 1) = map(b, 1);
    else
      map(j, 1) = -(++classes);
  }
  sizes.ReSize(classes);
  sizes = 0.0;
  for_each_limit_voxel(labels, [&](int x, int y, int z) {
    int& v = labels.value(x, y, z);
    if (v <= 0) return;
    v = NUMARIS::round(static_cast<float>(-map(v, 1)));
    sizes(v) += 1.0;
  });
}

void relabel_components_uniquely(volume<int>& labels, const std::vector<int>& first, const std::vector<int>& second) {
  NEWMAT::ColumnVector sizes;
  relabel_components_uniquely(labels, first, second, sizes);
}

}  // namespace VOLARIS
