// Block-wise thin-plate splines on small volumes.
#include "Alg_TPS_Interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "Alg_TPS.h"

namespace {

using earlier::Alg_TPS_Interpolation;
using earlier::ImgAttribute;
using earlier::TPS_PARAMETERS;

const int S = 16;

TPS_PARAMETERS Parameters(int maxControlPoints) {
  return TPS_PARAMETERS{S, S, S, S, S, S, maxControlPoints, 0.1f, 1.0f, 0.05f};
}

// The x component is at least 0.5 all over the volume, and Fixture relies on it not being 0. Row
// 2, column 0, plane 1 gives (0.6, 0.02, -0.17).
Fvector3d Affine(int x, int y, int z) {
  return Fvector3d{0.05f * x + 0.5f, -0.03f * y + 0.02f * z, 0.04f * x - 0.25f};
}

struct Fixture {
  mvcd::Volume<ImgAttribute> attributes{S, S, S};
  mvcd::Volume<Fvector3d> previous{S, S, S}, current{S, S, S};
  std::vector<Ivector3d> points;
  std::vector<Fvector3d> updates;
  Fixture() {
    // Planes 1, 5, 9, 13, rows 2, 6, 10, 14 and columns 0, 3, 6, 9, 12, 15 give 4 x 4 x 6 = 96
    // driving voxels, the count the tests below build on.
    for (int z = 1; z < S; z += 4)
      for (int x = 2; x < S; x += 4)
        for (int y = 0; y < S; y += 3) {
          points.push_back(Ivector3d{x, y, z});
          current.v[z][x][y] = Affine(x, y, z);
        }
    for (int z = 0; z < S; ++z)
      for (int x = 0; x < S; ++x)
        for (int y = 0; y < S; ++y) {
          attributes.v[z][x][y].Tissue = 150;
          // An x of 0 marks a voxel the loop above did not set, which needs current to start as
          // zeros. The 7s lie far from every value Affine takes here, so a voxel the spline did
          // not write shows up.
          if (current.v[z][x][y].x == 0) current.v[z][x][y] = Fvector3d{7, 7, 7};
        }
    updates.resize(points.size());
  }
  int Run(Alg_TPS_Interpolation& tps, const TPS_PARAMETERS& p, std::string* out) {
    testing::internal::CaptureStdout();
    // The same points serve as both point lists DoMethod takes. Standard output is captured
    // because the tests read its messages.
    const int n = tps.DoMethod(attributes.v, previous.v, current.v, points.data(),
                               static_cast<int>(points.size()), points.data(), updates.data(),
                               static_cast<int>(points.size()), S, S, S, &p, false);
    *out = testing::internal::GetCapturedStdout();
    return n;
  }
};

TEST(Alg_TPS_Interpolation, TableMessages) {
  // The table reaches 10 to each side, the largest of the first three settings, which makes 2 * 10
  // + 1 = 21 entries per axis. The kernel is minus the distance, so (3, 4, 0) gives -5.
  const TPS_PARAMETERS p{10, 8, 10, 8, 8, 8, 100, 0.1f, 1, 0.05f};
  testing::internal::CaptureStdout();
  const Alg_TPS_Interpolation tps(&p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "make look up table with 21x21x21\nDONE.\n");
  EXPECT_EQ(tps.Kernel(0, 0, 0), 0.0f);
  EXPECT_FLOAT_EQ(tps.Kernel(3, 4, 0), -5.0f);
  EXPECT_FLOAT_EQ(tps.Kernel(-10, 10, -10), -static_cast<float>(std::sqrt(300.0)));
}

TEST(Alg_TPS_Interpolation, AffineUpdateIsReproducedAndDrivingVoxelsKept) {
  Fixture f;
  const TPS_PARAMETERS p = Parameters(100);
  testing::internal::CaptureStdout();
  Alg_TPS_Interpolation tps(&p);
  testing::internal::GetCapturedStdout();
  std::string out;
  const int changed = f.Run(tps, p, &out);
  // 4096 voxels less the 96 driving ones: 4000 must change.
  EXPECT_EQ(changed, S * S * S - static_cast<int>(f.points.size()));
  EXPECT_NE(out.find("Initializing...\n"), std::string::npos);
  EXPECT_NE(out.find("Update by TPS is " + std::to_string(changed) + " \n"), std::string::npos);
  for (const Ivector3d& q : f.points) {
    const Fvector3d a = Affine(q.x, q.y, q.z);
    EXPECT_EQ(f.current.v[q.z][q.x][q.y].x, a.x);  // untouched
  }
  for (int z = 0; z < S; ++z)
    for (int x = 0; x < S; ++x)
      for (int y = 0; y < S; ++y) {
        const Fvector3d a = Affine(x, y, z);
        const Fvector3d& c = f.current.v[z][x][y];
        // A thin-plate spline contains an affine part, so it can follow an affine update closely,
        // even at voxels that started with the filler 7.
        ASSERT_NEAR(c.x, a.x, 2e-2f);
        ASSERT_NEAR(c.y, a.y, 2e-2f);
        ASSERT_NEAR(c.z, a.z, 2e-2f);
      }
  // The second call reuses the stored blocks.
  f.Run(tps, p, &out);
  EXPECT_EQ(out.find("Initializing..."), std::string::npos);
}

// A cap below 20 still thins the block, radius by radius, and then leaves it
// without a spline, naming the count the thinning left.
TEST(Alg_TPS_Interpolation, TooFewControlPointsChangeNothing) {
  // 19 is just under the 20 points a spline needs. With 0 the cap is out of reach, since thinning
  // keeps at least one point, so every radius gets tried.
  const struct {
    int maxPoints;
    std::size_t radii;  // 0: any number up to the block diagonal
  } cases[] = {{19, 0}, {0, 28}};  // ceil(sqrt(3 * 16^2)) = 28
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxPoints);
    Fixture f;
    const TPS_PARAMETERS p = Parameters(c.maxPoints);
    testing::internal::CaptureStdout();
    Alg_TPS_Interpolation tps(&p);
    testing::internal::GetCapturedStdout();
    std::string out;
    EXPECT_EQ(f.Run(tps, p, &out), 0);
    EXPECT_NE(out.find("Update by TPS is 0 \n"), std::string::npos);
    // Row 0 holds no driving point, so the filler 7 must still be there.
    EXPECT_EQ(f.current.v[0][0][1].x, 7.0f);

