// tfreport run as a process on the standard fixture.

#include "TestData.h"

#include "SlicePictures.h"

#include "itkImageFileReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iterator>

namespace
{

using namespace groupwise_test;

// Update() throws when the file is missing or cannot be decoded, which fails the calling test. The
// returned smart pointer keeps the image alive after the reader is gone.
groupwise::PictureType::Pointer readPicture(const std::string & path)
{
  auto reader = itk::ImageFileReader<groupwise::PictureType>::New();
  reader->SetFileName(path);
  reader->Update();
  return reader->GetOutput();
}

class TfReport : public testing::Test
{
protected:
  // Declared before root, whose initialiser calls scratch.path(): members are initialised in order
  // of declaration. Googletest builds a new fixture object for each test, so each makes its own
  // ScratchDirectory.
  ScratchDirectory scratch;
  std::string      root = scratch.path();
  RunResult        run() { return runProgram(TFREPORT_PATH, { root + "files.init", root + "params.init" }); }
};

TEST_F(TfReport, TreeOfEveryLevel)
{
  writeStandardFixture(root, "-useBspline on -write3DImages on");
  const auto result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.err.empty()) << result.err;
  for (const std::string level : { "InputImage/", "Affine/", "Bspline_Grid_4/" })
  {
    const std::string d = root + "out/" + level;
    for (int k = 0; k < 3; ++k)
    {
      EXPECT_TRUE(fileExists(d + "Images/img" + std::to_string(k) + ".mha")) << d;
      const auto picture = readPicture(d + "Slices/" + std::to_string(k) + ".jpg");
      EXPECT_EQ(picture->GetLargestPossibleRegion().GetSize(), (groupwise::PictureType::SizeType{ { 64, 64 } }));
      // One comparison covers both cases: the picture must exist for the registration levels and
      // must be absent for InputImage/.
      EXPECT_EQ(fileExists(d + "DeformationSlices/" + std::to_string(k) + ".jpg"), level != "InputImage/") << d;
    }
    for (const std::string file : { "MeanImages/Mean.mhd", "MeanImages/MeanSlice.jpg", "STDImages/STD.mhd",
                                    "STDImages/STDSlice.jpg" })
      EXPECT_TRUE(fileExists(d + file)) << d + file;
    EXPECT_EQ(fileExists(d + "DeformationSlices"), level != "InputImage/");
    EXPECT_FALSE(fileExists(d + "DeformationImage"));
    // d stands directly before Slices/, so lines for DeformationSlices/ are not counted; one line
    // is expected for each of the three images.
    EXPECT_EQ(countOf(result.out, "Writing " + d + "Slices/"), 3);
    EXPECT_EQ(countOf(result.out, "Writing " + d + "MeanImages/Mean.mhd\n"), 1);
    EXPECT_EQ(countOf(result.out, "Writing " + d + "STDImages/STDSlice.jpg\n"), 1);
  }
  // The inverse transforms are written without a message; one of the files is read further down.
  EXPECT_EQ(countOf(result.out, "inv_TransformFiles"), 0);

  // Identity level: mean and deviation of the inputs themselves.
  const auto mean = readVolume(root + "out/InputImage/MeanImages/Mean.mhd");
  const auto deviation = readVolume(root + "out/InputImage/STDImages/STD.mhd");
  for (int z = 0; z < 64; z += 11)
    for (int y = 0; y < 64; y += 3)
      for (int x = 0; x < 64; x += 2)
      {
        double s1 = 0, s2 = 0;
        for (int k = 0; k < 3; ++k)
        {
          const double v = textureValue(k, x, y, z);
          s1 += v;
          s2 += v * v;
        }
        // Population deviation, divided by 3: values 10, 20 and 30 give 1400 / 3 - 20 * 20 = 66.67
        // and a deviation of 8.16, stored as 8. Rounding can leave the difference slightly below 0
        // for equal values, where sqrt would give NaN, hence the max.
        const double sd = std::sqrt(std::max(s2 / 3 - (s1 / 3) * (s1 / 3), 0.0));
        ASSERT_EQ(mean->GetPixel({ { x, y, z } }), static_cast<unsigned short>(s1 / 3));
        // Deviations stop at 255: values 0, 0 and 600 give 282.8, stored as 255.
        ASSERT_EQ(deviation->GetPixel({ { x, y, z } }), sd > 255 ? 255 : static_cast<unsigned short>(sd));
      }

  // The picture of a resampled image shows the low byte of slice 32.
  const auto picture = readPicture(root + "out/InputImage/Slices/1.jpg");
  int        close = 0;
  for (int z = 0; z < 64; ++z)
    for (int x = 0; x < 64; ++x)
      close += std::abs(picture->GetPixel({ { x, z } }) - (textureValue(1, x, 32, z) & 0xff)) < 40 ? 1 : 0;
  // JPEG is lossy, and the low byte jumps from 255 to 0 where the texture passes a multiple of
  // 256, so single pixels may miss by 40 or more; over 3072 of the 4096 must be close.
  EXPECT_GT(close, 64 * 64 * 3 / 4);

  // Slice 32 lies in a grid plane, so the deformation pictures are all 255
  // wherever the warped grid stays inside the volume.
  const auto grid = readPicture(root + "out/Affine/DeformationSlices/0.jpg");
  // 250 rather than 255 leaves room for JPEG loss.
  EXPECT_GE(grid->GetPixel({ { 30, 30 } }), 250);
  EXPECT_GE(grid->GetPixel({ { 10, 50 } }), 250);

