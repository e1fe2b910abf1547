// segmatch as a process on a 64 x 64 x 40 label phantom T and the subject S,
// T pulled back (nearest voxel) through a known smooth field of at most 2
// voxels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "StaleLockRuns.h"
#include "TestProcess.h"
#include "common.h"
#include "phantom.h"

namespace {

// The voxel counts divide by 4, so the two coarser levels are exact: 16 x 16 x 10 and 32 x 32 x
// 20. The argument "64,64,40" and the byte counts in the error messages below are spelled out as
// literals and must change together with these constants.
const int kX = 64, kY = 64, kZ = 40;
// The first factor is a size_t, so the whole product is computed in that type. It is 163840, the
// size in bytes of a label volume; a field of three floats per voxel takes 12 times that, 1966080
// bytes.
const std::size_t kVoxels = std::size_t{kX} * kY * kZ;

// Input pair in a temporary directory of its own. The seeds are fixed, so each Pair holds the same
// bytes; the Dice floors and the comparisons between separate runs rest on that. The volumes also
// stay in memory, so a test can score a result or write variants without reading the inputs back.
struct Pair {
  testproc::TempDir dir;
  std::vector<unsigned char> T, S;
  Pair() {
    const phantom::Grid grid(kX, kY, kZ);
    T = phantom::segmentation(grid, 1);
    // The field has maximum 2.0 and seed 2. The last argument selects nearest-voxel sampling,
    // which keeps S to the labels of T; blending would create values that the label comparisons
    // don't know.
    S = phantom::warp(grid, T, phantom::smooth_field(grid, 2.0f, 2), true);
    testproc::write_file(dir / "T.raw", T.data(), T.size());
    testproc::write_file(dir / "S.raw", S.data(), S.size());
  }
};

// Splits at newlines and drops them. A newline at the end of the text adds no empty last line, so
// back() is the last line printed. The helpers marked maybe_unused have callers that the sanitizer
// build compiles out.
[[maybe_unused]] std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, leading and trailing spaces included, so " image_y_size=16 z_size=10"
// needs its first space to match.
[[maybe_unused]] int CountLine(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const std::string& l : lines)
    if (l == line) ++n;
  return n;
}

// Names of everything in the directory, subdirectories and dot files included, so a leftover
// .tarvex.lock shows up. A directory that can't be opened gives an empty set, the same as an empty
// one.
[[maybe_unused]] std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Reads the bytes as packed floats, copied into aligned storage first. Up to three trailing bytes
// are ignored and an empty input counts as finite, so a test that cares about the length has to
// check it separately.
bool AllFinite(const std::vector<unsigned char>& bytes) {
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  for (float f : v)
    if (!std::isfinite(f)) return false;
  return true;
}

// Runs the program inside the pair's directory, so the paths are relative to it. The directory
// named by out must exist beforehand: a missing one ends the run with status 1. Passing env
// replaces the default thread count, while the seed is set in either case.
testproc::Result Segmatch(const Pair& p, std::vector<std::string> options,
                          const std::vector<std::string>& env = {"OMP_NUM_THREADS=4"},
                          const std::string& out = "out/") {
  std::vector<std::string> argv = {PROG_PATH, "T.raw", "S.raw", "warp.img",
                                   "-X",      "64,64,40"};
  argv.insert(argv.end(), options.begin(), options.end());
  // An empty out leaves -D off altogether, which differs from passing -D with an empty value;
  // EmptyDirectoryAndShortName builds its own arguments for that.
  if (!out.empty()) {
    argv.push_back("-D");
    argv.push_back(out);
  }
  // The fixed seed makes runs repeatable, which the byte-for-byte comparisons need.
  std::vector<std::string> environment = {"TARVEX_SEED=1"};
  environment.insert(environment.end(), env.begin(), env.end());
  return testproc::run(argv, p.dir.path(), environment);
}

// Mean Dice over the tissue labels of a against b, and per label.
[[maybe_unused]] std::map<int, double> Dice(const std::vector<unsigned char>& a,
                           const std::vector<unsigned char>& b) {
  // Keyed by label, with the mean under key 0. Label 0 is not scored, so the two uses of the key
  // can't collide. b must be at least as long as a, whose size bounds the loop.
  std::map<int, double> d;
  double sum = 0;
  for (int label : {10, 50, 150, 250}) {
    double both = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      na += a[i] == label;
      nb += b[i] == label;
      both += a[i] == label && b[i] == label;
    }
    // Twice the overlap over the sum of both sizes: 100 voxels in a, 80 in b and 70 in common give
    // 140 / 180 = 0.778. A label absent from both volumes counts as full agreement, which also
    // avoids dividing by zero.
    d[label] = na + nb > 0 ? 2 * both / (na + nb) : 1;
    sum += d[label];
  }
  // The divisor is the number of labels in the loop above and has to follow it.
  d[0] = sum / 4;
  return d;
}

