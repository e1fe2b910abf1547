// The engine's auxiliary field smoothers, B-spline re-parameterisation and
// dumps (ctest -R aux_smooth).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FieldTestSupport.h"
#include "QX_ALG_Registration.h"
#include "TestProcess.h"

namespace {

using Attributes = mvcd::Volume<ImgAttribute>;
using Field = mvcd::Volume<Fvector3d>;

using fieldtest::FillVolume;

using fieldtest::SameBits;

ImgAttribute Attribute(float element0, float element1) {
  // Value initialisation zeroes the elements that are not set here.
  ImgAttribute a{};
  a.Element[0] = element0;
  a.Element[1] = element1;
  return a;
}

class aux_smooth : public testing::Test {
 protected:
  // Engine and parameters are new for each test, but within a test the parameters persist, so
  // loops over cases must set again whatever they vary.
  std::unique_ptr<QX_ALG_Registration> engine = std::make_unique<QX_ALG_Registration>(2);
  Definition_of_TARVEX param;
};

TEST_F(aux_smooth, NeighbourMeansStayInsideTheVolume) {
  const int X = 9, Y = 8, Z = 7;
  Attributes attributes(X, Y, Z);
  std::mt19937 random(3);
  // Lengths up to 20 exceed every side of the 9 x 8 x 7 volume, so many of the starting vectors
  // point outside it.
  std::uniform_real_distribution<float> length(-20, 20);
  Field field(X, Y, Z);
  FillVolume(field, [&](int, int, int) {
    return Fvector3d{length(random), length(random), length(random)};
  });
  const auto before = fieldtest::CopyOf(field);

  // With no passes the member still prints its frame and returns 4, but must not touch a vector,
  // not even to bring it inside the volume.
  param.DfmSmthTimes = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(engine->SmoothDeformationField(field.v, X, Y, Z, attributes.v, &param), 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n\nsmoothing ...\nsmoothing factor = 0.500000\nEnd\n");
  EXPECT_TRUE(SameBits(field, *before));

  param.DfmSmthTimes = 1;
  testing::internal::CaptureStdout();
  engine->SmoothDeformationField(field.v, X, Y, Z, attributes.v, &param);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "The 0-th time of smoothing deformation field, without edge-preserving!\n"),
            std::string::npos);
  // The borders are included. Each vector is a displacement from its own voxel, with x along rows,
  // y along columns and z along planes, so voxel plus vector must lie between 0 and size - 1.
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        const Fvector3d& u = field.v[z][x][y];
        ASSERT_TRUE(x + u.x >= 0 && x + u.x <= X - 1) << z << " " << x << " " << y;
        ASSERT_TRUE(y + u.y >= 0 && y + u.y <= Y - 1);
        ASSERT_TRUE(z + u.z >= 0 && z + u.z <= Z - 1);
      }
}

TEST_F(aux_smooth, OnePassMovesHalfWayAndAtMostThreeVoxelsAtVentricleEdges) {
  // A spike of 10 columns at the first voxel visited, among zeros: half way
  // is 5; at a ventricle edge (element 0 at 100 or 180, SmoothingTimes > 1)
  // 3 voxels at most.
  struct Case {
    float element0;
    int smoothingTimes;
    float expected;
  };
  // The neighbour mean is 0, so half of the distance 10 is a move of 5. With the limit the move is
  // 3, leaving 10 - 3 = 7. The last case has an edge value but SmoothingTimes = 1, and so moves
  // the full 5.
  const Case cases[] = {{0, 2, 5.0f}, {100, 2, 7.0f}, {180, 3, 7.0f}, {100, 1, 5.0f}};
  for (const Case& c : cases) {
    Attributes attributes(5, 31, 5);
    attributes.v[0][0][0] = Attribute(c.element0, 50);
    // With 31 columns the spike of 10 still points inside the volume, so keeping vectors inside
    // cannot alter the result.
    Field field(5, 31, 5);
    field.v[0][0][0] = Fvector3d{0, 10, 0};
    param.DfmSmthTimes = 1;
    param.SmoothingTimes = c.smoothingTimes;
    testing::internal::CaptureStdout();
    engine->SmoothDeformationField(field.v, 5, 31, 5, attributes.v, &param);
    testing::internal::GetCapturedStdout();
    EXPECT_FLOAT_EQ(field.v[0][0][0].y, c.expected) << c.element0 << " " << c.smoothingTimes;
  }
}

