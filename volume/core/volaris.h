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
#include <type_traits>
#include <vector>

#include "core/lazy.h"
#include "core/newmatwrap.h"
#include "io/vqxxform.h"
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

// ==== Interpolation, orientation and arithmetic (begin) =================================

// How a range [lower, upper] is tested by threshold and binarise. Stored as an int:
// any other value keeps no voxel.
enum threshtype : int { inclusiverange = 0, exclusiverange = 1 };

namespace detail {
enum class arithop { add, subtract, multiply, divide };
}  // namespace detail

// ==== Interpolation, orientation and arithmetic (end) ===================================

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

  // ==== Interpolation, orientation and arithmetic (begin) ===============================

  // -- Interpolation at real-valued positions (voxel index units). Voxel values are
  // taken in single precision; reads outside the volume follow the extrapolation
  // rule. A NaN position is outside; positions beyond +-2^30 voxels saturate there.

  float interpolate(float x, float y, float z) const;
  // As interpolate, but nearest and trilinear reads are unchecked: the caller
  // guarantees the rounded index, or the floor's 2x2x2 cell, lies in the volume.
  float interpolatevalue(float x, float y, float z) const;
  // The value, and the partial derivative along dir (0 x, 1 y, 2 z) in value units
  // per voxel; trilinear and spline modes only.
  float interp1partial(float x, float y, float z, int dir, float* deriv) const;
  float interp3partial(float x, float y, float z, float* dfdx, float* dfdy, float* dfdz) const;
  // The separable kernel rule, renormalised over the support voxels that exist.
  float kernelinterpolation(float x, float y, float z) const;

  // Selecting sincinterp installs the default Blackman kernel (width 7, 1201
  // samples) when the volume has none. The mode is tested only when used.
  void setinterpolationmethod(interpolation interp) const;
  interpolation getinterpolationmethod() const { return interpmethod; }
  void defineuserinterpolation(interpolator fn) const { userinterp = fn; }
  // Full widths in voxels; the half-width is (w - 1) / 2. Kernels sample [-w, +w]
  // of their half-width evenly. None of these changes the mode.
  void definekernelinterpolation(const NEWMAT::ColumnVector& kx, const NEWMAT::ColumnVector& ky,
                                 const NEWMAT::ColumnVector& kz, int wx, int wy, int wz) const;
  // The handle of the stored kernel (none until a kernel is defined).
  const NUMARIS::kernel& interpolationkernel() const { return interpkernel; }
  // Shares the other volume's stored kernel (or its lack of one).
  void definekernelinterpolation(const volume<T>& other) const { interpkernel = other.interpkernel; }
  void definesincinterpolation(const std::string& name, int wx, int wy, int wz, int nstore) const;
  void definesincinterpolation(const std::string& name, int w, int nstore) const {
    definesincinterpolation(name, w, w, w, nstore);
  }

  // -- Voxel-to-world transforms and orientation. Axis codes: 1, 2, 3 name x, y, z;
  // a negative code the same axis reversed.

  // Axis-swap matrix in scaled voxel coordinates; a bad code gives a zero row.
  NEWMAT::Matrix swapmat(int dx, int dy, int dz) const;
  NEWMAT::Matrix swapmat(const std::string& dx, const std::string& dy, const std::string& dz) const;
  // Voxel to millimetres: the coded sform, else the coded qform, else the voxel
  // sizes; elements rounded to single precision.
  NEWMAT::Matrix volarisvox2mm_mat() const;
  // From NIfTI voxel indices to this volume's: the x reversal for a volume stored
  // neurologically and held radiologically, else the identity.
  NEWMAT::Matrix niftivox2volarisvox_mat() const;
  // -1 radiological (also with no transform coded), 1 neurological, 0 when the
  // coded sform and qform disagree.
  int left_right_order() const;
  void swapdimensions(int dx, int dy, int dz) { basic_swapdimensions(dx, dy, dz, true); }
  void swapdimensions(const std::string& dx, const std::string& dy, const std::string& dz);
  // Reorders and flips the axes in place, transforms and region of interest along.
  // With keepLRorder a reflection is undone in the transforms, so the left-right
  // order stays. Bad codes raise image exception 8 and change nothing.
  void basic_swapdimensions(int dx, int dy, int dz, bool keepLRorder);
  void swapLRorder() { basic_swapdimensions(-1, 2, 3, false); }
  void setLRorder(int order);
  void makeradiological();
  void makeneurological();
  // (x, y, z) of a linear voxel index.
  std::vector<int> labelToCoord(long label) const;

  // -- Arithmetic over the region of interest (when in use) or the whole buffer.
  // Integer types wrap around; an integer division by 0 gives 0.

  T operator=(T val);
  volume<T>& operator+=(T val);
  volume<T>& operator-=(T val);
  volume<T>& operator*=(T val);
  volume<T>& operator/=(T val);
  // The operand's limits must have the same extents; the boxes align at their low
  // corners.
  volume<T>& operator+=(const volume<T>& other);
  volume<T>& operator-=(const volume<T>& other);
  volume<T>& operator*=(const volume<T>& other);
  volume<T>& operator/=(const volume<T>& other);
  volume<T> operator+(T val) const;
  volume<T> operator-(T val) const;
  volume<T> operator*(T val) const;
  volume<T> operator/(T val) const;
  volume<T> operator+(const volume<T>& other) const;
  volume<T> operator-(const volume<T>& other) const;
  volume<T> operator*(const volume<T>& other) const;
  volume<T> operator/(const volume<T>& other) const;

  // -- Thresholding, binarising and vector exchange

  // Zeroes the visited voxels not in range.
  void threshold(T lower, T upper, threshtype kind);
  // Zeroes the visited voxels below lower (up to the cached maximum stays).
  void threshold(T lower) { threshold(lower, max(), inclusiverange); }
  // Visited voxels become 1 in range, 0 otherwise.
  void binarise(T lower, T upper, threshtype kind);
  void binarise(T lower) { binarise(lower, max(), inclusiverange); }
  // Every voxel, x fastest, whatever the region of interest.
  NEWMAT::ColumnVector vec() const;
  // Voxels the mask does not select (value not above 0) give 0.
  NEWMAT::ColumnVector vec(const volume<T>& mask) const;
  // Entries are converted to T: integer types truncate toward zero and saturate,
  // NaN gives 0.
  void insert_vec(const NEWMAT::ColumnVector& pvec);
  void insert_vec(const NEWMAT::ColumnVector& pvec, const volume<T>& mask);

  // ==== Interpolation, orientation and arithmetic (end) =================================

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

  // ==== Interpolation, orientation and arithmetic (begin) ===============================

  // The eight voxels around (x, y, z) for the trilinear rules, in the order s000,
  // s001, s010, s011, s100, s101, s110, s111 (s_abc at (ix+a, iy+b, iz+c)), and
  // the fractions; interior cells are read by fixed offsets, others voxel by voxel.
  void trilinear_corners(float x, float y, float z, float s[8], float& dx, float& dy, float& dz) const;
  // The same eight voxels of the cell at (ix, iy, iz), unchecked.
  void cell_corners(int ix, int iy, int iz, float s[8]) const;
  float trilinear(float x, float y, float z) const;
  // Calls f(voxel) for every voxel of the region of interest that lies in the
  // volume, or of the whole buffer when no region is in use.
  template <class F>
  void for_each_region_voxel(F f);
  template <detail::arithop op>
  volume<T>& combine(T val);
  template <detail::arithop op>
  volume<T>& combine(const volume<T>& other, const char* message);
  void select_range(T lower, T upper, threshtype kind, bool binary);
  // A mask voxel at the position of voxel i = (x, y, z) of this volume selects it;
  // a mask of other sizes is read through its guarded access.
  bool mask_selects(const volume<T>& mask, int i, int x, int y, int z) const;
  void check_vector_rows(const NEWMAT::ColumnVector& pvec) const;

  // ==== Interpolation, orientation and arithmetic (end) =================================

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

