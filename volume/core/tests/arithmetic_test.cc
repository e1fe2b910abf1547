// Filling, voxel arithmetic with scalars and volumes, thresholding, binarising and
// the exchange of voxels with column vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/volaris.h"
#include "image_exception_capture.h"

using VOLARIS::volume;

namespace {

// The range fbegin() to fend() covers the whole stored raster even while a region is active, so a
// comparison through this helper also shows voxels changed outside the region.
template <class T>
std::vector<T> voxels(const volume<T>& v) {
  return std::vector<T>(v.fbegin(), v.fend());
}

// Makes an n x 1 x 1 volume, so that the x index equals the position in the list. Callers pass
// values that every tested voxel type can hold.
template <class T>
volume<T> row_of(const std::vector<double>& values) {
  volume<T> v(static_cast<int>(values.size()), 1, 1);
  for (std::size_t i = 0; i < values.size(); ++i) v(static_cast<int>(i), 0, 0) = static_cast<T>(values[i]);
  return v;
}

template <class T>
std::vector<T> as(const std::vector<double>& values) {
  return std::vector<T>(values.begin(), values.end());
}

// v(x, y, z) = x + 10 y + 100 z (wrapping for char).
template <class T>
volume<T> positions(int n) {
  volume<T> v(n, n, n);
  // With n = 4 the largest value is 3 + 30 + 300 = 333, which an 8-bit char stores as 333 - 256 =
  // 77. Expected values therefore go through the same cast.
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) v(x, y, z) = static_cast<T>(x + 10 * y + 100 * z);
  return v;
}

// The suite runs each typed test once per voxel type, which is why literals are cast to TypeParam
// before they reach a volume operator.
template <class T>
class ArithmeticTypes : public testing::Test {};
using VoxelTypes = testing::Types<char, short, int, float, double>;
TYPED_TEST_SUITE(ArithmeticTypes, VoxelTypes);

// ---- Fill and scalar operations -------------------------------------------------------------

TYPED_TEST(ArithmeticTypes, RegionOfInterestLimitsFillAndScalarOperations) {
  volume<TypeParam> v(4, 4, 4);
  EXPECT_EQ(v = static_cast<TypeParam>(3), static_cast<TypeParam>(3));
  // Both corners belong to the box, so 1 to 2 on each axis selects 8 of the 64 voxels. The limits
  // take effect here through activateROI().
  v.setROIlimits(1, 1, 1, 2, 2, 2);
  v.activateROI();
  v += static_cast<TypeParam>(1);
  EXPECT_EQ(v(1, 1, 1), 4);
  EXPECT_EQ(v(0, 1, 1), 3);
  // Inside the box the 4 becomes 20, then 18, then 9. The even 18 keeps the division exact, so
  // integer and floating types share one expected value.
  v *= static_cast<TypeParam>(5);
  v -= static_cast<TypeParam>(2);
  v /= static_cast<TypeParam>(2);
  EXPECT_EQ(v(2, 2, 2), 9);
  EXPECT_EQ(v(3, 2, 2), 3);
  v = static_cast<TypeParam>(7);
  EXPECT_EQ(v(2, 1, 2), 7);
  EXPECT_EQ(v(2, 1, 3), 3);
  v.deactivateROI();
  v = static_cast<TypeParam>(0);
  EXPECT_EQ(voxels(v), std::vector<TypeParam>(64, 0));
}

TYPED_TEST(ArithmeticTypes, BoxesAlignAtTheirLowCorners) {
  volume<TypeParam> a(10, 10, 10);
  a = static_cast<TypeParam>(1);
  // The box from 2 to 5 is four voxels wide and so matches the full extents of b. Its corner (2,
  // 2, 2) pairs with b(0, 0, 0).
  a.setROIlimits(2, 2, 2, 5, 5, 5);
  a.activateROI();
  const volume<TypeParam> b = positions<TypeParam>(4);
  a += b;
  EXPECT_EQ(a(2, 2, 2), 1);
  // Voxel (5, 3, 4) lies (3, 1, 2) from the box corner, where b holds 3 + 10 + 200 = 213. The sum
  // 214 wraps to -42 for char, hence the cast.
  EXPECT_EQ(a(5, 3, 4), static_cast<TypeParam>(1 + 3 + 10 + 200));
  EXPECT_EQ(a(6, 3, 4), 1);
  EXPECT_EQ(a(1, 1, 1), 1);
}

