/*
 * Follows an image object from its brain mask through the attribute vectors to the choice of
 * driving voxels and the files written from them. Typically a test builds the object from a
 * synthetic head or a hand-made volume, calls ComputerFeature, then ChangeKeyPoint where a
 * selection is needed, and compares the public members with values recomputed here. The random
 * part of a selection depends on TARVEX_SEED and the stream id, so tests that check drawn voxels
 * fix the seed first. Volumes and attributes are indexed plane, row, column, while an Ivector3d
 * holds row in x, column in y and plane in z.
 */
#include "Image3D.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Alg_CannyEdgeDetection.h"
#include "Alg_ForstnerDetector.h"
#include "Alg_GaussianSmooth.h"
#include "SeedEnvironment.h"
#include "TestProcess.h"
#include "phantom.h"

// Positions compare in scan order (plane, row, column); found by argument-
// dependent lookup from the standard containers.
static bool operator==(const Ivector3d& a, const Ivector3d& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}
// Two positions are equivalent in a std::set exactly when all three coordinates match, so the size
// of a set counts distinct voxels.
static bool operator<(const Ivector3d& a, const Ivector3d& b) {
  return std::tie(a.z, a.x, a.y) < std::tie(b.z, b.x, b.y);
}

namespace {

using ::testing::HasSubstr;
using Bytes = mvcd::Volume<unsigned char>;

// The phantom comes as a flat byte array, and grid.index turns plane, row and column into a
// position in it. The recorded selections further down depend on these voxels, so changing the
// default phantom changes them too.
std::unique_ptr<Bytes> HeadPhantom(int rows, int columns, int planes) {
  const phantom::Grid grid(rows, columns, planes);
  const std::vector<unsigned char> head = phantom::to_bytes(phantom::head(grid, {}));
  auto volume = std::make_unique<Bytes>(rows, columns, planes);
  for (int z = 0; z < planes; ++z)
    for (int x = 0; x < rows; ++x)
      for (int y = 0; y < columns; ++y) volume->v[z][x][y] = head[grid.index(z, x, y)];
  return volume;
}

// The trailing 1, 1 and 1.5 are the same for each object made here, so two objects differ only by
// their volume and the calls made afterwards.
std::unique_ptr<Image3D> MakeObject(const Bytes& volume) {
  return std::make_unique<Image3D>(volume.v, volume.rows, volume.columns, volume.planes, 1.0f,
                                   1.0f, 1.5f);
}

// Runs `call` with standard output captured and returns what it printed.
template <typename Call>
std::string Printed(Call call) {
  // Google Test allows one capture of standard output at a time, so calls to Printed must not be
  // nested.
  testing::internal::CaptureStdout();
  call();
  return testing::internal::GetCapturedStdout();
}

// Copies the entries out of the object, so the list outlives a later ChangeKeyPoint or the object
// itself.
std::vector<Ivector3d> DrivingVoxels(const Image3D& object) {
  return std::vector<Ivector3d>(object.DrivingVoxels,
                                object.DrivingVoxels + object.DrivingVoxelNum);
}

// The reference list, taken straight from the detector. DoMethod has to run first, because the
// count it leaves sizes the buffer that GetKeyPointLocation then fills.
std::vector<Ivector3d> ForstnerList(const Bytes& volume, Ivector3d window) {
  Alg_ForstnerDetector detector;
  detector.DumpInterestValues = false;
  detector.DoMethod(volume.v, window, volume.rows, volume.columns, volume.planes);
  std::vector<Ivector3d> list(static_cast<std::size_t>(detector.GetKeyPointNum()));
  detector.GetKeyPointLocation(list.data());
  return list;
}

int MaskCount(const Image3D& object) {
  int count = 0;
  for (int z = 0; z < object.ZSize; ++z)
    for (int x = 0; x < object.XSize; ++x)
      for (int y = 0; y < object.YSize; ++y) count += object.BrainMask[z][x][y] == 255;
  return count;
}

// The brain mask by definition: 255 wherever a nonzero voxel lies within
// `radius` (Euclidean, in voxels), 0 elsewhere.
std::vector<unsigned char> BruteForceMask(const Bytes& v, int radius) {
  // Filled in plane, row, column order, so callers can walk it with one running index beside three
  // nested loops.
  std::vector<unsigned char> mask;
  for (int z = 0; z < v.planes; ++z)
    for (int x = 0; x < v.rows; ++x)
      for (int y = 0; y < v.columns; ++y) {
        bool near = false;
        for (int zz = 0; zz < v.planes && !near; ++zz)
          for (int xx = 0; xx < v.rows && !near; ++xx)
            for (int yy = 0; yy < v.columns && !near; ++yy) {
              // The border of the ball belongs to it: at radius 3 the displacement (2, 2, 1) gives
              // 9 and counts, while (3, 1, 0) gives 10 and does not. The first hit stops all three
              // inner loops through their conditions.
              const int d2 = (zz - z) * (zz - z) + (xx - x) * (xx - x) + (yy - y) * (yy - y);
              near = v.v[zz][xx][yy] > 0 && d2 <= radius * radius;
            }
        mask.push_back(near ? 255 : 0);
      }
  return mask;
}

// Stricter than ==, since 0.0 and -0.0 differ here, while a NaN equals another with the same bits.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------- mask

TEST(image3d_mask, ZeroVolumeHasNoMaskNoAttributesAndNoDrivingVoxels) {
  Bytes zero(9, 8, 7);
  auto object = MakeObject(zero);
  EXPECT_EQ(MaskCount(*object), 0);
  Printed([&] { object->ComputerFeature(2, 1.5f); });
  for (int z = 0; z < 7; ++z)
    for (int x = 0; x < 9; ++x)
      for (int y = 0; y < 8; ++y)
        for (int e : {0, 2, 3, 4, 8, 9})
          EXPECT_EQ(object->Attributes[z][x][y].Element[e], 0.0f) << e;
  // The random part asks for ratio times the number of nonzero voxels, here 0.5 * 0, so neither
  // key points nor draws contribute. Starting at -1 shows that the 0 really came from the call.
  int count = -1;
  const std::string out = Printed([&] { count = object->ChangeKeyPoint({1, 1, 0}, 0.5f, 1.0f); });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(object->DrivingVoxelNum, 0);
  EXPECT_THAT(out, HasSubstr("The number of object driving points is 0\n"));
}

TEST(image3d_mask, SingleVoxelGrowsIntoTheBallOfRadiusThree) {
  const struct {
    int z, x, y, expected;
  } cases[] = {{7, 7, 7, 123}, {0, 0, 0, 29}, {14, 14, 14, 29}};
  for (const auto& c : cases) {
    Bytes volume(15, 15, 15);
    // One is the smallest intensity above zero, so this also pins the mask's threshold. From
    // either corner only one octant of the ball lies inside the volume.
    volume.v[c.z][c.x][c.y] = 1;
    auto object = MakeObject(volume);
    EXPECT_EQ(MaskCount(*object), c.expected) << c.z << " " << c.x << " " << c.y;
  }
  // On a face the ball is cut off by the volume.
  Bytes face(15, 15, 15);
  face.v[7][0][7] = 200;
  auto object = MakeObject(face);
  const std::vector<unsigned char> expected = BruteForceMask(face, 3);
  std::size_t i = 0;
  for (int z = 0; z < 15; ++z)
    for (int x = 0; x < 15; ++x)
      for (int y = 0; y < 15; ++y) ASSERT_EQ(object->BrainMask[z][x][y], expected[i++]);
}

TEST(image3d_mask, GetBrainMaskEqualsTheBruteForceBallDilation) {
  Bytes volume(26, 24, 22);
  volume.v[11][13][12] = 90;
  volume.v[0][2][23] = 3;
  volume.v[21][25][0] = 255;
  volume.v[5][20][4] = 1;
  // GetBrainMask works on the volumes and sizes passed to it, so an object without an image will
  // do.
  Image3D object;
  // Radius 0 marks just the nonzero voxels. At 12 the balls overlap and run past the borders, so
  // both merging and cutting off are covered.
  for (int radius : {0, 1, 3, 12}) {
    Bytes mask(26, 24, 22);
    EXPECT_EQ(object.GetBrainMask(volume.v, mask.v, radius, 26, 24, 22), 0);
    const std::vector<unsigned char> expected = BruteForceMask(volume, radius);
    std::size_t i = 0, mismatches = 0;
    for (int z = 0; z < 22; ++z)
      for (int x = 0; x < 26; ++x)
        for (int y = 0; y < 24; ++y) mismatches += mask.v[z][x][y] != expected[i++];
    EXPECT_EQ(mismatches, 0u) << "radius " << radius;
  }
}

TEST(image3d_mask, EmptyObjectHoldsNothing) {
  Image3D object;
  EXPECT_FALSE(object.VolumesAllocated);
  EXPECT_EQ(object.DrivingVoxelNum, 0);
  EXPECT_EQ(object.Image, nullptr);
  EXPECT_EQ(object.DrivingVoxels, nullptr);
}

// ------------------------------------------------------------ features

// A block of value v over rows/columns/planes 3..16 of a 20^3 volume.
std::unique_ptr<Bytes> Block(unsigned char v) {
  auto volume = std::make_unique<Bytes>(20, 20, 20);
  for (int z = 3; z < 17; ++z)
    for (int x = 3; x < 17; ++x)
      for (int y = 3; y < 17; ++y) volume->v[z][x][y] = v;
  return volume;
}

TEST(image3d_features, UniformNeighbourhoodHasNoSpreadAndNegativeContrast) {
  auto volume = Block(100);
  auto object = MakeObject(*volume);
  Printed([&] { object->ComputerFeature(2, 1.5f); });
  // The element layout these tests rely on: 0 is the spread of the neighbourhood's intensities, 1
  // the intensity, 2 their mean, 3 the contrast, 4 the edge value, 5 to 7 the second differences
  // along rows, columns and planes, 8 their mean and 9 their spread over the neighbourhood.
  const float* centre = object->Attributes[10][10][10].Element;
  EXPECT_EQ(centre[0], 0.0f);
  EXPECT_EQ(centre[1], 100.0f);
  EXPECT_EQ(centre[2], 100.0f);
  // Contrast is the mean of the voxels brighter than the neighbourhood mean minus the mean of the
  // rest. Here none is brighter, so the first term is 0 and the result 0 - 100.
  EXPECT_EQ(centre[3], -100.0f);
  // Outside the mask (more than three voxels from the block) nothing is set.
  for (int e : {0, 2, 3, 8, 9}) EXPECT_EQ(object->Attributes[0][0][0].Element[e], 0.0f);
  // The nearest block voxel is (3, 3, 3). From [0][0][0] its squared distance is 27, beyond the
  // mask's 9, while [0][3][3] is exactly three planes away and still inside.
  EXPECT_EQ(object->BrainMask[0][0][0], 0);
  EXPECT_EQ(object->BrainMask[0][3][3], 255);
}

TEST(image3d_features, RadiusZeroIsTheVoxelItself) {
  auto volume = Block(77);
  auto object = MakeObject(*volume);
  Printed([&] { object->ComputerFeature(0, 1.5f); });
  for (int z = 0; z < 20; ++z)
    for (int x = 0; x < 20; ++x)
      for (int y = 0; y < 20; ++y) {
        if (object->BrainMask[z][x][y] == 0) continue;
        const float* e = object->Attributes[z][x][y].Element;
        EXPECT_EQ(e[0], 0.0f);
        EXPECT_EQ(e[2], e[1]);
        EXPECT_EQ(e[3], -e[1]);
        // The sum and the division may round differently here than in the object, so this
        // comparison allows a few units in the last place where the others are exact.
        EXPECT_FLOAT_EQ(e[8], (e[5] + e[6] + e[7]) / 3.0f);
      }
}

TEST(image3d_features, OuterLayerHasNoSecondDifferencesAndElementTenStaysZero) {
  auto volume = HeadPhantom(20, 22, 12);
  auto object = MakeObject(*volume);
  Printed([&] { object->ComputerFeature(2, 1.5f); });
  int nonzero = 0;
  for (int z = 0; z < 12; ++z)
    for (int x = 0; x < 20; ++x)
      for (int y = 0; y < 22; ++y) {
        const float* e = object->Attributes[z][x][y].Element;
        EXPECT_EQ(e[10], 0.0f);
        // A second difference needs a neighbour on both sides, which a voxel on any face of the
        // volume lacks along one axis. Elements 5 to 7 are expected to be zero there for all three
        // axes, not just the missing one.
        const bool outer = z == 0 || z == 11 || x == 0 || x == 19 || y == 0 || y == 21;
        if (outer) {
          EXPECT_EQ(e[5], 0.0f);
          EXPECT_EQ(e[6], 0.0f);
          EXPECT_EQ(e[7], 0.0f);
        } else {
          nonzero += e[5] != 0.0f;
        }
      }
  // Guards against an empty success: if the second differences were zero everywhere, the checks on
  // the outer layer would pass as well.
  EXPECT_GT(nonzero, 0);
}

TEST(image3d_features, EdgeAndSecondDifferencesComeFromTheOperators) {
  const int X = 24, Y = 26, Z = 14;
  auto volume = HeadPhantom(X, Y, Z);
  auto object = MakeObject(*volume);
  Printed([&] { object->ComputerFeature(2, 1.2f); });

  Bytes edges(X, Y, Z);
  // The edge detector gets the same 1.2 as ComputerFeature, so its output must reappear unchanged
  // in element 4.
  Alg_CannyEdgeDetection().Cubic_edgeDetectionBythree2DcannyMethod(volume->v, edges.v, 1.2f, 250,
                                                                   X, Y, Z);
  mvcd::Volume<float> s(X, Y, Z);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) s.v[z][x][y] = volume->v[z][x][y];
  // The smoothing before the second differences uses its own fixed 1.5. Passing 1.2 to
  // ComputerFeature above keeps the two widths apart, so a mix-up would show. Input and output may
  // be the same volume.
  Alg_GaussianSmooth(1.5f, X, Y, Z).DoMethod(s.v, s.v);

