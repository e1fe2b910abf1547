// The statistics calculators of series: extremes, histograms, robust limits,
// percentiles, sums and mask counts, unmasked and under volume or series masks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "../../series/tests/series_fixtures.h"
#include "series/volaris4D.h"

using VOLARIS::minmaxstuff;
using VOLARIS::volume;
using VOLARIS::volume4D;

namespace {

// Compared with the whole captured stream, so the wording and the final newline both count; where
// several reports are expected it is repeated once for each.
const std::string kEmptyMask = "ERROR:: Empty mask image\n";
// The text expected when a time index has no volume behind it. The tests below share it, since the
// calculators report a missing volume in the same words.
const std::string kTimeIndex = image_exception_text(5, "Out of Bounds (time index)");

// Runs f between the start and the end of a capture and returns what it wrote to the error stream.
// Google Test allows one such capture at a time, so calls must not nest, and f has to return
// normally for the capture to be closed.
template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Joins n copies of the line, so a test can state how many reports it expects; n of 0 or less
// gives an empty string.
std::string repeated(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

// Takes the value as a double and casts it per voxel, so that one literal serves each voxel type
// of the typed tests.
template <class T>
volume<T> filled(int nx, int ny, int nz, double value) {
  volume<T> v(nx, ny, nz);
  for (T* p = v.nsfbegin(); p != v.nsfend(); ++p) *p = static_cast<T>(value);
  return v;
}

// Gathers the position in the order x, y, z, t, so one comparison covers all four and a failure
// prints them together.
template <class T>
std::vector<int> min_position(const minmaxstuff<T>& r) {
  return {r.minx, r.miny, r.minz, r.mint};
}

template <class T>
std::vector<int> max_position(const minmaxstuff<T>& r) {
  return {r.maxx, r.maxy, r.maxz, r.maxt};
}

// Copies the bins out of the vector's storage. NEWMAT counts elements from 1, so h(1) is entry 0
// of the result.
std::vector<double> counts(const NEWMAT::ColumnVector& h) {
  return std::vector<double>(h.Store(), h.Store() + h.Nrows());
}

// A series whose time range holds no volume: the box 0..4 stays in force while
// only two volumes are put back.
template <class T>
volume4D<T> box_beyond_the_list() {
  // The order matters: the box is set and switched on while five volumes exist, and only then is
  // the list emptied. Time points 2, 3 and 4 end up inside the box with no volume behind them, so
  // a calculator that walks the time limits must meet a bad time index.
  volume4D<T> s(2, 2, 2, 5);
  s.setROIlimits(box8(0, 0, 0, 0, 1, 1, 1, 4));
  s.activateROI();
  s.destroy();
  const volume<T> v = filled<T>(2, 2, 2, 1);
  s.addvolume(v);
  s.addvolume(v);
  return s;
}

// Holds no state; it only carries the voxel type, so that each TYPED_TEST below runs once per
// type.
template <class T>
class SeriesCalcTypes : public testing::Test {};
TYPED_TEST_SUITE(SeriesCalcTypes, VoxelTypes);

// ---- Extremes --------------------------------------------------------------------------

TYPED_TEST(SeriesCalcTypes, OneVolumeGivesItsOwnExtremesAtTimeZero) {
  // The values run from -5 to 5 and repeat, so the positions depend on scan order as well. The
  // first voxel gives 0 - 5 = -5, the minimum; at (3, 0, 0) the sum is 21, and 21 % 11 - 5 = 5,
  // the maximum.
  const volume4D<TypeParam> s = series_of<TypeParam>(4, 3, 2, 1, [](int x, int y, int z, int) {
    return (x * 7 + y * 5 + z * 3) % 11 - 5;
  });
  const minmaxstuff<TypeParam> r = VOLARIS::calc_minmax(s);
  const minmaxstuff<TypeParam> v = VOLARIS::calc_minmax(s[0]);
  EXPECT_EQ(r.min, v.min);
  EXPECT_EQ(r.max, v.max);
  EXPECT_EQ(min_position(r), (std::vector<int>{v.minx, v.miny, v.minz, 0}));
  EXPECT_EQ(max_position(r), (std::vector<int>{v.maxx, v.maxy, v.maxz, 0}));
}

TYPED_TEST(SeriesCalcTypes, TiesKeepTheEarliestTimePointInsideTheTimeLimits) {
  // Everything starts at 0 and each extreme is planted twice, at different time points. The later
  // -4 at (0, 0, 1) comes before (1, 1, 1) in scan order, so reporting t = 2 shows that time
  // decides before the position within a volume.
  volume4D<TypeParam> s = constant_series<TypeParam>({0, 0, 0, 0, 0, 0}, 3, 3, 3);
  s.value(2, 1, 0, 1) = 9;
  s.value(0, 2, 2, 3) = 9;
  s.value(1, 1, 1, 2) = -4;
  s.value(0, 0, 1, 5) = -4;
  const minmaxstuff<TypeParam> r = VOLARIS::calc_minmax(s);
  EXPECT_EQ(r.max, 9);
  EXPECT_EQ(max_position(r), (std::vector<int>{2, 1, 0, 1}));
  EXPECT_EQ(r.min, -4);
  EXPECT_EQ(min_position(r), (std::vector<int>{1, 1, 1, 2}));

  // Time limits 3..4: only those volumes are searched, positions stay absolute.
  s.setROIlimits(3, 4);
  // The limits take effect only once the region of interest is switched on.
  s.activateROI();
  const minmaxstuff<TypeParam> inner = VOLARIS::calc_minmax(s);
  EXPECT_EQ(max_position(inner), (std::vector<int>{0, 2, 2, 3}));
  // Both -4 voxels lie at t = 2 and t = 5, outside 3..4, so the minimum falls back to the
  // background 0, met first at t = 3.
  EXPECT_EQ(inner.min, 0);
  EXPECT_EQ(inner.mint, 3);
}

TEST(SeriesExtremes, EmptyTimeRangeGivesTheFirstCornerOfVolumeT0) {
  // Each voxel spells out its own coordinates: the box corner (1, 2, 3) at t = 0 holds 1 + 20 +
  // 300 + 0 = 321, which identifies the voxel that was read.
  volume4D<float> s = series_of<float>(4, 4, 4, 3, [](int x, int y, int z, int t) { return x + 10 * y + 100 * z + t; });
  s.setROIlimits(box8(1, 2, 3, -3, 3, 3, 3, -2));
  s.activateROI();
  // These two check the premise: the lower limit reads back as 0 while the upper stays at -2, so
  // the range is empty although volume 0 exists.
  ASSERT_EQ(s.mint(), 0);
  ASSERT_EQ(s.maxt(), -2);
  const minmaxstuff<float> r = VOLARIS::calc_minmax(s);
  EXPECT_EQ(r.min, 321.0f);
  EXPECT_EQ(r.max, 321.0f);
  // With no time point to search, both extremes keep the value they start from. The positions
  // still carry the two ends of the range, 0 for the minimum and -2 for the maximum.
  EXPECT_EQ(min_position(r), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(max_position(r), (std::vector<int>{1, 2, 3, -2}));
}

TEST(SeriesExtremes, SeriesWithoutVolumesAndMasksOfOtherExtents) {
  const volume4D<int> none;
  const volume4D<int> s(3, 3, 3, 2);
  const volume<int> mask = filled<int>(3, 3, 3, 1);
  // A data series without volumes is refused in all three forms: without a mask, with a volume
  // mask and with a series mask.
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_minmax(none); }), kTimeIndex);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_minmax(none, mask); }), kTimeIndex);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_minmax(none, s); }), kTimeIndex);
  // A mask series without volumes is refused before its extents are compared.
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_minmax(s, none); }), kTimeIndex);
  // The series forms use code 3 and this wording for a mask of other extents. The calculator for
  // single volumes has code 4 and a text of its own, so the two are not interchangeable.
  const std::string size = image_exception_text(3, "Mask of different size used in calc_minmax");
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_minmax(s, filled<int>(3, 3, 4, 1)); }), size);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_minmax(s, volume4D<int>(3, 4, 3, 2)); }), size);
}

