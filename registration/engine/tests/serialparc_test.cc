// serialparc and serialparc2 end to end: runs of the programs on a synthetic
// atlas and three time points in fresh working directories, with the suite's
// makeaheader and vakreg on PATH, checking console lines, files, label
// overlap, repeatability and the failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ParamFileSupport.h"
#include "StaleLockRuns.h"
#include "TestProcess.h"
#include "phantom.h"

namespace {

namespace fs = std::filesystem;

// The sanitizer build runs the flow on a smaller grid with one outer
// iteration and fewer level iterations, so that it stays quick.
constexpr bool kSmall = testproc::kSanitizerBuild;
const phantom::Grid kGrid = kSmall ? phantom::Grid(24, 24, 16) : phantom::Grid(48, 48, 32);
const char* const kLevelIterations = kSmall ? "2,2,1" : "10,10,5";
const int kIterations = kSmall ? 1 : 2;
const std::size_t kVoxels = kGrid.count();
// Mean Dice of the three parcellations on the full grid: measured 0.805,
// 0.743 and 0.646, less 0.05.
const double kDiceFloors[3] = {0.75, 0.69, 0.59};

using paramfile::Params;

// The engine parameter file: every key at its built-in default (the example
// file beside pairmatch), with the test grid and iteration counts.
Params EngineParams(const char* levelIterations) {
  Params params = paramfile::Read(DEFAULTS_PATH);
  EXPECT_GE(params.size(), 50u) << DEFAULTS_PATH;
  params["iter_S"] = levelIterations;
  params["Image_X_Size"] = std::to_string(kGrid.rows);
  params["Image_Y_Size"] = std::to_string(kGrid.columns);
  params["Image_Z_Size"] = std::to_string(kGrid.planes);
  return params;
}

Params LongitudinalParams(int iterations) {
  return {{"SubjectNum", "3"},
          {"PairwiseRegParmFile", "engine.txt"},
          {"LongitunialRegParmFile", "engine.txt"},
          {"Image_X_Size", std::to_string(kGrid.rows)},
          {"Image_Y_Size", std::to_string(kGrid.columns)},
          {"Image_Z_Size", std::to_string(kGrid.planes)},
          {"IntensityImage_S", "tp1.img,tp2.img,tp3.img"},
          {"SegmentedImage_S", "seg1.img,seg2.img,seg3.img"},
          {"AtlasCbqFileName", "atlas.img"},
          {"AtlasLabelFileName", "atlas_label.img"},
          {"ImplicitTemplateFileName", "implicit.img"},
          {"OutputImage_S", "lab1.img,lab2.img,lab3.img"},
          {"Iteration", std::to_string(iterations)}};
}

// The atlas and its four labels; the subject: the atlas under one small
// affine map, then each time point warped by its own small smooth field.
struct Data {
  std::vector<unsigned char> atlas, atlasLabels;
  std::vector<unsigned char> timePoints[3], timePointLabels[3];
};

const Data& Sample() {
  static const std::unique_ptr<Data> data = [] {
    auto d = std::make_unique<Data>();
    // Rician noise keeps the background above zero nearly everywhere, as in a scanner image.
    d->atlas = phantom::to_bytes(phantom::head(kGrid, {phantom::Noise::rician, 4.0f, 1}));
    d->atlasLabels = phantom::segmentation(kGrid, 1);
    const float degrees[3] = {0, 0, 3}, shift[3] = {2, 0, 0};
    const auto affine = phantom::affine_field(kGrid, degrees, 1.0f, shift);
    const auto subject = phantom::warp(kGrid, d->atlas, affine, false);
    const auto subjectLabels = phantom::warp(kGrid, d->atlasLabels, affine, true);
    for (int k = 0; k < 3; ++k) {
      const auto field = phantom::smooth_field(kGrid, 1.5f, 10 + k);
      d->timePoints[k] = phantom::warp(kGrid, subject, field, false);
      d->timePointLabels[k] = phantom::warp(kGrid, subjectLabels, field, true);
    }
    return d;
  }();
  return *data;
}

template <typename T>
void Put(const std::string& path, const std::vector<T>& v) {
  testproc::write_file(path, v.data(), v.size() * sizeof(T));
}

std::string Directory(const std::string& path) { return fs::path(path).parent_path().string(); }

// vakreg of the regular build: the sanitizer build has none of its own.
std::string VakregDirectory() {
  const std::string own = Directory(PROG_PATH) + "/vakreg";
  return fs::exists(own) ? Directory(PROG_PATH) : Directory(REGULAR_VAKREG_PATH);
}

bool HaveVakreg() { return fs::exists(VakregDirectory() + "/vakreg"); }

// A fresh working directory with the inputs, long.txt, engine.txt and out/.
struct WorkDir {
  testproc::TempDir dir;
  explicit WorkDir(int iterations = kIterations, const char* levelIterations = kLevelIterations) {
    const Data& d = Sample();
    Put(dir / "atlas.img", d.atlas);
    Put(dir / "atlas_label.img", d.atlasLabels);
    for (int k = 0; k < 3; ++k) Put(dir / ("tp" + std::to_string(k + 1) + ".img"), d.timePoints[k]);
    paramfile::Write(dir / "long.txt", LongitudinalParams(iterations));
    paramfile::Write(dir / "engine.txt", EngineParams(levelIterations));
    fs::create_directory(dir / "out");
  }
  std::string operator/(const std::string& name) const { return dir / name; }
};

std::string SearchPath(const std::string& first = "") {
  std::string path = first.empty() ? "" : first + ":";
  path += Directory(PROG_PATH);
  if (VakregDirectory() != Directory(PROG_PATH)) path += ":" + VakregDirectory();
  return path + ":/usr/bin:/bin";
}

testproc::Result RunProgram(const char* program, const WorkDir& w, std::vector<std::string> args,
                     const std::string& path = SearchPath()) {
  args.insert(args.begin(), program);
  return testproc::run(args, w.dir.path(),
                       {"PATH=" + path, "TARVEX_SEED=1", "OMP_NUM_THREADS=3"});
}

// serialparc2's label header beside the label volume, made with the sizes
// of long.txt and voxel sizes of 1 mm, as the README makes it.
int MakeLabelHeader(const WorkDir& w) {
  return testproc::run({Directory(PROG_PATH) + "/makeaheader", w / "atlas_label.hdr", "0",
                        std::to_string(kGrid.rows), std::to_string(kGrid.columns),
                        std::to_string(kGrid.planes), "1", "1", "1"})
      .status;
}

// Each line in `lines` appears in `text`, in this order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line;
    at = found + line.size();
  }
}

std::size_t FileSize(const std::string& path) {
  return fs::exists(path) ? static_cast<std::size_t>(fs::file_size(path)) : 0;
}

