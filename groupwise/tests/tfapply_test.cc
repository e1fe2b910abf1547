// tfapply (and its second build tfapply2) run as processes on a fixture of
// three 64^3 volumes with affine files translating by 2 mm in x and one
// B-spline level whose x coefficients are all 1.

#include "TestData.h"

#include "AnalyzeImageIO.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace
{

using namespace groupwise_test;

// Expects output(x, y, z) == input(x + shift(x, y, z), y, z) where that lies
// inside the input, and 0 elsewhere.
void expectShiftedInX(const std::string & path, int k, const std::function<int(int, int, int)> & shift)
{
  const auto image = readVolume(path);
  // A failed ASSERT leaves only this helper; the calling test goes on with its next check.
  ASSERT_EQ(image->GetLargestPossibleRegion().GetSize()[0], 64u);
  // y and z are sampled with strides 7 and 5 to save time, but x is checked at each voxel because
  // the shift acts along it.
  for (int z = 0; z < 64; z += 7)
    for (int y = 0; y < 64; y += 5)
      for (int x = 0; x < 64; ++x)
      {
        const int source = x + shift(x, y, z);
        // The texture is never 0, so an expected 0 can only mean that the source lies outside.
        // With shift 3, x = 60 reads voxel 63 and x = 61 expects 0.
        const unsigned short expected = (source >= 0 && source < 64) ? textureValue(k, source, y, z) : 0;
        ASSERT_EQ(image->GetPixel({ { x, y, z } }), expected) << path << " at " << x << "," << y << "," << z;
      }
}

void expectShiftedInX(const std::string & path, int k, int shift)
{
  expectShiftedInX(path, k, [shift](int, int, int) { return shift; });
}

// Runs one build of the program, whose path is the test parameter. googletest constructs a new
// fixture for each test, so each starts with an empty scratch directory and may damage its files
// freely.
class TfApply : public testing::TestWithParam<const char *>
{
protected:
  ScratchDirectory scratch;
  std::string root() const { return scratch.path(); }
  RunResult run(std::vector<std::string> files = {})
  {
    // The default argument files are filled in here because their paths depend on the scratch
    // directory.
    if (files.empty())
      files = { root() + "files.init", root() + "params.init" };
    return runProgram(GetParam(), files);
  }
};

TEST_P(TfApply, WritesEveryLevel)
{
  writeStandardFixture(root(), "-useBspline on -write3DImages on");
  const auto result = run();
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // Two levels run, affine and B-spline, so each progress message appears twice, and three volumes
  // per level make six "Writing" lines.
  EXPECT_EQ(countOf(result.out, "performing inverse transform ... \n"), 2);
  EXPECT_EQ(countOf(result.out, "got inverse transform ... \n"), 2);
  EXPECT_EQ(countOf(result.out, "Writing "), 6);
  EXPECT_EQ(countOf(result.out, "Writing " + root() + "out/Affine/Images/img1.mha\n"), 1);
  for (int k = 0; k < 3; ++k)
  {
    const std::string name = "img" + std::to_string(k) + ".mha";
    // The affine images go through the inverse of the 2 mm translation, so output x reads input x
    // - 2. The B-spline level reads x + 3: the affine 2 plus the constant displacement 1.
    expectShiftedInX(root() + "out/Affine/Images/" + name, k, -2);
    expectShiftedInX(root() + "out/Bspline_Grid_4/Images/" + name, k, 3);
  }
}

TEST_P(TfApply, SmallerGridShiftsOnlyInsideItsValidRegion)
{
  writeStandardFixture(root(), "-useBspline on -write3DImages on");
  // Must follow writeStandardFixture, which would otherwise overwrite this smaller grid. Only img0
  // is changed.
  writeText(root() + "out/Bspline_Grid_4/TransformFiles/img0.txt", bsplineFileText(12, -8, 4, 1));
  const auto result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  // Valid region of 12 nodes from -8 every 4 mm: from -4 up to 32 on every axis.
  expectShiftedInX(root() + "out/Bspline_Grid_4/Images/img0.mha", 0,
                   [](int x, int y, int z) { return x < 32 && y < 32 && z < 32 ? 3 : 2; });
}

TEST_P(TfApply, IdentityAffinesKeepTheInputs)
{
  writeStandardFixture(root(), "-write3DImages on", 0.0);
  const auto result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  // The fixture still contains B-spline transform files, but without -useBspline only the affine
  // level runs and no image directory appears for the other.
  EXPECT_EQ(countOf(result.out, "performing inverse transform ... "), 1);
  EXPECT_FALSE(fileExists(root() + "out/Bspline_Grid_4/Images"));
  for (int k = 0; k < 3; ++k)
    expectShiftedInX(root() + "out/Affine/Images/img" + std::to_string(k) + ".mha", k, 0);
}

TEST_P(TfApply, AnalyzeInputIsWrittenAsAnalyze)
{
  writeStandardFixture(root(), "-write3DImages on");
  // This process writes and later reads .hdr files itself, so it needs the registration before the
  // first of them. The program under test is a separate process and does not share it.
  groupwise::registerGroupwiseTypes();
  writeVolume(makeTexturedVolume(0), root() + "in/a.hdr");
  writeText(root() + "out/Affine/TransformFiles/a.txt", affineFileText({ 1, 0, 0, 0, 1, 0, 0, 0, 1 }, { 2, 0, 0 }));
  // Replaces the fixture's list, so one run mixes an Analyze volume with a MetaImage one.
  writeText(root() + "files.init", "-i " + root() + "in/ -o " + root() + "out/ -f a.hdr -f img1.mha");
  const auto result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.err.empty()) << result.err;
  ASSERT_TRUE(fileExists(root() + "out/Affine/Images/a.img"));
  const std::string header = readText(root() + "out/Affine/Images/a.hdr");
  // Has to be an ASSERT: substr(344, 3) throws on a string shorter than 344 characters.
  ASSERT_EQ(header.size(), 348u);
  // NIfTI files carry "ni1" or "n+1" at offset 344 of a header of the same 348 bytes, so the size
  // alone would not tell the formats apart.
  EXPECT_NE(header.substr(344, 3), "ni1");
  EXPECT_NE(header.substr(344, 3), "n+1");
  expectShiftedInX(root() + "out/Affine/Images/a.hdr", 0, -2);
}

