/*
 * Checks how argument files turn into settings, first by calling getCommandLine directly and then
 * by running the four programs as processes. The direct tests write texts to a scratch directory
 * and read them one after another into a single settings object. The process tests look at exit
 * status, output streams and created files, and so fix the order of the start-up checks as well as
 * their messages.
 */
#include "ArgumentFiles.h"

#include "TestData.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{

using namespace groupwise_test;

// Reads the given files in order, as the programs' start-up does.
GroupwiseSettings readAll(const std::vector<std::string> & texts, const ScratchDirectory & scratch)
{
  GroupwiseSettings settings;
  for (std::size_t k = 0; k < texts.size(); ++k)
  {
    // Numbered names keep the files of one call apart.
    const std::string path = scratch.path() + "arguments" + std::to_string(k);
    writeText(path, texts[k]);
    // The same settings go into each call, so a later file overrides single values and adds to the
    // image names. EXPECT is used because a fatal ASSERT cannot stand in a function that returns a
    // value.
    EXPECT_EQ(getCommandLine(0, path.c_str(), settings.imageNames, settings.inputDirectory, settings.outputDirectory,
                             settings.initialGridSize, settings.numberOfBsplineLevels, settings.useBspline,
                             settings.useBsplineHigh, settings.writeDeformationFields, settings.write3DImages),
              0);
  }
  return settings;
}

// The text mixes spaces, a tab and line breaks between tokens, gives -f twice, and ends without a
// line break, so the last value must be taken at the end of the file.
TEST(ArgumentFiles, EveryKeyAndItsValue)
{
  ScratchDirectory scratch;
  const auto       s = readAll({ "-i in/ -o\tout/\n-f a.hdr -bsplineInitialGridSize 6 -numberOfBsplineLevel 2\n"
                                 "-useBspline on -useBsplineHigh on -writeDeformationFields on -write3DImages on -f b" },
                         scratch);
  EXPECT_EQ(s.inputDirectory, "in/");
  EXPECT_EQ(s.outputDirectory, "out/");
  EXPECT_EQ(s.imageNames, (std::vector<std::string>{ "a.hdr", "b" }));
  EXPECT_EQ(s.initialGridSize, 6);
  EXPECT_EQ(s.numberOfBsplineLevels, 2);
  EXPECT_TRUE(switchIsOn(s.useBspline));
  EXPECT_TRUE(switchIsOn(s.useBsplineHigh));
  EXPECT_TRUE(switchIsOn(s.writeDeformationFields));
  EXPECT_TRUE(switchIsOn(s.write3DImages));
}

// An empty file counts as read successfully and leaves each setting at its initial value.
TEST(ArgumentFiles, Defaults)
{
  ScratchDirectory scratch;
  const auto       s = readAll({ "" }, scratch);
  EXPECT_TRUE(s.imageNames.empty());
  EXPECT_EQ(s.initialGridSize, 4);
  EXPECT_EQ(s.numberOfBsplineLevels, 0);
  EXPECT_EQ(s.useBspline, "off");
  EXPECT_EQ(s.write3DImages, "off");
}

// Each row holds the files of one run and a check on the settings that result. An unknown key is
// skipped alone, without taking a value: after "-unknown" the "-f a" still counts, and in
// "-unknown value -i d/" both stray words are passed over.
TEST(ArgumentFiles, TokenRules)
{
  // The number rows fix the conversion: reading stops at the first character that does not fit, so
  // 8.5 gives 8 and -2x gives -2; text without digits gives 0; and 99999999999 is held at the
  // largest 32-bit int.
  const struct
  {
    std::vector<std::string> files;
    std::function<void(const GroupwiseSettings &)> check;
  } cases[] = {
    { { "-o first/", "-o second/" }, [](const GroupwiseSettings & s) { EXPECT_EQ(s.outputDirectory, "second/"); } },
    { { "-f a -f b", "-f c" },
      [](const GroupwiseSettings & s) { EXPECT_EQ(s.imageNames, (std::vector<std::string>{ "a", "b", "c" })); } },
    { { "-o -f x" },
      [](const GroupwiseSettings & s) {
        // A key takes the next token as its value even if that looks like a key, so -o swallows
        // "-f" and the "x" left over names no image.
        EXPECT_EQ(s.outputDirectory, "-f");
        EXPECT_TRUE(s.imageNames.empty());
      } },
    { { "-unknown -f a" }, [](const GroupwiseSettings & s) { EXPECT_EQ(s.imageNames.size(), 1u); } },
    { { "-unknown value -i d/" }, [](const GroupwiseSettings & s) { EXPECT_EQ(s.inputDirectory, "d/"); } },
    { { "-useBspline On -write3DImages yes" },
      [](const GroupwiseSettings & s) {
        // Only the exact text "on" switches something on; "On" and "yes" are stored but count as
        // off.
        EXPECT_FALSE(switchIsOn(s.useBspline));
        EXPECT_FALSE(switchIsOn(s.write3DImages));
      } },
    { { "-bsplineInitialGridSize 8.5" }, [](const GroupwiseSettings & s) { EXPECT_EQ(s.initialGridSize, 8); } },
    { { "-bsplineInitialGridSize abc" }, [](const GroupwiseSettings & s) { EXPECT_EQ(s.initialGridSize, 0); } },
    { { "-numberOfBsplineLevel -2x" }, [](const GroupwiseSettings & s) { EXPECT_EQ(s.numberOfBsplineLevels, -2); } },
    { { "-numberOfBsplineLevel 99999999999" },
      [](const GroupwiseSettings & s) { EXPECT_EQ(s.numberOfBsplineLevels, 2147483647); } },
    // A key without a value keeps the setting it had.
    { { "-o out/", "-o" }, [](const GroupwiseSettings & s) { EXPECT_EQ(s.outputDirectory, "out/"); } },
    { { "-f a -bsplineInitialGridSize" }, [](const GroupwiseSettings & s) { EXPECT_EQ(s.initialGridSize, 4); } },
  };
  for (const auto & c : cases)
  {
    // A new directory and new settings per row, so no row depends on one before it.
    ScratchDirectory scratch;
    c.check(readAll(c.files, scratch));
  }
}

