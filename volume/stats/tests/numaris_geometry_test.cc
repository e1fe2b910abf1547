/*
 * Checks the geometry functions of NUMARIS: image axis orientations, rotations built from and
 * turned back into vectors, Euler angles and quaternions, affine composition and its inverse,
 * affine square roots, RMS deviation and voxel mapping. Expected matrices come mainly from the
 * local right_hand helper, and points are moved with apply, so sign conventions are tested against
 * an independent formula. The conventions differ: make_rot and the Euler builder turn against the
 * right hand, the quaternion builder with it. Parameter vectors hold three rotation values, three
 * translations, three scales and three skews, in that order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "matrix_test_helpers.h"
#include "stats/numaris.h"

using testing::HasSubstr;

namespace {

// Returns a full Matrix, so callers can overwrite single elements, which an identity matrix type
// does not offer.
NEWMAT::Matrix identity(int n) { return NEWMAT::IdentityMatrix(n); }

// The right-hand rotation by theta about a unit axis (Rodrigues), as a 3x3 matrix.
NEWMAT::Matrix right_hand(const NEWMAT::ColumnVector& axis, double theta) {
  // k is the cross-product matrix: k * p equals axis x p. The formula gives a rotation just for a
  // unit axis. About z by pi/2 it sends (1, 0, 0) to (0, 1, 0).
  NEWMAT::Matrix k(3, 3);
  k << 0 << -axis(3) << axis(2) << axis(3) << 0 << -axis(1) << -axis(2) << axis(1) << 0;
  return identity(3) + std::sin(theta) * k + (1.0 - std::cos(theta)) * k * k;
}

// Applies a 4x4 affine to a point.
NEWMAT::ColumnVector apply(const NEWMAT::Matrix& aff, const NEWMAT::ColumnVector& p) {
  // Drops the fourth element without dividing by it, so the matrix needs 0 0 0 1 as its last row.
  NEWMAT::ColumnVector h(4);
  h.Rows(1, 3) = p;
  h(4) = 1.0;
  return (aff * h).Rows(1, 3);
}

// ---- Orientations, cross products, rotations about axes ------------------------------

TEST(AxisOrientations, TakeSformThenQformThenTheRadiologicalDefault) {
  struct Case {
    int sform_code, qform_code;
    int i, j, k;
  };
  NEWMAT::Matrix swapped(4, 4);  // qform: voxel x along world -y, y along world x
  swapped << 0 << 1 << 0 << 0 << -1 << 0 << 0 << 0 << 0 << 0 << -1 << 0 << 0 << 0 << 0 << 1;
  // A nonzero sform code wins even when the qform code is set too (2/1). With 0/1 the columns of
  // the qform decide: the first is (0, -1, 0), so voxel x runs anterior to posterior, the third
  // (0, 0, -1), superior to inferior. With 0/0 both matrices are ignored and x runs right to left.
  for (const Case& c : {Case{0, 0, NIFTI_R2L, NIFTI_P2A, NIFTI_I2S}, Case{1, 0, NIFTI_L2R, NIFTI_P2A, NIFTI_I2S},
                        Case{2, 1, NIFTI_L2R, NIFTI_P2A, NIFTI_I2S}, Case{0, 1, NIFTI_A2P, NIFTI_L2R, NIFTI_S2I}}) {
    int i = 0, j = 0, k = 0;
    NUMARIS::get_axis_orientations(identity(4), c.sform_code, swapped, c.qform_code, i, j, k);
    EXPECT_EQ(i, c.i) << c.sform_code << "/" << c.qform_code;
    EXPECT_EQ(j, c.j) << c.sform_code << "/" << c.qform_code;
    EXPECT_EQ(k, c.k) << c.sform_code << "/" << c.qform_code;
  }
}

TEST(Rotation, CrossProductsAgree) {
  const double a[3] = {1, 2, 3}, b[3] = {-2, 0.5, 4};
  // The result is (6.5, -10, 4.5). These values are exact in binary, so both overloads can be held
  // to a tolerance of 0.
  const NEWMAT::ColumnVector expected = vec({2 * 4 - 3 * 0.5, 3 * -2 - 1 * 4, 1 * 0.5 - 2 * -2});
  expect_near(NUMARIS::cross(vec({1, 2, 3}), vec({-2, 0.5, 4})), expected, 0);
  expect_near(NUMARIS::cross(a, b), expected, 0);
}

TEST(Rotation, MakeRotTurnsAgainstTheRightHandAboutTheCentre) {
  NEWMAT::Matrix rot;
  // A rotation vector too short to define an axis must give the exact identity, not a division by
  // a length near zero.
  for (const NEWMAT::ColumnVector& tiny : {vec({0, 0, 0}), vec({1e-9, 0, 0})}) {
    NUMARIS::make_rot(tiny, vec({5, 6, 7}), rot);
    expect_near(rot, identity(4), 0);
  }
  // The length of the vector is the angle. A quarter turn about z sends (1, 0, 0) to (0, -1, 0),
  // where the right-hand rule would give (0, 1, 0).
  EXPECT_EQ(NUMARIS::make_rot(vec({0, 0, M_PI / 2}), vec({0, 0, 0}), rot), 0);
  expect_near(apply(rot, vec({1, 0, 0})), vec({0, -1, 0}), 1e-7);

  // (1, 2, -2) has length 3, so the axis is a unit vector and 0.7 * axis turns by 0.7 radians. The
  // expected block takes -0.7 because of the opposite sense.
  const NEWMAT::ColumnVector axis = vec({1, 2, -2}) / 3.0, centre = vec({10, -4, 2});
  NUMARIS::make_rot(0.7 * axis, centre, rot);
  expect_near(rot.SubMatrix(1, 3, 1, 3), right_hand(axis, -0.7), 1e-6);
  expect_near(apply(rot, centre), centre, 1e-5);
  expect_near(rot.Row(4), vec({0, 0, 0, 1}).t(), 0);
}

// ---- Euler angles ----------------------------------------------------------------------

TEST(Euler, AnglesComeBackAndTranslationsFollow) {
  NEWMAT::Matrix aff;
  // With six parameters and no centre, the last three go straight into the fourth column.
  EXPECT_EQ(NUMARIS::construct_rotmat_euler(vec({0.3, -0.4, 1.2, 5, -6, 7}), 6, aff), 0);
  EXPECT_NEAR(aff(1, 4), 5, 1e-12);
  EXPECT_NEAR(aff(3, 4), 7, 1e-12);
  NEWMAT::ColumnVector angles(3);
  EXPECT_EQ(NUMARIS::rotmat2euler(angles, aff), 0);
  expect_near(angles, vec({0.3, -0.4, 1.2}), 1e-6);

  // The block is R1(a) R2(b) R3(c): each turns against the right hand.
  const NEWMAT::Matrix expected =
      right_hand(vec({1, 0, 0}), -0.3) * right_hand(vec({0, 1, 0}), 0.4) * right_hand(vec({0, 0, 1}), -1.2);
  expect_near(aff.SubMatrix(1, 3, 1, 3), expected, 1e-6);

  // At b = pi/2 only a - c is defined.
  NUMARIS::construct_rotmat_euler(vec({0.9, M_PI / 2, 0.2}), 3, aff);
  // The split between the first and third angle is lost here, so the third is reported as 0 and
  // the first takes the difference: 0.9 - 0.2 = 0.7. The tolerance is wider because angles are
  // poorly determined near this position.
  NUMARIS::rotmat2euler(angles, aff);
  expect_near(angles, vec({0.7, M_PI / 2, 0}), 1e-3);

  // About a centre the centre stays put.
  const NEWMAT::ColumnVector centre = vec({3, 4, 5});
  // Three parameters carry no translation, so the fourth column comes from the centre alone:
  // centre minus the rotated centre.
  NUMARIS::construct_rotmat_euler(vec({0.3, -0.4, 1.2}), 3, aff, centre);
  expect_near(apply(aff, centre), centre, 1e-5);
}

TEST(RotationBuilders, StatusByParameterCount) {
  const NEWMAT::ColumnVector params = vec({0.1, 0.2, 0.3, 1, 2, 3});
  // Counts above 6 return 1 but still fill in the rotation and translation. The quaternion builder
  // prints a message for 1 or 2 parameters, yet its status stays 0; a count of 0 is silent. The
  // third translation appears from 6 on.
  for (int n = 0; n <= 12; ++n) {
    NEWMAT::Matrix euler, quat;
    // The parameters beyond the sixth are never read.
    EXPECT_EQ(NUMARIS::construct_rotmat_euler(params, n, euler), n > 6 ? 1 : 0) << n;
    testing::internal::CaptureStderr();
    EXPECT_EQ(NUMARIS::construct_rotmat_quat(params, n, quat), n > 6 ? 1 : 0) << n;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, (n == 1 || n == 2) ? "Can only do 3 or more, not " + std::to_string(n) + "\n" : "") << n;
    EXPECT_EQ(euler(3, 4), n >= 6 ? 3.0 : 0.0) << n;
    EXPECT_EQ(quat(3, 4), n >= 6 ? 3.0 : 0.0) << n;
  }
}

// ---- Quaternions -----------------------------------------------------------------------

TEST(Quaternion, BuildsTheUsualRotation) {
  NEWMAT::Matrix aff;
  // With a count of 3, the trailing 4 and 5 must not become translations.
  NUMARIS::construct_rotmat_quat(vec({0, 0, 0, 4, 5}), 3, aff);
  expect_near(aff, identity(4), 0);

  const double theta = 1.1;
  // The parameters are the vector part of a unit quaternion, sin(theta/2) times the axis; the
  // scalar part follows from the unit length. The turn is right-handed, unlike make_rot.
  NUMARIS::construct_rotmat_quat(vec({0, 0, std::sin(theta / 2)}), 3, aff, vec({1, 1, 1}));
  expect_near(aff.SubMatrix(1, 3, 1, 3), right_hand(vec({0, 0, 1}), theta), 1e-6);
  expect_near(apply(aff, vec({1, 1, 1})), vec({1, 1, 1}), 1e-6);

  testing::internal::CaptureStderr();
  // 0.8^2 + 0.8^2 = 1.28 is more than 1, so no real scalar part exists. aff still holds the
  // previous rotation, which shows that the failing call resets it to the identity.
  EXPECT_EQ(NUMARIS::construct_rotmat_quat(vec({0.8, 0.8, 0}), 3, aff), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Parameters do not form a valid axis - greater than unity\n");
  expect_near(aff, identity(4), 0);
}

TEST(Quaternion, FromMatrixRebuildsTheMatrix) {
  struct Case {
    NEWMAT::ColumnVector axis;
    double degrees;
  };
  const double r = 1.0 / std::sqrt(2.0);
  // The 150 degree turns have a negative trace, 1 + 2 cos(150) = -0.73, and each axis makes a
  // different diagonal element the largest. At 180 degrees the scalar part is 0, and at 0 degrees
  // the vector part is.
  const std::vector<Case> cases = {{vec({r, r, 0}), 180}, {vec({1, 0, 0}), 150},    {vec({0, 1, 0}), 150},
                                   {vec({0, 0, 1}), 150}, {vec({0.6, 0, 0.8}), 40}, {vec({0, -0.6, 0.8}), 0}};
  for (const Case& c : cases) {
    const double theta = c.degrees * M_PI / 180.0;
    const NEWMAT::Matrix rot = right_hand(c.axis, theta);
    NEWMAT::ColumnVector q(3);
    EXPECT_EQ(NUMARIS::rotmat2quat(q, rot), 0);
    // The vector part is sin(theta/2) along the axis, up to the sign at 180 degrees.
    const NEWMAT::ColumnVector expected = std::sin(theta / 2) * c.axis;
    // At 180 degrees q and -q describe the same rotation, so either sign is accepted. At the other
    // nonzero angles a wrong sign is still caught below, since the rebuilt matrix would turn the
    // opposite way.
    const double sign = (DotProduct(q, expected) < 0) ? -1.0 : 1.0;
    expect_near(sign * q, expected, 1e-6);
    NEWMAT::Matrix back;
    NUMARIS::construct_rotmat_quat(q, 3, back);
    expect_near(back.SubMatrix(1, 3, 1, 3), rot, 1e-6);
  }
}

TEST(RotationAxis, FoundForRotationsRefusedOtherwise) {
  NEWMAT::ColumnVector axis = vec({9, 9, 9});
  EXPECT_EQ(NUMARIS::getrotaxis(axis, right_hand(vec({0, 0, 1}), 0.5)), 0);
  // An axis and its negative are equally valid, so the sign is left open.
  EXPECT_NEAR(std::fabs(axis(3)), 1.0, 1e-9);
  EXPECT_NEAR(axis(1), 0.0, 1e-9);

  // The identity leaves all directions fixed; just the unit length of the answer can be checked.
  EXPECT_EQ(NUMARIS::getrotaxis(axis, identity(3)), 0);
  EXPECT_NEAR(NUMARIS::norm2(axis), 1.0, 1e-9);

  NEWMAT::DiagonalMatrix stretched(3);
  stretched << 1 << 1 << 2;
  NEWMAT::Matrix not_a_number = identity(3);
  // Comparisons with NaN are false, so a test of the form "error > limit" would let this matrix
  // through. It must be refused, and the axis left as it was.
  not_a_number(2, 2) = std::nan("");
  for (const NEWMAT::Matrix& bad : {NEWMAT::Matrix(stretched), not_a_number}) {
    axis = vec({9, 9, 9});
    testing::internal::CaptureStderr();
    EXPECT_EQ(NUMARIS::getrotaxis(axis, bad), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed orthogonality check!\n");
    expect_near(axis, vec({9, 9, 9}), 0);
  }
}

TEST(Spherical, AnglesOfEachForm) {
  struct Case {
    NEWMAT::ColumnVector v;
    double theta, phi;
  };
  // theta is measured from +z and phi in the x-y plane from +x. For (1, 1, sqrt(2)) the length is
  // 2, so theta is acos(sqrt(2)/2) = pi/4. Where an angle is undefined pi/2 is used, and the
  // negative x axis gives -pi rather than pi.
  const std::vector<Case> cases = {
      {vec({0, 0, 0}), M_PI / 2, M_PI / 2},
      {vec({-1, 0, 0}), M_PI / 2, -M_PI},
      {vec({0, 0, -1}), M_PI, M_PI / 2},
      {vec({0, -2, 0}), M_PI / 2, -M_PI / 2},
      {vec({1, 1, std::sqrt(2.0)}), M_PI / 4, M_PI / 4},
      {vec({-1, 1, 0}), M_PI / 2, 3 * M_PI / 4},
  };
  NEWMAT::Matrix columns(3, static_cast<int>(cases.size()));
  std::vector<NEWMAT::ColumnVector> vectors;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    float theta = 0, phi = 0;
    NUMARIS::cart2sph(cases[k].v, theta, phi);
    EXPECT_FLOAT_EQ(theta, static_cast<float>(cases[k].theta)) << k;
    EXPECT_FLOAT_EQ(phi, static_cast<float>(cases[k].phi)) << k;
    columns.Column(static_cast<int>(k) + 1) = cases[k].v;
    vectors.push_back(cases[k].v);
  }
  // The outputs start with the wrong size or none, so the call has to size them to the number of
  // columns.
  NEWMAT::ColumnVector theta(1), phi;
  NUMARIS::cart2sph(columns, theta, phi);
  ASSERT_EQ(theta.Nrows(), static_cast<int>(cases.size()));
  NEWMAT::ColumnVector theta2, phi2;
  NUMARIS::cart2sph(vectors, theta2, phi2);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const int j = static_cast<int>(k) + 1;
    EXPECT_NEAR(theta(j), cases[k].theta, 1e-12) << k;
    EXPECT_NEAR(phi(j), cases[k].phi, 1e-12) << k;
    // The list and matrix forms must agree to the last bit, so no tolerance is given.
    EXPECT_EQ(theta2(j), theta(j));
    EXPECT_EQ(phi2(j), phi(j));
  }
}

// ---- Affine parameters -----------------------------------------------------------------

TEST(ComposeAffine, ParameterCountsChooseTheScales) {
  const NEWMAT::ColumnVector p = vec({0.1, -0.2, 0.3, 5, -3, 2, 1.1, 0.9, 1.2, 0.05, -0.02, 0.1});
  const NEWMAT::ColumnVector centre = vec({10, 20, 30});
  NEWMAT::Matrix rigid, aff;
  NUMARIS::construct_rotmat_euler(p, 6, rigid, centre);
  // Up to six parameters there is no scale or skew, and the result is exactly what the rotation
  // builder returns.
  EXPECT_EQ(NUMARIS::compose_aff(p, 6, centre, aff, NUMARIS::construct_rotmat_euler), 0);
  expect_near(aff, rigid, 0);

  struct Case {
    int n;
    double sx, sy, sz;
  };
  // Seven parameters use one scale for the three axes. With eight, y gets its own and z shares the
  // x scale; with nine, each axis has its own.
  for (const Case& c : {Case{7, 1.1, 1.1, 1.1}, Case{8, 1.1, 0.9, 1.1}, Case{9, 1.1, 0.9, 1.2}}) {
    NUMARIS::compose_aff(p, c.n, centre, aff, NUMARIS::construct_rotmat_euler);
    NEWMAT::DiagonalMatrix s(3);
    s << c.sx << c.sy << c.sz;
    // The scales multiply from the right, so a point is scaled along its own axes first and
    // rotated afterwards.
    expect_near(aff.SubMatrix(1, 3, 1, 3), rigid.SubMatrix(1, 3, 1, 3) * s, 1e-12);
    // Scaling about the centre: the centre still goes where the rigid part sends it.
    expect_near(apply(aff, centre), apply(rigid, centre), 1e-9);
  }

  // A count of 0 leaves the output alone, so the 7 on the diagonal must survive.
  aff = identity(4) * 7.0;
  EXPECT_EQ(NUMARIS::compose_aff(p, 0, centre, aff, NUMARIS::construct_rotmat_euler), 0);
  EXPECT_EQ(aff(1, 1), 7.0);
}

TEST(DecomposeAffine, RecoversTheTwelveParameters) {
  const NEWMAT::ColumnVector p = vec({0.1, -0.2, 0.3, 5, -3, 2, 1.1, 0.9, 1.2, 0.05, -0.02, 0.1});
  const NEWMAT::ColumnVector centre = vec({10, 20, 30});
  NEWMAT::Matrix aff;
  NUMARIS::compose_aff(p, 12, centre, aff, NUMARIS::construct_rotmat_euler);
  NEWMAT::ColumnVector back;
  // The rotation reader must match the builder used for composing, and the centre must be the
  // same, or the angles and translations mean something else.
  EXPECT_EQ(NUMARIS::decompose_aff(back, aff, centre, NUMARIS::rotmat2euler), 0);
  expect_near(back, p, 1e-4);

  // The quaternion pair gives the same affine back.
  NEWMAT::ColumnVector q;
  // The first three entries of q are a quaternion's vector part, not angles, so q is compared
  // through the rebuilt affine and not with p.
  NUMARIS::decompose_aff(q, aff, centre, NUMARIS::rotmat2quat);
  NEWMAT::Matrix again;
  NUMARIS::compose_aff(q, 12, centre, again, NUMARIS::construct_rotmat_quat);
  expect_near(again, aff, 1e-4);

  NUMARIS::decompose_aff(back, identity(4), NUMARIS::rotmat2euler);
  expect_near(back, vec({0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0}), 1e-7);

  NEWMAT::Matrix turn;
  NUMARIS::make_rot(vec({0.2, -0.5, 0.4}), centre, turn);
  // A turn about the centre has no translation when decomposed about that centre. The same matrix
  // taken about the origin does, because the origin is moved.
  NUMARIS::decompose_aff(back, turn, centre, NUMARIS::rotmat2euler);
  expect_near(back.Rows(4, 6), vec({0, 0, 0}), 1e-5);
  NUMARIS::decompose_aff(back, turn, NUMARIS::rotmat2euler);
  EXPECT_GT(NUMARIS::norm2(back.Rows(4, 6)), 1.0);  // about the origin it moves

  NEWMAT::ColumnVector small(3);
  testing::internal::CaptureStderr();
  // Without a reader function the call fails with -1, but the three-element output has already
  // been resized to 12.
  EXPECT_EQ(NUMARIS::decompose_aff(small, aff, centre, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No rotmat2params function specified\n");
  EXPECT_EQ(small.Nrows(), 12);
}

TEST(SqrtAffine, AppliedTwiceGivesTheAffine) {
  expect_near(NUMARIS::sqrtaff(identity(4)), identity(4), 1e-7);

  NEWMAT::Matrix turn;
  NUMARIS::make_rot(vec({0.6, 0.3, -0.9}), vec({0, 0, 0}), turn);
  NEWMAT::Matrix half;
  // The root of a rotation is half the turn about the same axis, so the rotation vector is halved.
  // Its length is about 1.12, well below pi, which leaves no doubt about the shorter way round.
  NUMARIS::make_rot(vec({0.3, 0.15, -0.45}), vec({0, 0, 0}), half);
  expect_near(NUMARIS::sqrtaff(turn), half, 1e-6);

  NEWMAT::Matrix shift = identity(4);
  shift.SubMatrix(1, 3, 4, 4) = vec({4, -6, 8});
  NEWMAT::Matrix half_shift = identity(4);
  half_shift.SubMatrix(1, 3, 4, 4) = vec({2, -3, 4});
  expect_near(NUMARIS::sqrtaff(shift), half_shift, 1e-6);

  NEWMAT::DiagonalMatrix scales(4);
  scales << 4 << 9 << 16 << 1;
  NEWMAT::DiagonalMatrix roots(4);
  roots << 2 << 3 << 4 << 1;
  expect_near(NUMARIS::sqrtaff(NEWMAT::Matrix(scales)), NEWMAT::Matrix(roots), 1e-6);

  // A rotation with a translation: the root applied twice is the affine.
  NEWMAT::Matrix moved = turn;
  moved.SubMatrix(1, 3, 4, 4) = vec({3, 1, -2});
  // Halving the translation would not do here: applying the root twice gives R * t + t, where the
  // first step is turned by the second. The product is checked instead.
  const NEWMAT::Matrix root = NUMARIS::sqrtaff(moved);
  expect_near(root * root, moved, 1e-5);
}

TEST(RmsDeviation, MeasuresTheDisplacementOverASphere) {
  NEWMAT::Matrix a;
  NUMARIS::construct_rotmat_euler(vec({0.1, 0.2, -0.3, 1, 2, 3}), 6, a);
  EXPECT_NEAR(NUMARIS::rms_deviation(a, a, 50.0f), 0.0f, 1e-6);

  NEWMAT::Matrix moved = a;
  moved.SubMatrix(1, 3, 4, 4) += vec({3, 4, 12});
  // A pure shift moves all points equally, by sqrt(9 + 16 + 144) = 13, whatever the radius.
  for (float radius : {1.0f, 80.0f}) EXPECT_NEAR(NUMARIS::rms_deviation(moved, a, radius), 13.0f, 1e-4) << radius;

  // A scale by 1.1 about the origin, measured about c: radius^2 / 5 * trace(0.01 I)
  // from the linear part plus |0.1 c|^2 from the centre's own displacement.
  NEWMAT::Matrix scaled3 = identity(3) * 1.1;
  NEWMAT::Matrix scaled4 = identity(4);
  scaled4.SubMatrix(1, 3, 1, 3) = scaled3;
  // 100 / 5 * 0.03 = 0.6 and 0.01 * (1 + 4 + 9) = 0.14, so the result is sqrt(0.74), about 0.860.
  const float expected = static_cast<float>(std::sqrt(100.0 / 5.0 * 0.03 + 0.01 * 14.0));
  EXPECT_NEAR(NUMARIS::rms_deviation(scaled3, identity(3), vec({1, 2, 3}), 10.0f), expected, 1e-5);
  EXPECT_FLOAT_EQ(NUMARIS::rms_deviation(scaled4, identity(4), vec({1, 2, 3}), 10.0f),
                  NUMARIS::rms_deviation(scaled3, identity(3), vec({1, 2, 3}), 10.0f));

  testing::internal::CaptureStderr();
  // The error is both printed and raised, so the capture surrounds the helper that catches the
  // exception.
  const std::string text = base_exception_text([] { NUMARIS::rms_deviation(identity(2), identity(4), 1.0f); });
  const std::string message = "ERROR:: Can only calculate RMS deviation for 4x4 or 3x3 matrices";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message + "\n");
  EXPECT_THAT(text, HasSubstr(message));
}

// vox_to_vox divides by the fourth element. From voxel sizes (2, 2, 4) to ones with a fourth
// element of 2, z becomes 5 * 4 / 2 = 10. For mni_to_imgvox the expected x is (1 + 10) / 2 = 5.5,
// where 2 is the voxel size; dividing by the fourth element as well would give 2.75.
TEST(VoxelMapping, HomogeneousOnlyBetweenImages) {
  const NEWMAT::ColumnVector voxel = vec({3, 4, 5});
  const NEWMAT::ColumnVector ones = vec({1, 1, 1}), sizes = vec({2, 2, 4});
  expect_near(NUMARIS::vox_to_vox(voxel, sizes, sizes, identity(4)), voxel, 1e-12);
  NEWMAT::Matrix halving = identity(4);
  halving(4, 4) = 2.0;
  expect_near(NUMARIS::vox_to_vox(voxel, sizes, ones, halving), vec({3, 4, 10}), 1e-12);

  // mni_to_imgvox keeps the fourth element as it is.
  expect_near(NUMARIS::mni_to_imgvox(vec({1, 2, 3}), vec({10, 20, 30}), halving, sizes), vec({5.5, 11, 8.25}), 1e-12);
}

}  // namespace