// The Dice coefficient 2|T ∩ L| / (|T| + |L|) of every label of the truth
// but the background, averaged.
double MeanDice(const std::vector<unsigned char>& truth, const std::vector<unsigned char>& labels) {
  EXPECT_EQ(truth.size(), labels.size());
  std::map<unsigned char, double> inTruth, inLabels, inBoth;
  for (std::size_t i = 0; i < std::min(truth.size(), labels.size()); ++i) {
    ++inTruth[truth[i]];
    ++inLabels[labels[i]];
    if (truth[i] == labels[i]) ++inBoth[truth[i]];
  }
  double sum = 0;
  int count = 0;
  for (const auto& [label, n] : inTruth)
    if (label != 0) {
      sum += 2 * inBoth[label] / (n + inLabels[label]);
      ++count;
    }
  return count > 0 ? sum / count : 0;
}

// Each time point's label map in out/ holds atlas labels only and overlaps
// the time point's true labels better than the atlas labels as given do.
// Returns the Dice of each.
std::vector<double> CheckLabelMaps(const WorkDir& w, const std::string& what) {
  const Data& d = Sample();
  const std::set<unsigned char> atlasValues(d.atlasLabels.begin(), d.atlasLabels.end());
  std::vector<double> dice;
  for (int k = 1; k <= 3; ++k) {
    const auto labels = testproc::read_file(w / ("out/lab" + std::to_string(k) + ".img"));
    EXPECT_EQ(labels.size(), kVoxels) << what;
    for (unsigned char v : std::set<unsigned char>(labels.begin(), labels.end()))
      EXPECT_TRUE(atlasValues.count(v)) << what << ": lab" << k << " holds " << int(v);
    dice.push_back(MeanDice(d.timePointLabels[k - 1], labels));
    const double unaligned = MeanDice(d.timePointLabels[k - 1], d.atlasLabels);
    std::printf("%s, time point %d: Dice %.4f (atlas labels as given %.4f)\n", what.c_str(), k,
                dice.back(), unaligned);
    EXPECT_GT(dice.back(), unaligned) << what << ", time point " << k;
  }
  return dice;
}

std::string Na(int k) { return "na0" + std::to_string(k); }

// The results that both programs must agree on.
std::vector<std::string> ResultFiles() {
  std::vector<std::string> files = {"implicit.img", "out/atlas2mean_mirv_deform.img",
                                    "out/atlas2mean_mirv_deform_inverse.img"};
  for (int k = 1; k <= 3; ++k) {
    files.push_back("out/lab" + std::to_string(k) + ".img");
    files.push_back("out/" + Na(k) + "/" + Na(k) + "_mirv_deform.img");
    files.push_back("out/" + Na(k) + "/" + Na(k) + "_mirv_deform_inverse.img");
  }
  return files;
}

const char* const kVakregLines[] = {
    "vakreg -ref 'implicit.hdr' -in 'atlas.hdr' -out temp_cbq.hdr -omat temp -searchrx -30 30 "
    "-searchry -30 30 -searchrz -30 30 -dof 12 -cost corratio -bins 256\n",
    "vakreg -ref 'implicit.hdr' -in 'atlas_label.hdr' -out temp_label.hdr -init temp -applyxfm "
    "-interp nearestneighbour\n"};

// Result bytes of the engine with its plain loops (one visit at a time, in
// list order): faster searches, spreading and scheduling must leave them
// unchanged at any thread count (1 and 16 here, 3 in the first test). When a
// deliberate change of the algorithm moves the bytes, the failure prints the
// new table.
const std::map<std::string, std::string>& RecordedDigests() {
  static const std::map<std::string, std::string> small = {
      {"implicit.img", "446e9adbbaa9f52f"},
      {"out/atlas2mean_mirv_deform.img", "4b5c7bfde9eb9188"},
      {"out/atlas2mean_mirv_deform_inverse.img", "ad5db0ed3e506f90"},
      {"out/lab1.img", "f55cccc71aa7394f"},
      {"out/na01/na01_mirv_deform.img", "2d50ab0504cbe325"},
      {"out/na01/na01_mirv_deform_inverse.img", "2d50ab0504cbe325"},
      {"out/lab2.img", "f55cccc71aa7394f"},
      {"out/na02/na02_mirv_deform.img", "68578f0f05ce6ecd"},
      {"out/na02/na02_mirv_deform_inverse.img", "da1e23944f35d056"},
      {"out/lab3.img", "f55cccc71aa7394f"},
      {"out/na03/na03_mirv_deform.img", "c3f1050f89ea861d"},
      {"out/na03/na03_mirv_deform_inverse.img", "425c80170e0d1eea"},
  };
  static const std::map<std::string, std::string> full = {
      {"implicit.img", "c674cc4410c10edd"},
      {"out/atlas2mean_mirv_deform.img", "a1e70f94fe719b7e"},
      {"out/atlas2mean_mirv_deform_inverse.img", "90a4c1e3811f9636"},
      {"out/lab1.img", "29d5ee5c3efe0c2f"},
      {"out/na01/na01_mirv_deform.img", "870ee38dbc92c0fd"},
      {"out/na01/na01_mirv_deform_inverse.img", "f06bfbab9fbf237e"},
      {"out/lab2.img", "a0c66bd1858f3923"},
      {"out/na02/na02_mirv_deform.img", "a7b25ea28962069f"},
      {"out/na02/na02_mirv_deform_inverse.img", "87feb78da52e19f1"},
      {"out/lab3.img", "4abc3dd6d5efb367"},
      {"out/na03/na03_mirv_deform.img", "d06cf913ea1a7e9f"},
      {"out/na03/na03_mirv_deform_inverse.img", "77714bd07ae4ca63"},
  };
  return kSmall ? small : full;
}

// The names of the working files of a run.
const char* const kWorkingFileNames[] = {"Template.img", "temp", "temp_cbq.img", "temp_cbq.hdr",
                                         "temp_label.img", "temp_label.hdr"};

