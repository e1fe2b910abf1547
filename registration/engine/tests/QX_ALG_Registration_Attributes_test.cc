// The engine's members for whole-volume attributes, thresholds, driving
// voxels by threshold, edge labels and the attribute object's key-point and
// sampling operations (ctest -R aux_members).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Alg_CannyEdgeDetection.h"
#include "Image3D.h"
#include "QX_ALG_Registration.h"
#include "SeedEnvironment.h"
#include "TestProcess.h"

namespace {

using Attributes = mvcd::Volume<ImgAttribute>;
using Bytes = mvcd::Volume<unsigned char>;
using Threshold = IntensityTARVEXAttributeThreshold;

// Compares representations rather than values: 0.0f and -0.0f differ here, and a NaN equals a NaN
// of the same bits.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class aux_members_attributes : public testing::Test {
 protected:
  std::unique_ptr<QX_ALG_Registration> engine = std::make_unique<QX_ALG_Registration>(2);
};

// --- Thresholds and driving voxels by threshold ---

// Ten brain voxels along one row (element 0 = 10, 20, ..., 100), the rest
// of the 4 x 5 x 3 volume outside the brain.
struct TenVoxels {
  Attributes a{4, 5, 3};
  TenVoxels() {
    for (int k = 0; k < 10; ++k) {
      // Volumes are indexed [plane z][row x][column y]. Voxels k = 0 to 4 fill row 2 of plane 1
      // and k = 5 to 9 row 2 of plane 2, so a plane-by-plane scan meets the deviations in rising
      // order.
      float* e = a.v[1 + k / 5][2][k % 5].Element;
      e[1] = 50.0f;
      e[0] = 10.0f * (k + 1);
    }
  }
};

TEST_F(aux_members_attributes, ThresholdsKeepJustOverTheShareAsked) {
  TenVoxels t;
  EXPECT_EQ(engine->CompuateImagePoints(t.a.v, 4, 5, 3), 10);

  // Nothing passes 255 / 255.
  const Threshold none{255, 255, 0};
  EXPECT_EQ(engine->ComputeKeyPointNum(t.a.v, none, 4, 5, 3), 0);
  // The sentinel -7 shows that nothing is written when no voxel passes.
  Ivector3d untouched[1] = {{-7, -7, -7}};
  engine->SelectKeyPoint(t.a.v, untouched, none, 4, 5, 3);
  EXPECT_EQ(untouched[0].x, -7);

  // No edges to scan (level 255): the deviations alone give 79.
  Threshold found{0, 255, 255};
  // Two of ten voxels (100 and 90) are a share of 0.2, which is not above 0.25; adding 80 makes
  // 0.3, which is. The threshold is one below the last bin taken, 80 - 1 = 79, and selection with
  // it keeps exactly those three.
  engine->SearchThresholdForObtainingTopXPercentOfDrivingVoxels(t.a.v, &found, 0.25f, 4, 5, 3);
  EXPECT_EQ(found.CSFBGThreshold, 255.0f);
  EXPECT_EQ(found.EdgeThreshold, 79.0f);
  ASSERT_EQ(engine->ComputeKeyPointNum(t.a.v, found, 4, 5, 3), 3);
  // The caller sizes the list from ComputeKeyPointNum, so counting and selecting must apply the
  // same test to the same thresholds.
  Ivector3d list[3];
  engine->SelectKeyPoint(t.a.v, list, found, 4, 5, 3);
  const Ivector3d expected[3] = {{2, 2, 2}, {2, 3, 2}, {2, 4, 2}};  // k = 7, 8, 9 in scan order
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(list[k].x, expected[k].x);
    EXPECT_EQ(list[k].y, expected[k].y);
    EXPECT_EQ(list[k].z, expected[k].z);
  }
  std::vector<Ivector3d> brain(10);
  engine->SelectImagePointsAsDrivingPoints(t.a.v, brain.data(), 4, 5, 3);
  EXPECT_EQ(brain[0].y, 0);
  EXPECT_EQ(brain[9].y, 4);
  EXPECT_EQ(brain[9].z, 2);

  // One strong edge and X = 0: the first edge level already exceeds it.
  t.a.v[1][2][0].Element[4] = 255.0f;
  // Both 7s must be overwritten. The single edge is 1 of 10 voxels, a share of 0.1 above X = 0, so
  // the edge scan ends at 255 - 1 = 254 and the deviation threshold is left at 255, where no
  // deviation passes.
  Threshold strongest{7, 7, 0};
  engine->SearchThresholdForObtainingTopXPercentOfDrivingVoxels(t.a.v, &strongest, 0.0f, 4, 5, 3);
  EXPECT_EQ(strongest.CSFBGThreshold, 254.0f);
  EXPECT_EQ(strongest.EdgeThreshold, 255.0f);
}

