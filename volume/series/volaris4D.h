// The four-dimensional volume of the volume library: a time series of equally sized
// three-dimensional volumes handled as one image, for the voxel types char (signed
// 8-bit), short, int, float and double. The series keeps a repetition time, a box
// over x, y, z and t, interpolation and extrapolation settings that it pushes into
// every volume, and its own cached statistics; every spatial header property lives
// in the volumes (read from the first, written to all). Every failure is an image
// exception (imthrow).
#ifndef VQX_VOLUME_SERIES_VOLARIS4D_H
#define VQX_VOLUME_SERIES_VOLARIS4D_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/lazy.h"
#include "core/newmatwrap.h"
#include "core/volaris.h"
#include "stats/volarisstats4D.h"

namespace VOLARIS {

template <class T>
class volume4D : public LAZY::lazymanager {
 public:
  using extrapolator = typename volume<T>::extrapolator;
  using interpolator = typename volume<T>::interpolator;

  // ---- Construction, copying and the list of volumes ------------------------------

  volume4D();
  // t volumes of x * y * z voxels; over consecutive slices of d when it is given
  // (borrowed, never released), else each volume with a buffer of its own.
  volume4D(int x, int y, int z, int t, T* d = nullptr);
  volume4D(const volume4D<T>& source);
  ~volume4D();
  volume4D<T>& operator=(const volume4D<T>& source);
  // The series becomes one time point, a copy of vol.
  volume4D<T>& operator=(const volume<T>& vol);
  // Every voxel inside the limits in force.
  T operator=(T val);

  // A negative size raises image exception 4 before anything changes; the series
  // then holds t volumes with the default properties.
  int initialize(int x, int y, int z, int t, T* d);
  int reinitialize(int x, int y, int z, int t, T* d = nullptr);
  int reinitialize(const volume4D<T>& source);
  // Releases the volumes; every property stays.
  void destroy();

  // A position outside 0..tsize() appends. A volume of other extents raises image
  // exception 3; voxel sizes are not compared. The new volume takes the series'
  // settings.
  void insertvolume(const volume<T>& vol, int t);
  void addvolume(const volume<T>& vol) { insertvolume(vol, tsize()); }
  // Appends the source's volumes of its time limits (as they stood at the call).
  void addvolume(const volume4D<T>& source);
  // A position outside the list removes the last volume; nothing on an empty series.
  void deletevolume(int t);
  void clear();
  // Volume by volume from a series of as many volumes (image exception 2 otherwise).
  int copyvolumes(const volume4D<T>& source);
  // Everything but the voxels; the cached values come along but are not trusted.
  int copyproperties(const volume4D<T>& source);
  // Every volume takes vol's properties; the series' own settings stay.
  int copyproperties(const volume<T>& vol);

  // Defaults of the series' settings; the last step of every initialisation.
  void setdefaultproperties();
  // The limits in force become the whole extent of the list.
  void setdefaultlimits() const;
  // Clamps the time part (entries 3 and 7) of an eight-entry box to the list; the
  // spatial entries stay. Any other length is left alone.
  void enforcelimits(std::vector<int>& box) const;

  // ---- Sizes and header properties (read from the first volume, set on all) ------

  int tsize() const { return static_cast<int>(volumelist.size()); }
  int ntimepoints() const { return tsize(); }
  int xsize() const { return volumelist.empty() ? 0 : volumelist[0].xsize(); }
  int ysize() const { return volumelist.empty() ? 0 : volumelist[0].ysize(); }
  int zsize() const { return volumelist.empty() ? 0 : volumelist[0].zsize(); }
  // Voxels inside the first volume's limits: one time point.
  std::int64_t nvoxels() const { return volumelist.empty() ? 0 : volumelist[0].nvoxels(); }
  float xdim() const { return volumelist.empty() ? 1.0f : volumelist[0].xdim(); }
  float ydim() const { return volumelist.empty() ? 1.0f : volumelist[0].ydim(); }
  float zdim() const { return volumelist.empty() ? 1.0f : volumelist[0].zdim(); }
  float tdim() const { return trvalue; }
  float TR() const { return trvalue; }
  // Absolute values are stored.
  void setxdim(float x);
  void setydim(float y);
  void setzdim(float z);
  void settdim(float tr);
  void setTR(float tr) { settdim(tr); }
  void setdims(float x, float y, float z, float tr);

  // Without volumes these raise image exception 5.
  NEWMAT::Matrix sampling_mat() const { return (*this)[0].sampling_mat(); }
  NEWMAT::Matrix sform_mat() const { return (*this)[0].sform_mat(); }
  NEWMAT::Matrix qform_mat() const { return (*this)[0].qform_mat(); }
  int sform_code() const { return (*this)[0].sform_code(); }
  int qform_code() const { return (*this)[0].qform_code(); }
  int intent_code() const { return (*this)[0].intent_code(); }
  float intent_param(int n) const { return (*this)[0].intent_param(n); }
  void set_sform(int code, const NEWMAT::Matrix& mat) const;
  void set_qform(int code, const NEWMAT::Matrix& mat) const;
  void set_intent(int code, float p1, float p2, float p3) const;

  std::string getAuxFile() const { return volumelist.empty() ? std::string() : volumelist[0].getAuxFile(); }
  // Each volume keeps at most the first 24 characters.
  void setAuxFile(const std::string& name);
  float getDisplayMaximum() const { return volumelist.empty() ? 0.0f : volumelist[0].getDisplayMaximum(); }
  float getDisplayMinimum() const { return volumelist.empty() ? 0.0f : volumelist[0].getDisplayMinimum(); }
  void setDisplayMaximumMinimum(float maximum, float minimum) const;
  // The other bound is the first volume's; nothing happens without volumes.
  void setDisplayMaximum(float maximum) const;
  void setDisplayMinimum(float minimum) const;

  // Axis codes as for a volume: 1, 2, 3 name x, y, z, negative codes flip. Without
  // volumes the matrices are the identity.
  NEWMAT::Matrix swapmat(int dx, int dy, int dz) const;
  NEWMAT::Matrix swapmat(const std::string& dx, const std::string& dy, const std::string& dz) const;
  NEWMAT::Matrix volarisvox2mm_mat() const;
  NEWMAT::Matrix niftivox2volarisvox_mat() const;
  // -1 without volumes.
  int left_right_order() const { return volumelist.empty() ? -1 : volumelist[0].left_right_order(); }
  // Every volume is reordered (bad codes raise image exception 8 before any change);
  // the series' spatial box follows the first volume's, its limits are derived
  // again and its cache becomes stale.
  void swapdimensions(int dx, int dy, int dz);
  void swapdimensions(const std::string& dx, const std::string& dy, const std::string& dz);
  void swapLRorder();
  // Decided once on the first volume's order, then applied to every volume.
  void setLRorder(int order);
  void makeradiological();
  void makeneurological();

  // ---- Region of interest, limits and bounds --------------------------------------
  // Boxes are eight entries x0, y0, z0, t0, x1, y1, z1, t1. The time part is clamped
  // to the list, the spatial part is stored as given; the spatial box reaches every
  // volume when it is set.

  void setROIlimits(int x0, int y0, int z0, int x1, int y1, int z1) const;
  void setROIlimits(int t0, int t1) const;
  void setROIlimits(int x0, int y0, int z0, int t0, int x1, int y1, int z1, int t1) const;
  // Any length but eight is ignored.
  void setROIlimits(const std::vector<int>& box) const;
  void activateROI() const;
  void deactivateROI() const;
  bool usingROI() const { return roiactive; }
  const std::vector<int>& ROIlimits() const { return roilimitvec; }
  int ROIlimits(int n) const { return roilimitvec[n]; }
  const std::vector<int>& limits() const { return limitvec; }
  int limits(int n) const { return limitvec[n]; }
  int minx() const { return limitvec[0]; }
  int miny() const { return limitvec[1]; }
  int minz() const { return limitvec[2]; }
  int mint() const { return limitvec[3]; }
  int maxx() const { return limitvec[4]; }
  int maxy() const { return limitvec[5]; }
  int maxz() const { return limitvec[6]; }
  int maxt() const { return limitvec[7]; }

