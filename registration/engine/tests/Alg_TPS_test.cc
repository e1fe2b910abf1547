// Thin-plate splines in a block: the kernel table, interpolation and
// approximation, rank-deficient systems and refusals (ctest -R tps).
#include "Alg_TPS.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Field = mvcd::Volume<Fvector3d>;

// Twelve points of a 12^3 block, not in one plane.
const std::vector<Ivector3d> kPoints = {{1, 2, 3},  {10, 1, 2}, {3, 9, 1},  {2, 3, 10},
                                        {8, 8, 8},  {5, 6, 2},  {0, 11, 6}, {11, 0, 9},
                                        {6, 4, 11}, {9, 10, 4}, {4, 7, 7},  {7, 2, 5}};

// Targets are absolute positions, not displacements: the point (1, 2, 3) with d = (1.5, -0.75,
// 2.25) gives (2.5, 1.25, 5.25). The interpolated field is expected to hold target minus point,
// which is d again.
std::vector<Fvector3d> Shifted(const std::vector<Ivector3d>& points, Fvector3d d) {
  std::vector<Fvector3d> t;
  for (const Ivector3d& p : points) t.push_back(Fvector3d{p.x + d.x, p.y + d.y, p.z + d.z});
  return t;
}

// A smooth non-affine map of the points.
std::vector<Fvector3d> Bent(const std::vector<Ivector3d>& points) {
  // Each component mixes in another coordinate through a sine, a product or a cosine, so no affine
  // map meets these targets and the kernel weights have to do real work.
  std::vector<Fvector3d> t;
  for (const Ivector3d& p : points)
    t.push_back(Fvector3d{p.x + 0.5f * std::sin(p.y * 0.7f), p.y + 0.03f * p.x * p.z,
                          p.z - 0.4f * std::cos(p.x * 0.5f)});
  return t;
}

// The field is indexed plane, row, column, that is v[z][x][y]. A failed ASSERT returns from this
// helper only, so the calling test goes on to its next statement.
void ExpectEverywhere(const Field& f, Fvector3d d, float tolerance) {
  for (int z = 0; z < f.planes; ++z)
    for (int x = 0; x < f.rows; ++x)
      for (int y = 0; y < f.columns; ++y) {
        ASSERT_NEAR(f.v[z][x][y].x, d.x, tolerance) << z << " " << x << " " << y;
        ASSERT_NEAR(f.v[z][x][y].y, d.y, tolerance);
        ASSERT_NEAR(f.v[z][x][y].z, d.z, tolerance);
      }
}

// Compares the corner 0..X-1, 0..Y-1, 0..Z-1 only, so the two fields may differ in size as long as
// both contain it. Comparing bytes is stricter than comparing floats: 0 and -0 count as different.
bool SameBits(const Field& a, const Field& b, int X, int Y, int Z) {
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      if (std::memcmp(a.v[z][x], b.v[z][x], sizeof(Fvector3d) * Y) != 0) return false;
  return true;
}

// The table is a cube of 2 * 20 + 1 = 41 entries a side, with 20 the largest block dimension, and
// its centre entry stands for distance zero. An entry is minus the distance from the centre.
TEST(tps_model, KernelTable) {
  const Alg_TPS tps(10, 20, 15);
  EXPECT_EQ(tps.TableHalfSize, 20);
  ASSERT_TRUE(tps.LookupTable);
  EXPECT_EQ(tps.LookupTable->rows, 41);
  float*** T = tps.LookupTable->v;
  EXPECT_EQ(T[20][20][20], 0.0f);
  EXPECT_EQ(T[21][20][20], -1.0f);
  // The corner is 20 steps off on all three axes: 3 * 20 * 20 = 1200.
  EXPECT_EQ(T[0][0][0], -static_cast<float>(std::sqrt(1200.0)));
  // Offsets 0, -3 and 4 from the centre make a distance of exactly 5.
  EXPECT_EQ(T[20][17][24], -5.0f);
  EXPECT_FALSE(Alg_TPS().LookupTable);
}

