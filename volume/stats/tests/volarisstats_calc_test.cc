// The statistics calculators of three-dimensional volumes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "core/volaris.h"

using VOLARIS::volume;

namespace {

// Fills the whole buffer from nsfbegin to nsfend, so each voxel has a known value before a test
// plants its exceptions.
template <class T>
volume<T> filled(int nx, int ny, int nz, T value) {
  volume<T> v(nx, ny, nz);
  for (T* p = v.nsfbegin(); p != v.nsfend(); ++p) *p = value;
  return v;
}

// Lays the values along x in a volume of n x 1 x 1, so the index in the list is the x coordinate
// and the scan order.
template <class T>
volume<T> line(const std::vector<T>& values) {
  volume<T> v(static_cast<int>(values.size()), 1, 1);
  for (std::size_t i = 0; i < values.size(); ++i) v(static_cast<int>(i), 0, 0) = values[i];
  return v;
}

// Runs f with the error stream captured and returns what it wrote.
template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Compared with everything captured, so a second report or a missing newline fails the test.
const std::string empty_mask = "ERROR:: Empty mask image\n";

// Carries only the voxel type; each typed test runs for the five types listed next.
template <class T>
class StatsTypes : public testing::Test {};
using VoxelTypes = testing::Types<char, short, int, float, double>;
TYPED_TEST_SUITE(StatsTypes, VoxelTypes);

// ---- Minimum and maximum ----------------------------------------------------------------

TYPED_TEST(StatsTypes, ExtremesReportTheFirstPositionInScanOrder) {
  struct Case {
    int ax, ay, az, bx, by, bz, ex, ey, ez;
  };
  // x runs fastest, then y, then z. In the first case (5, 0, 1) wins over (0, 3, 1) because its
  // row comes earlier, despite the larger x. In the second both are in one row and x = 1 beats x =
  // 4, although it was written later.
  for (const Case& c : {Case{5, 0, 1, 0, 3, 1, 5, 0, 1}, Case{4, 2, 0, 1, 2, 0, 1, 2, 0}}) {
    volume<TypeParam> v = filled<TypeParam>(6, 4, 2, 10);
    v(c.ax, c.ay, c.az) = -3;
    v(c.bx, c.by, c.bz) = -3;
    // The maximum is tied as well, and (2, 2, 1) comes first in the scan.
    v(2, 2, 1) = 20;
    v(3, 3, 1) = 20;
    const VOLARIS::minmaxstuff<TypeParam> r = VOLARIS::calc_minmax(v);
    EXPECT_EQ(r.min, -3);
    EXPECT_EQ(r.max, 20);
    EXPECT_EQ((std::vector<int>{r.minx, r.miny, r.minz, r.mint}), (std::vector<int>{c.ex, c.ey, c.ez, 0}));
    EXPECT_EQ((std::vector<int>{r.maxx, r.maxy, r.maxz, r.maxt}), (std::vector<int>{2, 2, 1, 0}));
    // A mask that selects everything must give the same positions as the form without a mask.
    const volume<TypeParam> all = filled<TypeParam>(6, 4, 2, 1);
    const VOLARIS::minmaxstuff<TypeParam> m = VOLARIS::calc_minmax(v, all);
    EXPECT_EQ((std::vector<int>{m.minx, m.miny, m.minz, m.maxx, m.maxy, m.maxz}),
              (std::vector<int>{c.ex, c.ey, c.ez, 2, 2, 1}));
  }
}

TYPED_TEST(StatsTypes, EmptyMaskGivesZerosAndMinusOnePositions) {
  const volume<TypeParam> v = filled<TypeParam>(3, 3, 3, 7);
  const volume<TypeParam> mask = filled<TypeParam>(3, 3, 3, 0);
  VOLARIS::minmaxstuff<TypeParam> r;
  EXPECT_EQ(stderr_of([&] { r = VOLARIS::calc_minmax(v, mask); }), empty_mask);
  EXPECT_EQ(r.min, 0);
  EXPECT_EQ(r.max, 0);
  // The time entries are -1 too. In the series form the same empty mask yields a real time index
  // next to the -1 positions.
  for (int p : {r.minx, r.miny, r.minz, r.mint, r.maxx, r.maxy, r.maxz, r.maxt}) EXPECT_EQ(p, -1);
  const volume<TypeParam> other(4, 3, 3);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_minmax(v, other); }),
            image_exception_text(4, "calc_minmax:: mask and volume must be the same size"));
}

