#include "stats/kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/volaris.h"

using NUMARIS::kernel;
using NUMARIS::kernelstorage;

namespace {

// A kernel of n samples that no other test stores: every test makes its own so the
// program-wide set can be watched without interference.
NEWMAT::ColumnVector ramp(int n, double start) {
  NEWMAT::ColumnVector k(n);
  for (int i = 1; i <= n; ++i) k(i) = start + i;
  return k;
}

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
  for (const Case c : {Case{0.9e-8 * 205.0, true}, Case{1.1e-8 * 205.0, false}}) {
    NEWMAT::ColumnVector near = k;
    near(3) += c.shift;
    kernel other;
    other.setkernel(k, near, k, 1, 1, 1);
    EXPECT_EQ(other.getstorage() == stored_kernel.getstorage(), c.shared) << "shift " << c.shift;
  }
}

TEST(KernelStore, OtherHalfWidthsOrSampleCountsMakeNewStorages) {
  const NEWMAT::ColumnVector k = ramp(7, 300.0);
  kernel base;
  base.setkernel(k, k, k, 3, 3, 3);
  const std::size_t before = stored();

  kernel wider, longer;
  wider.setkernel(k, k, k, 3, 3, 2);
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
  a.setkernel(k2, k2, k2, 1, 1, 1);
  EXPECT_NE(a.getstorage(), b.getstorage());
  EXPECT_EQ(b.getstorage()->samplesx(1), 501.0);
}

// ---- Windows, sinc and sampled kernels --------------------------------------------------

TEST(SincKernels, WindowsAndSinc) {
  EXPECT_FLOAT_EQ(NUMARIS::hanning(0.0f, 3), 1.0f);
  EXPECT_FLOAT_EQ(NUMARIS::hanning(1.5f, 3), 0.5f);
  EXPECT_FLOAT_EQ(NUMARIS::blackman(0.0f, 3), 1.0f);
  EXPECT_NEAR(NUMARIS::blackman(3.0f, 3), 0.0f, 1e-7);
  EXPECT_EQ(NUMARIS::hanning(3.01f, 3), 0.0f);
  EXPECT_EQ(NUMARIS::rectangular(3.0f, 3), 1.0f);
  EXPECT_EQ(NUMARIS::rectangular(-3.01f, 3), 0.0f);

  EXPECT_EQ(NUMARIS::sincfn(0.0f), 1.0f);
  EXPECT_EQ(NUMARIS::sincfn(-5e-8f), 1.0f - 5e-8f);
  EXPECT_FLOAT_EQ(NUMARIS::sincfn(0.5f), static_cast<float>(2.0 / M_PI));
  EXPECT_NEAR(NUMARIS::sincfn(2.0f), 0.0f, 1e-6);
}

TEST(SincKernels, HanningOfWidthSevenSampledAt1201Points) {
  const NEWMAT::ColumnVector k = NUMARIS::sinckernel1D("hanning", 7, 1201);
  ASSERT_EQ(k.Nrows(), 1201);
  EXPECT_EQ(k(601), 1.0);
  EXPECT_EQ(k(1), 0.0);
  EXPECT_EQ(k(1201), 0.0);
  for (int i = 1; i <= 600; ++i) ASSERT_EQ(k(i), k(1202 - i)) << i;
  // Sample i lies at -3 + 0.005 (i - 1): at 0.5 (sample 701) the value is
  // hanning(0.5) sinc(0.5).
  EXPECT_NEAR(k(701), (0.5 + 0.5 * std::cos(M_PI / 6.0)) * 2.0 / M_PI, 1e-6);
}

TEST(SincKernels, RectangularWindowGivesTheSincOfEachPosition) {
  const NEWMAT::ColumnVector k = NUMARIS::sinckernel1D("r", 7, 1201);
  for (int i = 1; i <= 1201; i += 50) {
    const double x = -3.0 + 0.005 * (i - 1);
    const double expected = (std::fabs(x) < 1e-9) ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    EXPECT_NEAR(k(i), expected, 1e-6) << "sample " << i;
  }
}

TEST(SincKernels, UnknownWindowNamesFallBackToBlackmanWithOneMessage) {
  const NEWMAT::ColumnVector blackman = NUMARIS::sinckernel1D("blackman", 7, 5);
  for (const std::string name : {"gaussian", "Hanning"}) {
    testing::internal::CaptureStderr();
    const NEWMAT::ColumnVector k = NUMARIS::sinckernel1D(name, 7, 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Unrecognised sinc window type - using Blackman\n");
    ASSERT_EQ(k.Nrows(), 5);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(k(i), blackman(i)) << name;
  }
  EXPECT_EQ(NUMARIS::sinckernel1D("b", 7, 5)(2), blackman(2));
}

TEST(SincKernels, EvenWidthsBehaveAsTheOddWidthBelow) {
  const NEWMAT::ColumnVector seven = NUMARIS::sinckernel1D("h", 7, 101);
  const NEWMAT::ColumnVector eight = NUMARIS::sinckernel1D("h", 8, 101);
  for (int i = 1; i <= 101; ++i) EXPECT_EQ(seven(i), eight(i));
}

TEST(SincKernels, DegenerateCountsAndWidthsGiveNoNaN) {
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
  EXPECT_EQ(NUMARIS::hanning(0.0f, 0), 1.0f);
  EXPECT_EQ(NUMARIS::blackman(0.0f, 0), 1.0f);
  EXPECT_EQ(NUMARIS::blackman(0.5f, 0), 0.0f);
}

TEST(SincKernels, KernelLookup) {
  const NEWMAT::ColumnVector k = NUMARIS::sinckernel1D("r", 7, 1201);
  EXPECT_EQ(NUMARIS::kernelval(3.0f, 3, k), 0.0f);
  EXPECT_EQ(NUMARIS::kernelval(-3.0f, 3, k), static_cast<float>(k(1)));
  EXPECT_EQ(NUMARIS::kernelval(0.0f, 3, k), static_cast<float>(k(601)));
  EXPECT_EQ(NUMARIS::kernelval(3.5f, 3, k), 0.0f);
  EXPECT_EQ(NUMARIS::kernelval(std::nanf(""), 3, k), 0.0f);
  // Halfway between samples 601 and 602.
  EXPECT_NEAR(NUMARIS::kernelval(0.0025f, 3, k), 0.5 * (k(601) + k(602)), 1e-6);

  NEWMAT::ColumnVector one(1);
  one(1) = 1.0;
  EXPECT_EQ(NUMARIS::kernelval(0.0f, 3, one), 0.0f);
}

}  // namespace
