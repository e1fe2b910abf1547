/*
 * Checks raw volume reading and writing, interpolation and warping, value conversions, small
 * vector helpers and whole-file resampling against results worked out by hand. Sizes are passed as
 * rows, columns, planes, while voxels are indexed [plane][row][column], so most volumes use
 * unequal sizes that expose a swapped axis. The file tests write under temporary paths and remove
 * them at the end, and failures are observed through death tests that expect exit code 1 and a
 * message on stderr. The interpolation tests share one fixture whose voxel values are linear in
 * the three indices, which makes expected values easy to compute.
 */
#include "common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The process id keeps test processes running side by side from sharing a file. Within one process
// the same name gives the same path, so two tests must not rely on different files under one name.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "common_test_" + std::to_string(::getpid()) + "_" + name;
}

// Stream buffer iterators copy bytes unchanged, without skipping whitespace values. A file that
// can't be opened gives an empty vector, so callers check the size before indexing.
std::vector<unsigned char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, std::size_t n) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(n, '\x07');
}

// Each voxel holds its own expected file offset: 6 voxels per plane, 2 per row. Plane 1, row 2,
// column 1 gives 6 + 4 + 1 = 11, the last byte of 12.
TEST(RawFiles, ByteVolumeLayoutPlaneThenRowThenColumn) {
  mvcd::Volume<unsigned char> v(3, 2, 2);
  for (int p = 0; p < 2; ++p)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 2; ++c) v.v[p][r][c] = static_cast<unsigned char>(p * 6 + r * 2 + c);
  const std::string path = temp_path("layout.img");
  WriteUCImg(path.c_str(), v.v, 3, 2, 2);
  const std::vector<unsigned char> bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(bytes[i], i);

  mvcd::Volume<unsigned char> back(3, 2, 2);
  ReadUCImg(path.c_str(), back.v, 3, 2, 2);
  EXPECT_EQ(back.v[1][2][1], 11);
  std::remove(path.c_str());
}

// Sets the first and the last voxel of a 2 x 3 x 2 volume, so a short or shifted transfer loses at
// least one of them.
template <typename T>
void expect_round_trip(void (*write)(const char*, T***, int, int, int),
                       void (*read)(const char*, T***, int, int, int), T value) {
  mvcd::Volume<T> v(2, 3, 2), back(2, 3, 2);
  v.v[1][1][2] = value;
  v.v[0][0][0] = value;
  const std::string path = temp_path("roundtrip.img");
  write(path.c_str(), v.v, 2, 3, 2);
  EXPECT_EQ(file_bytes(path).size(), 12 * sizeof(T));
  read(path.c_str(), back.v, 2, 3, 2);
  EXPECT_EQ(back.v[1][1][2], value);
  EXPECT_EQ(back.v[0][0][0], value);
  // A voxel that was not set must come back as zero, which relies on a new Volume starting zeroed.
  EXPECT_EQ(back.v[0][1][1], T{});
  std::remove(path.c_str());
}

TEST(RawFiles, EveryVoxelTypeRoundTrips) {
  // The values need the full type: 200 does not fit a signed char, -70000 does not fit 16 bits,
  // and -1.25 is exact in binary, so equality can be tested.
  expect_round_trip<unsigned char>(WriteUCImg, ReadUCImg, 200);
  expect_round_trip<float>(WriteFloatImg, ReadFloatImg, -1.25f);
  expect_round_trip<int>(WriteIntImg, ReadIntImg, -70000);
}

// The field has 24 vectors of 12 bytes, 288 bytes in all, or 296 with the 8-byte header. Reading a
// header also prints the column count 3 and the plane count 4; without one, nothing is printed.
TEST(RawFiles, FieldWithAndWithoutHeader) {
  for (const bool header : {false, true}) {
    mvcd::Volume<Fvector3d> f(2, 3, 4), back(2, 3, 4);
    f.v[3][1][2] = Fvector3d{0.5f, -1.5f, 2.0f};
    const std::string path = temp_path("field.img");
    WriteDeformationField(path.c_str(), f.v, 2, 3, 4, header);
    const std::vector<unsigned char> bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 24u * 12u + (header ? 8u : 0u));
    testing::internal::CaptureStdout();
    ReadDeformationField(path.c_str(), back.v, 2, 3, 4, header);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), header ? "image_size=3 z_size=4\n" : "");
    EXPECT_EQ(back.v[3][1][2].y, -1.5f);
    std::remove(path.c_str());
  }
}

