// Complex volumes, points and references.
#include "functions/complexvolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "function_fixtures.h"

using VOLARIS::complexpoint;
using VOLARIS::complexref;
using VOLARIS::complexvolume;
using VOLARIS::volume;

namespace {

// Tests complexvolume, complexpoint and complexref, chiefly how the real and imaginary volumes act
// as a pair in construction, arithmetic, slicing and copying. Most volume tests build uniform or
// position-coded operands, apply one operation and read both parts back. Others give the two parts
// different regions, voxel sizes or grids, to see what each part keeps and that a refused
// operation leaves neither part changed. Points and volumes use the same numbers, so their results
// can be compared.
constexpr float kPi = 3.14159265f;

complexvolume filled(int nx, int ny, int nz, float re, float im) {
  return complexvolume(constant_volume<float>(nx, ny, nz, re), constant_volume<float>(nx, ny, nz, im));
}

// The doubles from voxels() go back to float for a comparison within a few units in the last
// place. Sizes are not compared, so an empty volume would pass.
void expect_everywhere(const complexvolume& c, float re, float im) {
  for (float v : voxels(c.re())) EXPECT_FLOAT_EQ(v, re);
  for (float v : voxels(c.im())) EXPECT_FLOAT_EQ(v, im);
}

TEST(ComplexVolume, SizeConstructorGivesTwoZeroParts) {
  const complexvolume c(2, 3, 4);
  for (const volume<float>* part : {&c.re(), &c.im()}) {
    EXPECT_EQ(part->xsize(), 2);
    EXPECT_EQ(part->ysize(), 3);
    EXPECT_EQ(part->zsize(), 4);
    EXPECT_EQ(voxels(*part), std::vector<double>(24, 0.0));
  }
}

TEST(ComplexVolume, FromARealVolume) {
  // The voxels are 2, -2.5, 4 and -4.5: the moduli drop the signs, and the phase is pi where x is
  // odd and 0 elsewhere.
  volume<float> r = volume_of<float>(4, 1, 1, [](int x, int, int) { return x % 2 ? -1.5 - x : 2.0 + x; });
  r.setROIlimits(1, 0, 0, 2, 0, 0);
  r.activateROI();
  const complexvolume c(r);
  // The whole imaginary part is zero, not only its region of interest.
  EXPECT_EQ(voxels(c.im()), std::vector<double>(4, 0.0));
  EXPECT_EQ(voxels(c.re()), voxels(r));
  // With no region in force, modulus and phase are checked on all four voxels.
  r.deactivateROI();
  const complexvolume whole(r);
  EXPECT_EQ(voxels(whole.abs()), (std::vector<double>{2.0, 2.5, 4.0, 4.5}));
  const std::vector<double> phase = voxels(whole.phase());
  for (int x = 0; x < 4; ++x) EXPECT_FLOAT_EQ(static_cast<float>(phase[x]), x % 2 ? kPi : 0.0f);
}

TEST(ComplexVolume, PartsOfDifferentSizesAreRefused) {
  const volume<float> a(4, 4, 4), b(4, 4, 5);
  std::string line;
  EXPECT_THROW(
      {
        testing::internal::CaptureStderr();
        try {
          // Construction itself must raise. The handler ends the stderr capture to keep the text,
          // then rethrows so that EXPECT_THROW still sees the exception's type.
          const complexvolume c(a, b);
        } catch (...) {
          line = testing::internal::GetCapturedStderr();
          throw;
        }
      },
      NEWMAT::BaseException);
  EXPECT_EQ(line, image_exception_text(2, "Attempted to create complex volume with non-matching sizes"));
}

TEST(ComplexVolume, PointArithmetic) {
  const complexpoint a(1, 2), b(3, 4);
  // (1 + 2i)(3 + 4i) = (3 - 8) + (4 + 6)i = -5 + 10i.
  const complexpoint p = a * b;
  EXPECT_FLOAT_EQ(p.re(), -5);
  EXPECT_FLOAT_EQ(p.im(), 10);
  // Multiplying by the conjugate 3 - 4i gives 25 + 50i, and dividing by 3 * 3 + 4 * 4 = 25 leads
  // back to 1 + 2i.
  const complexpoint q = p / b;
  EXPECT_FLOAT_EQ(q.re(), 1);
  EXPECT_FLOAT_EQ(q.im(), 2);
  EXPECT_FLOAT_EQ((a + b).re(), 4);
  EXPECT_FLOAT_EQ((a - b).im(), -2);
  EXPECT_FLOAT_EQ(complexpoint(3, 4).abs(), 5);
  // The phase needs the signs of both parts: the quotient 0 / -1 alone would give an angle of 0,
  // not pi.
  EXPECT_FLOAT_EQ(complexpoint(-1, 0).phase(), kPi);
  EXPECT_FLOAT_EQ(complexpoint(0, 1).phase(), kPi / 2);
  // Starts with a nonzero imaginary part to show that assigning a real number clears it.
  complexpoint s(7, 7);
  s = 2.5f;
  EXPECT_FLOAT_EQ(s.re(), 2.5f);
  EXPECT_FLOAT_EQ(s.im(), 0.0f);

  // A reference writes and reads the two voxels of one position.
  complexvolume c(2, 1, 1);
  // The reference holds the addresses of two voxels, so it is usable only while both parts keep
  // their storage.
  complexref r(&c.re().value(1, 0, 0), &c.im().value(1, 0, 0));
  // Assigning to a reference returns the point on the right, not the reference.
  EXPECT_EQ(&(r = p), &p);
  EXPECT_EQ(voxels(c.re()), (std::vector<double>{0, -5}));
  EXPECT_EQ(voxels(c.im()), (std::vector<double>{0, 10}));
  complexpoint read;
  read = r;
  EXPECT_FLOAT_EQ(read.re(), -5);
  EXPECT_FLOAT_EQ(read.im(), 10);
}

TEST(ComplexVolume, VolumeArithmetic) {
  const complexvolume a = filled(2, 2, 2, 1, 2), b = filled(2, 2, 2, 3, 4);
  expect_everywhere(a * b, -5, 10);
  expect_everywhere((a * b) / b, 1, 2);
  expect_everywhere(a * complexpoint(3, 4), -5, 10);
  expect_everywhere(filled(2, 2, 2, -5, 10) / complexpoint(3, 4), 1, 2);
  expect_everywhere(a + b, 4, 6);
  expect_everywhere(b - a, 2, 2);
  expect_everywhere(a + complexpoint(1, 1), 2, 3);
  expect_everywhere(a - complexpoint(1, 1), 0, 1);
  complexvolume self = a;
  // (1 + 2i) squared is -3 + 4i. Both new parts need both old ones: with the real part already
  // overwritten by -3, the imaginary part would come out as 2 * -3 * 2 = -12.
  self *= self;
  expect_everywhere(self, -3, 4);
}

TEST(ComplexVolume, DivisionByZeroGivesNonFiniteVoxels) {
  const complexvolume a = filled(2, 1, 1, 1, 2);
  // Dividing by a zero point and by a zero volume has to behave alike. Infinity and NaN both count
  // as non-finite, so the test does not depend on which one appears.
  for (const complexvolume& q : {a / complexpoint(0, 0), a / filled(2, 1, 1, 0, 0)}) {
    for (float v : voxels(q.re())) EXPECT_FALSE(std::isfinite(v));
    for (float v : voxels(q.im())) EXPECT_FALSE(std::isfinite(v));
  }
}

TEST(ComplexVolume, AssigningAValueChangesTheRegionsOnly) {
  complexvolume c = filled(3, 1, 1, 7, 7);
  c.re().setROIlimits(1, 0, 0, 2, 0, 0);
  c.re().activateROI();
  c.im().setROIlimits(0, 0, 0, 1, 0, 0);
  c.im().activateROI();
  // Each part follows its own region: the real part takes 2.5 at x = 1 and 2, the imaginary part 0
  // at x = 0 and 1. The assignment returns the number, not the volume.
  EXPECT_FLOAT_EQ(c = 2.5f, 2.5f);
  EXPECT_EQ(voxels(c.re()), (std::vector<double>{7, 2.5, 2.5}));
  EXPECT_EQ(voxels(c.im()), (std::vector<double>{0, 0, 7}));
}

TEST(ComplexVolume, ExtractSliceTakesValuesOnly) {
  complexvolume c(volume_of<float>(3, 2, 4, [](int x, int y, int z) { return 100 * z + 10 * y + x; }),
                  volume_of<float>(3, 2, 4, [](int x, int y, int z) { return -(100 * z + 10 * y + x); }));
  // Gives the source a voxel size and an sform that the slice must not take over: it has to show a
  // size of 1 and code 0.
  c.re().setdims(2, 3, 4);
  c.re().set_sform(1, diag4(2, 3, 4));
  const complexvolume s = c.extract_slice(1);
  EXPECT_EQ(s.re().xsize(), 3);
  EXPECT_EQ(s.re().ysize(), 2);
  EXPECT_EQ(s.re().zsize(), 1);
  EXPECT_EQ(voxels(s.re()), (std::vector<double>{100, 101, 102, 110, 111, 112}));
  EXPECT_EQ(voxels(s.im()), (std::vector<double>{-100, -101, -102, -110, -111, -112}));
  EXPECT_FLOAT_EQ(s.re().xdim(), 1.0f);
  EXPECT_EQ(s.re().sform_code(), 0);
  // One position below and one above the valid 0 to 3. Both give a zero slice of the usual 3x2
  // size, without an exception.
  for (int z : {-1, 4}) {
    const complexvolume outside = c.extract_slice(z);
    EXPECT_EQ(voxels(outside.re()), std::vector<double>(6, 0.0));
    EXPECT_EQ(voxels(outside.im()), std::vector<double>(6, 0.0));
  }
}

TEST(ComplexVolume, OverwriteSlice) {
  complexvolume c(volume_of<float>(3, 2, 4, [](int x, int y, int z) { return 100 * z + 10 * y + x; }),
                  volume_of<float>(3, 2, 4, [](int x, int, int z) { return 7 * x - z; }));
  const complexvolume before = c;
  // Writing a slice back to where it came from must change nothing.
  c.overwrite_slice(c.extract_slice(2), 2);
  EXPECT_EQ(voxels(c.re()), voxels(before.re()));
  EXPECT_EQ(voxels(c.im()), voxels(before.im()));

  c.overwrite_slice(filled(3, 2, 1, -1, -2), 3);
  const complexvolume slice = c.extract_slice(3);
  EXPECT_EQ(voxels(slice.re()), std::vector<double>(6, -1.0));
  EXPECT_EQ(voxels(slice.im()), std::vector<double>(6, -2.0));

  // A slice outside the volume has no voxel to write, whatever the parts' rule.
  const complexvolume written = c;
  // Written through the extrapolation rule, slice 7 would be folded onto a real slice by
  // mirrorfill and raise under throwoutside, so the two rules show either mistake.
  for (auto rule : {VOLARIS::mirrorfill, VOLARIS::throwoutside}) {
    c.re().setextrapolationmethod(rule);
    c.im().setextrapolationmethod(rule);
    c.overwrite_slice(filled(3, 2, 1, 9, 9), 7);
    c.overwrite_slice(filled(3, 2, 1, 9, 9), -1);
    EXPECT_EQ(voxels(c.re()), voxels(written.re()));
    EXPECT_EQ(voxels(c.im()), voxels(written.im()));
  }
}

TEST(ComplexVolume, PropertiesAfterMultiplicationAndDivision) {
  const complexvolume b = filled(2, 2, 2, 3, 4);
  // The parts start with x voxel sizes 2 and 3, and the operand b has 1, so the size found
  // afterwards tells where it came from.
  const auto check = [&](auto apply, float real_xdim, float imag_xdim) {
    complexvolume a = filled(2, 2, 2, 1, 2);
    a.re().setxdim(2.0f);
    a.im().setxdim(3.0f);
    apply(a);
    EXPECT_FLOAT_EQ(a.re().xdim(), real_xdim);
    EXPECT_FLOAT_EQ(a.im().xdim(), imag_xdim);
  };
  // Multiplication leaves the imaginary part with the real part's size, 2; division below lets it
  // keep its own 3.
  check([&](complexvolume& a) { a *= b; }, 2.0f, 2.0f);
  check([&](complexvolume& a) { a *= complexpoint(3, 4); }, 2.0f, 2.0f);
  check([&](complexvolume& a) { a /= b; }, 2.0f, 3.0f);
  check([&](complexvolume& a) { a /= complexpoint(3, 4); }, 2.0f, 3.0f);
}

TEST(ComplexVolume, MismatchedImaginaryPartsChangeNothing) {
  // The real parts match and only the imaginary ones differ, so an operation that wrote the real
  // part before meeting the mismatch would leave a half-changed.
  complexvolume b = filled(4, 4, 4, 1, 1);
  b.im().reinitialize(2, 2, 2);
  b.im() = 1.0f;
  const struct {
    std::function<void(complexvolume&)> apply;
    int code;
    const char* message;
  } cases[] = {
      {[&](complexvolume& a) { a += b; }, 3, "Attempted to add images/ROIs of different sizes"},
      {[&](complexvolume& a) { a -= b; }, 3, "Attempted to subtract images/ROIs of different sizes"},
      {[&](complexvolume& a) { a *= b; }, 3, "Attempted to multiply images/ROIs of different sizes"},
      // The denominator's sum is the first operation to meet the mismatch.
      {[&](complexvolume& a) { a /= b; }, 3, "Attempted to add images/ROIs of different sizes"},
      {[&](complexvolume& a) { a.copydata(b); }, 2, "Attempted to copydata with non-matching sizes"},
  };
  for (const auto& c : cases) {
    // A fresh operand for each case, so that a change made by one cannot hide in the next.
    complexvolume a = filled(4, 4, 4, 5, 6);
    EXPECT_EQ(image_exception_line([&] { c.apply(a); }), image_exception_text(c.code, c.message));
    expect_everywhere(a, 5, 6);
  }
}

TEST(ComplexVolume, CopyDataAndProperties) {
  complexvolume a = filled(2, 2, 1, 0, 0);
  // 1x4x1 against 2x2x1: copydata needs the same number of voxels, here 4, not the same shape, and
  // the target keeps its own sizes.
  complexvolume b = filled(1, 4, 1, 3, 4);
  b.re().setdims(2, 2, 2);
  b.im().setextrapolationmethod(VOLARIS::mirrorfill);
  EXPECT_EQ(a.copydata(b), 0);
  expect_everywhere(a, 3, 4);
  EXPECT_EQ(a.re().xsize(), 2);
  // Properties are copied part by part: the real part brings the voxel size, the imaginary part
  // its extrapolation rule.
  EXPECT_EQ(a.copyproperties(b), 0);
  EXPECT_FLOAT_EQ(a.re().xdim(), 2.0f);
  EXPECT_EQ(a.im().getextrapolationmethod(), VOLARIS::mirrorfill);
  // Both parts must give up their storage, seen as a null begin pointer.
  a.destroy();
  EXPECT_EQ(a.re().fbegin(), nullptr);
  EXPECT_EQ(a.im().fbegin(), nullptr);
}

}  // namespace