// Image exception 4 unless 0 <= p <= 1 (NaN included).
inline void check_percentile_fraction(float p) {
  if (!(p >= 0.0f && p <= 1.0f)) imthrow("Percentiles must be in the range [0.0,1.0]", 4);
}

// The percentile of p from a cached property holding one value per listed fraction.
// A fraction not yet listed is appended and every percentile computed again for it;
// a list of values shorter than the fractions (none were gathered) answers 0.
template <class T, class Cache>
T cached_percentile(std::vector<float>& pvals, const Cache& cache, float p) {
  check_percentile_fraction(p);
  int idx = get_pval_index(pvals, p);
  if (idx == pval_index_end()) {
    pvals.push_back(p);
    cache.force_recalculation();
    idx = static_cast<int>(pvals.size()) - 1;
  }
  const std::vector<T>& values = cache.value();
  return static_cast<std::size_t>(idx) < values.size() ? values[idx] : T(0);
}

// Stores the settings of a histogram request; true when any of them differed (a
// NaN bound never equals the stored one).
template <class T>
bool store_histogram_settings(int nbins, T minval, T maxval, int& storedbins, T& storedmin, T& storedmax) {
  bool changed = false;
  if (nbins != storedbins) {
    storedbins = nbins;
    changed = true;
  }
  if (!(minval == storedmin)) {
    storedmin = minval;
    changed = true;
  }
  if (!(maxval == storedmax)) {
    storedmax = maxval;
    changed = true;
  }
  return changed;
}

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

