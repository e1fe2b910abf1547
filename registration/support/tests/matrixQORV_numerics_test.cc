/*
 * Checks the numerical routines in namespace qorv: arrays with chosen index ranges, sorting,
 * Fourier transforms, random numbers, singular value decomposition and inverses. The low-level
 * routines take float or double arrays indexed from 1, while the Mat_ routines take matrix
 * records, so the helpers convert both to zero-based Rows in double, where products and
 * comparisons are made. Decomposition and elimination overwrite their input, so the tests keep the
 * original values apart. The random generators carry state from one call to the next, which makes
 * the order of calls part of those tests. Failing calls run in death tests that match the complete
 * error report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "MatrixRecords.h"
#include "matrixQORV.h"

namespace {

using namespace matrix_records;

// The three lines qrkerrorQORV writes, as an anchored pattern.
std::string fatal(const std::string& message) {
  std::string escaped;
  // The messages are matched literally, so regular expression characters need a backslash:
  // "ivector()" becomes "ivector\(\)", where bare parentheses would form an empty group.
  for (char c : message) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) escaped += '\\';
    escaped += c;
  }
  // The anchors make extra text on stderr, before or after the report, fail the match.
  return "^Matrix routines run-time error\\.\\.\\.\n" + escaped +
         "\n\\.\\.\\.now exiting to system\\.\\.\\.\n$";
}

// A one-based float matrix a[1 ... m][1 ... n], released on scope exit.
struct FloatMatrix {
  // The sizes are also the upper index bounds, and the destructor needs them unchanged to release
  // the same range that was allocated.
  int m, n;
  float** a;
  FloatMatrix(int rows, int columns)
      : m(rows), n(columns), a(qorv::matrixQORV(1, rows, 1, columns)) {}
  // The column count comes from the first row, so there must be at least one row and the rows must
  // have equal length. Values are rounded to float here.
  explicit FloatMatrix(const Rows& rows)
      : FloatMatrix(static_cast<int>(rows.size()), static_cast<int>(rows[0].size())) {
    for (int r = 1; r <= m; ++r)
      for (int c = 1; c <= n; ++c) a[r][c] = static_cast<float>(rows[r - 1][c - 1]);
  }
  // The object owns its array; a copied pointer would be released twice.
  FloatMatrix(const FloatMatrix&) = delete;
  FloatMatrix& operator=(const FloatMatrix&) = delete;
  ~FloatMatrix() { qorv::free_matrixQORV(a, 1, m, 1, n); }
};

// A fixed seed makes a failure repeatable. The values lie in [-1, 1), so absolute tolerances suit
// them.
Rows random_rows(int rows, int columns, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Rows out(rows, std::vector<double>(columns));
  for (auto& row : out)
    for (double& x : row) x = uniform(engine);
  return out;
}

// The shape is checked before anything is indexed. A failed ASSERT leaves only this helper; the
// calling test records the failure and goes on.
void expect_near(const Rows& actual, const Rows& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t r = 0; r < actual.size(); ++r) {
    ASSERT_EQ(actual[r].size(), expected[r].size());
    for (std::size_t c = 0; c < actual[r].size(); ++c)
      EXPECT_NEAR(actual[r][c], expected[r][c], tolerance) << "at (" << r << ", " << c << ")";
  }
}

// Needs a non-empty B with as many rows as A has columns. The sums are made in double, which adds
// little error to the float results under test.
Rows product(const Rows& A, const Rows& B) {
  Rows out(A.size(), std::vector<double>(B[0].size(), 0.0));
  for (std::size_t r = 0; r < A.size(); ++r)
    for (std::size_t c = 0; c < B[0].size(); ++c)
      for (std::size_t k = 0; k < B.size(); ++k) out[r][c] += A[r][k] * B[k][c];
  return out;
}

Rows transposed(const Rows& A) {
  Rows out(A[0].size(), std::vector<double>(A.size()));
  for (std::size_t r = 0; r < A.size(); ++r)
    for (std::size_t c = 0; c < A[0].size(); ++c) out[c][r] = A[r][c];
  return out;
}

Rows identity(int n) {
  Rows out(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) out[i][i] = 1.0;
  return out;
}

// Shifts the one-based array to zero-based rows. Widening float to double is exact, so callers can
// also compare for equality.
Rows rows_of(float* const* a, int m, int n) {
  Rows out(m, std::vector<double>(n));
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < n; ++c) out[r][c] = a[r + 1][c + 1];
  return out;
}

// ---------------------------------------------------------------------------
// Index-range arrays, logarithm, sort and minimum.

TEST(numerics_arrays, SmallArraysStartAtZero) {
  double* d = qorv::dvectorQORV(1, 3);
  EXPECT_EQ(std::vector<double>(d + 1, d + 4), std::vector<double>(3, 0.0));
  qorv::free_dvectorQORV(d, 1, 3);
  int32_t* iv = qorv::ivectorQORV(1, 3);
  // The integer array is also usable one place below its first index: range 1 ... 3 gives the four
  // elements 0 ... 3.
  EXPECT_EQ(std::vector<int32_t>(iv, iv + 4), std::vector<int32_t>(4, 0));
  qorv::free_ivectorQORV(iv, 1, 3);
  double** dm = qorv::dmatrixQORV(1, 3, 1, 2);
  for (int r = 1; r <= 3; ++r)
    EXPECT_EQ(std::vector<double>(dm[r] + 1, dm[r] + 3), std::vector<double>(2, 0.0));
  qorv::free_dmatrixQORV(dm, 1, 3, 1, 2);
}

// Writes index + offset at every index of the range, then reads all back:
// overlapping or short storage shows as a wrong value or a sanitizer report.
template <typename T>
void fill_and_check(T* p, int64_t first, int64_t last, int offset) {
  for (int64_t i = first; i <= last; ++i) {
    // New storage has to read as zero before this loop writes to it.
    EXPECT_EQ(p[i], T{0});
    p[i] = static_cast<T>(i + offset);
  }
  // A separate loop is needed: a late write that lands on an early element would go unnoticed if
  // each value were read back at once.
  for (int64_t i = first; i <= last; ++i) EXPECT_EQ(p[i], static_cast<T>(i + offset));
}

// The ranges start at zero, at one and below zero, and three are empty, with the upper bound one
// below the lower. Empty ranges still go through allocation and release.
TEST(numerics_arrays, EveryRangeIsAddressableAndReleasedClean) {
  struct Range { int nl, nh; };
  for (const Range& range : {Range{0, 4}, Range{1, 4}, Range{-2, 2}, Range{-5, -3},
                             Range{3, 2}, Range{-2, -3}, Range{0, -1}}) {
    const int nl = range.nl;
    const int nh = range.nh;
    SCOPED_TRACE(std::to_string(nl) + " ... " + std::to_string(nh));
    double* d = qorv::dvectorQORV(nl, nh);
    fill_and_check(d, nl, nh, 100);
    qorv::free_dvectorQORV(d, nl, nh);
    float* f = qorv::vectorQORV(nl, nh);
    fill_and_check(f, nl, nh, 200);
    qorv::free_vectorQORV(f, nl, nh);
    int32_t* iv = qorv::ivectorQORV(nl, nh);
    // Starts at nl - 1 to cover the extra leading element, so even the empty range 3 ... 2 has
    // index 2 to write.
    fill_and_check(iv, nl - 1, nh, 300);
    qorv::free_ivectorQORV(iv, nl, nh);

    // Rows over the range, columns over the range shifted by one.
    float** m = qorv::matrixQORV(nl, nh, nl + 1, nh + 1);
    double** dm = qorv::dmatrixQORV(nl, nh, nl + 1, nh + 1);
    // All rows of both matrices are filled before the loop below reads them again, so rows that
    // share storage are found. A row has at most 5 columns and the offset grows by 10 per row, so
    // values of different rows can't coincide.
    for (int r = nl; r <= nh; ++r) {
      fill_and_check(m[r], nl + 1, nh + 1, 10 * r);
      fill_and_check(dm[r], nl + 1, nh + 1, 10 * r);
    }
    for (int r = nl; r <= nh; ++r) {
      EXPECT_EQ(m[r][nl + 1], static_cast<float>(nl + 1 + 10 * r));
      EXPECT_EQ(dm[r][nh + 1], static_cast<double>(nh + 1 + 10 * r));
    }
    qorv::free_matrixQORV(m, nl, nh, nl + 1, nh + 1);
    qorv::free_dmatrixQORV(dm, nl, nh, nl + 1, nh + 1);
  }
}

// The comparison is exact on purpose. The quotient for 5 ends in ...3626, while the true logarithm
// is 2.32192809488736234..., so computing it with std::log2 may differ in the last bit.
TEST(numerics_arrays, LogarithmIsTheQuotientOfDecimalLogarithms) {
  EXPECT_EQ(qorv::log2(8.0), 3.0);
  EXPECT_EQ(qorv::log2(1.0), 0.0);
  EXPECT_EQ(qorv::log2(5.0), std::log10(5.0) / std::log10(2.0));
  EXPECT_EQ(qorv::log2(5.0), 2.3219280948873626);
}

// positions[i] tells where values[i] stood in the input: 3, 1, 2 sorts to 1, 2, 3 from positions
// 1, 2, 0. Equal values keep their input order, as the two twos from positions 0 and 2 show.
TEST(numerics_arrays, SortGivesAscendingValuesAndTheirInputPositions) {
  struct Case { std::vector<double> in, values; std::vector<int> positions; };
  const Case cases[] = {
      {{3, 1, 2}, {1, 2, 3}, {1, 2, 0}},
      {{2, 1, 2}, {1, 2, 2}, {1, 0, 2}},
      {{0.05, 0.01, 0.02}, {0.01, 0.02, 0.05}, {1, 2, 0}},
      {{0, -1, 0}, {-1, 0, 0}, {1, 0, 2}},
  };
  for (const Case& c : cases) {
    const std::vector<double> in = c.in;
    const int n = static_cast<int>(in.size());
    std::vector<double> values(n);
    std::vector<int> positions(n);
    qorv::sort(values.data(), positions.data(), in.data(), n);
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(positions, c.positions);
    // The input array must be left as it was.
    EXPECT_EQ(in, c.in);
  }
}

TEST(numerics_arrays, MinimumTakesTheFirstOfEqualValues) {
  const double in[] = {3, 1, 1};
  double minimum = 0.0;
  int position = -1;
  qorv::minimun(&minimum, &position, in, 3);
  EXPECT_EQ(minimum, 1.0);
  EXPECT_EQ(position, 1);
  // With a count of 1 just the leading 3 is looked at, although smaller values follow.
  qorv::minimun(&minimum, &position, in, 1);
  EXPECT_EQ(minimum, 3.0);
  EXPECT_EQ(position, 0);
}

// ---------------------------------------------------------------------------
// Fourier transforms.

struct Complex2 {
  // Real and imaginary parts, both of the transformed input's height and width.
  Matrix re, im;
};

// Builds separate input and output matrices, so the caller's rows stay unchanged. The routines
// take both outputs first, then both inputs.
Complex2 transformed(const Rows& re, const Rows& im, bool inverse) {
  Matrix inRe = make(re);
  Matrix inIm = make(im);
  Complex2 out{make(inRe->height, inRe->width), make(inRe->height, inRe->width)};
  if (inverse)
    qorv::Mat_IFFT2(out.re.get(), out.im.get(), inRe.get(), inIm.get());
  else
    qorv::Mat_FFT2(out.re.get(), out.im.get(), inRe.get(), inIm.get());
  return out;
}

TEST(numerics_fourier, SmallTransformsShowThePositiveExponentAndInvert) {
  // A single one in column 1 turns into exp(+2 pi i v / 4), that is 1, i, -1, -i. A negative
  // exponent would swap the signs of the imaginary row.
  Complex2 row = transformed({{0, 1, 0, 0}}, {{0, 0, 0, 0}}, false);
  expect_near(contents(row.re.get()), {{1, 0, -1, 0}}, 1e-12);
  expect_near(contents(row.im.get()), {{0, 1, 0, -1}}, 1e-12);

  const Rows zeros(2, std::vector<double>(2, 0.0));
  // The four terms are the total 10, the column difference 1 - 2 + 3 - 4 = -2, the row difference
  // 3 - 7 = -4, and 1 - 2 - 3 + 4 = 0. The way back has to divide by 4: (10 - 2 - 4 + 0) / 4 = 1.
  Complex2 forward = transformed({{1, 2}, {3, 4}}, zeros, false);
  expect_near(contents(forward.re.get()), {{10, -2}, {-4, 0}}, 1e-12);
  expect_near(contents(forward.im.get()), zeros, 1e-12);
  Complex2 back = transformed(contents(forward.re.get()), contents(forward.im.get()), true);
  expect_near(contents(back.re.get()), {{1, 2}, {3, 4}}, 1e-12);
  expect_near(contents(back.im.get()), zeros, 1e-12);

  // A 1 x 1 transform is the identity in both directions, with no rounding.
  for (bool inverse : {false, true}) {
    Complex2 single = transformed({{2.5}}, {{-1}}, inverse);
    EXPECT_EQ(contents(single.re.get()), (Rows{{2.5}}));
    EXPECT_EQ(contents(single.im.get()), (Rows{{-1}}));
  }

  // Size 0 is accepted and leaves the data alone. The data begin at index 1, so data[0] is just a
  // filler.
  double data[] = {0, 7, 8};
  qorv::four1(data, 0, 1);
  EXPECT_EQ(data[1], 7);
  EXPECT_EQ(data[2], 8);
}

// Height and width differ, so exchanged dimensions show up. The reference evaluates the defining
// double sum for each output element, with the positive exponent.
TEST(numerics_fourier, RandomMatrixMatchesTheDirectSumAndRoundTrips) {
  const int H = 8;
  const int W = 16;
  const Rows re = random_rows(H, W, 1);
  const Rows im = random_rows(H, W, 2);
  Complex2 F = transformed(re, im, false);
  const double two_pi = 2.0 * std::acos(-1.0);
  Rows directRe(H, std::vector<double>(W));
  Rows directIm(H, std::vector<double>(W));
  for (int u = 0; u < H; ++u)
    for (int v = 0; v < W; ++v) {
      std::complex<double> sum = 0.0;
      for (int x = 0; x < H; ++x)
        for (int y = 0; y < W; ++y)
          sum += std::complex<double>(re[x][y], im[x][y]) *
                 std::polar(1.0, two_pi * (double(u * x) / H + double(v * y) / W));
      directRe[u][v] = sum.real();
      directIm[u][v] = sum.imag();
    }
  // The direct sum adds 128 rounded terms per element, so its tolerance is wider than that of the
  // round trip.
  expect_near(contents(F.re.get()), directRe, 1e-9);
  expect_near(contents(F.im.get()), directIm, 1e-9);

  Complex2 back = transformed(contents(F.re.get()), contents(F.im.get()), true);
  expect_near(contents(back.re.get()), re, 1e-12);
  expect_near(contents(back.im.get()), im, 1e-12);
}

// ---------------------------------------------------------------------------
// Random numbers. The generators keep process-wide state; every test starts
// its sequences with a negative seed.

std::vector<float> draws(int64_t* seed, int count) {
  // The generator advances the seed through the pointer, so the caller's seed has moved on when
  // this returns.
  std::vector<float> out(count);
  for (float& x : out) x = qorv::ran1(seed);
  return out;
}

// Seed 0 gives the same sequence as -1, and the second run from -1 shows that what was drawn in
// between leaves no trace.
TEST(numerics_random, UniformSequenceRestartsFromNonPositiveSeeds) {
  const double expected[] = {0.415999, 0.091965, 0.756410};
  for (int64_t start : {-1, 0, -1}) {
    SCOPED_TRACE(start);
    int64_t seed = start;
    for (double value : expected) EXPECT_NEAR(qorv::ran1(&seed), value, 1e-6);
  }
  int64_t seed = -1;
  double sum = 0.0;
  const int count = 1000000;
  for (int i = 0; i < count; ++i) {
    const float x = qorv::ran1(&seed);
    // Both end points are excluded, which matters to callers that take a logarithm of the value.
    ASSERT_GT(x, 0.0f);
    ASSERT_LT(x, 1.0f);
    sum += x;
  }
  // The mean of a million uniform values has a standard error of about 0.0003, so the bound is
  // nearly seven times that.
  EXPECT_NEAR(sum / count, 0.5, 0.002);
}

TEST(numerics_random, SeedsBeyondTheModulusActAsTheirRemainder) {
  const int64_t modulus = 2147483647;
  // Since 2^31 leaves remainder 1 modulo 2^31 - 1, 2^40 leaves 2^9 = 512, and big acts as 512 +
  // 12345 = 12857.
  const int64_t big = (int64_t{1} << 40) + 12345;
  int64_t seed = -big;
  const std::vector<float> wide = draws(&seed, 200);
  seed = -(big % modulus);
  EXPECT_EQ(wide, draws(&seed, 200));
  for (float x : wide) {
    EXPECT_GT(x, 0.0f);
    EXPECT_LT(x, 1.0f);
  }

  // A large positive seed passed on within a sequence.
  seed = -1;
  // The draw from -1 sets up the generator's stored state, and the positive seed that follows
  // continues from it without a restart. The same two steps are repeated before the second run, so
  // the runs differ only in the seed passed on.
  qorv::ran1(&seed);
  seed = big;
  const std::vector<float> passed = draws(&seed, 200);
  seed = -1;
  qorv::ran1(&seed);
  seed = big % modulus;
  EXPECT_EQ(passed, draws(&seed, 200));

  // The smallest 64-bit value has no positive counterpart, so plain negation would overflow. Just
  // the range of the draws is checked here.
  seed = std::numeric_limits<int64_t>::min();
  for (float x : draws(&seed, 50)) {
    EXPECT_GT(x, 0.0f);
    EXPECT_LT(x, 1.0f);
  }
}

// One call makes two deviates, returns one and stores the other; the next call hands out the
// stored one and leaves the seed as it was.
TEST(numerics_random, NormalDeviatesComeInPairsAndKeepTheirSpare) {
  int64_t seed = -1;
  EXPECT_NEAR(qorv::gasdev(&seed), -0.836854, 1e-5);
  const int64_t after_pair = seed;
  EXPECT_NEAR(qorv::gasdev(&seed), -0.172280, 1e-5);
  EXPECT_EQ(seed, after_pair);

  // A negative seed restarts the uniform generator but keeps a stored spare.
  seed = -1;
  EXPECT_NEAR(qorv::gasdev(&seed), -0.836854, 1e-5);
  seed = -1;
  // The stored deviate comes out first, and the seed stays -1 because no uniform value was drawn.
  // The restart therefore takes effect on the following call.
  EXPECT_NEAR(qorv::gasdev(&seed), -0.172280, 1e-5);
  EXPECT_EQ(seed, -1);
  EXPECT_NEAR(qorv::gasdev(&seed), -0.836854, 1e-5);
  qorv::gasdev(&seed);  // takes the spare

  // An even count uses up whole pairs, so no spare is left for a later test or a repeat in the
  // same process, where the first expected value would otherwise be wrong.
  const int count = 100000;
  double sum = 0.0;
  double squares = 0.0;
  for (int i = 0; i < count; ++i) {
    const double x = qorv::gasdev(&seed);
    sum += x;
    squares += x * x;
  }
  const double mean = sum / count;
  // For 100000 deviates the standard error is about 0.003 for the mean and 0.0045 for the
  // variance, so both bounds leave ample room.
  EXPECT_NEAR(mean, 0.0, 0.02);
  EXPECT_NEAR(squares / count - mean * mean, 1.0, 0.02);
}

// ---------------------------------------------------------------------------
// Decompositions and inverses.

TEST(numerics_svd, HypotenuseAvoidsOverflow) {
  struct Case { float a, b, expected; };
  // Squaring 1e30 gives 1e60, far above the float maximum of about 3.4e38, although the result
  // itself fits. The pair of zeros covers the case where scaling by the larger side would divide
  // by zero.
  for (const Case& c : {Case{3, 4, 5}, Case{0.3f, 0.4f, 0.5f}, Case{0, 0, 0},
                        Case{-4, 3, 5}, Case{1e30f, 1e30f, 1.4142135e30f}}) {
    SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
    EXPECT_FLOAT_EQ(qorv::pythag(c.a, c.b), c.expected);
  }
}

// U diag(w) V^T from the decomposition's one-based arrays.
Rows reconstructed(const FloatMatrix& u, const std::vector<float>& w, const FloatMatrix& v) {
  // The decomposition leaves U in the array that held the input, so u is that array. Column l of U
  // and V belongs to w[l], and w[0] is unused.
  Rows out(u.m, std::vector<double>(u.n, 0.0));
  for (int i = 1; i <= u.m; ++i)
    for (int j = 1; j <= u.n; ++j)
      for (int l = 1; l <= u.n; ++l) out[i - 1][j - 1] += u.a[i][l] * w[l] * v.a[j][l];
  return out;
}

TEST(numerics_svd, DecompositionGivesUnsortedNonNegativeValuesAndFactors) {
  {
    // Singular values can't be negative, so the sign of -2 moves into a factor. The order 1, 2
    // shows that the values are not sorted.
    FloatMatrix a({{1, 0}, {0, -2}});
    FloatMatrix v(2, 2);
    // Three elements for two values, because the routine writes w[1] and w[2].
    std::vector<float> w(3);
    qorv::svdcmpQORV(a.a, 2, 2, w.data(), v.a);
    EXPECT_EQ(std::vector<float>(w.begin() + 1, w.end()), (std::vector<float>{1, 2}));
    expect_near(reconstructed(a, w, v), {{1, 0}, {0, -2}}, 1e-6);
  }
  {
    // This symmetric matrix has eigenvalues 1 and 3, which are also its singular values; the
    // smaller one comes first here.
    FloatMatrix a({{2, 1}, {1, 2}});
    FloatMatrix v(2, 2);
    std::vector<float> w(3);
    qorv::svdcmpQORV(a.a, 2, 2, w.data(), v.a);
    EXPECT_NEAR(w[1], 1.0, 1e-6);
    EXPECT_NEAR(w[2], 3.0, 1e-6);
  }
  // Kept in A because the call overwrites a with U. With more rows than columns, U is 5 x 3 and
  // only its columns are orthonormal, hence the 3 x 3 identity.
  const Rows A = random_rows(5, 3, 3);
  FloatMatrix a(A);
  FloatMatrix v(3, 3);
  std::vector<float> w(4);
  qorv::svdcmpQORV(a.a, 5, 3, w.data(), v.a);
  const Rows U = rows_of(a.a, 5, 3);
  const Rows V = rows_of(v.a, 3, 3);
  expect_near(product(transposed(U), U), identity(3), 1e-5);
  expect_near(product(transposed(V), V), identity(3), 1e-5);
  expect_near(reconstructed(a, w, v), A, 1e-5);
  for (int i = 1; i <= 3; ++i) EXPECT_GE(w[i], 0.0f);
}

// Unlike the plain decomposition, the wrapper puts the largest value first and moves the vectors,
// stored as columns, along with it.
TEST(numerics_svd, EigenWrapperSortsValuesAndGivesUnitVectors) {
  Matrix A = make({{2, 1}, {1, 2}});
  Matrix vectors = make(2, 2);
  float values[2] = {};
  qorv::Mat_Calculate_EigenVectors_EigenValues(A.get(), values, vectors.get(), 0);
  EXPECT_NEAR(values[0], 3.0, 1e-6);
  EXPECT_NEAR(values[1], 1.0, 1e-6);
  const double h = std::sqrt(0.5);
  const Rows v = contents(vectors.get());
  // An eigenvector may come out with either sign. The magnitudes are compared first, and the
  // products below then check that the two components agree or differ in sign.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(std::fabs(v[r][c]), h, 1e-6);
  EXPECT_GT(v[0][0] * v[1][0], 0.0);  // along (1, 1)
  EXPECT_LT(v[0][1] * v[1][1], 0.0);  // along (1, -1)

  // Equal values keep the decomposition's order: the vectors are U itself.
  Matrix I = make(identity(3));
  Matrix U = make(3, 3);
  Matrix W = make(3, 3);
  Matrix V = make(3, 3);
  qorv::Mat_UVdecomposition(I.get(), U.get(), W.get(), V.get(), 0);
  Matrix same = make(3, 3);
  float ones[3] = {};
  qorv::Mat_Calculate_EigenVectors_EigenValues(I.get(), ones, same.get(), 0);
  EXPECT_EQ(std::vector<float>(ones, ones + 3), std::vector<float>(3, 1.0f));
  // Exact equality shows that sorting equal values moves no column.
  EXPECT_EQ(contents(same.get()), contents(U.get()));
}

// The result is the rotation left when the singular values are replaced by ones. Rotation times
// diag(4, 0.5) gives back the rotation, and pure scaling by 2 and 3 gives the identity.
TEST(numerics_svd, RemovingScalingsKeepsTheRotation) {
  const double t = 0.3;
  const Rows rotation = {{std::cos(t), -std::sin(t)}, {std::sin(t), std::cos(t)}};
  struct Case { const char* name; Rows in, expected; };
  for (const Case& c : {Case{"scaling", {{2, 0}, {0, 3}}, identity(2)},
                        Case{"rotation", rotation, rotation},
                        Case{"scaled rotation", product(rotation, {{4, 0}, {0, 0.5}}), rotation}}) {
    SCOPED_TRACE(c.name);
    Matrix out = make(2, 2);
    // The temporary matrix lives until the end of the full expression, so the pointer stays valid
    // during the call.
    qorv::Mat_RemoveScalingsInMatrix(make(c.in).get(), out.get(), 0);
    expect_near(contents(out.get()), c.expected, 1e-6);
  }
}

TEST(numerics_svd, UWVFactorsReproduceTheMatrix) {
  const Rows A = {{2, -1, 0}, {-1, 3, 1}, {0.5, 1, 4}};
  Matrix U = make(3, 3);
  Matrix W = make(3, 3);
  Matrix V = make(3, 3);
  qorv::Mat_UVdecomposition(make(A).get(), U.get(), W.get(), V.get(), 0);
  const Rows w = contents(W.get());
  // W is a full matrix here, not a vector, and its elements off the diagonal must be exactly zero.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (r != c) {
        EXPECT_EQ(w[r][c], 0.0);
      }
  expect_near(product(product(contents(U.get()), w), transposed(contents(V.get()))), A, 1e-5);
}

// Rows as the decomposition report prints them: "%12.3f " per element.
std::string report_block(const Rows& rows) {
  std::string out;
  char field[32];
  for (const auto& row : rows) {
    for (double x : row) {
      // Each element takes 13 characters, trailing space included, unless the number needs more
      // than 12.
      std::snprintf(field, sizeof field, "%12.3f ", x);
      out += field;
    }
    out += "\n";
  }
  return out;
}

// A quiet decomposition runs first and supplies the factors for the expected text, since their
// signs are not fixed by the mathematics. The later calls on the same matrix must print those same
// numbers.
TEST(numerics_svd, VerboseReportListsItsBlocksInOrder) {
  Matrix A = make({{2, 1}, {1, 2}});
  Matrix U = make(2, 2);
  Matrix W = make(2, 2);
  Matrix V = make(2, 2);
  qorv::Mat_UVdecomposition(A.get(), U.get(), W.get(), V.get(), 0);
  const std::string original = "       2.000        1.000 \n       1.000        2.000 \n";
  // Checks the formatting helper against literal text before the expected report is built from it.
  ASSERT_EQ(report_block(contents(A.get())), original);
  // The original matrix appears twice because the product of the factors equals it to three
  // decimals. The diagonal is printed unsorted, 1 before 3, also when the eigenvalue wrapper makes
  // the report.
  const std::string expected =
      "\nCheck product against original matrix:\nOriginal matrix:\n" + original +
      "Product u*w*(v-transpose):\n" + original + "Decomposition matrices:\nMatrix u\n" +
      report_block(contents(U.get())) + "Diagonal of matrix w\n       1.000        3.000 " +
      "\nMatrix v-transpose\n" + report_block(transposed(contents(V.get())));

  Matrix vectors = make(2, 2);
  float values[2] = {};
  const std::string report = printed([&] {
    qorv::Mat_Calculate_EigenVectors_EigenValues(A.get(), values, vectors.get(), 1);
  });
  EXPECT_EQ(report, expected);
  Matrix out = make(2, 2);
  EXPECT_EQ(printed([&] { qorv::Mat_RemoveScalingsInMatrix(A.get(), out.get(), 1); }), expected);
  // Just the value 1 turns the report on; 2 is as silent as 0.
  for (int verbose : {0, 2}) {
    EXPECT_EQ(printed([&] {
                qorv::Mat_Calculate_EigenVectors_EigenValues(A.get(), values, vectors.get(),
                                                             verbose);
              }),
              "");
    EXPECT_EQ(printed([&] { qorv::Mat_RemoveScalingsInMatrix(A.get(), out.get(), verbose); }),
              "");
  }

  // The factors follow the report: U, then V, then W = diag(1, 3).
  const std::string uwv =
      printed([&] { qorv::Mat_UVdecomposition(A.get(), U.get(), W.get(), V.get(), 1); });
  // The factors printed with Mat_Print here give the text that should follow the report, so this
  // must come after the call that fills U and V.
  const std::string factors = printed([&] {
    Mat_Print(U.get());
    Mat_Print(V.get());
  });
  EXPECT_EQ(uwv, expected + factors + "\n       1.000       0.000\n       0.000       3.000\n");
}

// For the square matrix the determinant is 4 * 6 - 7 * 2 = 10, so the inverse is {6, -7}, {-2, 4}
// divided by 10.
TEST(numerics_inverse, SquareAndLeastSquaresInverses) {
  Matrix B = make(2, 2);
  Matrix A = make({{4, 7}, {2, 6}});
  qorv::Mat_Inverse(A.get(), B.get());
  expect_near(contents(B.get()), {{0.6, -0.7}, {-0.2, 0.4}}, 1e-6);

  // A matrix with more rows than columns gets the least-squares inverse, the inverse of AtA times
  // At. Here AtA = 2, its inverse is 0.5, and the result is the 1 x 2 row 0.5, 0.5. The
  // intermediate matrices are printed on the way.
  Matrix column = make({{1}, {1}});
  Matrix pseudo = make(1, 2);
  EXPECT_EQ(printed([&] { qorv::Mat_Inverse(column.get(), pseudo.get()); }),
            "At\n\n       1.000       1.000\nA\n\n       1.000\n       1.000\n"
            "AtA\n\n       2.000\nAtAI\n\n       0.500\n");
  EXPECT_EQ(contents(pseudo.get()), (Rows{{0.5, 0.5}}));
}

TEST(numerics_inverse, GaussJordanInvertsAndSolves) {
  // The determinant is -0.0625 and all values are powers of two or zero, so the inverse is exact
  // and equality can be tested. The zero on the diagonal can't serve as a pivot as it stands.
  FloatMatrix a({{0.5, 0.25}, {0.25, 0}});
  // A right-hand side without columns, for callers that want just the inverse.
  FloatMatrix none(2, 0);
  qorv::gaussj(a.a, 2, none.a, 0);
  EXPECT_EQ(rows_of(a.a, 2, 2), (Rows{{0, 4}, {4, -8}}));

  const Rows A = {{4, 1, 0, 2}, {1, -3, 2, 0}, {0, 2, 5, -1}, {2, 0, -1, 6}};
  const Rows X = {{1, -2}, {0.5, 3}, {-1, 0.25}, {2, 1}};
  FloatMatrix system(A);
  // The right-hand side is made from a known solution X. The call replaces it with the solution
  // and replaces the system matrix with its inverse, so A itself is kept for the last check.
  FloatMatrix rhs(product(A, X));
  qorv::gaussj(system.a, 4, rhs.a, 2);
  expect_near(rows_of(rhs.a, 4, 2), X, 1e-5);
  expect_near(product(A, rows_of(system.a, 4, 4)), identity(4), 1e-5);
}

// ---------------------------------------------------------------------------
// Every failure ends the process through the unit's error report.

// Inverts rows (1, 2), (3, 4) with element (r, c) replaced by value.
std::function<void()> gaussj_with(int r, int c, float value) {
  // Captures by value, because the closure runs after this function has returned. The indices r
  // and c count from 1.
  return [=] {
    FloatMatrix a({{1, 2}, {3, 4}});
    a.a[r][c] = value;
    FloatMatrix b(Rows{{1}, {1}});
    qorv::gaussj(a.a, 2, b.a, 1);
  };
}

// Each case should exit with code 1 and print its own message. Several are refused for their
// shape, others for a NaN, an infinity or an overflow.
TEST(numerics_failures, EndWithTheErrorReport) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { const char* name; std::function<void()> call; const char* message; };
  // The first range has 2^62 four-byte elements, 2^64 bytes in all, which an unchecked 64-bit size
  // calculation would wrap to a small number.
  const Case cases[] = {
      {"range too large", [] { qorv::ivectorQORV(1, int64_t{1} << 62); },
       "allocation failure in ivector()"},
      {"four1 size 6",
       [] {
         // Six complex values take indices 1 ... 12, and index 0 is unused.
         double data[13] = {};
         qorv::four1(data, 6, 1);
       },
       "four1: size 6 is not a power of two"},
      {"Mat_FFT2 of 3x4",
       [] {
         Matrix in = make(3, 4);
         Matrix out = make(3, 4);
         qorv::Mat_FFT2(out.get(), out.get(), in.get(), in.get());
       },
       "four2: size 3x4 is not a power of two"},
      {"gaussj of zeros",
       [] {
         // With all elements zero there is no pivot to divide by.
         FloatMatrix a({{0, 0}, {0, 0}});
         FloatMatrix b(Rows{{1}, {1}});
         qorv::gaussj(a.a, 2, b.a, 1);
       },
       "gaussj: Singular Matrix-2"},
      {"3x2 inverse into 3x2",
       [] {
         // The inverse of a 3 x 2 matrix is 2 x 3, so an output shaped like the input does not
         // match.
         Matrix a = make(3, 2);
         Matrix b = make(3, 2);
         qorv::Mat_Inverse(a.get(), b.get());
       },
       "marix size not matching"},
      {"2x2 inverse into 2x3",
       [] {
         Matrix a = make({{1, 0}, {0, 1}});
         Matrix b = make(2, 3);
         qorv::Mat_Inverse(a.get(), b.get());
       },
       "marix size not matching"},
      {"eigen of 2x3",
       [] {
         Matrix a = make(2, 3);
         Matrix v = make(2, 2);
         float values[3];
         qorv::Mat_Calculate_EigenVectors_EigenValues(a.get(), values, v.get(), 0);
       },
       "marix size not matching"},
      {"svdcmp with NaN",
       [nan] {
         FloatMatrix a({{1, 2}, {3, 4}});
         a.a[2][1] = nan;
         FloatMatrix v(2, 2);
         float w[3];
         qorv::svdcmpQORV(a.a, 2, 2, w, v.a);
       },
       "svdcmp: non-finite value in matrix"},
      {"svdcmp overflowing float",
       [] {
         // The elements are finite floats, but the larger singular value would be 2 * 3e38 = 6e38,
         // above the float maximum, so the overflow arises during the calculation.
         FloatMatrix a({{3e38, 3e38}, {3e38, 3e38}});
         FloatMatrix v(2, 2);
         float w[3];
         qorv::svdcmpQORV(a.a, 2, 2, w, v.a);
       },
       "svdcmp: non-finite value in matrix"},
      {"eigen with NaN",
       [] {
         Matrix a = make({{1, std::nan("")}, {0, 1}});
         Matrix v = make(2, 2);
         float values[2];
         qorv::Mat_Calculate_EigenVectors_EigenValues(a.get(), values, v.get(), 0);
       },
       "svdcmp: non-finite value in matrix"},
      {"gaussj with NaN", gaussj_with(1, 1, nan), "gaussj: non-finite value in matrix"},
      {"gaussj with infinity", gaussj_with(2, 2, inf), "gaussj: non-finite value in matrix"},
      {"inverse with NaN",
       [] {
         Matrix a = make({{1, 2}, {std::nan(""), 4}});
         Matrix b = make(2, 2);
         qorv::Mat_Inverse(a.get(), b.get());
       },
       "gaussj: non-finite value in matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call runs in a child process, so its exit ends neither the loop nor the test program.
    // The child's stderr is compared with the complete report.
    EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), fatal(c.message));
  }
}

}  // namespace
