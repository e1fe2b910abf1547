/*
 * Exercises the volume container from its buffer up: who releases the voxels, what copies carry
 * over, when cached values go stale, how the region box behaves and what a read outside the volume
 * returns. Many tests fill a volume so that a value spells its position, then read it through a
 * const object, because non-const access takes the writing path and marks the cache stale. The
 * rule, pad value and region persist in the volume between steps, so the order of steps within a
 * test matters. Failing calls are compared by their full exception text, and in several cases the
 * volume is then checked again.
 */
#include "core/volaris.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "image_exception_capture.h"

using VOLARIS::volume;

namespace {

// Fills every voxel with 100x + 10y + z, so a value names its position.
void fill_positions(volume<int>& v) {
  // A value decodes to a single position only while y and z stay below 10: 234 is (2, 3, 4).
  for (int z = 0; z < v.zsize(); ++z)
    for (int y = 0; y < v.ysize(); ++y)
      for (int x = 0; x < v.xsize(); ++x) v(x, y, z) = 100 * x + 10 * y + z;
}

volume<int> positions(int nx, int ny, int nz) {
  volume<int> v(nx, ny, nz);
  fill_positions(v);
  return v;
}

// The three lower limits come first, then the three upper ones. Both ends belong to the box.
std::vector<int> box(int x0, int y0, int z0, int x1, int y1, int z1) { return {x0, y0, z0, x1, y1, z1}; }

// ---- Lifecycle, for every voxel type ----------------------------------------------

template <class T>
class VolumeTypes : public testing::Test {};
using VoxelTypes = testing::Types<char, short, int, float, double>;
// The suite runs once per voxel type, so the values used in it must fit into a char.
TYPED_TEST_SUITE(VolumeTypes, VoxelTypes);

TYPED_TEST(VolumeTypes, SizesCountsAndAddressing) {
  volume<TypeParam> v(2, 3, 4);
  EXPECT_EQ(v.fend() - v.fbegin(), 24);
  // One step in z skips a whole slice of 2 * 3 = 6 voxels.
  EXPECT_EQ(v.basicptr(0, 0, 1) - v.basicptr(0, 0, 0), 6);
  // 1 + 2 * 2 + 6 * 3 = 23, the last of the 24 voxels.
  EXPECT_EQ(v.basicptr(1, 2, 3), v.fbegin() + 23);
  EXPECT_EQ(v.nvoxels(), 24);
  EXPECT_EQ(v.limits(), box(0, 0, 0, 1, 2, 3));
}

TYPED_TEST(VolumeTypes, AssignmentTakesSizesVoxelsAndProperties) {
  volume<TypeParam> small(2, 2, 2);
  for (int i = 0; i < 8; ++i) small.nsfbegin()[i] = static_cast<TypeParam>(i + 1);
  small.setdims(2.0f, 3.0f, 4.0f);
  NEWMAT::Matrix s = NEWMAT::IdentityMatrix(4);
  s(1, 4) = 5.0;
  small.set_sform(2, s);
  // One slice of 2 * 2 voxels, which makes the copy's count 4 at the end.
  small.setROIlimits(0, 0, 0, 1, 1, 0);
  small.activateROI();

  // Starts larger than the source, so the assignment has to shrink it and not just overwrite
  // voxels.
  volume<TypeParam> big(10, 10, 10);
  big = small;
  EXPECT_EQ(big.xsize(), 2);
  EXPECT_EQ(big.zsize(), 2);
  ASSERT_EQ(big.fend() - big.fbegin(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(big.fbegin()[i], static_cast<TypeParam>(i + 1));
  // The voxels are copied, not shared.
  EXPECT_NE(big.fbegin(), small.fbegin());
  EXPECT_EQ(big.ydim(), 3.0f);
  EXPECT_EQ(big.sform_code(), 2);
  EXPECT_EQ(big.sform_mat()(1, 4), 5.0);
  EXPECT_TRUE(big.usingROI());
  EXPECT_EQ(big.nvoxels(), 4);
}

TYPED_TEST(VolumeTypes, CopyIsIndependentOfItsSource) {
  volume<TypeParam> a(3, 1, 1);
  a(0, 0, 0) = 1;
  volume<TypeParam> b(a);
  b(0, 0, 0) = 2;
  EXPECT_EQ(a(0, 0, 0), 1);
  EXPECT_EQ(b(0, 0, 0), 2);
}

TYPED_TEST(VolumeTypes, OutsideReadsFollowTheRule) {
  volume<TypeParam> v(5, 5, 5);
  for (int x = 0; x < 5; ++x) v(x, 0, 0) = static_cast<TypeParam>(x + 1);
  // Outside reads go through a const reference, since a writable access outside gives a place
  // whose value is discarded.
  const volume<TypeParam>& c = v;
  EXPECT_EQ(c(-1, 0, 0), 0);
  c.setpadvalue(7);
  c.setextrapolationmethod(VOLARIS::padfill);
  EXPECT_EQ(c(5, 0, 0), 7);
  c.setextrapolationmethod(VOLARIS::mirrorfill);
  // The edge voxel is repeated: -1 reads index 0 and -2 reads index 1, which holds 2.
  EXPECT_EQ(c(-2, 0, 0), 2);
  c.setextrapolationmethod(VOLARIS::periodicfill);
  // Index 5 wraps round to 0, which holds 1.
  EXPECT_EQ(c(5, 0, 0), 1);
}

// ---- Record and lifecycle -----------------------------------------------------------

struct EmptySizes {
  int x, y, z;
};
// Lets gtest print the sizes of a failing case in readable form.
std::ostream& operator<<(std::ostream& os, const EmptySizes& s) {
  return os << s.x << "x" << s.y << "x" << s.z;
}

class EmptyVolume : public testing::TestWithParam<EmptySizes> {};

TEST_P(EmptyVolume, HasNoBufferAndKeepsTheSizesAsGiven) {
  const EmptySizes s = GetParam();
  volume<float> v(s.x, s.y, s.z);
  EXPECT_EQ(v.fbegin(), nullptr);
  EXPECT_EQ(v.fend(), v.fbegin());
  EXPECT_EQ(v.nvoxels(), 0);
  // The sizes are kept as given, negative ones included, so they can't be multiplied to get the
  // voxel count.
  EXPECT_EQ(v.xsize(), s.x);
  EXPECT_EQ(v.ysize(), s.y);
  EXPECT_EQ(v.zsize(), s.z);
  // In a volume without voxels even (0, 0, 0) lies outside, and it reads as 0 with no buffer
  // access.
  EXPECT_EQ(v(0, 0, 0), 0.0f);

  // A buffer handed over with ownership is released even though no voxel uses it.
  volume<float> owned(s.x, s.y, s.z, new float[4], true);
  EXPECT_EQ(owned.fbegin(), nullptr);
}

// The sizes -2, -3, 4 have the positive product 24, so each axis must be tested by itself. The
// smallest int covers sizes whose negation would overflow.
INSTANTIATE_TEST_SUITE_P(Sizes, EmptyVolume,
                         testing::Values(EmptySizes{0, 0, 0}, EmptySizes{0, 5, 5}, EmptySizes{-2, 3, 4},
                                         EmptySizes{-2, -3, 4}, EmptySizes{5, 5, 0},
                                         EmptySizes{std::numeric_limits<int>::min(), 1, 1}));

TEST(VolumeRecord, TooManyVoxelsRaiseOutOfMemoryAndLeaveAnEmptyVolume) {
  // 70000 * 70000 is 4,900,000,000, more than a 32-bit int can count.
  EXPECT_EQ(image_exception_line([] { volume<char> v(70000, 70000, 1); }),
            image_exception_text(99, "Out of memory"));

  volume<float> v(2, 2, 2);
  v.setxdim(3.0f);
  // A failed reinitialisation doesn't restore the previous state: the 2x2x2 voxels are gone and
  // the voxel size set above is back at 1.
  EXPECT_EQ(image_exception_line([&] { v.reinitialize(70000, 70000, 1); }),
            image_exception_text(99, "Out of memory"));
  EXPECT_EQ(v.xsize(), 0);
  EXPECT_EQ(v.ysize(), 0);
  EXPECT_EQ(v.fbegin(), nullptr);
  EXPECT_EQ(v.nvoxels(), 0);
  EXPECT_EQ(v.xdim(), 1.0f);

  // An owned buffer handed over with an impossible size is released, not leaked.
  EXPECT_EQ(image_exception_line([&] { v.reinitialize(1 << 16, 1 << 16, 1, new float[1], true); }),
            image_exception_text(99, "Out of memory"));
}

TEST(VolumeRecord, BorrowedBufferIsNeverReleased) {
  std::vector<float> buffer(24, 1.5f);
  {
    // The inner scope makes the destructor run while the vector is alive. Were the volume to free
    // this memory, the vector would free it a second time.
    volume<float> v(2, 3, 4, buffer.data(), false);
    EXPECT_EQ(v.fbegin(), buffer.data());
    // Writes land directly in the caller's buffer.
    v(1, 2, 3) = 9.0f;
    // The volume moves to voxels of its own and leaves the borrowed buffer as it was.
    v.reinitialize(3, 3, 3);
    EXPECT_NE(v.fbegin(), buffer.data());
  }
  {
    volume<float> v(2, 3, 4, buffer.data(), false);
  }
  // Index 23 is voxel (1, 2, 3); its value outlived both volumes.
  EXPECT_EQ(buffer[23], 9.0f);
}

// Ownership passes to the volume, so the test must not delete d. The buffer has to come from
// new[].
TEST(VolumeRecord, OwnedBufferIsTakenOver) {
  float* d = new float[6];
  volume<float> v(1, 2, 3, d, true);
  EXPECT_EQ(v.fbegin(), d);
}

TEST(VolumeRecord, ReinitialisingOverItsOwnBufferKeepsTheVoxels) {
  volume<int> v = positions(3, 3, 3);
  int* d = v.nsfbegin();
  // The buffer handed in is the one already in use, so releasing the old one first would destroy
  // the voxels about to be kept.
  v.reinitialize(3, 3, 3, d, true);
  EXPECT_EQ(v.fbegin(), d);
  EXPECT_EQ(v(2, 1, 0), 210);
  // Handing it back as borrowed keeps the volume the owner: nobody else holds it.
  v.reinitialize(3, 3, 3, d, false);
  EXPECT_EQ(v(2, 2, 2), 222);
}

TEST(VolumeRecord, SelfAssignmentAndSelfReinitialisationChangeNothing) {
  volume<int> v = positions(3, 2, 2);
  v.setROIlimits(0, 0, 0, 1, 1, 1);
  v.activateROI();
  const int* before = v.fbegin();
  // Through this alias source and target are the same object. Releasing the target's buffer before
  // copying would lose the only voxels.
  volume<int>& alias = v;
  v = alias;
  v.reinitialize(alias);
  EXPECT_EQ(v.fbegin(), before);
  EXPECT_EQ(v(2, 1, 1), 211);
  EXPECT_TRUE(v.usingROI());
  EXPECT_EQ(v.nvoxels(), 8);
}

TEST(VolumeRecord, CopydataComparesVoxelCountsOnly) {
  volume<int> source = positions(4, 3, 2);
  volume<int> target(2, 3, 4);
  // Both have 24 voxels, so the copy goes ahead in storage order and the positions change: source
  // voxel (2, 0, 0), index 2, lands at (0, 1, 0).
  target.copydata(source);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(target.fbegin()[i], source.fbegin()[i]);

  // 30 voxels against 24, so the copy must be refused.
  volume<int> other(2, 3, 5);
  // A marker, to show that the refused copy wrote nothing.
  target(0, 0, 0) = -1;
  EXPECT_EQ(image_exception_line([&] { target.copydata(other); }),
            image_exception_text(2, "Attempted to copydata with non-matching sizes"));
  EXPECT_EQ(target(0, 0, 0), -1);
  EXPECT_EQ(target.xsize(), 2);
}

TEST(VolumeRecord, CopydataIntoABorrowedBufferKeepsItBorrowed) {
  std::vector<int> buffer(24, 0);
  volume<int> source = positions(4, 3, 2);
  {
    volume<int> target(2, 3, 4, buffer.data(), false);
    target.copydata(source);
    // The voxels are written into the caller's buffer and not into a replacement.
    EXPECT_EQ(target.fbegin(), buffer.data());
  }
  EXPECT_EQ(buffer[23], source.fbegin()[23]);
}

TEST(VolumeRecord, VoxelSizesAreStoredAsAbsoluteValues) {
  volume<float> v(1, 1, 1);
  v.setxdim(-2.5f);
  EXPECT_EQ(v.xdim(), 2.5f);
  v.setdims(-1.0f, 2.0f, -3.0f);
  EXPECT_EQ(v.xdim(), 1.0f);
  EXPECT_EQ(v.ydim(), 2.0f);
  EXPECT_EQ(v.zdim(), 3.0f);
}

TEST(VolumeRecord, DefaultProperties) {
  volume<float> v(3, 4, 5);
  EXPECT_EQ(v.xdim(), 1.0f);
  EXPECT_EQ(v.sform_code(), 0);
  EXPECT_EQ(v.qform_code(), 0);
  EXPECT_EQ((v.sform_mat() - NEWMAT::IdentityMatrix(4)).MaximumAbsoluteValue(), 0.0);
  EXPECT_EQ((v.qform_mat() - NEWMAT::IdentityMatrix(4)).MaximumAbsoluteValue(), 0.0);
  EXPECT_EQ(v.getextrapolationmethod(), VOLARIS::zerofill);
  EXPECT_EQ(v.getpadvalue(), 0.0f);
  EXPECT_EQ(v.getextrapolationvalidity(), std::vector<bool>(3, false));
  EXPECT_EQ(v.getDisplayMaximum(), 0.0f);
  EXPECT_EQ(v.getDisplayMinimum(), 0.0f);
  EXPECT_EQ(v.getAuxFile(), "");
  EXPECT_TRUE(v.is_storedradiological());
  EXPECT_EQ(v.intent_code(), 0);
  EXPECT_FALSE(v.usingROI());
  // An unset region already spans the whole volume, although it is inactive.
  EXPECT_EQ(v.ROIlimits(), box(0, 0, 0, 2, 3, 4));
  EXPECT_FALSE(v.cache_is_fresh());
}

// Which operations make the cache stale: the flag is set fresh before each one.
TEST(VolumeCache, OperationsThatMayChangeVoxelsMakeTheCacheStale) {
  volume<float> v(2, 2, 2);
  const volume<float>& c = v;
  struct Case {
    const char* name;
    std::function<void()> op;
    // True if the operation must clear the flag.
    bool stales;
  };
  // The flag follows the way in, not an actual change: a writable access marks the cache stale
  // even outside the volume, and so does setting voxel sizes. basicptr and nsfend don't, so
  // whoever writes through a pointer from them leaves old cached values in use.
  const std::vector<Case> cases = {
      {"nsfbegin", [&] { v.nsfbegin(); }, true},
      {"nsfend", [&] { v.nsfend(); }, false},
      {"fbegin", [&] { c.fbegin(); }, false},
      {"fend", [&] { c.fend(); }, false},
      {"basicptr", [&] { v.basicptr(1, 1, 1); }, false},
      {"writable operator() inside", [&] { v(0, 0, 0); }, true},
      {"writable operator() outside", [&] { v(-1, 0, 0); }, true},
      {"writable value", [&] { v.value(1, 0, 0); }, true},
      {"const operator()", [&] { c(0, 0, 0); c(-1, 0, 0); }, false},
      {"const value", [&] { c.value(0, 0, 0); }, false},
      {"setxdim", [&] { v.setxdim(2.0f); }, true},
      {"setdims", [&] { v.setdims(1.0f, 1.0f, 1.0f); }, true},
      {"copydata", [&] { v.copydata(volume<float>(2, 2, 2)); }, true},
      {"extrapolation settings", [&] { c.setextrapolationmethod(VOLARIS::padfill); c.setpadvalue(3); }, false},
      {"display range", [&] { c.setDisplayMaximumMinimum(1, 0); }, false},
  };
  for (const Case& k : cases) {
    // Set again for each case, or one operation that clears it would hide the result of the next.
    v.set_cache_fresh(true);
    k.op();
    EXPECT_EQ(v.cache_is_fresh(), !k.stales) << k.name;
  }
}

TEST(VolumeCache, CachedValuesTravelFreshOnlyWithTheirVoxels) {
  volume<float> source(2, 2, 2);
  source.set_cache_fresh(true);

  volume<float> copied(source);
  EXPECT_TRUE(copied.cache_is_fresh());

  volume<float> assigned(5, 5, 5);
  assigned = source;
  EXPECT_TRUE(assigned.cache_is_fresh());

  volume<float> reinitialised;
  reinitialised.reinitialize(source);
  EXPECT_TRUE(reinitialised.cache_is_fresh());

  volume<float> other(2, 2, 2);
  other.set_cache_fresh(true);
  // The cached values belong to the source's voxels, which were not copied, so the target goes
  // stale although it was fresh before.
  other.copyproperties(source);
  EXPECT_FALSE(other.cache_is_fresh());
}

// ---- Region of interest and bounds ------------------------------------------------

TEST(VolumeROI, BoxIsStoredInOrder) {
  volume<float> v(10, 10, 10);
  // Each axis is sorted by itself: x 5 and 2 are exchanged, y 0 and 7 stay, z 9 and 1 are
  // exchanged.
  v.setROIlimits(5, 0, 9, 2, 7, 1);
  EXPECT_EQ(v.ROIlimits(), box(2, 0, 1, 5, 7, 9));
  EXPECT_EQ(v.ROIlimits(5), 9);
}

TEST(VolumeROI, AnInactiveBoxChangesOnlyTheStoredBox) {
  volume<float> v(10, 20, 30);
  v.set_cache_fresh(true);
  v.setROIlimits(2, 3, 4, 5, 6, 7);
  EXPECT_EQ(v.limits(), box(0, 0, 0, 9, 19, 29));
  EXPECT_EQ(v.nvoxels(), 6000);
  // Statistics cover the active limits only, so storing an inactive box leaves them right.
  EXPECT_TRUE(v.cache_is_fresh());

  v.activateROI();
  EXPECT_EQ(v.limits(), box(2, 3, 4, 5, 6, 7));
  // Both ends count: (5 - 2 + 1) cubed is 64.
  EXPECT_EQ(v.nvoxels(), 64);
  EXPECT_FALSE(v.cache_is_fresh());

  v.set_cache_fresh(true);
  // The region is active now, so the same call changes the limits at once and makes the cache
  // stale.
  v.setROIlimits(0, 0, 0, 1, 1, 1);
  EXPECT_EQ(v.nvoxels(), 8);
  EXPECT_FALSE(v.cache_is_fresh());

  v.deactivateROI();
  EXPECT_EQ(v.nvoxels(), 6000);
  EXPECT_EQ(v.minx(), 0);
  EXPECT_EQ(v.maxz(), 29);
  // Switching the region off kept its box, so it returns with the last limits set.
  v.activateROI();
  EXPECT_EQ(v.limits(), box(0, 0, 0, 1, 1, 1));
}

TEST(VolumeROI, BoxVectorsOfOtherLengthsAreIgnored) {
  volume<float> v(10, 10, 10);
  v.setROIlimits(1, 1, 1, 2, 2, 2);
  // Only six values are accepted. Five or seven are dropped without an error and the earlier box
  // stays.
  v.setROIlimits(std::vector<int>{0, 0, 0, 3, 3});
  v.setROIlimits(std::vector<int>{0, 0, 0, 3, 3, 3, 3});
  EXPECT_EQ(v.ROIlimits(), box(1, 1, 1, 2, 2, 2));
  v.setROIlimits(box(3, 3, 3, 0, 0, 0));
  EXPECT_EQ(v.ROIlimits(), box(0, 0, 0, 3, 3, 3));
}

TEST(VolumeROI, IntegerAndRealBounds) {
  volume<float> v(10, 20, 30);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    bool in;
  };
  // A real position must lie below the last index 9, while the integer 9 is inside. NaN, the
  // infinities and values too large for an int must come out as false.
  for (const Case& k : {Case{8.99f, true}, Case{9.0f, false}, Case{-0.5f, false}, Case{0.0f, true},
                        Case{nan, false}, Case{inf, false}, Case{-inf, false}, Case{1e20f, false}})
    EXPECT_EQ(v.in_bounds(k.x, 0.0f, 0.0f), k.in) << k.x;
  EXPECT_TRUE(v.in_bounds(9, 0, 0));
  EXPECT_FALSE(v.in_bounds(10, 0, 0));
  EXPECT_FALSE(v.in_bounds(0, -1, 0));
  EXPECT_FALSE(v.in_bounds(0, 0, 30));

  // Only x is marked as valid outside, so -100 passes on x while y is still checked.
  v.setextrapolationvalidity(true, false, false);
  EXPECT_TRUE(v.valid(-100, 0, 0));
  EXPECT_FALSE(v.valid(0, -1, 0));
  EXPECT_TRUE(v.valid(-100.5f, 0.0f, 0.0f));
  EXPECT_FALSE(v.valid(0.0f, nan, 0.0f));
}

TEST(VolumeROI, RegionBecomesAVolumeWithShiftedCodedTransforms) {
  volume<int> v = positions(10, 10, 10);
  NEWMAT::Matrix sform = NEWMAT::IdentityMatrix(4);
  sform(1, 1) = 2.0;
  sform(2, 2) = 3.0;
  sform(1, 4) = -10.0;
  sform(3, 4) = 4.0;
  NEWMAT::Matrix qform = NEWMAT::IdentityMatrix(4);
  qform(1, 4) = 7.0;
  v.set_sform(1, sform);
  // Code 0 leaves the qform out of the shift, so its translation must still be 7 at the end.
  v.set_qform(0, qform);
  v.setROIlimits(2, 3, 4, 5, 6, 7);
  v.activateROI();

  const volume<int> r = v.ROI();
  EXPECT_EQ(r.xsize(), 4);
  EXPECT_EQ(r.ysize(), 4);
  EXPECT_EQ(r.zsize(), 4);
  EXPECT_EQ(r(0, 0, 0), 234);
  EXPECT_EQ(r(3, 3, 3), 567);
  EXPECT_FALSE(r.usingROI());
  // The new volume keeps the box in the source's coordinates but inactive, so its limits are its
  // own 4x4x4.
  EXPECT_EQ(r.ROIlimits(), box(2, 3, 4, 5, 6, 7));
  EXPECT_EQ(r.nvoxels(), 64);

  NEWMAT::ColumnVector origin(4);
  origin << 0 << 0 << 0 << 1;
  NEWMAT::ColumnVector source_voxel(4);
  source_voxel << 2 << 3 << 4 << 1;
  // The region starts at voxel (2, 3, 4), which the sform puts at (2 * 2 - 10, 3 * 3, 4 + 4) =
  // (-6, 9, 8). Voxel (0, 0, 0) of the new volume must lie there.
  const NEWMAT::ColumnVector expected = sform * source_voxel;
  const NEWMAT::ColumnVector got = r.sform_mat() * origin;
  for (int i = 1; i <= 4; ++i) EXPECT_DOUBLE_EQ(got(i), expected(i));
  EXPECT_EQ(r.sform_code(), 1);
  EXPECT_EQ(r.qform_mat()(1, 4), 7.0);
}

TEST(VolumeROI, WithoutARegionTheRegionIsACopy) {
  volume<int> v = positions(3, 4, 5);
  v.set_sform(1, NEWMAT::IdentityMatrix(4));
  // The region is inactive, so all voxels are copied and no transform is shifted.
  const volume<int> r = v.ROI();
  EXPECT_EQ(r.xsize(), 3);
  EXPECT_EQ(r.zsize(), 5);
  EXPECT_EQ(r(2, 3, 4), 234);
  EXPECT_EQ(r.sform_mat()(1, 4), 0.0);
}

TEST(VolumeROI, RegionCopyGoesIntoTheTargetsBox) {
  volume<int> small = positions(4, 4, 4);
  volume<int> big(10, 10, 10);
  for (int* p = big.nsfbegin(); p != big.nsfend(); ++p) *p = -1;
  // The box has the sizes of the small volume, 4 along each axis, as the copy requires.
  big.setROIlimits(3, 3, 3, 6, 6, 6);
  big.activateROI();
  big.set_cache_fresh(true);
  big.copyROIonly(small);
  EXPECT_FALSE(big.cache_is_fresh());
  EXPECT_EQ(big(3, 3, 3), 0);
  // Target voxel (6, 5, 4) less the box corner (3, 3, 3) is source voxel (3, 2, 1), with value
  // 321.
  EXPECT_EQ(big(6, 5, 4), 321);
  // Just outside the box on either side the old -1 must remain.
  EXPECT_EQ(big(2, 3, 3), -1);
  EXPECT_EQ(big(7, 6, 6), -1);

  volume<int> wrong(4, 4, 5);
  EXPECT_EQ(image_exception_line([&] { big.copyROIonly(wrong); }),
            image_exception_text(3, "Attempted to copy ROIs when different sizes"));
}

// A box reaching past the volume on every side: both region copies stay inside
// both buffers and read the outside positions by the extrapolation rule.
TEST(VolumeROI, BoxesPartlyOutsideStayInsideTheBuffers) {
  volume<int> v = positions(10, 10, 10);
  v.setROIlimits(-2, -2, -2, 12, 12, 12);
  v.activateROI();
  // From -2 to 12 there are 15 positions per axis; the count doesn't stop at the volume's edge.
  EXPECT_EQ(v.nvoxels(), 15 * 15 * 15);
  EXPECT_FALSE(v.limits_inside_volume());

  const volume<int> r = v.ROI();
  EXPECT_EQ(r.xsize(), 15);
  EXPECT_EQ(r(0, 0, 0), 0);
  EXPECT_EQ(r(2, 2, 2), 0);
  // The result starts at -2, so (3, 4, 5) is source voxel (1, 2, 3).
  EXPECT_EQ(r(3, 4, 5), 123);
  EXPECT_EQ(r(14, 14, 14), 0);

  v.setpadvalue(-5);
  v.setextrapolationmethod(VOLARIS::padfill);
  volume<int> whole(15, 15, 15);
  whole.copyROIonly(v);
  EXPECT_EQ(whole(0, 0, 0), -5);
  // (11, 11, 11) is the last source voxel (9, 9, 9). One step further, at 12, the pad value is
  // read.
  EXPECT_EQ(whole(11, 11, 11), 999);
  EXPECT_EQ(whole(12, 2, 2), -5);

  volume<int> target = positions(10, 10, 10);
  target.setROIlimits(-2, -2, -2, 12, 12, 12);
  target.activateROI();
  volume<int> ones(15, 15, 15);
  for (int* p = ones.nsfbegin(); p != ones.nsfend(); ++p) *p = 1;
  // The box reaches past the target on all sides. The parts outside are dropped and each of the
  // target's own voxels is written once.
  target.copyROIonly(ones);
  target.deactivateROI();
  EXPECT_TRUE(target.limits_inside_volume());
  for (const int* p = target.fbegin(); p != target.fend(); ++p) ASSERT_EQ(*p, 1);
}

// ---- Voxel access and extrapolation -------------------------------------------------

struct Read {
  int x, y, z;
  int expected;
};
// Lets gtest print a failing case as a position and its expected value.
std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << "(" << r.x << "," << r.y << "," << r.z << ") reads " << r.expected;
}

class EdgeSlice : public testing::TestWithParam<Read> {};

TEST_P(EdgeSlice, ReadsTheEdgeOneIndexOutAndThePadValueFurther) {
  const volume<int> v = positions(10, 10, 10);
  v.setextrapolationmethod(VOLARIS::edgeslice);
  v.setpadvalue(-7);
  const Read r = GetParam();
  EXPECT_EQ(v(r.x, r.y, r.z), r.expected);
}

// -1 and 10 are one index out and read the edge, on several axes at once too: (-1, -1, 10) reads
// (0, 0, 9). The largest int guards against a check that adds 1 and overflows.
INSTANTIATE_TEST_SUITE_P(Positions, EdgeSlice,
                         testing::Values(Read{-1, 3, 3, 33}, Read{10, 3, 3, 933}, Read{-1, -1, 10, 9},
                                         Read{-2, 3, 3, -7}, Read{3, 3, 3, 333},
                                         Read{std::numeric_limits<int>::max(), 0, 0, -7}));

class MirrorFill : public testing::TestWithParam<Read> {};

TEST_P(MirrorFill, ReflectsAndRepeatsTheEdge) {
  const volume<int> v = positions(5, 5, 5);
  v.setextrapolationmethod(VOLARIS::mirrorfill);
  const Read r = GetParam();
  EXPECT_EQ(v(r.x, r.y, r.z), r.expected);
}

// The pattern repeats every 2 * 5 = 10 indices: 0 1 2 3 4 4 3 2 1 0. The largest int ends in 7,
// the eighth place, which reads index 2. The smallest leaves 2 after the remainder is made
// positive.
INSTANTIATE_TEST_SUITE_P(Positions, MirrorFill,
                         testing::Values(Read{-1, 0, 0, 0}, Read{-2, 0, 0, 100}, Read{5, 0, 0, 400},
                                         Read{6, 0, 0, 300}, Read{-1, -1, 5, 4},
                                         Read{std::numeric_limits<int>::min(), 0, 0, 200},
                                         Read{std::numeric_limits<int>::max(), 0, 0, 200}));

class PeriodicFill : public testing::TestWithParam<Read> {};

TEST_P(PeriodicFill, WrapsByThePeriod) {
  const volume<int> v = positions(5, 5, 5);
  v.setextrapolationmethod(VOLARIS::periodicfill);
  const Read r = GetParam();
  EXPECT_EQ(v(r.x, r.y, r.z), r.expected);
}

// The remainder must be made positive for negative indices: -6 gives 4, and the smallest int gives
// 2.
INSTANTIATE_TEST_SUITE_P(Positions, PeriodicFill,
                         testing::Values(Read{-1, 0, 0, 400}, Read{5, 0, 0, 0}, Read{12, 0, 0, 200},
                                         Read{0, -6, 7, 42},
                                         Read{std::numeric_limits<int>::min(), 0, 0, 200}));

TEST(VoxelAccess, OneVoxelWideAxisAlwaysReadsItsVoxel) {
  volume<int> v(1, 2, 2);
  v(0, 1, 1) = 42;
  v.setextrapolationmethod(VOLARIS::mirrorfill);
  const volume<int>& c = v;
  // With a single voxel on the axis, any index folds back to 0.
  for (int x : {-3, -1, 1, 2, 100}) EXPECT_EQ(c(x, 1, 1), 42) << x;
}

TEST(VoxelAccess, NewVolumeReadsZeroOutside) {
  volume<int> v = positions(3, 4, 5);
  const volume<int>& c = v;
  EXPECT_EQ(c(-1, 0, 0), 0);
  EXPECT_EQ(c(3, 0, 0), 0);
  EXPECT_EQ(c(0, 0, 5), 0);
  EXPECT_EQ(c(2, 3, 4), 234);
  c.setpadvalue(9);
  // The pad value set just before isn't used, because the default rule reads zero.
  EXPECT_EQ(c(0, 4, 0), 0);
}

TEST(VoxelAccess, RefusingRulesRaiseOnlyOutside) {
  const volume<int> v = positions(10, 10, 10);
  for (VOLARIS::extrapolation rule : {VOLARIS::throwoutside, VOLARIS::assertinside}) {
    v.setextrapolationmethod(rule);
    EXPECT_EQ(image_exception_line([&] { v(-1, 5, 7); }),
              image_exception_text(1, "Out of Bounds at (-1,5,7)"));
    EXPECT_EQ(v(1, 5, 7), 157);
    // Called directly at an inside position, extrapolate also reads the voxel and doesn't raise.
    EXPECT_EQ(v.extrapolate(1, 5, 7), 157);
  }

  v.setextrapolationmethod(VOLARIS::userextrapolation);
  // Choosing the user rule without defining a function is accepted; the error comes at the first
  // outside read.
  EXPECT_EQ(image_exception_line([&] { v(10, 0, 0); }),
            image_exception_text(7, "No user extrapolation method set"));

  // An unknown rule is stored unchecked and raises only when an outside position is read, so
  // inside reads still work.
  for (int rule : {8, -1}) {
    v.setextrapolationmethod(static_cast<VOLARIS::extrapolation>(rule));
    EXPECT_EQ(v.getextrapolationmethod(), rule);
    EXPECT_EQ(image_exception_line([&] { v(0, 0, -1); }),
              image_exception_text(6, "Invalid extrapolation method"));
    EXPECT_EQ(v(0, 0, 1), 1);
  }
}

TEST(VoxelAccess, UserRuleGetsTheUnmappedIndices) {
  const volume<int> v = positions(4, 4, 4);
  v.setextrapolationmethod(VOLARIS::userextrapolation);
  v.defineuserextrapolation([](const volume<int>&, int x, int y, int z) { return x * 10000 + y * 100 + z; });
  // The function receives -3, 5, 7 as they were asked for, with no folding: -30000 + 500 + 7.
  EXPECT_EQ(v(-3, 5, 7), -30000 + 507);
  EXPECT_EQ(v(1, 2, 3), 123);
}

TEST(VoxelAccess, ExtrapolateAtAnInsidePositionReadsTheVoxelUnderEveryRule) {
  const volume<int> v = positions(3, 3, 3);
  // The range includes the raising rules, the user rule with no function set, and the unknown rule
  // 8. None of them may matter inside.
  for (int rule = 0; rule <= 8; ++rule) {
    v.setextrapolationmethod(static_cast<VOLARIS::extrapolation>(rule));
    EXPECT_EQ(v.extrapolate(2, 1, 0), 210) << rule;
  }
}

TEST(VoxelAccess, WritesOutsideAreDiscarded) {
  volume<int> v = positions(5, 5, 5);
  v.setextrapolationmethod(VOLARIS::mirrorfill);
  // Under mirroring -1 reads voxel 0, but a write there must not reach that voxel.
  v(-1, 0, 0) = 9;
  const volume<int>& c = v;
  EXPECT_EQ(c(0, 0, 0), 0);
  EXPECT_EQ(c(-1, 0, 0), 0);

  v.setextrapolationmethod(VOLARIS::zerofill);
  v(7, 0, 0) = 9;
  EXPECT_EQ(c(7, 0, 0), 0);
}

TEST(VoxelAccess, MirrorAndPeriodicFoldIntoTheRegion) {
  const volume<int> v = positions(10, 10, 10);
  v.setROIlimits(2, 0, 0, 5, 9, 9);
  v.activateROI();
  v.setextrapolationmethod(VOLARIS::mirrorfill);
  // The region is x 2 to 5. Index -1 is 3 below its start, and mirrored that is the third voxel, x
  // = 4.
  EXPECT_EQ(v(-1, 0, 0), 400);
  EXPECT_EQ(v(10, 0, 0), 200);
  v.setextrapolationmethod(VOLARIS::periodicfill);
  // Wrapping by the region's width of 4 takes -1 to -1 + 4 = 3.
  EXPECT_EQ(v(-1, 0, 0), 300);
  // Inside the volume the region plays no part.
  EXPECT_EQ(v(0, 0, 0), 0);
}

TEST(VoxelAccess, MirrorAndPeriodicWithABoxPartlyOutsideReadInsideTheVolume) {
  const volume<int> v = positions(10, 10, 10);
  v.setROIlimits(-3, 0, 0, 12, 9, 9);
  v.activateROI();
  v.setextrapolationmethod(VOLARIS::mirrorfill);
  // The box from -3 to 12 is cut to the volume's 0 to 9 before folding. Folding into the full box
  // would leave -1 where it is and read outside the buffer.
  EXPECT_EQ(v(-1, 0, 0), 0);
  // The mirror pattern repeats every 20 indices, so -22 reads like -2, which is index 1.
  EXPECT_EQ(v(-22, 0, 0), 100);
  v.setextrapolationmethod(VOLARIS::periodicfill);
  EXPECT_EQ(v(10, 0, 0), 0);
  // This box lies wholly outside, so no part of it can be folded into; the read still lands inside
  // the volume, at x = 9.
  v.setROIlimits(20, 0, 0, 30, 9, 9);
  EXPECT_EQ(v(-1, 0, 0), 900);
}

TEST(VoxelAccess, Neighbourhoods) {
  const volume<int> v = positions(5, 6, 7);
  int n[8];
  v.getneighbours(2, 3, 4, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
  // z changes fastest, then y, then x, the reverse of the storage order.
  EXPECT_EQ(std::vector<int>(n, n + 8), (std::vector<int>{234, 235, 244, 245, 334, 335, 344, 345}));
  int m[4];
  v.getneighbours(2, 3, 4, m[0], m[1], m[2], m[3]);
  // The four-value form stays in slice z = 4 and varies only y and x.
  EXPECT_EQ(std::vector<int>(m, m + 4), (std::vector<int>{234, 244, 334, 344}));
}

TEST(VoxelAccess, ExtraSliceBounds) {
  const volume<float> v(10, 10, 10);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The bounds reach one index out on both sides: -1 belongs to them, while 10 doesn't.
  EXPECT_TRUE(v.in_extraslice_bounds(-1.0f, 0.0f, 0.0f));
  EXPECT_TRUE(v.in_extraslice_bounds(9.99f, 9.99f, 9.99f));
  EXPECT_FALSE(v.in_extraslice_bounds(-1.01f, 0.0f, 0.0f));
  EXPECT_FALSE(v.in_extraslice_bounds(10.0f, 0.0f, 0.0f));
  EXPECT_FALSE(v.in_extraslice_bounds(0.0f, nan, 0.0f));
}

TEST(VoxelAccess, ValidityFlagsDoNotChangeTheRules) {
  const volume<int> v = positions(5, 5, 5);
  v.setextrapolationmethod(VOLARIS::mirrorfill);
  const int before = v(-2, 0, 0);
  v.setextrapolationvalidity(true, false, true);
  EXPECT_EQ(v.getextrapolationvalidity(), (std::vector<bool>{true, false, true}));
  // The flags affect what valid() answers, not what a read returns.
  EXPECT_EQ(v(-2, 0, 0), before);
}

TEST(VoxelAccess, CharVoxelsWrapAround) {
  volume<char> v(1, 1, 1);
  v(0, 0, 0) = 127;
  // The sum 128 is formed as an int and wraps to -128 when stored, which relies on char being
  // signed and 8 bits wide.
  v(0, 0, 0) += 1;
  EXPECT_EQ(v(0, 0, 0), -128);
}

// ---- Header fields ------------------------------------------------------------------

TEST(HeaderFields, IntentAuxFileAndSampling) {
  volume<float> v(2, 2, 2);
  v.set_intent(3, 1.5f, 2.5f, 3.5f);
  EXPECT_EQ(v.intent_code(), 3);
  EXPECT_EQ(v.intent_param(2), 2.5f);
  // There are three parameters; a number past them reads as 0.
  EXPECT_EQ(v.intent_param(4), 0.0f);

  v.setAuxFile("abcdefghijklmnopqrstuvwxyz0123");
  // Names are cut to the first 24 characters.
  EXPECT_EQ(v.getAuxFile(), "abcdefghijklmnopqrstuvwx");
  v.setAuxFile("short");
  // A shorter name must not keep the tail of the longer one before it.
  EXPECT_EQ(v.getAuxFile(), "short");

  v.setdims(2.0f, 3.0f, 4.0f);
  const NEWMAT::Matrix s = v.sampling_mat();
  EXPECT_EQ(s(1, 1), 2.0);
  EXPECT_EQ(s(3, 3), 4.0);
  EXPECT_EQ(s(4, 4), 1.0);
  // 2 + 3 + 4 + 1 = 10, so all entries off the diagonal are zero.
  EXPECT_EQ(s.SumAbsoluteValue(), 10.0);

  const volume<float>& c = v;
  c.set_storedradiological(false);
  EXPECT_FALSE(c.is_storedradiological());
  // The maximum is the first argument and the minimum the second.
  c.setDisplayMaximumMinimum(100.0f, 5.0f);
  EXPECT_EQ(c.getDisplayMaximum(), 100.0f);
  EXPECT_EQ(c.getDisplayMinimum(), 5.0f);
}

}  // namespace
