/*
 * Does complex arithmetic on single points and on whole images whose real and imaginary parts are
 * two separate float volumes. The compound operators hold the formulas; the plain ones copy the
 * left operand and run the compound one on that copy. A volume product or quotient needs both old
 * parts for each new part, so the results go to temporaries and are stored at the end. Volume
 * sums, volume differences and copydata test both part pairs first, so a mismatch cannot leave one
 * part changed and the other not.
 */
#include "functions/complexvolume.h"

#include <algorithm>
#include <cmath>

#include "functions/voxelwise.h"

namespace VOLARIS {

namespace {

// Voxels held, whatever the limits: what copydata compares.
std::ptrdiff_t voxel_count(const volume<float>& v) { return v.fend() - v.fbegin(); }

// Both part pairs must pass the volume operators' size test before either part
// changes.
void check_parts(const complexvolume& a, const complexvolume& b, const char* message) {
  if (!samesize(a.re(), b.re(), false) || !samesize(a.im(), b.im(), false)) imthrow(message, 3);
}

}  // namespace

// -- complexpoint

void complexpoint::operator=(float v) {
  real = v;
  imag = 0.0f;
}

complexpoint& complexpoint::operator=(const complexref& ref) {
  real = ref.re();
  imag = ref.im();
  return *this;
}

complexpoint& complexpoint::operator+=(const complexpoint& c) {
  real += c.real;
  imag += c.imag;
  return *this;
}

complexpoint& complexpoint::operator-=(const complexpoint& c) {
  real -= c.real;
  imag -= c.imag;
  return *this;
}

complexpoint& complexpoint::operator*=(const complexpoint& c) {
  // The old parts are kept because the second line still needs them once real is overwritten. (1 +
  // 2i) * (3 + 4i): real is 3 - 8 = -5, imag is 4 + 6 = 10.
  const float a = real, b = imag;
  real = a * c.real - b * c.imag;
  imag = a * c.imag + b * c.real;
  return *this;
}

complexpoint& complexpoint::operator/=(const complexpoint& c) {
  const float a = real, b = imag;
  // Multiplying by the conjugate of c leaves a real divisor, |c|^2. (-5 + 10i) / (3 + 4i): d is
  // 25, real (-15 + 40) / 25 = 1, imag (30 + 20) / 25 = 2.
  const float d = c.real * c.real + c.imag * c.imag;
  real = (a * c.real + b * c.imag) / d;
  imag = (b * c.real - a * c.imag) / d;
  return *this;
}

complexpoint complexpoint::operator+(const complexpoint& c) const {
  complexpoint r(*this);
  return r += c;
}

complexpoint complexpoint::operator-(const complexpoint& c) const {
  complexpoint r(*this);
  return r -= c;
}

complexpoint complexpoint::operator*(const complexpoint& c) const {
  complexpoint r(*this);
  return r *= c;
}

complexpoint complexpoint::operator/(const complexpoint& c) const {
  complexpoint r(*this);
  return r /= c;
}

float complexpoint::abs() const { return std::sqrt(real * real + imag * imag); }

// Lies in -pi to pi: -1 + 0i gives pi, and 0 + 0i gives 0.
float complexpoint::phase() const { return std::atan2(imag, real); }

// -- complexref

const complexpoint& complexref::operator=(const complexpoint& p) {
  *real = p.re();
  *imag = p.im();
  return p;
}

// -- complexvolume

complexvolume::complexvolume(int x, int y, int z) {
  volume<float> zeros(x, y, z);
  zeros = 0.0f;
  real = zeros;
  imag = zeros;
}

complexvolume::complexvolume(const volume<float>& r, const volume<float>& i) : real(r), imag(i) {
  if (!samesize(real, imag, false)) imthrow("Attempted to create complex volume with non-matching sizes", 2);
}

// Copying r into the imaginary part is what gives it the same size and properties; the copied
// voxels are then overwritten.
complexvolume::complexvolume(const volume<float>& r) : real(r), imag(r) {
  // Every voxel, whatever the region of interest.
  std::fill(imag.nsfbegin(), imag.nsfend(), 0.0f);
}

// The namespace is spelt out because a bare abs would find this member, which takes no arguments.
volume<float> complexvolume::abs() const { return VOLARIS::abs(real, imag); }

volume<float> complexvolume::phase() const { return VOLARIS::phase(real, imag); }

// Hands back the number, not the volume, so in a = b = 2.0f both volumes are assigned from the
// float.
float complexvolume::operator=(float val) {
  real = val;
  imag = 0.0f;
  return val;
}

complexvolume& complexvolume::operator+=(const complexvolume& source) {
  // Without this, a mismatch in the imaginary parts alone would throw after the real part had
  // already been summed.
  check_parts(*this, source, "Attempted to add images/ROIs of different sizes");
  real += source.real;
  imag += source.imag;
  return *this;
}

complexvolume& complexvolume::operator-=(const complexvolume& source) {
  check_parts(*this, source, "Attempted to subtract images/ROIs of different sizes");
  real -= source.real;
  imag -= source.imag;
  return *this;
}

complexvolume& complexvolume::operator*=(const complexvolume& source) {
  // Neither part may be stored before both lines have run; this also lets a volume be multiplied
  // by itself.
  volume<float> newreal = real * source.real - imag * source.imag;
  volume<float> newimag = real * source.imag + imag * source.real;
  real = newreal;
  imag = newimag;
  return *this;
}

complexvolume& complexvolume::operator/=(const complexvolume& source) {
  const volume<float>& rs = source.real;
  const volume<float>& is = source.imag;
  // The denominator first, so that a size mismatch reports as it does.
  const volume<float> denominator = rs * rs + is * is;
  // Operand order matters: each quotient starts from its own old part and so keeps that part's
  // properties, while both products above start from real.
  volume<float> newreal = (real * rs + imag * is) / denominator;
  volume<float> newimag = (imag * rs - real * is) / denominator;
  real = newreal;
  imag = newimag;
  return *this;
}

complexvolume& complexvolume::operator+=(const complexpoint& c) {
  real += c.re();
  imag += c.im();
  return *this;
}

complexvolume& complexvolume::operator-=(const complexpoint& c) {
  real -= c.re();
  imag -= c.im();
  return *this;
}

complexvolume& complexvolume::operator*=(const complexpoint& c) {
  volume<float> newreal = real * c.re() - imag * c.im();
  volume<float> newimag = real * c.im() + imag * c.re();
  real = newreal;
  imag = newimag;
  return *this;
}

complexvolume& complexvolume::operator/=(const complexpoint& c) {
  // One divisor serves all voxels. A voxel 1 + 2i over 3 + 4i: real (3 + 8) / 25 = 0.44, imag (6 -
  // 4) / 25 = 0.08.
  const float d = c.im() * c.im() + c.re() * c.re();
  volume<float> newreal = (real * c.re() + imag * c.im()) / d;
  volume<float> newimag = (imag * c.re() - real * c.im()) / d;
  real = newreal;
  imag = newimag;
  return *this;
}

// A throw from += only loses the copy; neither operand changes.
complexvolume complexvolume::operator+(const complexvolume& source) const {
  complexvolume r(*this);
  return r += source;
}

complexvolume complexvolume::operator-(const complexvolume& source) const {
  complexvolume r(*this);
  return r -= source;
}

complexvolume complexvolume::operator*(const complexvolume& source) const {
  complexvolume r(*this);
  return r *= source;
}

complexvolume complexvolume::operator/(const complexvolume& source) const {
  complexvolume r(*this);
  return r /= source;
}

complexvolume complexvolume::operator+(const complexpoint& c) const {
  complexvolume r(*this);
  return r += c;
}

complexvolume complexvolume::operator-(const complexpoint& c) const {
  complexvolume r(*this);
  return r -= c;
}

complexvolume complexvolume::operator*(const complexpoint& c) const {
  complexvolume r(*this);
  return r *= c;
}

complexvolume complexvolume::operator/(const complexpoint& c) const {
  complexvolume r(*this);
  return r /= c;
}

int complexvolume::copydata(const complexvolume& source) {
  // Only the numbers of voxels are compared: parts of 2x3x4 and 4x3x2, 24 voxels each, pass this
  // test.
  if (voxel_count(real) != voxel_count(source.real) || voxel_count(imag) != voxel_count(source.imag))
    imthrow("Attempted to copydata with non-matching sizes", 2);
  real.copydata(source.real);
  imag.copydata(source.imag);
  return 0;
}

int complexvolume::copyproperties(const complexvolume& source) {
  real.copyproperties(source.real);
  imag.copyproperties(source.imag);
  return 0;
}

void complexvolume::destroy() {
  real.destroy();
  imag.destroy();
}

complexvolume complexvolume::extract_slice(int z) const {
  const int nx = real.xsize();
  const int ny = real.ysize();
  volume<float> r(nx, ny, 1);
  volume<float> i(nx, ny, 1);
  for (int x = 0; x < nx; ++x)
    for (int y = 0; y < ny; ++y) {
      r.value(x, y, 0) = real(x, y, z);
      i.value(x, y, 0) = imag(x, y, z);
    }
  return complexvolume(r, i);
}

void complexvolume::overwrite_slice(const complexvolume& source, int z) {
  const int nx = real.xsize();
  const int ny = real.ysize();
  for (int x = 0; x < nx; ++x)
    for (int y = 0; y < ny; ++y) {
      // Positions outside a part have no voxel to write.
      if (real.in_bounds(x, y, z)) real.value(x, y, z) = source.real(x, y, 0);
      // Tested apart from the real part, as the two can be given different sizes through re() and
      // im().
      if (imag.in_bounds(x, y, z)) imag.value(x, y, z) = source.imag(x, y, 0);
    }
}

}  // namespace VOLARIS
