// The statistics side of the volume library as far as a series must know it before
// volume4D<T> is defined: size tests and property copies between series, the
// settings a series pushes into one of its volumes, and the statistics of a series
// that it caches or computes under a mask. Their template bodies follow the class
// in volarisstats4D_impl.h.
//
// This header is a part of series/volaris4D.h; include that header rather than
// this file.
#ifndef VQX_VOLUME_STATS_VOLARISSTATS4D_H
#define VQX_VOLUME_STATS_VOLARISSTATS4D_H

#include <cstdint>
#include <vector>

namespace VOLARIS {

template <class T>
class volume4D;

// Equal lengths of the two time limits (t1 - t0) and, when both series hold
// volumes, equal extents of the limits of their first volumes. With checkdim also
// the repetition times and the first volumes' voxel sizes within 1e-6 (image
// exception 5 when a series is empty).
template <class S, class D>
bool samesize(const volume4D<S>& a, const volume4D<D>& b, bool checkdim = false);

// As samesize, but the whole lists must hold the same number of volumes; the time
// limits play no part.
template <class S, class D>
bool sameabssize(const volume4D<S>& a, const volume4D<D>& b, bool checkdim = false);

// Repetition time, region of interest (its time part clamped to dest's list),
// limits, modes and pad value, then the basic properties of every source volume in
// its time limits onto dest's volumes from dest's t0 on (held at dest's t1). Voxels,
// the number of volumes, callbacks and caches are not copied. A time index outside
// either list raises image exception 5; what was copied before stays copied.
template <class S, class D>
void copybasicproperties(const volume4D<S>& source, volume4D<D>& dest);

// Gives volume t the series' modes, pad value, first volume's kernel, spatial
// limits as its box and region-of-interest state. A t outside the list raises
// image exception 5 before anything changes.
template <class T>
void make_consistent_params(const volume4D<T>& vol, int t);

// ---- Statistics of series ---------------------------------------------------------------
// Over the time points mint()..maxt() of the series' limits, each volume over its
// own limits (which the series keeps equal to its spatial limits), in scan order
// with time outermost. A series mask masks time point t with its volume
// min(t, mask.maxt()); a volume mask serves every time point, so each of its voxels
// counts once per time point. A mask selects where its value exceeds 0.5. Volumes
// are reached through operator[], so a time index outside a series, or a series or
// mask series without volumes, raises image exception 5 "Out of Bounds (time index)".

// The extremes with their x, y, z and t positions; ties keep the earliest time
// point. Unmasked, volume t0 is scanned afresh and the others' cached extremes
// compared; an empty time range gives the voxel at the first corner of volume t0
// with mint t0 and maxt the upper time limit.
template <class T>
minmaxstuff<T> calc_minmax(const volume4D<T>& vol);
// Every masked query runs afresh per time point, so an empty mask volume prints
// "ERROR:: Empty mask image" each time and its 0 at (-1, -1, -1) competes like any
// value. Image exception 3 "Mask of different size used in calc_minmax" when the
// first volumes' limits differ in extent.
template <class T>
minmaxstuff<T> calc_minmax(const volume4D<T>& vol, const volume4D<T>& mask);
template <class T>
minmaxstuff<T> calc_minmax(const volume4D<T>& vol, const volume<T>& mask);

// Histograms as the volume forms; find_histogram leaves the counts of earlier time
// points in hist when a later time index raises.
template <class T>
int find_histogram(const volume4D<T>& vol, NEWMAT::ColumnVector& hist, int nbins, T& min, T& max);
// An empty mask prints the message and returns 0 with hist untouched; image
// exception 4 for first volumes of other extents.
template <class T>
int find_histogram(const volume4D<T>& vol, NEWMAT::ColumnVector& hist, int nbins, T& min, T& max,
                   const volume4D<T>& mask);
template <class T>
int find_histogram(const volume4D<T>& vol, NEWMAT::ColumnVector& hist, int nbins, T& min, T& max,
                   const volume<T>& mask);
// The mask's volumes and extents are checked whether or not it is used.
template <class T>
int calc_histogram(const volume4D<T>& vol, int nbins, double min, double max, NEWMAT::ColumnVector& hist,
                   const volume4D<T>& mask, bool use_mask);
template <class T>
int calc_histogram(const volume4D<T>& vol, int nbins, double min, double max, NEWMAT::ColumnVector& hist,
                   const volume<T>& mask, bool use_mask);
// The histogram of the series' own settings (histbins, histmin, histmax).
template <class T>
NEWMAT::ColumnVector calc_histogram(const volume4D<T>& vol);

// Voxels above 0.5 over the mask's own time limits.
template <class T>
long no_mask_voxels(const volume4D<T>& mask);

template <class T>
std::vector<T> calc_robustlimits(const volume4D<T>& vol);
template <class T>
std::vector<T> calc_robustlimits(const volume4D<T>& vol, const volume4D<T>& mask);
template <class T>
std::vector<T> calc_robustlimits(const volume4D<T>& vol, const volume<T>& mask);

// For the series' own p-values; no values give one 0 per fraction.
template <class T>
std::vector<T> calc_percentiles(const volume4D<T>& vol);
// Image exception 3 "mask and vol have different sizes in calc_percentiles".
template <class T>
std::vector<T> calc_percentiles(const volume4D<T>& vol, const volume4D<T>& mask, const std::vector<float>& pvals);
template <class T>
std::vector<T> calc_percentiles(const volume4D<T>& vol, const volume<T>& mask, const std::vector<float>& pvals);

// {sum, sum of squares}, time point by time point through the volume forms: the
// masked forms test the extents (image exception 4) and print the empty-mask line
// again at every time point.
template <class T>
std::vector<double> calc_sums(const volume4D<T>& vol);
template <class T>
std::vector<double> calc_sums(const volume4D<T>& vol, const volume4D<T>& mask);
template <class T>
std::vector<double> calc_sums(const volume4D<T>& vol, const volume<T>& mask);

namespace detail {

// The number of values the masked sums of a series add: at every time point of the
// limits, the voxels the mask volume used there selects.
template <class T, class M>
std::int64_t masked_value_count(const volume4D<T>& vol, const M& mask);

}  // namespace detail

}  // namespace VOLARIS

#endif
