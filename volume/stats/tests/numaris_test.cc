/*
 * Checks scalar helpers of NUMARIS, such as rounding, index wrapping, byte swapping, number
 * conversion and special functions, along with a few small vector and matrix conversions. Most
 * tests walk a table of inputs and expected results and print the input on failure, so a new case
 * is usually one more entry. The tables favour the edges: halves, int limits, NaN, zero counts and
 * arguments outside a table. Each test builds its own data and depends on no other.
 */
#include "stats/numaris.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

const int kIntMax = std::numeric_limits<int>::max();
const int kIntMin = std::numeric_limits<int>::min();

TEST(Round, HalvesGoAwayFromZero) {
  struct Case {
    float x;
    int expected;
  };
  // This is the largest float under 0.5. Adding 0.5 to it in single precision rounds up to 1, so a
  // rounding built on that sum would return 1 instead of 0.
  const float below_half = std::nextafter(0.5f, 0.0f);
  for (const Case& k : {Case{2.5f, 3}, Case{-2.5f, -3}, Case{0.5f, 1}, Case{-0.5f, -1}, Case{-0.49f, 0},
                        Case{0.0f, 0}, Case{below_half, 0}, Case{1.4999f, 1}}) {
    EXPECT_EQ(NUMARIS::round(k.x), k.expected) << k.x;
    EXPECT_EQ(NUMARIS::round(static_cast<double>(k.x)), k.expected) << k.x;
  }
  EXPECT_EQ(NUMARIS::round(17), 17);
}

TEST(Round, SaturatesBeyondIntAndSendsNanToZero) {
  struct Case {
    double x;
    int expected;
  };
  // 2147483647.4 still rounds to the largest int, but as a float it becomes 2147483648, which no
  // longer fits. The float call below therefore reaches saturation from an entry the double call
  // can round normally.
  for (const Case& k : {Case{1e20, kIntMax}, Case{-1e20, kIntMin}, Case{2147483647.4, kIntMax},
                        Case{-2147483648.4, kIntMin}, Case{std::nan(""), 0},
                        Case{std::numeric_limits<double>::infinity(), kIntMax},
                        Case{-std::numeric_limits<double>::infinity(), kIntMin}}) {
    EXPECT_EQ(NUMARIS::round(k.x), k.expected) << k.x;
    EXPECT_EQ(NUMARIS::round(static_cast<float>(k.x)), k.expected) << k.x;
  }
}

TEST(Round, RoundDoubleTakesHalvesUp) {
  // Halves go towards plus infinity here, so -2.5 gives -2 where round gives -3.
  EXPECT_EQ(NUMARIS::rounddouble(-2.5), -2.0);
  EXPECT_EQ(NUMARIS::rounddouble(2.5), 3.0);
  EXPECT_EQ(NUMARIS::rounddouble(-2.6), -3.0);
}

// One case: index x, the two inclusive ends of the range, and the index expected after wrapping.
struct Clamp {
  int x, x1, x2;
  int expected;
};

class PeriodicClamp : public testing::TestWithParam<Clamp> {};

TEST_P(PeriodicClamp, WrapsIntoTheRangeEitherWayRound) {
  const Clamp c = GetParam();
  EXPECT_EQ(NUMARIS::periodicclamp(c.x, c.x1, c.x2), c.expected);
  // The ends may come in either order, so each case runs a second time with them swapped.
  EXPECT_EQ(NUMARIS::periodicclamp(c.x, c.x2, c.x1), c.expected);
}

