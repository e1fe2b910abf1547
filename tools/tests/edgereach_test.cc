/*
 * Runs edgereach as a child process on small generated masks and edge maps, and checks the
 * distances, the output header, the console text and the error messages. The mask pair and the raw
 * edge map go into a TempDir, and the result is read back from the .Geodist pair named after the
 * edge map; geodist() wraps this path for several tests. The EdgereachMembers tests instead call
 * the functions directly on a 4 x 3 x 2 volume. Those functions work on variables of the edgereach
 * namespace, which the fixture must set up before each test and clear afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "ToolFixtures.h"
#include "edgereach.h"

namespace {

using testproc::TempDir;
using toolfix::Dims;
using toolfix::HeaderFields;

std::string all(const testproc::Result& r) { return r.out + r.err; }

// Wide enough for the ball widened by ten, which reaches 40 voxels from the centre at 48, to stay
// inside the volume.
const Dims kBall{96, 96, 96};
constexpr int kC = 48;  // ball centre
constexpr float kRadius = 30;

// Runs edgereach on a mask pair and an edge map; returns the distances.
std::vector<float> geodist(const TempDir& dir, const std::vector<unsigned char>& mask,
                           const std::vector<unsigned char>& edge, const Dims& d,
                           bool swapped = false, testproc::Result* result = nullptr) {
  HeaderFields fields{d, {1, 1, 1}, 2, 8, 0, swapped};
  toolfix::write_analyze_pair(dir / "mask", fields, mask);
  toolfix::write_raw(dir / "edge.raw", edge);
  const auto r = testproc::run({EDGEREACH_PATH, dir / "mask.img", dir / "edge.raw"});
  if (result != nullptr) *result = r;
  // EXPECT is used because ASSERT needs a function that returns void. After a failed run the
  // result may not hold d.count() values, so check its size before indexing it.
  EXPECT_EQ(r.status, 0) << all(r);
  return toolfix::read_raw<float>(dir / "edge.raw.Geodist.img");
}

std::vector<unsigned char> centre_source(const Dims& d) {
  std::vector<unsigned char> e(d.count(), 0);
  e[d.index(kC, kC, kC)] = 1;
  return e;
}

TEST(Edgereach, FirstOrderMarchAroundOneSourceInABall) {
  TempDir dir;
  const auto D = geodist(dir, toolfix::ball(kBall, kC, kC, kC, kRadius), centre_source(kBall), kBall);
  ASSERT_EQ(D.size(), kBall.count());
  // Takes offsets from the source in the order y, x, z.
  auto at = [&](int dy, int dx, int dz) { return D[kBall.index(kC + dy, kC + dx, kC + dz)]; };
  EXPECT_EQ(at(0, 0, 0), 0.0f);
  for (int s : {-1, 1}) {
    EXPECT_EQ(at(s, 0, 0), 1.0f);
    EXPECT_EQ(at(0, s, 0), 1.0f);
    EXPECT_EQ(at(0, 0, s), 1.0f);
    // Two neighbours at distance 1 give the first-order equation 2 * (T - 1)^2 = 1, so T = 1 + 1 /
    // sqrt(2) = 1.707107, more than the true 1.414214.
    EXPECT_NEAR(at(s, s, 0), 1.707107, 1e-5);
    EXPECT_NEAR(at(0, s, -s), 1.707107, 1e-5);
    EXPECT_NEAR(at(s, 0, s), 1.707107, 1e-5);
    // Three neighbours at 1.707107 give T = 1.707107 + 1 / sqrt(3) = 2.284457, where the true
    // distance is 1.732051.
    EXPECT_NEAR(at(s, s, s), 2.284457, 1e-5);
  }
  // Along an axis the march adds exactly 1 per voxel, so these floats can be compared for
  // equality.
  for (int k = 1; k <= 30; ++k) {
    EXPECT_EQ(at(k, 0, 0), static_cast<float>(k));
    EXPECT_EQ(at(0, -k, 0), static_cast<float>(k));
    EXPECT_EQ(at(0, 0, k), static_cast<float>(k));
  }
  for (int z = 0; z < kBall.nz; ++z)
    for (int x = 0; x < kBall.nx; ++x)
      for (int y = 0; y < kBall.ny; ++y) {
        const float r = std::sqrt(float((y - kC) * (y - kC) + (x - kC) * (x - kC) + (z - kC) * (z - kC)));
        const float d = D[kBall.index(y, x, z)];
        // First-order distances come out too long, so the band runs from the true distance r to 12
        // percent above it. Close to the source the relative error is larger, 1.707 against 1.414
        // being 21 percent, which is why the band starts at 10.
        if (r >= 10 && r <= 25) {
          ASSERT_GE(d, r - 1e-4f) << y << " " << x << " " << z;
          ASSERT_LE(d, 1.12f * r) << y << " " << x << " " << z;
        }
        // Beyond the mask widened by ten (chessboard) nothing is written.
        const int cheb = std::max({std::abs(y - kC), std::abs(x - kC), std::abs(z - kC)});
        // Widening by ten adds at most 10 along an axis and 10 * sqrt(3), about 17.3, along a
        // diagonal. With one voxel to spare the limits are 41 and about 48.3. In the output 0 thus
        // stands for a voxel left out as well as for a source.
        if (r > kRadius + 10 * std::sqrt(3.0f) + 1 || cheb > kRadius + 11) {
          ASSERT_EQ(d, 0.0f);
        }
      }
}

// FNV-1a over a byte string.
std::uint64_t fnv1a(const void* data, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  const auto* b = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= b[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Sources scattered by a fixed linear congruential sequence (about one voxel
// in `every`), some of them outside the widened mask.
std::vector<unsigned char> scattered_sources(const Dims& d, unsigned every) {
  std::vector<unsigned char> e(d.count(), 0);
  std::uint32_t s = 12345;
  for (auto& v : e) {
    // Unsigned 32-bit arithmetic wraps around, which gives the sequence its modulus of 2^32 and
    // the same sources on every run.
    s = s * 1664525u + 1013904223u;
    // Leaves out the low eight bits, which in such a sequence repeat after at most 256 steps.
    v = (s >> 8) % every == 0 ? 1 : 0;
  }
  return e;
}

// The output voxels and the console (less the processor-time line) are the
// same bytes as those of the first version of the march: ties, decreases of
// queued voxels and sources outside the widened mask all order the march, so
// any change to it shows here.
TEST(Edgereach, OutputsKeepTheirChecksums) {
  const Dims blobs{64, 56, 48};
  // The two centres are 26 apart and the radii add up to 25, so the balls do not touch, but once
  // widened by ten their regions overlap.
  std::vector<unsigned char> two_balls = toolfix::ball(blobs, 20, 24, 20, 14);
  const auto second = toolfix::ball(blobs, 44, 30, 28, 11);
  for (std::size_t i = 0; i < two_balls.size(); ++i) two_balls[i] |= second[i];
  const Dims full{40, 36, 32};
  const struct {
    const char* label;
    Dims dims;
    std::vector<unsigned char> mask, edge;
    // Checksums of the bytes as stored, so they depend on the byte order of the floats as well as
    // on their values.
    std::uint64_t voxels, console;
  } cases[] = {
      {"ball, one source", kBall, toolfix::ball(kBall, kC, kC, kC, kRadius), centre_source(kBall),
       0x3d610027f3e45343ull, 0xf8b8c6005b9ac390ull},
      {"two balls, scattered sources", blobs, two_balls, scattered_sources(blobs, 300), 0xad291a5d64c135ddull, 0x2c1805b18f313107ull},
      {"full mask, two planes", full, std::vector<unsigned char>(full.count(), 1),
       toolfix::plane_edges(full), 0xd5d60dbaa2907b83ull, 0x2c3695d21d8fb1d0ull},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testproc::Result r;
    const auto D = geodist(dir, c.mask, c.edge, c.dims, false, &r);
    ASSERT_EQ(D.size(), c.dims.count()) << c.label;
    // Drops the last line, which holds the time: the search starts before the final newline and
    // finds the one ahead of it, so "a\nb\n" becomes "a\n". This needs output that ends in a
    // newline.
    const std::string console = r.out.substr(0, r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(fnv1a(D.data(), D.size() * sizeof(float)), c.voxels) << c.label;
    EXPECT_EQ(fnv1a(console.data(), console.size()), c.console) << c.label << "\n" << console;
  }
}

TEST(Edgereach, OutputPairHeaderAndConsole) {
  TempDir dir;
  // Three different sizes, y first, so that exchanged axes would show in the header and in the
  // text.
  const Dims d{12, 10, 8};
  HeaderFields fields{d, {0.5f, 0.75f, 2.5f}, 2, 8, 0, false};
  toolfix::write_analyze_pair(dir / "m", fields, std::vector<unsigned char>(d.count(), 1));
  std::vector<unsigned char> edge(d.count(), 0);
  edge[d.index(3, 4, 5)] = 1;
  toolfix::write_raw(dir / "e.raw", edge);
  const auto r = testproc::run({EDGEREACH_PATH, dir / "m.img", dir / "e.raw"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(r.out.rfind("x_size = 10, y_size = 12, z_size = 8\nt = 0\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("t = 9\n"), std::string::npos);
  EXPECT_NE(r.out.find(" seconds\n"), std::string::npos);
  const auto h = testproc::read_file(dir / "e.raw.Geodist.hdr");
  HeaderFields out{d, {0.5f, 0.75f, 2.5f}, 16, 32, 0, false};
  // The type changes to 32-bit float, while the dimensions and the voxel sizes are carried over
  // from the mask.
  EXPECT_EQ(h, toolfix::analyze_header(out));
  EXPECT_EQ(testproc::read_file(dir / "e.raw.Geodist.img").size(), d.count() * 4);
}

TEST(Edgereach, NoEdgeVoxelGivesZeros) {
  TempDir dir;
  // With no source to start from, the march reaches nothing, and unreached voxels are written as
  // 0.
  const auto D = geodist(dir, toolfix::ball(kBall, kC, kC, kC, kRadius),
                         std::vector<unsigned char>(kBall.count(), 0), kBall);
  EXPECT_EQ(D, std::vector<float>(kBall.count(), 0.0f));
}

// The mask's header read in either byte order, and its voxels from
// vox_offset on: the same distances and the same output header.
TEST(Edgereach, MaskHeaderVariantsGiveTheSameOutput) {
  const Dims d{20, 18, 16};
  const auto mask = toolfix::ball(d, 10, 9, 8, 6);
  std::vector<unsigned char> edge(d.count(), 0);
  edge[d.index(10, 9, 8)] = 1;
  TempDir native_dir;
  const auto native = geodist(native_dir, mask, edge, d, false);
  // 100 bytes of 0xFF before the voxels, as the header's vox_offset says.
  std::vector<unsigned char> shifted(100 + mask.size(), 0xFF);
  // If the offset were ignored, the 0xFF bytes would be taken as voxels and the ball would move
  // 100 places along.
  std::copy(mask.begin(), mask.end(), shifted.begin() + 100);
  const struct {
    const char* label;
    HeaderFields fields;
    // A reference, so the vectors it names must outlive the table; mask and shifted are both
    // locals of this test.
    const std::vector<unsigned char>& file;
  } cases[] = {
      {"byte-swapped header", HeaderFields{d, {1, 1, 1}, 2, 8, 0, true}, mask},
      {"vox_offset 100", HeaderFields{d, {1, 1, 1}, 2, 8, 100, false}, shifted},
  };
  for (const auto& c : cases) {
    TempDir dir;
    toolfix::write_analyze_pair(dir / "mask", c.fields, c.file);
    toolfix::write_raw(dir / "edge.raw", edge);
    const auto r = testproc::run({EDGEREACH_PATH, dir / "mask.img", dir / "edge.raw"});
    ASSERT_EQ(r.status, 0) << c.label << all(r);
    EXPECT_EQ(toolfix::read_raw<float>(dir / "edge.raw.Geodist.img"), native) << c.label;
    EXPECT_EQ(testproc::read_file(dir / "edge.raw.Geodist.hdr"),
              testproc::read_file(native_dir / "edge.raw.Geodist.hdr"))
        << c.label;
  }
}

TEST(Edgereach, SourceOutsideTheWidenedMaskDoesNotEndTheMarch) {
  TempDir dir;
  auto edge = centre_source(kBall);
  edge[kBall.index(0, 0, 0)] = 1;  // first in scan order, far outside the mask
  const auto D = geodist(dir, toolfix::ball(kBall, kC, kC, kC, kRadius), edge, kBall);
  // The centre source must still spread as it does without the corner one: 1 at the next voxel and
  // 20 at twenty voxels along y.
  EXPECT_EQ(D[kBall.index(kC + 1, kC, kC)], 1.0f);
  EXPECT_EQ(D[kBall.index(kC + 20, kC, kC)], 20.0f);
}

TEST(Edgereach, ErrorPaths) {
  TempDir dir;
  const Dims d{6, 6, 6};
  // The sizes of this pair are right and only its type is 16-bit, so the type must be the reason
  // for refusing it.
  toolfix::write_analyze_pair(dir / "m16", HeaderFields{d, {1, 1, 1}, 4, 16, 0, false},
                              std::vector<int16_t>(d.count(), 1));
  toolfix::write_analyze_pair(dir / "m", HeaderFields{d, {1, 1, 1}, 2, 8, 0, false},
                              std::vector<unsigned char>(d.count(), 1));
  toolfix::write_raw(dir / "edge.raw", std::vector<unsigned char>(d.count(), 0));
  // One byte less than the 6 x 6 x 6 = 216 voxels of the mask.
  toolfix::write_raw(dir / "short.raw", std::vector<unsigned char>(d.count() - 1, 0));
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"one name", {EDGEREACH_PATH, dir / "m.img"},
       std::string("Usage: ") + EDGEREACH_PATH + " fnameImage fnameEdge\n"},
      {"16-bit mask", {EDGEREACH_PATH, dir / "m16.img", dir / "edge.raw"}, "m16.hdr: expected datatype 2"},
      {"short edge map", {EDGEREACH_PATH, dir / "m.img", dir / "short.raw"},
       "short.raw: expected 216 bytes, got 215"},
      {"missing edge map", {EDGEREACH_PATH, dir / "m.img", dir / "none.raw"}, "cannot open image " + dir / "none.raw!"},
      {"missing pair", {EDGEREACH_PATH, dir / "none.img", dir / "edge.raw"}, "error: cannot read image"},
  };
  for (const auto& c : cases) {
    const auto r = testproc::run(c.args);
    EXPECT_EQ(r.status, 1) << c.label << all(r);
    EXPECT_NE(all(r).find(c.text), std::string::npos) << c.label << ": " << all(r);
  }
  // None of the failed runs on edge.raw may leave a result header behind.
  EXPECT_FALSE(testproc::exists(dir / "edge.raw.Geodist.hdr"));
}

// The members the program itself does not call, on a 4 x 3 x 2 volume.
class EdgereachMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are namespace variables shared by all the functions under test, set by hand because
    // the program itself does not run here.
    edgereach::y_size = 4;
    edgereach::x_size = 3;
    edgereach::z_size = 2;
    edgereach::volume = 24;
    // Needs the sizes set above and must come before the arrays below are given one entry per
    // cell.
    edgereach::lay_out_cells();
    // Each test starts with all cells unreached and far. D and S are addressed through cell_of,
    // not through the raw index y + 4 * x + 12 * z.
    edgereach::D.assign(edgereach::cells, edgereach::kUnreached);
    edgereach::S.assign(edgereach::cells, edgereach::kFar);
  }
  void TearDown() override {
    // Frees the arrays, which would otherwise outlive the test; the sizes stay until the next
    // SetUp sets them again.
    edgereach::D = {};
    edgereach::S = {};
  }
};

TEST_F(EdgereachMembers, WritersKeepTheRawRowOrder) {
  TempDir dir;
  // The sizes go in as x, y, z, while a voxel is addressed as v[z][x][y].
  mvcd::Volume<float> f(3, 4, 2);
  mvcd::Volume<unsigned char> b(3, 4, 2);
  std::vector<float> fv(24);
  std::vector<unsigned char> bv(24);
  for (int z = 0; z < 2; ++z)
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 4; ++y) {
        // y runs fastest: y = 3, x = 2, z = 1 gives 3 + 8 + 12 = 23, the last voxel. The bytes
        // reach 230 at most, so they do not wrap, no two are equal and any exchange of voxels
        // shows.
        const int i = y + 4 * x + 12 * z;
        f.v[z][x][y] = fv[i] = 0.5f * i - 3;
        b.v[z][x][y] = bv[i] = static_cast<unsigned char>(10 * i);
      }
  edgereach::write_image_float((dir / "f.raw").c_str(), f.v, 3, 4, 2);
  edgereach::write_image_uchar((dir / "b.raw").c_str(), b.v, 3, 4, 2);
  EXPECT_EQ(toolfix::read_raw<float>(dir / "f.raw"), fv);
  EXPECT_EQ(toolfix::read_raw<unsigned char>(dir / "b.raw"), bv);
}

// The heap's comparison reads the distances as they stand, at the voxel
// each point names.
TEST_F(EdgereachMembers, ComparePointsOrdersByTheLiveDistances) {
  using edgereach::cell_of;
  using edgereach::D;
  using edgereach::point;
  // The members are in the order y, x, z. The point named unreached keeps the kUnreached from
  // SetUp and must compare above the distances set here.
  point near{1, 0, 0}, far{3, 2, 1}, tied{0, 1, 1}, unreached{2, 1, 0};
  D[cell_of(1, 0, 0)] = 2;
  D[cell_of(3, 2, 1)] = 5;
  D[cell_of(0, 1, 1)] = 2;
  // Equal distances give 0 even for different voxels, so the comparison itself does not settle
  // ties.
  const struct {
    point* a;
    point* b;
    int expected;
  } cases[] = {
      {&near, &far, -1}, {&far, &near, 1},       {&near, &tied, 0},
      {&near, &near, 0}, {&far, &unreached, -1}, {&unreached, &tied, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(edgereach::compare_points(c.a, c.b), c.expected)
        << "(" << c.a->y << "," << c.a->x << "," << c.a->z << ") vs (" << c.b->y << "," << c.b->x
        << "," << c.b->z << ")";
  D[cell_of(3, 2, 1)] = 1;  // lowered while queued
  // The same two points now compare the other way round although neither was touched, since only D
  // changed.
  EXPECT_EQ(edgereach::compare_points(&far, &near), -1);
}

TEST_F(EdgereachMembers, CheckHeapNamesQueuedVoxelsBelowTheGivenOne) {
  using edgereach::cell_of;
  using edgereach::D;
  using edgereach::S;
  // Queued: (1,0,0) at 2 and (3,2,1) at 5; known: (0,1,0) at 1.
  D[cell_of(1, 0, 0)] = 2;
  S[cell_of(1, 0, 0)] = edgereach::kTrial | edgereach::kOpen;
  D[cell_of(3, 2, 1)] = 5;
  S[cell_of(3, 2, 1)] = edgereach::kTrial;
  D[cell_of(0, 1, 0)] = 1;
  // This voxel has the lowest distance of all but is known, not queued, so it must not be
  // reported. kOpen is set on it and on one queued voxel, so that flag alone cannot decide.
  S[cell_of(0, 1, 0)] = edgereach::kKnown | edgereach::kOpen;
  D[cell_of(2, 2, 0)] = 4;
  // At (2, 2, 0), with distance 4, the queued 2 is below and the queued 5 is not, which gives one
  // line. (0, 0, 0) is still unreached, so 2 and 5 are both below it, which gives two.
  const struct {
    int y, x, z;
    int lines;
    const char* text;
  } cases[] = {
      {2, 2, 0, 1, "(1, 0, 0) in the heap has D = 2, below 4 at (2, 2, 0)"},
      {0, 1, 0, 0, ""},             // D 1: nothing queued below it
      {0, 0, 0, 2, "(3, 2, 1)"},    // unreached: both queued voxels
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    edgereach::check_heap(c.y, c.x, c.z);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.lines) << out;
    // An empty text is found at position 0 of any string, so for that row the line count alone
    // decides.
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
}

TEST(Edgereach, UnwritableResult) {
  TempDir dir;
  const Dims d{6, 6, 6};
  toolfix::write_analyze_pair(dir / "m", HeaderFields{d, {1, 1, 1}, 2, 8, 0, false},
                              std::vector<unsigned char>(d.count(), 1));
  toolfix::write_raw(dir / "edge.raw", std::vector<unsigned char>(d.count(), 0));
  // A directory where the voxel file should go.
  testproc::run({"/bin/mkdir", dir / "edge.raw.Geodist.img"});
  const auto r = testproc::run({EDGEREACH_PATH, dir / "m.img", dir / "edge.raw"});
  // A directory cannot be opened for writing even by root, so the failure does not depend on the
  // permissions of the user running the test.
  EXPECT_EQ(r.status, 1) << all(r);
  EXPECT_NE(all(r).find("error: cannot write " + dir / "edge.raw.Geodist.img"), std::string::npos) << all(r);
}

}  // namespace
