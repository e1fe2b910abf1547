// Template bodies of the statistics side of the volume library, read once volume<T>
// is complete. A part of core/volaris.h; include that header.
#ifndef VQX_VOLUME_STATS_VOLARISSTATS_IMPL_H
#define VQX_VOLUME_STATS_VOLARISSTATS_IMPL_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace VOLARIS {

template <class S, class D>
bool samesize(const volume<S>& vol1, const volume<D>& vol2, bool checkdim) {
  auto extent = [](int lo, int hi) { return static_cast<std::int64_t>(hi) - lo; };
  const bool sizes = extent(vol1.minx(), vol1.maxx()) == extent(vol2.minx(), vol2.maxx()) &&
                     extent(vol1.miny(), vol1.maxy()) == extent(vol2.miny(), vol2.maxy()) &&
                     extent(vol1.minz(), vol1.maxz()) == extent(vol2.minz(), vol2.maxz());
  if (!checkdim) return sizes;
  auto close = [](float a, float b) { return static_cast<double>(std::fabs(a - b)) < 1e-6; };
  return sizes && close(vol1.xdim(), vol2.xdim()) && close(vol1.ydim(), vol2.ydim()) &&
         close(vol1.zdim(), vol2.zdim());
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

}  // namespace VOLARIS

#endif