TYPED_TEST(SeriesCalcTypes, EmptyVolumeMaskIsAskedAtEveryQuery) {
  // The values are all positive, so a 0 in the result can only come from the empty mask and not
  // from the data.
  volume4D<TypeParam> s = constant_series<TypeParam>({3, 4, 5, 6}, 2, 2, 2);
  s.setROIlimits(1, 3);
  s.activateROI();
  const volume<TypeParam> empty = filled<TypeParam>(2, 2, 2, 0);
  minmaxstuff<TypeParam> r;
  // Volume t0 in full, then the minimum and the maximum of each of three time points.
  EXPECT_EQ(stderr_of([&] { r = VOLARIS::calc_minmax(s, empty); }), repeated(kEmptyMask, 7));
  // An empty mask answers 0 at (-1, -1, -1) for each time point. The later zeros do not improve on
  // the first, so the time stays at 1, the lower limit.
  EXPECT_EQ(r.min, 0);
  EXPECT_EQ(r.max, 0);
  EXPECT_EQ(min_position(r), (std::vector<int>{-1, -1, -1, 1}));
  EXPECT_EQ(max_position(r), (std::vector<int>{-1, -1, -1, 1}));
}

TEST(SeriesExtremes, SeriesMaskLendsItsLastVolumeToLaterTimePoints) {
  // With x = 1 selected the series reads 2, 12, 22, 32, 42, so the extremes must come from the
  // first and the last time point.
  const volume4D<float> s = series_of<float>(3, 1, 1, 5, [](int x, int, int, int t) { return 1 + x + 10 * t; });
  // One mask volume selecting x = 1 serves all five time points.
  const volume4D<float> one = series_of<float>(3, 1, 1, 1, [](int x, int, int, int) { return x == 1; });
  const minmaxstuff<float> r = VOLARIS::calc_minmax(s, one);
  EXPECT_EQ(r.min, 2.0f);
  EXPECT_EQ(min_position(r), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(r.max, 42.0f);
  EXPECT_EQ(max_position(r), (std::vector<int>{1, 0, 0, 4}));

  // A mask volume selecting nothing at t = 3 contributes 0 at (-1, -1, -1), which
  // becomes the minimum over this positive data.
  volume4D<float> holed = series_of<float>(3, 1, 1, 5, [](int, int, int, int t) { return t != 3; });
  // The lowest real value is 1, at x = 0 and t = 0, so the 0 contributed at t = 3 replaces it. The
  // maximum at that moment is 23, from t = 2, which 0 cannot beat; this is why the maximum costs
  // one report and the minimum five. The final 43 is 1 + 2 + 40.
  minmaxstuff<float> h;
  // At t = 3: the minimum query, its four fresh reads once it improves, the maximum query.
  EXPECT_EQ(stderr_of([&] { h = VOLARIS::calc_minmax(s, holed); }), repeated(kEmptyMask, 6));
  EXPECT_EQ(h.min, 0.0f);
  EXPECT_EQ(min_position(h), (std::vector<int>{-1, -1, -1, 3}));
  EXPECT_EQ(h.max, 43.0f);
  EXPECT_EQ(h.maxt, 4);
}

// ---- Histograms ------------------------------------------------------------------------

TEST(SeriesHistograms, RangeEndsAndBins) {
  // Values 0..9 over two volumes.
  const volume4D<float> s = series_of<float>(5, 1, 1, 2, [](int x, int, int, int t) { return x + 5 * t; });
  const volume<float> all = filled<float>(5, 1, 1, 1);
  NEWMAT::ColumnVector h(5);
  float lo = 3.0f, hi = 3.0f;
  // Filled with 7 beforehand to show that the bins are cleared even when the call returns -1
  // because the range has no width.
  h = 7.0;
  EXPECT_EQ(VOLARIS::find_histogram(s, h, 5, lo, hi), -1);
  EXPECT_EQ(counts(h), std::vector<double>(5, 0.0));

  // Below the range in the first bin, at or above its end in the last: every voxel counts.
  lo = 2.0f;
  hi = 7.0f;
  EXPECT_EQ(VOLARIS::find_histogram(s, h, 5, lo, hi), 10);
  // Five bins over 2..7 are one unit wide. The first takes 0, 1 and 2, the next three take 3, 4
  // and 5, and the last takes 6, 7, 8 and 9.
  EXPECT_EQ(counts(h), (std::vector<double>{3, 1, 1, 1, 4}));
  EXPECT_EQ(VOLARIS::find_histogram(s, h, 5, lo, hi, all), 10);
  EXPECT_EQ(counts(h), (std::vector<double>{3, 1, 1, 1, 4}));
  EXPECT_EQ(VOLARIS::find_histogram(s, h, 5, lo, hi, s), 9);  // the voxel holding 0 is no mask voxel

  // Left without a size on purpose: calc_histogram sizes its result itself. It also accepts equal
  // limits, returning 0 with all ten voxels in the first bin, where find_histogram returns -1.
  // Reversed limits give -1 and four cleared bins.
  NEWMAT::ColumnVector c;
  EXPECT_EQ(VOLARIS::calc_histogram(s, 4, 5.0, 5.0, c, all, false), 0);
  EXPECT_EQ(counts(c), (std::vector<double>{10, 0, 0, 0}));
  EXPECT_EQ(VOLARIS::calc_histogram(s, 4, 6.0, 5.0, c, all, true), -1);
  EXPECT_EQ(counts(c), std::vector<double>(4, 0.0));
}

TYPED_TEST(SeriesCalcTypes, MaskRulesAndTimeIndices) {
  const volume4D<TypeParam> s = constant_series<TypeParam>({1, 2, 3, 4, 5}, 3, 2, 2);
  // A volume mask of m = 5 voxels counts them at each of the five time points.
  volume<TypeParam> mask = filled<TypeParam>(3, 2, 2, 0);
  // Three voxels in this row and two more at z = 1 make five. The value 2 set below counts one
  // voxel, just as 1 does.
  for (int x = 0; x < 3; ++x) mask(x, 0, 0) = 1;
  mask(0, 1, 1) = 2;
  mask(2, 1, 1) = 1;
  NEWMAT::ColumnVector h(5);
  // Five bins over 1..6 put value k into bin k. The series holds one value per time point, so each
  // bin shows how many voxels were taken at that time.
  TypeParam lo = 1, hi = 6;
  EXPECT_EQ(VOLARIS::find_histogram(s, h, 5, lo, hi, mask), 25);
  EXPECT_EQ(counts(h), std::vector<double>(5, 5.0));

  // Two mask volumes: the first masks time point 0, the second every later one.
  volume4D<TypeParam> two = series_of<TypeParam>(3, 2, 2, 2, [](int x, int y, int z, int t) {
    return t == 0 ? (x == 0 && y == 0 && z == 0) : (z == 1);
  });
  // Time point 0 gives one voxel; each of the other four gives the 3 x 2 plane at z = 1, six
  // voxels. The total of 25 equals that of the volume mask above, so only the separate bins tell
  // the two masks apart.
  EXPECT_EQ(VOLARIS::find_histogram(s, h, 5, lo, hi, two), 1 + 4 * 6);
  EXPECT_EQ(counts(h), (std::vector<double>{1, 6, 6, 6, 6}));
  NEWMAT::ColumnVector c;
  EXPECT_EQ(VOLARIS::calc_histogram(s, 5, 1.0, 6.0, c, two, true), 0);
  // calc_histogram takes its limits as doubles, find_histogram in the voxel type; for the same
  // range the bins must agree.
  EXPECT_EQ(counts(c), counts(h));

  // An empty time range clears and counts nothing.
  volume4D<TypeParam> none = s;
  none.setROIlimits(box8(0, 0, 0, -3, 2, 1, 1, -2));
  none.activateROI();
  // The old contents, 3 here and the earlier counts in c, must be gone afterwards. The return
  // value is 0 and not -1, because the value range itself is valid.
  h = 3.0;
  EXPECT_EQ(VOLARIS::find_histogram(none, h, 5, lo, hi, mask), 0);
  EXPECT_EQ(counts(h), std::vector<double>(5, 0.0));
  EXPECT_EQ(VOLARIS::calc_histogram(none, 5, 1.0, 6.0, c, mask, true), 0);
  EXPECT_EQ(counts(c), std::vector<double>(5, 0.0));
}

TEST(SeriesHistograms, MaskThresholdsOfFloatAndIntegerMasks) {
  const volume4D<float> s = constant_series<float>({1, 1}, 2, 1, 1);
  // A float mask voxel is selected only above 0.5: the voxel at exactly 0.5 is left out and 0.6 is
  // taken. One voxel at two time points gives 2; including 0.5 would give 4.
  const volume<float> fmask = [] {
    volume<float> m = filled<float>(2, 1, 1, 0);
    m(0, 0, 0) = 0.5f;
    m(1, 0, 0) = 0.6f;
    return m;
  }();
  NEWMAT::ColumnVector h(2);
  float lo = 0.0f, hi = 2.0f;
  EXPECT_EQ(VOLARIS::find_histogram(s, h, 2, lo, hi, fmask), 2);
  const volume4D<int> si = constant_series<int>({1, 1}, 2, 1, 1);
  volume<int> imask = filled<int>(2, 1, 1, 0);
  imask(0, 0, 0) = 1;
  int ilo = 0, ihi = 2;
  // For the integer mask 1 is selected and 0 is not, again one voxel at each of two time points.
  EXPECT_EQ(VOLARIS::find_histogram(si, h, 2, ilo, ihi, imask), 2);
}

TEST(SeriesHistograms, EmptyMasksMasksOfOtherExtentsAndMissingVolumes) {
  const volume4D<float> s = constant_series<float>({1, 2, 3}, 2, 2, 2);
  NEWMAT::ColumnVector h(3);
  // An empty mask leaves the histogram as it was, so the fives must survive. An empty time range,
  // by contrast, clears the bins.
  h = 5.0;
  float lo = 0.0f, hi = 4.0f;
  // Starts at a value that is neither 0 nor -1, so the check on r proves that the call returned 0.
  int r = -2;
  // The mask is reported once for the whole series and not for each of its three time points.
  EXPECT_EQ(stderr_of([&] { r = VOLARIS::find_histogram(s, h, 3, lo, hi, filled<float>(2, 2, 2, 0)); }),
            kEmptyMask);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(counts(h), std::vector<double>(3, 5.0));

  NEWMAT::ColumnVector c;
  const volume<float> other = filled<float>(2, 2, 3, 1);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::find_histogram(s, h, 3, lo, hi, other); }),
            image_exception_text(4, "find_histogram:: mask and volume must be the same size"));
  // The extents of the mask are tested even when the last argument is false, and so is a mask
  // series without volumes below.
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_histogram(s, 3, 0.0, 4.0, c, other, false); }),
            image_exception_text(4, "calc_histogram:: mask and volume must be the same size"));
  const volume4D<float> none;
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_histogram(s, 3, 0.0, 4.0, c, none, false); }), kTimeIndex);
  // A series without volumes is reported as a bad time index even though the mask passed along has
  // extents of its own.
  EXPECT_EQ(image_exception_line([&] { VOLARIS::find_histogram(none, h, 3, lo, hi, other); }), kTimeIndex);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_histogram(none); }), kTimeIndex);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::find_histogram(box_beyond_the_list<float>(), h, 3, lo, hi); }),
            kTimeIndex);
}