// The same 11 bytes are read twice. As single bytes, 11 of 12 elements arrive; as one 12-byte
// vector, no whole element arrives, so the message reports 0 bytes read.
TEST(RawFilesDeathTest, ShortFileIsRefused) {
  const std::string path = temp_path("short.img");
  write_bytes(path, 11);
  mvcd::Volume<unsigned char> v(3, 2, 2);
  EXPECT_EXIT(ReadUCImg(path.c_str(), v.v, 3, 2, 2), testing::ExitedWithCode(1),
              "short.img: file too short: expected 12 bytes, read 11");
  mvcd::Volume<Fvector3d> f(1, 1, 1);
  EXPECT_EXIT(ReadDeformationField(path.c_str(), f.v, 1, 1, 1, false), testing::ExitedWithCode(1),
              "expected 12 bytes, read 0");
  std::remove(path.c_str());
}

// 12 of the 20 bytes fill the volume and the surplus is ignored, without an error.
TEST(RawFiles, LongerFileIsReadAsPrefix) {
  const std::string path = temp_path("long.img");
  write_bytes(path, 20);
  mvcd::Volume<unsigned char> v(3, 2, 2);
  ReadUCImg(path.c_str(), v.v, 3, 2, 2);
  EXPECT_EQ(v.v[1][2][1], 7);
  std::remove(path.c_str());
}

// On Linux /dev/full can be opened but refuses data with a no-space error, so this reaches the
// write failure and not the open failure. The expected size is 64 * 64 * 4 = 16384.
TEST(RawFilesDeathTest, FailedWriteIsReported) {
  mvcd::Volume<unsigned char> v(64, 64, 4);
  EXPECT_EXIT(WriteUCImg("/dev/full", v.v, 64, 64, 4), testing::ExitedWithCode(1),
              "/dev/full: write failed: expected 16384 bytes");
}

TEST(RawFilesDeathTest, MissingFile) {
  mvcd::Volume<unsigned char> v(1, 1, 1);
  EXPECT_EXIT(ReadUCImg("/nonexistent-dir/t.img", v.v, 1, 1, 1), testing::ExitedWithCode(1),
              "/nonexistent-dir/t.img: No such file or directory");
}

// The largest value is 10 * 3 + 4 + 5 = 39, so nothing wraps in a byte. Tests may alter voxels
// freely because SetUp refills the volume before each one.
class Interpolation : public ::testing::Test {
 protected:
  // rows 4, columns 5, planes 6; voxel value = 10 * row + column + plane.
  mvcd::Volume<unsigned char> v{4, 5, 6};
  void SetUp() override {
    for (int p = 0; p < 6; ++p)
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c) v.v[p][r][c] = static_cast<unsigned char>(10 * r + c + p);
  }
  // x runs along rows, y along columns and z along planes. The cell rule is left at its default,
  // which the floor test compares with CellRule::kFloor.
  int at(float x, float y, float z) { return InterpolatedIntensity(x, y, z, v.v, 4, 5, 6); }
};

TEST_F(Interpolation, TrilinearNearestAtLastIndexZeroOutside) {
  // Halfway between the values 15 and 25, so the result is 20.
  EXPECT_EQ(at(1.5f, 2.0f, 3.0f), (v.v[3][1][2] + v.v[3][2][2]) / 2);
  EXPECT_EQ(at(3.0f, 2.0f, 3.0f), v.v[3][3][2]);  // last row: the voxel there
  EXPECT_EQ(at(3.0f, 4.0f, 3.0f), 0);             // two axes on their last index
  EXPECT_EQ(at(-1.0f, 2.0f, 3.0f), 0);
  EXPECT_EQ(at(4.0f, 2.0f, 3.0f), 0);
  // Neither 1e30 nor NaN can be converted to int with a defined result, yet both must give 0 like
  // any other point outside.
  EXPECT_EQ(at(1e30f, 2.0f, 3.0f), 0);
  EXPECT_EQ(at(std::nanf(""), 2.0f, 3.0f), 0);
}

TEST_F(Interpolation, NegativeExtrapolationIsClampedToZero) {
  // Between -1 and 0 the first two rows extrapolate: 10 * -0.9 + ... < 0.
  v.v[0][0][0] = 0;
  // At row -0.9 the truncated cell is 0, and its two rows extrapolate to 0 * 1.9 + 200 * -0.9 =
  // -180. Without the clamp, that could wrap to a bright byte.
  v.v[0][1][0] = 200;
  EXPECT_EQ(at(-0.9f, 0.0f, 0.0f), 0);
}