  int edgeVoxels = 0;
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        const float* e = object->Attributes[z][x][y].Element;
        ASSERT_EQ(e[4], static_cast<float>(edges.v[z][x][y]));
        edgeVoxels += edges.v[z][x][y] != 0;
        if (z < 1 || z > Z - 2 || x < 1 || x > X - 2 || y < 1 || y > Y - 2) continue;
        const float c = s.v[z][x][y];
        // Bits are compared, so the order of operations matters: add the neighbours, subtract
        // twice the centre, then halve. Neighbours 10 and 14 around 11 give (24 - 22) * 0.5 = 1.
        ASSERT_TRUE(SameBits(e[5], (s.v[z][x - 1][y] + s.v[z][x + 1][y] - 2.0f * c) * 0.5f));
        ASSERT_TRUE(SameBits(e[6], (s.v[z][x][y - 1] + s.v[z][x][y + 1] - 2.0f * c) * 0.5f));
        ASSERT_TRUE(SameBits(e[7], (s.v[z - 1][x][y] + s.v[z + 1][x][y] - 2.0f * c) * 0.5f));
      }
  EXPECT_GT(edgeVoxels, 0);
}

// Neighbourhood statistics recomputed in double precision at a few voxels,
// the clamped border included.
TEST(image3d_features, NeighbourhoodStatisticsMatchTheirDefinition) {
  const int X = 20, Y = 18, Z = 12, r = 2;
  auto volume = HeadPhantom(X, Y, Z);
  auto object = MakeObject(*volume);
  Printed([&] { object->ComputerFeature(r, 1.5f); });
  // Indices beyond the volume repeat the border voxel: with n = 20, -2 becomes 0 and 21 becomes
  // 19. The neighbourhood therefore has 5 * 5 * 5 = 125 entries even in a corner, and border
  // voxels count several times.
  auto clampTo = [](int v, int n) { return v < 0 ? 0 : v >= n ? n - 1 : v; };
  int checked = 0;
  for (int z = 0; z < Z; z += 3)
    for (int x = 0; x < X; x += 4)
      for (int y = 0; y < Y; y += 5) {
        if (object->BrainMask[z][x][y] == 0) continue;
        std::vector<const float*> hood;
        for (int dz = -r; dz <= r; ++dz)
          for (int dx = -r; dx <= r; ++dx)
            for (int dy = -r; dy <= r; ++dy)
              hood.push_back(object->Attributes[clampTo(z + dz, Z)][clampTo(x + dx, X)]
                                               [clampTo(y + dy, Y)].Element);
        const double n = static_cast<double>(hood.size());
        double m = 0, g = 0;
        for (const float* e : hood) m += e[1], g += e[5] + e[6] + e[7];
        m /= n;
        // Each neighbour contributes three second differences, so their mean and spread divide by
        // 3n instead of n.
        g /= 3 * n;
        double spread = 0, spreadSecond = 0, bright = 0, dark = 0;
        int nb = 0, nd = 0;
        // Bright and dark are split at the stored single-precision mean rather than at m. A voxel
        // lying almost on the mean could otherwise change sides and shift the contrast far beyond
        // the tolerance.
        const float mf = object->Attributes[z][x][y].Element[2];
        for (const float* e : hood) {
          spread += (e[1] - m) * (e[1] - m);
          for (int k = 5; k <= 7; ++k) spreadSecond += (e[k] - g) * (e[k] - g);
          if (e[1] > mf)
            bright += e[1], ++nb;
          else
            dark += e[1], ++nd;
        }
        // A side without voxels counts as 0, and the result is capped at 255 from above only, so
        // negative contrasts pass through.
        const double contrast = std::min(255.0, (nb ? bright / nb : 0) - (nd ? dark / nd : 0));
        const float* e = object->Attributes[z][x][y].Element;
        EXPECT_NEAR(e[2], m, 1e-3);
        EXPECT_NEAR(e[0], std::sqrt(spread / n), 1e-2);
        EXPECT_NEAR(e[8], g, 1e-4);
        EXPECT_NEAR(e[9], std::sqrt(spreadSecond / (3 * n)), 1e-3);
        EXPECT_NEAR(e[3], contrast, 1e-2);
        ++checked;
      }
  EXPECT_GT(checked, 5);
}

