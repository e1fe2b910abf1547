// Template bodies of the statistics side of series, read once volume4D<T> is
// complete. A part of series/volaris4D.h; include that header.
#ifndef VQX_VOLUME_STATS_VOLARISSTATS4D_IMPL_H
#define VQX_VOLUME_STATS_VOLARISSTATS4D_IMPL_H

#include <algorithm>
#include <cstdint>

namespace VOLARIS {

namespace detail {

// The checkdim part of both series comparisons: repetition times first, then the
// voxel sizes of the first volumes (b's volume fetched first; an empty series
// raises image exception 5).
template <class S, class D>
bool same_series_dimensions(const volume4D<S>& a, const volume4D<D>& b) {
  if (!same_dimension(a.TR(), b.TR())) return false;
  const volume<D>& vb = b[0];
  const volume<S>& va = a[0];
  return same_dimension(va.xdim(), vb.xdim()) && same_dimension(va.ydim(), vb.ydim()) &&
         same_dimension(va.zdim(), vb.zdim());
}

}  // namespace detail

template <class S, class D>
bool samesize(const volume4D<S>& a, const volume4D<D>& b, bool checkdim) {
  bool same = static_cast<std::int64_t>(a.maxt()) - a.mint() == static_cast<std::int64_t>(b.maxt()) - b.mint();
  if (same && a.tsize() > 0 && b.tsize() > 0) same = samesize(a[0], b[0], false);
  if (!checkdim) return same;
  return same && detail::same_series_dimensions(a, b);
}

template <class S, class D>
bool sameabssize(const volume4D<S>& a, const volume4D<D>& b, bool checkdim) {
  bool same = a.tsize() == b.tsize();
  if (same && a.tsize() > 0) same = samesize(a[0], b[0], false);
  if (!checkdim) return same;
  return same && detail::same_series_dimensions(a, b);
}

template <class S, class D>
void copybasicproperties(const volume4D<S>& source, volume4D<D>& dest) {
  dest.trvalue = source.TR();
  dest.roilimitvec = source.ROIlimits();
  dest.enforcelimits(dest.roilimitvec);
  dest.roiactive = source.usingROI();
  if (source.usingROI() && sameabssize(source, dest, false)) {
    dest.limitvec = source.limits();
    dest.enforcelimits(dest.limitvec);
  } else {
    dest.setdefaultlimits();
  }
  dest.interpmode = source.getinterpolationmethod();
  dest.extrapmode = source.getextrapolationmethod();
  // A floating pad value that an integer type cannot hold saturates.
  dest.padvalue = NUMARIS::saturating_cast<D>(source.getpadvalue());

  // A destination with a shorter time range takes the remaining source volumes'
  // properties one after another in its last volume of the range.
  const std::int64_t u = dest.mint();
  for (std::int64_t t = source.mint(); t <= source.maxt(); ++t) {
    const std::int64_t d = std::min(u + (t - source.mint()), static_cast<std::int64_t>(dest.maxt()));
    volume<D>& dv = dest[static_cast<int>(d)];
    const volume<S>& sv = source[static_cast<int>(t)];
    copybasicproperties(sv, dv);
  }
}

template <class T>
void make_consistent_params(const volume4D<T>& vol, int t) {
  const extrapolation extrap = vol.getextrapolationmethod();
  const volume<T>& v = vol[t];
  v.setextrapolationmethod(extrap);
  v.setinterpolationmethod(vol.getinterpolationmethod());
  // Replaces the default kernel that a sinc mode may just have installed.
  v.definekernelinterpolation(vol[0]);
  v.setpadvalue(vol.getpadvalue());
  v.setROIlimits(vol.minx(), vol.miny(), vol.minz(), vol.maxx(), vol.maxy(), vol.maxz());
  if (v.usingROI() && !vol.usingROI()) v.deactivateROI();
  if (!v.usingROI() && vol.usingROI()) v.activateROI();
}

}  // namespace VOLARIS

#endif