TEST(tps_model, AffineTargetsAreReproduced) {
  const int n = static_cast<int>(kPoints.size());
  const Fvector3d d{1.5f, -0.75f, 2.25f};
  // An affine map needs no kernel part, so the smoothing weight must not change the result: 0 and
  // 0.5 have to give the same constant field.
  for (float lambda : {0.0f, 0.5f}) {
    Alg_TPS tps(12, 12, 12);
    Field f(12, 12, 12);
    std::vector<Fvector3d> targets = Shifted(kPoints, d);
    tps.TPSInterpolation(kPoints.data(), targets.data(), f.v, n, lambda, 12, 12, 12);
    ExpectEverywhere(f, d, 1e-5f);
    // Reuses the same object and the same output field, so anything left over from the first solve
    // would show up as a nonzero displacement.
    targets = Shifted(kPoints, Fvector3d{0, 0, 0});
    tps.TPSInterpolation(kPoints.data(), targets.data(), f.v, n, lambda, 12, 12, 12);
    ExpectEverywhere(f, Fvector3d{0, 0, 0}, 1e-5f);
    // The system has one row for each of the 12 points and four more for the affine part (1, x, y,
    // z), hence 16; the solution splits into 12 kernel weights and 4 affine rows.
    EXPECT_EQ(tps.LInverse.rows(), 16u);
    EXPECT_EQ(tps.KernelWeights.rows(), 12u);
    EXPECT_EQ(tps.AffineCoefficients.rows(), 4u);
  }

  // Approximation: kernels on the first 8 points, the other 4 fitted in the
  // least-squares sense; an affine map is still met everywhere.
  Alg_ATPS atps(12, 12, 12);
  const std::vector<Ivector3d> P(kPoints.begin(), kPoints.begin() + 8),
      Q(kPoints.begin() + 8, kPoints.end());
  vnl_matrix<double> L;
  // The matrix has 8 kernel weights + 4 affine coefficients = 12 rows, and 8 + 4 points + 4 side
  // conditions = 16 columns. It is wider than tall because the last four points add equations but
  // no unknowns.
  atps.PrepareApproximateTPSKernel(Alg_TPS::HomogeneousRows(P.data(), 8), 8,
                                   Alg_TPS::HomogeneousRows(Q.data(), 4), 4, L, 0.2,
                                   atps.TableHalfSize);
  ASSERT_EQ(L.rows(), 12u);
  ASSERT_EQ(L.cols(), 16u);
  // The order matters: the targets of P and Q travel in one array, and the call below is told only
  // the two counts.
  std::vector<Fvector3d> targets;  // (1.1 x + 0.2 y, 0.9 y - 1, z + 0.1 x), P first
  for (const std::vector<Ivector3d>* set : {&P, &Q})
    for (const Ivector3d& p : *set)
      targets.push_back(Fvector3d{1.1f * p.x + 0.2f * p.y, 0.9f * p.y - 1, p.z + 0.1f * p.x});
  Field f(12, 12, 12);
  atps.ApproximiateTPSInterpolation(L, P.data(), 8, Q.data(), 4, targets.data(), f.v, 12, 12, 12,
                                    true);
  for (int z = 0; z < 12; ++z)
    for (int x = 0; x < 12; ++x)
      for (int y = 0; y < 12; ++y) {
        // The field holds displacements, so the point is taken off the target: 1.1 x + 0.2 y - x =
        // 0.1 x + 0.2 y, and 0.9 y - 1 - y = -0.1 y - 1.
        ASSERT_NEAR(f.v[z][x][y].x, 0.1f * x + 0.2f * y, 1e-5f);
        ASSERT_NEAR(f.v[z][x][y].y, -0.1f * y - 1, 1e-5f);
        ASSERT_NEAR(f.v[z][x][y].z, 0.1f * x, 1e-5f);
      }
}