TEST(SeriesHistograms, NaNHugeValuesAndNoBinsStayDefined) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  volume4D<float> s = constant_series<float>({1, 2}, 2, 1, 1);
  // C++ leaves the conversion of NaN or of a huge float to an integer undefined, so both need a
  // definite bin: NaN goes to the first and 1e30 to the last. The two ones of t = 0 and four unit
  // bins give 1, 2, 0, 1.
  s.value(0, 0, 0, 1) = nan;
  s.value(1, 0, 0, 1) = 1e30f;
  NEWMAT::ColumnVector h(4);
  float lo = 0.0f, hi = 4.0f;
  EXPECT_EQ(VOLARIS::find_histogram(s, h, 4, lo, hi), 4);
  EXPECT_EQ(counts(h), (std::vector<double>{1, 2, 0, 1}));
  // Zero bins are refused, and find_histogram leaves the vector at its four rows. calc_histogram
  // refuses as well but has resized its vector, from three rows to none.
  EXPECT_EQ(VOLARIS::find_histogram(s, h, 0, lo, hi), -1);
  EXPECT_EQ(h.Nrows(), 4);
  NEWMAT::ColumnVector c(3);
  EXPECT_EQ(VOLARIS::calc_histogram(s, 0, 0.0, 4.0, c, s, false), -1);
  EXPECT_EQ(c.Nrows(), 0);
  // The upper limit is far beyond what a float can hold; as a double it is still a valid range.
  EXPECT_EQ(VOLARIS::calc_histogram(s, 4, 0.0, 1e300, c, s, true), 0);
}

