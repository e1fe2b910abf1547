// The B-spline interpolator of arrays of one to five dimensions (orders 0 to 7):
// construction turns the samples into B-spline coefficients by recursive filtering
// along each dimension; evaluation gives the interpolant and its partial
// derivatives at real-valued positions in index units. The interpolator knows
// nothing of volumes and reports failures with its own exception.
#ifndef VQX_VOLUME_STATS_KNOTTER_H
#define VQX_VOLUME_STATS_KNOTTER_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace KNOTTER {

// Edge rule of one dimension.
enum ExtrapolationType { ExtrapZero = 0, ExtrapConstant = 1, ExtrapMirror = 2, ExtrapPeriodic = 3 };

class KnotterException : public std::exception {
 public:
  explicit KnotterException(const std::string& message) : text("Knotter::" + message) {}
  const char* what() const noexcept override { return text.c_str(); }

 private:
  std::string text;
};

namespace detail {

// A double as T: nearest float, double unchanged, integers truncated toward zero
// and saturated to T's range (NaN gives 0), where a plain conversion is undefined.
template <class T>
T to_voxel(double v) {
  if constexpr (std::is_integral_v<T>) {
    if (std::isnan(v)) return T(0);
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
  } else {
    return static_cast<T>(v);
  }
}

// floor(v) as an int, saturated well inside the int range so that window indices
// formed from it cannot overflow; NaN gives the lower bound (callers test NaN first).
inline int saturating_floor(double v) {
  constexpr double limit = 1 << 29;
  if (!(v > -limit)) return -(1 << 29);
  if (v >= limit) return 1 << 29;
  return static_cast<int>(std::floor(v));
}

}  // namespace detail

template <class T>
class Knotter {
 public:
  // One line of values under filtering, held in double whatever T is.
  class SplineColumn {
   public:
    SplineColumn(unsigned int n, unsigned int stride) : n(n), stride(stride), values(n, 0.0) {}

    unsigned int size() const { return n; }
    double& operator[](unsigned int i) { return values[i]; }
    double operator[](unsigned int i) const { return values[i]; }

    void Gather(const T* pos) {
      for (unsigned int i = 0; i < n; ++i) values[i] = static_cast<double>(pos[static_cast<std::size_t>(i) * stride]);
    }
    // Integer coefficients are rounded by adding 0.5 and truncating toward zero
    // (-1.7 gives -1, 2.5 gives 3) and saturate at T's range instead of wrapping,
    // which would flip the sign of ringing near extreme values.
    void Scatter(T* pos) const {
      for (unsigned int i = 0; i < n; ++i) {
        const double v = std::is_integral_v<T> ? values[i] + 0.5 : values[i];
        pos[static_cast<std::size_t>(i) * stride] = detail::to_voxel<T>(v);
      }
    }

    unsigned int get_poles(unsigned int order, double* poles, unsigned int& gain) const {
      switch (order) {
        case 2:
          poles[0] = std::sqrt(8.0) - 3.0;
          gain = 8;
          return 1;
        case 3:
          poles[0] = std::sqrt(3.0) - 2.0;
          gain = 6;
          return 1;
        case 4:
          poles[0] = -0.3613412259002118;
          poles[1] = -0.013725429297341663;
          gain = 384;
          return 2;
        case 5:
          poles[0] = -0.43057534709997825;
          poles[1] = -0.04309628820326328;
          gain = 120;
          return 2;
        case 6:
          poles[0] = -0.48829458930304476;
          poles[1] = -0.08167927107623751;
          poles[2] = -0.0014141518083258177;
          gain = 46080;
          return 3;
        case 7:
          poles[0] = -0.5352804307964382;
          poles[1] = -0.12255461519232669;
          poles[2] = -0.009148694809608277;
          gain = 5040;
          return 3;
        default:
          throw KnotterException("SplineColumn::get_poles: invalid order of spline");
      }
    }

