/*
 * Checks the phantom generators at two levels. The first tests call the library directly on small
 * grids and look at tissue values, repeatability and the size of displacements. The later ones run
 * the built program in a temporary directory and judge it by exit status, printed text and the
 * files it leaves. Expected file sizes follow from the voxel count times the element size, and
 * repeated runs are compared byte for byte. Image files are read back through the image-file layer
 * and compared with a raw file of the same head.
 */
#include "phantom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "TestProcess.h"
#include "io/vqxio.h"

namespace {

TEST(Phantom, HeadHasTissueLayersAndBackground) {
  const phantom::Grid g(32, 28, 24);
  const auto head = phantom::head(g, {});
  EXPECT_EQ(head[g.index(0, 0, 0)], 0.0f);
  // Grid takes rows, columns, planes, but index takes plane, row, column. The middle of 32 x 28 x
  // 24 is therefore (12, 16, 14).
  const float centre = head[g.index(12, 16, 14)];
  EXPECT_GT(centre, 0.0f);
  const auto seg = phantom::segmentation(g, 1);
  std::set<int> labels(seg.begin(), seg.end());
  // Equality of the sets demands that each tissue survives on this small grid and that no other
  // value appears.
  EXPECT_EQ(labels, (std::set<int>{0, 10, 50, 150, 250}));
}

TEST(Phantom, SameSeedSameData) {
  const phantom::Grid g(16, 16, 12);
  phantom::HeadOptions noisy{phantom::Noise::rician, 5.0f, 7};
  EXPECT_EQ(phantom::head(g, noisy), phantom::head(g, noisy));
  // Differs from noisy in the seed alone, so unequal heads show that the seed takes effect.
  phantom::HeadOptions other = noisy;
  other.seed = 8;
  EXPECT_NE(phantom::head(g, noisy), phantom::head(g, other));
  const auto a = phantom::smooth_field(g, 2.5f, 3);
  const auto b = phantom::smooth_field(g, 2.5f, 3);
  // Compares the stored bytes, which is stricter than comparing numbers: 0.0 and -0.0 would
  // differ.
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(Fvector3d)));
}

TEST(Phantom, FieldReachesRequestedMaximum) {
  const phantom::Grid g(20, 18, 16);
  const auto field = phantom::smooth_field(g, 3.0f, 11);
  double largest = 0;
  for (const Fvector3d& f : field) largest = std::max(largest, Fvector3dmag(f));
  // The field is stored in single precision, so the largest length may miss 3 by a rounding error.
  EXPECT_NEAR(largest, 3.0, 1e-4);
  // A maximum of 0 must give exact zeros; a NaN from scaling would fail the comparison too.
  const auto still = phantom::smooth_field(g, 0.0f, 11);
  for (const Fvector3d& f : still) EXPECT_EQ(Fvector3dmag(f), 0.0);
}

// Ten planes of 2 mm span 20 mm, as do the 20 rows and columns of 1 mm. If the voxel size were
// ignored along the planes, the head could reach the end planes, which must be background.
TEST(Phantom, AnisotropicVoxelsKeepTheHeadInside) {
  phantom::Grid g = phantom::Grid(20, 20, 10);
  g.voxel[2] = 2.0f;
  const auto seg = phantom::segmentation(g, 1);
  for (int p : {0, g.planes - 1})
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.columns; ++c) EXPECT_EQ(seg[g.index(p, r, c)], 0);
  EXPECT_EQ(seg[g.index(5, 10, 10)] != 0, true);
}