// Without brain voxels a share is 0/0 (NaN, never above X) until some voxel
// outside the brain is counted, and x/0 (infinite, above any finite X) from
// then on.
TEST_F(aux_members_attributes, ThresholdsWithoutBrainVoxels) {
  // The starting thresholds are 12 and 34. A final CSFBGThreshold of 34 therefore means that the
  // edge scan never ran, while the 12 is replaced in every case. The scans report one below the
  // bin that stopped them: edge 100 gives 99 and deviation 40 gives 39. The last case differs from
  // the third only in X, and that alone keeps the deviation scan from starting.
  const struct {
    const char* what;
    float lowLevel, edge, deviation, X;
    float edgeThreshold, csfbgThreshold;
  } cases[] = {
      {"nothing counted: the edge scan runs to its end", 0, 0, 0, 0.5f, 255, 0},
      {"the edge scan stops at the first edge counted", 0, 100, 0, 0.5f, 255, 99},
      {"no edge scan: the deviation scan stops at the first counted", 255, 0, 40, 0.5f, 39, 34},
      {"no edge scan, nothing counted: the deviation scan runs to 0", 255, 0, 0, 0.5f, 0, 34},
      {"no edge scan and X = 0: no deviation scan", 255, 0, 40, 0.0f, 255, 34},
  };
  for (const auto& c : cases) {
    Attributes a(4, 5, 3);
    a.v[1][2][3].Element[4] = c.edge;
    a.v[1][2][3].Element[0] = c.deviation;
    Threshold t{12, 34, c.lowLevel};
    engine->SearchThresholdForObtainingTopXPercentOfDrivingVoxels(a.v, &t, c.X, 4, 5, 3);
    EXPECT_EQ(t.EdgeThreshold, c.edgeThreshold) << c.what;
    EXPECT_EQ(t.CSFBGThreshold, c.csfbgThreshold) << c.what;
  }
}

// Elements beyond [0, 255] count in the end bins; a negative lowest level
// scans down to -1, where the histogram ends.
TEST_F(aux_members_attributes, ThresholdSearchStaysInsideItsHistograms) {
  Attributes a(2, 2, 1);
  // All four voxels are brain, so each counts for 0.25. An edge value of 300 lands in bin 255, and
  // -5 shares bin 0 with the plain 0.
  const float e4[4] = {300, -5, 100, 0}, e0[4] = {1000, -7, 0, 0};
  for (int k = 0; k < 4; ++k) {
    float* e = a.v[0][k / 2][k % 2].Element;
    e[1] = 1.0f;
    e[4] = e4[k];
    e[0] = e0[k];
  }
  Threshold t{0, 0, 0};
  // After the first edge the share is 0.25, still not above 0.3; the second brings it to 0.5 and
  // stops the scan.
  engine->SearchThresholdForObtainingTopXPercentOfDrivingVoxels(a.v, &t, 0.3f, 2, 2, 1);
  EXPECT_EQ(t.CSFBGThreshold, 99.0f);  // 300 at 254, then 100 at 99
  t = Threshold{0, 0, -50};
  // At threshold 0 only 300 and 100 have been counted, a share of 0.5. Bin 0 adds the other two at
  // threshold -1, which makes 1.0 and exceeds 0.9 just at the end of the histogram, so no
  // deviations are needed.
  engine->SearchThresholdForObtainingTopXPercentOfDrivingVoxels(a.v, &t, 0.9f, 2, 2, 1);
  EXPECT_EQ(t.CSFBGThreshold, -1.0f);
  EXPECT_EQ(t.EdgeThreshold, 255.0f);
  t = Threshold{0, 0, -50};
  // A share of 2 is out of reach, so both scans run out: edges down to -1, deviations down to 0.
  engine->SearchThresholdForObtainingTopXPercentOfDrivingVoxels(a.v, &t, 2.0f, 2, 2, 1);
  EXPECT_EQ(t.CSFBGThreshold, -1.0f);
  EXPECT_EQ(t.EdgeThreshold, 0.0f);
}

// --- Whole-volume attributes ---

