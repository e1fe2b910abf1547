/*
 * Tests the Knotter spline interpolator from construction to evaluation. Construction checks its
 * arguments and, for orders 2 to 7, filters the samples into spline coefficients along dimensions
 * longer than one sample; orders 0 and 1 use the samples as they are. Evaluation weights a window
 * of coefficients around a position and brings indices outside the data back in by the rule of the
 * dimension. The tests follow that path: refusals, coefficients, index mapping, weights, then
 * values, derivatives and use from several threads. Positions count from zero, and filtered
 * results are compared with tolerances because the edge sums of the filter are truncated.
 */
#include "stats/knotter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using KNOTTER::ExtrapolationType;
using KNOTTER::Knotter;
using KNOTTER::KnotterException;

namespace {

using Rules = std::vector<ExtrapolationType>;
using Sizes = std::vector<unsigned int>;

// Turns a refusal into text that can be compared. Just KnotterException is caught; another
// exception type passes through and fails the calling test.
template <class F>
std::string knotter_message(F&& f) {
  try {
    f();
  } catch (const KnotterException& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// A smooth test signal with some structure in every dimension.
std::vector<double> smooth_samples(unsigned int n) {
  std::vector<double> v(n);
  for (unsigned int i = 0; i < n; ++i) v[i] = std::sin(0.7 * i) + 0.002 * i * i;
  return v;
}

// ---- Construction ----------------------------------------------------------------------

TEST(KnotterConstruction, ChecksRunInOrderAndNameTheInterpolator) {
  const double d[16] = {};
  struct Case {
    const char* name;
    std::function<void()> build;
    std::string what;
  };
  // Messages are compared in full, so rewording one breaks this test. Precision is an open
  // interval, and NaN needs care: a check written as p <= 0 || p >= 1 would let it through, since
  // both comparisons are false.
  const std::vector<Case> cases = {
      {"no dimensions", [&] { Knotter<double>(d, {}, {}, 3); }, "Knotter::common_construction: data has zeros dimensions"},
      {"rules of another length", [&] { Knotter<double>(d, {4, 4}, {KNOTTER::ExtrapMirror}, 3); },
       "Knotter::common_construction: dim and et must have the same size"},
      {"a zero size", [&] { Knotter<double>(d, {4, 0}, Rules(2, KNOTTER::ExtrapMirror), 3); },
       "Knotter::common_construction: data cannot have zeros size in any direction"},
      {"order 8 before the null pointer", [&] { Knotter<double>(nullptr, {4}, {KNOTTER::ExtrapMirror}, 8); },
       "Knotter::common_construction: spline order must be lesst than 7"},
      {"null data", [&] { Knotter<double>(nullptr, {4}, {KNOTTER::ExtrapMirror}, 3); },
       "Knotter::common_construction: zero data pointer"},
      {"six dimensions", [&] { Knotter<double>(d, Sizes(6, 1), Rules(6, KNOTTER::ExtrapMirror), 3); },
       "Knotter::common_construction: data has more than 5 dimensions"},
      {"precision 0", [&] { Knotter<double>(d, {4}, {KNOTTER::ExtrapMirror}, 3, false, 0.0); },
       "Knotter::common_construction: precision must lie between 0 and 1"},
      {"precision 1", [&] { Knotter<double>(d, {4}, {KNOTTER::ExtrapMirror}, 3, false, 1.0); },
       "Knotter::common_construction: precision must lie between 0 and 1"},
      {"precision NaN",
       [&] { Knotter<double>(d, {4}, {KNOTTER::ExtrapMirror}, 3, false, std::numeric_limits<double>::quiet_NaN()); },
       "Knotter::common_construction: precision must lie between 0 and 1"},
  };
  for (const Case& k : cases) EXPECT_EQ(knotter_message(k.build), k.what) << k.name;
}

TEST(KnotterConstruction, Order7IsAcceptedAndARefusalLeavesTheObjectAsItWas) {
  const double d[4] = {1, 2, 3, 4};
  Knotter<double> k(d, {4}, {KNOTTER::ExtrapMirror}, 7);
  EXPECT_EQ(k.Order(), 7u);
  // The refused call must raise before it changes a member. The order and the value read
  // afterwards, 3.0 at the third sample, still belong to the first construction.
  EXPECT_THROW(k.common_construction(d, {4}, 8, 1e-8, {KNOTTER::ExtrapMirror}, false), KnotterException);
  EXPECT_EQ(k.Order(), 7u);
  EXPECT_NEAR(k(2.0), 3.0, 1e-7);
}

TEST(KnotterConstruction, DefaultStateIsNotValid) {
  const Knotter<float> k;
  EXPECT_EQ(k.Order(), 0u);
  // A default object has no dimensions, so even dimension 0 is out of range.
  EXPECT_EQ(knotter_message([&] { k.Extrapolation(0); }), "Knotter::Extrapolation: Invalid dimension");
  EXPECT_EQ(knotter_message([&] { k(1.0); }), "Knotter::operator(): Cannot interpolate un-initialized object");
  float d = 0;
  EXPECT_EQ(knotter_message([&] { k(1.0, 0.0, 0.0, 0, &d); }),
            "Knotter::operator(): Cannot interpolate un-initialized object");
  std::vector<float> partials(3);
  EXPECT_EQ(knotter_message([&] { k.ValAndDerivs(1.0, 0.0, 0.0, partials); }),
            "Knotter::ValAndDerivs: Cannot interpolate un-initialized object");
}

struct FourFives {
  ExtrapolationType rule;
  std::vector<double> coefficients;
};
class FourFivesTest : public testing::TestWithParam<FourFives> {};

// The horizon of 15 is cut to the line's 4 samples, so the edge sums are truncated.
TEST_P(FourFivesTest, CubicCoefficients) {
  const double d[4] = {5, 5, 5, 5};
  const Knotter<double> k(d, {4}, {GetParam().rule}, 3);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(k.Coefficients()[i], GetParam().coefficients[i], 1e-6) << i;
}

INSTANTIATE_TEST_SUITE_P(Rules, FourFivesTest,
                         testing::Values(FourFives{KNOTTER::ExtrapMirror, {4.964779, 5.009483, 4.997291, 5.001355}},
                                         FourFives{KNOTTER::ExtrapPeriodic, {4.965240, 5.007763, 5.003707, 4.977410}}));

TEST(KnotterCoefficients, CubicCoefficientsReproduceTheSamplesUpToTheEdges) {
  const std::vector<double> s = smooth_samples(20);
  const Knotter<double> k(s.data(), {20}, {KNOTTER::ExtrapMirror}, 3);
  const double* c = k.Coefficients();
  // Mirrors an index about the end samples: -1 reads coefficient 1, and 20 reads 38 - 20 = 18.
  auto at = [&](int i) { return c[i < 0 ? -i : (i > 19 ? 38 - i : i)]; };
  // At a sample position the cubic weights are 1/6, 4/6 and 1/6, so this sum undoes the filter.
  // The first and last samples need the mirrored neighbour.
  for (int i = 0; i < 20; ++i) EXPECT_NEAR((at(i - 1) + 4 * at(i) + at(i + 1)) / 6.0, s[i], 1e-8) << i;
}

TEST(KnotterCoefficients, ConstantLinesStayConstantForEveryOrderAndRule) {
  // Sixty samples give the edge sums room to reach the default precision, so unlike the line of
  // four the result stays within 2e-7 of the constant.
  const std::vector<double> sevens(60, 7.0);
  for (unsigned int order = 2; order <= 7; ++order)
    for (ExtrapolationType rule : {KNOTTER::ExtrapZero, KNOTTER::ExtrapConstant, KNOTTER::ExtrapMirror, KNOTTER::ExtrapPeriodic}) {
      const Knotter<double> k(sevens.data(), {60}, {rule}, order);
      for (int i = 0; i < 60; ++i)
        ASSERT_NEAR(k.Coefficients()[i], 7.0, 2e-7) << "order " << order << " rule " << rule << " at " << i;
    }
}

TEST(KnotterCoefficients, EveryOrderInterpolatesItsSamples) {
  const std::vector<double> s = smooth_samples(40);
  for (unsigned int order = 0; order <= 7; ++order) {
    const Knotter<double> k(s.data(), {40}, {KNOTTER::ExtrapMirror}, order);
    // A sample comes back only if the filter exactly offsets the smoothing done by the weights, so
    // this checks the two together for each order.
    for (int i = 0; i < 40; ++i) ASSERT_NEAR(k(i), s[i], 1e-6) << "order " << order << " at " << i;
  }
}

TEST(KnotterCoefficients, IntegerCoefficientsRoundHalfUpAndSaturate) {
  int out[4] = {};
  Knotter<int>::SplineColumn col(4, 1);
  // The expected results are those of adding 0.5 and cutting off the fraction: -1.7 becomes -1.2
  // and then -1, and 2.5 becomes 3. Taking the floor would give -2 for the first.
  col[0] = -1.7;
  col[1] = 2.5;
  // Converting a double outside the range of int is undefined in C++, so such values have to be
  // clamped before the conversion.
  col[2] = 1e12;
  col[3] = -1e12;
  col.Scatter(out);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2], std::numeric_limits<int>::max());
  EXPECT_EQ(out[3], std::numeric_limits<int>::min());

  // Ringing beyond the range of a byte saturates instead of wrapping to the other sign.
  const char step[8] = {-128, -128, -128, -128, 127, 127, 127, 127};
  // The cubic filter overshoots on both sides of a step. The step already spans the full range of
  // a signed byte, so coefficients 3 and 4 would go below -128 and above 127.
  const Knotter<char> k(step, {8}, {KNOTTER::ExtrapMirror}, 3);
  EXPECT_EQ(k.Coefficients()[4], 127);
  EXPECT_EQ(k.Coefficients()[3], -128);
}

TEST(KnotterCoefficients, OrdersZeroAndOneBorrowUnlessACopyIsAsked) {
  for (unsigned int order : {0u, 1u}) {
    std::vector<float> d = {1, 2, 3, 4};
    // The borrower keeps the caller's pointer, so d must outlive it and must not reallocate. The
    // write to d[2] below changes an element in place, which leaves the buffer where it is.
    const Knotter<float> borrowing(d.data(), {4}, {KNOTTER::ExtrapMirror}, order);
    const Knotter<float> copying(d.data(), {4}, {KNOTTER::ExtrapMirror}, order, true);
    EXPECT_EQ(borrowing.Coefficients(), d.data());
    EXPECT_NE(copying.Coefficients(), d.data());
    d[2] = 30;
    EXPECT_EQ(borrowing(2.0), 30.0f) << order;
    EXPECT_EQ(copying(2.0), 3.0f) << order;

    // A copy of a borrower borrows the same array; a copy of an owner owns its own.
    const Knotter<float> b2(borrowing), c2(copying);
    EXPECT_EQ(b2.Coefficients(), d.data());
    EXPECT_NE(c2.Coefficients(), copying.Coefficients());
    EXPECT_EQ(c2(2.0), 3.0f);
  }
}

TEST(KnotterCoefficients, AssignmentReplacesTheWholeState) {
  const double a[4] = {1, 2, 3, 4};
  const double b[6] = {9, 8, 7, 6, 5, 4};
  Knotter<double> k(a, {4}, {KNOTTER::ExtrapMirror}, 3);
  const Knotter<double> other(b, {6}, {KNOTTER::ExtrapPeriodic}, 5);
  // Size, order, rule and coefficients must change together. Position 4.0 is the fifth sample of
  // b, value 5, and lies beyond the four samples k held before.
  k = other;
  EXPECT_EQ(k.Order(), 5u);
  EXPECT_EQ(k.Extrapolation(0), KNOTTER::ExtrapPeriodic);
  EXPECT_NEAR(k(4.0), 5.0, 1e-7);
  // Self-assignment must not release the coefficients before copying them.
  k = k;
  EXPECT_NEAR(k(4.0), 5.0, 1e-7);
}

TEST(KnotterCoefficients, DimensionsOfSizeOneAreNotFiltered) {
  // Filtering a line of one sample would scale it (by the square root of 3 for
  // cubics): the constant must come back unchanged.
  const std::vector<double> d(20, 2.0);
  const Knotter<double> k(d.data(), {20, 1, 1}, Rules(3, KNOTTER::ExtrapMirror), 3);
  for (int i = 0; i < 20; ++i) EXPECT_NEAR(k.Coefficients()[i], 2.0, 1e-7);
  const double one = 4.5;
  const Knotter<double> single(&one, {1, 1, 1}, Rules(3, KNOTTER::ExtrapMirror), 3);
  // Exact equality holds because no dimension is long enough to be filtered.
  EXPECT_EQ(single.Coefficients()[0], 4.5);
}

// ---- Index rule and offsets ----------------------------------------------------------

TEST(KnotterIndexRule, BringsEveryIndexInside) {
  struct Case {
    long long i;
    unsigned int size;
    ExtrapolationType rule;
    long long mapped;
  };
  // Mirroring does not repeat the end sample, so its period is 2 * (size - 1). For size 4 that is
  // 6: index 9 becomes 3, and -4 becomes 4 and then 6 - 4 = 2. A size of 1 would make the period
  // zero and needs its own answer. The zero rule maps as the mirror does, and periodic -9 becomes
  // -9 + 12 = 3.
  const Case cases[] = {
      {-1, 4, KNOTTER::ExtrapMirror, 1},   {-3, 4, KNOTTER::ExtrapMirror, 3},   {-4, 4, KNOTTER::ExtrapMirror, 2},
      {4, 4, KNOTTER::ExtrapMirror, 2},    {9, 4, KNOTTER::ExtrapMirror, 3},    {-7, 2, KNOTTER::ExtrapZero, 1},
      {5, 1, KNOTTER::ExtrapMirror, 0},    {-2, 4, KNOTTER::ExtrapConstant, 0}, {9, 4, KNOTTER::ExtrapConstant, 3},
      {-1, 4, KNOTTER::ExtrapPeriodic, 3}, {9, 4, KNOTTER::ExtrapPeriodic, 1},  {-9, 4, KNOTTER::ExtrapPeriodic, 3},
      {2, 4, KNOTTER::ExtrapZero, 2},
  };
  for (const Case& k : cases)
    EXPECT_EQ(Knotter<float>::map_index(k.i, k.size, k.rule), k.mapped) << k.i << " size " << k.size << " rule " << k.rule;
}

TEST(KnotterIndexRule, PlaneOffsets) {
  const std::vector<float> d(240, 0.0f);
  const Knotter<float> mirror(d.data(), {4, 5, 6}, Rules(3, KNOTTER::ExtrapMirror), 1);
  // A plane holds 4 * 5 = 20 values, so index 2 in the third dimension gives 40. The two nines
  // belong to dimensions the data lack and add nothing.
  EXPECT_EQ(mirror.indx2linear(2, 9, 9), 40);
  const Knotter<float> constant(d.data(), {4, 5, 6}, {KNOTTER::ExtrapMirror, KNOTTER::ExtrapMirror, KNOTTER::ExtrapConstant}, 1);
  // Index 7 is held at the last plane, 5, giving 5 * 20 = 100. The periodic case below reaches the
  // same plane from -1.
  EXPECT_EQ(constant.indx2linear(7, 0, 0), 100);
  const Knotter<float> periodic(d.data(), {4, 5, 6}, {KNOTTER::ExtrapMirror, KNOTTER::ExtrapMirror, KNOTTER::ExtrapPeriodic}, 1);
  EXPECT_EQ(periodic.indx2linear(-1, 0, 0), 100);
  const Knotter<float> four(d.data(), {4, 5, 6, 2}, Rules(4, KNOTTER::ExtrapMirror), 1);
  // A step in the fourth dimension skips six planes: 20 * (1 + 6 * 1) = 140.
  EXPECT_EQ(four.indx2linear(1, 1, 0), 140);
  const Knotter<float> two(d.data(), {4, 5}, Rules(2, KNOTTER::ExtrapMirror), 1);
  EXPECT_EQ(two.indx2linear(3, 3, 3), 0);
}

// ---- Weights ----------------------------------------------------------------------------

Knotter<double> of_order(unsigned int order) {
  // Static because orders 0 and 1 keep this pointer, which must stay valid after the function
  // returns. The zeros do not matter, as callers ask for weights alone.
  static const double d[16] = {};
  return Knotter<double>(d, {16}, {KNOTTER::ExtrapMirror}, order);
}

TEST(KnotterWeights, ValuesOfTheExamples) {
  struct Case {
    unsigned int order;
    double x;
    std::vector<double> weights;  // at x - f, x - f - 1, ...
  };
  // For order 3 at 1.3 the first weight is (2 - 1.3)^3 / 6 = 0.0571667. At 2.0 the first weight
  // sits on the edge of the support and is zero. For order 0 the weight at 0.5 is zero, so the
  // edges of its support are excluded.
  const std::vector<Case> cases = {
      {3, 1.3, {0.0571667, 0.5901667, 0.3481667, 0.0045}},
      {3, 2.0, {0.0, 1.0 / 6, 2.0 / 3, 1.0 / 6}},
      {2, 0.5, {0.5, 0.5, 0.0}},
      {2, 0.8, {0.245, 0.71, 0.045}},
      {0, 0.0, {1.0}},
      {0, 0.5, {0.0}},
  };
  for (const Case& c : cases) {
    const Knotter<double> k = of_order(c.order);
    for (std::size_t i = 0; i < c.weights.size(); ++i)
      EXPECT_NEAR(k.get_wgt(c.x - static_cast<double>(i)), c.weights[i], 1e-7) << "order " << c.order << " point " << i;
  }
}

TEST(KnotterWeights, WindowsSumToOneAndDerivativesMatchTheWeights) {
  for (unsigned int order = 1; order <= 7; ++order) {
    const Knotter<double> k = of_order(order);
    for (double x = -0.95; x < 1.0; x += 0.0625) {
      double sum = 0.0;
      // The widest support, at order 7, reaches 4 to either side. With x between -1 and 1, offsets
      // from -5 to 5 cover it completely.
      for (int j = -5; j <= 5; ++j) sum += k.get_wgt(x - j);
      ASSERT_NEAR(sum, 1.0, 1e-12) << "order " << order << " x " << x;
    }
    // get_dwgt raises an exception for order 1, so the comparison with numeric slopes starts at 2.
    if (order < 2) continue;
    // The range goes past the largest support of 4, so the zero tails are checked as well.
    for (double a = -4.3; a < 4.3; a += 0.0731) {
      const double h = 1e-6;
      const double numeric = (k.get_wgt(a + h) - k.get_wgt(a - h)) / (2 * h);
      ASSERT_NEAR(k.get_dwgt(a), numeric, 1e-6) << "order " << order << " at " << a;
    }
  }
}

TEST(KnotterWeights, DerivativeWeightsOfOrdersZeroAndOne) {
  EXPECT_EQ(knotter_message([] { of_order(1).get_dwgt(0.2); }), "Knotter::get_dwgt: invalid order spline");
  EXPECT_EQ(knotter_message([] { of_order(0).get_dwgt(0.2); }), "Knotter::get_dwgt: invalid order spline");
}

// ---- Evaluation ------------------------------------------------------------------------

// The interpolant as the sum over every coefficient, the reference for the windowed sum.
double full_sum(const Knotter<double>& k, unsigned int n, double x, bool derivative) {
  // Indices are not mapped back into the data here, so this equals the interpolant only where the
  // whole window lies inside the line.
  double s = 0.0;
  for (unsigned int i = 0; i < n; ++i)
    s += k.Coefficients()[i] * (derivative ? k.get_dwgt(x - i) : k.get_wgt(x - i));
  return s;
}

TEST(KnotterEvaluation, WindowedSumEqualsTheSumOverEveryCoefficient) {
  const std::vector<double> s = smooth_samples(30);
  for (unsigned int order = 2; order <= 7; ++order) {
    const Knotter<double> k(s.data(), {30}, {KNOTTER::ExtrapMirror}, order);
    // With 30 samples and a reach of at most 4, these positions keep the window clear of both
    // ends. Whole and half positions are included because the choice of the first coefficient
    // changes there, for odd and even orders respectively.
    for (double x : {8.0, 8.3, 8.5, 8.7, 12.49, 15.5}) {
      EXPECT_NEAR(k(x), full_sum(k, 30, x, false), 1e-10) << "order " << order << " x " << x;
      double d = 0.0;
      k(x, 0.0, 0.0, 0, &d);
      EXPECT_NEAR(d, full_sum(k, 30, x, true), 1e-10) << "order " << order << " x " << x;
    }
  }
}

TEST(KnotterEvaluation, OrderZeroReadsTheNearestSampleExceptAtHalves) {
  const double d[5] = {10, 11, 12, 13, 14};
  const Knotter<double> k(d, {5}, {KNOTTER::ExtrapMirror}, 0);
  EXPECT_EQ(k(2.49), 12.0);
  // At 2.5 both neighbours are exactly half a step away, where the order 0 weight is zero, so
  // neither contributes.
  EXPECT_EQ(k(2.5), 0.0);
  EXPECT_EQ(knotter_message([&] { double v; k(2.0, 0.0, 0.0, 0, &v); }), "Knotter::get_dwgts: invalid order spline");
}

TEST(KnotterEvaluation, OrderOneDerivativeIsTheDifferenceOfTheWindow) {
  const double d[5] = {1, 4, 9, 16, 25};
  const Knotter<double> k(d, {5}, {KNOTTER::ExtrapMirror}, 1);
  // Although get_dwgt refuses order 1, operator() supplies a slope as the difference of the two
  // samples in the window. On a knot the window lies to the left: at 2.0 the slope is 9 - 4 = 5,
  // not 16 - 9 = 7.
  double dv = 0.0;
  EXPECT_NEAR(k(2.7, 0.0, 0.0, 0, &dv), 9 + 0.7 * 7, 1e-12);
  EXPECT_EQ(dv, 16.0 - 9.0);
  k(2.0, 0.0, 0.0, 0, &dv);
  EXPECT_EQ(dv, 9.0 - 4.0);
}

TEST(KnotterEvaluation, ZeroRuleEvaluatesTheClosedRangeOnly) {
  const std::vector<double> s = smooth_samples(20);
  const Knotter<double> k(s.data(), {20}, {KNOTTER::ExtrapZero}, 3);
  EXPECT_EQ(k(-0.0001), 0.0);
  EXPECT_EQ(k(19.0001), 0.0);
  // The end itself is still evaluated. The cubic window touches index 20 there, which this rule
  // mirrors to 18, so the sample is reproduced and not damped.
  EXPECT_NEAR(k(19.0), s[19], 1e-7);
  EXPECT_NEAR(k(0.0), s[0], 1e-7);
  // The starting 5.0 shows that the derivative is written as zero outside the range and not left
  // untouched.
  double d = 5.0;
  EXPECT_EQ(k(19.5, 0.0, 0.0, 0, &d), 0.0);
  EXPECT_EQ(d, 0.0);
}

TEST(KnotterEvaluation, FarAndShortAndNotANumberPositionsStayInTheArray) {
  // Order 7 needs a window of about eight coefficients, so with two samples the index rule has to
  // fold several times over. A position such as 1e30 does not fit an integer index, so it must be
  // handled before conversion.
  const double d[2] = {3, 5};
  for (ExtrapolationType rule : {KNOTTER::ExtrapConstant, KNOTTER::ExtrapMirror, KNOTTER::ExtrapPeriodic}) {
    const Knotter<double> k(d, {2}, {rule}, 7);
    for (double x : {-1e12, -37.3, 0.5, 41.2, 1e30}) EXPECT_TRUE(std::isfinite(k(x))) << rule << " at " << x;
    EXPECT_EQ(k(std::numeric_limits<double>::quiet_NaN()), 0.0);
  }
}

TEST(KnotterEvaluation, IntegerResultsTruncateTowardZero) {
  const int i[2] = {-2, -3};
  const Knotter<int> ki(i, {2}, {KNOTTER::ExtrapMirror}, 1);
  // -2 + 0.7 * (-1) = -2.7, which loses its fraction and becomes -2; the float version below keeps
  // it. Order 1 is not filtered, so coefficient rounding plays no part.
  EXPECT_EQ(ki(0.7), -2);
  const float f[2] = {-2, -3};
  const Knotter<float> kf(f, {2}, {KNOTTER::ExtrapMirror}, 1);
  EXPECT_FLOAT_EQ(kf(0.7), -2.7f);
}

TEST(KnotterEvaluation, DimensionalityAndDirectionChecks) {
  const std::vector<double> d(16, 1.0);
  const Knotter<double> two(d.data(), {4, 4}, Rules(2, KNOTTER::ExtrapMirror), 3);
  double dv = 0.0;
  EXPECT_EQ(knotter_message([&] { two(1.0, 1.0, 0.5); }), "Knotter::operator(): input has wrong dimensionality");
  // Both the position and the direction are wrong here, and the dimensionality message shows which
  // check runs first. With z at zero, the next call reaches the direction check.
  EXPECT_EQ(knotter_message([&] { two(1.0, 1.0, 0.5, 2, &dv); }), "Knotter::operator(): input has wrong dimensionality");
  EXPECT_EQ(knotter_message([&] { two(1.0, 1.0, 0.0, 2, &dv); }),
            "Knotter::operator(): derivative specified for invalid direction");
  EXPECT_EQ(knotter_message([&] { two(1.0, std::numeric_limits<double>::quiet_NaN()); }), "(nothing raised)");
  const Knotter<double> one(d.data(), {16}, {KNOTTER::ExtrapMirror}, 3);
  // A coordinate in a dimension the data lack must equal zero, and NaN does not. In the
  // two-dimensional case above y is in use, so NaN is accepted there.
  EXPECT_EQ(knotter_message([&] { one(1.0, std::numeric_limits<double>::quiet_NaN()); }),
            "Knotter::operator(): input has wrong dimensionality");
  std::vector<double> partials;
  EXPECT_EQ(knotter_message([&] { two.ValAndDerivs(1.0, 1.0, 0.0, partials); }),
            "Knotter::ValAndDerivs: input has wrong dimensionality");
  const Knotter<double> three(d.data(), {4, 2, 2}, Rules(3, KNOTTER::ExtrapMirror), 3);
  // The data are three-dimensional here, so it is the empty vector that is refused. The caller has
  // to size it for the partials; ValAndDerivs does not grow it.
  EXPECT_EQ(knotter_message([&] { three.ValAndDerivs(1.0, 1.0, 0.0, partials); }),
            "Knotter::ValAndDerivs: input has wrong dimensionality");
  EXPECT_TRUE(partials.empty());
}

// A separable product f(x) g(y) h(z): the interpolant and its partials factor too.
TEST(KnotterEvaluation, ThreeDimensionalValueAndDerivativesAgree) {
  const unsigned int nx = 9, ny = 8, nz = 7;
  std::vector<double> d(nx * ny * nz);
  for (unsigned int z = 0; z < nz; ++z)
    for (unsigned int y = 0; y < ny; ++y)
      for (unsigned int x = 0; x < nx; ++x) d[x + nx * (y + ny * z)] = std::sin(0.5 * x) * std::cos(0.3 * y) + 0.2 * z;
  const Knotter<double> k(d.data(), {nx, ny, nz}, Rules(3, KNOTTER::ExtrapMirror), 3);
  const double x = 3.3, y = 4.6, z = 2.2, h = 1e-5;
  std::vector<double> partials(3);
  const double v = k.ValAndDerivs(x, y, z, partials);
  // The position lies between samples in each dimension. Evaluating the value alone, with one
  // derivative or with all three has to agree almost to the last bit.
  EXPECT_DOUBLE_EQ(v, k(x, y, z));
  const double numeric[3] = {(k(x + h, y, z) - k(x - h, y, z)) / (2 * h), (k(x, y + h, z) - k(x, y - h, z)) / (2 * h),
                             (k(x, y, z + h) - k(x, y, z - h)) / (2 * h)};
  for (unsigned int dir = 0; dir < 3; ++dir) {
    EXPECT_NEAR(partials[dir], numeric[dir], 1e-6) << dir;
    double single = 0.0;
    EXPECT_DOUBLE_EQ(k(x, y, z, dir, &single), v);
    EXPECT_DOUBLE_EQ(single, partials[dir]);
  }
  EXPECT_NEAR(k(4, 5, 3), d[4 + nx * (5 + ny * 3)], 1e-7);
}

TEST(KnotterEvaluation, ThreadsEvaluateOneInterpolatorTogether) {
  const std::vector<double> s = smooth_samples(64);
  // The 64 samples are folded into an 8 by 8 grid. The x positions run up to 199 * 0.037 = 7.363,
  // past the last sample, so the threads use the periodic rule too.
  const Knotter<double> k(s.data(), {8, 8}, Rules(2, KNOTTER::ExtrapPeriodic), 5);
  std::vector<double> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = k(i * 0.037, i * 0.029);
  std::vector<std::vector<double>> got(4, std::vector<double>(200));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes to its own preallocated row, so no lock is needed. The one shared
      // object is k, whose evaluation must not keep scratch state between calls.
      for (int i = 0; i < 200; ++i) got[t][i] = k(i * 0.037, i * 0.029);
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(got[t], expected) << t;
}

}  // namespace