// ==== Interpolation, orientation and arithmetic (begin) =================================

namespace detail {

// Real positions become voxel indices within +-2^30: every rule then sees a voxel
// far outside, and index arithmetic around it cannot overflow. A NaN position lies
// outside, at the low end.
constexpr int position_index_limit = 1 << 30;

inline int saturate_index(double v) {
  if (!(v > -position_index_limit)) return -position_index_limit;
  if (v >= position_index_limit) return position_index_limit;
  return static_cast<int>(v);
}

// floor(c) as an index, and c's fraction beyond it (0 for NaN and infinities; a
// position beyond the float's integer range has none anyway).
inline int floor_index(float c, float& fraction) {
  const float f = std::floor(c);
  fraction = std::isfinite(c) ? c - f : 0.0f;
  return saturate_index(f);
}

// The nearest index, halves away from zero.
inline int nearest_index(float c) {
  if (std::isnan(c)) return -position_index_limit;
  return std::clamp(NUMARIS::round(c), -position_index_limit, position_index_limit);
}

// The trilinear blend of s000, s001, s010, s011, s100, s101, s110, s111: along x,
// then y, then z.
inline float trilinear_blend(const float s[8], float dx, float dy, float dz) {
  const float a00 = s[0] + dx * (s[4] - s[0]);
  const float a10 = s[2] + dx * (s[6] - s[2]);
  const float a01 = s[1] + dx * (s[5] - s[1]);
  const float a11 = s[3] + dx * (s[7] - s[3]);
  const float b0 = a00 + dy * (a10 - a00);
  const float b1 = a01 + dy * (a11 - a01);
  return b0 + dz * (b1 - b0);
}

// One voxel operation. Integer voxels compute on widened values and wrap around to
// their width; a division by 0 gives 0, and the one quotient that overflows
// (INT_MIN / -1) wraps like the rest.
template <class T, arithop op>
T arithmetic(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    if constexpr (op == arithop::add) return a + b;
    if constexpr (op == arithop::subtract) return a - b;
    if constexpr (op == arithop::multiply) return a * b;
    if constexpr (op == arithop::divide) return a / b;
  } else {
    const std::int64_t x = a;
    const std::int64_t y = b;
    std::int64_t r = 0;
    if constexpr (op == arithop::add) r = x + y;
    if constexpr (op == arithop::subtract) r = x - y;
    if constexpr (op == arithop::multiply) r = x * y;
    if constexpr (op == arithop::divide) r = (y == 0) ? 0 : x / y;
    return static_cast<T>(static_cast<std::uint64_t>(r));
  }
}

}  // namespace detail

// -- Interpolation

template <class T>
void volume<T>::trilinear_corners(float x, float y, float z, float s[8], float& dx, float& dy,
                                  float& dz) const {
  const int ix = detail::floor_index(x, dx);
  const int iy = detail::floor_index(y, dy);
  const int iz = detail::floor_index(z, dz);
  if (ix >= 0 && iy >= 0 && iz >= 0 && ix < detail::last_index(sizex) && iy < detail::last_index(sizey) &&
      iz < detail::last_index(sizez)) {
    cell_corners(ix, iy, iz, s);
    return;
  }
  // A cell touching or crossing the edge: every corner on its own, the outside
  // ones by the extrapolation rule, whatever their weight.
  for (int c = 0; c < 8; ++c)
    s[c] = static_cast<float>(extrapolate(ix + ((c >> 2) & 1), iy + ((c >> 1) & 1), iz + (c & 1)));
}

template <class T>
void volume<T>::cell_corners(int ix, int iy, int iz, float s[8]) const {
  const T* p = data + index(ix, iy, iz);
  const std::ptrdiff_t row = sizex;
  const std::ptrdiff_t slice = slicevoxels;
  s[0] = static_cast<float>(p[0]);
  s[1] = static_cast<float>(p[slice]);
  s[2] = static_cast<float>(p[row]);
  s[3] = static_cast<float>(p[row + slice]);
  s[4] = static_cast<float>(p[1]);
  s[5] = static_cast<float>(p[1 + slice]);
  s[6] = static_cast<float>(p[1 + row]);
  s[7] = static_cast<float>(p[1 + row + slice]);
}

template <class T>
float volume<T>::trilinear(float x, float y, float z) const {
  float s[8];
  float dx, dy, dz;
  trilinear_corners(x, y, z, s, dx, dy, dz);
  return detail::trilinear_blend(s, dx, dy, dz);
}

