// Voxelwise functions, conversions, padding, and the size tests and property copies
// between volumes and series of different voxel types.
#include "functions/voxelwise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "function_fixtures.h"
#include "functions/complexvolume.h"
#include "series/volaris4D.h"

using VOLARIS::volume;
using VOLARIS::volume4D;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Volume t of the series is filled with values[t], so the number of values sets the length and n
// sets the size along each axis.
template <class T>
volume4D<T> series_of_constants(const std::vector<double>& values, int n = 2) {
  volume4D<T> s(n, n, n, static_cast<int>(values.size()));
  for (int t = 0; t < s.tsize(); ++t) s[t] = static_cast<T>(values[t]);
  return s;
}

TEST(Voxelwise, SquareRootsOfVolumes) {
  // Negative voxels give 0 rather than NaN.
  const volume<short> s = volume_of<short>(4, 1, 1, [](int x, int, int) { return std::vector<int>{-4, 0, 9, 2}[x]; });
  const volume<float> r = VOLARIS::sqrt(s);
  EXPECT_EQ(voxels(r), (std::vector<double>{0, 0, 3, static_cast<float>(std::sqrt(2.0))}));

  // NaN fails the test for being above zero, so it gives 0 just as -1 does.
  const volume<float> f =
      volume_of<float>(3, 1, 1, [](int x, int, int) { return std::vector<double>{kNaN, 2, -1}[x]; });
  EXPECT_EQ(voxels(VOLARIS::sqrt_float(f)), (std::vector<double>{0, std::sqrt(2.0f), 0}));

  const volume<double> d = constant_volume<double>(1, 1, 1, 2.0);
  // For double voxels the overload returning doubles is chosen, and the root is not rounded to
  // float.
  EXPECT_EQ(voxels(VOLARIS::sqrt(d)), std::vector<double>{std::sqrt(2.0)});

  // Voxels outside the region of interest keep their converted values, and the
  // result carries the source's properties.
  volume<int> roi = constant_volume<int>(3, 1, 1, 16);
  roi.setdims(2, 3, 4);
  // The box covers x 1 and 2 only, so voxel 0 stays 16 while the others become 4.
  roi.setROIlimits(1, 0, 0, 2, 0, 0);
  roi.activateROI();
  const volume<float> rr = VOLARIS::sqrt(roi);
  EXPECT_EQ(voxels(rr), (std::vector<double>{16, 4, 4}));
  EXPECT_TRUE(rr.usingROI());
  EXPECT_FLOAT_EQ(rr.zdim(), 4.0f);
}

TEST(Voxelwise, SquareRootsOfSeries) {
  volume4D<int> s = series_of_constants<int>({4, 9, 16});
  s.setTR(2.5f);
  // With two arguments the limits are on time: volume 0 is converted but not rooted and stays 4,
  // while 9 and 16 become 3 and 4.
  s.setROIlimits(1, 2);
  s.activateROI();
  const volume4D<float> r = VOLARIS::sqrt(s);
  ASSERT_EQ(r.tsize(), 3);
  EXPECT_EQ(r[0](0, 0, 0), 4.0f);
  EXPECT_EQ(r[1](1, 1, 1), 3.0f);
  EXPECT_EQ(r[2](0, 1, 0), 4.0f);
  EXPECT_FLOAT_EQ(r.TR(), 2.5f);

  volume4D<double> d = series_of_constants<double>({2});
  EXPECT_EQ(VOLARIS::sqrt(d)[0](1, 0, 1), std::sqrt(2.0));

  volume4D<short> empty;
  empty.setTR(2.5f);
  // An empty series gives an empty result that still carries TR.
  const volume4D<float> e = VOLARIS::sqrt(empty);
  EXPECT_EQ(e.tsize(), 0);
  EXPECT_FLOAT_EQ(e.TR(), 2.5f);
}

