// The cached and masked statistics of a volume and its spline reads.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/volaris.h"
#include "image_exception_capture.h"

using VOLARIS::volume;

namespace {

// T is deduced from value unless it is named, so a call with a plain 0 must spell out
// filled<short> to avoid a volume of int.
template <class T>
volume<T> filled(int nx, int ny, int nz, T value) {
  volume<T> v(nx, ny, nz);
  for (T* p = v.nsfbegin(); p != v.nsfend(); ++p) *p = value;
  return v;
}

// A smooth volume: 1 + x + 2y + 3z plus a gentle wave, so splines have work to do.
volume<float> smooth(int nx, int ny, int nz) {
  volume<float> v(nx, ny, nz);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) v(x, y, z) = 1.0f + x + 2.0f * y + 3.0f * z + std::sin(0.9f * x) * std::cos(0.4f * y);
  return v;
}

// Runs f while stderr is captured and returns what it wrote. Calls must not be nested, since gtest
// allows one stderr capture at a time, and f must not throw, or the capture stays open.
template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// ---- Defaults and binding ---------------------------------------------------------------

TEST(CachedStatistics, FreshVolumeDefaults) {
  const volume<float> v(4, 3, 2);
  EXPECT_EQ(v.histbins(), 256);
  EXPECT_EQ(v.histmin(), 0.0f);
  EXPECT_EQ(v.histmax(), 0.0f);
  EXPECT_EQ(v.getsplineorder(), 3u);
  const std::vector<float> p = v.percentilepvalues();
  // 105 entries: three low ones, the 99 whole percents and three high ones.
  ASSERT_EQ(p.size(), 105u);
  EXPECT_EQ((std::vector<float>(p.begin(), p.begin() + 3)), (std::vector<float>{0.0f, 0.001f, 0.005f}));
  // Percent i sits at index i + 2, after 0, 0.001 and 0.005.
  for (int i = 1; i <= 99; ++i) EXPECT_EQ(p[2 + i], static_cast<float>(i) / 100.0f) << i;
  EXPECT_EQ((std::vector<float>(p.end() - 3, p.end())), (std::vector<float>{0.995f, 0.999f, 1.0f}));
  // Nine properties are bound with tags 1 to 9, and none is computed until it is read.
  EXPECT_EQ(v.entry_count(), 9u);
  for (unsigned int tag = 1; tag <= 9; ++tag) EXPECT_FALSE(v.entry_is_valid(tag)) << tag;
}

// Each accessor computes its own property: the tags follow the binding order.
TEST(CachedStatistics, NinePropertiesBoundInOrder) {
  volume<float> v = smooth(5, 4, 3);
  // The list must stay in binding order, because the position of a read is added to the first tag
  // to find the entry it should fill.
  const std::vector<std::function<void()>> reads = {
      [&] { v.min(); },
      [&] { v.sum(); },
      [&] { v.backgroundvalue(); },
      [&] { v.cog("voxel"); },
      [&] { v.robustmin(); },
      [&] { v.principleaxes_mat(); },
      [&] { v.percentile(0.5f); },
      [&] { v.histogram(10, 0.0f, 1.0f); },
      [&] { v.splineinterpolate(1.5f, 1.5f, 1.5f); },
  };
  auto read_all_from = [&](unsigned int first_tag) {
    for (unsigned int i = 0; i < reads.size(); ++i) {
      reads[i]();
      EXPECT_TRUE(v.entry_is_valid(first_tag + i)) << "tag " << first_tag + i;
      // After each read the following entry must still be stale, which shows that the read didn't
      // compute its neighbour too. The last read has no successor to check.
      if (i + 1 < reads.size()) {
        EXPECT_FALSE(v.entry_is_valid(first_tag + i + 1)) << "tag " << first_tag + i + 1;
      }
    }
  };
  read_all_from(1);
  // Reinitialising binds the nine properties again under new tags, 10 to 18, in place of the old
  // ones, so the count stays at 9.
  v.reinitialize(5, 4, 3);
  for (float* q = v.nsfbegin(); q != v.nsfend(); ++q) *q = static_cast<float>(q - v.fbegin());
  EXPECT_EQ(v.entry_count(), 9u);
  read_all_from(10);
  EXPECT_EQ(v.entry_count(), 9u);
  // Tags are not reused: after two rounds of nine the next one is 19.
  EXPECT_EQ(v.take_tag(), 19u);
}

