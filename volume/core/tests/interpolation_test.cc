// Reading volumes at real-valued positions: the interpolation modes, the trilinear
// derivatives and the kernel settings of a volume.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/volaris.h"
#include "image_exception_capture.h"

using VOLARIS::volume;

namespace {

// v(i, j, k) = a i + b j + c k + d i j, which trilinear interpolation reproduces
// exactly.
template <class T>
volume<T> bilinear_field(int n, int a, int b, int c, int d = 0) {
  volume<T> v(n, n, n);
  // Coefficients and n must keep the largest value within T; the typed tests stay at 3 + 6 + 12 =
  // 21 or below, which fits char.
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) v(i, j, k) = static_cast<T>(a * i + b * j + c * k + d * i * j);
  return v;
}

// Tests compare the returned pointers to see whether volumes share one kernel. The pointer is null
// when the volume has none.
template <class T>
const NUMARIS::kernelstorage* storage_of(const volume<T>& v) {
  return v.interpolationkernel().getstorage();
}

template <class T>
class InterpolationTypes : public testing::Test {};
using VoxelTypes = testing::Types<char, short, int, float, double>;
TYPED_TEST_SUITE(InterpolationTypes, VoxelTypes);

TYPED_TEST(InterpolationTypes, TrilinearIsTheDefaultAndBlendsTheCell) {
  const volume<TypeParam> v = bilinear_field<TypeParam>(4, 1, 2, 4);
  EXPECT_EQ(v.getinterpolationmethod(), VOLARIS::trilinearinterp);
  // The centre of the first cell averages its eight corners, 0 to 7, to 3.5. Integer volumes must
  // return the fraction too, so the blend cannot be rounded to the voxel type.
  EXPECT_FLOAT_EQ(v.interpolate(0.5f, 0.5f, 0.5f), 3.5f);
  EXPECT_FLOAT_EQ(v.interpolate(2.0f, 1.0f, 1.0f), 8.0f);
  EXPECT_FLOAT_EQ(v.interpolatevalue(1.25f, 0.5f, 2.0f), 10.25f);
}

TYPED_TEST(InterpolationTypes, NearestRoundsHalvesAwayFromZero) {
  volume<TypeParam> v = bilinear_field<TypeParam>(5, 1, 0, 0);
  v.setinterpolationmethod(VOLARIS::nearestvoxel);
  v.setextrapolationmethod(VOLARIS::padfill);
  // The voxels hold 0 to 4, so a result of 9 can only come from outside. Position -0.5 rounds to
  // -1 and 4.5 to 5, both outside, while -0.49 still rounds to voxel 0.
  v.setpadvalue(9);
  struct Case {
    float x, expected;
  };
  for (const Case c : {Case{2.5f, 3.0f}, Case{2.49f, 2.0f}, Case{-0.5f, 9.0f}, Case{-0.49f, 0.0f}, Case{4.5f, 9.0f}})
    EXPECT_EQ(v.interpolate(c.x, 1.0f, 1.0f), c.expected) << "x = " << c.x;
  EXPECT_EQ(v.interpolatevalue(3.6f, 0.0f, 0.0f), 4.0f);
}

TYPED_TEST(InterpolationTypes, KernelRuleKeepsAConstantVolumeConstantUpToItsEdges) {
  volume<TypeParam> v(6, 5, 4);
  v = static_cast<TypeParam>(7);
  // Near an edge the kernel reaches past the volume. The result stays 7 only if the missing
  // neighbours do not lower it, even at x = -0.4, where y is -0.28.
  v.setinterpolationmethod(VOLARIS::sincinterp);
  for (const float x : {0.0f, 0.3f, 2.5f, 4.99f, 5.0f, 5.4f, -0.4f})
    EXPECT_NEAR(v.interpolate(x, 0.7f * x, 3.0f), 7.0f, 1e-5) << "x = " << x;
}

// ---- Trilinear edges ----------------------------------------------------------------------

