// Affine transformation of volumes and the masks of its reach.
#include "functions/affine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "function_fixtures.h"

using VOLARIS::volume;

namespace {

// Runs raw_affine_transform and affine_transform_mask on volumes of a few voxels, most tests once
// per voxel type of VoxelTypes. A typical test fills a source with position-coded values,
// transforms it into a destination and compares voxels, sform and qform, or the planes the mask
// marked. Where the source carries the throwing extrapolation rule, the tests also check that this
// rule is in force again afterwards, on success as well as after an exception. Other tests cover
// samples the voxel type cannot hold, a source that is also the destination, and matrices without
// an inverse.
template <class T>
class Affine : public testing::Test {};
TYPED_TEST_SUITE(Affine, VoxelTypes);

// With nx up to 10 and ny up to 3 no two voxels share a value, so a misplaced voxel shows. The
// largest ramp used here, 3x3x3, ends at 2 + 20 + 60 = 82, which still fits a char.
template <class T>
volume<T> ramp(int nx, int ny, int nz) {
  return volume_of<T>(nx, ny, nz, [](int x, int y, int z) { return x + 10 * y + 30 * z; });
}

// A failed ASSERT_EQ returns from this helper only, so the calling test goes on with a volume of
// the wrong order.
template <class T>
void make_neurological(const volume<T>& v) {
  v.set_sform(1, NEWMAT::IdentityMatrix(4));
  v.set_qform(1, NEWMAT::IdentityMatrix(4));
  ASSERT_EQ(v.left_right_order(), 1);
}

TYPED_TEST(Affine, EmptyDestinationIsRefused) {
  volume<TypeParam> in = ramp<TypeParam>(3, 3, 3);
  in.setextrapolationmethod(VOLARIS::throwoutside);
  const NEWMAT::Matrix identity = NEWMAT::IdentityMatrix(4);
  // Two kinds of empty: no size at all, and a single zero axis. The loop variable is a copy
  // because the list's elements are const while both functions take a writable destination.
  for (volume<TypeParam> out : {volume<TypeParam>(), volume<TypeParam>(3, 0, 3)}) {
    const std::string expected = image_exception_text(8, "Attempted to use affine transform with no voxels in vout");
    EXPECT_EQ(image_exception_line([&] { VOLARIS::raw_affine_transform(in, out, identity); }), expected);
    EXPECT_EQ(image_exception_line([&] { VOLARIS::affine_transform_mask(in, out, identity, 0.0f, TypeParam(1)); }),
              expected);
    // The refusal must not leave the source with a changed extrapolation rule.
    EXPECT_EQ(in.getextrapolationmethod(), VOLARIS::throwoutside);
  }
}

TYPED_TEST(Affine, IdentityAndTranslations) {
  const volume<TypeParam> in = ramp<TypeParam>(4, 3, 2);
  volume<TypeParam> out(4, 3, 2);
  VOLARIS::raw_affine_transform(in, out, NEWMAT::IdentityMatrix(4));
  EXPECT_EQ(voxels(out), voxels(in));

  // Destination voxel x reads source voxel x - 1, so x = 0 reads at -1, off the grid, and gets 0.
  VOLARIS::raw_affine_transform(in, out, translation(1, 0, 0));
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(out(x, y, z), x == 0 ? TypeParam(0) : in(x - 1, y, z));

  // With both volumes neurological the same matrix moves the data the other way in voxel terms: x
  // reads x + 1, so now x = 3 reads at 4 and gets 0.
  const volume<TypeParam> neuro = ramp<TypeParam>(4, 3, 2);
  make_neurological(neuro);
  volume<TypeParam> nout(4, 3, 2);
  make_neurological(nout);
  VOLARIS::raw_affine_transform(neuro, nout, translation(1, 0, 0));
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(nout(x, y, z), x == 3 ? TypeParam(0) : neuro(x + 1, y, z));
}

TYPED_TEST(Affine, ScaledVoxelsAndIntegerTruncation) {
  const volume<TypeParam> in = volume_of<TypeParam>(2, 1, 1, [](int x, int, int) { return x + 1; });
  volume<TypeParam> out(3, 1, 1);
  // Half-size voxels put destination voxel x at source position 0.5x: voxels 0, 1 and 2 read at 0,
  // 0.5 and 1.
  out.setdims(0.5f, 1, 1);
  VOLARIS::raw_affine_transform(in, out, NEWMAT::IdentityMatrix(4));
  // Voxel 1 of the finer grid lies midway between the source's 1 and 2.
  EXPECT_EQ(out(0, 0, 0), TypeParam(1));
  // The sample is 1.5. Integer voxels truncate it to 1, where rounding would give 2.
  EXPECT_EQ(out(1, 0, 0), std::is_integral_v<TypeParam> ? TypeParam(1) : TypeParam(1.5));
  EXPECT_EQ(out(2, 0, 0), TypeParam(2));
}

TYPED_TEST(Affine, RefusingSourcesReadThePadValue) {
  volume<TypeParam> in = ramp<TypeParam>(3, 2, 2);
  in.setextrapolationmethod(VOLARIS::throwoutside);
  // Nearest-voxel sampling takes one value unblended, so the pad value can be compared exactly.
  in.setinterpolationmethod(VOLARIS::nearestvoxel);
  in.setpadvalue(TypeParam(-5));
  volume<TypeParam> out(3, 2, 2);
  // Destination x reads source x + 1: x = 2 reads at 3, outside, where the rule in force would
  // raise, yet the call has to give the pad value.
  VOLARIS::raw_affine_transform(in, out, translation(-1, 0, 0));
  EXPECT_EQ(out(2, 1, 1), TypeParam(-5));
  EXPECT_EQ(out(0, 1, 1), in(1, 1, 1));
  EXPECT_EQ(in.getextrapolationmethod(), VOLARIS::throwoutside);

  // A sampling failure leaves the call with the source's rule put back.
  in.setinterpolationmethod(VOLARIS::userinterpolation);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::raw_affine_transform(in, out, translation(-1, 0, 0)); }),
            image_exception_text(7, "No user interpolation method set"));
  EXPECT_EQ(in.getextrapolationmethod(), VOLARIS::throwoutside);
}

