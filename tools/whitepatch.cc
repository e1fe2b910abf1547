// whitepatch: replaces the white matter (250) of a 10/150/250 segmentation
// by a corrected white-matter mask and writes the boundary of the new white
// matter: "<seg>.WMReplaced" and "<seg>.WMBoundary", Analyze byte pairs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "LabelPair.h"
#include "MyAlloc.h"

using namespace labelpair;

namespace {

// Module-level, so that an error exit leaves nothing unreachable.
unsigned char*** seg;
unsigned char*** wm;
unsigned char*** boundary;

// Edits the labels in place. The demotion to 150 must come before the mask test: label 250 with
// mask 255 goes to 150 and back to 250, while with mask 249 it stays 150. Other labels outside the
// mask keep their value.
void ReplaceCorrectedWhiteMatter(unsigned char*** labels, unsigned char*** mask) {
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      for (int y = 0; y < y_size; ++y) {
        if (labels[z][x][y] == 250) labels[z][x][y] = 150;
        if (mask[z][x][y] >= 250) labels[z][x][y] = 250;
      }
}

// Searches the 3x3x3 block around the voxel, centre included; the caller passes voxels of 250, so
// the centre itself cannot match.
bool has_grey_neighbour(unsigned char*** labels, int z, int x, int y) {
  for (int k = z - 1; k <= z + 1; ++k)
    for (int i = x - 1; i <= x + 1; ++i)
      for (int j = y - 1; j <= y + 1; ++j) {
        // Positions outside the volume count as not grey; at a corner of a larger volume 8 of the
        // 27 remain.
        if (k < 0 || k >= z_size || i < 0 || i >= x_size || j < 0 || j >= y_size) continue;
        if (labels[k][i][j] == 150) return true;
      }
  return false;
}

// Writes to a separate volume because later voxels still need the unmodified labels of their
// neighbours.
void ExtractWhiteMatterBoundary(unsigned char*** labels, unsigned char*** out) {
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      for (int y = 0; y < y_size; ++y)
        out[z][x][y] = labels[z][x][y] == 250 && has_grey_neighbour(labels, z, x, y) ? 255 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf(" Usage: %s fnameImage fnameCoorectedWM\n", argv[0]);
    return 1;
  }
  const LabelPairInfo info = label_pair_info(qvbParseFileName(argv[1]));
  // Header x becomes y_size, the innermost loop's axis. The sizes must be set before the
  // allocations and loops that use them.
  y_size = info.size.x;
  x_size = info.size.y;
  z_size = info.size.z;

  seg = UCalloc3d(x_size, y_size, z_size);
  wm = UCalloc3d(x_size, y_size, z_size);
  boundary = UCalloc3d(x_size, y_size, z_size);
  ReadImageUchar(argv[1], seg, info.offset);
  ReadImageUchar(argv[2], wm);

  ReplaceCorrectedWhiteMatter(seg, wm);
  const std::string replaced = std::string(argv[1]) + ".WMReplaced";
  save_label_pair(replaced, info, seg);
  // Needs the labels already replaced, since it marks the new white matter's edge.
  ExtractWhiteMatterBoundary(seg, boundary);
  const std::string edge = std::string(argv[1]) + ".WMBoundary";
  save_label_pair(edge, info, boundary);

  UCfree3d(seg, z_size, x_size);
  UCfree3d(wm, z_size, x_size);
  UCfree3d(boundary, z_size, x_size);
  return 0;
}