TEST(TrilinearInterpolation, HalfOutsideBlendsWithTheExtrapolatedVoxel) {
  volume<float> v = bilinear_field<float>(3, 10, 1, 1);
  v(0, 1, 1) = 8.0f;
  // Position -0.5 lies halfway between outside index -1 and voxel 0. The default extrapolation
  // supplies 0, giving (0 + 8) / 2 = 4; a pad value of 2 gives 5.
  EXPECT_FLOAT_EQ(v.interpolate(-0.5f, 1.0f, 1.0f), 4.0f);
  v.setextrapolationmethod(VOLARIS::padfill);
  v.setpadvalue(2.0f);
  EXPECT_FLOAT_EQ(v.interpolate(-0.5f, 1.0f, 1.0f), 5.0f);
}

TEST(TrilinearInterpolation, TheLastIndexTakesTheGuardedPath) {
  volume<float> v = bilinear_field<float>(4, 1, 10, 100);
  v.setextrapolationmethod(VOLARIS::padfill);
  v.setpadvalue(1000.0f);
  // At x = 3 the cell also takes in index 4, which is outside. Its weight is zero, so even a pad
  // value of 1000 leaves 3 + 10 + 200 = 213.
  EXPECT_FLOAT_EQ(v.interpolate(3.0f, 1.0f, 2.0f), 213.0f);
  v.setextrapolationmethod(VOLARIS::throwoutside);
  // The neighbour is read although its weight is zero, so an extrapolation that raises does so on
  // the last index itself. At 2.5 both neighbours are stored and nothing is raised.
  EXPECT_EQ(image_exception_line([&] { v.interpolate(3.0f, 1.0f, 2.0f); }),
            image_exception_text(1, "Out of Bounds at (4,1,2)"));
  EXPECT_FLOAT_EQ(v.interpolate(2.5f, 1.0f, 2.0f), 212.5f);
}

TEST(TrilinearInterpolation, OneVoxelWideAxisAlwaysReadsItsVoxel) {
  volume<int> v(1, 3, 3);
  v(0, 1, 2) = 6;
  // At x = 0.5 the second neighbour is index 1, outside the single voxel. Repeating the edge slice
  // makes both neighbours 6, so the blend stays 6.
  v.setextrapolationmethod(VOLARIS::edgeslice);
  EXPECT_FLOAT_EQ(v.interpolate(0.0f, 1.0f, 2.0f), 6.0f);
  EXPECT_FLOAT_EQ(v.interpolate(0.5f, 1.0f, 2.0f), 6.0f);
}

TEST(TrilinearInterpolation, PositionsThatAreNotNumbersOrHugeReadOutside) {
  volume<float> v = bilinear_field<float>(4, 1, 1, 1);
  // Every voxel is now at least 1, so a result of 0 can only mean that the read went outside.
  v += 1.0f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const VOLARIS::interpolation mode : {VOLARIS::nearestvoxel, VOLARIS::trilinearinterp, VOLARIS::sincinterp}) {
    v.setinterpolationmethod(mode);
    // Converting a NaN or a float beyond the int range to int is undefined in C++, so every mode
    // has to deal with such positions before it computes an index.
    for (const float c : {nan, 1e30f, -1e30f, inf, -inf}) {
      EXPECT_EQ(v.interpolate(c, 1.0f, 1.0f), 0.0f) << "mode " << mode << " at " << c;
      EXPECT_EQ(v.interpolate(1.0f, 1.0f, c), 0.0f) << "mode " << mode << " at " << c;
    }
  }
  v.setinterpolationmethod(VOLARIS::trilinearinterp);
  // Starts at 1 to show that the derivative is written as 0 and not just left alone.
  float d = 1.0f;
  EXPECT_EQ(v.interp1partial(nan, 1.0f, 1.0f, 0, &d), 0.0f);
  EXPECT_EQ(d, 0.0f);
}