// The names in a directory.
std::set<std::string> Files(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

// Working directories a run left behind in the scratch directory or in out/.
std::vector<std::string> LeftWorkingDirectories(const WorkDir& w) {
  std::vector<std::string> left;
  for (const std::string& directory : {w.dir.path(), w / "out"})
    for (const auto& entry : fs::directory_iterator(directory))
      if (entry.path().filename().string().find("-work.") != std::string::npos)
        left.push_back(entry.path().string());
  return left;
}

TEST(serialparc_e2e, BuildsTheTemplateAndParcelsEveryTimePoint) {
  if (!HaveVakreg()) GTEST_SKIP() << "no vakreg built";
  WorkDir w;
  // Files of the user's under the names of the run's working files.
  const std::vector<unsigned char> mine(100, 7);
  for (const char* name : kWorkingFileNames) Put(w / name, mine);
  const auto result = RunProgram(SERIALPARC_PATH, w, {"long.txt", "-D", "out/"});
  ASSERT_EQ(result.status, 0) << result.err;

  std::vector<std::string> lines;
  for (int r = 1; r <= kIterations; ++r) {
    lines.push_back("iter: " + std::to_string(r) + "\n");
    lines.push_back("start to deform the template.\n");
    for (int k = 1; k <= 3; ++k)
      lines.push_back("out/" + Na(k) + "/" + Na(k) + "_mirv_deform.img read.\n");
    lines.push_back("Reverse deformation field.\n");
    lines.push_back("interval=0.200000 SampleNum=2\n");
    lines.push_back("################ iter = " + std::to_string(r) + " #####################\n");
  }
  lines.push_back("linear registraiton by vakreg.\n");
  lines.push_back(kVakregLines[0]);
  lines.push_back(kVakregLines[1]);
  lines.push_back("symmetric image registration.\n");
  lines.push_back("Parcellation...\n");
  ExpectInOrder(result.out, lines);
  const std::string done = "Done.\n";
  ASSERT_GE(result.out.size(), done.size());
  EXPECT_EQ(result.out.substr(result.out.size() - done.size()), done);

  const std::size_t fieldBytes = kVoxels * 12;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(FileSize(w / ("out/" + Na(k) + "/" + Na(k) + "_mirv_deform.img")), fieldBytes);
    EXPECT_EQ(FileSize(w / ("out/" + Na(k) + "/" + Na(k) + "_mirv_deform_inverse.img")),
              fieldBytes);
  }
  EXPECT_EQ(FileSize(w / "out/atlas2mean_mirv_deform.img"), fieldBytes);
  EXPECT_EQ(FileSize(w / "out/atlas2mean_mirv_deform_inverse.img"), fieldBytes);
  EXPECT_EQ(FileSize(w / "implicit.img"), kVoxels);
  // The working files lived in a directory of the run's own, now removed:
  // the user's files are as they were and nothing lies beside the inputs.
  for (const char* name : kWorkingFileNames)
    EXPECT_TRUE(testproc::read_file(w / name) == mine) << name;
  for (const char* header : {"implicit.hdr", "atlas.hdr", "atlas_label.hdr"})
    EXPECT_FALSE(fs::exists(w / header)) << header;
  EXPECT_TRUE(LeftWorkingDirectories(w).empty());

  // On the full grid, floors measured on this data less 0.05. The engine
  // moves these tiny volumes very little, so the overlap is mostly the
  // affine alignment's.
  const std::vector<double> dice = CheckLabelMaps(w, "serialparc");
  if (!kSmall) {
    for (int k = 1; k <= 3; ++k) EXPECT_GE(dice[k - 1], kDiceFloors[k - 1]) << "time point " << k;
  }

  for (const auto& [file, digest] : RecordedDigests())
    EXPECT_EQ(testproc::digest(w / file), digest) << file;

  // A second run into the same out/ gives the same results.
  std::map<std::string, std::vector<unsigned char>> first;
  for (const std::string& f : ResultFiles()) first[f] = testproc::read_file(w / f);
  const auto again = RunProgram(SERIALPARC_PATH, w, {"long.txt", "-D", "out/"});
  ASSERT_EQ(again.status, 0) << again.err;
  for (const std::string& f : ResultFiles())
    EXPECT_TRUE(testproc::read_file(w / f) == first[f]) << f << " differs on the second run";
}

class serialparc_recorded : public ::testing::TestWithParam<int> {};

TEST_P(serialparc_recorded, SameBytesAsRecordedAtAnyThreadCount) {
  if (!HaveVakreg()) GTEST_SKIP() << "no vakreg built";
  WorkDir w;
  const auto result =
      testproc::run({SERIALPARC_PATH, "long.txt", "-D", "out/"}, w.dir.path(),
                    {"PATH=" + SearchPath(), "TARVEX_SEED=1",
                     "OMP_NUM_THREADS=" + std::to_string(GetParam())});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto digests = testproc::digests(w.dir.path(), ResultFiles());
  EXPECT_EQ(digests, RecordedDigests())
      << GetParam() << " threads wrote " << testproc::digest_table(digests);
}

INSTANTIATE_TEST_SUITE_P(Threads, serialparc_recorded, ::testing::Values(1, 16),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "threads";
                         });

// Both programs at one and at two outer iterations: serialparc2 writes the
// bytes serialparc writes, and their label maps beat the atlas labels as
// given on every time point.
class serialparc_e2e_iterations : public ::testing::TestWithParam<int> {};

TEST_P(serialparc_e2e_iterations, Serialparc2ComputesTheSameResults) {
  if (!HaveVakreg()) GTEST_SKIP() << "no vakreg built";
  const int iterations = GetParam();
  WorkDir one(iterations), two(iterations);
  // serialparc2 expects the label header beside the label volume.
  ASSERT_EQ(MakeLabelHeader(two), 0);
  // Both parameter files with a note after a setting that takes the line past
  // the 2046 characters a setting may hold.
  for (const WorkDir* w : {&one, &two}) {
    const std::string note = " ; " + std::string(3000, 'n');
    Params longitudinal = LongitudinalParams(iterations);
    longitudinal["IntensityImage_S"] += note;
    paramfile::Write(*w / "long.txt", longitudinal);
    Params engine = EngineParams(kLevelIterations);
    engine["iter_S"] += note;
    paramfile::Write(*w / "engine.txt", engine);
  }
  const auto labelHeaderTime = fs::last_write_time(two / "atlas_label.hdr");
  testproc::Result first, second;
  std::thread a([&] { first = RunProgram(SERIALPARC_PATH, one, {"long.txt", "-D", "out/"}); });
  std::thread b([&] { second = RunProgram(SERIALPARC2_PATH, two, {"long.txt", "-D", "out/"}); });
  a.join();
  b.join();
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  for (const std::string& f : ResultFiles())
    EXPECT_TRUE(testproc::read_file(one / f) == testproc::read_file(two / f)) << f;
  EXPECT_EQ(second.out.find(" read.\n"), std::string::npos);
  EXPECT_EQ(second.out.find("Reverse deformation field."), std::string::npos);
  EXPECT_EQ(second.out.find("################ iter ="), std::string::npos);
  EXPECT_NE(second.out.find("iter = " + std::string(kLevelIterations)), std::string::npos);
  ExpectInOrder(second.out, {"linear registraiton by vakreg.\n", kVakregLines[0],
                             kVakregLines[1], "Parcellation...\n", "Done.\n"});
  EXPECT_TRUE(fs::last_write_time(two / "atlas_label.hdr") == labelHeaderTime);
  CheckLabelMaps(one, "Iteration " + std::to_string(iterations));
}