// ---- Robust limits ---------------------------------------------------------------------

TEST(SeriesRobustLimits, OutliersAreZoomedPastUnderEveryForm) {
  // 100,000 values evenly over 0..100 in two volumes, and ten more at 10,000.
  volume4D<float> s(50005, 1, 1, 2);
  // The volumes share the ramp, t = 0 taking the even steps and t = 1 the odd ones. In a histogram
  // over 0..10,000 this ramp fills just the lowest hundredth, too coarse for the limits expected
  // below without narrowing the range.
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 50000; ++i) s.value(i, 0, 0, t) = (2 * i + t) * 100.0f / 99999.0f;
  for (int t = 0; t < 2; ++t)
    for (int i = 50000; i < 50005; ++i) s.value(i, 0, 0, t) = 10000.0f;
  const volume<float> ones = filled<float>(50005, 1, 1, 1);
  // A single mask volume, which serves both time points.
  volume4D<float> ones4(50005, 1, 1, 1);
  ones4 = 1.0f;
  for (const std::vector<float>& r :
       {VOLARIS::calc_robustlimits(s), VOLARIS::calc_robustlimits(s, ones), VOLARIS::calc_robustlimits(s, ones4)}) {
    // About 2,000 of the 100,010 values lie below 2.0, which puts the limits near the 2nd and 98th
    // percentile.
    EXPECT_NEAR(r[0], 2.0f, 0.2f);
    EXPECT_NEAR(r[1], 98.0f, 0.2f);
  }
}

