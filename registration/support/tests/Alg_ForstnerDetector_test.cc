/*
 * Checks the key point detector against its own dumped interest values and against volumes with
 * known answers. The fixture moves the process into a scratch directory, where DoMethod writes
 * ForstnerValue.img; InterestValues reads that file back as floats in plane, row, column order.
 * Several tests then recompute from these floats which voxels must be key points and compare them
 * with GetKeyPointImage or the location list. The file is replaced by the next dumping detection,
 * so the values have to be read before another one runs.
 */
#include "Alg_ForstnerDetector.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace {

using Bytes = mvcd::Volume<unsigned char>;

// Runs each test in a scratch directory, since the detector writes its
// interest values to the current one.
class operators_forstner : public testing::Test {
 protected:
  void SetUp() override {
    // ASSERT stops the setup here if the path does not fit the buffer, since TearDown could not
    // return without it.
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(scratch_.path().c_str()), 0);
  }
  // TearDown runs before the fixture's members are destroyed, so the process has left the scratch
  // directory by the time scratch_ goes.
  void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

  // The interest values of the last detection with DumpInterestValues on.
  std::vector<float> InterestValues(std::size_t count) const {
    const std::vector<unsigned char> bytes = testproc::read_file(scratch_ / "ForstnerValue.img");
    // EXPECT is used because ASSERT cannot return from a function with a result. A wrong size is
    // reported, and the vector takes its length from the bytes really read, so the copy stays in
    // bounds.
    EXPECT_EQ(bytes.size(), count * sizeof(float));
    std::vector<float> q(bytes.size() / sizeof(float));
    std::memcpy(q.data(), bytes.data(), q.size() * sizeof(float));
    return q;
  }
  bool Dumped() const { return testproc::exists(scratch_ / "ForstnerValue.img"); }

  testproc::TempDir scratch_;
  char previous_[4096] = {};
};

// The list is sized from GetKeyPointNum first, since GetKeyPointLocation receives a bare pointer
// and no capacity.
std::vector<Ivector3d> Locations(const Alg_ForstnerDetector& d) {
  std::vector<Ivector3d> list(static_cast<std::size_t>(d.GetKeyPointNum()));
  d.GetKeyPointLocation(list.data());
  return list;
}

// The zero_share is a percentage: 0 makes each voxel 1 to 255, while 30 leaves about three in ten
// at 0. One generator serves the whole volume, so the contents depend on the seed and on the loop
// order.
void FillRandom(Bytes& b, unsigned seed, int zero_share) {
  std::mt19937 gen(seed);
  for (int p = 0; p < b.planes; ++p)
    for (int r = 0; r < b.rows; ++r)
      for (int c = 0; c < b.columns; ++c)
        b.v[p][r][c] = static_cast<int>(gen() % 100) < zero_share
                           ? 0
                           : static_cast<unsigned char>(1 + gen() % 255);
}

TEST_F(operators_forstner, ZeroVolumeHasNoKeyPoints) {
  const int X = 5, Y = 6, Z = 7;
  Bytes zero(X, Y, Z);
  // The quiet detector has to run first, because the absence of the file proves nothing once the
  // second detector has written it.
  Alg_ForstnerDetector quiet;
  quiet.DumpInterestValues = false;
  EXPECT_EQ(quiet.DoMethod(zero.v, {1, 1, 0}, X, Y, Z), 0);
  EXPECT_FALSE(Dumped());

  Alg_ForstnerDetector d;
  EXPECT_TRUE(d.DumpInterestValues);
  EXPECT_EQ(d.DoMethod(zero.v, {1, 1, 0}, X, Y, Z), 0);
  const std::vector<unsigned char> file = testproc::read_file(scratch_ / "ForstnerValue.img");
  // One 4-byte float is expected per voxel: 4 x 5 x 6 x 7 = 840 bytes.
  ASSERT_EQ(file.size(), 4u * X * Y * Z);
  for (unsigned char b : file) ASSERT_EQ(b, 0);
}

TEST_F(operators_forstner, InterestValueAtTheCornerOfACube) {
  // A 4-voxel cube of 100 from index 2 on: the neighbourhood of its corner
  // (2, 2, 2) holds four gradients of 100 per axis, two shared by each pair,
  // so Sxx = Syy = Szz = 40000 and Sxy = Sxz = Syz = 20000: det = 3.2e13,
  // the minors add up to 3.6e9, and Q = 80000 / 9.
  const int n = 8;
  Bytes cube(n, n, n);
  for (int p = 2; p < 6; ++p)
    for (int r = 2; r < 6; ++r) std::memset(cube.v[p][r] + 2, 100, 4);
  Alg_ForstnerDetector d;
  d.DoMethod(cube.v, {1, 1, 1}, n, n, n);
  const std::vector<float> q = InterestValues(n * n * n);
  const float corner = q[(2 * n + 2) * n + 2];
  // Floats near 8889 lie about 0.001 apart, so the tolerance allows roughly one step of rounding.
  EXPECT_NEAR(corner, 8888.889f, 1e-3f);
  // Outside the cube the intensity is 0, and so is the interest value.
  EXPECT_EQ(q[(1 * n + 2) * n + 2], 0.0f);
}