INSTANTIATE_TEST_SUITE_P(Iterations, serialparc_e2e_iterations, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

// The control case: the second time point is the atlas intensity volume
// itself, the first the atlas under a known smooth field. With one outer
// iteration the implicit template is about the atlas, so the copy must get
// the atlas labels, and the first time point labels as good as those one
// pairmatch run of the atlas to it carries over with the same engine file.
TEST(serialparc_e2e, AtlasCopyGetsTheAtlasLabelsAndTheOtherTimePointThoseOfPairmatch) {
  if (!HaveVakreg()) GTEST_SKIP() << "no vakreg built";
  const Data& d = Sample();
  const auto field = phantom::smooth_field(kGrid, 2.0f, 21);
  const auto subject = phantom::warp(kGrid, d.atlas, field, false);
  const auto subjectLabels = phantom::warp(kGrid, d.atlasLabels, field, true);
  WorkDir w(1);
  Put(w / "tp1.img", subject);
  Put(w / "tp2.img", d.atlas);
  Params params = LongitudinalParams(1);
  params["SubjectNum"] = "2";
  params["IntensityImage_S"] = "tp1.img,tp2.img";
  params["SegmentedImage_S"] = "seg1.img,seg2.img";
  params["OutputImage_S"] = "lab1.img,lab2.img";
  paramfile::Write(w / "long.txt", params);
  fs::create_directory(w / "pm");

  testproc::Result longitudinal, pairwise;
  std::thread a([&] { longitudinal = RunProgram(SERIALPARC_PATH, w, {"long.txt", "-D", "out/"}); });
  std::thread b([&] {
    pairwise = RunProgram(PAIRMATCH_PATH, w, {"atlas.img", "tp1.img", "warp.img", "engine.txt",
                                              "-D", "pm/"});
  });
  a.join();
  b.join();
  ASSERT_EQ(longitudinal.status, 0) << longitudinal.err;
  ASSERT_EQ(pairwise.status, 0) << pairwise.err;
  // On the sanitizer build's grid and iteration counts the engine moves
  // next to nothing: the run there shows only that the flow is clean.
  if (kSmall) return;

  const auto inverseBytes = testproc::read_file(w / "pm/warp_inverse.img");
  ASSERT_EQ(inverseBytes.size(), kVoxels * sizeof(Fvector3d));
  std::vector<Fvector3d> inverse(kVoxels);
  std::memcpy(inverse.data(), inverseBytes.data(), inverseBytes.size());
  const double pairmatchDice =
      MeanDice(subjectLabels, phantom::warp(kGrid, d.atlasLabels, inverse, true));
  const double unaligned = MeanDice(subjectLabels, d.atlasLabels);
  const double first = MeanDice(subjectLabels, testproc::read_file(w / "out/lab1.img"));
  const double copy = MeanDice(d.atlasLabels, testproc::read_file(w / "out/lab2.img"));
  std::printf("warped atlas: Dice %.4f (pairmatch %.4f, atlas labels as given %.4f); "
              "atlas copy: Dice %.4f\n",
              first, pairmatchDice, unaligned, copy);
  EXPECT_GE(copy, 0.98);
  EXPECT_GT(first, unaligned);
  EXPECT_GE(first, pairmatchDice - 0.03);
}

// Input that earlier checks refused or misread: parameter files as another
// editor saves them (a byte-order mark, CR LF, blanks around every name),
// SegmentedImage_S naming the label maps an earlier run left (no part of the
// run opens them), and registrations that skip the finest level. The label
// maps are written under their names.
TEST(serialparc_e2e, EditedFilesARerunAndNoFinestIterations) {
  if (!HaveVakreg()) GTEST_SKIP() << "no vakreg built";
  WorkDir w(1, "2,2,0");
  Params params = LongitudinalParams(1);
  params["SegmentedImage_S"] = "out/lab1.img,out/lab2.img,out/lab3.img";
  paramfile::WriteAsEditedElsewhere(w / "long.txt", params);
  paramfile::WriteAsEditedElsewhere(w / "engine.txt", EngineParams("2,2,0"));
  const std::vector<unsigned char> earlier(kVoxels, 3);
  for (int k = 1; k <= 3; ++k) Put(w / ("out/lab" + std::to_string(k) + ".img"), earlier);

  const auto result = RunProgram(SERIALPARC_PATH, w, {"long.txt", "-D", "out/"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("iter = 2,2,0\n"), std::string::npos);
  EXPECT_EQ(result.out.find("HIGH RESOLUTION"), std::string::npos);
  ExpectInOrder(result.out, {kVakregLines[0], kVakregLines[1], "Parcellation...\n", "Done.\n"});
  EXPECT_EQ(FileSize(w / "implicit.img"), kVoxels);
  for (int k = 1; k <= 3; ++k) {
    const auto labels = testproc::read_file(w / ("out/lab" + std::to_string(k) + ".img"));
    EXPECT_EQ(labels.size(), kVoxels) << k;
    EXPECT_FALSE(labels == earlier) << k;
  }
  for (const std::string& name : Files(w / "out"))
    EXPECT_EQ(name.find_first_of(" \t\r"), std::string::npos) << "'" << name << "'";
}

// The failures below run the cheapest flow: one outer iteration, few level
// iterations.
TEST(serialparc_e2e, FailingVakregStopsTheRunAndLeavesTheUsersFiles) {
  WorkDir w(1, "2,2,1");
  Params params = LongitudinalParams(1);
  params["ImplicitTemplateFileName"] = "impl it's.img";
  paramfile::Write(w / "long.txt", params);
  // Files of the user's under the names of the run's working files.
  const std::vector<unsigned char> mine(kVoxels, 7);
  for (const char* name : kWorkingFileNames) Put(w / name, mine);
  // A vakreg that records its working directory and arguments, one per line,
  // and fails.
  testproc::TempDir bin;
  const std::string script = "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; ls; } > '" +
                             (bin / "vakreg_args.txt") + "'\nexit 1\n";
  testproc::write_file(bin / "vakreg", script.data(), script.size());
  ASSERT_EQ(chmod((bin / "vakreg").c_str(), 0755), 0);

  const auto result = RunProgram(SERIALPARC_PATH, w, {"long.txt", "-D", "out/"}, SearchPath(bin.path()));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("\nError: vakreg failed with exit status 1.\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.out.find("vakreg -ref 'impl it'\\''s.hdr' -in 'atlas.hdr' -out temp_cbq.hdr "
                            "-omat temp -searchrx -30 30 -searchry -30 30 -searchrz -30 30 "
                            "-dof 12 -cost corratio -bins 256\n"),
            std::string::npos)
      << result.out;
  // vakreg ran in a fresh directory under out/ holding the headers and the
  // copies it reads, and nothing else.
  const auto recorded = testproc::read_file(bin / "vakreg_args.txt");
  const std::string text(recorded.begin(), recorded.end());
  const std::string directory = fs::canonical(w / "out").string() + "/serialparc-work.";
  EXPECT_EQ(text.rfind(directory, 0), 0u) << text;
  EXPECT_NE(text.find("\n-ref\nimpl it's.hdr\n-in\natlas.hdr\n-out\ntemp_cbq.hdr\n"),
            std::string::npos)
      << text;
  const std::string listing =
      "\n256\natlas.hdr\natlas.img\natlas_label.img\nimpl it's.hdr\nimpl it's.img\n";
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), listing.size())), listing) << text;
  EXPECT_FALSE(fs::exists(w / "impl it's.hdr"));
  EXPECT_FALSE(fs::exists(w / "atlas.hdr"));
  for (const char* name : kWorkingFileNames)
    EXPECT_TRUE(testproc::read_file(w / name) == mine) << name << " of the user's was changed";
  EXPECT_TRUE(LeftWorkingDirectories(w).empty());
}

