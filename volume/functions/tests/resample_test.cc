// Subsampling by two and isotropic resampling.
#include "functions/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "function_fixtures.h"

using VOLARIS::volume;

namespace {

template <class T>
class Resample : public testing::Test {};
TYPED_TEST_SUITE(Resample, VoxelTypes);

void expect_size(const volume<float>& v, int nx, int ny, int nz) {
  EXPECT_EQ(v.xsize(), nx);
  EXPECT_EQ(v.ysize(), ny);
  EXPECT_EQ(v.zsize(), nz);
}

// The smoothing of voxel (x, y, z) from the weights of its neighbour classes.
double stencil_reference(const volume<float>& v, int x, int y, int z) {
  double sum = 0.0;
  // The index is the number of axes on which the neighbour differs: 0 for the centre, 1 for 6
  // faces, 2 for 12 edges, 3 for 8 corners. The weights add up to 0.125 + 0.375 + 0.3744 + 0.1248
  // = 0.9992, not 1, which the constant volumes below depend on.
  const double weights[4] = {0.125, 0.0625, 0.0312, 0.0156};
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        sum += weights[std::abs(dx) + std::abs(dy) + std::abs(dz)] * v(x + dx, y + dy, z + dz);
  return sum;
}

TEST(Resample, SubsampledSizes) {
  const struct {
    int nx, ny, nz, ex, ey, ez;
  } cases[] = {{5, 4, 1, 3, 2, 1}, {0, 0, 0, 0, 0, 0}, {2, 7, 3, 1, 4, 2}};
  for (const auto& c : cases)
    for (bool aligned : {true, false})
      expect_size(VOLARIS::subsample_by_2(volume<float>(c.nx, c.ny, c.nz), aligned), c.ex, c.ey, c.ez);
}

TEST(Resample, StencilAndBlockValues) {
  const volume<float> v =
      volume_of<float>(6, 5, 4, [](int x, int y, int z) { return std::sin(1.0 + x + 3.0 * y) * 10.0 + z * z; });
  const volume<float> aligned = VOLARIS::subsample_by_2(v, true);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) {
        EXPECT_NEAR(aligned(x, y, z), stencil_reference(v, 2 * x, 2 * y, 2 * z), 1e-4) << x << y << z;
      }
  // With 5 rows, the blocks at y = 2 cover rows 4 and 5, so this comparison also takes in reads
  // past the grid.
  const volume<float> block = VOLARIS::subsample_by_2(v, false);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) {
        double sum = 0.0;
        // The three bits of n pick the offsets in x, y and z: n = 5 reads the voxel one further in
        // x and z but not in y.
        for (int n = 0; n < 8; ++n) sum += v(2 * x + (n & 1), 2 * y + ((n >> 1) & 1), 2 * z + (n >> 2));
        EXPECT_NEAR(block(x, y, z), sum / 8.0, 1e-5);
      }

  // Everything around the single voxel counts as 0, so the stencil gives 0.125 * 8 = 1 and the
  // block gives 8 / 8 = 1.
  volume<float> eight = constant_volume<float>(1, 1, 1, 8);
  for (bool al : {true, false}) EXPECT_EQ(VOLARIS::subsample_by_2(eight, al)(0, 0, 0), 1.0f);

  // Mirroring makes the outside neighbours 1000 too, which exposes the sum of the weights: 1000 *
  // 0.9992 = 999.2 for the stencil, and exactly 1000 for the block mean.
  volume<float> thousand = constant_volume<float>(4, 4, 4, 1000);
  thousand.setextrapolationmethod(VOLARIS::mirrorfill);
  EXPECT_EQ(voxels(VOLARIS::subsample_by_2(thousand, true)), std::vector<double>(8, static_cast<float>(999.2)));
  EXPECT_EQ(voxels(VOLARIS::subsample_by_2(thousand, false)), std::vector<double>(8, 1000.0));
}