// Every voxel of the mask, bit for bit, against sums in the stated order
// (planes, rows, columns, each index clamped) in single precision: rows
// whose unclamped columns make several runs, exactly one run, or none, and
// radii that clamp on every axis.
TEST(image3d_features, NeighbourhoodStatisticsBitwiseInTheirSummationOrder) {
  struct Case {
    int X, Y, Z, r;
  };
  // The fixed seed makes the volumes and masks the same on each run, so a reported mismatch can be
  // repeated.
  std::mt19937 random(5);
  std::uniform_int_distribution<int> intensity(0, 255), coin(0, 3);
  // The columns whose whole window fits inside number Y - 2r, which is 36, 16, 17, 20 and 10 for
  // these cases. With r = 5 the window is 11 wide, more than the 7 rows and 6 planes, so many
  // voxels clamp at both ends of an axis.
  for (const Case& c : {Case{9, 40, 7, 2}, Case{6, 22, 5, 3}, Case{5, 17, 4, 0},
                        Case{7, 30, 6, 5}, Case{4, 12, 3, 1}}) {
    mvcd::Volume<ImgAttribute> a(c.X, c.Y, c.Z);
    Bytes mask(c.X, c.Y, c.Z);
    for (int z = 0; z < c.Z; ++z)
      for (int x = 0; x < c.X; ++x)
        for (int y = 0; y < c.Y; ++y) {
          a.v[z][x][y].Element[1] = static_cast<float>(intensity(random));
          // About three voxels in four are masked, without regard to intensity. The gaps break up
          // the rows, so a method working on several columns at once must still leave the unmasked
          // ones at zero.
          mask.v[z][x][y] = coin(random) != 0 ? 255 : 0;
        }
    Printed([&] {
      ComputeAttributeVectors(a.v, mask.v, c.r, 1.5f, Alg_CannyEdgeDetection::kAllOrientations,
                              EdgeSource::Intensities, c.X, c.Y, c.Z);
    });
    // For r = 2 these are 125 and 375, both exact in single precision.
    const float N = static_cast<float>((2 * c.r + 1) * (2 * c.r + 1) * (2 * c.r + 1));
    const float N3 = 3.0f * N;
    auto clampTo = [](int v, int n) { return std::clamp(v, 0, n - 1); };
    for (int z = 0; z < c.Z; ++z)
      for (int x = 0; x < c.X; ++x)
        for (int y = 0; y < c.Y; ++y) {
          const float* e = a.v[z][x][y].Element;
          if (mask.v[z][x][y] == 0) {
            for (int k : {0, 2, 3, 8, 9}) EXPECT_EQ(e[k], 0.0f);
            continue;
          }
          std::vector<const float*> hood;
          for (int dz = -c.r; dz <= c.r; ++dz)
            for (int dx = -c.r; dx <= c.r; ++dx)
              for (int dy = -c.r; dy <= c.r; ++dy)
                hood.push_back(a.v[clampTo(z + dz, c.Z)][clampTo(x + dx, c.X)]
                                  [clampTo(y + dy, c.Y)].Element);
          // Elements 5 to 7 are read back from the result, so this test checks the statistics
          // built on them and not the second differences themselves.
          float si = 0, ss = 0;
          // Float addition is not associative, so the sums must run exactly in this order.
          // Elements 5, 6 and 7 join the running sum one at a time; adding them together first
          // could change the last bit.
          for (const float* h : hood) si += h[1], ss += h[5], ss += h[6], ss += h[7];
          const float m = si / N, g = ss / N3;
          float sp = 0, sps = 0, sb = 0, sd = 0;
          int nb = 0, nd = 0;
          for (const float* h : hood) {
            sp += (h[1] - m) * (h[1] - m);
            for (int k = 5; k <= 7; ++k) sps += (h[k] - g) * (h[k] - g);
          }
          for (const float* h : hood) {
            // A voxel equal to the mean counts as dark. In a flat neighbourhood the bright side is
            // therefore empty and the contrast is minus the intensity.
            if (h[1] > m)
              sb += h[1], ++nb;
            else
              sd += h[1], ++nd;
          }
          const float contrast = std::min(
              255.0f, (nb > 0 ? sb / static_cast<float>(nb) : 0.0f) -
                          (nd > 0 ? sd / static_cast<float>(nd) : 0.0f));
          const float expected[5] = {m, std::sqrt(sp / N), g, std::sqrt(sps / N3), contrast};
          // Names the element that each entry of expected belongs to, position by position.
          const int element[5] = {2, 0, 8, 9, 3};
          for (int k = 0; k < 5; ++k)
            ASSERT_TRUE(SameBits(e[element[k]], expected[k]))
                << "element " << element[k] << " at " << z << "," << x << "," << y << " of "
                << c.X << "x" << c.Y << "x" << c.Z << " r " << c.r << ": " << e[element[k]]
                << " vs " << expected[k];
        }
  }
}

