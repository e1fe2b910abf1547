// The earlier engine's exponential and outlier filter through its own
// classes (the shared cores test their settings).
#include "Earlier_Alg_Diffeomorphism.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "Earlier_QX_ALG_Registration.h"

namespace {

// The three extents differ, so swapped axes change the result or run off a row instead of passing
// unnoticed. Volumes are built as (X, Y, Z) but indexed [z][x][y], so y is the contiguous axis.
const int X = 6, Y = 5, Z = 4;

void Fill(Fvector3d*** v) {
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        v[z][x][y] = Fvector3d{0.3f * std::sin(0.7f * x + z), 0.2f * std::cos(0.5f * y),
                               0.1f * (x - y) / 5.0f};
}

// Each [z][x] row holds Y vectors in one block, so one memcmp covers it. Comparing bytes is
// stricter than comparing floats: 0.0 and -0.0 count as different.
bool Same(Fvector3d*** a, Fvector3d*** b) {
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      if (std::memcmp(a[z][x], b[z][x], sizeof(Fvector3d) * Y) != 0) return false;
  return true;
}

TEST(Earlier_Alg_Diffeomorphism, ZeroVelocityTakesFourSquarings) {
  mvcd::Volume<Fvector3d> v(X, Y, Z), out(X, Y, Z);
  // A non-zero start value in the output, so the zero read back below proves that the call wrote
  // this voxel.
  out.v[1][1][1] = Fvector3d{5, 5, 5};
  const earlier::Alg_Diffeomorphism algebra(0);
  testing::internal::CaptureStdout();
  algebra.ExponentialDeformationFilter_V2(v.v, out.v, X, Y, Z, false);
  // The velocity is zero, yet the printed maximum is 2, so it is not the plain maximum of the
  // field. The step 0.0625 is 2 to the power -4, which matches the four squarings.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Max flow = 2.000000  NumIter = 4  / (0.062500)\n");
  EXPECT_EQ(out.v[1][1][1].x, 0.0f);
  testing::internal::CaptureStdout();
  algebra.ExponentialDeformationFilter_V2(v.v, out.v, X, Y, Z, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Compute the inverse deformation field\n"
            "Max flow = 2.000000  NumIter = 4  / (0.062500)\n");
}

TEST(Earlier_Alg_Diffeomorphism, DoMethodIsTheSecondVersion) {
  mvcd::Volume<Fvector3d> v(X, Y, Z), a(X, Y, Z), b(X, Y, Z);
  Fill(v.v);
  const earlier::Alg_Diffeomorphism algebra;
  for (bool backward : {false, true}) {
    testing::internal::CaptureStdout();
    algebra.ExponentialDeformationFilter_V2(v.v, a.v, X, Y, Z, backward);
    const std::string first = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    algebra.DoMethod(v.v, b.v, X, Y, Z, backward);
    // The printed text is compared as well as the field, so DoMethod must take the same number of
    // squarings and handle the backward flag the same way.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), first);
    EXPECT_TRUE(Same(a.v, b.v));
  }
}

TEST(Earlier_Alg_Diffeomorphism, OutlierFilterReportsZero) {
  earlier::QX_ALG_Registration engine(5);
  mvcd::Volume<Fvector3d> v(X, Y, Z);
  Fill(v.v);
  testing::internal::CaptureStdout();
  // Fill keeps the components within 0.3, 0.2 and 0.1 in size, far below the 7.5 passed here, so
  // no point is filtered.
  EXPECT_EQ(engine.DetectandSmoothExtraneousValueinDeformFld(v.v, 7.5f, X, Y, Z), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "totally 0 points are filtered.\n");
}

}  // namespace