TYPED_TEST(SeriesCalcTypes, ConstantSeriesAndEmptyMasks) {
  const volume4D<TypeParam> s = constant_series<TypeParam>({42, 42, 42});
  // All values are equal, so the range has no width and both limits must be the value itself.
  EXPECT_EQ(VOLARIS::calc_robustlimits(s), (std::vector<TypeParam>{42, 42}));
  // An empty mask is reported before its extents are compared.
  for (const volume<TypeParam>& empty : {filled<TypeParam>(2, 2, 2, 0), filled<TypeParam>(3, 2, 2, 0)}) {
    std::vector<TypeParam> r;
    EXPECT_EQ(stderr_of([&] { r = VOLARIS::calc_robustlimits(s, empty); }), kEmptyMask);
    EXPECT_EQ(r, (std::vector<TypeParam>{0, 0}));
  }
  // A mask that does select voxels gets as far as the comparison of extents, and the text names
  // calc_minmax, not calc_robustlimits.
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_robustlimits(s, filled<TypeParam>(3, 2, 2, 1)); }),
            image_exception_text(3, "Mask of different size used in calc_minmax"));
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_robustlimits(volume4D<TypeParam>()); }), kTimeIndex);
}

TEST(SeriesRobustLimits, CharSeriesNearTheEndsOfItsRange) {
  // From -128 to 127 is a width of 255, more than a signed char holds, so the width cannot be
  // worked out in the voxel type.
  const volume4D<char> s =
      series_of<char>(10, 10, 1, 2, [](int x, int y, int, int t) { return (x + y + t) % 2 ? 127 : -128; });
  EXPECT_EQ(VOLARIS::calc_robustlimits(s), (std::vector<char>{-128, 127}));
  volume4D<char> near = constant_series<char>({126, 126}, 6, 5, 1);
  // One low value among 60 stretches the range to 253. Under the mask form the series masks
  // itself, and the -127 drops out. Only the order of the limits is required here.
  near.value(0, 0, 0, 1) = -127;
  for (const std::vector<char>& r : {VOLARIS::calc_robustlimits(near), VOLARIS::calc_robustlimits(near, near)})
    EXPECT_LE(r[0], r[1]);
}

