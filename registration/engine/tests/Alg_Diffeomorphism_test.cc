/*
 * Checks arithmetic on 3-D displacement fields: composition, warping, sampling, Jacobian
 * determinants, exponentials by scaling and squaring, Lie brackets and BCH sums. The cases call
 * both the Alg_Diffeomorphism members and free functions such as ComposeFields and
 * ExponentiateField. Fields are built from formulas, so expected results come from closed forms,
 * from a plain reimplementation, or from a second route that must agree with the first. Sizes are
 * passed as rows, columns, planes, but voxels are indexed v[plane][row][column], and x, y, z
 * displace along rows, columns and planes. The older exponential writes a file into the current
 * directory, so its cases share a fixture that changes directory.
 */
#include "Alg_Diffeomorphism.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "FieldTestSupport.h"
#include "TestProcess.h"

namespace {

using fieldtest::CopyOf;
using fieldtest::Field;
using fieldtest::MakeField;
using fieldtest::SameBits;
using fieldtest::ZeroField;

// A field without symmetries, so aliasing mistakes show.
std::unique_ptr<Field> Irregular(int rows, int columns, int planes, float scale = 1.0f) {
  // The sines and cosines keep each component within +-scale voxels, so scale also bounds how far
  // a sample position moves along an axis. Voxel (0, 0, 0) holds (0, scale, 0).
  return MakeField(rows, columns, planes, [&](int r, int c, int p) {
    return Fvector3d{scale * std::sin(0.7f * r + 0.3f * c + 0.2f * p),
                     scale * std::cos(0.4f * r - 0.5f * c + 0.9f * p),
                     scale * std::sin(0.2f * r + 0.8f * c - 0.6f * p)};
  });
}

// One voxel of the given length along x, zero elsewhere.
std::unique_ptr<Field> Spike(float length) {
  // The vector sits at plane 1, row 2, column 1, which has neighbours on both sides along each
  // axis. The largest squared length of the field is therefore length * length.
  auto f = ZeroField(5, 4, 3);
  f->v[1][2][1] = {length, 0, 0};
  return f;
}

// Unary minus turns a zero component into -0.0, which matters when the result is compared by bits.
std::unique_ptr<Field> Negated(const Field& f) {
  return MakeField(f.rows, f.columns, f.planes, [&](int r, int c, int p) {
    const Fvector3d q = f.v[p][r][c];
    return Fvector3d{-q.x, -q.y, -q.z};
  });
}

// ---------------------------------------------------------------------------
// Composition, warping, sampling

TEST(fieldalg_compose, ZeroOperandsGiveTheOther) {
  auto A = Irregular(6, 5, 4), zero = ZeroField(6, 5, 4), C = ZeroField(6, 5, 4);
  ComposeFields(A->v, zero->v, C->v, 6, 5, 4);
  EXPECT_TRUE(SameBits(*C, *A));
  ComposeFields(zero->v, A->v, C->v, 6, 5, 4);
  EXPECT_TRUE(SameBits(*C, *A));
}

// Composing or warping in place must give the same field as writing to a separate one. An operand
// overwritten voxel by voxel would feed already changed values to later samples.
TEST(fieldalg_compose, OutputMayBeEitherOperand) {
  const int X = 6, Y = 5, Z = 4;
  auto A = Irregular(X, Y, Z), B = Irregular(X, Y, Z, 0.6f);
  Alg_Diffeomorphism d(-1000);
  for (bool warp : {false, true}) {
    auto separate = ZeroField(X, Y, Z);
    auto run = [&](Fvector3d*** a, Fvector3d*** b, Fvector3d*** c) {
      if (warp)
        d.WarpDeformationField(a, b, c, X, Y, Z);
      else
        d.C_Equals_A_Composite_B(a, b, c, X, Y, Z);
    };
    run(A->v, B->v, separate->v);
    auto asA = CopyOf(*A), asB = CopyOf(*B);
    // The copies absorb the overwriting, so A and B are still intact for the second in-place call.
    run(asA->v, B->v, asA->v);
    run(A->v, asB->v, asB->v);
    EXPECT_TRUE(SameBits(*asA, *separate)) << "warp " << warp;
    EXPECT_TRUE(SameBits(*asB, *separate)) << "warp " << warp;
  }
}

// Fixes the order of the operands: C(x) = A(x + B(x)) + B(x), so B is applied first and A is
// sampled at the displaced position.
TEST(fieldalg_compose, CompositionIsTheWarpPlusTheInnerField) {
  const int X = 6, Y = 5, Z = 4;
  auto A = Irregular(X, Y, Z), B = Irregular(X, Y, Z, 0.6f);
  auto composed = ZeroField(X, Y, Z), warped = ZeroField(X, Y, Z);
  ComposeFields(A->v, B->v, composed->v, X, Y, Z);
  WarpFieldByField(A->v, B->v, warped->v, X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) {
        const Fvector3d w = warped->v[p][r][c], b = B->v[p][r][c];
        // The sum is one float addition per component. Since memcmp compares bits, a composition
        // that carried extra precision or added in another order could fail here.
        const Fvector3d expected = {w.x + b.x, w.y + b.y, w.z + b.z};
        EXPECT_EQ(std::memcmp(&composed->v[p][r][c], &expected, sizeof expected), 0);
      }
}

// The field equals its own row index, so a sample should return the row position it was asked for.
// At row 6.5 of 7 rows the value is 6 + 0.5 = 6.5, where clamping to the last row would give 6.
// Likewise row -1.25 gives -1.25 and not 0.
TEST(fieldalg_sample, ExtrapolatesLinearlyBeyondTheLastRow) {
  const int X = 7, Y = 3, Z = 2;
  auto u = MakeField(X, Y, Z, [](int r, int, int) { return Fvector3d{float(r), 0, 0}; });
  Alg_Diffeomorphism d;
  const Fvector3d beyond = d.InterpolatedDeformationField(X - 0.5f, 1, 0, u->v, X, Y, Z);
  EXPECT_FLOAT_EQ(beyond.x, (X - 1) + 0.5f);
  const Fvector3d before = SampleField(u->v, -1.25f, 1, 1, X, Y, Z);
  EXPECT_FLOAT_EQ(before.x, -1.25f);
  const Fvector3d inside = SampleField(u->v, 2.25f, 0.5f, 0.5f, X, Y, Z);
  EXPECT_FLOAT_EQ(inside.x, 2.25f);
}

TEST(fieldalg_sample, SingleVoxelAxesReadOnlyTheirVoxel) {
  // 16 x 16 x 1: the plane axis has one voxel, any plane position reads it.
  auto u = MakeField(16, 16, 1, [](int r, int c, int) { return Fvector3d{float(r), float(c), 2}; });
  // The positions lie before, on, just past and far beyond the single plane. Interpolating or
  // extrapolating along this axis would need a second plane that does not exist, while rows and
  // columns still interpolate to 3.5 and 4.25.
  for (float plane : {-3.0f, 0.0f, 0.4f, 1.0f, 7.5f}) {
    const Fvector3d q = SampleField(u->v, 3.5f, 4.25f, plane, 16, 16, 1);
    EXPECT_FLOAT_EQ(q.x, 3.5f);
    EXPECT_FLOAT_EQ(q.y, 4.25f);
    EXPECT_FLOAT_EQ(q.z, 2.0f);
  }
  // With one voxel on each axis the sampler has no slope to extrapolate, so even row 5.5 returns
  // the stored vector.
  auto one = MakeField(1, 1, 1, [](int, int, int) { return Fvector3d{0.2f, -1, 3}; });
  const Fvector3d q = SampleField(one->v, 5.5f, -2, 0.3f, 1, 1, 1);
  EXPECT_FLOAT_EQ(q.x, 0.2f);
  EXPECT_FLOAT_EQ(q.y, -1.0f);
  EXPECT_FLOAT_EQ(q.z, 3.0f);
}

// A constant field sampled anywhere gives k, so composing it with itself gives k + k. Its z of
// 0.75 moves the samples off the only plane, which exercises the single-voxel axis inside a
// composition.
TEST(fieldalg_compose, ConstantFieldOnAFlatGridDoubles) {
  const Fvector3d k = {0.5f, -0.25f, 0.75f};
  auto u = MakeField(16, 16, 1, [&](int, int, int) { return k; });
  auto C = ZeroField(16, 16, 1);
  ComposeFields(u->v, u->v, C->v, 16, 16, 1);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      EXPECT_FLOAT_EQ(C->v[0][r][c].x, 2 * k.x);
      EXPECT_FLOAT_EQ(C->v[0][r][c].y, 2 * k.y);
      EXPECT_FLOAT_EQ(C->v[0][r][c].z, 2 * k.z);
    }
  auto E = ZeroField(16, 16, 1);
  Alg_Diffeomorphism(-100).ExponentialDeformationFilter_V2(u->v, E->v, 16, 16, 1, false);
  EXPECT_TRUE(fieldtest::AllFinite(*E));
}