TYPED_TEST(ArithmeticTypes, OperatorsReturnANewVolumeWithTheLeftRegion) {
  volume<TypeParam> a(3, 3, 3);
  a = static_cast<TypeParam>(9);
  // Only the plane x = 0 is selected, a box of 1 x 3 x 3 voxels, which is what lets the smaller b
  // serve as the right operand.
  a.setROIlimits(0, 0, 0, 0, 2, 2);
  a.activateROI();
  volume<TypeParam> b(1, 3, 3);
  b = static_cast<TypeParam>(4);

  // The result starts as the left operand: voxels in the region become 9 - 4 = 5, those outside
  // keep the 9 of a, and the active region comes along. Neither operand changes.
  const volume<TypeParam> c = a - b;
  EXPECT_EQ(c(0, 1, 1), 5);
  EXPECT_EQ(c(1, 1, 1), 9);
  EXPECT_TRUE(c.usingROI());
  EXPECT_EQ(a(0, 1, 1), 9);
  EXPECT_EQ(b(0, 1, 1), 4);
  EXPECT_EQ((a * static_cast<TypeParam>(2))(0, 2, 2), 18);
  EXPECT_EQ((a + a)(0, 0, 0), 18);
  // Division follows the voxel type: 9 / 4 gives 2 for integer types and 2.25 for floating ones,
  // and the cast of 2.25 yields both.
  EXPECT_EQ((a / b)(0, 0, 0), static_cast<TypeParam>(9.0 / 4.0));
}

// ---- Arithmetic by voxel type ---------------------------------------------------------------

template <class T>
T scalar_result(T a, char op, T b) {
  // A single voxel reduces the compound operators with a scalar operand to one calculation, whose
  // result can be read back directly.
  volume<T> v(1, 1, 1);
  v = a;
  switch (op) {
    case '+': v += b; break;
    case '-': v -= b; break;
    case '*': v *= b; break;
    // Every character other than '+', '-' and '*' ends up here and divides, just as in
    // volume_result.
    default: v /= b; break;
  }
  return v(0, 0, 0);
}

// Takes the same operands through the binary volume operators, so that expect_wraps can require
// both routes to agree.
template <class T>
T volume_result(T a, char op, T b) {
  volume<T> v(1, 1, 1), w(1, 1, 1);
  v = a;
  w = b;
  const volume<T> r = (op == '+') ? v + w : (op == '-') ? v - w : (op == '*') ? v * w : v / w;
  return r(0, 0, 0);
}

template <class T>
struct Wrap {
  T a;
  char op;
  T b;
  T expected;
};

template <class T>
void expect_wraps(const std::vector<Wrap<T>>& cases) {
  for (const Wrap<T>& c : cases) {
    // The unary plus promotes char to int, so a failure message shows a number instead of a
    // character.
    EXPECT_EQ(scalar_result(c.a, c.op, c.b), c.expected) << +c.a << " " << c.op << " " << +c.b;
    EXPECT_EQ(volume_result(c.a, c.op, c.b), c.expected) << +c.a << " " << c.op << " " << +c.b;
  }
}

