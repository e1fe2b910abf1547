/*
 * Computes voxel by voxel on volumes and series: square roots, conversion between complex parts
 * and magnitude with phase, copies into another voxel type, and placement in a larger grid. The
 * roots start from a full converted copy and then overwrite only the voxels within the limits, so
 * the rest keep their converted values. The pair functions do the same from a copy of their first
 * argument. Series are handled one volume at a time by the same helpers as single volumes.
 */
#include "functions/voxelwise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "functions/limitscan.h"
#include "functions/padfillguard.h"

namespace VOLARIS {

namespace {

// The root of a voxel in the result's type: integer voxels through double,
// floating voxels in their own precision.
template <class R, class T>
R root(T v) {
  // Float cannot hold every int above 2^24, so an int is rooted in double and rounded only once,
  // in the result.
  if constexpr (std::is_integral_v<T>)
    return static_cast<R>(std::sqrt(static_cast<double>(v)));
  else
    return static_cast<R>(std::sqrt(v));
}

// Both corners are inclusive. The voxels are read from vol and not from the converted result, so
// the root starts from unrounded values.
template <class R, class T>
void root_limits(const volume<T>& vol, volume<R>& result, const int lo[3], const int hi[3]) {
  for_each_voxel_in(lo, hi, vol.xsize(), vol.ysize(), vol.zsize(), [&](int x, int y, int z) {
    const T v = vol.value(x, y, z);
    // The comparison is false for NaN as well as for negatives, so both give 0.
    result.value(x, y, z) = (v > T(0)) ? root<R>(v) : R(0);
  });
}

template <class R, class T>
volume<R> root_volume(const volume<T>& vol) {
  volume<R> result;
  // This has to come first: it gives result its grid and properties, and fills the voxels that the
  // limits leave out.
  copyconvert(vol, result);
  const int lo[3] = {vol.minx(), vol.miny(), vol.minz()};
  const int hi[3] = {vol.maxx(), vol.maxy(), vol.maxz()};
  root_limits(vol, result, lo, hi);
  return result;
}

template <class R, class T>
volume4D<R> root_series(const volume4D<T>& vol) {
  // A negative first time index returns a default series, before any property is copied.
  if (vol.mint() < 0) return volume4D<R>();
  volume4D<R> result;
  copyconvert(vol, result);
  // The series' spatial limits apply to each volume within the time limits; volumes outside those
  // keep their converted values.
  const int lo[3] = {vol.minx(), vol.miny(), vol.minz()};
  const int hi[3] = {vol.maxx(), vol.maxy(), vol.maxz()};
  // The 64-bit counter can step past maxt even when that is the largest int.
  for (std::int64_t t = vol.mint(); t <= vol.maxt(); ++t) {
    const volume<T>& source = vol[static_cast<int>(t)];
    root_limits(source, result[static_cast<int>(t)], lo, hi);
  }
  return result;
}

// The second volume is read at the first one's indices whatever its size or
// limits: its own access answers for indices outside its grid.
template <class F>
volume<float> combine_pair(const volume<float>& first, const volume<float>& second, F f) {
  // Copying the first volume gives the result its properties and its values outside the limits.
  volume<float> result(first);
  for_each_limit_voxel(first, [&](int x, int y, int z) {
    // The first volume is read directly, as its limits drive the loop, while the second goes
    // through its extrapolating access.
    result.value(x, y, z) = f(first.value(x, y, z), second(x, y, z));
  });
  return result;
}

// An index shifted by an offset; beyond the int range it is outside every grid
// and saturates there.
int shifted(int index, int offset) {
  // Index 5 with offset 2 gives 3. Index 0 with the lowest int as offset gives 2^31, which would
  // overflow an int and is held at the largest int instead.
  const std::int64_t v = static_cast<std::int64_t>(index) - offset;
  return static_cast<int>(
      std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

template <class T>
volume<float> sqrt_float(const volume<T>& vol) {
  return root_volume<float>(vol);
}

template <class T>
volume<float> sqrt(const volume<T>& vol) {
  return sqrt_float(vol);
}

// Being an ordinary function, this is preferred to the template for double voxels and keeps the
// result in double.
volume<double> sqrt(const volume<double>& vol) {
  return root_volume<double>(vol);
}

template <class T>
volume4D<float> sqrt_float(const volume4D<T>& vol) {
  return root_series<float>(vol);
}

template <class T>
volume4D<float> sqrt(const volume4D<T>& vol) {
  return sqrt_float(vol);
}

volume4D<double> sqrt(const volume4D<double>& vol) {
  return root_series<double>(vol);
}

volume<float> abs(const volume<float>& real, const volume<float>& imaginary) {
  return combine_pair(real, imaginary, [](float a, float b) { return std::sqrt(b * b + a * a); });
}

volume<float> phase(const volume<float>& real, const volume<float>& imaginary) {
  // Both signs are used: (-1, 0) gives pi, where the quotient b / a alone would point to 0.
  return combine_pair(real, imaginary, [](float a, float b) { return std::atan2(b, a); });
}

volume<float> real(const volume<float>& magnitude, const volume<float>& phase) {
  return combine_pair(magnitude, phase, [](float m, float p) { return std::cos(p) * m; });
}

volume<float> imag(const volume<float>& magnitude, const volume<float>& phase) {
  return combine_pair(magnitude, phase, [](float m, float p) { return std::sin(p) * m; });
}

template <class S, class D>
void copyconvert(const volume<S>& source, volume<D>& dest) {
  // The two types may differ, so the addresses are compared as untyped pointers. Copying an object
  // to itself must stop here, before its storage is reinitialized.
  if (static_cast<const void*>(&source) == static_cast<const void*>(&dest)) return;
  // The grid must match the source before the transform below, which writes one voxel per source
  // voxel and does not check the destination's length.
  dest.reinitialize(source.xsize(), source.ysize(), source.zsize());
  copybasicproperties(source, dest);
  std::transform(source.fbegin(), source.fend(), dest.nsfbegin(),
                 [](S v) { return NUMARIS::saturating_cast<D>(v); });
}

template <class S, class D>
void copyconvert(const volume4D<S>& source, volume4D<D>& dest) {
  if (static_cast<const void*>(&source) == static_cast<const void*>(&dest)) return;
  const int n = source.tsize();
  // An empty source has no volume 0 to take a size from.
  if (n > 0)
    dest.reinitialize(source[0].xsize(), source[0].ysize(), source[0].zsize(), n);
  else
    dest.reinitialize(0, 0, 0, 0);
  // This also runs for an empty source, so series properties such as TR are kept.
  copybasicproperties(source, dest);
  for (int t = 0; t < n; ++t) copyconvert(source[t], dest[t]);
  // The voxels were written through the single volumes, so values cached for the whole series no
  // longer count as current.
  dest.set_cache_fresh(false);
}

template <class T>
void pad(const volume<T>& vol, volume<T>& padded, int offsetx, int offsety, int offsetz) {
  if (&vol == &padded) {
    // Shifting a volume within itself would read voxels it has already moved.
    const volume<T> copy(vol);
    // The copy has another address, so this call takes the main path and does not recurse again.
    pad(copy, padded, offsetx, offsety, offsetz);
    return;
  }
  // Copying the properties would replace padded's box with vol's, so it is saved and put back.
  // Whether a box is in force still follows vol.
  const std::vector<int> box = padded.ROIlimits();
  padded.copyproperties(vol);
  padded.setROIlimits(box);
  {
    // Reads outside vol give its pad value while the guard lives, even if vol's rule is to throw.
    // The properties were copied earlier, so padded receives vol's own rule and not the temporary
    // one.
    const padfill_guard<T> guard(vol);
    // Only voxels within padded's limits are written; others keep what they held.
    for_each_limit_voxel(padded, [&](int x, int y, int z) {
      padded.value(x, y, z) = vol(shifted(x, offsetx), shifted(y, offsety), shifted(z, offsetz));
    });
  }
  NEWMAT::Matrix shift = NEWMAT::IdentityMatrix(4);
  // Index p in padded is index p - offset in vol, so the transform must subtract the offset first:
  // with voxel size 2, origin 10 and offset 1, the new origin is 8. Converting before negating
  // avoids overflow for the lowest int.
  shift(1, 4) = -static_cast<double>(offsetx);
  shift(2, 4) = -static_cast<double>(offsety);
  shift(3, 4) = -static_cast<double>(offsetz);
  // Multiplying on the right applies the shift to indices before the transform. Transforms with
  // code 0 stay as copied.
  if (padded.sform_code() != 0) padded.set_sform(padded.sform_code(), padded.sform_mat() * shift);
  if (padded.qform_code() != 0) padded.set_qform(padded.qform_code(), padded.qform_mat() * shift);
}

// The template bodies exist only in this file, so other files can link just the types listed here.
// Double is missing from the roots because it has its own overloads.
template volume<float> sqrt_float(const volume<char>&);
template volume<float> sqrt_float(const volume<short>&);
template volume<float> sqrt_float(const volume<int>&);
template volume<float> sqrt_float(const volume<float>&);
template volume<float> sqrt(const volume<char>&);
template volume<float> sqrt(const volume<short>&);
template volume<float> sqrt(const volume<int>&);
template volume<float> sqrt(const volume<float>&);
template volume4D<float> sqrt_float(const volume4D<char>&);
template volume4D<float> sqrt_float(const volume4D<short>&);
template volume4D<float> sqrt_float(const volume4D<int>&);
template volume4D<float> sqrt_float(const volume4D<float>&);
template volume4D<float> sqrt(const volume4D<char>&);
template volume4D<float> sqrt(const volume4D<short>&);
template volume4D<float> sqrt(const volume4D<int>&);
template volume4D<float> sqrt(const volume4D<float>&);

// Conversions go to float from the types up to float, and double goes only to double, which covers
// what the root functions need.
template void copyconvert(const volume<char>&, volume<float>&);
template void copyconvert(const volume<short>&, volume<float>&);
template void copyconvert(const volume<int>&, volume<float>&);
template void copyconvert(const volume<float>&, volume<float>&);
template void copyconvert(const volume<double>&, volume<double>&);
template void copyconvert(const volume4D<char>&, volume4D<float>&);
template void copyconvert(const volume4D<short>&, volume4D<float>&);
template void copyconvert(const volume4D<int>&, volume4D<float>&);
template void copyconvert(const volume4D<float>&, volume4D<float>&);
template void copyconvert(const volume4D<double>&, volume4D<double>&);

template void pad(const volume<char>&, volume<char>&, int, int, int);
template void pad(const volume<short>&, volume<short>&, int, int, int);
template void pad(const volume<int>&, volume<int>&, int, int, int);
template void pad(const volume<float>&, volume<float>&, int, int, int);
template void pad(const volume<double>&, volume<double>&, int, int, int);

}  // namespace VOLARIS