TEST(image3d_features, SameBitsAtAnyThreadCount) {
  const int X = 30, Y = 28, Z = 16;
  auto volume = HeadPhantom(X, Y, Z);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  auto one = MakeObject(*volume);
  Printed([&] { one->ComputerFeature(3, 1.5f); });
  omp_set_num_threads(16);
  auto sixteen = MakeObject(*volume);
  Printed([&] { sixteen->ComputerFeature(3, 1.5f); });
  // Restored before the comparison, because a failing ASSERT leaves the test at once and later
  // tests would otherwise run with 16 threads.
  omp_set_num_threads(saved);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      ASSERT_EQ(std::memcmp(one->Attributes[z][x], sixteen->Attributes[z][x],
                            sizeof(ImgAttribute) * Y),
                0);
}

TEST(image3d_features, GeometricFeaturesOfAGivenVolumeEqualTheMembers) {
  const int X = 16, Y = 18, Z = 10;
  auto volume = HeadPhantom(X, Y, Z);
  auto object = MakeObject(*volume);
  // The caller owns this volume. It is allocated by rows, columns, planes but released with planes
  // first and then rows.
  ImgAttribute*** other = ImgAttributealloc3d(X, Y, Z);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        // The intensity in element 1 is the input of the computation, so it has to be set before
        // the call.
        other[z][x][y].Element[1] = volume->v[z][x][y];
        // The 5 is a marker: the computation must leave element 10 as it finds it.
        other[z][x][y].Element[10] = 5.0f;
      }
  std::string out = Printed([&] { object->ComputerFeature(2, 1.5f); });
  EXPECT_EQ(out, "Compute geometric features for each edge voxel.\n");
  Printed([&] { object->Compute_GeometricFeatures(other, 2, 1.5f, X, Y, Z, 9, 9, 9); });
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        // Ten floats cover elements 0 to 9 and leave out element 10, where the marker makes the
        // two volumes differ.
        ASSERT_EQ(std::memcmp(object->Attributes[z][x][y].Element, other[z][x][y].Element,
                              10 * sizeof(float)),
                  0);
        ASSERT_EQ(other[z][x][y].Element[10], 5.0f);
      }
  ImgAttributefree3d(other, Z, X);
}