TEST(ArgumentFiles, MissingFile)
{
  GroupwiseSettings s;
  // Capturing has to begin before the call, as the message goes to standard output and not to the
  // error stream.
  testing::internal::CaptureStdout();
  const int result = getCommandLine(0, "/nonexistent/params.init", s.imageNames, s.inputDirectory, s.outputDirectory,
                                    s.initialGridSize, s.numberOfBsplineLevels, s.useBspline, s.useBsplineHigh,
                                    s.writeDeformationFields, s.write3DImages);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "could not open file: /nonexistent/params.init\n");
  EXPECT_EQ(result, 1);
}

// The start-up of all four programs, run as processes.
class StartUp : public testing::TestWithParam<const char *>
{};

// The runs go through the start-up checks in order: number of arguments, readability of each file,
// number of image names.
TEST_P(StartUp, Refusals)
{
  ScratchDirectory scratch;
  const std::string program = GetParam();
  writeText(scratch.path() + "files.init", "-f a.mha");
  writeText(scratch.path() + "params.init", "-write3DImages on");

  // One file is too few. The usage text goes to the error stream and repeats the path the program
  // was started with, while the later refusals go to standard output.
  auto result = runProgram(program, { scratch.path() + "files.init" });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Usage: \n" + program + "  <filenames.init>  <parameters.init>\n");

  result = runProgram(program, { scratch.path() + "files.init", scratch.path() + "missing.init" });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "could not open file: " + scratch.path() + "missing.init\nError reading parameter file \n");

  // Both files can be read, but files.init names a single image, which is not enough for a group.
  result = runProgram(program, { scratch.path() + "files.init", scratch.path() + "params.init" });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Not enough filenames\n");

  // A third file is read too, after the first two.
  result = runProgram(program,
                      { scratch.path() + "files.init", scratch.path() + "params.init", scratch.path() + "missing3" });
  EXPECT_EQ(result.status, 1);
  // There is still only one image name, yet the unreadable file is what gets reported, so the
  // names are counted after all files have been read.
  EXPECT_EQ(result.out, "could not open file: " + scratch.path() + "missing3\nError reading parameter file \n");
}

TEST_P(StartUp, ThreeFilesInOrderAndSwitchesNeedLowerCaseOn)
{
  ScratchDirectory scratch;
  writeStandardFixture(scratch.path(), "-write3DImages on");
  // The third file's capitalised switch is off, so nothing is written.
  writeText(scratch.path() + "more.init", "-useBspline On -write3DImages On");
  const auto result = runProgram(GetParam(), { scratch.path() + "files.init", scratch.path() + "params.init",
                                               scratch.path() + "more.init" });
  EXPECT_EQ(result.status, 0) << result.err;
  // The on from params.init was replaced by the third file's value, so no volume is announced.
  EXPECT_EQ(countOf(result.out, "Writing " + scratch.path() + "out/Affine/Images/"), 0);
  // The capitalised -useBspline leaves the B-spline levels out, so their directory must not appear
  // either.
  EXPECT_FALSE(fileExists(scratch.path() + "out/Bspline_Grid_4/Images"));
  // The directory is made before the switch is looked at, so it exists although no volume goes
  // into it.
  EXPECT_TRUE(fileExists(scratch.path() + "out/Affine/Images"));
}

// A short MetaImage reads "successfully" with the missing pixels made up; it
// is refused, naming the file, before anything is written.
TEST_P(StartUp, ShortImageIsRefusedBeforeAnyOutput)
{
  ScratchDirectory scratch;
  writeStandardFixture(scratch.path(), "-useBspline on -write3DImages on");
  const std::string image = scratch.path() + "in/img1.mha";
  // A .mha file keeps its pixels after the header, so cutting the end leaves a header that still
  // promises the full size.
  std::filesystem::resize_file(image, std::filesystem::file_size(image) - 3000);
  const auto result = runProgram(GetParam(), { scratch.path() + "files.init", scratch.path() + "params.init" });
  EXPECT_EQ(result.status, 1);
  // Searching backwards from position 0 can match only at the start, which makes this a test of
  // how the message begins.
  EXPECT_EQ(result.err.rfind("error: " + image + ": ", 0), 0u) << result.err;
  // One line break means a single error line, with no further messages after it.
  EXPECT_EQ(countOf(result.err, "\n"), 1) << result.err;
  EXPECT_EQ(result.out, "");
  // Covers the first directory of each kind the programs use: the identity level of tfreport, the
  // affine level and a B-spline level.
  for (const char * level : { "out/InputImage", "out/Affine/Images", "out/Bspline_Grid_4/Images" })
    EXPECT_FALSE(fileExists(scratch.path() + level)) << level;
}

// Runs each StartUp test once per program; the paths are macros that the build has to define.
INSTANTIATE_TEST_SUITE_P(Programs, StartUp,
                         testing::Values(TFAPPLY_PATH, TFMEAN_PATH, TFMEANLIN_PATH, TFREPORT_PATH));

} // namespace