// ---- Modes and their failures --------------------------------------------------------------

TEST(InterpolationModes, AnInvalidModeFailsAtTheFirstRead) {
  volume<float> v(2, 2, 2);
  for (const int mode : {6, -1}) {
    // The setter accepts any value without complaint; the mode is checked when a position is read.
    v.setinterpolationmethod(static_cast<VOLARIS::interpolation>(mode));
    EXPECT_EQ(image_exception_line([&] { v.interpolate(0.5f, 0.5f, 0.5f); }),
              image_exception_text(6, "Invalid interpolation method"));
  }
}

float doubled_sum(const volume<float>& /*vol*/, float x, float y, float z) { return 2.0f * (x + y + z); }

TEST(InterpolationModes, UserRule) {
  volume<float> v(2, 2, 2);
  // The mode can be selected before a function exists, and the error then comes from the read.
  // Supplying the function afterwards is enough, because the mode stays selected.
  v.setinterpolationmethod(VOLARIS::userinterpolation);
  EXPECT_EQ(image_exception_line([&] { v.interpolate(0.5f, 0.5f, 0.5f); }),
            image_exception_text(7, "No user interpolation method set"));
  v.defineuserinterpolation(doubled_sum);
  EXPECT_EQ(v.getinterpolationmethod(), VOLARIS::userinterpolation);
  // The position is handed over unchanged, even with y = -7 outside the volume: 2 * (1 - 7 + 0.25)
  // = -11.5.
  EXPECT_EQ(v.interpolate(1.0f, -7.0f, 0.25f), -11.5f);
}

TEST(InterpolationModes, KernelRuleWithoutAKernelRaises) {
  volume<float> v(2, 2, 2);
  // Unlike sincinterp, this mode does not install a default kernel, so one must be defined before
  // the first read.
  v.setinterpolationmethod(VOLARIS::kernelinterp);
  EXPECT_EQ(image_exception_line([&] { v.interpolate(0.5f, 0.5f, 0.5f); }),
            image_exception_text(7, "ERROR: Must set kernel parameters before using interpolation!"));
}

// ---- Derivatives ---------------------------------------------------------------------------

TEST(TrilinearDerivatives, RampHasUnitSlopeAlongX) {
  const volume<float> v = bilinear_field<float>(5, 1, 0, 0);
  // The positions fall in the first, second and last cell along x; 3.9 lies between the stored
  // indices 3 and 4.
  for (const float x : {0.5f, 1.25f, 3.9f}) {
    float dx = 0, dy = 0, dz = 0;
    EXPECT_FLOAT_EQ(v.interp3partial(x, 1.7f, 2.2f, &dx, &dy, &dz), v.interpolate(x, 1.7f, 2.2f));
    EXPECT_FLOAT_EQ(dx, 1.0f);
    EXPECT_FLOAT_EQ(dy, 0.0f);
    EXPECT_FLOAT_EQ(dz, 0.0f);
  }
}

TEST(TrilinearDerivatives, OneAndThreeDerivativesAgree) {
  // v = 3i - 2j + 5k + ij: the derivatives inside a cell are 3 + j, -2 + i and 5.
  const volume<double> v = bilinear_field<double>(4, 3, -2, 5, 1);
  const float x = 1.25f, y = 2.5f, z = 0.75f;
  float d3[3];
  const float value = v.interp3partial(x, y, z, &d3[0], &d3[1], &d3[2]);
  // Here the value is 3.75 - 5 + 3.75 + 3.125 = 5.625, and the derivatives are 5.5, -0.75 and 5.
  // The product term makes the x slope depend on y, which exposes mixed-up weights.
  EXPECT_FLOAT_EQ(value, 3 * x - 2 * y + 5 * z + x * y);
  const float expected[3] = {3 + y, -2 + x, 5};
  for (int dir = 0; dir < 3; ++dir) {
    float d1 = 0;
    EXPECT_FLOAT_EQ(v.interp1partial(x, y, z, dir, &d1), value) << dir;
    EXPECT_FLOAT_EQ(d1, expected[dir]) << dir;
    EXPECT_FLOAT_EQ(d3[dir], expected[dir]) << dir;
  }
}

