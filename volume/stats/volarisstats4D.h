// The statistics side of the volume library as far as a series must know it before
// volume4D<T> is defined: size tests and property copies between series, and the
// settings a series pushes into one of its volumes. Their template bodies follow
// the class in volarisstats4D_impl.h.
//
// This header is a part of series/volaris4D.h; include that header rather than
// this file.
#ifndef VQX_VOLUME_STATS_VOLARISSTATS4D_H
#define VQX_VOLUME_STATS_VOLARISSTATS4D_H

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

}  // namespace VOLARIS

#endif
