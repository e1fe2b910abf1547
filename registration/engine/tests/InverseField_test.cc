/*
 * Checks the inversion of a displacement field by splatting: samples are carried to their
 * displaced positions, where they spread their displacement and weight over the neighbouring
 * voxels, and the weighted mean, negated, is the inverse. The first tests run the whole inversion
 * through Invert, which also catches the line it prints. Later ones take its two halves
 * separately, interpolation at a sub-voxel position and the splat into padded volumes. The last
 * tests compare the engine's member functions with these free functions.
 */
#include "InverseField.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "FieldTestSupport.h"
#include "QX_ALG_Registration.h"

namespace {

using fieldtest::Field;
using fieldtest::MakeField;
using fieldtest::SameBits;
using fieldtest::ZeroField;

// Runs the inversion on a grid shaped like F and returns the result, handing over the printed line
// if asked. It captures stdout itself, and googletest allows one such capture at a time, so it
// must not be called while another is open.
std::unique_ptr<Field> Invert(const Field& F, int S, std::string* printed = nullptr) {
  auto I = MakeField(F.rows, F.columns, F.planes, [](int, int, int) {
    return Fvector3d{99, 99, 99};  // every voxel must be written
  });
  testing::internal::CaptureStdout();
  InvertFieldBySplatting(F.v, I->v, S, F.rows, F.columns, F.planes);
  const std::string out = testing::internal::GetCapturedStdout();
  if (printed) *printed = out;
  return I;
}

TEST(inverse_field, PrintsIntervalAndSampleParameter) {
  auto F = ZeroField(3, 3, 3);
  std::string printed;
  Invert(*F, 2, &printed);
  // The interval is the spacing of sub-samples along an axis, 1 / (2 * S + 1): 1/5 for S = 2 and 1
  // for S = 0.
  EXPECT_EQ(printed, "interval=0.200000 SampleNum=2\n");
  Invert(*F, 0, &printed);
  EXPECT_EQ(printed, "interval=1.000000 SampleNum=0\n");
}

TEST(inverse_field, ZeroFieldGivesZero) {
  for (int S : {0, 1, 2}) {
    auto I = Invert(*ZeroField(6, 5, 4), S);
    for (int p = 0; p < 4; ++p)
      for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 5; ++c) {
          EXPECT_EQ(I->v[p][r][c].x, 0.0f);
          EXPECT_EQ(I->v[p][r][c].y, 0.0f);
          EXPECT_EQ(I->v[p][r][c].z, 0.0f);
        }
  }
}

TEST(inverse_field, SubSamplingZeroSamplesEachVoxelOnceAtTheVoxel) {
  // Only voxel q moves, by half a column: its one sample splits in halves
  // between q and the next column, which also holds the weight 1 of its own
  // zero sample.
  auto F = ZeroField(4, 5, 3);
  F->v[1][2][2] = {0, 0.5f, 0};
  auto I = Invert(*F, 0);
  // Column 2 receives just the half weight: (0.5 * 0.5) / 0.5 = 0.5, then negated. Dividing by the
  // weight restores the full displacement.
  EXPECT_FLOAT_EQ(I->v[1][2][2].y, -0.5f);
  // Column 3 holds 0.5 * 0.5 from the moved sample and 0 from its own, over a total weight of 1.5.
  EXPECT_FLOAT_EQ(I->v[1][2][3].y, -0.25f / 1.5f);
  EXPECT_EQ(I->v[1][2][1].y, 0.0f);
  EXPECT_EQ(I->v[1][1][2].y, 0.0f);
}

TEST(inverse_field, UniformTranslationIsNegatedWhereSamplesArrive) {
  const int n = 16;
  auto F = MakeField(n, n, n, [](int, int, int) { return Fvector3d{2, 0, 0}; });
  // Row 1 gets weight only from samples that land below row 2, so from sub-samples on the low side
  // of the centre of row 0. Without those it would stay zero like row 0.
  auto I = Invert(*F, 2);
  for (int p = 0; p < n; ++p)
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        const Fvector3d q = I->v[p][r][c];
        // Row 0 lies where the volume moved away from: no sample reaches it.
        EXPECT_NEAR(q.x, r == 0 ? 0.0f : -2.0f, 1e-5) << p << " " << r << " " << c;
        EXPECT_NEAR(q.y, 0.0f, 1e-6);
        EXPECT_NEAR(q.z, 0.0f, 1e-6);
      }
}

TEST(inverse_field, SingleVoxelFieldUsesItsOwnDisplacement) {
  // Every sub-sample of a 1 x 1 x 1 field has its floor on the last index of
  // all three axes; each takes the voxel's displacement.
  auto F = MakeField(1, 1, 1, [](int, int, int) { return Fvector3d{0.2f, 0, 0}; });
  auto I = Invert(*F, 2);
  // Averaging equal displacements gives the same displacement whatever weight reaches the voxel,
  // hence -0.2; the remaining weight falls outside the grid.
  EXPECT_NEAR(I->v[0][0][0].x, -0.2f, 1e-6);
  EXPECT_EQ(I->v[0][0][0].y, 0.0f);
  EXPECT_EQ(I->v[0][0][0].z, 0.0f);
}

