#include "GroupwiseLevels.h"

#include "DamagedImageFiles.h"
#include "TestData.h"
#include "TransformTextIO.h"

#include "itkImageRegionIterator.h"
#include "itkTransformFileReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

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

// A compressed volume cut short by a full disk is written without an error
// from the toolkit (here a file-size limit stops it): the run ends naming it.
TEST(GroupwiseLevels, CompressedOutputCutShortNamesTheFile)
{
  ScratchDirectory  scratch;
  const std::string out = scratch.path() + "out/";
  std::string       files = "-i " + scratch.path() + " -o " + out;
  for (int k = 0; k < 2; ++k)
  {
    const std::string name = "img" + std::to_string(k) + ".nii.gz";
    writeVolume(makeTexturedVolume(k, 32), scratch.path() + name);
    writeText(transformFileName(out, "Affine/", name), affineFileText({ 1, 0, 0, 0, 1, 0, 0, 0, 1 }, { 0, 0, 0 }));
    files += " -f " + name;
  }
  writeText(scratch.path() + "files.init", files + "\n");
  writeText(scratch.path() + "params.init", "-write3DImages on\n");
  const RunResult result = [&] {
    const FileSizeLimit limit(4096);
    return runProgram(TFAPPLY_PATH, { scratch.path() + "files.init", scratch.path() + "params.init" });
  }();
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("error: " + out + "Affine/Images/img0.nii.gz: the image was not written completely: it "
                            "does not decompress in full (unexpected end of file)\n"),
            std::string::npos)
    << result.err;
}

// Textured volume k with its values scaled and shifted, as another voxel type.
template <typename TPixel>
void writeValues(const std::string & path, int k, double scale, double shift)
{
  using Image = itk::Image<TPixel, 3>;
  const auto textured = makeTexturedVolume(k, 16);
  auto       image = Image::New();
  image->SetRegions(textured->GetLargestPossibleRegion());
  image->Allocate();
  itk::ImageRegionConstIterator<ImageType> from(textured, textured->GetLargestPossibleRegion());
  for (itk::ImageRegionIterator<Image> to(image, image->GetLargestPossibleRegion()); !to.IsAtEnd(); ++to, ++from)
  {
    to.Set(static_cast<TPixel>(from.Get() * scale + shift));
  }
  auto writer = itk::ImageFileWriter<Image>::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writer->Update();
}

// Inputs the toolkit would read wrongly, die on (a non-finite affine row) or
// wrap into the tools' unsigned 16-bit voxels (a background of -5.5 becomes
// 65531) are refused before anything is written, with one error line naming
// the file; the same path serves every tool.
TEST(GroupwiseLevels, DamagedAndOutOfRangeInputsAreRefusedBeforeAnyOutput)
{
  const char * const programs[] = { TFAPPLY_PATH, TFAPPLY2_PATH, TFMEAN_PATH, TFMEANLIN_PATH, TFREPORT_PATH };
  ScratchDirectory   scratch;
  const std::string  in = scratch.path() + "in/";
  std::filesystem::create_directories(in);
  writeVolume(makeTexturedVolume(0, 16), in + "img0.mha");
  writeVolume(makeTexturedVolume(1, 16), in + "intact.nii");
  std::vector<DamagedFile> refused = writeDamagedNiftiCopies(in + "intact.nii", in);
  const std::string range = ", outside the 0 to 65535 of the tools' unsigned 16-bit voxels";
  // Volume 1 holds 212 to 2477.
  writeValues<float>(in + "negative.mha", 1, 1.0, -300.5);
  writeValues<short>(in + "signed.nii", 1, 1.0, -300.0);
  writeValues<int>(in + "large.nii.gz", 1, 30.0, 0.0);
  refused.push_back({ "negative.mha", "holds values from -88.5 to 2176.5" + range });
  refused.push_back({ "signed.nii", "holds values from -88 to 2177" + range });
  refused.push_back({ "large.nii.gz", "holds values from 6360 to 74310" + range });
  // Values the voxels hold, in other types or scaled, are read.
  writeValues<float>(in + "fraction.mha", 1, 1.0, 0.25);
  writeVolume(makeTexturedVolume(1, 16), in + "scaled.nii");
  {
    std::fstream scaled(in + "scaled.nii", std::ios::in | std::ios::out | std::ios::binary);
    const float slope = 16.0f;
    scaled.seekp(112);
    scaled.write(reinterpret_cast<const char *>(&slope), sizeof slope);
  }
  const std::vector<std::string> accepted = { "fraction.mha", "scaled.nii" };

  const auto runWith = [&](std::size_t k, const std::string & name) {
    const std::string out = scratch.path() + "out" + std::to_string(k) + "/";
    for (const std::string & image : { std::string("img0.mha"), name })
    {
      writeText(transformFileName(out, "Affine/", image), affineFileText({ 1, 0, 0, 0, 1, 0, 0, 0, 1 }, { 0, 0, 0 }));
    }
    const std::string files = scratch.path() + "files" + std::to_string(k) + ".init";
    writeText(files, "-i " + in + " -o " + out + " -f img0.mha -f " + name + "\n");
    writeText(scratch.path() + "params.init", "-write3DImages on\n");
    return std::make_pair(out, runProgram(programs[k % 5], { files, scratch.path() + "params.init" }));
  };
  for (std::size_t k = 0; k < refused.size(); ++k)
  {
    const auto & c = refused[k];
    const auto [out, result] = runWith(k, c.name);
    EXPECT_EQ(result.status, 1) << programs[k % 5] << " " << c.name << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find("error: " + in + c.name + ": " + c.reason), std::string::npos)
      << programs[k % 5] << ": " << result.err;
    for (const auto & entry : std::filesystem::recursive_directory_iterator(out))
    {
      const std::string written = entry.path().lexically_relative(out).string();
      EXPECT_TRUE(written == "Affine" || written.rfind("Affine/TransformFiles", 0) == 0) << written;
    }
  }
  for (std::size_t k = 0; k < accepted.size(); ++k)
  {
    const auto [out, result] = runWith(refused.size() + k, accepted[k]);
    EXPECT_EQ(result.status, 0) << accepted[k] << ": " << result.err;
  }
}

TEST(GroupwiseLevels, OneLine)
{
  EXPECT_EQ(oneLine("  Could not read\n  file a.hdr\n\tTried: x \n"), "Could not read file a.hdr Tried: x");
}

} // namespace