// The period is x2 - x1 + 1 because both ends belong to the range. For 2 in 5 to 14 it is 10,
// giving 12. With extreme ends the period no longer fits an int: from the smallest to the largest
// int it is 2^32. In the last case it is 2^31, and 5 - 2^31 = -2147483643.
INSTANTIATE_TEST_SUITE_P(
    Table, PeriodicClamp,
    testing::Values(Clamp{-1, 0, 4, 4}, Clamp{5, 0, 4, 0}, Clamp{12, 0, 4, 2}, Clamp{3, 0, 4, 3},
                    Clamp{2, 5, 14, 12}, Clamp{4, 5, 14, 14}, Clamp{-6, 5, 14, 14}, Clamp{-7, 5, 14, 13},
                    Clamp{15, 5, 14, 5}, Clamp{14, 5, 14, 14}, Clamp{-3, 0, 9, 7}, Clamp{-10, 0, 9, 0},
                    Clamp{6, 2, 5, 2}, Clamp{1, 2, 5, 5}, Clamp{123, 7, 7, 7},
                    // Extreme indices and ranges come back in range.
                    Clamp{kIntMin, 0, 4, 2}, Clamp{kIntMax, 0, 4, 2}, Clamp{kIntMin, -5, kIntMax, 5},
                    Clamp{kIntMax, kIntMin, kIntMax, kIntMax}, Clamp{kIntMin, kIntMin, kIntMax, kIntMin},
                    Clamp{5, kIntMin, -1, -2147483643}));

TEST(Swap, ReversesEachElement) {
  std::uint16_t a2[2] = {0x0102, 0x0304};
  // The first argument counts elements, not bytes. Bytes are reversed within each element and the
  // elements keep their places.
  NUMARIS::Swap_2bytes(2, a2);
  EXPECT_EQ(a2[0], 0x0201);
  EXPECT_EQ(a2[1], 0x0403);

  std::uint32_t a4[1] = {0x01020304u};
  NUMARIS::Swap_4bytes(1, a4);
  EXPECT_EQ(a4[0], 0x04030201u);

  std::uint64_t a8[1] = {0x0102030405060708ull};
  NUMARIS::Swap_8bytes(1, a8);
  EXPECT_EQ(a8[0], 0x0807060504030201ull);

  // This element is written as single bytes, so the check is plain: the value from position 15 - i
  // must end up at position i.
  unsigned char a16[16];
  for (int i = 0; i < 16; ++i) a16[i] = static_cast<unsigned char>(i);
  NUMARIS::Swap_16bytes(1, a16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a16[i], 15 - i);
}

TEST(Swap, NbytesDispatchesAndIgnoresOtherSizes) {
  // 48 bytes divide evenly by 2, 4, 8 and 16. The multiples of 7 stay distinct even after wrapping
  // at 256, so no swap can go unnoticed.
  std::vector<unsigned char> original(48);
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<unsigned char>(i * 7);
  for (int size : {1, 3, 5}) {
    std::vector<unsigned char> data = original;
    NUMARIS::Swap_Nbytes(4, size, data.data());
    EXPECT_EQ(data, original) << size;
  }
  for (int size : {2, 4, 8, 16}) {
    std::vector<unsigned char> data = original;
    const int n = 48 / size;
    NUMARIS::Swap_Nbytes(n, size, data.data());
    EXPECT_NE(data, original) << size;
    // Reversing twice restores the data, which checks the result without writing out the swapped
    // bytes.
    NUMARIS::Swap_Nbytes(n, size, data.data());
    EXPECT_EQ(data, original) << size;
    // Zero and negative counts must leave the buffer alone.
    NUMARIS::Swap_Nbytes(0, size, data.data());
    NUMARIS::Swap_Nbytes(-3, size, data.data());
    EXPECT_EQ(data, original) << size;
  }
}

TEST(SaturatingCast, FloatingToIntegerSaturatesAndTruncates) {
  // The fraction is dropped towards zero, so -1.7 gives -1 and not -2.
  EXPECT_EQ(NUMARIS::saturating_cast<short>(-1.7f), -1);
  EXPECT_EQ(NUMARIS::saturating_cast<short>(1e10f), 32767);
  EXPECT_EQ(NUMARIS::saturating_cast<short>(-1e10f), -32768);
  EXPECT_EQ(NUMARIS::saturating_cast<short>(std::nanf("")), 0);
  // The expected 127 is the upper limit of a signed char, so this line relies on plain char being
  // signed.
  EXPECT_EQ(NUMARIS::saturating_cast<char>(300.0), 127);
  EXPECT_EQ(NUMARIS::saturating_cast<int>(2147483647.9), kIntMax);
  EXPECT_EQ(NUMARIS::saturating_cast<int>(-2147483648.9), kIntMin);
  EXPECT_EQ(NUMARIS::saturating_cast<float>(2.5), 2.5f);
  EXPECT_EQ(NUMARIS::saturating_cast<double>(static_cast<short>(-4)), -4.0);
}

