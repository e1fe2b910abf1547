// The templated three-dimensional volume of the volume library, for the voxel
// types char (signed 8-bit), short, int, float and double: a voxel buffer (owned or
// borrowed) with sizes and voxel dimensions, voxel-to-world transforms, a region of
// interest, rules for reads outside the volume, and properties computed on first
// use and cached until the volume changes. Every failure is an image exception
// (imthrow).
#ifndef VQX_VOLUME_CORE_VOLARIS_H
#define VQX_VOLUME_CORE_VOLARIS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/lazy.h"
#include "core/newmatwrap.h"
#include "stats/kernel.h"
#include "stats/knotter.h"
#include "stats/numaris.h"

// The wrap-around of 8-bit voxels and the conversions to them assume signed char.
static_assert(std::numeric_limits<char>::is_signed, "the volume library needs a signed char");

namespace VOLARIS {

// Rule for reads outside the volume. Stored as an int: any other value is kept and
// refused only when a read needs the rule.
enum extrapolation : int {
  zerofill = 0,
  padfill = 1,
  edgeslice = 2,
  mirrorfill = 3,
  periodicfill = 4,
  assertinside = 5,
  throwoutside = 6,
  userextrapolation = 7
};

// Interpolation mode between voxels.
enum interpolation : int {
  nearestvoxel = 0,
  trilinearinterp = 1,
  sincinterp = 2,
  kernelinterp = 3,
  userinterpolation = 4,
  splineinterp = 5
};

}  // namespace VOLARIS

#include "stats/volarisstats.h"

namespace VOLARIS {

template <class T>
class volume : public LAZY::lazymanager {
 public:
  using extrapolator = T (*)(const volume<T>& vol, int x, int y, int z);
  using interpolator = float (*)(const volume<T>& vol, float x, float y, float z);

  // ---- Construction, copying and the voxel buffer -------------------------------

  volume();
  volume(int xsize, int ysize, int zsize);
  volume(int xsize, int ysize, int zsize, T* d, bool d_owner);
  volume(const volume<T>& source);
  ~volume();
  volume<T>& operator=(const volume<T>& source);

  // Sizes of 0 or below give a volume without voxels (the sizes are kept as
  // given); a voxel count above INT_MAX or an allocation failure leaves an empty
  // volume and raises image exception 99. A d equal to the current buffer keeps it.
  int initialize(int xsize, int ysize, int zsize, T* d, bool d_owner);
  int reinitialize(int xsize, int ysize, int zsize, T* d, bool d_owner);
  int reinitialize(int xsize, int ysize, int zsize);
  int reinitialize(const volume<T>& source);
  // Copies all voxels in storage order; only the voxel counts must agree.
  int copydata(const volume<T>& source);
  // Copies everything but voxels, sizes and buffer. The cached values come along
  // but are not trusted: the target's voxels may differ from the source's.
  int copyproperties(const volume<T>& source);
  void destroy();

  int xsize() const { return sizex; }
  int ysize() const { return sizey; }
  int zsize() const { return sizez; }
  float xdim() const { return dimx; }
  float ydim() const { return dimy; }
  float zdim() const { return dimz; }
  // Voxel sizes are stored as absolute values; the cached principal axes depend on
  // them, so a change makes the cache stale.
  void setxdim(float x);
  void setydim(float y);
  void setzdim(float z);
  void setdims(float x, float y, float z);

  // Unchecked pointers into the buffer. Writing through them leaves the cache
  // fresh; a caller who does so calls set_cache_fresh(false) itself (nsfbegin does).
  const T* basicptr(int x, int y, int z) const { return data + index(x, y, z); }
  T* basicptr(int x, int y, int z) { return data + index(x, y, z); }
  const T* fbegin() const { return data; }
  const T* fend() const { return data + totalvoxels; }
  T* nsfbegin() {
    set_cache_fresh(false);
    return data;
  }
  T* nsfend() { return data + totalvoxels; }

  // ---- Region of interest and bounds --------------------------------------------

  void setROIlimits(int x0, int y0, int z0, int x1, int y1, int z1) const;
  // Any length but six is ignored.
  void setROIlimits(const std::vector<int>& box) const;
  void activateROI() const;
  void deactivateROI() const;
  void setdefaultlimits() const;
  void enforcelimits(std::vector<int>& box) const;
  void calc_no_voxels() const;
  void setupsizeproperties() const { calc_no_voxels(); }

  const std::vector<int>& ROIlimits() const { return roibox; }
  int ROIlimits(int n) const { return roibox[n]; }
  const std::vector<int>& limits() const { return limitsbox; }
  int limits(int n) const { return limitsbox[n]; }
  int minx() const { return limitsbox[0]; }
  int miny() const { return limitsbox[1]; }
  int minz() const { return limitsbox[2]; }
  int maxx() const { return limitsbox[3]; }
  int maxy() const { return limitsbox[4]; }
  int maxz() const { return limitsbox[5]; }
  bool usingROI() const { return activeroi; }
  std::int64_t nvoxels() const { return limitsvoxels; }
  // Boxes are never clamped to the volume. Loops that address the buffer directly
  // over the limits test this once and otherwise read through operator() and skip
  // writes outside.
  bool limits_inside_volume() const;

  bool in_bounds(int x, int y, int z) const {
    return x >= 0 && y >= 0 && z >= 0 && x < sizex && y < sizey && z < sizez;
  }
  // The position's 2x2x2 trilinear neighbourhood lies in the volume; NaN is outside.
  bool in_bounds(float x, float y, float z) const {
    return cell_inside(x, sizex) && cell_inside(y, sizey) && cell_inside(z, sizez);
  }
  bool valid(int x, int y, int z) const;
  bool valid(float x, float y, float z) const;

