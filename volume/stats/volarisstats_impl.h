// Template bodies of the statistics side of the volume library, read once volume<T>
// is complete. A part of core/volaris.h; include that header.
#ifndef VQX_VOLUME_STATS_VOLARISSTATS_IMPL_H
#define VQX_VOLUME_STATS_VOLARISSTATS_IMPL_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <type_traits>

#include "io/vqxxform.h"

namespace VOLARIS {

namespace detail {

// Voxel sizes and repetition times agree when their difference, formed in single
// precision, is below 1e-6; NaN never agrees.
inline bool same_dimension(float a, float b) { return static_cast<double>(std::fabs(a - b)) < 1e-6; }

}  // namespace detail

template <class S, class D>
bool samesize(const volume<S>& vol1, const volume<D>& vol2, bool checkdim) {
  auto extent = [](int lo, int hi) { return static_cast<std::int64_t>(hi) - lo; };
  const bool sizes = extent(vol1.minx(), vol1.maxx()) == extent(vol2.minx(), vol2.maxx()) &&
                     extent(vol1.miny(), vol1.maxy()) == extent(vol2.miny(), vol2.maxy()) &&
                     extent(vol1.minz(), vol1.maxz()) == extent(vol2.minz(), vol2.maxz());
  if (!checkdim) return sizes;
  return sizes && detail::same_dimension(vol1.xdim(), vol2.xdim()) &&
         detail::same_dimension(vol1.ydim(), vol2.ydim()) && detail::same_dimension(vol1.zdim(), vol2.zdim());
}

template <class S, class D>
void copybasicproperties(const volume<S>& source, volume<D>& dest) {
  // A volume copied onto itself keeps every property as it is.
  if (static_cast<const void*>(&source) == static_cast<const void*>(&dest)) return;

  dest.dimx = source.dimx;
  dest.dimy = source.dimy;
  dest.dimz = source.dimz;

  dest.sformmat = source.sformmat;
  dest.qformmat = source.qformmat;
  dest.sformcode = source.sformcode;
  dest.qformcode = source.qformcode;

  dest.storedradiological = source.storedradiological;

  dest.intentcode = source.intentcode;
  dest.intentparam1 = source.intentparam1;
  dest.intentparam2 = source.intentparam2;
  dest.intentparam3 = source.intentparam3;

  dest.roibox = source.roibox;
  dest.enforcelimits(dest.roibox);
  dest.activeroi = source.activeroi;
  if (dest.activeroi) {
    dest.limitsbox = source.limitsbox;
    dest.enforcelimits(dest.limitsbox);
  } else {
    dest.setdefaultlimits();
  }
  dest.calc_no_voxels();

  dest.interpkernel = source.interpkernel;
  dest.interpmethod = source.interpmethod;
  dest.extrapmethod = source.extrapmethod;
  // A floating pad value that an integer type cannot hold saturates.
  dest.padvalue = NUMARIS::saturating_cast<D>(source.padvalue);
  dest.splineorder = source.splineorder;

  dest.extrapvalid = source.extrapvalid;

  dest.displaymaximum = source.displaymaximum;
  dest.displayminimum = source.displayminimum;

  const std::size_t n = strnlen(source.auxfile, sizeof(source.auxfile));
  std::memcpy(dest.auxfile, source.auxfile, n);
  std::memset(dest.auxfile + n, 0, sizeof(dest.auxfile) - n);
}

template <class T>
void setrow(NEWMAT::Matrix& mat, int row, int dimnum, const volume<T>& vol) {
  const double sign = (dimnum > 0) ? 1.0 : -1.0;
  const int axis = (dimnum < 0) ? -dimnum : dimnum;
  if (axis >= 1 && axis <= 3) {
    for (int col = 1; col <= 3; ++col) mat(row, col) = (col == axis) ? sign : 0.0;
  }
  if (dimnum > 0) return;
  // A reversed axis maps position p to its extent in millimetres minus p.
  auto last = [](int size) { return static_cast<float>(static_cast<std::int64_t>(size) - 1); };
  float extent = 0.0f;
  if (dimnum == -1) extent = last(vol.xsize()) * vol.xdim();
  if (dimnum == -2) extent = last(vol.ysize()) * vol.ydim();
  if (dimnum == -3) extent = last(vol.zsize()) * vol.zdim();
  mat(row, 4) = extent;
}

// ---- Statistics of three-dimensional volumes ---------------------------------------

namespace detail {

// Visits every voxel of the limits in scan order as f(x, y, z, value). Limits
// inside the volume are read straight from the buffer; a box reaching outside is
// read through the voxel access, its outside voxels following the extrapolation rule.
template <class T, class F>
void scan_limits(const volume<T>& vol, F&& f) {
  if (vol.limits_inside_volume()) {
    for (int z = vol.minz(); z <= vol.maxz(); ++z)
      for (int y = vol.miny(); y <= vol.maxy(); ++y) {
        const T* row = vol.basicptr(0, y, z);
        for (int x = vol.minx(); x <= vol.maxx(); ++x) f(x, y, z, row[x]);
      }
    return;
  }
  for (std::int64_t z = vol.minz(); z <= vol.maxz(); ++z)
    for (std::int64_t y = vol.miny(); y <= vol.maxy(); ++y)
      for (std::int64_t x = vol.minx(); x <= vol.maxx(); ++x) {
        const int xi = static_cast<int>(x), yi = static_cast<int>(y), zi = static_cast<int>(z);
        const T v = vol(xi, yi, zi);
        f(xi, yi, zi, v);
      }
}

template <class T>
bool selects(T maskvalue) {
  return static_cast<double>(maskvalue) > 0.5;
}

inline void empty_mask_message() { std::cerr << "ERROR:: Empty mask image" << std::endl; }

// b - a in T's own arithmetic (single precision for float, exact for the integer
// types), widened to double.
template <class T>
double difference(T b, T a) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<double>(static_cast<std::int64_t>(b) - static_cast<std::int64_t>(a));
  else
    return static_cast<double>(b - a);
}

// A double as T: single precision for float, unchanged for double, truncated toward
// zero and saturated for the integer types (NaN gives 0).
template <class T>
T to_voxel(double v) {
  return KNOTTER::detail::to_voxel<T>(v);
}

// base + T(offset) in T's arithmetic. For the integer types the offset is truncated
// toward zero and the sum formed in 64 bits before it saturates into T, which gives
// the same as converting first wherever the offset fits T, and a range end instead
// of a wrapped or undefined value where it does not.
template <class T>
T add_offset(T base, double offset) {
  if constexpr (std::is_integral_v<T>) {
    const double wide = std::trunc(offset);
    const std::int64_t o = std::isnan(wide) ? 0 : static_cast<std::int64_t>(std::max(-4e18, std::min(4e18, wide)));
    return to_voxel<T>(static_cast<double>(static_cast<std::int64_t>(base) + o));
  } else {
    return base + static_cast<T>(offset);
  }
}

// v * v formed exactly for the integer types and in T's precision otherwise.
template <class T>
double square(T v) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<double>(static_cast<std::int64_t>(v) * static_cast<std::int64_t>(v));
  else
    return static_cast<double>(v * v);
}

