/*
 * Checks the fast-marching distance transform at two levels: the single-voxel update on hand-made
 * neighbour tables, and whole marches on small volumes whose signed distances are known in closed
 * form. A march test fills phi from a function, marches once with a band, then reads out. The
 * expected output carries phi's sign and is cut to the band's magnitude away from the interface.
 */
#include "fmarching3d.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "xqkstd.h"

namespace {

constexpr unsigned char K = FmKnown, T = FmTrial, O = 0;

// A phi/out pair of float cubes [plane][row][column] filled from a function.
struct Volume {
  int ncols, nrows, nplanes;
  float*** phi;
  float*** out;
  // f is called as (row, column, plane), while the cubes are indexed [plane][row][column]. Only
  // phi is filled here; out has no meaningful content until march has run.
  Volume(int c, int r, int p, const std::function<float(int, int, int)>& f)
      : ncols(c), nrows(r), nplanes(p),
        phi(xqkFcube(0, p - 1, 0, r - 1, 0, c - 1)),
        out(xqkFcube(0, p - 1, 0, r - 1, 0, c - 1)) {
    for (int k = 0; k < p; ++k)
      for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) phi[k][i][j] = f(i, j, k);
  }
  // The cubes are freed with the same inclusive bounds they were allocated with, so the extents
  // must not change after construction.
  ~Volume() {
    xqkFreeFcube(phi, 0, nplanes - 1, 0, nrows - 1, 0, ncols - 1);
    xqkFreeFcube(out, 0, nplanes - 1, 0, nrows - 1, 0, ncols - 1);
  }
  void march(float band) { fmarching3d(phi, out, ncols, nrows, nplanes, band); }
};

}  // namespace

TEST(ReCompute, UpwindUpdates) {
  // Slots 0–1, 2–3 and 4–5 are the two opposite neighbours along one axis; an axis contributes the
  // smaller of its known values.
  struct Case {
    unsigned char state[6];
    float value[6];
    float expected;
  };
  const float a = 2.0f;
  // The first row also puts a trial neighbour of value 0 beside the known 3: counting it would
  // pull the result below 4. In the fifth row the values 0 and 5 are too far apart for a common
  // front, leaving 0 + 1.
  const Case cases[] = {
      {{K, O, O, T, O, O}, {3, 0, 0, 0, 0, 0}, 4.0f},                           // one axis
      {{K, K, O, O, O, O}, {3, 1.5f, 0, 0, 0, 0}, 2.5f},                        // smaller of two
      {{K, O, K, O, O, O}, {a, 0, a, 0, 0, 0}, a + std::sqrt(2.0f) / 2.0f},     // two axes
      {{K, O, K, O, O, K}, {a, 0, a, 0, 0, a}, a + 1.0f / std::sqrt(3.0f)},     // three axes
      {{K, O, O, K, O, O}, {0, 0, 0, 5, 0, 0}, 1.0f},                           // 0 and 5: fallback
      {{O, O, K, O, K, K}, {0, 0, 0, 0, 9, 0.5f}, (0.5f + std::sqrt(1.75f)) / 2},  // 0 and min(9, 0.5)
  };
  for (const Case& c : cases) EXPECT_NEAR(ReCompute(c.state, c.value), c.expected, 1e-6f);
}

TEST(ReCompute, DropsTheLargestAxisWhenNoCommonFrontExists) {
  // Axes 1, 1.2 and 4: with all three no solution, 4 is dropped and the two
  // close ones give their common front.
  const unsigned char state[6] = {K, O, K, O, K, O};
  const float value[6] = {1.0f, 0, 4.0f, 0, 1.2f, 0};
  // Sum and sum of squares of the two kept values: (2.2 + √(4.84 − 2.88)) / 2 = 1.8. With 4
  // included the discriminant is 38.44 − 52.32, whose root would be NaN.
  const float s = 2.2f, q = 1.0f + 1.44f;
  const float expected = (s + std::sqrt(s * s - 2.0f * (q - 1.0f))) / 2.0f;
  const float result = ReCompute(state, value);
  EXPECT_FALSE(std::isnan(result));
  EXPECT_NEAR(result, expected, 1e-6f);
}