// ----------------------------------------------------------- selection

TEST(image3d_selection, RatioZeroGivesExactlyTheForstnerKeyPoints) {
  auto volume = HeadPhantom(32, 30, 18);
  auto object = MakeObject(*volume);
  Printed([&] { object->ComputerFeature(2, 1.5f); });
  const std::vector<Ivector3d> expected = ForstnerList(*volume, {1, 1, 0});
  ASSERT_FALSE(expected.empty());
  // At ratio 0 nothing is drawn, so the last argument must not affect the list. The second round
  // also shows that a new selection replaces the earlier one instead of adding to it.
  for (float sigma : {1.0f, 3.0f}) {
    int count = -1;
    const std::string out =
        Printed([&] { count = object->ChangeKeyPoint({1, 1, 0}, 0.0f, sigma); });
    EXPECT_EQ(count, static_cast<int>(expected.size()));
    EXPECT_EQ(DrivingVoxels(*object), expected) << "sigma " << sigma;
    EXPECT_THAT(out, HasSubstr("The number of object driving points is " +
                               std::to_string(expected.size()) + "\n"));
    for (int i = 0; i < count; ++i) {
      const Fvector3d& d = object->DrivingVoxelDisplacements[i];
      EXPECT_TRUE(d.x == 0 && d.y == 0 && d.z == 0);
    }
  }
}

// The first keyPoints entries of list are the Forstner key points, and whatever follows was drawn
// at random.
struct Selection {
  std::vector<Ivector3d> list;
  int keyPoints = 0;
};

// One object over `volume` selecting with TARVEX_SEED as set by the caller.
Selection Select(const Bytes& volume, float ratio, unsigned stream, Image3D** keep = nullptr) {
  auto object = MakeObject(volume);
  // The stream has to be chosen before ChangeKeyPoint, which makes the draws.
  object->SetStreamId(stream);
  Printed([&] {
    object->ComputerFeature(2, 1.5f);
    object->ChangeKeyPoint({1, 1, 0}, ratio, 1.0f);
  });
  Selection s{DrivingVoxels(*object), static_cast<int>(ForstnerList(volume, {1, 1, 0}).size())};
  // With keep given, ownership passes to the caller, who must delete the object. Otherwise it is
  // destroyed on return, and only the copied list remains.
  if (keep != nullptr) *keep = object.release();
  return s;
}

TEST(image3d_selection, SeededDrawsFollowTheRules) {
  SeedEnvironment seed("7");
  auto volume = HeadPhantom(48, 48, 32);
  Image3D* raw = nullptr;
  const Selection s = Select(*volume, 0.05f, 0, &raw);
  std::unique_ptr<Image3D> object(raw);

  int b = 0;
  for (int z = 0; z < 32; ++z)
    for (int x = 0; x < 48; ++x)
      for (int y = 0; y < 48; ++y) b += volume->v[z][x][y] > 0;
  const int n = s.keyPoints;
  // Repeats the size rule in single precision with truncation at the end: 100 key points and 1010
  // nonzero voxels would give 100 + 50.5, so 150. Double arithmetic could differ by one for some
  // counts.
  const int expected = static_cast<int>(static_cast<float>(n) + 0.05f * static_cast<float>(b));
  ASSERT_EQ(static_cast<int>(s.list.size()), expected);
  ASSERT_GT(expected, n);

  const std::vector<Ivector3d> keyPoints = ForstnerList(*volume, {1, 1, 0});
  // The key points stay at the front in their own order. The assertion that the list is longer
  // than n also keeps this comparison within its bounds.
  EXPECT_TRUE(std::equal(keyPoints.begin(), keyPoints.end(), s.list.begin()));
  EXPECT_EQ(std::set<Ivector3d>(s.list.begin(), s.list.end()).size(), s.list.size());
  for (std::size_t i = static_cast<std::size_t>(n); i < s.list.size(); ++i) {
    const Ivector3d& p = s.list[i];
    EXPECT_GT(object->Image[p.z][p.x][p.y], 0);
    // The float nearest to 0.05 lies slightly above it and the next lower float lies below.
    // Comparing in double with 0.05 therefore accepts the same map values as comparing with 0.05f.
    EXPECT_GE(static_cast<double>(object->ImportanceMap[p.z][p.x][p.y]), 0.05);
  }

  // The same seed and stream repeat the list; another stream or seed do not.
  EXPECT_EQ(Select(*volume, 0.05f, 0).list, s.list);
  EXPECT_NE(Select(*volume, 0.05f, 1).list, s.list);
  {
    SeedEnvironment other("8");
    EXPECT_NE(Select(*volume, 0.05f, 0).list, s.list);
  }
}