// ---------------------------------------------------------------------------
// Jacobian

TEST(fieldalg_jacobian, ZeroFieldHasUnitDeterminantAndLeavesTheLastLayersAlone) {
  // The volume is filled with -7 first, so a voxel that ComputeJacobi skips can be told from one
  // it sets. Zero displacement is the identity map, with determinant 1. The last plane, row and
  // column keep -7, which fits differences taken toward the next voxel.
  const int X = 4, Y = 5, Z = 3;
  auto zero = ZeroField(X, Y, Z);
  mvcd::Volume<float> J(X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) J.v[p][r][c] = -7;
  Alg_Diffeomorphism().ComputeJacobi(zero->v, J.v, X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) {
        const bool last = p == Z - 1 || r == X - 1 || c == Y - 1;
        EXPECT_EQ(J.v[p][r][c], last ? -7.0f : 1.0f) << p << " " << r << " " << c;
      }
}

// The displacement grows by 0.5 per row, so the map stretches rows by 1 + 0.5 and leaves the other
// axes alone: the determinant is 1.5 * 1 * 1.
TEST(fieldalg_jacobian, StretchAlongRows) {
  const int X = 4, Y = 3, Z = 3;
  auto u = MakeField(X, Y, Z, [](int r, int, int) { return Fvector3d{0.5f * r, 0, 0}; });
  mvcd::Volume<float> J(X, Y, Z);
  FieldJacobian(u->v, J.v, X, Y, Z);
  for (int p = 0; p < Z - 1; ++p)
    for (int r = 0; r < X - 1; ++r)
      for (int c = 0; c < Y - 1; ++c) EXPECT_FLOAT_EQ(J.v[p][r][c], 1.5f);
  // The last plane is not written, so this 0 is the value the new volume started with. Code that
  // reads determinants there relies on that initial content.
  EXPECT_EQ(J.v[Z - 1][0][0], 0.0f);
}

// ---------------------------------------------------------------------------
// Exponential

TEST(fieldalg_exponential, SquaringCountFollowsTheLargestLength) {
  struct Case {
    float length;
    int squarings;
  };
  // Each squaring count halves the field that many times, which brings these lengths below a
  // quarter voxel: 1 / 2^3 = 0.125, 10 / 2^6 = 0.156 and 40 / 2^8 = 0.156. A zero field is a case
  // of its own: it takes 8 squarings, although short nonzero vectors take none.
  for (const Case& k : {Case{1, 3}, Case{10, 6}, Case{40, 8}, Case{0, 8}}) {
    auto v = Spike(k.length);
    const double m = MaxSquaredFlow(v->v, 5, 4, 3, FlowMaximum::kParallelSinglePrecision);
    EXPECT_EQ(SquaringCount(m, kEngineExponential), k.squarings) << k.length;
    auto out = ZeroField(5, 4, 3);
    // The count returned by the full computation must match the one derived separately from the
    // maximum, so the two cannot drift apart.
    EXPECT_EQ(ExponentiateField(v->v, out->v, 5, 4, 3, false, -100, kEngineExponential),
              k.squarings)
        << k.length;
  }
}

