// foldpoints: selects the voxels where a float distance map forms a sharp
// crest. Writes "<dist>.sulci.ima", raw 16-bit 0/255, and its text header
// "<dist>.sulci.dim".
#include <cstdio>
#include <string>

#include "MyAlloc.h"
#include "foldpoints.h"

using namespace foldpoints;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("Usage: %s fnameDist fnameImage\n", argv[0]);
    return 1;
  }
  const std::string base = qvbParseFileName(argv[1]);
  long offset = 0;
  {
    AnalyzePtr header = qvbLoadAnalyze3D(base.c_str());
    if (header->hdr.datatype != DT_FLOAT || header->swapped) {
      std::printf("error: %s.hdr: expected datatype 16 (float) in this machine's byte order\n",
                  base.c_str());
      return 1;
    }
    const qvbSize3D size = qvbGetAnalyze3DSize(header.get());
    offset = qvbVoxelOffset(header->hdr);
    qvbReleaseAnalyze3D(header.get());
    y_size = size.x;
    x_size = size.y;
    z_size = size.z;
  }
  std::printf("x_size = %d, y_size = %d, z_size = %d\n", x_size, y_size, z_size);
  // The mirrored borders of the 7-tap kernels stay inside axes of 6 or more.
  if (x_size < 6 || y_size < 6 || z_size < 6) {
    std::printf("error: foldpoints needs at least 6 voxels along every axis\n");
    return 1;
  }

  dist = Falloc3d(x_size, y_size, z_size);
  image = UCalloc3d(x_size, y_size, z_size);
  read_image_float(argv[1], dist, offset);
  read_image_uchar(argv[2], image);

  const TrackSearchParams params{x_size, y_size, z_size, 0.6f};
  TrackSearch(argv[1], &out, dist, params, image);
  Ffree3d(dist, z_size, x_size);
  UCfree3d(image, z_size, x_size);
  return 0;
}
