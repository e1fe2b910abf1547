// Times the denoising core on a three-class phantom with Rician noise (sigma
// 10), on its eight threads or with the slabs run one after another on the
// calling thread, and prints a checksum of the result so that runs of this and
// of other builds of the core can be compared bit for bit.
// Usage: riciandenoise_corebench nx ny nz v f rician threads|sequential
// Prints one line: "seconds=<wall> checksum=<FNV-1a of the output bytes>".
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "riciandenoise.h"

int main(int argc, char** argv) {
  const std::string mode = argc == 8 ? argv[7] : "";
  if (mode != "threads" && mode != "sequential") {
    std::fprintf(stderr, "usage: %s nx ny nz v f rician threads|sequential\n", argv[0]);
    return 1;
  }
  const int nx = std::atoi(argv[1]), ny = std::atoi(argv[2]), nz = std::atoi(argv[3]);
  const int v = std::atoi(argv[4]), f = std::atoi(argv[5]);
  const bool rician = std::atoi(argv[6]) >= 1;
  if (nx <= 0 || ny <= 0 || nz <= 0) {
    std::fprintf(stderr, "extents must be positive\n");
    return 1;
  }
  const std::size_t n = static_cast<std::size_t>(nx) * ny * nz;
  std::vector<double> V(n);
  std::mt19937 rng(20);
  std::normal_distribution<double> noise(0.0, 10.0);
  std::size_t x = 0;
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i, ++x) {
        const double di = (i - nx / 2.0) / (0.4 * nx), dj = (j - ny / 2.0) / (0.4 * ny),
                     dk = (k - nz / 2.0) / (0.4 * nz);
        const double r = std::sqrt(di * di + dj * dj + dk * dk);
        const double clean = r < 0.45 ? 150.0 : r < 0.75 ? 100.0 : r < 1.0 ? 50.0 : 0.0;
        const double re = clean + noise(rng), im = noise(rng);
        V[x] = std::sqrt(re * re + im * im);
      }

  std::vector<double> O(n);
  const auto start = std::chrono::steady_clock::now();
  RicianDenoise(V.data(), O.data(), nx, ny, nz, v, f, rician,
                mode == "threads" ? SlabRun::Threads : SlabRun::Sequential);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::uint64_t hash = 14695981039346656037ull;
  for (double value : O) {
    unsigned char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    for (unsigned char b : bytes) hash = (hash ^ b) * 1099511628211ull;
  }
  std::printf("seconds=%.3f checksum=%016llx\n", seconds, static_cast<unsigned long long>(hash));
  return 0;
}
