#include "GroupwiseLevels.h"

#include "DamagedImageFiles.h"
#include "TestData.h"
#include "TransformTextIO.h"

#include "itkImageRegionIterator.h"
#include "itkRGBPixel.h"
#include "itkTransformFileReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <functional>
#include <limits>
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

// "-useBsplineHigh on" doubles the grid at every level from G on; the last
// level's grid size, G * 2^K, must be one a B-spline transform holds.
TEST(GroupwiseLevels, LargestNumberOfBsplineLevels)
{
  const struct
  {
    int       grid;
    long long largest;
  } cases[] = {
    { 4, 28 }, { 1, 30 }, { 2, 29 }, { 3, 29 }, { 6, 28 }, { 0, 30 }, { -4, 28 },
    { 1 << 29, 1 }, { 1 << 30, 0 }, { std::numeric_limits<int>::max(), 0 }, { std::numeric_limits<int>::min(), 0 },
  };
  for (const auto & c : cases)
  {
    const long long largest = largestNumberOfBsplineLevels(c.grid);
    EXPECT_EQ(largest, c.largest) << c.grid;
    if (c.grid > 0)
    {
      EXPECT_LE(levelGridSize(c.grid, largest + 1), std::numeric_limits<int>::max()) << c.grid;
      EXPECT_GT(levelGridSize(c.grid, largest + 2), std::numeric_limits<int>::max()) << c.grid;
    }
  }
  // The finest level a default run can reach still has a name of its own.
  EXPECT_EQ(levelDirectoryName(29, 4), "Bspline_Grid_1.07374e+09/");
  EXPECT_EQ(levelDirectoryName(28, 4), "Bspline_Grid_5.36871e+08/");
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

  const auto inverse = inverseAffineTransform(*forward, scratch.path() + "brain.niitxt");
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

TEST(GroupwiseLevels, AffineFilesThatCannotServeNameTheFile)
{
  registerGroupwiseTypes();
  ScratchDirectory scratch;
  const std::string singular =
    "its affine matrix is singular (determinant 0); a registration's affine transform has an inverse";
  const struct
  {
    std::string text;
    std::string reason;
  } cases[] = {
    { bsplineFileText(4, 0, 1, 0), "expected 12 parameters and 3 fixed parameters" },
    { affineFileText({ 1, 0, 0, 0, 0, 0, 0, 0, 1 }, { 1, 2, 3 }, { 5, 6, 7 }), singular },
    { affineFileText({ 1, 2, 3, 2, 4, 6, 0, 0, 1 }, { 0, 0, 0 }), singular },
  };
  for (const auto & c : cases)
  {
    writeText(scratch.path() + "b.txt", c.text);
    try
    {
      readAffineTransform(scratch.path() + "b.txt");
      ADD_FAILURE() << c.reason;
    }
    catch (const FileError & error)
    {
      EXPECT_EQ(std::string(error.what()), scratch.path() + "b.txt: " + c.reason);
    }
  }
  // A matrix far from the identity but invertible serves.
  writeText(scratch.path() + "c.txt", affineFileText({ 1, 0, 0, 0, 1e-3, 0, 0, 0, -1 }, { 0, 0, 0 }));
  EXPECT_NEAR(readAffineTransform(scratch.path() + "c.txt")->GetMatrix()(1, 1), 1e-3, 1e-15);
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

// Textured volume k with its values scaled and shifted, as another voxel
// type, with the voxels numbered in `set` (first index fastest) given their
// own values.
template <typename TPixel>
void writeValues(const std::string & path, int k, double scale, double shift,
                 const std::vector<std::pair<std::size_t, double>> & set = {})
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
  for (const auto & [voxel, value] : set)
  {
    image->GetBufferPointer()[voxel] = static_cast<TPixel>(value);
  }
  auto writer = itk::ImageFileWriter<Image>::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writer->Update();
}

// A 16^3 volume of compound voxels, all of one value.
template <typename TPixel>
void writeCompound(const std::string & path, const TPixel & value)
{
  using Image = itk::Image<TPixel, 3>;
  auto image = Image::New();
  image->SetRegions(makeTexturedVolume(0, 16)->GetLargestPossibleRegion());
  image->Allocate();
  image->FillBuffer(value);
  auto writer = itk::ImageFileWriter<Image>::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writer->Update();
}

// Inputs the toolkit would read wrongly (compound or non-finite voxels, a
// short file), die on (a non-finite affine row) or wrap into the tools'
// unsigned 16-bit voxels (a background of -5.5 becomes 65531) are refused
// before anything is written, with one error line naming the file; the same
// path serves every tool. Round-off just outside 0 to 65535 is read.
TEST(GroupwiseLevels, DamagedAndOutOfRangeInputsAreRefusedBeforeAnyOutput)
{
  registerGroupwiseTypes();
  const char * const programs[] = { TFAPPLY_PATH, TFAPPLY2_PATH, TFMEAN_PATH, TFMEANLIN_PATH, TFREPORT_PATH };
  ScratchDirectory   scratch;
  const std::string  in = scratch.path() + "in/";
  std::filesystem::create_directories(in);
  writeVolume(makeTexturedVolume(0, 16), in + "img0.mha");
  writeVolume(makeTexturedVolume(1, 16), in + "intact.nii");
  std::vector<DamagedFile> refused = writeDamagedNiftiCopies(in + "intact.nii", in);
  const std::string range = ", which the tools' unsigned 16-bit voxels cannot hold (-1 or less, or 65536 or more, "
                            "would wrap): clamp or rescale the image into 0 to 65535 first";
  // Volume 1 holds 212 to 2477.
  writeValues<float>(in + "negative.mha", 1, 1.0, -300.5);
  writeValues<short>(in + "signed.nii", 1, 1.0, -300.0);
  writeValues<int>(in + "large.nii.gz", 1, 30.0, 0.0);
  writeValues<float>(in + "minus1.mha", 1, 1.0, 0.0, { { 3, -1.0 } });
  writeValues<double>(in + "above.nii", 1, 1.0, 0.0, { { 3, 65536.0 } });
  refused.push_back({ "negative.mha", "holds values from -88.5 to 2176.5" + range });
  refused.push_back({ "signed.nii", "holds values from -88 to 2177" + range });
  refused.push_back({ "large.nii.gz", "holds values from 6360 to 74310" + range });
  refused.push_back({ "minus1.mha", "holds values from -1 to 2477" + range });
  refused.push_back({ "above.nii", "holds values from 212 to 65536" + range });
  // Infinite voxels: the NIfTI reader would make them 0 unseen (a NaN voxel
  // is read as 0: see GroupwiseLevels.LegitimateInputsReadAsTheirPlainCopies).
  const double inf = std::numeric_limits<double>::infinity();
  writeValues<float>(in + "inf.hdr", 1, 1.0, 0.0, { { 17, inf } });
  writeValues<double>(in + "minf.nii.gz", 1, 1.0, 0.0, { { 4095, -inf } });
  refused.push_back({ "inf.hdr", "voxel [1, 1, 0] holds inf, not a finite value" });
  refused.push_back({ "minf.nii.gz", "voxel [15, 15, 15] holds -inf, not a finite value" });
  // Compound voxels; an RGB image is read only where its components agree.
  const std::string scalarOnly = "; only images of one scalar value per voxel are read";
  writeCompound(in + "complex.nii", std::complex<float>(100.0f, 0.0f));
  itk::RGBPixel<unsigned char> colour;
  colour.Set(100, 100, 20);
  writeCompound(in + "rgb.nii", colour);
  writeCompound(in + "grey.nii", itk::RGBPixel<unsigned char>(100));
  writeCompound(in + "vector.mha", itk::Vector<float, 2>(100.0f));
  refused.push_back({ "complex.nii", "holds complex voxels of 2 float components" + scalarOnly });
  refused.push_back({ "rgb.nii", "holds rgb voxels of 3 unsigned_char components" + scalarOnly });
  refused.push_back({ "vector.mha", "holds vector voxels of 2 float components" + scalarOnly });
  // Compressed MetaImage streams cut short (the toolkit's reader would fill
  // the rest from the buffer, or hang); the intact copies are read.
  for (const DamagedFile & file : writeCompressedMetaImageCopies(in + "img0.mha", in))
  {
    refused.push_back(file);
  }
  // So are planes in files of their own that the reader would crash on (a
  // "%s" pattern) or read in part; the intact list and pattern are read.
  for (const DamagedFile & file : writeSplitMetaImageCopies(in + "img0.mha", in))
  {
    refused.push_back(file);
  }
  // Values the voxels hold, in other types, scaled, or off by round-off, are read.
  writeValues<float>(in + "fraction.mha", 1, 1.0, 0.25);
  writeVolume(makeTexturedVolume(1, 16), in + "scaled.nii");
  {
    std::fstream scaled(in + "scaled.nii", std::ios::in | std::ios::out | std::ios::binary);
    const float slope = 16.0f;
    scaled.seekp(112);
    scaled.write(reinterpret_cast<const char *>(&slope), sizeof slope);
  }
  writeValues<float>(in + "roundoff.nii", 1, 1.0, 0.0, { { 3, -1e-6 }, { 4, -0.999 }, { 9, 65535.9 } });
  const std::vector<std::string> accepted = { "fraction.mha",   "scaled.nii",     "roundoff.nii", "grey.nii",
                                              "compressed.mha", "compressed.mhd", "listed.mhd",   "numbered.mhd" };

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
    EXPECT_NE(result.err.find("error: " + in + c.refusedFile() + ": " + c.reason), std::string::npos)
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
  // Round-off converts to the nearest end of the range.
  const auto roundoff = readVolume(scratch.path() + "out" + std::to_string(refused.size() + 2) +
                                   "/Affine/Images/roundoff.nii");
  EXPECT_EQ(roundoff->GetBufferPointer()[3], 0);
  EXPECT_EQ(roundoff->GetBufferPointer()[4], 0);
  EXPECT_EQ(roundoff->GetBufferPointer()[9], 65535);
}

// Inputs once refused are read as their plain copies and give the same
// outputs: an RGB image whose components agree in every voxel (as a grey
// palette image reads) as a scalar image of those values, a NaN background,
// MetaImage or NIfTI, as a 0 background (with a line saying how many voxels
// held NaN). So are the MetaImage layouts the toolkit reads and a scaled
// NIfTI image, whose warped images are written as plain files of their own:
// the files the overlap check knows, holding the values read, every input
// left as it was.
TEST(GroupwiseLevels, LegitimateInputsReadAsTheirPlainCopies)
{
  registerGroupwiseTypes();
  ScratchDirectory  scratch;
  const std::string in = scratch.path() + "in/";
  std::filesystem::create_directories(in);
  writeVolume(makeTexturedVolume(0, 16), in + "img0.mha");

  const auto writeGrey = [&](const std::string & name, auto pixel) {
    using Image = itk::Image<decltype(pixel), 3>;
    auto image = Image::New();
    image->SetRegions(makeTexturedVolume(0, 16)->GetLargestPossibleRegion());
    image->Allocate();
    for (std::size_t k = 0; k < image->GetLargestPossibleRegion().GetNumberOfPixels(); ++k)
    {
      image->GetBufferPointer()[k] = decltype(pixel)(static_cast<unsigned char>((7 * k) % 256));
    }
    auto writer = itk::ImageFileWriter<Image>::New();
    writer->SetInput(image);
    writer->SetFileName(in + name);
    writer->Update();
  };
  writeGrey("greyrgb.nii", itk::RGBPixel<unsigned char>());
  writeGrey("grey.nii", static_cast<unsigned char>(0));
  const double                                    nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<std::size_t, double>> masked = { { 0, nan }, { 1, nan }, { 300, nan }, { 4095, nan } };
  const std::vector<std::pair<std::size_t, double>> zeroed = { { 0, 0 }, { 1, 0 }, { 300, 0 }, { 4095, 0 } };
  writeValues<float>(in + "nan.mha", 1, 1.0, 0.0, masked);
  writeValues<float>(in + "zero.mha", 1, 1.0, 0.0, zeroed);
  writeValues<double>(in + "nan.nii", 1, 1.0, 0.0, masked);
  writeValues<double>(in + "zero.nii", 1, 1.0, 0.0, zeroed);

  // One volume stored in other MetaImage layouts: its data file named by an
  // absolute path, its planes listed or numbered, compressed.
  writeVolume(makeTexturedVolume(1, 16), in + "plain.mhd");
  const std::string header = readText(in + "plain.mhd").substr(0, readText(in + "plain.mhd").find("ElementDataFile"));
  writeText(in + "absolute.mhd", header + "ElementDataFile = " + in + "plain.raw\n");
  writeVolume(makeTexturedVolume(1, 16), in + "local.mha");
  writeSplitMetaImageCopies(in + "local.mha", in);
  writeCompressedMetaImageCopies(in + "local.mha", in);
  // 16-bit voxels under a slope of 2, and the values they stand for.
  writeValues<short>(in + "scaled.nii", 1, 1.0, 0.0);
  {
    std::fstream scaled(in + "scaled.nii", std::ios::in | std::ios::out | std::ios::binary);
    const float  slope = 2.0f;
    scaled.seekp(112);
    scaled.write(reinterpret_cast<const char *>(&slope), sizeof slope);
  }
  writeValues<short>(in + "doubled.nii", 1, 2.0, 0.0);
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto & entry : std::filesystem::directory_iterator(in))
  {
    inputs.emplace_back(entry.path().string(), readText(entry.path().string()));
  }

  const struct
  {
    const char *             program;
    std::string              name;
    std::string              copy;
    std::vector<std::string> sameBytes; // outputs of both runs that must be equal, byte for byte
  } cases[] = {
    { TFAPPLY_PATH, "greyrgb.nii", "grey.nii", {} },
    { TFMEAN_PATH, "nan.mha", "zero.mha", { "Affine/MeanImages/Mean.img" } },
    { TFREPORT_PATH, "nan.nii", "zero.nii", { "Affine/MeanImages/Mean.raw", "Affine/STDImages/STD.raw" } },
    { TFAPPLY_PATH, "absolute.mhd", "plain.mhd", {} },
    { TFMEAN_PATH, "listed.mhd", "plain.mhd", {} },
    { TFREPORT_PATH, "numbered.mhd", "plain.mhd", {} },
    { TFAPPLY_PATH, "compressed.mhd", "plain.mhd", {} },
    { TFMEANLIN_PATH, "scaled.nii", "doubled.nii", {} },
  };
  for (const auto & c : cases)
  {
    const auto runOn = [&](const std::string & name) {
      const std::string out = scratch.path() + "out-" + name + "/";
      for (const std::string & image : { std::string("img0.mha"), name })
      {
        writeText(transformFileName(out, "Affine/", image), affineFileText({ 1, 0, 0, 0, 1, 0, 0, 0, 1 }, { 0, 0, 0 }));
      }
      writeText(scratch.path() + "files.init", "-i " + in + " -o " + out + " -f img0.mha -f " + name + "\n");
      writeText(scratch.path() + "params.init", "-write3DImages on\n");
      const auto result = runProgram(c.program, { scratch.path() + "files.init", scratch.path() + "params.init" });
      EXPECT_EQ(result.status, 0) << name << ": " << result.err;
      return std::make_pair(out, result.out);
    };
    const auto [out, printed] = runOn(c.name);
    const auto [copyOut, printedForCopy] = runOn(c.copy);
    const auto warped = readVolume(out + "Affine/Images/" + c.name);
    const auto warpedCopy = readVolume(copyOut + "Affine/Images/" + c.copy);
    const std::size_t voxels = warpedCopy->GetLargestPossibleRegion().GetNumberOfPixels();
    ASSERT_EQ(warped->GetLargestPossibleRegion().GetNumberOfPixels(), voxels) << c.name;
    EXPECT_TRUE(std::equal(warped->GetBufferPointer(), warped->GetBufferPointer() + voxels, warpedCopy->GetBufferPointer()))
      << c.name;
    for (const std::string & file : c.sameBytes)
    {
      EXPECT_EQ(readText(out + file), readText(copyOut + file)) << c.name << " " << file;
    }
    const bool masks = c.name.rfind("nan", 0) == 0;
    EXPECT_EQ(countOf(printed, in + c.name + ": 4 voxels held NaN; they are read as 0\n"), masks ? 1 : 0) << printed;
    EXPECT_EQ(countOf(printedForCopy, "held NaN"), 0) << printedForCopy;
    std::vector<std::string> written;
    for (const auto & entry : std::filesystem::directory_iterator(out + "Affine/Images/"))
    {
      written.push_back(entry.path().string());
    }
    std::vector<std::string> named = imageFilesWritten(out + "Affine/Images/" + c.name);
    named.push_back(out + "Affine/Images/img0.mha");
    std::sort(written.begin(), written.end());
    std::sort(named.begin(), named.end());
    EXPECT_EQ(written, named) << c.name;
    for (const auto & [path, bytes] : inputs)
    {
      EXPECT_EQ(readText(path), bytes) << c.name << " " << path;
    }
  }
}