TEST_F(aux_smooth, EdgePreservingShareFallsWithTheRatio) {
  // The spike at the first voxel moves by the share w of its distance to
  // the neighbour mean (0); voxels with element 1 = 0 stay.
  struct Case {
    float ratio;
    const char* line;
    float expected;
  };
  // The spike of 8 keeps the part 1 - w: 8 * 0.25 = 2 for w = 0.75, and 8 * 0.5 = 4 for w = 0.5.
  const Case cases[] = {
      {0.0f, "Hierarchical ratio in edge-preserving smoothing : 0.750000\n", 2.0f},
      {1.0f, "Hierarchical ratio in edge-preserving smoothing : 0.500000\n", 4.0f},
  };
  for (const Case& c : cases) {
    Attributes attributes(5, 31, 5);
    FillVolume(attributes, [](int x, int, int) { return Attribute(0, x == 4 ? 0.0f : 30.0f); });
    Field field(5, 31, 5);
    // Row 4 holds the voxels to be skipped. Some of its vectors point outside the volume, for
    // instance 0.5 * 4 = 2 planes down from the last plane, so the bitwise check also shows that
    // skipped voxels are not pulled inside.
    FillVolume(field, [](int x, int y, int z) {
      return x == 4 ? Fvector3d{-0.5f, 0.25f * y, 0.5f * z} : Fvector3d{0, 0, 0};
    });
    field.v[0][0][0] = Fvector3d{0, 8, 0};
    const auto before = fieldtest::CopyOf(field);
    // One pass only; a second would move the spike again and print another line.
    param.SmoothingTimes = 1;
    testing::internal::CaptureStdout();
    engine->SmoothDeformationFieldWithEdgePreserving(nullptr, 0, field.v, attributes.v, 5, 31, 5,
                                                     c.ratio, &param);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        std::string("\nEdge preserving smoothing ...\n") + c.line + "The 0th time ...\nEnd\n");
    EXPECT_FLOAT_EQ(field.v[0][0][0].y, c.expected) << c.ratio;
    for (int z = 0; z < 5; ++z)
      for (int y = 0; y < 31; ++y)
        ASSERT_EQ(std::memcmp(&field.v[z][4][y], &before->v[z][4][y], sizeof(Fvector3d)), 0);
  }
}

// Variance along one axis of row u of the mask smoother's kernels.
double RowVariance(int u, float sigmaStep, int r) {
  // Row 0 has one step of sigma, not zero: with a step of 0.6, row 3 has 2.4 and row 6 has 4.2.
  const double sigma = (u + 1) * static_cast<double>(sigmaStep);
  double sum = 0, moment = 0;
  for (int dz = -r; dz <= r; ++dz)
    for (int dx = -r; dx <= r; ++dx)
      for (int dy = -r; dy <= r; ++dy) {
        // The exponent has no factor 2 in its divisor, so sigma is not the standard deviation of
        // the weights; the variance has to be summed rather than taken as sigma squared.
        const double w = std::exp(-(dz * dz + dx * dx + dy * dy) / (sigma * sigma));
        sum += w;
        moment += w * dx * dx;
      }
  // The weights are symmetric about 0, so the mean is 0 and the second moment is the variance.
  return moment / sum;
}