template <class T>
float volume<T>::interpolate(float x, float y, float z) const {
  switch (static_cast<unsigned int>(interpmethod)) {
    case nearestvoxel:
      return static_cast<float>(
          extrapolate(detail::nearest_index(x), detail::nearest_index(y), detail::nearest_index(z)));
    case trilinearinterp:
      return trilinear(x, y, z);
    case sincinterp:
    case kernelinterp:
      return kernelinterpolation(x, y, z);
    case userinterpolation:
      if (userinterp == nullptr) imthrow("No user interpolation method set", 7);
      return userinterp(*this, x, y, z);
    case splineinterp:
      return splineinterpolate(x, y, z);
    default:
      break;
  }
  imthrow("Invalid interpolation method", 6);
}

template <class T>
float volume<T>::interpolatevalue(float x, float y, float z) const {
  if (interpmethod == nearestvoxel) {
    return static_cast<float>(
        data[index(detail::nearest_index(x), detail::nearest_index(y), detail::nearest_index(z))]);
  }
  if (interpmethod == trilinearinterp) {
    float dx, dy, dz;
    const int ix = detail::floor_index(x, dx);
    const int iy = detail::floor_index(y, dy);
    const int iz = detail::floor_index(z, dz);
    float s[8];
    cell_corners(ix, iy, iz, s);
    return detail::trilinear_blend(s, dx, dy, dz);
  }
  return interpolate(x, y, z);
}

template <class T>
float volume<T>::interp1partial(float x, float y, float z, int dir, float* deriv) const {
  if (interpmethod == splineinterp) return spline_interp1partial(x, y, z, dir, deriv);
  if (interpmethod != trilinearinterp)
    imthrow("Derivatives only implemented for tri-linear and spline interpolation", 10);
  if (static_cast<unsigned int>(dir) > 2) imthrow("Ivalid derivative direction", 11);

  float s[8];
  float dx, dy, dz;
  trilinear_corners(x, y, z, s, dx, dy, dz);
  // The two faces of the cell across the axis, each a bilinear blend in the other
  // two axes.
  auto face = [](float v00, float v01, float v10, float v11, float outer, float inner) {
    return (1.0f - outer) * (v00 * (1.0f - inner) + v01 * inner) + outer * (v10 * (1.0f - inner) + v11 * inner);
  };
  float lower, upper, t;
  if (dir == 0) {
    lower = face(s[0], s[1], s[2], s[3], dy, dz);
    upper = face(s[4], s[5], s[6], s[7], dy, dz);
    t = dx;
  } else if (dir == 1) {
    lower = face(s[0], s[1], s[4], s[5], dx, dz);
    upper = face(s[2], s[3], s[6], s[7], dx, dz);
    t = dy;
  } else {
    lower = face(s[0], s[2], s[4], s[6], dx, dy);
    upper = face(s[1], s[3], s[5], s[7], dx, dy);
    t = dz;
  }
  *deriv = upper - lower;
  return t * upper + (1.0f - t) * lower;
}

template <class T>
float volume<T>::interp3partial(float x, float y, float z, float* dfdx, float* dfdy, float* dfdz) const {
  if (interpmethod == splineinterp) return spline_interp3partial(x, y, z, dfdx, dfdy, dfdz);
  if (interpmethod != trilinearinterp)
    imthrow("interp3partial: Derivatives only implemented for tri-linear and spline interpolation", 10);

  float s[8];
  float dx, dy, dz;
  trilinear_corners(x, y, z, s, dx, dy, dz);
  const float ez = 1.0f - dz;
  const float ey = 1.0f - dy;
  const float p00 = s[0] * ez + s[1] * dz;
  const float p10 = s[4] * ez + s[5] * dz;
  const float p01 = s[2] * ez + s[3] * dz;
  const float p11 = s[6] * ez + s[7] * dz;
  *dfdx = (p10 - p00) * ey + (p11 - p01) * dy;
  *dfdy = (p01 - p00) * (1.0f - dx) + (p11 - p10) * dx;
  const float g0 = (1.0f - dx) * (s[0] * ey + s[2] * dy) + dx * (s[4] * ey + s[6] * dy);
  const float g1 = (1.0f - dx) * (s[1] * ey + s[3] * dy) + dx * (s[5] * ey + s[7] * dy);
  *dfdz = g1 - g0;
  return ez * g0 + dz * g1;
}