TEST(Extremes, NaNFirstVoxelIsBothExtremesAndLaterNaNsAreNeverReported) {
  // The search starts from the first voxel and replaces it only when a comparison holds.
  // Comparisons with NaN are false, so a NaN at the start is never replaced and a later one never
  // gets in.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const VOLARIS::minmaxstuff<float> first = VOLARIS::calc_minmax(line<float>({nan, 1, -1}));
  EXPECT_TRUE(std::isnan(first.min));
  EXPECT_TRUE(std::isnan(first.max));
  const VOLARIS::minmaxstuff<float> later = VOLARIS::calc_minmax(line<float>({0, nan, -1, 2}));
  EXPECT_EQ(later.min, -1);
  EXPECT_EQ(later.max, 2);
}

TEST(Extremes, CharMaskSelectsValuesOfAtLeastOne) {
  const volume<char> v = line<char>({10, 20, 30, 40});
  // Negative mask values do not select. Only 1 and 2 do, leaving 30 and 40: minimum 30 and sum 70.
  const volume<char> mask = line<char>({-1, 0, 1, 2});
  EXPECT_EQ(VOLARIS::no_mask_voxels(mask), 2);
  EXPECT_EQ(VOLARIS::calc_minmax(v, mask).min, 30);
  EXPECT_EQ(VOLARIS::calc_sums(v, mask)[0], 70.0);
}

// A mask of the data's extents at another offset, or of another full size, is read
// at the data's coordinates through its own access: outside it, its rule answers.
TEST(Extremes, MaskAtAnotherOffsetReadsWithoutOverrun) {
  volume<float> v = filled<float>(10, 10, 10, 1.0f);
  v(9, 9, 9) = 5.0f;
  // The box covers 5..9 on each axis, 125 voxels, as many as the mask has, but at coordinates the
  // mask does not cover.
  v.setROIlimits(5, 5, 5, 9, 9, 9);
  v.activateROI();
  const volume<float> mask = filled<float>(5, 5, 5, 1.0f);  // covers 0..4 only
  // Only extents are compared, not offsets, so this mask passes the size test and is then read
  // outside its own voxels.
  EXPECT_TRUE(VOLARIS::samesize(v, mask));
  // Outside its voxels the mask reads as 0 for now, so nothing is selected: one report, and 0 as
  // the minimum.
  std::string err = stderr_of([&] { EXPECT_EQ(VOLARIS::calc_minmax(v, mask).min, 0.0f); });
  EXPECT_EQ(err, empty_mask);
  // The periodic rule maps coordinates 5..9 back to 0..4, where the mask is 1, so the entire box
  // is selected. The sum is 124 ones plus the 5, which makes 129.
  mask.setextrapolationmethod(VOLARIS::periodicfill);
  EXPECT_EQ(VOLARIS::calc_minmax(v, mask).max, 5.0f);
  EXPECT_EQ(VOLARIS::calc_sums(v, mask)[0], 129.0);
}

// ---- Histograms ---------------------------------------------------------------------------

TEST(Histograms, FindHistogramBinsAndEnds) {
  // Ten bins over 0..10 are one unit wide. 10, 9.99 and 25 fall in bin 10, 0 and -5 in bin 1, and
  // 5 in bin 6. A value at the upper limit belongs to the last bin, not to one beyond it.
  const volume<float> v = line<float>({10.0f, 9.99f, 0.0f, -5.0f, 25.0f, 5.0f});
  NEWMAT::ColumnVector h(10);
  float lo = 0, hi = 10;
  EXPECT_EQ(VOLARIS::find_histogram(v, h, 10, lo, hi), 6);
  EXPECT_EQ(h(10), 3.0);
  EXPECT_EQ(h(1), 2.0);
  EXPECT_EQ(h(6), 1.0);
  EXPECT_EQ(h.Sum(), 6.0);
  float same = 3;
  // A range without width is refused, yet the bins are cleared first.
  EXPECT_EQ(VOLARIS::find_histogram(v, h, 10, same, same), -1);
  EXPECT_EQ(h.Sum(), 0.0);
  EXPECT_EQ(VOLARIS::find_histogram(v, h, 0, lo, hi), -1);
}

