/*
 * Checks the kernel builder and the plain and masked smoothing of volumes addressed as [x][y][z].
 * Expected values are derived from the kernel itself or from symmetry. The kernel and the volumes
 * belong to the caller, who frees them with the sizes they were made with. The death test at the
 * end covers buffers that cannot be allocated.
 */
#include "gaussian.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <numeric>

#include "TestProcess.h"
#include "qrkutil.h"

namespace {

TEST(Gaussian, SigmaOneKernelHasSevenTapsSummingToOne) {
  float* k = nullptr;
  int size = 0;
  make_gaussian_kernel(1.0f, &k, &size);
  // Three taps on either side of the centre, which is k[3].
  ASSERT_EQ(size, 7);
  EXPECT_NEAR(std::accumulate(k, k + size, 0.0), 1.0, 1e-6);
  EXPECT_FLOAT_EQ(k[0], k[6]);
  EXPECT_GT(k[3], k[2]);
  free_vector(k, size);
}

float kernel_sum(float sigma) {
  float* k = nullptr;
  int size = 0;
  make_gaussian_kernel(sigma, &k, &size);
  float s = 0;
  for (int i = 0; i < size; ++i) s += k[i];
  free_vector(k, size);
  return s;
}

// The three axis passes each scale a constant by S / (S + 1e-6), S being the kernel sum. With S
// close to 1, 100 becomes about 99.9997.
TEST(Gaussian, ConstantVolumeLosesOnlyTheThreeDenominatorTerms) {
  // All three sizes are below the seven taps, so the kernel overhangs the volume at every voxel
  // and the border handling is tested throughout.
  const int X = 5, Y = 6, Z = 4;
  float*** image = f3tensor(X, Y, Z);
  float*** result = f3tensor(X, Y, Z);
  for (int x = 0; x < X; ++x)
    for (int y = 0; y < Y; ++y)
      for (int z = 0; z < Z; ++z) image[x][y][z] = 100;
  gaussian_smooth(image, X, Y, Z, 1.0f, result);
  const double S = kernel_sum(1.0f);
  const double expected = 100 * std::pow(S / (S + 1e-6), 3);
  for (int x = 0; x < X; ++x)
    for (int y = 0; y < Y; ++y)
      for (int z = 0; z < Z; ++z) EXPECT_NEAR(result[x][y][z], expected, 1e-4);
  EXPECT_NEAR(expected, 100 * (1 - 3e-6), 1e-4);
  free_f3tensor(image, X, Y, Z);
  free_f3tensor(result, X, Y, Z);
}

TEST(Gaussian, SmoothingSpreadsAnImpulseSymmetrically) {
  const int N = 9;
  float*** image = f3tensor(N, N, N);
  float*** result = f3tensor(N, N, N);
  for (int x = 0; x < N; ++x)
    for (int y = 0; y < N; ++y)
      for (int z = 0; z < N; ++z) image[x][y][z] = 0;
  // The kernel reaches 3 voxels, from 1 to 7, so the border plays no part.
  image[4][4][4] = 1000;
  gaussian_smooth(image, N, N, N, 1.0f, result);
  EXPECT_LT(result[4][4][4], 1000);
  EXPECT_FLOAT_EQ(result[3][4][4], result[5][4][4]);
  // Compares a step along y with one along z, so the axes must be smoothed alike.
  EXPECT_FLOAT_EQ(result[4][3][4], result[4][4][5]);
  free_f3tensor(image, N, N, N);
  free_f3tensor(result, N, N, N);
}

TEST(Gaussian, MaskedSmoothingUsesOnlyMaskedVoxels) {
  const int X = 4, Y = 8, Z = 3;
  float*** image = f3tensor(X, Y, Z);
  float*** result = f3tensor(X, Y, Z);
  unsigned char*** mask = c3tensor(X, Y, Z);
  for (int x = 0; x < X; ++x)
    for (int y = 0; y < Y; ++y)
      for (int z = 0; z < Z; ++z) {
        const bool inside = y < 4;
        image[x][y][z] = inside ? 50.0f : 1000.0f;
        // Any nonzero mask value counts as inside, not just 1.
        mask[x][y][z] = inside ? 7 : 0;
        // The preset -1 shows that the zeros expected at y = 6 were really written.
        result[x][y][z] = -1;
      }
  testing::internal::CaptureStdout();
  gaussian_smooth_mask(image, X, Y, Z, 1.0f, result, mask);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "   Computing the gaussian smoothing kernel.\n");
  for (int x = 0; x < X; ++x)
    for (int z = 0; z < Z; ++z) {
      EXPECT_NEAR(result[x][3][z], 50.0f, 1e-3) << "no leak from the unmasked side";
      EXPECT_EQ(result[x][6][z], 0.0f) << "unmasked voxels <= 0 take the mask value";
    }
  free_f3tensor(image, X, Y, Z);
  free_f3tensor(result, X, Y, Z);
  free_c3tensor(mask, X, Y, Z);
}

// Temporaries that cannot be had end the run with the smoothing's own
// message, before the volumes (never allocated here) are read: sizes no
// allocation can hold (in the voxels, or in the row table of a thin last
// axis), and a size the address-space limit of the process refuses.
TEST(GaussianDeathTest, UnallocatableBuffersEndWithTheirOwnMessage) {
  // The first case has 2^66 voxels, more than a 64-bit count can hold. The last has 2^29 voxels, 2
  // GiB as floats, against a limit of 1 GiB.
  const struct {
    int x, y, z;
    rlim_t addressSpace;  // 0: the limit the test runs under
  } cases[] = {{1 << 22, 1 << 22, 1 << 22, 0},
               {1 << 30, 1 << 30, 1, 0},
               {2000000000, 1000000000, 1, 0},
               {1024, 1024, 512, rlim_t{1} << 30}};
  for (const auto& c : cases)
    for (const bool masked : {false, true}) {
      // The sanitizer's shadow memory needs more address space than the limit leaves.
      if (c.addressSpace != 0 && testproc::kSanitizerBuild) continue;
      // The statement runs in a child process, so the lowered limit ends with it. The null volumes
      // would crash it, not give exit code 1, if they were read first.
      EXPECT_EXIT(
          {
            if (c.addressSpace != 0) {
              rlimit limit;
              limit.rlim_cur = limit.rlim_max = c.addressSpace;
              setrlimit(RLIMIT_AS, &limit);
            }
            if (masked)
              gaussian_smooth_mask(nullptr, c.x, c.y, c.z, 1.0f, nullptr, nullptr);
            else
              gaussian_smooth(nullptr, c.x, c.y, c.z, 1.0f, nullptr);
          },
          testing::ExitedWithCode(1), "^Error allocating the buffer image\\.\n$")
          << c.x << " x " << c.y << " x " << c.z << (masked ? ", masked" : "");
    }
}

}  // namespace