// ---- Percentiles and sums --------------------------------------------------------------

TEST(SeriesPercentiles, TimeBoxAndMasks) {
  volume4D<int> s = series_of<int>(2, 1, 1, 4, [](int x, int, int, int t) { return 10 * t + x; });
  const std::vector<float> p = {0.0f, 0.5f, 1.0f};
  s.setROIlimits(1, 2);
  s.activateROI();
  // Only time points 1 and 2 are gathered: 10, 11, 20, 21.
  const std::vector<int> all = VOLARIS::calc_percentiles(s);
  // The default list has 105 entries, running from 0 to 1 with 0.5 in the middle at index 52.
  ASSERT_EQ(all.size(), 105u);
  EXPECT_EQ(all.front(), 10);
  // Four values times 0.5 is index 2 counted from 0, so the answer is 20, a value from the data
  // and not the mean of 11 and 20.
  EXPECT_EQ(all[52], 20);  // p = 0.5
  EXPECT_EQ(all.back(), 21);

  // One mask volume selecting x = 1 serves every time point; a volume mask likewise.
  const volume4D<int> one = series_of<int>(2, 1, 1, 1, [](int x, int, int, int) { return x; });
  // Two values remain, 11 and 21. Index 0.5 x 2 = 1 gives 21, and p = 1 is held at the last one.
  EXPECT_EQ(VOLARIS::calc_percentiles(s, one, p), (std::vector<int>{11, 21, 21}));
  EXPECT_EQ(VOLARIS::calc_percentiles(s, one[0], p), (std::vector<int>{11, 21, 21}));
  const volume<int> empty = filled<int>(2, 1, 1, 0);
  // With nothing selected each requested percentile is answered by 0, so the result keeps the
  // length of p.
  EXPECT_EQ(VOLARIS::calc_percentiles(s, empty, p), (std::vector<int>{0, 0, 0}));

  const std::string size = image_exception_text(3, "mask and vol have different sizes in calc_percentiles");
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_percentiles(s, volume<int>(3, 1, 1), p); }), size);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_percentiles(s, volume4D<int>(), p); }), kTimeIndex);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_percentiles(box_beyond_the_list<int>()); }), kTimeIndex);
}

