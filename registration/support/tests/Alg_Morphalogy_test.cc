/*
 * Checks dilation, erosion, opening and closing on small volumes whose results can be counted by
 * hand. A table of member-function pointers lets one test body run all four, while small helpers
 * build offset lists and count or compare voxels. A typical test marks a few voxels in an
 * otherwise zero volume, passes background, foreground, offsets and sizes, and examines the output
 * volume. Volumes are indexed plane, row, column, whereas an offset's x moves along rows, its y
 * along columns and its z along planes.
 */
#include "Alg_Morphalogy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = mvcd::Volume<unsigned char>;
using Operation = void (Alg_Morphalogy::*)(unsigned char***, unsigned char***, unsigned char,
                                           unsigned char, Ivector3d*, int, int, int, int) const;

const struct {
  const char* name;
  Operation op;
} kOperations[] = {{"Dilation", &Alg_Morphalogy::Dilation},
                   {"Erosion", &Alg_Morphalogy::Erosion},
                   {"Opening", &Alg_Morphalogy::Opening},
                   {"Closing", &Alg_Morphalogy::Closing}};

// Keeps the offsets whose squared length is at most the squared radius, the centre included.
// Radius 1 gives 7 offsets, the centre and its six face neighbours.
std::vector<Ivector3d> Ball(int radius) {
  std::vector<Ivector3d> offsets;
  for (int i = -radius; i <= radius; ++i)
    for (int j = -radius; j <= radius; ++j)
      for (int k = -radius; k <= radius; ++k)
        if (i * i + j * j + k * k <= radius * radius) offsets.push_back({i, j, k});
  return offsets;
}

std::vector<Ivector3d> Faces() {
  return {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
}

int CountValue(const Bytes& b, unsigned char value) {
  int n = 0;
  for (int p = 0; p < b.planes; ++p)
    for (int r = 0; r < b.rows; ++r)
      for (int c = 0; c < b.columns; ++c) n += b.v[p][r][c] == value;
  return n;
}

// Compares over the extents of a, so b must be at least as large. Working row by row assumes
// nothing about how rows follow each other in memory.
bool Same(const Bytes& a, const Bytes& b) {
  for (int p = 0; p < a.planes; ++p)
    for (int r = 0; r < a.rows; ++r)
      if (std::memcmp(a.v[p][r], b.v[p][r], a.columns) != 0) return false;
  return true;
}

TEST(operators_morph, EmptyOffsetListCopies) {
  Bytes in(4, 5, 3), out(4, 5, 3);
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 5; ++c) in.v[p][r][c] = static_cast<unsigned char>((p + r + c) % 3 * 127);
  Alg_Morphalogy m;
  for (const auto& o : kOperations) {
    SCOPED_TRACE(o.name);
    // After the first pass the output already equals the input, so its first row is spoiled with
    // 77, a value the input never holds. An operation that writes nothing then fails.
    std::memset(out.v[0][0], 77, 5);
    (m.*o.op)(in.v, out.v, 0, 254, nullptr, 0, 4, 5, 3);
    EXPECT_TRUE(Same(in, out));
  }
}

TEST(operators_morph, BallDilationOfOneVoxel) {
  std::vector<Ivector3d> ball = Ball(3);
  ASSERT_EQ(ball.size(), 123u);
  // In the corner only displacements without a negative component stay inside: 1 origin, 9 on the
  // axes, 12 on the coordinate planes and 7 with three positive components, 29 in all.
  const struct {
    int p, r, c, expected;
  } cases[] = {{5, 5, 5, 123}, {0, 0, 0, 29}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.expected);
    Bytes in(11, 11, 11), out(11, 11, 11);
    in.v[t.p][t.r][t.c] = 255;
    Alg_Morphalogy().Dilation(in.v, out.v, 0, 255, ball.data(), 123, 11, 11, 11);
    EXPECT_EQ(CountValue(out, 255), t.expected);
    EXPECT_EQ(CountValue(out, 0), 11 * 11 * 11 - t.expected);
  }
}

TEST(operators_morph, OffsetsAreNotReflected) {
  Bytes in(5, 5, 5), out(5, 5, 5);
  in.v[2][2][3] = 255;  // plane 2, row 2, column 3
  Ivector3d offset{0, 1, 0};  // one column up
  Alg_Morphalogy().Dilation(in.v, out.v, 0, 255, &offset, 1, 5, 5, 5);
  // Voxel (2, 2, 2) finds the foreground at column 3 through the offset.
  EXPECT_EQ(out.v[2][2][2], 255);
  // A reflected offset would set column 4 instead of column 2. The count of 2 is the source voxel
  // plus the one it reached.
  EXPECT_EQ(out.v[2][2][4], 0);
  EXPECT_EQ(CountValue(out, 255), 2);
}

TEST(operators_morph, OpeningRemovesAVoxelClosingFillsAHole) {
  std::vector<Ivector3d> ball = Ball(3);
  const int n = static_cast<int>(ball.size());
  Alg_Morphalogy m;

  Bytes lone(11, 11, 11), opened(11, 11, 11);
  lone.v[5][5][5] = 255;
  m.Opening(lone.v, opened.v, 0, 255, ball.data(), n, 11, 11, 11);
  EXPECT_EQ(CountValue(opened, 255), 0);

  Bytes block(17, 17, 17), closed(17, 17, 17), full(17, 17, 17);
  // The block leaves a margin of four, so dilation by three spans 1 to 15 and never meets the
  // border.
  for (int p = 4; p <= 12; ++p)
    for (int r = 4; r <= 12; ++r)
      for (int c = 4; c <= 12; ++c) block.v[p][r][c] = full.v[p][r][c] = 255;
  block.v[8][8][8] = 0;
  m.Closing(block.v, closed.v, 0, 255, ball.data(), n, 17, 17, 17);
  EXPECT_TRUE(Same(closed, full));
}

