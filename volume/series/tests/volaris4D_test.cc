/*
 * Checks how a series behaves as an ordered list of volumes that share time settings, a box of
 * limits and a cache flag. Box limits are eight integers, the x, y, z and t minima followed by the
 * four maxima, and the time part decides which volumes an operation touches. The first group runs
 * once per voxel type, while the property and header groups use fixed types. Most tests build a
 * small series with one constant per volume, change it, then read one voxel through time to see
 * which volumes moved. Tests of a refused call compare the captured exception, and several then
 * check that the series kept its old contents.
 */
#include "series/volaris4D.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "series_fixtures.h"

using VOLARIS::volume;
using VOLARIS::volume4D;

namespace {

// ---- Defaults and the list of volumes, for every voxel type ------------------------

template <class T>
class SeriesTypes : public testing::Test {};
TYPED_TEST_SUITE(SeriesTypes, VoxelTypes);

TYPED_TEST(SeriesTypes, EmptySeriesDefaultsAndLimitsOfItsVolumes) {
  volume4D<TypeParam> s;
  EXPECT_EQ(s.tsize(), 0);
  EXPECT_EQ(s.TR(), 1.0f);
  EXPECT_FALSE(s.usingROI());
  // An empty axis has minimum 0 and maximum -1, so maximum - minimum + 1 gives zero elements
  // without a special case.
  EXPECT_EQ(s.limits(), box8(0, 0, 0, 0, -1, -1, -1, -1));
  EXPECT_EQ(s.ROIlimits(), s.limits());
  EXPECT_EQ(s.getextrapolationmethod(), VOLARIS::zerofill);
  EXPECT_EQ(s.getinterpolationmethod(), VOLARIS::trilinearinterp);
  EXPECT_EQ(s.getpadvalue(), TypeParam(0));
  EXPECT_FALSE(s.cache_is_fresh());

  volume4D<TypeParam> three(8, 8, 8, 3);
  EXPECT_EQ(three.limits(), box8(0, 0, 0, 0, 7, 7, 7, 2));
}

// Only the two time entries are brought into the list: -4 becomes 0 and 12 becomes 4, the last of
// five volumes. The spatial maxima stay at 9 although each volume ends at index 1, so a caller
// can't rely on this method to clamp x, y or z.
TYPED_TEST(SeriesTypes, EnforcelimitsClampsOnlyTheTimePart) {
  volume4D<TypeParam> s(2, 2, 2, 5);
  std::vector<int> box = box8(0, 0, 0, -4, 9, 9, 9, 12);
  s.enforcelimits(box);
  EXPECT_EQ(box, box8(0, 0, 0, 0, 9, 9, 9, 4));
}

TYPED_TEST(SeriesTypes, BorrowedBufferIsSlicedAndOutlivesTheSeries) {
  std::vector<TypeParam> buffer(120);
  // The remainder keeps each value at 99 or below, which fits even a signed 8-bit voxel type.
  for (int i = 0; i < 120; ++i) buffer[i] = static_cast<TypeParam>(i % 100);
  {
    volume4D<TypeParam> s(4, 3, 2, 5, buffer.data());
    // One volume holds 4 * 3 * 2 = 24 voxels, so volume t starts 24 * t elements into the buffer.
    // Equal pointers show that the volumes use the caller's memory directly and not a copy of it.
    EXPECT_EQ(s[1].fbegin(), buffer.data() + 24);
    EXPECT_EQ(s[4].fbegin(), buffer.data() + 96);
    EXPECT_EQ(s.value(0, 0, 0, 4), TypeParam(96));
    // Both destroy and the end of the scope must leave the memory to its owner. The loop after the
    // block reads all 120 elements again to confirm that they are still there and unchanged.
    s.destroy();
    EXPECT_EQ(s.tsize(), 0);
  }
  for (int i = 0; i < 120; ++i) EXPECT_EQ(buffer[i], static_cast<TypeParam>(i % 100));
}

TYPED_TEST(SeriesTypes, InitializeResetsAndRefusesNegativeSizes) {
  volume4D<TypeParam> s = constant_series<TypeParam>({1, 2});
  s.setTR(3.0f);
  s.setROIlimits(0, 1);
  s.activateROI();
  // A time size of zero is valid and gives an empty series. The settings made just before, TR and
  // the active range, go back to their defaults.
  s.initialize(2, 2, 2, 0, nullptr);
  EXPECT_EQ(s.tsize(), 0);
  EXPECT_EQ(s.TR(), 1.0f);
  EXPECT_FALSE(s.usingROI());
  EXPECT_EQ(s.limits(), box8(0, 0, 0, 0, -1, -1, -1, -1));

  volume4D<TypeParam> kept = constant_series<TypeParam>({1, 2});
  // One case has a negative time size and the other a negative spatial size. The sizes are checked
  // before the old volumes are dropped, so the values 1 and 2 survive both refusals.
  for (const std::vector<int>& size : {std::vector<int>{2, 2, 2, -1}, std::vector<int>{-1, 2, 2, 3}}) {
    EXPECT_EQ(image_exception_line([&] { kept.initialize(size[0], size[1], size[2], size[3], nullptr); }),
              image_exception_text(4, "volume4D: negative size in initialize"));
    EXPECT_EQ(values_at(kept), (std::vector<double>{1, 2}));
  }
}

TYPED_TEST(SeriesTypes, InsertAppendsOutsideTheListAndRefusesOtherExtents) {
  volume4D<TypeParam> s = constant_series<TypeParam>({1, 2});
  volume<TypeParam> v(2, 2, 2);
  v = TypeParam(7);
  // An index outside the list appends: -1 gives {1, 2, 7}, and tsize() + 5 = 8 then gives {1, 2,
  // 7, 8}. An index inside the list inserts before that volume, so 9 at index 1 pushes 2 to index
  // 2.
  s.insertvolume(v, -1);
  v = TypeParam(8);
  s.insertvolume(v, s.tsize() + 5);
  v = TypeParam(9);
  s.insertvolume(v, 1);
  EXPECT_EQ(values_at(s), (std::vector<double>{1, 9, 2, 7, 8}));

  // Only the voxel counts have to agree. A volume with other voxel dimensions but the same 2 x 2 x
  // 2 extent is accepted.
  volume<TypeParam> other_dims(2, 2, 2);
  other_dims.setdims(3.0f, 4.0f, 5.0f);
  s.addvolume(other_dims);
  EXPECT_EQ(s.tsize(), 6);

  volume<TypeParam> small(10, 10, 10);
  volume4D<TypeParam> tall(10, 10, 11, 2);
  EXPECT_EQ(image_exception_line([&] { tall.addvolume(small); }),
            image_exception_text(3, "Non-equal volume sizes in volume4D"));
  EXPECT_EQ(tall.tsize(), 2);
}

TYPED_TEST(SeriesTypes, DeleteOutsideTheListRemovesTheLast) {
  // Both -1 and tsize() lie outside the list and remove the last volume, first 4 and then 3. Index
  // 0 is a real position and removes the first volume, which leaves only 2.
  volume4D<TypeParam> s = constant_series<TypeParam>({1, 2, 3, 4});
  s.deletevolume(-1);
  EXPECT_EQ(values_at(s), (std::vector<double>{1, 2, 3}));
  s.deletevolume(s.tsize());
  EXPECT_EQ(values_at(s), (std::vector<double>{1, 2}));
  s.deletevolume(0);
  EXPECT_EQ(values_at(s), (std::vector<double>{2}));
  EXPECT_EQ(s.maxt(), 0);

  // With nothing to remove, the call returns quietly and the size stays at zero.
  volume4D<TypeParam> empty;
  empty.deletevolume(0);
  EXPECT_EQ(empty.tsize(), 0);
}

TYPED_TEST(SeriesTypes, AppendingDerivesTheLimitsOnlyWithoutABox) {
  volume4D<TypeParam> s;
  volume<TypeParam> v(8, 8, 8);
  for (int i = 0; i < 3; ++i) s.addvolume(v);
  EXPECT_EQ(s.limits(), box8(0, 0, 0, 0, 7, 7, 7, 2));

  // Once a box is active, appending no longer widens the limits: the fourth volume has index 3,
  // yet the time range stays 0 to 1.
  s.setROIlimits(box8(1, 1, 1, 0, 2, 2, 2, 1));
  s.activateROI();
  s.addvolume(v);
  EXPECT_EQ(s.limits(), box8(1, 1, 1, 0, 2, 2, 2, 1));
  // The new volume follows the series' box.
  EXPECT_TRUE(s[3].usingROI());
  EXPECT_EQ(s[3].limits(), (std::vector<int>{1, 1, 1, 2, 2, 2}));
}

TYPED_TEST(SeriesTypes, ClearKeepsTheSettings) {
  volume4D<TypeParam> s = constant_series<TypeParam>({1, 2, 3});
  s.setTR(2.5f);
  s.setextrapolationmethod(VOLARIS::mirrorfill);
  s.setinterpolationmethod(VOLARIS::nearestvoxel);
  s.setpadvalue(TypeParam(4));
  // In contrast to initialize with no volumes, clear drops the volumes and resets the limits but
  // keeps TR, both methods and the pad value.
  s.clear();
  EXPECT_EQ(s.tsize(), 0);
  EXPECT_EQ(s.limits(), box8(0, 0, 0, 0, -1, -1, -1, -1));
  EXPECT_EQ(s.TR(), 2.5f);
  EXPECT_EQ(s.getextrapolationmethod(), VOLARIS::mirrorfill);
  EXPECT_EQ(s.getinterpolationmethod(), VOLARIS::nearestvoxel);
  EXPECT_EQ(s.getpadvalue(), TypeParam(4));
}

TYPED_TEST(SeriesTypes, AppendingASeriesTakesItsTimeRange) {
  volume4D<TypeParam> source = constant_series<TypeParam>({0, 1, 2, 3, 4, 5});
  // Only source volumes 2 to 4 are appended, so the three values 2, 3 and 4 follow the existing 9
  // and the volumes outside the range are left behind.
  source.setROIlimits(2, 4);
  source.activateROI();
  volume4D<TypeParam> s = constant_series<TypeParam>({9});
  s.addvolume(source);
  EXPECT_EQ(values_at(s), (std::vector<double>{9, 2, 3, 4}));
}

TYPED_TEST(SeriesTypes, AssigningAValueFillsTheTimeRange) {
  volume4D<TypeParam> s = constant_series<TypeParam>({1, 2, 3, 4});
  s.setROIlimits(1, 2);
  s.activateROI();
  // The assignment expression itself compares equal to the assigned value. Only volumes 1 and 2
  // are filled, and the first and last keep 1 and 4.
  EXPECT_EQ(s = TypeParam(5), TypeParam(5));
  EXPECT_EQ(values_at(s), (std::vector<double>{1, 5, 5, 4}));
}

TYPED_TEST(SeriesTypes, AssignmentIsADeepCopy) {
  volume4D<TypeParam> b = constant_series<TypeParam>({1, 2, 3});
  b.setTR(2.0f);
  b.setROIlimits(box8(0, 0, 0, 1, 1, 1, 0, 2));
  b.activateROI();
  // The target starts with another extent and length, so the assignment has to replace its layout
  // as well as its values. The changes made to it afterwards must not show up in the source.
  volume4D<TypeParam> a(4, 4, 4, 1);
  a = b;
  EXPECT_EQ(a.tsize(), 3);
  EXPECT_EQ(a.TR(), 2.0f);
  EXPECT_EQ(a.limits(), b.limits());
  EXPECT_EQ(a[1].limits(), b[1].limits());
  a.value(0, 0, 0, 1) = 7;
  a.setTR(5.0f);
  a.deletevolume(0);
  EXPECT_EQ(values_at(b), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(b.TR(), 2.0f);
}

TYPED_TEST(SeriesTypes, CopyvolumesNeedsEqualLengths) {
  volume4D<TypeParam> a = constant_series<TypeParam>({1, 2});
  const volume4D<TypeParam> three = constant_series<TypeParam>({7, 8, 9});
  EXPECT_EQ(image_exception_line([&] { a.copyvolumes(three); }),
            image_exception_text(2, "Attempted to copy with non-matching tsizes"));
  EXPECT_EQ(values_at(a), (std::vector<double>{1, 2}));

  // Only the number of volumes has to match. A 2 x 2 x 2 series accepts two volumes of 3 x 3 x 3
  // and its derived spatial maxima move from 1 to 2.
  a.copyvolumes(constant_series<TypeParam>({5, 6}, 3, 3, 3));
  EXPECT_EQ(values_at(a), (std::vector<double>{5, 6}));
  EXPECT_EQ(a.limits(), box8(0, 0, 0, 0, 2, 2, 2, 1));
}

TYPED_TEST(SeriesTypes, SelfOperands) {
  // Each operation gets a newly built series, so a result can't depend on what an earlier
  // operation did.
  auto original = [] {
    volume4D<TypeParam> s = constant_series<TypeParam>({1, 2, 3});
    s.setTR(2.0f);
    return s;
  };
  const std::vector<std::pair<std::string, std::function<void(volume4D<TypeParam>&)>>> unchanged = {
      {"assign", [](volume4D<TypeParam>& a) { a = a; }},
      {"reinitialize", [](volume4D<TypeParam>& a) { a.reinitialize(a); }},
      {"copyvolumes", [](volume4D<TypeParam>& a) { a.copyvolumes(a); }},
      {"copyproperties", [](volume4D<TypeParam>& a) { a.copyproperties(a); }},
  };
  for (const auto& [name, op] : unchanged) {
    volume4D<TypeParam> a = original();
    op(a);
    EXPECT_EQ(values_at(a), (std::vector<double>{1, 2, 3})) << name;
    EXPECT_EQ(a.TR(), 2.0f) << name;
  }

  volume4D<TypeParam> a = original();
  // The list grows while it is also the source. The original three volumes must be appended
  // exactly once, without picking up those just added.
  a.addvolume(a);
  EXPECT_EQ(values_at(a), (std::vector<double>{1, 2, 3, 1, 2, 3}));

  a = original();
  // The right-hand side is a volume inside the list that the assignment replaces, so its contents
  // must be taken before that list goes away. The series shrinks to this one volume.
  a = a[1];
  EXPECT_EQ(values_at(a), (std::vector<double>{2}));

  a = original();
  // Each argument refers into the list that is being shifted. Inserting 3 at index 0 gives {3, 1,
  // 2, 3}, and inserting the new first volume at index 2 then gives {3, 1, 3, 2, 3}.
  a.insertvolume(a[2], 0);
  a.insertvolume(a[0], 2);
  EXPECT_EQ(values_at(a), (std::vector<double>{3, 1, 3, 2, 3}));
}

// Deleting under a box keeps the limits as set, also where they reach beyond the
// list; the members that walk the time range then stop at the last volume, those
// that need every time point of the range refuse, and the box is whole again once
// volumes are added back.
TYPED_TEST(SeriesTypes, DeletingUnderABoxKeepsTheLimitsAsSet) {
  volume4D<TypeParam> s = constant_series<TypeParam>({1, 2, 3, 4, 5});
  s.setROIlimits(1, 4);
  s.activateROI();
  const std::vector<int> box = box8(0, 0, 0, 1, 1, 1, 1, 4);
  s.deletevolume(4);
  // After the first deletion only four volumes remain, so index 4 is now outside the list and
  // removes the last one, leaving {1, 2, 3}. The range still ends at 4.
  s.deletevolume(4);
  EXPECT_EQ(s.tsize(), 3);
  EXPECT_EQ(s.maxt(), 4);
  EXPECT_EQ(s.limits(), box);
  EXPECT_EQ(s.limits(), s.ROIlimits());

  // The range 1 to 4 covers only volumes 1 and 2 of the three that are left, so the fill stops
  // there.
  s = TypeParam(6);
  EXPECT_EQ(values_at(s), (std::vector<double>{1, 6, 6}));
  const volume4D<TypeParam> copy(s);
  EXPECT_EQ(values_at(copy), (std::vector<double>{1, 6, 6}));
  volume4D<TypeParam> other = constant_series<TypeParam>({1, 2, 3, 4, 5});
  other.copyproperties(s);
  EXPECT_EQ(other.maxt(), 4);
  volume4D<TypeParam> shorter = constant_series<TypeParam>({7, 8});
  shorter.setROIlimits(0, 9);
  shorter.activateROI();
  shorter.deletevolume(1);
  // Copying properties never adds or drops volumes here: the target keeps its three although the
  // source has one left.
  s.copyproperties(shorter);
  EXPECT_EQ(s.tsize(), 3);

  volume4D<TypeParam> t = constant_series<TypeParam>({1, 2, 3, 4, 5});
  t.setROIlimits(1, 4);
  t.activateROI();
  t.deletevolume(4);
  t.deletevolume(4);
  const std::string out_of_bounds = image_exception_text(5, "Out of Bounds (time index)");
  EXPECT_EQ(image_exception_line([&] { t.ROI(); }), out_of_bounds);
  // Four volumes match the number of time points in the range 1 to 4, so the refusal comes from
  // the source's missing volumes and not from a difference in length.
  volume4D<TypeParam> four = constant_series<TypeParam>({0, 0, 0, 0});
  EXPECT_EQ(image_exception_line([&] { four.copyROIonly(t); }), out_of_bounds);

  t.addvolume(t[0]);
  t.addvolume(t[0]);
  EXPECT_EQ(t.tsize(), 5);
  EXPECT_EQ(t.maxt(), 4);
  EXPECT_EQ(t.limits(), box);
  // With five volumes again, the unchanged range 1 to 4 lies fully inside the list. The fill
  // therefore reaches the two new volumes too, and only volume 0 keeps its 1.
  t = TypeParam(0);
  EXPECT_EQ(values_at(t), (std::vector<double>{1, 0, 0, 0, 0}));

  // A series emptied by destroy keeps its limits: assigning a value touches nothing.
  t.destroy();
  EXPECT_NO_THROW(t = TypeParam(1));
  EXPECT_EQ(t.tsize(), 0);
}

// ---- Copying properties between series --------------------------------------------

TEST(SeriesProperties, EqualSeriesPairVolumesByIndexOthersByTimeRange) {
  volume4D<float> source = constant_series<float>({0, 1, 2, 3, 4});
  // A different xdim in each volume, t + 1, shows later which source volume each target volume was
  // paired with.
  for (int t = 0; t < 5; ++t) source[t].setxdim(static_cast<float>(t + 1));
  source.setTR(3.0f);

  volume4D<float> same = constant_series<float>({9, 9, 9, 9, 9});
  // The flag is set first so that its loss is visible: copying properties marks the cache stale
  // even though no voxel value changes.
  same.set_cache_fresh(true);
  same.copyproperties(source);
  for (int t = 0; t < 5; ++t) EXPECT_EQ(same[t].xdim(), static_cast<float>(t + 1));
  EXPECT_EQ(same.TR(), 3.0f);
  EXPECT_EQ(values_at(same), (std::vector<double>{9, 9, 9, 9, 9}));
  EXPECT_FALSE(same.cache_is_fresh());

  source.setROIlimits(2, 4);
  source.activateROI();
  // The lengths differ, so the pairing follows the time ranges. Target volumes 0 to 2 take from
  // source volumes 2 to 4, whose xdim values are 3 to 5, hence t + 3.
  volume4D<float> shorter = constant_series<float>({9, 9, 9});
  shorter.copyproperties(source);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(shorter[t].xdim(), static_cast<float>(t + 3)) << t;
  EXPECT_TRUE(shorter.usingROI());

  // From an empty source there is no volume to pair the list with.
  volume4D<float> target = constant_series<float>({9});
  EXPECT_EQ(image_exception_line([&] { target.copyproperties(volume4D<float>()); }),
            image_exception_text(5, "Out of Bounds (time index)"));
}

TEST(SeriesProperties, FromAVolumeEveryVolumeTakesItsProperties) {
  volume4D<short> s = constant_series<short>({1, 2});
  s.setTR(4.0f);
  volume<short> v(2, 2, 2);
  v.setdims(2.0f, 3.0f, 4.0f);
  v.setROIlimits(0, 0, 0, 1, 1, 0);
  v.activateROI();
  // The spatial dimensions and the box go to each volume, but a volume has no time part. The
  // series therefore keeps its TR of 4 and its own box stays inactive.
  s.copyproperties(v);
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(s[t].zdim(), 4.0f);
    EXPECT_TRUE(s[t].usingROI());
  }
  EXPECT_EQ(s.TR(), 4.0f);
  EXPECT_FALSE(s.usingROI());
  EXPECT_EQ(values_at(s), (std::vector<double>{1, 2}));
}

// ---- Header properties ---------------------------------------------------------------

TEST(SeriesHeader, SettersReachEveryVolume) {
  volume4D<float> s(2, 2, 2, 3);
  // The sign is dropped on the way in, so -2.5 is stored as 2.5 and a TR of -3 as 3.
  s.setxdim(-2.5f);
  s.setTR(-3.0f);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(s[t].xdim(), 2.5f);
  EXPECT_EQ(s.TR(), 3.0f);
  EXPECT_EQ(s.tdim(), 3.0f);

  // Names are cut to 24 characters, so 30 letters come back as 24.
  s.setAuxFile(std::string(30, 'a'));
  for (int t = 0; t < 3; ++t) EXPECT_EQ(s[t].getAuxFile(), std::string(24, 'a'));

  NEWMAT::Matrix m = NEWMAT::IdentityMatrix(4);
  m(1, 4) = 7.0;
  s.set_sform(2, m);
  s.set_intent(3, 1.0f, 2.0f, 3.0f);
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(s[t].sform_code(), 2);
    EXPECT_EQ(s[t].sform_mat()(1, 4), 7.0);
    EXPECT_EQ(s[t].intent_param(3), 3.0f);
  }