  // The voxels of the limits as a volume of their own; coded transforms are
  // shifted to the box's origin.
  volume<T> ROI() const;
  // Copies the voxels of the source's limits into this volume's limits.
  int copyROIonly(const volume<T>& source);

  // ---- Voxel access and extrapolation -------------------------------------------

  const T& operator()(int x, int y, int z) const {
    if (in_bounds(x, y, z)) return data[index(x, y, z)];
    return extrapolate(x, y, z);
  }
  // Outside the volume the result is a copy of the extrapolated value, so a write
  // there is discarded and never lands on a stored voxel.
  T& operator()(int x, int y, int z) {
    set_cache_fresh(false);
    if (in_bounds(x, y, z)) return data[index(x, y, z)];
    extrapval = extrapolate(x, y, z);
    return extrapval;
  }
  const T& value(int x, int y, int z) const { return data[index(x, y, z)]; }
  T& value(int x, int y, int z) {
    set_cache_fresh(false);
    return data[index(x, y, z)];
  }
  // The stored voxel inside the volume, otherwise the current rule's answer. A
  // reference to extrapval is good only until the next read outside.
  const T& extrapolate(int x, int y, int z) const;

  void setextrapolationmethod(extrapolation rule) const { extrapmethod = rule; }
  extrapolation getextrapolationmethod() const { return extrapmethod; }
  void setpadvalue(T padval) const { padvalue = padval; }
  T getpadvalue() const { return padvalue; }
  void defineuserextrapolation(extrapolator fn) const { userextrap = fn; }
  void setextrapolationvalidity(bool xv, bool yv, bool zv) const { extrapvalid = {xv, yv, zv}; }
  std::vector<bool> getextrapolationvalidity() const { return extrapvalid; }

  // Unchecked reads of the 2x2x2 block (and the 2x2 block of slice z) whose lowest
  // corner is (x, y, z).
  void getneighbours(int x, int y, int z, T& v000, T& v001, T& v010, T& v011, T& v100, T& v101,
                     T& v110, T& v111) const;
  void getneighbours(int x, int y, int z, T& v00, T& v01, T& v10, T& v11) const;
  // The trilinear block around the position touches the volume.
  bool in_extraslice_bounds(float x, float y, float z) const {
    return cell_touches(x, sizex) && cell_touches(y, sizey) && cell_touches(z, sizez);
  }

  // ---- Header fields --------------------------------------------------------------

  NEWMAT::Matrix sform_mat() const { return sformmat; }
  NEWMAT::Matrix qform_mat() const { return qformmat; }
  int sform_code() const { return sformcode; }
  int qform_code() const { return qformcode; }
  void set_sform(int code, const NEWMAT::Matrix& mat) const;
  void set_qform(int code, const NEWMAT::Matrix& mat) const;
  int intent_code() const { return intentcode; }
  float intent_param(int n) const;
  void set_intent(int code, float p1, float p2, float p3) const;
  std::string getAuxFile() const;
  void setAuxFile(const std::string& name);
  // diag(xdim, ydim, zdim, 1).
  NEWMAT::Matrix sampling_mat() const;
  // Whether the image file stored the voxels in radiological order.
  void set_storedradiological(bool radiological) const { storedradiological = radiological; }
  bool is_storedradiological() const { return storedradiological; }

  // ---- Display range ----------------------------------------------------------------

  float getDisplayMaximum() const { return displaymaximum; }
  float getDisplayMinimum() const { return displayminimum; }
  void setDisplayMaximum(float maximum) const { displaymaximum = maximum; }
  void setDisplayMinimum(float minimum) const { displayminimum = minimum; }
  void setDisplayMaximumMinimum(float maximum, float minimum) const {
    displaymaximum = maximum;
    displayminimum = minimum;
  }

  // ==== Cached and masked statistics =================================================
  // The cached forms compute their property on first use after a change; the masked
  // forms (a mask selects where its value exceeds 0.5) compute afresh on every call.

  T min() const { return minmax.value().min; }
  T max() const { return minmax.value().max; }
  int mincoordx() const { return minmax.value().minx; }
  int mincoordy() const { return minmax.value().miny; }
  int mincoordz() const { return minmax.value().minz; }
  int maxcoordx() const { return minmax.value().maxx; }
  int maxcoordy() const { return minmax.value().maxy; }
  int maxcoordz() const { return minmax.value().maxz; }
  T robustmin() const { return robustlimits.value()[0]; }
  T robustmax() const { return robustlimits.value()[1]; }
  double sum() const { return sums.value()[0]; }
  double sumsquares() const { return sums.value()[1]; }
  // Over nvoxels(): no voxel gives NaN, a single voxel a variance that is not finite.
  double mean() const;
  double variance() const;
  double stddev() const { return std::sqrt(variance()); }
  // p in [0, 1] (image exception 4 otherwise, NaN included). A p not yet listed is
  // appended to the list and every percentile is computed again for it.
  T percentile(float p) const;
  std::vector<float> percentilepvalues() const { return percentilepvals; }
  NEWMAT::ColumnVector histogram(int nbins, T minval, T maxval) const;
  NEWMAT::ColumnVector histogram(int nbins) const { return histogram(nbins, robustmin(), robustmax()); }
  int histbins() const { return nhistbins; }
  T histmin() const { return histminval; }
  T histmax() const { return histmaxval; }
  // Voxel coordinates; "scaled_mm" multiplies each by its axis' voxel size.
  NEWMAT::ColumnVector cog(const std::string& conversion) const;
  NEWMAT::Matrix principleaxes_mat() const { return principleaxes.value(); }
  // Column n (1 to 3); other n raise newmat's exception.
  NEWMAT::ColumnVector principleaxis(int n) const { return principleaxes.value().Column(n); }
  T backgroundvalue() const { return backgroundval.value(); }

