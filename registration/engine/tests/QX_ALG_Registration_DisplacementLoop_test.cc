// The displacement-domain level loop: its iteration schedule, its stopping
// test and one level called directly (ctest -R dispdomain).
#include <gtest/gtest.h>
#include <omp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QX_ALG_Registration.h"
#include "SeedEnvironment.h"
#include "TestProcess.h"
#include "phantom.h"

namespace {

using Schedule = QX_ALG_Registration::DisplacementIteration;

// Only slot 0 of the per-level arrays is filled, so a test that changes Level has to fill the slot
// it reads, as PostIterations does for slot 2. Returning by value lets each test alter its own
// copy.
Definition_of_TARVEX LevelZeroParams() {
  Definition_of_TARVEX p;
  p.Level = 0;
  p.search_resolution_S[0] = 12;
  p.DeformUpdateRatio_S[0] = 0.8f;
  p.StartPercent = 0.05f;
  p.InnerLoopNum = 1;
  p.PostIteration = 10;
  return p;
}

// Both kernel weights follow from r = i / N as 0.5 (1 - r) and 0.5 (1 + r), so they start equal
// and sum to 1; at i = 49, r = 0.98 gives 0.01 and 0.99.
TEST(dispdomain_schedule, FiftyIterations) {
  Definition_of_TARVEX p = LevelZeroParams();
  const int N = 50;
  const Schedule first = QX_ALG_Registration::DisplacementSchedule(0, N, false, p);
  EXPECT_EQ(first.ratio, 0.0f);
  EXPECT_FLOAT_EQ(first.accumulation, 0.5f);
  EXPECT_EQ(first.resolution, 12);
  EXPECT_FLOAT_EQ(first.updateRatio, 0.8f);
  EXPECT_EQ(first.kernelWeight[0], 0.5f);
  EXPECT_EQ(first.kernelWeight[1], 0.5f);
  EXPECT_TRUE(first.smooth);
  // The decay written out below as exp(-1.125) at r = 0.9 is exp(-r² / 0.72); at r = 0.5 it gives
  // 12 x 0.707 = 8.48, cut to 8.
  EXPECT_EQ(QX_ALG_Registration::DisplacementSchedule(25, N, false, p).resolution, 8);
  const Schedule last = QX_ALG_Registration::DisplacementSchedule(49, N, false, p);
  // Fits a straight line from 0.5 down to 0.08: 0.5 - 0.42 x 0.98 = 0.0884.
  EXPECT_FLOAT_EQ(last.accumulation, 0.0884f);
  EXPECT_NEAR(last.kernelWeight[0], 0.01f, 1e-6f);
  EXPECT_NEAR(last.kernelWeight[1], 0.99f, 1e-6f);
  EXPECT_FALSE(last.smooth);
  EXPECT_FALSE(QX_ALG_Registration::DisplacementSchedule(38, N, false, p).smooth);  // r = 0.76
  EXPECT_TRUE(QX_ALG_Registration::DisplacementSchedule(37, N, false, p).smooth);

  // The random share follows the previous iteration's ratio once it is past
  // one half.
  for (int i = 0; i < N; ++i) {
    const float percentage = QX_ALG_Registration::DisplacementSchedule(i, N, false, p).percentage;
    // At i = 26 the previous ratio is 25 / 50, exactly one half and not yet past it. The first
    // share comes at i = 27: 1.2 x 0.05 x 1.52 = 0.0912.
    if (i <= 26)
      EXPECT_EQ(percentage, 0.0f) << i;
    else
      EXPECT_FLOAT_EQ(percentage, 1.2f * 0.05f * (1.0f + (i - 1) / 50.0f)) << i;
  }

  // Re-warps inside the level at multiples of InnerLoopNum.
  for (int inner : {1, 5}) {
    p.InnerLoopNum = inner;
    std::vector<int> rewarps;
    for (int i = 0; i < N; ++i)
      if (QX_ALG_Registration::DisplacementSchedule(i, N, false, p).rewarp) rewarps.push_back(i);
    std::vector<int> expected;
    // Neither iteration 0 nor the last one, 49, re-warps, even when InnerLoopNum is 1 and divides
    // both.
    for (int i = inner; i <= 48; i += inner) expected.push_back(i);
    EXPECT_EQ(rewarps, expected) << inner;
  }
  // Zero turns re-warping off and must not be used as a divisor.
  p.InnerLoopNum = 0;
  EXPECT_FALSE(QX_ALG_Registration::DisplacementSchedule(5, N, false, p).rewarp);
}

TEST(dispdomain_schedule, PostIterations) {
  Definition_of_TARVEX p = LevelZeroParams();
  p.Level = 2;
  p.search_resolution_S[2] = 8;
  const Schedule first = QX_ALG_Registration::DisplacementSchedule(0, 10, true, p);
  EXPECT_EQ(first.resolution, 5);  // (int)(8 x 0.7)
  EXPECT_EQ(first.updateRatio, 1.0f);
  EXPECT_TRUE(first.smooth);
  EXPECT_FALSE(first.rewarp);
  const Schedule late = QX_ALG_Registration::DisplacementSchedule(9, 10, true, p);
  EXPECT_FLOAT_EQ(late.ratio, 0.9f);
  // Post-iterations go on smoothing at r = 0.9, whereas the main iterations have stopped by 0.76.
  EXPECT_TRUE(late.smooth);
  EXPECT_EQ(late.resolution, 1);  // 5.6 exp(-1.125) = 1.8
  EXPECT_FLOAT_EQ(late.kernelWeight[1], 0.95f);
}

// The mean is taken over the masked voxels alone, (3 + 4) / 2 = 3.5, and any non-zero mask byte
// counts, 1 as well as 200. The loop stops when either figure is strictly below its threshold, so
// equality goes on and negative thresholds never stop it.
TEST(dispdomain_stop, MaskedLargestAndMeanAgainstTheThresholds) {
  auto engine = std::make_unique<QX_ALG_Registration>(2);
  mvcd::Volume<Fvector3d> field(3, 2, 2);
  mvcd::Volume<unsigned char> mask(3, 2, 2);
  field.v[0][0][0] = Fvector3d{3, 0, 0};
  field.v[1][2][1] = Fvector3d{0, 4, 0};
  field.v[1][1][1] = Fvector3d{50, 0, 0};  // outside the mask
  mask.v[0][0][0] = 1;
  mask.v[1][2][1] = 200;
  const struct {
    float maxMag, meanMag;
    bool stop;
  } cases[] = {{-0.5f, -0.00001f, false}, {5, 0, true}, {4, 0, false}, {0, 3.6f, true},
               {0, 3.5f, false}};
  for (const auto& c : cases) {
    engine->Parm->MAX_DEFORM_MAG = c.maxMag;
    engine->Parm->MEAN_DEFORM_MAG = c.meanMag;
    testing::internal::CaptureStdout();
    EXPECT_EQ(engine->StopCriteria(field.v, mask.v, engine->Parm, 3, 2, 2), c.stop) << c.maxMag;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nMaximum mag = 4.000000  mean mag = 3.500000\n");
  }
}

// One level of 50 iterations called directly, in a scratch directory that
// receives the attribute volumes.
TEST(dispdomain_level, HalfWayImagesChangeOnlyAtTheRewarps) {
  // Declared first because the paths below are relative to the working directory; it is therefore
  // also destroyed last, after the engine.
  const testproc::ScratchWorkingDir scratch;
  const phantom::Grid grid(24, 24, 16);
  const std::vector<unsigned char> templ =
      phantom::to_bytes(phantom::head(grid, {phantom::Noise::rician, 4.0f, 1}));
  const std::vector<unsigned char> subject =
      phantom::warp(grid, templ, phantom::smooth_field(grid, 1.5f, 2), false);
  testproc::write_file("T.img", templ.data(), templ.size());
  testproc::write_file("S.img", subject.data(), subject.size());
  std::filesystem::create_directory("out");

  auto engine = std::make_unique<QX_ALG_Registration>(2);
  Definition_of_TARVEX& p = *engine->Parm;
  p.Template_File = "T.img";
  p.Subject_File = "S.img";
  p.DeformationField_File = "warp.img";
  p.OutputDir = "out/";
  p.Image_X_Size = grid.rows;
  p.Image_Y_Size = grid.columns;
  p.Image_Z_Size = grid.planes;
  // With InnerLoopNum 5 this puts the re-warps at 5, 10, ... 45.
  p.iter_S[0] = 50;
  p.InnerLoopNum = 5;
  p.OutputTemporayResults = true;
  p.Level = 0;
  p.ResolutionFactor = 1.0f;
  p.OpenDeformationFieldFromLastScale = false;
  const SeedEnvironment seed("1");
  // The loop gives the same files at any thread count; on a volume this
  // small two threads are the quickest.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(2);
  testing::internal::CaptureStdout();
  engine->TARVEX_CORE(engine->Parm);
  const std::string out = testing::internal::GetCapturedStdout();
  // The thread count outlives the test, so it is put back for the tests that follow.
  omp_set_num_threads(threads);
  EXPECT_NE(out.find("Deformation step on scale 1 has been finished!\n"), std::string::npos);

  const auto warped = [](int i) {
    return testproc::read_file("out/WarpedTemplate-" + std::to_string(i) + ".img");
  };
  std::vector<unsigned char> before = warped(0);
  // Checked before the loop, since a run of equally empty files would also compare as unchanged.
  ASSERT_EQ(before.size(), templ.size());
  for (int i = 1; i < 50; ++i) {
    const std::vector<unsigned char> now = warped(i);
    // A change is demanded only at the first re-warp; later ones may leave the bytes as they were.
    // Between re-warps the image must stay identical byte for byte.
    if (i % 5 == 0 && i < 49)
      EXPECT_TRUE(i != 5 || now != before) << "no re-warp at " << i;
    else
      EXPECT_TRUE(now == before) << "changed at " << i;
    before = now;
  }
  // The iterator does not descend into out/, so only files in the working directory count. Five
  // per image matches the five volumes that WriteImgAttribute writes.
  int model = 0, object = 0;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    model += name.rfind("MdlImg_", 0) == 0;
    object += name.rfind("ObjImg_", 0) == 0;
  }
  EXPECT_EQ(model, 5);
  EXPECT_EQ(object, 5);
}

}  // namespace
