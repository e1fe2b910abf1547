// pairmatch end to end: runs of the program on a synthetic head pair in a
// fresh working directory, checking its console lines, the files it leaves
// and, through regquality, how well it registers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "EngineRunFixture.h"
#include "FieldRegularisation.h"
#include "ParamFileSupport.h"
#include "StaleLockRuns.h"
#include "StalledFileSystem.h"
#include "TestProcess.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using enginerun::kGrid;
using enginerun::kSmall;
using enginerun::Count;
using enginerun::Files;
using enginerun::Iterations;
using enginerun::MakePair;
using enginerun::Pair;
using enginerun::Position;
using enginerun::Put;
using enginerun::Quality;
using enginerun::SamplePair;
using enginerun::WorkDir;
const char* const kIterations = kSmall ? "2,2,1" : "10,10,5";

using paramfile::Params;

Params DefaultParams() { return enginerun::DefaultParams(kIterations); }

// The defaults on a grid of the test's own.
Params GridParams(const phantom::Grid& grid) {
  Params params = DefaultParams();
  params["Image_X_Size"] = std::to_string(grid.rows);
  params["Image_Y_Size"] = std::to_string(grid.columns);
  params["Image_Z_Size"] = std::to_string(grid.planes);
  return params;
}

testproc::Result Pairmatch(const WorkDir& w, std::vector<std::string> args,
                           const std::string& threads = "4",
                           std::vector<std::string> env = {}) {
  args.insert(args.begin(), PROG_PATH);
  env.push_back("TARVEX_SEED=1");
  env.push_back("OMP_NUM_THREADS=" + threads);
  return testproc::run(args, w.dir.path(), env);
}

const std::vector<std::string> kStandardArgs = {"T.img", "S.img", "warp.img",
                                                "p.txt", "-D",    "out/"};

// The files a run without temporary results leaves in out/, with their
// sizes: each level's last index, the finest level that wrote it winning.
std::map<std::string, std::uintmax_t> ExpectedResultFiles(const std::vector<int>& iterations) {
  std::map<std::string, std::uintmax_t> files;
  for (int level = 0; level < 3; ++level) {
    const int f = 4 >> level;
    const std::uintmax_t bytes =
        12ull * (kGrid.rows / f) * (kGrid.columns / f) * (kGrid.planes / f);
    const std::string index = std::to_string(iterations[level] - 1);
    for (const char* stem : {"WholeVelocity-", "Forward-", "Backward-"})
      files[stem + index + ".img"] = bytes;
    files["warp.img"] = bytes;
    files["warp_inverse.img"] = bytes;
  }
  return files;
}

TEST(pairmatch_e2e, ThreeLevelsResultPairQualityAndSameFilesAtAnyThreadCount) {
  const WorkDir w(DefaultParams());
  const testproc::Result r = Pairmatch(w, kStandardArgs, "16");
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);

  const std::string& out = r.out;
  Position(out, "#############Print Parameters ####################################\n");
  const std::size_t l1 = Position(out, "##################Processing 1 Level ####");
  const std::size_t l2 = Position(out, "##################Processing 2 Level ####");
  const std::size_t l3 = Position(out, "##################Processing 3 Level ####");
  EXPECT_LT(l1, l2);
  EXPECT_LT(l2, l3);
  Position(out, "image_x_size=" + std::to_string(kGrid.rows / 4) +
                    "\n image_y_size=" + std::to_string(kGrid.columns / 4) +
                    " z_size=" + std::to_string(kGrid.planes / 4) + "\n");
  EXPECT_LT(Position(out, "scale=2\n"), l2);
  EXPECT_GT(Position(out, "scale=3\n"), l2);
  EXPECT_GT(Position(out, "scale=5\n"), l3);
  EXPECT_EQ(Count(out, "Kernal smoothing sigma is 3.000000 2.000000 \n"), 3u);
  Position(out, "\n*****LOW RESOLUTION  i=0:   resolution=12  ratio_iteration=0.000000******\n");
  Position(out, "\n*****MID RESOLUTION  i=0:   resolution=10");
  Position(out, "\n*****HIGH RESOLUTION  i=0:   resolution=8  ratio_iteration=0.000000*****\n");
  const std::size_t s4 = Position(out, "Deformation step on scale 4 has been finished!\n");
  const std::size_t s2 = Position(out, "Deformation step on scale 2 has been finished!\n");
  const std::size_t s1 = Position(out, "Deformation step on scale 1 has been finished!\n");
  EXPECT_LT(s4, l2);
  EXPECT_LT(s2, l3);
  EXPECT_LT(l3, s1);
  EXPECT_EQ(Count(out, "Work took "), 1u);
  EXPECT_NE(out.find(" min. time.\n", out.find("Work took ")), std::string::npos);
  const std::string last = "\nSuccessfully complete the TARVEX algorithm for registration. \n";
  EXPECT_TRUE(out.size() >= last.size() &&
              out.compare(out.size() - last.size(), last.size(), last) == 0)
      << out.substr(out.size() > 300 ? out.size() - 300 : 0);

  const auto expected = ExpectedResultFiles(Iterations(kIterations));
  std::set<std::string> expectedNames;
  for (const auto& [name, bytes] : expected) {
    expectedNames.insert(name);
    EXPECT_EQ(fs::file_size(w / ("out/" + name)), bytes) << name;
  }
  EXPECT_EQ(Files(w / "out"), expectedNames);
  for (const std::string& name : Files(w.dir.path()))
    EXPECT_NE(name.rfind("MdlImg", 0), 0u) << name;

  const auto q = Quality(w);
  if (!kSmall) {
    // Measured on this pair: 67 % of the NCC gap closed, MSE to 36 %, every
    // det J positive, |forward o backward| 0.0014 voxel, endpoint error 0.42
    // to 0.175 voxel; the floors leave a 10 % margin.
    const double nccBefore = q.at("ncc_before");
    EXPECT_GE(q.at("ncc_after"), nccBefore + 0.60 * (1 - nccBefore));
    EXPECT_LE(q.at("mse_after"), 0.39 * q.at("mse_before"));
    EXPECT_GE(q.at("detj_positive_share"), 0.999);
    EXPECT_LT(q.at("inverse_consistency"), 0.0016);
    EXPECT_LE(q.at("endpoint_error"), 0.19);
  }

  // The same run on one thread, traced against the known field, writes the
  // same bytes; the trace follows every level, iteration and side, and its
  // last backward error is regquality's endpoint error.
  const WorkDir single(DefaultParams());
  const testproc::Result r1 = Pairmatch(single, kStandardArgs, "1",
                                        {"VQX_ENGINE_TRACE=1", "VQX_ENGINE_TRACE_KNOWN=known.img"});
  ASSERT_EQ(r1.status, 0) << r1.err;
  EXPECT_EQ(Files(single / "out"), expectedNames);
  for (const std::string& name : expectedNames)
    EXPECT_TRUE(testproc::read_file(w / ("out/" + name)) ==
                testproc::read_file(single / ("out/" + name)))
        << name << " differs between 16 threads and 1";
  const std::vector<int> n = Iterations(kIterations);
  const std::size_t iterations = n[0] + n[1] + n[2];
  for (const char* line : {" T search n=", " S search n=", " T spread ", " S outliers ",
                           " T affine ", " S smooth ", " T update ", " level combine ",
                           " level smooth ", " level exp "})
    EXPECT_EQ(Count(r1.err, line), iterations) << line;
  EXPECT_EQ(Count(r1.err, " level open "), 3u);
  const std::string lastLine = "trace L2 i" + std::to_string(n[2] - 1) + " level exp ";
  const std::size_t at = r1.err.find(lastLine);
  ASSERT_NE(at, std::string::npos) << r1.err.substr(0, 2000);
  const std::size_t error = r1.err.find("bwd_err=", at);
  ASSERT_NE(error, std::string::npos);
  EXPECT_NEAR(std::stod(r1.err.substr(error + 8)), q.at("endpoint_error"), 1e-4);
  EXPECT_EQ(Count(r.err, "trace "), 0u) << "the trace is off unless asked for";
}