// The sum and the sum of squares of a stream of values, gathered in partial sums
// of a block of values at a time (at least 100000, or sqrt of the voxel count)
// so that small values are not lost against a large running total.
template <class T>
class BlockSums {
 public:
  explicit BlockSums(std::int64_t nvoxels)
      : block_(std::max<std::int64_t>(100000, static_cast<std::int64_t>(std::sqrt(static_cast<double>(nvoxels))))) {}

  void add(T v) {
    ++c_;
    s_ += static_cast<double>(v);
    ss_ += square(v);
    if (c_ > block_) {
      total_ += s_;
      totalsq_ += ss_;
      s_ = ss_ = 0.0;
      c_ = 0;
    }
  }

  std::vector<double> sums() const { return {s_ + total_, ss_ + totalsq_}; }

 private:
  std::int64_t block_;
  std::int64_t c_ = 0;
  double s_ = 0.0, ss_ = 0.0, total_ = 0.0, totalsq_ = 0.0;
};

// Sorts ascending with NaN last. NaN has no place in the order of <, so it is moved
// to the end first and the rest is sorted with a strict weak order.
template <class T>
void sort_nan_last(std::vector<T>& values) {
  auto end = values.end();
  if constexpr (std::is_floating_point_v<T>)
    end = std::partition(values.begin(), values.end(), [](T v) { return !std::isnan(v); });
  std::sort(values.begin(), end);
}

