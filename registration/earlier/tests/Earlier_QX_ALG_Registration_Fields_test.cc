// The smoothers of the earlier engine that the level loop does not call.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "Earlier_QX_ALG_Registration.h"

namespace {

using earlier::ImgAttribute;
using earlier::QX_ALG_Registration;

const int S = 16;

// A constant field beside an attribute volume with uniform Tissue and one plane, x = 5, of Edge
// 100. Edge-aware smoothers thus meet both edge and non-edge voxels, and a test adds its own
// disturbance to the field.
struct Fixture {
  QX_ALG_Registration engine{5};
  mvcd::Volume<Fvector3d> field{S, S, S};
  mvcd::Volume<ImgAttribute> a{S, S, S};
  mvcd::Volume<unsigned char> mask{S, S, S};
  explicit Fixture(Fvector3d value) {
    for (int z = 0; z < S; ++z)
      for (int x = 0; x < S; ++x)
        for (int y = 0; y < S; ++y) {
          field.v[z][x][y] = value;
          a.v[z][x][y] = ImgAttribute{static_cast<unsigned char>(x == 5 ? 100 : 0), 150, 0, 0, 0};
        }
  }
  // Checks the half-open range from..to on all three axes. A failed ASSERT leaves only this
  // helper, so the calling test runs on.
  void ExpectEverywhere(Fvector3d value, int from, int to, float tolerance) const {
    for (int z = from; z < to; ++z)
      for (int x = from; x < to; ++x)
        for (int y = from; y < to; ++y) {
          ASSERT_NEAR(field.v[z][x][y].x, value.x, tolerance);
          ASSERT_NEAR(field.v[z][x][y].y, value.y, tolerance);
          ASSERT_NEAR(field.v[z][x][y].z, value.z, tolerance);
        }
  }
};

std::string Quiet(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Averaging equal vectors must give the same vector, so weights that do not add up to 1, or
// samples lost at the border, would show as a drift. Three different smoothers are held to this.
TEST(Smoothers, ConstantFieldsStayConstant) {
  const Fvector3d c{0.5f, -0.25f, 0.75f};
  {
    Fixture f(c);
    Quiet([&] { f.engine.SmoothDeformationField_FastImplementation(f.field.v, S, S, S); });
    f.ExpectEverywhere(c, 0, S, 1e-6f);
  }
  {
    Fixture f(c);
    f.engine.SmoothDeformationFieldWithEdgePreserving_MaskImage(
        f.mask.v, f.field.v, f.a.v, S, S, S, 1.0f, 5, 1.0f, 3, f.engine.Parameters);
    f.ExpectEverywhere(c, 0, S, 1e-5f);
  }
  {
    Fixture f(c);
    Quiet([&] {
      f.engine.BsplineParameterization(f.field.v, f.a.v, f.a.v, S, S, S, f.engine.Parameters);
    });
    // Only indices 4 to 7 are checked after the B-spline fit, so this test says nothing about its
    // values near the border.
    f.ExpectEverywhere(c, 4, 8, 1e-5f);
  }
}

// Kind 0 runs the plain smoother and kind 1 the edge-preserving one. Both use the 27 offsets of a
// 3-cube, and both must pull the spike from 1 to below 0.6 without wiping it out.
TEST(Smoothers, NeighbourMeansPullASpikeDown) {
  for (int kind = 0; kind < 2; ++kind) {
    Fixture f(Fvector3d{0, 0, 0});
    f.field.v[8][8][8] = Fvector3d{1, -1, 1};
    const std::string out = Quiet([&] {
      if (kind == 0)
        f.engine.SmoothDeformationField(f.field.v, S, S, S, f.a.v, f.engine.Parameters);
      else
        f.engine.SmoothDeformationFieldWithEdgePreserving(nullptr, 0, f.field.v, f.a.v, S, S, S,
                                                          0.5f, f.engine.Parameters);
    });
    EXPECT_NE(out.find("total 27 in the search area!\n"), std::string::npos);
    const Fvector3d u = f.field.v[8][8][8];
    EXPECT_GT(u.x, 0.0f);
    EXPECT_LT(u.x, 0.6f);
    // The spike's x and y are opposite, and both components must get the same weights, so they
    // stay mirror images.
    EXPECT_FLOAT_EQ(u.x, -u.y);
    EXPECT_GT(f.field.v[8][8][9].x, 0.0f);  // a later neighbour sees the spike
    if (kind == 0) EXPECT_NE(out.find("smoothing factor = 0.500000\n"), std::string::npos);
    else EXPECT_NE(out.find("Hierarchical ratio in edge-preserving smoothing : 0.687500\n"),
                   std::string::npos);
  }
}

TEST(Smoothers, DisplacedPositionsEndOnTheBorder) {
  Fixture f(Fvector3d{0, 0, 0});
  // Column 0 moved by -5 would land outside, so the position stops at 0 and the displacement
  // becomes 0. In the same way, column 15 moved by 4 would reach 19 and is held at 15.
  f.field.v[0][0][0] = Fvector3d{-5, 0, 0};
  f.field.v[3][S - 1][3] = Fvector3d{4, 0, 0};
  Quiet([&] { f.engine.SmoothDeformationField(f.field.v, S, S, S, f.a.v, f.engine.Parameters); });
  EXPECT_EQ(f.field.v[0][0][0].x, 0.0f);
  EXPECT_EQ(f.field.v[3][S - 1][3].x, 0.0f);
}

TEST(Smoothers, UnboundedRoughnessStaysFinite) {
  Fixture f(Fvector3d{0.1f, 0.1f, 0.1f});
  // The square of 1e30 is beyond the range of a float, so a roughness built from squares becomes
  // infinite and could turn into NaN in later arithmetic.
  f.field.v[8][8][8] = Fvector3d{1e30f, -1e30f, 1e30f};
  f.engine.SmoothDeformationFieldWithEdgePreserving_MaskImage(
      f.mask.v, f.field.v, f.a.v, S, S, S, 1.0f, 4, 1.0f, 3, f.engine.Parameters);
  // This voxel is six steps from the spike on each axis. It must keep its 0.1, which fails if one
  // unbounded value spoils a quantity shared by the whole field.
  EXPECT_TRUE(std::isfinite(f.field.v[2][2][2].x));
  EXPECT_NEAR(f.field.v[2][2][2].x, 0.1f, 1e-6f);
}

}  // namespace