TEST_F(operators_forstner, ConstantRegionVoxelsWithoutPositiveNeighboursAreKeyPoints) {
  const int n = 12;
  Bytes block(n, n, n);
  // The block covers indices 2 to 9 on each axis, which leaves a zero border two voxels wide.
  for (int p = 2; p <= 9; ++p)
    for (int r = 2; r <= 9; ++r) std::memset(block.v[p][r] + 2, 50, 8);
  Alg_ForstnerDetector d;
  d.DoMethod(block.v, {1, 1, 1}, n, n, n);
  const std::vector<float> q = InterestValues(n * n * n);
  auto Q = [&](int p, int r, int c) { return q[(static_cast<std::size_t>(p) * n + r) * n + c]; };
  Bytes keys(n, n, n);
  d.GetKeyPointImage(keys.v);
  int quiet_voxels = 0;
  for (int p = 1; p <= n - 2; ++p)
    for (int r = 1; r <= n - 2; ++r)
      for (int c = 1; c <= n - 2; ++c) {
        if (block.v[p][r][c] == 0) {
          EXPECT_EQ(keys.v[p][r][c], 0);
          continue;
        }
        bool positive = false;
        // The scan covers the voxel itself and its 26 neighbours. The outer loops stay one voxel
        // off the borders, so Q is not read outside the volume.
        for (int dp = -1; dp <= 1; ++dp)
          for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) positive |= Q(p + dp, r + dr, c + dc) > 0;
        if (positive) continue;
        ++quiet_voxels;
        EXPECT_EQ(keys.v[p][r][c], 255) << p << " " << r << " " << c;
      }
  EXPECT_GT(quiet_voxels, 8);
  // Neighbours with the same (zero) largest value are both key points.
  EXPECT_EQ(keys.v[5][5][5], 255);
  // In a tie neither voxel is larger than the other, so both stay; a test that demanded a strict
  // maximum would drop the pair.
  EXPECT_EQ(keys.v[5][5][6], 255);
}

TEST_F(operators_forstner, WindowZeroSelectsEveryNonzeroVoxelInsideTheMargin) {
  const int X = 6, Y = 7, Z = 8;
  Bytes image(X, Y, Z);
  FillRandom(image, 1, 30);
  Alg_ForstnerDetector d;
  d.DumpInterestValues = false;
  // With a window of 0 a voxel competes with no neighbour, so being nonzero and inside the
  // one-voxel margin is enough.
  const int n = d.DoMethod(image.v, {0, 0, 0}, X, Y, Z);
  std::vector<Ivector3d> expected;
  for (int p = 1; p <= Z - 2; ++p)
    for (int r = 1; r <= X - 2; ++r)
      for (int c = 1; c <= Y - 2; ++c)
        if (image.v[p][r][c] != 0) expected.push_back({r, c, p});
  ASSERT_EQ(n, static_cast<int>(expected.size()));
  const std::vector<Ivector3d> list = Locations(d);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].x, expected[i].x);
    EXPECT_EQ(list[i].y, expected[i].y);
    EXPECT_EQ(list[i].z, expected[i].z);
  }
}

TEST_F(operators_forstner, InPlaneWindowComparesTheEightNeighbours) {
  const int X = 10, Y = 9, Z = 8;
  Bytes image(X, Y, Z), keys(X, Y, Z);
  FillRandom(image, 2, 20);
  Alg_ForstnerDetector d;
  d.DoMethod(image.v, {1, 1, 0}, X, Y, Z);
  const std::vector<float> q = InterestValues(X * Y * Z);
  auto Q = [&](int p, int r, int c) { return q[(static_cast<std::size_t>(p) * X + r) * Y + c]; };
  d.GetKeyPointImage(keys.v);
  int found = 0, beaten_across_planes = 0;
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) {
        const bool inside = p >= 1 && p <= Z - 2 && r >= 1 && r <= X - 2 && c >= 1 && c <= Y - 2;
        bool expected = inside && image.v[p][r][c] > 0;
        bool across = false;
        if (expected) {
          for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) {
              // The negated comparison keeps ties, so a voxel loses only to a strictly larger
              // value in its own plane.
              expected &= !(Q(p, r + dr, c + dc) > Q(p, r, c));
              // Larger values in the planes before and behind are noted but do not change the
              // expectation, because the window is 0 along z. The margin test above has already
              // ensured that p - 1 and p + 1 exist.
              across |= Q(p - 1, r + dr, c + dc) > Q(p, r, c) || Q(p + 1, r + dr, c + dc) > Q(p, r, c);
            }
        }
        ASSERT_EQ(keys.v[p][r][c], expected ? 255 : 0) << p << " " << r << " " << c;
        found += expected;
        beaten_across_planes += expected && across;
      }
  EXPECT_EQ(d.GetKeyPointNum(), found);
  // At least one key point must have a larger neighbour in an adjacent plane; otherwise a detector
  // that wrongly searched across planes could pass as well.
  EXPECT_GT(beaten_across_planes, 0);
}