    // "Initial Driving Point Number is 96 ->n1 ->n2 ... DNP (n < 20)\n ".
    const std::string initial = "Initial Driving Point Number is 96 ";
    const std::size_t from = out.find(initial);
    ASSERT_NE(from, std::string::npos) << out;
    // Each word loses its arrow and is read as a count; DNP, the first word without an arrow, ends
    // the loop.
    std::istringstream line(out.substr(from + initial.size()));
    std::vector<int> kept;
    std::string word;
    while (line >> word && word.rfind("->", 0) == 0) kept.push_back(std::stoi(word.substr(2)));
    ASSERT_FALSE(kept.empty()) << out;
    // The points lie 3 apart along columns and 4 along rows and planes.
    EXPECT_EQ(kept[0], 96);
    ASSERT_GT(kept.size(), 2u);
    // kept[i] belongs to radius i + 1, and points must lie further apart than the radius. Radii 1
    // and 2 drop nothing; at 3, points 3 apart cannot both stay, so 3 of the 6 columns remain: 4 x
    // 4 x 3 = 48.
    EXPECT_EQ(kept[2], 48);
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_LE(kept[i], kept[i - 1]);
    // Thinning stops at the first count within the cap, so the last count alone may be at or below
    // it.
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) EXPECT_GT(kept[i], c.maxPoints);
    if (c.radii != 0) {
      EXPECT_EQ(kept.size(), c.radii);
      EXPECT_EQ(kept.back(), 1);
    } else {
      EXPECT_LE(kept.back(), c.maxPoints);
    }
    const std::string dnp = "DNP (" + std::to_string(kept.back()) + " < 20)\n ";
    EXPECT_NE(out.find("->" + std::to_string(kept.back()) + " " + dnp), std::string::npos) << out;
  }
}

