// edgereach -> foldpoints -> foldclear on a 64^3 volume (1 mm): the distance
// from two opposite planes, its crest, and the relabelling the crest drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "ToolFixtures.h"

namespace {

using testproc::TempDir;
using toolfix::Dims;
using toolfix::HeaderFields;

// Joins both streams so that a failed run shows everything it printed.
std::string all(const testproc::Result& r) { return r.out + r.err; }

TEST(ToolChain, EdgereachFoldpointsFoldclear) {
  TempDir dir;
  const Dims d{64, 64, 64};
  toolfix::write_analyze_pair(dir / "mask", HeaderFields{d, {1, 1, 1}, 2, 8, 0, false},
                              std::vector<unsigned char>(d.count(), 1));
  toolfix::write_raw(dir / "edge.raw", toolfix::plane_edges(d));

  // Geodesic distance from the planes y = 0 and y = 63.
  auto r = testproc::run({EDGEREACH_PATH, dir / "mask.img", dir / "edge.raw"}, dir.path());
  ASSERT_EQ(r.status, 0) << all(r);
  // Only the start is compared, since the text also holds a running time that varies.
  std::string expected_start = "x_size = 64, y_size = 64, z_size = 64\n";
  for (int t = 0; t < 10; ++t) expected_start += "t = " + std::to_string(t) + "\n";
  EXPECT_EQ(r.out.rfind(expected_start, 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" seconds\n"), std::string::npos);
  EXPECT_EQ(testproc::read_file(dir / "edge.raw.Geodist.hdr"),
            toolfix::analyze_header(HeaderFields{d, {1, 1, 1}, 16, 32, 0, false}));
  const auto D = toolfix::read_raw<float>(dir / "edge.raw.Geodist.img");
  ASSERT_EQ(D.size(), d.count());
  // The mask is full, so the distance runs straight along y to the nearer plane: y = 10 gives 10
  // and y = 50 gives 13, whatever x and z are.
  for (int z = 0; z < 64; ++z)
    for (int x = 0; x < 64; ++x)
      for (int y = 0; y < 64; ++y)
        ASSERT_EQ(D[d.index(y, x, z)], static_cast<float>(std::min(y, 63 - y))) << y << " " << x << " " << z;

  // Its crest between y = 31 and y = 32.
  toolfix::write_raw(dir / "img.raw", std::vector<unsigned char>(d.count(), 0));
  // Reads the distances written by the step before, so the programs must run in this order.
  r = testproc::run({FOLDPOINTS_PATH, dir / "edge.raw.Geodist.img", dir / "img.raw"}, dir.path());
  ASSERT_EQ(r.status, 0) << all(r);
  std::string expected_out = "x_size = 64, y_size = 64, z_size = 64\nInitialize Storage\n"
                             "Compute Convolutions\nCompute SulciPoints\n";
  for (int z = 10; z <= 60; z += 10) expected_out += "z = " + std::to_string(z) + "\n";
  // There is no running time in this text, so it can be compared whole.
  EXPECT_EQ(r.out, expected_out);
  const auto sulci = toolfix::read_raw<uint16_t>(dir / "edge.raw.Geodist.img.sulci.ima");
  ASSERT_EQ(sulci.size(), d.count());
  for (int z = 0; z < 64; ++z)
    for (int x = 0; x < 64; ++x)
      for (int y = 0; y < 64; ++y) {
        // y = 31 and y = 32 are both 31 away from their nearer plane, so the crest is two voxels
        // thick. The outermost layer in x and z stays unmarked, which leaves 2 x 62 x 62 = 7688
        // marked voxels.
        const bool on = (y == 31 || y == 32) && x >= 1 && x <= 62 && z >= 1 && z <= 62;
        ASSERT_EQ(sulci[d.index(y, x, z)], on ? 255 : 0) << y << " " << x << " " << z;
      }
  const auto dim = testproc::read_file(dir / "edge.raw.Geodist.img.sulci.dim");
  EXPECT_EQ(std::string(dim.begin(), dim.end()),
            "64 64 64 1\n-type S16\n-dx 1.0 -dy 1.0 -dz 1.0 -dt 1\n-bo DCBA\n-om binar\n");

  // The crest relabels grey matter and fluid as fluid.
  const auto labels = toolfix::label_cycle(d);
  toolfix::write_analyze_pair(dir / "seg", HeaderFields{d, {1, 1, 1}, 2, 8, 0, false}, labels);
  r = testproc::run({FOLDCLEAR_PATH, dir / "seg.img", dir / "edge.raw.Geodist.img.sulci.ima"}, dir.path());
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(testproc::read_file(dir / "seg.img.foldclear.hdr"),
            toolfix::analyze_header(HeaderFields{d, {1, 1, 1}, 2, 8, 0, false}));
  const auto cleared = testproc::read_file(dir / "seg.img.foldclear.img");
  ASSERT_EQ(cleared.size(), d.count());
  // Counts the crest voxels labelled 150, the only ones whose value changes; a label of 10 is
  // already the target.
  int flagged_changed = 0;
  for (std::size_t i = 0; i < d.count(); ++i) {
    const unsigned char before = labels[i];
    const bool flagged = sulci[i] != 0;
    // On the crest 150 becomes 10 and labels other than 10 and 150 are kept; off the crest 150
    // stays 150.
    const unsigned char expected = flagged && (before == 10 || before == 150) ? 10 : before;
    ASSERT_EQ(cleared[i], expected) << i;
    flagged_changed += flagged && before == 150;
  }
  // Without such a voxel the loop would also pass for a program that merely copies its input.
  EXPECT_GT(flagged_changed, 0);
}

}  // namespace