template <class T>
float volume<T>::kernelinterpolation(float x, float y, float z) const {
  NUMARIS::kernelstorage* k = interpkernel.getstorage();
  if (k == nullptr) imthrow("ERROR: Must set kernel parameters before using interpolation!", 7);

  float fx, fy, fz;
  const int ix = detail::floor_index(x, fx);
  const int iy = detail::floor_index(y, fy);
  const int iz = detail::floor_index(z, fz);
  const int wx = k->halfwidthx;
  const int wy = k->halfwidthy;
  const int wz = k->halfwidthz;
  for (int d = -wz; d <= wz; ++d) k->weightsz[d + wz] = NUMARIS::kernelval(static_cast<float>(d) + fz, wz, k->samplesz);
  for (int d = -wy; d <= wy; ++d) k->weightsy[d + wy] = NUMARIS::kernelval(static_cast<float>(d) + fy, wy, k->samplesy);
  for (int d = -wx; d <= wx; ++d) k->weightsx[d + wx] = NUMARIS::kernelval(static_cast<float>(d) + fx, wx, k->samplesx);

  // The support voxels that exist; the others are skipped, not extrapolated. The
  // voxel at ix + d takes the weight written for -d.
  auto span = [](int centre, int w, int size, std::int64_t& lo, std::int64_t& hi) {
    lo = std::max<std::int64_t>(static_cast<std::int64_t>(centre) - w, 0);
    hi = std::min<std::int64_t>(static_cast<std::int64_t>(centre) + w, static_cast<std::int64_t>(size) - 1);
  };
  std::int64_t x0, x1, y0, y1, z0, z1;
  span(ix, wx, sizex, x0, x1);
  span(iy, wy, sizey, y0, y1);
  span(iz, wz, sizez, z0, z1);
  const float* weightx = k->weightsx.data();
  const float* weighty = k->weightsy.data();
  const float* weightz = k->weightsz.data();
  const std::int64_t cx = static_cast<std::int64_t>(wx) + ix;
  const std::int64_t cy = static_cast<std::int64_t>(wy) + iy;
  const std::int64_t cz = static_cast<std::int64_t>(wz) + iz;
  float total = 0.0f;
  float sum = 0.0f;
  for (std::int64_t zz = z0; zz <= z1; ++zz) {
    const float wzz = weightz[cz - zz];
    for (std::int64_t yy = y0; yy <= y1; ++yy) {
      const float wyy = weighty[cy - yy];
      const T* row = data + index(0, static_cast<int>(yy), static_cast<int>(zz));
      for (std::int64_t xx = x0; xx <= x1; ++xx) {
        const float weight = (weightx[cx - xx] * wyy) * wzz;
        total += weight;
        if constexpr (std::is_same_v<T, double>)
          sum += weight * row[xx];
        else
          sum += weight * static_cast<float>(row[xx]);
      }
    }
  }
  if (std::fabs(static_cast<double>(total)) > 1e-9) return sum / total;
  return static_cast<float>(extrapolate(ix, iy, iz));
}

template <class T>
void volume<T>::setinterpolationmethod(interpolation interp) const {
  interpmethod = interp;
  if (interp == sincinterp && interpkernel.getstorage() == nullptr) definesincinterpolation("blackman", 7, 1201);
}

template <class T>
void volume<T>::definekernelinterpolation(const NEWMAT::ColumnVector& kx, const NEWMAT::ColumnVector& ky,
                                          const NEWMAT::ColumnVector& kz, int wx, int wy, int wz) const {
  if (wx < 0 || wy < 0 || wz < 0) imthrow("definekernelinterpolation: kernel width must not be negative", 10);
  interpkernel.setkernel(kx, ky, kz, (wx - 1) / 2, (wy - 1) / 2, (wz - 1) / 2);
}

template <class T>
void volume<T>::definesincinterpolation(const std::string& name, int wx, int wy, int wz, int nstore) const {
  if (nstore < 1) nstore = 1;
  const NEWMAT::ColumnVector kx = NUMARIS::sinckernel1D(name, wx, nstore);
  const NEWMAT::ColumnVector ky = NUMARIS::sinckernel1D(name, wy, nstore);
  const NEWMAT::ColumnVector kz = NUMARIS::sinckernel1D(name, wz, nstore);
  definekernelinterpolation(kx, ky, kz, wx, wy, wz);
}

// -- Voxel-to-world transforms and orientation

template <class T>
NEWMAT::Matrix volume<T>::swapmat(int dx, int dy, int dz) const {
  NEWMAT::Matrix m(4, 4);
  m = 0.0;
  m(4, 4) = 1.0;
  setrow(m, 1, dx, *this);
  setrow(m, 2, dy, *this);
  setrow(m, 3, dz, *this);
  return m;
}

template <class T>
NEWMAT::Matrix volume<T>::swapmat(const std::string& dx, const std::string& dy, const std::string& dz) const {
  return swapmat(dimarg(dx), dimarg(dy), dimarg(dz));
}

template <class T>
NEWMAT::Matrix volume<T>::volarisvox2mm_mat() const {
  NEWMAT::Matrix m;
  short code = 0;
  vox2mm_all(*this, m, code);
  return m;
}

