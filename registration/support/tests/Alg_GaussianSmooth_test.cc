/*
 * Checks the separable Gaussian filter on float, byte and vector volumes, in whole and pass by
 * pass. PrepareGaussianKernel fills Kernel and reports its length to the caller, while DoMethod
 * also stores that length in KernelLength, which the one-axis passes read; those passes are
 * therefore called after a DoMethod on the same object. Taps that fall outside the volume read the
 * nearest border voxel, so constants survive up to the edges. Exact comparisons guard the order of
 * the arithmetic, in-place use and independence from the thread count; tolerances appear where
 * rounding may differ.
 */
#include "Alg_GaussianSmooth.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace {

template <typename T>
using Vol = mvcd::Volume<T>;

// The volume is filled from plane 0 on, and a smaller plane count than the volume has leaves the
// remaining planes as they were.
void FillRandom(float*** v, int rows, int columns, int planes, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(0.0f, 255.0f);
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) v[p][r][c] = d(gen);
}

// Rows are compared one by one because a volume is reached through row pointers. Comparing bytes
// is stricter than ==, as it tells 0 from -0.
bool SameBits(float*** a, float*** b, int rows, int columns, int planes) {
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      if (std::memcmp(a[p][r], b[p][r], sizeof(float) * columns) != 0) return false;
  return true;
}

TEST(operators_gauss, TapCountsSymmetryAndSum) {
  const struct {
    float sigma;
    // These counts agree with 2 * ceil(3 * sigma) + 1: sigma 1.5 gives ceil(4.5) = 5 taps on
    // either side of the middle, so 11, and 0.3 gives ceil(0.9) = 1, so 3.
    int taps;
  } cases[] = {{1.5f, 11}, {1.0f, 7}, {0.5f, 5}, {0.3f, 3}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.sigma);
    Alg_GaussianSmooth g;
    int length = -1;
    g.PrepareGaussianKernel(t.sigma, &length, 4, 4, 4);
    ASSERT_EQ(length, t.taps);
    ASSERT_EQ(static_cast<int>(g.Kernel.size()), t.taps);
    EXPECT_TRUE(g.KernelBuilt);
    const int h = length / 2;
    double sum = 0;
    for (int i = 0; i < length; ++i) {
      sum += g.Kernel[i];
      // Mirrored taps must be equal to the last bit, not just close; other expectations in these
      // tests swap one half of the kernel for the other.
      EXPECT_EQ(g.Kernel[i], g.Kernel[length - 1 - i]);
      if (i != h) {
        EXPECT_LT(g.Kernel[i], g.Kernel[h]);
      }
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
}

TEST(operators_gauss, KernelTapsFollowTheirFormula) {
  // sigma 1: c and the exponent in single precision, the exponential in
  // double, then division by the single-precision sum.
  const float sigma = 1.0f;
  float expected[7];
  const float c = 1.0f / (sigma * 2.5066283f);
  for (int i = 0; i <= 3; ++i) {
    // The term -i * i is (-i) * i, so i = 2 gives -4 / 2 = -2. The precision of each step matters,
    // because the taps are compared exactly below.
    const float e = static_cast<float>(-i * i) / (sigma * sigma + sigma * sigma);
    expected[3 + i] = expected[3 - i] = static_cast<float>(c * std::exp(static_cast<double>(e)));
  }
  float sum = 0;
  // The sum runs from the first tap to the last; adding floats in another order can change the
  // last bit and with it each quotient.
  for (float v : expected) sum += v;
  for (float& v : expected) v /= sum;
  Alg_GaussianSmooth g;
  int length = 0;
  g.PrepareGaussianKernel(sigma, &length, 1, 1, 1);
  ASSERT_EQ(length, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(g.Kernel[i], expected[i]) << i;
}

TEST(operators_gauss, PrepareKernelLeavesKernelLengthAlone) {
  Vol<float> v(5, 5, 5);
  // The constructor just records its settings; the kernel is built by the first DoMethod, which
  // also stores the 11 in KernelLength.
  Alg_GaussianSmooth g(1.5f, 5, 5, 5);
  EXPECT_FALSE(g.KernelBuilt);
  g.DoMethod(v.v, v.v);
  EXPECT_EQ(g.KernelLength, 11);
  int length = 0;
  g.PrepareGaussianKernel(0.5f, &length, 5, 5, 5);
  EXPECT_EQ(length, 5);
  // The release of the 11-tap kernel cleared the length; it is not restored.
  EXPECT_EQ(g.KernelLength, 0);
  // The sigma passed to PrepareGaussianKernel is used for that kernel alone. The object now holds
  // 5 taps beside a length of 0 and a Sigma of 1.5.
  EXPECT_EQ(g.Sigma, 1.5f);
}

TEST(operators_gauss, ConstantVolumeStaysConstantUpToTheBorders) {
  const int X = 7, Y = 6, Z = 5;
  Vol<float> v(X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) v.v[p][r][c] = 42.5f;
  Alg_GaussianSmooth g(1.5f, X, Y, Z);
  // The volume is as small as 7 x 6 x 5 while the kernel reaches 5 voxels either way, so border
  // handling takes part at every voxel.
  g.DoMethod(v.v, v.v);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) EXPECT_NEAR(v.v[p][r][c], 42.5f, 42.5f * 1e-6f);
}

TEST(operators_gauss, ImpulseSpreadsIntoTheProductOfTheKernels) {
  // The impulse spreads over indices 10 to 20, well inside 0 to 30, so the borders play no part
  // and the output is the bare kernel product.
  const int n = 31, centre = 15;
  Vol<float> in(n, n, n), out(n, n, n);
  in.v[centre][centre][centre] = 1.0f;
  Alg_GaussianSmooth g(1.5f, n, n, n);
  g.DoMethod(in.v, out.v);
  const int h = g.KernelLength / 2;
  ASSERT_EQ(h, 5);
  auto tap = [&](int i) {
    // Index 10 maps to tap 0, 15 to the middle tap 5 and 20 to tap 10; positions further out count
    // as 0.
    const int m = i - centre + h;
    return m >= 0 && m < g.KernelLength ? static_cast<double>(g.Kernel[m]) : 0.0;
  };
  for (int p = 0; p < n; ++p)
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c)
        ASSERT_NEAR(out.v[p][r][c], tap(p) * tap(r) * tap(c), 1e-7) << p << " " << r << " " << c;
}

