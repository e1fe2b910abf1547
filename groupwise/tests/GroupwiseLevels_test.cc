#include "GroupwiseLevels.h"

#include "TestData.h"
#include "TransformTextIO.h"

#include "itkTransformFileReader.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{

using namespace groupwise;
using namespace groupwise_test;

TEST(GroupwiseLevels, LevelsAndDirectoryNames)
{
  const struct
  {
    const char *             high;
    const char *             single;
    int                      grid;
    int                      more;
    std::vector<std::string> directories;
  } cases[] = {
    { "off", "off", 4, 0, { "Affine/" } },
    { "off", "on", 4, 5, { "Affine/", "Bspline_Grid_4/" } },
    { "on", "off", 4, 0, { "Affine/", "Bspline_Grid_4/" } },
    { "on", "on", 4, 2, { "Affine/", "Bspline_Grid_4/", "Bspline_Grid_8/", "Bspline_Grid_16/" } },
    { "on", "off", 6, 2, { "Affine/", "Bspline_Grid_6/", "Bspline_Grid_12/", "Bspline_Grid_24/" } },
    { "on", "off", 4, -3, {} },
    { "On", "off", 4, 2, { "Affine/" } },
  };
  for (const auto & c : cases)
  {
    GroupwiseSettings settings;
    settings.useBsplineHigh = c.high;
    settings.useBspline = c.single;
    settings.initialGridSize = c.grid;
    settings.numberOfBsplineLevels = c.more;
    std::vector<std::string> directories;
    for (long long level = 0; level < levelCount(settings); ++level)
    {
      directories.push_back(levelDirectoryName(level, c.grid));
    }
    EXPECT_EQ(directories, c.directories) << c.high << c.single << c.grid << c.more;
  }
  EXPECT_EQ(levelDirectoryName(1, 3000000), "Bspline_Grid_3e+06/");
}

TEST(GroupwiseLevels, TransformFileNames)
{
  const struct
  {
    const char * level;
    const char * name;
    const char * path;
  } cases[] = {
    { "Affine/", "subject07.hdr", "out/Affine/TransformFiles/subject07.txt" },
    { "Bspline_Grid_8/", "subject07.hdr", "out/Bspline_Grid_8/TransformFiles/subject07.txt" },
    { "Affine/", "brain.nii", "out/Affine/TransformFiles/brain.txt" },
    { "Affine/", "brain.nii.gz", "out/Affine/TransformFiles/brain.niitxt" },
    { "Affine/", "ab", "out/Affine/TransformFilestxt" },
    { "Bspline_Grid_4/", "ab", "out/Bspline_Grid_4/TransformFilestxt" },
    { "Affine/", "sub/a.hdr", "out/Affine/TransformFiles/sub/a.txt" },
  };
  for (const auto & c : cases)
  {
    EXPECT_EQ(transformFileName("out/", c.level, c.name), c.path);
  }
}

TEST(GroupwiseLevels, AffineFilesOfAnyNameAndTheirInverse)
{
  registerGroupwiseTypes();
  ScratchDirectory scratch;
  writeText(scratch.path() + "brain.niitxt", affineFileText({ 2, 0, 0, 0, 4, 0, 0, 0, 1 }, { 1, 2, 3 }, { 5, 6, 7 }));
  const auto forward = readAffineTransform(scratch.path() + "brain.niitxt");
  EXPECT_EQ(forward->GetMatrix()(1, 1), 4.0);
  EXPECT_EQ(forward->GetCenter()[2], 7.0);

  const auto inverse = inverseAffineTransform(*forward, "brain.nii.gz");
  AffineType::InputPointType p;
  p[0] = 3;
  p[1] = -4;
  p[2] = 11;
  const auto back = inverse->TransformPoint(forward->TransformPoint(p));
  for (unsigned int j = 0; j < 3; ++j)
    EXPECT_NEAR(back[j], p[j], 1e-12);
  EXPECT_EQ(inverse->GetCenter()[0], 5.0);

  // The inverse file keeps 12 significant digits and reads back.
  writeAffineTransformFile(*inverse, scratch.path() + "inverse.niitxt");
  const std::string text = readText(scratch.path() + "inverse.niitxt");
  EXPECT_EQ(text.rfind("#Insight Transform File V1.0\n#Transform 0\nTransform: AffineTransform_double_3_3\n"
                       "Parameters: 0.5 0 0 0 0.25 0 0 0 1 ",
                       0),
            0u)
    << text;
  const auto reread = readAffineTransform(scratch.path() + "inverse.niitxt");
  for (unsigned int k = 0; k < 12; ++k)
    EXPECT_NEAR(reread->GetParameters()[k], inverse->GetParameters()[k], 1e-11);
}