// A destination with only one coded transform gets it in both places, code included; one with both
// coded keeps both. Only a destination with neither takes its transforms from the source.
TEST(Affine, DestinationTransforms) {
  volume<float> in = ramp<float>(2, 2, 2);
  in.setdims(2, 2, 2);
  NEWMAT::Matrix sform = diag4(-2, 2, 2);
  sform(1, 4) = 50;
  in.set_sform(1, sform);
  const NEWMAT::Matrix aff = translation(2, 0, 0);
  // Destination voxels to source voxels: a shift of one voxel back along x.
  const NEWMAT::Matrix a = translation(-1, 0, 0);
  const NEWMAT::Matrix b = diag4(3, 3, 3);
  const NEWMAT::Matrix c = diag4(5, 5, 5);
  const struct {
    int sformcode;
    int qformcode;
    NEWMAT::Matrix sform, qform;
  } cases[] = {
      {2, 0, b, b},
      {0, 3, c, c},
      {4, 1, b, c},
  };
  for (const auto& t : cases) {
    volume<float> out(2, 2, 2);
    out.setdims(2, 2, 2);
    out.set_sform(t.sformcode, b);
    out.set_qform(t.qformcode, c);
    VOLARIS::raw_affine_transform(in, out, aff);
    EXPECT_EQ(out.sform_code(), t.sformcode ? t.sformcode : t.qformcode);
    EXPECT_EQ(out.qform_code(), t.qformcode ? t.qformcode : t.sformcode);
    expect_matrix_near(out.sform_mat(), t.sform);
    expect_matrix_near(out.qform_mat(), t.qform);
  }
  volume<float> none(2, 2, 2);
  none.setdims(2, 2, 2);
  VOLARIS::raw_affine_transform(in, none, aff);
  EXPECT_EQ(none.sform_code(), 1);
  EXPECT_EQ(none.qform_code(), 1);
  // Destination voxel 0 reads source voxel -1, which the source's sform puts at x = -2 * -1 + 50 =
  // 52, so both new transforms hold 52 as their x offset.
  expect_matrix_near(none.sform_mat(), sform * a);
  expect_matrix_near(none.qform_mat(), sform * a);

  // From the source's qform when it has no sform; with neither nothing changes.
  volume<float> qonly = ramp<float>(2, 2, 2);
  qonly.set_qform(2, diag4(-4, 4, 4));
  volume<float> fromq(2, 2, 2);
  VOLARIS::raw_affine_transform(qonly, fromq, NEWMAT::IdentityMatrix(4));
  // The qform's code 2 comes along with its matrix, instead of a fixed code 1.
  EXPECT_EQ(fromq.sform_code(), 2);
  expect_matrix_near(fromq.sform_mat(), diag4(-4, 4, 4));
  volume<float> fromnone(2, 2, 2);
  VOLARIS::raw_affine_transform(ramp<float>(2, 2, 2), fromnone, NEWMAT::IdentityMatrix(4));
  EXPECT_EQ(fromnone.sform_code(), 0);
  EXPECT_EQ(fromnone.qform_code(), 0);
}

