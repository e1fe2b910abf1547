#include "functions/resample.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <type_traits>

#include "functions/padfillguard.h"

namespace VOLARIS {

namespace {

// Sums of voxel classes: exact 64-bit sums for integer voxels, the voxel's own
// precision otherwise.
template <class T>
using class_sum = std::conditional_t<std::is_integral_v<T>, std::int64_t, T>;

// The 27-voxel smoothing around read(0, 0, 0). Each class is summed in a fixed
// order, then the classes are weighted in double precision.
template <class T, class Read>
double stencil(Read read) {
  using S = class_sum<T>;
  const S c = read(0, 0, 0);
  S f = read(1, 0, 0);
  f += read(-1, 0, 0);
  f += read(0, 1, 0);
  f += read(0, -1, 0);
  f += read(0, 0, 1);
  f += read(0, 0, -1);
  S e = read(1, 1, 0);
  e += read(1, -1, 0);
  e += read(-1, 1, 0);
  e += read(-1, -1, 0);
  e += read(1, 0, 1);
  e += read(1, 0, -1);
  e += read(-1, 0, 1);
  e += read(-1, 0, -1);
  e += read(0, 1, 1);
  e += read(0, 1, -1);
  e += read(0, -1, 1);
  e += read(0, -1, -1);
  S k = read(1, 1, 1);
  k += read(1, 1, -1);
  k += read(1, -1, 1);
  k += read(1, -1, -1);
  k += read(-1, 1, 1);
  k += read(-1, 1, -1);
  k += read(-1, -1, 1);
  k += read(-1, -1, -1);
  return ((0.125 * static_cast<double>(c) + 0.0625 * static_cast<double>(f)) + 0.0312 * static_cast<double>(e)) +
         0.0156 * static_cast<double>(k);
}

// The mean of the 2x2x2 block from read(0, 0, 0).
template <class T, class Read>
T block_mean(Read read) {
  using S = class_sum<T>;
  S s = read(0, 0, 0);
  s += read(1, 0, 0);
  s += read(0, 1, 0);
  s += read(1, 1, 0);
  s += read(0, 0, 1);
  s += read(1, 0, 1);
  s += read(0, 1, 1);
  s += read(1, 1, 1);
  if constexpr (std::is_integral_v<T>)
    return NUMARIS::saturating_cast<T>(static_cast<double>(s) * 0.125);
  else
    return s * T(0.125);
}

// The result's transforms are the source's coded ones times the matrix from result
// voxels to source voxels; uncoded ones stay as copied.
template <class T>
void resampled_transforms(const volume<T>& vin, const volume<T>& result, const NEWMAT::Matrix& m) {
  if (vin.sform_code() != 0) result.set_sform(vin.sform_code(), vin.sform_mat() * m);
  if (vin.qform_code() != 0) result.set_qform(vin.qform_code(), vin.qform_mat() * m);
}

int halved(int size) { return static_cast<int>((static_cast<std::int64_t>(size) + 1) / 2); }

// Samples along one axis: the extent over the step, at least 1; false when that
// is not a number or beyond the int range.
bool samples_along(int lo, int hi, float step, int& n) {
  const float v = static_cast<float>((static_cast<double>(hi) - lo) + 1.0) / step;
  if (!(v < 2147483648.0f)) return false;
  n = (v < 1.0f) ? 1 : static_cast<int>(v);
  return true;
}

}  // namespace

template <class T>
volume<T> subsample_by_2(const volume<T>& vin, bool voxel_aligned) {
  const padfill_guard<T> guard(vin);
  volume<T> result(halved(vin.xsize()), halved(vin.ysize()), halved(vin.zsize()));
  result.copyproperties(vin);
  result.setdims(2.0f * vin.xdim(), 2.0f * vin.ydim(), 2.0f * vin.zdim());
  NEWMAT::Matrix m = NEWMAT::IdentityMatrix(4);
  for (int r = 1; r <= 3; ++r) {
    m(r, r) = 2.0;
    if (!voxel_aligned) m(r, 4) = 0.5;
  }
  resampled_transforms(vin, result, m);
  result.setROIlimits(vin.minx() / 2, vin.miny() / 2, vin.minz() / 2, vin.maxx() / 2, vin.maxy() / 2,
                      vin.maxz() / 2);

  const int sx = vin.xsize(), sy = vin.ysize(), sz = vin.zsize();
  const std::ptrdiff_t row = sx;
  const std::ptrdiff_t slice = row * sy;
  T* out = result.nsfbegin();
  for (int z = 0; z < result.zsize(); ++z)
    for (int y = 0; y < result.ysize(); ++y)
      for (int x = 0; x < result.xsize(); ++x) {
        const int cx = 2 * x, cy = 2 * y, cz = 2 * z;
        // Reads wholly inside the grid take the buffer; the others go through the
        // voxel access, which extrapolates beyond the grid.
        auto checked = [&](int dx, int dy, int dz) -> T { return vin(cx + dx, cy + dy, cz + dz); };
        if (voxel_aligned) {
          double v;
          if (cx >= 1 && cy >= 1 && cz >= 1 && cx + 1 < sx && cy + 1 < sy && cz + 1 < sz) {
            const T* p = vin.basicptr(cx, cy, cz);
            v = stencil<T>([p, row, slice](int dx, int dy, int dz) { return p[dx + dy * row + dz * slice]; });
          } else {
            v = stencil<T>(checked);
          }
          *out++ = NUMARIS::saturating_cast<T>(v);
        } else if (cx + 1 < sx && cy + 1 < sy && cz + 1 < sz) {
          const T* p = vin.basicptr(cx, cy, cz);
          *out++ = block_mean<T>([p, row, slice](int dx, int dy, int dz) { return p[dx + dy * row + dz * slice]; });
        } else {
          *out++ = block_mean<T>(checked);
        }
      }
  return result;
}

template <class T>
volume<T> isotropic_resample(const volume<T>& vin, float scale) {
  if (scale < 0.0f) {
    std::cerr << "WARNING:: Negative scale in isotropic_resample - using abs value" << std::endl;
    scale = std::fabs(scale);
  }
  const float stepx = scale / vin.xdim();
  const float stepy = scale / vin.ydim();
  const float stepz = scale / vin.zdim();
  int nx = 0, ny = 0, nz = 0;
  if (scale == 0.0f || !samples_along(vin.minx(), vin.maxx(), stepx, nx) ||
      !samples_along(vin.miny(), vin.maxy(), stepy, ny) || !samples_along(vin.minz(), vin.maxz(), stepz, nz))
    imthrow("isotropic_resample: scale gives no usable grid", 4);

  const padfill_guard<T> guard(vin);
  volume<T> result(nx, ny, nz);
  T* out = result.nsfbegin();
  float pz = 0.0f;
  for (int k = 0; k < nz; ++k, pz += stepz) {
    float py = 0.0f;
    for (int j = 0; j < ny; ++j, py += stepy) {
      float px = 0.0f;
      for (int i = 0; i < nx; ++i, px += stepx) *out++ = NUMARIS::saturating_cast<T>(vin.interpolate(px, py, pz));
    }
  }
  result.copyproperties(vin);
  // The source's box is in source voxels: it means nothing on the new grid.
  result.deactivateROI();
  result.setROIlimits(0, 0, 0, nx - 1, ny - 1, nz - 1);
  result.setdims(scale, scale, scale);
  NEWMAT::Matrix m = NEWMAT::IdentityMatrix(4);
  m(1, 1) = stepx;
  m(2, 2) = stepy;
  m(3, 3) = stepz;
  resampled_transforms(vin, result, m);
  return result;
}

#define VQX_RESAMPLE_INSTANTIATE(T)                                  \
  template volume<T> subsample_by_2(const volume<T>&, bool); \
  template volume<T> isotropic_resample(const volume<T>&, float);
VQX_RESAMPLE_INSTANTIATE(char)
VQX_RESAMPLE_INSTANTIATE(short)
VQX_RESAMPLE_INSTANTIATE(int)
VQX_RESAMPLE_INSTANTIATE(float)
VQX_RESAMPLE_INSTANTIATE(double)
#undef VQX_RESAMPLE_INSTANTIATE

}  // namespace VOLARIS
