// Times the denoising core on a three-class phantom with Rician noise (sigma
// 10): once on its eight threads and once with the slabs run in sequence, and
// reports whether the two results are bitwise equal.
// Usage: riciandenoise_corebench nx ny nz v f rician
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "riciandenoise.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s nx ny nz v f rician\n", argv[0]);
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

  std::vector<double> threaded(n), sequential(n);
  auto timed = [&](std::vector<double>& out, SlabRun run) {
    const auto start = std::chrono::steady_clock::now();
    RicianDenoise(V.data(), out.data(), nx, ny, nz, v, f, rician, run);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double t8 = timed(threaded, SlabRun::Threads);
  const double t1 = timed(sequential, SlabRun::Sequential);
  const bool equal = std::memcmp(threaded.data(), sequential.data(), n * sizeof(double)) == 0;
  std::printf("core %dx%dx%d v=%d f=%d rician=%d: eight threads %.2f s, sequential %.2f s, "
              "speed-up %.2f, bitwise equal: %s\n",
              nx, ny, nz, v, f, rician ? 1 : 0, t8, t1, t1 / t8, equal ? "yes" : "no");
  return equal ? 0 : 2;
}