// The bin of a value, computed in double and clamped before the conversion, so
// values far outside the range and NaN (first bin) stay defined.
inline int bin_of(double v, double scale, double offset, int nbins) {
  const double k = v * scale + offset;
  if (!(k >= 0.0)) return 0;
  if (k >= static_cast<double>(nbins - 1)) return nbins - 1;
  return static_cast<int>(k);
}

// Adds the bin of every counted voxel of the volume's limits (every voxel, or those
// the mask selects when it is given) to hist; returns how many it counted.
template <class T>
long count_into(const volume<T>& vol, NEWMAT::ColumnVector& hist, int nbins, double scale, double offset,
                const volume<T>* mask) {
  long counted = 0;
  scan_limits(vol, [&](int x, int y, int z, T v) {
    if (mask != nullptr && !selects((*mask)(x, y, z))) return;
    hist(bin_of(static_cast<double>(v), scale, offset, nbins) + 1) += 1.0;
    ++counted;
  });
  return counted;
}

// The frame of every find_histogram: hist lengthened to nbins when shorter and
// cleared, the range tested, then count(scale, offset) adds the bins and returns
// how many voxels it counted.
template <class T, class C>
int find_histogram_impl(NEWMAT::ColumnVector& hist, int nbins, T min, T max, C&& count) {
  if (nbins >= 1 && hist.Nrows() < nbins) hist.ReSize(nbins);
  hist = 0.0;
  if (min == max || nbins < 1) return -1;
  const double width = difference(max, min);
  const double negmin = difference(T(0), min);
  const double scale = nbins / width;
  const double offset = nbins * negmin / width;
  const long counted = count(scale, offset);
  return static_cast<int>(std::min<long>(counted, std::numeric_limits<int>::max()));
}

// The frame of every seven-argument calc_histogram: hist sized to nbins and
// cleared, the range tested, then count(scale, offset) adds the bins.
template <class C>
int calc_histogram_impl(NEWMAT::ColumnVector& hist, int nbins, double min, double max, C&& count) {
  if (nbins < 1) {
    hist.ReSize(0);
    return -1;
  }
  if (hist.Nrows() != nbins) hist.ReSize(nbins);
  hist = 0.0;
  if (min > max) return -1;
  // Equal ends leave the range without width: everything falls in the first bin.
  const double scale = (min == max) ? 0.0 : nbins / (max - min);
  const double offset = (min == max) ? 0.0 : (-nbins * min) / (max - min);
  count(scale, offset);
  return 0;
}

}  // namespace detail

template <class T>
minmaxstuff<T> calc_minmax(const volume<T>& vol) {
  minmaxstuff<T> r;
  r.min = r.max = vol(vol.minx(), vol.miny(), vol.minz());
  r.minx = r.maxx = vol.minx();
  r.miny = r.maxy = vol.miny();
  r.minz = r.maxz = vol.minz();
  r.mint = r.maxt = 0;
  detail::scan_limits(vol, [&](int x, int y, int z, T v) {
    if (v < r.min) {
      r.min = v;
      r.minx = x;
      r.miny = y;
      r.minz = z;
    } else if (v > r.max) {
      r.max = v;
      r.maxx = x;
      r.maxy = y;
      r.maxz = z;
    }
  });
  return r;
}