TEST(image3d_selection, SeededListIsTheSameAcrossProcessesAndThreadCounts) {
  // Separate processes are used because OpenMP reads OMP_NUM_THREADS when its runtime starts. The
  // third run repeats the first setting, so a difference between processes shows apart from one
  // between thread counts.
  std::vector<testproc::Result> runs;
  for (const char* threads : {"1", "16", "1"})
    runs.push_back(testproc::run({PROBE_PATH, "select", "48", "48", "32", "0.05", "0"}, "",
                                 {"TARVEX_SEED=7", std::string("OMP_NUM_THREADS=") + threads}));
  for (const testproc::Result& r : runs) {
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, runs[0].out);
  }
  EXPECT_THAT(runs[0].out, HasSubstr("The number of object driving points is "));
  const testproc::Result other = testproc::run(
      {PROBE_PATH, "select", "48", "48", "32", "0.05", "0"}, "", {"TARVEX_SEED=8"});
  ASSERT_EQ(other.status, 0);
  EXPECT_NE(other.out, runs[0].out);
}

// The positions of a seeded selection, folded into one number (FNV-1a).
std::uint64_t Fold(const std::vector<Ivector3d>& list) {
  // Each multiplication comes before the next coordinate is mixed in, so the result depends on the
  // order of the voxels as well as on which they are. Unsigned overflow wraps modulo 2^64 and is
  // part of the computation.
  std::uint64_t h = 1469598103934665603ull;
  for (const Ivector3d& p : list)
    for (int v : {p.x, p.y, p.z}) h = (h ^ static_cast<std::uint32_t>(v)) * 1099511628211ull;
  return h;
}

// Lists recorded from the plain draw (a voxel drawn, then tested against the
// three volumes), on grids whose rows are not a whole number of 64 columns and
// with one side of a single voxel: a faster draw must pick the same voxels.
TEST(image3d_selection, SeededListsStayAsRecorded) {
  SeedEnvironment seed("7");
  struct Case {
    int rows, columns, planes;
    float ratio;
    std::size_t size;
    std::uint64_t fold;
  };
  // The 70, 130 and 65 columns leave 6, 2 and 1 beyond a multiple of 64, while the last grid has
  // exactly 64. The recorded values hold for seed 7, stream 0 and these ratios, and a change to
  // the phantom, the key points, the importance map or the draw can alter them.
  const Case cases[] = {
      {48, 70, 33, 0.3f, 4322, 7641138700218000672ull},
      {40, 130, 12, 0.6f, 409, 3163191099069052136ull},
      {33, 65, 17, 0.4f, 752, 16139830275886985434ull},
      {64, 64, 20, 0.1f, 421, 14208650524595007806ull},
  };
  for (const Case& c : cases) {
    const Selection s = Select(*HeadPhantom(c.rows, c.columns, c.planes), c.ratio, 0);
    EXPECT_EQ(s.list.size(), c.size) << c.rows << "x" << c.columns << "x" << c.planes;
    EXPECT_EQ(Fold(s.list), c.fold) << c.rows << "x" << c.columns << "x" << c.planes;
  }
}