TEST(inverse_field, FarEdgeSubSamplesTakeTheVoxelAtTheirFloors) {
  // A field that differs only in the far corner voxel: sub-samples whose
  // floors are the last index on two or three axes read that voxel.
  const int n = 3;
  auto F = ZeroField(n, n, n);
  F->v[n - 1][n - 1][n - 1] = {0.1f, 0.1f, 0.1f};
  auto I = Invert(*F, 2);
  // The bound is loose because sub-samples between the corner and its zero neighbours interpolate
  // to less than 0.1 and pull the mean down.
  EXPECT_LT(I->v[n - 1][n - 1][n - 1].x, -0.01f);
  EXPECT_TRUE(fieldtest::AllFinite(*I));
}

// Float sums depend on the order of addition, so bitwise equality between 1 and 16 threads
// requires an accumulation order that does not vary with the thread count. Sixteen threads are
// also more than the planes of any size here.
TEST(inverse_field, TinyAndFlatGridsAndThreads) {
  struct Size {
    int X, Y, Z;
  };
  for (const Size& s : {Size{1, 1, 1}, Size{2, 2, 2}, Size{16, 16, 1}, Size{9, 7, 5}}) {
    auto F = MakeField(s.X, s.Y, s.Z, [](int r, int c, int p) {
      return Fvector3d{0.7f * std::sin(r + 2.0f * c), 0.6f * std::cos(c - p + 0.5f),
                       0.4f * std::sin(p + r + 0.25f)};
    });
    std::unique_ptr<Field> one, many;
    fieldtest::WithThreads(1, [&] { one = Invert(*F, 2); });
    fieldtest::WithThreads(16, [&] { many = Invert(*F, 2); });
    EXPECT_TRUE(SameBits(*one, *many));
    EXPECT_TRUE(fieldtest::AllFinite(*one));
  }
}

// ---------------------------------------------------------------------------
// The two halves

TEST(inverse_field, InterpolationRules) {
  const int X = 4, Y = 3, Z = 3;
  // Each component encodes its own axis with factor 1, 10 or 100, so the output shows the position
  // that was read: (1.25, 0.5, 1.75) gives (1.25, 5, 175).
  auto F = MakeField(X, Y, Z, [](int r, int c, int p) {
    return Fvector3d{float(r), float(10 * c), float(100 * p)};
  });
  struct Case {
    float x, y, z;
    bool written;
    Fvector3d expected;
  };
  // The last indices are row 3, column 2 and plane 2. With one floor on its last index the voxel
  // at the floors is taken whole: in the second case column 1.5 gives 10, not the interpolated 15.
  const Case cases[] = {
      {1.25f, 0.5f, 1.75f, true, {1.25f, 5, 175}},       // all floors inside
      {3.0f, 1.5f, 0.25f, true, {3, 10, 0}},             // row floor last: the voxel
      {2.5f, 2.0f, 1.0f, true, {2, 20, 100}},            // column floor last
      {3.0f, 2.0f, 1.0f, false, {}},                     // two floors last
      {3.5f, 2.5f, 2.5f, false, {}},                     // three floors last
      {4.2f, 1.0f, 1.0f, false, {}},                     // beyond the grid
      {-1.5f, 1.0f, 1.0f, false, {}},                    // before the grid
  };
  for (const Case& k : cases) {
    // A marker value, so that a refused position can be seen to leave the output untouched.
    Fvector3d out = {-5, -5, -5};
    EXPECT_EQ(InterpolateDisplacement(&out, k.x, k.y, k.z, F->v, X, Y, Z), k.written)
        << k.x << " " << k.y << " " << k.z;
    const Fvector3d expected = k.written ? k.expected : Fvector3d{-5, -5, -5};
    EXPECT_FLOAT_EQ(out.x, expected.x);
    EXPECT_FLOAT_EQ(out.y, expected.y);
    EXPECT_FLOAT_EQ(out.z, expected.z);
  }
  // Negative positions above -1 truncate to floor 0 and extrapolate.
  Fvector3d out;
  // The fraction stays negative: 1.4 times row 0 plus -0.4 times row 1 gives -0.4.
  ASSERT_TRUE(InterpolateDisplacement(&out, -0.4f, 0, 0, F->v, X, Y, Z));
  EXPECT_FLOAT_EQ(out.x, -0.4f);
}