TEST(Voxelwise, MagnitudePhaseAndTheirInverse) {
  const float pi = 3.14159265f;
  const struct {
    std::function<volume<float>(const volume<float>&, const volume<float>&)> f;
    double a, b, expected;
  } cases[] = {
      {VOLARIS::abs, 3, 4, 5},
      {VOLARIS::phase, -1, 0, pi},
      {VOLARIS::real, 2, pi, -2},
      {VOLARIS::imag, 2, pi / 2, 2},
  };
  for (const auto& c : cases) {
    volume<float> a = constant_volume<float>(2, 2, 2, c.a);
    a.setdims(3, 3, 3);
    const volume<float> r = c.f(a, constant_volume<float>(2, 2, 2, c.b));
    for (double v : voxels(r)) EXPECT_NEAR(v, c.expected, 1e-6);
    // The voxel sizes come from the first argument; the second one still has its default sizes.
    EXPECT_FLOAT_EQ(r.xdim(), 3.0f);
  }
}

// The second argument is read at the first one's indices: beyond its grid it gives
// its extrapolation value, and its own region of interest plays no part.
TEST(Voxelwise, SecondArgumentOfOtherSizeOrLimitsIsReadByItsExtrapolation) {
  const float pi = 3.14159265f;
  const float atan43 = std::atan2(4.0f, 3.0f);
  const struct {
    std::function<volume<float>(const volume<float>&, const volume<float>&)> f;
    std::vector<double> zerofill, padfill;  // b = 4 on its two voxels; 0 or 4 beyond
  } cases[] = {
      {VOLARIS::abs, {5, 5, 3, 3}, {5, 5, 5, 5}},
      {VOLARIS::phase, {atan43, atan43, 0, 0}, {atan43, atan43, atan43, atan43}},
      {VOLARIS::real, {3 * std::cos(4.0f), 3 * std::cos(4.0f), 3, 3}, std::vector<double>(4, 3 * std::cos(4.0f))},
      {VOLARIS::imag, {3 * std::sin(4.0f), 3 * std::sin(4.0f), 0, 0}, std::vector<double>(4, 3 * std::sin(4.0f))},
  };
  const volume<float> a = constant_volume<float>(4, 1, 1, 3);
  volume<float> b = constant_volume<float>(2, 1, 1, 4);
  // A box on b that a does not share changes nothing.
  b.setROIlimits(0, 0, 0, 0, 0, 0);
  b.activateROI();
  for (const auto& c : cases) {
    // The rule has to be set again for each case because the previous pass leaves padfill on b.
    // The pad value of 4 stays too, but zerofill does not use it.
    b.setextrapolationmethod(VOLARIS::zerofill);
    std::vector<double> r = voxels(c.f(a, b));
    for (int x = 0; x < 4; ++x) EXPECT_NEAR(r[x], c.zerofill[x], 1e-6) << x;
    b.setextrapolationmethod(VOLARIS::padfill);
    b.setpadvalue(4);
    r = voxels(c.f(a, b));
    for (int x = 0; x < 4; ++x) EXPECT_NEAR(r[x], c.padfill[x], 1e-6) << x;
  }

  // Magnitude and phase of a complex volume whose real part alone has a box: the
  // box's voxels are computed, the others keep the real part's values.
  VOLARIS::complexvolume z(constant_volume<float>(4, 1, 1, -1), constant_volume<float>(4, 1, 1, 0));
  z.re().setROIlimits(1, 0, 0, 2, 0, 0);
  z.re().activateROI();
  // Inside the box the magnitude of (-1, 0) is 1; voxels 0 and 3 lie outside it and keep -1.
  EXPECT_EQ(voxels(z.abs()), (std::vector<double>{-1, 1, 1, -1}));
  const std::vector<double> phase = voxels(z.phase());
  EXPECT_FLOAT_EQ(static_cast<float>(phase[1]), pi);
  EXPECT_EQ(phase[0], -1);
}

