// Size tests and property copies between series, and the settings a series gives
// one of its volumes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "../../series/tests/series_fixtures.h"
#include "series/volaris4D.h"

using VOLARIS::volume;
using VOLARIS::volume4D;

namespace {

// The text expected from each call below that needs a volume the series does not have.
const std::string kTimeIndex = image_exception_text(5, "Out of Bounds (time index)");

// The volume is first given settings that differ from the series in every respect checked, so a
// match afterwards can only come from make_consistent_params.
TEST(MakeConsistentParams, VolumeTakesTheSeriesBoxAndSettings) {
  volume4D<float> s(8, 6, 4, 3);
  s.setROIlimits(box8(2, 1, 1, 0, 5, 4, 2, 2));
  s.activateROI();
  s.setextrapolationmethod(VOLARIS::mirrorfill);
  s.setinterpolationmethod(VOLARIS::nearestvoxel);
  s.setpadvalue(3.0f);
  // Defined on volume 0 alone: the kernel handed to volume 2 is expected to be that of the first
  // volume.
  s[0].definesincinterpolation("hanning", 5, 11);

  // A const reference is enough, because the box and the settings of a volume can be changed
  // through const access.
  const volume<float>& v = s[2];
  v.deactivateROI();
  v.setROIlimits(0, 0, 0, 1, 1, 1);
  v.setextrapolationmethod(VOLARIS::zerofill);
  v.setinterpolationmethod(VOLARIS::trilinearinterp);
  v.setpadvalue(0.0f);
  VOLARIS::make_consistent_params(s, 2);
  EXPECT_TRUE(v.usingROI());
  // The spatial part of the series box, without its two time entries: three lower limits, then
  // three upper ones.
  EXPECT_EQ(v.limits(), (std::vector<int>{2, 1, 1, 5, 4, 2}));
  EXPECT_EQ(v.getextrapolationmethod(), VOLARIS::mirrorfill);
  EXPECT_EQ(v.getinterpolationmethod(), VOLARIS::nearestvoxel);
  EXPECT_EQ(v.getpadvalue(), 3.0f);
  EXPECT_EQ(v.interpolationkernel().getstorage(), s[0].interpolationkernel().getstorage());

  // With the series box off, the volume must lose its own active box too. Its limits become the
  // whole 8 x 6 x 4 extent, not the box the series held before.
  s.deactivateROI();
  v.setROIlimits(1, 1, 1, 2, 2, 2);
  v.activateROI();
  VOLARIS::make_consistent_params(s, 2);
  EXPECT_FALSE(v.usingROI());
  EXPECT_EQ(v.ROIlimits(), (std::vector<int>{0, 0, 0, 7, 5, 3}));
  EXPECT_EQ(v.limits(), v.ROIlimits());
}

TEST(MakeConsistentParams, ABadTimeIndexChangesNothing) {
  volume4D<int> s(2, 2, 2, 2);
  s.setextrapolationmethod(VOLARIS::padfill);
  // Set after the series-wide call, so volume 1 differs from its series and any partial copy would
  // show as padfill.
  s[1].setextrapolationmethod(VOLARIS::zerofill);
  // The nearest bad indices on either side of the valid 0..1.
  for (int t : {-1, 2}) {
    EXPECT_EQ(image_exception_line([&] { VOLARIS::make_consistent_params(s, t); }), kTimeIndex) << t;
    EXPECT_EQ(s[1].getextrapolationmethod(), VOLARIS::zerofill);
  }
}

// Builds nt volumes of 2 x 2 x 2 with the time limits t0..t1 switched on; the two-argument form
// sets the time limits only.
template <class T>
volume4D<T> limited(int nt, int t0, int t1) {
  volume4D<T> s(2, 2, 2, nt);
  s.setROIlimits(t0, t1);
  s.activateROI();
  return s;
}

TEST(SeriesSizes, TimeRangesAgainstVolumeCounts) {
  // samesize compares the lengths of the active time ranges, sameabssize the numbers of stored
  // volumes. The three series have 5 of 5, 3 of 5 and 5 of 7 time points in use, so each pair
  // agrees under one test and differs under the other.
  const volume4D<float> five = limited<float>(5, 0, 4);
  const volume4D<float> inner = limited<float>(5, 1, 3);
  const volume4D<float> seven = limited<float>(7, 2, 6);
  const volume4D<float> other_grid(2, 2, 3, 5);
  EXPECT_TRUE(VOLARIS::sameabssize(five, inner));
  EXPECT_FALSE(VOLARIS::samesize(five, inner));
  EXPECT_TRUE(VOLARIS::samesize(five, seven));
  EXPECT_FALSE(VOLARIS::sameabssize(five, seven));
  // One more slice in z is enough to fail both tests, although the time points agree.
  EXPECT_FALSE(VOLARIS::samesize(five, other_grid));
  EXPECT_FALSE(VOLARIS::sameabssize(five, other_grid));
  // Mixed voxel types compare alike.
  EXPECT_TRUE(VOLARIS::samesize(five, limited<char>(9, 4, 8)));
  // Both store five volumes, so the 1..3 limits of inner do not matter here.
  EXPECT_TRUE(VOLARIS::sameabssize(inner, volume4D<double>(2, 2, 2, 5)));

  const volume4D<float> empty;
  EXPECT_TRUE(VOLARIS::samesize(empty, volume4D<int>()));
  EXPECT_TRUE(VOLARIS::sameabssize(empty, volume4D<int>()));
  // The third argument adds repetition time and voxel sizes to the comparison. Those are read from
  // volumes, so two empty series that compare equal without it now throw.
  EXPECT_EQ(image_exception_line([&] { VOLARIS::samesize(empty, empty, true); }), kTimeIndex);
  EXPECT_EQ(image_exception_line([&] { VOLARIS::sameabssize(empty, empty, true); }), kTimeIndex);
}

TEST(SeriesSizes, RepetitionTimesAndVoxelSizesWithinTolerance) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float other;
    bool same;
  } cases[] = {{2.0f, true}, {2.0000005f, true}, {2.00001f, false}, {nan, false}};
  // Near 2 neighbouring floats lie about 2.4e-7 apart, so 2.0000005 is two steps away and still
  // counts as equal, while a difference of 1e-5 does not. NaN must never count as equal. The
  // series tr differs only in its repetition time and voxel only in its y size, so each property
  // is tested alone.
  for (const auto& c : cases) {
    volume4D<float> a(2, 2, 2, 3);
    volume4D<float> tr(2, 2, 2, 3);
    volume4D<float> voxel(2, 2, 2, 3);
    a.setTR(2.0f);
    a.setydim(2.0f);
    tr.setTR(c.other);
    tr.setydim(2.0f);
    voxel.setTR(2.0f);
    voxel.setydim(c.other);
    EXPECT_EQ(VOLARIS::samesize(a, tr, true), c.same) << c.other;
    EXPECT_EQ(VOLARIS::sameabssize(a, tr, true), c.same) << c.other;
    EXPECT_EQ(VOLARIS::samesize(a, voxel, true), c.same) << c.other;
    EXPECT_EQ(VOLARIS::sameabssize(a, voxel, true), c.same) << c.other;
    // Without the third argument voxel sizes are ignored, NaN included.
    EXPECT_TRUE(VOLARIS::samesize(a, voxel, false));
  }
}