TEST(Histograms, NaNAndHugeValuesStayDefined) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN and -3e38 share the first bin, 3e38 goes to the last, and 1 opens the second of four unit
  // bins. None of the four values is dropped.
  const volume<float> v = line<float>({nan, 3e38f, -3e38f, 1.0f});
  NEWMAT::ColumnVector h(4);
  float lo = 0, hi = 4;
  EXPECT_EQ(VOLARIS::find_histogram(v, h, 4, lo, hi), 4);
  EXPECT_EQ(h(1), 2.0);
  EXPECT_EQ(h(2), 1.0);
  EXPECT_EQ(h(4), 1.0);
}

TEST(Histograms, MaskedFindHistogram) {
  const volume<short> v = line<short>({1, 2, 3, 4});
  // Selects the values 1 and 3. A value on a bin edge belongs to the bin above it, hence bins 2
  // and 4.
  const volume<short> mask = line<short>({1, 0, 1, 0});
  NEWMAT::ColumnVector h(4);
  short lo = 0, hi = 4;
  EXPECT_EQ(VOLARIS::find_histogram(v, h, 4, lo, hi, mask), 2);
  EXPECT_EQ(h(2), 1.0);
  EXPECT_EQ(h(4), 1.0);
  h = 9.0;
  const volume<short> none = line<short>({0, 0, 0, 0});
  std::string err = stderr_of([&] { EXPECT_EQ(VOLARIS::find_histogram(v, h, 4, lo, hi, none), 0); });
  EXPECT_EQ(err, empty_mask);
  // Four bins of 9 make 36: an empty mask leaves the vector untouched.
  EXPECT_EQ(h.Sum(), 36.0);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::find_histogram(v, h, 4, lo, hi, line<short>({1, 1})); }),
            image_exception_text(4, "find_histogram:: mask and volume must be the same size"));
}

TEST(Histograms, CalcHistogramResizesAndTreatsItsEnds) {
  const volume<int> v = line<int>({0, 5, 9});
  NEWMAT::ColumnVector h(5);
  // The volume is passed as its own mask, with false as the last argument. The voxel holding 0 is
  // still counted, so with false the mask does not select. The vector grows from 5 rows to 10.
  EXPECT_EQ(VOLARIS::calc_histogram(v, 10, 0.0, 10.0, h, v, false), 0);
  EXPECT_EQ(h.Nrows(), 10);
  EXPECT_EQ(h(1) + h(6) + h(10), 3.0);
  // Reversed limits return -1 but still leave ten cleared bins. Equal limits are accepted and put
  // everything in the first bin.
  EXPECT_EQ(VOLARIS::calc_histogram(v, 10, 3.0, 2.0, h, v, false), -1);
  EXPECT_EQ(h.Nrows(), 10);
  EXPECT_EQ(h.Sum(), 0.0);
  EXPECT_EQ(VOLARIS::calc_histogram(v, 10, 4.0, 4.0, h, v, false), 0);
  EXPECT_EQ(h(1), 3.0);
  // Zero bins are refused after the vector has been resized to nothing.
  EXPECT_EQ(VOLARIS::calc_histogram(v, 0, 0.0, 10.0, h, v, false), -1);
  EXPECT_EQ(h.Nrows(), 0);
  // The default settings (256 bins over 0..0) put every voxel in the first bin.
  const NEWMAT::ColumnVector d = VOLARIS::calc_histogram(v);
  EXPECT_EQ(d.Nrows(), 256);
  EXPECT_EQ(d(1), 3.0);
  EXPECT_EQ(d.Sum(), 3.0);
}

