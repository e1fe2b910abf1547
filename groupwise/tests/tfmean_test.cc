// tfmean and tfmeanlin run as processes on the standard fixture.

#include "TestData.h"

#include "itkTransformFileReader.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{

using namespace groupwise_test;

// Checks the printed lines, the kind of header written, and the voxels of the mean and of one
// warped image against values computed from the texture.
TEST(TfMean, MeanOfTheForwardAffineImagesAsAnalyze)
{
  ScratchDirectory scratch;
  const std::string root = scratch.path();
  writeStandardFixture(root, "-write3DImages on");
  const auto result = runProgram(TFMEAN_PATH, { root + "files.init", root + "params.init" });
  ASSERT_EQ(result.status, 0) << result.err;
  // The text is compared whole, so the order of the lines counts and no other line may appear;
  // Mean.img goes unnamed.
  EXPECT_EQ(result.out, "Writing " + root + "out/Affine/Images/img0.mha\nWriting " + root +
                          "out/Affine/Images/img1.mha\nWriting " + root + "out/Affine/Images/img2.mha\nWriting " +
                          root + "out/Affine/MeanImages/Mean.hdr\n");

  const std::string header = readText(root + "out/Affine/MeanImages/Mean.hdr");
  // A hard stop, because substr(344, 3) throws when the text is shorter than 344 bytes.
  ASSERT_EQ(header.size(), 348u);
  // A NIfTI-1 pair carries "ni1" at byte 344; without it the header is plain Analyze 7.5.
  EXPECT_NE(header.substr(344, 3), "ni1");
  EXPECT_TRUE(fileExists(root + "out/Affine/MeanImages/Mean.img"));

  groupwise::registerGroupwiseTypes();
  const auto mean = readVolume(root + "out/Affine/MeanImages/Mean.hdr");
  const auto warped = readVolume(root + "out/Affine/Images/img1.mha");
  for (int z = 0; z < 64; z += 9)
    for (int y = 0; y < 64; y += 7)
      for (int x = 0; x < 64; ++x)
      {
        // Forward affine: output(x) = input(x + 2).
        double sum = 0;
        // Past the edge an image adds 0 but still counts in the divisor 3. At x = 61 column 63 is
        // read; at x = 62 column 64 is outside, so the mean is 0. The cast cuts the fraction: a
        // sum of 200 gives 66.
        for (int k = 0; k < 3; ++k)
          sum += x + 2 < 64 ? textureValue(k, x + 2, y, z) : 0;
        ASSERT_EQ(mean->GetPixel({ { x, y, z } }), static_cast<unsigned short>(sum / 3)) << x << "," << y << "," << z;
        ASSERT_EQ(warped->GetPixel({ { x, y, z } }), x + 2 < 64 ? textureValue(1, x + 2, y, z) : 0);
      }
}

TEST(TfMean, BsplineLevelAndDirectoriesOnlyWhenSwitchedOff)
{
  ScratchDirectory scratch;
  const std::string root = scratch.path();
  // The capital in "On" matters: the expectations below are those of a run that writes no volumes,
  // so the value is not taken as "on".
  writeStandardFixture(root, "-useBspline on -write3DImages On");
  const auto result = runProgram(TFMEAN_PATH, { root + "files.init", root + "params.init" });
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.empty()) << result.out;
  for (const std::string dir : { "Affine/Images", "Affine/MeanImages", "Bspline_Grid_4/Images",
                                 "Bspline_Grid_4/MeanImages" })
    EXPECT_TRUE(fileExists(root + "out/" + dir)) << dir;
  EXPECT_FALSE(fileExists(root + "out/Affine/MeanImages/Mean.hdr"));
}

TEST(TfMean, UnwritableMeanVolumeIsAFailure)
{
  ScratchDirectory scratch;
  const std::string root = scratch.path();
  writeStandardFixture(root, "-write3DImages on");
  std::filesystem::create_directories(root + "out/Affine");
  // A regular file under the directory's name makes writes below it fail, whatever rights the user
  // running the test has.
  writeText(root + "out/Affine/MeanImages", "a file where the directory should go");
  const auto result = runProgram(TFMEAN_PATH, { root + "files.init", root + "params.init" });
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("MeanImages"), std::string::npos) << result.err;
}

TEST(TfMeanLin, HalfMillimetreShiftInterpolates)
{
  ScratchDirectory scratch;
  const std::string root = scratch.path();
  writeStandardFixture(root, "-write3DImages on", 0.5);
  const auto result = runProgram(TFMEANLIN_PATH, { root + "files.init", root + "params.init" });
  ASSERT_EQ(result.status, 0) << result.err;
  const auto warped = readVolume(root + "out/Affine/Images/img0.mha");
  int        between = 0;
  for (int x = 0; x < 62; ++x)
  {
    const int a = textureValue(0, x, 10, 10);
    const int b = textureValue(0, x + 1, 10, 10);
    const int v = warped->GetPixel({ { x, 10, 10 } });
    ASSERT_GE(v, std::min(a, b));
    ASSERT_LE(v, std::max(a, b));
    // The bounds above would also hold for a copied neighbour; a value strictly between shows a
    // blend. That needs neighbours at least 2 apart, since 10 and 11 have no integer between them.
    between += (v > std::min(a, b) && v < std::max(a, b)) ? 1 : 0;
  }
  EXPECT_EQ(between, 62);

  // Nearest neighbour keeps input values only.
  ScratchDirectory nearest;
  // A second directory, since both programs write out/Affine/Images/img0.mha under their root.
  writeStandardFixture(nearest.path(), "-write3DImages on", 0.5);
  ASSERT_EQ(runProgram(TFMEAN_PATH, { nearest.path() + "files.init", nearest.path() + "params.init" }).status, 0);
  const auto picked = readVolume(nearest.path() + "out/Affine/Images/img0.mha");
  for (int x = 0; x < 63; ++x)
  {
    const int v = picked->GetPixel({ { x, 10, 10 } });
    // The sample point lies midway between two voxels, so either neighbour is accepted.
    EXPECT_TRUE(v == textureValue(0, x, 10, 10) || v == textureValue(0, x + 1, 10, 10)) << x;
  }
}

} // namespace