  T min(const volume<T>& mask) const { return calc_minmax(*this, mask).min; }
  T max(const volume<T>& mask) const { return calc_minmax(*this, mask).max; }
  int mincoordx(const volume<T>& mask) const { return calc_minmax(*this, mask).minx; }
  int mincoordy(const volume<T>& mask) const { return calc_minmax(*this, mask).miny; }
  int mincoordz(const volume<T>& mask) const { return calc_minmax(*this, mask).minz; }
  int maxcoordx(const volume<T>& mask) const { return calc_minmax(*this, mask).maxx; }
  int maxcoordy(const volume<T>& mask) const { return calc_minmax(*this, mask).maxy; }
  int maxcoordz(const volume<T>& mask) const { return calc_minmax(*this, mask).maxz; }
  T robustmin(const volume<T>& mask) const { return calc_robustlimits(*this, mask)[0]; }
  T robustmax(const volume<T>& mask) const { return calc_robustlimits(*this, mask)[1]; }
  double sum(const volume<T>& mask) const { return calc_sums(*this, mask)[0]; }
  double sumsquares(const volume<T>& mask) const { return calc_sums(*this, mask)[1]; }
  double mean(const volume<T>& mask) const;
  double variance(const volume<T>& mask) const;
  double stddev(const volume<T>& mask) const { return std::sqrt(variance(mask)); }
  T percentile(float p, const volume<T>& mask) const;
  NEWMAT::ColumnVector histogram(int nbins, T minval, T maxval, const volume<T>& mask) const;
  // The range comes from the unmasked, cached robust limits.
  NEWMAT::ColumnVector histogram(int nbins, const volume<T>& mask) const {
    return histogram(nbins, robustmin(), robustmax(), mask);
  }

  // ==== Spline interpolation ==========================================================
  // Positions in voxel units; a position is inside when 0 <= coordinate <= size - 1
  // on every axis (NaN is outside). Outside, the extrapolation rule decides whether
  // the spline is evaluated. Derivatives are per voxel.

  float splineinterpolate(float x, float y, float z) const;
  // dir 0, 1 or 2 for x, y or z.
  float spline_interp1partial(float x, float y, float z, int dir, float* deriv) const;
  float spline_interp3partial(float x, float y, float z, float* dfdx, float* dfdy, float* dfdz) const;
  // Orders 0 to 7; above 7 raises image exception 10 and keeps the order.
  void setsplineorder(unsigned int order) const;
  unsigned int getsplineorder() const { return splineorder; }

 private:
  // The cached interpolator, rebuilt first when its order or edge rule no longer
  // matches the volume's settings.
  const KNOTTER::Knotter<T>& spline_interpolator() const;
  // Under an outside position: true when the spline is to be evaluated, otherwise
  // the value to return (after zeroing nd derivative outputs where the rule says so).
  bool spline_evaluates_outside(float x, float y, float z, bool value_only, float* const* derivs, int nd,
                                float& result) const;
  // ==== End of statistics and spline interpolation ====================================

 private:
  template <class S, class D>
  friend void copybasicproperties(const volume<S>& source, volume<D>& dest);

  std::ptrdiff_t index(int x, int y, int z) const {
    return (static_cast<std::ptrdiff_t>(z) * sizey + y) * sizex + x;
  }
  static bool cell_inside(float c, int size);
  static bool cell_touches(float c, int size);

  // Defaults of every setting; the last step of every initialisation.
  void setdefaultproperties();
  // No voxels, sizes 0, default properties: the state after a refused allocation.
  void become_empty();
  // copyproperties with the cached values carried as fresh as they are in the
  // source: only for copies whose voxels equal the source's.
  void copyproperties_with_cache(const volume<T>& source);
  // The range the mirror and periodic rules fold into along one axis: the limits,
  // cut to the volume where a box reaches outside it.
  static void fold_range(int lo, int hi, int size, int& flo, int& fhi);