// Pairs whose field is known, registered at the test's iteration counts:
// the endpoint error floors are the measured values less a 10 % margin.
// Before the searches designated the voxels that matched and compared the
// 5 x 5 x 5 patches about their own moments, the one-voxel pair ended worse
// than unregistered (0.126 to 0.167) and the four-voxel pair at 0.51.
TEST(pairmatch_e2e, KnownFieldsAreRecovered) {
  if (kSmall) GTEST_SKIP() << "quality is measured in the release build";
  const phantom::Grid grid(64, 64, 40);
  struct Case {
    float largest;
    uint32_t seed;
    double floor;  // endpoint error, voxels
  };
  for (const Case& c : {Case{4.0f, 1, 0.33}, Case{1.0f, 3, 0.106}}) {
    const auto pair =
        MakePair(grid, {phantom::Noise::gaussian, 2.0f, c.seed}, c.largest, c.seed + 1);
    const WorkDir w(GridParams(grid), *pair);
    const testproc::Result r = Pairmatch(w, kStandardArgs);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto q = Quality(w, grid);
    EXPECT_LE(q.at("endpoint_error"), c.floor) << "largest " << c.largest;
    EXPECT_LT(q.at("endpoint_error"), q.at("endpoint_error_before")) << "largest " << c.largest;
    EXPECT_GT(q.at("ncc_after"), q.at("ncc_before")) << "largest " << c.largest;
    EXPECT_GE(q.at("detj_positive_share"), 0.999) << "largest " << c.largest;
  }
}

// The widest search range the weight table holds, on a volume long enough
// to allow it: the run ends, and no weight is computed outside the table.
TEST(pairmatch_e2e, WidestSearchRangeOfTheWeightTable) {
  const phantom::Grid grid(100, 8, 8);
  const auto pair = MakePair(grid, {phantom::Noise::gaussian, 2.0f, 5}, 1.0f, 6);
  Params params = GridParams(grid);
  params["iter_S"] = "1,1,1";
  params["search_resolution_S"] = "97,97,97";
  const WorkDir w(params, *pair);
  const testproc::Result r = Pairmatch(w, kStandardArgs);
  ASSERT_EQ(r.status, 0) << r.err;
  Position(r.out, "resolution=97");
  EXPECT_EQ(Count(r.out, "Watch here"), 0u);
}

// A quick run that skips the finest level: the level takes over the field of
// the level before and writes it as the result pair at full size. The
// parameter file comes as another editor saves it, with a note after the
// counts longer than the 2046 characters a setting may hold (the bound is
// the setting's, not its comment's).
TEST(pairmatch_e2e, NoIterationAtTheFinestLevel) {
  Params params = DefaultParams();
  params["iter_S"] = "3,3,0 ; " + std::string(3000, 'c');
  const WorkDir w(params);
  paramfile::WriteAsEditedElsewhere(w / "p.txt", params);
  const testproc::Result r = Pairmatch(w, kStandardArgs);
  ASSERT_EQ(r.status, 0) << r.err;
  Position(r.out, "iter = 3,3,0\n");
  const std::size_t l3 = Position(r.out, "##################Processing 3 Level ####");
  Position(r.out.substr(l3), "Opening deformation field from last resolution...\n");
  EXPECT_EQ(Count(r.out, "HIGH RESOLUTION"), 0u);
  EXPECT_GT(Position(r.out, "Deformation step on scale 1 has been finished!\n"), l3);

  const std::uintmax_t middle =
      12ull * (kGrid.rows / 2) * (kGrid.columns / 2) * (kGrid.planes / 2);
  const std::map<std::string, std::uintmax_t> expected = {
      {"WholeVelocity-2.img", middle}, {"Forward-2.img", middle},
      {"Backward-2.img", middle},      {"warp.img", 12ull * kGrid.count()},
      {"warp_inverse.img", 12ull * kGrid.count()}};
  std::set<std::string> names;
  for (const auto& [name, bytes] : expected) {
    names.insert(name);
    EXPECT_EQ(fs::file_size(w / ("out/" + name)), bytes) << name;
  }
  EXPECT_EQ(Files(w / "out"), names);
  const auto q = Quality(w);
  EXPECT_GE(q.at("detj_positive_share"), 0.999);
  EXPECT_LT(q.at("endpoint_error"), q.at("endpoint_error_before"));
}

// The mean displacement length of a result field over the voxels where the
// template is above 0.
double MeanLengthInTheHead(const std::string& path, const std::vector<unsigned char>& templ) {
  const std::vector<unsigned char> bytes = testproc::read_file(path);
  EXPECT_EQ(bytes.size(), templ.size() * sizeof(Fvector3d)) << path;
  if (bytes.size() != templ.size() * sizeof(Fvector3d)) return 1e9;
  std::vector<Fvector3d> field(templ.size());
  std::memcpy(field.data(), bytes.data(), bytes.size());
  double sum = 0;
  std::size_t voxels = 0;
  for (std::size_t i = 0; i < templ.size(); ++i)
    if (templ[i] > 0) {
      sum += Fvector3dmag(field[i]);
      ++voxels;
    }
  return voxels > 0 ? sum / static_cast<double>(voxels) : 0.0;
}