  // The voxels of the limits as a series of its own, without a box in force. A time
  // range with t0 > t1 gives a series without volumes.
  volume4D<T> ROI() const;
  // Copies the voxels of the source's limits into this series' limits, time point by
  // time point from each t0 on.
  int copyROIonly(const volume4D<T>& source);

  // Tests against the whole grid, never the limits; none raises.
  bool in_bounds(int t) const { return t >= 0 && t < tsize(); }
  bool in_bounds(int x, int y, int z) const { return !volumelist.empty() && volumelist[0].in_bounds(x, y, z); }
  bool in_bounds(int x, int y, int z, int t) const { return in_bounds(t) && in_bounds(x, y, z); }
  // The position's 2x2x2 trilinear neighbourhood lies in the grid; NaN is outside.
  bool in_bounds(float x, float y, float z) const {
    return !volumelist.empty() && volumelist[0].in_bounds(x, y, z);
  }
  bool in_bounds(float x, float y, float z, int t) const { return in_bounds(t) && in_bounds(x, y, z); }
  // Inside the grid or along an axis whose extrapolation the first volume declares
  // valid; false without volumes.
  bool valid(int x, int y, int z) const { return !volumelist.empty() && volumelist[0].valid(x, y, z); }
  bool valid(float x, float y, float z) const { return !volumelist.empty() && volumelist[0].valid(x, y, z); }
  void setextrapolationvalidity(bool xv, bool yv, bool zv) const;
  // Image exception 10 without volumes.
  std::vector<bool> getextrapolationvalidity() const;

  // ---- Interpolation and extrapolation settings -----------------------------------

  // sincinterp and kernelinterp leave every volume sharing the first volume's
  // kernel; userinterpolation first gives every volume the series' callback.
  void setinterpolationmethod(interpolation interp) const;
  interpolation getinterpolationmethod() const { return interpmode; }
  void setextrapolationmethod(extrapolation extrap) const;
  extrapolation getextrapolationmethod() const { return extrapmode; }
  void setpadvalue(T padval) const;
  T getpadvalue() const { return padvalue; }
  // An order above 7 raises image exception 10 in the first volume, so none changes.
  void setsplineorder(unsigned int order) const;
  // Image exception 10 without volumes.
  int getsplineorder() const;
  void definekernelinterpolation(const NEWMAT::ColumnVector& kx, const NEWMAT::ColumnVector& ky,
                                 const NEWMAT::ColumnVector& kz, int wx, int wy, int wz) const;
  // Every volume shares the first volume's kernel of that series (nothing when it
  // has no volume), or vol's kernel.
  void definekernelinterpolation(const volume4D<T>& other) const;
  void definekernelinterpolation(const volume<T>& vol) const;
  void definesincinterpolation(const std::string& name, int wx, int wy, int wz, int nstore) const;
  void definesincinterpolation(const std::string& name, int w, int nstore) const;
  void defineuserinterpolation(interpolator fn) const;
  void defineuserextrapolation(extrapolator fn) const;

  // ---- Voxel and volume access ------------------------------------------------------

  // Unchecked: the caller keeps t in the list and (x, y, z) in the volume.
  const T& value(int x, int y, int z, int t) const { return volumelist[t].value(x, y, z); }
  T& value(int x, int y, int z, int t) {
    set_cache_fresh(false);
    return volumelist[t].value(x, y, z);
  }
  // A t outside the list raises image exception 5; outside the volume the
  // extrapolation rule answers, and a write there is discarded.
  const T& operator()(int x, int y, int z, int t) const { return (*this)[t](x, y, z); }
  T& operator()(int x, int y, int z, int t) { return (*this)[t](x, y, z); }
  const volume<T>& operator[](int t) const {
    if (!in_bounds(t)) imthrow("Out of Bounds (time index)", 5);
    return volumelist[t];
  }
  // Writing through the volume is a change of the series.
  volume<T>& operator[](int t) {
    set_cache_fresh(false);
    if (!in_bounds(t)) imthrow("Out of Bounds (time index)", 5);
    return volumelist[t];
  }

  // ---- Time series and matrix views -------------------------------------------------
  // Rows and elements run over the time limits t0..t1; a voxel is a mask voxel when
  // its value exceeds 0.5. Values written into the volumes convert to T (integer
  // types truncate toward zero and saturate, NaN gives 0).

  NEWMAT::ColumnVector voxelts(int x, int y, int z) const;
  // ts must have one row per time point of the limits (image exception 3).
  void setvoxelts(const NEWMAT::ColumnVector& ts, int x, int y, int z);
  // One row per time point, one column per mask voxel met scanning the mask's
  // limits (z outermost, x fastest); the mask's limits must have the extents of the
  // first volume's (image exception 3). The linear indices (in the mask's full
  // grid) of the columns' voxels go to voxelindices. Empty without volumes.
  NEWMAT::Matrix matrix(const volume<T>& mask, std::vector<long>& voxelindices) const;
  NEWMAT::Matrix matrix(const volume<T>& mask) const;
  // Every voxel of the first volume's limits is a column.
  NEWMAT::Matrix matrix() const;
  // The inverse of matrix(mask): the columns of m must match the mask voxels
  // (image exception 4, nothing changed). A series of other rows, extents or an
  // empty time range is remade at the mask's size with one volume per row; every
  // volume takes the mask's properties and the time range is set to pad first.
  void setmatrix(const NEWMAT::Matrix& m, const volume<T>& mask, T pad);
  // With a mask of the first volume's limits and pad 0; image exception 10 without
  // volumes.
  void setmatrix(const NEWMAT::Matrix& m);
  // The (x, y, z) of every mask voxel of the whole grid, one row each, in scan order.
  NEWMAT::Matrix matrix2volkey(volume<T>& mask) const;
  // A volume of the grid's size holding 1, 2, 3, ... at the mask voxels in scan
  // order and 0 elsewhere.
  volume<int> vol2matrixkey(volume<T>& mask) const;

  // ---- Arithmetic, thresholding and binarising --------------------------------------
  // Volume by volume over the time limits, each volume over its own limits. Integer
  // types wrap around; an integer division by 0 gives 0. Operands are checked
  // before anything changes: a volume operand must fit every volume of the time
  // range, a series operand must pair (by position within the two time ranges) with
  // volumes of equal extents (image exception 3); a time index outside a list
  // raises image exception 5.

  volume4D<T>& operator+=(T val);
  volume4D<T>& operator-=(T val);
  volume4D<T>& operator*=(T val);
  volume4D<T>& operator/=(T val);
  volume4D<T>& operator+=(const volume<T>& vol);
  volume4D<T>& operator-=(const volume<T>& vol);
  volume4D<T>& operator*=(const volume<T>& vol);
  volume4D<T>& operator/=(const volume<T>& vol);
  volume4D<T>& operator+=(const volume4D<T>& other);
  volume4D<T>& operator-=(const volume4D<T>& other);
  volume4D<T>& operator*=(const volume4D<T>& other);
  volume4D<T>& operator/=(const volume4D<T>& other);
  volume4D<T> operator+(T val) const;
  volume4D<T> operator-(T val) const;
  volume4D<T> operator*(T val) const;
  volume4D<T> operator/(T val) const;
  volume4D<T> operator+(const volume<T>& vol) const;
  volume4D<T> operator-(const volume<T>& vol) const;
  volume4D<T> operator*(const volume<T>& vol) const;
  volume4D<T> operator/(const volume<T>& vol) const;
  volume4D<T> operator+(const volume4D<T>& other) const;
  volume4D<T> operator-(const volume4D<T>& other) const;
  volume4D<T> operator*(const volume4D<T>& other) const;
  volume4D<T> operator/(const volume4D<T>& other) const;
  // Zeroes the voxels not in range.
  void threshold(T lower, T upper, threshtype kind);
  // Voxels in range become 1, the others 0.
  void binarise(T lower, T upper, threshtype kind);
  // Up to the series' maximum, inclusive; image exception 5 without volumes.
  void threshold(T lower) { threshold(lower, max(), inclusiverange); }
  void binarise(T lower) { binarise(lower, max(), inclusiverange); }