struct Volume {
  int X, Y, Z;
  Bytes bytes;
  Attributes attributes;
  // The generator is a plain function pointer, so only lambdas without captures can be passed. It
  // receives (row, column, plane), while the volumes are indexed plane first.
  Volume(int x, int y, int z, unsigned char (*value)(int, int, int))
      : X(x), Y(y), Z(z), bytes(x, y, z), attributes(x, y, z) {
    for (int k = 0; k < Z; ++k)
      for (int i = 0; i < X; ++i)
        for (int j = 0; j < Y; ++j) {
          bytes.v[k][i][j] = value(i, j, k);
          // Element 1 carries the intensity that the engine's member works from; the byte copy
          // feeds the reference objects, so both sides start from the same numbers.
          attributes.v[k][i][j].Element[1] = bytes.v[k][i][j];
        }
  }
};

TEST_F(aux_members_attributes, GeometricFeaturesOfEveryVoxel) {
  // Without zero voxels the attribute object's mask holds every voxel.
  Volume full(16, 14, 12, [](int x, int y, int z) {
    // The sum is never negative, so the value lies between 1 and 200: never zero, and within a
    // byte.
    return static_cast<unsigned char>(1 + (x * x * 7 + y * 13 + z * z * 5 + x * y) % 200);
  });
  Image3D object(full.bytes.v, 16, 14, 12, 1, 1, 1);
  // The capture stays open over both modes and is closed after the loop, because captures cannot
  // be nested.
  testing::internal::CaptureStdout();
  object.ComputerFeature(2, 1.5f);
  for (int mode : {Alg_CannyEdgeDetection::kAllOrientations, 0}) {
    Threshold t{0, 0, 0};
    // Element 10 is a sentinel that the member must leave alone; it is set again for each mode.
    // Element 1 is not reset, so the second mode also relies on the first having kept the
    // intensities.
    for (int k = 0; k < 12; ++k)
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 14; ++j) full.attributes.v[k][i][j].Element[10] = 3.5f;
    // The arguments 2 and 1.5f must equal those given to ComputerFeature, and the mode and 1.5f
    // those of the edge detector below, or the exact comparisons would fail.
    engine->Compute_GeometricFeatures(full.attributes.v, 2, 1.5f, mode, 0.4f, 16, 14, 12, 1, 1, 1,
                                      &t, 0.1f, ImgAttribute{});
    Bytes edges(16, 14, 12);
    Alg_CannyEdgeDetection().Cubic_edgeDetectionBythree2DcannyMethod(full.bytes.v, edges.v, 1.5f,
                                                                     mode, 16, 14, 12);
    float histogram[256] = {}, edgeVoxels = 0;
    for (int k = 0; k < 12; ++k)
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 14; ++j) {
          const float* got = full.attributes.v[k][i][j].Element;
          const float* want = object.Attributes[k][i][j].Element;
          // Elements 4 and 10 are left out here: the first is compared with a separate edge
          // detection, the second with its sentinel.
          for (int e : {0, 1, 2, 3, 5, 6, 7, 8, 9})
            ASSERT_TRUE(SameBits(got[e], want[e])) << "element " << e << " at " << k << i << j;
          ASSERT_EQ(got[4], static_cast<float>(edges.v[k][i][j]));
          ASSERT_EQ(got[10], 3.5f);
          histogram[edges.v[k][i][j]] += 1;
          edgeVoxels += edges.v[k][i][j] != 0;
        }
    // The lowest edge level is where the share of edge voxels at or below it
    // first reaches 0.4.
    ASSERT_GT(edgeVoxels, 0.0f);
    float below = 0;
    // Bin 0 holds the voxels without an edge and is skipped, matching edgeVoxels. This sum stops
    // one short of the level; adding the level's own bin must then reach 0.4, which pins the level
    // from both sides.
    for (int j = 1; j < t.LowCannyEdgeLevel; ++j) below += histogram[j];
    EXPECT_LT(below / edgeVoxels, 0.4f) << mode;
    EXPECT_GE((below + histogram[static_cast<int>(t.LowCannyEdgeLevel)]) / edgeVoxels, 0.4f);
    // The thresholds keep just over a tenth of the voxels.
    const int kept = engine->ComputeKeyPointNum(full.attributes.v, t, 16, 14, 12);
    // A tenth of the 2688 voxels is 268.8, so at least 269 must pass.
    EXPECT_GT(kept, 0.1 * 16 * 14 * 12);
  }
  testing::internal::GetCapturedStdout();

  // Voxels far from any nonzero voxel lie outside the object's mask; the
  // member computes them too.
  Volume corner(20, 20, 20, [](int x, int y, int z) {
    // The cube in the corner has values from 60 to 149 and all else is 0, which leaves a large
    // region far from any nonzero voxel.
    return static_cast<unsigned char>(x < 8 && y < 8 && z < 8 ? 60 + (x * 31 + y * 17 + z) % 90 : 0);
  });
  Image3D masked(corner.bytes.v, 20, 20, 20, 1, 1, 1);
  testing::internal::CaptureStdout();
  masked.ComputerFeature(2, 1.5f);
  Threshold t{0, 0, 0};
  engine->Compute_GeometricFeatures(corner.attributes.v, 2, 1.5f, 250, 0.4f, 20, 20, 20, 1, 1, 1,
                                    &t, 0.1f, ImgAttribute{});
  testing::internal::GetCapturedStdout();
  int outsideWithValues = 0;
  for (int k = 0; k < 20; ++k)
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 20; ++j) {
        const float* got = corner.attributes.v[k][i][j].Element;
        const float* want = masked.Attributes[k][i][j].Element;
        if (masked.BrainMask[k][i][j] != 0) {
          for (int e : {0, 2, 3, 8, 9}) ASSERT_TRUE(SameBits(got[e], want[e]));
        } else {
          // Outside its mask the reference object holds zeros, so the engine's values cannot be
          // compared there; they are only counted, to show that the member does not apply the
          // mask.
          for (int e : {0, 2, 3, 8, 9}) ASSERT_EQ(want[e], 0.0f);
          outsideWithValues += got[9] != 0.0f || got[0] != 0.0f;
        }
      }
  EXPECT_GT(outsideWithValues, 0);
}

