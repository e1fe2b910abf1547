// kelv2 as a process on a series of small brain phantoms.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "kelv2.h"
#include "kelv2single.h"
#include "kelv_process.h"

namespace {

using kelvtest::read;
using VOLARIS::volume;

const std::string kProg = PROG_PATH;

// ---- The coupled step --------------------------------------------------------------

// A noisy ball of radius 7 mm at (cx, 12, 12) in a 24^3 volume, and a flat prior.
volume<float> ball(double cx, uint32_t seed) {
  volume<float> v(24, 24, 24);
  phantom::Random rng(seed);
  float* p = v.nsfbegin();
  // p moves on once per voxel with x innermost, so this nesting has to match the storage order;
  // with the x and z loops exchanged, ball(13.5, 2) would be shifted along z.
  for (int z = 0; z < 24; ++z)
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x, ++p)
        *p = std::hypot(x - cx, y - 12.0, z - 12.0) < 7 ? static_cast<float>(100 + 3 * rng.normal()) : 0;
  return v;
}

// Calls the step functions directly, without starting the program, on two balls whose centres lie
// 1.5 apart in x, so that the two images pull their surfaces to different places.
struct CoupledStep : ::testing::Test {
  std::vector<volume<float>> images{ball(12, 1), ball(13.5, 2)};
  std::vector<volume<float>> priors{volume<float>(24, 24, 24), volume<float>(24, 24, 24)};
  std::vector<kelv::kelv_parameters> params;
  void SetUp() override {
    for (auto& p : priors) std::fill(p.nsfbegin(), p.nsfend(), 0.5f);
    for (const auto& im : images) {
      kelv::kelv_parameters p = kelv::intensity_parameters(im);
      // Set to the 100 that the single-image test passes literally between t2 and t; the two calls
      // can only be compared while these values agree.
      p.tm = 100;
      params.push_back(p);
    }
  }
  static void place(mesh::Mesh& m) {
    // The move comes first so that the mesh is scaled about its own centre. Scaled by 4 about (12,
    // 12, 12) while still centred on the origin, it would be carried to -36 on each axis and end
    // at -24 after the move.
    mesh::make_mesh_from_icosa(3, m);
    m.translation(12, 12, 12);
    m.rescale(4, mesh::Pt(12, 12, 12));
  }
  // Runs count steps in place on meshes, pairing mesh i with image, prior and parameters i; there
  // may be at most two. The step counter and l start from 0 in each call, so a second call starts
  // anew rather than continuing the first.
  void steps(std::vector<mesh::Mesh>& meshes, double w, int count) {
    const std::size_t n = meshes.size();
    std::vector<double> l(n, 0.0);
    std::vector<volume<float>> im(images.begin(), images.begin() + n);
    std::vector<volume<float>> pr(priors.begin(), priors.begin() + n);
    std::vector<kelv::kelv_parameters> pa(params.begin(), params.begin() + n);
    for (int j = 0; j < count; ++j)
      kelv::step_of_computation(im, w, meshes, pr, 0.75, 2, 1000, j, l, pa, kelv::kE, kelv::kF, 12, 14,
                                0, 7, 3);
  }
};

TEST_F(CoupledStep, AnImageWithoutPartnersTakesTheSingleImageStep) {
  std::vector<mesh::Mesh> series(1);
  place(series[0]);
  mesh::Mesh single;
  place(single);
  // The weight is 0.5 and not 0, so that a coupling term applied to a lone mesh would show as a
  // difference from the single-image step.
  steps(series, 0.5, 5);
  // l is carried from step to step here as steps() carries its vector, and j counts from 0 in
  // both, so the two runs see the same sequence of inputs.
  double l = 0;
  for (int j = 0; j < 5; ++j)
    kelv::step_of_computation(images[0], single, priors[0], 0.75, 2, 1000, j, l, params[0].t2, 100,
                              params[0].t, kelv::kE, kelv::kF, 12, 14, 0, 7, 3);
  for (int v = 0; v < single.nvertices(); ++v) {
    EXPECT_DOUBLE_EQ(series[0]._points[v]->get_coord().X, single._points[v]->get_coord().X);
    EXPECT_DOUBLE_EQ(series[0]._points[v]->get_coord().Z, single._points[v]->get_coord().Z);
  }
}

