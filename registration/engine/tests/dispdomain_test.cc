// dispdomain end to end: the pairwise program with the displacement-domain
// level loop on the synthetic head pair, checking its console lines, the
// files it leaves and, through regquality, how well it registers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "EngineRunFixture.h"
#include "ParamFileSupport.h"
#include "TestProcess.h"

namespace {

namespace fs = std::filesystem;

using enginerun::Count;
using enginerun::Files;
using enginerun::Iterations;
using enginerun::kGrid;
using enginerun::kSmall;
using enginerun::Position;
using enginerun::Quality;
using enginerun::WorkDir;
using paramfile::Params;

// Iteration counts from the coarsest to the finest level. The tests derive their expected line
// counts from the sum: 20 for 8,8,4 and 5 for 2,2,1.
const char* const kIterations = kSmall ? "2,2,1" : "8,8,4";

Params DefaultParams() { return enginerun::DefaultParams(kIterations); }

// Works on its own copy, so a caller can go on using the set without labels.
Params WithLabels(Params params) {
  params["LabelImageInput"] = "true";
  params["TargetLabelImage"] = "Tlab.img";
  params["SourceLabelImage"] = "Slab.img";
  return params;
}

// Runs the program inside w's directory, where the relative names in args resolve. args is a copy,
// so putting the program path in front leaves kStandardArgs intact for the next run. The seed
// setting is the same for every run, which leaves the thread count as what differs between two
// runs with equal parameters.
testproc::Result Dispdomain(const WorkDir& w, std::vector<std::string> args,
                            const std::string& threads = "4") {
  args.insert(args.begin(), PROG_PATH);
  return testproc::run(args, w.dir.path(), {"TARVEX_SEED=1", "OMP_NUM_THREADS=" + threads});
}

const std::vector<std::string> kStandardArgs = {"T.img", "S.img", "warp.img",
                                                "p.txt", "-D",    "out/"};

// The last 3000 characters, enough for a failure message. The size is compared first because the
// subtraction is unsigned: for a shorter text it would wrap and substr would throw.
std::string Tail(const std::string& text) {
  return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

// The grid is divided by 4, 2 and 1 at levels 0, 1 and 2, each axis rounded down on its own before
// the product. A level above 2 would make f zero and divide by it.
std::uintmax_t LevelVoxels(int level) {
  const int f = 4 >> level;
  return static_cast<std::uintmax_t>(kGrid.rows / f) * (kGrid.columns / f) * (kGrid.planes / f);
}

// The files a run without temporary results leaves in out/, with their
// sizes: each level's last index, the finest level that wrote it winning.
std::map<std::string, std::uintmax_t> ExpectedResultFiles() {
  const std::vector<int> n = Iterations(kIterations);
  std::map<std::string, std::uintmax_t> files;
  // Coarse to fine, so that a later level replaces the entries of an earlier one with the same
  // index. With 8,8,4 the last indices are 7, 7 and 3: the -7 files end with the sizes of level 1
  // and the -3 files have those of level 2.
  for (int level = 0; level < 3; ++level) {
    const std::string index = std::to_string(n[level] - 1) + ".img";
    // Vector fields take 12 bytes a voxel, three floats; the images below take one byte.
    for (const char* stem : {"TemplateVelocity-", "SubjectVelocity-", "TemplateForward-",
                             "SubjectForward-", "TemplateBackward-", "SubjectBackward-",
                             "Forward-", "Backward-"})
      files[stem + index] = 12 * LevelVoxels(level);
    for (const char* stem : {"WarpedTemplate-", "WarpedSubject-", "TemplateKP-", "SubjectKP-"})
      files[stem + index] = LevelVoxels(level);
  }
  // The result pair carries no index and has the size of the finest level.
  files["warp.img"] = files["warp_inverse.img"] = 12 * LevelVoxels(2);
  return files;
}

// Reads the file as floats in the machine's byte order. Up to three bytes left over at the end are
// dropped, so callers check the number of values as well.
std::vector<float> Floats(const std::string& path) {
  const std::vector<unsigned char> bytes = testproc::read_file(path);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

TEST(dispdomain_e2e, ThreeLevelsFilesQualityAndSameBytesAtAnyThreadCount) {
  const WorkDir w(DefaultParams());
  const testproc::Result r = Dispdomain(w, kStandardArgs, "16");
  ASSERT_EQ(r.status, 0) << r.err << Tail(r.out);

  const std::string& out = r.out;
  const std::vector<int> n = Iterations(kIterations);
  Position(out, "image_x_size=" + std::to_string(kGrid.rows / 4) +
                    "\n image_y_size=" + std::to_string(kGrid.columns / 4) +
                    " z_size=" + std::to_string(kGrid.planes / 4) + "\n");
  // The phrase runs straight from "in the" to the image name, so the lines about the warped images
  // are not counted here.
  for (const char* image : {"template", "subject"})
    EXPECT_EQ(Count(out, std::string(" key points selected in the ") + image + " image\n"), 3u);
  // Once at each level's set-up, then after every iteration.
  for (const char* image : {"warped template", "warped subject"})
    EXPECT_EQ(Count(out, std::string(" key points selected in the ") + image + " image\n"),
              3u + n[0] + n[1] + n[2]);
  // Only the two finer levels have a previous level to open a field from.
  EXPECT_EQ(Count(out, "Opening deformation field from last resolution...\n"), 2u);
  Position(out, "\n*****LOW RESOLUTION  i=0:   resolution=12  ratio_iteration=0.000000******\n");
  // The finest level has four iterations in the full run, so i=3 gives the ratio 3/4. The small
  // run has just one there and never prints this line.
  if (!kSmall)
    Position(out, "\n*****HIGH RESOLUTION  i=3:   resolution=3  ratio_iteration=0.750000*****\n");
  EXPECT_EQ(Count(out, "SMR_THR=0.500000\n"), static_cast<std::size_t>(n[0] + n[1] + n[2]));
  EXPECT_EQ(Count(out, "\nMaximum mag = "), static_cast<std::size_t>(n[0] + n[1] + n[2]));
  EXPECT_EQ(Count(out, "Jump out"), 0u);
  const std::size_t s4 = Position(out, "Deformation step on scale 4 has been finished!\n");
  const std::size_t s2 = Position(out, "Deformation step on scale 2 has been finished!\n");
  const std::size_t s1 = Position(out, "Deformation step on scale 1 has been finished!\n");
  EXPECT_LT(s4, s2);
  EXPECT_LT(s2, s1);
  // Searched from the last scale's line onwards, so a success line printed earlier would not do.
  EXPECT_NE(out.find("Successfully complete the TARVEX algorithm for registration. \n", s1),
            std::string::npos);

  const auto expected = ExpectedResultFiles();
  std::set<std::string> names;
  for (const auto& [name, bytes] : expected) {
    names.insert(name);
    EXPECT_EQ(fs::file_size(w / ("out/" + name)), bytes) << name;
  }
  // Equality of the sets also rules out additional files, which the size checks above would not
  // notice.
  EXPECT_EQ(Files(w / "out"), names);

  if (!kSmall) {
    // Measured on this pair: MSE to 51 % of the unregistered, 52 % of the
    // NCC gap closed, every det J positive (the least 0.91), endpoint error
    // 0.42 to 0.31 voxel; the floors leave a 10 % margin.
    const auto q = Quality(w);
    EXPECT_LE(q.at("mse_after"), 0.56 * q.at("mse_before"));
    const double nccBefore = q.at("ncc_before");
    // The floor is a share of the gap to a perfect 1: from 0.80 before, at least 0.80 + 0.47 *
    // 0.20 = 0.894 is needed.
    EXPECT_GE(q.at("ncc_after"), nccBefore + 0.47 * (1 - nccBefore));
    EXPECT_GE(q.at("detj_positive_share"), 0.999);
    EXPECT_LE(q.at("endpoint_error"), 0.34);
  }

  // A directory of its own keeps the files of the 16-thread run for the comparison byte by byte.
  const WorkDir single(DefaultParams());
  const testproc::Result r1 = Dispdomain(single, kStandardArgs, "1");
  ASSERT_EQ(r1.status, 0) << r1.err;
  EXPECT_EQ(Files(single / "out"), names);
  for (const std::string& name : names)
    EXPECT_TRUE(testproc::read_file(w / ("out/" + name)) ==
                testproc::read_file(single / ("out/" + name)))
        << name << " differs between 16 threads and 1";
}

// A stop in the first iteration of every level still leaves the side fields
// the next level opens; the result is built from zero fields.
TEST(dispdomain_e2e, StopAtEveryLevel) {
  // With this value each level is expected to leave its loop at i=0, hence three jump-out lines
  // and no i=1 below.
  Params params = DefaultParams();
  params["MAX_DEFORM_MAG"] = "1000";
  const WorkDir w(params);
  const testproc::Result r = Dispdomain(w, kStandardArgs);
  ASSERT_EQ(r.status, 0) << r.err << Tail(r.out);
  EXPECT_EQ(Count(r.out, "##########Jump out of the loop##########################\n"), 3u);
  EXPECT_EQ(Count(r.out, " i=1:"), 0u);
  const std::vector<float> warp = Floats(w / "out/warp.img");
  // Checked before the loop, which would pass on an empty file without looking at a value.
  ASSERT_EQ(warp.size(), 3 * LevelVoxels(2));
  for (float v : warp) ASSERT_EQ(v, 0.0f);
  // The files are named after the last planned iteration of level 1, 7 for 8,8,4, although the
  // loop stopped at 0.
  const std::string last = std::to_string(Iterations(kIterations)[1] - 1);
  EXPECT_TRUE(testproc::exists(w / ("out/TemplateVelocity-" + last + ".img")));
  EXPECT_TRUE(testproc::exists(w / ("out/SubjectVelocity-" + last + ".img")));
}

TEST(dispdomain_e2e, DiceLogOverTheThreeLevels) {
  const WorkDir w(WithLabels(DefaultParams()));
  const testproc::Result r = Dispdomain(w, kStandardArgs);
  ASSERT_EQ(r.status, 0) << r.err << Tail(r.out);
  const std::vector<unsigned char> bytes = testproc::read_file(w / "out/S.img-dice.txt");
  std::vector<std::string> lines;
  {
    std::string line;
    // A line counts only once its newline is read; an unfinished last line would be missing from
    // the total below.
    for (unsigned char c : bytes)
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += static_cast<char>(c);
      }
  }
  const std::vector<int> n = Iterations(kIterations);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(n[0] + n[1] + n[2]));
  // The first log line of each level: 0, 8 and 16 for 8,8,4. The iteration number in the log
  // starts again at 0 there.
  for (int first : {0, n[0], n[0] + n[1]}) {
    // rfind with position 0 tests the beginning of the line only.
    EXPECT_EQ(lines[first].rfind("0: ", 0), 0u) << lines[first];
    EXPECT_NE(lines[first].find("  Interpolation"), std::string::npos) << lines[first];
  }
  EXPECT_EQ(Count(r.out, "target ratio = "), lines.size());
}

// Post-processing replaces the result pair by the composed fields; without
// post-iterations those equal the plain run's pair.
TEST(dispdomain_e2e, PostProcessingRefinesTheComposedFields) {
  const WorkDir plain(DefaultParams());
  ASSERT_EQ(Dispdomain(plain, kStandardArgs).status, 0);
  Params params = DefaultParams();
  // Switched on but with zero iterations, this isolates the composing of the fields: its result
  // has to match the plain run byte for byte.
  params["NeedPostProcessing"] = "true";
  params["PostIteration"] = "0";
  const WorkDir none(params);
  const testproc::Result r0 = Dispdomain(none, kStandardArgs);
  ASSERT_EQ(r0.status, 0) << r0.err << Tail(r0.out);
  EXPECT_EQ(Count(r0.out, "PostIteration="), 0u);
  for (const char* name : {"out/warp.img", "out/warp_inverse.img"})
    EXPECT_TRUE(testproc::read_file(plain / name) == testproc::read_file(none / name)) << name;

  // With labels the post-iterations log their Dice ratios too.
  const int post = kSmall ? 1 : 2;
  params["PostIteration"] = std::to_string(post);
  const WorkDir refined(WithLabels(params));
  const testproc::Result r = Dispdomain(refined, kStandardArgs);
  ASSERT_EQ(r.status, 0) << r.err << Tail(r.out);
  for (int j = 1; j <= post; ++j)
    Position(r.out, "PostIteration=" + std::to_string(j) + "  SMR_THR=0.500000\n");
  const std::vector<int> n = Iterations(kIterations);
  // One ratio line per iteration of the levels plus one per post-iteration: 20 + 2 = 22 in the
  // full run.
  EXPECT_EQ(Count(r.out, "target ratio = "), static_cast<std::size_t>(n[0] + n[1] + n[2] + post));
  for (const char* name : {"out/warp.img", "out/warp_inverse.img"}) {
    const std::vector<float> field = Floats(refined / name);
    ASSERT_EQ(field.size(), 3 * LevelVoxels(2)) << name;
    for (float v : field) ASSERT_TRUE(std::isfinite(v)) << name;
    // Without this, post-iterations that changed nothing would pass, since unchanged fields are
    // finite and of the right size too.
    EXPECT_FALSE(testproc::read_file(refined / name) == testproc::read_file(none / name)) << name;
  }
}

// One failing run: the changes are laid over the default parameters, and message is a part of the
// expected error output, not all of it.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  Params changes;
  const char* removed;  // a file of the working directory, or null
  const char* message;
};