// A head and the same head plus 1 everywhere (so that no voxel is 0) show
// the same anatomy: both result fields stay near zero in the head. Before
// the object was taken above each volume's lowest value and equal scores
// went to the nearest candidate, this pair (the README's phantom and
// iterations) moved by 0.63 voxel on average, about (0.59, 0.15, 0.08).
TEST(pairmatch_e2e, AConstantAddedToTheSubjectMovesNothing) {
  const phantom::Grid grid(56, 48, 40);
  Pair pair;
  pair.templ = phantom::to_bytes(phantom::head(grid, {}));
  pair.subject = pair.templ;
  for (unsigned char& v : pair.subject) v = static_cast<unsigned char>(std::min(255, v + 1));
  pair.field.assign(pair.templ.size(), Fvector3d{0.0f, 0.0f, 0.0f});
  ASSERT_EQ(std::count(pair.subject.begin(), pair.subject.end(), 0), 0);
  Params params = enginerun::DefaultParams("6,4,2");
  params["Image_X_Size"] = std::to_string(grid.rows);
  params["Image_Y_Size"] = std::to_string(grid.columns);
  params["Image_Z_Size"] = std::to_string(grid.planes);
  const WorkDir w(params, pair);
  const testproc::Result r = Pairmatch(w, kStandardArgs);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* result : {"out/warp.img", "out/warp_inverse.img"})
    EXPECT_LT(MeanLengthInTheHead(w / result, pair.templ), 0.1) << result;
}

TEST(pairmatch_e2e, TemporaryResultsOfEveryIteration) {
  Params params = DefaultParams();
  params["OutputTemporayResults"] = "true";
  const WorkDir w(params);
  const testproc::Result r = Pairmatch(w, kStandardArgs);
  ASSERT_EQ(r.status, 0) << r.err;

  const std::vector<int> n = Iterations(kIterations);
  std::set<std::string> expected = {"warp.img", "warp_inverse.img", "WholeVelocity-Init.img"};
  for (int level = 0; level < 3; ++level)
    for (int i = 0; i < n[level]; ++i) {
      for (const char* stem : {"WholeVelocity-", "Forward-", "Backward-"})
        expected.insert(stem + std::to_string(i) + ".img");
      if (static_cast<float>(i) / static_cast<float>(n[level]) > 0.5f)
        for (const char* stem : {"Template-KP-", "Subject-KP-"})
          expected.insert(stem + std::to_string(i + 1) + ".img");
    }
  EXPECT_EQ(Files(w / "out"), expected);

  int model = 0, object = 0;
  for (const std::string& name : Files(w.dir.path())) {
    model += name.rfind("MdlImg_", 0) == 0;
    object += name.rfind("ObjImg_", 0) == 0;
  }
  EXPECT_EQ(model, 5);
  EXPECT_EQ(object, 5);
}

TEST(pairmatch_e2e, DrivingVoxelsReselectedInTheSecondHalfOfALevel) {
  Params params = DefaultParams();
  params["iter_S"] = "50,1,1";
  const WorkDir w(params);
  const testproc::Result r = Pairmatch(w, kStandardArgs);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  const std::string levelTwo = "##################Processing 2 Level";
  const std::string levelZero = out.substr(0, out.find(levelTwo));
  const std::string reselected = " key points selected in the warped template image\n";
  EXPECT_EQ(Count(levelZero, reselected), 24u);
  // i = 26 is the first iteration past the middle; it adds no random voxels.
  const std::size_t first = levelZero.find(reselected);
  ASSERT_GT(first, levelZero.find("i=26:"));
  EXPECT_LT(levelZero.find("i=25:"), levelZero.find(reselected));
  const std::string start = " key points selected in the template image\n";
  const std::size_t startAt = levelZero.find(start);
  ASSERT_NE(startAt, std::string::npos);
  const auto countBefore = [&](std::size_t at) {
    const std::size_t line = levelZero.rfind('\n', at) + 1;
    return levelZero.substr(line, at - line);
  };
  EXPECT_EQ(countBefore(first), countBefore(startAt));
}

TEST(pairmatch_e2e, DiceLogOverTheThreeLevels) {
  Params params = DefaultParams();
  params["LabelImageInput"] = "true";
  params["TargetLabelImage"] = "Tlab.img";
  params["SourceLabelImage"] = "Slab.img";
  const WorkDir w(params);
  const testproc::Result r = Pairmatch(w, kStandardArgs);
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<std::string> lines;
  {
    const std::vector<unsigned char> log = testproc::read_file(w / "out/S.img-dice.txt");
    std::stringstream in(std::string(log.begin(), log.end()));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  const std::vector<int> n = Iterations(kIterations);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(n[0] + n[1] + n[2]));
  for (std::size_t first : {std::size_t{0}, std::size_t(n[0]), std::size_t(n[0] + n[1])}) {
    EXPECT_EQ(lines[first].rfind("0: ", 0), 0u) << lines[first];
    EXPECT_NE(lines[first].find("  Interpolation"), std::string::npos) << lines[first];
  }
  EXPECT_EQ(Count(r.out, "target ratio = "), lines.size());

  const Pair& p = SamplePair();
  mvcd::Volume<unsigned char> a(kGrid.rows, kGrid.columns, kGrid.planes),
      b(kGrid.rows, kGrid.columns, kGrid.planes);
  for (int z = 0; z < kGrid.planes; ++z)
    for (int x = 0; x < kGrid.rows; ++x)
      for (int y = 0; y < kGrid.columns; ++y) {
        a.v[z][x][y] = p.templateLabels[kGrid.index(z, x, y)];
        b.v[z][x][y] = p.subjectLabels[kGrid.index(z, x, y)];
      }
  const float unregistered = AveragedDiceRatio(a.v, b.v, kGrid.rows, kGrid.columns, kGrid.planes);
  const std::string& last = lines.back();
  const float registered = std::stof(last.substr(last.find(": ") + 2));
  // Measured on this pair: 0.62 unregistered, 0.88 after the finest level.
  if (!kSmall) {
    EXPECT_GE(registered, unregistered + 0.2f);
  }
}

TEST(pairmatch_e2e, DiceLogDirectoryMissingIsRefusedBeforeLevelZero) {
  Params params = DefaultParams();
  params["LabelImageInput"] = "true";
  params["TargetLabelImage"] = "Tlab.img";
  params["SourceLabelImage"] = "Slab.img";
  const WorkDir w(params);
  fs::create_directory(w / "sub");
  fs::copy_file(w / "S.img", w / "sub/S.img");
  const testproc::Result r =
      Pairmatch(w, {"T.img", "sub/S.img", "warp.img", "p.txt", "-D", "out/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nError: cannot write the Dice log out/sub/S.img-dice.txt: its directory "
                       "does not exist.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Processing 1 Level"), std::string::npos);
  EXPECT_TRUE(Files(w / "out").empty());
}