template <class T>
minmaxstuff<T> calc_minmax(const volume<T>& vol, const volume<T>& mask) {
  if (!samesize(vol, mask, false)) imthrow("calc_minmax:: mask and volume must be the same size", 4);
  minmaxstuff<T> r;
  bool found = false;
  detail::scan_limits(vol, [&](int x, int y, int z, T v) {
    if (!detail::selects(mask(x, y, z))) return;
    if (!found || v < r.min) {
      r.min = v;
      r.minx = x;
      r.miny = y;
      r.minz = z;
    }
    if (!found || v > r.max) {
      r.max = v;
      r.maxx = x;
      r.maxy = y;
      r.maxz = z;
    }
    found = true;
  });
  r.mint = r.maxt = 0;
  if (!found) {
    detail::empty_mask_message();
    r.min = r.max = 0;
    r.minx = r.miny = r.minz = r.mint = r.maxx = r.maxy = r.maxz = r.maxt = -1;
  }
  return r;
}

template <class T>
int find_histogram(const volume<T>& vol, NEWMAT::ColumnVector& hist, int nbins, T& min, T& max) {
  return detail::find_histogram_impl(hist, nbins, min, max, [&](double scale, double offset) {
    return detail::count_into<T>(vol, hist, nbins, scale, offset, nullptr);
  });
}

template <class T>
int find_histogram(const volume<T>& vol, NEWMAT::ColumnVector& hist, int nbins, T& min, T& max,
                   const volume<T>& mask) {
  if (!samesize(vol, mask, false)) imthrow("find_histogram:: mask and volume must be the same size", 4);
  if (no_mask_voxels(mask) == 0) {
    detail::empty_mask_message();
    return 0;
  }
  return detail::find_histogram_impl(hist, nbins, min, max, [&](double scale, double offset) {
    return detail::count_into(vol, hist, nbins, scale, offset, &mask);
  });
}

template <class T>
int calc_histogram(const volume<T>& vol, int nbins, double min, double max, NEWMAT::ColumnVector& hist,
                   const volume<T>& mask, bool use_mask) {
  return detail::calc_histogram_impl(hist, nbins, min, max, [&](double scale, double offset) {
    detail::count_into(vol, hist, nbins, scale, offset, use_mask ? &mask : nullptr);
  });
}

template <class T>
NEWMAT::ColumnVector calc_histogram(const volume<T>& vol) {
  NEWMAT::ColumnVector hist;
  calc_histogram(vol, vol.histbins(), static_cast<double>(vol.histmin()), static_cast<double>(vol.histmax()), hist,
                 vol, false);
  return hist;
}

template <class T>
std::vector<double> calc_sums(const volume<T>& vol) {
  detail::BlockSums<T> sums(vol.nvoxels());
  detail::scan_limits(vol, [&](int, int, int, T v) { sums.add(v); });
  return sums.sums();
}

template <class T>
std::vector<double> calc_sums(const volume<T>& vol, const volume<T>& mask) {
  if (!samesize(vol, mask, false)) imthrow("calc_sums:: mask and volume must be the same size", 4);
  detail::BlockSums<T> sums(vol.nvoxels());
  bool any = false;
  detail::scan_limits(vol, [&](int x, int y, int z, T v) {
    if (!detail::selects(mask(x, y, z))) return;
    any = true;
    sums.add(v);
  });
  if (!any) {
    detail::empty_mask_message();
    return {0.0, 0.0};
  }
  return sums.sums();
}

template <class T>
long no_mask_voxels(const volume<T>& mask) {
  long n = 0;
  detail::scan_limits(mask, [&](int, int, int, T v) {
    if (detail::selects(v)) ++n;
  });
  return n;
}