TEST_P(TfApply, WithoutVolumesOnlyDirectoriesAndMissingTransformStillFails)
{
  writeStandardFixture(root(), "-useBspline on -write3DImages off");
  auto result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(countOf(result.out, "Writing"), 0);
  // The image directories are created even though no volume is written.
  EXPECT_TRUE(fileExists(root() + "out/Affine/Images"));
  EXPECT_TRUE(fileExists(root() + "out/Bspline_Grid_4/Images"));
  EXPECT_FALSE(fileExists(root() + "out/Affine/Images/img0.mha"));

  // The second run uses the same argument files with volumes still off, so the failure shows that
  // transforms are read even when nothing is written from them.
  std::filesystem::remove(root() + "out/Bspline_Grid_4/TransformFiles/img2.txt");
  result = run();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(countOf(result.err, "\n"), 1) << result.err;
  // rfind with position 0 can match only at the start, which makes this a "starts with" test.
  EXPECT_EQ(result.err.rfind("error: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("Bspline_Grid_4/TransformFiles/img2.txt"), std::string::npos) << result.err;
}

TEST_P(TfApply, BadInputsEndWithOneErrorLine)
{
  // what labels a failure, spoil damages a complete fixture under the given root, and named is the
  // part of a path that the error line must contain.
  const struct
  {
    const char * what;
    std::function<void(const std::string &)> spoil;
    const char * named;
  } cases[] = {
    { "missing image", [](const std::string & r) { std::filesystem::remove(r + "in/img1.mha"); }, "in/img1.mha" },
    { "short affine",
      [](const std::string & r) {
        // Three parameters where a 3D affine transform needs twelve.
        writeText(r + "out/Affine/TransformFiles/img1.txt",
                  "#Insight Transform File V1.0\n#Transform 0\nTransform: AffineTransform_double_3_3\n"
                  "Parameters: 1 0 0\nFixedParameters: 0 0 0\n");
      },
      "Affine/TransformFiles/img1.txt" },
    { "18 fixed parameters",
      [](const std::string & r) {
        std::string text = bsplineFileText(20, -8, 4, 1);
        // 17 is the length of "FixedParameters: ", so nine numbers of an identity matrix land in
        // front of the existing nine, making 18.
        text.replace(text.rfind("FixedParameters: ") + 17, 0, "1 0 0 0 1 0 0 0 1 ");
        writeText(r + "out/Bspline_Grid_4/TransformFiles/img0.txt", text);
      },
      "Bspline_Grid_4/TransformFiles/img0.txt" },
    { "unregistered type",
      [](const std::string & r) {
        std::string text = bsplineFileText(20, -8, 4, 1);
        // Overwrites just "Opt", so the type name ends in XYZ_double_3_3 and the rest of the file
        // stays valid.
        text.replace(text.find("Opt_double"), 3, "XYZ");
        writeText(r + "out/Bspline_Grid_4/TransformFiles/img0.txt", text);
      },
      "Bspline_Grid_4/TransformFiles/img0.txt" },
    { "sub-path directory missing",
      [](const std::string & r) {
        // Input and affine transform both exist for sub/b; only the sub directory under
        // out/Affine/Images is absent, so the expected name is that of the output file. No
        // B-spline file exists for it either, so the affine level has to fail first.
        std::filesystem::create_directories(r + "in/sub");
        std::filesystem::copy_file(r + "in/img0.mha", r + "in/sub/b.mha");
        writeText(r + "out/Affine/TransformFiles/sub/b.txt",
                  affineFileText({ 1, 0, 0, 0, 1, 0, 0, 0, 1 }, { 2, 0, 0 }));
        std::ofstream(r + "files.init", std::ios::app) << " -f sub/b.mha\n";
      },
      "Affine/Images/sub/b.mha" },
  };
  for (const auto & c : cases)
  {
    // A fresh directory per case keeps one case's damage away from the next.
    ScratchDirectory own;
    writeStandardFixture(own.path(), "-useBspline on -write3DImages on");
    c.spoil(own.path());
    const auto result = runProgram(GetParam(), { own.path() + "files.init", own.path() + "params.init" });
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.err.rfind("error: ", 0), 0u) << c.what << ": " << result.err;
    EXPECT_EQ(countOf(result.err, "\n"), 1) << c.what << ": " << result.err;
    EXPECT_NE(result.err.find(c.named), std::string::npos) << c.what << ": " << result.err;
  }
}

// Each TEST_P above runs once per executable; the two path macros must be defined by the build.
INSTANTIATE_TEST_SUITE_P(Builds, TfApply, testing::Values(TFAPPLY_PATH, TFAPPLY2_PATH));

TEST(TfApply2, WritesTheSameFilesAsTfApply)
{
  // Both programs write to the same relative paths, so each needs its own root for the results to
  // be compared afterwards.
  ScratchDirectory first, second;
  writeStandardFixture(first.path(), "-useBspline on -write3DImages on");
  writeStandardFixture(second.path(), "-useBspline on -write3DImages on");
  ASSERT_EQ(runProgram(TFAPPLY_PATH, { first.path() + "files.init", first.path() + "params.init" }).status, 0);
  ASSERT_EQ(runProgram(TFAPPLY2_PATH, { second.path() + "files.init", second.path() + "params.init" }).status, 0);
  for (const std::string path : { "out/Affine/Images/img0.mha", "out/Bspline_Grid_4/Images/img2.mha" })
  {
    // The MetaImage header names its own data, so compare the voxels.
    const auto a = readVolume(first.path() + path);
    const auto b = readVolume(second.path() + path);
    // Compares all 64^3 voxels. std::equal takes its length from the first range, so the second
    // image must be at least as large.
    EXPECT_TRUE(std::equal(a->GetBufferPointer(), a->GetBufferPointer() + 64 * 64 * 64, b->GetBufferPointer()))
      << path;
  }
}

} // namespace