TEST(Mat44, RoundTripGivesTheFloatRoundedMatrix) {
  NEWMAT::Matrix m(4, 4);
  // Most of these values have no exact float form, so the trip through mat44 visibly rounds them.
  // The checks expect exactly that rounding and no further loss.
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) m(i, j) = 0.1 * i + 1.0 / (3.0 * j);
  const mat44 r = NUMARIS::newmat_to_mat44(m);
  // mat44 counts from 0 and NEWMAT from 1, so m[1][2] is element (2, 3).
  EXPECT_EQ(r.m[1][2], static_cast<float>(m(2, 3)));
  const NEWMAT::Matrix back = NUMARIS::mat44_to_newmat(r);
  ASSERT_EQ(back.Nrows(), 4);
  ASSERT_EQ(back.Ncols(), 4);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(back(i, j), static_cast<double>(static_cast<float>(m(i, j))));

  const mat44 same = NUMARIS::NewmatToMat44(m);
  // Both spellings of the conversion must agree bit for bit.
  EXPECT_EQ(std::memcmp(&same, &r, sizeof(mat44)), 0);
  EXPECT_EQ(NUMARIS::Mat44ToNewmat(r)(4, 1), back(4, 1));
}

TEST(Mat44, LargerMatrixGivesItsUpperLeftBlockSmallerOneRaises) {
  NEWMAT::Matrix big(5, 5);
  // Each value spells its own row and column, such as 44 for row 4, column 4, so a shifted or
  // transposed block would show.
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= 5; ++j) big(i, j) = 10 * i + j;
  const mat44 r = NUMARIS::newmat_to_mat44(big);
  EXPECT_EQ(r.m[0][0], 11.0f);
  EXPECT_EQ(r.m[3][3], 44.0f);

  // The fourth row is missing, so reading it trips the index check of NEWMAT.
  const NEWMAT::Matrix small(3, 4);
  EXPECT_THROW(NUMARIS::newmat_to_mat44(small), NEWMAT::IndexException);
}

TEST(NextPow2, PowersOfTwoInSinglePrecision) {
  const std::pair<int, int> cases[] = {{1, 1}, {5, 8}, {0, 0}, {3, 4}, {1025, 2048}, {-4, 0}};
  for (const auto& [n, expected] : cases) EXPECT_EQ(NUMARIS::nextpow2(n), expected) << n;
  // Exact powers must map to themselves. A logarithm rounded slightly upwards would double them,
  // so each power that fits an int is tried.
  for (int p = 0; p <= 30; ++p) EXPECT_EQ(NUMARIS::nextpow2(1 << p), 1 << p) << p;
  // Beyond the int range the result saturates instead of overflowing.
  EXPECT_EQ(NUMARIS::nextpow2(std::numeric_limits<int>::max()), std::numeric_limits<int>::max());
}

TEST(Sinc, ExactAtZeroAndSmoothAcrossTheBranch) {
  EXPECT_EQ(NUMARIS::Sinc(0.0), 1.0);
  EXPECT_EQ(NUMARIS::Sinc(0.0f), 1.0f);
  EXPECT_NEAR(NUMARIS::Sinc(1.0), 0.0, 1e-15);
  // The argument is scaled by pi: at 0.5 the value is sin(pi / 2) / (pi / 2) = 2 / pi, and at 1 it
  // is 0.
  EXPECT_NEAR(NUMARIS::Sinc(0.5f), 2.0f / 3.14159265f, 1e-6);
  // These two arguments lie just either side of 1e-9, and the values must meet there without a
  // jump.
  EXPECT_NEAR(NUMARIS::Sinc(0.999e-9), NUMARIS::Sinc(1.001e-9), 1e-15);
}