// With weight 0 the spline passes through its targets; with weight 2 it trades closeness for
// smoothness and must visibly miss at least one. The smoothed result then serves as the reference
// for the approximating form.
TEST(tps_model, RegularisationAndTheApproximatingForm) {
  const int n = static_cast<int>(kPoints.size());
  const std::vector<Fvector3d> targets = Bent(kPoints);
  Alg_TPS exact(12, 12, 12), smooth(12, 12, 12);
  Field f0(12, 12, 12), f1(12, 12, 12);
  exact.TPSInterpolation(kPoints.data(), targets.data(), f0.v, n, 0.0f, 12, 12, 12);
  smooth.TPSInterpolation(kPoints.data(), targets.data(), f1.v, n, 2.0f, 12, 12, 12);
  // Without this lower bound on the miss, a solver that ignored the weight would pass as well.
  float largestMiss = 0;
  for (int i = 0; i < n; ++i) {
    const Ivector3d& p = kPoints[i];
    const Fvector3d want{targets[i].x - p.x, targets[i].y - p.y, targets[i].z - p.z};
    const Fvector3d& a = f0.v[p.z][p.x][p.y];
    EXPECT_NEAR(a.x, want.x, 1e-4f) << i;
    EXPECT_NEAR(a.y, want.y, 1e-4f) << i;
    EXPECT_NEAR(a.z, want.z, 1e-4f) << i;
    const Fvector3d& b = f1.v[p.z][p.x][p.y];
    largestMiss = std::max(
        {largestMiss, std::fabs(b.x - want.x), std::fabs(b.y - want.y), std::fabs(b.z - want.z)});
  }
  EXPECT_GT(largestMiss, 1e-2f);

  // Without further points the approximating form solves the same system
  // through the same pseudo-inverse: the same bits.
  Alg_ATPS atps(12, 12, 12);
  vnl_matrix<double> L;
  // Takes the control points from the object that has just interpolated, so this has to follow the
  // smooth.TPSInterpolation call. The weight 2.0 must match the one used there for the bits to
  // agree.
  atps.PrepareApproximateTPSKernel(smooth.ControlPoints, n, vnl_matrix<double>(), 0, L, 2.0,
                                   atps.TableHalfSize);
  Field f2(12, 12, 12);
  atps.ApproximiateTPSInterpolation(L, kPoints.data(), n, nullptr, 0, targets.data(), f2.v, 12, 12,
                                    12, false);
  EXPECT_TRUE(SameBits(f1, f2, 12, 12, 12));
}

TEST(tps_model, EveryAxisReadsTheTableAtItsHalfSize) {
  // Points inside a 12 x 8 x 6 block: its field is the 12^3 block's on the
  // common voxels.
  std::vector<Ivector3d> points;
  // The remainders fold y into 0..7 and z into 0..5, for example (3, 9, 1) becomes (3, 1, 1). The
  // x values of the twelve points are all different, so folding cannot make two points coincide.
  for (const Ivector3d& p : kPoints) points.push_back(Ivector3d{p.x, p.y % 8, p.z % 6});
  const std::vector<Fvector3d> targets = Bent(points);
  const int n = static_cast<int>(points.size());
  // The largest dimension is 12 for both blocks, so both get a table of the same half-size.
  // Indexing the y or z axis with that axis's own size instead would read shifted entries in the
  // flat block and break the equality.
  Alg_TPS flat(12, 8, 6), cube(12, 12, 12);
  Field a(12, 8, 6), b(12, 12, 12);
  flat.TPSInterpolation(points.data(), targets.data(), a.v, n, 0.1f, 12, 8, 6);
  cube.TPSInterpolation(points.data(), targets.data(), b.v, n, 0.1f, 12, 12, 12);
  EXPECT_TRUE(SameBits(a, b, 12, 8, 6));
}

