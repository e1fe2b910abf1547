// Cached and masked statistics of series, and the thresholds that read the maximum.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "series/volaris4D.h"
#include "series_fixtures.h"

using VOLARIS::volume;
using VOLARIS::volume4D;

namespace {

const std::string kEmptyMask = "ERROR:: Empty mask image\n";
const std::string kTimeIndex = image_exception_text(5, "Out of Bounds (time index)");
const std::string kFraction = image_exception_text(4, "Percentiles must be in the range [0.0,1.0]");

template <class F>
std::string stderr_of(F&& f) {
  // f is expected to return normally, since fetching the text is also what ends the capture.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

std::vector<double> counts(const NEWMAT::ColumnVector& h) {
  return std::vector<double>(h.Store(), h.Store() + h.Nrows());
}

template <class T>
volume<T> line_mask(const std::vector<double>& values) {
  // The extents must match the series under test, so these masks fit series of n x 1 x 1 voxels
  // only.
  volume<T> m(static_cast<int>(values.size()), 1, 1);
  for (std::size_t i = 0; i < values.size(); ++i) m(static_cast<int>(i), 0, 0) = static_cast<T>(values[i]);
  return m;
}

// {1, 2} and {3, 4}: two volumes of 2 x 1 x 1 voxels.
template <class T>
volume4D<T> one_to_four() {
  return series_of<T>(2, 1, 1, 2, [](int x, int, int, int t) { return 1 + x + 2 * t; });
}

template <class T>
class SeriesStats : public testing::Test {};
TYPED_TEST_SUITE(SeriesStats, VoxelTypes);

// ---- Defaults and binding -------------------------------------------------------------

TEST(SeriesStatsBinding, NewSeriesDefaults) {
  const volume4D<float> s(3, 2, 2, 2);
  EXPECT_EQ(s.histbins(), 256);
  EXPECT_EQ(s.histmin(), 0.0f);
  EXPECT_EQ(s.histmax(), 0.0f);
  const std::vector<float> p = s.percentilepvalues();
  ASSERT_EQ(p.size(), 105u);
  EXPECT_EQ((std::vector<float>(p.begin(), p.begin() + 3)), (std::vector<float>{0.0f, 0.001f, 0.005f}));
  // The list holds 3 small fractions, 99 whole percents and 3 large ones, 105 in all, so percent k
  // sits at index 2 + k: 0.01 at 3 and 0.99 at 101.
  for (int k = 1; k <= 99; ++k) EXPECT_EQ(p[2 + k], static_cast<float>(k) / 100.0f) << k;
  EXPECT_EQ((std::vector<float>(p.end() - 3, p.end())), (std::vector<float>{0.995f, 0.999f, 1.0f}));
  // The caches are bound at construction but hold no result until a reader asks.
  EXPECT_EQ(s.entry_count(), 5u);
  for (unsigned int tag = 1; tag <= 5; ++tag) EXPECT_FALSE(s.entry_is_valid(tag)) << tag;
}

// Each reader computes its own cache only: the tags follow the binding order.
TEST(SeriesStatsBinding, FiveCachesBoundInOrderUnderConsecutiveTags) {
  volume4D<float> s(2, 1, 1, 2);
  auto fill = [&] {
    for (int t = 0; t < 2; ++t)
      for (int x = 0; x < 2; ++x) s.value(x, 0, 0, t) = static_cast<float>(1 + x + 2 * t);
  };
  fill();
  const std::vector<std::function<void()>> reads = {
      [&] { s.min(); },
      [&] { s.sum(); },
      [&] { s.percentile(0.5f); },
      [&] { s.robustmin(); },
      [&] { s.histogram(4, 0.0f, 4.0f); },
  };
  // Looking at the next tag right after each read shows both that the read filled its own cache
  // and that it did not fill its neighbour's. The order of the reads must therefore match the
  // binding order.
  auto read_all_from = [&](unsigned int first_tag) {
    for (unsigned int i = 0; i < reads.size(); ++i) {
      reads[i]();
      EXPECT_TRUE(s.entry_is_valid(first_tag + i)) << "tag " << first_tag + i;
      if (i + 1 < reads.size()) {
        EXPECT_FALSE(s.entry_is_valid(first_tag + i + 1)) << "tag " << first_tag + i + 1;
      }
    }
  };
  read_all_from(1);
  // Reinitializing binds the five caches again under new tags, 6 to 10, without adding entries.
  // The next free tag is then 11, which the last line takes.
  s.reinitialize(2, 1, 1, 2);
  fill();
  EXPECT_EQ(s.entry_count(), 5u);
  read_all_from(6);
  EXPECT_EQ(s.entry_count(), 5u);
  EXPECT_EQ(s.take_tag(), 11u);
}

// ---- Cached statistics ----------------------------------------------------------------

TYPED_TEST(SeriesStats, SumsMomentsPercentileAndHistogram) {
  volume4D<TypeParam> s = one_to_four<TypeParam>();
  EXPECT_EQ(s.sum(), 10.0);
  EXPECT_EQ(s.sumsquares(), 30.0);
  EXPECT_EQ(s.mean(), 2.5);
  // The divisor is the count less one: (30 - 4*2.5*2.5) / 3 = 5/3.
  EXPECT_NEAR(s.variance(), 1.6667, 1e-4);
  EXPECT_NEAR(s.stddev(), 1.2910, 1e-4);
  // The fraction times the count gives the index into the sorted values: 0.5*4 = 2, and the value
  // at index 2 of 1, 2, 3, 4 is 3.
  EXPECT_EQ(s.percentile(0.5f), 3);

  // The reference is taken before the histogram is computed, because asking the series for a
  // writable volume later would itself make the cache stale. Writes through it go unnoticed by the
  // series.
  volume<TypeParam>& first = s[0];
  // The bins are one wide, and a value on the upper limit counts in the last one: 1 falls in bin
  // 1, 2 in bin 2, and 3 and 4 both in bin 3.
  EXPECT_EQ(counts(s.histogram(4, 0, 4)), (std::vector<double>{0, 1, 1, 2}));
  // A write the series does not see shows that a repeat computes nothing.
  first.value(0, 0, 0) = 3;
  EXPECT_EQ(counts(s.histogram(4, 0, 4)), (std::vector<double>{0, 1, 1, 2}));
  first.value(0, 0, 0) = 1;
  s += TypeParam(1);
  // The values are now 2, 3, 4, 5; even 5, beyond the upper limit, is counted in the last bin.
  EXPECT_EQ(counts(s.histogram(4, 0, 4)), (std::vector<double>{0, 0, 1, 3}));
  EXPECT_EQ(s.histbins(), 4);
  EXPECT_EQ(s.histmin(), 0);
  EXPECT_EQ(s.histmax(), 4);
  // An upper limit below the lower one gives all-zero bins and no exception.
  EXPECT_EQ(counts(s.histogram(4, 5, 2)), std::vector<double>(4, 0.0));

  const volume4D<TypeParam> twice = constant_series<TypeParam>({1, 5, 2, 5});
  // The maximum 5 occurs at times 1 and 3, and the first occurrence is reported.
  EXPECT_EQ(twice.maxcoordt(), 1);
  EXPECT_EQ(twice.mincoordt(), 0);
}

TEST(SeriesStatsPercentiles, NewFractionsGrowTheListOnce) {
  // The values run from 0 to 99, so each sorted value equals its own index and the percentiles can
  // be read off directly.
  const volume4D<int> s = series_of<int>(10, 1, 1, 10, [](int x, int, int, int t) { return 10 * t + x; });
  // 0.5003 is close enough to the listed 0.5 to use that entry, so the list keeps its 105
  // fractions.
  EXPECT_EQ(s.percentile(0.5003f), 50);
  EXPECT_EQ(s.percentilepvalues().size(), 105u);
  // 0.123 has no near neighbour and is appended; the repeat finds it there, leaving 106. Its index
  // is 12.3 cut to 12.
  EXPECT_EQ(s.percentile(0.123f), 12);
  EXPECT_EQ(s.percentile(0.123f), 12);
  ASSERT_EQ(s.percentilepvalues().size(), 106u);
  EXPECT_EQ(s.percentilepvalues().back(), 0.123f);
  const volume<int> all = line_mask<int>(std::vector<double>(10, 1.0));
  // NaN is tried as well because it compares false with both ends of the range and must still be
  // refused.
  for (float p : {1.5f, -0.1f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(image_exception_line([&] { s.percentile(p); }), kFraction) << p;
    EXPECT_EQ(image_exception_line([&] { s.percentile(p, all); }), kFraction) << p;
    EXPECT_EQ(image_exception_line([&] { s.percentile(p, s); }), kFraction) << p;
  }
  EXPECT_EQ(s.percentilepvalues().size(), 106u);
}

// The mean and variance divide by the values the sums cover: the time points of the
// limits, and under a mask the mask volume used at each of them.
TEST(SeriesStatsMoments, CountsFollowTheTimeLimitsAndTheMasks) {
  volume4D<float> c = constant_series<float>({1, 2, 3});
  c.setROIlimits(1, 2);
  c.activateROI();
  // Only times 1 and 2 count: (2 + 3) / 2.
  EXPECT_EQ(c.mean(), 2.5);

  // Values 1..3, 4..6, 7..9.
  volume4D<float> s = series_of<float>(3, 1, 1, 3, [](int x, int, int, int t) { return 1 + x + 3 * t; });
  const volume<float> ends = line_mask<float>({1, 0, 1});
  EXPECT_EQ(s.sum(ends), 30.0);
  EXPECT_EQ(s.sumsquares(ends), 192.0);
  EXPECT_EQ(s.mean(ends), 5.0);
  // The mask selects 1, 3, 4, 6, 7, 9, so this is (192 - 6*5*5) / 5 = 42/5.
  EXPECT_NEAR(s.variance(ends), 8.4, 1e-12);
  EXPECT_NEAR(s.stddev(ends), std::sqrt(8.4), 1e-12);
  // A mask series of two volumes: x = 1 at t = 0, x = 0 at t = 1 and t = 2.
  const volume4D<float> lent = series_of<float>(3, 1, 1, 2, [](int x, int, int, int t) { return x == 1 - t; });
  // With two mask volumes for three time points, the last mask serves the remaining time. The
  // selected values are 2, 4 and 7, so the mean divides by 3.
  EXPECT_EQ(s.sum(lent), 2.0 + 4.0 + 7.0);
  EXPECT_EQ(s.mean(lent), 13.0 / 3.0);
  s.setROIlimits(1, 2);
  s.activateROI();
  EXPECT_EQ(s.mean(ends), (4.0 + 6.0 + 7.0 + 9.0) / 4.0);

  const volume4D<float> one = constant_series<float>({1, 2}, 2, 2, 2);
  const volume<float> zeros = line_mask<float>({0});
  const volume4D<float> single = constant_series<float>({7}, 1, 1, 1);
  // Starting from 1 makes sure that the 0 tested below came from the call.
  double v = 1.0;
  EXPECT_EQ(stderr_of([&] { v = single.variance(zeros); }), kEmptyMask);
  EXPECT_EQ(v, 0.0);
  // One value leaves a divisor of zero, so the unmasked variance is not finite; an empty mask is a
  // different case, reported on the error stream with a result of 0.
  EXPECT_FALSE(std::isfinite(single.variance()));
  EXPECT_EQ(one.mean(), 1.5);
}

TYPED_TEST(SeriesStats, MaskedExtremesPercentilesAndHistograms) {
  const volume4D<TypeParam> s =
      series_of<TypeParam>(3, 1, 1, 3, [](int x, int, int, int t) { return 1 + x + 3 * t; });
  const volume<TypeParam> ends = line_mask<TypeParam>({1, 0, 1});
  EXPECT_EQ(s.min(ends), 1);
  EXPECT_EQ(s.max(ends), 9);
  EXPECT_EQ(s.maxcoordx(ends), 2);
  // The selected values are 1, 3, 4, 6, 7, 9; index 0.5*6 = 3 gives 6.
  EXPECT_EQ(s.percentile(0.5f, ends), 6);
  // The bins are three wide: 1 in the first, 3 and 4 in the second, 6, 7 and the limit value 9 in
  // the last.
  EXPECT_EQ(counts(s.histogram(3, 0, 9, ends)), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(s.histbins(), 256);  // the settings stay

  const volume4D<TypeParam> lent =
      series_of<TypeParam>(3, 1, 1, 2, [](int x, int, int, int t) { return x == 1 - t; });
  EXPECT_EQ(s.min(lent), 2);
  EXPECT_EQ(s.mincoordx(lent), 1);
  EXPECT_EQ(s.max(lent), 7);
  EXPECT_EQ(s.maxcoordx(lent), 0);
  // The selected values are 2, 4 and 7; fraction 1 would give index 3, past the end, and must
  // yield the last value.
  EXPECT_EQ(s.percentile(1.0f, lent), 7);
  EXPECT_EQ(counts(s.histogram(3, 0, 9, lent)), (std::vector<double>{1, 1, 1}));
}

TEST(SeriesStatsMasks, HistogramOfAMaskTakesTheUnmaskedRobustRange) {
  // Values 0..4 and 5..9; the mask selects 0, 1, 2, 5, 6 and 7.
  const volume4D<float> s = series_of<float>(5, 1, 1, 2, [](int x, int, int, int t) { return x + 5 * t; });
  const volume4D<float> low = series_of<float>(5, 1, 1, 1, [](int x, int, int, int) { return x <= 2; });
  // Too few values to cut: the limits lie one bin width beyond the range, about
  // -0.009..9.009 unmasked and -0.007..7.007 masked.
  EXPECT_NEAR(s.robustmin(), -0.009f, 1e-6f);
  EXPECT_NEAR(s.robustmin(low), -0.007f, 1e-6f);
  EXPECT_NEAR(s.robustmax(low[0]), 7.007f, 1e-5f);
  // Over the unmasked range 5 and 6 fall in the middle bin; over the masked one
  // that bin would stay empty.
  EXPECT_EQ(counts(s.histogram(3, low)), (std::vector<double>{3, 2, 1}));
  EXPECT_EQ(counts(s.histogram(3, low[0])), (std::vector<double>{3, 2, 1}));
}

TEST(SeriesStatsMasks, MasksOfOtherExtentsAndEmptySeries) {
  const volume4D<float> s = one_to_four<float>();
  // Three voxels against the series' two. The exception and its code depend on which calculation
  // meets the mask first, so each group of readers has its own text.
  const volume<float> other = line_mask<float>({1, 1, 1});
  const std::string minmax = image_exception_text(3, "Mask of different size used in calc_minmax");
  const std::string sums = image_exception_text(4, "calc_sums:: mask and volume must be the same size");
  const std::vector<std::pair<std::function<void()>, std::string>> refused = {
      {[&] { s.min(other); }, minmax},
      {[&] { s.maxcoordz(other); }, minmax},
      {[&] { s.robustmax(other); }, minmax},
      {[&] { s.sum(other); }, sums},
      {[&] { s.mean(other); }, sums},
      {[&] { s.variance(other); }, sums},
      {[&] { s.percentile(0.5f, other); },
       image_exception_text(3, "mask and vol have different sizes in calc_percentiles")},
      {[&] { s.histogram(3, 0.0f, 1.0f, other); },
       image_exception_text(4, "calc_histogram:: mask and volume must be the same size")},
  };
  for (std::size_t i = 0; i < refused.size(); ++i)
    EXPECT_EQ(image_exception_line(refused[i].first), refused[i].second) << i;

  const volume4D<float> none;
  // Sum, mean, variance and percentile have answers for a series without volumes; the readers in
  // the loop below reach for a volume and raise the time-index exception.
  EXPECT_EQ(none.sum(), 0.0);
  EXPECT_EQ(none.mean(), 0.0);
  EXPECT_TRUE(std::isnan(none.variance()));
  EXPECT_EQ(none.percentile(0.3f), 0.0f);
  for (const std::function<void()>& f : std::vector<std::function<void()>>{
           [&] { none.min(); }, [&] { none.maxcoordt(); }, [&] { none.robustmin(); }, [&] { none.histogram(4); },
           [&] { none.histogram(4, 0.0f, 1.0f); }, [&] { none.sum(line_mask<float>({1})); },
           [&] { s.mean(none); }}) {
    EXPECT_EQ(image_exception_line(f), kTimeIndex);
  }
  // The variance and the robust limits test the mask first and find it empty.
  double v = 1.0;
  EXPECT_EQ(stderr_of([&] { v = s.variance(none); }), kEmptyMask);
  EXPECT_EQ(v, 0.0);
  float r = 1.0f;
  EXPECT_EQ(stderr_of([&] { r = s.robustmax(none); }), kEmptyMask);
  EXPECT_EQ(r, 0.0f);
}

// ---- Freshness and the one-value thresholds ----------------------------------------------

TEST(SeriesStatsFreshness, EveryWriteRefreshesTheExtremes) {
  // Each write below raises the maximum above the last one read, so a stale cached result could
  // not go unnoticed.
  volume4D<float> s = constant_series<float>({1, 2, 3}, 4, 1, 1);
  EXPECT_EQ(s.max(), 3.0f);
  s(0, 0, 0, 1) = 10.0f;
  EXPECT_EQ(s.max(), 10.0f);
  s.value(1, 0, 0, 2) = 11.0f;
  EXPECT_EQ(s.max(), 11.0f);
  NEWMAT::ColumnVector ts(3);
  ts << 0.0 << 12.0 << 0.0;
  s.setvoxelts(ts, 2, 0, 0);
  EXPECT_EQ(s.max(), 12.0f);
  // The vector put 12 at x = 2 in volume 1, and the position is refreshed together with the value.
  EXPECT_EQ(s.maxcoordx(), 2);
  s += 1.0f;
  EXPECT_EQ(s.max(), 13.0f);
  s.swapLRorder();
  // On four voxels the swap moves x to 3 - x, so the maximum goes from 2 to 1.
  EXPECT_EQ(s.maxcoordx(), 1);
}

TYPED_TEST(SeriesStats, OneValueThresholdsReadTheMaximum) {
  volume4D<TypeParam> s = one_to_four<TypeParam>();
  // The copy is made before s is thresholded, so both operations start from 1, 2, 3, 4.
  volume4D<TypeParam> b = s;
  // The one-value form keeps everything from 2 up to the series' maximum, both ends included; an
  // exclusive upper end would lose the 4.
  s.threshold(TypeParam(2));
  EXPECT_EQ((std::vector<double>{s.value(0, 0, 0, 0), s.value(1, 0, 0, 0), s.value(0, 0, 0, 1), s.value(1, 0, 0, 1)}),
            (std::vector<double>{0, 2, 3, 4}));
  b.binarise(TypeParam(2));
  EXPECT_EQ((std::vector<double>{b.value(0, 0, 0, 0), b.value(1, 0, 0, 0), b.value(0, 0, 0, 1), b.value(1, 0, 0, 1)}),
            (std::vector<double>{0, 1, 1, 1}));
  s *= TypeParam(2);
  EXPECT_EQ(s.max(), 8);
  volume4D<TypeParam> none;
  // Without volumes there is no maximum to use as the upper limit, so the call raises instead of
  // doing nothing.
  EXPECT_EQ(image_exception_line([&] { none.threshold(TypeParam(2)); }), kTimeIndex);
  EXPECT_EQ(image_exception_line([&] { none.binarise(TypeParam(2)); }), kTimeIndex);
}

// A box reaching two voxels beyond every face: outside voxels read the zero fill.
TEST(SeriesStatsBox, BoxBeyondTheVolumesReadsTheirFill) {
  volume4D<float> s =
      series_of<float>(10, 10, 10, 4, [](int x, int y, int z, int t) { return 1 + (x + y + z + t) % 5; });
  // Taken before the box is active; the outside voxels add zeros only, so the sum over the box
  // must equal it exactly.
  const double whole = s.sum();
  s.setROIlimits(box8(-2, -2, -2, 0, 12, 12, 12, 3));
  s.activateROI();
  EXPECT_EQ(s.sum(), whole);
  EXPECT_EQ(s.min(), 0.0f);
  // The smallest value inside is 1, so the minimum 0 is first met at the box's own lower edge, and
  // its coordinate is negative.
  EXPECT_EQ(s.mincoordx(), -2);
  // Each axis spans -2..12, 15 positions, so a volume's box covers 3375 voxels, of which 1000 are
  // real and 2375 read as zero.
  EXPECT_EQ(s.percentile(0.5f), 0.0f);  // most of the box lies outside
  EXPECT_FLOAT_EQ(s.robustmax(), 5.0f);
}

}  // namespace
