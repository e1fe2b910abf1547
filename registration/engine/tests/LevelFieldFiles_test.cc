#include "LevelFieldFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "common.h"

namespace {

using Field = mvcd::Volume<Fvector3d>;

// A field that is linear in the position, small enough that no displaced
// position of the finer grid leaves it.
Fvector3d Linear(float i, float k, float p) {
  return {0.01f * i + 0.02f * k + 0.03f * p + 0.1f, 0.02f * i - 0.01f * k + 0.2f,
          0.015f * p + 0.005f * i + 0.05f};
}

void FillLinear(const Field& f) {
  for (int p = 0; p < f.planes; ++p)
    for (int i = 0; i < f.rows; ++i)
      for (int k = 0; k < f.columns; ++k)
        f.v[p][i][k] = Linear(static_cast<float>(i), static_cast<float>(k), static_cast<float>(p));
}

void ExpectNear(Fvector3d a, Fvector3d b, float tolerance) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
}

void ExpectZero(Fvector3d a) {
  EXPECT_EQ(a.x, 0.0f);
  EXPECT_EQ(a.y, 0.0f);
  EXPECT_EQ(a.z, 0.0f);
}

struct MagnitudeCase {
  int smoothingTimes;
  float confidence;
  float m;
};

class levelloop_OpenDeformationField : public ::testing::TestWithParam<MagnitudeCase> {};

// A linear source field of 16 x 16 x 12 read onto 32 x 32 x 24 (h = 0.5):
// interior voxels carry m times the source value at half their position.
TEST_P(levelloop_OpenDeformationField, ReproducesALinearFieldTimesTheMagnitude) {
  const MagnitudeCase c = GetParam();
  EXPECT_FLOAT_EQ(PreviousLevelMagnitude(c.smoothingTimes, c.confidence, 0.5f), c.m);
  testproc::TempDir dir;
  const std::string path = dir / "v.img";
  Field source(16, 16, 12);
  FillLinear(source);
  WriteDeformationField(path.c_str(), source.v, 16, 16, 12, false);

  Field target(32, 32, 24);
  OpenDeformationField(path.c_str(), target.v, 32, 32, 24, c.smoothingTimes, c.confidence, false);
  for (int p = 0; p < 22; p += 3)
    for (int i = 0; i < 30; i += 1)
      for (int k = 0; k < 30; k += 7) {
        const Fvector3d g = Linear(0.5f * i, 0.5f * k, 0.5f * p);
        ExpectNear(target.v[p][i][k], {c.m * g.x, c.m * g.y, c.m * g.z}, 1e-5f);
      }
}

INSTANTIATE_TEST_SUITE_P(
    Magnitudes, levelloop_OpenDeformationField,
    ::testing::Values(MagnitudeCase{1, 0.0f, 1.0f}, MagnitudeCase{4, 0.0f, 1.5f},
                      MagnitudeCase{1, 1.0f, 2.0f},
                      // From four smoothing passes on the confidence is not read.
                      MagnitudeCase{4, 1.0f, 1.5f}));

// Where exactly one source index is the last of its axis the nearest source
// voxel is taken; with two or more the voxel stays zero.
TEST(levelloop_OpenDeformationFieldEdges, NearestOnOneLastIndexZeroOnTwo) {
  testproc::TempDir dir;
  const std::string path = dir / "v.img";
  Field source(16, 16, 12);
  FillLinear(source);
  WriteDeformationField(path.c_str(), source.v, 16, 16, 12, false);
  Field target(32, 32, 24);
  OpenDeformationField(path.c_str(), target.v, 32, 32, 24, 1, 0.0f, false);

  for (int k : {4, 9})
    for (int p : {2, 7}) {
      // Rows 30 and 31 both truncate to source row 15, the last; on row 31
      // the clamp then keeps the displaced row on the grid.
      const Fvector3d g = source.v[p / 2][15][k / 2];
      ExpectNear(target.v[p][30][k], g, 0.0f);
      ExpectNear(target.v[p][31][k], {0.0f, g.y, g.z}, 0.0f);
    }
  const Fvector3d g = source.v[11][3][4];  // planes 22 and 23: source plane 11, the last
  ExpectNear(target.v[22][6][8], g, 0.0f);
  ExpectNear(target.v[23][6][8], {g.x, g.y, 0.0f}, 0.0f);
  ExpectZero(target.v[5][31][31]);   // last row and last column
  ExpectZero(target.v[23][30][10]);  // last row and last plane
  ExpectZero(target.v[23][31][31]);  // all three
}