  T* data = nullptr;
  bool dataowner = false;
  int totalvoxels = 0;
  int slicevoxels = 0;
  int sizez = 0;
  int sizey = 0;
  int sizex = 0;
  float dimx = 1.0f;
  float dimy = 1.0f;
  float dimz = 1.0f;
  mutable NEWMAT::Matrix sformmat;
  mutable NEWMAT::Matrix qformmat;
  mutable int sformcode = 0;
  mutable int qformcode = 0;
  mutable int intentcode = 0;
  mutable float intentparam1 = 0.0f;
  mutable float intentparam2 = 0.0f;
  mutable float intentparam3 = 0.0f;
  mutable std::vector<int> roibox;
  mutable bool activeroi = false;
  mutable std::vector<int> limitsbox;
  mutable std::int64_t limitsvoxels = 0;
  LAZY::lazy<minmaxstuff<T>, volume<T>> minmax;
  LAZY::lazy<std::vector<double>, volume<T>> sums;
  LAZY::lazy<std::vector<T>, volume<T>> robustlimits;
  LAZY::lazy<NEWMAT::Matrix, volume<T>> principleaxes;
  LAZY::lazy<std::vector<T>, volume<T>> percentiles;
  mutable std::vector<float> percentilepvals;
  LAZY::lazy<NEWMAT::ColumnVector, volume<T>> histcounts;
  mutable int nhistbins = 0;
  mutable T histminval = 0;
  mutable T histmaxval = 0;
  LAZY::lazy<KNOTTER::Knotter<T>, volume<T>> splinecoefs;
  mutable NUMARIS::kernel interpkernel;
  mutable extrapolation extrapmethod = zerofill;
  mutable interpolation interpmethod = trilinearinterp;
  mutable unsigned int splineorder = 3;
  mutable extrapolator userextrap = nullptr;
  mutable interpolator userinterp = nullptr;
  mutable T padvalue = 0;
  mutable T extrapval = 0;
  mutable std::vector<bool> extrapvalid;
  mutable float displaymaximum = 0.0f;
  mutable float displayminimum = 0.0f;
  char auxfile[24] = {};
  LAZY::lazy<NEWMAT::ColumnVector, volume<T>> cogvec;
  mutable bool storedradiological = true;
  LAZY::lazy<T, volume<T>> backgroundval;
};

}  // namespace VOLARIS

// ---- Member bodies ------------------------------------------------------------------

