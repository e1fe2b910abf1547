#include "Alg_Bsplines.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Alg_Bsplines, BasisSumsToOne) {
  for (float u : {0.0f, 0.25f, 0.5f, 0.9f}) {
    float sum = 0;
    for (int r = 0; r < 4; ++r) sum += Alg_Bsplines::BsplineBase(r, u);
    EXPECT_NEAR(sum, 1.0f, 1e-6f) << u;
  }
  EXPECT_FLOAT_EQ(Alg_Bsplines::BsplineBase(0, 0), 1.0f / 6);
  EXPECT_FLOAT_EQ(Alg_Bsplines::BsplineBase(1, 0), 4.0f / 6);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(std::isinf(Alg_Bsplines::BsplineBase(4, 0.5f)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "illegal B-spline order \n");
}

TEST(Alg_Bsplines, ConstantLatticeGivesConstantField) {
  const int X = 16, Y = 12, Z = 13, s = 4;
  mvcd::Volume<Fvector3d> lattice(X / s + 4, Y / s + 4, Z / s + 4);
  for (int z = 0; z < Z / s + 4; ++z)
    for (int x = 0; x < X / s + 4; ++x)
      for (int y = 0; y < Y / s + 4; ++y) lattice.v[z][x][y] = Fvector3d{1.5f, -2.0f, 0.25f};
  mvcd::Volume<Fvector3d> field(X, Y, Z);
  Alg_Bsplines b;
  b.InterpolateDeformationFieldwithBSplines(field.v, lattice.v, s, 3, X, Y, Z);
  EXPECT_EQ(b.BMatrixOrder, 3);
  EXPECT_EQ(b.BMatrixSpacing, s);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        EXPECT_NEAR(field.v[z][x][y].x, 1.5f, 1e-5f);
        EXPECT_NEAR(field.v[z][x][y].y, -2.0f, 1e-5f);
        EXPECT_NEAR(field.v[z][x][y].z, 0.25f, 1e-5f);
      }
}

TEST(Alg_Bsplines, TermsBeyondTheImageSizeAreLeftOut) {
  // Spacing 1: near the upper border node indices reach the image size.
  const int N = 3;
  mvcd::Volume<Fvector3d> lattice(N + 4, N + 4, N + 4);
  for (int z = 0; z < N + 4; ++z)
    for (int x = 0; x < N + 4; ++x)
      for (int y = 0; y < N + 4; ++y) lattice.v[z][x][y] = Fvector3d{1, 1, 1};
  mvcd::Volume<Fvector3d> field(N, N, N);
  Alg_Bsplines b;
  b.InterpolateDeformationFieldwithBSplines(field.v, lattice.v, 1, 3, N, N, N);
  // At voxel 0 nodes 0..2 count per axis (B0 + B1 + B2 at u = 0 is 1).
  EXPECT_NEAR(field.v[0][0][0].x, 1.0f, 1e-6f);
  // At voxel 2 only node 2 counts per axis: B0(0)^3 = 1/216.
  EXPECT_NEAR(field.v[2][2][2].x, 1.0f / 216, 1e-7f);
}

}  // namespace
