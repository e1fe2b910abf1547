/*
 * Checks which edge value MarkSegmentationEdges gives a voxel from its own label and the labels of
 * its face neighbours. One table of cases runs over two record layouts through caller-supplied
 * accessors, so the rules must hold however a record stores its label and edge. The last test
 * takes a whole volume to check the border, the returned count and the printed text.
 */
#include "SegmentationEdges.h"

#include <gtest/gtest.h>

#include <vector>

#include "mvcd.h"

namespace {

// A record like the earlier engine's: byte fields.
struct ByteRecord {
  unsigned char edge, tissue;
};
// A record like the newer engine's: float elements 0 (edge) and 1 (label).
struct FloatRecord {
  float element[2];
};

struct Neighbours {
  unsigned char centre;
  std::vector<unsigned char> faces;  // up to six face-neighbour labels
  int edge;
};

// The case sits at the centre of a 5 x 5 x 5 volume, clear of the outer layer. Faces fill in the
// order z, x, y, minus before plus, to match the [z][x][y] indexing; a seventh label would read
// past off. Unlisted voxels count on a new volume being zeroed.
template <typename Record, typename Label, typename Edge, typename SetLabel>
int EdgeOf(const Neighbours& n, Label label, Edge edge, SetLabel setLabel) {
  mvcd::Volume<Record> v(5, 5, 5);
  setLabel(v.v[2][2][2], n.centre);
  const int off[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  for (std::size_t i = 0; i < n.faces.size(); ++i)
    setLabel(v.v[2 + off[i][0]][2 + off[i][1]][2 + off[i][2]], n.faces[i]);
  testing::internal::CaptureStdout();
  MarkSegmentationEdges(v.v, 5, 5, 5, label, edge);
  testing::internal::GetCapturedStdout();
  return static_cast<int>(edge(v.v[2][2][2]));
}

// For a 250 centre the 150 faces must outnumber the 50 ones to give 255: 3 against 2 does, while 2
// against 2 and 3 against 3 give 180. A 0 centre with one 10 face stays 0, and with two becomes
// 50.
const Neighbours kCases[] = {
    {250, {150, 150, 50, 50}, 180},       {250, {150, 150, 150, 50, 50}, 255},
    {250, {150, 150, 150, 50, 50, 50}, 180}, {250, {250, 250}, 0},
    {150, {10}, 120},                     {150, {0}, 120},
    {150, {10, 50}, 100},                 {0, {10}, 0},
    {0, {10, 10}, 50},                    {50, {10, 10, 10}, 0},
};

TEST(MarkSegmentationEdges, RulesOnByteRecords) {
  for (const Neighbours& n : kCases)
    EXPECT_EQ((EdgeOf<ByteRecord>(
                  n, [](const ByteRecord& r) { return int{r.tissue}; },
                  [](ByteRecord& r) -> unsigned char& { return r.edge; },
                  [](ByteRecord& r, unsigned char l) { r.tissue = l; })),
              n.edge)
        << int{n.centre} << " with " << n.faces.size() << " labelled faces";
}

TEST(MarkSegmentationEdges, RulesOnFloatRecords) {
  for (const Neighbours& n : kCases)
    EXPECT_EQ((EdgeOf<FloatRecord>(
                  n, [](const FloatRecord& r) { return static_cast<int>(r.element[1]); },
                  [](FloatRecord& r) -> float& { return r.element[0]; },
                  [](FloatRecord& r, unsigned char l) { r.element[1] = l; })),
              n.edge);
}

TEST(MarkSegmentationEdges, OuterLayerStaysZeroAndCountIsPrinted) {
  mvcd::Volume<ByteRecord> v(4, 4, 4);
  for (int z = 0; z < 4; ++z)
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4; ++y) {
        v.v[z][x][y].tissue = (x + y + z) % 2 ? 150 : 250;
        // A nonzero start shows that the outer layer is really written with 0, not just left
        // alone.
        v.v[z][x][y].edge = 77;
      }
  testing::internal::CaptureStdout();
  const int n = MarkSegmentationEdges(
      v.v, 4, 4, 4, [](const ByteRecord& r) { return int{r.tissue}; },
      [](ByteRecord& r) -> unsigned char& { return r.edge; });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, 4);  // the WM half of the 2 x 2 x 2 interior, all next to GM only
  EXPECT_EQ(out, "\nfinding WM edges and GM+VN edges ...\nedge_num=4\n");
  for (int z = 0; z < 4; ++z)
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4; ++y) {
        const bool outer = z == 0 || z == 3 || x == 0 || x == 3 || y == 0 || y == 3;
        if (outer) {
          EXPECT_EQ(v.v[z][x][y].edge, 0);
        }
      }
}

}  // namespace