TEST(operators_gauss, OutOfRangeTapsReadTheFirstOrLastPlane) {
  const int X = 6, Y = 5, Z = 2;
  Vol<float> in(X, Y, Z), out(X, Y, Z);
  // Planes 10 and 30 everywhere: the plane pass gives the taps at or below the
  // middle times the first plane plus the rest times the last plane.
  for (int r = 0; r < X; ++r)
    for (int c = 0; c < Y; ++c) {
      in.v[0][r][c] = 10.0f;
      in.v[1][r][c] = 30.0f;
    }
  Alg_GaussianSmooth g(1.5f, X, Y, Z);
  g.DoMethod(in.v, out.v);
  ASSERT_EQ(g.KernelLength, 11);
  float low = 0, high = 0;  // taps reading plane 0 resp. plane 1 from plane 0
  // From plane 0, tap m reads plane m - 5, so taps 0 to 5 land on plane 0 or before it and taps 6
  // to 10 on plane 1 or beyond. The shares are about 0.633 and 0.367, which gives about 17.3.
  for (int m = 0; m <= 5; ++m) low += g.Kernel[m];
  for (int m = 6; m < 11; ++m) high += g.Kernel[m];
  for (int r = 0; r < X; ++r)
    for (int c = 0; c < Y; ++c) {
      EXPECT_NEAR(out.v[0][r][c], 10.0f * low + 30.0f * high, 1e-4);
      // From plane 1, tap m reads plane m - 4, so taps 0 to 4 see the first plane. By symmetry
      // their sum equals high, hence the swapped weights and about 22.7.
      EXPECT_NEAR(out.v[1][r][c], 10.0f * high + 30.0f * low, 1e-4);
    }
}

TEST(operators_gauss, VolumeConstantAlongPlanesKeepsItsInPlaneResult) {
  const int X = 9, Y = 8, Z = 2;
  Vol<float> in(X, Y, Z), out(X, Y, Z), planar(X, Y, Z);
  // Just plane 0 is filled here; the loop below copies it to plane 1, so smoothing across the
  // planes has nothing to change.
  FillRandom(in.v, X, Y, 1, 7);
  for (int r = 0; r < X; ++r)
    for (int c = 0; c < Y; ++c) in.v[1][r][c] = in.v[0][r][c];
  Alg_GaussianSmooth g(1.5f, X, Y, Z);
  g.DoMethod(in.v, out.v);
  // The single passes rely on the kernel and the length that DoMethod left in g. The second pass
  // works in place on the result of the first.
  g.Convolve1DX(in.v, planar.v);
  g.Convolve1DY(planar.v, planar.v);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c)
        EXPECT_NEAR(out.v[p][r][c], planar.v[p][r][c], 1e-6f * planar.v[p][r][c] + 1e-6f);
}