TEST_F(CoupledStep, HalfCouplingOfTwoMovesBothToTheirMean) {
  std::vector<mesh::Mesh> coupled(2), apart(2);
  for (auto* set : {&coupled, &apart})
    for (mesh::Mesh& m : *set) place(m);
  // One step is compared because both sets then start from equal spheres. After it the coupled
  // surfaces stand elsewhere than the uncoupled ones, and the mean of the latter no longer
  // predicts them.
  steps(apart, 0, 1);
  steps(coupled, 0.5, 1);
  for (int v = 0; v < coupled[0].nvertices(); ++v) {
    const mesh::Pt& a = apart[0]._points[v]->get_coord();
    const mesh::Pt& b = apart[1]._points[v]->get_coord();
    const mesh::Pt& c0 = coupled[0]._points[v]->get_coord();
    const mesh::Pt& c1 = coupled[1]._points[v]->get_coord();
    // A vertex that goes to x = 16.1 for one image and 16.3 for the other must end at 16.2 in both
    // meshes.
    EXPECT_NEAR(c0.X, (a.X + b.X) / 2, 1e-12);
    EXPECT_NEAR(c1.X, (a.X + b.X) / 2, 1e-12);
    EXPECT_NEAR(c0.Y, c1.Y, 1e-12);
  }
  // Many coupled steps on differing images stay on the balls.
  steps(coupled, 0.5, 300);
  // 12.75 is halfway between the centres 12 and 13.5, and 10 leaves 3 beyond the radius of 7. The
  // comparison also fails for a NaN coordinate, so a run that breaks down numerically is caught.
  for (const mesh::Mesh& m : coupled)
    for (const mesh::Mpoint* p : m._points) ASSERT_LT((p->get_coord() - mesh::Pt(12.75, 12, 12)).norm(), 10);
}

// Two phantoms: h1 and a copy shifted 2 mm in x (the file's x, the grid's
// columns), each with its prior (0.5 inside the scalp) and true brain.
struct Series : ::testing::Test {
  testproc::TempDir dir;
  void SetUp() override {
    const phantom::Grid g = kelvtest::small_grid();
    phantom::BrainHeadOptions o = kelvtest::small_brain();
    std::filesystem::create_directory(dir / "s1");
    std::filesystem::create_directory(dir / "s2");
    kelvtest::write_phantom(dir / "s1", g, o);
    o.shift[1] = 2;
    o.seed = 2;
    kelvtest::write_phantom(dir / "s2", g, o);
  }
  testproc::Result run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kProg};
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::run(argv, dir.path(), kelvtest::kAnalyze);
  }
};