TEST(fieldalg_exponential, ZeroVelocityGivesZero) {
  // The output starts with nonzero values, so a voxel the exponential failed to write would show.
  auto v = ZeroField(5, 4, 3), out = Irregular(5, 4, 3);
  EXPECT_EQ(ExponentiateField(v->v, out->v, 5, 4, 3, false, -100, kEngineExponential), 8);
  EXPECT_TRUE(SameBits(*out, *ZeroField(5, 4, 3)));
}

// With no squarings the scale is 2^0 = 1, so the velocity itself is the result, or its negation
// for the inverse. The bitwise comparison would catch a needless interpolation step.
TEST(fieldalg_exponential, LengthsBelowAQuarterVoxelAreReturnedUnscaled) {
  for (float length : {0.2f, 0.1f, 0.01f}) {
    auto v = MakeField(5, 4, 3, [&](int r, int c, int p) {
      return Fvector3d{length * std::sin(float(r + c)), 0.5f * length * std::cos(float(p)), 0};
    });
    // Gives the field one vector of exactly the nominal length. Elsewhere the length is at most
    // sqrt(1 + 0.25) * length, which for 0.2 is about 0.224 and so stays under the quarter voxel
    // limit.
    v->v[0][0][0] = {length, 0, 0};
    auto out = ZeroField(5, 4, 3);
    Alg_Diffeomorphism d(-100);
    d.ExponentialDeformationFilter_V2(v->v, out->v, 5, 4, 3, false);
    EXPECT_TRUE(SameBits(*out, *v)) << length;
    d.ExponentialDeformationFilter_V2(v->v, out->v, 5, 4, 3, true);
    EXPECT_TRUE(SameBits(*out, *Negated(*v))) << length;
  }
}

TEST(fieldalg_exponential, BackwardIsTheForwardExponentialOfTheNegatedVelocity) {
  const int X = 12, Y = 10, Z = 8;
  auto v = fieldtest::SmoothVelocity(X, Y, Z, 3, 2.5f);
  auto backward = ZeroField(X, Y, Z), forward = ZeroField(X, Y, Z);
  Alg_Diffeomorphism d(-100);
  d.ExponentialDeformationFilter_V2(v->v, backward->v, X, Y, Z, true);
  // The temporary returned by Negated lives until the end of the full expression, so its ->v stays
  // valid for the call. Going through DoMethod here also ties its result to that of
  // ExponentialDeformationFilter_V2.
  d.DoMethod(Negated(*v)->v, forward->v, X, Y, Z, false);
  EXPECT_TRUE(SameBits(*backward, *forward));
}

// Scaling by 2^-N and then doubling N times is exact in binary floating point, so 1.5 comes back
// as 1.5 without rounding. Interpolating between equal values must not round either, or the
// bitwise comparison fails.
TEST(fieldalg_exponential, ConstantVelocityIsItsOwnExponential) {
  const Fvector3d k = {1.5f, -0.75f, 2.25f};
  auto v = MakeField(6, 5, 4, [&](int, int, int) { return k; });
  auto out = ZeroField(6, 5, 4);
  Alg_Diffeomorphism(-100).ExponentialDeformationFilter_V2(v->v, out->v, 6, 5, 4, false);
  EXPECT_TRUE(SameBits(*out, *v));
}

TEST(fieldalg_exponential, SmoothVelocityGivesAnInvertibleMap) {
  // The margin leaves out 4 voxels at each face. Samples near a face may be extrapolated, and the
  // last layers have no computed determinant, so they would fail the check for a positive one.
  const int n = 32, margin = 4;
  auto v = fieldtest::SmoothVelocity(n, n, n, 5, 3);
  auto forward = ZeroField(n, n, n), backward = ZeroField(n, n, n), both = ZeroField(n, n, n);
  Alg_Diffeomorphism d(-100);
  d.ExponentialDeformationFilter_V2(v->v, forward->v, n, n, n, false);
  d.ExponentialDeformationFilter_V2(v->v, backward->v, n, n, n, true);
  // Forward and backward maps should cancel, so what remains in both is the error of the
  // approximation. It is judged by its mean length over the 24 * 24 * 24 inner voxels, in voxels.
  d.C_Equals_A_Composite_B(forward->v, backward->v, both->v, n, n, n);
  mvcd::Volume<float> J(n, n, n);
  d.ComputeJacobi(forward->v, J.v, n, n, n);
  double sum = 0;
  int count = 0;
  for (int p = margin; p < n - margin; ++p)
    for (int r = margin; r < n - margin; ++r)
      for (int c = margin; c < n - margin; ++c) {
        sum += Fvector3dmag(both->v[p][r][c]);
        ++count;
        EXPECT_GT(J.v[p][r][c], 0.0f);
      }
  EXPECT_LT(sum / count, 0.1);
}

