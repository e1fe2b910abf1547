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

// ---- Statistics of three-dimensional volumes ---------------------------------------
// Scans cover the volume's current limits, z outermost and x fastest; ties keep the
// first voxel in that order. A mask selects where its value exceeds 0.5 and is read
// at the data's coordinates through its own voxel access, so a mask that does not
// cover those coordinates reads its extrapolation rule instead of foreign memory;
// a box reaching outside the volume reads its outside voxels the same way.

// Minimum and maximum with their first positions.
template <class T>
minmaxstuff<T> calc_minmax(const volume<T>& vol);
// Over the selected voxels; an empty mask prints "ERROR:: Empty mask image" and
// gives 0 and 0 with every position -1. Image exception 4 for a mask of other extents.
template <class T>
minmaxstuff<T> calc_minmax(const volume<T>& vol, const volume<T>& mask);

// Counts of nbins equal bins over [min, max] into hist (cleared first; never
// shortened, lengthened only when too short to hold nbins). Values below the range
// go to the first bin, values at or above its end to the last, NaN to the first.
// Returns the number counted, -1 for equal ends or nbins below 1.
template <class T>
int find_histogram(const volume<T>& vol, NEWMAT::ColumnVector& hist, int nbins, T& min, T& max);
// The masked form; an empty mask prints the message and returns 0, hist untouched.
template <class T>
int find_histogram(const volume<T>& vol, NEWMAT::ColumnVector& hist, int nbins, T& min, T& max,
                   const volume<T>& mask);
// hist resized to nbins and cleared; 0 when counted, -1 for min > max or nbins
// below 1 (then hist is empty). With min == max every counted voxel is in bin 1.
template <class T>
int calc_histogram(const volume<T>& vol, int nbins, double min, double max, NEWMAT::ColumnVector& hist,
                   const volume<T>& mask, bool use_mask);
// The histogram of the volume's own settings (histbins, histmin, histmax).
template <class T>
NEWMAT::ColumnVector calc_histogram(const volume<T>& vol);

// {sum, sum of squares}; integer squares exact, float squares in single precision.
template <class T>
std::vector<double> calc_sums(const volume<T>& vol);
template <class T>
std::vector<double> calc_sums(const volume<T>& vol, const volume<T>& mask);
// Voxels above 0.5 within the mask's own limits.
template <class T>
long no_mask_voxels(const volume<T>& mask);

// The robust range leaving out about 2 % of the counted voxels at each end.
template <class T, class S, class M>
void find_thresholds(const S& vol, T& lower, T& upper, const M& mask, bool use_mask);
template <class T>
std::vector<T> calc_robustlimits(const volume<T>& vol);
template <class T>
std::vector<T> calc_robustlimits(const volume<T>& vol, const volume<T>& mask);

// Sorts values (NaN last) and picks the value at (int)(n * p) for each p; no values
// give one 0 per fraction.
template <class T>
std::vector<T> percentile_vec(std::vector<T>& values, const std::vector<float>& pvals);
template <class T>
std::vector<T> calc_percentiles(const volume<T>& vol);
template <class T>
std::vector<T> calc_percentiles(const volume<T>& vol, const volume<T>& mask, const std::vector<float>& pvals);

// The tenth percentile of the outer shell of width w of the whole volume; overlapping
// shells are collected twice; no shell gives 0.
template <class T>
T calc_bval(const volume<T>& vol, unsigned int w);
template <class T>
T calc_backgroundval(const volume<T>& vol);

// Centre of gravity in voxel indices, weights value - min().
template <class T>
NEWMAT::ColumnVector calc_cog(const volume<T>& vol);
// Principal axes in millimetre-scaled axes, columns by ascending eigenvalue.
template <class T>
NEWMAT::Matrix calc_principleaxes(const volume<T>& vol);
// Moves the smallest eigenvalue first (ties keep the earlier), then orders the last
// two, exchanging eigenvector columns alike.
void order_principal_axes(NEWMAT::DiagonalMatrix& evals, NEWMAT::Matrix& evecs);

// The sform (its code) when coded, else the qform, else the voxel-size diagonal (0),
// rounded through single precision.
template <class T>
short vox2mm_all(const volume<T>& vol, NEWMAT::Matrix& m, short& code);

// The whole volume's spline interpolator for its spline order and extrapolation rule.
template <class T>
KNOTTER::Knotter<T> calc_spline_coefs(const volume<T>& vol);

}  // namespace VOLARIS

#endif