TEST(Alg_TPS_Interpolation, ThinningKeepsPointsApart) {
  const int B = 10;
  const TPS_PARAMETERS p{B, B, B, B, B, B, 100, 0.1f, 1, 0.05f};
  testing::internal::CaptureStdout();
  Alg_TPS_Interpolation tps(&p);
  testing::internal::GetCapturedStdout();
  tps.BlockPositions.set_size(B * B * B, 4);
  tps.BlockTargets.set_size(B * B * B, 4);
  mvcd::Volume<Fvector3d> blockUpdate(B, B, B);
  mvcd::Volume<int> working(B, B, B), saved(B, B, B);
  vnl_matrix<double> candidates(B * B * B, 4, 0.0);
  int c = 0;
  for (int z = 0; z < B; ++z)
    for (int x = 0; x < B; ++x)
      for (int y = 0; y < B; ++y) {
        const bool candidate = (x * 7 + y * 3 + z) % 4 != 0;
        // saved maps a voxel to its row in candidates, or to -1. The origin is no candidate, as 0
        // % 4 = 0, so row 0 belongs to row 0, column 1, plane 0 of the block.
        saved.v[z][x][y] = candidate ? c : -1;
        if (candidate) {
          const double row[4] = {1, double(x), double(y), double(z)};
          candidates.set_row(c++, row);
        }
      }
  for (int radius : {1, 2, 3, 5}) {
    const int n = tps.ClusteringControlPointInBlock(blockUpdate.v, working.v, radius, saved.v,
                                                    candidates, c, Ivector3d{B, B, B});
    ASSERT_GT(n, 0);
    EXPECT_EQ(tps.BlockPositions(0, 1), candidates(0, 1));  // the first is always kept
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        double d2 = 0;
        for (int k = 1; k < 4; ++k) {
          const double d = tps.BlockPositions(i, k) - tps.BlockPositions(j, k);
          d2 += d * d;
        }
        // Strictly greater: at radius 3, two points exactly 3 apart (d2 = 9) must not both stay.
        // The sum skips the constant column 0.
        EXPECT_GT(d2, radius * radius) << radius;
      }
  }
}

TEST(Alg_TPS_Interpolation, TableFillerMatchesTheConstructorsTable) {
  const int h = 6;
  const TPS_PARAMETERS p{h, 3, 4, 2, 2, 2, 100, 0.1f, 1, 0.05f};
  testing::internal::CaptureStdout();
  const Alg_TPS_Interpolation tps(&p);
  testing::internal::GetCapturedStdout();
  mvcd::Volume<float> table(2 * h + 1, 2 * h + 1, 2 * h + 1);
  Alg_TPS::Make3DLookupTable(table.v, h);
  // Offsets -6 to 6 map to indices 0 to 12. The comparison is exact, so both tables must hold the
  // very same floats.
  for (int dz = -h; dz <= h; ++dz)
    for (int dx = -h; dx <= h; ++dx)
      for (int dy = -h; dy <= h; ++dy)
        ASSERT_EQ(table.v[dz + h][dx + h][dy + h], tps.Kernel(dx, dy, dz)) << dx << dy << dz;
  EXPECT_FLOAT_EQ(table.v[h][h + 2][h + 1], -static_cast<float>(std::sqrt(5.0)));
}

TEST(Alg_TPS_Interpolation, RestartChoosesTheBlocksAgain) {
  const TPS_PARAMETERS p = Parameters(100);
  testing::internal::CaptureStdout();
  Alg_TPS_Interpolation tps(&p);
  testing::internal::GetCapturedStdout();
  // Both fixtures hold equal input, so the run after Restart must match the first exactly; a
  // leftover of the first run that affects the fit would show as a difference.
  Fixture first, second;
  std::string out;
  first.Run(tps, p, &out);
  tps.Restart();
  EXPECT_FALSE(tps.Initialized);
  second.Run(tps, p, &out);
  EXPECT_NE(out.find("Initializing...\n"), std::string::npos);
  for (int z = 0; z < S; ++z)
    for (int x = 0; x < S; ++x)
      for (int y = 0; y < S; ++y) {
        const Fvector3d& a = first.current.v[z][x][y];
        const Fvector3d& b = second.current.v[z][x][y];
        ASSERT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z) << x << y << z;
      }
  // Restarting an object that never fitted anything only keeps it unfitted.
  Alg_TPS_Interpolation empty;
  empty.Restart();
  EXPECT_FALSE(empty.Initialized);
}