// The default rule truncates toward zero, so coordinates between -1 and 0 still use cell 0. The
// floor rule puts them in cell -1, which is outside and gives 0.
TEST_F(Interpolation, FloorCellsLeaveTheFirstCellOnlyBelowZero) {
  const auto floored = [&](float x, float y, float z) {
    return InterpolatedIntensity(x, y, z, v.v, 4, 5, 6, CellRule::kFloor);
  };
  // (1, -0.5, 1): the truncated cell 0 extrapolates 11, 12 to 10.5; the
  // floor is -1.
  EXPECT_EQ(at(1.0f, -0.5f, 1.0f), 10);
  EXPECT_EQ(floored(1.0f, -0.5f, 1.0f), 0);
  EXPECT_EQ(floored(-0.25f, 1.0f, 1.0f), 0);
  EXPECT_EQ(floored(1.0f, 1.0f, -0.25f), 0);
  // Truncation and floor agree from zero upward, and also for negative zero. The points cover the
  // interior, one and two axes on the last index, and a row beyond the end.
  const struct {
    float x, y, z;
  } same[] = {{1.5f, 2.0f, 3.0f}, {3.0f, 2.0f, 3.0f}, {3.0f, 4.0f, 3.0f},
              {-0.0f, 0.0f, 0.0f}, {2.25f, 3.5f, 4.75f}, {4.0f, 2.0f, 3.0f}};
  for (const auto& p : same) EXPECT_EQ(floored(p.x, p.y, p.z), at(p.x, p.y, p.z)) << p.x;
}

// With no displacement the segment warp copies all voxels, the last corners included. The
// intensity warp follows the interpolation rule, so it loses voxels that are last on two axes.
TEST_F(Interpolation, ZeroFieldWarps) {
  mvcd::Volume<Fvector3d> zero(4, 5, 6);
  mvcd::Volume<unsigned char> out(4, 5, 6);
  WarpSegmentImage(v.v, out.v, zero.v, 4, 5, 6);
  for (int p = 0; p < 6; ++p)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 5; ++c) EXPECT_EQ(out.v[p][r][c], v.v[p][r][c]);

  WarpIntensityImage(v.v, out.v, zero.v, 4, 5, 6);
  EXPECT_EQ(out.v[2][1][1], v.v[2][1][1]);
  EXPECT_EQ(out.v[2][3][1], v.v[2][3][1]);  // one axis last: kept
  EXPECT_EQ(out.v[5][3][1], 0);             // two axes last: 0
}

// Rows 1, 2 and 3 sample at 0.4, 1.4 and 2.4 and so take the row before them. Row 0 samples at
// -0.6 and still reads row 0, giving 5 at this voxel instead of the 0 used for outside points.
TEST_F(Interpolation, SegmentWarpRoundsHalfAwayAndKeepsRowZero) {
  mvcd::Volume<Fvector3d> shift(4, 5, 6);
  for (int p = 0; p < 6; ++p)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 5; ++c) shift.v[p][r][c] = Fvector3d{-0.6f, 0, 0};
  mvcd::Volume<unsigned char> out(4, 5, 6);
  WarpSegmentImage(v.v, out.v, shift.v, 4, 5, 6);
  EXPECT_EQ(out.v[2][0][3], v.v[2][0][3]);
  for (int r = 1; r < 4; ++r) EXPECT_EQ(out.v[2][r][3], v.v[2][r - 1][3]);
}

// Normalising maps the minimum to 0 and the maximum to 1, here (x - 2) / 4. A flat volume has no
// span to divide by, so it keeps its values and a message is printed; the optional last argument
// adds the extremes.
TEST(Conversions, NormaliseScaleAndClamp) {
  mvcd::Volume<float> f(1, 2, 1);
  f.v[0][0][0] = 2;
  f.v[0][0][1] = 6;
  NormalizeFImg(f.v, 1, 2, 1);
  EXPECT_EQ(f.v[0][0][0], 0.0f);
  EXPECT_EQ(f.v[0][0][1], 1.0f);

  mvcd::Volume<float> flat(1, 2, 1);
  flat.v[0][0][0] = flat.v[0][0][1] = 3;
  testing::internal::CaptureStdout();
  NormalizeFImg(flat.v, 1, 2, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "normalization terminated.\n");
  EXPECT_EQ(flat.v[0][0][0], 3.0f);
  testing::internal::CaptureStdout();
  NormalizeFImg(flat.v, 1, 2, 1, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "maximum=3.000000   minimum=3.000000   span=0.000000\nnormalization terminated.\n");

  mvcd::Volume<unsigned char> b(1, 2, 1);
  f.v[0][0][0] = 300;
  f.v[0][0][1] = -4;
  // With a last argument of 0 the values are not scaled, only limited to 0 ... 255.
  FImg2UCImg(f.v, b.v, 1, 2, 1, 0);
  EXPECT_EQ(b.v[0][0][0], 255);
  EXPECT_EQ(b.v[0][0][1], 0);
  // With a last argument of 1, 0.5 becomes 127.5 and the fraction is dropped.
  f.v[0][0][0] = 0.5f;
  FImg2UCImg(f.v, b.v, 1, 2, 1, 1);
  EXPECT_EQ(b.v[0][0][0], 127);

  b.v[0][0][0] = 10;
  b.v[0][0][1] = 20;
  // The result is 1 and not 20 / 255, so the scaling follows the data's own largest value.
  UCImg2FImg(b.v, f.v, 1, 2, 1, 1);
  EXPECT_EQ(f.v[0][0][1], 1.0f);
}