TEST(inverse_field, SplatsReachTwoVoxelsBeyondTheGrid) {
  const int X = 4, Y = 3, Z = 3;
  // Two extra voxels on both sides of an axis, so grid index i is stored at i + 2.
  mvcd::Volume<float> W(X + 4, Y + 4, Z + 4);
  mvcd::Volume<Fvector3d> D(X + 4, Y + 4, Z + 4);
  auto total = [&] {
    double sum = 0;
    for (int p = 0; p < Z + 4; ++p)
      for (int r = 0; r < X + 4; ++r)
        for (int c = 0; c < Y + 4; ++c) sum += W.v[p][r][c];
    return sum;
  };
  const Fvector3d u = {1, -2, 0.5f};
  SplatDisplacement(u, -1.5f, 0, 0, D.v, W.v, X, Y, Z);
  // Row -1.5 is stored at 0.5, so its weight splits evenly between padded rows 0 and 1.
  EXPECT_FLOAT_EQ(W.v[2][0][2], 0.5f);
  EXPECT_FLOAT_EQ(W.v[2][1][2], 0.5f);
  // The accumulator holds the weighted displacement with its sign unchanged, 0.5 * -2; division
  // and negation come later in the inversion.
  EXPECT_FLOAT_EQ(D.v[2][1][2].y, -1.0f);
  SplatDisplacement(u, X + 0.5f, Y - 1.0f, Z - 1.0f, D.v, W.v, X, Y, Z);
  // Row X + 0.5 is stored at X + 2.5 and fills the last two padded rows, the far limit of the
  // volume.
  EXPECT_FLOAT_EQ(W.v[Z + 1][X + 2][Y + 1], 0.5f);
  EXPECT_FLOAT_EQ(W.v[Z + 1][X + 3][Y + 1], 0.5f);
  EXPECT_NEAR(total(), 2.0, 1e-6);
  // Base corners outside [0, size + 2] are dropped.
  for (float x : {-3.0f, -3.5f, X + 1.0f, X + 7.0f, 1e30f, -1e30f, std::nanf("")})
    SplatDisplacement(u, x, 1, 1, D.v, W.v, X, Y, Z);
  // Column Y + 1 has its base at padded column Y + 3. That column exists, but its upper neighbour
  // would not, so the splat is dropped.
  SplatDisplacement(u, 1, Y + 1.0f, 1, D.v, W.v, X, Y, Z);
  SplatDisplacement(u, 1, 1, -3.0f, D.v, W.v, X, Y, Z);
  // The total is still that of the two accepted splats, one unit of weight each.
  EXPECT_NEAR(total(), 2.0, 1e-6);
}

// ---------------------------------------------------------------------------
// The engine's members

TEST(inverse_field, EngineMemberIgnoresTheByteVolume) {
  const auto engine = std::make_unique<QX_ALG_Registration>(2);
  const int X = 7, Y = 6, Z = 5;
  auto F = MakeField(X, Y, Z, [](int r, int c, int p) {
    return Fvector3d{0.8f * std::sin(0.5f * r + c), 0.5f * std::cos(0.3f * c + p), 0.3f};
  });
  // Computed before the loop opens its own capture, since Invert captures stdout as well.
  auto expected = Invert(*F, 2);
  mvcd::Volume<unsigned char> bytes(X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) bytes.v[p][r][c] = static_cast<unsigned char>(r * 31 + c + p);
  // A null mask and a varied one must both give the free function's result bit for bit, along with
  // the same printed line.
  for (unsigned char*** mask : {static_cast<unsigned char***>(nullptr), bytes.v}) {
    auto I = ZeroField(X, Y, Z);
    testing::internal::CaptureStdout();
    engine->EstimateInverseDeformationField(F->v, I->v, 2, mask, X, Y, Z);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "interval=0.200000 SampleNum=2\n");
    EXPECT_TRUE(SameBits(*I, *expected));
  }
}

TEST(inverse_field, EngineMembersForTheTwoHalves) {
  const auto engine = std::make_unique<QX_ALG_Registration>(2);
  const int X = 3, Y = 3, Z = 3;
  auto F = MakeField(X, Y, Z, [](int r, int c, int p) {
    return Fvector3d{float(r), float(c), float(p)};
  });
  Fvector3d out = {-5, -5, -5};
  // The member passes on no success flag here, so the unchanged marker is what shows the refusal.
  engine->InterpolatedDisplacement(&out, 2, 2, 1, F->v, X, Y, Z);  // two floors last
  EXPECT_EQ(out.x, -5.0f);
  engine->InterpolatedDisplacement(&out, 0.5f, 1.25f, 1, F->v, X, Y, Z);
  EXPECT_FLOAT_EQ(out.x, 0.5f);
  EXPECT_FLOAT_EQ(out.y, 1.25f);
  mvcd::Volume<float> W(X + 4, Y + 4, Z + 4);
  mvcd::Volume<Fvector3d> D(X + 4, Y + 4, Z + 4);
  // One call splats one displacement. On a grid point the whole weight goes to a single voxel, so
  // the z component arrives as 3, neither scaled nor negated.
  engine->IterativelyEstimateInverseDeformationField({1, 2, 3}, 0, 0, 0, D.v, W.v, X, Y, Z);
  EXPECT_EQ(W.v[2][2][2], 1.0f);
  EXPECT_EQ(D.v[2][2][2].z, 3.0f);
}

}  // namespace