// Settings and transform files that leave no usable run are refused, naming
// the option or the file, before anything is written (tfreport's identity
// level included); their nearest legitimate neighbours run.
TEST(GroupwiseLevels, RunsWithoutUsableLevelsOrMeanAreRefusedBeforeAnyOutput)
{
  const std::string singular =
    "Affine/TransformFiles/img1.txt: its affine matrix is singular (determinant 0); a registration's affine "
    "transform has an inverse";
  const std::string noLevel = " leaves no level to process: with -useBsplineHigh on a run has that number + 2 levels";
  const std::string smaller = "in/img2.mha: is 64 x 64 x 60 voxels, smaller along axis 3 than the first image ";
  const struct
  {
    const char *                             what;
    std::string                              parameters;
    std::function<void(const std::string &)> spoil;
    std::string                              refusal; // empty: the run must succeed
    bool                                     meanOnly = false;
  } cases[] = {
    { "singular affine", "-useBspline on",
      [](const std::string & r) {
        writeText(r + "out/Affine/TransformFiles/img1.txt", affineFileText({ 1, 0, 0, 2, 0, 0, 0, 0, 1 }, { 2, 0, 0 }));
      },
      singular },
    { "invertible affine far from the identity", "",
      [](const std::string & r) {
        writeText(r + "out/Affine/TransformFiles/img1.txt",
                  affineFileText({ 1, 0, 0, 0, 1e-3, 0, 0, 0, -1 }, { 2, 0, 0 }));
      },
      "" },
    { "no level", "-useBsplineHigh on -numberOfBsplineLevel -2", [](const std::string &) {},
      "-numberOfBsplineLevel -2" + noLevel },
    { "negative levels", "-useBsplineHigh on -numberOfBsplineLevel -5", [](const std::string &) {},
      "-numberOfBsplineLevel -5" + noLevel },
    { "the affine level alone", "-useBsplineHigh on -numberOfBsplineLevel -1", [](const std::string &) {}, "" },
    { "levels ignored", "-useBspline on -numberOfBsplineLevel -5", [](const std::string &) {}, "" },
    // The mean combines the images voxel by voxel over the first one's grid;
    // tfapply makes no mean.
    { "smaller image", "",
      [](const std::string & r) { writeVolume(makeTexturedVolume(2, { { 64, 64, 60 } }), r + "in/img2.mha"); },
      smaller, true },
    { "larger image", "",
      [](const std::string & r) { writeVolume(makeTexturedVolume(2, { { 64, 70, 64 } }), r + "in/img2.mha"); }, "" },
    // The same size on another grid: the toolkit's mean would stop at the
    // mean's own file, after the warped images of the level.
    { "other voxel size", "",
      [](const std::string & r) {
        const auto image = makeTexturedVolume(2);
        const double spacing[] = { 1, 1.5, 1 };
        image->SetSpacing(spacing);
        writeVolume(image, r + "in/img2.mha");
      },
      "in/img2.mha: has the voxel size [1, 1.5, 1] where the first image ", true },
    { "moved origin", "",
      [](const std::string & r) {
        const auto image = makeTexturedVolume(2);
        const double origin[] = { 0, 0, -3 };
        image->SetOrigin(origin);
        writeVolume(image, r + "in/img2.mha");
      },
      "in/img2.mha: has the origin [0, 0, -3] where the first image ", true },
    { "mirrored axes", "",
      [](const std::string & r) {
        const auto image = makeTexturedVolume(2);
        auto       direction = image->GetDirection();
        direction(0, 0) = -1;
        image->SetDirection(direction);
        writeVolume(image, r + "in/img2.mha");
      },
      "in/img2.mha: has the axes (row by row) -1 0 0 0 1 0 0 0 1 where the first image ", true },
    { "origin off by round-off", "",
      [](const std::string & r) {
        const auto image = makeTexturedVolume(2);
        const double origin[] = { 1e-9, 0, 0 };
        image->SetOrigin(origin);
        writeVolume(image, r + "in/img2.mha");
      },
      "" },
    // One tolerance for every tool's grid check and the toolkit's filters:
    // just inside it, and a real difference.
    { "origin just inside the grid tolerance", "",
      [](const std::string & r) {
        const auto image = makeTexturedVolume(2);
        const double origin[] = { 0, 0.99e-4, 0 };
        image->SetOrigin(origin);
        writeVolume(image, r + "in/img2.mha");
      },
      "" },
    { "origin off by 0.01 voxel", "",
      [](const std::string & r) {
        const auto image = makeTexturedVolume(2);
        const double origin[] = { 0, 0.01, 0 };
        image->SetOrigin(origin);
        writeVolume(image, r + "in/img2.mha");
      },
      "in/img2.mha: has the origin [0, 0.01, 0] where the first image ", true },
    { "origin far from 0 off by 2e-4 voxel, printed so that it differs", "",
      [](const std::string & r) {
        for (int k = 0; k < 3; ++k)
        {
          const auto   image = makeTexturedVolume(k);
          const double origin[] = { k == 2 ? -123.4565891 : -123.4567891, 77.7777777, 0 };
          image->SetOrigin(origin);
          writeVolume(image, r + "in/img" + std::to_string(k) + ".mha");
        }
      },
      "in/img2.mha: has the origin [-123.4565891, 77.7777777, 0] where the first image ", true },
  };
  const char * const programs[] = { TFAPPLY_PATH, TFMEAN_PATH, TFMEANLIN_PATH, TFREPORT_PATH };
  for (const auto & c : cases)
    for (const char * program : programs)
    {
      ScratchDirectory scratch;
      writeStandardFixture(scratch.path(), c.parameters + " -write3DImages on");
      c.spoil(scratch.path());
      const auto result = runProgram(program, { scratch.path() + "files.init", scratch.path() + "params.init" });
      if (c.refusal.empty() || (c.meanOnly && std::string(program) == TFAPPLY_PATH))
      {
        EXPECT_EQ(result.status, 0) << c.what << " " << program << ": " << result.err;
        continue;
      }
      EXPECT_EQ(result.status, 1) << c.what << " " << program;
      EXPECT_EQ(result.err.rfind("error: ", 0), 0u) << c.what << " " << program << ": " << result.err;
      EXPECT_NE(result.err.find(c.refusal), std::string::npos) << c.what << " " << program << ": " << result.err;
      EXPECT_EQ(countOf(result.err, "\n"), 1) << result.err;
      EXPECT_EQ(result.out, "") << c.what << " " << program;
      for (const char * level : { "out/InputImage", "out/Affine/Images", "out/Bspline_Grid_4/Images" })
        EXPECT_FALSE(fileExists(scratch.path() + level)) << c.what << " " << program << " " << level;
    }
}