// Composes w with itself N times without holding any voxel.
std::unique_ptr<Field> PlainSquarings(const Field& v, int N) {
  // ldexp(1.0, -N) is 2^-N, so N = 3 scales by 0.125.
  const double s = std::ldexp(1.0, -N);
  auto w = MakeField(v.rows, v.columns, v.planes, [&](int r, int c, int p) {
    const Fvector3d q = v.v[p][r][c];
    return Fvector3d{float(q.x * s), float(q.y * s), float(q.z * s)};
  });
  auto t = ZeroField(v.rows, v.columns, v.planes);
  for (int i = 0; i < N; ++i) {
    // Each pass computes w(x) + w(x + w(x)). The warp goes to t first because w is both operands;
    // adding in the same sweep would let later voxels sample values that were already updated.
    WarpFieldByField(w->v, w->v, t->v, v.rows, v.columns, v.planes);
    for (int p = 0; p < v.planes; ++p)
      for (int r = 0; r < v.rows; ++r)
        for (int c = 0; c < v.columns; ++c) {
          Fvector3d& a = w->v[p][r][c];
          const Fvector3d b = t->v[p][r][c];
          a = {a.x + b.x, a.y + b.y, a.z + b.z};
        }
  }
  return w;
}

TEST(fieldalg_exponential, ThresholdAboveEveryDeterminantHoldsTheScaledField) {
  const int n = 12;
  auto v = fieldtest::SmoothVelocity(n, n, n, 4, 3);
  auto out = ZeroField(n, n, n);
  // A voxel is held, meaning it keeps its current value, when its determinant is below the
  // threshold. With a threshold of 2 that applies everywhere, including the last layers, whose
  // determinant counts as 0. The result therefore stays at v / 2^N.
  const int N = ExponentiateField(v->v, out->v, n, n, n, false, 2, kEngineExponential);
  // With N = 0 the scaled field, the plain squarings and v would all be the same, and the
  // comparisons below would tell nothing apart.
  ASSERT_GT(N, 0);
  EXPECT_FALSE(SameBits(*out, *PlainSquarings(*v, N)));
  const double s = std::ldexp(1.0, -N);
  auto scaled = MakeField(n, n, n, [&](int r, int c, int p) {
    const Fvector3d q = v->v[p][r][c];
    return Fvector3d{float(q.x * s), float(q.y * s), float(q.z * s)};
  });
  EXPECT_TRUE(SameBits(*out, *scaled));
}

TEST(fieldalg_exponential, LowThresholdSquaresEveryVoxelNTimes) {
  const int n = 12;
  auto v = fieldtest::SmoothVelocity(n, n, n, 4, 3);
  // Both thresholds lie far below the determinants of this smooth field and below the 0 used on
  // the last layers, so no voxel is held and each squaring applies everywhere.
  for (float threshold : {-100.0f, -1000.0f}) {
    auto out = ZeroField(n, n, n);
    const int N = ExponentiateField(v->v, out->v, n, n, n, false, threshold, kEngineExponential);
    EXPECT_TRUE(SameBits(*out, *PlainSquarings(*v, N))) << threshold;
  }
}

TEST(fieldalg_exponential, ZeroThresholdHoldsFoldingVoxelsExceptOnTheLastLayers) {
  // Rows up to 2 move down by 1000 voxels, the others up: N is capped at 8
  // and the scaled field (+-3.90625) folds at row 2 before the first squaring.
  const int X = 12, Y = 3, Z = 3;
  // After scaling, row 2 holds +3.90625 and row 3 holds -3.90625. The determinant at row 2 is 1 +
  // (-3.90625 - 3.90625) = -6.8125, below the threshold of 0, so the row is held from the start.
  auto v = MakeField(X, Y, Z, [](int r, int, int) {
    return Fvector3d{r <= 2 ? 1000.0f : -1000.0f, 0, 0};
  });
  auto held = ZeroField(X, Y, Z), unheld = ZeroField(X, Y, Z);
  ASSERT_EQ(ExponentiateField(v->v, held->v, X, Y, Z, false, 0, kEngineExponential), 8);
  ExponentiateField(v->v, unheld->v, X, Y, Z, false, -1000, kEngineExponential);
  for (int p = 0; p < Z; ++p)
    for (int c = 0; c < Y; ++c) {
      // Row 2 is not the last of 12 rows, so only the plane and column can put a voxel on a last
      // layer. These voxels go on squaring although their 0 equals the threshold, which shows that
      // holding needs a determinant strictly below it.
      const bool last = p == Z - 1 || c == Y - 1;
      const Fvector3d q = held->v[p][2][c];
      if (last) {
        // Their determinant is never computed and compares as 0.
        EXPECT_EQ(std::memcmp(&q, &unheld->v[p][2][c], sizeof q), 0);
      } else {
        EXPECT_EQ(q.x, 1000.0f / 256);
        EXPECT_NE(unheld->v[p][2][c].x, 1000.0f / 256);
      }
    }
}

// No squared length can be -1, so callers can tell a grid without voxels from a zero field, whose
// maximum is 0. A grid counts as empty as soon as one size is zero, and both ways of finding the
// maximum agree.
TEST(fieldalg_exponential, EmptyFieldMaximumIsMinusOne) {
  Fvector3d*** none = Fvector3dalloc3d(0, 0, 0);
  Alg_Diffeomorphism d;
  EXPECT_EQ(d.GetMaximuminSquaredFlowField(none, 0, 0, 0), -1.0);
  Fvector3dfree3d(none, 0, 0);
  Fvector3d*** no_columns = Fvector3dalloc3d(3, 0, 2);
  EXPECT_EQ(d.GetMaximuminSquaredFlowField(no_columns, 3, 0, 2), -1.0);
  EXPECT_EQ(MaxSquaredFlow(no_columns, 3, 0, 2, FlowMaximum::kSerialDoublePrecision), -1.0);
  // The release takes planes before rows, the reverse of the allocation, so 3 rows and 2 planes
  // are passed as 2, 3.
  Fvector3dfree3d(no_columns, 2, 3);
}

