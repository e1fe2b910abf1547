// Segmentation-based attributes, the driving-voxel test, the similarity,
// the dumps and the shell-ordered neighbourhood lists of the earlier engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Earlier_Alg_Morphalogy.h"
#include "Earlier_QX_ALG_Registration.h"
#include "TestProcess.h"

namespace {

using earlier::ImgAttribute;
using earlier::QX_ALG_Registration;
using earlier::Threshold;

std::string Quiet(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Neighbouring cases differ by a single face voxel and so pin where a rule switches. Around a
// centre of 250, two faces of 150 and two of 50 give 180, and a third 150 gives 255. Around a
// centre of 0, one face of 10 gives nothing and two give 50.
TEST(Attributes, EdgeRules) {
  const struct {
    unsigned char centre;
    std::vector<unsigned char> faces;
    unsigned char edge;
  } cases[] = {{250, {150, 150, 50, 50}, 180}, {250, {150, 150, 150, 50, 50}, 255},
               {150, {10, 50}, 100},           {150, {10}, 120},
               {0, {10}, 0},                   {0, {10, 10}, 50}};
  QX_ALG_Registration engine(5);
  for (const auto& c : cases) {
    mvcd::Volume<ImgAttribute> a(5, 5, 5);
    a.v[2][2][2].Tissue = c.centre;
    // Offsets are in index order z, x, y. A case with fewer than six faces leaves the remaining
    // neighbours at the volume's initial value, and those neighbours take part in the rules too.
    const int off[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    for (std::size_t i = 0; i < c.faces.size(); ++i)
      a.v[2 + off[i][0]][2 + off[i][1]][2 + off[i][2]].Tissue = c.faces[i];
    Quiet([&] { engine.Get_WMedge_GmVnEdge_FromSegmentedImg(a.v, 5, 5, 5); });
    EXPECT_EQ(a.v[2][2][2].Edge, c.edge) << int{c.centre};
  }
  // The outer layer stays 0 even where the rules would fire.
  mvcd::Volume<ImgAttribute> a(3, 3, 3);
  // A checkerboard: voxels with an odd coordinate sum get 150, the others 250. The only interior
  // voxel, (1, 1, 1), has sum 3 and so is a 150 among six faces of 250, which is no edge either.
  // The expected count of 0 therefore covers the whole cube.
  for (int z = 0; z < 3; ++z)
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 3; ++y) a.v[z][x][y].Tissue = (x + y + z) % 2 ? 150 : 250;
  const std::string out = Quiet([&] { engine.Get_WMedge_GmVnEdge_FromSegmentedImg(a.v, 3, 3, 3); });
  EXPECT_EQ(out, "\nfinding WM edges and GM+VN edges ...\nedge_num=0\n");
}

// 123 and 1419 are the numbers of integer offsets within distance 3 and 7 of the origin, so the
// 1.5 passed as the last size does not change the printed count. Both spheres are larger than the
// 4-cube, so their offsets also reach outside the volume.
TEST(Attributes, SphereSizesAndSaturation) {
  QX_ALG_Registration engine(5);
  for (const auto& [r, line] : {std::pair{3, "bubble_size=3, pixelNumInBubble=123\n"},
                                std::pair{7, "bubble_size=7, pixelNumInBubble=1419\n"}}) {
    mvcd::Volume<ImgAttribute> a(4, 4, 4);
    const std::string out =
        Quiet([&] { engine.Compute_GeometricFeatures(a.v, 4, 4, 4, r, 1, 1, 1.5f); });
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  // An edge voxel in a WM sphere gets 0; in a non-WM sphere 255.
  for (const auto& [label, geometric, csf] :
       {std::tuple{250, 0, 0}, std::tuple{10, 255, 255}, std::tuple{50, 255, 0}}) {
    // A radius of 3 around index 4 covers indices 1 to 7, so the sphere lies wholly inside the
    // 9-cube and every sample carries the same label. The features can then only come out as 0 or
    // full scale.
    mvcd::Volume<ImgAttribute> a(9, 9, 9);
    for (int z = 0; z < 9; ++z)
      for (int x = 0; x < 9; ++x)
        for (int y = 0; y < 9; ++y) a.v[z][x][y].Tissue = static_cast<unsigned char>(label);
    a.v[4][4][4].Edge = 255;
    a.v[3][3][3].Edge = 0;
    // A stale value: the 0 expected at the end shows that non-edge voxels are written, not
    // skipped.
    a.v[3][3][3].Geometric = 9;
    Quiet([&] { engine.Compute_GeometricFeatures(a.v, 9, 9, 9, 3, 1, 1, 1); });
    EXPECT_EQ(a.v[4][4][4].Geometric, geometric) << label;
    EXPECT_EQ(a.v[4][4][4].CSFBG, csf) << label;
    // Label 50 fills VNvolume and label 10 fills CSFBG. Neither label counts towards the other's
    // feature.
    EXPECT_EQ(a.v[4][4][4].VNvolume, label == 50 ? 255 : 0) << label;
    EXPECT_EQ(a.v[3][3][3].Geometric, 0);  // non-edge voxels are cleared
  }
}

// With Edge 255, Geometric passes above 229 or in a narrow band under 102: 95 passes, while 92 and
// 102 itself fail. With Edge 120, VNvolume and CSFBG must exceed 21 and 63, since 22 or 64 passes
// but the pair 21 and 63 does not. With Edge 0, even a Geometric of 95 fails.
TEST(Attributes, DrivingVoxelTest) {
  QX_ALG_Registration engine(5);
  const Threshold initial{229, 102, 21, 170, 63};
  const struct {
    unsigned char edge, geometric, vn, csf;
    bool passes;
  } cases[] = {{255, 95, 0, 0, true},  {255, 92, 0, 0, false}, {255, 102, 0, 0, false},
               {255, 230, 0, 0, true}, {0, 95, 0, 0, false},   {120, 0, 22, 0, true},
               {120, 0, 0, 64, true},  {120, 0, 21, 63, false}};
  for (const auto& c : cases) {
    mvcd::Volume<ImgAttribute> a(3, 3, 3);
    // The voxel is z = 1, x = 2, y = 0. The three values differ, so a swapped axis in
    // SelectKeyPoint shows up in the checks below.
    a.v[1][2][0] = ImgAttribute{c.edge, 150, c.geometric, c.vn, c.csf};
    EXPECT_EQ(engine.ComputeKeyPointNum(a.v, initial, 3, 3, 3), c.passes ? 1 : 0)
        << int{c.geometric};
    if (c.passes) {
      // SelectKeyPoint writes into the caller's array without being told its length.
      // ComputeKeyPointNum with the same thresholds gives the size needed, here one point.
      Ivector3d p{};
      engine.SelectKeyPoint(a.v, &p, initial, 3, 3, 3);
      EXPECT_EQ(p.x, 2);
      EXPECT_EQ(p.y, 0);
      EXPECT_EQ(p.z, 1);
    }
  }
  // The second-half schedule lowers the thresholds as the ratio grows.
  const Threshold t = QX_ALG_Registration::ScheduledThreshold(0.52f);
  // At 0.52 the products are 110.16 and 106.08, cut to 110 and 106, so the high and low limits
  // nearly meet.
  EXPECT_EQ(t.GeometricHigh, static_cast<int>(0.48f * 229.5f));
  EXPECT_EQ(t.GeometricLow, static_cast<int>(0.52f * 204.0f));
  EXPECT_EQ(t.VNvolumeHigh, 30);
  EXPECT_EQ(t.CSFBGHigh, 30);
}

TEST(Attributes, Similarity) {
  QX_ALG_Registration engine(5);
  const ImgAttribute wmgm{255, 250, 10, 20, 30}, gmvn{100, 250, 10, 20, 30};
  // A different Edge alone forces 0, although the other four fields are equal.
  EXPECT_EQ(engine.SimilarityBetweenTwoGMIs(wmgm, gmvn), 0.0f);
  EXPECT_EQ(engine.SimilarityBetweenTwoGMIs(wmgm, wmgm), 1.0f);
  const ImgAttribute other{255, 150, 10, 20, 30};
  // With equal edges, a Tissue difference of 100 costs 100/255, leaving about 0.608.
  EXPECT_FLOAT_EQ(engine.SimilarityBetweenTwoGMIs(wmgm, other), 1.0f - 100.0f / 255);
}

TEST(Attributes, DumpsOfASevenCubeAreByteExact) {
  QX_ALG_Registration engine(5);
  const int n = 7;
  mvcd::Volume<ImgAttribute> a(n, n, n);
  std::vector<unsigned char> expected[5];
  for (int z = 0; z < n; ++z)
    for (int x = 0; x < n; ++x)
      for (int y = 0; y < n; ++y) {
        // The running index in file order: y fastest, then x, then z. It reaches 342, so the cast
        // to a byte wraps, for example 256 to 0. The different multipliers keep the five channels
        // apart.
        const int i = (z * n + x) * n + y;
        a.v[z][x][y] = ImgAttribute{static_cast<unsigned char>(i), static_cast<unsigned char>(i * 3),
                                    static_cast<unsigned char>(i * 5),
                                    static_cast<unsigned char>(i * 7),
                                    static_cast<unsigned char>(i * 11)};
        const ImgAttribute& r = a.v[z][x][y];
        // The initialiser above starts with Edge, but this array follows the suffix list below,
        // which starts with Tissue. Both lists must stay in step.
        const unsigned char bytes[5] = {r.Tissue, r.Edge, r.Geometric, r.VNvolume, r.CSFBG};
        for (int k = 0; k < 5; ++k) expected[k].push_back(bytes[k]);
      }
  testproc::TempDir dir;
  const std::string name = dir / "Mdl";
  engine.WriteImgAttribute(name.c_str(), a.v, n, n, n);
  const char* suffixes[5] = {"_Tissue", "_Edge", "_Geometric", "_VNvolume", "_CSFBG"};
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(testproc::read_file(name + suffixes[k]), expected[k]) << suffixes[k];
}

TEST(NeighbourhoodLists, CountsAndCubePrefixes) {
  QX_ALG_Registration engine(5);
  // An even width grows to the next odd one: 6 gives 343, which is 7 cubed. The odd widths give
  // their own cubes, up to 41 cubed = 68921.
  for (const auto& [width, count] :
       {std::pair{3, 27}, std::pair{6, 343}, std::pair{9, 729}, std::pair{41, 68921}}) {
    std::vector<Ivector3d> list;
    // The init capture is needed because a lambda cannot capture a structured binding before
    // C++20.
    const std::string out = Quiet([&, w = width] { list = engine.NeighbourhoodList(w); });
    EXPECT_EQ(out, "total " + std::to_string(count) + " in the search area!\n");
    EXPECT_EQ(static_cast<int>(list.size()), count);
  }
  std::vector<Ivector3d> list;
  Quiet([&] { list = engine.NeighbourhoodList(41); });
  // The first k cubed entries must be exactly the centred cube of side k, so a prefix of one long
  // list can serve as any of these smaller neighbourhoods. For k = 3, the first 27 entries are the
  // offsets from -1 to 1. Sets ignore the order within a shell, while a duplicate would leave the
  // prefix short of the cube.
  for (int k : {1, 3, 5, 15}) {
    std::set<std::tuple<int, int, int>> prefix, cube;
    for (int i = 0; i < k * k * k; ++i) prefix.insert({list[i].x, list[i].y, list[i].z});
    const int h = (k - 1) / 2;
    for (int x = -h; x <= h; ++x)
      for (int y = -h; y <= h; ++y)
        for (int z = -h; z <= h; ++z) cube.insert({x, y, z});
    EXPECT_EQ(prefix, cube) << k;
  }
}

TEST(Morphology, BoundedDilationKeepsLabels) {
  mvcd::Volume<unsigned char> in(3, 3, 3), out(3, 3, 3);
  in.v[1][1][1] = 250;
  const Ivector3d faces[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  const earlier::Alg_Morphalogy morphology;
  // The array is const and the cast only fits the parameter type, so Dilation must not write
  // through this pointer. The six face neighbours of the centre turn from 0 to 1, while the centre
  // keeps 250 instead of becoming 1.
  morphology.Dilation(in.v, out.v, 0, 1, const_cast<Ivector3d*>(faces), 6, 3, 3, 3);
  int ones = 0;
  for (int z = 0; z < 3; ++z)
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 3; ++y) ones += out.v[z][x][y] == 1;
  EXPECT_EQ(out.v[1][1][1], 250);
  EXPECT_EQ(ones, 6);
}

}  // namespace