TEST(operators_gauss, TinyVolumesStayInside) {
  const struct {
    int X, Y, Z;
  } sizes[] = {{1, 1, 1}, {2, 2, 2}, {1, 1, 3}, {3, 1, 1}, {1, 4, 2}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.X) + "x" + std::to_string(s.Y) + "x" + std::to_string(s.Z));
    // These sides are shorter than the 5-voxel reach of the kernel, so most taps point outside.
    // Apart from the single-voxel case, the loop checks just that the calls complete.
    Vol<float> v(s.X, s.Y, s.Z);
    FillRandom(v.v, s.X, s.Y, s.Z, 3);
    Alg_GaussianSmooth g(1.5f, s.X, s.Y, s.Z);
    g.DoMethod(v.v, v.v);
    Vol<Fvector3d> f(s.X, s.Y, s.Z);
    f.v[0][0][0] = {1, 2, 3};
    g.SmoothDeformationField(f.v, f.v, 2.0f, s.X, s.Y, s.Z);
    Vol<unsigned char> b(s.X, s.Y, s.Z);
    b.v[0][0][0] = 9;
    g.DoMethod(b.v, b.v, false);
    if (s.X * s.Y * s.Z == 1) {
      // Every tap reads the one voxel.
      EXPECT_NEAR(f.v[0][0][0].x, 1.0f, 1e-5);
      EXPECT_NEAR(f.v[0][0][0].z, 3.0f, 1e-5);
    }
  }
}

TEST(operators_gauss, InPlaceEqualsSeparateOutput) {
  const int X = 9, Y = 8, Z = 7;
  Vol<float> a(X, Y, Z), b(X, Y, Z);
  FillRandom(a.v, X, Y, Z, 11);
  Alg_GaussianSmooth g(1.5f, X, Y, Z);
  // The separate output has to be made first, because the next call overwrites the input.
  g.DoMethod(a.v, b.v);
  g.DoMethod(a.v, a.v);
  EXPECT_TRUE(SameBits(a.v, b.v, X, Y, Z));

  Vol<Fvector3d> f(X, Y, Z), h(X, Y, Z);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) f.v[p][r][c] = {d(gen), d(gen), d(gen)};
  // The object starts with a sigma and sizes that do not fit the field. The call must work with
  // its own arguments, then put Sigma back to 9 but keep the new sizes.
  Alg_GaussianSmooth s(9.0f, 1, 1, 1);
  s.SmoothDeformationField(f.v, h.v, 2.0f, X, Y, Z);
  s.SmoothDeformationField(f.v, f.v, 2.0f, X, Y, Z);
  EXPECT_EQ(s.Sigma, 9.0f);
  EXPECT_EQ(s.XSize, X);
  EXPECT_EQ(s.ZSize, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      EXPECT_EQ(std::memcmp(f.v[p][r], h.v[p][r], sizeof(Fvector3d) * Y), 0);
}

TEST(operators_gauss, FieldComponentsAreSmoothedApart) {
  const int X = 8, Y = 7, Z = 6;
  Vol<Fvector3d> f(X, Y, Z);
  Vol<float> x(X, Y, Z);
  FillRandom(x.v, X, Y, Z, 21);
  // The y and z components stay 0 from the allocation, so a stride error that mixed components
  // would put nonzero values there or alter x.
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) f.v[p][r][c].x = x.v[p][r][c];
  Alg_GaussianSmooth s;
  s.SmoothDeformationField(f.v, f.v, 1.0f, X, Y, Z);
  Alg_GaussianSmooth g(1.0f, X, Y, Z);
  g.DoMethod(x.v, x.v);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) {
        // Equality is exact, so a component of a field has to go through the same arithmetic as a
        // plain float volume.
        EXPECT_EQ(f.v[p][r][c].x, x.v[p][r][c]);
        EXPECT_EQ(f.v[p][r][c].y, 0.0f);
        EXPECT_EQ(f.v[p][r][c].z, 0.0f);
      }
}