TEST(fieldalg_exponential, DiffeomorphicDeformationIsTheFieldComposedWithTheExponential) {
  const int X = 8, Y = 7, Z = 6;
  auto D = Irregular(X, Y, Z, 0.5f), v = fieldtest::SmoothVelocity(X, Y, Z, 3, 1.5f);
  auto out = ZeroField(X, Y, Z), E = ZeroField(X, Y, Z);
  auto E2 = ZeroField(X, Y, Z), expected = ZeroField(X, Y, Z);
  Alg_Diffeomorphism d(-100);
  // The call returns two fields: E, the exponential of v, here the inverse one because of the
  // final true, and out, which is D sampled through E plus E. Both must match the same steps done
  // by hand.
  d.GenerateDiffeomorphicDeforamtionField(D->v, v->v, out->v, E->v, X, Y, Z, true);
  d.ExponentialDeformationFilter_V2(v->v, E2->v, X, Y, Z, true);
  d.C_Equals_A_Composite_B(D->v, E2->v, expected->v, X, Y, Z);
  EXPECT_TRUE(SameBits(*E, *E2));
  EXPECT_TRUE(SameBits(*out, *expected));
}

// ---------------------------------------------------------------------------
// The older exponential, run in a scratch directory for its "Jacobi.img".

class fieldalg_older : public testing::Test {
 protected:
  // The working directory belongs to the whole process, so the old one is saved before moving. The
  // ASSERTs stop a test from running, and from writing its file, in the wrong directory.
  void SetUp() override {
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(scratch_.path().c_str()), 0);
  }
  // Runs before the fixture's members are destroyed, so the process has left the scratch directory
  // by the time scratch_ goes away.
  void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

  testproc::TempDir scratch_;
  char previous_[4096] = {};
};

TEST_F(fieldalg_older, AlwaysEightSquaringsAndItsLinesAndJacobian) {
  const int X = 6, Y = 5, Z = 4;
  auto v = ZeroField(X, Y, Z), out = Irregular(X, Y, Z);
  testing::internal::CaptureStdout();
  Alg_Diffeomorphism(-100).ExponentialDeformationFilter(v->v, out->v, X, Y, Z, true);
  // The two messages run together without a line break, and 1/256 = 0.00390625 is printed to six
  // decimals. The text is compared exactly, so changing the spacing breaks this test.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Compute the inverse deformation fieldNumIter = 8  / (0.003906)");
  EXPECT_TRUE(SameBits(*out, *ZeroField(X, Y, Z)));
  // The file holds bare floats with no header: 6 * 5 * 4 = 120 values, 480 bytes. The first voxel
  // has determinant 1 for a zero field, and the last one lies on the layers that are not computed,
  // so it is 0.
  const std::vector<unsigned char> J = testproc::read_file(scratch_ / "Jacobi.img");
  ASSERT_EQ(J.size(), sizeof(float) * X * Y * Z);
  float first = 0, last = 0;
  std::memcpy(&first, J.data(), sizeof first);
  std::memcpy(&last, J.data() + J.size() - sizeof last, sizeof last);
  EXPECT_EQ(first, 1.0f);
  EXPECT_EQ(last, 0.0f);

  // A zero field takes 8 squarings in the older function under both policies, unlike
  // ExponentiateField, which takes 4 with the earlier settings. A length of 1000 separates the
  // policies: one stops at its limit of 8, the other goes on to 13, where 1/8192 prints as
  // 0.000122.
  for (const ExponentialPolicy& policy : {kEngineExponential, kEarlierEngineExponential}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(ExponentiateFieldOlder(v->v, out->v, X, Y, Z, false, 0, policy), 8);
    auto big = Spike(1000);
    EXPECT_EQ(ExponentiateFieldOlder(big->v, ZeroField(5, 4, 3)->v, 5, 4, 3, false, 0, policy),
              policy.max_squarings == 8 ? 8 : 13);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "NumIter = 8  / (0.003906)" +
                  std::string(policy.max_squarings == 8 ? "NumIter = 8  / (0.003906)"
                                                        : "NumIter = 13  / (0.000122)"));
  }
}

TEST_F(fieldalg_older, ResultIsTheLastKeptPowerOfTheScaledField) {
  // The unheld voxels take the (N - 1)-th power, which is exp(v / 2); for a
  // constant velocity that is half the constant.
  const Fvector3d k = {2.0f, -1.0f, 0.5f};
  auto v = MakeField(5, 5, 5, [&](int, int, int) { return k; });
  auto out = ZeroField(5, 5, 5);
  testing::internal::CaptureStdout();
  // For any N, k / 2^N doubled N - 1 times is k / 2. With N = 8 the x component starts at 2 / 256
  // and, after seven doublings, ends at 1.
  Alg_Diffeomorphism(-100).ExponentialDeformationFilter(v->v, out->v, 5, 5, 5, false);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(SameBits(*out, *MakeField(5, 5, 5, [&](int, int, int) {
    return Fvector3d{k.x / 2, k.y / 2, k.z / 2};
  })));
}

TEST_F(fieldalg_older, BackwardIsTheForwardOfTheNegatedVelocity) {
  const int n = 10;
  auto v = fieldtest::SmoothVelocity(n, n, n, 3, 2);
  auto backward = ZeroField(n, n, n), forward = ZeroField(n, n, n);
  // GoogleTest allows one stdout capture at a time, so each capture has to be collected before the
  // next starts, even when its text is not checked.
  testing::internal::CaptureStdout();
  Alg_Diffeomorphism d(0);
  d.ExponentialDeformationFilter(v->v, backward->v, n, n, n, true);
  d.ExponentialDeformationFilter(Negated(*v)->v, forward->v, n, n, n, false);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(SameBits(*backward, *forward));
}

// ---------------------------------------------------------------------------
// The earlier engine's settings

