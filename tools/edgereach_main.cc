// edgereach: geodesic distance (in voxel steps) from the edge voxels of a
// raw byte map, travelling inside a brain mask widened by ten voxels.
// Writes the distances as a float Analyze pair named after the edge map
// ("<edge>.Geodist").
#include <cstdio>
#include <ctime>
#include <string>

#include "edgereach.h"

using namespace edgereach;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("Usage: %s fnameImage fnameEdge\n", argv[0]);
    return 1;
  }
  const std::string base = qvbParseFileName(argv[1]);
  AnalyzePtr header = qvbLoadAnalyze3D(base.c_str());
  if (header->hdr.datatype != DT_UNSIGNED_CHAR) {
    std::printf("error: %s.hdr: expected datatype 2 (unsigned char), got %d\n", base.c_str(),
                header->hdr.datatype);
    return 1;
  }
  const qvbSize3D size = qvbGetAnalyze3DSize(header.get());
  const qvbRes3D res = qvbGetAnalyze3DRes(header.get());
  // Taken while the header is still loaded; it applies to the mask only, the edge map being read
  // from byte 0.
  const long offset = qvbVoxelOffset(header->hdr);
  qvbReleaseAnalyze3D(header.get());
  header.reset();
  // The header's x runs fastest in the file, which is y here, so the two swap: a 256 x 128 x 60
  // header gives y_size 256 and x_size 128.
  y_size = size.x;
  x_size = size.y;
  z_size = size.z;
  // The cast comes first so that the product is formed in long, not int.
  volume = static_cast<long>(x_size) * y_size * z_size;
  std::printf("x_size = %d, y_size = %d, z_size = %d\n", x_size, y_size, z_size);

  image = UCalloc3d(x_size, y_size, z_size);
  edge = UCalloc3d(x_size, y_size, z_size);
  mspeed = Falloc3d(x_size, y_size, z_size);
  geoDist = Falloc3d(x_size, y_size, z_size);
  const std::clock_t start = std::clock();

  read_image_uchar(argv[1], image, offset);
  read_image_uchar(argv[2], edge);

  // With no edge voxel the march has nothing to pop, and every distance is written as 0.
  nb_start_points = FindStartPointNum(edge);
  start_points.reserve(static_cast<std::size_t>(nb_start_points));
  RecordStartPointNum(edge, start_points);

  // The order matters: the march takes its open voxels from mspeed and leaves its distances in D,
  // which the next call copies out.
  ComputeMarchingSpeed(image, mspeed);
  fast_marching_3d(image, mspeed, start_points);
  ObtainGeodesicDistance(geoDist);

  // The extension stays: edge.img gives edge.img.Geodist.img.
  const std::string name = std::string(argv[2]) + ".Geodist";
  {
    // size keeps the header's axis order, unlike the swapped module sizes.
    AnalyzePtr out = qvbCreateAnalyze3D2(size, res, DT_FLOAT);
    qvbSaveAnalyze3D(name.c_str(), out.get());
    qvbReleaseAnalyze3D(out.get());
  }
  write_image_float((name + ".img").c_str(), geoDist, x_size, y_size, z_size);

  std::printf("%3.9f seconds\n", static_cast<double>(std::clock() - start) / 1000000.0);
  UCfree3d(image, z_size, x_size);
  UCfree3d(edge, z_size, x_size);
  Ffree3d(mspeed, z_size, x_size);
  Ffree3d(geoDist, z_size, x_size);
  D = {};
  S = {};
  heap_pool.reset();
  start_points = {};
  return 0;
}