TEST(operators_gauss, ByteSmoothingOfAConstantVolume) {
  const int X = 5, Y = 4, Z = 3;
  const struct {
    float sigma;
    bool normalise;
    // The results are cut, not rounded: at sigma 1.5 the smoothed 3 ends just below 3 and becomes
    // 2.
    unsigned char expected;
  } cases[] = {
      {1.0f, true, 255},  // not normalisable: 3 x 255 saturates
      {1.0f, false, 3},
      {1.5f, false, 2},  // the 11 taps sum to just below 1
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::to_string(t.sigma) + (t.normalise ? " normalised" : " plain"));
    Vol<unsigned char> in(X, Y, Z), out(X, Y, Z);
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r) std::memset(in.v[p][r], 3, Y);
    Alg_GaussianSmooth g(t.sigma, X, Y, Z);
    // Printed text is captured and dropped here to keep it out of the test log; the next test
    // looks at it.
    testing::internal::CaptureStdout();
    g.DoMethod(in.v, out.v, t.normalise);
    testing::internal::GetCapturedStdout();
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r)
        for (int c = 0; c < Y; ++c) ASSERT_EQ(out.v[p][r][c], t.expected);
  }
}

TEST(operators_gauss, ByteSmoothingPrintsTheRangeOnlyWhenAsked) {
  const int X = 4, Y = 4, Z = 4;
  Vol<unsigned char> in(X, Y, Z), out(X, Y, Z);
  in.v[1][2][3] = 200;
  for (bool print_range : {true, false}) {
    Alg_GaussianSmooth g(1.0f, X, Y, Z);
    testing::internal::CaptureStdout();
    g.DoMethod(in.v, out.v, true, print_range);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The found flag is compared with print_range itself, so one line covers both the wanted and
    // the unwanted output.
    EXPECT_EQ(printed.find("maximum=") != std::string::npos, print_range) << printed;
  }
}

TEST(operators_gauss, SigmaWithoutWidthCopiesExactly) {
  const int X = 5, Y = 4, Z = 3;
  Vol<float> in(X, Y, Z), out(X, Y, Z);
  FillRandom(in.v, X, Y, Z, 31);
  Vol<unsigned char> bin(X, Y, Z), bout(X, Y, Z);
  Vol<Fvector3d> fin(X, Y, Z), fout(X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) {
        bin.v[p][r][c] = static_cast<unsigned char>(in.v[p][r][c]);
        // The components differ in sign and scale, so a copy that swapped or repeated one of them
        // would not match.
        fin.v[p][r][c] = {in.v[p][r][c], -in.v[p][r][c], 0.5f * in.v[p][r][c]};
      }
  // The square of 1e-30 is too small for a float and becomes 0, so this positive sigma has no
  // usable width either.
  for (float sigma : {0.0f, -1.0f, 1e-30f}) {
    SCOPED_TRACE(sigma);
    Alg_GaussianSmooth g(sigma, X, Y, Z);
    g.DoMethod(in.v, out.v);
    EXPECT_TRUE(SameBits(in.v, out.v, X, Y, Z));
    for (bool normalise : {true, false}) {
      g.DoMethod(bin.v, bout.v, normalise);
      for (int p = 0; p < Z; ++p)
        for (int r = 0; r < X; ++r) EXPECT_EQ(std::memcmp(bin.v[p][r], bout.v[p][r], Y), 0);
    }
    g.SmoothDeformationField(fin.v, fout.v, sigma, X, Y, Z);
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r)
        EXPECT_EQ(std::memcmp(fin.v[p][r], fout.v[p][r], sizeof(Fvector3d) * Y), 0);
    // Gaussian takes sigma and the sizes as arguments, and must make the same exact copy as
    // DoMethod does from the stored ones.
    g.Gaussian(in.v, out.v, sigma, X, Y, Z);
    EXPECT_TRUE(SameBits(in.v, out.v, X, Y, Z));
  }
}