TEST(fieldalg_earlier_engine, ZeroVelocityTakesFourSquaringsAndPrintsThem) {
  auto v = ZeroField(5, 4, 3), out = Irregular(5, 4, 3);
  testing::internal::CaptureStdout();
  // The printed flow is 2 although the field is zero: the maximum is raised to 2 before the count
  // is derived. Four squarings then give the scale 1/16 = 0.0625.
  EXPECT_EQ(ExponentiateField(v->v, out->v, 5, 4, 3, false, 0, kEarlierEngineExponential), 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Max flow = 2.000000  NumIter = 4  / (0.062500)\n");
  EXPECT_TRUE(SameBits(*out, *ZeroField(5, 4, 3)));
}

TEST(fieldalg_earlier_engine, SquaringCountFollowsTheFlow) {
  auto v = Spike(32);  // |v|^2 = 1024
  EXPECT_EQ(MaxSquaredFlow(v->v, 5, 4, 3, FlowMaximum::kSerialDoublePrecision), 1024.0);
  auto out = ZeroField(5, 4, 3);
  testing::internal::CaptureStdout();
  // Nine squarings reduce the length of 32 to 32 / 512 = 0.0625 voxels, and 1/512 is the 0.001953
  // in the printed line.
  EXPECT_EQ(ExponentiateField(v->v, out->v, 5, 4, 3, false, 0, kEarlierEngineExponential), 9);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Max flow = 1024.000000  NumIter = 9  / (0.001953)\n");
  // Small flows still take four squarings (the flow is raised to 2).
  for (float length : {0.01f, 0.5f, 1.0f})
    EXPECT_EQ(SquaringCount(double(length) * length, kEarlierEngineExponential), 4);
  // This flow is a length of 1e7 voxels. At one squaring per doubling of length, counting up from
  // 9 at length 32, it would take about 27, so the 24 pins an upper limit.
  EXPECT_EQ(SquaringCount(1e14, kEarlierEngineExponential), 24);
}

TEST(fieldalg_earlier_engine, BackwardIsTheForwardOfTheNegatedVelocity) {
  const int n = 10;
  auto v = fieldtest::SmoothVelocity(n, n, n, 3, 2.5f);
  auto backward = ZeroField(n, n, n), forward = ZeroField(n, n, n);
  testing::internal::CaptureStdout();
  const int N = ExponentiateField(v->v, backward->v, n, n, n, true, 0, kEarlierEngineExponential);
  const std::string lines = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The rest of the line depends on the generated velocity and is left open. Here the
  // inverse message ends in a line break, unlike in the older function.
  EXPECT_EQ(lines.rfind("Compute the inverse deformation field\nMax flow = ", 0), 0u) << lines;
  testing::internal::CaptureStdout();
  ExponentiateField(Negated(*v)->v, forward->v, n, n, n, false, 0, kEarlierEngineExponential);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(N, 5);
  EXPECT_TRUE(SameBits(*backward, *forward));
}

// ---------------------------------------------------------------------------
// Lie bracket and BCH composition

TEST(fieldalg_bracket, ShearAgainstATranslation) {
  // The bracket is Du * v - Dv * u. Here u is constant, so the first term vanishes, and v.y rises
  // by 0.5 per row, giving -0.5 / vx: -0.5 for a voxel size of 1 and -0.25 for 2. Swapping the
  // operands would flip the sign.
  const int X = 5, Y = 4, Z = 4;
  auto u = MakeField(X, Y, Z, [](int, int, int) { return Fvector3d{1, 0, 0}; });
  auto v = MakeField(X, Y, Z, [](int r, int, int) { return Fvector3d{0, 0.5f * r, 0}; });
  struct Case {
    float vx, expected;
  };
  for (const Case& k : {Case{1, -0.5f}, Case{2, -0.25f}}) {
    // Starting from nonzero values shows that the bracket also writes the outer voxels, where it
    // has no central difference and must store 0.
    auto L = Irregular(X, Y, Z);
    LieBracket(u->v, v->v, L->v, X, Y, Z, k.vx, 1, 1.5f);
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r)
        for (int c = 0; c < Y; ++c) {
          const bool outer = p == 0 || r == 0 || c == 0 || p == Z - 1 || r == X - 1 || c == Y - 1;
          const Fvector3d l = L->v[p][r][c];
          EXPECT_EQ(l.x, 0.0f);
          EXPECT_EQ(l.y, outer ? 0.0f : k.expected);
          EXPECT_EQ(l.z, 0.0f);
        }
  }
}

TEST(fieldalg_bracket, ConstantFieldsAndSmallGridsGiveZero) {
  auto u = MakeField(5, 5, 5, [](int, int, int) { return Fvector3d{1, -2, 3}; });
  auto v = MakeField(5, 5, 5, [](int, int, int) { return Fvector3d{0.5f, 4, -1}; });
  auto L = Irregular(5, 5, 5);
  Alg_Diffeomorphism().CalculateLieBracket(u->v, v->v, L->v, 5, 5, 5, 1, 1, 1);
  EXPECT_TRUE(SameBits(*L, *ZeroField(5, 5, 5)));
  struct Size {
    int X, Y, Z;
  };
  // Each size has an axis with fewer than three voxels, so no voxel has neighbours on both sides.
  // Everything counts as outer and becomes zero, whatever the inputs hold.
  for (const Size& s : {Size{2, 6, 6}, Size{6, 2, 6}, Size{6, 6, 2}, Size{1, 1, 1}, Size{16, 16, 1}}) {
    auto a = Irregular(s.X, s.Y, s.Z), b = Irregular(s.X, s.Y, s.Z, 2);
    auto out = Irregular(s.X, s.Y, s.Z);
    LieBracket(a->v, b->v, out->v, s.X, s.Y, s.Z, 1, 1, 1);
    EXPECT_TRUE(SameBits(*out, *ZeroField(s.X, s.Y, s.Z))) << s.X << s.Y << s.Z;
  }
}