// The planes a mask wrote, as "x0", "y3", ... for every fully written plane.
template <class T>
std::vector<std::string> written_planes(const volume<T>& m, T value) {
  std::vector<std::string> planes;
  const int size[3] = {m.xsize(), m.ysize(), m.zsize()};
  const char axis[3] = {'x', 'y', 'z'};
  for (int a = 0; a < 3; ++a)
    for (int p = 0; p < size[a]; ++p) {
      // The other two axes follow cyclically: for a = 1, i runs over (1 + 1) % 3 = 2, z, and j
      // over (1 + 2) % 3 = 0, x. The loops end at the first voxel that differs.
      bool all = true;
      for (int i = 0; i < size[(a + 1) % 3] && all; ++i)
        for (int j = 0; j < size[(a + 2) % 3] && all; ++j) {
          int c[3];
          c[a] = p;
          c[(a + 1) % 3] = i;
          c[(a + 2) % 3] = j;
          all = m(c[0], c[1], c[2]) == value;
        }
      if (all) planes.push_back(std::string(1, axis[a]) + std::to_string(p));
    }
  return planes;
}

TYPED_TEST(Affine, MaskOfTheSourcesReach) {
  // Must differ from the 1 the destination is filled with, or untouched voxels would count as
  // written.
  const TypeParam mark = TypeParam(7);
  // The planes tell where the mask wrote and the count that nothing else was written. A shift by 1
  // makes x0 read at -1, outside, which is 4 * 3 = 12 voxels; a margin of 1 takes -1 back in. A
  // margin of -1 leaves only the inner 3 * 2 * 1 = 6 of the 60 voxels unwritten.
  const struct {
    NEWMAT::Matrix aff;
    float margin;
    bool neurological;
    std::vector<std::string> planes;
    int written;
  } cases[] = {
      {NEWMAT::IdentityMatrix(4), 0.0f, false, {}, 0},
      {translation(1, 0, 0), 0.0f, false, {"x0"}, 12},
      {translation(1, 0, 0), 1.0f, false, {}, 0},
      {translation(1, 0, 0), 0.0f, true, {"x0"}, 12},
      {NEWMAT::IdentityMatrix(4), -1.0f, false, {"x0", "x4", "y0", "y3", "z0", "z2"}, 60 - 6},
  };
  for (const auto& c : cases) {
    const volume<TypeParam> in(5, 4, 3);
    volume<TypeParam> out = constant_volume<TypeParam>(5, 4, 3, 1);
    if (c.neurological) {
      make_neurological(in);
      make_neurological(out);
    }
    VOLARIS::affine_transform_mask(in, out, c.aff, c.margin, mark);
    EXPECT_EQ(written_planes(out, mark), c.planes);
    const std::vector<double> v = voxels(out);
    EXPECT_EQ(std::count(v.begin(), v.end(), 7.0), c.written);
  }
}