TEST(Voxelwise, CopyConvertSeries) {
  volume4D<int> s(2, 2, 2, 3);
  // The largest value, 3000009, is below 2^24, so float holds all three exactly.
  for (int t = 0; t < 3; ++t) s[t] = 1000003 * (t + 1);
  s.setdims(1.5f, 2.0f, 2.5f, 3.0f);
  volume4D<float> f;
  VOLARIS::copyconvert(s, f);
  ASSERT_EQ(f.tsize(), 3);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(voxels(f[t]), std::vector<double>(8, static_cast<float>(1000003 * (t + 1))));
  EXPECT_FLOAT_EQ(f.TR(), 3.0f);
  EXPECT_FLOAT_EQ(f[2].xdim(), 1.5f);
  EXPECT_FLOAT_EQ(f[2].zdim(), 2.5f);

  volume<char> c = constant_volume<char>(2, 1, 1, -7);
  // The destination's former 5 by 5 by 5 grid is replaced by the source's two voxels.
  volume<float> into(5, 5, 5);
  VOLARIS::copyconvert(c, into);
  EXPECT_EQ(voxels(into), (std::vector<double>{-7, -7}));
}

TEST(Voxelwise, BasicPropertiesAcrossVoxelTypes) {
  volume<char> c(3, 3, 3);
  c.setpadvalue(-1);
  c.setdims(2, 3, 4);
  c.set_sform(2, diag4(2, 3, 4));
  c.setROIlimits(0, 1, 0, 1, 2, 2);
  c.activateROI();
  c.setextrapolationmethod(VOLARIS::mirrorfill);
  volume<float> f = constant_volume<float>(2, 2, 2, 5);
  VOLARIS::copybasicproperties(c, f);
  EXPECT_EQ(f.getpadvalue(), -1.0f);
  EXPECT_FLOAT_EQ(f.ydim(), 3.0f);
  EXPECT_EQ(f.sform_code(), 2);
  EXPECT_EQ(f.getextrapolationmethod(), VOLARIS::mirrorfill);
  EXPECT_TRUE(f.usingROI());
  // The box reaches index 2 in y and z although f ends at index 1; the limits are copied as they
  // stand, without being cut to f's grid.
  EXPECT_EQ(f.limits(), (std::vector<int>{0, 1, 0, 1, 2, 2}));
  // Only properties are copied: the size and the voxels of f stay as they were.
  EXPECT_EQ(f.xsize(), 2);
  EXPECT_EQ(voxels(f), std::vector<double>(8, 5.0));
}

TEST(Voxelwise, SizeTestsAcrossVoxelTypes) {
  volume<char> c(10, 10, 10);
  volume<float> f(10, 10, 10);
  EXPECT_TRUE(VOLARIS::samesize(c, f));
  // Voxel sizes are compared with a tolerance: a difference of about 5e-7 passes and one of 1e-5
  // does not. Without the flag they are not compared.
  f.setxdim(1.0000005f);
  EXPECT_TRUE(VOLARIS::samesize(c, f, true));
  f.setxdim(1.00001f);
  EXPECT_FALSE(VOLARIS::samesize(c, f, true));
  EXPECT_TRUE(VOLARIS::samesize(c, f, false));
  volume<int> i(10, 10, 11);
  EXPECT_FALSE(VOLARIS::samesize(i, f));

  const volume4D<short> three = series_of_constants<short>({1, 2, 3});
  const volume4D<float> four = series_of_constants<float>({1, 2, 3, 4});
  // Every volume here is 2 by 2 by 2, so the lengths 3 and 4 alone make the series differ.
  EXPECT_FALSE(VOLARIS::sameabssize(three, four));
  const volume4D<int> none;
  const volume4D<float> nothing;
  EXPECT_TRUE(VOLARIS::sameabssize(none, nothing));
  // Two empty series compare as equal, but asking for the voxel sizes as well needs a volume at a
  // time index, and there is none.
  EXPECT_EQ(image_exception_line([&] { VOLARIS::sameabssize(none, nothing, true); }),
            image_exception_text(5, "Out of Bounds (time index)"));
}