TEST(Interp1, TableEndsAndMidpoints) {
  NEWMAT::ColumnVector x(3), y(3);
  x << 1 << 2 << 3;
  y << 10 << 20 << 30;
  // Beyond the table the nearest end value holds, so 4 gives 30 and 0 gives 10.
  const std::pair<float, float> cases[] = {{3, 30}, {4, 30}, {1, 10}, {0, 10}, {1.5f, 15}, {2.5f, 25}};
  for (const auto& [xi, expected] : cases) EXPECT_FLOAT_EQ(NUMARIS::interp1(x, y, xi), expected) << xi;
  // All positions are equal, so interpolating between them would divide by zero. At or above the
  // position the last value is expected, below it the first.
  NEWMAT::ColumnVector flat(3);
  flat = 2;
  EXPECT_FLOAT_EQ(NUMARIS::interp1(flat, y, 2), 30);
  EXPECT_FLOAT_EQ(NUMARIS::interp1(flat, y, 5), 30);
  EXPECT_FLOAT_EQ(NUMARIS::interp1(flat, y, 1), 10);
}

TEST(Csevl, ZeroTermsGiveZero) {
  NEWMAT::ColumnVector cs(2);
  cs << 2 << 1;
  EXPECT_EQ(NUMARIS::csevl(0.3f, cs, 0), 0.0f);
  // 0.5*c1 + c2*T1(x): the series with two terms.
  EXPECT_FLOAT_EQ(NUMARIS::csevl(0.3f, cs, 2), 1.0f + 0.3f);
}

TEST(Digamma, KnownValues) {
  // The entries for 1 and 2 differ by 1, and those for 0.5 and 1.5 by 2, as digamma(x + 1) =
  // digamma(x) + 1 / x requires.
  const std::pair<float, float> cases[] = {{1, -0.5772157f}, {0.5f, -1.9635100f}, {2, 0.4227843f}, {10, 2.2517526f},
                                           {1.5f, 0.0364899740f}, {3.7f, 1.1671535f}};
  for (const auto& [x, expected] : cases) EXPECT_NEAR(NUMARIS::digamma(x), expected, 2e-6f) << x;
}

TEST(NumberText, PaddingSizeAndNumbers) {
  // The width includes the minus sign, and the zeros go between the sign and the digits. Longer
  // numbers are not cut, and a width of 0 or -1 adds no padding.
  EXPECT_EQ(NUMARIS::num2str(-7, 3), "-07");
  EXPECT_EQ(NUMARIS::num2str(7, 3), "007");
  EXPECT_EQ(NUMARIS::num2str(-42, 5), "-0042");
  EXPECT_EQ(NUMARIS::num2str(1234, 2), "1234");
  EXPECT_EQ(NUMARIS::num2str(7, 0), "7");
  EXPECT_EQ(NUMARIS::num2str(4000000000UL, -1), "4000000000");
  EXPECT_EQ(NUMARIS::size(NEWMAT::Matrix(3, 4)), "3*4");
  // The whole text must be used up by the number. A leading blank is accepted, while a trailing
  // blank or an empty text is not. Exponents and hexadecimal count as numbers.
  const std::pair<const char*, bool> numbers[] = {{"", false}, {" 1", true},  {"1 ", false},
                                                  {"abc", false}, {"1e3", true}, {"0x10", true}};
  for (const auto& [text, expected] : numbers) EXPECT_EQ(NUMARIS::isNumber(text), expected) << "'" << text << "'";
  EXPECT_EQ(NUMARIS::seq(0).Nrows(), 0);
  const NEWMAT::ColumnVector s = NUMARIS::seq(3);
  EXPECT_EQ(s(3), 3);
  // The sum of squares is returned without a root: 1 + 4 + 9 = 14.
  EXPECT_DOUBLE_EQ(NUMARIS::norm2sq(1.0, 2.0, 3.0), 14.0);
  EXPECT_FLOAT_EQ(NUMARIS::norm2sq(1.0f, 2.0f, 2.0f), 9.0f);
}

}  // namespace