// What the user interpolation of the next test hands back.
float user_sample = 0.0f;

// Every voxel of a 2x2x2 T destination sampled through the user interpolation.
template <class T>
std::vector<double> sampled_through_user() {
  volume<T> in(2, 2, 2);
  in.setinterpolationmethod(VOLARIS::userinterpolation);
  // user_sample lives at namespace scope, so the lambda captures nothing and can convert to a
  // plain function pointer.
  in.defineuserinterpolation([](const volume<T>&, float, float, float) { return user_sample; });
  volume<T> out(2, 2, 2);
  VOLARIS::raw_affine_transform(in, out, NEWMAT::IdentityMatrix(4));
  return voxels(out);
}

// Samples clamp to the voxel type's limits, NaN becomes 0 and the fraction is cut toward zero. 300
// fits an int but not a char, hence 300 and 127. The -128 relies on char being signed.
TEST(Affine, OutOfRangeSamplesSaturate) {
  const struct {
    float sample;
    int as_int;
    char as_char;
  } cases[] = {
      {1e10f, std::numeric_limits<int>::max(), 127},
      {-1e10f, std::numeric_limits<int>::min(), -128},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0},
      {300.0f, 300, 127},
      {-2.7f, -2, -2},
  };
  for (const auto& c : cases) {
    // Must be set before the calls below, which read it for their samples.
    user_sample = c.sample;
    EXPECT_EQ(sampled_through_user<int>(), std::vector<double>(8, c.as_int)) << c.sample;
    EXPECT_EQ(sampled_through_user<char>(), std::vector<double>(8, c.as_char)) << c.sample;
  }
}

TYPED_TEST(Affine, SourceAndDestinationMayBeOneVolume) {
  volume<TypeParam> v = ramp<TypeParam>(4, 3, 2);
  const volume<TypeParam> copy = v;
  volume<TypeParam> expected(4, 3, 2);
  // The expected values come from a separate source. In place, each voxel reads at x - 1 and y -
  // 0.5, places that a pass in storage order writing straight into v would already have
  // overwritten.
  VOLARIS::raw_affine_transform(copy, expected, translation(1, 0.5, 0));
  VOLARIS::raw_affine_transform(v, v, translation(1, 0.5, 0));
  EXPECT_EQ(voxels(v), voxels(expected));
}

TYPED_TEST(Affine, SingularMatricesChangeNothing) {
  volume<TypeParam> in = ramp<TypeParam>(3, 3, 3);
  in.setextrapolationmethod(VOLARIS::throwoutside);
  volume<TypeParam> out = constant_volume<TypeParam>(3, 3, 3, 4);
  // The zero on the y axis leaves the matrix without an inverse. The exception has to come before
  // the first write, so values, codes and the source's rule are all as before.
  EXPECT_THROW(VOLARIS::raw_affine_transform(in, out, diag4(1, 0, 1)), NEWMAT::BaseException);
  EXPECT_EQ(voxels(out), std::vector<double>(27, 4.0));
  EXPECT_EQ(out.sform_code(), 0);
  EXPECT_EQ(in.getextrapolationmethod(), VOLARIS::throwoutside);
  EXPECT_THROW(VOLARIS::affine_transform_mask(in, out, diag4(1, 0, 1), 0.0f, TypeParam(1)), NEWMAT::BaseException);
  EXPECT_EQ(voxels(out), std::vector<double>(27, 4.0));
}

}  // namespace