TEST(fieldalg_bracket, CentralDifferencesAtOneVoxel) {
  const int X = 5, Y = 6, Z = 4;
  auto F = MakeField(X, Y, Z, [](int r, int c, int p) {
    return Fvector3d{2.0f * r, 3.0f * c + r, -1.0f * p};
  });
  float out[9];
  // Positions outside [1, size - 2] are limited to it.
  Alg_Diffeomorphism().CalculateDeformationFieldCentralDifference(F->v, out, 0, 9, -3, X, Y, Z,
                                                                   2, 1, 0.5f);
  // Entry 3 * i + j is the derivative of component i along axis j, divided by that axis's voxel
  // size. The y component grows by 1 per row, so with a row size of 2 entry 3 is 0.5; z falls by 1
  // per plane of size 0.5, so entry 8 is -2.
  const float expected[9] = {1, 0, 0, 0.5f, 3, 0, 0, 0, -2};
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
  // An axis too short for a central difference has none.
  auto flat = MakeField(4, 4, 2, [](int r, int, int p) { return Fvector3d{float(r), 0, float(p)}; });
  // z does rise by 1 between the two planes, so the 0 expected in out[8] rules out a fallback to a
  // one-sided difference. The row axis is long enough and still gives 1.
  FieldCentralDifference(flat->v, out, 3, 3, 1, 4, 4, 2, 1, 1, 1);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[8], 0.0f);
}

// Order 2 is u + v, order 3 adds half of [u, v], and order 4 adds a twelfth of [u, [u, v]].
TEST(fieldalg_bch, OrdersTwoThreeFourAndOthers) {
  const int X = 7, Y = 6, Z = 5;
  const float vx = 1, vy = 1, vz = 1.5f;
  auto u = Irregular(X, Y, Z, 0.8f), v = Irregular(X, Y, Z, 0.5f);
  auto L1 = ZeroField(X, Y, Z), L2 = ZeroField(X, Y, Z);
  LieBracket(u->v, v->v, L1->v, X, Y, Z, vx, vy, vz);
  LieBracket(u->v, L1->v, L2->v, X, Y, Z, vx, vy, vz);
  for (int order : {2, 3, 4}) {
    auto w = ZeroField(X, Y, Z);
    Alg_Diffeomorphism().CalculateBCHComposition(u->v, v->v, w->v, order, X, Y, Z, vx, vy, vz);
    auto expected = MakeField(X, Y, Z, [&](int r, int c, int p) {
      const Fvector3d a = u->v[p][r][c], b = v->v[p][r][c];
      const Fvector3d l = L1->v[p][r][c], ll = L2->v[p][r][c];
      const float sum[3] = {a.x + b.x, a.y + b.y, a.z + b.z};
      const float l1[3] = {l.x, l.y, l.z}, l2[3] = {ll.x, ll.y, ll.z};
      float out[3];
      for (int i = 0; i < 3; ++i) {
        // The float sum is widened, the bracket terms are added in double, and the result is
        // rounded to float once at the end. Rounding after each term could change the last bit and
        // fail the comparison.
        double value = sum[i];
        if (order >= 3) value += 0.5 * l1[i];
        // The constant is the float nearest to 1/12, so the product is a float product before it
        // is widened. A double constant would give slightly different results.
        if (order == 4) value += 0.083333336f * l2[i];
        out[i] = order == 2 ? sum[i] : float(value);
      }
      return Fvector3d{out[0], out[1], out[2]};
    });
    EXPECT_TRUE(SameBits(*w, *expected)) << order;
  }
  // Orders other than 2, 3 and 4 leave the output as it was, so w must still hold its initial
  // contents. A caller cannot count on it being cleared.
  for (int order : {5, 1, 0}) {
    auto w = Irregular(X, Y, Z, 3);
    BCHComposition(u->v, v->v, w->v, order, X, Y, Z, vx, vy, vz);
    EXPECT_TRUE(SameBits(*w, *Irregular(X, Y, Z, 3))) << order;
  }
}

TEST(fieldalg_bch, OutputMayBeEitherInput) {
  const int X = 7, Y = 6, Z = 5;
  auto u = Irregular(X, Y, Z, 0.8f), v = Irregular(X, Y, Z, 0.5f);
  // Order 4 takes the bracket of u with the first bracket, so the inputs are still needed after
  // that one is done. Writing the sum into u or v too early would spoil the higher orders.
  for (int order : {2, 3, 4}) {
    auto separate = ZeroField(X, Y, Z);
    BCHComposition(u->v, v->v, separate->v, order, X, Y, Z, 1, 1, 1.5f);
    auto asU = CopyOf(*u), asV = CopyOf(*v);
    BCHComposition(asU->v, v->v, asU->v, order, X, Y, Z, 1, 1, 1.5f);
    BCHComposition(u->v, asV->v, asV->v, order, X, Y, Z, 1, 1, 1.5f);
    EXPECT_TRUE(SameBits(*asU, *separate)) << order;
    EXPECT_TRUE(SameBits(*asV, *separate)) << order;
  }
}

// ---------------------------------------------------------------------------
// Threads and tiny grids