    void Deconv(unsigned int order, ExtrapolationType et, double prec) {
      double poles[3];
      unsigned int gain = 0;
      const unsigned int np = get_poles(order, poles, gain);
      if (n < 2) return;
      for (unsigned int p = 0; p < np; ++p) {
        const double z = poles[p];
        const unsigned int h = horizon(z, prec);
        // Causal initial value: the truncated sum over the line's extension.
        double zj = z;
        double sum = values[0];
        for (unsigned int j = 1; j < h; ++j, zj *= z)
          sum += zj * (et == ExtrapPeriodic ? values[n - j] : values[j]);
        values[0] = sum;
        const double lv = values[n - 1];
        for (unsigned int i = 1; i < n; ++i) values[i] = z * values[i - 1] + values[i];
        values[n - 1] = init_bwd_sweep(z, lv, et, prec);
        for (unsigned int k = n - 1; k-- > 0;) values[k] = z * (values[k + 1] - values[k]);
      }
      for (double& v : values) v *= gain;
    }

    double init_bwd_sweep(double z, double lv, ExtrapolationType et, double prec) const {
      if (et != ExtrapPeriodic) return (-z / (1.0 - z * z)) * (2.0 * values[n - 1] - lv);
      const unsigned int h = horizon(z, prec);
      double s = z * values[n - 1];
      double zk = z * z;
      for (unsigned int k = 0; k + 2 <= h; ++k, zk *= z) s += zk * values[k];
      return s / (std::pow(z, static_cast<double>(h) + 1.0) - 1.0);
    }

   private:
    // Terms of the truncated initial sums, the first one included, at most n.
    unsigned int horizon(double z, double prec) const {
      const double h = std::floor(std::log(prec) / std::log(std::fabs(z)) + 1.5);
      if (!(h < static_cast<double>(n))) return n;
      return h < 1.0 ? 1u : static_cast<unsigned int>(h);
    }

    unsigned int n;
    unsigned int stride;
    std::vector<double> values;
  };

  Knotter()
      : valid(false), owncoef(false), coef(nullptr), cptr(nullptr), order(0), ndim(0), prec(1e-8) {}
  // Orders 0 and 1 need no filtering: without copy the interpolator then reads the
  // caller's array, which must outlive it and keep its samples.
  Knotter(const T* data, const std::vector<unsigned int>& dim, const std::vector<ExtrapolationType>& et,
          unsigned int order = 3, bool copy = false, double prec = 1e-8)
      : Knotter() {
    common_construction(data, dim, order, prec, et, copy);
  }
  Knotter(const Knotter& src) : Knotter() { assign(src); }
  Knotter& operator=(const Knotter& src) {
    assign(src);
    return *this;
  }
  ~Knotter() {
    if (owncoef) delete[] coef;
  }

  // Takes over the source's state; an owned coefficient array is duplicated, a
  // borrowed one is shared. Everything that may fail is made before the target
  // changes, so a failed allocation leaves the target as it was.
  void assign(const Knotter& src) {
    if (&src == this) return;
    std::vector<unsigned int> newdim = src.dim;
    std::vector<ExtrapolationType> newet = src.et;
    T* copy = nullptr;
    if (src.owncoef) {
      std::size_t n = 1;
      for (unsigned int d = 0; d < src.ndim; ++d) n *= src.dim[d];
      copy = new T[n];
      std::copy(src.coef, src.coef + n, copy);
    }
    if (owncoef) delete[] coef;
    valid = src.valid;
    owncoef = src.owncoef;
    coef = copy;
    cptr = src.cptr;
    order = src.order;
    ndim = src.ndim;
    prec = src.prec;
    dim.swap(newdim);
    et.swap(newet);
  }