TEST(Phantom, BrainHeadShellsAndMasks) {
  // 1 mm voxels; brain semi-axes 8/6/5 mm around the grid centre, shells 3/5/4 mm.
  const phantom::Grid g(40, 36, 32);
  phantom::BrainHeadOptions o;
  o.semi_axes[0] = 8;
  o.semi_axes[1] = 6;
  o.semi_axes[2] = 5;
  // Without noise each tissue keeps its exact value, which the equality checks below need.
  o.sigma = 0;
  const phantom::BrainHead h = phantom::brain_head(g, o);
  // Along the rows from the centre (row 19.5): brain to 8 mm, CSF to 11, skull
  // to 16, scalp to 20, then air.
  const struct {
    int row;
    float value;
  } along[] = {{20, 100}, {27, 100}, {29, 20}, {31, 30}, {35, 30}, {36, 80}, {39, 80}};
  // Row 27 lies 7.5 mm from the centre, inside the 8 mm brain; row 29 at 9.5 mm is CSF, 31 at 11.5
  // and 35 at 15.5 are skull, 36 at 16.5 and 39 at 19.5 are scalp. Plane 15 and column 17 are half
  // a voxel off centre, too little to change the shell.
  for (const auto& a : along) EXPECT_EQ(h.image[g.index(15, a.row, 17)], a.value) << a.row;
  EXPECT_EQ(h.image[g.index(0, 0, 0)], 0);
  for (std::size_t i = 0; i < g.count(); ++i) {
    // The noise-free image can stand in for the masks: all four tissue values are nonzero, and
    // only the brain has 100.
    ASSERT_EQ(h.support[i], h.image[i] != 0 ? 1.0f : 0.0f);
    ASSERT_EQ(h.prior[i], h.support[i] * 0.5f);
    ASSERT_EQ(h.brain[i] != 0, h.image[i] == 100);
  }
  o.sigma = 3;
  const phantom::BrainHead noisy = phantom::brain_head(g, o);
  EXPECT_EQ(noisy.image, phantom::brain_head(g, o).image);
  EXPECT_NE(noisy.image[g.index(15, 20, 17)], 100);
  // Noise must not leak into the air outside the scalp.
  EXPECT_EQ(noisy.image[g.index(0, 0, 0)], 0);
}