TEST(Vectors, NormaliseAndMaximum) {
  float k[3] = {1, 2, 1};
  // The divisor and return value is the sum 1 + 2 + 1 = 4, not the Euclidean length. A count of
  // zero returns 0.
  EXPECT_EQ(NormalizeVector(k, 3), 4.0f);
  EXPECT_EQ(k[1], 0.5f);
  EXPECT_EQ(NormalizeVector(k, 0), 0.0f);

  const float q[4] = {3, 7, 7, 1};
  int index = -1;
  // Of the two sevens the first one, at index 1, is reported.
  EXPECT_EQ(FindMaxInQueue(q, &index, 4), 7.0f);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(FindMaxInQueue(q, &index, 1), 3.0f);
  EXPECT_EQ(index, 0);
}

TEST(Vectors, SphericalHood) {
  Fvector3d offsets[27];
  int count = 0;
  // Radius 1 gives the centre and its six face neighbours, well within the 27 slots of a 3 x 3 x 3
  // cube. The centre stands in the middle, at index 3, and a step of -1 in z becomes -1 / 4
  // through the last argument.
  calculate_hood_special(offsets, 1, &count, 1, 2, 4);
  ASSERT_EQ(count, 7);
  EXPECT_EQ(offsets[3].x, 0.0f);
  EXPECT_EQ(offsets[3].y, 0.0f);
  EXPECT_EQ(offsets[3].z, 0.0f);
  EXPECT_EQ(offsets[0].x, -1.0f);
  EXPECT_EQ(offsets[2].z, -0.25f);
}

TEST(WholeFiles, ResampleAndEnlarge) {
  mvcd::Volume<unsigned char> v(2, 2, 2);
  for (int p = 0; p < 2; ++p)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) v.v[p][r][c] = static_cast<unsigned char>(1 + p * 4 + r * 2 + c);
  const std::string src = temp_path("src.img"), up = temp_path("up.img"),
                    down = temp_path("down.img"), big = temp_path("big.img");
  WriteUCImg(src.c_str(), v.v, 2, 2, 2);
  // Doubling the three sizes gives 4 * 4 * 4 = 64 bytes. Each source voxel becomes a 2 x 2 x 2
  // block, so byte 1 repeats voxel 0 and byte 63 repeats the last voxel, 8.
  NearestUpSampleImage(src.c_str(), up.c_str(), 2, 2, 2, 2);
  const std::vector<unsigned char> ups = file_bytes(up);
  ASSERT_EQ(ups.size(), 64u);
  EXPECT_EQ(ups[63], 8);
  EXPECT_EQ(ups[1], 1);
  // The sizes are those of the input, and the factor 2 brings back the source file exactly.
  DownSampleImage(up.c_str(), down.c_str(), 4, 4, 4, 2);
  EXPECT_EQ(file_bytes(down), file_bytes(src));

  testing::internal::CaptureStdout();
  // The old volume stays in the low corner and the added voxels are zero. Byte 4 is row 1, column
  // 1 of a 3-wide plane, which held 1 + 2 + 1 = 4.
  EnlargeImage(src.c_str(), big.c_str(), 2, 2, 2, 3, 3, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Read...\nEnlarging...\nWriting...\n");
  const std::vector<unsigned char> bigs = file_bytes(big);
  ASSERT_EQ(bigs.size(), 27u);
  EXPECT_EQ(bigs[0], 1);
  EXPECT_EQ(bigs[4], 4);  // plane 0, row 1, column 1
  EXPECT_EQ(bigs[26], 0);
  for (const auto& p : {src, up, down, big}) std::remove(p.c_str());
}

}  // namespace
