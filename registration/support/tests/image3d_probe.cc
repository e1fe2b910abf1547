// Test and benchmark driver for the attribute object, on a noiseless head
// phantom of the given size, so that its random draws and timings can be
// examined across processes, environments and thread counts.
//
//   image3d_probe select ROWS COLUMNS PLANES RATIO STREAM
//     computes the attributes (radius 2, sigma 1.5), selects the driving
//     voxels with window (1, 1, 0), the ratio and importance sigma 1, and
//     prints a digest of the attributes and the list, one "x y z" per line.
//   image3d_probe features ROWS COLUMNS PLANES RADIUS SIGMA
//     times ComputerFeature and prints the seconds.
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Image3D.h"
#include "phantom.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: image3d_probe select ROWS COLUMNS PLANES RATIO STREAM\n"
               "       image3d_probe features ROWS COLUMNS PLANES RADIUS SIGMA\n");
  return 2;
}

// FNV-1a over the bytes of the attribute volume.
std::uint64_t Digest(const Image3D& object) {
  std::uint64_t hash = 1469598103934665603ull;
  for (int z = 0; z < object.ZSize; ++z)
    for (int x = 0; x < object.XSize; ++x) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(object.Attributes[z][x]);
      for (std::size_t i = 0; i < sizeof(ImgAttribute) * object.YSize; ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
      }
    }
  return hash;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return Usage();
  const std::string mode = argv[1];
  const phantom::Grid grid(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  const std::vector<unsigned char> head = phantom::to_bytes(phantom::head(grid, {}));
  mvcd::Volume<unsigned char> volume(grid.rows, grid.columns, grid.planes);
  for (int z = 0; z < grid.planes; ++z)
    for (int x = 0; x < grid.rows; ++x)
      for (int y = 0; y < grid.columns; ++y) volume.v[z][x][y] = head[grid.index(z, x, y)];
  Image3D object(volume.v, grid.rows, grid.columns, grid.planes, 1.0f, 1.0f, 1.0f);

  if (mode == "select") {
    object.SetStreamId(static_cast<unsigned>(std::strtoul(argv[6], nullptr, 10)));
    object.ComputerFeature(2, 1.5f);
    const int count = object.ChangeKeyPoint(Ivector3d{1, 1, 0}, std::strtof(argv[5], nullptr), 1.0f);
    std::printf("attributes %016llx\n", static_cast<unsigned long long>(Digest(object)));
    std::printf("count %d\n", count);
    for (int i = 0; i < count; ++i) {
      const Ivector3d& p = object.DrivingVoxels[i];
      std::printf("%d %d %d\n", p.x, p.y, p.z);
    }
    return 0;
  }
  if (mode == "features") {
    const int radius = std::atoi(argv[5]);
    const float sigma = std::strtof(argv[6], nullptr);
    const double start = omp_get_wtime();
    object.ComputerFeature(radius, sigma);
    const double seconds = omp_get_wtime() - start;
    std::printf("ComputerFeature(%d, %g) on %dx%dx%d, %d threads: %.3f s\n", radius, sigma,
                grid.rows, grid.columns, grid.planes, omp_get_max_threads(), seconds);
    return 0;
  }
  return Usage();
}