TEST(Resample, IntegerSubsamplingTruncatesExactSums) {
  volume<int> ones = constant_volume<int>(4, 4, 2, 1);
  ones.setextrapolationmethod(VOLARIS::mirrorfill);
  // The stencil gives 0.9992 for a volume of ones, and truncation to an integer makes that 0
  // rather than 1.
  EXPECT_EQ(voxels(VOLARIS::subsample_by_2(ones, true)), std::vector<double>(4, 0.0));
  EXPECT_EQ(voxels(VOLARIS::subsample_by_2(ones, false)), std::vector<double>(4, 1.0));
  // A sum of 7 or -7 over 8 is 0.875 or -0.875, and both go to 0, so the cut is towards zero and
  // not downwards. The third block sums to 16 and gives 2. The last two sums, 2^33 and -2^34, do
  // not fit a 32-bit int, so the mean is right only if the sum is held in something wider.
  const struct {
    std::vector<int> block;
    double expected;
  } cases[] = {
      {{1, 1, 1, 1, 1, 1, 1, 0}, 0},
      {{-1, -1, -1, -1, -1, -1, -1, 0}, 0},
      {{3, 2, 1, 2, 4, 4, 0, 0}, 2},
      {std::vector<int>(8, 1 << 30), 1 << 30},
      {std::vector<int>(8, std::numeric_limits<int>::min()), std::numeric_limits<int>::min()},
  };
  for (const auto& c : cases) {
    const volume<int> v = volume_of<int>(2, 2, 2, [&](int x, int y, int z) { return c.block[x + 2 * y + 4 * z]; });
    EXPECT_EQ(VOLARIS::subsample_by_2(v, false)(0, 0, 0), c.expected);
  }
  volume<char> big = constant_volume<char>(3, 3, 3, 127);
  big.setextrapolationmethod(VOLARIS::mirrorfill);
  // 127 * 0.9992 is about 126.9, which truncates to 126.
  EXPECT_EQ(VOLARIS::subsample_by_2(big, true)(0, 0, 0), 126);
}

TYPED_TEST(Resample, SubsampledPropertiesAndTransforms) {
  volume<TypeParam> v = constant_volume<TypeParam>(9, 6, 4, 3);
  v.setdims(1, 1, 2.5);
  v.setextrapolationmethod(VOLARIS::throwoutside);
  v.setpadvalue(TypeParam(1));
  NEWMAT::Matrix sform = diag4(-1, 1, 2.5);
  sform(1, 4) = 90;
  sform(3, 4) = -40;
  v.set_sform(2, sform);
  v.set_qform(0, diag4(7, 7, 7));
  // The limits are the three minima followed by the three maxima. Integer halving of each gives
  // the result's box: 3 becomes 1, 8 becomes 4, 5 becomes 2 and 3 becomes 1.
  v.setROIlimits(3, 0, 0, 8, 5, 3);
  v.activateROI();
  for (bool aligned : {true, false}) {
    const volume<TypeParam> r = VOLARIS::subsample_by_2(v, aligned);
    // A source that throws outside its grid is read with its pad value instead and gets its own
    // rule back, while the result is left with the pad rule.
    EXPECT_EQ(v.getextrapolationmethod(), VOLARIS::throwoutside);
    EXPECT_EQ(r.getextrapolationmethod(), VOLARIS::padfill);
    EXPECT_FLOAT_EQ(r.xdim(), 2.0f);
    EXPECT_FLOAT_EQ(r.zdim(), 5.0f);
    EXPECT_TRUE(r.usingROI());
    EXPECT_EQ(r.limits(), (std::vector<int>{1, 0, 0, 4, 2, 1}));
    // Every voxel is computed, inside the box or not; reads beyond the grid give
    // the pad value: 19 of the corner's 27 neighbours, 4 of the last block's 8.
    const double corner = 0.125 * 3 + 0.0625 * 12 + 0.0312 * 18 + 0.0156 * 10;
    if (aligned)
      EXPECT_NEAR(r.value(0, 0, 0), std::is_integral_v<TypeParam> ? 1.0 : corner, 1e-5);
    else
      EXPECT_EQ(r.value(4, 2, 1), TypeParam(2));
    NEWMAT::Matrix m = diag4(2, 2, 2);
    // Result voxel i lies at source index 2i when aligned, and at 2i + 0.5, the middle of voxels
    // 2i and 2i + 1, for blocks.
    if (!aligned) m.SubMatrix(1, 3, 4, 4) = 0.5;
    expect_matrix_near(r.sform_mat(), sform * m);
    EXPECT_EQ(r.sform_code(), 2);
    // A transform whose code is 0 is carried over unscaled, unlike the coded sform.
    expect_matrix_near(r.qform_mat(), diag4(7, 7, 7));
    EXPECT_EQ(r.qform_code(), 0);
  }
  // The block's middle lies half a source voxel further on every axis.
  const volume<TypeParam> r = VOLARIS::subsample_by_2(v, false);
  NEWMAT::ColumnVector origin(4), half(4);
  origin << 0 << 0 << 0 << 1;
  half << 0.5 << 0.5 << 0.5 << 1;
  expect_matrix_near(r.sform_mat() * origin, sform * half);
}

