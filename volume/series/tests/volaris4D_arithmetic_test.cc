// Arithmetic, thresholding and binarising of series.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "series/volaris4D.h"
#include "series_fixtures.h"

using VOLARIS::volume;
using VOLARIS::volume4D;

namespace {

// The tests below run once for each type in VoxelTypes, so their values stay small enough for char
// and mostly whole.
template <class T>
class SeriesArithmetic : public testing::Test {};

// a / b in T's arithmetic, as a series stores it.
template <class T>
double quotient(int a, int b) {
  // The outer cast is needed because char and short operands are promoted to int before dividing.
  // The quotient of 14 and 3 is 4 for the integer types, and for float it is rounded to single
  // precision before widening. b must not be zero.
  return static_cast<double>(static_cast<T>(static_cast<T>(a) / static_cast<T>(b)));
}
TYPED_TEST_SUITE(SeriesArithmetic, VoxelTypes);

TYPED_TEST(SeriesArithmetic, ScalarsActOnTheTimeRange) {
  volume4D<TypeParam> s = constant_series<TypeParam>({1, 2, 3, 4});
  // Only volumes 1 and 2 take the addition; 1 and 4 at the ends show that the range holds.
  s.setROIlimits(1, 2);
  s.activateROI();
  s.set_cache_fresh(true);
  s += TypeParam(5);
  EXPECT_EQ(values_at(s), (std::vector<double>{1, 7, 8, 4}));
  EXPECT_FALSE(s.cache_is_fresh());
  s.deactivateROI();
  s -= TypeParam(1);
  EXPECT_EQ(values_at(s), (std::vector<double>{0, 6, 7, 3}));
  s *= TypeParam(2);
  s /= TypeParam(3);
  // The subtraction and doubling ran on the whole series, giving 0, 12, 14, 6 before the division
  // by 3; only 14 does not divide evenly.
  EXPECT_EQ(values_at(s), (std::vector<double>{0, 4, quotient<TypeParam>(14, 3), 2}));
}

TYPED_TEST(SeriesArithmetic, NewSeriesLeaveTheirOperandsAlone) {
  const volume4D<TypeParam> a = constant_series<TypeParam>({1, 2, 3});
  const volume4D<TypeParam> b = constant_series<TypeParam>({4, 5, 6});
  volume<TypeParam> v(2, 2, 2);
  v = TypeParam(2);
  EXPECT_EQ(values_at(a * TypeParam(2)), (std::vector<double>{2, 4, 6}));
  EXPECT_EQ(values_at(a + TypeParam(1)), (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(values_at(b - TypeParam(1)), (std::vector<double>{3, 4, 5}));
  // This is 2 for the integer types and 2.5 for the floating ones.
  const double half5 = quotient<TypeParam>(5, 2);
  EXPECT_EQ(values_at(b / TypeParam(2)), (std::vector<double>{2, half5, 3}));
  EXPECT_EQ(values_at(a + b), (std::vector<double>{5, 7, 9}));
  EXPECT_EQ(values_at(b - a), (std::vector<double>{3, 3, 3}));
  EXPECT_EQ(values_at(a * b), (std::vector<double>{4, 10, 18}));
  EXPECT_EQ(values_at(b / a), (std::vector<double>{4, half5, 2}));
  EXPECT_EQ(values_at(a * v), (std::vector<double>{2, 4, 6}));
  EXPECT_EQ(values_at(b - v), (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(values_at(a + v), (std::vector<double>{3, 4, 5}));
  EXPECT_EQ(values_at(b / v), (std::vector<double>{2, half5, 3}));
  // The compound forms change their left side, so the operands are compared once more after all
  // the binary operators have run.
  EXPECT_EQ(values_at(a), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(values_at(b), (std::vector<double>{4, 5, 6}));
}

TYPED_TEST(SeriesArithmetic, ThresholdAndBinariseKinds) {
  // Exclusive bounds drop 2 and 3 themselves, leaving nothing between them. A kind outside the two
  // named ones passes no voxel, so the result is all zeros.
  const struct {
    bool binary;
    VOLARIS::threshtype kind;
    std::vector<double> expected;
  } cases[] = {
      {false, VOLARIS::exclusiverange, {0, 0, 0, 0}},
      {false, VOLARIS::inclusiverange, {0, 2, 3, 0}},
      {true, VOLARIS::inclusiverange, {0, 1, 1, 0}},
      {true, VOLARIS::exclusiverange, {0, 0, 0, 0}},
      {false, static_cast<VOLARIS::threshtype>(5), {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    volume4D<TypeParam> s = constant_series<TypeParam>({1, 2, 3, 4});
    if (c.binary)
      s.binarise(TypeParam(2), TypeParam(3), c.kind);
    else
      s.threshold(TypeParam(2), TypeParam(3), c.kind);
    EXPECT_EQ(values_at(s), c.expected) << c.binary << " " << c.kind;
  }
  volume4D<TypeParam> s = constant_series<TypeParam>({1, 2, 3, 4});
  s.binarise(TypeParam(2), TypeParam(4), VOLARIS::inclusiverange);
  EXPECT_EQ(values_at(s), (std::vector<double>{0, 1, 1, 1}));
}

// Pairing goes by position within each range, not by volume number: volume 2 meets b's volume 0,
// 30-1 = 29, and volume 3 meets volume 1, 40-2 = 38.
TYPED_TEST(SeriesArithmetic, SeriesOperandsPairByPositionInTheirTimeRanges) {
  volume4D<TypeParam> a = constant_series<TypeParam>({10, 20, 30, 40});
  a.setROIlimits(2, 3);
  a.activateROI();
  volume4D<TypeParam> b = constant_series<TypeParam>({1, 2, 3});
  b.setROIlimits(0, 1);
  b.activateROI();
  a -= b;
  EXPECT_EQ(values_at(a), (std::vector<double>{10, 20, 29, 38}));
  // The series is its own operand here, and each value must be doubled exactly once.
  a += a;
  EXPECT_EQ(values_at(a), (std::vector<double>{10, 20, 58, 76}));
}

TYPED_TEST(SeriesArithmetic, MismatchedOperandsChangeNothing) {
  const std::vector<double> before{1, 2, 3, 4};
  volume4D<TypeParam> a = constant_series<TypeParam>(before);
  const volume4D<TypeParam> three = constant_series<TypeParam>({1, 1, 1});
  a.set_cache_fresh(true);
  EXPECT_EQ(image_exception_line([&] { a += three; }),
            image_exception_text(3, "Attempted to add images/ROIs of different sizes"));
  EXPECT_EQ(image_exception_line([&] { a / three; }),
            image_exception_text(3, "Attempted to divide images/ROIs of different sizes"));
  // The refusals come before anything is touched, so even the freshness flag set above survives.
  EXPECT_TRUE(a.cache_is_fresh());

  // A volume operand that fits volume 1 but not volume 2, whose box was changed
  // through its own access.
  volume<TypeParam> v(2, 2, 2);
  v = TypeParam(2);
  // Volume 2 now covers one voxel against the operand's eight, while volumes 0 and 1 still fit.
  a[2].setROIlimits(0, 0, 0, 0, 0, 0);
  a[2].activateROI();
  EXPECT_EQ(image_exception_line([&] { a *= v; }),
            image_exception_text(3, "Attempted to multiply images/ROIs of different sizes"));
  volume4D<TypeParam> b = constant_series<TypeParam>({1, 1, 1, 1});
  EXPECT_EQ(image_exception_line([&] { a -= b; }),
            image_exception_text(3, "Attempted to subtract images/ROIs of different sizes"));
  a[2].deactivateROI();
  // If sizes were tested one volume at a time while writing, volumes 0 and 1 would already be
  // doubled here.
  EXPECT_EQ(values_at(a, 1, 1, 1), before);
}

TEST(SeriesArithmeticInt, DivisionByZeroGivesZeroAndTheOverflowWraps) {
  // Dividing this by -1 gives 2147483648, one more than int can hold. C++ leaves that division
  // undefined, as it does division by zero, so the series must handle both cases itself; the
  // result wraps back to the lowest value.
  constexpr int lowest = std::numeric_limits<int>::min();
  volume4D<int> s = constant_series<int>({7, lowest});
  volume4D<int> zeros = constant_series<int>({0, 0});
  volume<int> zero(2, 2, 2);
  zero = 0;
  // The zero divisor is tried as a scalar, a volume and a series, because each form is a separate
  // operator.
  EXPECT_EQ(values_at(s / 0), (std::vector<double>{0, 0}));
  EXPECT_EQ(values_at(s / zero), (std::vector<double>{0, 0}));
  EXPECT_EQ(values_at(s / zeros), (std::vector<double>{0, 0}));
  s /= -1;
  EXPECT_EQ(values_at(s), (std::vector<double>{-7, lowest}));
}

}  // namespace