// A level count beyond what the B-spline grids can hold (billions of levels
// once made every tool list a transform file per image and level before
// reading any) is refused naming the option, before anything is read or
// written. The largest usable count runs through every level, and a count
// that "-useBsplineHigh" does not use is ignored.
TEST(GroupwiseLevels, LevelCountsBeyondWhatTheGridsHoldAreRefused)
{
  const std::string beyond = " asks for more B-spline levels than their grids can hold: with -useBsplineHigh on, "
                             "B-spline level k has grid size -bsplineInitialGridSize x 2^(k-1), and a B-spline grid "
                             "size is at most 2147483647, so with -bsplineInitialGridSize ";
  const struct
  {
    std::string parameters;
    std::string refusal; // empty: the run must succeed
    long long   lastLevel = 1;
    int         grid = 4;
  } cases[] = {
    { "-useBsplineHigh on -numberOfBsplineLevel 2000000000",
      "-numberOfBsplineLevel 2000000000" + beyond + "4 it can be at most 28" },
    { "-useBsplineHigh on -numberOfBsplineLevel 29", "-numberOfBsplineLevel 29" + beyond + "4 it can be at most 28" },
    { "-useBsplineHigh on -bsplineInitialGridSize 1 -numberOfBsplineLevel 31",
      "-numberOfBsplineLevel 31" + beyond + "1 it can be at most 30" },
    { "-useBsplineHigh on -bsplineInitialGridSize 0 -numberOfBsplineLevel 2147483647",
      "-numberOfBsplineLevel 2147483647" + beyond + "0 it can be at most 30" },
    { "-useBsplineHigh on -numberOfBsplineLevel 28", "", 29 },
    { "-useBsplineHigh on -bsplineInitialGridSize 1 -numberOfBsplineLevel 30", "", 31, 1 },
    { "-useBspline on -numberOfBsplineLevel 2000000000", "" },
  };
  const char * const programs[] = { TFAPPLY_PATH, TFAPPLY2_PATH, TFMEAN_PATH, TFMEANLIN_PATH, TFREPORT_PATH };
  for (const auto & c : cases)
    for (const char * program : programs)
    {
      ScratchDirectory  scratch;
      const std::string root = scratch.path();
      writeStandardFixture(root, c.parameters);
      for (long long level = 1; c.refusal.empty() && level <= c.lastLevel; ++level)
      {
        for (const char * name : { "img0.mha", "img1.mha", "img2.mha" })
        {
          writeText(transformFileName(root + "out/", levelDirectoryName(level, c.grid), name),
                    bsplineFileText(4, -8, 32, 1));
        }
      }
      const auto result = runProgram(program, { root + "files.init", root + "params.init" });
      if (c.refusal.empty())
      {
        EXPECT_EQ(result.status, 0) << c.parameters << " " << program << ": " << result.err;
        EXPECT_TRUE(fileExists(root + "out/" + levelDirectoryName(c.lastLevel, c.grid) + "Images"))
          << c.parameters << " " << program;
        EXPECT_FALSE(fileExists(root + "out/" + levelDirectoryName(c.lastLevel + 1, c.grid)))
          << c.parameters << " " << program;
        continue;
      }
      EXPECT_EQ(result.status, 1) << c.parameters << " " << program;
      EXPECT_EQ(result.err, "error: " + c.refusal + "\n") << c.parameters << " " << program;
      EXPECT_EQ(result.out, "") << c.parameters << " " << program;
      for (const auto & entry : std::filesystem::recursive_directory_iterator(root + "out/"))
      {
        const std::string written = entry.path().lexically_relative(root + "out/").string();
        EXPECT_TRUE(written.find("TransformFiles") != std::string::npos || written == "Affine" ||
                    written == "Bspline_Grid_4")
          << c.parameters << " " << program << ": " << written;
      }
    }
}

