/*
 * Exercises one engine object inside the test process: its Gaussian weight table and lookup, its
 * construction and destruction, the banner it prints, and the ways settings and image attributes
 * get into it. Tests build their own objects, so no engine passes from one to another. What they
 * do share is process-wide: the OpenMP thread count, the environment, the C random generator and
 * stdout. Cases that should end the process run in a child. Weights are compared exactly, mostly
 * bit by bit, and banners as whole texts.
 */
#include "QX_ALG_Registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SeedEnvironment.h"

namespace {

using ::testing::HasSubstr;

// Binary mode keeps the bytes as stored. A file that cannot be opened yields an empty string, not
// an error, so a missing golden shows up as a failed text comparison.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Golden(const std::string& name) { return ReadText(std::string(GOLDEN_DIR) + "/" + name); }

// Comparing bytes is stricter than ==: it tells 0.0 from -0.0, and it lets a NaN match an
// identical NaN.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Computes in double and rounds once to float, which fixes the last bit the table must have. For s
// = 2 and d = 3 it is exp(-9 / 8), about 0.325. s must not be 0, because the quotient would divide
// by zero; callers start at 1.
float Expected(int s, int d) {
  return static_cast<float>(std::exp(-static_cast<double>(d * d) / (2.0 * s * s)));
}

// Every key of the engine parameter file, with the values of a small run.
std::string EngineFile() { return std::string(GOLDEN_DIR) + "/engine_small.txt"; }

TEST(engine_object_weights, RowZeroIsZeroAndEntriesAreTheRoundedExponential) {
  auto engine = std::make_unique<QX_ALG_Registration>(2);
  const GaussianWeights& table = engine->GaussianWeightTable;
  // The formula has no value at sigma 0, so that row is checked for plain zeros instead of against
  // Expected.
  for (int d = 0; d < GaussianWeights::kDistances; ++d) EXPECT_EQ(table.w[0][d], 0.0f) << d;
  // Samples from the nearest entry, where the weight is exactly 1, to row 99 and column 499, where
  // it is about 3e-6 and still not zero.
  const struct {
    int s, d;
  } entries[] = {{1, 0}, {2, 3}, {50, 77}, {99, 499}};
  for (const auto& e : entries)
    EXPECT_TRUE(SameBits(table.w[e.s][e.d], Expected(e.s, e.d))) << e.s << "," << e.d;
}

TEST(engine_object_weights, TableIsTheSameAtAnyThreadCount) {
  // Saved because the setting belongs to the whole process, and later tests should run with the
  // count they would have had.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  // The constructor fills the table, so the thread count has to be set before each object is made;
  // setting it afterwards would compare two tables built alike.
  auto one = std::make_unique<GaussianWeights>();
  omp_set_num_threads(16);
  auto sixteen = std::make_unique<GaussianWeights>();
  omp_set_num_threads(saved);
  // Covers the whole array, row 0 included. The loop below has to skip that row because Expected
  // cannot take sigma 0.
  EXPECT_EQ(std::memcmp(one->w, sixteen->w, sizeof one->w), 0);
  for (int s = 1; s < GaussianWeights::kSigmas; ++s)
    for (int d = 0; d < GaussianWeights::kDistances; ++d)
      ASSERT_TRUE(SameBits(one->w[s][d], Expected(s, d))) << s << "," << d;
}

TEST(engine_object_weights, LookupTruncatesToWholeVoxels) {
  auto engine = std::make_unique<QX_ALG_Registration>(2);
  for (int s = 1; s < 100; ++s) EXPECT_EQ(engine->GuassianWeight(0.0f, static_cast<float>(s)), 1.0f);
  // A sigma of 0.5 truncates to row 0, so the weight is 0 even at distance 0.
  for (int d = 0; d < 500; ++d) EXPECT_EQ(engine->GuassianWeight(static_cast<float>(d), 0.5f), 0.0f);
  // 3.9 becomes 3 and 2.9 becomes 2, giving exp(-9 / 8), about 0.325. Without truncation the
  // result would be about 0.405, so rounding or interpolation would fail here.
  EXPECT_TRUE(SameBits(engine->GuassianWeight(3.9f, 2.9f), static_cast<float>(std::exp(-9.0 / 8.0))));
  EXPECT_TRUE(SameBits(engine->GuassianWeight(3.9f, 2.9f), engine->GaussianWeightTable.w[2][3]));
}

// A negative distance counts by its magnitude, and a sigma below 1, negative ones included, weighs
// nothing. Neither prints the warning that arguments past the upper ends of the table give.
TEST(engine_object_weights, OutOfDomainArgumentsStayInsideTheTable) {
  auto engine = std::make_unique<QX_ALG_Registration>(2);
  const struct {
    float distance, sigma, expected;
  } cases[] = {
      {-3.0f, 2.0f, engine->GuassianWeight(3.0f, 2.0f)},
      {-499.5f, 7.0f, engine->GuassianWeight(499.5f, 7.0f)},
      {2.0f, -5.0f, 0.0f},
      {2.0f, -1.0f, 0.0f},
      {-2.0f, -300.0f, 0.0f},
      {0.0f, 0.99f, 0.0f},
  };
  for (const auto& c : cases) {
    // googletest allows one stdout capture at a time, so each start must be matched by a
    // GetCapturedStdout before the next.
    testing::internal::CaptureStdout();
    const float w = engine->GuassianWeight(c.distance, c.sigma);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(SameBits(w, c.expected)) << c.distance << " " << c.sigma;
  }
  // Keeps the mirrored cases above meaningful: they would also pass if both signs of the distance
  // gave 0.
  EXPECT_NE(engine->GuassianWeight(-3.0f, 2.0f), 0.0f);
}

TEST(engine_object_weights, BeyondTheTableWarnsAndComputesDirectly) {
  auto engine = std::make_unique<QX_ALG_Registration>(2);
  const struct {
    // One case past the distances, one past the sigmas, and one at the first value beyond both.
    float distance, sigma;
  } cases[] = {{600.0f, 5.0f}, {3.0f, 150.0f}, {500.0f, 100.0f}};
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const float w = engine->GuassianWeight(c.distance, c.sigma);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\n\n\nWatch here!!!\n\n\n");
    const float d2 = c.distance * c.distance;
    // Repeats the direct computation step by step, since the comparison is by bits. For 500 and
    // 100 it is exp(-250000 / 20000) = exp(-12.5), about 3.7e-6.
    const float direct = static_cast<float>(
        std::exp(-static_cast<double>(d2) / (2.0 * static_cast<double>(c.sigma) * c.sigma)));
    EXPECT_TRUE(SameBits(w, direct)) << c.distance << " " << c.sigma;
  }
  // The exponent is -360000 / 50 = -7200, far below what a double can hold, so the result is
  // exactly 0. The capture here just keeps the warning out of the test log.
  testing::internal::CaptureStdout();
  EXPECT_EQ(engine->GuassianWeight(600.0f, 5.0f), 0.0f);
  testing::internal::GetCapturedStdout();
}