// ---- Copies ---------------------------------------------------------------------------

TEST(CachedStatistics, CopiesServeFreshValuesOnlyWithTheirVoxels) {
  volume<int> source(3, 3, 3);
  for (int i = 0; i < 27; ++i) source.nsfbegin()[i] = i + 10;
  EXPECT_EQ(source.min(), 10);
  volume<int> copy(source);
  *copy.basicptr(2, 2, 2) = -5;  // leaves the cache fresh
  // The smallest voxel is now -5, so the answer 10 can only be the cached value that came over
  // with the copy.
  EXPECT_EQ(copy.min(), 10);
  volume<int> other(3, 3, 3);
  for (int i = 0; i < 27; ++i) other.nsfbegin()[i] = 100 - i;
  // This brings over the properties but not the voxels. The source's cached minimum of 10 doesn't
  // fit these voxels, so it is computed again: 100 - 26 = 74.
  other.copyproperties(source);
  EXPECT_EQ(other.min(), 74);
}

// The parameter is the spline order.
class SplineCopies : public testing::TestWithParam<unsigned int> {};

// A copy builds its own interpolator: with a borrowing one (orders 0 and 1) it
// would otherwise read the source's released voxels.
TEST_P(SplineCopies, CopiesBuildTheirOwnInterpolator) {
  const float x = 2.4f, y = 1.6f, z = 1.2f;
  // Builds an equal volume on every call, so the reference and the source share no buffer.
  auto make = [] {
    volume<float> s = smooth(6, 5, 4);
    s.setsplineorder(GetParam());
    return s;
  };
  volume<float> reference = make();
  const float expected = reference.splineinterpolate(x, y, z);

  // Lives on the heap so that it can be destroyed before the copies are read.
  auto* source = new volume<float>(make());
  // Building the source's interpolator first matters: otherwise the copies would have none to take
  // over by mistake.
  source->splineinterpolate(x, y, z);
  volume<float> constructed(*source);
  volume<float> assigned(2, 2, 2);
  assigned = *source;
  volume<float> reinitialised;
  reinitialised.reinitialize(*source);
  // From here on, a copy that still used the source's interpolator or voxels would read released
  // memory.
  delete source;
  EXPECT_FLOAT_EQ(constructed.splineinterpolate(x, y, z), expected);
  EXPECT_FLOAT_EQ(assigned.splineinterpolate(x, y, z), expected);
  EXPECT_FLOAT_EQ(reinitialised.splineinterpolate(x, y, z), expected);

  // A volume whose interpolator exists, then assigned another, reads the new voxels.
  volume<float> target = filled<float>(6, 5, 4, 3.0f);
  target.setsplineorder(GetParam());
  // Builds an interpolator over the constant 3, which the assignment below must not leave in use.
  target.splineinterpolate(x, y, z);
  target = make();
  EXPECT_FLOAT_EQ(target.splineinterpolate(x, y, z), expected);
}

// Orders 0 and 1 borrow the voxels; 3 is the default order.
INSTANTIATE_TEST_SUITE_P(Orders, SplineCopies, testing::Values(0u, 1u, 3u));

// ---- Percentiles ------------------------------------------------------------------------

