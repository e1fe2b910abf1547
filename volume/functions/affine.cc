/*
 * Both transforms combine the inverse of aff with the two sampling matrices into one matrix from
 * destination voxel to source voxel, then walk the destination through a shared tracer that hands
 * each position to a lambda. One lambda stores an interpolated sample, the other overwrites voxels
 * that fall outside the source. The destination check comes before the inversion, so an empty
 * destination is reported even when aff is singular.
 */
#include "functions/affine.h"

#include <cstddef>
#include <cstdint>

#include "functions/padfillguard.h"

namespace VOLARIS {

namespace {

template <class T>
void check_destination(const volume<T>& vout) {
  if (vout.nvoxels() == 0 || vout.xsize() <= 0 || vout.ysize() <= 0 || vout.zsize() <= 0)
    imthrow("Attempted to use affine transform with no voxels in vout", 8);
}

// Calls f(x, y, z, px, py, pz) for every voxel of vout with its position under the
// matrix a (vout voxel to source voxel), z outermost, then x, then y; the position
// of voxel y is reached by y single-precision additions of a's second column.
template <class T, class F>
void trace_positions(const volume<T>& vout, const NEWMAT::Matrix& a, F&& f) {
  // NEWMAT indexes from 1, hence the offsets. The fourth row is ignored, so a must be affine.
  float m[3][4];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m[r][c] = static_cast<float>(a(r + 1, c + 1));
  for (int z = 0; z < vout.zsize(); ++z) {
    const float fz = static_cast<float>(z);
    const float zx = m[0][2] * fz, zy = m[1][2] * fz, zz = m[2][2] * fz;
    for (int x = 0; x < vout.xsize(); ++x) {
      const float fx = static_cast<float>(x);
      // Each column restarts from a product, so rounding builds up along y only: with m[0][1] =
      // 0.1, y = 3 adds 0.1 three times rather than multiplying. Regrouping these sums can change
      // the last bits of a position.
      float px = (m[0][0] * fx + zx) + m[0][3];
      float py = (m[1][0] * fx + zy) + m[1][3];
      float pz = (m[2][0] * fx + zz) + m[2][3];
      for (int y = 0; y < vout.ysize(); ++y) {
        f(x, y, z, px, py, pz);
        px += m[0][1];
        py += m[1][1];
        pz += m[2][1];
      }
    }
  }
}

}  // namespace

template <class T>
void raw_affine_transform(const volume<T>& vin, volume<T>& vout, const NEWMAT::Matrix& aff) {
  if (&vin == &vout) {
    // Sampling from the volume being written would read voxels already replaced.
    const volume<T> source(vin);
    raw_affine_transform(source, vout, aff);
    return;
  }
  check_destination(vout);
  NEWMAT::Matrix inverse = aff.i();
  // A swap on the left acts on source coordinates, one on the right on destination coordinates.
  if (vin.left_right_order() == 1) inverse = vin.swapmat(-1, 2, 3) * inverse;
  if (vout.left_right_order() == 1) inverse = inverse * vout.swapmat(-1, 2, 3);
  // Reads right to left: with aff the identity, no swaps, 2 mm destination voxels and 1 mm source
  // voxels, index 3 becomes 6 mm, then source index 6.
  const NEWMAT::Matrix a = vin.sampling_mat().i() * inverse * vout.sampling_mat();

  {
    const padfill_guard<T> guard(vin);
    T* out = vout.nsfbegin();
    // Wide strides keep z * slice from being computed in int, and the explicit index is needed
    // because the tracer does not visit voxels in storage order.
    const std::ptrdiff_t row = vout.xsize();
    const std::ptrdiff_t slice = row * vout.ysize();
    trace_positions(vout, a, [&](int x, int y, int z, float px, float py, float pz) {
      out[z * slice + y * row + x] = NUMARIS::saturating_cast<T>(vin.interpolate(px, py, pz));
    });
  }

  if (vout.sform_code() == 0 && vout.qform_code() != 0) {
    vout.set_sform(vout.qform_code(), vout.qform_mat());
  } else if (vout.qform_code() == 0 && vout.sform_code() != 0) {
    vout.set_qform(vout.sform_code(), vout.sform_mat());
  } else if (vout.sform_code() == 0 && vout.qform_code() == 0) {
    if (vin.sform_code() != 0) {
      // Since a leads into vin's voxels, the product places vout's voxels in vin's coded space.
      vout.set_sform(vin.sform_code(), vin.sform_mat() * a);
      vout.set_qform(vin.sform_code(), vin.sform_mat() * a);
    } else if (vin.qform_code() != 0) {
      vout.set_sform(vin.qform_code(), vin.qform_mat() * a);
      vout.set_qform(vin.qform_code(), vin.qform_mat() * a);
    }
  }
}

template <class T>
void affine_transform_mask(const volume<T>& vin, volume<T>& vout, const NEWMAT::Matrix& aff, float margin,
                           T maskvalue) {
  check_destination(vout);
  const NEWMAT::Matrix a = vin.sampling_mat().i() * aff.i() * vout.sampling_mat();
  const float low = -margin;
  // With size 10 and margin 0.5 the accepted range is -0.5 to 9.5, ends included.
  auto last = [](int size) { return static_cast<float>(static_cast<std::int64_t>(size) - 1); };
  const float highx = last(vin.xsize()) + margin;
  const float highy = last(vin.ysize()) + margin;
  const float highz = last(vin.zsize()) + margin;
  trace_positions(vout, a, [&](int x, int y, int z, float px, float py, float pz) {
    // Negating the whole test matters: comparisons with NaN are false, so such positions get
    // masked.
    if (!(px >= low && py >= low && pz >= low && px <= highx && py <= highy && pz <= highz))
      vout.value(x, y, z) = maskvalue;
  });
}

// The templates are defined here, so other voxel types need a line below to link.
#define VQX_AFFINE_INSTANTIATE(T)                                                            \
  template void raw_affine_transform(const volume<T>&, volume<T>&, const NEWMAT::Matrix&); \
  template void affine_transform_mask(const volume<T>&, volume<T>&, const NEWMAT::Matrix&, float, T);
VQX_AFFINE_INSTANTIATE(char)
VQX_AFFINE_INSTANTIATE(short)
VQX_AFFINE_INSTANTIATE(int)
VQX_AFFINE_INSTANTIATE(float)
VQX_AFFINE_INSTANTIATE(double)
#undef VQX_AFFINE_INSTANTIATE

}  // namespace VOLARIS
