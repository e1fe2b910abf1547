/*
 * Checks point and vector arithmetic against small hand-computed values, including zero and NaN
 * divisors, coordinates at the edge of the equality tolerance and a vector without length. Where
 * error output matters, a StreamCapture takes over std::cerr during the operation, so both the
 * result and the printed text are compared. EXPECT_DOUBLE_EQ allows for rounding after a square
 * root.
 */
#include "point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>

#include "stream_capture.h"

namespace {

using mesh::Pt;
using mesh::Vec;

TEST(VecDivision, ZeroDivisorReportsAndKeepsTheVector) {
  struct Case {
    double divisor;
    Vec expected;
    bool reported;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both zeros compare equal to 0, so 0.0 and -0.0 are reported; NaN equals nothing, so it divides
  // through silently and turns each component into NaN.
  const Case cases[] = {
      {0.0, Vec(1, 2, 3), true},
      {-0.0, Vec(1, 2, 3), true},
      {2.0, Vec(0.5, 1, 1.5), false},
      {nan, Vec(nan, nan, nan), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.divisor);
    StreamCapture err(std::cerr);
    const Vec v = Vec(1, 2, 3) / c.divisor;
    if (std::isnan(c.expected.X)) {
      EXPECT_TRUE(std::isnan(v.X) && std::isnan(v.Y) && std::isnan(v.Z));
    } else {
      EXPECT_EQ(v.X, c.expected.X);
      EXPECT_EQ(v.Y, c.expected.Y);
      EXPECT_EQ(v.Z, c.expected.Z);
    }
    EXPECT_EQ(err.str(), c.reported ? "division by zero\n" : "");
  }
}

TEST(PtEquality, DifferencesStrictlyBelowOneHundredMillionth) {
  struct Case {
    Pt other;
    bool equal;
  };
  // Each coordinate is held against 1e-8 on its own, and a difference of exactly 1e-8 is already
  // unequal. In the last case three differences of 0.5e-8 add up to 1.5e-8, yet the points are
  // equal.
  const Case cases[] = {
      {Pt(0.5e-8, 0, 0), true},   {Pt(1e-8, 0, 0), false},  {Pt(0, -0.5e-8, 0), true},
      {Pt(0, -1e-8, 0), false},   {Pt(0, 0, 0.99e-8), true}, {Pt(0, 0, 2e-8), false},
      {Pt(0.5e-8, 0.5e-8, 0.5e-8), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.other.X << " " << c.other.Y << " " << c.other.Z);
    EXPECT_EQ(Pt(0, 0, 0) == c.other, c.equal);
    EXPECT_EQ(c.other == Pt(0, 0, 0), c.equal);
  }
}

TEST(VecArithmetic, ProductsSumsAndNorm) {
  const Vec x(1, 0, 0), y(0, 1, 0);
  const Vec z = x * y;
  EXPECT_EQ(z.X, 0);
  EXPECT_EQ(z.Y, 0);
  EXPECT_EQ(z.Z, 1);
  const Vec a(1, 2, 3), b(4, 5, 6);
  const Vec c = a * b;  // (2*6 - 5*3, 3*4 - 6*1, 1*5 - 4*2)
  EXPECT_EQ(c.X, -3);
  EXPECT_EQ(c.Y, 6);
  EXPECT_EQ(c.Z, -3);
  EXPECT_EQ(a | b, 32);
  const Vec s = a + b, d = a - b, m = 2.0 * a, n = a * 2.0;
  EXPECT_EQ(s.Z, 9);
  EXPECT_EQ(d.X, -3);
  EXPECT_EQ(m.Y, 4);
  EXPECT_EQ(n.Z, 6);
  EXPECT_DOUBLE_EQ(Vec(3, 4, 12).norm(), 13);
  Vec acc(1, 1, 1);
  acc += a;
  EXPECT_EQ(acc.Z, 4);
}

TEST(VecNormalize, UnitLengthAndZeroLeftAlone) {
  Vec v(3, 4, 0);
  v.normalize();
  EXPECT_DOUBLE_EQ(v.X, 0.6);
  EXPECT_DOUBLE_EQ(v.Y, 0.8);
  EXPECT_EQ(v.Z, 0);
  StreamCapture err(std::cerr);
  Vec zero;
  zero.normalize();
  EXPECT_EQ(zero.X, 0);
  EXPECT_EQ(zero.Y, 0);
  EXPECT_EQ(zero.Z, 0);
  EXPECT_EQ(err.str(), "");
}

TEST(PtArithmetic, DifferenceTranslationAndScaling) {
  const Vec d = Pt(1, 2, 3) - Pt(4, 6, 8);
  EXPECT_EQ(d.X, -3);
  EXPECT_EQ(d.Y, -4);
  EXPECT_EQ(d.Z, -5);
  const Pt moved = Pt(1, 2, 3) + Vec(1, 1, 1);
  EXPECT_EQ(moved.Z, 4);
  // (2, 4, 6) becomes (3, 5, 7), then (6, 10, 14), then (2, 10/3, 14/3).
  Pt p(2, 4, 6);
  p += Pt(1, 1, 1);
  p *= 2;
  p /= 3;
  EXPECT_EQ(p.X, 2);
  EXPECT_EQ(p.Y, 10.0 / 3);
  EXPECT_EQ(p.Z, 14.0 / 3);
}

}  // namespace