template <class T>
NEWMAT::Matrix volume<T>::niftivox2volarisvox_mat() const {
  NEWMAT::Matrix identity = NEWMAT::IdentityMatrix(4);
  if (storedradiological || left_right_order() != -1) return identity;
  const NEWMAT::Matrix sampling = sampling_mat();
  return sampling.i() * swapmat(-1, 2, 3) * sampling;
}

template <class T>
int volume<T>::left_right_order() const {
  return VqxGetLeftRightOrder2(sformcode, qformcode, NUMARIS::newmat_to_mat44(sformmat),
                               NUMARIS::newmat_to_mat44(qformmat));
}

template <class T>
void volume<T>::swapdimensions(const std::string& dx, const std::string& dy, const std::string& dz) {
  swapdimensions(dimarg(dx), dimarg(dy), dimarg(dz));
}

template <class T>
void volume<T>::basic_swapdimensions(int dx, int dy, int dz, bool keepLRorder) {
  auto known = [](int c) { return c >= -3 && c <= 3 && c != 0; };
  if (!known(dx) || !known(dy) || !known(dz)) imthrow("Invalid dimension numbers entered to swapdimensions", 8);
  auto axis = [](int c) { return ((c < 0) ? -c : c) - 1; };
  if (axis(dx) == axis(dy) || axis(dx) == axis(dz) || axis(dy) == axis(dz))
    imthrow("Dimension numbers were not a permutation in swapdimensions", 8);

  const int size[3] = {sizex, sizey, sizez};
  const float dim[3] = {dimx, dimy, dimz};
  volume<T> w(size[axis(dx)], size[axis(dy)], size[axis(dz)]);
  if (totalvoxels > 0) {
    const int codes[3] = {dx, dy, dz};
    // Where each old coordinate goes along the new axes.
    std::ptrdiff_t step[3] = {0, 0, 0};
    std::ptrdiff_t origin = 0;
    const std::ptrdiff_t newstride[3] = {1, w.sizex, w.slicevoxels};
    for (int n = 0; n < 3; ++n) {
      const int a = axis(codes[n]);
      if (codes[n] > 0) {
        step[a] = newstride[n];
      } else {
        step[a] = -newstride[n];
        origin += static_cast<std::ptrdiff_t>(size[a] - 1) * newstride[n];
      }
    }
    const T* in = data;
    for (int z = 0; z < sizez; ++z)
      for (int y = 0; y < sizey; ++y)
        for (int x = 0; x < sizex; ++x) w.data[origin + x * step[0] + y * step[1] + z * step[2]] = *in++;
  }
  w.copyproperties(*this);

  // A reflection kept out of the transforms keeps the left-right order; the voxels
  // stay where they were moved.
  if (keepLRorder && swapmat(dx, dy, dz).Determinant() < 0.0) dx = -dx;
  w.setdims(dim[axis(dx)], dim[axis(dy)], dim[axis(dz)]);
  const NEWMAT::Matrix toold = sampling_mat().i() * swapmat(dx, dy, dz).i() * w.sampling_mat();
  w.set_sform(sformcode, sformmat * toold);
  w.set_qform(qformcode, qformmat * toold);

  const int codes[3] = {dx, dy, dz};
  const int lo[3] = {minx(), miny(), minz()};
  const int hi[3] = {maxx(), maxy(), maxz()};
  int box[6];
  for (int n = 0; n < 3; ++n) {
    const int a = axis(codes[n]);
    auto flip = [&](int v) {
      const std::int64_t f = static_cast<std::int64_t>(size[a]) - 1 - v;
      return static_cast<int>(std::clamp<std::int64_t>(f, std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max()));
    };
    box[n] = (codes[n] > 0) ? lo[a] : flip(lo[a]);
    box[n + 3] = (codes[n] > 0) ? hi[a] : flip(hi[a]);
  }
  w.setROIlimits(box[0], box[1], box[2], box[3], box[4], box[5]);
  w.set_cache_fresh(false);
  w.deactivateROI();
  if (activeroi) w.activateROI();

  *this = w;
}

template <class T>
void volume<T>::setLRorder(int order) {
  if (order != left_right_order()) swapLRorder();
}

template <class T>
void volume<T>::makeradiological() {
  if (left_right_order() == 1) swapLRorder();
}

template <class T>
void volume<T>::makeneurological() {
  if (left_right_order() == -1) swapLRorder();
}

template <class T>
std::vector<int> volume<T>::labelToCoord(long label) const {
  if (sizex <= 0 || sizey <= 0) imthrow("labelToCoord: volume has no voxels", 8);
  const std::int64_t nx = sizex;
  const std::int64_t nxy = nx * sizey;
  const std::int64_t l = label;
  return {static_cast<int>(l % nx), static_cast<int>((l % nxy) / nx), static_cast<int>(l / nxy)};
}

