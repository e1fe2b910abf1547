// kelv2single as a process: exit statuses, console lines and output files on
// brain phantoms written by the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelv_process.h"
#include "mesh.h"

namespace {

using kelvtest::read;
using VOLARIS::volume;

const std::string kProg = PROG_PATH;

std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  // The entries are bare names in a set, so a comparison does not depend on the order the
  // directory is read in and fails on an extra file as well as on a missing one.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Float value after `key` on the first stdout line that holds it.
double printed(const std::string& out, const std::string& key) {
  const std::size_t at = out.find(key);
  // A missing key gives NaN, which equals nothing, so an EXPECT_EQ on a printed value fails
  // instead of passing on a made-up number.
  if (at == std::string::npos) return NAN;
  // strtod skips the blanks before the number and stops after it, so only the first of several
  // values on a line is returned.
  return std::strtod(out.c_str() + at + key.size(), nullptr);
}

TEST(Kelv2singleRun, FullPhantomWithEveryOutput) {
  testproc::TempDir dir;
  kelvtest::write_phantom(dir.path(), kelvtest::full_grid(), kelvtest::full_brain());
  std::filesystem::create_directory(dir / "res");
  // This run passes no environment, so a VQXOUTPUTTYPE set where the tests are started could
  // change the file type; removing it lets the .hdr and .img pairs below show the default type.
  unsetenv("VQXOUTPUTTYPE");
  const testproc::Result r = testproc::run({kProg, dir / "head", dir / "res/out", dir / "support",
                                            dir / "prior", "-m", "-o", "-s", "-e", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files_in(dir / "res"),
            (std::set<std::string>{"out.hdr", "out.img", "out_mask.hdr", "out_mask.img",
                                   "out_overlay.hdr", "out_overlay.img", "out_skull.hdr",
                                   "out_skull.img", "out_mesh.vtk"}));

  // Console lines in order.
  const std::vector<std::string> lines = kelvtest::lines(r.out);
  // An entry that ends in a space is a prefix followed by a value; one without must be the whole
  // line, as the check of s.back() below enforces.
  const std::vector<std::string> starts = {"fractional_threshold=0.35",
                                           "initial surface",
                                           "min ",
                                           "c-of-g ",
                                           "radius ",
                                           "median within-brain intensity ",
                                           "self_intersection_threshold 4000",
                                           "pass number 2"};
  // at only moves forward and steps past each match, so every entry must be found after the one
  // before it; lines in between are ignored.
  std::size_t at = 0;
  for (const std::string& s : starts) {
    while (at < lines.size() && lines[at].rfind(s, 0) != 0) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << s << "\n" << r.out;
    if (s.back() != ' ') {
      EXPECT_EQ(lines[at], s);
    }
    ++at;
  }

  // Each read that is given type overwrites it, so it has to be checked before the next one.
  short type = 0;
  const volume<float> head = read<float>(dir / "head");
  const volume<float> brain = read<float>(dir / "res/out", &type);
  EXPECT_EQ(type, DT_FLOAT32);
  const volume<short> mask = read<short>(dir / "res/out_mask", &type);
  EXPECT_EQ(type, DT_INT16);
  const volume<float> overlay = read<float>(dir / "res/out_overlay", &type);
  EXPECT_EQ(type, DT_FLOAT32);
  const volume<short> skull = read<short>(dir / "res/out_skull", &type);
  EXPECT_EQ(type, DT_INT16);
  const volume<float> truth = read<float>(dir / "brain");

  for (const auto* v : {&brain, &overlay})
    EXPECT_TRUE(v->xdim() == 1 && v->ydim() == 1 && v->zdim() == 1);
  for (const auto* v : {&mask, &skull})
    EXPECT_TRUE(v->xdim() == 1 && v->ydim() == 1 && v->zdim() == 1);

  EXPECT_GE(kelvtest::dice(mask, truth), 0.90);
  int skull_voxels = 0;
  // One flat index serves these volumes because they share the head's grid; the cast to size_t
  // comes before the products, so they are formed in that wider type.
  for (std::size_t i = 0; i < static_cast<std::size_t>(head.xsize()) * head.ysize() * head.zsize(); ++i) {
    const short m = mask.fbegin()[i];
    ASSERT_TRUE(m == 0 || m == 1);
    // Exact equality is right for floats here: the mask is 0 or 1, so the product is either 0 or
    // the head's own value. A brain voxel may not be smoothed or rescaled on output.
    ASSERT_EQ(brain.fbegin()[i], head.fbegin()[i] * m);
    const short s = skull.fbegin()[i];
    ASSERT_TRUE(s == 0 || s == 100);
    // The comparison counts as 0 or 1; the total is needed because an all-zero skull image would
    // satisfy the assertion above.
    skull_voxels += s == 100;
  }
  EXPECT_GT(skull_voxels, 0);
  EXPECT_EQ(overlay.max(), head.max());

  mesh::Mesh surface;
  EXPECT_EQ(surface.load(dir / "res/out_mesh.vtk"), 3);
  // The counts fit a closed surface of triangles: 5120 faces have 5120 * 3 / 2 = 7680 edges, and
  // 2562 - 7680 + 5120 = 2. The 20480 in the VTK file is 5120 * 4, a corner count and three
  // indices for each face.
  EXPECT_EQ(surface.nvertices(), 2562);
  const std::vector<unsigned char> vtk = testproc::read_file(dir / "res/out_mesh.vtk");
  const std::string text(vtk.begin(), vtk.end());
  EXPECT_NE(text.find("POINTS 2562  float\n"), std::string::npos);
  EXPECT_NE(text.find("POLYGONS 5120 20480\n"), std::string::npos);
}

// Each test gets a directory of its own with a freshly written head, support, prior and brain, so
// one test may add or link files without affecting another.
struct SmallHead : ::testing::Test {
  testproc::TempDir dir;
  void SetUp() override {
    kelvtest::write_phantom(dir.path(), kelvtest::small_grid(), kelvtest::small_brain());
  }
  testproc::Result run(const std::string& out, const std::vector<std::string>& options,
                       const std::vector<std::string>& env = kelvtest::kAnalyze) {
    std::vector<std::string> argv = {kProg, dir / "head", out, dir / "support", dir / "prior"};
    argv.insert(argv.end(), options.begin(), options.end());
    return testproc::run(argv, "", env);
  }
};

TEST_F(SmallHead, QuietRunPrintsOnlyTheFixedSelfIntersectionLines) {
  const testproc::Result r = run(dir / "out", {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(kelvtest::has_line_starting(r.out, "self-intersection total"));
  EXPECT_FALSE(kelvtest::has_line_starting(r.out, "the mesh is self-intersecting"));
  EXPECT_TRUE(kelvtest::has_line_starting(r.out, "self_intersection_threshold 4000"));
  EXPECT_TRUE(testproc::exists(dir / "out.hdr"));
  EXPECT_FALSE(testproc::exists(dir / "out_mask.hdr"));
  const volume<float> truth = read<float>(dir / "brain");
  EXPECT_GE(kelvtest::dice(read<float>(dir / "out"), truth), 0.90);
}

TEST_F(SmallHead, NoOutputWithMaskWritesTheMaskOnlyInTheEnvironmentsType) {
  std::filesystem::create_directory(dir / "res");
  // -n drops the brain and -m asks for the mask, so the set comparison accepts out_mask.nii alone:
  // an out.nii, or an Analyze pair from an ignored environment, would fail it.
  const testproc::Result r = run(dir / "res/out", {"-n", "-m", "-v"}, {"VQXOUTPUTTYPE=NIFTI"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files_in(dir / "res"), std::set<std::string>{"out_mask.nii"});
  EXPECT_TRUE(kelvtest::has_line_starting(r.out, "self-intersection total 0 (threshold=4000.0) "));
}

TEST_F(SmallHead, ThresholdingRemovesDarkVoxelsInsideTheSurface) {
  const testproc::Result r = run(dir / "out", {"-t", "-m"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The program works out the threshold itself, so the test takes it from the console line and
  // holds the voxels against that value.
  const double t = printed(r.out, " thresh ");
  // A NaN has to stop the test here: the comparison of a head voxel with t would be false
  // throughout, and the mask check below would be skipped without a word.
  ASSERT_TRUE(std::isfinite(t)) << r.out;
  const volume<float> head = read<float>(dir / "head");
  const volume<float> brain = read<float>(dir / "out");
  const volume<short> mask = read<short>(dir / "out_mask");
  for (std::size_t i = 0; i < static_cast<std::size_t>(head.xsize()) * head.ysize() * head.zsize(); ++i) {
    const float b = brain.fbegin()[i];
    ASSERT_TRUE(b == 0 || b >= t);
    // Only one direction can be asked for: a dark voxel must be out of the mask, but a bright one
    // may be out of it too, simply because it lies beyond the surface.
    if (head.fbegin()[i] < t) {
      ASSERT_EQ(mask.fbegin()[i], 0);
    }
  }
}

TEST_F(SmallHead, DefaultOutputRootAndLongOptionWithValue) {
  // "subj.hdr" names the same pair as "subj".
  for (const char* name : {"head.hdr", "head.img"})
    std::filesystem::copy_file(dir / name, dir / (std::string("subj") + (name + 4)));
  // The extension must be dropped before _brain is added, giving subj_brain.hdr and not
  // subj.hdr_brain.hdr.
  const testproc::Result r = testproc::run(
      {kProg, dir / "subj.hdr", "default__default", dir / "support", dir / "prior", "--radius=40"}, "",
      kelvtest::kAnalyze);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testproc::exists(dir / "subj_brain.hdr"));
  EXPECT_TRUE(testproc::exists(dir / "subj_brain.img"));
  EXPECT_EQ(printed(r.out, "radius "), 40);
}

TEST_F(SmallHead, EmptySupportNeedsAGivenCentreAndRadius) {
  const phantom::Grid g = kelvtest::small_grid();
  ASSERT_FALSE(phantom::write_image(dir / "empty", phantom::Format::analyze, g,
                                    std::vector<float>(g.count(), 0.0f))
                   .empty());
  const std::vector<std::string> names = {kProg, dir / "head", dir / "out", dir / "empty", dir / "prior"};
  testproc::Result r = testproc::run(names, "", kelvtest::kAnalyze);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: support volume " + (dir / "empty") + " has no voxel above 0\n");
  std::vector<std::string> given = names;
  // The centre takes three numbers and the radius one. Together they replace what would be
  // measured from the support, so its being empty no longer matters.
  for (const char* a : {"-c", "32", "36", "30", "-r", "50"}) given.push_back(a);
  r = testproc::run(given, "", kelvtest::kAnalyze);
  EXPECT_EQ(r.status, 0) << r.err;
  // printed() returns the first number only, so this confirms the x of the given centre, not the
  // 36 and 30.
  EXPECT_EQ(printed(r.out, "c-of-g "), 32);
}

TEST_F(SmallHead, UnwritableOutputIsAnImageException) {
  // The directory named missing is not created, so the run can read its inputs and fails on
  // writing; #23 sets this apart from the #22 of an input that cannot be read.
  const testproc::Result r = run(dir / "missing/out", {});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Image Exception : #23"), std::string::npos) << r.err;
}

TEST(Kelv2singleRun, OneSliceImageKeepsItsVoxelSizes) {
  testproc::TempDir dir;
  phantom::Grid grid(72, 64, 1);
  // 3 differs from the 1 expected along x, so a z size that was lost or reset to 1 for a single
  // slice would show.
  grid.voxel[2] = 3;
  kelvtest::write_phantom(dir.path(), grid, kelvtest::small_brain());
  const testproc::Result r = testproc::run(
      {kProg, dir / "head", dir / "out", dir / "support", dir / "prior", "-m", "-o", "-s"}, "",
      kelvtest::kAnalyze);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"out", "out_overlay"}) {
    const volume<float> v = read<float>(dir / name);
    EXPECT_EQ(v.zdim(), 3) << name;
    EXPECT_EQ(v.xdim(), 1) << name;
  }
  for (const char* name : {"out_mask", "out_skull"}) EXPECT_EQ(read<short>(dir / name).zdim(), 3) << name;
}

TEST(Kelv2singleCommandLine, StatusesAndMessages) {
  testproc::TempDir dir;
  // Serves as the expected text and as a marker: the cases that expect it are also required to
  // print nothing else on stderr.
  const std::string kNotEnough = "error: not enough arguments, use kelv -h for help\n";
  // The statuses differ by the kind of error: 255 for too few or misplaced names and for image
  // exceptions, 1 for a bad option or an empty command line, 0 when help was asked for.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err_contains;
    bool usage;
  } cases[] = {
      {{}, 1, "", true},
      {{"a", "b", "c"}, 255, kNotEnough, false},
      {{"-h"}, 0, "", true},
      {{"--help"}, 0, "", true},
      {{"sub-h01"}, 0, "", true},  // "-h" anywhere in a lone first argument asks for help
      {{"sub-x01"}, 255, kNotEnough, false},
      {{"a", "-x", "c", "d"},
       255,
       "error : two first arguments should be input and output names, see kelv -h for help\n",
       false},
      {{"head", "out", "support", "prior", "-q"}, 1, "\n\n-q: Option doesn't exist!\n", true},
      {{"head", "out", "support", "prior", "--radius", "40"},
       1,
       "--radius: Missing non-optional argument!",
       true},
      {{"head", "out", "support", "prior", "-h"}, 0, "", true},
      {{dir / "missing", "out", "support", "prior"}, 255, "Image Exception : #22", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kProg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const testproc::Result r = testproc::run(argv, dir.path(), kelvtest::kAnalyze);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " ... " + c.args.back());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
    const bool has_usage = r.err.find("Part of VQX (build 416)") != std::string::npos;
    EXPECT_EQ(has_usage, c.usage) << r.err;
    if (c.usage) {
      EXPECT_NE(r.err.find("default=0.5"), std::string::npos);
      EXPECT_NE(r.err.find("-h,--help"), std::string::npos);
    }
    if (c.err_contains == kNotEnough) {
      EXPECT_EQ(r.err, kNotEnough);
    }
  }
}

// Writes the header of `from` with `value` voxels along `axis` (1 to 3) as
// `to`, beside a copy of its voxel file.
void header_with_size(const std::string& from, const std::string& to, int axis, short value) {
  // The voxel file is copied unchanged, so the header's axis size is the only difference between
  // the new pair and the old.
  std::filesystem::copy_file(from + ".img", to + ".img");
  std::vector<unsigned char> h = testproc::read_file(from + ".hdr");
  // In a void helper a failed ASSERT returns from the helper alone; the calling test goes on, with
  // the new header not written.
  ASSERT_EQ(h.size(), 348u);
  // The axis sizes are 16-bit integers from byte 40 on, the first of them the number of axes. Axis
  // 2 is therefore at 40 + 2 * 2 = 44 and axis 3 at 46.
  std::memcpy(h.data() + 40 + 2 * axis, &value, sizeof value);
  testproc::write_file(to + ".hdr", h.data(), h.size());
}

// The support and the prior lie on the image's grid, and no header gives an
// axis fewer than one voxel: otherwise one line naming the file, and nothing
// is written.
TEST(Kelv2singleInputs, SupportAndPriorOnTheImageGridAndHeaderSizesOfAtLeastOne) {
  testproc::TempDir dir;
  kelvtest::write_two_grids(dir.path());
  header_with_size(dir / "a/head", dir / "a/flat", 2, 0);
  header_with_size(dir / "a/support", dir / "a/negative", 3, -3);
  const std::string head = dir / "a/head", support = dir / "a/support", prior = dir / "a/prior";
  // Files that disagree with each other end the run with 1, a header that is unusable by itself
  // with 255.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{head, "out", dir / "b/support", prior}, 1,
       "error: " + dir / "b/support" + ": grid 64 x 60 x 60 differs from the grid 64 x 72 x 60 of the image " +
           head},
      {{head, "out", support, dir / "b/prior"}, 1, "error: " + dir / "b/prior" + ": grid 64 x 60 x 60"},
      {{dir / "a/flat", "out", support, prior}, 255,
       "error: " + dir / "a/flat" + ": the header gives 0 voxels along axis 2"},
      {{head, "out", dir / "a/negative", prior}, 255,
       "error: " + dir / "a/negative" + ": the header gives -3 voxels along axis 3"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kProg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("-m");
    const testproc::Result r = testproc::run(argv, dir.path(), kelvtest::kAnalyze);
    EXPECT_EQ(r.status, c.status) << c.text << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_FALSE(testproc::exists(dir / "out.hdr")) << c.text;
    EXPECT_FALSE(testproc::exists(dir / "out_mask.hdr")) << c.text;
  }
}

// Hostile inputs and options: one line naming the option or the file, nothing
// written; a single file's data offset inside its header reads from byte 352.
TEST(Kelv2singleInputs, HostileInputsAndOptions) {
  kelvtest::run_hostile_cases([](const kelvtest::CaseInputs& in, const std::string& out) {
    return std::vector<std::string>{kProg, in.image, out, in.support, in.prior};
  });
}

// The voxels of the mask with x (the file's fastest axis) below and from
// half the width.
std::pair<long, long> halves(const volume<short>& mask) {
  // Comparing 2 * x with the width avoids halving an odd number: with 5 columns, x = 0, 1 and 2
  // count as low and 3 and 4 as high. The conditional picks the counter itself, so += changes low
  // or high.
  long low = 0, high = 0;
  for (int z = 0; z < mask.zsize(); ++z)
    for (int y = 0; y < mask.ysize(); ++y)
      for (int x = 0; x < mask.xsize(); ++x)
        (2 * x < mask.xsize() ? low : high) += mask(x, y, z) != 0;
  return {low, high};
}

// A prior that pulls the surface in on the low-x half, stored without a
// transform like the head, with a coded radiological transform (neither is
// flipped), and with a coded neurological one (flipped on reading, so it would
// pull on the other half): that mix is refused, naming both files. Inputs
// whose coded transforms differ run, each read into the working order.
TEST(Kelv2singleInputs, APriorInTheOtherLeftRightOrderIsRefused) {
  testproc::TempDir dir;
  const phantom::Grid grid = kelvtest::small_grid();
  const phantom::BrainHead head = phantom::brain_head(grid, kelvtest::small_brain());
  std::vector<float> lopsided = head.prior;
  // Columns run fastest in the stored order, so i % columns is the column; with 64 columns, 0 to
  // 31 are cleared and 32 to 63 keep the prior.
  for (std::size_t i = 0; i < lopsided.size(); ++i)
    if (2 * static_cast<int>(i % grid.columns) < grid.columns) lopsided[i] = 0;
  const phantom::Format analyze = phantom::Format::analyze, nifti = phantom::Format::nifti;
  // The mirrored transform needs this offset: column c goes to last - c, so 64 columns map onto 63
  // down to 0.
  const float last = grid.columns - 1;
  ASSERT_FALSE(phantom::write_image(dir / "head", analyze, grid, head.image).empty());
  ASSERT_FALSE(phantom::write_image(dir / "support", analyze, grid, head.support).empty());
  ASSERT_FALSE(phantom::write_image(dir / "prior", analyze, grid, lopsided).empty());
  ASSERT_FALSE(kelvtest::write_coded(dir / "radio.nii", nifti, grid, lopsided, kelvtest::sform(-1, last)).empty());
  ASSERT_FALSE(kelvtest::write_coded(dir / "neuro.nii", nifti, grid, lopsided, kelvtest::sform(1, 0)).empty());
  ASSERT_FALSE(kelvtest::write_coded(dir / "neuro_support.nii", nifti, grid, head.support, kelvtest::sform(1, 0)).empty());
  ASSERT_FALSE(kelvtest::write_coded(dir / "radio_head.nii", nifti, grid, head.image, kelvtest::sform(-1, last)).empty());
  ASSERT_FALSE(
      kelvtest::write_coded(dir / "radio_support.nii", nifti, grid, head.support, kelvtest::sform(-1, last)).empty());
  // Starts with the quote that closes a file name, since both refused cases end in this same text
  // after naming their file.
  const std::string mix = "' has a coded neurological transform and is read flipped left-right, so one would meet "
                          "the other mirrored: store them alike, both without a coded transform (NIfTI qform_code "
                          "and sform_code 0, or an Analyze pair without an origin) or both with the same one\n";
  const struct {
    const char* head;
    const char* support;
    const char* prior;
    int status;
    std::string err;  // for a run: empty, and the low-x half of the brain is the smaller
  } cases[] = {
      {"head", "support", "prior", 0, ""},
      {"head", "support", "radio", 0, ""},
      {"head", "support", "neuro", 1,
       "error: HEAD '" + dir / "head" + "' has no coded transform and is read as stored, but PRIOR '" + dir / "neuro" +
           mix},
      {"head", "neuro_support", "prior", 1,
       "error: HEAD '" + dir / "head" + "' has no coded transform and is read as stored, but SUPPORT '" +
           dir / "neuro_support" + mix},
      // The prior is flipped and the head is not: its pull lands on the high-x half.
      {"radio_head", "radio_support", "neuro", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.head) + " " + c.support + " " + c.prior);
    const testproc::Result r =
        testproc::run({kProg, dir / c.head, dir / "out", dir / c.support, dir / c.prior, "-m"}, "", kelvtest::kAnalyze);
    ASSERT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(testproc::exists(dir / "out_mask.hdr"));
      EXPECT_FALSE(testproc::exists(dir / "out_mask.nii"));
      continue;
    }
    const bool coded_head = std::string(c.head) == "radio_head";
    const auto [low, high] = halves(read<short>(dir / "out_mask"));
    // A total this large rules out an almost empty mask, where the comparison of the halves would
    // mean little.
    EXPECT_GT(low + high, 10000);
    if (coded_head) {
      EXPECT_LT(high, low);
    } else {
      EXPECT_LT(low, high);
    }
    // The cases write to the same root, so outputs left behind would be found by the next one.
    // remove() returns false for a missing file, which lets the list name both types.
    for (const char* f : {"out.hdr", "out.img", "out_mask.hdr", "out_mask.img", "out.nii", "out_mask.nii"})
      std::filesystem::remove(dir / f);
  }
}

