// The label editors' (whitepatch, foldclear) Analyze byte pairs: the size of
// a segmentation pair and the writing of a result pair.
#ifndef VQX_TOOLS_LABELPAIR_H
#define VQX_TOOLS_LABELPAIR_H

#include <string>

#include "MyAnalyze3D.h"

struct LabelPairInfo {
  qvbSize3D size;
  qvbRes3D res;
  long offset;  // where the voxels start in the voxel file
};

// Loads the pair of `base` for its size and voxel sizes; a datatype other
// than 2 ends the process with status 1 after one line naming the header.
LabelPairInfo label_pair_info(const std::string& base);

// Creates the byte pair `name` (header by the library, zero voxel file),
// then writes the volume v[z][x][y] over "<name>.img"; a failure ends the
// process with "error: cannot write <name>.img", status 1.
void write_label_pair(const std::string& name, const LabelPairInfo& info, unsigned char*** v);

#endif