TEST(SeriesBasicProperties, FiveVolumesIntoThree) {
  volume4D<float> source(2, 2, 2, 5);
  for (int t = 0; t < 5; ++t) {
    // The intent code is the volume's own index, so the destination shows which source volume each
    // set of properties came from.
    source[t].set_intent(t, 0.0f, 0.0f, 0.0f);
    source[t].setAuxFile("aux" + std::to_string(t));
  }
  source.setTR(4.0f);
  source.setextrapolationmethod(VOLARIS::periodicfill);
  source.setinterpolationmethod(VOLARIS::nearestvoxel);
  source.setpadvalue(-1.5f);
  volume4D<short> dest = constant_series<short>({7, 8, 9});
  // Marked fresh so that the last check can show the copy making the cached statistics stale.
  dest.set_cache_fresh(true);
  VOLARIS::copybasicproperties(source, dest);
  EXPECT_EQ(dest[0].intent_code(), 0);
  EXPECT_EQ(dest[1].intent_code(), 1);
  // The last destination volume takes its properties from the last source volume, 4 and not 2; the
  // earlier ones go index by index.
  EXPECT_EQ(dest[2].intent_code(), 4);
  EXPECT_EQ(dest[2].getAuxFile(), "aux4");
  EXPECT_EQ(dest.TR(), 4.0f);
  EXPECT_EQ(dest.getextrapolationmethod(), VOLARIS::periodicfill);
  EXPECT_EQ(dest.getinterpolationmethod(), VOLARIS::nearestvoxel);
  // The pad value is converted to the destination's type, and -1.5 as a short is cut towards zero
  // to -1.
  EXPECT_EQ(dest.getpadvalue(), -1);
  EXPECT_EQ(dest.tsize(), 3);
  EXPECT_EQ(values_at(dest), (std::vector<double>{7, 8, 9}));
  EXPECT_FALSE(dest.cache_is_fresh());
}

TEST(SeriesBasicProperties, RegionOfInterestAndLimits) {
  // Source box off: the box comes along with its time part clamped, the limits are
  // the destination's whole extent.
  volume4D<int> off(4, 4, 4, 5);
  // The limits are stored but never switched on. Time limits 1..4 do not fit three destination
  // volumes, so they arrive as 1..2.
  off.setROIlimits(box8(1, 1, 1, 1, 2, 2, 2, 4));
  volume4D<int> dest(4, 4, 4, 3);
  VOLARIS::copybasicproperties(off, dest);
  EXPECT_EQ(dest.ROIlimits(), box8(1, 1, 1, 1, 2, 2, 2, 2));
  EXPECT_FALSE(dest.usingROI());
  EXPECT_EQ(dest.limits(), box8(0, 0, 0, 0, 3, 3, 3, 2));

  // Box on over series of equal absolute size (first volumes' limits of equal
  // extents): the limits come along too.
  volume4D<int> on(4, 4, 4, 3);
  on.setROIlimits(box8(1, 1, 1, 1, 2, 2, 2, 2));
  on.activateROI();
  volume4D<int> twin(4, 4, 4, 3);
  // This box has the same extents as the source box but another position and another time range,
  // so a match afterwards proves that the limits were copied.
  twin.setROIlimits(box8(0, 0, 0, 0, 1, 1, 1, 2));
  twin.activateROI();
  VOLARIS::copybasicproperties(on, twin);
  EXPECT_TRUE(twin.usingROI());
  EXPECT_EQ(twin.limits(), box8(1, 1, 1, 1, 2, 2, 2, 2));
  // The spatial limits reach the volumes of the series too, not just the series itself.
  EXPECT_EQ(twin[1].limits(), (std::vector<int>{1, 1, 1, 2, 2, 2}));

  // Settings copied before a missing destination volume stay copied.
  volume4D<int> empty;
  EXPECT_EQ(image_exception_line([&] { VOLARIS::copybasicproperties(on, empty); }), kTimeIndex);
  // The copy is not undone when it throws: the box had been switched on before the missing volume
  // was asked for.
  EXPECT_TRUE(empty.usingROI());
}

}  // namespace