TEST_F(aux_smooth, MaskSmootherChoosesItsKernelPerVoxel) {
  param.Block_X_Size = 40;
  param.Over_X_Step = 32;
  // Eight rows of kernels, each 5 voxels wide and so reaching 2 voxels to each side.
  const int K = 8, width = 5;
  const float sigmaStep = 0.6f;

  // A constant field stays constant inside; the outer layer and voxels with
  // element 1 = 0 keep their values.
  {
    const int X = 12;
    Attributes attributes(X, X, X);
    FillVolume(attributes,
               [](int x, int y, int) { return Attribute(0, x == 6 && y == 6 ? 0 : 9); });
    mvcd::Volume<unsigned char> mask(X, X, X);
    Field field(X, X, X);
    FillVolume(field, [](int, int, int) { return Fvector3d{1.5f, -2.0f, 0.75f}; });
    engine->SmoothDeformationFieldWithEdgePreserving_MaskImage(
        mask.v, field.v, attributes.v, X, X, X, 0.5f, K, sigmaStep, width, &param);
    // Whichever row a voxel picks, weights that sum to 1 return the constant, so this checks
    // normalisation without depending on the choice of row.
    for (int z = 1; z < X - 1; ++z)
      for (int x = 1; x < X - 1; ++x)
        for (int y = 1; y < X - 1; ++y) {
          ASSERT_NEAR(field.v[z][x][y].x, 1.5f, 1e-6f) << z << " " << x << " " << y;
          ASSERT_NEAR(field.v[z][x][y].y, -2.0f, 1e-6f);
          ASSERT_NEAR(field.v[z][x][y].z, 0.75f, 1e-6f);
        }
    // Random values replace the constant, since with a constant a smoothed voxel could not be told
    // from one left alone.
    std::mt19937 random(9);
    std::uniform_real_distribution<float> value(-3, 3);
    FillVolume(field, [&](int, int, int) {
      return Fvector3d{value(random), value(random), value(random)};
    });
    const auto before = fieldtest::CopyOf(field);
    engine->SmoothDeformationFieldWithEdgePreserving_MaskImage(
        mask.v, field.v, attributes.v, X, X, X, 0.5f, K, sigmaStep, width, &param);
    // The first two points lie in the outer layer (z = 0, and y = 0 with z = 11); the third is
    // inside, at a voxel whose element 1 is 0.
    for (const Ivector3d& p : {Ivector3d{3, 3, 0}, Ivector3d{5, 0, 11}, Ivector3d{6, 6, 5}})
      EXPECT_EQ(std::memcmp(&field.v[p.z][p.x][p.y], &before->v[p.z][p.x][p.y], sizeof(Fvector3d)),
                0);
    // An ordinary inner voxel must have changed, or the three checks above would also pass if the
    // member did nothing.
    EXPECT_NE(field.v[5][5][6].x, before->v[5][5][6].x);
  }

  // f.x = x^2 / 2 has the Laplacian -1 everywhere: with edge weight 3.5 the
  // energy is 4, so row K - 4 - 1 = 3, three rows wider in the bands of
  // planes 0 .. 3 and 29 .. 31 (mod 32). The mean of x^2 / 2 over a row is
  // x^2 / 2 + variance / 2.
  {
    // 36 planes reach past the step of 32, so the band is seen to start again; the column at (16,
    // 16) is far from the row and column borders.
    const int X = 34, Z = 36, x = 16, y = 16;
    Attributes attributes(X, X, Z);
    FillVolume(attributes, [](int, int, int) { return Attribute(0, 9); });
    mvcd::Volume<unsigned char> mask(X, X, Z);
    Field field(X, X, Z);
    FillVolume(field, [](int r, int, int) { return Fvector3d{0.5f * r * r, 0, 0}; });
    engine->SmoothDeformationFieldWithEdgePreserving_MaskImage(
        mask.v, field.v, attributes.v, X, X, Z, 3.5f, K, sigmaStep, width, &param);
    // The field does not vary with z, so near the first and last planes, where the kernel reaches
    // beyond the volume, the expected mean is the same.
    for (int z = 1; z <= Z - 2; ++z) {
      const bool band = z % 32 < 4 || z % 32 > 28;
      // At x = 16 the field is 128. Plane 28 adds half the variance of row 3 and plane 29 half
      // that of row 6, the three rows wider.
      const double expected = 0.5 * x * x + 0.5 * RowVariance(band ? 6 : 3, sigmaStep, 2);
      EXPECT_NEAR(field.v[z][x][y].x, expected, 1e-4) << z;
    }
  }

  // An edge energy far beyond any row (or not a number) picks row 0; the
  // mask value 250 caps the row at 2.
  {
    const int X = 9;
    Attributes attributes(X, X, X);
    FillVolume(attributes, [](int, int, int) { return Attribute(0, 9); });
    mvcd::Volume<unsigned char> mask(X, X, X);
    Field field(X, X, X);
    field.v[4][4][4] = Fvector3d{1e6f, 0, 0};
    // The NaN is 3 voxels from the centre along each axis, beyond the kernel's reach of 2. It must
    // not arrive at the centre through voxels smoothed earlier either, so results cannot be fed
    // back during the pass.
    field.v[1][1][1] = Fvector3d{NAN, 0, 0};
    param.Over_X_Step = 100;  // no band inside
    param.Block_X_Size = 100;
    engine->SmoothDeformationFieldWithEdgePreserving_MaskImage(
        mask.v, field.v, attributes.v, X, X, X, 0.5f, K, sigmaStep, width, &param);
    // This sums the unnormalised weights of row 0, about 1.42. The middle weight is exp(0) = 1, so
    // the spike keeps 1 / 1.42 of its height, roughly 7.0e5; a wider row would leave far less.
    double centre = 0;  // the centre weight of row 0
    for (int dz = -2; dz <= 2; ++dz)
      for (int dx = -2; dx <= 2; ++dx)
        for (int dy = -2; dy <= 2; ++dy)
          centre += std::exp(-(dz * dz + dx * dx + dy * dy) / (sigmaStep * double(sigmaStep)));
    EXPECT_NEAR(field.v[4][4][4].x, 1e6 / centre, 1e-1);
  }

  // Even widths, kernels below 1 and a step below 1 are refused.
  Attributes attributes(6, 6, 6);
  mvcd::Volume<unsigned char> mask(6, 6, 6);
  Field field(6, 6, 6);
  // The field varies along x, so smoothing that went ahead in spite of the refusal would show.
  FillVolume(field, [](int x, int, int) { return Fvector3d{float(x), 0, 0}; });
  const auto before = fieldtest::CopyOf(field);
  struct Case {
    int kernels, width, step;
    const char* reason;
  };
  // Each case breaks one condition alone, so the reason reported does not depend on the order in
  // which the member tests them.
  const Case cases[] = {{K, 4, 32, "the kernel width is not an odd number of voxels"},
                        {0, 5, 32, "the kernel count is below 1"},
                        {K, 5, 0, "Over_X_Step is below 1"}};
  for (const Case& c : cases) {
    param.Over_X_Step = c.step;
    testing::internal::CaptureStderr();
    engine->SmoothDeformationFieldWithEdgePreserving_MaskImage(
        mask.v, field.v, attributes.v, 6, 6, 6, 0.5f, c.kernels, sigmaStep, c.width, &param);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("\nError: SmoothDeformationFieldWithEdgePreserving_MaskImage: ") +
                  c.reason + ".\n");
    EXPECT_TRUE(SameBits(field, *before));
  }
}

