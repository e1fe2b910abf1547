/*
 * Runs the isovox program, which resamples a raw 16-bit volume onto another grid, and checks its
 * messages and the files it writes. Input size and voxel size are given with -d and -r, those of
 * the output with -D and -R; the number of input slices follows from the file size. The two grids
 * are aligned at a centre, which is the middle of the volume with -c and otherwise the centroid of
 * the bright voxels. With -O a further volume is resampled into a file of its own name plus .iso.
 * The later tests cover clashing file names and bad arguments.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "ToolFixtures.h"

namespace {

using testproc::TempDir;

std::string all(const testproc::Result& r) { return r.out + r.err; }

// A 16-bit volume of X rows, Y columns (fastest), Z slices.
std::vector<int16_t> ramp(int X, int Y, int Z) {
  // The values rise by 1, 3 and 7 along the three axes, so a shift along one axis changes the
  // data, and linear interpolation between voxels is exact before truncation. They start at 20,
  // above the brightness threshold of 10. The largest volume used here peaks at 545, far within 16
  // bits.
  std::vector<int16_t> v(static_cast<std::size_t>(X) * Y * Z);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        v[(static_cast<std::size_t>(z) * X + x) * Y + y] = static_cast<int16_t>(20 + z * 7 + x * 3 + y);
  return v;
}

TEST(Isovox, SliceCountComesFromTheFileSize) {
  // Without -d a slice is 256 x 256 voxels of 2 bytes, 131072 bytes. The file holds exactly 100 of
  // them, and one stray byte more must not change the count.
  for (const std::size_t extra : {0, 1}) {
    TempDir dir;
    const std::size_t bytes = 256 * 256 * 2 * 100 + extra;
    // The temporary string lives until the end of the full statement, so its data pointer is valid
    // during the call.
    testproc::write_file(dir / "in.raw", std::string(bytes, '\0').data(), bytes);
    const auto r = testproc::run({ISOVOX_PATH, dir / "in.raw", dir / "out.raw", "-c", "-N",
                                  "-D4,4,4"});
    ASSERT_EQ(r.status, 0) << all(r);
    EXPECT_NE(r.out.find("Input image size: (256,256,100);"), std::string::npos) << r.out;
  }
}

TEST(Isovox, NearestWithEqualGridsReproducesTheInput) {
  TempDir dir;
  const std::vector<int16_t> input = ramp(7, 6, 5);  // odd X: centre 7 / 2 = 3
  toolfix::write_raw(dir / "in.raw", input);
  const auto r = testproc::run({ISOVOX_PATH, dir / "in.raw", dir / "out.raw", "-c", "-N", "-d7,6",
                                "-D7,6,5", "-r1.5,1.5,2", "-R1.5,1.5,2"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("center.x=3 center.y=3 center.z=2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Nearest interpolation!"), std::string::npos);
  // With equal grids and voxel sizes each output voxel samples its own position. The two files
  // match only if input and output centres are rounded the same way, which the odd size of 7 puts
  // to the test.
  EXPECT_EQ(testproc::read_file(dir / "out.raw"), testproc::read_file(dir / "in.raw"));
}

TEST(Isovox, TrilinearHalvingTheSliceThicknessKeepsEveryOtherSlice) {
  TempDir dir;
  const int X = 64, Y = 64, Z = 40;
  const std::vector<int16_t> input = ramp(X, Y, Z);
  toolfix::write_raw(dir / "in.raw", input);
  const auto r = testproc::run({ISOVOX_PATH, dir / "in.raw", dir / "out.raw", "-c", "-d64,64",
                                "-D64,64,80", "-r1,1,2", "-R1,1,1"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("linear interpolation!"), std::string::npos);
  const std::vector<int16_t> out = toolfix::read_raw<int16_t>(dir / "out.raw");
  ASSERT_EQ(out.size(), static_cast<std::size_t>(X) * Y * 80);
  // Both lookups use the file layout: y fastest, then x, then z.
  auto in_at = [&](int z, int x, int y) { return input[(static_cast<std::size_t>(z) * X + x) * Y + y]; };
  auto out_at = [&](int z, int x, int y) { return out[(static_cast<std::size_t>(z) * X + x) * Y + y]; };
  for (int k = 0; k < Z; ++k)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        // Counts on how many axes the voxel has the last index. On one such face the input value
        // is still expected, but where two or three meet the result is 0: x = 63, y = 63 gives 0
        // in every slice, while x = 63, y = 5, k = 3 keeps its value.
        const int last = (x == X - 1) + (y == Y - 1) + (k == Z - 1);
        const int16_t expected = last >= 2 ? 0 : in_at(k, x, y);
        // Output slice s samples input slice (s - 40) / 2 + 20 = s / 2, so slice 2k falls exactly
        // on slice k and no mixing takes place.
        ASSERT_EQ(out_at(2 * k, x, y), expected) << k << " " << x << " " << y;
      }
  // Between two slices: their mean (the ramp rises 7 per slice), truncated.
  EXPECT_EQ(out_at(11, 10, 10), static_cast<int16_t>((in_at(5, 10, 10) + in_at(6, 10, 10)) / 2));
}

TEST(Isovox, CentroidOfBrightVoxelsAndItsAbsence) {
  TempDir dir;
  // Everything but one voxel is 0 and so below the threshold.
  std::vector<int16_t> input(8 * 8 * 4, 0);
  input[(2 * 8 + 5) * 8 + 6] = 100;  // z 2, x 5, y 6
  toolfix::write_raw(dir / "in.raw", input);
  auto r = testproc::run({ISOVOX_PATH, dir / "in.raw", dir / "out.raw", "-N", "-d8,8", "-D8,8,4"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The total is 1 for a voxel of value 100: voxels above the threshold are counted, not weighted
  // by their brightness.
  EXPECT_NE(r.out.find("sum=(5.000000,6.000000,2.000000) total=1.000000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("center.x=5 center.y=6 center.z=2"), std::string::npos);

  // With a value of 3 throughout, no voxel counts and there is no centroid to divide out. The run
  // warns, falls back to half of each size, 8 / 2, 8 / 2 and 4 / 2, and still succeeds.
  toolfix::write_raw(dir / "dark.raw", std::vector<int16_t>(8 * 8 * 4, 3));
  r = testproc::run({ISOVOX_PATH, dir / "dark.raw", dir / "dark.iso", "-N", "-d8,8", "-D8,8,4"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("warning: no voxel above 10"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("center.x=4 center.y=4 center.z=2"), std::string::npos);
  EXPECT_EQ(toolfix::read_raw<int16_t>(dir / "dark.iso"), std::vector<int16_t>(8 * 8 * 4, 3));
}

// A constant volume long along one axis, so that the index sums are large:
// summed in single precision they drift, and the centroid lands slices
// away from the middle (at 2^24 voxels the count itself stops growing and a
// 512 x 512 x 300 head was put at the corner).
TEST(Isovox, CentroidOfALongConstantVolumeIsItsMiddle) {
  // The centroid is the mean index, truncated: indices 0 to 99999 average 49999.5, which gives
  // 49999, and 0 to 9 average 4.5, which gives 4. Every case has a million voxels, and in the last
  // one the z indices add up to 499999500000, far past 2^24, where a float no longer holds every
  // integer.
  const struct {
    int X, Y, Z;
    const char* centre;
  } cases[] = {
      {100000, 10, 1, "center.x=49999 center.y=4 center.z=0"},
      {10, 100000, 1, "center.x=4 center.y=49999 center.z=0"},
      {1, 1, 1000000, "center.x=0 center.y=0 center.z=499999"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The value 500 is above the threshold, so all voxels enter the centroid. The output is a
    // single voxel, as only the printed centre matters.
    toolfix::write_raw(dir / "in.raw",
                       std::vector<int16_t>(static_cast<std::size_t>(c.X) * c.Y * c.Z, 500));
    const auto r = testproc::run({ISOVOX_PATH, dir / "in.raw", dir / "out.raw", "-N",
                                  "-d" + std::to_string(c.X) + "," + std::to_string(c.Y), "-D1,1,1"});
    ASSERT_EQ(r.status, 0) << all(r);
    EXPECT_NE(r.out.find(c.centre), std::string::npos) << c.X << "x" << c.Y << "x" << c.Z << "\n" << r.out;
  }
}

TEST(Isovox, ThirdVolume) {
  TempDir dir;
  toolfix::write_raw(dir / "in.raw", ramp(6, 6, 3));
  toolfix::write_raw(dir / "third.raw", ramp(6, 6, 3));
  auto r = testproc::run({ISOVOX_PATH, dir / "in.raw", dir / "out.raw", "-c", "-d6,6", "-D6,6,3",
                          "-O", dir / "third.raw"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find(dir / "third.raw.iso"), std::string::npos);
  // Both inputs have the same content, so the two results must be equal byte for byte. The next
  // test shows where the two paths differ.
  EXPECT_EQ(testproc::read_file(dir / "third.raw.iso"), testproc::read_file(dir / "out.raw"));

}

// The third volume's trilinear indices are truncated toward zero: a
// position between -1 and 0 is extrapolated from the first two voxels,
// where the main volume's floored index lies outside and gives 0.
TEST(Isovox, ThirdVolumeExtrapolatesJustBelowIndexZero) {
  TempDir dir;
  // Only rows 0 and 1 get values; the rest stays 0.
  std::vector<int16_t> v(4 * 4 * 4, 0);
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y) {
      v[(z * 4 + 0) * 4 + y] = 100;  // row x = 0
      v[(z * 4 + 1) * 4 + y] = 200;  // row x = 1
    }
  toolfix::write_raw(dir / "in.raw", v);
  toolfix::write_raw(dir / "third.raw", v);
  // Centre (2, 2, 2), rows scaled by 2: output row 0 samples x = -0.5.
  const auto r = testproc::run({ISOVOX_PATH, dir / "in.raw", dir / "out.raw", "-c", "-d4,4", "-D10,4,4",
                                "-r1,1,1", "-R0.5,1,1", "-O", dir / "third.raw"});
  ASSERT_EQ(r.status, 0) << all(r);
  const auto main = toolfix::read_raw<int16_t>(dir / "out.raw");
  const auto third = toolfix::read_raw<int16_t>(dir / "third.raw.iso");
  ASSERT_EQ(main.size(), 10u * 4 * 4);
  ASSERT_EQ(third.size(), main.size());
  // Indexes the output grid, which has 10 rows of 4 columns per slice, not the 4 x 4 input.
  auto at = [](const std::vector<int16_t>& o, int x, int y, int z) { return o[(z * 10 + x) * 4 + y]; };
  // The output centre is row 10 / 2 = 5, so output row x samples (x - 5) * 0.5 + 2, which is -0.5
  // for row 0 and 0 for row 1. Flooring -0.5 gives index -1, outside the volume; truncating gives
  // index 0 with a fraction of -0.5.
  EXPECT_EQ(at(main, 0, 1, 1), 0);
  EXPECT_EQ(at(third, 0, 1, 1), 50);  // 1.5 * 100 - 0.5 * 200
  EXPECT_EQ(at(main, 1, 1, 1), 100);  // x = 0 exactly
  EXPECT_EQ(at(third, 1, 1, 1), 100);
}

// A result that would land on a volume the run reads, or on the other
// result, is refused before anything is written, whatever path names it.
TEST(Isovox, ResultsOverInputsOrEachOtherAreRefused) {
  const std::vector<int16_t> volume = ramp(4, 4, 2);
  // In the expected text '@' stands for the temporary directory, whose path is known only at run
  // time.
  const struct {
    const char* label;
    std::vector<std::string> names;  // input, output, then -O's volume if any
    const char* text;
  } cases[] = {
      {"output = input", {"in.raw", "in.raw"},
       "the output '@/in.raw' is the same file as the input '@/in.raw', which the run reads"},
      {"output = input by another path", {"in.raw", "sub/../in.raw"},
       "the output '@/sub/../in.raw' is the same file as the input '@/in.raw'"},
      {"output a link to the input", {"in.raw", "link.raw"},
       "the output '@/link.raw' is the same file as the input '@/in.raw'"},
      {"output a hard link to the input", {"in.raw", "hard.raw"},
       "the output '@/hard.raw' is the same file as the input '@/in.raw'"},
      {"output = the -O volume", {"in.raw", "third.raw", "third.raw"},
       "the output '@/third.raw' is the same file as the -O volume '@/third.raw', which the run reads"},
      {"output = the -O result", {"in.raw", "third.raw.iso", "third.raw"},
       "the output '@/third.raw.iso' and the -O result '@/third.raw.iso' are the same file"},
      {"output = the -O result by another path", {"in.raw", "./third.raw.iso", "sub/../third.raw"},
       "the output '@/./third.raw.iso' and the -O result '@/sub/../third.raw.iso' are the same file"},
      {"-O result = input", {"given.raw.iso", "out.raw", "given.raw"},
       "the -O result '@/given.raw.iso' is the same file as the input '@/given.raw.iso'"},
      {"-O result a link to the -O volume", {"in.raw", "out.raw", "looped.raw"},
       "the -O result '@/looped.raw.iso' is the same file as the -O volume '@/looped.raw'"},
      // Results yet to be made, named as the system opens them: L2 is a link
      // to a/b, so L2/../.. is the directory itself; dang.raw is a link to
      // the -O result's name.
      {"output = the -O result through '..' after a link",
       {"third.raw", "L2/../../third.raw.iso", "third.raw"},
       "the output '@/L2/../../third.raw.iso' and the -O result '@/third.raw.iso' are the same file"},
      {"output a dangling link to the -O result", {"in.raw", "dang.raw", "third.raw"},
       "the output '@/dang.raw' and the -O result '@/third.raw.iso' are the same file"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh directory, so files left by one cannot influence the next.
    TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directory(dir / "sub");
    for (const char* name : {"in.raw", "third.raw", "given.raw", "given.raw.iso", "looped.raw"})
      toolfix::write_raw(dir / name, volume);
    fs::create_symlink("in.raw", dir / "link.raw");
    // A hard link has no target path to resolve; the two names share nothing but the file itself,
    // so comparing resolved paths would not catch this case.
    fs::create_hard_link(dir / "in.raw", dir / "hard.raw");
    // The name that -O looped.raw writes to is itself a link to looped.raw, so the result would
    // land on the volume being read.
    fs::create_symlink("looped.raw", dir / "looped.raw.iso");
    fs::create_directories(dir / "a/b");
    // The system follows the link before applying '..', so L2/.. is a and L2/../.. is the
    // temporary directory. Cancelling L2 against '..' in the text would lead one level too high.
    fs::create_directory_symlink("a/b", dir / "L2");
    // Its target does not exist yet. Opening dang.raw for writing would create third.raw.iso, so
    // the clash has to be found while neither result is there.
    fs::create_symlink("third.raw.iso", dir / "dang.raw");
    std::vector<std::string> args = {ISOVOX_PATH, dir / c.names[0], dir / c.names[1], "-d4,4"};
    // Without a third name, -O is left out altogether.
    if (c.names.size() > 2) args.insert(args.end(), {"-O", dir / c.names[2]});
    const auto r = testproc::run(args);
    EXPECT_EQ(r.status, 1) << c.label << all(r);
    std::string text = c.text;
    // The search starts from the beginning after each replacement, so the loop ends only if the
    // directory's path contains no '@'.
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir.path());
    EXPECT_NE(r.out.find("error: " + text), std::string::npos) << c.label << ": " << all(r);
    // This message belongs to the writing stage, so its absence shows that the run stopped before
    // it.
    EXPECT_EQ(r.out.find("Write sampled file!"), std::string::npos) << c.label;
    // All regular files must keep their content, whether or not the case names them.
    for (const char* name : {"in.raw", "third.raw", "given.raw", "given.raw.iso", "looped.raw"})
      EXPECT_EQ(toolfix::read_raw<int16_t>(dir / name), volume) << c.label << ": " << name;
    // No case may leave a new result behind, not even the one of the two that would have been
    // harmless. in.raw.iso is not the expected result of any case here.
    for (const char* name : {"out.raw", "third.raw.iso", "in.raw.iso"})
      EXPECT_FALSE(testproc::exists(dir / name)) << c.label << ": " << name;
  }
}

// Near cases that must run: the same volume given as input and -O (read
// twice), a result beside the input under another name, an output in
// another directory under the input's name, one that only reads like the -O
// result (L/.. is elsewhere, L being a link to elsewhere/deep), and a rerun
// over the results of an earlier run.
TEST(Isovox, ResultsBesideTheirInputsRun) {
  TempDir dir;
  std::filesystem::create_directories(dir / "elsewhere/deep");
  // L/.. is elsewhere, so L/../in.raw.iso is elsewhere/in.raw.iso, although shortening the text
  // would give the name of the -O result.
  std::filesystem::create_directory_symlink("elsewhere/deep", dir / "L");
  toolfix::write_raw(dir / "in.raw", ramp(4, 4, 2));
  // The order matters, since the runs share one directory: the first has to find no in.raw.iso,
  // and the last repeats the second over the files that one left.
  const std::vector<std::vector<std::string>> runs = {
      // First, while the -O result does not exist yet.
      {dir / "in.raw", dir / "L/../in.raw.iso", "-O", dir / "in.raw"},
      {dir / "in.raw", dir / "in.raw.out", "-O", dir / "in.raw"},
      {dir / "in.raw", dir / "elsewhere/in.raw", "-O", dir / "in.raw"},
      {dir / "in.raw", dir / "in.raw.out", "-O", dir / "in.raw"},  // again, over its results
  };
  for (const auto& names : runs) {
    std::vector<std::string> args = {ISOVOX_PATH};
    args.insert(args.end(), names.begin(), names.end());
    // Nearest sampling on an equal grid copies the volume, so both results can be compared with
    // the input.
    args.insert(args.end(), {"-c", "-N", "-d4,4", "-D4,4,2"});
    const auto r = testproc::run(args);
    ASSERT_EQ(r.status, 0) << names[1] << all(r);
    EXPECT_EQ(toolfix::read_raw<int16_t>(names[1]), ramp(4, 4, 2)) << names[1];
    EXPECT_EQ(toolfix::read_raw<int16_t>(dir / "in.raw.iso"), ramp(4, 4, 2));
  }
}

TEST(Isovox, ErrorPaths) {
  TempDir dir;
  toolfix::write_raw(dir / "in.raw", ramp(4, 4, 2));
  // Three bytes are less than one 4 x 4 slice, which takes 32.
  testproc::write_file(dir / "thin.raw", "\x01\x02\x03", 3);
  testproc::write_file(dir / "empty.raw", "", 0);
  testproc::run({"/bin/mkdir", dir / "folder"});
  const std::string in = dir / "in.raw", out = dir / "out.raw";
  // The voxel size ratio is the -r value over the -R value: 1e-30 / 1e30 is too small for a float
  // and becomes 0, and 1e30 / 1e-30 is too large and becomes infinite. Each size is valid on its
  // own, so only the ratio can be refused. The -D case asks for 1e15 voxels, or 2e15 bytes.
  const struct {
    const char* label;
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {"one name", {ISOVOX_PATH, in}, "USAGE: isovox <input_file> <output_file>"},
      {"-d text", {ISOVOX_PATH, in, out, "-dfoo"}, "error: -d expects <int,int>"},
      {"-d one value", {ISOVOX_PATH, in, out, "-d4"}, "error: -d expects <int,int>"},
      {"-D two values", {ISOVOX_PATH, in, out, "-D4,4"}, "error: -D expects <int,int,int>"},
      {"-r zero", {ISOVOX_PATH, in, out, "-r1,0,1"}, "error: -r expects <float,float,float>"},
      {"-R trailing", {ISOVOX_PATH, in, out, "-R1,1,1x"}, "error: -R expects <float,float,float>"},
      {"missing input", {ISOVOX_PATH, dir / "none.raw", out}, "none.raw: No such file or directory"},
      {"under one slice", {ISOVOX_PATH, dir / "thin.raw", out, "-d4,4"}, "smaller than one slice"},
      {"input a directory", {ISOVOX_PATH, dir / "folder", out}, "folder: not a regular file"},
      {"voxel size ratio 0", {ISOVOX_PATH, in, out, "-d4,4", "-r1e-30,1,1", "-R1e30,1,1"},
       "the x voxel size ratio 0 is 0 or not finite"},
      {"voxel size ratio beyond floats", {ISOVOX_PATH, in, out, "-d4,4", "-r1,1,1e30", "-R1,1,1e-30"},
       "the z voxel size ratio inf is 0 or not finite"},
      {"output beyond memory", {ISOVOX_PATH, in, out, "-d4,4", "-D100000,100000,100000"},
       "bytes of memory of this machine"},
      {"-O missing", {ISOVOX_PATH, in, out, "-d4,4", "-O", dir / "none.raw"}, "none.raw: No such file or directory"},
      {"-O empty", {ISOVOX_PATH, in, out, "-d4,4", "-O", dir / "empty.raw"}, "empty.raw: smaller than one slice"},
      {"-O short", {ISOVOX_PATH, in, out, "-d4,4", "-O", dir / "thin.raw"}, "thin.raw: smaller than one slice"},
      {"-O a directory", {ISOVOX_PATH, in, out, "-d4,4", "-O", dir / "folder"}, "folder: not a regular file"},
  };
  for (const auto& c : cases) {
    const auto r = testproc::run(c.args);
    EXPECT_EQ(r.status, 1) << c.label << all(r);
    // Both output streams are searched, so a case does not depend on which of them carries the
    // message.
    EXPECT_NE(all(r).find(c.text), std::string::npos) << c.label << ": " << all(r);
    // This holds for the bad -O volumes too: they are refused before the main result is created,
    // although the main input is fine.
    EXPECT_FALSE(testproc::exists(out)) << c.label;
    for (const char* third : {"none.raw.iso", "empty.raw.iso", "thin.raw.iso", "folder.iso"})
      EXPECT_FALSE(testproc::exists(dir / third)) << c.label;
  }
}

}  // namespace