namespace detail {

// find_thresholds reaches its data only through these two, over a volume with a
// volume mask or a series with a series or volume mask: the full range (the masked
// extremes, or the cached ones) and a 1000-bin histogram over a range.
template <class S, class M, class T>
void full_range(const S& vol, const M& mask, bool use_mask, T& min, T& max) {
  if (use_mask) {
    const minmaxstuff<T> r = calc_minmax(vol, mask);
    min = r.min;
    max = r.max;
  } else {
    min = vol.min();
    max = vol.max();
  }
}

template <class S, class M, class T>
int histogram_of(const S& vol, NEWMAT::ColumnVector& hist, T& min, T& max, const M& mask, bool use_mask) {
  return use_mask ? find_histogram(vol, hist, 1000, min, max, mask) : find_histogram(vol, hist, 1000, min, max);
}

}  // namespace detail

template <class T, class S, class M>
void find_thresholds(const S& vol, T& lower, T& upper, const M& mask, bool use_mask) {
  constexpr int bins = 1000;
  NEWMAT::ColumnVector hist(bins);
  T fullmin{}, fullmax{};
  detail::full_range(vol, mask, use_mask, fullmin, fullmax);
  T min = fullmin, max = fullmax;
  int low = 0, high = bins - 1;
  int b = 0, t = 0;
  T lo = 0, hi = 0;
  for (int pass = 1;; ++pass) {
    if (pass > 1) {
      if (!(detail::difference(max, min) / 10.0 > detail::difference(hi, lo))) break;
      const int b2 = std::max(b - 1, 0);
      const int t2 = std::min(t + 1, bins - 1);
      const double r = detail::difference(max, min);
      const T newmax = detail::to_voxel<T>(static_cast<double>(min) + ((t2 + 1) / 1000.0) * r);
      const T newmin = detail::to_voxel<T>(static_cast<double>(min) + (b2 / 1000.0) * r);
      min = newmin;
      max = newmax;
    }
    if (pass == 10 || min == max) {
      min = fullmin;
      max = fullmax;
    }
    int count = detail::histogram_of(vol, hist, min, max, mask, use_mask);
    if (count <= 0) {
      lo = min;
      hi = max;
      break;
    }
    if (pass == 10) {
      count -= NUMARIS::round(hist(1)) + NUMARIS::round(hist(bins));
      low = 1;
      high = bins - 2;
    }
    const int n = count / 50;
    if (n <= 0) {
      b = low - 1;
      t = high + 1;
    } else {
      int s = 0;
      for (b = low - 1; s < n && b < high;) s += NUMARIS::round(hist(++b + 1));
      s = 0;
      for (t = high + 1; s < n && t > low;) s += NUMARIS::round(hist(--t + 1));
    }
    const double w = detail::difference(max, min) / 1000.0;
    lo = detail::add_offset(min, b * w);
    hi = detail::add_offset(min, (t + 1) * w);
    if (pass == 10) break;
  }
  lower = lo;
  upper = hi;
}

namespace detail {

// The robust limits of a volume or a series, unmasked (the cached form) and under
// a mask (tested for emptiness first, so an empty mask of other extents is no error).
template <class T, class S>
std::vector<T> robustlimits_of(const S& vol) {
  std::vector<T> r(2, T(0));
  find_thresholds(vol, r[0], r[1], vol, false);
  return r;
}

template <class T, class S, class M>
std::vector<T> robustlimits_under(const S& vol, const M& mask) {
  std::vector<T> r(2, T(0));
  if (no_mask_voxels(mask) == 0) {
    empty_mask_message();
    return r;
  }
  find_thresholds(vol, r[0], r[1], mask, true);
  return r;
}

}  // namespace detail

template <class T>
std::vector<T> calc_robustlimits(const volume<T>& vol) {
  return detail::robustlimits_of<T>(vol);
}

template <class T>
std::vector<T> calc_robustlimits(const volume<T>& vol, const volume<T>& mask) {
  return detail::robustlimits_under<T>(vol, mask);
}

template <class T>
std::vector<T> percentile_vec(std::vector<T>& values, const std::vector<float>& pvals) {
  const std::size_t n = values.size();
  std::vector<T> r;
  r.reserve(pvals.size());
  if (n == 0) {
    r.assign(pvals.size(), T(0));
    return r;
  }
  detail::sort_nan_last(values);
  for (float p : pvals) {
    const float product = static_cast<float>(n) * p;
    std::size_t k = n - 1;
    if (product >= 0.0f && product < static_cast<float>(n)) k = std::min(static_cast<std::size_t>(product), n - 1);
    r.push_back(values[k]);
  }
  return r;
}