TEST_F(aux_smooth, BsplineParameterizationKeepsALinearField) {
  const int X = 48, Y = 48, Z = 32;
  Attributes attributes(X, Y, Z);
  FillVolume(attributes, [](int, int, int) { return Attribute(0, 100); });
  // Each component is linear in the coordinates, which B-splines can represent exactly; what
  // remains is rounding, hence the tolerance of 1e-4.
  const auto linear = [](int x, int y, int z) {
    return Fvector3d{0.05f * x - 0.02f * y + 1, 0.03f * z + 0.5f, -0.04f * x + 0.01f * y};
  };
  Field field(X, Y, Z);
  FillVolume(field, linear);
  engine->BsplineParameterization(field.v, attributes.v, nullptr, X, Y, Z, &param);
  // Only the inside is compared: 8 rows and columns are left out at each side, 4 planes at the
  // start and 8 at the end.
  for (int z = 4; z <= 23; ++z)
    for (int x = 8; x <= 39; ++x)
      for (int y = 8; y <= 39; ++y) {
        const Fvector3d want = linear(x, y, z);
        ASSERT_NEAR(field.v[z][x][y].x, want.x, 1e-4f) << z << " " << x << " " << y;
        ASSERT_NEAR(field.v[z][x][y].y, want.y, 1e-4f);
        ASSERT_NEAR(field.v[z][x][y].z, want.z, 1e-4f);
      }
}