TEST(Resample, IsotropicSizesAndSamples) {
  volume<float> v = volume_of<float>(10, 10, 1, [](int x, int y, int) { return x + 100 * y; });
  const volume<float> r = VOLARIS::isotropic_resample(v, 3.0f);
  // 10 / 3 is cut to 3 samples, at 0, 3 and 6. The single slice would give 0 and is raised to 1.
  expect_size(r, 3, 3, 1);
  EXPECT_EQ(voxels(r), (std::vector<double>{0, 3, 6, 300, 303, 306, 600, 603, 606}));
  EXPECT_FLOAT_EQ(r.xdim(), 3.0f);
  EXPECT_FLOAT_EQ(r.zdim(), 3.0f);

  v.setdims(2, 2, 2);
  // The extent counts in voxel size, so 10 * 2 / 3 gives 6 samples; a scale equal to the voxel
  // size keeps the grid.
  expect_size(VOLARIS::isotropic_resample(v, 3.0f), 6, 6, 1);
  expect_size(VOLARIS::isotropic_resample(v, 2.0f), 10, 10, 1);

  // Positions are sums of the step: ten steps of 0.1 overshoot voxel 1 slightly,
  // where ten times the step would land on it.
  volume<float> ramp = volume_of<float>(3, 1, 1, [](int x, int, int) { return x; });
  ramp.setextrapolationmethod(VOLARIS::mirrorfill);
  const volume<float> fine = VOLARIS::isotropic_resample(ramp, 0.1f);
  float p = 0.0f;
  for (int i = 0; i < 10; ++i) p += 0.1f;
  // If both ways of reaching the position gave the same float, the last check could not tell them
  // apart.
  ASSERT_NE(p, 10 * 0.1f);
  // 0.1f is slightly more than 0.1, so the exact quotient lies just under 30 and cutting it
  // directly would give 29.
  EXPECT_EQ(fine.xsize(), 30);
  EXPECT_EQ(fine(10, 0, 0), p);
}

TEST(Resample, IsotropicScaleWarningsAndRefusals) {
  const volume<float> v = volume_of<float>(6, 4, 2, [](int x, int y, int z) { return x * y + z; });
  testing::internal::CaptureStderr();
  const volume<float> negative = VOLARIS::isotropic_resample(v, -2.0f);
  // Fetching the text also ends the capture, so it has to come before the call with the positive
  // scale.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING:: Negative scale in isotropic_resample - using abs value\n");
  const volume<float> positive = VOLARIS::isotropic_resample(v, 2.0f);
  EXPECT_EQ(voxels(negative), voxels(positive));
  EXPECT_FLOAT_EQ(negative.xdim(), 2.0f);

  // Zero and NaN give no count at all, and 1e-12 asks for 6e12 samples along x, far beyond the int
  // range.
  for (float scale : {0.0f, std::numeric_limits<float>::quiet_NaN(), 1e-12f}) {
    volume<float> source = v;
    source.setextrapolationmethod(VOLARIS::throwoutside);
    EXPECT_EQ(image_exception_line([&] { VOLARIS::isotropic_resample(source, scale); }),
              image_exception_text(4, "isotropic_resample: scale gives no usable grid"))
        << scale;
    // The refusal must leave the source's rule as it was, just as a successful call does.
    EXPECT_EQ(source.getextrapolationmethod(), VOLARIS::throwoutside);
  }
}