namespace VOLARIS {

namespace detail {

// The default p-values whose percentiles a volume caches: 0, 0.001, 0.005, the
// hundredths 0.01 to 0.99, then 0.995, 0.999 and 1.
std::vector<float> default_pvalues();

// Index of the last voxel of an axis of the given size, kept inside the int range.
inline int last_index(int size) {
  return (size == std::numeric_limits<int>::min()) ? size : size - 1;
}

}  // namespace detail

// -- Construction, copying and the voxel buffer

template <class T>
volume<T>::volume() {
  initialize(0, 0, 0, nullptr, false);
}

template <class T>
volume<T>::volume(int xsize, int ysize, int zsize) {
  initialize(xsize, ysize, zsize, nullptr, true);
}

template <class T>
volume<T>::volume(int xsize, int ysize, int zsize, T* d, bool d_owner) {
  initialize(xsize, ysize, zsize, d, d_owner);
}

template <class T>
volume<T>::volume(const volume<T>& source) : LAZY::lazymanager() {
  reinitialize(source);
}

template <class T>
volume<T>::~volume() {
  destroy();
}

template <class T>
volume<T>& volume<T>::operator=(const volume<T>& source) {
  reinitialize(source);
  return *this;
}

template <class T>
int volume<T>::initialize(int xsize, int ysize, int zsize, T* d, bool d_owner) {
  // Handing the volume its own buffer keeps it, and never gives away an ownership
  // that nobody else holds.
  const bool own_buffer = (d != nullptr && d == data);
  const bool take_ownership = d_owner || (own_buffer && dataowner);
  if (own_buffer) data = nullptr;
  destroy();

  sizex = xsize;
  sizey = ysize;
  sizez = zsize;
  totalvoxels = 0;
  slicevoxels = 0;
  data = nullptr;
  dataowner = false;

  if (xsize <= 0 || ysize <= 0 || zsize <= 0) {
    if (take_ownership) delete[] d;
  } else {
    const std::int64_t slice = static_cast<std::int64_t>(xsize) * ysize;
    const std::int64_t total = slice * zsize;  // both factors below 2^31: no overflow
    const std::int64_t intmax = std::numeric_limits<int>::max();
    if (slice > intmax || total > intmax) {
      if (take_ownership) delete[] d;
      become_empty();
      imthrow("Out of memory", 99);
    }
    if (d != nullptr) {
      data = d;
      dataowner = take_ownership;
    } else {
      try {
        data = new T[static_cast<std::size_t>(total)];
      } catch (const std::bad_alloc&) {
        become_empty();
        imthrow("Out of memory", 99);
      }
      dataowner = true;
    }
    totalvoxels = static_cast<int>(total);
    slicevoxels = static_cast<int>(slice);
  }
  setdefaultproperties();
  return 0;
}

template <class T>
int volume<T>::reinitialize(int xsize, int ysize, int zsize, T* d, bool d_owner) {
  return initialize(xsize, ysize, zsize, d, d_owner);
}

template <class T>
int volume<T>::reinitialize(int xsize, int ysize, int zsize) {
  return initialize(xsize, ysize, zsize, nullptr, true);
}

template <class T>
int volume<T>::reinitialize(const volume<T>& source) {
  if (&source == this) return 0;
  initialize(source.sizex, source.sizey, source.sizez, nullptr, false);
  copydata(source);
  copyproperties_with_cache(source);
  return 0;
}

template <class T>
int volume<T>::copydata(const volume<T>& source) {
  if (totalvoxels != source.totalvoxels) imthrow("Attempted to copydata with non-matching sizes", 2);
  if (totalvoxels > 0 && data != source.data)
    std::memmove(data, source.data, sizeof(T) * static_cast<std::size_t>(totalvoxels));
  set_cache_fresh(false);
  return 0;
}

template <class T>
int volume<T>::copyproperties(const volume<T>& source) {
  copyproperties_with_cache(source);
  set_cache_fresh(false);
  return 0;
}

template <class T>
void volume<T>::copyproperties_with_cache(const volume<T>& source) {
  if (&source == this) return;
  copybasicproperties(source, *this);
  copylazymanager(source);
  minmax.copy_from(source.minmax, this);
  sums.copy_from(source.sums, this);
  backgroundval.copy_from(source.backgroundval, this);
  cogvec.copy_from(source.cogvec, this);
  robustlimits.copy_from(source.robustlimits, this);
  principleaxes.copy_from(source.principleaxes, this);
  percentiles.copy_from(source.percentiles, this);
  histcounts.copy_from(source.histcounts, this);
  // The spline coefficients are never copied; the copied map may hold a fresh
  // entry under this volume's own spline tag, which must not vouch for them.
  splinecoefs.set_stale();
  nhistbins = source.nhistbins;
  histminval = source.histminval;
  histmaxval = source.histmaxval;
  percentilepvals = source.percentilepvals;
  userextrap = source.userextrap;
  userinterp = source.userinterp;
}

template <class T>
void volume<T>::destroy() {
  if (data != nullptr && dataowner) delete[] data;
  data = nullptr;
}

template <class T>
void volume<T>::become_empty() {
  destroy();
  sizex = sizey = sizez = 0;
  totalvoxels = slicevoxels = 0;
  dataowner = false;
  setdefaultproperties();
}

template <class T>
void volume<T>::setdefaultproperties() {
  dimx = dimy = dimz = 1.0f;
  sformmat = NEWMAT::IdentityMatrix(4);
  qformmat = NEWMAT::IdentityMatrix(4);
  sformcode = 0;
  qformcode = 0;
  storedradiological = true;
  intentcode = 0;
  intentparam1 = intentparam2 = intentparam3 = 0.0f;
  limitsbox.assign(6, 0);
  setdefaultlimits();
  roibox = limitsbox;
  activeroi = false;
  calc_no_voxels();
  // The cached statistics are bound here, once the limits are set.
  minmax.bind(this, calc_minmax<T>);
  sums.bind(this, calc_sums<T>);
  backgroundval.bind(this, calc_backgroundval<T>);
  cogvec.bind(this, calc_cog<T>);
  robustlimits.bind(this, calc_robustlimits<T>);
  principleaxes.bind(this, calc_principleaxes<T>);
  percentiles.bind(this, calc_percentiles<T>);
  histcounts.bind(this, calc_histogram<T>);
  splinecoefs.bind(this, calc_spline_coefs<T>);
  nhistbins = 256;
  histminval = 0;
  histmaxval = 0;
  percentilepvals = detail::default_pvalues();
  interpmethod = trilinearinterp;
  extrapmethod = zerofill;
  splineorder = 3;
  userextrap = nullptr;
  userinterp = nullptr;
  padvalue = 0;
  extrapval = 0;
  extrapvalid.assign(3, false);
  displaymaximum = 0.0f;
  displayminimum = 0.0f;
  std::memset(auxfile, 0, sizeof(auxfile));
  set_cache_fresh(false);
}

template <class T>
void volume<T>::setxdim(float x) {
  dimx = std::fabs(x);
  set_cache_fresh(false);
}

template <class T>
void volume<T>::setydim(float y) {
  dimy = std::fabs(y);
  set_cache_fresh(false);
}

template <class T>
void volume<T>::setzdim(float z) {
  dimz = std::fabs(z);
  set_cache_fresh(false);
}

template <class T>
void volume<T>::setdims(float x, float y, float z) {
  dimx = std::fabs(x);
  dimy = std::fabs(y);
  dimz = std::fabs(z);
  set_cache_fresh(false);
}

// -- Region of interest and bounds

template <class T>
void volume<T>::setROIlimits(int x0, int y0, int z0, int x1, int y1, int z1) const {
  roibox = {std::min(x0, x1), std::min(y0, y1), std::min(z0, z1),
            std::max(x0, x1), std::max(y0, y1), std::max(z0, z1)};
  enforcelimits(roibox);
  if (activeroi) activateROI();
}

template <class T>
void volume<T>::setROIlimits(const std::vector<int>& box) const {
  if (box.size() == 6) setROIlimits(box[0], box[1], box[2], box[3], box[4], box[5]);
}

template <class T>
void volume<T>::activateROI() const {
  activeroi = true;
  enforcelimits(roibox);
  limitsbox = roibox;
  set_cache_fresh(false);
  setupsizeproperties();
}

template <class T>
void volume<T>::deactivateROI() const {
  activeroi = false;
  setdefaultlimits();
  set_cache_fresh(false);
  setupsizeproperties();
}

template <class T>
void volume<T>::setdefaultlimits() const {
  limitsbox[0] = 0;
  limitsbox[1] = 0;
  limitsbox[2] = 0;
  limitsbox[3] = detail::last_index(sizex);
  limitsbox[4] = detail::last_index(sizey);
  limitsbox[5] = detail::last_index(sizez);
}

// Boxes are kept as given: readers of other volumes' regions rely on boxes that are
// not fitted to the volume, and every loop over the limits guards itself
// (limits_inside_volume).
template <class T>
void volume<T>::enforcelimits(std::vector<int>& /*box*/) const {}

template <class T>
void volume<T>::calc_no_voxels() const {
  std::int64_t count = 1;
  for (int axis = 0; axis < 3; ++axis) {
    const std::int64_t extent = static_cast<std::int64_t>(limitsbox[axis + 3]) - limitsbox[axis] + 1;
    if (extent <= 0) {
      limitsvoxels = 0;
      return;
    }
    if (__builtin_mul_overflow(count, extent, &count)) count = std::numeric_limits<std::int64_t>::max();
  }
  limitsvoxels = count;
}

template <class T>
bool volume<T>::limits_inside_volume() const {
  return minx() >= 0 && miny() >= 0 && minz() >= 0 && maxx() < sizex && maxy() < sizey &&
         maxz() < sizez;
}

template <class T>
bool volume<T>::cell_inside(float c, int size) {
  const float f = std::floor(c);
  return f >= 0.0f && static_cast<double>(f) + 1.0 < size;
}

template <class T>
bool volume<T>::cell_touches(float c, int size) {
  const float f = std::floor(c);
  return f >= -1.0f && static_cast<double>(f) < size;
}

template <class T>
bool volume<T>::valid(int x, int y, int z) const {
  return (extrapvalid[0] || (x >= 0 && x < sizex)) && (extrapvalid[1] || (y >= 0 && y < sizey)) &&
         (extrapvalid[2] || (z >= 0 && z < sizez));
}

template <class T>
bool volume<T>::valid(float x, float y, float z) const {
  return (extrapvalid[0] || cell_inside(x, sizex)) && (extrapvalid[1] || cell_inside(y, sizey)) &&
         (extrapvalid[2] || cell_inside(z, sizez));
}

template <class T>
volume<T> volume<T>::ROI() const {
  const std::int64_t ex = static_cast<std::int64_t>(maxx()) - minx() + 1;
  const std::int64_t ey = static_cast<std::int64_t>(maxy()) - miny() + 1;
  const std::int64_t ez = static_cast<std::int64_t>(maxz()) - minz() + 1;
  const std::int64_t intmax = std::numeric_limits<int>::max();
  if (ex > intmax || ey > intmax || ez > intmax) imthrow("Out of memory", 99);

  volume<T> roivol;
  roivol.reinitialize(static_cast<int>(ex), static_cast<int>(ey), static_cast<int>(ez));
  T* out = roivol.data;
  for (std::int64_t z = minz(); z <= maxz(); ++z)
    for (std::int64_t y = miny(); y <= maxy(); ++y)
      for (std::int64_t x = minx(); x <= maxx(); ++x)
        *out++ = (*this)(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));