TEST(operators_morph, OtherValuesAreInert) {
  // A 128 between foreground and background neither changes nor acts.
  Bytes in(1, 5, 1), out(1, 5, 1);
  // The 255 touches only 128s and so do the end zeros, so no one-step offset joins foreground to
  // background.
  const unsigned char row[5] = {0, 128, 255, 128, 0};
  std::memcpy(in.v[0][0], row, 5);
  std::vector<Ivector3d> offsets = {{0, 1, 0}, {0, -1, 0}};
  Alg_Morphalogy m;
  for (const auto& o : kOperations) {
    SCOPED_TRACE(o.name);
    (m.*o.op)(in.v, out.v, 0, 255, offsets.data(), 2, 1, 5, 1);
    EXPECT_TRUE(Same(in, out));
  }
  // Background equal to foreground changes nothing either.
  Bytes mixed(3, 3, 3), result(3, 3, 3);
  mixed.v[1][1][1] = 9;
  mixed.v[0][0][0] = 200;
  std::vector<Ivector3d> faces = Faces();
  for (const auto& o : kOperations) {
    SCOPED_TRACE(o.name);
    (m.*o.op)(mixed.v, result.v, 9, 9, faces.data(), 6, 3, 3, 3);
    EXPECT_TRUE(Same(mixed, result));
  }
}

TEST(operators_morph, BoundedComparisonForLabelVolumes) {
  std::vector<Ivector3d> faces = Faces();
  Alg_Morphalogy m(MorphologyComparison::Bounded);

  Bytes in(5, 5, 5), out(5, 5, 5);
  in.v[2][2][2] = 250;
  m.Dilation(in.v, out.v, 0, 1, faces.data(), 6, 5, 5, 5);
  EXPECT_EQ(out.v[2][2][2], 250);
  EXPECT_EQ(CountValue(out, 1), 6);
  for (const Ivector3d& f : faces) EXPECT_EQ(out.v[2 + f.z][2 + f.x][2 + f.y], 1);

  // Row 0: 250 next to 0; row 1: 250 amid 150 (the plane is 3 x 3).
  Bytes labels(3, 3, 1), eroded(3, 3, 1);
  // With foreground 250, the voxel at row 0 sees the 0 beside it and is eroded. The one at row 1
  // sees 250 and three 150s, none of them background, and stays.
  const unsigned char rows[3][3] = {{0, 250, 150}, {150, 250, 150}, {150, 150, 150}};
  for (int r = 0; r < 3; ++r) std::memcpy(labels.v[0][r], rows[r], 3);
  std::vector<Ivector3d> inplane = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
  m.Erosion(labels.v, eroded.v, 0, 250, inplane.data(), 4, 3, 3, 1);
  EXPECT_EQ(eroded.v[0][0][1], 0);
  EXPECT_EQ(eroded.v[0][1][1], 250);

  // The equality test does not grow from a label above the foreground.
  Alg_Morphalogy().Dilation(in.v, out.v, 0, 1, faces.data(), 6, 5, 5, 5);
  EXPECT_TRUE(Same(in, out));
}

TEST(operators_morph, InPlaceGrowsOneStep) {
  std::vector<Ivector3d> faces = Faces();
  Bytes in(1, 9, 1), out(1, 9, 1);
  in.v[0][0][4] = 255;
  Alg_Morphalogy m;
  m.Dilation(in.v, out.v, 0, 255, faces.data(), 6, 1, 9, 1);
  // Reading voxels already written would carry the growth from column 5 on to 6 in the same pass.
  // Only columns 3 to 5 may end up set.
  m.Dilation(in.v, in.v, 0, 255, faces.data(), 6, 1, 9, 1);
  EXPECT_TRUE(Same(in, out));
  EXPECT_EQ(CountValue(in, 255), 3);
}

TEST(operators_morph, TinyVolumesAndNoPlanes) {
  std::vector<Ivector3d> ball = Ball(3);
  const int n = static_cast<int>(ball.size());
  Alg_Morphalogy m;
  for (int size : {1, 2}) {
    Bytes in(size, size, size), out(size, size, size);
    in.v[0][0][0] = 255;
    m.Dilation(in.v, out.v, 0, 255, ball.data(), n, size, size, size);
    EXPECT_EQ(CountValue(out, 255), size * size * size);
    for (const auto& o : kOperations) (m.*o.op)(in.v, out.v, 0, 255, ball.data(), n, size, size, size);
  }
  // Opening and closing do nothing without planes.
  Bytes untouched(2, 2, 1);
  untouched.v[0][0][0] = 5;
  // The input is null, so no plane may be read.
  m.Opening(nullptr, untouched.v, 0, 255, ball.data(), n, 2, 2, 0);
  m.Closing(nullptr, untouched.v, 0, 255, ball.data(), n, 2, 2, -1);
  EXPECT_EQ(untouched.v[0][0][0], 5);
}

}  // namespace