// With z = 4 at all nine points, the z column of the affine part is 4 times its column of ones, so
// the system is singular and has many solutions. The minimum-norm one is unique and therefore
// cannot depend on the order of the points, which the reversed run checks.
TEST(tps_model, CoplanarPointsGiveTheMinimumNormSpline) {
  std::vector<Ivector3d> points;
  for (int x : {2, 6, 10})
    for (int y : {1, 5, 9}) points.push_back(Ivector3d{x, y, 4});
  const Fvector3d d{0.5f, -1.0f, 0.25f};
  const std::vector<Fvector3d> targets = Shifted(points, d);
  std::vector<Ivector3d> reversed(points.rbegin(), points.rend());
  const std::vector<Fvector3d> reversedTargets = Shifted(reversed, d);
  Alg_TPS tps(12, 12, 12);
  Field f(12, 12, 12), g(12, 12, 12);
  tps.TPSInterpolation(points.data(), targets.data(), f.v, 9, 0.0f, 12, 12, 12);
  tps.TPSInterpolation(reversed.data(), reversedTargets.data(), g.v, 9, 0.0f, 12, 12, 12);
  for (int z = 0; z < 12; ++z)
    for (int x = 0; x < 12; ++x)
      for (int y = 0; y < 12; ++y) {
        const Fvector3d& a = f.v[z][x][y];
        const Fvector3d& b = g.v[z][x][y];
        ASSERT_TRUE(std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z));
        ASSERT_NEAR(a.x, b.x, 1e-4f);
        ASSERT_NEAR(a.y, b.y, 1e-4f);
        ASSERT_NEAR(a.z, b.z, 1e-4f);
        // Away from the plane the points do not determine the field, so only finiteness and
        // independence of order are required there; in the plane the shift must come back.
        if (z != 4) continue;
        ASSERT_NEAR(a.x, d.x, 1e-4f) << x << " " << y;
        ASSERT_NEAR(a.y, d.y, 1e-4f);
        ASSERT_NEAR(a.z, d.z, 1e-4f);
      }
}

TEST(tps_model, OutOfBlockPointsAndMissingTablesAreRefused) {
  const int n = static_cast<int>(kPoints.size());
  const std::vector<Fvector3d> targets = Shifted(kPoints, Fvector3d{1, 1, 1});
  Field f(12, 12, 12);
  // Fills the output with a marker value no spline of these targets would give, so that a refused
  // call can be seen to have left the field alone.
  for (int z = 0; z < 12; ++z)
    for (int x = 0; x < 12; ++x)
      for (int y = 0; y < 12; ++y) f.v[z][x][y] = Fvector3d{9, 9, 9};
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  // One object has no table at all, one has a table of half-size 8, too small for a block of 12,
  // and the last is usable.
  Alg_TPS empty, small(8, 8, 8), tps(12, 12, 12);
  Alg_ATPS atps(12, 12, 12);
  std::vector<Ivector3d> outside = kPoints;
  // The block's planes run from 0 to 11, so 12 is the first value outside. The messages count
  // points from zero, hence "point 3".
  outside[3].z = 12;
  // This size fits 12 centres without further points (12 + 4 = 16), so in "centre outside" the
  // point is the only thing wrong. For 8 and 4 points a 12 x 16 matrix is needed, which makes the
  // same L the fault in the last case.
  const vnl_matrix<double> L(16, 16, 0.0);
  const Case cases[] = {
      {"no table",
       [&] { empty.TPSInterpolation(kPoints.data(), targets.data(), f.v, n, 0, 12, 12, 12); },
       "\nError: TPSInterpolation: the object has no kernel table for a 12x12x12 block.\n"},
      {"small table",
       [&] { small.TPSInterpolation(kPoints.data(), targets.data(), f.v, n, 0, 12, 12, 12); },
       "\nError: TPSInterpolation: the object has no kernel table for a 12x12x12 block.\n"},
      {"point outside",
       [&] { tps.TPSInterpolation(outside.data(), targets.data(), f.v, n, 0, 12, 12, 12); },
       "\nError: TPSInterpolation: point 3 at (2, 3, 12) lies outside the 12x12x12 block.\n"},
      {"centre outside",
       [&] {
         atps.ApproximiateTPSInterpolation(L, outside.data(), n, nullptr, 0, targets.data(), f.v,
                                           12, 12, 12, true);
       },
       "\nError: ApproximiateTPSInterpolation: point 3 at (2, 3, 12) lies outside the 12x12x12 "
       "block.\n"},
      {"kernel of another size",
       [&] {
         atps.ApproximiateTPSInterpolation(L, kPoints.data(), 8, kPoints.data() + 8, 4,
                                           targets.data(), f.v, 12, 12, 12, true);
       },
       "\nError: ApproximiateTPSInterpolation: a 16x16 kernel does not fit 8 and 4 points.\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
    // Two opposite corners stand for the whole field.
    EXPECT_EQ(f.v[11][11][11].x, 9.0f) << c.what;
    EXPECT_EQ(f.v[0][0][0].z, 9.0f) << c.what;
  }
}

}  // namespace