  // The volumes start with different maxima: 100, 101 and 102. Setting only the minimum also
  // writes the first volume's maximum to all of them, so 101 and 102 are lost.
  for (int t = 0; t < 3; ++t) s[t].setDisplayMaximumMinimum(100.0f + t, static_cast<float>(t));
  s.setDisplayMinimum(10.0f);
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(s[t].getDisplayMinimum(), 10.0f);
    EXPECT_EQ(s[t].getDisplayMaximum(), 100.0f);
  }
  s.setDisplayMaximum(50.0f);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(s[t].getDisplayMaximum(), 50.0f);
}

TEST(SeriesHeader, EmptySeriesAnswersNeutrallyOrRaises) {
  volume4D<float> s;
  // With no volumes to hold them, the spatial dimensions are discarded and zdim later reads 1, not
  // 3. TR belongs to the series and keeps 0.5.
  s.setdims(1.0f, 2.0f, 3.0f, 0.5f);
  s.setDisplayMinimum(4.0f);
  s.makeneurological();
  s.setLRorder(1);
  EXPECT_EQ(s.TR(), 0.5f);
  EXPECT_EQ(s.xdim(), 1.0f);
  EXPECT_EQ(s.zdim(), 1.0f);
  EXPECT_EQ(s.xsize(), 0);
  EXPECT_EQ(s.nvoxels(), 0);
  EXPECT_EQ(s.getAuxFile(), "");
  EXPECT_EQ(s.getDisplayMaximum(), 0.0f);
  EXPECT_EQ(s.left_right_order(), -1);
  const NEWMAT::Matrix identity = NEWMAT::IdentityMatrix(4);
  for (const NEWMAT::Matrix& m : {s.swapmat(1, 2, 3), s.swapmat("x", "y", "z"), s.volarisvox2mm_mat(),
                                  s.niftivox2volarisvox_mat()})
    EXPECT_EQ(NEWMAT::Matrix(m - identity).MaximumAbsoluteValue(), 0.0);

  // These getters read from the first volume and have no neutral answer, so on an empty list they
  // raise the time index error.
  const std::vector<std::pair<std::string, std::function<void()>>> refusing = {
      {"sform_code", [&] { s.sform_code(); }},     {"qform_code", [&] { s.qform_code(); }},
      {"sform_mat", [&] { s.sform_mat(); }},       {"qform_mat", [&] { s.qform_mat(); }},
      {"sampling_mat", [&] { s.sampling_mat(); }}, {"intent_code", [&] { s.intent_code(); }},
      {"intent_param", [&] { s.intent_param(1); }},
  };
  for (const auto& [name, call] : refusing)
    EXPECT_EQ(image_exception_line(call), image_exception_text(5, "Out of Bounds (time index)")) << name;
}