TEST_F(aux_smooth, WarpedResultDumps) {
  testproc::ScratchWorkingDir dir;
  // The dumps go below OutputDir, so the directory is made first.
  ASSERT_EQ(mkdir("out", 0755), 0);
  const int X = 4, Y = 5, Z = 3;
  Attributes attributes(X, Y, Z);
  // The largest value is 10.7 * 3 + 4 + 40 = 76.1, which fits a byte; the fractions show that the
  // dump truncates.
  FillVolume(attributes, [](int x, int y, int z) { return Attribute(0, 10.7f * x + y + 20 * z); });
  Field zero(X, Y, Z);
  // The trailing slash is why the expected paths have two: the member adds its own separator. The
  // numbers 1 and 2 of the call become the suffix "sample1.2".
  param.OutputDir = "out/";
  param.DeformationField_File = "result.img";
  param.Level = 1;
  // Three iterations at level 2 make iteration 2 the last one, which the second call needs once
  // Level is 2.
  param.iter_S[2] = 3;
  engine->SaveCurrentWarpingResultOnSegmentedObj(attributes.v, zero.v, X, Y, Z, 1, 2, &param);
  const std::vector<unsigned char> bytes = testproc::read_file("out//Res.img.sample1.2");
  ASSERT_EQ(bytes.size(), std::size_t(X) * Y * Z);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        EXPECT_EQ(bytes[(z * X + x) * Y + y], static_cast<int>(10.7f * x + y + 20 * z));
  // This has to be checked before the second call, which creates the file.
  EXPECT_FALSE(testproc::exists("result.img"));
  // The last iteration of the finest level also writes the field's name.
  param.Level = 2;
  engine->SaveCurrentWarpingResultOnSegmentedObj(attributes.v, zero.v, X, Y, Z, 1, 2, &param);
  EXPECT_EQ(testproc::read_file("result.img"), bytes);

  // Trilinear with floor cells: half a row down is the mean of two rows; a
  // position in (-1, 0) lies outside.
  mvcd::Volume<unsigned char> volume(X, Y, Z);
  // The rows hold 10, 50, 90 and 130.
  FillVolume(volume, [](int x, int, int) { return static_cast<unsigned char>(40 * x + 10); });
  Field half(X, Y, Z);
  FillVolume(half, [](int x, int, int) { return Fvector3d{x == 0 ? -0.5f : 0.5f, 0, 0}; });
  engine->SaveCurrentWarpingResultOnOriginalObjImg(volume.v, half.v, X, Y, Z, 3, 4, &param);
  const std::vector<unsigned char> warped =
      testproc::read_file("out//Warped.OriginalImg.sample3.4");
  ASSERT_EQ(warped.size(), std::size_t(X) * Y * Z);
  EXPECT_EQ(warped[(1 * X + 0) * Y + 2], 0);
  // Row 1 reads at 1.5, giving (50 + 90) / 2 = 70; row 2 reads at 2.5, giving (90 + 130) / 2 =
  // 110. Row 0 reads at -0.5 and gets 0, not the value of the nearest row.
  EXPECT_EQ(warped[(1 * X + 1) * Y + 2], 70);
  EXPECT_EQ(warped[(1 * X + 2) * Y + 3], 110);
}

TEST_F(aux_smooth, RecordAndForceDumps) {
  engine->SMR_THR = 0.8f;
  engine->ratio_iteration = 0.5f;
  param.Level = 1;
  param.BigVN = true;
  param.YoungBrain = true;
  Structure_Definition_of_SubVolumnParm record;
  engine->FillSubVolumnParm(8, 64, 48, 40, &param, &record);
  testing::internal::CaptureStdout();
  engine->PrintSubVolumnParm(&record);
  const std::string out = testing::internal::GetCapturedStdout();
  // The golden text is read before the working directory changes below, so a relative GOLDEN_DIR
  // would still resolve. If the file cannot be opened, `expected` stays empty and the comparison
  // fails for any printed text.
  std::ifstream golden(GOLDEN_DIR "/subvolumnparm_range8.txt");
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(out, expected.str());

  testproc::ScratchWorkingDir dir;
  // A null list is valid with a count of 0, and no text results.
  engine->DumpObjectForce(nullptr, 0);
  EXPECT_TRUE(testproc::read_file("objforce_tarvex.txt").empty());
  // Six decimals are printed, so 1e-7 appears as 0.000000.
  const Fvector3d forces[2] = {{1, 2, 3}, {-0.5f, 0, 1e-7f}};
  engine->DumpObjectForce(forces, 2);
  const std::vector<unsigned char> text = testproc::read_file("objforce_tarvex.txt");
  EXPECT_EQ(std::string(text.begin(), text.end()),
            "0: (1.000000 2.000000 3.000000)\n1: (-0.500000 0.000000 0.000000)\n");
}

}  // namespace