TEST_F(operators_forstner, SecondDetectionReplacesTheFirst) {
  Alg_ForstnerDetector d;
  d.DumpInterestValues = false;
  Bytes busy(6, 6, 6);
  FillRandom(busy, 3, 0);
  // A filled 6 x 6 x 6 volume offers 4 x 4 x 4 = 64 candidates, so results left over from this run
  // would show clearly in the second one.
  ASSERT_GT(d.DoMethod(busy.v, {0, 0, 0}, 6, 6, 6), 0);

  Bytes other(4, 5, 3), keys(4, 5, 3);
  // Plane 1, row 2, column 3 lies just inside the margin of the 4 x 5 x 3 volume, whose inner part
  // is plane 1, rows 1 to 2 and columns 1 to 3.
  other.v[1][2][3] = 9;
  EXPECT_EQ(d.DoMethod(other.v, {0, 0, 0}, 4, 5, 3), 1);
  EXPECT_EQ(d.XSize, 4);
  EXPECT_EQ(d.YSize, 5);
  EXPECT_EQ(d.ZSize, 3);
  d.GetKeyPointImage(keys.v);
  int nonzero = 0;
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 5; ++c) nonzero += keys.v[p][r][c] != 0;
  EXPECT_EQ(nonzero, 1);
  EXPECT_EQ(keys.v[1][2][3], 255);
  const std::vector<Ivector3d> list = Locations(d);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].x, 2);
  EXPECT_EQ(list[0].y, 3);
  EXPECT_EQ(list[0].z, 1);
}

TEST_F(operators_forstner, ThinVolumesStayInside) {
  const struct {
    // The counts are the inner voxels of a volume without zeros: 3 x 4 x 3 leaves 1 x 2 x 1 = 2,
    // and a side below 3 leaves none.
    int X, Y, Z, keys;
  } cases[] = {{1, 1, 1, 0}, {2, 2, 2, 0}, {3, 3, 3, 1}, {3, 4, 3, 2}, {9, 9, 1, 0}};
  for (const auto& t : cases) {
    SCOPED_TRACE(std::to_string(t.X) + "x" + std::to_string(t.Y) + "x" + std::to_string(t.Z));
    Bytes image(t.X, t.Y, t.Z);
    FillRandom(image, 4, 0);
    for (Ivector3d window : {Ivector3d{0, 0, 0}, Ivector3d{1, 1, 0}, Ivector3d{5, 5, 5}}) {
      Alg_ForstnerDetector d;
      d.DoMethod(image.v, window, t.X, t.Y, t.Z);
      // For the wider windows the count depends on the interest values, so those runs check just
      // that the detector copes with windows larger than the volume.
      if (window.x == 0) {
        EXPECT_EQ(d.GetKeyPointNum(), t.keys);
      }
    }
  }
}

TEST_F(operators_forstner, SameResultAtEveryThreadCount) {
  const int X = 20, Y = 18, Z = 16;
  Bytes image(X, Y, Z);
  FillRandom(image, 5, 10);
  const int saved = omp_get_max_threads();
  std::vector<Ivector3d> lists[2];
  std::vector<float> values[2];
  const int threads[2] = {1, 16};
  for (int i = 0; i < 2; ++i) {
    omp_set_num_threads(threads[i]);
    Alg_ForstnerDetector d;
    d.DoMethod(image.v, {1, 1, 0}, X, Y, Z);
    lists[i] = Locations(d);
    // Both detectors write the same file, so the values are fetched before the next pass replaces
    // them.
    values[i] = InterestValues(X * Y * Z);
  }
  omp_set_num_threads(saved);
  ASSERT_EQ(lists[0].size(), lists[1].size());
  // The byte comparison also fixes the order of the list, so the threads may not append their
  // points as they happen to finish.
  EXPECT_EQ(std::memcmp(lists[0].data(), lists[1].data(), lists[0].size() * sizeof(Ivector3d)), 0);
  EXPECT_EQ(std::memcmp(values[0].data(), values[1].data(), values[0].size() * sizeof(float)), 0);
}

TEST_F(operators_forstner, UnwritableInterestFileEndsWithStatusOne) {
  // A directory in the file's place cannot be opened for writing.
  ASSERT_EQ(mkdir("ForstnerValue.img", 0755), 0);
  // The detector's loops run on OpenMP teams, which a plain fork cannot carry.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes image(4, 4, 4);
  EXPECT_EXIT(Alg_ForstnerDetector().DoMethod(image.v, {1, 1, 0}, 4, 4, 4),
              testing::ExitedWithCode(1), "ForstnerValue.img");
}

}  // namespace