TEST(VoxelArithmetic, IntegerTypesWrapAndDivisionByZeroGivesZero) {
  const int intmin = std::numeric_limits<int>::min();
  const int intmax = std::numeric_limits<int>::max();
  // For char, 100 + 100 = 200 wraps to 200 - 256 = -56, and -100 - 100 = -200 wraps to 56. The
  // quotient -128 / -1 = 128 does not fit and comes back as -128.
  expect_wraps<char>({{100, '+', 100, -56}, {-128, '/', -1, -128}, {-100, '-', 100, 56}, {5, '/', 0, 0}});
  // For short, 40000 - 65536 = -25536 and 90000 - 65536 = 24464.
  expect_wraps<short>({{30000, '+', 10000, -25536}, {300, '*', 300, 24464}, {7, '/', 0, 0}});
  // Division truncates toward zero, so -7 / 2 is -3. Overflow, division by zero and the minimum
  // divided by -1 are undefined for plain int expressions, so the operators must not evaluate them
  // that way.
  expect_wraps<int>({{-7, '/', 2, -3}, {7, '/', 0, 0}, {intmin, '/', -1, intmin}, {intmax, '+', 1, intmin},
                     {intmax, '*', 2, -2}});
}

TEST(VoxelArithmetic, FloatingTypesFollowTheirArithmetic) {
  // Unlike the integer types, floating voxels give a signed infinity when a nonzero value is
  // divided by zero.
  EXPECT_EQ(scalar_result(1.0f, '/', 0.0f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(volume_result(-1.0, '/', 0.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(scalar_result(0.1f, '+', 0.2f), 0.1f + 0.2f);
}

// ---- Operands of other extents --------------------------------------------------------------

TEST(VolumeOperands, DifferentExtentsRaiseAndChangeNothing) {
  // The extents differ by one slice only, 1000 against 900 voxels, so a check of x and y alone
  // would miss it.
  volume<float> a(10, 10, 10), b(10, 10, 9);
  a = 1.0f;
  b = 2.0f;
  struct Case {
    std::function<void()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { a += b; }, "Attempted to add images/ROIs of different sizes"},
      {[&] { a -= b; }, "Attempted to subtract images/ROIs of different sizes"},
      {[&] { a *= b; }, "Attempted to multiply images/ROIs of different sizes"},
      {[&] { a /= b; }, "Attempted to divide images/ROIs of different sizes"},
      {[&] { (void)(a + b); }, "Attempted to add images/ROIs of different sizes"},
      {[&] { (void)(a / b); }, "Attempted to divide images/ROIs of different sizes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_exception_line(c.run), image_exception_text(3, c.message));
    // The cases share a and b, and both are compared after each one. The extents must be checked
    // before the first voxel is written, or a partial result would show here.
    EXPECT_EQ(voxels(a), std::vector<float>(1000, 1.0f));
    EXPECT_EQ(voxels(b), std::vector<float>(900, 2.0f));
  }
}

TEST(VolumeOperands, VoxelSizesAreNotCompared) {
  volume<int> a(2, 2, 2), b(2, 2, 2);
  a = 1;
  b = 2;
  // Operands are matched by voxel counts alone; a is not given the size of 3 set on b, yet the
  // addition goes through.
  b.setdims(3.0f, 3.0f, 3.0f);
  a += b;
  EXPECT_EQ(a(1, 1, 1), 3);
  // The right operand may be the volume being changed: each voxel is read before it is
  // overwritten, giving 3 + 3 = 6.
  a += a;
  EXPECT_EQ(a(0, 0, 0), 6);
}

// A box reaching two voxels beyond every face of a 10^3 volume: only the stored
// voxels change, and an operand of the box's extents aligns at the box's corner.
TEST(VolumeOperands, BoxPartlyOutsideTheVolumeChangesOnlyStoredVoxels) {
  volume<int> a(10, 10, 10);
  a.setROIlimits(-2, -2, -2, 12, 12, 12);
  a.activateROI();
  a = 7;
  EXPECT_EQ(voxels(a), std::vector<int>(1000, 7));
  a += 1;
  EXPECT_EQ(voxels(a), std::vector<int>(1000, 8));

  // The box runs from -2 to 12, which is 15 voxels per axis, so the operand needs 15 and not the
  // 10 stored ones.
  const volume<int> b = positions<int>(15);
  a += b;
  // The box corner is at -2, so stored voxel 0 pairs with index 2 of b: 2 + 20 + 200 is added to
  // 8. In the same way (3, 0, 5) reads b(5, 2, 7).
  EXPECT_EQ(a(0, 0, 0), 8 + 2 + 20 + 200);
  EXPECT_EQ(a(9, 9, 9), 8 + 11 + 110 + 1100);
  EXPECT_EQ(a(3, 0, 5), 8 + 5 + 20 + 700);

  volume<int> c(10, 10, 10);
  c.setROIlimits(-2, -2, -2, 12, 12, 12);
  c.activateROI();
  c = 3;
  c.threshold(0, 2, VOLARIS::inclusiverange);
  EXPECT_EQ(voxels(c), std::vector<int>(1000, 0));
  c = 4;
  c.binarise(4, 4, VOLARIS::inclusiverange);
  EXPECT_EQ(voxels(c), std::vector<int>(1000, 1));
}

// ---- Thresholding and binarising ------------------------------------------------------------

TYPED_TEST(ArithmeticTypes, RangesKeepOrBinariseTheVoxels) {
  // The limits 2 and 5 used below occur in the data themselves, which is what separates the two
  // kinds: inclusive keeps 2, 3 and 5, exclusive keeps only 3.
  const std::vector<double> values = {1, 2, 3, 5, 6};
  struct Case {
    VOLARIS::threshtype kind;
    bool binary;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {VOLARIS::inclusiverange, false, {0, 2, 3, 5, 0}},
      {VOLARIS::exclusiverange, false, {0, 0, 3, 0, 0}},
      {VOLARIS::inclusiverange, true, {0, 1, 1, 1, 0}},
      {VOLARIS::exclusiverange, true, {0, 0, 1, 0, 0}},
      {static_cast<VOLARIS::threshtype>(2), false, {0, 0, 0, 0, 0}},
      {static_cast<VOLARIS::threshtype>(2), true, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Both operations overwrite the voxels, so each case needs a fresh row. A kind outside the two
    // named ones matches nothing and clears the volume.
    volume<TypeParam> v = row_of<TypeParam>(values);
    if (c.binary)
      v.binarise(2, 5, c.kind);
    else
      v.threshold(2, 5, c.kind);
    EXPECT_EQ(voxels(v), as<TypeParam>(c.expected)) << "kind " << c.kind << (c.binary ? " binarise" : " threshold");
  }
  volume<TypeParam> reversed = row_of<TypeParam>(values);
  // Limits in reverse order are not swapped. No value is both at least 5 and at most 2, so all
  // voxels become 0.
  reversed.threshold(5, 2, VOLARIS::inclusiverange);
  EXPECT_EQ(voxels(reversed), std::vector<TypeParam>(5, 0));
  reversed = row_of<TypeParam>(values);
  reversed.binarise(5, 2, VOLARIS::inclusiverange);
  EXPECT_EQ(voxels(reversed), std::vector<TypeParam>(5, 0));
}

TYPED_TEST(ArithmeticTypes, OneLimitRangesRunUpToTheMaximum) {
  volume<TypeParam> v = row_of<TypeParam>({1, 2, 3, 5, 6});
  // With one limit the upper end is the volume's maximum, here 6, and both ends are included: 3
  // and 6 survive.
  v.threshold(3);
  EXPECT_EQ(voxels(v), as<TypeParam>({0, 0, 3, 5, 6}));
  v.binarise(5);
  EXPECT_EQ(voxels(v), as<TypeParam>({0, 0, 0, 1, 1}));
}

TYPED_TEST(ArithmeticTypes, CachedStatisticsFollowEveryChange) {
  volume<TypeParam> v = row_of<TypeParam>({1, 2, 3});
  // Reading a statistic before each change matters: a value kept from this read would show up as 3
  // instead of 5 after the addition.
  EXPECT_EQ(v.max(), 3);
  v += static_cast<TypeParam>(2);
  EXPECT_EQ(v.max(), 5);
  EXPECT_EQ(v.sum(), 12.0);
  // The voxels 3, 4, 5 are squared to 9, 16, 25, so the minimum must move from 3 to 9.
  v *= v;
  EXPECT_EQ(v.min(), 9);
  EXPECT_EQ(v = static_cast<TypeParam>(0), 0);
  EXPECT_EQ(v.max(), 0);
  v.insert_vec(v.vec() + 4.0);
  EXPECT_EQ(v.min(), 4);
  v.binarise(0, 3, VOLARIS::inclusiverange);
  EXPECT_EQ(v.max(), 0);
}

TEST(Ranges, NotANumberIsNeverInRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const VOLARIS::threshtype kind : {VOLARIS::inclusiverange, VOLARIS::exclusiverange}) {
    volume<float> v(2, 1, 1);
    // Comparisons with a NaN are false, so it fails both limits even of a wide range and is
    // written as 0. It is set again below because threshold() has replaced it.
    v(0, 0, 0) = nan;
    v(1, 0, 0) = 3.0f;
    v.threshold(-100.0f, 100.0f, kind);
    EXPECT_EQ(voxels(v), (std::vector<float>{0.0f, 3.0f}));
    v(0, 0, 0) = nan;
    v.binarise(-100.0f, 100.0f, kind);
    EXPECT_EQ(voxels(v), (std::vector<float>{0.0f, 1.0f}));
  }
}

TEST(Ranges, OnlyTheRegionIsVisited) {
  volume<short> v = row_of<short>({1, 2, 3, 5, 6});
  v.setROIlimits(1, 0, 0, 3, 0, 0);
  v.activateROI();
  // Only 2, 3 and 5 are visited and become 0, 1, 1. The 6 would be in range but lies outside the
  // region and keeps its value.
  v.binarise(3, 6, VOLARIS::inclusiverange);
  EXPECT_EQ(voxels(v), (std::vector<short>{1, 0, 1, 1, 6}));
  EXPECT_EQ(v.vec().Nrows(), 5);
}

// ---- Vector exchange ------------------------------------------------------------------------

TEST(Vectors, RasterOrderIgnoresTheRegion) {
  volume<int> v(2, 3, 4);
  v = 0;
  // The last voxel has raster offset 1 + 2 * (2 + 3 * 3) = 23, which is entry 24 because newmat
  // counts from 1.
  v(1, 2, 3) = 42;
  v.setROIlimits(0, 0, 0, 0, 0, 0);
  v.activateROI();
  const NEWMAT::ColumnVector c = v.vec();
  ASSERT_EQ(c.Nrows(), 24);
  EXPECT_EQ(c(24), 42.0);
  // A total of 42 with 42 in the last entry proves that the other 23 entries are zero.
  EXPECT_EQ(c.SumAbsoluteValue(), 42.0);
}

TEST(Vectors, MaskSelectsAboveZero) {
  volume<float> v(3, 1, 1), mask(3, 1, 1);
  v = 5.0f;
  mask(0, 0, 0) = 0.5f;
  mask(1, 0, 0) = 0.0f;
  mask(2, 0, 0) = -1.0f;
  const NEWMAT::ColumnVector c = v.vec(mask);
  EXPECT_EQ(c(1), 5.0);
  EXPECT_EQ(c(2), 0.0);
  EXPECT_EQ(c(3), 0.0);

  NEWMAT::ColumnVector in(3);
  in << 1.5 << 2.5 << 3.5;
  // Voxels the mask does not select are set to 0; they do not keep their former 5.
  v.insert_vec(in, mask);
  EXPECT_EQ(voxels(v), (std::vector<float>{1.5f, 0.0f, 0.0f}));

  const volume<float> small(2, 1, 1);
  EXPECT_EQ(image_exception_line([&] { (void)v.vec(small); }),
            image_exception_text(3, "volume<T>::vec: Mask and volume of different size"));
  EXPECT_EQ(image_exception_line([&] { v.insert_vec(in, small); }),
            image_exception_text(3, "volume<T>::insert_vec: Size mismatch between mask and image volume"));
}

TEST(Vectors, MaskOfOtherSizesIsReadThroughItsOwnAccess) {
  volume<int> v(10, 10, 10);
  v = 4;
  // The active region has the extents of the 5 x 5 x 5 mask, which lets the mask pass the size
  // check. The vector still covers all 1000 voxels.
  v.setROIlimits(0, 0, 0, 4, 4, 4);
  v.activateROI();
  volume<int> mask(5, 5, 5);
  mask = 1;
  const NEWMAT::ColumnVector c = v.vec(mask);
  EXPECT_EQ(c(1), 4.0);
  // Entry 6 is voxel (5, 0, 0), beyond the mask. Reading the mask there gives 0, so the voxel
  // counts as not selected.
  EXPECT_EQ(c(6), 0.0);
  EXPECT_EQ(c.Sum(), 4.0 * 125);
  NEWMAT::ColumnVector ones(1000);
  ones = 1.0;
  v.insert_vec(ones, mask);
  EXPECT_EQ(v(4, 4, 4), 1);
  EXPECT_EQ(v(5, 4, 4), 0);
}

TEST(Vectors, EntriesAreConvertedToTheVoxelType) {
  NEWMAT::ColumnVector in(5);
  in << 2.7 << -2.7 << 1e12 << -1e12 << std::nan("");
  volume<int> i(5, 1, 1);
  i.insert_vec(in);
  // Conversion truncates toward zero and clamps to the limits of the type, with NaN becoming 0.
  // This differs from the voxel operators, which wrap.
  EXPECT_EQ(voxels(i), (std::vector<int>{2, -2, std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), 0}));
  volume<char> c(5, 1, 1);
  c.insert_vec(in);
  EXPECT_EQ(voxels(c), (std::vector<char>{2, -2, 127, -128, 0}));
  volume<float> f(5, 1, 1);
  f.insert_vec(in);
  EXPECT_EQ(f(0, 0, 0), 2.7f);
}

TEST(Vectors, WrongRowCountPrintsTheSizesAndRaises) {
  volume<float> v(3, 2, 1), mask(3, 2, 1);
  v = 0.0f;
  mask = 1.0f;
  NEWMAT::ColumnVector shortvec(4);
  shortvec = 1.0;
  // Four rows cannot fill six voxels. Both overloads must report the sizes on standard output and
  // the exception on the error stream, and leave the volume as it was.
  for (const bool masked : {false, true}) {
    testing::internal::CaptureStdout();
    const std::string err = image_exception_line([&] {
      if (masked)
        v.insert_vec(shortvec, mask);
      else
        v.insert_vec(shortvec);
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "pvec.Nrows() = 4\nxsize() = 3,  ysize() = 2,  zsize() = 1\n");
    EXPECT_EQ(err, image_exception_text(3, "volume<T>::insert_vec: Size mismatch between ColumnVector and image volume"));
    EXPECT_EQ(voxels(v), std::vector<float>(6, 0.0f));
  }
}

template <class T>
void expect_round_trip() {
  volume<T> v(3, 4, 5);
  T* p = v.nsfbegin();
  // Square roots with alternating signs fill the mantissa, for example -1.7607 at i = 3. A column
  // vector stores doubles, which hold each float exactly, so the comparison needs no tolerance.
  for (int i = 0; i < 60; ++i) p[i] = static_cast<T>(std::sqrt(i + 0.1) * ((i % 2) ? -1 : 1));
  const std::vector<T> before = voxels(v);
  v.insert_vec(v.vec());
  EXPECT_EQ(voxels(v), before);
}

TEST(Vectors, RoundTripKeepsFloatingVoxels) {
  expect_round_trip<float>();
  expect_round_trip<double>();
}

}  // namespace