// Runs that used to be refused as they stand: a stale lock of another user
// and a process limit that binds no root, the second case by serialparc2.
TEST(serialparc_e2e, StaleLockOfAnotherUserAndAProcessLimitThatDoesNotBind) {
  if (!HaveVakreg()) GTEST_SKIP() << "no vakreg built";
  if (geteuid() != 0) GTEST_SKIP() << "other users and process limits need root";
  const std::vector<StaleLockRun> runs = StaleLockRuns();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const StaleLockRun& c = runs[i];
    const char* program = i == 1 ? SERIALPARC2_PATH : SERIALPARC_PATH;
    WorkDir w(1, "2,2,1");
    ASSERT_EQ(MakeLabelHeader(w), 0);
    ASSERT_EQ(chmod(w.dir.path().c_str(), 0777), 0);  // the implicit template lies there
    PrepareOutputDirectory(w / "out", c);
    std::vector<std::string> argv = c.prefix;
    for (const char* a : {program, "long.txt", "-D", "out/"}) argv.push_back(a);
    const auto result =
        testproc::run(argv, w.dir.path(),
                      {"PATH=" + SearchPath(), "TARVEX_SEED=1", c.Threads("3")});
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
    for (const char* label : {"out/lab1.img", "out/lab2.img", "out/lab3.img"})
      EXPECT_EQ(FileSize(w / label), kVoxels) << c.what << ": " << label;
    EXPECT_EQ(fs::exists(w / "out/.tarvex.lock"), c.lockLeft) << c.what;
    EXPECT_TRUE(LeftWorkingDirectories(w).empty()) << c.what;
  }
}

// SIGTERM, SIGINT or SIGHUP (a closed terminal, a dropped remote session)
// during a registration or an outside command: the run passes the signal on
// to the command and waits for it, removes its working directory and the
// coarser pair a registration left under its result names, and ends by the
// signal. What finished stays.
TEST(serialparc_e2e, InterruptedRunRemovesWhatIsUnfinishedAndEndsByTheSignal) {
  testproc::TempDir bin;
  const std::string script = "#!/bin/sh\ntrap 'echo passed on > \"" + (bin / "got") +
                             "\"; exit 0' TERM INT HUP\ntouch \"" + (bin / "started") +
                             "\"\ni=0; while [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n";
  testproc::write_file(bin / "vakreg", script.data(), script.size());
  ASSERT_EQ(chmod((bin / "vakreg").c_str(), 0755), 0);
  struct Case {
    const char* what;
    const char* levelIterations;
    std::string trigger;  // the signal is sent once it exists
    int signal;
    bool commandRan;
    std::size_t firstField;  // bytes of time point 1's field after the run; 0: none
  };
  const Case cases[] = {
      {"first registration past level 0", "2,200,2", "out/na01/na01_mirv_deform.img", SIGTERM,
       false, 0},
      {"affine alignment", "2,2,1", bin / "started", SIGINT, true, kVoxels * 12},
      {"first registration past level 0, SIGHUP", "2,200,2", "out/na01/na01_mirv_deform.img",
       SIGHUP, false, 0},
      {"affine alignment, SIGHUP", "2,2,1", bin / "started", SIGHUP, true, kVoxels * 12},
  };
  for (const Case& c : cases) {
    WorkDir w(1, c.levelIterations);
    fs::remove(bin / "got");
    fs::remove(bin / "started");
    const auto result = testproc::run_interrupted(
        {SERIALPARC_PATH, "long.txt", "-D", "out/"}, w.dir.path(),
        {"PATH=" + SearchPath(bin.path()), "TARVEX_SEED=1", "OMP_NUM_THREADS=3"}, c.trigger,
        c.signal);
    EXPECT_EQ(result.status, 128 + c.signal) << c.what << ": " << result.err;
    EXPECT_TRUE(LeftWorkingDirectories(w).empty()) << c.what;
    for (const char* field :
         {"out/na01/na01_mirv_deform.img", "out/na01/na01_mirv_deform_inverse.img"})
      EXPECT_EQ(FileSize(w / field), c.firstField) << c.what << ": " << field;
    for (const char* lock : {"out/.tarvex.lock", "out/na01/.tarvex.lock"})
      EXPECT_FALSE(fs::exists(w / lock)) << c.what << ": " << lock;
    const auto got = testproc::read_file(bin / "got");
    EXPECT_EQ(std::string(got.begin(), got.end()), c.commandRan ? "passed on\n" : "")
        << c.what;
    // The implicit template is written before the alignment starts.
    EXPECT_EQ(FileSize(w / "implicit.img"), c.commandRan ? kVoxels : 0u) << c.what;
    EXPECT_FALSE(fs::exists(w / "out/lab1.img")) << c.what;
  }
}

// A run blocked reading an input that does not come (a FIFO no one
// writes): the signal ends it there, by that signal, with the same cleanup
// as at a check, and no message about the input. The engine parameter file
// is read again for every registration.
TEST(serialparc_e2e, BlockedOnAnInputTheRunEndsByTheSignal) {
  struct Case {
    const char* what;
    const char* fifo;     // the input made a FIFO
    const char* trigger;  // once it exists; at the start when empty
    int signal;
    std::size_t firstField;  // bytes of time point 1's field after the run; 0: none
    const char* program = SERIALPARC_PATH;
  };
  const Case cases[] = {
      {"PARAMS", "long.txt", "", SIGTERM, 0},
      {"a time point", "tp2.img", "", SIGINT, 0},
      {"LongitunialRegParmFile, read again for the second time point", "engine.txt",
       "out/na01/na01_mirv_deform.img", SIGTERM, kVoxels * 12},
      {"serialparc2's atlas label header", "atlas_label.hdr", "", SIGTERM, 0, SERIALPARC2_PATH},
  };
  // The run ends before the alignment: any vakreg serves.
  testproc::TempDir bin;
  testproc::write_file(bin / "vakreg", "#!/bin/sh\n", 10);
  ASSERT_EQ(chmod((bin / "vakreg").c_str(), 0755), 0);
  for (const Case& c : cases) {
    WorkDir w(1, "2,2,1");
    if (*c.trigger == '\0') testproc::make_fifo(w / c.fifo);
    const testproc::Result r = testproc::run_interrupted_when_blocked(
        {c.program, "long.txt", "-D", "out/"}, w.dir.path(),
        {"PATH=" + SearchPath(bin.path()), "TARVEX_SEED=1", "OMP_NUM_THREADS=3"}, c.trigger,
        [&] { testproc::make_fifo(w / c.fifo); }, c.signal);
    EXPECT_EQ(r.status, 128 + c.signal) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_TRUE(LeftWorkingDirectories(w).empty()) << c.what;
    EXPECT_EQ(FileSize(w / "out/na01/na01_mirv_deform.img"), c.firstField) << c.what;
    for (const char* left : {"out/.tarvex.lock", "out/na01/.tarvex.lock", "out/na02/.tarvex.lock",
                             "out/na02/na02_mirv_deform.img"})
      EXPECT_FALSE(fs::exists(w / left)) << c.what << ": " << left;
  }
}