  groupwise::registerGroupwiseTypes();
  const auto inverse = groupwise::readAffineTransform(root + "out/Affine/inv_TransformFiles/img0.txt");
  // The forward affine adds 2 to x, so its inverse subtracts 2 and keeps the identity matrix.
  EXPECT_NEAR(inverse->GetTranslation()[0], -2.0, 1e-12);
  EXPECT_NEAR(inverse->GetMatrix()(0, 0), 1.0, 1e-12);
}

TEST_F(TfReport, InverseFilesKeepTwelveDigits)
{
  writeStandardFixture(root, "");
  writeText(root + "out/Affine/TransformFiles/img1.txt", affineFileText({ 3, 0, 0, 0, 3, 0, 0, 0, 3 }, { 0, 0, 0 }));
  const auto result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fileExists(root + "out/Bspline_Grid_4/Images"));
  const std::string text = readText(root + "out/Affine/inv_TransformFiles/img1.txt");
  EXPECT_NE(text.find("Parameters: 0.333333333333 0 0 0 0.333333333333 0 0 0 0.333333333333 0 0 0\n"),
            std::string::npos)
    << text;
  EXPECT_EQ(text.find("0.3333333333333"), std::string::npos) << text;
  groupwise::registerGroupwiseTypes();
  const auto inverse = groupwise::readAffineTransform(root + "out/Affine/inv_TransformFiles/img1.txt");
  // The twelve digits read back differ from 1/3 by about 3.3e-13, inside the tolerance.
  EXPECT_NEAR(inverse->GetMatrix()(2, 2), 1.0 / 3, 1e-12);
  // Switched off: pictures only.
  EXPECT_FALSE(fileExists(root + "out/Affine/MeanImages/Mean.mhd"));
  EXPECT_TRUE(fileExists(root + "out/Affine/MeanImages/MeanSlice.jpg"));
  // The directory is made even when no volume goes into it.
  EXPECT_TRUE(fileExists(root + "out/Affine/Images"));
  EXPECT_FALSE(fileExists(root + "out/Affine/Images/img0.mha"));
}

TEST_F(TfReport, DeformationVolumesOnRequest)
{
  writeStandardFixture(root, "-useBspline on -writeDeformationFields on");
  const auto result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(countOf(result.out, "DeformationImage"), 0);
  EXPECT_FALSE(fileExists(root + "out/InputImage/DeformationImage"));
  // Grid warped by the inverse affine: planes of constant y stay where they were.
  const auto warped = readVolume(root + "out/Affine/DeformationImage/img2.mha");
  // The inverse shift makes x = 30 look at 28 and x = 1 look at -1. The same column is 0 at y = 9,
  // so the 255 here comes from the plane y = 8 and not from an x or z plane.
  EXPECT_EQ(warped->GetPixel({ { 30, 8, 3 } }), 255);
  EXPECT_EQ(warped->GetPixel({ { 30, 9, 3 } }), 0);
  EXPECT_EQ(warped->GetPixel({ { 1, 8, 3 } }), 0); // maps outside the grid volume
  EXPECT_TRUE(fileExists(root + "out/Bspline_Grid_4/DeformationImage/img0.mha"));
}

// The overlap check knows every kind of file tfreport writes: an earlier
// run's output of each kind, given again as an input image (through a link),
// is refused before anything is written.
TEST_F(TfReport, EveryKindOfOutputIsRefusedAsAnInput)
{
  writeStandardFixture(root, "-useBspline on -write3DImages on -writeDeformationFields on");
  // Leaves the files that the loop links to; without them there is no overlap to find.
  ASSERT_EQ(run().status, 0);
  const char * const written[] = {
    "InputImage/Images/img0.mha",
    "Affine/Slices/0.jpg",
    "Bspline_Grid_4/DeformationImage/img0.mha",
    "Affine/DeformationSlices/0.jpg",
    "InputImage/MeanImages/Mean.mhd",
    "Bspline_Grid_4/MeanImages/MeanSlice.jpg",
    "Affine/STDImages/STD.mhd",
    "InputImage/STDImages/STDSlice.jpg",
    "Affine/inv_TransformFiles/img0.txt",
  };
  for (std::size_t k = 0; k < std::size(written); ++k)
  {
    // A new directory each round, because create_symlink throws when the name exists.
    const std::string links = root + "links" + std::to_string(k) + "/";
    std::filesystem::create_directories(links);
    // The link's own path differs from the output's, so comparing names as text would miss the
    // clash. Some targets are pictures or text under an .mha name, so the overlap must be reported
    // before their content is judged.
    std::filesystem::create_symlink(root + "out/" + written[k], links + "img0.mha");
    for (const char * name : { "img1.mha", "img2.mha" })
    {
      std::filesystem::create_symlink(root + "in/" + name, links + name);
    }
    writeText(root + "files.init", "-i " + links + " -o " + root + "out/ -f img0.mha -f img1.mha -f img2.mha\n");
    const std::string before = readText(root + "out/" + written[k]);
    const auto        result = run();
    EXPECT_EQ(result.status, 1) << written[k];
    // rfind from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(result.err.rfind("error: the output '" + root + "out/", 0), 0u) << written[k] << ": " << result.err;
    EXPECT_NE(result.err.find("which the run reads: the run would overwrite it.\n"), std::string::npos)
      << written[k] << ": " << result.err;
    EXPECT_EQ(result.out, "") << written[k];
    EXPECT_EQ(readText(root + "out/" + written[k]), before) << written[k];
  }
}

} // namespace
