// Block-wise approximating thin-plate splines: block layout, point choice,
// set-up and reuse, refusals and thread counts (ctest -R tps).
#include "Alg_ATPS_Blockwise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "FieldTestSupport.h"

namespace {

using fieldtest::Field;
using fieldtest::SameBits;
using fieldtest::WithThreads;

// Driving voxels every `step` voxels of an X x Y x Z volume.
std::vector<Ivector3d> Lattice(int X, int Y, int Z, int step) {
  // Points come in scan order, y fastest, then x, then z, starting at voxel 0. With 16 voxels per
  // axis and step 3 there are 6 points per axis, so index 5 is (0, 15, 0) and index 6 starts the
  // next x. The step must be at least 1, or the loops never end.
  std::vector<Ivector3d> p;
  for (int z = 0; z < Z; z += step)
    for (int x = 0; x < X; x += step)
      for (int y = 0; y < Y; y += step) p.push_back(Ivector3d{x, y, z});
  return p;
}

void Fill(Field& f, Fvector3d v) {
  fieldtest::FillVolume(f, [&](int, int, int) { return v; });
}

// Compares component by component instead of by vector length: a voxel off by (0.1, 0, 0.3) counts
// as 0.3.
float LargestDeviation(const Field& f, Fvector3d d) {
  float worst = 0;
  for (int z = 0; z < f.planes; ++z)
    for (int x = 0; x < f.rows; ++x)
      for (int y = 0; y < f.columns; ++y) {
        const Fvector3d& u = f.v[z][x][y];
        worst = std::max({worst, std::fabs(u.x - d.x), std::fabs(u.y - d.y), std::fabs(u.z - d.z)});
      }
  return worst;
}

TEST(tps_blockwise, BlockLayout) {
  // Block counts round up on each axis: 256 / 32 = 8 twice and 124 / 32 = 3.875 gives 4, so 8 x 8
  // x 4 = 256. Below, 7 / 3 rounds up to 3 and the other two axes have one block each.
  EXPECT_EQ(Alg_ATPS_Blockwise::GetBlockNum(32, 32, 32, 256, 256, 124), 256);
  EXPECT_EQ(Alg_ATPS_Blockwise::GetBlockNum(3, 5, 4, 7, 5, 4), 3);
  std::vector<Ivector3d> origins(256);
  Alg_ATPS_Blockwise::SetupBlocks(origins.data(), 32, 32, 32, 256, 256, 124);
  // With 8 blocks per row and column, block (bx, by, bz) has index (bz * 8 + bx) * 8 + by, so
  // steps of 1, 8 and 64 each move one axis by 32 voxels.
  EXPECT_EQ(origins[1].y, 32);  // columns innermost
  EXPECT_EQ(origins[8].x, 32);
  EXPECT_EQ(origins[64].z, 32);  // planes outermost
  EXPECT_EQ(origins[255].x, 224);
  EXPECT_EQ(origins[255].y, 224);
  // The last plane of blocks starts at 3 * 32 = 96 although a full 32 planes from there would pass
  // the 124 planes of the volume.
  EXPECT_EQ(origins[255].z, 96);
}

TEST(tps_blockwise, ConstantDisplacementsAreReproducedAndReused) {
  const int X = 96, Y = 96, Z = 64;
  const std::vector<Ivector3d> points = Lattice(X, Y, Z, 4);
  const int N = static_cast<int>(points.size());
  // A constant displacement lies in the affine part of a thin-plate spline and has no bending, so
  // smoothing does not pull it away from the data and the field can be compared with d itself.
  const Fvector3d d{1.25f, -0.5f, 0.75f};
  std::vector<Fvector3d> displacements(N, d);
  Alg_ATPS_Blockwise tps(X, Y, Z);
  Field first(X, Y, Z), again(X, Y, Z), twice(X, Y, Z);
  testing::internal::CaptureStdout();
  // Blocks of 40 voxels start every 32, so neighbours overlap by 8. The step sets the block count:
  // 3 * 3 * 2 = 18. At a point spacing of 4, a full block holds 10 * 10 * 10 = 1000 points, far
  // above the limit of 50, so thinning takes place.
  tps.DoMethod(first.v, points.data(), displacements.data(), N, 50, 0.1f, 40, 40, 40, 32, 32, 32, X,
               Y, Z, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Inverse...\ninterpolation...\n");
  EXPECT_EQ(tps.BlockNum, 18);
  EXPECT_TRUE(tps.BlocksReady);
  for (int b = 0; b < tps.BlockNum; ++b) {
    EXPECT_LE(tps.ControlPointNum[b], 50);
    // The 4 extra rows belong to the affine part in three dimensions, a constant and one term for
    // each axis. The other size also counts the points that were thinned out, as they still enter
    // the fit.
    EXPECT_EQ(tps.BlockKernelSize[b].x, tps.ControlPointNum[b] + 4);
    EXPECT_EQ(tps.BlockKernelSize[b].y, tps.ControlPointNum[b] + tps.OtherPointNum[b] + 4);
  }
  EXPECT_LT(LargestDeviation(first, d), 1e-4f);

  testing::internal::CaptureStdout();
  // Without set-up the stored block tables are used again, so the "Inverse..." line is absent. The
  // same input must then give the same bits, not just close values.
  tps.DoMethod(again.v, points.data(), displacements.data(), N, 50, 0.1f, 40, 40, 40, 32, 32, 32, X,
               Y, Z, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "interpolation...\n");
  EXPECT_TRUE(SameBits(first, again));

  // The tables depend on the point positions, which stay the same, so new displacements may go
  // through them without another set-up. The tolerance doubles along with the values.
  const Fvector3d d2{2 * d.x, 2 * d.y, 2 * d.z};
  std::fill(displacements.begin(), displacements.end(), d2);
  testing::internal::CaptureStdout();
  tps.DoMethod(twice.v, points.data(), displacements.data(), N, 50, 0.1f, 40, 40, 40, 32, 32, 32, X,
               Y, Z, false);
  testing::internal::GetCapturedStdout();
  EXPECT_LT(LargestDeviation(twice, d2), 2e-4f);
}

TEST(tps_blockwise, ThinningKeepsAtMostMControlPoints) {
  const int X = 10;
  mvcd::Volume<int> index(X, X, X);
  // -1 marks a voxel without a driving point; the loop below overwrites nine voxels with the index
  // of their point.
  for (int z = 0; z < X; ++z)
    for (int x = 0; x < X; ++x) std::fill(index.v[z][x], index.v[z][x] + X, -1);
  // Nine driving voxels, at least 3 voxels apart.
  std::vector<Ivector3d> positions;
  std::vector<Fvector3d> displacements;
  for (int i = 0; i < 9; ++i) {
    positions.push_back(Ivector3d{i, (2 * i) % X, (3 * i) % X});
    displacements.push_back(Fvector3d{0.5f * i, -1.0f, 0.25f});
    // Volumes are addressed [z][x][y]. Point 4, for example, is (4, 8, 2) and is entered at
    // [2][4][8].
    index.v[positions[i].z][positions[i].x][positions[i].y] = i;
  }
  Alg_ATPS_Blockwise tps(X, X, X);
  // One slot per voxel is an upper bound for the points a block can hold, however they are split
  // between the two lists.
  const int room = X * X * X;
  std::vector<Ivector3d> control(room), other(room);
  std::vector<Fvector3d> targets(room);
  // Starting from -1 makes a count that the call does not write fail the checks.
  int n = -1, m = -1;
  // Exactly M: all of them.
  tps.GetTPSControlPoints(index.v, positions.data(), displacements.data(), control.data(),
                          other.data(), targets.data(), &n, &m, Ivector3d{0, 0, 0},
                          Ivector3d{X, X, X}, 9, X, X, X);
  EXPECT_EQ(n, 9);
  EXPECT_EQ(m, 0);
  // M + 1 points: thinned to at most M, the rest further points, every
  // target its position plus its displacement, the control points' first.
  tps.GetTPSControlPoints(index.v, positions.data(), displacements.data(), control.data(),
                          other.data(), targets.data(), &n, &m, Ivector3d{0, 0, 0},
                          Ivector3d{X, X, X}, 8, X, X, X);
  EXPECT_LE(n, 8);
  EXPECT_GE(n, 1);
  EXPECT_EQ(n + m, 9);
  // The targets form one run across both lists: with n = 8, targets[7] belongs to control[7] and
  // targets[8] to other[0]. The order within the lists is not fixed here, so the displacement is
  // looked up through the index volume.
  for (int k = 0; k < n + m; ++k) {
    const Ivector3d& p = k < n ? control[k] : other[k - n];
    const Fvector3d& d = displacements[index.v[p.z][p.x][p.y]];
    EXPECT_EQ(targets[k].x, p.x + d.x) << k;
    EXPECT_EQ(targets[k].z, p.z + d.z) << k;
  }
}

TEST(tps_blockwise, TooFewPointsGiveNoField) {
  const int X = 20;
  // An affine map in three dimensions needs four points that do not share a plane, so three points
  // cannot determine a spline in any block.
  const std::vector<Ivector3d> points = {{2, 3, 4}, {10, 12, 5}, {15, 1, 17}};
  const std::vector<Fvector3d> displacements(3, Fvector3d{1, 2, 3});
  Alg_ATPS_Blockwise tps(X, X, X);
  Field f(X, X, X);
  // The field starts at 9 so that the zeros expected below must have been written by the call.
  Fill(f, Fvector3d{9, 9, 9});
  testing::internal::CaptureStdout();
  tps.DoMethod(f.v, points.data(), displacements.data(), 3, 10, 0.0f, 12, 12, 12, 8, 8, 8, X, X, X,
               true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(LargestDeviation(f, Fvector3d{0, 0, 0}), 0.0f);
  for (int b = 0; b < tps.BlockNum; ++b) EXPECT_EQ(tps.BlockKernel[b], nullptr);
}

TEST(tps_blockwise, UnusableCallsChangeNothing) {
  const int X = 16;
  const std::vector<Ivector3d> points = Lattice(X, X, X, 3);
  const int N = static_cast<int>(points.size());
  const std::vector<Fvector3d> displacements(N, Fvector3d{1, 0, 0});
  std::vector<Ivector3d> outside = points;
  // Point 5 is (0, 15, 0). Moving y to 16 puts it one voxel past the last valid index, as the
  // message below reports.
  outside[5].y = X;
  Alg_ATPS_Blockwise tps(X, X, X);
  Field f(X, X, X);
  Fill(f, Fvector3d{9, 9, 9});
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string out, err;
  };
  // Only the X extent follows the size argument, so 20 is reported as (20 16 16) against the
  // object's (16 16 16).
  const auto run = [&](const Ivector3d* p, int n, int M, int b, int s, int size, bool setup) {
    tps.DoMethod(f.v, p, displacements.data(), n, M, 0.0f, b, b, b, s, s, s, size, X, X, setup);
  };
  // The cases share one object and run in order. The last one needs an object that has never been
  // set up, so no earlier case may leave its tables behind.
  const Case cases[] = {
      {"size", [&] { run(points.data(), N, 10, 8, 8, 20, true); },
       "image size does not match (20 16 16)!=(16 16 16)\n", ""},
      {"M", [&] { run(points.data(), N, 0, 8, 8, X, true); }, "",
       "\nError: DoMethod: the largest control-point count M = 0 is below 1.\n"},
      {"step", [&] { run(points.data(), N, 10, 8, 0, X, true); }, "",
       "\nError: DoMethod: step 0x0x0 has an axis below 1.\n"},
      {"block", [&] { run(points.data(), N, 10, 0, 8, X, true); }, "",
       "\nError: DoMethod: block size 0x0x0 has an axis below 1.\n"},
      {"position", [&] { run(outside.data(), N, 10, 8, 8, X, true); }, "",
       "\nError: DoMethod: driving voxel 5 at (0, 16, 0) lies outside the 16x16x16 volume.\n"},
      {"no set-up", [&] { run(points.data(), N, 10, 8, 8, X, false); }, "",
       "\nError: DoMethod: a call without set-up needs a set-up first.\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.what;
    EXPECT_EQ(LargestDeviation(f, Fvector3d{9, 9, 9}), 0.0f) << c.what;
    EXPECT_FALSE(tps.BlocksReady) << c.what;
  }

  // After a set-up, another count is refused and the tables stay.
  testing::internal::CaptureStdout();
  run(points.data(), N, 10, 8, 8, X, true);
  testing::internal::GetCapturedStdout();
  const int blocks = tps.BlockNum;
  // The valid set-up has overwritten the field, so the marker value is restored before the refusal
  // is checked.
  Fill(f, Fvector3d{9, 9, 9});
  testing::internal::CaptureStderr();
  run(points.data(), N - 1, 10, 8, 8, X, false);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("a call without set-up has N = "),
            std::string::npos);
  EXPECT_EQ(LargestDeviation(f, Fvector3d{9, 9, 9}), 0.0f);
  EXPECT_EQ(tps.BlockNum, blocks);
}

TEST(tps_blockwise, ThreadCountsGiveTheSameBits) {
  const int X = 48, Y = 40, Z = 24;
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-2, 2);
  std::vector<Ivector3d> points;
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        if (random() % 23 == 0) points.push_back(Ivector3d{x, y, z});
  const int N = static_cast<int>(points.size());
  std::vector<Fvector3d> displacements, moved;
  for (int i = 0; i < N; ++i) {
    displacements.push_back(Fvector3d{value(random), value(random), value(random)});
    moved.push_back(Fvector3d{value(random), value(random), value(random)});
  }
  Field setup1(X, Y, Z), setup16(X, Y, Z), reuse1(X, Y, Z), reuse16(X, Y, Z);
  // Each thread count gets its own object, so the reuse call rests on tables computed with that
  // same number of threads.
  const auto run = [&](Field& setupField, Field& reuseField) {
    Alg_ATPS_Blockwise tps(X, Y, Z);
    testing::internal::CaptureStdout();
    tps.DoMethod(setupField.v, points.data(), displacements.data(), N, 30, 0.5f, 20, 20, 16, 14, 14,
                 10, X, Y, Z, true);
    tps.DoMethod(reuseField.v, points.data(), moved.data(), N, 30, 0.5f, 20, 20, 16, 14, 14, 10, X,
                 Y, Z, false);
    testing::internal::GetCapturedStdout();
  };
  WithThreads(1, [&] { run(setup1, reuse1); });
  WithThreads(16, [&] { run(setup16, reuse16); });
  EXPECT_TRUE(fieldtest::AllFinite(setup1));
  EXPECT_TRUE(SameBits(setup1, setup16));
  EXPECT_TRUE(SameBits(reuse1, reuse16));
  // The reuse call gets other displacements. Equal bits here would mean that it ignored them, and
  // the two comparisons above would say little.
  EXPECT_FALSE(SameBits(setup1, reuse1));
}

}  // namespace