// ---- Sums ------------------------------------------------------------------------------

TEST(Sums, IntegerSquaresAreExactAndFloatSquaresSinglePrecision) {
  // Each square is 2.5e9 and does not fit a 32-bit int, so the squares must be formed in a wider
  // type.
  const std::vector<double> i = VOLARIS::calc_sums(line<int>({50000, -50000}));
  EXPECT_EQ(i[0], 0.0);
  EXPECT_EQ(i[1], 5e9);
  const float tenth = 0.1f;
  // The product is formed in single precision and widened afterwards. Widening first gives a
  // slightly different number, and the last check makes sure that the two really differ, so the
  // test can tell them apart.
  const double single = static_cast<double>(tenth * tenth);
  EXPECT_EQ(VOLARIS::calc_sums(line<float>({tenth}))[1], single);
  EXPECT_EQ(VOLARIS::calc_sums(line<float>({tenth}), line<float>({1}))[1], single);
  EXPECT_NE(single, static_cast<double>(tenth) * tenth);
}

TEST(Sums, MaskedSumsAndEmptyMask) {
  const volume<float> v = line<float>({1, 2, 3, 4});
  // 1, 2 and 3 are selected, giving 6 and 1 + 4 + 9 = 14.
  EXPECT_EQ(VOLARIS::calc_sums(v, line<float>({1, 1, 1, 0})), (std::vector<double>{6, 14}));
  std::vector<double> r;
  EXPECT_EQ(stderr_of([&] { r = VOLARIS::calc_sums(v, line<float>({0, 0, 0, 0})); }), empty_mask);
  EXPECT_EQ(r, (std::vector<double>{0, 0}));
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_sums(v, line<float>({1, 1})); }),
            image_exception_text(4, "calc_sums:: mask and volume must be the same size"));
}

// 250,000 voxels fold into the totals after 100,001 and 200,002 values. Ones added
// to 1e17 (whose spacing is 16) are lost one by one, so only the 149,999 ones after
// the first block survive: summed in their own blocks before they meet the total.
TEST(Sums, BlocksOfManyVoxels) {
  volume<double> v = filled<double>(500, 500, 1, 1.0);
  v(0, 0, 0) = 1e17;
  const std::vector<double> s = VOLARIS::calc_sums(v);
  // The first block keeps 1e17 and loses its 100,000 ones. The next blocks bring 100,001 and
  // 49,998, together 149,999. One spacing of 16 is allowed because the total itself can only move
  // in such steps.
  EXPECT_NEAR(s[0] - 1e17, 149999.0, 16.0);
  const volume<double> mask = filled<double>(500, 500, 1, 1.0);
  // Exact equality is intended: the masked form must fold its blocks at the same counts, or
  // rounding would make the totals differ.
  EXPECT_EQ(VOLARIS::calc_sums(v, mask)[0], s[0]);
}

// ---- Every scan stays in the buffer with a box partly outside ---------------------------

TEST(Scans, BoxPartlyOutsideCountsOutsideVoxelsAsZero) {
  volume<float> v = filled<float>(10, 10, 10, 2.0f);
  // From -2 to 12 is 15 voxels per axis, 3375 in all, of which 1000 exist and hold 2. The other
  // 2375 read as 0 and count as voxels.
  v.setROIlimits(-2, -2, -2, 12, 12, 12);
  v.activateROI();
  ASSERT_EQ(v.nvoxels(), 3375);
  const int outside = 3375 - 1000;
  EXPECT_EQ(VOLARIS::calc_minmax(v).min, 0.0f);
  // The maximum comes from inside the volume and the minimum above from outside it, so both
  // regions are visited.
  EXPECT_EQ(VOLARIS::calc_minmax(v).max, 2.0f);
  EXPECT_EQ(VOLARIS::calc_sums(v)[0], 2000.0);
  const volume<float> mask = filled<float>(15, 15, 15, 1.0f);
  // The second entry is the sum of squares, 1000 x 4. The mask does not cover coordinates -2 and
  // -1, but the data reads as 0 there and adds nothing.
  EXPECT_EQ(VOLARIS::calc_sums(v, mask)[1], 4000.0);
  NEWMAT::ColumnVector h(2);
  float lo = 0, hi = 2;
  EXPECT_EQ(VOLARIS::find_histogram(v, h, 2, lo, hi), 3375);
  // Two bins over 0..2 are one unit wide: the zeros from outside fill the first, the real voxels
  // at the upper limit the second.
  EXPECT_EQ(h(1), outside);
  const std::vector<float> pct = VOLARIS::calc_percentiles(v);
  EXPECT_EQ(pct.front(), 0.0f);
  EXPECT_EQ(pct.back(), 2.0f);
  const NEWMAT::ColumnVector cog = VOLARIS::calc_cog(v);
  // The outside voxels hold the minimum and so have no weight, which leaves the centre of 0..9.
  // Coordinates are those of the volume and do not start at the box.
  EXPECT_NEAR(cog(1), 4.5, 1e-12);
}