TEST(image3d_selection, BadSeedEndsTheProcess) {
  // A bad seed ends the program with status 1, so it is tried in a child process that cannot take
  // the test runner down with it.
  const testproc::Result r = testproc::run(
      {PROBE_PATH, "select", "12", "12", "8", "0.05", "0"}, "", {"TARVEX_SEED=abc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("\nError: TARVEX_SEED must be a non-negative integer, got 'abc'.\n"));
}

// Voxels the random part may choose once the key points are taken.
int EligibleAfterKeyPoints(const Image3D& object, const std::vector<Ivector3d>& keyPoints) {
  // A voxel is eligible when its intensity is above zero, its importance is at least 0.05 and it
  // is not in keyPoints. The importance map must already be filled, by ChangeKeyPoint or
  // ComputeImportanceMap.
  const std::set<Ivector3d> keys(keyPoints.begin(), keyPoints.end());
  int count = 0;
  for (int z = 0; z < object.ZSize; ++z)
    for (int x = 0; x < object.XSize; ++x)
      for (int y = 0; y < object.YSize; ++y)
        count += object.Image[z][x][y] > 0 &&
                 static_cast<double>(object.ImportanceMap[z][x][y]) >= 0.05 &&
                 keys.count(Ivector3d{x, y, z}) == 0;
  return count;
}

TEST(image3d_selection, RatiosBeyondTheEligibleVoxelsEndWithAllOfThem) {
  SeedEnvironment seed("3");
  auto volume = HeadPhantom(24, 22, 14);
  const std::vector<Ivector3d> keyPoints = ForstnerList(*volume, {1, 1, 0});
  auto object = MakeObject(*volume);
  Printed([&] { object->ComputerFeature(2, 1.5f); });
  // A ratio of 5 already asks for more voxels than the head has. The sizes wished for with 1e30
  // and INFINITY do not fit an int, so they have to be limited before any conversion.
  for (float ratio : {5.0f, 1e30f, INFINITY}) {
    int count = -1;
    const std::string out = Printed([&] { count = object->ChangeKeyPoint({1, 1, 0}, ratio, 2.0f); });
    // Counted after the call, because the eligible voxels depend on the importance map that this
    // very selection computed.
    const int expected = static_cast<int>(keyPoints.size()) + EligibleAfterKeyPoints(*object, keyPoints);
    EXPECT_EQ(count, expected) << ratio;
    EXPECT_THAT(out, HasSubstr("The number of object driving points is " +
                               std::to_string(expected) + "\n"));
    const std::vector<Ivector3d> list = DrivingVoxels(*object);
    EXPECT_EQ(std::set<Ivector3d>(list.begin(), list.end()).size(), list.size());
  }
}

TEST(image3d_selection, NegativeRatioGivesTheKeyPointsAlone) {
  auto volume = HeadPhantom(24, 22, 14);
  const std::vector<Ivector3d> keyPoints = ForstnerList(*volume, {1, 1, 0});
  auto object = MakeObject(*volume);
  Printed([&] { object->ComputerFeature(2, 1.5f); });
  // A negative ratio puts the wished size below the number of key points, and NAN compares false
  // with every number. In each case the key points must survive whole, neither cut short nor added
  // to.
  for (float ratio : {-0.5f, -1e30f, NAN}) {
    int count = -1;
    Printed([&] { count = object->ChangeKeyPoint({1, 1, 0}, ratio, 1.0f); });
    EXPECT_EQ(count, static_cast<int>(keyPoints.size())) << ratio;
    EXPECT_EQ(DrivingVoxels(*object), keyPoints);
  }
}

TEST(image3d_selection, RandomSamplingStopsWhenTheEligibleVoxelsRunOut) {
  SeedEnvironment seed("11");
  auto volume = HeadPhantom(20, 20, 12);
  auto object = MakeObject(*volume);
  Printed([&] {
    object->ComputerFeature(2, 1.5f);
    // Fills the importance map without making a selection, so that the sampling can be called on
    // its own below.
    object->ComputeImportanceMap(1.0f);
  });
  const int eligible = EligibleAfterKeyPoints(*object, {});
  ASSERT_GT(eligible, 3);
  // Three positions given, one of them eligible, the list sized generously.
  std::vector<Ivector3d> list(20 * 20 * 12);
  // The first eligible voxels in scan order become the front of the list, as key points would in a
  // full selection.
  int have = 0;
  for (int z = 0; z < 12 && have < 3; ++z)
    for (int x = 0; x < 20 && have < 3; ++x)
      for (int y = 0; y < 20 && have < 3; ++y)
        if (object->Image[z][x][y] > 0 && object->ImportanceMap[z][x][y] >= 0.05f)
          list[have++] = Ivector3d{x, y, z};
  int reached = -1;
  const std::string out = Printed([&] {
    reached = object->RandomlySampleDrivingVoxel(object->ImportanceMap, object->Image, list.data(),
                                                 have, static_cast<int>(list.size()), 20, 20, 12);
  });
  EXPECT_EQ(out, "");
  // The wish is 20 * 20 * 12 = 4800, more than can be met. The given voxels are eligible
  // themselves, so the total reached is eligible and not eligible + 3; drawing one of them again
  // would show up as a duplicate in the set.
  EXPECT_EQ(reached, eligible);
  EXPECT_EQ(std::set<Ivector3d>(list.begin(), list.begin() + reached).size(),
            static_cast<std::size_t>(reached));
  // A smaller wish is met exactly.
  EXPECT_EQ(object->RandomlySampleDrivingVoxel(object->ImportanceMap, object->Image, list.data(),
                                               have, have + 2, 20, 20, 12),
            have + 2);
}

// The object is what stands above the volume's lowest value: a constant
// added to a head with zeros around it (so that no voxel is 0 any more)
// leaves the mask, the edge map, the key points and a seeded draw as they
// were, instead of making the whole background object and its flat voxels
// key points. Of the attributes only the intensity, its mean and the
// contrast of flat neighbourhoods (minus the intensity) follow the offset.
TEST(image3d_background, ARaisedBackgroundKeepsMaskAttributesAndSelection) {
  SeedEnvironment seed("7");
  auto volume = HeadPhantom(48, 48, 32);
  // The searches run from the first voxel across all 48 * 48 * 32, which relies on the volume
  // keeping its voxels in one contiguous block.
  const unsigned char* first = &volume->v[0][0][0];
  const unsigned char lowest = *std::min_element(first, first + 48 * 48 * 32);
  const unsigned char highest = *std::max_element(first, first + 48 * 48 * 32);
  ASSERT_EQ(lowest, 0);
  Image3D* raw = nullptr;
  const Selection original = Select(*volume, 0.05f, 0, &raw);
  std::unique_ptr<Image3D> object(raw);
  // The second offset lifts the brightest voxel to exactly 255, the largest shift a byte can hold
  // without wrapping. A highest value of 200, for instance, would give 55.
  for (int offset : {1, 255 - highest}) {
    Bytes raised(48, 48, 32);
    for (int z = 0; z < 32; ++z)
      for (int x = 0; x < 48; ++x)
        for (int y = 0; y < 48; ++y) raised.v[z][x][y] = volume->v[z][x][y] + offset;
    const Selection s = Select(raised, 0.05f, 0, &raw);
    std::unique_ptr<Image3D> other(raw);
    EXPECT_TRUE(s.list == original.list) << "offset " << offset << ": " << s.list.size()
                                         << " driving voxels, " << original.list.size()
                                         << " without it";
    std::size_t masks = 0, edges = 0, statistics = 0;
    for (int z = 0; z < 32; ++z)
      for (int x = 0; x < 48; ++x)
        for (int y = 0; y < 48; ++y) {
          masks += other->BrainMask[z][x][y] != object->BrainMask[z][x][y];
          const float* a = object->Attributes[z][x][y].Element;
          const float* b = other->Attributes[z][x][y].Element;
          edges += !SameBits(a[4], b[4]);
          const bool inMask = object->BrainMask[z][x][y] != 0;
          const float mean = inMask ? a[2] + offset : 0.0f;
          // A flat neighbourhood has no brighter voxel: its contrast is
          // minus its intensity.
          const float contrast = inMask && a[0] == 0.0f ? a[3] - offset : a[3];
          // Shifted intensities round differently when summed in single precision, so the
          // statistics get a tolerance while mask and edges must match exactly. Where a
          // neighbourhood has both bright and dark voxels, both means rise by the offset and it
          // cancels in the contrast.
          statistics += std::fabs(b[2] - mean) > 1e-3f;
          statistics += std::fabs(b[3] - contrast) > 1e-3f;
          for (int e : {0, 5, 6, 7, 8, 9}) statistics += std::fabs(b[e] - a[e]) > 1e-3f;
        }
    EXPECT_EQ(masks, 0u) << "offset " << offset;
    EXPECT_EQ(edges, 0u) << "offset " << offset;
    EXPECT_EQ(statistics, 0u) << "offset " << offset;
  }
}

// ------------------------------------------------------------- helpers

TEST(image3d_helpers, CountsPicksAndCopies) {
  auto volume = HeadPhantom(20, 18, 10);
  auto object = MakeObject(*volume);
  int nonzero = 0;
  for (int z = 0; z < 10; ++z)
    for (int x = 0; x < 20; ++x)
      for (int y = 0; y < 18; ++y) nonzero += volume->v[z][x][y] > 0;
  EXPECT_EQ(object->BrainVoxelNum(volume->v, 20, 18, 10), nonzero);

  Bytes keyPoints(20, 18, 10);
  const int n = object->ForstnerDetector(volume->v, keyPoints.v, {1, 1, 0}, 20, 18, 10);
  const std::vector<Ivector3d> expected = ForstnerList(*volume, {1, 1, 0});
  EXPECT_EQ(n, static_cast<int>(expected.size()));
  // ForstnerDetector marks the key points in a volume and returns their number, which sizes this
  // list. Collecting the marks must give the same order as the detector's own list, since the
  // vectors are compared entry by entry.
  std::vector<Ivector3d> picked(static_cast<std::size_t>(n));
  EXPECT_EQ(object->PickupForstnerKeyPoint(keyPoints.v, picked.data(), 20, 18, 10), n);
  EXPECT_EQ(picked, expected);

  Printed([&] {
    object->ComputerFeature(1, 1.5f);
    object->ChangeKeyPoint({1, 1, 0}, 0.0f, 1.0f);
  });
  // AssignKeyPointArray receives only a pointer, so the buffer must already have room for
  // DrivingVoxelNum entries.
  std::vector<Ivector3d> copy(static_cast<std::size_t>(object->DrivingVoxelNum));
  object->AssignKeyPointArray(copy.data());
  EXPECT_EQ(copy, expected);
}

// --------------------------------------------------------------- files

class image3d_files : public testing::Test {
 protected:
  // Google Test builds a new fixture for each test, so each gets a directory object of its own.
  testproc::TempDir dir_;
};

TEST_F(image3d_files, AttributeFilesStoreTheLowByteOfTheTruncatedValue) {
  const int X = 12, Y = 10, Z = 8;
  auto volume = HeadPhantom(X, Y, Z);
  auto object = MakeObject(*volume);
  Printed([&] { object->ComputerFeature(1, 1.5f); });
  // Set after ComputerFeature, which would overwrite them. Truncation goes towards zero, so -3.7
  // becomes -3 with low byte 256 - 3 = 253, whereas rounding to -4 would give 252.
  object->Attributes[3][4][5].Element[3] = -3.7f;
  object->Attributes[3][4][6].Element[3] = 255.0f;
  object->Attributes[3][4][7].Element[3] = -300.2f;
  const std::string prefix = dir_ / "pfx";
  object->WriteImgAttribute(prefix.c_str());

  // The suffixes do not follow the element order or its meaning: _Edge.img holds element 0, the
  // intensity spread, while the edge value in element 4 goes to _CSFBG.img.
  const struct {
    const char* suffix;
    int element;
  } files[] = {{"_Tissue.img", 1}, {"_Edge.img", 0}, {"_Geometric.img", 2},
               {"_VNvolume.img", 3}, {"_CSFBG.img", 4}};
  for (const auto& f : files) {
    const std::vector<unsigned char> bytes = testproc::read_file(prefix + f.suffix);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(X * Y * Z)) << f.suffix;
    std::size_t i = 0;
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y, ++i) {
          // The detour through long matters, because converting a float outside 0 to 255 directly
          // to unsigned char is undefined. Masking the long then gives the low byte for negative
          // values too.
          const long truncated = static_cast<long>(object->Attributes[z][x][y].Element[f.element]);
          ASSERT_EQ(bytes[i], static_cast<unsigned char>(truncated & 0xFF)) << f.suffix;
          if (f.element == 1) {
            ASSERT_EQ(bytes[i], volume->v[z][x][y]);
          }
        }
  }
  const std::vector<unsigned char> contrast = testproc::read_file(prefix + "_VNvolume.img");
  // Planes follow each other, with rows inside a plane and columns inside a row. Voxel (3, 4, 5)
  // is at (3 * 12 + 4) * 10 + 5 = 405.
  auto at = [&](int z, int x, int y) { return contrast[(static_cast<std::size_t>(z) * X + x) * Y + y]; };
  EXPECT_EQ(at(3, 4, 5), 253);
  EXPECT_EQ(at(3, 4, 6), 255);
  EXPECT_EQ(at(3, 4, 7), 212);  // -300 = -2 * 256 + 212
}