template <class T>
std::vector<T> calc_percentiles(const volume<T>& vol) {
  std::vector<T> values;
  values.reserve(static_cast<std::size_t>(std::max<std::int64_t>(vol.nvoxels(), 0)));
  detail::scan_limits(vol, [&](int, int, int, T v) { values.push_back(v); });
  return percentile_vec(values, vol.percentilepvalues());
}

template <class T>
std::vector<T> calc_percentiles(const volume<T>& vol, const volume<T>& mask, const std::vector<float>& pvals) {
  if (!samesize(vol, mask, false)) imthrow("mask and vol have different sizes in calc_percentiles", 3);
  std::vector<T> values;
  detail::scan_limits(vol, [&](int x, int y, int z, T v) {
    if (detail::selects(mask(x, y, z))) values.push_back(v);
  });
  return percentile_vec(values, pvals);
}

template <class T>
T calc_bval(const volume<T>& vol, unsigned int w) {
  const int xs = vol.xsize(), ys = vol.ysize(), zs = vol.zsize();
  if (xs <= 0 || ys <= 0 || zs <= 0) return T(0);
  auto width = [w](int size) { return static_cast<int>(std::min<unsigned int>(w, static_cast<unsigned int>(size - 1))); };
  const int ex = width(xs), ey = width(ys), ez = width(zs);
  // Grown as collected: where the shells of opposite faces overlap (a size of 3 with
  // width 2) their shared voxels are collected twice.
  std::vector<T> shell;
  for (int e = 0; e < ez; ++e)
    for (int x = ex; x < xs - ex; ++x)
      for (int y = ey; y < ys - ey; ++y) {
        shell.push_back(vol.value(x, y, e));
        shell.push_back(vol.value(x, y, zs - 1 - e));
      }
  for (int e = 0; e < ey; ++e)
    for (int x = ex; x < xs - ex; ++x)
      for (int z = 0; z < zs; ++z) {
        shell.push_back(vol.value(x, e, z));
        shell.push_back(vol.value(x, ys - 1 - e, z));
      }
  for (int e = 0; e < ex; ++e)
    for (int y = 0; y < ys; ++y)
      for (int z = 0; z < zs; ++z) {
        shell.push_back(vol.value(e, y, z));
        shell.push_back(vol.value(xs - 1 - e, y, z));
      }
  if (shell.empty()) return T(0);
  detail::sort_nan_last(shell);
  return shell[shell.size() / 10];
}

template <class T>
T calc_backgroundval(const volume<T>& vol) {
  return calc_bval(vol, 2);
}

namespace detail {

// value - minimum as a weight: in 64 bits for the integer types (no overflow for
// any int range), in T's precision otherwise.
template <class T>
double weight(T v, T minimum) {
  return difference(v, minimum);
}

inline std::int64_t moment_block(std::int64_t nvox) {
  return std::max<std::int64_t>(
      1000, static_cast<std::int64_t>(std::sqrt(static_cast<double>(static_cast<std::uint64_t>(std::max<std::int64_t>(nvox, 0))))));
}

}  // namespace detail

template <class T>
NEWMAT::ColumnVector calc_cog(const volume<T>& vol) {
  NEWMAT::ColumnVector cog(3);
  cog = 0.0;
  const T minimum = vol.min();
  const std::int64_t block = detail::moment_block(vol.nvoxels());
  double px = 0.0, py = 0.0, pz = 0.0, pw = 0.0, total = 0.0;
  std::int64_t c = 0;
  auto flush = [&] {
    cog(1) += px;
    cog(2) += py;
    cog(3) += pz;
    total += pw;
    px = py = pz = pw = 0.0;
    c = 0;
  };
  detail::scan_limits(vol, [&](int x, int y, int z, T v) {
    const double w = detail::weight(v, minimum);
    px += x * w;
    py += y * w;
    pz += z * w;
    pw += w;
    if (++c > block) flush();
  });
  flush();
  if (std::fabs(total) < 1e-5) {
    std::cerr << "WARNING::in calculating COG, total = 0.0" << std::endl;
    total = 1.0;
  }
  cog /= total;
  return cog;
}