TEST(CachedStatistics, PercentileLookupAndGrowth) {
  volume<float> v(10, 10, 1);
  // The values run downwards from 99 to 0, so the right answers depend on sorting. Once sorted,
  // the value at position k is k.
  for (int i = 0; i < 100; ++i) v.nsfbegin()[i] = static_cast<float>(99 - i);
  EXPECT_EQ(v.percentile(0.25f), 25.0f);  // list entry 27
  EXPECT_EQ(v.percentile(0.5f), 50.0f);
  // The answer comes from the entry for 0.5 and the list doesn't grow.
  EXPECT_EQ(v.percentile(0.5004f), 50.0f);  // within the lookup's tolerance of 0.5
  EXPECT_EQ(v.percentilepvalues().size(), 105u);
  // This value isn't in the list, so it is appended at index 105 and computed: 0.123 * 100 = 12.3
  // falls to position 12.
  EXPECT_EQ(v.percentile(0.123f), 12.0f);
  ASSERT_EQ(v.percentilepvalues().size(), 106u);
  EXPECT_EQ(v.percentilepvalues()[105], 0.123f);
  // The second request finds the appended entry and adds no other.
  EXPECT_EQ(v.percentile(0.123f), 12.0f);
  EXPECT_EQ(v.percentilepvalues().size(), 106u);
  EXPECT_EQ(v.percentile(0.0f), 0.0f);
  // Position 100 would be one past the end, so the top percentile reads the last value.
  EXPECT_EQ(v.percentile(1.0f), 99.0f);
  // NaN is refused like the values outside the range.
  for (float p : {1.5f, -0.1f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(image_exception_line([&] { v.percentile(p); }),
              image_exception_text(4, "Percentiles must be in the range [0.0,1.0]"))
        << p;
    EXPECT_EQ(image_exception_line([&] { v.percentile(p, v); }),
              image_exception_text(4, "Percentiles must be in the range [0.0,1.0]"))
        << p;
  }
  // The refused requests left no entries behind.
  EXPECT_EQ(v.percentilepvalues().size(), 106u);
  // Without voxels the result is 0, both for listed values and for 0.777, which has to be added
  // first.
  const volume<float> none;
  for (float p : {0.0f, 0.5f, 0.777f, 1.0f}) EXPECT_EQ(none.percentile(p), 0.0f) << p;
}

TEST(MaskedStatistics, PercentileOfTheSelection) {
  volume<short> v(4, 1, 1);
  for (int i = 0; i < 4; ++i) v(i, 0, 0) = static_cast<short>(10 * (i + 1));
  volume<short> mask = filled<short>(4, 1, 1, 0);
  // The mask selects the values 20 and 40, so these are the lowest and highest percentiles.
  mask(1, 0, 0) = 1;
  mask(3, 0, 0) = 1;
  EXPECT_EQ(v.percentile(0.0f, mask), 20);
  EXPECT_EQ(v.percentile(1.0f, mask), 40);
  // A mask that selects nothing gives 0 without raising, while a mask of another size raises.
  EXPECT_EQ(v.percentile(0.5f, filled<short>(4, 1, 1, 0)), 0);
  EXPECT_EQ(image_exception_line([&] { v.percentile(0.5f, filled<short>(3, 1, 1, 1)); }),
            image_exception_text(3, "mask and vol have different sizes in calc_percentiles"));
}

// ---- Means and variances ---------------------------------------------------------------

TEST(CachedStatistics, MeanAndVarianceFollowTheRegion) {
  volume<double> v = filled<double>(4, 4, 4, 100.0);
  v(1, 1, 1) = 1;
  v(2, 1, 1) = 3;
  // The region covers just the two voxels set above; the 100s around them would show up at once in
  // a wrong mean.
  v.setROIlimits(1, 1, 1, 2, 1, 1);
  v.activateROI();
  EXPECT_EQ(v.mean(), 2.0);
  // The sum of squares is divided by n - 1: ((1 - 2)^2 + (3 - 2)^2) / 1 = 2.
  EXPECT_EQ(v.variance(), 2.0);
  EXPECT_DOUBLE_EQ(v.stddev(), std::sqrt(2.0));
  v.deactivateROI();
  // Switching the region off must bring all 64 voxels back in, giving 6204 / 64 = 96.9375.
  EXPECT_NEAR(v.mean(), (62 * 100.0 + 4) / 64, 1e-12);
  const volume<double> one = filled<double>(1, 1, 1, 5.0);
  // With one voxel n - 1 is 0, so the unmasked variance isn't finite. The masked one below gives 0
  // in the same case.
  EXPECT_FALSE(std::isfinite(one.variance()));
  const volume<double> nothing;
  EXPECT_TRUE(std::isnan(nothing.mean()));
}

TEST(MaskedStatistics, MeanAndVarianceUnderAMask) {
  const volume<float> v = smooth(3, 3, 3);
  volume<float> mask = filled<float>(3, 3, 3, 0.0f);
  mask(0, 0, 0) = 1;
  EXPECT_EQ(v.variance(mask), 0.0);  // factor 1 for a single voxel
  EXPECT_EQ(v.mean(mask), v(0, 0, 0));
  mask(1, 0, 0) = 1;
  mask(2, 0, 0) = 1;
  const double a = v(0, 0, 0), b = v(1, 0, 0), c = v(2, 0, 0);
  const double m = (a + b + c) / 3;
  EXPECT_NEAR(v.mean(mask), m, 1e-6);
  // Three voxels are selected, so the divisor is 3 - 1 = 2.
  EXPECT_NEAR(v.variance(mask), ((a - m) * (a - m) + (b - m) * (b - m) + (c - m) * (c - m)) / 2, 1e-4);
  EXPECT_NEAR(v.sum(mask), a + b + c, 1e-5);
  const volume<float> empty = filled<float>(3, 3, 3, 0.0f);
  // Starts at 1 so that the 0 checked below must have come from the call.
  double var = 1;
  // An empty mask is reported on stderr and yields 0; it doesn't raise, unlike a mask of the wrong
  // size.
  EXPECT_EQ(stderr_of([&] { var = v.variance(empty); }), "ERROR:: Empty mask image\n");
  EXPECT_EQ(var, 0.0);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(v.mean(empty), 0.0); }), "ERROR:: Empty mask image\n");
  EXPECT_EQ(image_exception_line([&] { v.sum(filled<float>(2, 3, 3, 1.0f)); }),
            image_exception_text(4, "calc_sums:: mask and volume must be the same size"));
  EXPECT_EQ(image_exception_line([&] { v.min(filled<float>(2, 3, 3, 1.0f)); }),
            image_exception_text(4, "calc_minmax:: mask and volume must be the same size"));
}

