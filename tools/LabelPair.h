// The label editors' (whitepatch, foldclear) volumes: the size of a
// segmentation pair, the raw reads and writes of their byte and 16-bit
// volumes at that size, and the header pair of a result.
//
// Volumes are triple-pointer volumes v[z][x][y]: y fastest (dim[1] of the
// segmentation's header), rows x (dim[2]), slices z (dim[3]).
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

// Saves the result `v` as the byte pair `name` with the segmentation's size
// and voxel sizes: the library makes the header and a zero voxel file, and
// the voxels are then written over "<name>.img" by labelpair::WriteImageUchar.
void save_label_pair(const std::string& name, const LabelPairInfo& info, unsigned char*** v);

namespace labelpair {

// The volume size the programs work at: y_size = dim[1], x_size = dim[2],
// z_size = dim[3] of the segmentation's header.
extern int x_size, y_size, z_size;

// Read every row from byte `offset` of the file on: "error: cannot open
// image file!" when it cannot be opened, the short-file line when it holds
// too few bytes; either ends the process with status 1.
void ReadImageUchar(const char* name, unsigned char*** v, long offset = 0);
void ReadImageUshort(const char* name, unsigned short*** v);
// Writes every row: "error: cannot write <name>" and status 1 when the file
// cannot be written.
void WriteImageUchar(const char* name, unsigned char*** v);

}  // namespace labelpair

#endif