  roivol.copyproperties(*this);
  roivol.deactivateROI();
  NEWMAT::Matrix shift = NEWMAT::IdentityMatrix(4);
  shift(1, 4) = minx();
  shift(2, 4) = miny();
  shift(3, 4) = minz();
  if (sformcode != 0) roivol.set_sform(sformcode, sformmat * shift);
  if (qformcode != 0) roivol.set_qform(qformcode, qformmat * shift);
  roivol.set_cache_fresh(false);
  return roivol;
}

template <class T>
int volume<T>::copyROIonly(const volume<T>& source) {
  auto extent = [](int lo, int hi) { return static_cast<std::int64_t>(hi) - lo; };
  if (extent(minx(), maxx()) != extent(source.minx(), source.maxx()) ||
      extent(miny(), maxy()) != extent(source.miny(), source.maxy()) ||
      extent(minz(), maxz()) != extent(source.minz(), source.maxz()))
    imthrow("Attempted to copy ROIs when different sizes", 3);

  // The boxes have equal extents, so every target index lies within this volume's
  // limits and fits an int.
  const std::int64_t dx = static_cast<std::int64_t>(minx()) - source.minx();
  const std::int64_t dy = static_cast<std::int64_t>(miny()) - source.miny();
  const std::int64_t dz = static_cast<std::int64_t>(minz()) - source.minz();
  for (std::int64_t z = source.minz(); z <= source.maxz(); ++z)
    for (std::int64_t y = source.miny(); y <= source.maxy(); ++y)
      for (std::int64_t x = source.minx(); x <= source.maxx(); ++x) {
        // Copied before the write: both reads may hand back a holder that the
        // other overwrites.
        const T v = source(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
        (*this)(static_cast<int>(x + dx), static_cast<int>(y + dy), static_cast<int>(z + dz)) = v;
      }
  set_cache_fresh(false);
  return 0;
}

// -- Voxel access and extrapolation

template <class T>
void volume<T>::fold_range(int lo, int hi, int size, int& flo, int& fhi) {
  flo = std::max(lo, 0);
  fhi = std::min(hi, size - 1);
  if (flo > fhi) {
    flo = 0;
    fhi = size - 1;
  }
}

template <class T>
const T& volume<T>::extrapolate(int x, int y, int z) const {
  if (in_bounds(x, y, z)) return data[index(x, y, z)];
  switch (extrapmethod) {
    case zerofill:
      extrapval = 0;
      return extrapval;
    case padfill:
      extrapval = padvalue;
      return extrapval;
    case edgeslice: {
      auto edge = [](int v, int lo, int hi) {
        if (static_cast<std::int64_t>(v) == static_cast<std::int64_t>(lo) - 1) return lo;
        if (static_cast<std::int64_t>(v) == static_cast<std::int64_t>(hi) + 1) return hi;
        return v;
      };
      const int ex = edge(x, minx(), maxx());
      const int ey = edge(y, miny(), maxy());
      const int ez = edge(z, minz(), maxz());
      if (in_bounds(ex, ey, ez)) return data[index(ex, ey, ez)];
      extrapval = padvalue;
      return extrapval;
    }
    case mirrorfill:
    case periodicfill: {
      // A volume without voxels has nothing to reflect or wrap onto.
      if (data == nullptr) {
        extrapval = padvalue;
        return extrapval;
      }
      int x0, x1, y0, y1, z0, z1;
      fold_range(minx(), maxx(), sizex, x0, x1);
      fold_range(miny(), maxy(), sizey, y0, y1);
      fold_range(minz(), maxz(), sizez, z0, z1);
      if (extrapmethod == mirrorfill)
        return data[index(mirrorclamp(x, x0, x1), mirrorclamp(y, y0, y1), mirrorclamp(z, z0, z1))];
      return data[index(NUMARIS::periodicclamp(x, x0, x1), NUMARIS::periodicclamp(y, y0, y1),
                        NUMARIS::periodicclamp(z, z0, z1))];
    }
    case assertinside:
    case throwoutside:
      imthrow("Out of Bounds at (" + std::to_string(x) + "," + std::to_string(y) + "," +
                  std::to_string(z) + ")",
              1);
    case userextrapolation:
      if (userextrap == nullptr) imthrow("No user extrapolation method set", 7);
      extrapval = userextrap(*this, x, y, z);
      return extrapval;
  }
  imthrow("Invalid extrapolation method", 6);
}

template <class T>
void volume<T>::getneighbours(int x, int y, int z, T& v000, T& v001, T& v010, T& v011, T& v100,
                              T& v101, T& v110, T& v111) const {
  const T* p = data + index(x, y, z);
  const std::ptrdiff_t row = sizex;
  const std::ptrdiff_t slice = slicevoxels;
  v000 = p[0];
  v001 = p[slice];
  v010 = p[row];
  v011 = p[row + slice];
  v100 = p[1];
  v101 = p[1 + slice];
  v110 = p[1 + row];
  v111 = p[1 + row + slice];
}

template <class T>
void volume<T>::getneighbours(int x, int y, int z, T& v00, T& v01, T& v10, T& v11) const {
  const T* p = data + index(x, y, z);
  const std::ptrdiff_t row = sizex;
  v00 = p[0];
  v01 = p[row];
  v10 = p[1];
  v11 = p[1 + row];
}

// -- Header fields

template <class T>
void volume<T>::set_sform(int code, const NEWMAT::Matrix& mat) const {
  sformcode = code;
  sformmat = mat;
}

template <class T>
void volume<T>::set_qform(int code, const NEWMAT::Matrix& mat) const {
  qformcode = code;
  qformmat = mat;
}

template <class T>
float volume<T>::intent_param(int n) const {
  if (n == 1) return intentparam1;
  if (n == 2) return intentparam2;
  if (n == 3) return intentparam3;
  return 0.0f;
}

template <class T>
void volume<T>::set_intent(int code, float p1, float p2, float p3) const {
  intentcode = code;
  intentparam1 = p1;
  intentparam2 = p2;
  intentparam3 = p3;
}

template <class T>
std::string volume<T>::getAuxFile() const {
  return std::string(auxfile, strnlen(auxfile, sizeof(auxfile)));
}

template <class T>
void volume<T>::setAuxFile(const std::string& name) {
  const std::size_t n = std::min(name.size(), sizeof(auxfile));
  std::memcpy(auxfile, name.data(), n);
  std::memset(auxfile + n, 0, sizeof(auxfile) - n);
}

template <class T>
NEWMAT::Matrix volume<T>::sampling_mat() const {
  NEWMAT::Matrix m = NEWMAT::IdentityMatrix(4);
  m(1, 1) = dimx;
  m(2, 2) = dimy;
  m(3, 3) = dimz;
  return m;
}

// ==== Cached and masked statistics ====================================================

template <class T>
double volume<T>::mean() const {
  const double n = static_cast<double>(nvoxels());
  return sum() / n;
}

template <class T>
double volume<T>::variance() const {
  const double n = static_cast<double>(nvoxels());
  const double m = sum() / n;
  return (n / (n - 1.0)) * (sumsquares() / n - m * m);
}

template <class T>
T volume<T>::percentile(float p) const {
  if (!(p >= 0.0f && p <= 1.0f)) imthrow("Percentiles must be in the range [0.0,1.0]", 4);
  int idx = get_pval_index(percentilepvals, p);
  if (idx == pval_index_end()) {
    percentilepvals.push_back(p);
    percentiles.force_recalculation();
    idx = static_cast<int>(percentilepvals.size()) - 1;
  }
  const std::vector<T>& values = percentiles.value();
  return static_cast<std::size_t>(idx) < values.size() ? values[idx] : T(0);
}

template <class T>
NEWMAT::ColumnVector volume<T>::histogram(int nbins, T minval, T maxval) const {
  bool changed = false;
  if (nbins != nhistbins) {
    nhistbins = nbins;
    changed = true;
  }
  // A NaN bound never equals the stored one.
  if (!(minval == histminval)) {
    histminval = minval;
    changed = true;
  }
  if (!(maxval == histmaxval)) {
    histmaxval = maxval;
    changed = true;
  }
  if (changed) histcounts.force_recalculation();
  return histcounts.value();
}

template <class T>
NEWMAT::ColumnVector volume<T>::cog(const std::string& conversion) const {
  NEWMAT::ColumnVector v = cogvec.value();
  if (conversion == "scaled_mm") {
    NEWMAT::ColumnVector h(4);
    h << v(1) << v(2) << v(3) << 1.0;
    const NEWMAT::ColumnVector scaled = sampling_mat() * h;
    v << scaled(1) << scaled(2) << scaled(3);
  }
  return v;
}

template <class T>
double volume<T>::mean(const volume<T>& mask) const {
  const long m = no_mask_voxels(mask);
  return sum(mask) / static_cast<double>(std::max(m, 1L));
}

template <class T>
double volume<T>::variance(const volume<T>& mask) const {
  const long m = no_mask_voxels(mask);
  if (m == 0) {
    std::cerr << "ERROR:: Empty mask image" << std::endl;
    return 0.0;
  }
  const std::vector<double> s = calc_sums(*this, mask);
  const double md = static_cast<double>(m);
  const double mn = s[0] / md;
  return (md / static_cast<double>(std::max(1L, m - 1))) * (s[1] / md - mn * mn);
}

template <class T>
T volume<T>::percentile(float p, const volume<T>& mask) const {
  if (!(p >= 0.0f && p <= 1.0f)) imthrow("Percentiles must be in the range [0.0,1.0]", 4);
  return calc_percentiles(*this, mask, std::vector<float>{p})[0];
}

template <class T>
NEWMAT::ColumnVector volume<T>::histogram(int nbins, T minval, T maxval, const volume<T>& mask) const {
  NEWMAT::ColumnVector hist(std::max(nbins, 0));
  calc_histogram(*this, nbins, static_cast<double>(minval), static_cast<double>(maxval), hist, mask, true);
  return hist;
}

// ==== Spline interpolation ===============================================================

template <class T>
void volume<T>::setsplineorder(unsigned int order) const {
  if (order > 7) imthrow("setsplineorder: Only splines of order up to 7 allowed", 10);
  splineorder = order;
}

template <class T>
const KNOTTER::Knotter<T>& volume<T>::spline_interpolator() const {
  const KNOTTER::Knotter<T>& k = splinecoefs.value();
  if (k.Order() != splineorder) return splinecoefs.force_recalculation();
  if (translate_extrapolation_type(extrapmethod) != k.Extrapolation(0)) return splinecoefs.force_recalculation();
  return k;
}

template <class T>
bool volume<T>::spline_evaluates_outside(float x, float y, float z, bool value_only, float* const* derivs, int nd,
                                         float& result) const {
  auto zero_derivs = [&] {
    for (int i = 0; i < nd; ++i) *derivs[i] = 0.0f;
  };
  auto fill = [&](T v) {
    zero_derivs();
    extrapval = v;
    result = static_cast<float>(v);
    return false;
  };
  switch (extrapmethod) {
    case zerofill:
      return fill(T(0));
    case padfill:
      return fill(padvalue);
    case assertinside:
      zero_derivs();
      imthrow("splineinterpolate: Out of bounds", 1);
    case throwoutside:
      imthrow("splineinterpolate: Out of bounds", 1);
    case edgeslice: {
      if (!value_only) return true;
      // One slice beyond each edge still reads the spline (floors -1 to size - 1).
      auto near = [](float c, int size) {
        const double f = std::floor(static_cast<double>(c));
        return f >= -1.0 && f < static_cast<double>(size);
      };
      if (near(x, sizex) && near(y, sizey) && near(z, sizez)) return true;
      return fill(padvalue);
    }
    default:
      return true;
  }
}

namespace detail {
// 0 <= c <= size - 1; NaN is outside.
inline bool spline_inside(float c, int size) {
  return c >= 0.0f && static_cast<double>(c) <= static_cast<double>(size) - 1.0;
}
}  // namespace detail

template <class T>
float volume<T>::splineinterpolate(float x, float y, float z) const {
  if (!(detail::spline_inside(x, sizex) && detail::spline_inside(y, sizey) && detail::spline_inside(z, sizez))) {
    float result = 0.0f;
    if (!spline_evaluates_outside(x, y, z, true, nullptr, 0, result)) return result;
  }
  return static_cast<float>(spline_interpolator()(x, y, z));
}

template <class T>
float volume<T>::spline_interp1partial(float x, float y, float z, int dir, float* deriv) const {
  if (!(detail::spline_inside(x, sizex) && detail::spline_inside(y, sizey) && detail::spline_inside(z, sizez))) {
    float result = 0.0f;
    float* const derivs[1] = {deriv};
    if (!spline_evaluates_outside(x, y, z, false, derivs, 1, result)) return result;
  }
  T d = 0;
  const T v = spline_interpolator()(x, y, z, static_cast<unsigned int>(dir), &d);
  *deriv = static_cast<float>(d);
  return static_cast<float>(v);
}

template <class T>
float volume<T>::spline_interp3partial(float x, float y, float z, float* dfdx, float* dfdy, float* dfdz) const {
  if (!(detail::spline_inside(x, sizex) && detail::spline_inside(y, sizey) && detail::spline_inside(z, sizez))) {
    float result = 0.0f;
    float* const derivs[3] = {dfdx, dfdy, dfdz};
    if (!spline_evaluates_outside(x, y, z, false, derivs, 3, result)) return result;
  }
  // Local to the call, so concurrent reads of different volumes share nothing.
  std::vector<T> partials(3, T(0));
  const T v = spline_interpolator().ValAndDerivs(x, y, z, partials);
  *dfdx = static_cast<float>(partials[0]);
  *dfdy = static_cast<float>(partials[1]);
  *dfdz = static_cast<float>(partials[2]);
  return static_cast<float>(v);
}

// ==== End of statistics and spline interpolation ========================================

}  // namespace VOLARIS

#include "stats/volarisstats_impl.h"

namespace VOLARIS {
extern template class volume<char>;
extern template class volume<short>;
extern template class volume<int>;
extern template class volume<float>;
extern template class volume<double>;
}  // namespace VOLARIS

#endif
