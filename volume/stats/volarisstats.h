// The statistics side of the volume library as far as it must be known before
// volume<T> is defined: the image exception, the index helpers, the size tests and
// property copies between volumes, and the declarations of the statistics that a
// volume caches. Their template bodies follow the class in volarisstats_impl.h.
//
// This header is a part of core/volaris.h, which includes it after the voxel
// access enumerations; include core/volaris.h rather than this file.
#ifndef VQX_VOLUME_STATS_VOLARISSTATS_H
#define VQX_VOLUME_STATS_VOLARISSTATS_H

#include <string>
#include <vector>

#include "core/newmatwrap.h"
#include "stats/knotter.h"

namespace VOLARIS {

template <class T>
class volume;

// Minimum and maximum voxel values with the position of each.
template <class T>
struct minmaxstuff {
  T min{};
  T max{};
  int minx{0};
  int miny{0};
  int minz{0};
  int mint{0};
  int maxx{0};
  int maxy{0};
  int maxz{0};
  int maxt{0};
};

// Writes "Image Exception : #<code> :: <message>" on the error stream and throws
// newmat's BaseException carrying the message.
[[noreturn]] void imthrow(const std::string& message, int code);

// Signed axis code of an axis name ("x" 1, "-x" or "x-" -1, ... "z-" -3), 0 for any
// other text; the comparison is exact and case-sensitive.
int dimarg(const std::string& val);

// Reflects x into the closed range between x1 and x2 (either order), repeating the
// edge index: with the range 0..4, -1 gives 0 and 5 gives 4.
int mirrorclamp(int x, int x1, int x2);

// The spline interpolator's edge rule for a volume's extrapolation rule; image
// exception 10 for the user rule and for values outside the enumeration.
KNOTTER::ExtrapolationType translate_extrapolation_type(extrapolation ep);

// Index of the first entry of pvals equal to p within a relative tolerance, or
// pval_index_end() when none is.
int get_pval_index(const std::vector<float>& pvals, float p);
inline int pval_index_end() { return -1; }

// Whether the extents of the two volumes' limits agree (and, with checkdim, their
// voxel sizes).
template <class S, class D>
bool samesize(const volume<S>& vol1, const volume<D>& vol2, bool checkdim = false);

// Copies geometry, transforms, region of interest and access settings, not voxels,
// cached statistics or user functions.
template <class S, class D>
void copybasicproperties(const volume<S>& source, volume<D>& dest);

// Writes row `row` of an axis-swap matrix for the signed axis code dimnum.
template <class T>
void setrow(NEWMAT::Matrix& mat, int row, int dimnum, const volume<T>& vol);

// The calculators that every volume binds to its cached properties are declared
// below this line, ahead of the class that binds them.

}  // namespace VOLARIS

#endif