  // Checks, then builds. A refused construction leaves the object as it was.
  void common_construction(const T* data, const std::vector<unsigned int>& dim_in, unsigned int order_in,
                           double prec_in, const std::vector<ExtrapolationType>& et_in, bool copy) {
    if (dim_in.empty()) throw KnotterException("common_construction: data has zeros dimensions");
    if (dim_in.size() != et_in.size()) throw KnotterException("common_construction: dim and et must have the same size");
    for (unsigned int s : dim_in)
      if (s == 0) throw KnotterException("common_construction: data cannot have zeros size in any direction");
    if (order_in > 7) throw KnotterException("common_construction: spline order must be lesst than 7");
    if (data == nullptr) throw KnotterException("common_construction: zero data pointer");
    // The record addresses five dimensions at most.
    if (dim_in.size() > 5) throw KnotterException("common_construction: data has more than 5 dimensions");
    if (!(prec_in > 0.0 && prec_in < 1.0))
      throw KnotterException("common_construction: precision must lie between 0 and 1");

    std::vector<unsigned int> newdim(dim_in);
    newdim.resize(5, 1);
    // Built aside: the object only changes once the coefficients exist.
    Knotter built;
    built.order = order_in;
    built.prec = prec_in;
    built.et = et_in;
    built.dim.swap(newdim);
    built.ndim = static_cast<unsigned int>(dim_in.size());
    built.owncoef = built.calc_coef(data, copy);
    built.valid = true;
    swap(built);
  }

  ExtrapolationType Extrapolation(unsigned int d) const {
    if (d >= ndim) throw KnotterException("Extrapolation: Invalid dimension");
    return et[d];
  }
  unsigned int Order() const { return order; }
  unsigned int NDim() const { return ndim; }
  // The array that evaluation reads: the own coefficients or the caller's samples.
  const T* Coefficients() const { return owncoef ? coef : cptr; }

  // Offset of the first coefficient of the plane selected by the indices of the
  // third to fifth dimension, after the index rule.
  int indx2linear(int k, int l, int m) const { return static_cast<int>(plane_offset(k, l, m)); }

  // ---- Evaluation ------------------------------------------------------------------

  T operator()(double x, double y = 0.0, double z = 0.0) const {
    if (!valid) throw KnotterException("operator(): Cannot interpolate un-initialized object");
    if (ndim > 4 || (z != 0.0 && ndim < 3) || (y != 0.0 && ndim < 2))
      throw KnotterException("operator(): input has wrong dimensionality");
    const double coord[5] = {x, y, z, 0.0, 0.0};
    return detail::to_voxel<T>(value_at(coord));
  }