TEST(fieldalg_threads, EveryOperationIsTheSameAtOneAndSixteenThreads) {
  const int X = 24, Y = 20, Z = 12;  // large enough for the loops to run in parallel
  auto v = fieldtest::SmoothVelocity(X, Y, Z, 4, 6);
  auto u = Irregular(X, Y, Z, 0.7f);
  struct Results {
    std::unique_ptr<Field> compose, warp, forward, backward, bch, bracket;
    std::unique_ptr<mvcd::Volume<float>> J;
    double max = 0;
  };
  auto run = [&] {
    // Each run gets its own outputs, so nothing from the single-thread run can leak into the
    // other. The list leaves out max, which keeps its default of 0 until it is set below.
    Results out{ZeroField(X, Y, Z), ZeroField(X, Y, Z), ZeroField(X, Y, Z), ZeroField(X, Y, Z),
                ZeroField(X, Y, Z), ZeroField(X, Y, Z),
                std::make_unique<mvcd::Volume<float>>(X, Y, Z)};
    Alg_Diffeomorphism d(0);
    d.C_Equals_A_Composite_B(u->v, v->v, out.compose->v, X, Y, Z);
    d.WarpDeformationField(v->v, u->v, out.warp->v, X, Y, Z);
    d.ComputeJacobi(v->v, out.J->v, X, Y, Z);
    d.ExponentialDeformationFilter_V2(v->v, out.forward->v, X, Y, Z, false);
    d.ExponentialDeformationFilter_V2(v->v, out.backward->v, X, Y, Z, true);
    d.CalculateBCHComposition(u->v, v->v, out.bch->v, 4, X, Y, Z, 1, 1, 1.5f);
    d.CalculateLieBracket(v->v, u->v, out.bracket->v, X, Y, Z, 2, 1, 1);
    out.max = d.GetMaximuminSquaredFlowField(v->v, X, Y, Z);
    return out;
  };
  Results one, many;
  fieldtest::WithThreads(1, [&] { one = run(); });
  fieldtest::WithThreads(16, [&] { many = run(); });
  EXPECT_TRUE(SameBits(*one.compose, *many.compose));
  EXPECT_TRUE(SameBits(*one.warp, *many.warp));
  EXPECT_TRUE(SameBits(*one.J, *many.J));
  EXPECT_TRUE(SameBits(*one.forward, *many.forward));
  EXPECT_TRUE(SameBits(*one.backward, *many.backward));
  EXPECT_TRUE(SameBits(*one.bch, *many.bch));
  EXPECT_TRUE(SameBits(*one.bracket, *many.bracket));
  // Exact equality is fair for a maximum, since it does not depend on the order in which threads
  // combine their parts, as a floating-point sum would.
  EXPECT_EQ(one.max, many.max);
}

TEST_F(fieldalg_older, SameAtOneAndSixteenThreads) {
  const int X = 24, Y = 20, Z = 12;
  auto v = fieldtest::SmoothVelocity(X, Y, Z, 4, 5);
  auto one = ZeroField(X, Y, Z), many = ZeroField(X, Y, Z);
  testing::internal::CaptureStdout();
  fieldtest::WithThreads(1, [&] {
    Alg_Diffeomorphism(0).ExponentialDeformationFilter(v->v, one->v, X, Y, Z, false);
  });
  // Both runs write the same file name, so the first file has to be read before the second run
  // replaces it.
  const std::vector<unsigned char> J1 = testproc::read_file(scratch_ / "Jacobi.img");
  fieldtest::WithThreads(16, [&] {
    Alg_Diffeomorphism(0).ExponentialDeformationFilter(v->v, many->v, X, Y, Z, false);
  });
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(SameBits(*one, *many));
  EXPECT_EQ(J1, testproc::read_file(scratch_ / "Jacobi.img"));
}

// Uses the fixture because ExponentialDeformationFilter writes its Jacobian file here too. Each
// operation runs on grids with axes of one or two voxels, where there may be no neighbour to
// difference or interpolate with.
TEST_F(fieldalg_older, TinyGridsStayInsideAndZeroGivesNoNaN) {
  struct Size {
    int X, Y, Z;
  };
  for (const Size& s : {Size{1, 1, 1}, Size{2, 2, 2}, Size{16, 16, 1}, Size{1, 7, 3}}) {
    for (bool zero : {true, false}) {
      auto v = zero ? ZeroField(s.X, s.Y, s.Z) : Irregular(s.X, s.Y, s.Z, 0.6f);
      auto out = ZeroField(s.X, s.Y, s.Z), w = ZeroField(s.X, s.Y, s.Z);
      Alg_Diffeomorphism d(-100);
      d.ExponentialDeformationFilter_V2(v->v, out->v, s.X, s.Y, s.Z, false);
      // The output is also the first operand, so in-place composition is covered on the small
      // grids as well.
      d.C_Equals_A_Composite_B(out->v, v->v, out->v, s.X, s.Y, s.Z);
      d.CalculateBCHComposition(v->v, out->v, w->v, 4, s.X, s.Y, s.Z, 1, 1, 1);
      testing::internal::CaptureStdout();
      d.ExponentialDeformationFilter(v->v, w->v, s.X, s.Y, s.Z, true);
      // Writes w again, so the checks on w below see this result.
      ExponentiateField(v->v, w->v, s.X, s.Y, s.Z, true, 0, kEarlierEngineExponential);
      testing::internal::GetCapturedStdout();
      float differences[9];
      d.CalculateDeformationFieldCentralDifference(v->v, differences, 0, 0, 0, s.X, s.Y, s.Z, 1,
                                                   1, 1);
      mvcd::Volume<float> J(s.X, s.Y, s.Z);
      d.ComputeJacobi(out->v, J.v, s.X, s.Y, s.Z);
      // A zero velocity has a largest length of 0, from which a squaring count cannot be derived
      // by a logarithm. Exact zeros here show that this case is handled before it can spread
      // through the scale.
      if (zero) {
        EXPECT_TRUE(SameBits(*out, *ZeroField(s.X, s.Y, s.Z)));
        EXPECT_TRUE(SameBits(*w, *ZeroField(s.X, s.Y, s.Z)));
      }
      EXPECT_TRUE(fieldtest::AllFinite(*out));
      EXPECT_TRUE(fieldtest::AllFinite(*w));
    }
  }
}

}  // namespace