TEST_F(image3d_files, KeyPointFilesMarkTheDrivingVoxels) {
  SeedEnvironment seed("5");
  const int X = 20, Y = 22, Z = 12;
  auto volume = HeadPhantom(X, Y, Z);
  auto object = MakeObject(*volume);
  Printed([&] {
    object->ComputerFeature(2, 1.5f);
    object->ChangeKeyPoint({1, 1, 0}, 0.02f, 1.0f);
  });
  const std::vector<Ivector3d> list = DrivingVoxels(*object);
  ASSERT_FALSE(list.empty());
  const std::set<Ivector3d> marked(list.begin(), list.end());

  object->WriteKeyPoint((dir_ / "kp.img").c_str());
  // Unlike the key point file, this one keeps the intensities between the marks, so a 255 in it
  // can also be an original voxel value.
  object->DumpKPPoint((dir_ / "dump.img").c_str());
  const std::vector<unsigned char> kp = testproc::read_file(dir_ / "kp.img");
  const std::vector<unsigned char> dump = testproc::read_file(dir_ / "dump.img");
  ASSERT_EQ(kp.size(), static_cast<std::size_t>(X * Y * Z));
  ASSERT_EQ(dump.size(), kp.size());
  std::size_t i = 0;
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y, ++i) {
        const bool driving = marked.count(Ivector3d{x, y, z}) != 0;
        ASSERT_EQ(kp[i], driving ? 255 : 0);
        ASSERT_EQ(dump[i], driving ? 255 : volume->v[z][x][y]);
      }
}

}  // namespace