TEST_F(Series, CoupledPairFindsBothBrains) {
  const testproc::Result r = run({"2", "0.5", dir / "s1/head", dir / "s2/head", dir / "s1/prior",
                                  dir / "s2/prior", dir / "o1", dir / "o2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = kelvtest::lines(r.out);
  // Both the numbering and the number of steps are checked: each nb_iter line must carry the count
  // of those before it, so 1500 lines run from nb_iter 0 to nb_iter 1499.
  int iterations = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("nb_iter ", 0) == 0) {
      EXPECT_EQ(lines[i], "nb_iter " + std::to_string(iterations));
      // Stops the test before lines[i + 1] is read past the end when the output breaks off after
      // an nb_iter line.
      ASSERT_LT(i + 1, lines.size());
      EXPECT_EQ(lines[i + 1].rfind("incfactor ", 0), 0u);
      ++iterations;
    }
  EXPECT_EQ(iterations, 1500);
  EXPECT_GE(kelvtest::dice(read<float>(dir / "o1"), read<float>(dir / "s1/brain")), 0.90);
  EXPECT_GE(kelvtest::dice(read<float>(dir / "o2"), read<float>(dir / "s2/brain")), 0.90);
}

TEST_F(Series, UncoupledIdenticalInputsGiveIdenticalOutputs) {
  // The same head and prior are given twice with weight 0, so a difference between the two voxel
  // files would have to come from state passed from one image to the other or from their order.
  const testproc::Result r = run({"2", "0", dir / "s1/head", dir / "s1/head", dir / "s1/prior",
                                  dir / "s1/prior", dir / "o1", dir / "o2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testproc::read_file(dir / "o1.img"), testproc::read_file(dir / "o2.img"));
}

TEST_F(Series, SingleImageSeriesAndDefaultOutputName) {
  testproc::Result r = run({"1", "0.5", dir / "s1/head", dir / "s1/prior", dir / "o1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const volume<float> out = read<float>(dir / "o1");
  double sum = 0;
  // One NaN or infinite voxel is enough to make the sum non-finite, so a single check covers the
  // whole volume.
  for (const float* p = out.fbegin(); p != out.fend(); ++p) sum += *p;
  EXPECT_TRUE(std::isfinite(sum));
  EXPECT_GT(sum, 0);

  // The second image is named with its extension and its output left to the default: s2/head.hdr
  // must become s2/head_brain beside the image, without .hdr inside the name.
  r = run({"2", "0.5", dir / "s1/head", dir / "s2/head.hdr", dir / "s1/prior", dir / "s2/prior",
           dir / "x1", "default__default"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testproc::exists(dir / "s2/head_brain.hdr"));
  EXPECT_TRUE(testproc::exists(dir / "x1.hdr"));
}

TEST(Kelv2CommandLine, BadSeriesArguments) {
  testproc::TempDir dir;
  // A prior on another grid than its image.
  kelvtest::write_two_grids(dir.path());
  // The prior of a/ with a coded neurological transform, and a prior of one voxel.
  const phantom::Grid g = kelvtest::small_grid();
  const phantom::BrainHead head = phantom::brain_head(g, kelvtest::small_brain());
  ASSERT_FALSE(kelvtest::write_coded(dir / "a/neuro.nii", phantom::Format::nifti, g, head.prior, kelvtest::sform(1, 0))
                   .empty());
  std::vector<float> one(g.count(), 0.0f);
  // One voxel of 1 mm^3 has the volume of a sphere whose radius is the cube root of 3 / (4 pi) =
  // 0.62035 mm, the number the last two cases expect.
  one[g.index(30, 36, 32)] = 1;
  ASSERT_FALSE(phantom::write_image(dir / "a/one", phantom::Format::analyze, g, one).empty());
  const std::string a = dir / "a/";
  const std::string too_small = " mm (from its voxels above 0) cannot work for " + a + "head: the surface's smoothing";
  // The test itself writes no h1, p1 or o1, so the cases that use them for option and number
  // errors also require those errors to come before the images are opened.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err_contains;
  } cases[] = {
      {{}, 1, "Part of VQX"},
      {{"-h"}, 0, "Part of VQX"},
      {{"2", "0.5", "h1", "h2", "p1"}, 1, "error: kelv2 needs N, w, then N images"},
      {{"x", "0.5", "h1", "p1", "o1"}, 1, "error: N must be a whole decimal number of at least 1"},
      {{"0", "0.5"}, 1, "error: N must be a whole decimal number of at least 1"},
      {{"1.5", "0.5", "h1", "p1", "o1"}, 1, "error: N must be a whole decimal number"},
      {{"1", "w", "h1", "p1", "o1"}, 1, "error: the coupling weight w must be a number"},
      {{"1", "0.5", "h1", "p1", "o1", "-q"}, 1, "-q: Option doesn't exist!"},
      {{"1", "0.5", "h1", "p1", "o1", "-h"}, 0, "Part of VQX"},
      {{"1", "0.5", dir / "missing", "p1", "o1"}, 255, "Image Exception : #22"},
      {{"2", "0", dir / "a/head", dir / "a/head", dir / "a/prior", dir / "b/prior", "o1", "o2"}, 1,
       "error: " + dir / "b/prior" + ": grid 64 x 60 x 60 differs from the grid 64 x 72 x 60 of the image " +
           dir / "a/head"},
      // Outputs on an input or on each other, inputs read in opposite left-right
      // orders, start spheres too small to grow.
      {{"2", "0", a + "head", a + "head", a + "prior", a + "prior", "o", "o"}, 1,
       "error: OUT1 'o.hdr' and OUT2 'o.hdr' are the same file: the run would write one over the other.\n"},
      {{"1", "0", a + "head", a + "prior", a + "prior"}, 1,
       "error: OUT1 '" + a + "prior.hdr' is the same file as PRIOR1 '" + a +
           "prior.hdr', which the run reads: the run would overwrite it.\n"},
      {{"1", "0", a + "head", a + "neuro", "o"}, 1,
       "error: IMAGE1 '" + a + "head' has no coded transform and is read as stored, but PRIOR1 '" + a +
           "neuro' has a coded neurological transform"},
      {{"1", "0", a + "head", a + "one", "o"}, 1,
       "error: prior volume " + a + "one: a head radius of 0.62035" + too_small},
      {{"2", "0", a + "head", a + "head", a + "one", a + "one", "o1", "o2"}, 1,
       "error: prior volumes " + a + "one " + a +
           "one: a head radius of 0.62035 mm (the mean of theirs, from their voxels above 0) cannot work"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kProg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const testproc::Result r = testproc::run(argv, dir.path(), kelvtest::kAnalyze);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
  }
}

// A surface that leaves its volume ends the run before the first brain is
// written, naming its image.
TEST_F(Series, ASurfaceThatLeavesTheVolumeStopsTheSeries) {
  const phantom::Grid g = kelvtest::small_grid();
  ASSERT_FALSE(phantom::write_image(dir / "s2/strong", phantom::Format::analyze, g,
                                    std::vector<float>(g.count(), 3.0f)).empty());
  // Only the second image gets the strong prior. Were each brain written as soon as its own
  // surface was done, o1 would exist, so its absence shows that both surfaces are judged before
  // the first write.
  const testproc::Result r = run({"2", "0", dir / "s1/head", dir / "s2/head", dir / "s1/prior", dir / "s2/strong",
                                  dir / "o1", dir / "o2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: " + dir / "s2/head" + ": the final surface has left the volume: ", 0), 0u) << r.err;
  EXPECT_FALSE(testproc::exists(dir / "o1.hdr"));
  EXPECT_FALSE(testproc::exists(dir / "o2.hdr"));
}

// Heads cut to slabs and bars, as a series of one image whose prior is its
// support: the brain is written, or, where the surface collapses along an axis
// under the inward search's 6 mm, the one line names it.
TEST(Kelv2Inputs, HeadsCutToSlabsAndBars) {
  // kelv2 takes no support argument, so the command built for a case directory names only its head
  // and prior, after N = 1 and w = 0.
  kelvtest::run_cut_cases(true, [](const std::string& d) {
    return std::vector<std::string>{kProg, "1", "0", d + "/head", d + "/prior", d + "/out"};
  });
}

// The hostile inputs and options of kelv2single, as a series of one image whose
// prior is its support.
TEST(Kelv2Inputs, HostileInputsAndOptions) {
  kelvtest::run_hostile_cases([](const kelvtest::CaseInputs& in, const std::string& out) {
    return std::vector<std::string>{kProg, "1", "0", in.image, in.prior, out};
  });
}

}  // namespace