  // ---- Cached and masked statistics ---------------------------------------------------
  // Over the time points of the limits, each volume over its own limits. The cached
  // forms compute their property on first use after a change; the masked forms (a
  // series mask masks time point t with its volume min(t, mask.maxt()), a volume
  // mask serves every time point) compute afresh on every call. The extremes and the
  // robust limits raise image exception 5 on a series without volumes.

  T min() const { return minmaxcache.value().min; }
  T max() const { return minmaxcache.value().max; }
  int mincoordx() const { return minmaxcache.value().minx; }
  int mincoordy() const { return minmaxcache.value().miny; }
  int mincoordz() const { return minmaxcache.value().minz; }
  int mincoordt() const { return minmaxcache.value().mint; }
  int maxcoordx() const { return minmaxcache.value().maxx; }
  int maxcoordy() const { return minmaxcache.value().maxy; }
  int maxcoordz() const { return minmaxcache.value().maxz; }
  int maxcoordt() const { return minmaxcache.value().maxt; }
  T robustmin() const { return robustlimitscache.value()[0]; }
  T robustmax() const { return robustlimitscache.value()[1]; }
  double sum() const { return sumscache.value()[0]; }
  double sumsquares() const { return sumscache.value()[1]; }
  // Over nvoxels() times the time points of the limits: none gives a mean of 0 and
  // a variance that is not a number, one value a variance that is not finite.
  double mean() const;
  double variance() const;
  double stddev() const { return std::sqrt(variance()); }
  // p in [0, 1] (image exception 4 otherwise, NaN included). A p not yet listed is
  // appended to the list and every percentile is computed again for it. Without
  // values every percentile is 0.
  T percentile(float p) const;
  std::vector<float> percentilepvalues() const { return pvaluelist; }
  // A change of any setting recomputes at once; min > max gives nbins zeros.
  NEWMAT::ColumnVector histogram(int nbins, T minval, T maxval) const;
  NEWMAT::ColumnVector histogram(int nbins) const { return histogram(nbins, robustmin(), robustmax()); }
  int histbins() const { return histnbins; }
  T histmin() const { return histlower; }
  T histmax() const { return histupper; }

  T min(const volume4D<T>& mask) const { return calc_minmax(*this, mask).min; }
  T min(const volume<T>& mask) const { return calc_minmax(*this, mask).min; }
  T max(const volume4D<T>& mask) const { return calc_minmax(*this, mask).max; }
  T max(const volume<T>& mask) const { return calc_minmax(*this, mask).max; }
  int mincoordx(const volume4D<T>& mask) const { return calc_minmax(*this, mask).minx; }
  int mincoordx(const volume<T>& mask) const { return calc_minmax(*this, mask).minx; }
  int mincoordy(const volume4D<T>& mask) const { return calc_minmax(*this, mask).miny; }
  int mincoordy(const volume<T>& mask) const { return calc_minmax(*this, mask).miny; }
  int mincoordz(const volume4D<T>& mask) const { return calc_minmax(*this, mask).minz; }
  int mincoordz(const volume<T>& mask) const { return calc_minmax(*this, mask).minz; }
  int maxcoordx(const volume4D<T>& mask) const { return calc_minmax(*this, mask).maxx; }
  int maxcoordx(const volume<T>& mask) const { return calc_minmax(*this, mask).maxx; }
  int maxcoordy(const volume4D<T>& mask) const { return calc_minmax(*this, mask).maxy; }
  int maxcoordy(const volume<T>& mask) const { return calc_minmax(*this, mask).maxy; }
  int maxcoordz(const volume4D<T>& mask) const { return calc_minmax(*this, mask).maxz; }
  int maxcoordz(const volume<T>& mask) const { return calc_minmax(*this, mask).maxz; }
  // An empty mask prints "ERROR:: Empty mask image" and gives 0.
  T robustmin(const volume4D<T>& mask) const { return calc_robustlimits(*this, mask)[0]; }
  T robustmin(const volume<T>& mask) const { return calc_robustlimits(*this, mask)[0]; }
  T robustmax(const volume4D<T>& mask) const { return calc_robustlimits(*this, mask)[1]; }
  T robustmax(const volume<T>& mask) const { return calc_robustlimits(*this, mask)[1]; }
  double sum(const volume4D<T>& mask) const { return calc_sums(*this, mask)[0]; }
  double sum(const volume<T>& mask) const { return calc_sums(*this, mask)[0]; }
  double sumsquares(const volume4D<T>& mask) const { return calc_sums(*this, mask)[1]; }
  double sumsquares(const volume<T>& mask) const { return calc_sums(*this, mask)[1]; }
  // Over the values the masked sums add: at every time point the voxels of the mask
  // volume used there. A mask selecting nothing gives a mean and a variance of 0.
  double mean(const volume4D<T>& mask) const { return masked_mean(mask); }
  double mean(const volume<T>& mask) const { return masked_mean(mask); }
  double variance(const volume4D<T>& mask) const { return masked_variance(mask); }
  double variance(const volume<T>& mask) const { return masked_variance(mask); }
  double stddev(const volume4D<T>& mask) const { return std::sqrt(variance(mask)); }
  double stddev(const volume<T>& mask) const { return std::sqrt(variance(mask)); }
  T percentile(float p, const volume4D<T>& mask) const { return masked_percentile(p, mask); }
  T percentile(float p, const volume<T>& mask) const { return masked_percentile(p, mask); }
  // The settings and the cache stay as they are.
  NEWMAT::ColumnVector histogram(int nbins, T minval, T maxval, const volume4D<T>& mask) const {
    return masked_histogram(nbins, minval, maxval, mask);
  }
  NEWMAT::ColumnVector histogram(int nbins, T minval, T maxval, const volume<T>& mask) const {
    return masked_histogram(nbins, minval, maxval, mask);
  }
  // The range comes from the unmasked, cached robust limits.
  NEWMAT::ColumnVector histogram(int nbins, const volume4D<T>& mask) const {
    return histogram(nbins, robustmin(), robustmax(), mask);
  }
  NEWMAT::ColumnVector histogram(int nbins, const volume<T>& mask) const {
    return histogram(nbins, robustmin(), robustmax(), mask);
  }

 private:
  template <class S, class D>
  friend void copybasicproperties(const volume4D<S>& source, volume4D<D>& dest);

  using scalarop = volume<T>& (volume<T>::*)(T);
  using volumeop = volume<T>& (volume<T>::*)(const volume<T>&);