TEST(TrilinearDerivatives, ModeIsTestedBeforeTheDirection) {
  volume<float> v(3, 3, 3);
  float d = 0, e = 0, f = 0;
  v.setinterpolationmethod(VOLARIS::nearestvoxel);
  // Direction 5 is invalid as well, yet the reported error is the one about the mode, which fixes
  // the order of the two checks.
  EXPECT_EQ(image_exception_line([&] { v.interp1partial(1, 1, 1, 5, &d); }),
            image_exception_text(10, "Derivatives only implemented for tri-linear and spline interpolation"));
  EXPECT_EQ(image_exception_line([&] { v.interp3partial(1, 1, 1, &d, &e, &f); }),
            image_exception_text(10, "interp3partial: Derivatives only implemented for tri-linear and spline "
                                     "interpolation"));
  v.setinterpolationmethod(VOLARIS::trilinearinterp);
  for (const int dir : {3, -1})
    EXPECT_EQ(image_exception_line([&] { v.interp1partial(1, 1, 1, dir, &d); }),
              image_exception_text(11, "Ivalid derivative direction"));
}

TEST(SplineMode, ReadsAndDerivativesComeFromTheSpline) {
  volume<float> v = bilinear_field<float>(6, 2, -1, 3, 1);
  v.setinterpolationmethod(VOLARIS::splineinterp);
  const float x = 2.3f, y = 1.6f, z = 3.1f;
  // Exact equality is intended: in this mode the general calls must return the same numbers as the
  // spline functions.
  EXPECT_EQ(v.interpolate(x, y, z), v.splineinterpolate(x, y, z));
  float d1 = 0, e1 = 0, d3[3], e3[3];
  EXPECT_EQ(v.interp1partial(x, y, z, 1, &d1), v.spline_interp1partial(x, y, z, 1, &e1));
  EXPECT_EQ(d1, e1);
  EXPECT_EQ(v.interp3partial(x, y, z, &d3[0], &d3[1], &d3[2]), v.spline_interp3partial(x, y, z, &e3[0], &e3[1], &e3[2]));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d3[i], e3[i]);
}

// ---- Kernel settings and the kernel rule -----------------------------------------------------

TEST(KernelInterpolation, SelectingSincInstallsTheDefaultKernelOnlyWhenNoneExists) {
  volume<float> reference(2, 2, 2);
  reference.definesincinterpolation("blackman", 7, 1201);
  const volume<float> fresh(2, 2, 2);
  fresh.setinterpolationmethod(VOLARIS::sincinterp);
  ASSERT_NE(storage_of(fresh), nullptr);
  // Equal pointers show two things: the default kernel has these parameters, and volumes with
  // equal parameters use one storage.
  EXPECT_EQ(storage_of(fresh), storage_of(reference));

  volume<float> own(2, 2, 2);
  // A kernel chosen earlier survives the switch to sinc: width 5 gives half-width 2, where the
  // default width 7 would give 3.
  own.definesincinterpolation("hanning", 5, 101);
  const NUMARIS::kernelstorage* hanning = storage_of(own);
  own.setinterpolationmethod(VOLARIS::sincinterp);
  EXPECT_EQ(storage_of(own), hanning);
  EXPECT_EQ(storage_of(own)->halfwidthx, 2);
}