  T operator()(double x, double y, double z, unsigned int dd, T* dval) const {
    if (!valid) throw KnotterException("operator(): Cannot interpolate un-initialized object");
    if (ndim > 3 || (z != 0.0 && ndim < 3) || (y != 0.0 && ndim < 2))
      throw KnotterException("operator(): input has wrong dimensionality");
    if (dd >= ndim) throw KnotterException("operator(): derivative specified for invalid direction");
    const double coord[5] = {x, y, z, 0.0, 0.0};
    unsigned int deriv[5] = {0, 0, 0, 0, 0};
    deriv[dd] = 1;
    double d[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    const double v = value_and_derivatives_at(coord, deriv, d);
    *dval = detail::to_voxel<T>(d[0]);
    return detail::to_voxel<T>(v);
  }

  T ValAndDerivs(double x, double y, double z, std::vector<T>& deriv) const {
    if (!valid) throw KnotterException("ValAndDerivs: Cannot interpolate un-initialized object");
    if (ndim != 3 || deriv.size() != 3) throw KnotterException("ValAndDerivs: input has wrong dimensionality");
    const double coord[5] = {x, y, z, 0.0, 0.0};
    const unsigned int flags[5] = {1, 1, 1, 0, 0};
    double d[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    const double v = value_and_derivatives_at(coord, flags, d);
    for (int i = 0; i < 3; ++i) deriv[i] = detail::to_voxel<T>(d[i]);
    return detail::to_voxel<T>(v);
  }

  // The uniform B-spline of degree Order(), symmetric about 0, at x.
  double get_wgt(double x) const {
    const double a = std::fabs(x);
    switch (order) {
      case 0:
        return a < 0.5 ? 1.0 : 0.0;
      case 1:
        return a < 1.0 ? 1.0 - a : 0.0;
      case 2:
        if (a < 0.5) return 0.75 - a * a;
        if (a < 1.5) return (1.5 - a) * (1.5 - a) / 2.0;
        return 0.0;
      case 3:
        if (a < 1.0) return a * a * (a - 2.0) / 2.0 + 2.0 / 3.0;
        if (a < 2.0) return (2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0;
        return 0.0;
      case 4:
        if (a < 0.5) return (2.0 * a * a - 5.0) * a * a / 8.0 + 115.0 / 192.0;
        if (a < 1.5) return ((((5.0 - a) / 6.0 * a - 5.0 / 4.0) * a + 5.0 / 24.0) * a + 55.0 / 96.0);
        if (a < 2.5) return std::pow(2.5 - a, 4) / 24.0;
        return 0.0;
      case 5:
        if (a < 1.0) return ((3.0 - a) / 12.0 * a * a - 0.5) * a * a + 11.0 / 20.0;
        if (a < 2.0)
          return ((((a - 9.0) / 24.0 * a + 5.0 / 4.0) * a - 7.0 / 4.0) * a + 5.0 / 8.0) * a + 17.0 / 40.0;
        if (a < 3.0) return std::pow(3.0 - a, 5) / 120.0;
        return 0.0;
      case 6:
        if (a < 0.5) return ((21.0 - 4.0 * a * a) / 144.0 * a * a - 77.0 / 192.0) * a * a + 5887.0 / 11520.0;
        if (a < 1.5)
          return (((((a - 7.0) / 48.0 * a + 21.0 / 64.0) * a - 35.0 / 288.0) * a - 91.0 / 256.0) * a -
                  7.0 / 768.0) *
                     a +
                 7861.0 / 15360.0;
        if (a < 2.5)
          return (((((14.0 - a) / 120.0 * a - 21.0 / 32.0) * a + 133.0 / 72.0) * a - 329.0 / 128.0) * a +
                  1267.0 / 960.0) *
                     a +
                 1379.0 / 7680.0;
        if (a < 3.5) return std::pow(3.5 - a, 6) / 720.0;
        return 0.0;
      case 7:
        if (a < 1.0) return (((a - 4.0) / 144.0 * a * a + 1.0 / 9.0) * a * a - 1.0 / 3.0) * a * a + 151.0 / 315.0;
        if (a < 2.0)
          return ((((((12.0 - a) / 240.0 * a - 7.0 / 30.0) * a + 0.5) * a - 7.0 / 18.0) * a - 0.1) * a -
                  7.0 / 90.0) *
                     a +
                 103.0 / 210.0;
        if (a < 3.0)
          return ((((((a - 20.0) / 720.0 * a + 7.0 / 30.0) * a - 19.0 / 18.0) * a + 49.0 / 18.0) * a -
                   23.0 / 6.0) *
                      a +
                  217.0 / 90.0) *
                     a -
                 139.0 / 630.0;
        if (a < 4.0) return std::pow(4.0 - a, 7) / 5040.0;
        return 0.0;
      default:
        throw KnotterException("get_wgt: invalid order spline");
    }
  }

  // The derivative of get_wgt at x (orders 2 to 7).
  double get_dwgt(double x) const {
    const double a = std::fabs(x);
    const double s = x < 0.0 ? -1.0 : 1.0;
    switch (order) {
      case 2:
        if (a < 0.5) return -2.0 * a * s;
        if (a < 1.5) return (a - 1.5) * s;
        return 0.0;
      case 3:
        if (a < 1.0) return (1.5 * a * a - 2.0 * a) * s;
        if (a < 2.0) return -(2.0 - a) * (2.0 - a) / 2.0 * s;
        return 0.0;
      case 4:
        if (a < 0.5) return (a * a * a - 1.25 * a) * s;
        if (a < 1.5) return (5.0 / 24.0 - a * (2.5 - (2.5 - 2.0 / 3.0 * a) * a)) * s;
        if (a < 2.5) return std::pow(a - 2.5, 3) / 6.0 * s;
        return 0.0;
      case 5:
        if (a < 1.0) return a * ((1.0 - 5.0 / 12.0 * a) * a * a - 1.0) * s;
        if (a < 2.0) return (5.0 / 8.0 - a * (3.5 - a * (3.75 - a * (1.5 - 5.0 / 24.0 * a)))) * s;
        if (a < 3.0) return -std::pow(3.0 - a, 4) / 24.0 * s;
        return 0.0;
      case 6:
        if (a < 0.5) return a * ((7.0 / 12.0 - a * a / 6.0) * a * a - 77.0 / 96.0) * s;
        if (a < 1.5)
          return (a * ((a * a / 8.0 + 21.0 / 16.0) * a * a - 91.0 / 128.0) - (35.0 / 48.0 * a * a + 35.0 / 96.0) * a * a -
                  7.0 / 768.0) *
                 s;
        if (a < 2.5)
          return (1267.0 / 960.0 - a * ((a * a / 20.0 + 21.0 / 8.0) * a * a + 329.0 / 64.0) +
                  (7.0 / 12.0 * a * a + 133.0 / 24.0) * a * a) *
                 s;
        if (a < 3.5) return std::pow(a - 3.5, 5) / 120.0 * s;
        return 0.0;
      case 7:
        if (a < 1.0) return a * (((7.0 / 144.0 * a - 1.0 / 6.0) * a * a + 4.0 / 9.0) * a * a - 2.0 / 3.0) * s;
        if (a < 2.0)
          return (a * ((0.3 * a * a + 2.0) * a * a - 0.2) - ((7.0 / 240.0 * a * a + 7.0 / 6.0) * a * a + 7.0 / 6.0) * a * a -
                  7.0 / 90.0) *
                 s;
        if (a < 3.0)
          return (a * a - 4.0 * a + 2.0) * (7.0 * std::pow(a, 4) - 92.0 * a * a * a + 458.0 * a * a - 1024.0 * a + 868.0) /
                 720.0 * s;
        if (a < 4.0) return -std::pow(4.0 - a, 6) / 720.0 * s;
        return 0.0;
      default:
        throw KnotterException("get_dwgt: invalid order spline");
    }
  }

  // Derivative weights of every flagged dimension below N; returns the window length.
  unsigned int get_dwgts(const double* coord, const int* first, const unsigned int* deriv, double (*dwgts)[8]) const {
    const unsigned int n = order + 1;
    for (unsigned int d = 0; d < ndim; ++d) {
      if (deriv[d] == 0) continue;
      if (order == 1) {
        dwgts[d][0] = -1.0;
        dwgts[d][1] = 1.0;
      } else if (order == 0 || order > 7) {
        throw KnotterException("get_dwgts: invalid order spline");
      } else {
        for (unsigned int k = 0; k < n; ++k) dwgts[d][k] = get_dwgt(coord[d] - (first[d] + static_cast<int>(k)));
      }
    }
    return n;
  }

  // The index rule: i brought into [0, s - 1] by the dimension's edge rule. The
  // reflection is whole-sample symmetric (period 2(s - 1)) and, like the periodic
  // wrap, repeated as often as needed, so short dimensions and far positions stay
  // inside the array.
  static std::int64_t map_index(std::int64_t i, unsigned int size, ExtrapolationType rule) {
    const std::int64_t s = size;
    if (i >= 0 && i < s) return i;
    switch (rule) {
      case ExtrapConstant:
        return i < 0 ? 0 : s - 1;
      case ExtrapPeriodic: {
        std::int64_t r = i % s;
        return r < 0 ? r + s : r;
      }
      default: {
        if (s == 1) return 0;
        const std::int64_t period = 2 * (s - 1);
        std::int64_t r = i % period;
        if (r < 0) r += period;
        return r < s ? r : period - r;
      }
    }
  }

  double value_at(const double* coord) const {
    if (outside_zero_region(coord)) return 0.0;
    int first[5];
    double wgts[5][8];
    window(coord, first, wgts);
    const unsigned int n[5] = {count(0), count(1), count(2), count(3), count(4)};
    const T* c = Coefficients();
    const std::int64_t s0 = dim[0];
    double sum = 0.0;
    for (unsigned int i4 = 0; i4 < n[4]; ++i4)
      for (unsigned int i3 = 0; i3 < n[3]; ++i3)
        for (unsigned int i2 = 0; i2 < n[2]; ++i2) {
          const double w432 = wgts[4][i4] * wgts[3][i3] * wgts[2][i2];
          const std::int64_t plane = plane_offset(first[2] + static_cast<int>(i2), first[3] + static_cast<int>(i3),
                                                  first[4] + static_cast<int>(i4));
          for (unsigned int i1 = 0; i1 < n[1]; ++i1) {
            const double w4321 = w432 * wgts[1][i1];
            const std::int64_t row = plane + s0 * index_of(1, first[1] + static_cast<int>(i1));
            for (unsigned int i0 = 0; i0 < n[0]; ++i0)
              sum += static_cast<double>(c[row + index_of(0, first[0] + static_cast<int>(i0))]) * wgts[0][i0] * w4321;
          }
        }
    return sum;
  }

  // dval receives one derivative per flagged dimension below N, in ascending order.
  double value_and_derivatives_at(const double* coord, const unsigned int* deriv, double* dval) const {
    if (outside_zero_region(coord)) return 0.0;
    int first[5];
    double wgts[5][8];
    double dwgts[5][8];
    window(coord, first, wgts);
    get_dwgts(coord, first, deriv, dwgts);
    unsigned int dirs[5];
    unsigned int nd = 0;
    for (unsigned int d = 0; d < ndim; ++d)
      if (deriv[d] != 0) dirs[nd++] = d;
    for (unsigned int p = 0; p < nd; ++p) dval[p] = 0.0;

    // The weight of dimension d for the value (slot nd) or for derivative p.
    auto weight = [&](unsigned int slot, unsigned int d, unsigned int k) {
      return (slot < nd && dirs[slot] == d) ? dwgts[d][k] : wgts[d][k];
    };
    const unsigned int n[5] = {count(0), count(1), count(2), count(3), count(4)};
    const T* c = Coefficients();
    const std::int64_t s0 = dim[0];
    double value = 0.0;
    double p432[6];
    double p4321[6];
    for (unsigned int i4 = 0; i4 < n[4]; ++i4)
      for (unsigned int i3 = 0; i3 < n[3]; ++i3)
        for (unsigned int i2 = 0; i2 < n[2]; ++i2) {
          for (unsigned int q = 0; q <= nd; ++q) p432[q] = weight(q, 4, i4) * weight(q, 3, i3) * weight(q, 2, i2);
          const std::int64_t plane = plane_offset(first[2] + static_cast<int>(i2), first[3] + static_cast<int>(i3),
                                                  first[4] + static_cast<int>(i4));
          for (unsigned int i1 = 0; i1 < n[1]; ++i1) {
            for (unsigned int q = 0; q <= nd; ++q) p4321[q] = p432[q] * weight(q, 1, i1);
            const std::int64_t row = plane + s0 * index_of(1, first[1] + static_cast<int>(i1));
            for (unsigned int i0 = 0; i0 < n[0]; ++i0) {
              const double cv = static_cast<double>(c[row + index_of(0, first[0] + static_cast<int>(i0))]);
              value += cv * wgts[0][i0] * p4321[nd];
              for (unsigned int q = 0; q < nd; ++q) dval[q] += cv * weight(q, 0, i0) * p4321[q];
            }
          }
        }
    return value;
  }

 private:
  void swap(Knotter& other) noexcept {
    std::swap(valid, other.valid);
    std::swap(owncoef, other.owncoef);
    std::swap(coef, other.coef);
    std::swap(cptr, other.cptr);
    std::swap(order, other.order);
    std::swap(ndim, other.ndim);
    std::swap(prec, other.prec);
    dim.swap(other.dim);
    et.swap(other.et);
  }

  // Keeps data as the borrowed array (orders 0 and 1 without copy) or makes the
  // own coefficient array; true when it made one.
  bool calc_coef(const T* data, bool copy) {
    if (order < 2 && !copy) {
      cptr = data;
      return false;
    }
    std::size_t total = 1;
    for (unsigned int s : dim) total *= s;
    coef = new T[total];
    std::copy(data, data + total, coef);
    owncoef = true;  // released by the destructor should filtering fail
    if (order >= 2)
      for (unsigned int d = 0; d < 5; ++d)
        if (dim[d] > 1) deconv_along(d);
    return true;
  }

  void deconv_along(unsigned int d) {
    std::size_t stride = 1;
    for (unsigned int i = 0; i < d; ++i) stride *= dim[i];
    std::size_t outer = 1;
    for (unsigned int i = d + 1; i < 5; ++i) outer *= dim[i];
    const unsigned int n = dim[d];
    SplineColumn col(n, static_cast<unsigned int>(stride));
    const ExtrapolationType rule = et[d];
    for (std::size_t o = 0; o < outer; ++o)
      for (std::size_t i = 0; i < stride; ++i) {
        T* start = coef + o * stride * n + i;
        col.Gather(start);
        col.Deconv(order, rule, prec);
        col.Scatter(start);
      }
  }

  // Along an ExtrapZero dimension a coordinate outside [0, size - 1] reads 0; a NaN
  // coordinate of any dimension is outside everywhere.
  bool outside_zero_region(const double* coord) const {
    for (unsigned int d = 0; d < ndim; ++d) {
      if (std::isnan(coord[d])) return true;
      if (et[d] == ExtrapZero && (coord[d] < 0.0 || coord[d] > static_cast<double>(dim[d]) - 1.0)) return true;
    }
    return false;
  }

  unsigned int count(unsigned int d) const { return d < ndim ? order + 1 : 1; }

  // First window index and weights of every dimension; a dimension beyond N gets
  // the single index 0 with weight 1.
  void window(const double* coord, int* first, double (*wgts)[8]) const {
    for (unsigned int d = 0; d < 5; ++d) {
      if (d >= ndim) {
        first[d] = 0;
        wgts[d][0] = 1.0;
        continue;
      }
      const double x = coord[d];
      const int r = detail::saturating_floor(x + 0.5);
      const int o = static_cast<int>(order);
      if (order % 2 == 0)
        first[d] = r - o / 2;
      else
        first[d] = (x > r) ? r - (o - 1) / 2 : r - (o + 1) / 2;
      for (unsigned int k = 0; k <= order; ++k) wgts[d][k] = get_wgt(x - (first[d] + static_cast<int>(k)));
    }
  }

  std::int64_t index_of(unsigned int d, int i) const {
    if (d >= ndim) return 0;
    return map_index(i, dim[d], et[d]);
  }

  std::int64_t plane_offset(int k, int l, int m) const {
    if (ndim < 3) return 0;
    const std::int64_t kk = index_of(2, k);
    const std::int64_t ll = ndim >= 4 ? index_of(3, l) : 0;
    const std::int64_t mm = ndim == 5 ? index_of(4, m) : 0;
    return static_cast<std::int64_t>(dim[0]) * dim[1] * (kk + static_cast<std::int64_t>(dim[2]) * (ll + static_cast<std::int64_t>(dim[3]) * mm));
  }

  bool valid;                        // a construction has succeeded
  bool owncoef;                      // coef is this interpolator's own array
  T* coef;                           // own coefficient array
  const T* cptr;                     // the caller's samples, read for orders 0 and 1
  unsigned int order;                // 0 to 7
  unsigned int ndim;                 // number of dimensions given, 0 in the default state
  double prec;                       // accuracy of the filter's initial sums
  std::vector<unsigned int> dim;     // five sizes once built
  std::vector<ExtrapolationType> et;  // one edge rule per given dimension
};

}  // namespace KNOTTER

#endif