// ---- Robust limits ---------------------------------------------------------------------

TEST(RobustLimits, FewVoxelsGiveOneBinBeyondTheRange) {
  // The range 1 gives a step of 0.001, and each limit comes out one step beyond the data.
  const std::vector<float> f = VOLARIS::calc_robustlimits(line<float>({0.0f, 0.5f, 1.0f}));
  EXPECT_NEAR(f[0], -0.001f, 1e-6);
  EXPECT_NEAR(f[1], 1.001f, 1e-6);
  // The range 497 gives a step of 0.497. Cut to a short, the one step below vanishes and the lower
  // limit stays 3, while 1001 x 0.497 = 497.497 becomes 497 and the upper limit 500.
  const std::vector<short> s = VOLARIS::calc_robustlimits(line<short>({3, 7, 500}));
  EXPECT_EQ(s[0], 3);
  EXPECT_EQ(s[1], 3 + static_cast<short>(1001 * 0.497));
}

TYPED_TEST(StatsTypes, ConstantVolumeGivesItsValue) {
  // A range without width must return the value itself for both limits.
  const std::vector<TypeParam> r = VOLARIS::calc_robustlimits(filled<TypeParam>(4, 4, 4, 42));
  EXPECT_EQ(r, (std::vector<TypeParam>{42, 42}));
}

TEST(RobustLimits, OutliersAreZoomedPast) {
  volume<float> v(100010, 1, 1);
  // An even ramp over 0..100 with ten far outliers after it. The outliers stretch the range a
  // hundredfold, so it has to be narrowed before the limits can settle near 2 and 98.
  for (int i = 0; i < 100000; ++i) v(i, 0, 0) = i * 100.0f / 99999.0f;
  for (int i = 100000; i < 100010; ++i) v(i, 0, 0) = 10000.0f;
  const std::vector<float> r = VOLARIS::calc_robustlimits(v);
  EXPECT_NEAR(r[0], 2.0f, 0.2f);
  EXPECT_NEAR(r[1], 98.0f, 0.2f);
}

TEST(RobustLimits, MaskedForms) {
  const volume<float> v = line<float>({0.0f, 0.5f, 1.0f, 100.0f});
  // The mask leaves out the 100, so the upper limit is again one step beyond 1.
  const std::vector<float> r = VOLARIS::calc_robustlimits(v, line<float>({1, 1, 1, 0}));
  EXPECT_NEAR(r[1], 1.001f, 1e-6);
  std::vector<float> e;
  // This mask has two voxels against four, yet it is reported as empty: that test comes before the
  // extents are compared. A mask of the same length that selects something throws instead.
  EXPECT_EQ(stderr_of([&] { e = VOLARIS::calc_robustlimits(v, line<float>({0, 0})); }), empty_mask);
  EXPECT_EQ(e, (std::vector<float>{0, 0}));
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_robustlimits(v, line<float>({1, 0})); }),
            image_exception_text(4, "calc_minmax:: mask and volume must be the same size"));
}