// --- Edge labels of a segmented volume ---

TEST_F(aux_members_attributes, EdgeLabelsFromElementOne) {
  // Unlisted faces keep the fill value 250. The third and fourth cases differ only in a second
  // face of 50, which turns 120 into 100. At a centre of 0 a single face of 10 is not enough for a
  // label, but two are.
  const struct {
    float centre;
    std::vector<float> faces;
    float edge;
  } cases[] = {{250, {150, 150, 150, 50, 50, 50}, 180}, {250, {}, 0}, {150, {10}, 120},
               {150, {10, 50}, 100},                    {0, {10}, 0},  {0, {10, 10}, 50}};
  // Each row is a step in (plane, row, column); a case with n faces uses the first n rows.
  const int off[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  for (const auto& c : cases) {
    Attributes a(5, 5, 5);
    for (int k = 0; k < 5; ++k)
      for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
          a.v[k][i][j].Element[1] = 250;  // no boundary among themselves
          // The stale 77 must be replaced everywhere, even in the outer layer, where the result
          // has to be 0.
          a.v[k][i][j].Element[0] = 77;
        }
    a.v[2][2][2].Element[1] = c.centre;
    for (std::size_t n = 0; n < c.faces.size(); ++n)
      a.v[2 + off[n][0]][2 + off[n][1]][2 + off[n][2]].Element[1] = c.faces[n];
    testing::internal::CaptureStdout();
    const int marked = engine->Get_WMedge_GmVnEdge_FromSegmentedImg(a.v, 5, 5, 5);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.v[2][2][2].Element[0], c.edge) << c.centre << " with " << c.faces.size();
    // Changing the centre and its faces can label neighbours too, so the returned and printed
    // counts are checked against the whole volume, not against the centre alone.
    int nonzero = 0, outerLayer = 0;
    for (int k = 0; k < 5; ++k)
      for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
          const float e = a.v[k][i][j].Element[0];
          nonzero += e > 0;
          if (k == 0 || k == 4 || i == 0 || i == 4 || j == 0 || j == 4) outerLayer += e != 0;
        }
    EXPECT_EQ(outerLayer, 0);
    EXPECT_EQ(marked, nonzero);
    EXPECT_NE(out.find("edge_num=" + std::to_string(nonzero) + "\n"), std::string::npos) << out;
  }
}

// --- The attribute object's operations ---

