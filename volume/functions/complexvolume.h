// A complex three-dimensional image held as two float volumes of equal size, the
// real part and the imaginary part, each a full volume with its own properties.
// Image files and other callers reach the parts through re() and im(). Arithmetic
// runs through the float volume operators: the operands' limits must have equal
// extents (image exception 3), and division by zero gives infinities or NaN.
#ifndef VQX_VOLUME_FUNCTIONS_COMPLEXVOLUME_H
#define VQX_VOLUME_FUNCTIONS_COMPLEXVOLUME_H

#include "core/volaris.h"

namespace VOLARIS {

class complexref;

// One complex value; all arithmetic in single precision.
class complexpoint {
 public:
  complexpoint() = default;
  complexpoint(float re, float im) : real(re), imag(im) {}

  float re() const { return real; }
  float im() const { return imag; }

  // The real part v and the imaginary part 0.
  void operator=(float v);
  // Reads both voxels the reference points at.
  complexpoint& operator=(const complexref& ref);
  complexpoint& operator=(const complexpoint& other) = default;
  complexpoint& operator+=(const complexpoint& c);
  complexpoint& operator-=(const complexpoint& c);
  complexpoint& operator*=(const complexpoint& c);
  complexpoint& operator/=(const complexpoint& c);
  complexpoint operator+(const complexpoint& c) const;
  complexpoint operator-(const complexpoint& c) const;
  complexpoint operator*(const complexpoint& c) const;
  complexpoint operator/(const complexpoint& c) const;
  float abs() const;
  // atan2(imaginary, real).
  float phase() const;

 private:
  float real = 0.0f;
  float imag = 0.0f;
};

// The real and imaginary voxels of one position of a complex volume; owns
// nothing, and is good only while that volume keeps its voxels.
class complexref {
 public:
  complexref(float* re, float* im) : real(re), imag(im) {}
  float re() const { return *real; }
  float im() const { return *imag; }
  // Writes both voxels and hands back the point written.
  const complexpoint& operator=(const complexpoint& p);

 private:
  float* real;
  float* imag;
};

class complexvolume {
 public:
  complexvolume() = default;
  // Both parts x * y * z voxels of 0, with default properties.
  complexvolume(int x, int y, int z);
  // Copies of the two volumes; their limits must have equal extents (image
  // exception 2 "Attempted to create complex volume with non-matching sizes").
  complexvolume(const volume<float>& r, const volume<float>& i);
  // A copy of the volume, with an imaginary part of the same geometry, all 0.
  explicit complexvolume(const volume<float>& r);

  volume<float>& re() { return real; }
  const volume<float>& re() const { return real; }
  volume<float>& im() { return imag; }
  const volume<float>& im() const { return imag; }

  // Magnitude and phase voxel by voxel (abs and phase of the two parts).
  volume<float> abs() const;
  volume<float> phase() const;

  // The real part takes the value, the imaginary part 0, within each part's limits.
  float operator=(float val);
  // Both part pairs are compared before either part changes.
  complexvolume& operator+=(const complexvolume& source);
  complexvolume& operator-=(const complexvolume& source);
  // Both new parts are computed from the old ones before either is stored; the new
  // parts take the old real part's properties after *=, and keep their own after /=.
  complexvolume& operator*=(const complexvolume& source);
  complexvolume& operator/=(const complexvolume& source);
  complexvolume& operator+=(const complexpoint& c);
  complexvolume& operator-=(const complexpoint& c);
  complexvolume& operator*=(const complexpoint& c);
  complexvolume& operator/=(const complexpoint& c);
  complexvolume operator+(const complexvolume& source) const;
  complexvolume operator-(const complexvolume& source) const;
  complexvolume operator*(const complexvolume& source) const;
  complexvolume operator/(const complexvolume& source) const;
  complexvolume operator+(const complexpoint& c) const;
  complexvolume operator-(const complexpoint& c) const;
  complexvolume operator*(const complexpoint& c) const;
  complexvolume operator/(const complexpoint& c) const;

  // Each part takes the voxels of the source's part; both parts must hold as many
  // voxels as the source's (image exception 2, nothing copied). Returns 0.
  int copydata(const complexvolume& source);
  // Each part takes the properties of the source's part. Returns 0.
  int copyproperties(const complexvolume& source);
  // Releases the voxels of both parts.
  void destroy();

  // Slice z as a complex volume of depth 1 with default properties; a z outside
  // the volume reads each part's extrapolation.
  complexvolume extract_slice(int z) const;
  // Slice z takes slice 0 of the source (read through its extrapolation where it
  // is smaller); a z outside the volume changes nothing.
  void overwrite_slice(const complexvolume& source, int z);

 private:
  volume<float> real;
  volume<float> imag;
};

}  // namespace VOLARIS

#endif