TEST(RobustLimits, CharVolumesNearTheEndsOfTheirRange) {
  std::vector<char> values;
  // Both ends of the signed char range occur, a width of 255 that the type itself cannot hold.
  for (int i = 0; i < 200; ++i) values.push_back(static_cast<char>(i % 2 ? 127 : -128));
  const std::vector<char> r = VOLARIS::calc_robustlimits(line<char>(values));
  EXPECT_EQ(r[0], -128);
  EXPECT_EQ(r[1], 127);
  // A single low value among 60 nearly fills the range again; what must hold is that the limits do
  // not cross.
  values.assign(60, 126);
  values[0] = -127;
  const std::vector<char> s = VOLARIS::calc_robustlimits(line<char>(values));
  EXPECT_LE(s[0], s[1]);
}

// ---- Percentiles ---------------------------------------------------------------------

TEST(Percentiles, SelectionInSinglePrecision) {
  std::vector<int> four = {40, 10, 30, 20};
  // 0.5 x 4 is index 2 of the sorted 10, 20, 30, 40, which is 30.
  EXPECT_EQ(VOLARIS::percentile_vec(four, {0.5f}), std::vector<int>{30});
  std::vector<int> hundred;
  for (int i = 99; i >= 0; --i) hundred.push_back(i);
  // In single precision 0.29f x 100 rounds to exactly 29; in double precision it stays just below
  // and would select 28. Results follow the order of the request, and p = 1 is held at the last
  // index, 99.
  EXPECT_EQ(VOLARIS::percentile_vec(hundred, {0.29f, 0.01f, 0.0f, 1.0f}), (std::vector<int>{29, 1, 0, 99}));
  std::vector<int> none;
  EXPECT_EQ(VOLARIS::percentile_vec(none, {0.1f, 0.5f, 0.9f}), (std::vector<int>{0, 0, 0}));
  std::vector<int> one = {7};
  // A negative or NaN percentile still has to stay within the list, here its single element.
  EXPECT_EQ(VOLARIS::percentile_vec(one, {-0.5f, std::numeric_limits<float>::quiet_NaN()}),
            (std::vector<int>{7, 7}));
}

TEST(Percentiles, NaNValuesSortLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values;
  // Every third value is NaN, 17 of the 50, starting with the first.
  for (int i = 0; i < 50; ++i) values.push_back(i % 3 ? static_cast<float>(i) : nan);
  const std::vector<float> r = VOLARIS::percentile_vec(values, {0.0f, 0.5f});
  EXPECT_EQ(r[0], 1.0f);
  // The vector is sorted in place, so its new order can be checked directly: no number may follow
  // a NaN. Plain < gives no consistent order with NaN, so the sort needs a rule for it.
  for (std::size_t i = 0; i + 1 < values.size(); ++i)
    if (!std::isnan(values[i + 1])) {
      ASSERT_FALSE(std::isnan(values[i])) << i;
    }
}

TEST(Percentiles, DefaultListRunsFromMinimumToMaximum) {
  volume<short> v(5, 4, 3);
  // 37 and 60 have no common factor, so i * 37 % 60 visits each of 0..59 once in mixed order; less
  // 20, the values run from -20 to 39.
  for (int i = 0; i < 60; ++i) v.nsfbegin()[i] = static_cast<short>((i * 37) % 60 - 20);
  const std::vector<short> r = VOLARIS::calc_percentiles(v);
  ASSERT_EQ(r.size(), 105u);
  EXPECT_EQ(r.front(), -20);
  EXPECT_EQ(r.back(), 39);
}

TEST(Percentiles, MaskRuleAndSizes) {
  const volume<char> data = line<char>({1, 2, 3});
  // 255 becomes -1 in a signed char and does not select, so the mask is empty and the answer 0.
  EXPECT_EQ(VOLARIS::calc_percentiles(data, line<char>({static_cast<char>(255), static_cast<char>(255), 0}), {0.5f}),
            std::vector<char>{0});
  const volume<float> f = line<float>({1, 2, 3});
  // Only the middle voxel lies above 0.5, by a tiny margin; exactly 0.5 is not enough.
  EXPECT_EQ(VOLARIS::calc_percentiles(f, line<float>({0.5f, 0.5000001f, 0.5f}), {0.5f}), std::vector<float>{2});
  EXPECT_EQ(image_exception_line([&] { VOLARIS::calc_percentiles(f, line<float>({1, 1}), {0.5f}); }),
            image_exception_text(3, "mask and vol have different sizes in calc_percentiles"));
}