TEST(SeriesHeader, LeftRightOrderIsDecidedOnTheFirstVolume) {
  auto ramp = [](int x, int, int, int t) { return 10 * t + x; };
  volume4D<int> neuro = series_of<int>(3, 1, 1, 2, ramp);
  // An identity sform gives order 1, and making the series radiological then reverses x in both
  // volumes. In volume 1 the row 10, 11, 12 becomes 12, 11, 10.
  neuro.set_sform(1, NEWMAT::IdentityMatrix(4));
  ASSERT_EQ(neuro.left_right_order(), 1);
  neuro.makeradiological();
  for (int t = 0; t < 2; ++t)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(neuro.value(x, 0, 0, t), 10 * t + 2 - x);

  volume4D<int> radio = series_of<int>(3, 1, 1, 2, ramp);
  radio.makeradiological();
  // Disagreeing sform and qform: order 0, left alone.
  volume4D<int> mixed = series_of<int>(3, 1, 1, 2, ramp);
  // Negating the x axis in only the qform makes it disagree with the identity sform.
  NEWMAT::Matrix flip = NEWMAT::IdentityMatrix(4);
  flip(1, 1) = -1.0;
  mixed.set_sform(1, NEWMAT::IdentityMatrix(4));
  mixed.set_qform(1, flip);
  ASSERT_EQ(mixed.left_right_order(), 0);
  mixed.makeradiological();
  for (int t = 0; t < 2; ++t)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(radio.value(x, 0, 0, t), 10 * t + x);
      EXPECT_EQ(mixed.value(x, 0, 0, t), 10 * t + x);
    }
}

