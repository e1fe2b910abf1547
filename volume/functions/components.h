// Relabelling of connected-component label volumes: labels that a list of pairs
// declares equal are merged, the merged classes numbered 1, 2, ... in the order of
// their smallest label, and the voxels of each class counted.
#ifndef VQX_VOLUME_FUNCTIONS_COMPONENTS_H
#define VQX_VOLUME_FUNCTIONS_COMPONENTS_H

#include <vector>

#include "core/newmatwrap.h"
#include "core/volaris.h"

namespace VOLARIS {

// A voxel with a key to order it by.
struct rowentry {
  int x = 0;
  int y = 0;
  int z = 0;
  float key = 0.0f;
};

// r1's key below r2's (false when either is NaN): a strict order for sorting.
bool rowentry_lessthan(const rowentry& r1, const rowentry& r2);

// Appends the pair (a, b): a to the first list, b to the second.
void addpair2set(int a, int b, std::vector<int>& first, std::vector<int>& second);

// Merges label first[n] with second[n] for every n of the first list, then gives
// every voxel in the limits with a positive label its class number; sizes(k) is
// the count of class k. Every label from 1 to the volume's maximum L gets a
// number, also one no voxel holds. A second list shorter than the first raises
// image exception 4 and a pair label outside 1..L newmat's index exception, both
// before any voxel changes; a maximum of 0 or below leaves the volume alone and
// sizes empty.
void relabel_components_uniquely(volume<int>& labels, const std::vector<int>& first, const std::vector<int>& second,
                                 NEWMAT::ColumnVector& sizes);
void relabel_components_uniquely(volume<int>& labels, const std::vector<int>& first, const std::vector<int>& second);

}  // namespace VOLARIS

#endif