  // Whether vol is one of this series' own volumes, which an operation that grows,
  // shrinks or rewrites the list must copy before it starts.
  bool holds(const volume<T>& vol) const;
  // The number of time points of the limits: 0 when t0 > t1.
  int time_count() const;
  // Image exception 5 when the limits name a time point the list does not hold;
  // loops over the limits call it before they change anything.
  void check_time_limits() const;
  // What a copy and copyproperties share: the basic properties, the caches, the
  // p-values and the histogram settings.
  void copy_series_properties(const volume4D<T>& source);
  // After the volumes were reordered: the spatial box as the first volume moved
  // it, the limits derived again, the cache stale.
  void follow_first_volume_box();
  volume4D<T>& combine(T val, scalarop op);
  volume4D<T>& combine(const volume<T>& vol, volumeop op, const char* message);
  volume4D<T>& combine(const volume4D<T>& other, volumeop op, const char* message);
  // The mask voxels of the mask's limits in scan order, as f(x, y, z, column).
  template <class F>
  void scan_mask(const volume<T>& mask, F f) const;
  // The masked statistics for either kind of mask.
  template <class M>
  double masked_mean(const M& mask) const;
  template <class M>
  double masked_variance(const M& mask) const;
  template <class M>
  T masked_percentile(float p, const M& mask) const;
  template <class M>
  NEWMAT::ColumnVector masked_histogram(int nbins, T minval, T maxval, const M& mask) const;

  std::vector<volume<T>> volumelist;
  float trvalue = 1.0f;
  mutable std::vector<int> roilimitvec;
  mutable bool roiactive = false;
  mutable std::vector<int> limitvec;
  mutable extrapolation extrapmode = zerofill;
  mutable interpolation interpmode = trilinearinterp;
  mutable extrapolator userextrapfn = nullptr;
  mutable interpolator userinterpfn = nullptr;
  mutable T padvalue = 0;
  mutable LAZY::lazy<minmaxstuff<T>, volume4D<T>> minmaxcache;
  mutable LAZY::lazy<std::vector<double>, volume4D<T>> sumscache;
  mutable LAZY::lazy<std::vector<T>, volume4D<T>> robustlimitscache;
  mutable LAZY::lazy<std::vector<T>, volume4D<T>> percentilecache;
  mutable std::vector<float> pvaluelist;
  mutable LAZY::lazy<NEWMAT::ColumnVector, volume4D<T>> histogramcache;
  mutable int histnbins = 256;
  mutable T histlower = 0;
  mutable T histupper = 0;
};

// ---- Member bodies ------------------------------------------------------------------

// -- Construction, copying and the list of volumes

template <class T>
volume4D<T>::volume4D() {
  initialize(0, 0, 0, 0, nullptr);
}

template <class T>
volume4D<T>::volume4D(int x, int y, int z, int t, T* d) {
  initialize(x, y, z, t, d);
}

template <class T>
volume4D<T>::volume4D(const volume4D<T>& source) : LAZY::lazymanager() {
  reinitialize(source);
}

template <class T>
volume4D<T>::~volume4D() {
  destroy();
}

template <class T>
volume4D<T>& volume4D<T>::operator=(const volume4D<T>& source) {
  reinitialize(source);
  return *this;
}

template <class T>
volume4D<T>& volume4D<T>::operator=(const volume<T>& vol) {
  if (holds(vol)) {
    const volume<T> copy(vol);
    return *this = copy;
  }
  clear();
  addvolume(vol);
  return *this;
}

template <class T>
T volume4D<T>::operator=(T val) {
  set_cache_fresh(false);
  // Limits kept by deletions under a box may reach beyond the list.
  for (int t = std::max(mint(), 0); t <= std::min(maxt(), tsize() - 1); ++t) volumelist[t] = val;
  return val;
}

template <class T>
int volume4D<T>::initialize(int x, int y, int z, int t, T* d) {
  if (x < 0 || y < 0 || z < 0 || t < 0) imthrow("volume4D: negative size in initialize", 4);
  destroy();
  // Consecutive slices of d; a grid too large for one volume is refused by the
  // first volume, before any slice beyond it is formed.
  std::int64_t step = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y), &step) ||
      __builtin_mul_overflow(step, static_cast<std::int64_t>(z), &step))
    step = 0;
  try {
    volumelist.resize(static_cast<std::size_t>(t));
    for (int i = 0; i < t; ++i)
      volumelist[i].reinitialize(x, y, z, d == nullptr ? nullptr : d + i * step, false);
  } catch (const std::bad_alloc&) {
    volumelist.clear();
    setdefaultproperties();
    imthrow("Out of memory", 99);
  } catch (const std::length_error&) {
    volumelist.clear();
    setdefaultproperties();
    imthrow("Out of memory", 99);
  } catch (...) {
    // A volume refused its buffer: no half-built series is left behind.
    volumelist.clear();
    setdefaultproperties();
    throw;
  }
  setdefaultproperties();
  return 0;
}

template <class T>
int volume4D<T>::reinitialize(int x, int y, int z, int t, T* d) {
  return initialize(x, y, z, t, d);
}

template <class T>
int volume4D<T>::reinitialize(const volume4D<T>& source) {
  if (&source == this) return 0;
  destroy();
  // Copying the list gives every volume the source volume's voxels and all its
  // properties, fresh cached values included, as assigning each one would.
  std::vector<volume<T>> copies(source.volumelist);
  volumelist.swap(copies);
  setdefaultproperties();
  copy_series_properties(source);
  return 0;
}

template <class T>
void volume4D<T>::destroy() {
  volumelist.clear();
}

template <class T>
void volume4D<T>::insertvolume(const volume<T>& vol, int t) {
  if (holds(vol)) {
    const volume<T> copy(vol);
    insertvolume(copy, t);
    return;
  }
  const int n = tsize();
  if (t < 0 || t > n) t = n;
  if (n > 0 && (vol.xsize() != volumelist[0].xsize() || vol.ysize() != volumelist[0].ysize() ||
                vol.zsize() != volumelist[0].zsize()))
    imthrow("Non-equal volume sizes in volume4D", 3);
  volumelist.insert(volumelist.begin() + t, vol);
  if (!roiactive) setdefaultlimits();
  make_consistent_params(*this, t);
  set_cache_fresh(false);
}

template <class T>
void volume4D<T>::addvolume(const volume4D<T>& source) {
  // Fixed at the call, so a series appended to itself appends its range once.
  const std::int64_t t0 = source.mint();
  const std::int64_t t1 = source.maxt();
  const std::int64_t n = source.tsize();
  const std::int64_t fitting = std::min(t1, n - 1) - t0 + 1;
  if (fitting > 0) volumelist.reserve(volumelist.size() + static_cast<std::size_t>(fitting));
  for (std::int64_t t = t0; t <= t1; ++t) {
    if (t < 0 || t >= n) imthrow("Out of Bounds (time index)", 5);
    insertvolume(source.volumelist[static_cast<std::size_t>(t)], tsize());
  }
}

template <class T>
void volume4D<T>::deletevolume(int t) {
  if (volumelist.empty()) return;
  const int n = tsize();
  if (t < 0 || t >= n) t = n - 1;
  volumelist.erase(volumelist.begin() + t);
  // A box in force keeps its limits as set, even where they now reach beyond the
  // list, so that they are in force again once volumes are added back.
  if (!roiactive) setdefaultlimits();
  set_cache_fresh(false);
}

template <class T>
void volume4D<T>::clear() {
  for (int t = tsize() - 1; t >= 0; --t) deletevolume(t);
}

template <class T>
int volume4D<T>::copyvolumes(const volume4D<T>& source) {
  if (&source == this) return 0;
  if (tsize() != source.tsize()) imthrow("Attempted to copy with non-matching tsizes", 2);
  for (std::size_t t = 0; t < volumelist.size(); ++t) volumelist[t] = source.volumelist[t];
  // The volumes may have taken other extents.
  if (!roiactive) setdefaultlimits();
  return 0;
}