// ---- Background value ------------------------------------------------------------------

TEST(BackgroundValue, ShellsOfTheExamples) {
  volume<int> v(10, 10, 10);
  for (int i = 0; i < 1000; ++i) v.nsfbegin()[i] = 1000 - i;  // distinct values
  std::vector<int> shell;
  for (int z = 0; z < 10; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x)
        if (x < 2 || x > 7 || y < 2 || y > 7 || z < 2 || z > 7) shell.push_back(v(x, y, z));
  ASSERT_EQ(shell.size(), 784u);
  std::sort(shell.begin(), shell.end());
  // A tenth of 784 is 78.4, so index 78 of the sorted shell is taken.
  EXPECT_EQ(VOLARIS::calc_backgroundval(v), shell[78]);
  // The region of interest plays no part.
  v.setROIlimits(3, 3, 3, 5, 5, 5);
  v.activateROI();
  EXPECT_EQ(VOLARIS::calc_backgroundval(v), shell[78]);

  volume<float> column(1, 1, 10);
  for (int z = 0; z < 10; ++z) column(0, 0, z) = static_cast<float>(10 - z);
  // x and y are a single voxel wide, so only the two layers at each end of z contribute. A tenth
  // of four values is index 0.
  EXPECT_EQ(VOLARIS::calc_backgroundval(column), 1.0f);  // smallest of 10, 9, 2, 1

  volume<double> small(3, 3, 3);
  for (int i = 0; i < 27; ++i) small.nsfbegin()[i] = i;
  // A tenth of 36 is 3.6, so index 3 of the sorted list is taken; the doubled voxel shifts the
  // answer from 3 to 2.
  EXPECT_EQ(VOLARIS::calc_bval(small, 2), 2.0);  // 36 values, the x = 1 column twice: 0, 1, 1, 2
  EXPECT_EQ(VOLARIS::calc_backgroundval(filled<short>(1, 1, 1, 9)), 0);
}

// ---- Centre of gravity, principal axes and voxel-to-millimetre matrix ------------------

TEST(CentreOfGravity, WeightsAboveTheMinimum) {
  // The weights are the values less the minimum: (1 x 2 + 2 x 2) / 4 = 1.5.
  const NEWMAT::ColumnVector c = VOLARIS::calc_cog(line<float>({0, 2, 2}));
  EXPECT_EQ(c(1), 1.5);
  EXPECT_EQ(c(2), 0.0);
  volume<short> v = filled<short>(20, 1, 1, 7);
  v.setdims(3.0f, 2.0f, 5.0f);
  v(10, 0, 0) = 0;
  v(11, 0, 0) = 1;
  v(12, 0, 0) = 1;
  // Lies outside the box. If it took part in the minimum, the voxel holding 0 would gain weight
  // and pull the centre down.
  v(0, 0, 0) = -50;
  v.setROIlimits(10, 0, 0, 12, 0, 0);
  v.activateROI();
  // Equal weights at 11 and 12 give 11.5, in voxels of the whole volume: neither the box offset
  // nor the 3 mm voxel size enters.
  EXPECT_EQ(VOLARIS::calc_cog(v)(1), 11.5);
}

TEST(CentreOfGravity, IntVolumeSpanningTheWholeRange) {
  // The largest value less the minimum is 4e9, beyond a 32-bit int, so the weights need a wider
  // type.
  const volume<int> v = line<int>({-2000000000, 2000000000, 2000000000});
  EXPECT_EQ(VOLARIS::calc_cog(v)(1), 1.5);
}