TEST(Fmarching3d, PlaneInterfaceGivesExactAxisDistances) {
  Volume v(12, 3, 4, [](int, int j, int) { return static_cast<float>(j) - 4.25f; });
  const float band = 5.0f;
  v.march(band);
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 12; ++j) {
        const float d = std::fabs(j - 4.25f);
        // Column 9 lies 4.75 away and keeps its distance; columns 10 and 11 lie beyond 5 and read
        // the band.
        const float expected = d <= band ? d : band;
        EXPECT_FLOAT_EQ(v.out[k][i][j], j < 4.25f ? -expected : expected) << j;
      }
}

TEST(Fmarching3d, SmallBandKeepsOnlyTheInterfaceVoxels) {
  Volume v(12, 2, 2, [](int, int j, int) { return static_cast<float>(j) - 4.25f; });
  v.march(0.1f);
  for (int j = 0; j < 12; ++j) {
    // Columns 4 and 5 touch the crossing, so they keep 0.25 and 0.75 although both exceed the band
    // of 0.1.
    const float expected = j == 4 ? -0.25f : j == 5 ? 0.75f : (j < 4 ? -0.1f : 0.1f);
    EXPECT_FLOAT_EQ(v.out[1][1][j], expected) << j;
  }
}

TEST(Fmarching3d, NoSignChangeGivesTheBandWithPhisSign) {
  Volume v(4, 3, 3, [](int i, int j, int k) { return -1.0f - i - j - k; });
  v.march(2.5f);
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_EQ(v.out[k][i][j], -2.5f);
}

TEST(Fmarching3d, ZeroVoxelAndNearerCrossing) {
  // Columns: +1, −0.2, +3, 0, +2. The voxel at column 1 crosses on both sides
  // and takes the nearer crossing (towards +3): w = 0.2/3.2.
  const float row[5] = {1.0f, -0.2f, 3.0f, 0.0f, 2.0f};
  Volume v(5, 1, 1, [&](int, int j, int) { return row[j]; });
  v.march(10.0f);
  // The crossing towards +1 is at 0.2/1.2 ≈ 0.167, the one towards +3 at 0.0625.
  EXPECT_FLOAT_EQ(v.out[0][0][1], -0.2f / 3.2f);
  EXPECT_EQ(v.out[0][0][3], 0.0f);
  EXPECT_FLOAT_EQ(v.out[0][0][0], 1.0f / 1.2f);
}

TEST(Fmarching3d, SphereWithinHalfAVoxel) {
  const int n = 24;
  const float radius = 8.0f;
  auto r = [&](int i, int j, int k) {
    return std::sqrt(static_cast<float>((i - 12) * (i - 12) + (j - 11) * (j - 11) +
                                        (k - 12) * (k - 12)));
  };
  // The factor 2 makes phi differ from the true distance, so copying phi through would fail.
  Volume v(n, n, n, [&](int i, int j, int k) { return 2.0f * (r(i, j, k) - radius); });
  const float band = 4.0f;
  v.march(band);
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const float d = r(i, j, k) - radius;
        const float got = v.out[k][i][j];
        if (std::fabs(d) <= 3.0f) {
          EXPECT_NEAR(got, d, 0.5f);
        }
        // Between 3 and 4.5 only the sign is checked, since the half-voxel error can put such a
        // voxel on either side of the band.
        if (std::fabs(d) > 4.5f) {
          EXPECT_EQ(std::fabs(got), band);
        }
        if (d != 0.0f) {
          EXPECT_EQ(std::signbit(got), d < 0.0f);
        }
      }
}

TEST(Fmarching3d, TooLargeExtentRaisesTheError) {
  // With null volumes, the extent of 2²⁴ + 1 has to be rejected before either is accessed.
  EXPECT_THROW(fmarching3d(nullptr, nullptr, (1 << 24) + 1, 1, 1, 1.0f), XqkError);
}