TEST(operators_gauss, OneAxisConvolutions) {
  const int X = 6, Y = 9, Z = 5;
  Vol<float> curved(X, Y, Z), work(X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) curved.v[p][r][c] = 1.0f + static_cast<float>(c * c);
  Alg_GaussianSmooth g(1.0f, X, Y, Z);
  g.DoMethod(work.v, work.v);  // builds the kernel and stores its length
  ASSERT_EQ(g.KernelLength, 7);

  g.Convolve1DX(curved.v, work.v);
  // At column 4 the value is 1 + 16 = 17. Smoothing a square adds the spread of the kernel, about
  // 1 for sigma 1, and columns 1 to 7 are all inside the volume, so the result is near 18.
  EXPECT_GT(std::fabs(work.v[2][3][4] - curved.v[2][3][4]), 0.5f);
  // The other two passes see a constant along their axis and must return it, up to rounding, at
  // the borders too.
  for (auto pass : {&Alg_GaussianSmooth::Convolve1DY, &Alg_GaussianSmooth::Convolve1DZ}) {
    (g.*pass)(curved.v, work.v);
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r)
        for (int c = 0; c < Y; ++c)
          EXPECT_NEAR(work.v[p][r][c], curved.v[p][r][c], 1e-6f * curved.v[p][r][c]);
  }

  // At every voxel, borders included, the local forms equal the passes.
  Vol<float> random(X, Y, Z);
  FillRandom(random.v, X, Y, Z, 41);
  const struct {
    void (Alg_GaussianSmooth::*pass)(float***, float***);
    // The local forms compute one voxel and take row, column, plane, whereas the volume itself is
    // indexed plane first.
    float (Alg_GaussianSmooth::*local)(float***, int, int, int) const;
  } forms[] = {{&Alg_GaussianSmooth::Convolve1DX, &Alg_GaussianSmooth::ConvolveLocalX},
               {&Alg_GaussianSmooth::Convolve1DY, &Alg_GaussianSmooth::ConvolveLocalY},
               {&Alg_GaussianSmooth::Convolve1DZ, &Alg_GaussianSmooth::ConvolveLocalZ}};
  for (const auto& f : forms) {
    (g.*f.pass)(random.v, work.v);
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r)
        for (int c = 0; c < Y; ++c) ASSERT_EQ((g.*f.local)(random.v, r, c, p), work.v[p][r][c]);
  }

  // Without a kernel length every result is 0.
  Alg_GaussianSmooth none(1.0f, X, Y, Z);
  int length = 0;
  // Calling PrepareGaussianKernel directly builds the taps but leaves KernelLength at 0, and the
  // passes go by that length.
  none.PrepareGaussianKernel(1.0f, &length, X, Y, Z);
  ASSERT_EQ(none.KernelLength, 0);
  for (const auto& f : forms) {
    (none.*f.pass)(random.v, work.v);
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r)
        for (int c = 0; c < Y; ++c) {
          // The work volume still holds the previous pass, so these zeros show that the output was
          // written, not skipped.
          EXPECT_EQ(work.v[p][r][c], 0.0f);
          EXPECT_EQ((none.*f.local)(random.v, r, c, p), 0.0f);
        }
  }
}

TEST(operators_gauss, SameBitsAtEveryThreadCount) {
  // The sides 17, 19 and 13 do not divide evenly among 16 threads, and 13 planes are fewer than
  // the threads, so uneven and empty shares both occur when planes are split.
  const int X = 17, Y = 19, Z = 13;
  Vol<float> in(X, Y, Z), one(X, Y, Z), many(X, Y, Z);
  FillRandom(in.v, X, Y, Z, 51);
  Vol<Fvector3d> field(X, Y, Z), fone(X, Y, Z), fmany(X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) field.v[p][r][c] = {in.v[p][r][c], 1.0f, -in.v[p][r][c]};
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  Alg_GaussianSmooth(2.0f, X, Y, Z).DoMethod(in.v, one.v);
  Alg_GaussianSmooth().SmoothDeformationField(field.v, fone.v, 1.5f, X, Y, Z);
  omp_set_num_threads(16);
  Alg_GaussianSmooth(2.0f, X, Y, Z).DoMethod(in.v, many.v);
  Alg_GaussianSmooth().SmoothDeformationField(field.v, fmany.v, 1.5f, X, Y, Z);
  // The setting is global to the process and is put back before the comparisons, so the following
  // tests run with the usual thread count.
  omp_set_num_threads(saved);
  EXPECT_TRUE(SameBits(one.v, many.v, X, Y, Z));
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      EXPECT_EQ(std::memcmp(fone.v[p][r], fmany.v[p][r], sizeof(Fvector3d) * Y), 0);
}

}  // namespace