// Displacements that would carry a voxel off the grid are cut at its border:
// low rows, columns and planes, then high ones.
TEST(levelloop_OpenDeformationFieldEdges, ClampsDisplacedPositionsOntoTheGrid) {
  testproc::TempDir dir;
  const std::string path = dir / "v.img";
  Field source(8, 8, 6);
  for (int p = 0; p < 6; ++p)
    for (int i = 0; i < 8; ++i)
      for (int k = 0; k < 8; ++k) source.v[p][i][k] = {-3.0f, 5.0f, -2.5f};
  WriteDeformationField(path.c_str(), source.v, 8, 8, 6, false);
  Field target(16, 16, 12);
  OpenDeformationField(path.c_str(), target.v, 16, 16, 12, 1, 0.0f, false);

  ExpectNear(target.v[5][6][4], {-3.0f, 5.0f, -2.5f}, 0.0f);   // stays on the grid
  ExpectNear(target.v[1][2][12], {-2.0f, 3.0f, -1.0f}, 0.0f);  // low x, high y, low z
  ExpectNear(target.v[0][0][0], {0.0f, 5.0f, 0.0f}, 0.0f);
  ExpectNear(target.v[3][1][14], {-1.0f, 1.0f, -2.5f}, 0.0f);
}

// Sizes not divisible by two: the 125-row level reads the 62-row file of the
// level before; row 124 falls beyond it and nothing past the file is read.
TEST(levelloop_OpenDeformationFieldEdges, OddRowCountReadsThePreviousLevelWithoutOverRead) {
  testproc::TempDir dir;
  const std::string path = dir / "v.img";
  Field source(62, 8, 6);
  FillLinear(source);
  WriteDeformationField(path.c_str(), source.v, 62, 8, 6, false);
  ASSERT_EQ(testproc::read_file(path).size(), 12u * 62 * 8 * 6);

  Field target(125, 16, 12);
  OpenDeformationField(path.c_str(), target.v, 125, 16, 12, 1, 0.0f, false);
  ExpectNear(target.v[4][100][6], Linear(50.0f, 3.0f, 2.0f), 1e-5f);
  ExpectNear(target.v[4][122][6], source.v[2][61][3], 0.0f);
  ExpectNear(target.v[4][123][6], source.v[2][61][3], 0.0f);
  for (int k = 0; k < 16; ++k) ExpectZero(target.v[4][124][k]);
}

// A file with header names its own grid (rows = columns, then planes).
TEST(levelloop_OpenDeformationFieldEdges, HeaderGivesTheSourceGrid) {
  testproc::TempDir dir;
  Field source(16, 16, 12);
  FillLinear(source);
  WriteDeformationFieldRowsPlanes((dir / "h.img").c_str(), source.v, 16, 16, 12, true);
  WriteDeformationFieldRowsPlanes((dir / "p.img").c_str(), source.v, 16, 16, 12, false);
  Field withHeader(32, 32, 24), plain(32, 32, 24);
  OpenDeformationField((dir / "h.img").c_str(), withHeader.v, 32, 32, 24, 1, 0.0f, true);
  OpenDeformationField((dir / "p.img").c_str(), plain.v, 32, 32, 24, 1, 0.0f, false);
  for (int p = 0; p < 24; ++p)
    for (int i = 0; i < 32; ++i)
      EXPECT_EQ(0, std::memcmp(withHeader.v[p][i], plain.v[p][i], 32 * sizeof(Fvector3d)));
}