// ---- Centre of gravity, histograms, refreshing ------------------------------------------

TEST(CachedStatistics, CentreOfGravityConversions) {
  volume<float> v = filled<float>(30, 30, 10, 0.0f);
  v(10, 20, 5) = 1.0f;
  v.setdims(2.0f, 3.0f, 4.0f);
  // The voxel indices are multiplied by the voxel sizes: 10 * 2, 20 * 3 and 5 * 4.
  const NEWMAT::ColumnVector mm = v.cog("scaled_mm");
  EXPECT_EQ((std::vector<double>{mm(1), mm(2), mm(3)}), (std::vector<double>{20, 60, 20}));
  // For this volume, which has no coded transform, the result equals the voxel indices and the
  // voxel sizes play no part.
  const NEWMAT::ColumnVector vox = v.cog("mm");
  EXPECT_EQ((std::vector<double>{vox(1), vox(2), vox(3)}), (std::vector<double>{10, 20, 5}));
  EXPECT_EQ(v.principleaxis(1).Nrows(), 3);
}

// A voxel changed behind the cache's back (basicptr) shows only when the
// histogram is computed again.
TEST(CachedStatistics, HistogramIsComputedOnlyWhenItsSettingsChange) {
  volume<float> v = filled<float>(4, 4, 4, 10.0f);
  // 100 bins over 0 to 50 are 0.5 wide, so the value 10 falls into bin 20 counted from 0, which is
  // row 21.
  EXPECT_EQ(v.histogram(100, 0.0f, 50.0f)(21), 64.0);
  *v.basicptr(0, 0, 0) = 40.0f;
  // The settings are unchanged and the cache is still fresh, so the old count of 64 is served.
  EXPECT_EQ(v.histogram(100, 0.0f, 50.0f)(21), 64.0);
  // Another bin count forces a new histogram, and going back to 100 forces one more, which at last
  // sees the changed voxel.
  EXPECT_EQ(v.histogram(101, 0.0f, 50.0f).Nrows(), 101);
  EXPECT_EQ(v.histogram(100, 0.0f, 50.0f)(21), 63.0);
  EXPECT_EQ(v.histbins(), 100);

  const volume<float> d = filled<float>(3, 3, 3, 7.0f);
  // Equal limits leave no range to divide, yet no voxel is lost: all 27 are counted in the first
  // bin.
  const NEWMAT::ColumnVector h = d.histogram(256, 0.0f, 0.0f);
  EXPECT_EQ(h.Nrows(), 256);
  EXPECT_EQ(h(1), 27.0);
  EXPECT_EQ(h.Sum(), 27.0);

  volume<float> mask = filled<float>(4, 4, 4, 0.0f);
  mask(0, 0, 0) = 1.0f;
  // The mask picks the voxel set to 40 above. Ten bins over 0 to 50 are 5 wide, so it falls into
  // row 40 / 5 + 1 = 9.
  EXPECT_EQ(v.histogram(10, 0.0f, 50.0f, mask)(9), 1.0);
}