TEST(engine_object_construction, StartsWithDefaultsAndZeroKernels) {
  auto engine = std::make_unique<QX_ALG_Registration>(3);
  EXPECT_EQ(engine->nKernels, 3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(engine->KernelSigma[k], 0.0f);
    EXPECT_EQ(engine->KernelWeight[k], 0.0f);
  }
  EXPECT_EQ(engine->DrivingVoxelStart, 0);
  EXPECT_EQ(engine->InvHoodSize, 1.0f / 124.0f);
  EXPECT_EQ(engine->AffineMatrix, nullptr);
  // An assertion that stops the test, because the next lines dereference the pointer.
  ASSERT_NE(engine->Parm, nullptr);
  EXPECT_EQ(engine->Parm->Template_File, "TEMPLATE");
  EXPECT_EQ(engine->Parm->Image_Z_Size, 124);
  EXPECT_EQ(engine->Parm->KernelWidth_S[0], 3.0f);
}

// The bytes an engine and its matrix leave behind, counted by the C library in
// a child process whose allocator keeps no freed blocks in per-thread caches.
// The sanitizer build counts nothing there; its leak check fails the child
// instead.
TEST(engine_object_construction, ReleasesAnAffineMatrixItWasGiven) {
  // In this style the child starts the test binary afresh instead of merely forking. The C library
  // reads GLIBC_TUNABLES at program start, so the variable must be set before the child is
  // launched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
  // The engine is destroyed before the second reading, so a matrix it did not free would still be
  // counted. The difference is unsigned: ending with fewer bytes than before wraps to a huge
  // number and fails too. The pattern is anchored at both ends, so any other text on stderr also
  // fails the test.
  EXPECT_EXIT(
      {
        { QX_ALG_Registration warmUp(2); }  // what the first engine sets up for good
        const std::size_t before = mallinfo2().uordblks;
        auto engine = std::make_unique<QX_ALG_Registration>(2);
        CreateMatrix(&engine->AffineMatrix, 4, 4);
        engine.reset();
        const std::size_t left = mallinfo2().uordblks - before;
        std::fprintf(stderr, "%zu bytes left\n", left);
        std::exit(left == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^0 bytes left\n$");
  unsetenv("GLIBC_TUNABLES");
}

TEST(engine_object_construction, TarvexSeedFixesTheProcessWideGenerator) {
  std::vector<int> draws;
  {
    SeedEnvironment seed("12345");
    // Each construction must seed the generator again. If just the first did, the second draw
    // would be the next number of the same sequence and would normally differ.
    for (int run = 0; run < 2; ++run) {
      auto engine = std::make_unique<QX_ALG_Registration>(2);
      draws.push_back(std::rand());
    }
  }
  EXPECT_EQ(draws[0], draws[1]);
}

TEST(engine_object_construction, BadTarvexSeedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Covers text without digits, a sign, trailing letters and a number too large for 64 bits.
  for (const char* bad : {"abc", "-1", "", "12x", "99999999999999999999999"}) {
    EXPECT_EXIT(
        {
          setenv("TARVEX_SEED", bad, 1);
          QX_ALG_Registration engine(2);
        },
        testing::ExitedWithCode(1),
        "\nError: TARVEX_SEED must be a non-negative integer, got '" + std::string(bad) + "'.\n")
        << bad;
  }
}

// The banner of a set prepared by `change`.
std::string Banner(const std::function<void(Definition_of_TARVEX&)>& change) {
  // The engine is built and the set changed before the capture starts, so the result holds just
  // what PrintParms writes. The set printed is the local one passed in, not the engine's own Parm.
  auto engine = std::make_unique<QX_ALG_Registration>(2);
  Definition_of_TARVEX parm;
  change(parm);
  testing::internal::CaptureStdout();
  engine->PrintParms(&parm);
  return testing::internal::GetCapturedStdout();
}

TEST(engine_object_banner, MatchesTheGoldens) {
  const struct {
    const char* golden;
    std::function<void(Definition_of_TARVEX&)> change;
  } cases[] = {
      {"banner_defaults.txt", [](Definition_of_TARVEX&) {}},
      {"banner_tps.txt", [](Definition_of_TARVEX& p) { p.UsingTPSRegularization = true; }},
      {"banner_bigvn.txt", [](Definition_of_TARVEX& p) { p.BigVN = true; }},
      {"banner_tempdir.txt",
       [](Definition_of_TARVEX& p) {
         p.OutputTemporayResults = true;
         p.OutputDir = "out/";
       }},
      {"banner_every_switch.txt",
       [](Definition_of_TARVEX& p) {
         // The three levels get different values, as do the three axes of the image, block and
         // step sizes below, so that a banner printing them in the wrong order cannot match.
         const int resolution[3] = {9, 8, 7}, iterations[3] = {4, 3, 2};
         const float rate[3] = {0.1f, 0.2f, 0.3f};
         for (int i = 0; i < 3; ++i) {
           p.search_resolution_S[i] = resolution[i];
           p.iter_S[i] = iterations[i];
           p.Deform_RATE_S[i] = rate[i];
           p.PointSimilarity_S[i] = 0.7f;
           p.MatchingDegreeOfMdlOnImgEdge_S[i] = 0.6f;
         }
         p.Affine_Degree = 0.3f;
         p.smoothFactor = 0.2f;
         p.HasOriginalImage = true;
         p.OriginalImageFile = "original.img";
         p.BigVN = true;
         p.InitialUpdate = true;
         p.Image_X_Size = 32;
         p.Image_Y_Size = 24;
         p.Image_Z_Size = 16;
         p.YoungBrain = true;
         p.OutputTemporayResults = true;
         p.OutputDir = "tmp/";
         p.DfmSmthCoeff = 0.8f;
         p.DfmSmthTimes = 2;
         p.ConfidenceOnLastDeformation = 0.25f;
         p.Soft_Correspondence = true;
         p.AdditionalSmth = 4.5f;
         p.UsingTPSRegularization = true;
         p.MaxTPSPoint = 500;
         p.Block_X_Size = 36;
         p.Block_Y_Size = 34;
         p.Block_Z_Size = 32;
         p.Over_X_Step = 30;
         p.Over_Y_Step = 28;
         p.Over_Z_Step = 26;
         p.TPS_Lemda = 0.25f;
         p.TPS_Lemda2 = 2.0f;
         p.TPS_Decomposition_Level = 3;
         p.Residual_Tolerance = 0.125f;
         p.HasTemplateMask = true;
         p.TemplateMaskFile = "tmask.img";
         p.HasSubjectMask = true;
         p.SubjectMaskFile = "smask.img";
         p.KernelWidth_S[0] = 2.5f;
         p.KernelWidth_S[1] = 1.5f;
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(Banner(c.change), Golden(c.golden)) << c.golden;
}

TEST(engine_object_banner, EndsWithTheKernelWidths) {
  const std::string banner = Banner([](Definition_of_TARVEX&) {});
  const std::string last = "Gaussian Smoothing Kernel Width is 3.000000 2.000000\n";
  // Guards the subtraction below, which is unsigned: a banner shorter than the line would wrap it
  // to a huge offset and make substr throw.
  ASSERT_GE(banner.size(), last.size());
  EXPECT_EQ(banner.substr(banner.size() - last.size()), last);
}

TEST(engine_object_intake, ParseCommandFillsTheSetAndPrintsTheBanner) {
  const std::string file = EngineFile();
  std::vector<std::string> words = {"/usr/bin/pairmatch", "t.img", "s.img", "f.img", file, "-D",
                                    "out/"};
  std::vector<char*> argv;
  // The pointers refer to the characters inside words, so that vector and its strings must stay
  // unchanged while argv is in use.
  for (std::string& w : words) argv.push_back(w.data());

  auto engine = std::make_unique<QX_ALG_Registration>(2);
  engine->Parm->Image_X_Size = -7;  // the defaults are set again first
  testing::internal::CaptureStdout();
  const bool ok = engine->ParseCommand(static_cast<int>(argv.size()), argv.data(), 4);
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(ok);
  const Definition_of_TARVEX& p = *engine->Parm;
  // The program name is the last part of the path in word 0, without its directory.
  EXPECT_EQ(p.ProgramName, "pairmatch");
  EXPECT_EQ(p.Template_File, "t.img");
  EXPECT_EQ(p.Subject_File, "s.img");
  EXPECT_EQ(p.DeformationField_File, "f.img");
  EXPECT_EQ(p.OutputDir, "out/");
  EXPECT_EQ(p.Image_X_Size, 32);
  EXPECT_EQ(p.iter_S[2], 2);
  EXPECT_EQ(p.KernelWidth_S[1], 1.5f);

  // Printing the filled set again must give the same text, which shows that ParseCommand printed
  // the banner after all values were in place and wrote nothing else to stdout.
  testing::internal::CaptureStdout();
  engine->PrintParms(engine->Parm);
  EXPECT_EQ(printed, testing::internal::GetCapturedStdout());
  EXPECT_THAT(printed, HasSubstr(" Image size = (32 24 16)\n"));
  EXPECT_THAT(printed, HasSubstr("iter = 4,3,2\n"));
}

TEST(engine_object_intake, ParseCommandEndsOnABadCommandLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = EngineFile();
  std::vector<std::string> words = {"pairmatch", "t.img", "s.img", "f.img", file, "-X", "3"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  EXPECT_EXIT(
      {
        QX_ALG_Registration engine(2);
        engine.ParseCommand(static_cast<int>(argv.size()), argv.data(), 4);
      },
      testing::ExitedWithCode(1), "Error: unknown option \\[-X\\]");
  // A count of 4 covers the program and three file names, so the parameter file is missing as far
  // as the parser can tell, although argv holds more words.
  EXPECT_EXIT(
      {
        QX_ALG_Registration engine(2);
        engine.ParseCommand(4, argv.data(), 4);
      },
      testing::ExitedWithCode(1), "Usage: pairmatch Template_File");
}

TEST(engine_object_intake, AssignParameterCopiesTheWholeSet) {
  auto engine = std::make_unique<QX_ALG_Registration>(2);
  Definition_of_TARVEX parm;
  parm.Template_File = "template.img";
  parm.OutputDir = "run/";
  parm.iter_S[1] = 7;
  parm.KernelWidth_S[0] = 1.25f;
  parm.Image_Y_Size = 40;
  parm.NeedPostProcessing = true;
  parm.ProgramName = "serialparc";
  engine->AssignParameter(&parm);

  // Changing the source after the call shows that the engine holds its own copy, strings and
  // arrays included, and does not point back into the caller's set.
  parm.Template_File = "changed.img";
  parm.OutputDir = "elsewhere/";
  parm.iter_S[1] = 99;
  parm.KernelWidth_S[0] = 9.0f;
  parm.Image_Y_Size = 1;
  parm.ProgramName = "other";

  const Definition_of_TARVEX& p = *engine->Parm;
  EXPECT_EQ(p.Template_File, "template.img");
  EXPECT_EQ(p.OutputDir, "run/");
  EXPECT_EQ(p.iter_S[1], 7);
  // This entry was not set above, so it still has its default.
  EXPECT_EQ(p.iter_S[0], 50);
  EXPECT_EQ(p.KernelWidth_S[0], 1.25f);
  EXPECT_EQ(p.Image_Y_Size, 40);
  EXPECT_TRUE(p.NeedPostProcessing);
  EXPECT_EQ(p.ProgramName, "serialparc");
}

TEST(engine_object_intake, AssignImageFeatureCopiesTheFirstFiveAttributes) {
  auto engine = std::make_unique<QX_ALG_Registration>(2);
  ImgAttribute source, destination;
  for (int i = 0; i < 11; ++i) {
    // The source runs from 100 to 110 and the destination from -1 to -11, so each value tells
    // which side it came from.
    source.Element[i] = 100.0f + static_cast<float>(i);
    destination.Element[i] = -1.0f - static_cast<float>(i);
  }
  engine->AssignImageFeature(&destination, source);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(destination.Element[i], 100.0f + static_cast<float>(i));
  // The rest must keep their old values: Element[4] becomes 104 while Element[5] stays -6.
  // Assigning the whole struct would fail here.
  for (int i = 5; i < 11; ++i) EXPECT_EQ(destination.Element[i], -1.0f - static_cast<float>(i));
}

}  // namespace