TEST(GroupwiseLevels, SingularAffineGivesIdentityAboutItsCentreAndAWarning)
{
  registerGroupwiseTypes();
  ScratchDirectory scratch;
  writeText(scratch.path() + "a.txt", affineFileText({ 1, 0, 0, 0, 0, 0, 0, 0, 1 }, { 1, 2, 3 }, { 5, 6, 7 }));
  const auto forward = readAffineTransform(scratch.path() + "a.txt");
  testing::internal::CaptureStderr();
  const auto inverse = inverseAffineTransform(*forward, "a.hdr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: affine transform of a.hdr is singular; identity used\n");
  const auto parameters = inverse->GetParameters();
  const double identity[12] = { 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0 };
  for (unsigned int k = 0; k < 12; ++k)
    EXPECT_EQ(parameters[k], identity[k]);
  EXPECT_EQ(inverse->GetCenter()[1], 6.0);
}

TEST(GroupwiseLevels, WrongAffineCountsNameTheFile)
{
  registerGroupwiseTypes();
  ScratchDirectory scratch;
  writeText(scratch.path() + "b.txt", bsplineFileText(4, 0, 1, 0));
  try
  {
    readAffineTransform(scratch.path() + "b.txt");
    FAIL();
  }
  catch (const FileError & error)
  {
    EXPECT_EQ(std::string(error.what()), scratch.path() + "b.txt: expected 12 parameters and 3 fixed parameters");
  }
}

// Every image and transform file the programs write is checked: on a full
// disk (a link to /dev/full, which the toolkit's writers report only on the
// error stream, if at all) the run ends with one error naming the file.
TEST(GroupwiseLevels, FailedWritesNameTheFile)
{
  const struct
  {
    const char * program;
    const char * parameters;
    const char * full; // the output replaced by a link to /dev/full
  } cases[] = {
    { TFAPPLY_PATH, "-write3DImages on", "out/Affine/Images/img1.mha" },
    { TFAPPLY2_PATH, "-useBspline on -write3DImages on", "out/Bspline_Grid_4/Images/img2.mha" },
    { TFMEAN_PATH, "-write3DImages on", "out/Affine/MeanImages/Mean.hdr" },
    { TFMEANLIN_PATH, "-write3DImages on", "out/Affine/MeanImages/Mean.img" },
    { TFREPORT_PATH, "-write3DImages on", "out/InputImage/STDImages/STD.raw" },
    { TFREPORT_PATH, "", "out/Affine/Slices/2.jpg" },
    { TFREPORT_PATH, "", "out/Affine/inv_TransformFiles/img1.txt" },
    { TFREPORT_PATH, "-writeDeformationFields on", "out/Affine/DeformationImage/img0.mha" },
  };
  for (const auto & c : cases)
  {
    ScratchDirectory scratch;
    writeStandardFixture(scratch.path(), c.parameters);
    const std::filesystem::path full = scratch.path() + c.full;
    std::filesystem::create_directories(full.parent_path());
    std::filesystem::create_symlink("/dev/full", full);
    const auto result = runProgram(c.program, { scratch.path() + "files.init", scratch.path() + "params.init" });
    EXPECT_EQ(result.status, 1) << c.full << ": " << result.err;
    EXPECT_NE(result.err.find("error: " + full.string() + ": "), std::string::npos) << c.full << ": " << result.err;
  }
}

TEST(GroupwiseLevels, OneLine)
{
  EXPECT_EQ(oneLine("  Could not read\n  file a.hdr\n\tTried: x \n"), "Could not read file a.hdr Tried: x");
}

} // namespace