// A 4^3 volume whose corner voxel is background and a driving voxel with
// update (3, 4, 0) (length 5); voxel (1, 1, 1) drives with update (0, 0, 1).
struct BlockFixture {
  static const int V = 4;
  mvcd::Volume<ImgAttribute> attributes{V, V, V};
  mvcd::Volume<int> pointIndex{V, V, V};
  const Fvector3d updates[2] = {{3, 4, 0}, {0, 0, 1}};
  BlockFixture() {
    for (int z = 0; z < V; ++z)
      for (int x = 0; x < V; ++x)
        for (int y = 0; y < V; ++y) {
          attributes.v[z][x][y].Tissue = 150;
          pointIndex.v[z][x][y] = -1;
        }
    attributes.v[0][0][0].Tissue = 0;
    pointIndex.v[0][0][0] = 0;
    pointIndex.v[1][1][1] = 1;
  }
};

TEST(Alg_TPS_Interpolation, ResidualErrorOfABlock) {
  BlockFixture f;
  const Alg_TPS_Interpolation tps;
  struct Case {
    Ivector3d start, size;
    int background;
    float mean;
  };
  // A block voxel outside the volume counts as the nearest one inside. The second block holds both
  // driving voxels: (5 + 1) / 2 = 3. The last has rows -1 and 0, so the corner comes twice:
  // background 2, mean (5 + 5) / 2 = 5.
  const Case cases[] = {
      {{-1, -1, -1}, {2, 2, 2}, 8, 5.0f},  // every block voxel stands for the corner
      {{0, 0, 0}, {2, 2, 2}, 1, 3.0f},
      {{2, 2, 2}, {2, 2, 2}, 0, 0.0f},  // no driving voxel
      {{-1, 0, 0}, {2, 1, 1}, 2, 5.0f},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that the block without driving voxels shows 0 being written, not the value
    // left alone.
    float mean = -1;
    EXPECT_EQ(tps.EstimateResidualError(f.attributes.v, f.updates, f.pointIndex.v, &mean, c.start,
                                        c.size, BlockFixture::V, BlockFixture::V,
                                        BlockFixture::V),
              c.background);
    EXPECT_FLOAT_EQ(mean, c.mean);
  }
}

TEST(Alg_TPS_Interpolation, InitialCandidatesInBlockScanOrder) {
  BlockFixture f;
  const Alg_TPS_Interpolation tps;
  mvcd::Volume<Fvector3d> blockUpdate(2, 2, 2);
  mvcd::Volume<int> candidate(2, 2, 2);
  vnl_matrix<double> positions(8, 4, 0.0), targets(8, 4, 0.0);
  // The block at (-1, 0, 0): block rows 0 and 1 both stand for volume row 0.
  const int c = tps.EstimateInitialControlPoint(f.updates, blockUpdate.v, candidate.v, positions,
                                                targets, Ivector3d{-1, 0, 0}, Ivector3d{2, 2, 2},
                                                f.pointIndex.v, BlockFixture::V, BlockFixture::V,
                                                BlockFixture::V);
  // The corner comes twice, in scan order; volume voxel (1, 1, 1) lies
  // outside this block.
  ASSERT_EQ(c, 2);
  // Positions are relative to the block, and a target is position plus update: the second is (1 +
  // 3, 0 + 4, 0 + 0) = (4, 4, 0). The leading 1 multiplies the constant term of the affine part.
  const double expectedPositions[2][4] = {{1, 0, 0, 0}, {1, 1, 0, 0}};
  const double expectedTargets[2][4] = {{1, 3, 4, 0}, {1, 4, 4, 0}};
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(positions(i, k), expectedPositions[i][k]) << i << k;
      EXPECT_EQ(targets(i, k), expectedTargets[i][k]) << i << k;
    }
  EXPECT_EQ(candidate.v[0][0][0], 0);
  EXPECT_EQ(candidate.v[0][1][0], 1);
  // This block voxel stands for volume row 0, column 1, plane 1, which drives nothing, so its
  // index is -1 and its update is zero.
  EXPECT_EQ(candidate.v[1][1][1], -1);
  EXPECT_EQ(blockUpdate.v[0][1][0].y, 4.0f);
  EXPECT_EQ(blockUpdate.v[1][1][1].x, 0.0f);
}