// -- Arithmetic

template <class T>
template <class F>
void volume<T>::for_each_region_voxel(F f) {
  if (!activeroi) {
    for (T *p = data, *end = data + totalvoxels; p != end; ++p) f(*p);
    return;
  }
  // Only the part of the box that lies in the volume has voxels to change.
  const int x0 = std::max(minx(), 0);
  const int y0 = std::max(miny(), 0);
  const int z0 = std::max(minz(), 0);
  const int x1 = std::min(maxx(), detail::last_index(sizex));
  const int y1 = std::min(maxy(), detail::last_index(sizey));
  const int z1 = std::min(maxz(), detail::last_index(sizez));
  for (int z = z0; z <= z1; ++z)
    for (int y = y0; y <= y1; ++y)
      for (T *p = data + index(x0, y, z), *end = p + (x1 - x0 + 1); p < end; ++p) f(*p);
}

template <class T>
template <detail::arithop op>
volume<T>& volume<T>::combine(T val) {
  for_each_region_voxel([val](T& v) { v = detail::arithmetic<T, op>(v, val); });
  set_cache_fresh(false);
  return *this;
}

template <class T>
template <detail::arithop op>
volume<T>& volume<T>::combine(const volume<T>& other, const char* message) {
  if (!samesize(*this, other, false)) imthrow(message, 3);
  if (!activeroi && !other.activeroi) {
    // Whole volumes of equal extents: the buffers match voxel for voxel.
    const int n = std::min(totalvoxels, other.totalvoxels);
    for (int i = 0; i < n; ++i) data[i] = detail::arithmetic<T, op>(data[i], other.data[i]);
  } else {
    // The boxes align at their low corners; the operand reads through its own
    // access, so a position outside it follows its extrapolation rule.
    const std::int64_t ox = static_cast<std::int64_t>(other.minx()) - minx();
    const std::int64_t oy = static_cast<std::int64_t>(other.miny()) - miny();
    const std::int64_t oz = static_cast<std::int64_t>(other.minz()) - minz();
    const int x0 = activeroi ? std::max(minx(), 0) : 0;
    const int y0 = activeroi ? std::max(miny(), 0) : 0;
    const int z0 = activeroi ? std::max(minz(), 0) : 0;
    const int x1 = std::min(maxx(), detail::last_index(sizex));
    const int y1 = std::min(maxy(), detail::last_index(sizey));
    const int z1 = std::min(maxz(), detail::last_index(sizez));
    for (int z = z0; z <= z1; ++z)
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
          const T w = other(static_cast<int>(x + ox), static_cast<int>(y + oy), static_cast<int>(z + oz));
          T& v = data[index(x, y, z)];
          v = detail::arithmetic<T, op>(v, w);
        }
  }
  set_cache_fresh(false);
  return *this;
}

template <class T>
T volume<T>::operator=(T val) {
  for_each_region_voxel([val](T& v) { v = val; });
  set_cache_fresh(false);
  return val;
}

template <class T>
volume<T>& volume<T>::operator+=(T val) {
  return combine<detail::arithop::add>(val);
}

template <class T>
volume<T>& volume<T>::operator-=(T val) {
  return combine<detail::arithop::subtract>(val);
}

template <class T>
volume<T>& volume<T>::operator*=(T val) {
  return combine<detail::arithop::multiply>(val);
}

template <class T>
volume<T>& volume<T>::operator/=(T val) {
  return combine<detail::arithop::divide>(val);
}

template <class T>
volume<T>& volume<T>::operator+=(const volume<T>& other) {
  return combine<detail::arithop::add>(other, "Attempted to add images/ROIs of different sizes");
}

template <class T>
volume<T>& volume<T>::operator-=(const volume<T>& other) {
  return combine<detail::arithop::subtract>(other, "Attempted to subtract images/ROIs of different sizes");
}

template <class T>
volume<T>& volume<T>::operator*=(const volume<T>& other) {
  return combine<detail::arithop::multiply>(other, "Attempted to multiply images/ROIs of different sizes");
}

template <class T>
volume<T>& volume<T>::operator/=(const volume<T>& other) {
  return combine<detail::arithop::divide>(other, "Attempted to divide images/ROIs of different sizes");
}

template <class T>
volume<T> volume<T>::operator+(T val) const {
  volume<T> result(*this);
  result += val;
  return result;
}

template <class T>
volume<T> volume<T>::operator-(T val) const {
  volume<T> result(*this);
  result -= val;
  return result;
}

template <class T>
volume<T> volume<T>::operator*(T val) const {
  volume<T> result(*this);
  result *= val;
  return result;
}