// An output that is an input, or a file the run writes twice, is refused
// before anything is written; the same root in another output type is another
// file and runs.
TEST_F(SmallHead, OutputsNamingAnInputAreRefused) {
  // With root h and -m the mask is named h_mask, which these copies make the name of the head
  // itself.
  for (const char* f : {"head.hdr", "head.img"})
    std::filesystem::copy_file(dir / f, dir / (std::string("h_mask") + (f + 4)));
  // link.hdr and link.img lead to the prior, so the clash is seen only if names are resolved
  // through links and not compared as text.
  for (const char* ext : {".hdr", ".img"}) std::filesystem::create_symlink(dir / ("prior" + std::string(ext)),
                                                                          dir / ("link" + std::string(ext)));
  // A header yet to be made that is a link to the mask's header.
  std::filesystem::create_symlink("d_mask.hdr", dir / "d.hdr");
  // Taken before the first run, to show byte for byte that the refusals and the later NIfTI run
  // left the support alone.
  const std::vector<unsigned char> support = testproc::read_file(dir / "support.img");
  const std::string overwrite = ", which the run reads: the run would overwrite it.\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{dir / "head", dir / "support", dir / "support", dir / "prior"},
       "error: OUT '" + dir / "support.hdr" + "' is the same file as SUPPORT '" + dir / "support.hdr'" + overwrite},
      {{dir / "head", dir / "link", dir / "support", dir / "prior"},
       "error: OUT '" + dir / "link.hdr" + "' is the same file as PRIOR '" + dir / "prior.hdr'" + overwrite},
      {{dir / "h_mask", dir / "h", dir / "support", dir / "prior", "-n", "-m"},
       "error: OUT_mask '" + dir / "h_mask.hdr" + "' is the same file as HEAD '" + dir / "h_mask.hdr'" + overwrite},
      {{dir / "head", dir / "d", dir / "support", dir / "prior", "-m"},
       "error: OUT '" + dir / "d.hdr" + "' and OUT_mask '" + dir / "d_mask.hdr" +
           "' are the same file: the run would write one over the other.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kProg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const testproc::Result r = testproc::run(argv, "", kelvtest::kAnalyze);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(testproc::read_file(dir / "support.img"), support);
  EXPECT_EQ(testproc::read_file(dir / "link.img"), testproc::read_file(dir / "prior.img"));
  EXPECT_FALSE(testproc::exists(dir / "h.hdr"));
  EXPECT_FALSE(testproc::exists(dir / "d_mask.hdr"));

  // The root is the support's, but the NIfTI type writes support.nii, which is neither support.hdr
  // nor support.img.
  const testproc::Result r = run(dir / "support", {}, {"VQXOUTPUTTYPE=NIFTI"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testproc::exists(dir / "support.nii"));
  EXPECT_EQ(testproc::read_file(dir / "support.img"), support);
}

// A support too small to grow a surface from names the support and the range;
// a final surface that has left the volume, or closes around no voxel, ends
// the run with nothing written.
TEST_F(SmallHead, StartAndFinalSurfacesThatCannotOutlineABrain) {
  const phantom::Grid g = kelvtest::small_grid();
  std::vector<float> one(g.count(), 0.0f);
  one[g.index(30, 36, 32)] = 1;
  const phantom::Format f = phantom::Format::analyze;
  ASSERT_FALSE(phantom::write_image(dir / "one", f, g, one).empty());
  // A prior of 3 everywhere drives the surface out of the volume, while one of 0 together with -f
  // 1 shrinks it until it holds no voxel.
  ASSERT_FALSE(phantom::write_image(dir / "strong", f, g, std::vector<float>(g.count(), 3.0f)).empty());
  ASSERT_FALSE(phantom::write_image(dir / "none", f, g, std::vector<float>(g.count(), 0.0f)).empty());
  // The first message is matched up to the words before the upper limit, and the last up to the
  // radius, so neither of those numbers is fixed by the test.
  const struct {
    const char* support;
    const char* prior;
    std::vector<std::string> options;
    std::string err;  // the line's start
  } cases[] = {
      {"one", "prior", {},
       "error: support volume " + dir / "one" + ": a head radius of 0.62035 mm (from its voxels above 0) cannot work "
           "for " + dir / "head" + ": the surface's smoothing shrinks a start sphere below 7.5 mm away before it can "
           "grow; the head radius must lie from 15 mm to under "},
      {"support", "strong", {}, "error: " + dir / "head" + ": the final surface has left the volume: "},
      {"support", "none", {"-f", "1"},
       "error: " + dir / "head" + ": the final surface, of mean radius "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kProg, dir / "head", dir / "out", dir / c.support, dir / c.prior, "-m"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const testproc::Result r = testproc::run(argv, "", kelvtest::kAnalyze);
    SCOPED_TRACE(c.err);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // Exactly one newline means the message is a single line with no further line after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(testproc::exists(dir / "out.hdr"));
    EXPECT_FALSE(testproc::exists(dir / "out_mask.hdr"));
  }
}

// Heads cut by two opposite faces of their volume (a slab of planes, a bar of
// planes and columns) have most of their surface beyond those faces, and their
// brain is still found and written; where an axis of more than one voxel is
// under 20 mm, the one line names it, its extent and what it needs.
TEST(Kelv2singleInputs, HeadsCutToSlabsAndBars) {
  kelvtest::run_cut_cases(false, [](const std::string& d) {
    return std::vector<std::string>{kProg, d + "/head", d + "/out", d + "/support", d + "/prior", "-m"};
  });
}

}  // namespace
