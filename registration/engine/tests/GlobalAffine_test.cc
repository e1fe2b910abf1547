/*
 * Checks the affine step of the registration: fitting a 4 x 4 matrix to point pairs, weighting it,
 * and blending its displacement into a field that is then clamped to the grid. Known pairs are
 * made by sending points through kMap with Apply, and the fit has to return that map, or the
 * identity and false when the points do not determine one. The blend tests skip the fit and pass a
 * hand-set identity or a null matrix, so the blend and the clamp can be checked separately.
 */
#include "GlobalAffine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Owns a 4 x 4 matrix for the length of a scope, so it is also freed when an ASSERT leaves the
// test early.
struct Matrix {
  MatrixStruct* m = nullptr;
  Matrix() { CreateMatrix(&m, 4, 4); }
  ~Matrix() { FreeMatrix(m); }
};

// Rows give the new x, y and z; the last column is the translation.
const double kMap[3][4] = {{1.05, 0.02, -0.03, 1.5}, {-0.01, 0.97, 0.04, -2.0},
                           {0.03, -0.02, 1.1, 0.25}};

// Sums in double and rounds once at the end, which keeps the points close enough to the map for
// the 1e-6 tolerance of the fit. For example (10, 0, 0) goes to about (12, -2.1, 0.55).
Fvector3d Apply(const Fvector3d& p) {
  double r[3];
  for (int i = 0; i < 3; ++i) r[i] = kMap[i][0] * p.x + kMap[i][1] * p.y + kMap[i][2] * p.z + kMap[i][3];
  return Fvector3d{static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2])};
}

void ExpectIdentity(const MatrixStruct* m) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(m->mat[r][c], r == c ? 1.0 : 0.0);
}

TEST(correspondence_affine, TenPointsRecoverAKnownMap) {
  const std::vector<Fvector3d> before = {{0, 0, 0},  {10, 0, 0}, {0, 12, 0}, {0, 0, 9},
                                         {5, 6, 7},  {3, 9, 1},  {8, 2, 6},  {11, 11, 2},
                                         {2, 4, 10}, {7, 7, 7}};
  std::vector<Fvector3d> after;
  for (const Fvector3d& p : before) after.push_back(Apply(p));
  Matrix T;
  // The moved points come first and the original ones second; exchanging them would fit the
  // inverse map. Ten points give 30 equations for 12 unknowns.
  ASSERT_TRUE(FitGlobalAffine(after.data(), before.data(), 10, T.m));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(T.m->mat[r][c], kMap[r][c], 1e-6);
  EXPECT_NEAR(T.m->mat[3][3], 1.0, 1e-9);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(T.m->mat[3][c], 0.0, 1e-9);
}

// An affine map in space needs four points that are not in one plane. The sets fail this in
// different ways: too few points, all at z = 5, and all in one place.
TEST(correspondence_affine, TooFewOrCoplanarPointsGiveTheIdentityAndNoFit) {
  const std::vector<Fvector3d> three = {{1, 2, 3}, {4, 1, 0}, {2, 2, 2}};
  const std::vector<Fvector3d> coplanar = {{0, 0, 5}, {10, 0, 5}, {0, 10, 5}, {3, 7, 5},
                                           {9, 9, 5}, {4, 1, 5}};
  const std::vector<Fvector3d> same = {{2, 2, 2}, {2, 2, 2}, {2, 2, 2}, {2, 2, 2}, {2, 2, 2}};
  for (const std::vector<Fvector3d>* points : {&three, &coplanar, &same}) {
    std::vector<Fvector3d> moved;
    for (const Fvector3d& p : *points) moved.push_back(Apply(p));
    // A new matrix per set, so an identity left by the previous set cannot satisfy the check.
    Matrix T;
    EXPECT_FALSE(FitGlobalAffine(moved.data(), points->data(), static_cast<int>(points->size()), T.m));
    ExpectIdentity(T.m);
  }
  Matrix T;
  EXPECT_FALSE(FitGlobalAffine(nullptr, nullptr, 0, T.m));
  ExpectIdentity(T.m);
}

// A field that has run away moves its driving voxels to infinite or NaN
// positions: no fit (the decomposition would end the process).
TEST(correspondence_affine, PositionsThatAreNotFiniteGiveTheIdentityAndNoFit) {
  const std::vector<Fvector3d> before = {{0, 0, 0}, {10, 0, 0}, {0, 12, 0}, {0, 0, 9}, {5, 6, 7}};
  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    std::vector<Fvector3d> after;
    for (const Fvector3d& p : before) after.push_back(Apply(p));
    // The first four points span space, so with finite values a fit would exist; this one
    // coordinate is the reason for refusing.
    after[3].y = bad;
    Matrix T;
    EXPECT_FALSE(FitGlobalAffine(after.data(), before.data(), 5, T.m)) << bad;
    ExpectIdentity(T.m);
  }
}