template <class T>
void volume4D<T>::copy_series_properties(const volume4D<T>& source) {
  copybasicproperties(source, *this);
  copylazymanager(source);
  minmaxcache.copy_from(source.minmaxcache, this);
  sumscache.copy_from(source.sumscache, this);
  robustlimitscache.copy_from(source.robustlimitscache, this);
  percentilecache.copy_from(source.percentilecache, this);
  histogramcache.copy_from(source.histogramcache, this);
  pvaluelist = source.pvaluelist;
  histnbins = source.histnbins;
  histlower = source.histlower;
  histupper = source.histupper;
}

template <class T>
int volume4D<T>::copyproperties(const volume4D<T>& source) {
  if (&source == this) return 0;
  copy_series_properties(source);
  if (sameabssize(source, *this, false)) {
    for (std::size_t t = 0; t < volumelist.size(); ++t) volumelist[t].copyproperties(source.volumelist[t]);
  } else {
    // Either range may reach beyond its list after deletions under a box: each
    // walk stops at its last volume.
    const std::int64_t s0 = source.mint();
    const std::int64_t s1 = std::min(source.maxt(), source.tsize() - 1);
    for (std::int64_t t = mint(); t <= std::min(maxt(), tsize() - 1); ++t) {
      const std::int64_t s = std::min(s0 + (t - mint()), s1);
      const volume<T>& from = source[static_cast<int>(s)];
      (*this)[static_cast<int>(t)].copyproperties(from);
    }
  }
  set_cache_fresh(false);
  return 0;
}

template <class T>
int volume4D<T>::copyproperties(const volume<T>& vol) {
  for (volume<T>& v : volumelist) v.copyproperties(vol);
  return 0;
}

template <class T>
void volume4D<T>::setdefaultproperties() {
  trvalue = 1.0f;
  limitvec.resize(8, 0);
  setdefaultlimits();
  roilimitvec = limitvec;
  roiactive = false;
  extrapmode = zerofill;
  interpmode = trilinearinterp;
  padvalue = 0;
  minmaxcache.bind(this, calc_minmax<T>);
  sumscache.bind(this, calc_sums<T>);
  percentilecache.bind(this, calc_percentiles<T>);
  robustlimitscache.bind(this, calc_robustlimits<T>);
  histogramcache.bind(this, calc_histogram<T>);
  pvaluelist = detail::default_pvalues();
  set_cache_fresh(false);
}

template <class T>
void volume4D<T>::setdefaultlimits() const {
  limitvec[0] = limitvec[1] = limitvec[2] = limitvec[3] = 0;
  limitvec[4] = detail::last_index(xsize());
  limitvec[5] = detail::last_index(ysize());
  limitvec[6] = detail::last_index(zsize());
  limitvec[7] = tsize() - 1;
  if (volumelist.empty()) limitvec[4] = limitvec[5] = limitvec[6] = -1;
}

template <class T>
void volume4D<T>::enforcelimits(std::vector<int>& box) const {
  if (box.size() != 8) return;
  box[3] = std::max(box[3], 0);
  box[7] = std::min(box[7], tsize() - 1);
}

template <class T>
bool volume4D<T>::holds(const volume<T>& vol) const {
  if (volumelist.empty()) return false;
  const std::less<const volume<T>*> before;
  const volume<T>* p = &vol;
  return !before(p, volumelist.data()) && before(p, volumelist.data() + volumelist.size());
}

template <class T>
int volume4D<T>::time_count() const {
  const std::int64_t n = static_cast<std::int64_t>(maxt()) - mint() + 1;
  return static_cast<int>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<int>::max()));
}

template <class T>
void volume4D<T>::check_time_limits() const {
  if (maxt() >= mint() && (mint() < 0 || maxt() >= tsize())) imthrow("Out of Bounds (time index)", 5);
}

// -- Sizes and header properties

template <class T>
void volume4D<T>::setxdim(float x) {
  for (volume<T>& v : volumelist) v.setxdim(x);
}

template <class T>
void volume4D<T>::setydim(float y) {
  for (volume<T>& v : volumelist) v.setydim(y);
}

template <class T>
void volume4D<T>::setzdim(float z) {
  for (volume<T>& v : volumelist) v.setzdim(z);
}

template <class T>
void volume4D<T>::settdim(float tr) {
  trvalue = std::fabs(tr);
}

template <class T>
void volume4D<T>::setdims(float x, float y, float z, float tr) {
  setxdim(x);
  setydim(y);
  setzdim(z);
  settdim(tr);
}

template <class T>
void volume4D<T>::set_sform(int code, const NEWMAT::Matrix& mat) const {
  for (const volume<T>& v : volumelist) v.set_sform(code, mat);
}

template <class T>
void volume4D<T>::set_qform(int code, const NEWMAT::Matrix& mat) const {
  for (const volume<T>& v : volumelist) v.set_qform(code, mat);
}

template <class T>
void volume4D<T>::set_intent(int code, float p1, float p2, float p3) const {
  for (const volume<T>& v : volumelist) v.set_intent(code, p1, p2, p3);
}

template <class T>
void volume4D<T>::setAuxFile(const std::string& name) {
  for (volume<T>& v : volumelist) v.setAuxFile(name);
}

template <class T>
void volume4D<T>::setDisplayMaximumMinimum(float maximum, float minimum) const {
  for (const volume<T>& v : volumelist) v.setDisplayMaximumMinimum(maximum, minimum);
}

template <class T>
void volume4D<T>::setDisplayMaximum(float maximum) const {
  if (!volumelist.empty()) setDisplayMaximumMinimum(maximum, volumelist[0].getDisplayMinimum());
}

template <class T>
void volume4D<T>::setDisplayMinimum(float minimum) const {
  if (!volumelist.empty()) setDisplayMaximumMinimum(volumelist[0].getDisplayMaximum(), minimum);
}

template <class T>
NEWMAT::Matrix volume4D<T>::swapmat(int dx, int dy, int dz) const {
  if (volumelist.empty()) return NEWMAT::IdentityMatrix(4);
  return volumelist[0].swapmat(dx, dy, dz);
}

template <class T>
NEWMAT::Matrix volume4D<T>::swapmat(const std::string& dx, const std::string& dy, const std::string& dz) const {
  return swapmat(dimarg(dx), dimarg(dy), dimarg(dz));
}

template <class T>
NEWMAT::Matrix volume4D<T>::volarisvox2mm_mat() const {
  if (volumelist.empty()) return NEWMAT::IdentityMatrix(4);
  return volumelist[0].volarisvox2mm_mat();
}

template <class T>
NEWMAT::Matrix volume4D<T>::niftivox2volarisvox_mat() const {
  if (volumelist.empty()) return NEWMAT::IdentityMatrix(4);
  return volumelist[0].niftivox2volarisvox_mat();
}

template <class T>
void volume4D<T>::follow_first_volume_box() {
  const std::vector<int>& box = volumelist[0].ROIlimits();
  roilimitvec[0] = box[0];
  roilimitvec[1] = box[1];
  roilimitvec[2] = box[2];
  roilimitvec[4] = box[3];
  roilimitvec[5] = box[4];
  roilimitvec[6] = box[5];
  if (roiactive) {
    limitvec = roilimitvec;
    enforcelimits(limitvec);
  } else {
    setdefaultlimits();
  }
  set_cache_fresh(false);
}

template <class T>
void volume4D<T>::swapdimensions(int dx, int dy, int dz) {
  if (volumelist.empty()) return;
  for (volume<T>& v : volumelist) v.swapdimensions(dx, dy, dz);
  follow_first_volume_box();
}

template <class T>
void volume4D<T>::swapdimensions(const std::string& dx, const std::string& dy, const std::string& dz) {
  swapdimensions(dimarg(dx), dimarg(dy), dimarg(dz));
}

template <class T>
void volume4D<T>::swapLRorder() {
  if (volumelist.empty()) return;
  for (volume<T>& v : volumelist) v.swapLRorder();
  follow_first_volume_box();
}