[[maybe_unused]] std::vector<unsigned char> WarpLabels(const std::vector<unsigned char>& S,
                                      const std::vector<unsigned char>& fieldBytes) {
  // Pulls S through a field file with the library's own WarpSegmentImage, so the score uses the
  // program's field convention. That function takes volumes indexed [z][x][y], hence the unpacking
  // here and the flattening at the end.
  mvcd::Volume<unsigned char> source(kX, kY, kZ), target(kX, kY, kZ);
  mvcd::Volume<Fvector3d> field(kX, kY, kZ);
  // Running voxel index of the raw files, in which y varies fastest, then x, then z. Voxel z=1,
  // x=2, y=3 has i = 4096 + 128 + 3 = 4227, and its vector starts at byte 12 * 4227 = 50724.
  // Reordering the loops would scramble both inputs.
  std::size_t i = 0;
  for (int z = 0; z < kZ; ++z)
    for (int x = 0; x < kX; ++x)
      for (int y = 0; y < kY; ++y, ++i) {
        source.v[z][x][y] = S[i];
        // Copies three floats as raw bytes; fieldBytes must therefore hold 12 * kVoxels bytes in
        // the machine's own float layout.
        std::memcpy(&field.v[z][x][y], fieldBytes.data() + 12 * i, 12);
      }
  WarpSegmentImage(source.v, target.v, field.v, kX, kY, kZ);
  std::vector<unsigned char> out;
  // Appends row by row in the same z, x, y order, so the result can be compared with T index by
  // index.
  for (int z = 0; z < kZ; ++z)
    for (int x = 0; x < kX; ++x) out.insert(out.end(), target.v[z][x], target.v[z][x] + kY);
  return out;
}

