/*
 * Checks the numeric and allocation helpers against values known in closed form or against
 * properties the result must have. The statistics tests use exact ends, factorials and small
 * samples worked by hand. Sorting and permutation are judged by their properties, with ran1
 * supplying repeatable input for the sort. Fatal errors end the process, so those cases run as
 * death tests that check exit code and message.
 */
#include "qrkutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

TEST(Utilities, IncompleteBetaAtTheEnds) {
  const float ab[][2] = {{0.5f, 0.5f}, {2, 3}, {10, 1}};
  for (const auto& p : ab) {
    EXPECT_EQ(betai(p[0], p[1], 0.0f), 0.0f);
    EXPECT_EQ(betai(p[0], p[1], 1.0f), 1.0f);
    EXPECT_EQ(dbetai(p[0], p[1], 0.0), 0.0);
    EXPECT_EQ(dbetai(p[0], p[1], 1.0), 1.0);
  }
  // I_x(1, 1) = x; I_0.5(a, a) = 0.5.
  EXPECT_NEAR(dbetai(1, 1, 0.3), 0.3, 1e-6);
  EXPECT_NEAR(dbetai(4, 4, 0.5), 0.5, 1e-6);
}

TEST(UtilitiesDeathTest, BetaOutsideTheUnitIntervalIsFatal) {
  EXPECT_EXIT(betai(1, 1, 1.5f), testing::ExitedWithCode(1),
              "run-time error\\.\\.\\.\nBad x in routine betai\n\\.\\.\\. now exiting to system");
}

// Gamma(5) is 4! = 24 and Gamma(0.5) is the square root of pi; the float version gets the wider
// tolerance.
TEST(Utilities, LogGamma) {
  EXPECT_NEAR(dgammln(5), std::log(24.0), 1e-9);
  EXPECT_NEAR(gammln(0.5f), std::log(std::sqrt(M_PI)), 1e-5);
}

TEST(Utilities, MeanVarianceAndTTest) {
  const double a[] = {1, 2, 3, 4}, b[] = {2, 4, 6, 8};
  double ave, var;
  davevar(a, 4, &ave, &var);
  EXPECT_DOUBLE_EQ(ave, 2.5);
  // The squared deviations from 2.5 sum to 5, and dividing by n - 1 = 3 gives 5/3.
  EXPECT_NEAR(var, 5.0 / 3.0, 1e-12);
  double t, p;
  dttest(a, 4, a, 4, &t, &p);
  EXPECT_EQ(t, 0);
  EXPECT_NEAR(p, 1, 1e-6);
  // The means are 2.5 and 5, which gives t of about -1.73: negative because the first sample has
  // the smaller mean.
  dttest(a, 4, b, 4, &t, &p);
  EXPECT_LT(t, 0);
  EXPECT_GT(p, 0);
  EXPECT_LT(p, 0.2);
  float one = 3, fave, fvar;
  avevar(&one, 1, &fave, &fvar);
  // With one value the divisor n - 1 is 0, so the variance is not finite; callers need at least
  // two values.
  EXPECT_FALSE(std::isfinite(fvar));
}

TEST(Utilities, Ran1RepeatsItsSequenceFromTheSameSeed) {
  long seed = -1;
  std::vector<float> first;
  for (int i = 0; i < 50; ++i) first.push_back(ran1(&seed));
  // The calls change the seed through the pointer, so it has to be set back to the negative start
  // value to restart the sequence.
  seed = -1;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran1(&seed), first[i]) << i;
  for (float v : first) {
    EXPECT_GT(v, 0);
    EXPECT_LT(v, 1);
  }
  EXPECT_NE(first[0], first[1]);
}

TEST(Utilities, IndexSortOrdersAndLeavesValuesAlone) {
  long seed = -7;
  for (long n : {0L, 1L, 5L, 7L, 8L, 1000L}) {
    std::vector<double> v(n);
    // Values are whole numbers from 0 to 49, so 1000 of them must contain ties.
    for (double& x : v) x = std::floor(ran1(&seed) * 50);  // with ties
    const std::vector<double> copy = v;
    std::vector<long> index(n);
    dindexx(n, v.data(), index.data());
    EXPECT_EQ(v, copy);
    std::vector<long> sorted = index;
    std::sort(sorted.begin(), sorted.end());
    // Sorted, the indices must be 0 to n - 1, which proves a zero-based permutation without
    // repeats or gaps.
    for (long i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i);
    for (long i = 1; i < n; ++i) EXPECT_LE(v[index[i - 1]], v[index[i]]);
  }
}

TEST(Utilities, RandomPermutation) {
  std::vector<long> p(100);
  randpermute(p.data(), 100);
  std::sort(p.begin(), p.end());
  for (long i = 0; i < 100; ++i) EXPECT_EQ(p[i], i);
}

TEST(Utilities, AllocationShapes) {
  float** m = matrix(3, 4);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m[r][c] = static_cast<float>(r * 4 + c);
  // Both bounds are inclusive: rows 1 to 2 and columns 0 to 3, renumbered from 0. So s[0][0] is
  // m[1][0] = 4 and s[1][3] is m[2][3] = 11.
  float** s = submatrix(m, 1, 2, 0, 3);
  EXPECT_EQ(s[0][0], 4.0f);
  EXPECT_EQ(s[1][3], 11.0f);
  free_submatrix(s, 1, 2, 0, 3);
  free_matrix(m, 3, 4);

  short**** t4 = i4tensor(2, 3, 4, 5);
  t4[1][2][3][4] = -7;
  EXPECT_EQ(t4[1][2][3][4], -7);
  free_i4tensor(t4, 2, 3, 4, 5);
  float***** t5 = f5tensor(2, 2, 2, 2, 3);
  t5[1][1][1][1][2] = 1.5f;
  EXPECT_EQ(t5[1][1][1][1][2], 1.5f);
  free_f5tensor(t5, 2, 2, 2, 2, 3);
  unsigned char*** c3 = c3tensor(2, 2, 2);
  c3[1][1][1] = 200;
  EXPECT_EQ(c3[1][1][1], 200);
  free_c3tensor(c3, 2, 2, 2);
}

TEST(UtilitiesDeathTest, AllocationFailureIsReportedByName) {
  // That many doubles exceed the address space, so the request cannot succeed.
  EXPECT_EXIT(dvector(LONG_MAX / 2), testing::ExitedWithCode(1), "allocation failure in dvector\\(\\)");
}

}  // namespace