TEST(PhantomProgram, PairWritesFilesAndRepeatsByteForByte) {
  testproc::TempDir dir;
  // Two runs with the same arguments, differing only in their output directory.
  for (const char* name : {"a", "b"}) {
    const auto r = testproc::run({PHANTOM_PATH, "pair", dir / name, "16", "14", "12", "--max",
                                  "2", "--seed", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("/subject.img"), std::string::npos);
  }
  const std::size_t n = 16 * 14 * 12;
  for (const char* f : {"template.img", "template_seg.img", "subject.img", "subject_seg.img"}) {
    const auto a = testproc::read_file(dir / (std::string("a/") + f));
    EXPECT_EQ(a.size(), n) << f;
    EXPECT_EQ(a, testproc::read_file(dir / (std::string("b/") + f))) << f;
  }
  // A field voxel holds three 4-byte components, so the file is 12 times as long as a byte volume.
  EXPECT_EQ(testproc::read_file(dir / "a/field.img").size(), n * 12);
  // Guards against a warp that leaves the template unchanged, which the repeat checks would not
  // notice.
  EXPECT_NE(testproc::read_file(dir / "a/template.img"), testproc::read_file(dir / "a/subject.img"));

  // Runs without --labels, so it interpolates just as pair does for the subject. Equal files show
  // that the saved field is the one pair used.
  const auto w = testproc::run({PHANTOM_PATH, "warp", dir / "a/template.img",
                                dir / "a/field.img", dir / "w.img", "16", "14", "12"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(testproc::read_file(dir / "w.img"), testproc::read_file(dir / "a/subject.img"));
}

TEST(PhantomProgram, BrainWritesTheFourVolumes) {
  testproc::TempDir dir;
  const auto r = testproc::run({PHANTOM_PATH, "brain", dir / "b", "12", "10", "8", "--semi", "3", "2",
                                "2", "--shift", "0", "1", "0", "--format", "analyze"});
  ASSERT_EQ(r.status, 0) << r.err;
  // These three are 4-byte floats, 3840 bytes for 960 voxels; the brain mask has one byte per
  // voxel. The .img file of an Analyze pair holds voxels only, as its header is in the .hdr file.
  for (const char* name : {"head", "support", "prior"})
    EXPECT_EQ(testproc::read_file(dir / "b/" + std::string(name) + ".img").size(), 12u * 10 * 8 * 4);
  EXPECT_EQ(testproc::read_file(dir / "b/brain.img").size(), 12u * 10 * 8);
  EXPECT_TRUE(testproc::exists(dir / "b/brain.hdr"));
}

TEST(PhantomProgram, TypesAndBadArguments) {
  testproc::TempDir dir;
  const auto r = testproc::run(
      {PHANTOM_PATH, "head", dir / "h.img", "8", "8", "8", "--type", "short", "--noise", "gaussian",
       "--sigma", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testproc::read_file(dir / "h.img").size(), 8u * 8 * 8 * 2);

  // The arguments after the program name, and a piece of text that stderr must contain.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The cases stop at different stages: counting positionals, parsing values, opening input and
  // writing output. In the warp case neither input exists, and the volume is opened first.
  const std::vector<Case> cases = {
      {{"head", dir / "x.img", "8", "8"}, "usage:"},
      {{"head", dir / "x.img", "8", "0", "8"}, "sizes are whole numbers"},
      {{"head", dir / "x.img", "8", "8", "8", "--bogus"}, "unknown option --bogus"},
      {{"field", dir / "x.img", "8", "8", "8"}, "field needs --max"},
      {{"warp", dir / "missing.img", dir / "f.img", dir / "x.img", "8", "8", "8"},
       "No such file"},
      {{"head", "/nonexistent-dir/x.img", "8", "8", "8"}, "No such file"},
      {{"head", dir / "x", "8", "8", "8", "--format", "minc"}, "bad format: minc"},
      {{"seg", "/nonexistent-dir/x", "8", "8", "8", "--format", "nifti"}, "could not write the image file"},
      {{"brain", dir / "b", "8", "8", "8", "--semi", "3", "0", "3"}, "semi-axes must be positive"},
      {{"brain", dir / "b", "8", "8", "8", "--shift", "1", "x", "0"}, "bad shift: x"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {PHANTOM_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto bad = testproc::run(argv);
    // Usage errors and failures while running share this status.
    EXPECT_EQ(bad.status, 2) << c.message;
    EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
  }
}

TEST(PhantomProgram, ImageFormatsCarryTheGridAndTheRawVoxels) {
  testproc::TempDir dir;
  // A raw file cannot store voxel sizes, but they are passed here too so that this run builds the
  // same grid as the image runs.
  const auto raw = testproc::run({PHANTOM_PATH, "head", dir / "raw.img", "6", "5", "4", "--type", "short", "--voxel", "1.5", "2", "3"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  const std::vector<unsigned char> voxels = testproc::read_file(dir / "raw.img");
  const struct {
    const char* format;
    const char* file;
  } cases[] = {{"analyze", "h_a.img"}, {"nifti", "h_n.nii"}, {"nifti_gz", "h_g.nii.gz"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string out = dir / c.file;
    const auto r = testproc::run({PHANTOM_PATH, "head", out, "6", "5", "4", "--type", "short", "--voxel", "1.5",
                                  "2", "3", "--format", c.format});
    ASSERT_EQ(r.status, 0) << r.err;
    // The names already carry their extension, so the printed name must match exactly, with none
    // added twice.
    EXPECT_EQ(r.out, out + "\n");
    VQXIO* rec = VqxOpen(out.c_str(), "r");
    ASSERT_NE(rec, nullptr);
    int x, y, z, t;
    VqxGetDim(rec, &x, &y, &z, &t);
    EXPECT_EQ(x, 5);  // columns are the file's x axis
    EXPECT_EQ(y, 6);
    EXPECT_EQ(z, 4);
    float dx, dy, dz, tr;
    VqxGetVoxDim(rec, &dx, &dy, &dz, &tr);
    // The second --voxel value belongs to the columns, hence to x; the first, 1.5, belongs to the
    // rows and y.
    EXPECT_EQ(dx, 2);
    EXPECT_EQ(dy, 1.5f);
    EXPECT_EQ(dz, 3);
    // Sized from the raw file: 6 x 5 x 4 voxels of 2 bytes, 240 bytes in all.
    std::vector<unsigned char> back(voxels.size());
    EXPECT_EQ(VqxReadVolumes(rec, back.data(), 1), 1u);
    EXPECT_EQ(back, voxels);
    VqxClose(rec);
    VqxFree(rec);
  }
}

}  // namespace