template <class T>
void volume4D<T>::setLRorder(int order) {
  if (order != left_right_order()) swapLRorder();
}

template <class T>
void volume4D<T>::makeradiological() {
  if (left_right_order() == 1) swapLRorder();
}

template <class T>
void volume4D<T>::makeneurological() {
  if (left_right_order() == -1) swapLRorder();
}

// -- Region of interest, limits and bounds

template <class T>
void volume4D<T>::setROIlimits(int x0, int y0, int z0, int x1, int y1, int z1) const {
  roilimitvec[0] = std::min(x0, x1);
  roilimitvec[1] = std::min(y0, y1);
  roilimitvec[2] = std::min(z0, z1);
  roilimitvec[4] = std::max(x0, x1);
  roilimitvec[5] = std::max(y0, y1);
  roilimitvec[6] = std::max(z0, z1);
  enforcelimits(roilimitvec);
  for (const volume<T>& v : volumelist) v.setROIlimits(x0, y0, z0, x1, y1, z1);
  if (roiactive) activateROI();
}

template <class T>
void volume4D<T>::setROIlimits(int t0, int t1) const {
  roilimitvec[3] = std::min(t0, t1);
  roilimitvec[7] = std::max(t0, t1);
  enforcelimits(roilimitvec);
  if (roiactive) activateROI();
}

template <class T>
void volume4D<T>::setROIlimits(int x0, int y0, int z0, int t0, int x1, int y1, int z1, int t1) const {
  setROIlimits(x0, y0, z0, x1, y1, z1);
  setROIlimits(t0, t1);
}

template <class T>
void volume4D<T>::setROIlimits(const std::vector<int>& box) const {
  if (box.size() == 8) setROIlimits(box[0], box[1], box[2], box[3], box[4], box[5], box[6], box[7]);
}

template <class T>
void volume4D<T>::activateROI() const {
  roiactive = true;
  enforcelimits(roilimitvec);
  limitvec = roilimitvec;
  set_cache_fresh(false);
  for (const volume<T>& v : volumelist) v.activateROI();
}

template <class T>
void volume4D<T>::deactivateROI() const {
  roiactive = false;
  setdefaultlimits();
  set_cache_fresh(false);
  for (const volume<T>& v : volumelist) v.deactivateROI();
}

template <class T>
volume4D<T> volume4D<T>::ROI() const {
  check_time_limits();
  auto extent = [](int lo, int hi) {
    const std::int64_t e = static_cast<std::int64_t>(hi) - lo + 1;
    if (e > std::numeric_limits<int>::max()) imthrow("Out of memory", 99);
    return static_cast<int>(std::max<std::int64_t>(e, 0));
  };
  const int ex = extent(minx(), maxx());
  const int ey = extent(miny(), maxy());
  const int ez = extent(minz(), maxz());
  volume4D<T> roi;
  roi.reinitialize(ex, ey, ez, time_count(), nullptr);
  for (int k = 0; k < roi.tsize(); ++k) roi.volumelist[k].copyROIonly(volumelist[mint() + k]);
  roi.copyproperties(*this);
  roi.deactivateROI();
  roi.set_cache_fresh(false);
  return roi;
}

template <class T>
int volume4D<T>::copyROIonly(const volume4D<T>& source) {
  if (!samesize(*this, source, false)) imthrow("Attempted to copy ROIs when different sizes", 3);
  for (std::int64_t k = 0; source.mint() + k <= source.maxt(); ++k) {
    const volume<T>& from = source[static_cast<int>(source.mint() + k)];
    (*this)[static_cast<int>(mint() + k)].copyROIonly(from);
  }
  set_cache_fresh(false);
  return 0;
}

template <class T>
void volume4D<T>::setextrapolationvalidity(bool xv, bool yv, bool zv) const {
  for (const volume<T>& v : volumelist) v.setextrapolationvalidity(xv, yv, zv);
}

template <class T>
std::vector<bool> volume4D<T>::getextrapolationvalidity() const {
  if (volumelist.empty()) imthrow("getextrapolationvalidity: No volumes defined yet", 10);
  return volumelist[0].getextrapolationvalidity();
}

// -- Interpolation and extrapolation settings

template <class T>
void volume4D<T>::setinterpolationmethod(interpolation interp) const {
  interpmode = interp;
  if (interp == userinterpolation) defineuserinterpolation(userinterpfn);
  for (const volume<T>& v : volumelist) v.setinterpolationmethod(interp);
  if ((interp == sincinterp || interp == kernelinterp) && !volumelist.empty())
    for (std::size_t t = 1; t < volumelist.size(); ++t) volumelist[t].definekernelinterpolation(volumelist[0]);
}

template <class T>
void volume4D<T>::setextrapolationmethod(extrapolation extrap) const {
  extrapmode = extrap;
  for (const volume<T>& v : volumelist) v.setextrapolationmethod(extrap);
}

template <class T>
void volume4D<T>::setpadvalue(T padval) const {
  padvalue = padval;
  for (const volume<T>& v : volumelist) v.setpadvalue(padval);
}

template <class T>
void volume4D<T>::setsplineorder(unsigned int order) const {
  for (const volume<T>& v : volumelist) v.setsplineorder(order);
}

template <class T>
int volume4D<T>::getsplineorder() const {
  if (volumelist.empty()) imthrow("getsplineorder: No volumes defined yet", 10);
  return static_cast<int>(volumelist[0].getsplineorder());
}

template <class T>
void volume4D<T>::definekernelinterpolation(const NEWMAT::ColumnVector& kx, const NEWMAT::ColumnVector& ky,
                                            const NEWMAT::ColumnVector& kz, int wx, int wy, int wz) const {
  for (const volume<T>& v : volumelist) v.definekernelinterpolation(kx, ky, kz, wx, wy, wz);
}

template <class T>
void volume4D<T>::definekernelinterpolation(const volume4D<T>& other) const {
  if (!other.volumelist.empty()) definekernelinterpolation(other.volumelist[0]);
}

template <class T>
void volume4D<T>::definekernelinterpolation(const volume<T>& vol) const {
  for (const volume<T>& v : volumelist) v.definekernelinterpolation(vol);
}

template <class T>
void volume4D<T>::definesincinterpolation(const std::string& name, int wx, int wy, int wz, int nstore) const {
  for (const volume<T>& v : volumelist) v.definesincinterpolation(name, wx, wy, wz, nstore);
}

template <class T>
void volume4D<T>::definesincinterpolation(const std::string& name, int w, int nstore) const {
  for (const volume<T>& v : volumelist) v.definesincinterpolation(name, w, nstore);
}

template <class T>
void volume4D<T>::defineuserinterpolation(interpolator fn) const {
  userinterpfn = fn;
  for (const volume<T>& v : volumelist) v.defineuserinterpolation(fn);
}

template <class T>
void volume4D<T>::defineuserextrapolation(extrapolator fn) const {
  userextrapfn = fn;
  for (const volume<T>& v : volumelist) v.defineuserextrapolation(fn);
}

// -- Time series and matrix views

template <class T>
NEWMAT::ColumnVector volume4D<T>::voxelts(int x, int y, int z) const {
  const int n = time_count();
  NEWMAT::ColumnVector ts(n);
  if (n == 0) return ts;
  check_time_limits();
  for (int k = 0; k < n; ++k) ts(k + 1) = static_cast<double>(volumelist[mint() + k](x, y, z));
  return ts;
}

template <class T>
void volume4D<T>::setvoxelts(const NEWMAT::ColumnVector& ts, int x, int y, int z) {
  const int n = time_count();
  if (ts.Nrows() != n) imthrow("setvoxelts - incorrectly sized vector", 3);
  check_time_limits();
  for (int k = 0; k < n; ++k) volumelist[mint() + k](x, y, z) = NUMARIS::saturating_cast<T>(ts(k + 1));
  set_cache_fresh(false);
}