// An ordinary user whose process limit leaves fewer threads than a run of
// OMP_NUM_THREADS=16 has at once is refused before anything is written (the
// run at that limit goes ahead: StaleLockRuns).
TEST(serialparc_e2e, ThreadsBeyondWhatTheProcessLimitLeavesAreRefusedAtTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "other users and process limits need root";
  WorkDir w(1, "2,2,1");
  ASSERT_EQ(chmod(w.dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod((w / "out").c_str(), 0777), 0);
  std::vector<std::string> argv = AsOwnUserUnder(20);
  for (const char* a : {SERIALPARC_PATH, "long.txt", "-D", "out/"}) argv.push_back(a);
  const testproc::Result r =
      testproc::run(argv, w.dir.path(), {"PATH=" + SearchPath(), "OMP_NUM_THREADS=16"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kThreadPeakRefusal);
  EXPECT_TRUE(fs::is_empty(w / "out"));
}

// An outside command that cannot be found, or a header serialparc2 needs
// that is not there or describes another grid than the atlas intensity
// header it writes (the labels would be carried shifted), ends the run
// before the first registration.
TEST(serialparc_e2e, MissingOutsideCommandsAndHeadersStopTheRunBeforeItStarts) {
  testproc::TempDir onlyMakeaheader;
  ASSERT_EQ(symlink((Directory(PROG_PATH) + "/makeaheader").c_str(),
                    (onlyMakeaheader / "makeaheader").c_str()),
            0);
  const std::string rows = std::to_string(kGrid.rows), columns = std::to_string(kGrid.columns);
  const std::string planes = std::to_string(kGrid.planes);
  const std::string fewerPlanes = std::to_string(kGrid.planes - 1);
  const std::string grid = rows + " x " + columns + " x ";
  const std::string ownHeader = "atlas.hdr that serialparc2 writes " + grid + planes +
                                " voxels of 1 x 1 x 1 mm: the labels would be carried onto "
                                "another grid than the atlas; make the label header with: "
                                "makeaheader 'atlas_label.hdr' 0 " +
                                rows + " " + columns + " " + planes + " 1 1 1\n";
  const struct {
    const char* what;
    const char* program;
    std::string path;
    std::string message;
    // makeaheader's size and voxel sizes for the label header made first.
    std::vector<std::string> labelHeader = {};
  } cases[] = {
      {"no makeaheader", SERIALPARC_PATH, "/nonexistent",
       "\nError: cannot run makeaheader: No such file or directory\n"},
      {"no vakreg", SERIALPARC_PATH, onlyMakeaheader.path(),
       "\nError: cannot run vakreg: No such file or directory\n"},
      {"serialparc2 without the label header", SERIALPARC2_PATH, SearchPath(),
       "atlas_label.hdr: No such file or directory\n"},
      {"serialparc2 with labels of the time points' voxel sizes", SERIALPARC2_PATH, SearchPath(),
       "\nError: the atlas label header atlas_label.hdr describes " + grid + planes +
           " voxels of 1 x 1 x 1.5 mm, the atlas intensity header " + ownHeader,
       {rows, columns, planes, "1", "1", "1.5"}},
      {"serialparc2 with labels of another size", SERIALPARC2_PATH, SearchPath(),
       "\nError: the atlas label header atlas_label.hdr describes " + grid + fewerPlanes +
           " voxels of 1 x 1 x 1 mm, the atlas intensity header " + ownHeader,
       {rows, columns, fewerPlanes, "1", "1", "1"}},
      // Just beyond the tolerance for rounding (a relative 1e-4).
      {"serialparc2 with labels of planes 1.0002 mm apart", SERIALPARC2_PATH, SearchPath(),
       "\nError: the atlas label header atlas_label.hdr describes " + grid + planes +
           " voxels of 1 x 1 x 1.0002 mm, the atlas intensity header " + ownHeader,
       {rows, columns, planes, "1", "1", "1.0002"}},
  };
  for (const auto& c : cases) {
    // serialparc2 looks for the header after it has found both commands.
    if (c.program == std::string(SERIALPARC2_PATH) && !HaveVakreg()) continue;
    WorkDir w(1, "2,2,1");
    if (!c.labelHeader.empty()) {
      // makeaheader writes a header only beside a volume of its size.
      const testproc::TempDir made;
      const std::vector<unsigned char> volume(
          std::stoul(c.labelHeader[0]) * std::stoul(c.labelHeader[1]) *
          std::stoul(c.labelHeader[2]));
      Put(made / "labels.img", volume);
      std::vector<std::string> args = {Directory(PROG_PATH) + "/makeaheader",
                                       made / "labels.hdr", "0"};
      args.insert(args.end(), c.labelHeader.begin(), c.labelHeader.end());
      ASSERT_EQ(testproc::run(args).status, 0) << c.what;
      fs::copy_file(made / "labels.hdr", w / "atlas_label.hdr");
    }
    const auto result = RunProgram(c.program, w, {"long.txt", "-D", "out/"}, c.path);
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
    EXPECT_EQ(result.out.find("iter: 1"), std::string::npos) << c.what;
    EXPECT_TRUE(fs::is_empty(w / "out")) << c.what;
  }
}

// The nearest header to those refused above that must run: one another
// tool wrote, its voxel sizes rounded, negative, or just within the relative
// 1e-4 of the intensity header's 1 mm that sizes count as equal.
TEST(serialparc_e2e, Serialparc2TakesALabelHeaderWithRoundedVoxelSizes) {
  if (!HaveVakreg()) GTEST_SKIP() << "no vakreg built";
  WorkDir w(1, "2,2,1");
  ASSERT_EQ(MakeLabelHeader(w), 0);
  std::vector<unsigned char> header = testproc::read_file(w / "atlas_label.hdr");
  ASSERT_EQ(header.size(), 348u);
  const float rounded[3] = {1.0000001f, -1.0f, 1.00009f};
  std::memcpy(header.data() + 80, rounded, sizeof rounded);  // pixdim[1..3]
  testproc::write_file(w / "atlas_label.hdr", header.data(), header.size());

  const auto result = RunProgram(SERIALPARC2_PATH, w, {"long.txt", "-D", "out/"});
  ASSERT_EQ(result.status, 0) << result.err;
  ExpectInOrder(result.out, {kVakregLines[1], "Parcellation...\n", "Done.\n"});
  for (const char* labels : {"out/lab1.img", "out/lab2.img", "out/lab3.img"})
    EXPECT_EQ(FileSize(w / labels), kVoxels) << labels;
}

TEST(serialparc_e2e, RefusedBeforeAnyWork) {
  struct Case {
    const char* what;
    Params changes;  // of long.txt
    std::vector<std::string> args;
    const char* message;  // on standard error
    const char* remove = nullptr;  // an input taken away
  };
  const std::vector<Case> cases = {
      {"Iteration 0", {{"Iteration", "0"}}, {"long.txt"},
       "\nError reading parameter file long.txt - Iteration must be at least 1.\n"},
      {"short template name", {{"ImplicitTemplateFileName", "a.i"}}, {"long.txt"},
       "\nError reading parameter file long.txt - ImplicitTemplateFileName must end in "
       "\".img\".\n"},
      {"atlas without .img", {{"AtlasCbqFileName", "atlas.raw"}}, {"long.txt"},
       "AtlasCbqFileName must end in \".img\"."},
      {"missing time point", {}, {"long.txt"},
       "tp2.img: No such file or directory", "tp2.img"},
      {"unknown option", {}, {"long.txt", "-X"}, "\nError: unknown option [-X].\n"},
      // Lists are checked against SubjectNum before anything is allocated
      // for the time points.
      {"a hundred million time points", {{"SubjectNum", "100000000"}}, {"long.txt"},
       "\nError reading parameter file long.txt - IntensityImage_S has 3 entries, SubjectNum is "
       "100000000.\n"},
      {"more time points than names", {{"SubjectNum", "4"}}, {"long.txt"},
       "IntensityImage_S has 3 entries, SubjectNum is 4."},
      {"fewer output names", {{"OutputImage_S", "lab1.img,lab2.img"}}, {"long.txt"},
       "OutputImage_S has 2 entries, SubjectNum is 3."},
      // The inputs are checked against the declared size before volumes of
      // that size are allocated.
      {"declared size beyond the inputs", {{"Image_X_Size", "100000"}}, {"long.txt"},
       "atlas.img: file too short: expected "},
      {"uncountable size", {{"Image_Y_Size", "100000000"}}, {"long.txt"},
       "Image_X_Size x Image_Y_Size x Image_Z_Size = "},
      // The alignment needs the three files apart, and apart from its own.
      {"template named like the atlas", {{"ImplicitTemplateFileName", "out/atlas.img"}}, {"long.txt"},
       "ImplicitTemplateFileName and AtlasCbqFileName must have different file names"},
      {"atlas named like an alignment result", {{"AtlasCbqFileName", "temp_cbq.img"}}, {"long.txt"},
       "AtlasCbqFileName must not be named temp_cbq.img"},
      // The engine file of the last registration is checked before the first.
      {"unusable atlas registration file", {{"PairwiseRegParmFile", "nan.txt"}}, {"long.txt"},
       "\nError: smoothFactor = nan is not usable for a run"},
      // A range the table does not hold, on an axis long enough for it.
      {"atlas registration searching wider than the weight table",
       {{"PairwiseRegParmFile", "wide.txt"}, {"Image_X_Size", "128"}}, {"long.txt"},
       "\nError: search_resolution_S[2] = 98 is not usable for a run: a search range must be at "
       "most 97, "},
      // The reader held 2046 characters of a line and took the rest for a
      // line of its own: the last entry kept only blanks of its name.
      {"setting longer than the reader holds",
       {{"OutputImage_S", "lab1.img,lab2.img," + std::string(2036, ' ') + "lab3.img"}},
       {"long.txt"},
       "\nError reading parameter file long.txt line 10 - the setting of OutputImage_S is longer "
       "than 2046 characters.\n"},
      // An empty entry used to be opened as "", reported as ": No such file
      // or directory".
      {"time point list ending in a comma", {{"IntensityImage_S", "tp1.img,tp2.img,"}},
       {"long.txt"},
       "\nError reading parameter file long.txt - IntensityImage_S[2] is empty: every entry must "
       "name a file (a value ends with its line, and a lone CR ends a line).\n"},
      {"lone CR inside the time point list", {{"IntensityImage_S", "tp1.img,tp2.img,\rtp3.img"}},
       {"long.txt"}, "IntensityImage_S[2] is empty: every entry must name a file"},
      {"empty engine parameter file", {{"LongitunialRegParmFile", "\"\""}}, {"long.txt"},
       "\nError reading parameter file long.txt - LongitunialRegParmFile is empty: it must name "
       "an engine parameter file.\n"},
  };
  for (const Case& c : cases) {
    WorkDir w(1, "2,2,1");
    Params params = LongitudinalParams(1);
    for (const auto& [key, value] : c.changes) params[key] = value;
    paramfile::Write(w / "long.txt", params);
    if (c.remove != nullptr) fs::remove(w / c.remove);
    Params nan = EngineParams("2,2,1");
    nan["smoothFactor"] = "nan";
    paramfile::Write(w / "nan.txt", nan);
    Params wide = EngineParams("2,2,1");
    wide["search_resolution_S"] = "12,10,98";
    paramfile::Write(w / "wide.txt", wide);
    const auto result = RunProgram(SERIALPARC_PATH, w, c.args);
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
    EXPECT_FALSE(fs::exists(w / "Template.img")) << c.what;
    EXPECT_FALSE(fs::exists(w / "out/na01")) << c.what;
    EXPECT_TRUE(LeftWorkingDirectories(w).empty()) << c.what;
  }

  WorkDir w(1, "2,2,1");
  const auto usage = RunProgram(SERIALPARC_PATH, w, {});
  EXPECT_EQ(usage.status, 1);
  EXPECT_NE(usage.out.find("Usage: " + std::string(SERIALPARC_PATH) + " Parm.img \n"),
            std::string::npos)
      << usage.out;
}

// Hostile input that used to cost the user a file (or report success with
// a time point replaced), find a missing directory only after every
// registration, end with runaway fields, crash the runtime, or let two runs
// into one directory at once: one line naming what is wrong, status 1, the
// inputs as they were, no result and no working directory left.
TEST(serialparc_e2e, HostileInputOneLineStatusOneAndNothingLost) {
  if (!HaveVakreg()) GTEST_SKIP() << "no vakreg built";
  struct Case {
    const char* what;
    Params changes;  // of long.txt
    const char* message;
    bool beforeAnyWork = true;  // nothing in out/ changes, no registration starts
    const char* program = SERIALPARC_PATH;
    const char* engineChange = nullptr;  // "key=value" of engine.txt
    bool holdDirectory = false;          // the lock another run holds on out/
    const char* threads = "3";
    const char* lockCopy = nullptr;  // an input copied to out/.tarvex.lock first
  };
  const std::vector<Case> cases = {
      {"implicit template is a time point", {{"ImplicitTemplateFileName", "tp2.img"}},
       "\nError: ImplicitTemplateFileName 'tp2.img' is the same file as IntensityImage_S[1] "
       "'tp2.img', which the run reads: the run would overwrite it.\n"},
      {"implicit template is a link to the atlas labels",
       {{"ImplicitTemplateFileName", "link.img"}},
       "ImplicitTemplateFileName 'link.img' is the same file as AtlasLabelFileName "
       "'atlas_label.img'"},
      {"output is the atlas", {{"OutputImage_S", "lab1.img,../atlas.img,lab3.img"}},
       "OutputImage_S[1] 'out/../atlas.img' is the same file as AtlasCbqFileName 'atlas.img'"},
      {"output is the engine file", {{"OutputImage_S", "lab1.img,lab2.img,../engine.txt"}},
       "OutputImage_S[2] 'out/../engine.txt' is the same file as LongitunialRegParmFile "
       "'engine.txt'"},
      {"output is the label header serialparc2 reads",
       {{"OutputImage_S", "../atlas_label.hdr,lab2.img,lab3.img"}},
       "OutputImage_S[0] 'out/../atlas_label.hdr' is the same file as the atlas label header "
       "'atlas_label.hdr'",
       true, SERIALPARC2_PATH},
      {"two outputs in one file", {{"OutputImage_S", "lab1.img,./lab1.img,lab3.img"}},
       "OutputImage_S[0] 'out/lab1.img' and OutputImage_S[1] 'out/./lab1.img' are the same file"},
      {"two outputs under one name", {{"OutputImage_S", "lab1.img,lab1.img,lab3.img"}},
       "OutputImage_S[0] 'out/lab1.img' and OutputImage_S[1] 'out/lab1.img' are the same file"},
      {"output is the atlas run's field",
       {{"OutputImage_S", "lab1.img,atlas2mean_mirv_deform.img,lab3.img"}},
       "OutputImage_S[1] 'out/atlas2mean_mirv_deform.img' and DeformationField_File "
       "'out/atlas2mean_mirv_deform.img' are the same file"},
      {"implicit template is an output", {{"ImplicitTemplateFileName", "out/lab1.img"}},
       "are the same file: the run would write one over the other"},
      // The lock file the run holds in out/, and removes at its end.
      {"a time point is the lock file", {{"IntensityImage_S", "tp1.img,out/.tarvex.lock,tp3.img"}},
       "\nError: the lock file 'out/.tarvex.lock' is the same file as IntensityImage_S[1] "
       "'out/.tarvex.lock', which the run reads: the run would overwrite it.\n",
       true, SERIALPARC_PATH, nullptr, false, "3", "tp2.img"},
      {"the atlas run's engine file is the lock file",
       {{"PairwiseRegParmFile", "out/.tarvex.lock"}},
       "the lock file 'out/.tarvex.lock' is the same file as PairwiseRegParmFile "
       "'out/.tarvex.lock'",
       true, SERIALPARC2_PATH, nullptr, false, "3", "engine.txt"},
      {"implicit template in a missing directory",
       {{"ImplicitTemplateFileName", "nodir/implicit.img"}},
       "\nError: cannot write ImplicitTemplateFileName 'nodir/implicit.img': its directory does "
       "not exist.\n"},
      {"output in a missing directory", {{"OutputImage_S", "lab1.img,sub/lab2.img,lab3.img"}},
       "\nError: cannot write OutputImage_S[1] 'out/sub/lab2.img': its directory does not "
       "exist.\n"},
      {"runaway fields", {}, "\nError: the registration diverged at level ", false,
       SERIALPARC_PATH, "Deform_RATE_S=1000,1000,1000"},
      {"directory in use", {},
       "\nError: out/ is in use by another registration run (out/.tarvex.lock is locked)", true,
       SERIALPARC_PATH, nullptr, true},
      {"thread count", {},
       "\nError: OMP_NUM_THREADS=100000 asks for more threads than this process can start", true,
       SERIALPARC_PATH, nullptr, false, "100000"},
  };
  for (const Case& c : cases) {
    WorkDir w(1, "2,2,1");
    Params params = LongitudinalParams(1);
    for (const auto& [key, value] : c.changes) params[key] = value;
    paramfile::Write(w / "long.txt", params);
    if (c.engineChange != nullptr) {
      Params engine = EngineParams("2,2,1");
      const std::string change = c.engineChange;
      engine[change.substr(0, change.find('='))] = change.substr(change.find('=') + 1);
      paramfile::Write(w / "engine.txt", engine);
    }
    fs::create_symlink("atlas_label.img", w / "link.img");
    testproc::write_file(w / "atlas_label.hdr", "header", 6);
    if (c.lockCopy != nullptr) fs::copy_file(w / c.lockCopy, w / "out/.tarvex.lock");
    int held = -1;
    if (c.holdDirectory) {
      held = open((w / "out/.tarvex.lock").c_str(), O_RDWR | O_CREAT, 0666);
      EXPECT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    }
    const std::vector<std::string> inputs = {"long.txt", "engine.txt",  "atlas.img",
                                             "atlas_label.img", "atlas_label.hdr", "tp1.img",
                                             "tp2.img",  "tp3.img"};
    const auto inputsBefore = testproc::digests(w.dir.path(), inputs);
    const std::set<std::string> outBefore = Files(w / "out");

    const auto result = testproc::run(
        {c.program, "long.txt", "-D", "out/"}, w.dir.path(),
        {"PATH=" + SearchPath(), "TARVEX_SEED=1", std::string("OMP_NUM_THREADS=") + c.threads});
    if (held >= 0) close(held);
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
    EXPECT_EQ(testproc::digests(w.dir.path(), inputs), inputsBefore) << c.what;
    const std::set<std::string> outAfter = Files(w / "out");
    if (c.beforeAnyWork) {
      EXPECT_EQ(result.out.find("iter: 1"), std::string::npos) << c.what;
      EXPECT_EQ(outAfter, outBefore) << c.what;
    }
    EXPECT_FALSE(fs::exists(w / "implicit.img")) << c.what;
    for (const char* label : {"lab1.img", "lab2.img", "lab3.img"})
      EXPECT_EQ(outAfter.count(label), 0u) << c.what << ": " << label;
    EXPECT_EQ(outAfter.count(".tarvex.lock"), outBefore.count(".tarvex.lock")) << c.what;
    EXPECT_TRUE(LeftWorkingDirectories(w).empty()) << c.what;
  }
}

TEST(serialparc_e2e, EngineFileWithoutIterationsIsRefusedBeforeTheFirstLevel) {
  WorkDir w(1, "2,2,1");
  Params engine = EngineParams("2,2,1");
  engine.erase("iter_S");
  paramfile::Write(w / "engine.txt", engine);
  const auto result = RunProgram(SERIALPARC_PATH, w, {"long.txt", "-D", "out/"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("\nError: iter_S[0] = 0 is not usable for a run"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find("Processing 1 Level"), std::string::npos);
}

}  // namespace