TEST(SeriesSums, TimeRangeMasksAndExactIntegerSquares) {
  // 50000 squared is 2.5e9, above the largest 32-bit int, 2147483647. The squares must therefore
  // be formed in a wider type to reach 5e9.
  const volume4D<int> s = constant_series<int>({50000, -50000}, 1, 1, 1);
  EXPECT_EQ(VOLARIS::calc_sums(s), (std::vector<double>{0.0, 5e9}));

  volume4D<float> f = series_of<float>(2, 1, 1, 4, [](int x, int, int, int t) { return 1 + x + 2 * t; });
  f.setROIlimits(1, 2);
  f.activateROI();
  // Time points 1 and 2 hold 3, 4 and 5, 6, so the expected pair is 18 and 86: the sum first, then
  // the sum of squares.
  EXPECT_EQ(VOLARIS::calc_sums(f), (std::vector<double>{3 + 4 + 5 + 6, 9 + 16 + 25 + 36}));
  const volume4D<float> one = series_of<float>(2, 1, 1, 1, [](int x, int, int, int) { return x; });
  EXPECT_EQ(VOLARIS::calc_sums(f, one), (std::vector<double>{4 + 6, 16 + 36}));
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_sums(box_beyond_the_list<float>()); }), kTimeIndex);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_sums(f, volume4D<float>()); }), kTimeIndex);
}