TEST(correspondence_affine, BlendWeightRunsFromAboutZeroPointTwoFiveToZeroPointNine) {
  // The three expected values lie on 0.25 + 0.65 * exp(-8 * (1 - t)^2): about 0.2502 at 0, 0.3380
  // at 0.5 and 0.9 at 1.
  EXPECT_EQ(AffineBlendWeight(0.0f), static_cast<float>(0.25 + 0.65 * std::exp(-8.0)));
  EXPECT_EQ(AffineBlendWeight(0.5f), static_cast<float>(0.25 + 0.65 * std::exp(-2.0)));
  EXPECT_EQ(AffineBlendWeight(1.0f), 0.9f);
}

// With the identity map the affine displacement is the entry field, so the
// blend moves u to u0 + (u - u0) * w / 1.2.
TEST(correspondence_affine, IdentityBlendPullsTowardsTheEntryField) {
  const int X = 4, Y = 5, Z = 3;
  mvcd::Volume<Fvector3d> u(X, Y, Z), u0(X, Y, Z);
  u.v[1][2][2] = Fvector3d{0.9f, -0.6f, 0.3f};
  u0.v[1][2][2] = Fvector3d{0.3f, 0.0f, -0.3f};
  Matrix T;
  // Only the diagonal is set; the other entries have to be zero already from CreateMatrix.
  for (int i = 0; i < 4; ++i) T.m->mat[i][i] = 1.0;
  const float w = 0.6f;
  BlendAffineAndClamp(u.v, u0.v, T.m, w, X, Y, Z);
  const Fvector3d& r = u.v[1][2][2];
  // Repeats the float and double roundings step by step, because the results are compared exactly.
  // For x, a is about 0.3, and 0.3 + (0.9 - 0.3) * 0.6 / 1.2 gives 0.6. That leaves row 2 at 2.6,
  // inside 0 to 3, so the clamp changes nothing.
  auto expected = [&](float now, float was, int q) {
    const float a = static_cast<float>(static_cast<double>(static_cast<float>(q) + was) - q);
    return static_cast<float>(a + static_cast<double>((now - a) * w) / 1.2);
  };
  EXPECT_EQ(r.x, expected(0.9f, 0.3f, 2));
  EXPECT_EQ(r.y, expected(-0.6f, 0.0f, 2));
  EXPECT_EQ(r.z, expected(0.3f, -0.3f, 1));
  EXPECT_EQ(u.v[0][0][0].x, 0.0f);
}

// Without a matrix only the clamp runs: displaced positions end on the
// border, low sides first, then high sides.
TEST(correspondence_affine, ClampKeepsEveryDisplacedPositionInside) {
  const int X = 4, Y = 5, Z = 3;
  mvcd::Volume<Fvector3d> u(X, Y, Z), u0(X, Y, Z);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) u.v[z][x][y] = Fvector3d{-7.0f, 9.0f, (x + y) % 2 ? 4.0f : -4.0f};
  BlendAffineAndClamp(u.v, u0.v, nullptr, 0.5f, X, Y, Z);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        const Fvector3d& v = u.v[z][x][y];
        // Small integers are exact in float, so equality is fair: at row 3 the displacement -7 is
        // cut to -3.
        EXPECT_EQ(x + v.x, 0.0f);
        EXPECT_EQ(y + v.y, Y - 1.0f);
        EXPECT_EQ(z + v.z, (x + y) % 2 ? Z - 1.0f : 0.0f);
      }
  // A one-voxel volume pins everything to the voxel itself.
  mvcd::Volume<Fvector3d> one(1, 1, 1), zero(1, 1, 1);
  // With one voxel per axis the low and high borders are both 0, so no displacement can remain.
  one.v[0][0][0] = Fvector3d{0.4f, -0.2f, 3.0f};
  BlendAffineAndClamp(one.v, zero.v, nullptr, 0.5f, 1, 1, 1);
  EXPECT_EQ(one.v[0][0][0].x, 0.0f);
  EXPECT_EQ(one.v[0][0][0].y, 0.0f);
  EXPECT_EQ(one.v[0][0][0].z, 0.0f);
}

}  // namespace