TEST(Voxelwise, SeriesPropertiesIntoAShorterSeries) {
  volume4D<short> s = series_of_constants<short>({1, 2, 3, 4, 5});
  for (int t = 0; t < 5; ++t) s[t].setdims(1.0f + t, 1, 1);
  s.setpadvalue(-3);
  volume4D<float> d = series_of_constants<float>({0, 0, 0});
  VOLARIS::copybasicproperties(s, d);
  EXPECT_FLOAT_EQ(d[0].xdim(), 1.0f);
  EXPECT_FLOAT_EQ(d[1].xdim(), 2.0f);
  // The last volume of d takes its properties from the last volume of s, index 4, and not from
  // index 2, whose size is 3.
  EXPECT_FLOAT_EQ(d[2].xdim(), 5.0f);
  EXPECT_EQ(d.getpadvalue(), -3.0f);
  EXPECT_EQ(d.tsize(), 3);
}

TEST(Voxelwise, PadPlacesTheVolumeAndShiftsItsTransforms) {
  volume<float> ones = constant_volume<float>(2, 2, 2, 1);
  ones.setdims(2, 3, 4);
  NEWMAT::Matrix sform = diag4(2, 3, 4);
  sform(1, 4) = 10;
  sform(2, 4) = 20;
  sform(3, 4) = 30;
  ones.set_sform(1, sform);
  // The value 9 marks voxels that were not written. No box is in force here, so the whole border
  // must change to 0.
  volume<float> padded = constant_volume<float>(4, 4, 4, 9);
  VOLARIS::pad(ones, padded, 1, 1, 1);
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2 && z >= 1 && z <= 2;
        EXPECT_EQ(padded(x, y, z), inside ? 1.0f : 0.0f);
      }
  EXPECT_EQ(padded.xsize(), 4);
  EXPECT_EQ(padded.sform_code(), 1);
  // Voxel 0 of the larger grid lies one source voxel before the old origin on each axis: 10 - 2 =
  // 8, 20 - 3 = 17 and 30 - 4 = 26.
  EXPECT_DOUBLE_EQ(padded.sform_mat()(1, 4), 8.0);
  EXPECT_DOUBLE_EQ(padded.sform_mat()(2, 4), 17.0);
  EXPECT_DOUBLE_EQ(padded.sform_mat()(3, 4), 26.0);
  EXPECT_EQ(padded.qform_code(), 0);
  EXPECT_FLOAT_EQ(padded.zdim(), 4.0f);
}

TEST(Voxelwise, PadKeepsThePaddedBoxAndReadsThePadValue) {
  volume<short> v = constant_volume<short>(2, 1, 1, 5);
  v.setpadvalue(-2);
  v.setextrapolationmethod(VOLARIS::throwoutside);
  // The source's box covers voxel 0 only, but it does not limit what is read: both of its voxels
  // arrive in the result.
  v.setROIlimits(0, 0, 0, 0, 0, 0);
  v.activateROI();
  volume<short> padded = constant_volume<short>(5, 1, 1, 9);
  // The box is set but not activated here; the flag arrives with the source's properties.
  padded.setROIlimits(1, 0, 0, 3, 0, 0);
  VOLARIS::pad(v, padded, 2, 0, 0);
  EXPECT_EQ(v.getextrapolationmethod(), VOLARIS::throwoutside);
  EXPECT_EQ(padded.getextrapolationmethod(), VOLARIS::throwoutside);
  // The source's region is in force, so padded's own box is: only x 1..3 change.
  EXPECT_TRUE(padded.usingROI());
  EXPECT_EQ(padded.ROIlimits(), (std::vector<int>{1, 0, 0, 3, 0, 0}));
  // Voxel x reads source index x - 2: x = 1 reads -1 and gets the pad value, x = 2 and 3 read the
  // two fives, and x = 0 and 4 lie outside the box.
  EXPECT_EQ(voxels(padded), (std::vector<double>{9, -2, 5, 5, 9}));

  // A volume padded into itself reads its voxels as they were.
  volume<int> self = volume_of<int>(4, 1, 1, [](int x, int, int) { return x + 1; });
  // Shifted in place from the left, the first written 0 would be read again at each step and give
  // 0, 0, 0, 0.
  VOLARIS::pad(self, self, 1, 0, 0);
  EXPECT_EQ(voxels(self), (std::vector<double>{0, 1, 2, 3}));
}

}  // namespace