TEST(CentreOfGravity, ConstantVolumeWarnsOnceEach) {
  const volume<float> v = filled<float>(3, 3, 3, 4.0f);
  EXPECT_EQ(stderr_of([&] { VOLARIS::calc_cog(v); }), "WARNING::in calculating COG, total = 0.0\n");
  // The principal axes give just their own warning, with none from the centre of gravity beside
  // it.
  EXPECT_EQ(stderr_of([&] { VOLARIS::calc_principleaxes(v); }),
            "WARNING::in calculating Principle Axes, total = 0.0\n");
}

TEST(PrincipalAxes, VoxelSizesDecideTheLongestAxis) {
  volume<float> v = filled<float>(9, 7, 3, 0.0f);
  for (int y = 2; y < 5; ++y)
    for (int x = 2; x < 7; ++x) v(x, y, 1) = 1.0f;
  // An eigenvector may point either way along its axis, so only the size of the component is
  // tested.
  auto along = [](const NEWMAT::Matrix& m, int column, int axis) { return std::fabs(m(axis, column)) > 0.999; };
  const NEWMAT::Matrix unit = VOLARIS::calc_principleaxes(v);
  // The block is 5 x 3 x 1 voxels. Columns go from the shortest axis to the longest, so column 3
  // lies along x and column 1 along z.
  EXPECT_TRUE(along(unit, 3, 1));
  EXPECT_TRUE(along(unit, 1, 3));
  // With 4 mm in y the block is 12 mm tall against 5 mm wide, and the longest axis moves to y.
  v.setdims(1.0f, 4.0f, 1.0f);
  const NEWMAT::Matrix tall = VOLARIS::calc_principleaxes(v);
  EXPECT_TRUE(along(tall, 3, 2));
  EXPECT_TRUE(along(tall, 1, 3));
}

TEST(PrincipalAxes, OrderingKeepsTheEarlierOfEqualEigenvalues) {
  NEWMAT::DiagonalMatrix evals(3);
  evals(1) = 2;
  evals(2) = 1;
  evals(3) = 1;
  NEWMAT::Matrix evecs(3, 3);
  // Filled row by row; the second digit names the column, so the moves can be read from the
  // result.
  evecs << 11 << 12 << 13 << 21 << 22 << 23 << 31 << 32 << 33;
  VOLARIS::order_principal_axes(evals, evecs);
  EXPECT_EQ(evals(1), 1.0);
  EXPECT_EQ(evals(2), 1.0);
  EXPECT_EQ(evals(3), 2.0);
  // The two equal eigenvalues keep their order, column 2 before column 3, and the column of the
  // largest moves to the end.
  EXPECT_EQ(evecs(1, 1), 12.0);
  EXPECT_EQ(evecs(1, 2), 13.0);
  EXPECT_EQ(evecs(1, 3), 11.0);
}

TEST(Vox2mm, ChoosesSformThenQformThenVoxelSizes) {
  volume<float> v(2, 2, 2);
  v.setdims(2.0f, 3.0f, 4.0f);
  NEWMAT::Matrix m;
  // Starts at a value that no case below returns, so the check for 0 shows that it was written.
  short code = 9;
  // Neither form is set yet, so the matrix is the voxel sizes on the diagonal with 1 in the
  // corner.
  EXPECT_EQ(VOLARIS::vox2mm_all(v, m, code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(m(1, 1), 2.0);
  EXPECT_EQ(m(3, 3), 4.0);
  EXPECT_EQ(m(4, 4), 1.0);
  NEWMAT::Matrix q = NEWMAT::IdentityMatrix(4);
  q(1, 4) = 0.1;
  v.set_qform(1, q);
  EXPECT_EQ(VOLARIS::vox2mm_all(v, m, code), 1);
  // The matrix is held in single precision, so 0.1 comes back as the float nearest to it.
  EXPECT_EQ(m(1, 4), static_cast<double>(0.1f));
  NEWMAT::Matrix s = NEWMAT::IdentityMatrix(4);
  s(1, 1) = -1;
  v.set_sform(2, s);
  // The qform is still set, with code 1, but the sform takes precedence; the return value and code
  // are both its 2.
  EXPECT_EQ(VOLARIS::vox2mm_all(v, m, code), 2);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(m(1, 1), -1.0);
}

}  // namespace