template <class T>
template <class F>
void volume4D<T>::scan_mask(const volume<T>& mask, F f) const {
  int column = 0;
  for (std::int64_t z = mask.minz(); z <= mask.maxz(); ++z)
    for (std::int64_t y = mask.miny(); y <= mask.maxy(); ++y)
      for (std::int64_t x = mask.minx(); x <= mask.maxx(); ++x) {
        const int xi = static_cast<int>(x), yi = static_cast<int>(y), zi = static_cast<int>(z);
        if (detail::selects(mask(xi, yi, zi))) f(xi, yi, zi, column++);
      }
}

template <class T>
NEWMAT::Matrix volume4D<T>::matrix(const volume<T>& mask, std::vector<long>& voxelindices) const {
  voxelindices.clear();
  if (volumelist.empty()) return NEWMAT::Matrix();
  const volume<T>& first = volumelist[0];
  if (!samesize(mask, first, false)) imthrow("Mask of different size used in matrix()", 3);
  check_time_limits();
  const int rows = time_count();
  const int columns = static_cast<int>(no_mask_voxels(mask));
  NEWMAT::Matrix m(rows, columns);
  m = 0.0;
  double* store = m.Store();
  // Equal extents: every position of the first volume's limits fits an int.
  const int dx = static_cast<int>(static_cast<std::int64_t>(first.minx()) - mask.minx());
  const int dy = static_cast<int>(static_cast<std::int64_t>(first.miny()) - mask.miny());
  const int dz = static_cast<int>(static_cast<std::int64_t>(first.minz()) - mask.minz());
  const long nx = mask.xsize();
  const long ny = mask.ysize();
  const int t0 = mint();
  scan_mask(mask, [&](int x, int y, int z, int c) {
    if (c >= columns) return;
    voxelindices.push_back(x + nx * (y + ny * static_cast<long>(z)));
    for (int r = 0; r < rows; ++r)
      store[static_cast<std::ptrdiff_t>(r) * columns + c] =
          static_cast<double>(volumelist[t0 + r](x + dx, y + dy, z + dz));
  });
  return m;
}

template <class T>
NEWMAT::Matrix volume4D<T>::matrix(const volume<T>& mask) const {
  std::vector<long> voxelindices;
  return matrix(mask, voxelindices);
}

template <class T>
NEWMAT::Matrix volume4D<T>::matrix() const {
  if (volumelist.empty()) return NEWMAT::Matrix();
  volume<T> mask(volumelist[0]);
  mask = T(1);
  return matrix(mask);
}

template <class T>
void volume4D<T>::setmatrix(const NEWMAT::Matrix& m, const volume<T>& mask, T pad) {
  if (holds(mask)) {
    const volume<T> copy(mask);
    setmatrix(m, copy, pad);
    return;
  }
  const long columns = no_mask_voxels(mask);
  if (m.Ncols() != columns) imthrow("Incompatible number of mask positions and matrix columns", 4);
  const bool remake = volumelist.empty() || time_count() == 0 || m.Nrows() != time_count() ||
                      !samesize(mask, volumelist[0], false);
  if (remake)
    reinitialize(mask.xsize(), mask.ysize(), mask.zsize(), m.Nrows(), nullptr);
  else
    check_time_limits();
  copyproperties(mask);
  const int t0 = mint();
  const int rows = time_count();
  for (int r = 0; r < rows; ++r) volumelist[t0 + r] = pad;
  set_cache_fresh(false);
  if (rows == 0) return;

  // Scanning the mask's own limits meets exactly the voxels it counted; each lands
  // at the same offset within the first volume's limits.
  const volume<T>& first = volumelist[0];
  const std::int64_t dx = static_cast<std::int64_t>(first.minx()) - mask.minx();
  const std::int64_t dy = static_cast<std::int64_t>(first.miny()) - mask.miny();
  const std::int64_t dz = static_cast<std::int64_t>(first.minz()) - mask.minz();
  const double* store = m.Store();
  const int ncols = m.Ncols();
  scan_mask(mask, [&](int x, int y, int z, int c) {
    if (c >= ncols) return;
    const std::int64_t tx = x + dx, ty = y + dy, tz = z + dz;
    const bool fits = tx >= std::numeric_limits<int>::min() && tx <= std::numeric_limits<int>::max() &&
                      ty >= std::numeric_limits<int>::min() && ty <= std::numeric_limits<int>::max() &&
                      tz >= std::numeric_limits<int>::min() && tz <= std::numeric_limits<int>::max();
    if (!fits) return;
    for (int r = 0; r < rows; ++r)
      volumelist[t0 + r](static_cast<int>(tx), static_cast<int>(ty), static_cast<int>(tz)) =
          NUMARIS::saturating_cast<T>(store[static_cast<std::ptrdiff_t>(r) * ncols + c]);
  });
}

template <class T>
void volume4D<T>::setmatrix(const NEWMAT::Matrix& m) {
  if (volumelist.empty()) imthrow("setmatrix: No volumes defined yet", 10);
  volume<T> mask(volumelist[0]);
  mask = T(1);
  setmatrix(m, mask, T(0));
}

template <class T>
NEWMAT::Matrix volume4D<T>::matrix2volkey(volume<T>& mask) const {
  int count = 0;
  for (int z = 0; z < zsize(); ++z)
    for (int y = 0; y < ysize(); ++y)
      for (int x = 0; x < xsize(); ++x)
        if (detail::selects(mask(x, y, z))) ++count;
  NEWMAT::Matrix keys(count, 3);
  int row = 0;
  for (int z = 0; z < zsize(); ++z)
    for (int y = 0; y < ysize(); ++y)
      for (int x = 0; x < xsize(); ++x)
        if (detail::selects(mask(x, y, z)) && row < count) {
          ++row;
          keys(row, 1) = x;
          keys(row, 2) = y;
          keys(row, 3) = z;
        }
  return keys;
}

template <class T>
volume<int> volume4D<T>::vol2matrixkey(volume<T>& mask) const {
  volume<int> keys(xsize(), ysize(), zsize());
  int key = 0;
  for (int z = 0; z < zsize(); ++z)
    for (int y = 0; y < ysize(); ++y)
      for (int x = 0; x < xsize(); ++x) keys.value(x, y, z) = detail::selects(mask(x, y, z)) ? ++key : 0;
  return keys;
}

// -- Arithmetic, thresholding and binarising

template <class T>
volume4D<T>& volume4D<T>::combine(T val, scalarop op) {
  check_time_limits();
  set_cache_fresh(false);
  for (int t = mint(); t <= maxt(); ++t) (volumelist[t].*op)(val);
  return *this;
}

template <class T>
volume4D<T>& volume4D<T>::combine(const volume<T>& vol, volumeop op, const char* message) {
  // An operand that is one of the volumes changes with it part-way.
  if (holds(vol)) {
    const volume<T> copy(vol);
    return combine(copy, op, message);
  }
  check_time_limits();
  for (int t = mint(); t <= maxt(); ++t)
    if (!samesize(volumelist[t], vol, false)) imthrow(message, 3);
  set_cache_fresh(false);
  for (int t = mint(); t <= maxt(); ++t) (volumelist[t].*op)(vol);
  return *this;
}

template <class T>
volume4D<T>& volume4D<T>::combine(const volume4D<T>& other, volumeop op, const char* message) {
  if (!samesize(*this, other, false)) imthrow(message, 3);
  const int n = time_count();
  if (n > 0) {
    check_time_limits();
    other.check_time_limits();
  }
  const int t0 = mint();
  const int s0 = other.mint();
  for (int k = 0; k < n; ++k)
    if (!samesize(volumelist[t0 + k], other.volumelist[s0 + k], false)) imthrow(message, 3);
  set_cache_fresh(false);
  // A series combined with itself pairs every volume with itself, so no pair reads
  // a volume that an earlier pair changed.
  for (int k = 0; k < n; ++k) (volumelist[t0 + k].*op)(other.volumelist[s0 + k]);
  return *this;
}