// Idle threads block unless the user chose how they wait: the program
// restarts itself once with the passive policy, which the runtime shows
// (OMP_DISPLAY_ENV) at each start. Its usage error is unchanged.
TEST(pairmatch_e2e, IdleThreadsBlockUnlessTheUserChoseHowTheyWait) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) {
    GTEST_SKIP() << "the test's own environment chooses a wait policy";
  }
  const testproc::Result plain = testproc::run({PROG_PATH});
  struct Case {
    std::vector<std::string> env;
    int starts;
    const char* spinCount;
  };
  const Case cases[] = {{{}, 2, "'0'"},
                        {{"OMP_WAIT_POLICY=active"}, 1, nullptr},
                        {{"GOMP_SPINCOUNT=1234"}, 1, "'1234'"}};
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("OMP_DISPLAY_ENV=verbose");
    const testproc::Result r = testproc::run({PROG_PATH}, "", env);
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(r.out, plain.out);
    int starts = 0;
    for (std::size_t at = r.err.find("OPENMP DISPLAY ENVIRONMENT BEGIN"); at != std::string::npos;
         at = r.err.find("OPENMP DISPLAY ENVIRONMENT BEGIN", at + 1))
      ++starts;
    EXPECT_EQ(starts, c.starts) << r.err;
    const std::size_t spin = r.err.rfind("GOMP_SPINCOUNT = ");
    ASSERT_NE(spin, std::string::npos) << r.err;
    if (c.spinCount != nullptr) {
      EXPECT_EQ(r.err.substr(spin + 17, r.err.find('\n', spin) - spin - 17), c.spinCount);
    }
    EXPECT_NE(r.err.find(plain.err), std::string::npos) << r.err;
  }
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  Params changes;
  std::vector<std::string> removed;
  const char* message;
  bool beforeLevelZero;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class pairmatch_e2e_errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(pairmatch_e2e_errors, OneLineAndStatusOne) {
  const ErrorCase& c = GetParam();
  Params params = DefaultParams();
  for (const auto& [key, value] : c.changes) params[key] = value;
  for (const std::string& key : c.removed) params.erase(key);
  const WorkDir w(params);
  fs::remove(w / "missing.img");
  {
    // S.img one byte short for the short-file case.
    const auto bytes = testproc::read_file(w / "S.img");
    testproc::write_file(w / "Sshort.img", bytes.data(), bytes.size() - 1);
  }
  const testproc::Result r = Pairmatch(w, c.args);
  EXPECT_EQ(r.status, 1) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  if (c.beforeLevelZero) {
    EXPECT_EQ(r.out.find("Processing 1 Level"), std::string::npos);
  }
  EXPECT_TRUE(Files(w / "out").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, pairmatch_e2e_errors,
    ::testing::Values(
        ErrorCase{"MissingTemplate",
                  {"missing.img", "S.img", "warp.img", "p.txt", "-D", "out/"},
                  {},
                  {},
                  "missing.img: No such file or directory",
                  true},
        ErrorCase{"ShortSubject",
                  {"T.img", "Sshort.img", "warp.img", "p.txt", "-D", "out/"},
                  {},
                  {},
                  "Sshort.img: file too short: expected ",
                  true},
        ErrorCase{"MissingParameterFile",
                  {"T.img", "S.img", "warp.img", "q.txt", "-D", "out/"},
                  {},
                  {},
                  "\nError: Could not find file q.txt",
                  true},
        ErrorCase{"UnknownOption",
                  {"T.img", "S.img", "warp.img", "p.txt", "-X", "3"},
                  {},
                  {},
                  "\nError: unknown option [-X].\n",
                  true},
        // An empty name (an unset shell variable) used to surface as ": No
        // such file or directory", naming nothing.
        ErrorCase{"EmptyTemplateName",
                  {"", "S.img", "warp.img", "p.txt", "-D", "out/"},
                  {},
                  {},
                  "\nError: Template_File (argument 1) is empty: it must name the template "
                  "volume.\n",
                  true},
        ErrorCase{"EmptyParameterFileName",
                  {"T.img", "S.img", "warp.img", "", "-D", "out/"},
                  {},
                  {},
                  "\nError: Param_File (argument 4) is empty: it must name the engine parameter "
                  "file.\n",
                  true},
        ErrorCase{"EmptyLabelKey",
                  kStandardArgs,
                  {{"LabelImageInput", "true"}, {"SourceLabelImage", "S.img"}},
                  {"TargetLabelImage"},
                  "\nError: TargetLabelImage is empty: with LabelImageInput the engine parameter "
                  "file must name a label volume there.\n",
                  true},
        ErrorCase{"NoIterations",
                  {"T.img", "S.img", "warp.img", "p.txt", "-D", "out/"},
                  {},
                  {"iter_S"},
                  "iter_S",
                  true},
        ErrorCase{"ZeroKernelWidth",
                  {"T.img", "S.img", "warp.img", "p.txt", "-D", "out/"},
                  {{"KernelWidth_S", "0,2"}},
                  {},
                  "KernelWidth_S",
                  true},
        ErrorCase{"ShortResultName",
                  {"T.img", "S.img", "w.i", "p.txt", "-D", "out/"},
                  {},
                  {},
                  "\nError: DeformationField_File 'w.i' must have at least 4 characters.\n",
                  true},
        ErrorCase{"MissingOutputDirectory",
                  {"T.img", "S.img", "warp.img", "p.txt", "-D", "nosuchdir/"},
                  {},
                  {},
                  "\nError: cannot write nosuchdir/warp.img: its directory does not exist.\n",
                  true},
        // Values that would make NaN fields, abort, overflow a count or run
        // without end, each refused by name before level 0.
        ErrorCase{"NaNSmoothFactor", kStandardArgs, {{"smoothFactor", "nan"}}, {},
                  "\nError: smoothFactor = nan is not usable for a run: a setting must be a "
                  "finite number.\n",
                  true},
        ErrorCase{"NaNDeformRate", kStandardArgs, {{"Deform_RATE_S", "0.05,nan,0.05"}}, {},
                  "\nError: Deform_RATE_S[1] = nan is not usable", true},
        ErrorCase{"NaNConfidence", kStandardArgs, {{"ConfidenceOnLastDeformation", "nan"}}, {},
                  "\nError: ConfidenceOnLastDeformation = nan is not usable", true},
        ErrorCase{"NaNUpdateRatio", kStandardArgs, {{"DeformUpdateRatio_S", "nan,1,1"}}, {},
                  "\nError: DeformUpdateRatio_S[0] = nan is not usable", true},
        ErrorCase{"NaNPointSimilarity", kStandardArgs, {{"PointSimilarity_S", "0.5,0.5,nan"}},
                  {}, "\nError: PointSimilarity_S[2] = nan is not usable", true},
        ErrorCase{"InfiniteKernelWidth", kStandardArgs, {{"KernelWidth_S", "inf,2"}}, {},
                  "\nError: KernelWidth_S[0] = inf is not usable for a run: a setting must be a "
                  "finite number.\n",
                  true},
        ErrorCase{"InfiniteFieldSigma", kStandardArgs, {{"DfmSmthCoeff", "inf"}}, {},
                  "\nError: DfmSmthCoeff = inf is not usable", true},
        ErrorCase{"KernelWiderThanTheVolume", kStandardArgs, {{"DfmSmthCoeff", "1e30"}}, {},
                  "\nError: DfmSmthCoeff = 1e+30 is not usable for a run: its smoothing kernel "
                  "(3 sigma on either side) would reach past the whole volume.\n",
                  true},
        ErrorCase{"SearchBeyondTheVolume", kStandardArgs,
                  {{"search_resolution_S", "100000,100000,100000"}}, {},
                  "\nError: search_resolution_S[0] = 100000 is not usable for a run: it reaches "
                  "beyond the largest axis of the volume.\n",
                  true},
        ErrorCase{"TinyVoxelSize", kStandardArgs, {{"voxel_size_S", "1e-30,1,1.5"}}, {},
                  "\nError: voxel_size_S[0] = 1e-30 is not usable for a run: the neighbourhoods "
                  "of radius 6 would reach beyond the largest axis of the volume.\n",
                  true},
        ErrorCase{"FeatureScaleBeyondTheVolume", kStandardArgs, {{"FeatureScale_S", "2,3,100"}},
                  {}, "\nError: FeatureScale_S[2] = 100 is not usable", true},
        ErrorCase{"UncountableVolume", kStandardArgs,
                  {{"Image_X_Size", "100000"}, {"Image_Y_Size", "100000"}}, {},
                  "\nError: Image_X_Size x Image_Y_Size x Image_Z_Size = 100000 x 100000 x ",
                  true},
        // A declared size the inputs do not hold is refused before any
        // volume of that size is allocated.
        ErrorCase{"InputsSmallerThanTheDeclaredSize", kStandardArgs,
                  {{"Image_X_Size", "100000"}}, {}, "T.img: file too short: expected ", true}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Hostile input that used to cost the user a file, abort the run, end it
// with NaN or runaway fields reported as success, crash the runtime, or let
// two runs into one directory at once: one line naming what is wrong, status
// 1, every input as it was, and nothing left that looks like the run's result.
struct HostileCase {
  const char* name;
  std::vector<std::string> args;
  Params changes;
  const char* message;
  // Refused before any level runs: nothing in out/ changes.
  bool beforeLevelZero = true;
  // Made in the working directory before the run; what it returns is held
  // through the run.
  std::function<std::shared_ptr<void>(const WorkDir&)> setup = nullptr;
  const char* threads = "4";
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class pairmatch_e2e_hostile : public ::testing::TestWithParam<HostileCase> {};

// The lock a run into out/ holds, as another run would hold it.
std::shared_ptr<void> HoldOutputDirectory(const WorkDir& w) {
  const int fd = open((w / "out/.tarvex.lock").c_str(), O_RDWR | O_CREAT, 0666);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  return std::shared_ptr<void>(nullptr, [fd](void*) { close(fd); });
}

TEST_P(pairmatch_e2e_hostile, OneLineStatusOneAndNothingLost) {
  const HostileCase& c = GetParam();
  Params params = DefaultParams();
  params["iter_S"] = "3,3,2";
  params["TargetLabelImage"] = "Tlab.img";
  params["SourceLabelImage"] = "Slab.img";
  for (const auto& [key, value] : c.changes) params[key] = value;
  const WorkDir w(params);
  std::shared_ptr<void> held;
  if (c.setup) held = c.setup(w);
  const std::vector<std::string> inputs = {"T.img", "S.img", "Tlab.img", "Slab.img", "p.txt"};
  const auto inputsBefore = testproc::digests(w.dir.path(), inputs);
  const std::set<std::string> outBefore = Files(w / "out");

  const testproc::Result r = Pairmatch(w, c.args, c.threads);
  EXPECT_EQ(r.status, 1) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(testproc::digests(w.dir.path(), inputs), inputsBefore);
  const std::set<std::string> outAfter = Files(w / "out");
  if (c.beforeLevelZero) {
    EXPECT_EQ(r.out.find("Processing 1 Level"), std::string::npos);
    EXPECT_EQ(outAfter, outBefore);
  }
  for (const char* result : {"warp.img", "warp_inverse.img"}) EXPECT_EQ(outAfter.count(result), 0u);
  EXPECT_EQ(outAfter.count(".tarvex.lock"), outBefore.count(".tarvex.lock"));
}

const HostileCase kHostileCases[] = {
    // The result pair or a level file naming an input, by any path.
    {"ResultIsTheTemplate",
     {"T.img", "S.img", "../T.img", "p.txt", "-D", "out/"},
     {},
     "\nError: DeformationField_File 'out/../T.img' is the same file as Template_File 'T.img', "
     "which the run reads: the run would overwrite it.\n"},
    {"ResultIsALinkToTheSubject",
     {"T.img", "S.img", "link.img", "p.txt"},
     {},
     "DeformationField_File './link.img' is the same file as Subject_File 'S.img'",
     true,
     [](const WorkDir& w) {
       fs::create_symlink("S.img", w / "link.img");
       return std::shared_ptr<void>();
     }},
    {"InverseIsTheSubject",
     {"T.img", "x_inverse.img", "x.img", "p.txt", "-D", "./"},
     {},
     "the inverse result './x_inverse.img' is the same file as Subject_File 'x_inverse.img'",
     true,
     [](const WorkDir& w) {
       fs::copy_file(w / "S.img", w / "x_inverse.img");
       return std::shared_ptr<void>();
     }},
    {"LevelFileIsTheTemplate",
     {"T.img", "S.img", "warp.img", "p.txt", "-D", "out/"},
     {},
     "the level file 'out/Forward-2.img' is the same file as Template_File 'T.img'",
     true,
     [](const WorkDir& w) {
       fs::create_hard_link(w / "T.img", w / "out/Forward-2.img");
       return std::shared_ptr<void>();
     }},
    {"ResultIsALabelVolume",
     {"T.img", "S.img", "Tlab.img", "p.txt", "-D", "./"},
     {{"LabelImageInput", "true"}},
     "DeformationField_File './Tlab.img' is the same file as TargetLabelImage 'Tlab.img'"},
    {"ResultIsTheParameterFile",
     {"T.img", "S.img", "p.txt", "p.txt"},
     {},
     "DeformationField_File './p.txt' is the same file as Param_File 'p.txt'"},
    {"ResultIsALevelFile",
     {"T.img", "S.img", "WholeVelocity-2.img", "p.txt", "-D", "out/"},
     {},
     "DeformationField_File 'out/WholeVelocity-2.img' and the level file "
     "'out/WholeVelocity-2.img' are the same file"},
    {"ResultIsALinkToALevelFileYetToBeMade",
     {"T.img", "S.img", "r.img", "p.txt", "-D", "out/"},
     {},
     "DeformationField_File 'out/r.img' and the level file 'out/Forward-2.img' are the same "
     "file: the run would write one over the other.\n",
     true,
     [](const WorkDir& w) {
       fs::create_symlink("Forward-2.img", w / "out/r.img");
       return std::shared_ptr<void>();
     }},
    // The lock file the run holds in its output directory, and removes at its
    // end, naming an input or a result.
    {"TemplateIsTheLockFile",
     {"out/.tarvex.lock", "S.img", "warp.img", "p.txt", "-D", "out/"},
     {},
     "\nError: the lock file 'out/.tarvex.lock' is the same file as Template_File "
     "'out/.tarvex.lock', which the run reads: the run would overwrite it.\n",
     true,
     [](const WorkDir& w) {
       fs::copy_file(w / "T.img", w / "out/.tarvex.lock");
       return std::shared_ptr<void>();
     }},
    {"ParameterFileIsTheLockFileOfAPrefix",
     {"T.img", "S.img", "warp.img", "out/run.tarvex.lock", "-D", "out/run"},
     {},
     "the lock file 'out/run.tarvex.lock' is the same file as Param_File 'out/run.tarvex.lock'",
     true,
     [](const WorkDir& w) {
       fs::copy_file(w / "p.txt", w / "out/run.tarvex.lock");
       return std::shared_ptr<void>();
     }},
    {"ResultIsTheLockFile",
     {"T.img", "S.img", ".tarvex.lock", "p.txt", "-D", "out/"},
     {},
     "DeformationField_File 'out/.tarvex.lock' and the lock file 'out/.tarvex.lock' are the "
     "same file: the run would write one over the other.\n"},
    // Rates that make the fields run away end the run where they do.
    {"DeformationRate", kStandardArgs, {{"Deform_RATE_S", "1000,1000,1000"}},
     "the step size is driven by Deform_RATE_S[", false},
    {"SmoothFactor", kStandardArgs, {{"smoothFactor", "1000"}}, ", smoothFactor = 1000,", false},
    {"UpdateRatio", kStandardArgs, {{"DeformUpdateRatio_S", "1e5,1e5,1e5"}},
     "\nError: the registration diverged at level 1, iteration i=", false},
    // Another run holds the output directory.
    {"DirectoryInUse", kStandardArgs, {},
     "\nError: out/ is in use by another registration run (out/.tarvex.lock is locked); start "
     "this run when that one has ended, or give it another output directory.\n",
     true, HoldOutputDirectory},
    // More threads than the process can start.
    {"ThreadCount", kStandardArgs, {},
     "\nError: OMP_NUM_THREADS=100000 asks for more threads than this process can start",
     true, nullptr, "100000"},
    {"NegativeIterationsAtTheFinestLevel", kStandardArgs, {{"iter_S", "3,3,-1"}},
     "\nError: iter_S[2] = -1 is not usable for a run: an iteration count cannot be "
     "negative.\n"},
    // A range within the volume whose spreading sigma the weight table does
    // not hold: every weight would print a line, without end.
    {"SearchWiderThanTheWeightTable", kStandardArgs,
     {{"Image_X_Size", "128"}, {"search_resolution_S", "98,10,8"}},
     "\nError: search_resolution_S[0] = 98 is not usable for a run: a search range must be at "
     "most 97, the largest whose spreading sigma (2 x max(1, range div 2) + 3) has a row in the "
     "Gaussian weight table.\n"},
    // The reader held 2046 characters of a line and took the rest for a line
    // of its own: this value lost its last entry. A comment after it does
    // not save it.
    {"SettingLongerThanTheReaderHolds", kStandardArgs,
     {{"iter_S", "3,3," + std::string(2100, ' ') + "2 ; levels"}},
     " - the setting of iter_S is longer than 2046 characters.\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, pairmatch_e2e_hostile, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.name);
                         });

// Runs that used to be refused as they stand: a stale lock of another user
// and a process limit that binds no root.
TEST(pairmatch_e2e, StaleLockOfAnotherUserAndAProcessLimitThatDoesNotBind) {
  if (geteuid() != 0) GTEST_SKIP() << "other users and process limits need root";
  for (const StaleLockRun& c : StaleLockRuns()) {
    Params params = DefaultParams();
    params["iter_S"] = "2,2,1";
    const WorkDir w(params);
    ASSERT_EQ(chmod(w.dir.path().c_str(), 0755), 0);
    PrepareOutputDirectory(w / "out", c);
    std::vector<std::string> argv = c.prefix;
    argv.push_back(PROG_PATH);
    argv.insert(argv.end(), kStandardArgs.begin(), kStandardArgs.end());
    const testproc::Result r =
        testproc::run(argv, w.dir.path(), {"TARVEX_SEED=1", c.Threads("4")});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    const std::set<std::string> out = Files(w / "out");
    EXPECT_EQ(out.count("warp.img") + out.count("warp_inverse.img"), 2u) << c.what;
    EXPECT_EQ(out.count(".tarvex.lock"), c.lockLeft ? 1u : 0u) << c.what;
  }
}

// SIGTERM, SIGINT or SIGHUP (a closed terminal) once level 0 has written its
// quarter-size pair under the result names: the run ends within an
// iteration of level 1, by that signal, and leaves neither that pair nor
// its lock.
TEST(pairmatch_e2e, InterruptedRunLeavesNoCoarserPairAndEndsByTheSignal) {
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    Params params = DefaultParams();
    params["iter_S"] = "2,200,2";
    const WorkDir w(params);
    std::vector<std::string> argv = {PROG_PATH};
    argv.insert(argv.end(), kStandardArgs.begin(), kStandardArgs.end());
    const testproc::Result r = testproc::run_interrupted(
        argv, w.dir.path(), {"TARVEX_SEED=1", "OMP_NUM_THREADS=4"}, "out/warp.img", number);
    EXPECT_EQ(r.status, 128 + number) << r.err;
    EXPECT_NE(r.out.find("Deformation step on scale 4 has been finished!\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Deformation step on scale 2"), std::string::npos);
    const std::set<std::string> out = Files(w / "out");
    for (const char* name : {"warp.img", "warp_inverse.img", ".tarvex.lock"})
      EXPECT_EQ(out.count(name), 0u) << number << ": " << name;
    EXPECT_EQ(out.count("WholeVelocity-1.img"), 1u) << number;  // what level 1 starts from
  }
}

// A run blocked reading an input that does not come (a FIFO no one
// writes): the signal ends it there, by that signal, with the cleanup of
// any other end and no message about the input. The template is read again
// at every level.
TEST(pairmatch_e2e, BlockedOnAnInputTheRunEndsByTheSignal) {
  struct Case {
    const char* what;
    const char* fifo;     // the input made a FIFO
    const char* trigger;  // once it exists; at the start when empty
    int signal;
  };
  const Case cases[] = {{"PARAMS", "p.txt", "", SIGTERM},
                        {"TEMPLATE", "T.img", "", SIGINT},
                        {"TEMPLATE, read again after level 0", "T.img", "out/warp.img", SIGTERM}};
  for (const Case& c : cases) {
    Params params = DefaultParams();
    params["iter_S"] = "2,2,1";
    const WorkDir w(params);
    if (*c.trigger == '\0') testproc::make_fifo(w / c.fifo);
    std::vector<std::string> argv = {PROG_PATH};
    argv.insert(argv.end(), kStandardArgs.begin(), kStandardArgs.end());
    const testproc::Result r = testproc::run_interrupted_when_blocked(
        argv, w.dir.path(), {"TARVEX_SEED=1", "OMP_NUM_THREADS=4"}, c.trigger,
        [&] { testproc::make_fifo(w / c.fifo); }, c.signal);
    EXPECT_EQ(r.status, 128 + c.signal) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    const std::set<std::string> out = Files(w / "out");
    for (const char* name : {"warp.img", "warp_inverse.img", ".tarvex.lock"})
      EXPECT_EQ(out.count(name), 0u) << c.what << ": " << name;
  }
}

// A template on a file system whose server stops answering once its data is
// asked for, as a network or FUSE server that has gone: the kernel lets no
// handled signal cut that read short, yet the signal ends the run there, by
// that signal, and the run leaves no lock. Before, it slept on until
// SIGKILL, which left the lock.
TEST(pairmatch_e2e, ATemplateWhoseServerStoppedAnsweringEndsTheRunByTheSignal) {
  Params params = DefaultParams();
  params["iter_S"] = "2,2,1";
  const WorkDir w(params);
  fs::create_directory(w / "stalled");
  const StalledFileSystem stalled(w / "stalled", "T.img", fs::file_size(w / "T.img"));
  if (!stalled.Mounted()) GTEST_SKIP() << "no FUSE file system can be mounted here";
  std::vector<std::string> argv = {PROG_PATH, "stalled/T.img"};
  argv.insert(argv.end(), kStandardArgs.begin() + 1, kStandardArgs.end());
  const testproc::Result r = testproc::run_interrupted_when_blocked(
      argv, w.dir.path(), {"TARVEX_SEED=1", "OMP_NUM_THREADS=4"}, "", nullptr, SIGTERM);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Files(w / "out").empty());
}

// An ordinary user whose process limit leaves fewer threads than a run of
// OMP_NUM_THREADS=16 has at once is refused before anything is written (the
// run at that limit goes ahead: StaleLockRuns). Before, the check compared
// 16 with the limit, and the run failed half-way.
TEST(pairmatch_e2e, ThreadsBeyondWhatTheProcessLimitLeavesAreRefusedAtTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "other users and process limits need root";
  const WorkDir w(DefaultParams());
  ASSERT_EQ(chmod(w.dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((w / "out").c_str(), 0777), 0);
  std::vector<std::string> argv = AsOwnUserUnder(20);
  argv.push_back(PROG_PATH);
  argv.insert(argv.end(), kStandardArgs.begin(), kStandardArgs.end());
  const testproc::Result r = testproc::run(argv, w.dir.path(), {"OMP_NUM_THREADS=16"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kThreadPeakRefusal);
  EXPECT_TRUE(Files(w / "out").empty());
}

// Processes of the user's own started after the check take what the limit
// left, so a thread of level 1 cannot start: the runtime's team (its line)
// or the helper thread of the two-sided steps (the program's line). The run
// ends with that one line and status 1, and leaves neither level 0's pair
// nor its lock. The run is held at level 1's read of the template (a FIFO)
// while they start.
TEST(pairmatch_e2e, AThreadThatCannotStartEndsTheRunWithoutLeavingItsResults) {
  if (geteuid() != 0) GTEST_SKIP() << "other users and process limits need root";
  struct Case {
    const char* what;
    int others;  // processes of the user started; the run has 16 threads beside them
    const char* line;
  };
  // Under a limit of 33 the run has 17 threads as level 1 starts (its team
  // of 16 and the watcher of its interruptions): beside 16 others the helper
  // thread would be the 34th; beside 9 the helper is the 27th and its team
  // of 8 reaches the 34th.
  const Case cases[] = {
      {"the runtime's team", 9,
       "\nlibgomp: Thread creation failed: Resource temporarily unavailable\n"},
      {"the helper thread", 16,
       "\nError: cannot start a thread for the run: Resource temporarily unavailable.\n"}};
  for (const Case& c : cases) {
    Params params = DefaultParams();
    params["iter_S"] = "2,2,1";
    const WorkDir w(params);
    ASSERT_EQ(chmod(w.dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod((w / "out").c_str(), 0777), 0);
    const std::vector<unsigned char> templ = testproc::read_file(w / "T.img");
    std::vector<pid_t> others;
    std::vector<std::string> argv = AsOwnUserUnder(33);
    argv.push_back(PROG_PATH);
    argv.insert(argv.end(), kStandardArgs.begin(), kStandardArgs.end());
    std::vector<std::string> env = {"TARVEX_SEED=1", "OMP_NUM_THREADS=16"};
    // The sanitizer build's leak check needs a thread of its own at exit,
    // which the limit does not leave either.
    if (testproc::kSanitizerBuild) env.push_back("ASAN_OPTIONS=detect_leaks=0");
    const testproc::Result r = testproc::run_watched(
        argv, w.dir.path(), env,
        [&](pid_t pid, const std::atomic<bool>& ended) {
          while (!ended && !fs::exists(w / "out/warp.img"))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          if (ended) return;
          // The run blocks opening the FIFO; the others start meanwhile.
          testproc::make_fifo(w / "T.img");
          while (!ended && !testproc::blocked_reading(pid))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          if (ended) return;
          std::vector<std::string> sleeper = AsOwnUser();
          sleeper.push_back("/bin/sleep");
          sleeper.push_back("60");
          std::vector<char*> args;
          for (std::string& a : sleeper) args.push_back(a.data());
          args.push_back(nullptr);
          for (int k = 0; k < c.others; ++k) {
            pid_t other = 0;
            if (posix_spawn(&other, args[0], nullptr, nullptr, args.data(), environ) == 0)
              others.push_back(other);
          }
          // The others have become the user before the run goes on.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          // Not blocking: a run that has ended meanwhile reads nothing.
          const int fifo = open((w / "T.img").c_str(), O_WRONLY | O_NONBLOCK);
          if (fifo < 0) return;
          fcntl(fifo, F_SETFL, 0);
          (void)!write(fifo, templ.data(), templ.size());
          close(fifo);
        });
    for (const pid_t other : others) {
      kill(other, SIGKILL);
      waitpid(other, nullptr, 0);
    }
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, c.line) << c.what;
    const std::set<std::string> out = Files(w / "out");
    for (const char* name : {"warp.img", "warp_inverse.img", ".tarvex.lock"})
      EXPECT_EQ(out.count(name), 0u) << c.what << ": " << name;
  }
}

// Output bytes of the engine with its plain loops (one visit at a time, in
// list order): faster searches, spreading and scheduling must leave every
// byte of every output file unchanged, at any thread count. Three small pairs:
// the default settings; forces from the object side with the large-ventricle
// rule on an anisotropic grid; and the README's noise-free head against
// itself plus 1, whose finest level the hard search's tie rule decides (the
// least move wins: the first in loop order writes other bytes there). When a
// deliberate change of the algorithm moves the bytes, the failure prints the
// new table.
struct RecordedPair {
  const char* name;
  phantom::Grid grid;
  phantom::HeadOptions head;
  float fieldMax;
  uint32_t fieldSeed;
  const char* iterations;
  Params changes;
  std::map<std::string, std::string> digests;
  // Above 0: the subject is the template plus this constant, not warped.
  int added = 0;
};

const std::vector<RecordedPair>& RecordedPairs() {
  static const std::vector<RecordedPair> pairs = [] {
    phantom::Grid b(40, 44, 30);
    b.voxel[2] = 1.5f;
    return std::vector<RecordedPair>{
        {"Defaults", phantom::Grid(48, 48, 32), {phantom::Noise::rician, 4.0f, 1}, 2.5f, 2,
         "6,6,4", {},
         {{"Backward-3.img", "52df1f3fdbe2b42d"}, {"Backward-5.img", "a8e3f6376bcec358"},
          {"Forward-3.img", "83afb2588f3281cf"}, {"Forward-5.img", "138dc37bd11af7f7"},
          {"WholeVelocity-3.img", "837beaf83b6d93f5"}, {"WholeVelocity-5.img", "adeea79035fa5d74"},
          {"warp.img", "83afb2588f3281cf"}, {"warp_inverse.img", "52df1f3fdbe2b42d"}}},
        {"ForcesBigVentricles", b, {phantom::Noise::gaussian, 3.0f, 7}, 2.0f, 3, "4,4,3",
         {{"UsingForcesFromObject", "true"}, {"BigVN", "true"}},
         {{"Backward-2.img", "2146962bb8bc0774"}, {"Backward-3.img", "adacd17f3df3c83d"},
          {"Forward-2.img", "c440bf588dfaff16"}, {"Forward-3.img", "de51bc017e64b2ab"},
          {"WholeVelocity-2.img", "e3e6b674a6bbae4a"}, {"WholeVelocity-3.img", "a3219da847d3b20b"},
          {"warp.img", "c440bf588dfaff16"}, {"warp_inverse.img", "2146962bb8bc0774"}}},
        {"ConstantAdded", phantom::Grid(56, 48, 40), {}, 0.0f, 0, "6,4,2", {},
         {{"Backward-1.img", "de65a302e7dd4088"}, {"Backward-3.img", "331bdcdf0cdc6d1e"},
          {"Backward-5.img", "aa6c42ed9417601a"}, {"Forward-1.img", "862dfcc516329688"},
          {"Forward-3.img", "95b19874c390251e"}, {"Forward-5.img", "1dc05820f8db971a"},
          {"WholeVelocity-1.img", "862dfcc516329688"}, {"WholeVelocity-3.img", "95b19874c390251e"},
          {"WholeVelocity-5.img", "1dc05820f8db971a"}, {"warp.img", "862dfcc516329688"},
          {"warp_inverse.img", "de65a302e7dd4088"}},
         1},
    };
  }();
  return pairs;
}

class pairmatch_recorded
    : public ::testing::TestWithParam<std::tuple<std::size_t, int>> {};

TEST_P(pairmatch_recorded, SameBytesAsRecordedAtAnyThreadCount) {
  const RecordedPair& c = RecordedPairs()[std::get<0>(GetParam())];
  const int threads = std::get<1>(GetParam());
  testproc::TempDir dir;
  const auto templ = phantom::to_bytes(phantom::head(c.grid, c.head));
  std::vector<unsigned char> subject = templ;
  if (c.added > 0)
    for (unsigned char& v : subject) v = static_cast<unsigned char>(std::min(255, v + c.added));
  else
    subject = phantom::warp(c.grid, templ, phantom::smooth_field(c.grid, c.fieldMax, c.fieldSeed),
                            false);
  Put(dir / "T.img", templ);
  Put(dir / "S.img", subject);
  Params params = paramfile::Read(DEFAULTS_PATH);
  params["iter_S"] = c.iterations;
  params["Image_X_Size"] = std::to_string(c.grid.rows);
  params["Image_Y_Size"] = std::to_string(c.grid.columns);
  params["Image_Z_Size"] = std::to_string(c.grid.planes);
  for (const auto& [key, value] : c.changes) params[key] = value;
  paramfile::Write(dir / "p.txt", params);
  fs::create_directory(dir / "out");

  const testproc::Result r =
      testproc::run({PROG_PATH, "T.img", "S.img", "warp.img", "p.txt", "-D", "out/"},
                    dir.path(), {"TARVEX_SEED=1", "OMP_NUM_THREADS=" + std::to_string(threads)});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto digests = testproc::digests(dir / "out", Files(dir / "out"));
  EXPECT_EQ(digests, c.digests) << c.name << " at " << threads << " threads wrote "
                                << testproc::digest_table(digests);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, pairmatch_recorded,
    ::testing::Combine(::testing::Range<std::size_t>(0, 3), ::testing::Values(1, 2, 3, 16)),
    [](const ::testing::TestParamInfo<std::tuple<std::size_t, int>>& info) {
      return std::string(RecordedPairs()[std::get<0>(info.param)].name) + "_" +
             std::to_string(std::get<1>(info.param)) + "threads";
    });

// The parameter file cannot make level 0 read a previous field: the driver
// starts it from zero and lets only the finer levels continue.
TEST(levelloop_DoMethod, OpenFlagInTheFileStillStartsLevelZeroFromZero) {
  Params params = DefaultParams();
  params["OpenDeformationFieldFromLastScale"] = "true";
  params["iter_S"] = "1,1,1";
  const WorkDir w(params);
  const testproc::Result r = Pairmatch(w, kStandardArgs);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.out, "Opening deformation field from last resolution...\n"), 2u);
  EXPECT_GT(r.out.find("Opening deformation field"), r.out.find("Processing 2 Level"));
}

// Unlike an empty file name, an empty -D names no file: it is the empty
// prefix, so the results go into the current directory.
TEST(pairmatch_e2e, EmptyOutputDirectoryIsTheCurrentOne) {
  Params params = DefaultParams();
  params["iter_S"] = "1,1,1";
  const WorkDir w(params);
  const testproc::Result r = Pairmatch(w, {"T.img", "S.img", "warp.img", "p.txt", "-D", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(w / "warp.img"));
  EXPECT_TRUE(fs::exists(w / "warp_inverse.img"));
}

}  // namespace