TEST(CachedStatistics, VoxelWritesRefreshTheStatistics) {
  volume<float> v(20, 20, 1);
  for (int i = 0; i < 400; ++i) v.nsfbegin()[i] = static_cast<float>(i % 100);
  EXPECT_EQ(v.min(), 0.0f);
  EXPECT_EQ(v.max(), 99.0f);
  // Reading the robust maximum here puts it in the cache, so the later comparison can show that it
  // was computed again.
  const float before = v.robustmax();
  // Writing through operator() makes the cache stale, so the extremes and their positions are
  // found anew.
  v(3, 3, 0) = -1000.0f;
  v(4, 4, 0) = 1000.0f;
  EXPECT_EQ(v.min(), -1000.0f);
  EXPECT_EQ(v.mincoordx(), 3);
  EXPECT_EQ(v.max(), 1000.0f);
  EXPECT_EQ(v.maxcoordy(), 4);
  EXPECT_NE(v.robustmax(), before);
  // Taking the writable pointer also makes the cache stale. With all voxels equal, both robust
  // limits and any percentile must be that value.
  for (int i = 0; i < 400; ++i) v.nsfbegin()[i] = 5.0f;
  EXPECT_EQ(v.robustmax(), 5.0f);
  EXPECT_EQ(v.robustmin(), 5.0f);
  EXPECT_EQ(v.percentile(0.3f), 5.0f);
}

TEST(MaskedStatistics, RobustLimitsAndExtremes) {
  volume<float> v = filled<float>(5, 5, 5, 1.0f);
  v(2, 2, 2) = 9.0f;
  volume<float> mask = filled<float>(5, 5, 5, 0.0f);
  mask(2, 2, 2) = 1.0f;
  mask(0, 0, 0) = 1.0f;
  EXPECT_EQ(v.max(mask), 9.0f);
  EXPECT_EQ(v.maxcoordz(mask), 2);
  EXPECT_EQ(v.mincoordx(mask), 0);
  // 9.008 is the masked maximum plus a thousandth of the masked range: 9 + (9 - 1) / 1000.
  EXPECT_NEAR(v.robustmax(mask), 9.008f, 1e-5);
  float r = 1;
  // This mask also differs from the volume in size, but being empty it gives the message and 0,
  // not an exception.
  EXPECT_EQ(stderr_of([&] { r = v.robustmin(filled<float>(2, 2, 2, 0.0f)); }), "ERROR:: Empty mask image\n");
  EXPECT_EQ(r, 0.0f);
}

// ---- Spline reads -----------------------------------------------------------------------

TEST(SplineReads, OrderSetting) {
  const volume<float> v(3, 3, 3);
  v.setsplineorder(7);
  EXPECT_EQ(v.getsplineorder(), 7u);
  EXPECT_EQ(image_exception_line([&] { v.setsplineorder(8); }),
            image_exception_text(10, "setsplineorder: Only splines of order up to 7 allowed"));
  // A refused order leaves the earlier one in place.
  EXPECT_EQ(v.getsplineorder(), 7u);
}

// Voxel changes made through basicptr leave the cache fresh: a read shows them only
// when the interpolator is rebuilt.
TEST(SplineReads, RebuildsWhenOrderOrEdgeRuleNoLongerMatch) {
  volume<float> v = smooth(16, 16, 16);
  // Reads that must not disturb the cache go through this const reference; v(4, 4, 4) would mark
  // it stale and cause a rebuild.
  const volume<float>& c = v;
  const float x = 4.0f, y = 4.0f, z = 4.0f;
  const float first = v.splineinterpolate(x, y, z);
  EXPECT_NEAR(first, c(4, 4, 4), 1e-4);
  *v.basicptr(4, 4, 4) += 10.0f;
  EXPECT_EQ(v.splineinterpolate(x, y, z), first);
  // A new order no longer matches the interpolator, so it is rebuilt and the first added 10
  // appears.
  v.setsplineorder(5);
  const float order5 = v.splineinterpolate(x, y, z);
  EXPECT_NEAR(order5, first + 10.0f, 1e-3);
  *v.basicptr(4, 4, 4) += 10.0f;
  v.setextrapolationmethod(VOLARIS::padfill);  // the same edge rule: no rebuild
  EXPECT_EQ(v.splineinterpolate(x, y, z), order5);
  // Mirroring needs another edge rule, so the interpolator is rebuilt and both additions show, 20
  // in all.
  v.setextrapolationmethod(VOLARIS::mirrorfill);
  EXPECT_NEAR(v.splineinterpolate(x, y, z), first + 20.0f, 1e-3);
}