// The engine's detector keeps its default settings and dumps the interest
// values; the attribute object's detectors write nothing.
TEST_F(aux_members_attributes, KeyPointsWithTheInterestValueFile) {
  // The detector writes to a fixed name in the working directory; an empty scratch directory keeps
  // the existence check below meaningful.
  const testproc::ScratchWorkingDir scratch;
  // A 4-voxel cube of 100 from index 2: the interest value at its corner
  // (2, 2, 2) is 80000 / 9, and 0 wherever the intensity is 0.
  const int n = 8;
  Bytes cube(n, n, n);
  for (int p = 2; p < 6; ++p)
    for (int r = 2; r < 6; ++r) std::memset(cube.v[p][r] + 2, 100, 4);
  Bytes keyPoints(n, n, n);

  Bytes quiet(n, n, n);
  // This detector must run before the engine's, or the file written by the latter would hide
  // whether this one writes anything.
  const int counted = Image3D().ForstnerDetector(cube.v, quiet.v, {1, 1, 0}, n, n, n);
  EXPECT_FALSE(testproc::exists("ForstnerValue.img"));

  const int found = engine->ForstnerDetector(cube.v, keyPoints.v, {1, 1, 0}, n, n, n);
  const std::vector<unsigned char> file = testproc::read_file("ForstnerValue.img");
  ASSERT_EQ(file.size(), sizeof(float) * n * n * n);
  std::vector<float> q(n * n * n);
  std::memcpy(q.data(), file.data(), file.size());
  // Values are stored plane by plane, then row, then column: (2 * 8 + 2) * 8 + 2 = 146.
  EXPECT_NEAR(q[(2 * n + 2) * n + 2], 8888.889f, 1e-3f);
  for (int k = 0; k < n * n * n; ++k) {
    if (cube.v[k / (n * n)][k / n % n][k % n] == 0) {
      ASSERT_EQ(q[k], 0.0f) << k;
    }
  }

  // The key-point volume and count are the detector's; the two members
  // differ in the file alone.
  EXPECT_EQ(found, counted);
  // With no key points the loop over the list would check nothing, so the test stops here.
  ASSERT_GT(found, 0);
  std::vector<Ivector3d> list(found);
  EXPECT_EQ(engine->PickupForstnerKeyPoint(keyPoints.v, list.data(), n, n, n), found);
  for (const Ivector3d& p : list) {
    EXPECT_EQ(keyPoints.v[p.z][p.x][p.y], 255);
    EXPECT_EQ(quiet.v[p.z][p.x][p.y], 255);
    EXPECT_EQ(cube.v[p.z][p.x][p.y], 100);
  }
  EXPECT_EQ(engine->BrainVoxelNum(cube.v, n, n, n), 64);
}

TEST_F(aux_members_attributes, RandomSamplingRepeatsUnderTheSeedAndEndsShort) {
  const int S = 8;
  Bytes image(S, S, S);
  mvcd::Volume<float> importance(S, S, S);
  std::vector<Ivector3d> eligible;
  for (int z = 0; z < S; ++z)
    for (int x = 0; x < S; ++x)
      for (int y = 0; y < S; ++y)
        if ((x + 2 * y + 3 * z) % 17 == 0) {
          // About one voxel in 17 of the 512 qualifies. Intensity and importance are nonzero at
          // the same voxels, so every sampled position can be checked through the image.
          image.v[z][x][y] = 100;
          importance.v[z][x][y] = 0.5f;
          eligible.push_back(Ivector3d{x, y, z});
        }
  ASSERT_GT(eligible.size(), 20u);
  // The first two entries stand for voxels already chosen and are passed as the count 2; the
  // member appends up to `want` in total and returns the number reached. `want` must be at least 2
  // for the presets to fit.
  const auto sample = [&](int want) {
    std::vector<Ivector3d> list(want);
    list[0] = eligible[0];
    list[1] = eligible[5];
    const int reached =
        engine->RandomlySampleDrivingVoxel(importance.v, image.v, list.data(), 2, want, S, S, S);
    list.resize(reached);
    return list;
  };
  const auto key = [](const Ivector3d& p) { return std::make_tuple(p.x, p.y, p.z); };
  // The seed has to stay in force for all the calls below, hence a named object that lives to the
  // end of the test.
  const SeedEnvironment seed("3");
  std::srand(1);
  const std::vector<Ivector3d> first = sample(20);
  std::srand(99);  // the process-wide generator plays no part
  const std::vector<Ivector3d> again = sample(20);
  ASSERT_EQ(first.size(), 20u);
  ASSERT_EQ(again.size(), 20u);
  std::set<std::tuple<int, int, int>> seen;
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(key(first[k]), key(again[k])) << k;
    EXPECT_TRUE(seen.insert(key(first[k])).second) << "listed twice: " << k;
    EXPECT_EQ(image.v[first[k].z][first[k].x][first[k].y], 100);
  }
  EXPECT_EQ(key(first[1]), key(eligible[5]));

  // Ten more than exist are asked for. The call must end with each eligible voxel listed once
  // instead of repeating voxels or searching on.
  const std::vector<Ivector3d> all = sample(static_cast<int>(eligible.size()) + 10);
  EXPECT_EQ(all.size(), eligible.size());
  std::set<std::tuple<int, int, int>> distinct;
  for (const Ivector3d& p : all) distinct.insert(key(p));
  EXPECT_EQ(distinct.size(), eligible.size());
}

}  // namespace
