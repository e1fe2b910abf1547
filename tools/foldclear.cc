// foldclear: relabels as cerebrospinal fluid (10) the grey-matter and fluid
// voxels of a 10/150/250 segmentation that a 16-bit sulcal map flags;
// writes "<seg>.foldclear", an Analyze byte pair.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "LabelPair.h"
#include "MyAlloc.h"

using namespace labelpair;

namespace {

// Module-level, so that an error exit leaves nothing unreachable.
unsigned char*** seg;
unsigned short*** sulci;

void foldclearPoints(unsigned char*** labels, unsigned short*** map) {
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      for (int y = 0; y < y_size; ++y)
        if (map[z][x][y] != 0 && (labels[z][x][y] == 10 || labels[z][x][y] == 150))
          labels[z][x][y] = 10;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf(" Usage: %s fnameSeg fnameSulci\n", argv[0]);
    return 1;
  }
  const std::string base = qvbParseFileName(argv[1]);
  const LabelPairInfo info = label_pair_info(base);
  y_size = info.size.x;
  x_size = info.size.y;
  z_size = info.size.z;
  std::printf("x_size = %d, y_size = %d, z_size = %d\n", x_size, y_size, z_size);

  seg = UCalloc3d(x_size, y_size, z_size);
  sulci = USalloc3d(x_size, y_size, z_size);
  ReadImageUchar((base + ".img").c_str(), seg, info.offset);
  ReadImageUshort(argv[2], sulci);

  foldclearPoints(seg, sulci);
  const std::string result = std::string(argv[1]) + ".foldclear";
  save_label_pair(result, info, seg);

  UCfree3d(seg, z_size, x_size);
  USfree3d(sulci, z_size, x_size);
  return 0;
}