TEST(SplineReads, LastPlaneAndSingleSliceReadTheData) {
  // Lines longer than the filter's horizon, so the samples are reproduced exactly.
  volume<float> v = smooth(16, 16, 16);
  const volume<float>& c = v;
  // The last index, 15, still counts as inside; 15.01 below is outside and gives 0 under the
  // default rule.
  EXPECT_NEAR(v.splineinterpolate(15.0f, 0.0f, 0.0f), c(15, 0, 0), 1e-4);
  EXPECT_NEAR(v.splineinterpolate(15.0f, 15.0f, 15.0f), c(15, 15, 15), 1e-4);
  EXPECT_EQ(v.splineinterpolate(15.01f, 0.0f, 0.0f), 0.0f);
  v.setextrapolationmethod(VOLARIS::padfill);
  v.setpadvalue(-7.0f);
  EXPECT_EQ(v.splineinterpolate(-0.01f, 0.0f, 0.0f), -7.0f);

  // A volume one slice thick is read, and its slice is not filtered along z.
  volume<float> flat = filled<float>(16, 16, 1, 5.0f);
  EXPECT_NEAR(flat.splineinterpolate(4.5f, 4.5f, 0.0f), 5.0f, 1e-5);
  // Written through operator(), so the interpolator for the constant slice is dropped and the next
  // read sees the 9.
  flat(4, 4, 0) = 9.0f;
  EXPECT_NEAR(flat.splineinterpolate(4.0f, 4.0f, 0.0f), 9.0f, 1e-4);
}

TEST(SplineReads, OutsideRules) {
  volume<float> v = smooth(6, 6, 6);
  // The starting 7 tells an output that was set to 0 from one that was not touched.
  float dx = 7, dy = 7, dz = 7, d = 7;

  v.setextrapolationmethod(VOLARIS::padfill);
  v.setpadvalue(3.0f);
  EXPECT_EQ(v.spline_interp3partial(-1.0f, 2.0f, 2.0f, &dx, &dy, &dz), 3.0f);
  EXPECT_EQ((std::vector<float>{dx, dy, dz}), (std::vector<float>(3, 0.0f)));

  v.setextrapolationmethod(VOLARIS::throwoutside);
  dx = dy = dz = 7;
  EXPECT_EQ(image_exception_line([&] { v.spline_interp3partial(-1.0f, 2.0f, 2.0f, &dx, &dy, &dz); }),
            image_exception_text(1, "splineinterpolate: Out of bounds"));
  // The three-derivative read raises before it writes its outputs.
  EXPECT_EQ((std::vector<float>{dx, dy, dz}), (std::vector<float>(3, 7.0f)));
  EXPECT_EQ(image_exception_line([&] { v.splineinterpolate(2.0f, 2.0f, 5.5f); }),
            image_exception_text(1, "splineinterpolate: Out of bounds"));
  // Position 5 is the last index and so inside, while 5.5 above was refused.
  EXPECT_NEAR(v.splineinterpolate(5.0f, 2.0f, 2.0f), v(5, 2, 2), 1e-4);

  v.setextrapolationmethod(VOLARIS::assertinside);
  EXPECT_EQ(image_exception_line([&] { v.spline_interp1partial(2.0f, -3.0f, 2.0f, 1, &d); }),
            image_exception_text(1, "splineinterpolate: Out of bounds"));
  // Here the single-derivative read has set its output to 0 before raising, unlike the
  // three-derivative read above.
  EXPECT_EQ(d, 0.0f);

  v.setextrapolationmethod(VOLARIS::edgeslice);
  v.setpadvalue(-100.0f);
  // Up to one index outside, this rule reads from the spline; further out, at -1.5, it gives the
  // pad value.
  EXPECT_GT(v.splineinterpolate(-0.5f, 2.0f, 2.0f), 0.0f);
  EXPECT_EQ(v.splineinterpolate(-1.5f, 2.0f, 2.0f), -100.0f);
  EXPECT_GT(v.spline_interp1partial(-1.5f, 2.0f, 2.0f, 0, &d), 0.0f);

  v.setextrapolationmethod(VOLARIS::userextrapolation);
  // The position lies inside the volume; the rule itself is refused as soon as a spline read needs
  // it.
  EXPECT_EQ(image_exception_line([&] { v.splineinterpolate(2.0f, 2.0f, 2.0f); }),
            image_exception_text(10, "translate_extrapolation_type: userextrapolation not implemented for spline interpolation"));

  v.setextrapolationmethod(VOLARIS::mirrorfill);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  dx = dy = dz = 7;
  // NaN has no place to be mirrored to, so the value and derivatives are 0, while huge finite
  // positions still give a finite result.
  EXPECT_EQ(v.spline_interp3partial(nan, 2.0f, 2.0f, &dx, &dy, &dz), 0.0f);
  EXPECT_EQ((std::vector<float>{dx, dy, dz}), (std::vector<float>(3, 0.0f)));
  EXPECT_TRUE(std::isfinite(v.splineinterpolate(1e30f, -1e30f, 2.0f)));
  v.setextrapolationmethod(VOLARIS::zerofill);
  EXPECT_EQ(v.splineinterpolate(nan, 2.0f, 2.0f), 0.0f);
}

