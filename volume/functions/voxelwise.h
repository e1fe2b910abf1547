// Volumes made from volumes voxel by voxel: square roots, magnitude and phase and
// their inverse, conversion to another voxel type, and padding into a larger grid.
// Loops cover the limits in force (for a series also its time limits); voxels
// outside them keep the converted source values. The size tests and basic property
// copies between voxel types (samesize, sameabssize, copybasicproperties) come
// with the volume and the series.
#ifndef VQX_VOLUME_FUNCTIONS_VOXELWISE_H
#define VQX_VOLUME_FUNCTIONS_VOXELWISE_H

#include "core/volaris.h"
#include "series/volaris4D.h"

namespace VOLARIS {

// A float copy (copyconvert) whose voxels in the limits become their square root
// where they are above 0 and 0 elsewhere (NaN included). Integer voxels are rooted
// in double precision, float voxels in single. For char, short, int and float.
template <class T>
volume<float> sqrt_float(const volume<T>& vol);
template <class T>
volume<float> sqrt(const volume<T>& vol);
// The same rule with double voxels throughout.
volume<double> sqrt(const volume<double>& vol);

// The same over the time limits of a series; a series whose limits start before
// time 0 gives an empty series with default properties.
template <class T>
volume4D<float> sqrt_float(const volume4D<T>& vol);
template <class T>
volume4D<float> sqrt(const volume4D<T>& vol);
volume4D<double> sqrt(const volume4D<double>& vol);

// A copy of the first argument whose voxels in its limits combine with the second
// argument's voxels at the same indices: sqrt(b^2 + a^2), atan2(b, a), a cos(b),
// a sin(b), in single precision. The sizes are not compared: where the second is
// smaller, reads outside its grid give its extrapolation value (0 under zerofill).
volume<float> abs(const volume<float>& real, const volume<float>& imaginary);
volume<float> phase(const volume<float>& real, const volume<float>& imaginary);
volume<float> real(const volume<float>& magnitude, const volume<float>& phase);
volume<float> imag(const volume<float>& magnitude, const volume<float>& phase);

// dest becomes the source's size with its basic properties and every voxel
// converted to D (to a float type as the language converts; to an integer type
// truncated toward zero and saturated, NaN giving 0). Built for the pairs (char,
// float), (short, float), (int, float), (float, float) and (double, double).
template <class S, class D>
void copyconvert(const volume<S>& source, volume<D>& dest);
// The series form: one volume per source volume (all of them, not only the time
// limits), each converted as above, and the series' basic properties.
template <class S, class D>
void copyconvert(const volume4D<S>& source, volume4D<D>& dest);

// Places vol into padded at the offset: padded keeps its size, its voxels and its
// region-of-interest box, takes vol's other properties, and over its limits holds
// vol shifted by the offset (vol's extrapolation outside vol's grid, the pad value
// where vol would refuse to read there). Coded transforms are shifted so that
// both volumes keep their world positions.
template <class T>
void pad(const volume<T>& vol, volume<T>& padded, int offsetx, int offsety, int offsetz);

}  // namespace VOLARIS

#endif
