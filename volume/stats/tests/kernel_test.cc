/*
 * Tests separable interpolation kernels and the one-dimensional routines that read them. The store
 * tests build kernel objects with setkernel and compare storage pointers, since equal kernels end
 * up on one kernelstorage in a program-wide set. The sinc tests climb from window functions
 * through sampled columns to three-axis kernels that enter the same set. The last group
 * interpolates short columns linearly, with Hermite tangents and with kernel weights, and pins the
 * edge rule outside them. Storages stay in the set after their users are gone, so growth is
 * measured from a size read beforehand.
 */
#include "stats/kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "matrix_test_helpers.h"
#include "core/volaris.h"

using NUMARIS::kernel;
using NUMARIS::kernelstorage;

namespace {

// A kernel of n samples that no other test stores: every test makes its own so the
// program-wide set can be watched without interference.
NEWMAT::ColumnVector ramp(int n, double start) {
  NEWMAT::ColumnVector k(n);
  // NEWMAT columns count from 1, so ramp(9, 100.0) holds 101 to 109. Different start values keep
  // the kernels of different store tests apart.
  for (int i = 1; i <= n; ++i) k(i) = start + i;
  return k;
}

// The absolute number depends on which tests ran earlier in the process, so callers compare two
// readings.
std::size_t stored() { return kernel::existingkernels().size(); }

// ---- The program-wide store -------------------------------------------------------------

TEST(KernelStore, EqualKernelsShareOneStorage) {
  const NEWMAT::ColumnVector k = ramp(9, 100.0);
  const std::size_t before = stored();
  kernel a, b;
  a.setkernel(k, k, k, 2, 2, 2);
  b.setkernel(k, k, k, 2, 2, 2);
  ASSERT_NE(a.getstorage(), nullptr);
  EXPECT_EQ(a.getstorage(), b.getstorage());
  EXPECT_EQ(stored(), before + 1);
  // Half-width 2 gives 2 * 2 + 1 = 5 weights.
  EXPECT_EQ(a.getstorage()->weightsx.size(), 5u);
  EXPECT_EQ(kernel(a).getstorage(), a.getstorage());
}

TEST(KernelStore, ToleranceIsRelativeToTheLargestStoredSample) {
  const NEWMAT::ColumnVector k = ramp(5, 200.0);  // largest sample 205
  kernel stored_kernel;
  stored_kernel.setkernel(k, k, k, 1, 1, 1);

  struct Case {
    double shift;
    bool shared;
  };
  // The limit is 1e-8 times 205, or 2.05e-6. The shifts are 1.845e-6 and 2.255e-6, one on either
  // side; an absolute limit of 1e-8 would refuse both.
  for (const Case c : {Case{0.9e-8 * 205.0, true}, Case{1.1e-8 * 205.0, false}}) {
    NEWMAT::ColumnVector near = k;
    near(3) += c.shift;
    kernel other;
    // Just the y samples differ, so a comparison that looked at x alone would share the storage in
    // both cases.
    other.setkernel(k, near, k, 1, 1, 1);
    EXPECT_EQ(other.getstorage() == stored_kernel.getstorage(), c.shared) << "shift " << c.shift;
  }
}

TEST(KernelStore, OtherHalfWidthsOrSampleCountsMakeNewStorages) {
  const NEWMAT::ColumnVector k = ramp(7, 300.0);
  kernel base;
  base.setkernel(k, k, k, 3, 3, 3);
  // Read after base is stored, so the growth of 2 counts wider and longer alone.
  const std::size_t before = stored();

  kernel wider, longer;
  wider.setkernel(k, k, k, 3, 3, 2);
  // The first seven samples equal those of k, 301 to 307; the sample count is what sets this
  // kernel apart.
  longer.setkernel(k, k, ramp(8, 300.0), 3, 3, 3);
  EXPECT_NE(wider.getstorage(), base.getstorage());
  EXPECT_NE(longer.getstorage(), base.getstorage());
  EXPECT_NE(longer.getstorage(), wider.getstorage());
  EXPECT_EQ(stored(), before + 2);
}

TEST(KernelStore, AnAllZeroKernelEqualsOnlyAnAllZeroKernel) {
  NEWMAT::ColumnVector zero(11);
  zero = 0.0;
  NEWMAT::ColumnVector tiny = zero;
  // A largest stored sample of zero makes the relative tolerance zero too, so even 1e-300 counts
  // as different. The difference between a and b then equals the tolerance, so the comparison has
  // to let equality through.
  tiny(6) = 1e-300;
  kernel a, b, c;
  a.setkernel(zero, zero, zero, 4, 4, 4);
  b.setkernel(zero, zero, zero, 4, 4, 4);
  c.setkernel(zero, tiny, zero, 4, 4, 4);
  EXPECT_EQ(a.getstorage(), b.getstorage());
  EXPECT_NE(a.getstorage(), c.getstorage());
}

TEST(KernelStore, AStorageOutlivesItsUsersAndIsTakenAgain) {
  const NEWMAT::ColumnVector k = ramp(13, 400.0);
  // Keeps the bare address past the block that destroys the volume and the kernel. Afterwards it
  // is compared and looked up, not dereferenced.
  kernelstorage* first = nullptr;
  {
    VOLARIS::volume<float> v(3, 3, 3);
    v.definekernelinterpolation(k, k, k, 5, 5, 5);
    kernel copy;
    copy.setkernel(k, k, k, 2, 2, 2);
    first = copy.getstorage();
  }
  kernel later;
  later.setkernel(k, k, k, 2, 2, 2);
  EXPECT_EQ(later.getstorage(), first);
  EXPECT_EQ(kernel::existingkernels().count(first), 1u);
}

TEST(KernelStore, ResettingAKernelLeavesTheOldStorageToItsOtherUsers) {
  const NEWMAT::ColumnVector k1 = ramp(3, 500.0);
  const NEWMAT::ColumnVector k2 = ramp(3, 600.0);
  kernel a, b;
  a.setkernel(k1, k1, k1, 1, 1, 1);
  b = a;
  // setkernel must move a to another storage instead of writing into the one it shares with b,
  // whose first sample stays 500 + 1 = 501.
  a.setkernel(k2, k2, k2, 1, 1, 1);
  EXPECT_NE(a.getstorage(), b.getstorage());
  EXPECT_EQ(b.getstorage()->samplesx(1), 501.0);
}

// ---- Windows, sinc and sampled kernels --------------------------------------------------

TEST(SincKernels, WindowsAndSinc) {
  EXPECT_FLOAT_EQ(NUMARIS::hanning(0.0f, 3), 1.0f);
  // Half-way to the edge the cosine term vanishes: 0.5 + 0.5 cos(pi / 2) = 0.5.
  EXPECT_FLOAT_EQ(NUMARIS::hanning(1.5f, 3), 0.5f);
  EXPECT_FLOAT_EQ(NUMARIS::blackman(0.0f, 3), 1.0f);
  EXPECT_NEAR(NUMARIS::blackman(3.0f, 3), 0.0f, 1e-7);
  EXPECT_EQ(NUMARIS::hanning(3.01f, 3), 0.0f);
  // The window includes its edge: 3.0 still counts in full, while 3.01 is outside and gives
  // exactly zero.
  EXPECT_EQ(NUMARIS::rectangular(3.0f, 3), 1.0f);
  EXPECT_EQ(NUMARIS::rectangular(-3.01f, 3), 0.0f);

  EXPECT_EQ(NUMARIS::sincfn(0.0f), 1.0f);
  // Very close to zero the expected result is one minus the magnitude. In float this rounds to the
  // value just below 1, so returning a plain 1 would fail.
  EXPECT_EQ(NUMARIS::sincfn(-5e-8f), 1.0f - 5e-8f);
  EXPECT_FLOAT_EQ(NUMARIS::sincfn(0.5f), static_cast<float>(2.0 / M_PI));
  EXPECT_NEAR(NUMARIS::sincfn(2.0f), 0.0f, 1e-6);
}

TEST(SincKernels, HanningOfWidthSevenSampledAt1201Points) {
  const NEWMAT::ColumnVector k = NUMARIS::sinckernel1D("hanning", 7, 1201);
  ASSERT_EQ(k.Nrows(), 1201);
  // Width 7 reaches from -3 to 3, and 1201 samples make 1200 steps, so sample 601 falls exactly on
  // zero.
  EXPECT_EQ(k(601), 1.0);
  EXPECT_EQ(k(1), 0.0);
  EXPECT_EQ(k(1201), 0.0);
  // The two halves must be equal to the last bit: sample 1 pairs with 1201 and sample 600 with
  // 602.
  for (int i = 1; i <= 600; ++i) ASSERT_EQ(k(i), k(1202 - i)) << i;
  // Sample i lies at -3 + 0.005 (i - 1): at 0.5 (sample 701) the value is
  // hanning(0.5) sinc(0.5).
  EXPECT_NEAR(k(701), (0.5 + 0.5 * std::cos(M_PI / 6.0)) * 2.0 / M_PI, 1e-6);
}

TEST(SincKernels, RectangularWindowGivesTheSincOfEachPosition) {
  const NEWMAT::ColumnVector k = NUMARIS::sinckernel1D("r", 7, 1201);
  for (int i = 1; i <= 1201; i += 50) {
    const double x = -3.0 + 0.005 * (i - 1);
    // The computed centre position may miss zero by a rounding error, so the division is avoided
    // for a small range around it.
    const double expected = (std::fabs(x) < 1e-9) ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    EXPECT_NEAR(k(i), expected, 1e-6) << "sample " << i;
  }
}

TEST(SincKernels, UnknownWindowNamesFallBackToBlackmanWithOneMessage) {
  const NEWMAT::ColumnVector blackman = NUMARIS::sinckernel1D("blackman", 7, 5);
  // "Hanning" is refused because of its capital letter: window names are case-sensitive.
  for (const std::string name : {"gaussian", "Hanning"}) {
    testing::internal::CaptureStderr();
    const NEWMAT::ColumnVector k = NUMARIS::sinckernel1D(name, 7, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Unrecognised sinc window type - using Blackman\n");
    ASSERT_EQ(k.Nrows(), 5);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(k(i), blackman(i)) << name;
  }
  // Sample 2 of 5 lies at -1.5, where the windows differ. The samples at -3, 0 and 3 would hardly
  // tell them apart.
  EXPECT_EQ(NUMARIS::sinckernel1D("b", 7, 5)(2), blackman(2));
}

TEST(SincKernels, EvenWidthsBehaveAsTheOddWidthBelow) {
  const NEWMAT::ColumnVector seven = NUMARIS::sinckernel1D("h", 7, 101);
  // Integer halving gives (8 - 1) / 2 = 3, the same half-width as (7 - 1) / 2.
  const NEWMAT::ColumnVector eight = NUMARIS::sinckernel1D("h", 8, 101);
  for (int i = 1; i <= 101; ++i) EXPECT_EQ(seven(i), eight(i));
}

TEST(SincKernels, DegenerateCountsAndWidthsGiveNoNaN) {
  // One sample leaves no interval to divide the range by, so counts of 1 and below must end in a
  // single sample of value 1.
  for (const int n : {1, 0, -4}) {
    const NEWMAT::ColumnVector k = NUMARIS::sinckernel1D("hanning", 7, n);
    ASSERT_EQ(k.Nrows(), 1) << n;
    EXPECT_EQ(k(1), 1.0);
  }
  // Width 1 (half-width 0) is a delta kernel.
  for (const std::string name : {"h", "b", "r"}) {
    const NEWMAT::ColumnVector k = NUMARIS::sinckernel1D(name, 1, 9);
    ASSERT_EQ(k.Nrows(), 9);
    for (int i = 1; i <= 9; ++i) EXPECT_EQ(k(i), 1.0) << name;
    EXPECT_EQ(NUMARIS::kernelval(0.0f, 0, k), 1.0f);
    EXPECT_EQ(NUMARIS::kernelval(0.25f, 0, k), 0.0f);
  }
  // With half-width 0 the ratio of position to width would be 0 / 0, so the centre needs its own
  // answer.
  EXPECT_EQ(NUMARIS::hanning(0.0f, 0), 1.0f);
  EXPECT_EQ(NUMARIS::blackman(0.0f, 0), 1.0f);
  EXPECT_EQ(NUMARIS::blackman(0.5f, 0), 0.0f);
}

TEST(SincKernels, KernelLookup) {
  const NEWMAT::ColumnVector k = NUMARIS::sinckernel1D("r", 7, 1201);
  // The lookup range is half-open: -3 returns the first sample, while 3 already gives zero.
  EXPECT_EQ(NUMARIS::kernelval(3.0f, 3, k), 0.0f);
  EXPECT_EQ(NUMARIS::kernelval(-3.0f, 3, k), static_cast<float>(k(1)));
  EXPECT_EQ(NUMARIS::kernelval(0.0f, 3, k), static_cast<float>(k(601)));
  EXPECT_EQ(NUMARIS::kernelval(3.5f, 3, k), 0.0f);
  EXPECT_EQ(NUMARIS::kernelval(std::nanf(""), 3, k), 0.0f);
  // Halfway between samples 601 and 602.
  EXPECT_NEAR(NUMARIS::kernelval(0.0025f, 3, k), 0.5 * (k(601) + k(602)), 1e-6);

  // A single sample has no right-hand neighbour to interpolate with, so the lookup gives zero even
  // at the centre.
  NEWMAT::ColumnVector one(1);
  one(1) = 1.0;
  EXPECT_EQ(NUMARIS::kernelval(0.0f, 3, one), 0.0f);
}

// ---- Separable sinc kernels -------------------------------------------------------------

TEST(SincKernel, SharesStorageWithEqualKernelsAndTheVolumes) {
  const kernel a = NUMARIS::sinckernel("hanning", 7, 1201);
  const kernel b = NUMARIS::sinckernel("hanning", 7, 7, 7, 1201);
  ASSERT_NE(a.getstorage(), nullptr);
  EXPECT_EQ(a.getstorage(), b.getstorage());
  EXPECT_EQ(a.getstorage()->samplesx(601), 1.0);

  VOLARIS::volume<float> v(3, 3, 3);
  v.setinterpolationmethod(VOLARIS::sincinterp);
  // Selecting sincinterp gives the volume a Blackman kernel of width 7 with 1201 samples, so an
  // equal kernel built by hand lands on its storage.
  EXPECT_EQ(NUMARIS::sinckernel("blackman", 7, 1201).getstorage(), v.interpolationkernel().getstorage());
}

TEST(SincKernel, PerAxisWidthsAndUnknownNames) {
  const kernel k = NUMARIS::sinckernel("b", 7, 5, 3, 201);
  const kernelstorage* s = k.getstorage();
  EXPECT_EQ(s->halfwidthx, 3);
  EXPECT_EQ(s->halfwidthy, 2);
  EXPECT_EQ(s->halfwidthz, 1);
  EXPECT_EQ(s->samplesy(1), NUMARIS::sinckernel1D("b", 5, 201)(1));
  EXPECT_EQ(s->weightsz.size(), 3u);

  testing::internal::CaptureStderr();
  // The axes are sampled separately, so one unknown name is reported three times. The count of 0
  // becomes one sample per axis.
  const kernel unknown = NUMARIS::sinckernel("gaussian", 7, 0);
  const std::string line = "ERROR: Unrecognised sinc window type - using Blackman\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line + line);
  EXPECT_EQ(unknown.getstorage()->samplesx.Nrows(), 1);

  // A sample count below 1 is tolerated, but a negative width raises an exception, here on the
  // first and on the last axis.
  for (const auto& [wx, wz] : {std::pair<int, int>{-1, 7}, {7, -3}})
    EXPECT_THAT(base_exception_text([&] { NUMARIS::sinckernel("h", wx, 7, wz, 201); }),
                testing::HasSubstr("sinckernel: kernel width must not be negative"));
}

// ---- One-dimensional interpolation ------------------------------------------------------

TEST(Interpolation1D, EdgeRule) {
  const NEWMAT::ColumnVector data = vec({10, 20, 30});
  // One step outside, the nearest end is repeated: 0 gives 10 and 4 gives 30. Farther out the
  // result is 20, both the mean and the middle sample here. INT_MAX and INT_MIN catch index
  // arithmetic that would overflow.
  const std::pair<int, float> cases[] = {{2, 20}, {4, 30}, {0, 10}, {5, 20}, {-1, 20}, {INT_MAX, 20}, {INT_MIN, 20}};
  for (const auto& [index, expected] : cases) EXPECT_EQ(NUMARIS::extrapolate_1d(data, index), expected) << index;
  const NEWMAT::ColumnVector none(0);
  for (int index : {0, 1, -1}) EXPECT_EQ(NUMARIS::extrapolate_1d(none, index), 0.0f) << index;
}

TEST(Interpolation1D, LinearWithTheEdgeRuleOutside) {
  const NEWMAT::ColumnVector data = vec({10, 20, 30});
  // Outside the data the results are those of the edge rule at the nearest index: -0.4 rounds to 0
  // and gives 10, -0.6 rounds to -1 and gives 20.
  const std::pair<float, float> cases[] = {{1.5f, 15}, {3, 30},     {1, 10},      {2.25f, 22.5f}, {3.2f, 30},
                                           {3.6f, 30}, {0.4f, 10},  {-0.4f, 10},  {-0.6f, 20},    {-1.7f, 20},
                                           {NAN, 10},  {1e30f, 20}, {-1e30f, 20}, {INFINITY, 20}};
  for (const auto& [position, expected] : cases)
    EXPECT_FLOAT_EQ(NUMARIS::interpolate_1d(data, position), expected) << position;
}

TEST(Interpolation1D, Hermite) {
  const NEWMAT::ColumnVector data = vec({1, 4, 9, 16});
  EXPECT_EQ(NUMARIS::hermiteinterpolation_1d(data, 2, 3, 0.0f), 4.0f);
  EXPECT_EQ(NUMARIS::hermiteinterpolation_1d(data, 2, 3, 1.0f), 9.0f);
  // Central-difference tangents reproduce a quadratic inside the data: 2.5^2.
  EXPECT_FLOAT_EQ(NUMARIS::hermiteinterpolation_1d(data, 2, 3, 0.5f), 6.25f);

  struct Case {
    int p1, p2;
    float t;
    const char* message;
  };
  const char* indices =
      "Hermite Interpolation - ERROR: One or more indicies lie outside the data range. Returning ZERO\n";
  const char* range = "Hermite Interpolation - ERROR: Interpolation index must lie between 0 and 1. Returning ZERO\n";
  // Bad arguments do not raise an exception here: the function returns zero and writes one
  // message, so callers cannot tell a refusal from a true zero by the value.
  for (const Case& c :
       {Case{3, 5, 0.5f, indices}, Case{0, 1, 0.5f, indices}, Case{1, 2, 1.5f, range}, Case{1, 2, -0.1f, range}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(NUMARIS::hermiteinterpolation_1d(data, c.p1, c.p2, c.t), 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.p1 << "," << c.p2 << "," << c.t;
  }
}

TEST(Interpolation1D, KernelWeighted) {
  const NEWMAT::ColumnVector data = vec({3, -1, 4, 1, 5, 9, 2, 6});
  EXPECT_NEAR(NUMARIS::kernelinterpolation_1d(data, 2.0f), -1.0f, 1e-6);
  EXPECT_NEAR(NUMARIS::kernelinterpolation_1d(data, 5.0f), 5.0f, 1e-6);
  // Between samples the result lies between its neighbours' range of values.
  const float between = NUMARIS::kernelinterpolation_1d(data, 5.5f);
  EXPECT_GT(between, 5.0f);
  EXPECT_LT(between, 9.0f);
  EXPECT_EQ(NUMARIS::kernelinterpolation_1d(NEWMAT::RowVector(data.t()), 5.5f), between);

  // A kernel passed in is used with its own width.
  const NEWMAT::ColumnVector wide = NUMARIS::sinckernel1D("r", 11, 2001);
  // The column does not carry its own range, so the width it was sampled with has to be passed
  // along.
  EXPECT_NEAR(NUMARIS::kernelinterpolation_1d(data, 4.0f, wide, 11), 1.0f, 1e-6);

  const NEWMAT::ColumnVector three = vec({10, 20, 30});
  const NEWMAT::ColumnVector hanning = NUMARIS::sinckernel1D("h", 7, 1201);
  struct Case {
    float position;
    int width;
    float expected;
  };
  // Where no weight remains the edge rule at floor(position) decides.
  for (const Case& c : {Case{100, 7, 20}, Case{2.5f, 1, 20}, Case{2.5f, -1, 20}, Case{3.5f, -1, 30}, Case{NAN, 7, 10},
                        Case{1e30f, 7, 20}, Case{-1e30f, 7, 20}})
    EXPECT_FLOAT_EQ(NUMARIS::kernelinterpolation_1d(three, c.position, hanning, c.width), c.expected)
        << c.position << " width " << c.width;
}

}  // namespace
