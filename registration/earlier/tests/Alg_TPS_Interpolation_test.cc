// Block-wise thin-plate splines on small volumes.
#include "Alg_TPS_Interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using earlier::Alg_TPS_Interpolation;
using earlier::ImgAttribute;
using earlier::TPS_PARAMETERS;

const int S = 16;

TPS_PARAMETERS Parameters(int maxControlPoints) {
  return TPS_PARAMETERS{S, S, S, S, S, S, maxControlPoints, 0.1f, 1.0f, 0.05f};
}

Fvector3d Affine(int x, int y, int z) {
  return Fvector3d{0.05f * x + 0.5f, -0.03f * y + 0.02f * z, 0.04f * x - 0.25f};
}

struct Fixture {
  mvcd::Volume<ImgAttribute> attributes{S, S, S};
  mvcd::Volume<Fvector3d> previous{S, S, S}, current{S, S, S};
  std::vector<Ivector3d> points;
  std::vector<Fvector3d> updates;
  Fixture() {
    for (int z = 1; z < S; z += 4)
      for (int x = 2; x < S; x += 4)
        for (int y = 0; y < S; y += 3) {
          points.push_back(Ivector3d{x, y, z});
          current.v[z][x][y] = Affine(x, y, z);
        }
    for (int z = 0; z < S; ++z)
      for (int x = 0; x < S; ++x)
        for (int y = 0; y < S; ++y) {
          attributes.v[z][x][y].Tissue = 150;
          if (current.v[z][x][y].x == 0) current.v[z][x][y] = Fvector3d{7, 7, 7};
        }
    updates.resize(points.size());
  }
  int Run(Alg_TPS_Interpolation& tps, const TPS_PARAMETERS& p, std::string* out) {
    testing::internal::CaptureStdout();
    const int n = tps.DoMethod(attributes.v, previous.v, current.v, points.data(),
                               static_cast<int>(points.size()), points.data(), updates.data(),
                               static_cast<int>(points.size()), S, S, S, &p, false);
    *out = testing::internal::GetCapturedStdout();
    return n;
  }
};

TEST(Alg_TPS_Interpolation, TableMessages) {
  const TPS_PARAMETERS p{10, 8, 10, 8, 8, 8, 100, 0.1f, 1, 0.05f};
  testing::internal::CaptureStdout();
  const Alg_TPS_Interpolation tps(&p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "make look up table with 21x21x21\nDONE.\n");
  EXPECT_EQ(tps.Kernel(0, 0, 0), 0.0f);
  EXPECT_FLOAT_EQ(tps.Kernel(3, 4, 0), -5.0f);
  EXPECT_FLOAT_EQ(tps.Kernel(-10, 10, -10), -static_cast<float>(std::sqrt(300.0)));
}

TEST(Alg_TPS_Interpolation, AffineUpdateIsReproducedAndDrivingVoxelsKept) {
  Fixture f;
  const TPS_PARAMETERS p = Parameters(100);
  testing::internal::CaptureStdout();
  Alg_TPS_Interpolation tps(&p);
  testing::internal::GetCapturedStdout();
  std::string out;
  const int changed = f.Run(tps, p, &out);
  EXPECT_EQ(changed, S * S * S - static_cast<int>(f.points.size()));
  EXPECT_NE(out.find("Initializing...\n"), std::string::npos);
  EXPECT_NE(out.find("Update by TPS is " + std::to_string(changed) + " \n"), std::string::npos);
  for (const Ivector3d& q : f.points) {
    const Fvector3d a = Affine(q.x, q.y, q.z);
    EXPECT_EQ(f.current.v[q.z][q.x][q.y].x, a.x);  // untouched
  }
  for (int z = 0; z < S; ++z)
    for (int x = 0; x < S; ++x)
      for (int y = 0; y < S; ++y) {
        const Fvector3d a = Affine(x, y, z);
        const Fvector3d& c = f.current.v[z][x][y];
        ASSERT_NEAR(c.x, a.x, 2e-2f);
        ASSERT_NEAR(c.y, a.y, 2e-2f);
        ASSERT_NEAR(c.z, a.z, 2e-2f);
      }
  // The second call reuses the stored blocks.
  f.Run(tps, p, &out);
  EXPECT_EQ(out.find("Initializing..."), std::string::npos);
}

TEST(Alg_TPS_Interpolation, TooFewControlPointsChangeNothing) {
  for (int maxPoints : {0, 19}) {
    Fixture f;
    const TPS_PARAMETERS p = Parameters(maxPoints);
    testing::internal::CaptureStdout();
    Alg_TPS_Interpolation tps(&p);
    testing::internal::GetCapturedStdout();
    std::string out;
    EXPECT_EQ(f.Run(tps, p, &out), 0);
    EXPECT_NE(out.find("DNP ("), std::string::npos);
    EXPECT_NE(out.find("Update by TPS is 0 \n"), std::string::npos);
    EXPECT_EQ(f.current.v[0][0][1].x, 7.0f);
  }
}

TEST(Alg_TPS_Interpolation, ThinningKeepsPointsApart) {
  const int B = 10;
  const TPS_PARAMETERS p{B, B, B, B, B, B, 100, 0.1f, 1, 0.05f};
  testing::internal::CaptureStdout();
  Alg_TPS_Interpolation tps(&p);
  testing::internal::GetCapturedStdout();
  tps.BlockPositions.set_size(B * B * B, 4);
  tps.BlockTargets.set_size(B * B * B, 4);
  mvcd::Volume<Fvector3d> blockUpdate(B, B, B);
  mvcd::Volume<int> working(B, B, B), saved(B, B, B);
  vnl_matrix<double> candidates(B * B * B, 4, 0.0);
  int c = 0;
  for (int z = 0; z < B; ++z)
    for (int x = 0; x < B; ++x)
      for (int y = 0; y < B; ++y) {
        const bool candidate = (x * 7 + y * 3 + z) % 4 != 0;
        saved.v[z][x][y] = candidate ? c : -1;
        if (candidate) {
          const double row[4] = {1, double(x), double(y), double(z)};
          candidates.set_row(c++, row);
        }
      }
  for (int radius : {1, 2, 3, 5}) {
    const int n = tps.ClusteringControlPointInBlock(blockUpdate.v, working.v, radius, saved.v,
                                                    candidates, c, Ivector3d{B, B, B});
    ASSERT_GT(n, 0);
    EXPECT_EQ(tps.BlockPositions(0, 1), candidates(0, 1));  // the first is always kept
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        double d2 = 0;
        for (int k = 1; k < 4; ++k) {
          const double d = tps.BlockPositions(i, k) - tps.BlockPositions(j, k);
          d2 += d * d;
        }
        EXPECT_GT(d2, radius * radius) << radius;
      }
  }
}

}  // namespace
