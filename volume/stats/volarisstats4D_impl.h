// Template bodies of the statistics side of series, read once volume4D<T> is
// complete. A part of series/volaris4D.h; include that header.
#ifndef VQX_VOLUME_STATS_VOLARISSTATS4D_IMPL_H
#define VQX_VOLUME_STATS_VOLARISSTATS4D_IMPL_H

#include <algorithm>
#include <cstdint>
#include <vector>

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
  // properties one after another in its last volume of the range. A source whose
  // limits reach beyond its list (deletions under a box) stops at its last volume.
  const std::int64_t u = dest.mint();
  const std::int64_t last = std::min<std::int64_t>(source.maxt(), source.tsize() - 1);
  for (std::int64_t t = source.mint(); t <= last; ++t) {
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

// ---- Statistics of series -------------------------------------------------------------

namespace detail {

// f(t) for every time point of the series' limits, in increasing t.
template <class T, class F>
void for_each_time(const volume4D<T>& vol, F&& f) {
  for (std::int64_t t = vol.mint(); t <= vol.maxt(); ++t) f(static_cast<int>(t));
}

// The mask volume of time point t: a series lends its last volume of its limits to
// every later time point; a volume serves them all.
template <class T>
const volume<T>& mask_volume_at(const volume4D<T>& mask, int t) {
  return mask[std::min(t, mask.maxt())];
}

template <class T>
const volume<T>& mask_volume_at(const volume<T>& mask, int) {
  return mask;
}

// The first volumes of a series and its mask must have limits of equal extents.
// The mask series' volume is fetched first, so either series without volumes
// raises image exception 5 before the extents are compared.
template <class T>
void check_series_mask(const volume4D<T>& vol, const volume4D<T>& mask, const char* message, int code) {
  const volume<T>& m = mask[0];
  if (!samesize(vol[0], m, false)) imthrow(message, code);
}

template <class T>
void check_series_mask(const volume4D<T>& vol, const volume<T>& mask, const char* message, int code) {
  if (!samesize(vol[0], mask, false)) imthrow(message, code);
}

// Adds the bins of every time point's voxels to hist; mask_at(t) gives the mask
// volume of time point t, or nullptr for every voxel.
template <class T, class MaskAt>
long count_series_into(const volume4D<T>& vol, NEWMAT::ColumnVector& hist, int nbins, double scale, double offset,
                       MaskAt&& mask_at) {
  long counted = 0;
  for_each_time(vol, [&](int t) {
    const volume<T>* mask = mask_at(t);
    counted += count_into<T>(vol[t], hist, nbins, scale, offset, mask);
  });
  return counted;
}

// The first corner of volume t0 as both extremes, with mint t0 and maxt the upper
// time limit; false when the time range is empty and this is the result.
template <class T>
bool series_minmax_start(const volume4D<T>& vol, minmaxstuff<T>& r) {
  const int t0 = vol.mint();
  if (t0 < 0 || t0 >= vol.tsize()) imthrow("Out of Bounds (time index)", 5);
  r.min = r.max = vol[t0](vol.minx(), vol.miny(), vol.minz());
  r.minx = r.maxx = vol.minx();
  r.miny = r.maxy = vol.miny();
  r.minz = r.maxz = vol.minz();
  r.mint = t0;
  r.maxt = vol.maxt();
  return vol.maxt() >= t0;
}

// The extremes of one time volume as the series search asks for them: its cached
// ones, or under a mask each one computed afresh per question, as a caller of the
// volume's masked members would, so an empty mask volume reports itself every time.
template <class T>
struct volume_extremes {
  const volume<T>& v;
  const volume<T>* mask;

  minmaxstuff<T> scan() const { return mask ? calc_minmax(v, *mask) : calc_minmax(v); }
  T min() const { return mask ? v.min(*mask) : v.min(); }
  T max() const { return mask ? v.max(*mask) : v.max(); }
  int mincoordx() const { return mask ? v.mincoordx(*mask) : v.mincoordx(); }
  int mincoordy() const { return mask ? v.mincoordy(*mask) : v.mincoordy(); }
  int mincoordz() const { return mask ? v.mincoordz(*mask) : v.mincoordz(); }
  int maxcoordx() const { return mask ? v.maxcoordx(*mask) : v.maxcoordx(); }
  int maxcoordy() const { return mask ? v.maxcoordy(*mask) : v.maxcoordy(); }
  int maxcoordz() const { return mask ? v.maxcoordz(*mask) : v.maxcoordz(); }
};

// Volume t0 is scanned afresh, then every time point's extremes replace the running
// ones only when strictly beyond them, so ties keep the earliest time point.
// mask_at(t) gives the mask volume of time point t, or nullptr.
template <class T, class MaskAt>
minmaxstuff<T> series_extremes(const volume4D<T>& vol, MaskAt&& mask_at) {
  minmaxstuff<T> r;
  if (!series_minmax_start(vol, r)) return r;
  const int t0 = vol.mint();
  r = volume_extremes<T>{vol[t0], mask_at(t0)}.scan();
  r.mint = r.maxt = t0;
  for_each_time(vol, [&](int t) {
    const volume_extremes<T> e{vol[t], mask_at(t)};
    if (e.min() < r.min) {
      r.min = e.min();
      r.minx = e.mincoordx();
      r.miny = e.mincoordy();
      r.minz = e.mincoordz();
      r.mint = t;
    }
    if (e.max() > r.max) {
      r.max = e.max();
      r.maxx = e.maxcoordx();
      r.maxy = e.maxcoordy();
      r.maxz = e.maxcoordz();
      r.maxt = t;
    }
  });
  return r;
}

template <class T, class M>
minmaxstuff<T> series_minmax(const volume4D<T>& vol, const M& mask) {
  check_series_mask(vol, mask, "Mask of different size used in calc_minmax", 3);
  return series_extremes(vol, [&](int t) { return &mask_volume_at(mask, t); });
}

template <class T, class M>
int find_series_histogram(const volume4D<T>& vol, NEWMAT::ColumnVector& hist, int nbins, T min, T max,
                          const M& mask) {
  check_series_mask(vol, mask, "find_histogram:: mask and volume must be the same size", 4);
  if (no_mask_voxels(mask) == 0) {
    empty_mask_message();
    return 0;
  }
  return find_histogram_impl(hist, nbins, min, max, [&](double scale, double offset) {
    return count_series_into(vol, hist, nbins, scale, offset, [&](int t) { return &mask_volume_at(mask, t); });
  });
}

template <class T, class M>
int calc_series_histogram(const volume4D<T>& vol, int nbins, double min, double max, NEWMAT::ColumnVector& hist,
                          const M& mask, bool use_mask) {
  check_series_mask(vol, mask, "calc_histogram:: mask and volume must be the same size", 4);
  return calc_histogram_impl(hist, nbins, min, max, [&](double scale, double offset) {
    count_series_into(vol, hist, nbins, scale, offset,
                      [&](int t) { return use_mask ? &mask_volume_at(mask, t) : nullptr; });
  });
}

template <class T, class M>
std::vector<T> series_percentiles(const volume4D<T>& vol, const M& mask, const std::vector<float>& pvals) {
  check_series_mask(vol, mask, "mask and vol have different sizes in calc_percentiles", 3);
  std::vector<T> values;
  for_each_time(vol, [&](int t) {
    const volume<T>& m = mask_volume_at(mask, t);
    scan_limits(vol[t], [&](int x, int y, int z, T v) {
      if (selects(m(x, y, z))) values.push_back(v);
    });
  });
  return percentile_vec(values, pvals);
}

template <class T, class M>
std::vector<double> series_sums(const volume4D<T>& vol, const M& mask) {
  check_series_mask(vol, mask, "calc_sums:: mask and volume must be the same size", 4);
  std::vector<double> r{0.0, 0.0};
  for_each_time(vol, [&](int t) {
    const volume<T>& m = mask_volume_at(mask, t);
    const std::vector<double> s = calc_sums(vol[t], m);
    r[0] += s[0];
    r[1] += s[1];
  });
  return r;
}

template <class T, class M>
std::int64_t masked_value_count(const volume4D<T>& vol, const M& mask) {
  std::int64_t n = 0;
  const volume<T>* last = nullptr;
  std::int64_t selected = 0;
  for_each_time(vol, [&](int t) {
    const volume<T>& m = mask_volume_at(mask, t);
    if (&m != last) {
      last = &m;
      selected = no_mask_voxels(m);
    }
    n += selected;
  });
  return n;
}

}  // namespace detail

template <class T>
minmaxstuff<T> calc_minmax(const volume4D<T>& vol) {
  return detail::series_extremes(vol, [](int) { return static_cast<const volume<T>*>(nullptr); });
}

template <class T>
minmaxstuff<T> calc_minmax(const volume4D<T>& vol, const volume4D<T>& mask) {
  return detail::series_minmax(vol, mask);
}

template <class T>
minmaxstuff<T> calc_minmax(const volume4D<T>& vol, const volume<T>& mask) {
  return detail::series_minmax(vol, mask);
}

template <class T>
int find_histogram(const volume4D<T>& vol, NEWMAT::ColumnVector& hist, int nbins, T& min, T& max) {
  return detail::find_histogram_impl(hist, nbins, min, max, [&](double scale, double offset) {
    return detail::count_series_into(vol, hist, nbins, scale, offset,
                                     [](int) { return static_cast<const volume<T>*>(nullptr); });
  });
}

template <class T>
int find_histogram(const volume4D<T>& vol, NEWMAT::ColumnVector& hist, int nbins, T& min, T& max,
                   const volume4D<T>& mask) {
  return detail::find_series_histogram(vol, hist, nbins, min, max, mask);
}

template <class T>
int find_histogram(const volume4D<T>& vol, NEWMAT::ColumnVector& hist, int nbins, T& min, T& max,
                   const volume<T>& mask) {
  return detail::find_series_histogram(vol, hist, nbins, min, max, mask);
}

template <class T>
int calc_histogram(const volume4D<T>& vol, int nbins, double min, double max, NEWMAT::ColumnVector& hist,
                   const volume4D<T>& mask, bool use_mask) {
  return detail::calc_series_histogram(vol, nbins, min, max, hist, mask, use_mask);
}

template <class T>
int calc_histogram(const volume4D<T>& vol, int nbins, double min, double max, NEWMAT::ColumnVector& hist,
                   const volume<T>& mask, bool use_mask) {
  return detail::calc_series_histogram(vol, nbins, min, max, hist, mask, use_mask);
}

template <class T>
NEWMAT::ColumnVector calc_histogram(const volume4D<T>& vol) {
  NEWMAT::ColumnVector hist;
  calc_histogram(vol, vol.histbins(), static_cast<double>(vol.histmin()), static_cast<double>(vol.histmax()), hist,
                 vol, false);
  return hist;
}

template <class T>
long no_mask_voxels(const volume4D<T>& mask) {
  long n = 0;
  detail::for_each_time(mask, [&](int t) { n += no_mask_voxels(mask[t]); });
  return n;
}

template <class T>
std::vector<T> calc_robustlimits(const volume4D<T>& vol) {
  return detail::robustlimits_of<T>(vol);
}

template <class T>
std::vector<T> calc_robustlimits(const volume4D<T>& vol, const volume4D<T>& mask) {
  return detail::robustlimits_under<T>(vol, mask);
}

template <class T>
std::vector<T> calc_robustlimits(const volume4D<T>& vol, const volume<T>& mask) {
  return detail::robustlimits_under<T>(vol, mask);
}

template <class T>
std::vector<T> calc_percentiles(const volume4D<T>& vol) {
  std::vector<T> values;
  const std::int64_t times = static_cast<std::int64_t>(vol.maxt()) - vol.mint() + 1;
  if (times > 0 && vol.mint() >= 0 && vol.maxt() < vol.tsize())
    values.reserve(static_cast<std::size_t>(times * std::max<std::int64_t>(vol[vol.mint()].nvoxels(), 0)));
  detail::for_each_time(vol, [&](int t) {
    detail::scan_limits(vol[t], [&](int, int, int, T v) { values.push_back(v); });
  });
  return percentile_vec(values, vol.percentilepvalues());
}

template <class T>
std::vector<T> calc_percentiles(const volume4D<T>& vol, const volume4D<T>& mask, const std::vector<float>& pvals) {
  return detail::series_percentiles(vol, mask, pvals);
}

template <class T>
std::vector<T> calc_percentiles(const volume4D<T>& vol, const volume<T>& mask, const std::vector<float>& pvals) {
  return detail::series_percentiles(vol, mask, pvals);
}

template <class T>
std::vector<double> calc_sums(const volume4D<T>& vol) {
  std::vector<double> r{0.0, 0.0};
  detail::for_each_time(vol, [&](int t) {
    const std::vector<double> s = calc_sums(vol[t]);
    r[0] += s[0];
    r[1] += s[1];
  });
  return r;
}

template <class T>
std::vector<double> calc_sums(const volume4D<T>& vol, const volume4D<T>& mask) {
  return detail::series_sums(vol, mask);
}

template <class T>
std::vector<double> calc_sums(const volume4D<T>& vol, const volume<T>& mask) {
  return detail::series_sums(vol, mask);
}

}  // namespace VOLARIS

#endif