TEST(SeriesSums, EmptyMaskReportsOncePerTimePoint) {
  const volume4D<double> s = constant_series<double>({1, 2, 3, 4});
  std::vector<double> r;
  // Here the empty mask is reported at each of the four time points, unlike in find_histogram and
  // calc_robustlimits, which report it once.
  EXPECT_EQ(stderr_of([&] { r = VOLARIS::calc_sums(s, filled<double>(2, 2, 2, 0)); }), repeated(kEmptyMask, 4));
  EXPECT_EQ(r, (std::vector<double>{0.0, 0.0}));
}

// The extents are tested again at every time point: a mask volume with a box of
// other extents is refused when its time point comes, after the earlier ones.
TEST(SeriesSums, LaterMaskVolumeOfOtherExtentsIsRefusedAtItsTimePoint) {
  const volume4D<float> s = constant_series<float>({1, 2, 3, 4}, 3, 3, 3);
  volume4D<float> mask = constant_series<float>({1, 1, 1, 1}, 3, 3, 3);
  // Only this mask volume gets a box of 2 x 2 x 2, against 3 x 3 x 3 in the data, so the mismatch
  // appears when t = 2 is reached.
  mask[2].setROIlimits(0, 0, 0, 1, 1, 1);
  mask[2].activateROI();
  const std::string line = image_exception_text(4, "calc_sums:: mask and volume must be the same size");
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_sums(s, mask); }), line);
  mask.setROIlimits(0, 1);
  mask.activateROI();  // the mask's own box now ends at t = 1, whose volume is whole
  // Mask volume 1 now serves t = 1, 2 and 3, and volume 2 is no longer read. All four data volumes
  // are still summed: 27 x 10 = 270.
  EXPECT_EQ(VOLARIS::calc_sums(s, mask)[0], 27.0 * (1 + 2 + 3 + 4));
}

TEST(SeriesMaskCounts, OverTheMasksOwnTimeLimits) {
  // The rows are 1 0 -1, then 1 1 -1, then 1 1 1. Negative voxels are not counted, giving 1 + 2 +
  // 3; counting everything other than 0 would give 8.
  volume4D<char> mask = series_of<char>(3, 1, 1, 3, [](int x, int, int, int t) { return x <= t ? 1 : (x == 2 ? -1 : 0); });
  EXPECT_EQ(VOLARIS::no_mask_voxels(mask), 1 + 2 + 3);
  mask.setROIlimits(1, 2);
  mask.activateROI();
  EXPECT_EQ(VOLARIS::no_mask_voxels(mask), 2 + 3);
  // A mask series without volumes simply counts 0 and throws nothing, whereas time limits that
  // reach past the stored volumes still throw.
  EXPECT_EQ(VOLARIS::no_mask_voxels(volume4D<char>()), 0);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::no_mask_voxels(box_beyond_the_list<char>()); }), kTimeIndex);
}

}  // namespace