TEST(KernelInterpolation, FullWidthsBecomeHalfWidths) {
  NEWMAT::ColumnVector k(5);
  k = 1.0;
  volume<float> v(2, 2, 2);
  // Half-widths are (width - 1) / 2 rounded down: 7 and 8 both give 3, and 1 gives 0. Defining a
  // kernel leaves the interpolation mode as it was.
  v.definekernelinterpolation(k, k, k, 7, 8, 1);
  EXPECT_EQ(v.getinterpolationmethod(), VOLARIS::trilinearinterp);
  const NUMARIS::kernelstorage* s = storage_of(v);
  EXPECT_EQ(s->halfwidthx, 3);
  EXPECT_EQ(s->halfwidthy, 3);
  EXPECT_EQ(s->halfwidthz, 0);
  EXPECT_EQ(image_exception_line([&] { v.definekernelinterpolation(k, k, k, 7, -1, 7); }),
            image_exception_text(10, "definekernelinterpolation: kernel width must not be negative"));
  // A refused width must leave the earlier kernel in place, so the check has to come before the
  // replacement.
  EXPECT_EQ(storage_of(v), s);
}

TEST(KernelInterpolation, CopiesShareTheStorage) {
  volume<float> source(3, 3, 3);
  source.definesincinterpolation("r", 5, 201);
  // Source and target have different voxel types, so the kernel storage cannot depend on the voxel
  // type.
  volume<short> target(3, 3, 3);
  VOLARIS::copybasicproperties(source, target);
  EXPECT_EQ(storage_of(target), storage_of(source));

  volume<float> other(4, 4, 4);
  other.definekernelinterpolation(source);
  EXPECT_EQ(storage_of(other), storage_of(source));
  // Copying from a volume without a kernel removes the target's kernel; it does not keep the old
  // one.
  const volume<float> none(2, 2, 2);
  other.definekernelinterpolation(none);
  EXPECT_EQ(storage_of(other), nullptr);
  VOLARIS::copybasicproperties(none, target);
  EXPECT_EQ(storage_of(target), nullptr);
}

TEST(KernelInterpolation, ReproducesVoxelsAtTheirPositions) {
  volume<float> v = bilinear_field<float>(7, 1, 3, 5, 1);
  v.setinterpolationmethod(VOLARIS::sincinterp);
  EXPECT_NEAR(v.interpolate(3.0f, 2.0f, 4.0f), v(3, 2, 4), 1e-4);
  // Voxel (0, 6, 0) sits on an edge, so exact reads at voxel positions must hold there too, where
  // part of the kernel falls outside.
  EXPECT_NEAR(v.interpolate(0.0f, 6.0f, 0.0f), v(0, 6, 0), 1e-4);
}

TEST(KernelInterpolation, FarOutsideReturnsTheExtrapolatedFloor) {
  volume<float> v(4, 4, 4);
  v = 3.0f;
  v.setinterpolationmethod(VOLARIS::sincinterp);
  // The default kernel reaches 3 voxels, from -6.5 to -3.5 at most, so it touches no stored voxel.
  // The read then falls back to the extrapolated voxel at the floor of the position.
  v.setextrapolationmethod(VOLARIS::periodicfill);
  v(1, 2, 3) = 8.0f;
  // (-7, 2, 3) wraps to voxel (1, 2, 3).
  EXPECT_EQ(v.interpolate(-6.5f, 2.2f, 3.9f), 8.0f);
}

TEST(KernelInterpolation, DeltaKernelReadsVoxelsAndFallsBackBetweenThem) {
  volume<int> v = bilinear_field<int>(3, 1, 10, 100);
  v.setextrapolationmethod(VOLARIS::padfill);
  v.setpadvalue(-1);
  // Full width 1 means half-width 0, so the kernel covers a voxel only at its exact position. At x
  // = 1.5 it covers none, and voxel (1, 1, 0) = 11 is returned, not the pad value -1.
  v.definesincinterpolation("h", 1, 1, 1, 1);
  v.setinterpolationmethod(VOLARIS::kernelinterp);
  EXPECT_EQ(v.interpolate(2.0f, 1.0f, 0.0f), 12.0f);
  EXPECT_EQ(v.interpolate(1.5f, 1.0f, 0.0f), 11.0f);
}

}  // namespace
