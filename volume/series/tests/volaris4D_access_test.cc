// Region of interest, bounds tests, settings and voxel access of series.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "series/volaris4D.h"
#include "series_fixtures.h"

using VOLARIS::volume;
using VOLARIS::volume4D;

namespace {

// Values are whole numbers that float holds exactly at the sizes used here. They are unique only
// while x, y and z stay below 10: (10, 0, 0, 0) and (0, 0, 0, 1) both give 1000.
float position(int x, int y, int z, int t) { return 1000.0f * t + 100.0f * x + 10.0f * y + z; }

// ---- Region of interest ---------------------------------------------------------------

TEST(SeriesROI, TimeBoundsAreOrderedAndClamped) {
  volume4D<float> s(2, 2, 2, 5);
  // The pair behaves as if ordered first and clamped afterwards, the lower bound only against 0
  // and the upper only against 4. So 9,2 becomes 2,9 and then 2,4, while 7,9 keeps its 7 and ends
  // as 7,4, an empty range and not an error.
  const struct {
    int t0, t1, first, last;
  } cases[] = {{9, 2, 2, 4}, {-3, 2, 0, 2}, {7, 9, 7, 4}, {1, 3, 1, 3}};
  for (const auto& c : cases) {
    s.setROIlimits(c.t0, c.t1);
    EXPECT_EQ(s.ROIlimits(3), c.first) << c.t0 << "," << c.t1;
    EXPECT_EQ(s.ROIlimits(7), c.last) << c.t0 << "," << c.t1;
  }
}

TEST(SeriesROI, AnEmptyTimeRangeGivesEmptyViews) {
  volume4D<float> s = series_of<float>(2, 2, 2, 5, position);
  // On five volumes this leaves 7..4, first above last, so reads return nothing and the two writes
  // below must change nothing.
  s.setROIlimits(7, 9);
  s.activateROI();
  EXPECT_GT(s.mint(), s.maxt());
  EXPECT_EQ(s.voxelts(0, 0, 0).Nrows(), 0);
  EXPECT_EQ(s.ROI().tsize(), 0);
  s += 1.0f;
  // A vector of length zero matches the zero time points in range, so the call is accepted without
  // an exception.
  s.setvoxelts(NEWMAT::ColumnVector(0), 0, 0, 0);
  s.deactivateROI();
  EXPECT_EQ(values_at(s), values_at(series_of<float>(2, 2, 2, 5, position)));
  // A series without volumes takes the same path: its region is an empty series, not an error.
  EXPECT_EQ(volume4D<float>().ROI().tsize(), 0);
}

TEST(SeriesROI, VectorsOfOtherLengthsAreIgnored) {
  volume4D<float> s(4, 4, 4, 3);
  const std::vector<int> before = s.ROIlimits();
  // Seven or nine entries are dropped silently; the limits must come out exactly as they were
  // before.
  s.setROIlimits(std::vector<int>(7, 1));
  s.setROIlimits(std::vector<int>(9, 1));
  EXPECT_EQ(s.ROIlimits(), before);
  // Eight entries are taken, and each axis pair is ordered on its own, so corners given back to
  // front name the same box.
  s.setROIlimits(box8(3, 2, 1, 2, 0, 0, 0, 0));
  EXPECT_EQ(s.ROIlimits(), box8(0, 0, 0, 0, 3, 2, 1, 2));
}

TEST(SeriesROI, AnInactiveBoxReachesTheVolumesButNotTheLimits) {
  volume4D<float> s(10, 10, 10, 3);
  s.setROIlimits(box8(1, 2, 3, 1, 4, 5, 6, 2));
  EXPECT_EQ(s.ROIlimits(), box8(1, 2, 3, 1, 4, 5, 6, 2));
  EXPECT_EQ(s.limits(), box8(0, 0, 0, 0, 9, 9, 9, 2));
  // Volume 0 lies outside the time range 1..2 and still receives the spatial box, because volumes
  // carry six spatial limits and no time limits.
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(s[t].ROIlimits(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(s[t].usingROI());
  }
  // Set by hand so that the check after activation shows activation itself making the cache stale:
  // the limits have just changed from the whole extent to the box.
  s.set_cache_fresh(true);
  s.activateROI();
  EXPECT_EQ(s.limits(), s.ROIlimits());
  EXPECT_FALSE(s.cache_is_fresh());
  for (int t = 0; t < 3; ++t) EXPECT_TRUE(s[t].usingROI());
  // While active the box follows every change; spatial bounds stay unclamped.
  s.setROIlimits(-2, 0, 0, 20, 1, 1);
  // The six-argument call replaces the spatial bounds only; the time range 1..2 from the earlier
  // call stays in force.
  EXPECT_EQ(s.limits(), box8(-2, 0, 0, 1, 20, 1, 1, 2));
  EXPECT_EQ(s[2].limits(), (std::vector<int>{-2, 0, 0, 20, 1, 1}));
  s.deactivateROI();
  EXPECT_EQ(s.limits(), box8(0, 0, 0, 0, 9, 9, 9, 2));
  EXPECT_FALSE(s[0].usingROI());
}

TEST(SeriesROI, RegionBecomesASeriesWithoutABox) {
  volume4D<float> s = series_of<float>(64, 64, 30, 10, position);
  s.setTR(2.0f);
  // Both ends are inclusive, so the extents are 19-10+1 = 10, 39-20+1 = 20, 14-5+1 = 10 and 6-2+1
  // = 5 volumes.
  s.setROIlimits(box8(10, 20, 5, 2, 19, 39, 14, 6));
  s.activateROI();
  const volume4D<float> roi = s.ROI();
  EXPECT_EQ(roi.tsize(), 5);
  EXPECT_EQ(roi.xsize(), 10);
  EXPECT_EQ(roi.ysize(), 20);
  EXPECT_EQ(roi.zsize(), 10);
  EXPECT_FALSE(roi.usingROI());
  EXPECT_FALSE(roi[0].usingROI());
  EXPECT_EQ(roi.limits(), box8(0, 0, 0, 0, 9, 19, 9, 4));
  EXPECT_EQ(roi.TR(), 2.0f);
  // The region is renumbered from zero: its first voxel is the box's lower corner and its last,
  // (9, 19, 9, 4), the upper corner.
  EXPECT_EQ(roi.value(0, 0, 0, 0), position(10, 20, 5, 2));
  EXPECT_EQ(roi.value(9, 19, 9, 4), position(19, 39, 14, 6));

  // The box stays stored but no longer applies, so the region is now the whole series.
  s.deactivateROI();
  const volume4D<float> whole = s.ROI();
  EXPECT_EQ(whole.tsize(), 10);
  EXPECT_EQ(whole.value(63, 63, 29, 9), position(63, 63, 29, 9));
}

TEST(SeriesROI, CopyROIonlyPairsTheTwoBoxes) {
  volume4D<float> source = series_of<float>(4, 4, 4, 4, position);
  source.setROIlimits(box8(0, 0, 0, 1, 1, 1, 1, 2));
  source.activateROI();
  volume4D<float> target(6, 6, 6, 3);
  target = 0.0f;
  target.setROIlimits(box8(3, 3, 3, 0, 4, 4, 4, 1));
  target.activateROI();
  target.copyROIonly(source);
  // Voxels pair by their offset from each box's lower corner, time included: target (3, 3, 3, 0)
  // takes source (0, 0, 0, 1), which is 1000, and (4, 4, 4, 1) takes (1, 1, 1, 2), which is 2111.
  EXPECT_EQ(target.value(3, 3, 3, 0), position(0, 0, 0, 1));
  EXPECT_EQ(target.value(4, 4, 4, 1), position(1, 1, 1, 2));
  EXPECT_EQ(target.value(3, 3, 3, 2), 0.0f);
  EXPECT_EQ(target.value(0, 0, 0, 0), 0.0f);

  // The target range now spans three volumes against the source's two, which is enough for a
  // refusal although the spatial boxes still match.
  target.setROIlimits(0, 2);
  EXPECT_EQ(image_exception_line([&] { target.copyROIonly(source); }),
            image_exception_text(3, "Attempted to copy ROIs when different sizes"));
}

TEST(SeriesBounds, IntegerAndRealTests) {
  volume4D<float> s(10, 5, 5, 2);
  const struct {
    float x;
    bool inside;
  } real[] = {{8.99f, true}, {9.0f, false}, {-0.01f, false}, {0.0f, true}};
  // A real coordinate must lie strictly below the last index, so 9.0 is outside on an axis of 10
  // voxels although the integer 9 is inside.
  for (const auto& c : real) {
    EXPECT_EQ(s.in_bounds(c.x, 1.0f, 1.0f), c.inside) << c.x;
    EXPECT_EQ(s.in_bounds(c.x, 1.0f, 1.0f, 1), c.inside) << c.x;
    EXPECT_FALSE(s.in_bounds(c.x, 1.0f, 1.0f, 2)) << c.x;
  }
  EXPECT_TRUE(s.in_bounds(9, 4, 4));
  EXPECT_FALSE(s.in_bounds(10, 4, 4));
  EXPECT_TRUE(s.in_bounds(9, 4, 4, 1));
  EXPECT_FALSE(s.in_bounds(9, 4, 4, -1));

  // Without volumes each test answers false instead of raising, so callers may ask before they
  // access.
  volume4D<float> empty;
  EXPECT_FALSE(empty.in_bounds(0));
  EXPECT_FALSE(empty.in_bounds(0, 0, 0));
  EXPECT_FALSE(empty.in_bounds(0, 0, 0, 0));
  EXPECT_FALSE(empty.in_bounds(0.0f, 0.0f, 0.0f));
  EXPECT_FALSE(empty.valid(0, 0, 0));
  EXPECT_FALSE(empty.valid(0.0f, 0.0f, 0.0f));
}

TEST(SeriesBounds, ValidityFlagsPerAxis) {
  volume4D<float> s(4, 4, 4, 2);
  EXPECT_FALSE(s.valid(-100, 0, 0));
  // A valid axis accepts a coordinate at any distance outside, here -100 in x; y and z are still
  // tested against the extent, so y = 3.5 fails on 4 voxels.
  s.setextrapolationvalidity(true, false, false);
  EXPECT_TRUE(s.valid(-100, 0, 0));
  EXPECT_FALSE(s.valid(0, -1, 0));
  EXPECT_TRUE(s.valid(-100.5f, 1.5f, 1.5f));
  EXPECT_FALSE(s.valid(1.5f, 3.5f, 1.5f));
  EXPECT_EQ(s[1].getextrapolationvalidity(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(s.getextrapolationvalidity(), (std::vector<bool>{true, false, false}));
  // The flags cannot be read from a series without volumes, so that case raises with code 10.
  EXPECT_EQ(image_exception_line([] { volume4D<float>().getextrapolationvalidity(); }),
            image_exception_text(10, "getextrapolationvalidity: No volumes defined yet"));
}

TEST(SeriesBounds, BoxesReachingOutsideStayInsideTheBuffers) {
  volume4D<int> s = constant_series<int>({1, 2, 3, 4}, 10, 10, 10);
  s.setROIlimits(box8(-2, -2, -2, 0, 12, 12, 12, 3));
  s.activateROI();
  s += 5;
  s.threshold(7, 8, VOLARIS::inclusiverange);
  // The operand is one of the series' own volumes, read as it was before the call.
  s *= s[1];
  // Adding 5 gives 6, 7, 8, 9 and the threshold leaves 0, 7, 8, 0. Multiplying by the old volume 1
  // gives 7*7 = 49 and 8*7 = 56; reading it after its own update would give 8*49 = 392 in volume
  // 2.
  EXPECT_EQ(values_at(s, 9, 9, 9), (std::vector<double>{0, 49, 56, 0}));
}

// ---- Settings -------------------------------------------------------------------------

float half(const volume<float>&, float, float, float) { return 0.5f; }

TEST(SeriesSettings, KernelModesShareTheFirstVolumesKernel) {
  for (VOLARIS::interpolation mode : {VOLARIS::sincinterp, VOLARIS::kernelinterp}) {
    volume4D<float> s(4, 4, 4, 3);
    // Volumes 0 and 1 start with different kernels, so the test also covers replacing an existing
    // kernel and not just supplying one to volume 2.
    s[0].definesincinterpolation("hanning", 5, 11);
    s[1].definesincinterpolation("rectangular", 3, 7);
    s.setinterpolationmethod(mode);
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(s[t].interpolationkernel().getstorage(), s[0].interpolationkernel().getstorage()) << t;
      EXPECT_EQ(s[t].getinterpolationmethod(), mode);
    }
    // Without this check the equalities above would also hold if every volume had no kernel at
    // all.
    EXPECT_NE(s[0].interpolationkernel().getstorage(), nullptr);
  }
}

TEST(SeriesSettings, KernelsFromASeriesOrAVolume) {
  volume4D<float> s(4, 4, 4, 2);
  volume4D<float> donor(4, 4, 4, 1);
  donor.definesincinterpolation("hanning", 5, 11);
  // An empty donor is ignored: no exception is raised and the volumes stay without a kernel.
  s.definekernelinterpolation(volume4D<float>());
  EXPECT_EQ(s[1].interpolationkernel().getstorage(), nullptr);
  s.definekernelinterpolation(donor);
  // Comparing storage pointers shows that the kernel is shared with the donor's first volume and
  // not copied.
  EXPECT_EQ(s[1].interpolationkernel().getstorage(), donor[0].interpolationkernel().getstorage());
  volume<float> v(1, 1, 1);
  v.definesincinterpolation("blackman", 3, 3, 3, 9);
  s.definekernelinterpolation(v);
  EXPECT_EQ(s[0].interpolationkernel().getstorage(), v.interpolationkernel().getstorage());
}

TEST(SeriesSettings, UserInterpolationUsesOnlyTheSeriesCallback) {
  volume4D<float> s(4, 4, 4, 2);
  // A callback set directly on one volume does not survive the next line, which puts the series'
  // own setting, still unset, in force; interpolating then raises.
  s[1].defineuserinterpolation(half);
  s.setinterpolationmethod(VOLARIS::userinterpolation);
  EXPECT_EQ(image_exception_line([&] { s[1].interpolate(1.0f, 1.0f, 1.0f); }),
            image_exception_text(7, "No user interpolation method set"));
  // The method need not be set again: the callback reaches volume 0 at once.
  s.defineuserinterpolation(half);
  EXPECT_EQ(s[0].interpolate(1.0f, 1.0f, 1.0f), 0.5f);
}

TEST(SeriesSettings, SplineOrderLivesInTheVolumes) {
  volume4D<float> s(2, 2, 2, 3);
  EXPECT_EQ(image_exception_line([&] { s.setsplineorder(8); }),
            image_exception_text(10, "setsplineorder: Only splines of order up to 7 allowed"));
  // The refused order leaves 3 in each volume.
  for (int t = 0; t < 3; ++t) EXPECT_EQ(s[t].getsplineorder(), 3u);
  s.setsplineorder(7);
  EXPECT_EQ(s.getsplineorder(), 7);
  EXPECT_EQ(s[2].getsplineorder(), 7u);
  volume4D<float> empty;
  // Order 9 passes without an exception here because there is no volume to refuse it; reading the
  // order back does raise.
  empty.setsplineorder(9);
  EXPECT_EQ(image_exception_line([&] { empty.getsplineorder(); }),
            image_exception_text(10, "getsplineorder: No volumes defined yet"));
}

TEST(SeriesSettings, ModesAndPadValueReachEveryVolume) {
  volume4D<short> s(2, 2, 2, 2);
  s.setextrapolationmethod(VOLARIS::padfill);
  s.setpadvalue(5);
  volume<short> v(2, 2, 2);
  // The added volume arrives with settings of its own and must take over the series' extrapolation
  // mode and pad value.
  s.addvolume(v);
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(s[t].getextrapolationmethod(), VOLARIS::padfill) << t;
    EXPECT_EQ(s[t].getpadvalue(), 5) << t;
  }
}

// ---- Voxel and volume access ------------------------------------------------------

template <class T>
class SeriesAccess : public testing::Test {};
TYPED_TEST_SUITE(SeriesAccess, VoxelTypes);

TYPED_TEST(SeriesAccess, TimeIndexIsTestedAndOutsideFollowsTheRule) {
  volume4D<TypeParam> s = constant_series<TypeParam>({1, 2, 3});
  const volume4D<TypeParam>& c = s;
  // The time index is tested before any voxel is reached, in both the const and the writable
  // forms. A spatial position outside follows the extrapolation rule instead and does not raise.
  const std::string out = image_exception_text(5, "Out of Bounds (time index)");
  EXPECT_EQ(image_exception_line([&] { s(0, 0, 0, 3); }), out);
  EXPECT_EQ(image_exception_line([&] { c(0, 0, 0, -1); }), out);
  EXPECT_EQ(image_exception_line([&] { s[-1]; }), out);
  EXPECT_EQ(image_exception_line([&] { c[3]; }), out);

  EXPECT_EQ(c(-1, 0, 0, 0), TypeParam(0));
  s.setextrapolationmethod(VOLARIS::padfill);
  s.setpadvalue(TypeParam(9));
  EXPECT_EQ(c(-1, 0, 0, 0), TypeParam(9));
  EXPECT_EQ(c(1, 1, 1, 2), TypeParam(3));

  s.setextrapolationmethod(VOLARIS::mirrorfill);
  // Writing outside the volume is allowed but must not land in the image: voxel 0 keeps its 1.
  s(-1, 0, 0, 0) = TypeParam(9);
  EXPECT_EQ(s.value(0, 0, 0, 0), TypeParam(1));
  s.value(1, 0, 0, 1) = TypeParam(7);
  EXPECT_EQ(c(1, 0, 0, 1), TypeParam(7));
}

TYPED_TEST(SeriesAccess, WritableAccessMakesTheCacheStale) {
  volume4D<TypeParam> s = constant_series<TypeParam>({1, 2});
  // C++ picks the const overloads only through a const object, so the reads below go through this
  // reference; the same calls on s would select the writable forms.
  const volume4D<TypeParam>& c = s;
  const std::vector<std::pair<std::string, std::function<void()>>> reads = {
      {"const ()", [&] { c(0, 0, 0, 1); }},
      {"const value", [&] { c.value(0, 0, 0, 1); }},
      {"const []", [&] { c[1]; }},
  };
  for (const auto& [name, read] : reads) {
    s.set_cache_fresh(true);
    read();
    EXPECT_TRUE(s.cache_is_fresh()) << name;
  }
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"()", [&] { s(0, 0, 0, 1) = 4; }},
      {"value", [&] { s.value(0, 0, 0, 1) = 4; }},
      {"[]", [&] { s[1]; }},
  };
  for (const auto& [name, write] : writes) {
    s.set_cache_fresh(true);
    s[1].set_cache_fresh(true);
    write();
    EXPECT_FALSE(s.cache_is_fresh()) << name;
  }
  s.set_cache_fresh(true);
  s[1].set_cache_fresh(true);
  s.value(0, 0, 0, 1) = 4;
  // A write through the series must clear the freshness of the written volume too, since volume
  // and series each keep their own flag.
  EXPECT_FALSE(s[1].cache_is_fresh());
}

}  // namespace