TEST(SplineReads, DerivativeDirections) {
  const volume<float> v = smooth(16, 16, 16);
  float d = 0;
  for (int dir : {3, -1}) {
    // Stays empty if nothing is thrown, so the comparison below fails in that case too.
    std::string what;
    try {
      v.spline_interp1partial(3.0f, 3.0f, 3.0f, dir, &d);
    } catch (const KNOTTER::KnotterException& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "Knotter::operator(): derivative specified for invalid direction") << dir;
  }
  float dx = 0, dy = 0, dz = 0;
  const float value = v.spline_interp3partial(7.3f, 7.6f, 7.2f, &dx, &dy, &dz);
  const float derivs[3] = {dx, dy, dz};
  for (int dir = 0; dir < 3; ++dir) {
    // Asking for one direction must give the same value and slope as asking for all three.
    EXPECT_FLOAT_EQ(v.spline_interp1partial(7.3f, 7.6f, 7.2f, dir, &d), value);
    EXPECT_FLOAT_EQ(d, derivs[dir]) << dir;
  }
  EXPECT_NEAR(dz, 3.0f, 1e-3);  // z enters only as 3z
  // The exact slope of x + sin(0.9x) * cos(0.4y). The tolerance is wide because a spline only
  // approximates the wave between samples.
  EXPECT_NEAR(dx, 1.0f + 0.9f * std::cos(0.9f * 7.3f) * std::cos(0.4f * 7.6f), 2e-2);
}

TEST(SplineReads, IntegerResultsTruncateTowardZero) {
  volume<int> iv(2, 1, 1);
  iv(0, 0, 0) = -2;
  iv(1, 0, 0) = -3;
  iv.setsplineorder(1);
  // The blend is 0.3 * -2 + 0.7 * -3 = -2.7. Rounding down or to the nearest would give -3.
  EXPECT_EQ(iv.splineinterpolate(0.7f, 0.0f, 0.0f), -2.0f);
}

// Order 1 is the trilinear blend of the eight voxels around the position.
TEST(SplineReads, OrderOneIsTrilinear) {
  volume<float> v = smooth(5, 5, 5);
  v.setsplineorder(1);
  for (const float* p : {(const float[]){1.25f, 2.5f, 0.75f}, (const float[]){3.9f, 0.1f, 3.0f},
                         (const float[]){0.0f, 4.0f, 2.5f}}) {
    // The lower corner is held at 3 so that the upper one stays within index 4. A position of
    // exactly 4.0 then has the fraction 1 and takes its whole weight from index 4.
    const int x0 = std::min(static_cast<int>(p[0]), 3), y0 = std::min(static_cast<int>(p[1]), 3),
              z0 = std::min(static_cast<int>(p[2]), 3);
    const float fx = p[0] - x0, fy = p[1] - y0, fz = p[2] - z0;
    double blend = 0.0;
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i)
          blend += v(x0 + i, y0 + j, z0 + k) * (i ? fx : 1 - fx) * (j ? fy : 1 - fy) * (k ? fz : 1 - fz);
    EXPECT_NEAR(v.splineinterpolate(p[0], p[1], p[2]), blend, 1e-4) << p[0] << "," << p[1] << "," << p[2];
  }
}

}  // namespace