// The level banner: a blank line, then three lines, the third after a blank
// line of its own.
TEST(segmatch_e2e, LevelBanner) {
  Pair p;
  std::filesystem::create_directory(p.dir / "out");
  // One iteration per level is enough, since the run still passes through all three levels and
  // prints their banners.
  const testproc::Result r = Segmatch(p, {"-i", "1,1,1"}, {"OMP_NUM_THREADS=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string rule = "#####################################################################\n";
  // Searches the raw output instead of split lines, because the test is about the exact sequence
  // of lines and the blank one between them.
  for (int level = 1; level <= 3; ++level) {
    const std::string banner = "\n" + rule + "##################Processing " +
                               std::to_string(level) + " Level #############################\n" +
                               "\n" + rule;
    EXPECT_NE(r.out.find(banner), std::string::npos) << level;
  }
}

#ifndef VQX_SANITIZE_BUILD

TEST(segmatch_e2e, DefaultRunLinesOutputsAndQuality) {
  Pair p;
  std::filesystem::create_directory(p.dir / "out");
  // Eight iterations per level number 0 to 7, which is where the i=7 line and the -7 in the file
  // names below come from.
  const testproc::Result r = Segmatch(p, {"-i", "8,8,8"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = Lines(r.out);
  for (int level = 1; level <= 3; ++level)
    EXPECT_EQ(CountLine(lines, "##################Processing " + std::to_string(level) +
                                   " Level #############################"),
              1);
  // These lines may be repeated, so at least one occurrence is asked for. The ratio is the
  // iteration index over the count: 7 / 8 = 0.875. The sizes are those of the three levels, each
  // doubling the one before.
  for (const char* l : {"image_x_size=16", " image_y_size=16 z_size=10", "image_x_size=32",
                        " image_y_size=32 z_size=20", "image_x_size=64",
                        " image_y_size=64 z_size=40", "scale=7",
                        "SMR_THR=0.801000",
                        "*******LOW RESOLUTION  i=0:   resolution=12  ratio_iteration=0.000000"
                        "************",
                        "*******LOW RESOLUTION  i=7:   resolution=4  ratio_iteration=0.875000"
                        "************",
                        "Deformation step on scale 4 has been finished!",
                        "Deformation step on scale 2 has been finished!",
                        "Deformation step on scale 1 has been finished!"})
    EXPECT_GE(CountLine(lines, l), 1) << l;
  // From here the counts are exact, so a table built once too often or a step left out fails the
  // test even when the fields still come out right.
  EXPECT_EQ(CountLine(lines, "scale=3"), 2);
  EXPECT_EQ(CountLine(lines, "make look up table with 21x21x21"), 2);
  EXPECT_EQ(CountLine(lines, "make look up table with 41x41x41"), 2);
  EXPECT_EQ(CountLine(lines, "make look up table with 81x81x81"), 2);
  EXPECT_EQ(CountLine(lines, "focus change!"), 6);
  EXPECT_NE(r.out.find("Computation Time is "), std::string::npos);
  // Fatal on purpose: back() on an empty vector is undefined. The expected last line ends in a
  // space.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Successfully complete the TARVEX algorithm for registration. ");

  // The result pair and the ten files of the last iteration, twelve in all. Without -T the earlier
  // iterations leave nothing, so no name with a lower index is expected.
  std::set<std::string> expected = {"warp.img", "warp_inverse.img", "TemplateKP-7.img",
                                    "SubjectKP-7.img"};
  for (const char* stem : {"TemplateForward", "TemplateBackward", "SubjectForward",
                           "SubjectBackward", "TemplateVelocity", "SubjectVelocity", "Forward",
                           "Backward"})
    expected.insert(std::string(stem) + "-7.img");
  // Set equality also rejects extra files, such as a lock file left in out/ or image dumps in the
  // working directory.
  EXPECT_EQ(Files(p.dir / "out"), expected);
  EXPECT_EQ(Files(p.dir.path()), (std::set<std::string>{"T.raw", "S.raw", "out"}));
  for (const std::string& name : expected) {
    const std::vector<unsigned char> bytes = testproc::read_file(p.dir / ("out/" + name));
    // The KP files hold one byte per voxel and are not floats, so the finite check is kept to the
    // fields.
    if (name.find("KP") != std::string::npos) {
      EXPECT_EQ(bytes.size(), kVoxels) << name;
    } else {
      EXPECT_EQ(bytes.size(), 12 * kVoxels) << name;
      EXPECT_TRUE(AllFinite(bytes)) << name;
    }
  }

  // Scores the alignment with and without the computed field. S pulled through warp.img should
  // come closer to T than S as it is.
  const std::map<int, double> before = Dice(p.T, p.S);
  const std::map<int, double> after =
      Dice(p.T, WarpLabels(p.S, testproc::read_file(p.dir / "out/warp.img")));
  // Both maps have the same five keys, so at() can't throw here. The row for label 0 is the mean.
  for (const auto& [label, d] : before)
    std::printf("Dice label %d: before %.4f after %.4f\n", label, d, after.at(label));
  // The mean has to rise by at least 0.05, while a single label may lose up to 0.01. This keeps a
  // gain in one tissue from hiding a clear loss in another.
  EXPECT_GE(after.at(0), before.at(0) + 0.05);
  for (int label : {10, 50, 150, 250}) EXPECT_GE(after.at(label), before.at(label) - 0.01);
  // The first correct build's figures less 0.01.
  const std::map<int, double> floors = {
      {0, 0.918}, {10, 0.866}, {50, 0.905}, {150, 0.929}, {250, 0.971}};
  for (const auto& [label, floor] : floors) EXPECT_GE(after.at(label), floor) << label;
}

// The thread count may change the speed but not a byte of output. Each run writes to its own
// directory, so both sets of files exist side by side for the comparison.
TEST(segmatch_e2e, SameFilesAtOneAndSixteenThreads) {
  Pair p;
  std::filesystem::create_directory(p.dir / "one");
  std::filesystem::create_directory(p.dir / "many");
  ASSERT_EQ(Segmatch(p, {"-i", "8,8,8"}, {"OMP_NUM_THREADS=1"}, "one/").status, 0);
  ASSERT_EQ(Segmatch(p, {"-i", "8,8,8"}, {"OMP_NUM_THREADS=16"}, "many/").status, 0);
  const std::set<std::string> files = Files(p.dir / "one");
  // Fatal, so the loop below can't pass by comparing nothing. Twelve is the pair plus ten files of
  // the last iteration.
  ASSERT_EQ(files.size(), 12u);
  EXPECT_EQ(Files(p.dir / "many"), files);
  // Compares with == inside EXPECT_TRUE so that a mismatch reports the file name instead of
  // dumping megabytes of bytes.
  for (const std::string& name : files)
    EXPECT_TRUE(testproc::read_file(p.dir / ("one/" + name)) ==
                testproc::read_file(p.dir / ("many/" + name)))
        << name;
}

// With -T the files of the individual iterations stay. Their names carry the iteration but not the
// level, so levels reuse them: index 2 exists because some levels have three iterations, although
// the last has two.
TEST(segmatch_e2e, TemporaryResults) {
  Pair p;
  std::filesystem::create_directory(p.dir / "out");
  const testproc::Result r = Segmatch(p, {"-i", "3,3,2", "-T"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<std::string> out = Files(p.dir / "out");
  for (int k = 0; k < 3; ++k)
    for (const char* stem : {"TemplateForward-", "SubjectBackward-", "Forward-", "TemplateKP-"})
      EXPECT_EQ(out.count(stem + std::to_string(k) + ".img"), 1u) << stem << k;
  EXPECT_EQ(out.count("TemplateVelocity-Init.img"), 1u);
  EXPECT_EQ(out.count("SubjectVelocity-Init.img"), 1u);
  // The image dumps go to the working directory rather than to out/. Both prefixes are counted
  // together, and the dumps have the full-size voxel count.
  int dumps = 0;
  for (const std::string& name : Files(p.dir.path()))
    if (name.rfind("MdlImg_", 0) == 0 || name.rfind("ObjImg_", 0) == 0) {
      ++dumps;
      EXPECT_EQ(testproc::read_file(p.dir / name).size(), kVoxels) << name;
    }
  EXPECT_EQ(dumps, 10);
}

// Options added to a short run and the output that shows they took effect. An empty list of lines
// leaves the exit status and the finite fields as the check. Each entry needs at least one option,
// since options[0] labels a failure.
struct Variant {
  std::vector<std::string> options;
  std::vector<std::string> lines;  // line beginnings that must appear
};

TEST(segmatch_e2e, VariantsFinishWithFiniteFields) {
  const Variant variants[] = {
      {{"-TPS"}, {"TPS parameters: ", "Initializing...", "Update by TPS is "}},
      {{"-S"}, {"Soft correspondence detection will be used."}},
      {{"-S", "-v", "1.5,1.5,1.5"}, {}},
      {{"-TPS", "-n", "0"}, {"Update by TPS is 0 "}},
  };
  Pair p;
  for (const Variant& v : variants) {
    // The inputs are shared by the variants but out/ is made anew, so a field left by the previous
    // variant can't satisfy the checks for this one.
    std::filesystem::remove_all(p.dir / "out");
    std::filesystem::create_directory(p.dir / "out");
    std::vector<std::string> options = {"-i", "3,3,2"};
    options.insert(options.end(), v.options.begin(), v.options.end());
    const testproc::Result r = Segmatch(p, options);
    ASSERT_EQ(r.status, 0) << v.options[0] << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    for (const std::string& start : v.lines) {
      bool found = false;
      // Matches from the start of a line, because what follows the prefix is computed by the run.
      for (const std::string& l : lines) found = found || l.rfind(start, 0) == 0;
      EXPECT_TRUE(found) << start;
    }
    for (const char* name : {"out/warp.img", "out/warp_inverse.img"})
      EXPECT_TRUE(AllFinite(testproc::read_file(p.dir / name))) << name;
  }
}

// With -sc 100,100 all three levels leave their loop early, hence three messages. The next level
// opens the velocity files by the index of the last planned iteration, 8 - 1 = 7, so an early stop
// has to write them under that name. The other per-iteration files are absent.
TEST(segmatch_e2e, EarlyStopWritesTheVelocitiesTheNextLevelReads) {
  Pair p;
  std::filesystem::create_directory(p.dir / "out");
  const testproc::Result r = Segmatch(p, {"-i", "8,8,8", "-sc", "100,100"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CountLine(Lines(r.out), "##########Jump out of the loop##########################"),
            3);
  EXPECT_EQ(Files(p.dir / "out"),
            (std::set<std::string>{"warp.img", "warp_inverse.img", "TemplateVelocity-7.img",
                                   "SubjectVelocity-7.img"}));
  const std::vector<unsigned char> warp = testproc::read_file(p.dir / "out/warp.img");

  // Stale files of another run under the same names change nothing.
  std::filesystem::create_directory(p.dir / "stale");
  // The full run fills stale/ with its own -7 velocity files. If the early-stopping run left those
  // in place, its next level would start from them and warp.img would differ from the one made in
  // a clean directory.
  ASSERT_EQ(Segmatch(p, {"-i", "8,8,8"}, {"OMP_NUM_THREADS=4"}, "stale/").status, 0);
  ASSERT_EQ(Segmatch(p, {"-i", "8,8,8", "-sc", "100,100"}, {"OMP_NUM_THREADS=4"}, "stale/")
                .status,
            0);
  EXPECT_TRUE(testproc::read_file(p.dir / "stale/warp.img") == warp);
}

// An empty -D value puts the results in the working directory. The name "w" is shorter than the
// extension ".img": the inverse name is then the whole name plus "_inverse.img", whereas
// "warp.img" becomes "warp_inverse.img".
TEST(segmatch_e2e, EmptyDirectoryAndShortName) {
  Pair p;
  const testproc::Result r =
      testproc::run({PROG_PATH, "T.raw", "S.raw", "w", "-X", "64,64,40", "-i", "1,1,1", "-D", ""},
                    p.dir.path(), {"TARVEX_SEED=1", "OMP_NUM_THREADS=4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testproc::exists(p.dir / "w"));
  EXPECT_TRUE(testproc::exists(p.dir / "w_inverse.img"));
}

// Missing and short inputs are matched against the whole of stderr, so a second message would fail
// the test too.
TEST(segmatch_e2e, InputAndDirectoryErrors) {
  Pair p;
  testproc::Result r = testproc::run({PROG_PATH, "T.raw", "missing.raw", "w", "-X", "64,64,40"},
                                     p.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "missing.raw: No such file or directory\n");
  // The parameters are printed before the inputs are opened, so they are there even when the run
  // stops at a missing file.
  EXPECT_NE(r.out.find("#############Print Parameters"), std::string::npos);

  // Cutting 100 bytes leaves 163840 - 100 = 163740, the figure in the message.
  std::vector<unsigned char> shorter(p.S.begin(), p.S.end() - 100);
  testproc::write_file(p.dir / "short.raw", shorter.data(), shorter.size());
  r = testproc::run({PROG_PATH, "T.raw", "short.raw", "w", "-X", "64,64,40"}, p.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "short.raw: file too short: expected 163840 bytes, got 163740\n");

  r = testproc::run({PROG_PATH, "T.raw", "S.raw", "w", "-X", "64,64,40", "-i", "1,1,1", "-D",
                     "nodir/"},
                    p.dir.path(), {"OMP_NUM_THREADS=2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nodir/"), std::string::npos) << r.err;

  // With two of the three iteration counts given, the third keeps its default of 50. Both inputs
  // are missing, and the run stops at the first, so missing2 goes unmentioned.
  r = testproc::run({PROG_PATH, "missing1", "missing2", "w", "-i", "10,20"}, p.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("iter = 10,20,50\n"), std::string::npos);
  EXPECT_EQ(r.err, "missing1: No such file or directory\n");
}

#else

// The sanitizer build runs the short flows.
TEST(segmatch_e2e, ShortRunsUnderSanitizers) {
  // Two iterations per level keep the instrumented runs short, while the options vary the path
  // through the program.
  const std::vector<std::vector<std::string>> runs = {
      {"-i", "2,2,2"}, {"-i", "2,2,2", "-r", "60,8,8"}, {"-i", "2,2,2", "-fs", "20"},
      {"-i", "2,2,2", "-TPS", "-n", "0"}};
  Pair p;
  for (const auto& options : runs) {
    std::filesystem::remove_all(p.dir / "out");
    std::filesystem::create_directory(p.dir / "out");
    const testproc::Result r = Segmatch(p, options, {"OMP_NUM_THREADS=2"});
    EXPECT_EQ(r.status, 0) << options.back() << "\n" << r.err;
    // Sanitizer reports go to stderr, so it has to be empty even when the status is 0.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(AllFinite(testproc::read_file(p.dir / "out/warp.img")));
  }
}

#endif

// Hostile input that used to cost the user a file, abort the run, end it
// with runaway fields reported as success, crash the runtime, or let two
// runs into one directory at once: one line naming what is wrong, status 1,
// the inputs as they were, and no result pair left.
TEST(segmatch_e2e, HostileInputOneLineStatusOneAndNothingLost) {
  // One refused or failing run. The defaults describe a refusal before any level starts, with 4
  // threads and no prepared link or lock, so an entry spells out just what differs.
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after the program
    const char* message;
    bool beforeLevelZero = true;  // nothing in out/ changes
    const char* threads = "4";
    const char* templateLink = nullptr;  // a hard link to the template made first
    bool holdDirectory = false;          // the lock another run holds on out/
  };
  // Baseline arguments for the cases that add options. With -i 3,3,2 the first level ends at
  // iteration 2, so TemplateVelocity-2.img is a file the run would write.
  const std::vector<std::string> run = {"T.raw", "S.raw", "warp.img", "-X", "64,64,40",
                                        "-i", "3,3,2", "-D", "out/"};
  const auto with = [&run](std::vector<std::string> options) {
    std::vector<std::string> args = run;
    args.insert(args.end(), options.begin(), options.end());
    return args;
  };
  // The messages are matched as substrings, which lets an entry leave out parts that depend on the
  // run, such as the level or iteration at which it diverged. The four entries marked false fail
  // after the levels have begun.
  const std::vector<Case> cases = {
      {"result is the template",
       {"T.raw", "S.raw", "../T.raw", "-X", "64,64,40", "-D", "out/"},
       "\nError: the result field 'out/../T.raw' is the same file as the template 'T.raw', which "
       "the run reads: the run would overwrite it.\n"},
      {"inverse is the subject",
       {"T.raw", "x_inverse.img", "x.img", "-X", "64,64,40"},
       "the inverse result './x_inverse.img' is the same file as the subject 'x_inverse.img'"},
      {"level file is the template", with({}),
       "the level file 'out/TemplateVelocity-2.img' is the same file as the template 'T.raw'",
       true, "4", "out/TemplateVelocity-2.img"},
      // The lock file the run holds in out/, and removes at its end.
      {"template is the lock file",
       {"out/.tarvex.lock", "S.raw", "warp.img", "-X", "64,64,40", "-D", "out/"},
       "\nError: the lock file 'out/.tarvex.lock' is the same file as the template "
       "'out/.tarvex.lock', which the run reads: the run would overwrite it.\n",
       true, "4", "out/.tarvex.lock"},
      {"result is the lock file",
       {"T.raw", "S.raw", ".tarvex.lock", "-X", "64,64,40", "-D", "out/"},
       "\nError: the result field 'out/.tarvex.lock' and the lock file 'out/.tarvex.lock' are "
       "the same file: the run would write one over the other.\n"},
      {"deformation rate", with({"-R", "1000,1000,1000"}), "-R 1000 (level ", false},
      {"search range", with({"-r", "64,64,64"}),
       "; the step size is driven by -R 0.05 (level 3), -r 64 (level 3), -c 0.1", false},
      {"smooth factor", with({"-c", "1000"}), "\nError: the registration diverged at level ",
       false},
      {"update ratio", with({"-dr", "1e5,1e5,1e5"}),
       "\nError: the registration diverged at level 1, iteration i=", false},
      {"directory in use", with({}),
       "\nError: out/ is in use by another registration run (out/.tarvex.lock is locked)", true,
       "4", nullptr, true},
      {"thread count", with({}),
       "\nError: OMP_NUM_THREADS=100000 asks for more threads than this process can start",
       true, "100000"},
  };
  // A new Pair for each case, so a file damaged in one can't affect the next.
  for (const Case& c : cases) {
    Pair p;
    std::filesystem::create_directory(p.dir / "out");
    // A copy of the subject under the name the program derives for the inverse of x.img. It is
    // written in all cases, which lets one list of inputs serve the digest check.
    testproc::write_file(p.dir / "x_inverse.img", p.S.data(), p.S.size());
    // A hard link gives the template a second name inside out/. The paths differ as text, so the
    // overlap is found only by comparing the identity of the files, and writing through the link
    // would change T.raw itself.
    if (c.templateLink != nullptr)
      std::filesystem::create_hard_link(p.dir / "T.raw", p.dir / c.templateLink);
    int held = -1;
    if (c.holdDirectory) {
      // Stands in for another running registration. The lock belongs to this open descriptor, so
      // it lasts until the close after the run; LOCK_NB makes a failure show at once instead of
      // hanging the test.
      held = open((p.dir / "out/.tarvex.lock").c_str(), O_RDWR | O_CREAT, 0666);
      EXPECT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    }
    const std::vector<std::string> inputs = {"T.raw", "S.raw", "x_inverse.img"};
    // Both snapshots are taken after the link and the lock file are in place, so the preparation
    // itself doesn't count as a change.
    const auto inputsBefore = testproc::digests(p.dir.path(), inputs);
    const std::set<std::string> outBefore = Files(p.dir / "out");

    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), PROG_PATH);
    const testproc::Result r = testproc::run(
        argv, p.dir.path(), {"TARVEX_SEED=1", std::string("OMP_NUM_THREADS=") + c.threads});
    if (held >= 0) close(held);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(testproc::digests(p.dir.path(), inputs), inputsBefore) << c.what;
    const std::set<std::string> outAfter = Files(p.dir / "out");
    // The first banner says "Processing 1 Level" for what other comments call level 0. Its absence
    // shows the refusal came before any computing. A run that diverges later may leave
    // intermediate files, so its directory is not compared.
    if (c.beforeLevelZero) {
      EXPECT_EQ(r.out.find("Processing 1 Level"), std::string::npos) << c.what;
      EXPECT_EQ(outAfter, outBefore) << c.what;
    }
    for (const char* result : {"warp.img", "warp_inverse.img"})
      EXPECT_EQ(outAfter.count(result), 0u) << c.what << ": " << result;
    // The run must remove a lock file it created, and must leave one that was there before, be it
    // the template under that name or the lock of another run.
    EXPECT_EQ(outAfter.count(".tarvex.lock"), outBefore.count(".tarvex.lock")) << c.what;
  }
}

// Runs that used to be refused as they stand: a stale lock of another user
// and a process limit that binds no root.
TEST(segmatch_e2e, StaleLockOfAnotherUserAndAProcessLimitThatDoesNotBind) {
  if (geteuid() != 0) GTEST_SKIP() << "other users and process limits need root";
  for (const StaleLockRun& c : StaleLockRuns()) {
    Pair p;
    const std::string out = p.dir / "out";
    std::filesystem::create_directory(out);
    // Lets a run under another user enter the directory and read the inputs.
    ASSERT_EQ(chmod(p.dir.path().c_str(), 0755), 0);
    PrepareOutputDirectory(out, c);
    // The prefix comes before the program in the argument list, so the program is started through
    // it.
    std::vector<std::string> argv = c.prefix;
    for (const char* a : {PROG_PATH, "T.raw", "S.raw", "warp.img", "-X", "64,64,40", "-i",
                          "2,2,1", "-D", "out/"})
      argv.push_back(a);
    const testproc::Result r =
        testproc::run(argv, p.dir.path(), {"TARVEX_SEED=1", c.Threads("4")});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    const std::set<std::string> names = Files(out);
    // A set counts a name as 0 or 1, so the sum is 2 only when both results exist.
    EXPECT_EQ(names.count("warp.img") + names.count("warp_inverse.img"), 2u) << c.what;
    EXPECT_EQ(names.count(".tarvex.lock"), c.lockLeft ? 1u : 0u) << c.what;
  }
}

// SIGTERM, SIGINT or SIGHUP (a closed terminal) once level 0 has written its
// quarter-size pair under the result names: the run ends within an
// iteration of level 1, by that signal, and leaves neither that pair nor
// its lock.
TEST(segmatch_e2e, InterruptedRunLeavesNoCoarserPairAndEndsByTheSignal) {
  // A new Pair for each signal, because the trigger is the appearance of out/warp.img: one left by
  // an earlier round would set it off too soon.
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    Pair p;
    std::filesystem::create_directory(p.dir / "out");
    // The 200 iterations of the middle level give the signal a wide window to arrive in. With a
    // small count the run could finish that level, or end altogether, before being interrupted.
    const testproc::Result r = testproc::run_interrupted(
        {PROG_PATH, "T.raw", "S.raw", "warp.img", "-X", "64,64,40", "-i", "2,200,2", "-D",
         "out/"},
        p.dir.path(), {"TARVEX_SEED=1", "OMP_NUM_THREADS=4"}, "out/warp.img", number);
    // A run ended by a signal is reported as 128 plus its number, as shells do: 143 for SIGTERM,
    // 130 for SIGINT and 129 for SIGHUP.
    EXPECT_EQ(r.status, 128 + number) << r.err;
    // These two checks bracket the moment of the end: the scale 4 step is finished, the scale 2
    // step is not.
    EXPECT_NE(r.out.find("Deformation step on scale 4 has been finished!\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Deformation step on scale 2"), std::string::npos);
    const std::set<std::string> names = Files(p.dir / "out");
    for (const char* name : {"warp.img", "warp_inverse.img", ".tarvex.lock"})
      EXPECT_EQ(names.count(name), 0u) << number << ": " << name;
    EXPECT_EQ(names.count("TemplateVelocity-1.img"), 1u) << number;  // what level 1 starts from
  }
}

// A run blocked reading its template, a FIFO no one writes, at the start or
// when a level reads it again: the signal ends it there, by that signal,
// with the cleanup of any other end and no message about the input.
TEST(segmatch_e2e, BlockedOnAnInputTheRunEndsByTheSignal) {
  struct Case {
    const char* what;
    const char* trigger;  // the template becomes a FIFO once it exists; at the start when empty
    int signal;
  };
  const Case cases[] = {{"at the start", "", SIGTERM},
                        {"read again after level 0", "out/warp.img", SIGINT}};
  for (const Case& c : cases) {
    Pair p;
    std::filesystem::create_directory(p.dir / "out");
    // In this case the FIFO has to replace T.raw before the program starts. Opening a FIFO for
    // reading blocks until a writer appears, and none does.
    if (*c.trigger == '\0') testproc::make_fifo(p.dir / "T.raw");
    // For the second case the callback swaps the template once the first level has written
    // out/warp.img, so the block happens when a later level reads the file again.
    const testproc::Result r = testproc::run_interrupted_when_blocked(
        {PROG_PATH, "T.raw", "S.raw", "warp.img", "-X", "64,64,40", "-i", "2,2,1", "-D", "out/"},
        p.dir.path(), {"TARVEX_SEED=1", "OMP_NUM_THREADS=4"}, c.trigger,
        [&] { testproc::make_fifo(p.dir / "T.raw"); }, c.signal);
    EXPECT_EQ(r.status, 128 + c.signal) << c.what << ": " << r.err;
    // The read is broken off by the signal, and this must not be reported as a missing or short
    // template.
    EXPECT_EQ(r.err, "") << c.what;
    const std::set<std::string> names = Files(p.dir / "out");
    for (const char* name : {"warp.img", "warp_inverse.img", ".tarvex.lock"})
      EXPECT_EQ(names.count(name), 0u) << c.what << ": " << name;
  }
}

// An ordinary user whose process limit leaves fewer threads than a run of
// OMP_NUM_THREADS=16 has at once is refused before anything is written (the
// run at that limit goes ahead: StaleLockRuns).
TEST(segmatch_e2e, ThreadsBeyondWhatTheProcessLimitLeavesAreRefusedAtTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "other users and process limits need root";
  Pair p;
  const std::string out = p.dir / "out";
  std::filesystem::create_directory(out);
  // The other user may read the inputs and write to out/, so the refusal can't come from file
  // permissions.
  ASSERT_EQ(chmod(p.dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  std::vector<std::string> argv = AsOwnUserUnder(20);
  for (const char* a : {PROG_PATH, "T.raw", "S.raw", "warp.img", "-X", "64,64,40", "-D", "out/"})
    argv.push_back(a);
  const testproc::Result r = testproc::run(argv, p.dir.path(), {"OMP_NUM_THREADS=16"});
  EXPECT_EQ(r.status, 1);
  // The whole of stderr has to match, so a failure of the thread runtime with its own text would
  // not pass as the refusal.
  EXPECT_EQ(r.err, kThreadPeakRefusal);
  EXPECT_TRUE(Files(out).empty());
}

// -O, -MT and -MS name files the banner prints and no part of the run opens:
// naming the run's own outputs with them (here those of an earlier run) is
// no overlap.
TEST(segmatch_e2e, FilesOfTheBannerOptionsAreNeverOpened) {
  // Forward-0.img is a real output name here: with -i 2,2,1 the last level has the single
  // iteration 0. All three names given to the banner options are thus files the run itself writes.
  Pair p;
  std::filesystem::create_directory(p.dir / "out");
  // The old files hold one byte per voxel. A result of 12 * kVoxels bytes therefore shows that
  // this run replaced the old warp.img.
  for (const char* output : {"out/warp.img", "out/warp_inverse.img", "out/Forward-0.img"})
    testproc::write_file(p.dir / output, p.S.data(), p.S.size());
  const testproc::Result r =
      Segmatch(p, {"-i", "2,2,1", "-O", "out/warp.img", "-MT", "out/warp_inverse.img", "-MS",
                   "out/Forward-0.img"},
               {"OMP_NUM_THREADS=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {" The Original File is out/warp.img\n",
                           "Template mask is out/warp_inverse.img\n",
                           "Subject mask is out/Forward-0.img\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  const std::vector<unsigned char> result = testproc::read_file(p.dir / "out/warp.img");
  EXPECT_EQ(result.size(), 12 * kVoxels);
  EXPECT_TRUE(AllFinite(result));
}

// Output bytes recorded from the engine as it stood before its speed work:
// faster scans and scheduling must leave every byte of every output file
// unchanged, at any thread count. Two small label pairs: the defaults, and
// soft correspondence on a grid of other sizes. When a deliberate change of
// the algorithm moves the bytes, the failure prints the new table.
struct RecordedPair {
  // A label pair described by its seeds, and the digests expected for its outputs. The options
  // leave out -X and -D, which the test adds from X, Y, Z and its own directory.
  const char* name;
  int X, Y, Z;
  uint32_t labelSeed, fieldSeed;
  float fieldMax;
  std::vector<std::string> options;
  std::map<std::string, std::string> digests;
};

// Built on first use and kept for the whole program, so references to its entries stay valid and
// the test-name generator can call it at any time. With -i 6,6,4 the levels of six iterations end
// at index 5 and the one of four at index 3, hence two sets of ten files plus the result pair.
const std::vector<RecordedPair>& RecordedPairs() {
  static const std::vector<RecordedPair> pairs = {
      {"Defaults", 64, 64, 40, 1, 2, 2.0f, {"-i", "6,6,4"},
       {{"Backward-3.img", "08748e06a480159b"}, {"Backward-5.img", "535031ea6bc962c4"},
        {"Forward-3.img", "0452e8a799554dc6"}, {"Forward-5.img", "7cba718362ca8cf6"},
        {"SubjectBackward-3.img", "385667c82dd43eb0"},
        {"SubjectBackward-5.img", "d6807368539b8f18"},
        {"SubjectForward-3.img", "13124245e6478506"}, {"SubjectForward-5.img", "884e46549fd07a37"},
        {"SubjectKP-3.img", "e8dc32c57582f1b8"}, {"SubjectKP-5.img", "46edacb8dc1dd26d"},
        {"SubjectVelocity-3.img", "7d6f668c69e7a72f"},
        {"SubjectVelocity-5.img", "59cd7fbfd7a7b4fc"},
        {"TemplateBackward-3.img", "ef79bc8dda522d5e"},
        {"TemplateBackward-5.img", "fb5e4b28c4d32161"},
        {"TemplateForward-3.img", "3867262b04ae2044"},
        {"TemplateForward-5.img", "f35e1b4628d2c3d3"}, {"TemplateKP-3.img", "12e3a5e74cf503a5"},
        {"TemplateKP-5.img", "38d09e816a2e4890"}, {"TemplateVelocity-3.img", "a00c124bfa35a533"},
        {"TemplateVelocity-5.img", "76b8a78c1f7fc96c"}, {"warp.img", "bdcb6d87ebb34336"},
        {"warp_inverse.img", "e30578bca7c76ad9"}}},
      {"Soft", 56, 60, 36, 3, 4, 2.5f, {"-i", "6,6,4", "-S"},
       {{"Backward-3.img", "7bcbca86e6f6d7c0"}, {"Backward-5.img", "94c7b3ee668c1a78"},
        {"Forward-3.img", "276912facc82049b"}, {"Forward-5.img", "036827f2b21aafde"},
        {"SubjectBackward-3.img", "f2f89a3d2f0d8227"},
        {"SubjectBackward-5.img", "e58394c6cc2318f5"},
        {"SubjectForward-3.img", "c27858417f0d6417"}, {"SubjectForward-5.img", "8642296271c3e112"},
        {"SubjectKP-3.img", "70e94566555bb9c0"}, {"SubjectKP-5.img", "30bb94a22223737a"},
        {"SubjectVelocity-3.img", "5fc40d1569b9ed2b"},
        {"SubjectVelocity-5.img", "a22a9891b78397be"},
        {"TemplateBackward-3.img", "1f17351333541c4e"},
        {"TemplateBackward-5.img", "b8e8b695dd136693"},
        {"TemplateForward-3.img", "15585d229b183f26"},
        {"TemplateForward-5.img", "1ecfce63b1d1b38a"}, {"TemplateKP-3.img", "e4257e5676736454"},
        {"TemplateKP-5.img", "c70ce6a824cb3b07"}, {"TemplateVelocity-3.img", "f3f58d028393da5c"},
        {"TemplateVelocity-5.img", "98c247d6ee047abd"}, {"warp.img", "2c41eb6f65b2bf3c"},
        {"warp_inverse.img", "cbf96723df69428d"}}},
  };
  return pairs;
}

// The parameter is an index into RecordedPairs() and a thread count.
class segmatch_recorded : public ::testing::TestWithParam<std::tuple<std::size_t, int>> {};

TEST_P(segmatch_recorded, SameBytesAsRecordedAtAnyThreadCount) {
  const RecordedPair& c = RecordedPairs()[std::get<0>(GetParam())];
  const int threads = std::get<1>(GetParam());
  testproc::TempDir dir;
  const phantom::Grid grid(c.X, c.Y, c.Z);
  const auto T = phantom::segmentation(grid, c.labelSeed);
  const auto S = phantom::warp(grid, T, phantom::smooth_field(grid, c.fieldMax, c.fieldSeed), true);
  testproc::write_file(dir / "T.raw", T.data(), T.size());
  testproc::write_file(dir / "S.raw", S.data(), S.size());
  std::filesystem::create_directory(dir / "out");
  std::vector<std::string> argv = {PROG_PATH, "T.raw", "S.raw", "warp.img", "-X",
                                   std::to_string(c.X) + "," + std::to_string(c.Y) + "," +
                                       std::to_string(c.Z)};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.insert(argv.end(), {"-D", "out/"});
  const testproc::Result r = testproc::run(
      argv, dir.path(), {"TARVEX_SEED=1", "OMP_NUM_THREADS=" + std::to_string(threads)});
  ASSERT_EQ(r.status, 0) << r.err;
  // Digests whatever the run left in out/, so the map comparison also catches a missing or an
  // extra file, not just changed bytes.
  const auto digests = testproc::digests(dir / "out", Files(dir / "out"));
  EXPECT_EQ(digests, c.digests) << c.name << " at " << threads << " threads wrote "
                                << testproc::digest_table(digests);
}

// The range stops before 2 and so covers the two recorded pairs; a third pair is not run until the
// bound is raised. Two pairs at four thread counts make eight tests.
INSTANTIATE_TEST_SUITE_P(
    Pairs, segmatch_recorded,
    ::testing::Combine(::testing::Range<std::size_t>(0, 2), ::testing::Values(1, 2, 3, 16)),
    [](const ::testing::TestParamInfo<std::tuple<std::size_t, int>>& info) {
      // Gives names such as Defaults_16threads. GoogleTest accepts letters, digits and underscores
      // here and needs the names to be unique, so a pair's name must keep to those characters.
      return std::string(RecordedPairs()[std::get<0>(info.param)].name) + "_" +
             std::to_string(std::get<1>(info.param)) + "threads";
    });

}  // namespace