TEST(levelloop_OpenDeformationFieldEdgesDeathTest, MissingOrShortFileEndsTheRun) {
  testproc::TempDir dir;
  Field target(8, 8, 6);
  const std::string missing = dir / "none.img";
  EXPECT_EXIT(OpenDeformationField(missing.c_str(), target.v, 8, 8, 6, 1, 0.0f, false),
              ::testing::ExitedWithCode(1), "none.img: No such file or directory");
  const std::string shortFile = dir / "short.img";
  const std::vector<unsigned char> bytes(12 * 4 * 4 * 3 - 1, 0);
  testproc::write_file(shortFile, bytes.data(), bytes.size());
  EXPECT_EXIT(OpenDeformationField(shortFile.c_str(), target.v, 8, 8, 6, 1, 0.0f, false),
              ::testing::ExitedWithCode(1), "short.img: file too short: expected 576 bytes");
  const int empty[2] = {0, 3};
  const std::string emptyGrid = dir / "empty.img";
  testproc::write_file(emptyGrid, empty, sizeof empty);
  EXPECT_EXIT(OpenDeformationField(emptyGrid.c_str(), target.v, 8, 8, 6, 1, 0.0f, true),
              ::testing::ExitedWithCode(1), "empty.img: the previous level's grid 0 x 0 x 3");
}

// Raw layout: (x, y, z) floats per voxel, plane by plane and row by row; the
// optional header holds rows then planes, where the writer of common.h puts
// the columns first. Without header both give the same bytes.
TEST(levelloop_WriteDeformationField, LayoutAndHeader) {
  testproc::TempDir dir;
  const int R = 3, C = 5, P = 2;
  Field f(R, C, P);
  for (int p = 0; p < P; ++p)
    for (int i = 0; i < R; ++i)
      for (int k = 0; k < C; ++k) f.v[p][i][k] = {100.0f * p + 10.0f * i + k, -1.0f * k, 0.5f * i};

  WriteDeformationFieldRowsPlanes((dir / "plain.img").c_str(), f.v, R, C, P, false);
  const std::vector<unsigned char> plain = testproc::read_file(dir / "plain.img");
  ASSERT_EQ(plain.size(), 12u * R * C * P);
  std::vector<float> values(plain.size() / 4);
  std::memcpy(values.data(), plain.data(), plain.size());
  std::size_t n = 0;
  for (int p = 0; p < P; ++p)
    for (int i = 0; i < R; ++i)
      for (int k = 0; k < C; ++k) {
        EXPECT_EQ(values[n++], 100.0f * p + 10.0f * i + k);
        EXPECT_EQ(values[n++], -1.0f * k);
        EXPECT_EQ(values[n++], 0.5f * i);
      }

  WriteDeformationField((dir / "free.img").c_str(), f.v, R, C, P, false);
  EXPECT_EQ(testproc::read_file(dir / "free.img"), plain);

  WriteDeformationFieldRowsPlanes((dir / "header.img").c_str(), f.v, R, C, P, true);
  const std::vector<unsigned char> withHeader = testproc::read_file(dir / "header.img");
  ASSERT_EQ(withHeader.size(), 8 + plain.size());
  int sizes[2];
  std::memcpy(sizes, withHeader.data(), sizeof sizes);
  EXPECT_EQ(sizes[0], R);
  EXPECT_EQ(sizes[1], P);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), withHeader.begin() + 8));

  WriteDeformationField((dir / "freeheader.img").c_str(), f.v, R, C, P, true);
  const std::vector<unsigned char> freeHeader = testproc::read_file(dir / "freeheader.img");
  std::memcpy(sizes, freeHeader.data(), sizeof sizes);
  EXPECT_EQ(sizes[0], C);
}

TEST(levelloop_WriteDeformationFieldDeathTest, FullDiskEndsTheRunWithTheCounts) {
  Field f(16, 16, 12);
  EXPECT_EXIT(WriteDeformationFieldRowsPlanes("/dev/full", f.v, 16, 16, 12, false),
              ::testing::ExitedWithCode(1), "/dev/full: write failed: expected 36864 bytes, wrote");
  EXPECT_EXIT(WriteDeformationFieldRowsPlanes("/dev/full", f.v, 1, 1, 1, true),
              ::testing::ExitedWithCode(1), "/dev/full: write failed: expected 20 bytes, wrote");
  EXPECT_EXIT(WriteDeformationFieldRowsPlanes("/nosuchdir/f.img", f.v, 1, 1, 1, false),
              ::testing::ExitedWithCode(1), "/nosuchdir/f.img: No such file or directory");
}

}  // namespace