template <class T>
volume4D<T>& volume4D<T>::operator+=(T val) {
  return combine(val, &volume<T>::operator+=);
}

template <class T>
volume4D<T>& volume4D<T>::operator-=(T val) {
  return combine(val, &volume<T>::operator-=);
}

template <class T>
volume4D<T>& volume4D<T>::operator*=(T val) {
  return combine(val, &volume<T>::operator*=);
}

template <class T>
volume4D<T>& volume4D<T>::operator/=(T val) {
  return combine(val, &volume<T>::operator/=);
}

template <class T>
volume4D<T>& volume4D<T>::operator+=(const volume<T>& vol) {
  return combine(vol, &volume<T>::operator+=, "Attempted to add images/ROIs of different sizes");
}

template <class T>
volume4D<T>& volume4D<T>::operator-=(const volume<T>& vol) {
  return combine(vol, &volume<T>::operator-=, "Attempted to subtract images/ROIs of different sizes");
}

template <class T>
volume4D<T>& volume4D<T>::operator*=(const volume<T>& vol) {
  return combine(vol, &volume<T>::operator*=, "Attempted to multiply images/ROIs of different sizes");
}

template <class T>
volume4D<T>& volume4D<T>::operator/=(const volume<T>& vol) {
  return combine(vol, &volume<T>::operator/=, "Attempted to divide images/ROIs of different sizes");
}

template <class T>
volume4D<T>& volume4D<T>::operator+=(const volume4D<T>& other) {
  return combine(other, &volume<T>::operator+=, "Attempted to add images/ROIs of different sizes");
}

template <class T>
volume4D<T>& volume4D<T>::operator-=(const volume4D<T>& other) {
  return combine(other, &volume<T>::operator-=, "Attempted to subtract images/ROIs of different sizes");
}

template <class T>
volume4D<T>& volume4D<T>::operator*=(const volume4D<T>& other) {
  return combine(other, &volume<T>::operator*=, "Attempted to multiply images/ROIs of different sizes");
}

template <class T>
volume4D<T>& volume4D<T>::operator/=(const volume4D<T>& other) {
  return combine(other, &volume<T>::operator/=, "Attempted to divide images/ROIs of different sizes");
}

template <class T>
volume4D<T> volume4D<T>::operator+(T val) const {
  volume4D<T> result(*this);
  result += val;
  return result;
}

template <class T>
volume4D<T> volume4D<T>::operator-(T val) const {
  volume4D<T> result(*this);
  result -= val;
  return result;
}

template <class T>
volume4D<T> volume4D<T>::operator*(T val) const {
  volume4D<T> result(*this);
  result *= val;
  return result;
}

template <class T>
volume4D<T> volume4D<T>::operator/(T val) const {
  volume4D<T> result(*this);
  result /= val;
  return result;
}

template <class T>
volume4D<T> volume4D<T>::operator+(const volume<T>& vol) const {
  volume4D<T> result(*this);
  result += vol;
  return result;
}

template <class T>
volume4D<T> volume4D<T>::operator-(const volume<T>& vol) const {
  volume4D<T> result(*this);
  result -= vol;
  return result;
}

template <class T>
volume4D<T> volume4D<T>::operator*(const volume<T>& vol) const {
  volume4D<T> result(*this);
  result *= vol;
  return result;
}

template <class T>
volume4D<T> volume4D<T>::operator/(const volume<T>& vol) const {
  volume4D<T> result(*this);
  result /= vol;
  return result;
}

template <class T>
volume4D<T> volume4D<T>::operator+(const volume4D<T>& other) const {
  volume4D<T> result(*this);
  result += other;
  return result;
}

template <class T>
volume4D<T> volume4D<T>::operator-(const volume4D<T>& other) const {
  volume4D<T> result(*this);
  result -= other;
  return result;
}

template <class T>
volume4D<T> volume4D<T>::operator*(const volume4D<T>& other) const {
  volume4D<T> result(*this);
  result *= other;
  return result;
}

template <class T>
volume4D<T> volume4D<T>::operator/(const volume4D<T>& other) const {
  volume4D<T> result(*this);
  result /= other;
  return result;
}

template <class T>
void volume4D<T>::threshold(T lower, T upper, threshtype kind) {
  check_time_limits();
  set_cache_fresh(false);
  for (int t = mint(); t <= maxt(); ++t) volumelist[t].threshold(lower, upper, kind);
}

template <class T>
void volume4D<T>::binarise(T lower, T upper, threshtype kind) {
  check_time_limits();
  set_cache_fresh(false);
  for (int t = mint(); t <= maxt(); ++t) volumelist[t].binarise(lower, upper, kind);
}

// -- Cached and masked statistics

template <class T>
double volume4D<T>::mean() const {
  const double n = volumelist.empty() ? 0.0 : static_cast<double>(nvoxels()) * time_count();
  return sum() / (n >= 1.0 ? n : 1.0);
}

template <class T>
double volume4D<T>::variance() const {
  const double n = volumelist.empty() ? 0.0 : static_cast<double>(nvoxels()) * time_count();
  const double m = mean();
  return (n / (n - 1.0)) * (sumsquares() / n - m * m);
}

template <class T>
T volume4D<T>::percentile(float p) const {
  return detail::cached_percentile<T>(pvaluelist, percentilecache, p);
}

template <class T>
NEWMAT::ColumnVector volume4D<T>::histogram(int nbins, T minval, T maxval) const {
  if (detail::store_histogram_settings(nbins, minval, maxval, histnbins, histlower, histupper))
    histogramcache.force_recalculation();
  return histogramcache.value();
}

template <class T>
template <class M>
double volume4D<T>::masked_mean(const M& mask) const {
  const double s = sum(mask);
  const std::int64_t n = detail::masked_value_count(*this, mask);
  return s / static_cast<double>(std::max<std::int64_t>(n, 1));
}

template <class T>
template <class M>
double volume4D<T>::masked_variance(const M& mask) const {
  // The mask is tested before the series, so an empty mask reports itself even
  // where the sums would raise.
  if (no_mask_voxels(mask) == 0) {
    detail::empty_mask_message();
    return 0.0;
  }
  const std::vector<double> s = calc_sums(*this, mask);
  const std::int64_t n = detail::masked_value_count(*this, mask);
  if (n < 1) {
    detail::empty_mask_message();
    return 0.0;
  }
  const double nd = static_cast<double>(n);
  const double m = s[0] / nd;
  return (nd / static_cast<double>(std::max<std::int64_t>(n - 1, 1))) * (s[1] / nd - m * m);
}

template <class T>
template <class M>
T volume4D<T>::masked_percentile(float p, const M& mask) const {
  detail::check_percentile_fraction(p);
  return calc_percentiles(*this, mask, std::vector<float>{p})[0];
}

template <class T>
template <class M>
NEWMAT::ColumnVector volume4D<T>::masked_histogram(int nbins, T minval, T maxval, const M& mask) const {
  NEWMAT::ColumnVector hist;
  calc_histogram(*this, nbins, static_cast<double>(minval), static_cast<double>(maxval), hist, mask, true);
  return hist;
}

}  // namespace VOLARIS

#include "stats/volarisstats4D_impl.h"

namespace VOLARIS {
extern template class volume4D<char>;
extern template class volume4D<short>;
extern template class volume4D<int>;
extern template class volume4D<float>;
extern template class volume4D<double>;
}  // namespace VOLARIS

#endif