TYPED_TEST(Resample, IsotropicFromSmallAndEmptySources) {
  volume<TypeParam> one = constant_volume<TypeParam>(1, 3, 1, 5);
  const volume<TypeParam> r = VOLARIS::isotropic_resample(one, 2.0f);
  // 1 / 2 is cut to 0 and raised to 1, and 3 / 2 is cut to 1, so only voxel 0 is sampled.
  EXPECT_EQ(r.xsize(), 1);
  EXPECT_EQ(r.ysize(), 1);
  EXPECT_EQ(r(0, 0, 0), TypeParam(5));

  const struct {
    VOLARIS::extrapolation rule;
    double expected;
  } cases[] = {{VOLARIS::zerofill, 0}, {VOLARIS::padfill, 7}, {VOLARIS::throwoutside, 7}, {VOLARIS::assertinside, 7}};
  for (const auto& c : cases) {
    volume<TypeParam> empty;
    empty.setpadvalue(TypeParam(7));
    empty.setextrapolationmethod(c.rule);
    const volume<TypeParam> e = VOLARIS::isotropic_resample(empty, 1.0f);
    ASSERT_EQ(e.xsize() * e.ysize() * e.zsize(), 1);
    EXPECT_EQ(e(0, 0, 0), TypeParam(c.expected));
    EXPECT_EQ(empty.getextrapolationmethod(), c.rule);
  }
}

TYPED_TEST(Resample, IsotropicProperties) {
  volume<TypeParam> v = volume_of<TypeParam>(12, 4, 4, [](int x, int, int) { return x; });
  v.setdims(1, 2, 2);
  v.set_sform(1, diag4(1, 2, 2));
  v.set_qform(0, diag4(3, 3, 3));
  // Asking for the maximum before resampling means that a value carried over from the source would
  // show up as 11 in the later check for 4.
  EXPECT_EQ(v.max(), TypeParam(11));
  v.setROIlimits(3, 0, 0, 8, 3, 3);
  v.activateROI();
  const volume<TypeParam> r = VOLARIS::isotropic_resample(v, 2.0f);
  // The extent of the box, sampled from voxel 0 on.
  EXPECT_EQ(r.xsize(), 3);
  EXPECT_EQ(r.ysize(), 4);
  EXPECT_EQ(r(2, 0, 0), TypeParam(4));
  // The result's own limits cover its whole new grid, and the source's active box is not passed
  // on.
  EXPECT_FALSE(r.usingROI());
  EXPECT_EQ(r.ROIlimits(), (std::vector<int>{0, 0, 0, 2, 3, 3}));
  EXPECT_EQ(r.limits(), (std::vector<int>{0, 0, 0, 2, 3, 3}));
  EXPECT_EQ(r.max(), TypeParam(4));
  // Columns are scaled by step over voxel size, here 2, 1 and 1, which turns diag(1, 2, 2) into
  // diag(2, 2, 2). The uncoded qform is left alone.
  expect_matrix_near(r.sform_mat(), diag4(2, 2, 2));
  EXPECT_EQ(r.sform_code(), 1);
  expect_matrix_near(r.qform_mat(), diag4(3, 3, 3));
}

TEST(Resample, IsotropicSamplingFailuresRestoreTheSource) {
  volume<float> v = constant_volume<float>(4, 4, 4, 1);
  // No kernel is set for this volume, so sampling throws, and the source's rule has to survive the
  // exception.
  v.setinterpolationmethod(VOLARIS::kernelinterp);
  v.setextrapolationmethod(VOLARIS::throwoutside);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::isotropic_resample(v, 2.0f); }),
            image_exception_text(7, "ERROR: Must set kernel parameters before using interpolation!"));
  EXPECT_EQ(v.getextrapolationmethod(), VOLARIS::throwoutside);
}

TEST(Resample, IsotropicSamplesSaturateInIntegerVoxels) {
  const struct {
    float sample;
    double expected;
  } cases[] = {{1e10f, 127}, {-1e10f, -128}, {std::numeric_limits<float>::quiet_NaN(), 0}, {-2.7f, -2}};
  // Samples beyond the voxel type's range stop at its ends, NaN becomes 0, and fractions are cut
  // towards zero, so -2.7 gives -2.
  for (const auto& c : cases) {
    // A variable with static storage can be read by a lambda without captures, which is how each
    // case reaches the interpolation function.
    static float sample;
    sample = c.sample;
    volume<char> v(2, 2, 2);
    v.setinterpolationmethod(VOLARIS::userinterpolation);
    v.defineuserinterpolation([](const volume<char>&, float, float, float) { return sample; });
    EXPECT_EQ(voxels(VOLARIS::isotropic_resample(v, 1.0f)), std::vector<double>(8, c.expected)) << c.sample;
  }
}

}  // namespace