TEST(SeriesHeader, SwapsMoveVolumesBoxAndLimitsTogether) {
  // With these small sizes each digit of a value is one coordinate, so a voxel still tells where
  // it came from after a swap.
  auto position = [](int x, int y, int z, int t) { return 1000 * t + 100 * x + 10 * y + z; };
  volume4D<int> named = series_of<int>(3, 4, 5, 2, position);
  volume4D<int> coded = series_of<int>(3, 4, 5, 2, position);
  // New x runs along old y, new y along old x, and new z along old z backwards. Voxel (1, 2, 0)
  // comes from x = 2, y = 1, z = 4, so in volume 1 it holds 1214.
  named.swapdimensions("y", "x", "-z");
  coded.swapdimensions(2, 1, -3);
  ASSERT_EQ(named.xsize(), 4);
  ASSERT_EQ(named.ysize(), 3);
  for (int t = 0; t < 2; ++t) EXPECT_EQ(named.value(1, 2, 0, t), coded.value(1, 2, 0, t));
  EXPECT_EQ(named.value(1, 2, 0, 1), position(2, 1, 4, 1));

  // Axis 1 is named twice and axis 2 is missing. The check comes before any volume is touched, so
  // the earlier swap is still intact.
  EXPECT_EQ(image_exception_line([&] { coded.swapdimensions(1, 1, 3); }),
            image_exception_text(8, "Dimension numbers were not a permutation in swapdimensions"));
  EXPECT_EQ(coded.xsize(), 4);
  EXPECT_EQ(coded.value(1, 2, 0, 1), position(2, 1, 4, 1));

  volume4D<float> big(10, 20, 30, 4);
  big.swapdimensions(2, 1, 3);
  EXPECT_EQ(big.limits(), box8(0, 0, 0, 0, 19, 9, 29, 3));

  volume4D<float> boxed(10, 2, 2, 3);
  boxed.setROIlimits(box8(2, 0, 0, 1, 4, 1, 1, 2));
  boxed.activateROI();
  boxed.set_cache_fresh(true);
  boxed.swapLRorder();
  // Mirroring a width of 10 maps x to 9 - x, and the ends trade places to keep minimum below
  // maximum: 2 to 4 becomes 9 - 4 = 5 to 9 - 2 = 7. The time range stays 1 to 2.
  EXPECT_EQ(boxed.ROIlimits(), box8(5, 0, 0, 1, 7, 1, 1, 2));
  EXPECT_EQ(boxed.limits(), boxed.ROIlimits());
  EXPECT_FALSE(boxed.cache_is_fresh());
}

}  // namespace