TEST(Alg_TPS_Interpolation, SolvedSplinePassesThroughItsControlPoints) {
  const TPS_PARAMETERS p{8, 8, 8, 8, 8, 8, 100, 0, 1, 0};
  testing::internal::CaptureStdout();
  Alg_TPS_Interpolation tps(&p);
  testing::internal::GetCapturedStdout();
  const int n = 12;
  vnl_matrix<double> positions(n, 4), targets(n, 4);
  for (int i = 0; i < n; ++i) {
    // The pattern repeats after 8, so points 8 to 11 equal points 0 to 3. Their targets repeat as
    // well, so one spline can still meet them all.
    const int x = (i * 3) % 8, y = (i * 5 + 1) % 8, z = (i * 7 + 2) % 8;
    const double row[4] = {1, double(x), double(y), double(z)};
    // A bend that no affine map gives.
    const double target[4] = {1, x + 0.1 * y * y, y - 0.05 * x * z, z + 0.5};
    positions.set_row(i, row);
    targets.set_row(i, target);
  }
  // The first call takes the positions and must come before the second, which is given the targets
  // alone and builds on what the first stored.
  tps.PrepareTPSKernel_Compute_L_InverseBookStein(positions, n, 0.0);
  tps.UpdateTPSParameter_Bookstein_V2(targets);
  ASSERT_EQ(tps.Weights.rows(), static_cast<unsigned>(n));
  ASSERT_EQ(tps.Affine.rows(), 4u);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 4; ++c) {
      // Evaluates the spline by hand: the affine part applied to (1, x, y, z) plus, for each
      // control point, the kernel of the offset times that point's weight.
      double v = 0;
      for (int a = 0; a < 4; ++a) v += positions(i, a) * tps.Affine(a, c);
      for (int j = 0; j < n; ++j)
        v += tps.Kernel(int(positions(i, 1) - positions(j, 1)),
                        int(positions(i, 2) - positions(j, 2)),
                        int(positions(i, 3) - positions(j, 3))) *
             tps.Weights(j, c);
      EXPECT_NEAR(v, targets(i, c), 1e-6) << i << c;
    }
}

TEST(Alg_TPS_Interpolation, FittingErrorIsTheMeanDistance) {
  const Alg_TPS_Interpolation tps;
  mvcd::Volume<Fvector3d> field(3, 3, 3);
  field.v[0][1][2] = Fvector3d{3, 4, 0};
  field.v[2][2][2] = Fvector3d{1, 1, 1};
  const Ivector3d points[2] = {{1, 2, 0}, {2, 2, 2}};
  const Fvector3d displacements[2] = {{0, 0, 0}, {1, 1, 2}};
  // Points are (row, column, plane), so {1, 2, 0} reads field.v[0][1][2]. The distances are 5 and
  // 1, with mean 3; the first alone gives 5, and no points give 0 instead of 0/0.
  EXPECT_FLOAT_EQ(tps.GetCurrentFittingError(field.v, displacements, points, 2), 3.0f);
  EXPECT_FLOAT_EQ(tps.GetCurrentFittingError(field.v, displacements, points, 1), 5.0f);
  EXPECT_EQ(tps.GetCurrentFittingError(field.v, displacements, points, 0), 0.0f);
}

}  // namespace