// A run whose input directory is one of its own output directories (the
// warped images of an earlier run, by any path) would write over its
// inputs: it is refused before anything is written. Runs that write nothing
// there, a rerun over earlier outputs and a name listed twice run.
TEST(GroupwiseLevels, OutputsOverInputsAreRefused)
{
  const char * const programs[] = { TFAPPLY_PATH, TFMEAN_PATH, TFMEANLIN_PATH, TFREPORT_PATH };
  const struct
  {
    const char * what;
    const char * input; // the input directory under the fixture's root
    const char * parameters;
    const char * names;
    bool         refused;
  } cases[] = {
    { "warped images as inputs", "out/Affine/Images/", "-write3DImages on", "-f img0.mha -f img1.mha", true },
    { "the same through a link", "warped/", "-write3DImages on", "-f img0.mha -f img1.mha", true },
    { "another path to them", "out/Bspline_Grid_4/../Affine/Images/", "-write3DImages on", "-f img0.mha -f img1.mha",
      true },
    { "no volumes written", "out/Affine/Images/", "", "-f img0.mha -f img1.mha", false },
    { "a rerun over earlier outputs", "in/", "-write3DImages on", "-f img0.mha -f img1.mha", false },
    { "a name listed twice", "in/", "-write3DImages on", "-f img0.mha -f img0.mha", false },
    // A compressed header whose data file is where the run writes a volume.
    { "a header's data file as an output", "in/", "-write3DImages on", "-f img0.mha -f img1z.mhd", true },
  };
  for (const auto & c : cases)
    for (const char * program : programs)
    {
      ScratchDirectory  scratch;
      const std::string root = scratch.path();
      writeStandardFixture(root, "");
      // The outputs of an earlier run, and a link to their directory.
      ASSERT_EQ(runProgram(TFAPPLY_PATH, { root + "files.init", root + "params.init" }).status, 0);
      writeText(root + "params.init", "-write3DImages on\n");
      ASSERT_EQ(runProgram(TFAPPLY_PATH, { root + "files.init", root + "params.init" }).status, 0);
      std::filesystem::create_directory_symlink(root + "out/Affine/Images", root + "warped");
      writeText(root + "in/img1z.mhd", "ObjectType = Image\nNDims = 3\nDimSize = 64 64 64\nElementType = MET_USHORT\n"
                                       "CompressedData = True\nElementDataFile = ../out/Affine/Images/img1z.raw\n");
      writeText(root + "out/Affine/Images/img1z.raw", "");
      writeText(root + "files.init", "-i " + root + c.input + " -o " + root + "out/ " + c.names + "\n");
      writeText(root + "params.init", std::string(c.parameters) + "\n");
      const std::string before = readText(root + "out/Affine/Images/img1.mha");
      const auto        result = runProgram(program, { root + "files.init", root + "params.init" });
      if (!c.refused)
      {
        EXPECT_EQ(result.status, 0) << c.what << " " << program << ": " << result.err;
        continue;
      }
      EXPECT_EQ(result.status, 1) << c.what << " " << program;
      EXPECT_EQ(result.err.rfind("error: the output '" + root + "out/Affine/Images/", 0), 0u)
        << c.what << " " << program << ": " << result.err;
      EXPECT_NE(result.err.find("which the run reads: the run would overwrite it.\n"), std::string::npos) << result.err;
      EXPECT_EQ(countOf(result.err, "\n"), 1) << result.err;
      EXPECT_EQ(result.out, "") << c.what << " " << program;
      EXPECT_EQ(readText(root + "out/Affine/Images/img1.mha"), before) << c.what << " " << program;
      EXPECT_FALSE(fileExists(root + "out/InputImage")) << c.what << " " << program;
    }
}

TEST(GroupwiseLevels, OneLine)
{
  EXPECT_EQ(oneLine("  Could not read\n  file a.hdr\n\tTried: x \n"), "Could not read file a.hdr Tried: x");
}

} // namespace