// GoogleTest finds this through the namespace of ErrorCase, so it has to stay beside the type;
// otherwise a failure would show the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class dispdomain_e2e_errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(dispdomain_e2e_errors, OneLineAndStatusOne) {
  const ErrorCase& c = GetParam();
  Params params = DefaultParams();
  for (const auto& [key, value] : c.changes) params[key] = value;
  const WorkDir w(params);
  // Removed after the directory has been set up and before the program starts, so the run meets a
  // missing input.
  if (c.removed != nullptr) fs::remove(w / c.removed);
  const testproc::Result r = Dispdomain(w, c.args);
  EXPECT_EQ(r.status, 1) << Tail(r.out);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // The refusal has to come before the first result is written.
  EXPECT_TRUE(Files(w / "out").empty());
}

// The lambda turns ErrorCase::name into the test name, so each name must be unique and free of
// spaces and punctuation. In ShortResultName, w.i has three characters, one below the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, dispdomain_e2e_errors,
    ::testing::Values(
        ErrorCase{"NoInnerLoop",
                  {"T.img", "S.img", "warp.img", "p.txt", "-D", "out/"},
                  {{"InnerLoopNum", "0"}},
                  nullptr,
                  "\nError: InnerLoopNum = 0 is not usable for a run"},
        ErrorCase{"ShortResultName",
                  {"T.img", "S.img", "w.i", "p.txt", "-D", "out/"},
                  {},
                  nullptr,
                  "\nError: DeformationField_File 'w.i' must have at least 4 characters.\n"},
        ErrorCase{"MissingTemplate",
                  {"T.img", "S.img", "warp.img", "p.txt", "-D", "out/"},
                  {},
                  "T.img",
                  "T.img: No such file or directory"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
