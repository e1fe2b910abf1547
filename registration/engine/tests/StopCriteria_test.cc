/*
 * Checks the largest and mean vector length that StopCriteria takes over the masked voxels, the
 * line it prints and its answer. In these cases the answer is true when either value lies strictly
 * below its own limit. Both tests go through Stop, which returns the answer and hands back the
 * captured text.
 */
#include "StopCriteria.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

struct Fixture {
  mvcd::Volume<Fvector3d> field{4, 5, 3};
  mvcd::Volume<unsigned char> mask{4, 5, 3};
};

bool Stop(Fixture& f, float maxMag, float meanMag, std::string* out) {
  testing::internal::CaptureStdout();
  const bool stop = StopCriteria(f.field.v, f.mask.v, maxMag, meanMag, 4, 5, 3);
  *out = testing::internal::GetCapturedStdout();
  return stop;
}

// The test runs on the printed values: largest 0, mean NaN.
TEST(StopCriteria, EmptyMaskStopsOnAPositiveLargestOnly) {
  // 0 < 0 is false and so is NaN < 100, so a mean limit of 100 cannot stop here.
  const struct {
    float maxMag, meanMag;
    bool stop;
  } cases[] = {{100, 100, true}, {0.001f, -1, true}, {0, 100, false}, {-0.5f, 100, false},
               {-0.5f, -0.00001f, false}};
  for (const auto& c : cases) {
    Fixture f;
    f.field.v[1][1][1] = Fvector3d{9, 9, 9};  // outside the empty mask
    std::string out;
    EXPECT_EQ(Stop(f, c.maxMag, c.meanMag, &out), c.stop) << c.maxMag << " " << c.meanMag;
    EXPECT_EQ(out.rfind("\nMaximum mag = 0.000000  mean mag = ", 0), 0u) << out;
    EXPECT_NE(out.find("nan"), std::string::npos) << out;
  }
}

TEST(StopCriteria, MaskedLargestAndMean) {
  Fixture f;
  f.mask.v[1][2][3] = 1;
  // Any nonzero mask value counts as one voxel: the mean is (5 + 1) / 2 = 3, not weighted by the
  // 9.
  f.mask.v[2][0][0] = 9;
  f.field.v[1][2][3] = Fvector3d{3, 4, 0};  // length 5
  f.field.v[2][0][0] = Fvector3d{0, 0, 1};  // length 1
  f.field.v[0][0][0] = Fvector3d{100, 0, 0};  // outside the mask
  std::string out;
  EXPECT_FALSE(Stop(f, -0.5f, -0.00001f, &out));
  EXPECT_EQ(out, "\nMaximum mag = 5.000000  mean mag = 3.000000\n");
  struct Case {
    float maxMag, meanMag;
    bool stop;
  } cases[] = {{5.0f, 0.0f, false}, {5.01f, 0.0f, true}, {0.0f, 3.0f, false}, {0.0f, 3.01f, true}};
  for (const Case& c : cases) EXPECT_EQ(Stop(f, c.maxMag, c.meanMag, &out), c.stop);
}

}  // namespace
