/*
 * Runs NUMARIS matrix routines on small inputs and compares the results with hand-worked values,
 * with identities such as a square root times itself, or with a second routine. Expected matrices
 * are built by mat and vec and go to expect_near with a tolerance, which is 0 where the numbers
 * should come out exactly. Failure cases run inside base_exception_text, and the text it returns
 * is searched for the message. Where a routine also prints, a GoogleTest capture is started before
 * the call and read after it. The tests share helpers but no changing state, so their order does
 * not matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "matrix_test_helpers.h"
#include "stats/numaris.h"

using testing::HasSubstr;

namespace {

// A rows x columns matrix from its elements row by row.
NEWMAT::Matrix mat(int rows, int columns, std::initializer_list<double> values) {
  // The list must hold at least rows * columns values, since the iterator is advanced without a
  // check against its end. Indices start at 1, as NEWMAT elements do.
  NEWMAT::Matrix m(rows, columns);
  auto it = values.begin();
  for (int i = 1; i <= rows; ++i)
    for (int j = 1; j <= columns; ++j) m(i, j) = *it++;
  return m;
}

NEWMAT::Matrix identity(int n) { return NEWMAT::IdentityMatrix(n); }

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Statistics ------------------------------------------------------------------------

TEST(MatrixStats, AlongColumnsOrRows) {
  const NEWMAT::Matrix a = mat(2, 3, {1, 2, 3, 3, 4, 5});
  expect_near(NUMARIS::mean(a, 1), mat(1, 3, {2, 3, 4}), 1e-15);
  expect_near(NUMARIS::mean(a, 2), mat(2, 1, {2, 4}), 1e-15);
  expect_near(NUMARIS::sum(a, 2), mat(2, 1, {6, 12}), 0);
  // With no rows there is nothing to average, and the result is a row of zeros instead of the NaN
  // that 0/0 would give.
  expect_near(NUMARIS::mean(NEWMAT::Matrix(0, 2), 1), mat(1, 2, {0, 0}), 0);
  expect_near(NUMARIS::remmean(a, 2), mat(2, 3, {-1, 0, 1, -1, 0, 1}), 1e-15);

  // The divisor is n - 1: around the mean 2.5 the squares add up to 5, and 5 / 3 is expected.
  expect_near(NUMARIS::var(vec({1, 2, 3, 4}), 1), mat(1, 1, {5.0 / 3.0}), 1e-15);
  // A single row would make the divisor n - 1 zero, so its variance is defined as 0 in each
  // column.
  expect_near(NUMARIS::var(a.Row(1), 1), mat(1, 3, {0, 0, 0}), 0);
  expect_near(NUMARIS::stdev(a, 2), mat(2, 1, {1, 1}), 1e-15);

  NEWMAT::Matrix demeaned, means;
  NUMARIS::remmean(a, demeaned, means, 1);
  expect_near(means, mat(1, 3, {2, 3, 4}), 1e-15);
  expect_near(demeaned, mat(2, 3, {-1, -1, -1, 1, 1, 1}), 1e-15);
}

TEST(MatrixStats, CovarianceAndCorrelation) {
  const NEWMAT::Matrix a = mat(4, 2, {1, 2, 2, 1, 3, 7, 6, 2});
  const NEWMAT::SymmetricMatrix population = NUMARIS::cov(a, 1), sample = NUMARIS::cov(a, 0);
  // Mode 1 divides by n = 4 and mode 0 by n - 1 = 3, so multiplying each back by its divisor must
  // give the same sums of products.
  expect_near(NEWMAT::Matrix(population * 4.0), NEWMAT::Matrix(sample * 3.0), 1e-12);
  EXPECT_NEAR(sample(1, 1), NUMARIS::var(a, 1)(1, 1), 1e-12);
  const NEWMAT::SymmetricMatrix r = NUMARIS::corrcoef(a, 1);
  // The divisor cancels between covariance and the two deviations, so both modes must give the
  // same correlations.
  expect_near(r, NUMARIS::corrcoef(a, 0), 1e-12);
  EXPECT_NEAR(r(1, 1), 1.0, 1e-12);
  EXPECT_NEAR(r(1, 2), sample(1, 2) / std::sqrt(sample(1, 1) * sample(2, 2)), 1e-12);
}

TEST(MatrixStats, ExtremesKeepTheFirstOfEqualValues) {
  NEWMAT::ColumnVector index;
  // A single row is searched along its length, not column by column. The 7 stands at positions 2
  // and 3, and the 1-based index reports the first.
  expect_near(NUMARIS::max(mat(1, 4, {3, 7, 7, 1}), index), mat(1, 1, {7}), 0);
  expect_near(index, vec({2}), 0);
  // With several rows the search runs down each column. Column 1 is 1, 5, 5 with its maximum first
  // met in row 2, and column 2 is 9, 2, 9 with its maximum in row 1.
  expect_near(NUMARIS::max(mat(3, 2, {1, 9, 5, 2, 5, 9}), index), mat(1, 2, {5, 9}), 0);
  expect_near(index, vec({2, 1}), 0);
  // In both minimum checks the NaN comes after a number and must not displace it.
  expect_near(NUMARIS::min(mat(1, 4, {3, -1, 7, kNaN})), mat(1, 1, {-1}), 0);
  expect_near(NUMARIS::min(mat(2, 4, {3, 1, 7, 0, 2, 5, kNaN, 0})), mat(1, 4, {2, 1, 7, 0}), 0);
}

TEST(MatrixStats, PercentilesRunThroughTheBinMidpoints) {
  const NEWMAT::ColumnVector v = vec({4, 1, 3, 2});
  struct Case {
    float p, expected;
  };
  // The sorted values 1, 2, 3, 4 sit at the percentiles 12.5, 37.5, 62.5 and 87.5, with straight
  // lines between them. So 25 lies halfway from 12.5 to 37.5 and gives 1.5. Below the first
  // midpoint or above the last one the end value holds, also for -10 and 150.
  for (const Case& c : {Case{50, 2.5f}, Case{12.5f, 1}, Case{0, 1}, Case{5, 1}, Case{95, 4}, Case{100, 4},
                        Case{25, 1.5f}, Case{-10, 1}, Case{150, 4}})
    EXPECT_FLOAT_EQ(NUMARIS::percentile(v, c.p), c.expected) << c.p;
  EXPECT_EQ(NUMARIS::quantile(v, 2), NUMARIS::percentile(v, 50));
  // A quantile number counts quarters, so 4 is the maximum. A number outside that scale, such as
  // 7, falls back to the minimum.
  EXPECT_EQ(NUMARIS::quantile(v, 7), 1.0f);
  EXPECT_EQ(NUMARIS::quantile(v, 4), 4.0f);

  NEWMAT::Matrix two = v;
  // The operator appends a column, giving a 4 x 2 matrix whose columns are evaluated separately.
  two |= vec({10, 20, 30, 40});
  expect_near(NUMARIS::percentile(two, 50), mat(1, 2, {2.5, 25}), 1e-6);
  expect_near(NUMARIS::quantile(two, 1), mat(1, 2, {1.5, 15}), 1e-6);
}

// ---- Spectra ---------------------------------------------------------------------------

TEST(Spectra, AutocorrelationNormalisation) {
  NEWMAT::ColumnVector x(8);
  x << 1 << -2 << 3 << 0 << -1 << 2 << -4 << 1;  // mean 0
  // The squares of x add up to 36 and the variance divides by 7, so lag 0 divided by 7 * variance
  // is exactly 1.
  const double variance = NUMARIS::var(x, 1)(1, 1);
  // Lag k products, linear or wrapped around the column's end.
  const auto lag = [&x](int k, bool circular) {
    double s = 0;
    // The index wraps within 1 to 8: for i = 7 and k = 2 it is 8 % 8 + 1 = 1. Without wrap-around,
    // pairs that pass the end are left out.
    for (int i = 1; i <= 8; ++i)
      if (i + k <= 8 || circular) s += x(i) * x((i + k - 1) % 8 + 1);
    return s;
  };

  // Row j (lag j - 1) is divided by (8 - j) times the variance, which makes lag 0
  // of a zero-mean column 1; the last row has nothing left to divide by.
  const NEWMAT::Matrix full = NUMARIS::xcorr(x);
  // Called without lengths, xcorr returns one row per lag and does not pad, so the expected
  // products are the circular ones.
  ASSERT_EQ(full.Nrows(), 8);
  EXPECT_NEAR(full(1, 1), 1.0, 1e-6);
  EXPECT_NEAR(full(3, 1), lag(2, true) / (5 * variance), 1e-6);
  EXPECT_NEAR(full(8, 1), lag(7, true), 1e-9);

  // Padding removes the wrap-around; a shorter result divides its last row too.
  NEWMAT::Matrix r;
  // Three lags are asked for, computed at length 16. The 8 added zeros are more than the largest
  // lag of 2, so no product reaches round to the start of the column. Row 3 is divided by 8 - 3 =
  // 5, although it is the last row of this result.
  NUMARIS::xcorr(x, r, 3, 16);
  ASSERT_EQ(r.Nrows(), 3);
  EXPECT_NEAR(r(2, 1), lag(1, false) / (6 * variance), 1e-6);
  EXPECT_NEAR(r(3, 1), lag(2, false) / (5 * variance), 1e-6);

  // For 8 rows, 9 asks for too many lags, 4 is a length shorter than the data, and -1 is below the
  // smallest lag count.
  for (const auto& [L, Z] : {std::pair<int, int>{9, 0}, {0, 4}, {-1, 0}}) {
    EXPECT_THAT(base_exception_text([&] { NUMARIS::xcorr(x, L, Z); }),
                HasSubstr("NUMARIS::xcorr: need 1 <= L <= rows <= Z"))
        << L << "," << Z;
  }
  EXPECT_THAT(base_exception_text([] { NUMARIS::xcorr(NEWMAT::Matrix(0, 2)); }), HasSubstr("NUMARIS::xcorr"));
}

TEST(Spectra, PowerSpectrumDropsTheZeroFrequency) {
  NEWMAT::Matrix a(8, 2);
  // Column 1 makes 3 full cycles in 8 samples and column 2 makes 1 on top of a constant. Whole
  // cycles keep the power in a single frequency.
  for (int k = 0; k < 8; ++k) {
    a(k + 1, 1) = std::cos(2 * M_PI * 3 * k / 8.0);
    a(k + 1, 2) = 1.0 + std::cos(2 * M_PI * k / 8.0);
  }
  NEWMAT::Matrix s;
  NUMARIS::powerspectrum(a, s, false);
  // Of the frequencies 0 to 4 the first is dropped, leaving 4 rows in which row f holds frequency
  // f. The peaks are therefore expected in rows 3 and 1.
  ASSERT_EQ(s.Nrows(), 4);
  ASSERT_EQ(s.Ncols(), 2);
  NEWMAT::ColumnVector index;
  NUMARIS::max(s, index);
  expect_near(index, vec({3, 1}), 0);
  EXPECT_NEAR(s(2, 2), 0.0, 1e-12);  // the constant went with the zero frequency

  NEWMAT::Matrix logs;
  NUMARIS::powerspectrum(a, logs, true);
  // The peak is compared because other rows of this column hold almost no power, and their
  // logarithms would be mostly rounding noise.
  EXPECT_NEAR(logs(3, 1), std::log(s(3, 1)), 1e-12);
}

// ---- Element-wise ----------------------------------------------------------------------

TEST(ElementWise, ComparisonsCoverTheOverlap) {
  const NEWMAT::Matrix a = mat(2, 3, {1, 2, 3, kNaN, 5, 6});
  const NEWMAT::Matrix b = mat(3, 2, {1, 3, 2, 5, 9, 9});
  // Only the 2 x 2 part that both matrices have is compared: 1, 2, NaN, 5 against 1, 3, 2, 5. The
  // NaN gives 0 in each comparison except neq, where it gives 1.
  expect_near(NUMARIS::eq(a, b), mat(2, 2, {1, 0, 0, 1}), 0);
  expect_near(NUMARIS::neq(a, b), mat(2, 2, {0, 1, 1, 0}), 0);
  expect_near(NUMARIS::lt(a, b), mat(2, 2, {0, 1, 0, 0}), 0);
  expect_near(NUMARIS::gt(a, b), mat(2, 2, {0, 0, 0, 0}), 0);
  expect_near(NUMARIS::leqt(a, b), mat(2, 2, {1, 1, 0, 1}), 0);
  expect_near(NUMARIS::geqt(a, b), mat(2, 2, {1, 0, 0, 1}), 0);
  expect_near(NUMARIS::geqt(a, 3.0f), mat(2, 3, {0, 0, 1, 0, 1, 1}), 0);
}

TEST(ElementWise, FunctionsOfEachElement) {
  // Two elements are negative because log and sqrt work on the magnitude: -e has logarithm 1 and
  // -4 has root 2. The exp and tanh checks below keep the sign.
  const NEWMAT::Matrix a = mat(1, 3, {-M_E, -4, 0.5});
  expect_near(NUMARIS::log(a), mat(1, 3, {1, std::log(4.0), std::log(0.5)}), 1e-15);
  expect_near(NUMARIS::sqrt(a), mat(1, 3, {std::sqrt(M_E), 2, std::sqrt(0.5)}), 1e-15);
  expect_near(NUMARIS::abs(a), mat(1, 3, {M_E, 4, 0.5}), 0);
  expect_near(NUMARIS::pow(a, 2), mat(1, 3, {M_E * M_E, 16, 0.25}), 1e-14);
  expect_near(NUMARIS::exp(a), mat(1, 3, {std::exp(-M_E), std::exp(-4.0), std::exp(0.5)}), 1e-15);
  expect_near(NUMARIS::tanh(a), mat(1, 3, {std::tanh(-M_E), std::tanh(-4.0), std::tanh(0.5)}), 1e-15);

  // SD divides element by element, and a zero divisor gives 0 instead of infinity, as for 5 / 0
  // here.
  expect_near(NUMARIS::SD(mat(1, 3, {6, 5, 1}), mat(1, 3, {3, 0, -4})), mat(1, 3, {2, 0, -0.25}), 0);
  // The message is both printed and raised. The exception has to be caught before the capture is
  // read, since GoogleTest allows one stderr capture at a time and an open one would break the
  // next.
  testing::internal::CaptureStderr();
  const std::string text = base_exception_text([] { NUMARIS::SD(NEWMAT::Matrix(1, 2), NEWMAT::Matrix(2, 1)); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "NUMARIS::SD - matrices are of different dimensions\n");
  EXPECT_THAT(text, HasSubstr("NUMARIS::SD - matrices are of different dimensions"));
}

TEST(ElementWise, ModuloIntoTheOpenInterval) {
  // Results belong in 0 <= r < 360, so -90 becomes 270, and 720 and -720 become 0. Adding 360 to
  // -1e-20 rounds to 360 itself, which is outside the range, hence the expected 0.
  NEWMAT::Matrix a = mat(1, 10, {-90, 370, 725, 45, 720, 0, kNaN, -1e-20, -720, 359.5});
  NUMARIS::element_mod_n(a, 360);
  const double expected[] = {270, 10, 5, 45, 0, 0, kNaN, 0, 0, 359.5};
  for (int j = 1; j <= 10; ++j) {
    // NaN equals nothing, itself included, so it needs its own check in place of a tolerance.
    if (std::isnan(expected[j - 1])) {
      EXPECT_TRUE(std::isnan(a(1, j)));
    } else {
      EXPECT_NEAR(a(1, j), expected[j - 1], 1e-12) << j;
    }
  }
  NEWMAT::Matrix infinite = mat(1, 1, {std::numeric_limits<double>::infinity()});
  NUMARIS::element_mod_n(infinite, 360);  // ends
  // NaN has to be refused as well, and a plain n <= 0 test would let it through.
  for (double n : {0.0, -5.0, kNaN}) {
    NEWMAT::Matrix b = mat(1, 1, {7});
    EXPECT_THAT(base_exception_text([&] { NUMARIS::element_mod_n(b, n); }),
                HasSubstr("element_mod_n: n must be positive"))
        << n;
  }
}

// ---- Shapes ----------------------------------------------------------------------------

TEST(Shapes, ConstructionTilingAndFlips) {
  // One argument gives a square matrix, and so does a negative column count. A count of 0 is taken
  // literally and gives no columns.
  EXPECT_EQ(NUMARIS::zeros(3).Ncols(), 3);
  EXPECT_EQ(NUMARIS::zeros(3, -1).Ncols(), 3);
  EXPECT_EQ(NUMARIS::zeros(2, 0).Ncols(), 0);
  expect_near(NUMARIS::ones(1, 2), mat(1, 2, {1, 1}), 0);

  const NEWMAT::Matrix a = mat(2, 3, {1, 3, 5, 2, 4, 6});
  const NEWMAT::Matrix tiled = NUMARIS::repmat(a, 2, 3);
  ASSERT_EQ(tiled.Nrows(), 4);
  ASSERT_EQ(tiled.Ncols(), 9);
  // Element (4, 9) is the last of the last tile and must be a(2, 3) = 6. Element (3, 4) opens the
  // tile in the second row and second column and must be a(1, 1) = 1.
  EXPECT_EQ(tiled(4, 9), 6.0);
  EXPECT_EQ(tiled(3, 4), 1.0);
  // Repeat counts of 0 act like 1 and return the matrix unchanged.
  expect_near(NUMARIS::repmat(a, 0, 0), a, 0);
  expect_near(NUMARIS::fliplr(a), mat(2, 3, {5, 3, 1, 6, 4, 2}), 0);
  expect_near(NUMARIS::flipud(a), mat(2, 3, {2, 4, 6, 1, 3, 5}), 0);

  NEWMAT::Matrix grown = a;
  EXPECT_EQ(NUMARIS::addrow(grown, 3), 0);
  expect_near(grown, mat(3, 3, {1, 3, 5, 2, 4, 6, 0, 0, 0}), 0);
  NEWMAT::Matrix empty;
  // An empty matrix has no width of its own, so the column count passed in decides the shape of
  // the new zero row.
  NUMARIS::addrow(empty, 2);
  expect_near(empty, mat(1, 2, {0, 0}), 0);
}

TEST(Shapes, ReshapeInColumnOrder) {
  const NEWMAT::Matrix a = mat(2, 3, {1, 3, 5, 2, 4, 6});
  // Elements are read and written down the columns. Read that way a is 1 to 6, so the 3 x 2 result
  // has the columns 1, 2, 3 and 4, 5, 6.
  expect_near(NUMARIS::reshape(a, 3, 2), mat(3, 2, {1, 4, 2, 5, 3, 6}), 0);
  expect_near(NUMARIS::reshape(a, 1, 6), mat(1, 6, {1, 2, 3, 4, 5, 6}), 0);
  // 4 x 2 needs 8 elements where a has 6. The product of -2 and -3 is 6, so comparing the element
  // counts alone would accept it. Both cases warn and copy a to the result without raising.
  for (const auto& [m, n] : {std::pair<int, int>{4, 2}, {-2, -3}}) {
    NEWMAT::Matrix r;
    testing::internal::CaptureStderr();
    NUMARIS::reshape(r, a, m, n);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: cannot reshape 2x3 matrix into " + std::to_string(m) +
                                                          "x" + std::to_string(n) +
                                                          "\n Returning original matrix instead\n");
    expect_near(r, a, 0);
  }
}

TEST(Shapes, DiagonalsDistancesAndConversions) {
  // A single column becomes the diagonal of a square matrix, while other shapes give up their main
  // diagonal as a column. A single row counts as an ordinary matrix, so 7, 8, 9 yields just the 7.
  expect_near(NUMARIS::diag(NEWMAT::Matrix(vec({1, 2}))), mat(2, 2, {1, 0, 0, 2}), 0);
  expect_near(NUMARIS::diag(mat(2, 3, {1, 2, 3, 4, 5, 6})), mat(2, 1, {1, 5}), 0);
  expect_near(NUMARIS::diag(mat(1, 3, {7, 8, 9})), mat(1, 1, {7}), 0);

  // The nines show that the off-diagonal elements are cleared. With a plain array the matrix keeps
  // its 2 x 3 shape and takes min(2, 3) = 2 values, so the array must hold at least that many.
  NEWMAT::Matrix m = mat(2, 3, {9, 9, 9, 9, 9, 9});
  const float values[] = {4, 5};
  EXPECT_EQ(NUMARIS::diag(m, values), 0);
  expect_near(m, mat(2, 3, {4, 0, 0, 0, 5, 0}), 0);
  // With a column vector the matrix is resized to fit it, here from 2 x 3 to 3 x 3.
  EXPECT_EQ(NUMARIS::diag(m, vec({1, 2, 3})), 0);
  expect_near(m, mat(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, 3}), 0);
  NEWMAT::DiagonalMatrix d;
  NUMARIS::diag(d, vec({1, 2, 3}));
  EXPECT_EQ(d(3), 3.0);

  // Each column is a point, here (0, 0) and (3, 4). The expected 5 is the distance itself, not its
  // square.
  const NEWMAT::Matrix points = mat(2, 2, {0, 3, 0, 4});
  expect_near(NUMARIS::dist2(points, points), mat(2, 2, {0, 5, 5, 0}), 1e-15);
  EXPECT_EQ(NUMARIS::norm2(vec({3, 4, 12})), 13.0);
  EXPECT_EQ(NUMARIS::ColumnVector2vector(vec({0.1, 2})), (std::vector<float>{0.1f, 2.0f}));
}

// ---- Linear models ---------------------------------------------------------------------

TEST(LinearModels, PseudoInverseAndRank) {
  const NEWMAT::Matrix a = mat(3, 3, {2, 1, 0, 1, 3, 1, 0, 1, 4});
  expect_near(NUMARIS::pinv(a), NEWMAT::Matrix(a.i()), 1e-12);
  EXPECT_EQ(NUMARIS::rank(a), 3);
  // A singular value of zero has to stay zero, since inverting it would give infinity. This matrix
  // is therefore its own pseudo-inverse and has rank 1.
  const NEWMAT::Matrix singular = mat(2, 2, {1, 0, 0, 0});
  expect_near(NUMARIS::pinv(singular), singular, 1e-15);
  EXPECT_EQ(NUMARIS::rank(singular), 1);
  const NEWMAT::Matrix wide(2, 3);
  EXPECT_THAT(base_exception_text([&] { NUMARIS::pinv(wide); }), HasSubstr("Want no. Rows >= no. Cols"));
  EXPECT_THAT(base_exception_text([&] { NUMARIS::rank(wide); }), HasSubstr("Want no. Rows >= no. Cols"));
}

// Builds a constant, a ramp and a sine as the three columns of a design. They are linearly
// independent for the 20 rows used here, which leaves 20 - 3 = 17 degrees of freedom.
NEWMAT::Matrix design(int rows) {
  NEWMAT::Matrix x(rows, 3);
  for (int t = 1; t <= rows; ++t) {
    x(t, 1) = 1.0;
    x(t, 2) = t;
    x(t, 3) = std::sin(0.7 * t);
  }
  return x;
}

TEST(LinearModels, OrdinaryLeastSquares) {
  const NEWMAT::Matrix x = design(20);
  EXPECT_NEAR(NUMARIS::ols_dof(x), 17.0f, 1e-4);
  NEWMAT::Matrix beta = mat(3, 2, {1, -2, 0.5, 0.25, 3, 4});
  // The data are an exact combination of the design columns, so the fit has no residual: the
  // contrasts of beta come back and the variances vanish.
  const NEWMAT::Matrix y = x * beta;
  // The first contrast picks the ramp and the second subtracts the sine from the constant. For
  // data column 1 that gives 0.5 and 1 - 3 = -2.
  const NEWMAT::Matrix contrasts = mat(2, 3, {0, 1, 0, 1, 0, -1});
  NEWMAT::Matrix cope, varcope;
  NUMARIS::ols(y, x, contrasts, cope, varcope);
  expect_near(cope, contrasts * beta, 1e-9);
  ASSERT_EQ(varcope.Nrows(), 2);
  ASSERT_EQ(varcope.Ncols(), 2);
  expect_near(varcope, NUMARIS::zeros(2, 2), 1e-15);

  // Noise shows up in the variances.
  NEWMAT::Matrix noisy = y;
  // The added pattern 0, 1, -1 goes into data column 1 alone. The variance of column 2 must stay
  // at zero, which shows that columns are not mixed.
  for (int t = 1; t <= 20; ++t) noisy(t, 1) += (t % 3) - 1.0;
  NUMARIS::ols(noisy, x, contrasts, cope, varcope);
  EXPECT_GT(varcope(1, 1), 0.0);
  EXPECT_NEAR(varcope(1, 2), 0.0, 1e-15);

  struct Case {
    NEWMAT::Matrix data, contrasts;
    std::string message;
  };
  for (const Case& c :
       {Case{NEWMAT::Matrix(y.Rows(1, 19)), contrasts,
             "NUMARIS::ols - data and design have different number of time points"},
        Case{y, NEWMAT::Matrix(2, 2), "NUMARIS::ols - design and contrast matrix have different number of EVs"}}) {
    testing::internal::CaptureStderr();
    const std::string text = base_exception_text([&] { NUMARIS::ols(c.data, x, c.contrasts, cope, varcope); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + "\n");
    EXPECT_THAT(text, HasSubstr(c.message));
  }
}

TEST(LinearModels, DetrendRemovesPolynomialsFromEveryColumn) {
  NEWMAT::Matrix p(12, 2);
  for (int t = 1; t <= 12; ++t) {
    p(t, 1) = 5.0 + 0.5 * t;
    p(t, 2) = -3.0 + 2.0 * t + (t % 2);
  }
  // detrend overwrites its argument, so each order starts from a fresh copy of p.
  NEWMAT::Matrix constant = p;
  NUMARIS::detrend(constant, 0);
  expect_near(NUMARIS::mean(constant, 1), mat(1, 2, {0, 0}), 1e-9);
  // Order 0 takes away the mean and leaves the slope: column 1 has mean 8.25 and starts at 5.5, so
  // about -2.75 remains in its first row.
  EXPECT_GT(std::fabs(constant(1, 1)), 1.0);

  NEWMAT::Matrix linear = p;
  NUMARIS::detrend(linear, 1);
  for (int t = 1; t <= 12; ++t) EXPECT_NEAR(linear(t, 1), 0.0, 1e-5) << t;
  // What is left of the second column has no constant or linear part.
  double level = 0, slope = 0;
  // A least-squares residual is orthogonal to each fitted term, so its plain sum and its sum
  // weighted by t must both vanish. The weights of up to 12 also magnify rounding, hence the wider
  // tolerance for the slope.
  for (int t = 1; t <= 12; ++t) {
    level += linear(t, 2);
    slope += t * linear(t, 2);
  }
  EXPECT_NEAR(level, 0.0, 1e-5);
  EXPECT_NEAR(slope, 0.0, 1e-4);
  EXPECT_GT(std::fabs(linear(1, 2)), 0.1);
}

TEST(LinearModels, VariationalBayes) {
  NEWMAT::Matrix x(15, 5);
  NEWMAT::ColumnVector y(15);
  for (int t = 1; t <= 15; ++t) {
    // The added 1 on the diagonal helps to keep the five cosine columns apart, so the weights 2
    // and -1 used for y can be recovered.
    for (int j = 1; j <= 5; ++j) x(t, j) = std::cos(0.3 * t * j) + (t == j ? 1.0 : 0.0);
    y(t) = 2.0 * x(t, 1) - x(t, 4) + 0.01 * std::sin(3.0 * t);
  }
  NEWMAT::ColumnVector b;
  NEWMAT::SymmetricMatrix s;
  testing::internal::CaptureStdout();
  NUMARIS::glm_vb(x, y, b, s, 3);
  // The progress output is part of what is checked. With 15 points for 5 columns the least-squares
  // start is skipped, and each of the 3 iterations prints its number.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\"Setup\"=Setup\nnevs=5\nntpts=15\n\"no ols\"=no ols\n\"Iterate\"=Iterate\n1,2,3,\n");
  EXPECT_NEAR(b(1), 2.0, 0.05);
  EXPECT_NEAR(b(4), -1.0, 0.05);
  EXPECT_EQ(s.Nrows(), 5);

  testing::internal::CaptureStdout();
  // Zero iterations expose the starting values, which without a least-squares fit are zero weights
  // and an identity covariance.
  NUMARIS::glm_vb(x, y, b, s, 0);
  testing::internal::GetCapturedStdout();
  expect_near(b, NUMARIS::zeros(5, 1), 0);
  expect_near(s, identity(5), 0);

  // Enough time points for the least-squares start.
  NEWMAT::Matrix tall(30, 2);
  NEWMAT::ColumnVector line(30);
  for (int t = 1; t <= 30; ++t) {
    tall(t, 1) = 1.0;
    tall(t, 2) = t;
    line(t) = 4.0 - 0.5 * t + 0.1 * ((t % 3) - 1.0);
  }
  testing::internal::CaptureStdout();
  NUMARIS::glm_vb(tall, line, b, s, 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::Not(HasSubstr("no ols")));
  // Again nothing is iterated, so b must be the least-squares solution, computed here separately
  // through the pseudo-inverse.
  expect_near(b, NEWMAT::Matrix(NUMARIS::pinv(tall) * line), 1e-12);
  EXPECT_GT(s(1, 1), 0.0);

  testing::internal::CaptureStdout();
  EXPECT_THAT(base_exception_text([&] { NUMARIS::glm_vb(x, NEWMAT::ColumnVector(y.Rows(1, 14)), b, s, 3); }),
              HasSubstr("glm_vb: data and design have different number of time points"));
  testing::internal::GetCapturedStdout();
}

TEST(LinearModels, ConjugateGradients) {
  struct Case {
    NEWMAT::Matrix a;
    NEWMAT::ColumnVector start;
    int iterations;
    int status;
    NEWMAT::ColumnVector result;
    std::string err;
  };
  // The second system has determinant 11, giving 1/11 and 7/11. Zero iterations return the start,
  // and so does a start that already solves the system, where a further step would divide zero by
  // zero. The last two matrices give a curvature of -5 and 5e-12 along the first direction, and
  // they stop with status 2 and 1 before x moves.
  const NEWMAT::ColumnVector b = vec({1, 2});
  const std::vector<Case> cases = {
      {identity(2), vec({0, 0}), 10, 0, vec({1, 2}), ""},
      {mat(2, 2, {4, 1, 1, 3}), vec({0, 0}), 10, 0, vec({1.0 / 11, 7.0 / 11}), ""},
      {identity(2), vec({0, 0}), 0, 0, vec({0, 0}), ""},
      {identity(2), vec({1, 2}), 10, 0, vec({1, 2}), ""},
      {-1.0 * identity(2), vec({0, 0}), 10, 2, vec({0, 0}),
       "ERROR:: Conj Grad - negative eigenvector found (matrix must be symmetric and positive-definite)\n"
       "Aborting ... \n"},
      {mat(2, 2, {1e-12, 0, 0, 1e-12}), vec({0, 0}), 10, 1, vec({0, 0}),
       "WARNING:: Conj Grad - nearly null eigenvector found (terminating early)\n"},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    // x carries the start in and the solution out, so the constant case is copied first.
    NEWMAT::ColumnVector x = c.start;
    testing::internal::CaptureStderr();
    EXPECT_EQ(NUMARIS::conjgrad(x, c.a, b, c.iterations), c.status) << k;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << k;
    expect_near(x, c.result, 1e-9);
  }
}

// ---- Matrix functions ------------------------------------------------------------------

TEST(MatrixFunctions, ExponentialOverAllDegrees) {
  expect_near(NUMARIS::expm(NUMARIS::zeros(3)), identity(3), 0);
  NEWMAT::DiagonalMatrix d(2);
  d << 1 << 2;
  expect_near(NUMARIS::expm(NEWMAT::Matrix(d)), mat(2, 2, {M_E, 0, 0, M_E * M_E}), 1e-13);
  expect_near(NUMARIS::expm(mat(2, 2, {0, 1, -1, 0})),
              mat(2, 2, {std::cos(1.0), std::sin(1.0), -std::sin(1.0), std::cos(1.0)}), 1e-14);
  // Each Pade degree, through the rotation generator scaled to norms in its range.
  for (double angle : {0.01, 0.2, 0.9, 2.0, 5.0, 9.0}) {
    // The largest row sum and the largest column sum of this matrix both equal the angle, so the
    // angle directly sets the norm.
    const NEWMAT::Matrix r = NUMARIS::expm(mat(2, 2, {0, angle, -angle, 0}));
    expect_near(r, mat(2, 2, {std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle)}), 1e-12);
  }
  for (double scale : {100.0, -50.0}) {
    const NEWMAT::Matrix e = NUMARIS::expm(scale * identity(3));
    // The ratio gives a relative error. An absolute tolerance would be far too strict for exp(100)
    // and would accept nearly anything for exp(-50).
    for (int i = 1; i <= 3; ++i) EXPECT_NEAR(e(i, i) / std::exp(scale), 1.0, 1e-10) << scale;
    EXPECT_EQ(e(1, 2), 0.0);
  }
  // Norms that are not finite end without scaling loops.
  const NEWMAT::Matrix huge = NUMARIS::expm(std::numeric_limits<double>::infinity() * identity(2));
  EXPECT_EQ(huge.Nrows(), 2);
  testing::internal::CaptureStderr();
  // A NaN input may either return or raise a NEWMAT exception, and both pass. The capture keeps
  // any printed message out of the test log.
  try {
    NUMARIS::expm(mat(2, 2, {kNaN, 0, 0, 1}));
  } catch (const NEWMAT::BaseException&) {
  }
  testing::internal::GetCapturedStderr();
}

TEST(MatrixFunctions, SquareRootAndOrthogonalisation) {
  NEWMAT::DiagonalMatrix d(2);
  d << 4 << 9;
  expect_near(NUMARIS::sqrtm(NEWMAT::Matrix(d)), mat(2, 2, {2, 0, 0, 3}), 1e-14);
  const NEWMAT::Matrix spd = mat(2, 2, {5, 2, 2, 2});
  const NEWMAT::Matrix root = NUMARIS::sqrtm(spd);
  // Squaring the root checks it without knowing its elements.
  expect_near(root * root, spd, 1e-12);

  NEWMAT::Matrix q = mat(3, 2, {0.6, 0, 0.8, 0, 0, 1});
  const NEWMAT::Matrix before = q;
  NUMARIS::symm_orth(q);
  // The columns are already orthonormal, as 0.36 + 0.64 = 1, so orthogonalising must leave them
  // where they are.
  expect_near(q, before, 1e-12);
  NEWMAT::Matrix skewed = mat(3, 2, {1, 0.5, 0, 1, 0, 0.2});
  NUMARIS::symm_orth(skewed);
  // The columns start with an inner product of 0.5. Afterwards the product of the transpose with
  // the matrix must be the identity, meaning unit lengths and right angles.
  expect_near(skewed.t() * skewed, identity(2), 1e-12);
}

}  // namespace