template <class T>
NEWMAT::Matrix calc_principleaxes(const volume<T>& vol) {
  NEWMAT::SymmetricMatrix moments(3);
  moments = 0.0;
  NEWMAT::ColumnVector mean(3);
  mean = 0.0;
  const T minimum = vol.min();
  const std::int64_t block = detail::moment_block(vol.nvoxels());
  double p[10] = {};  // xx, xy, xz, yy, yz, zz, x, y, z, w
  double total = 0.0;
  std::int64_t c = 0;
  auto flush = [&] {
    moments(1, 1) += p[0];
    moments(2, 1) += p[1];
    moments(3, 1) += p[2];
    moments(2, 2) += p[3];
    moments(3, 2) += p[4];
    moments(3, 3) += p[5];
    mean(1) += p[6];
    mean(2) += p[7];
    mean(3) += p[8];
    total += p[9];
    std::fill(p, p + 10, 0.0);
    c = 0;
  };
  detail::scan_limits(vol, [&](int x, int y, int z, T v) {
    const double w = detail::weight(v, minimum);
    p[0] += static_cast<double>(x) * x * w;
    p[1] += static_cast<double>(x) * y * w;
    p[2] += static_cast<double>(x) * z * w;
    p[3] += static_cast<double>(y) * y * w;
    p[4] += static_cast<double>(y) * z * w;
    p[5] += static_cast<double>(z) * z * w;
    p[6] += x * w;
    p[7] += y * w;
    p[8] += z * w;
    p[9] += w;
    if (++c > block) flush();
  });
  flush();
  double f = 1.0;
  if (std::fabs(total) < 1e-5)
    std::cerr << "WARNING::in calculating Principle Axes, total = 0.0" << std::endl;
  else
    f = 1.0 / total;
  moments *= f;
  mean *= f;
  const double d[3] = {vol.xdim(), vol.ydim(), vol.zdim()};
  NEWMAT::SymmetricMatrix cov(3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= i; ++j)
      cov(i, j) = d[i - 1] * d[j - 1] * moments(i, j) - (d[i - 1] * mean(i)) * (d[j - 1] * mean(j));
  NEWMAT::DiagonalMatrix evals(3);
  NEWMAT::Matrix evecs(3, 3);
  NEWMAT::Jacobi(cov, evals, evecs);
  order_principal_axes(evals, evecs);
  return evecs;
}

template <class T>
short vox2mm_all(const volume<T>& vol, NEWMAT::Matrix& m, short& code) {
  mat44 chosen;
  code = VqxGetVox2mmMatrix2(&chosen, vol.sform_code(), vol.qform_code(), NUMARIS::newmat_to_mat44(vol.sform_mat()),
                             NUMARIS::newmat_to_mat44(vol.qform_mat()), vol.xdim(), vol.ydim(), vol.zdim());
  m = NUMARIS::mat44_to_newmat(chosen);
  return code;
}

template <class T>
KNOTTER::Knotter<T> calc_spline_coefs(const volume<T>& vol) {
  auto size = [](int s) { return static_cast<unsigned int>(std::max(s, 0)); };
  const std::vector<unsigned int> dim = {size(vol.xsize()), size(vol.ysize()), size(vol.zsize())};
  const KNOTTER::ExtrapolationType rule = translate_extrapolation_type(vol.getextrapolationmethod());
  const std::vector<KNOTTER::ExtrapolationType> et(3, rule);
  return KNOTTER::Knotter<T>(vol.fbegin(), dim, et, vol.getsplineorder(), false, 1e-8);
}

}  // namespace VOLARIS

#endif