template <class T>
volume<T> volume<T>::operator/(T val) const {
  volume<T> result(*this);
  result /= val;
  return result;
}

template <class T>
volume<T> volume<T>::operator+(const volume<T>& other) const {
  volume<T> result(*this);
  result += other;
  return result;
}

template <class T>
volume<T> volume<T>::operator-(const volume<T>& other) const {
  volume<T> result(*this);
  result -= other;
  return result;
}

template <class T>
volume<T> volume<T>::operator*(const volume<T>& other) const {
  volume<T> result(*this);
  result *= other;
  return result;
}

template <class T>
volume<T> volume<T>::operator/(const volume<T>& other) const {
  volume<T> result(*this);
  result /= other;
  return result;
}

// -- Thresholding, binarising and vector exchange

template <class T>
void volume<T>::select_range(T lower, T upper, threshtype kind, bool binary) {
  set_cache_fresh(false);
  auto in_range = [lower, upper, kind](T v) {
    if (kind == inclusiverange) return lower <= v && v <= upper;
    if (kind == exclusiverange) return lower < v && v < upper;
    return false;
  };
  if (binary)
    for_each_region_voxel([&](T& v) { v = in_range(v) ? T(1) : T(0); });
  else
    for_each_region_voxel([&](T& v) {
      if (!in_range(v)) v = 0;
    });
}

template <class T>
void volume<T>::threshold(T lower, T upper, threshtype kind) {
  select_range(lower, upper, kind, false);
}

template <class T>
void volume<T>::binarise(T lower, T upper, threshtype kind) {
  select_range(lower, upper, kind, true);
}

template <class T>
bool volume<T>::mask_selects(const volume<T>& mask, int i, int x, int y, int z) const {
  if (mask.sizex == sizex && mask.sizey == sizey && mask.sizez == sizez) return mask.data[i] > T(0);
  return mask(x, y, z) > T(0);
}

template <class T>
NEWMAT::ColumnVector volume<T>::vec() const {
  NEWMAT::ColumnVector out(totalvoxels);
  for (int i = 0; i < totalvoxels; ++i) out(i + 1) = static_cast<double>(data[i]);
  return out;
}

template <class T>
NEWMAT::ColumnVector volume<T>::vec(const volume<T>& mask) const {
  if (!samesize(*this, mask, false)) imthrow("volume<T>::vec: Mask and volume of different size", 3);
  NEWMAT::ColumnVector out(totalvoxels);
  int i = 0;
  for (int z = 0; z < sizez; ++z)
    for (int y = 0; y < sizey; ++y)
      for (int x = 0; x < sizex; ++x, ++i)
        out(i + 1) = mask_selects(mask, i, x, y, z) ? static_cast<double>(data[i]) : 0.0;
  return out;
}

template <class T>
void volume<T>::check_vector_rows(const NEWMAT::ColumnVector& pvec) const {
  if (pvec.Nrows() == totalvoxels) return;
  std::cout << "pvec.Nrows() = " << pvec.Nrows() << std::endl;
  std::cout << "xsize() = " << xsize() << ",  ysize() = " << ysize() << ",  zsize() = " << zsize() << std::endl;
  imthrow("volume<T>::insert_vec: Size mismatch between ColumnVector and image volume", 3);
}

template <class T>
void volume<T>::insert_vec(const NEWMAT::ColumnVector& pvec) {
  check_vector_rows(pvec);
  set_cache_fresh(false);
  for (int i = 0; i < totalvoxels; ++i) data[i] = NUMARIS::saturating_cast<T>(pvec(i + 1));
}

template <class T>
void volume<T>::insert_vec(const NEWMAT::ColumnVector& pvec, const volume<T>& mask) {
  check_vector_rows(pvec);
  if (!samesize(*this, mask, false)) imthrow("volume<T>::insert_vec: Size mismatch between mask and image volume", 3);
  set_cache_fresh(false);
  int i = 0;
  for (int z = 0; z < sizez; ++z)
    for (int y = 0; y < sizey; ++y)
      for (int x = 0; x < sizex; ++x, ++i)
        data[i] = mask_selects(mask, i, x, y, z) ? NUMARIS::saturating_cast<T>(pvec(i + 1)) : T(0);
}

// ==== Interpolation, orientation and arithmetic (end) ===================================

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
  return detail::cached_percentile<T>(percentilepvals, percentiles, p);
}

template <class T>
NEWMAT::ColumnVector volume<T>::histogram(int nbins, T minval, T maxval) const {
  if (detail::store_histogram_settings(nbins, minval, maxval, nhistbins, histminval, histmaxval))
    histcounts.force_recalculation();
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
  detail::check_percentile_fraction(p);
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
