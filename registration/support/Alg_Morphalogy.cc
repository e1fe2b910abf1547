/*
 * Grows or shrinks labelled regions by one rule: a voxel holding one given value takes another
 * when some neighbour, reached by a list of offsets, matches that other value. Dilation and
 * erosion are this step with the two values swapped, and opening and closing chain them through a
 * temporary volume. Voxels with a third value are copied through unchanged.
 */
#include "Alg_Morphalogy.h"

#include <cstdint>
#include <cstring>

namespace {

void CopyBytes(unsigned char*** from, unsigned char*** to, int XSize, int YSize, int ZSize) {
  // A negative YSize would become a huge byte count once converted to size_t.
  if (from == to || YSize <= 0) return;
  for (int p = 0; p < ZSize; ++p)
    for (int r = 0; r < XSize; ++r)
      std::memcpy(to[p][r], from[p][r], static_cast<std::size_t>(YSize));
}

}  // namespace

void Alg_Morphalogy::Step(unsigned char*** in, unsigned char*** out, unsigned char from,
                          unsigned char to, bool grow, const Ivector3d* offsets, int count,
                          int XSize, int YSize, int ZSize) const {
  // The recursion goes one level deep, because the snapshot is never the same volume as out.
  if (in == out && ZSize > 0) {
    // Test an unchanged copy, so that voxels changed in this call do not act
    // as neighbours of later ones.
    mvcd::Volume<unsigned char> snapshot(XSize, YSize, ZSize);
    CopyBytes(in, snapshot.v, XSize, YSize, ZSize);
    Step(snapshot.v, out, from, to, grow, offsets, count, XSize, YSize, ZSize);
    return;
  }
  // Copying first means the loop has to write only the voxels that change; with no offsets the
  // result is this copy.
  CopyBytes(in, out, XSize, YSize, ZSize);
  const bool bounded = comparison_ == MorphologyComparison::Bounded;
  // With foreground 100, a neighbour of 200 triggers dilation under Bounded but not under the
  // exact comparison.
  auto matches = [&](unsigned char v) {
    if (!bounded) return v == to;
    return grow ? v >= to : v <= to;
  };
  // Every voxel tests the input only and writes only its own output.
#pragma omp parallel for schedule(dynamic, 1) if (static_cast<long long>(XSize) * YSize * ZSize >= 4096)
  for (int p = 0; p < ZSize; ++p)
    for (int r = 0; r < XSize; ++r)
      for (int c = 0; c < YSize; ++c) {
        if (in[p][r][c] != from) continue;
        for (int i = 0; i < count; ++i) {
          // 64-bit sums: an offset near the int range must not wrap into the volume.
          const int64_t z = int64_t{p} + offsets[i].z;
          const int64_t x = int64_t{r} + offsets[i].x;
          const int64_t y = int64_t{c} + offsets[i].y;
          // Neighbours outside are skipped, not taken as background, so a region is not eroded
          // from the volume border. With offsets of -1 and +1 along y, the row 255 255 0 erodes to
          // 255 0 0.
          if (z < 0 || z >= ZSize || x < 0 || x >= XSize || y < 0 || y >= YSize) continue;
          if (matches(in[z][x][y])) {
            out[p][r][c] = to;
            break;
          }
        }
      }
}

// Offsets point from the tested voxel to the neighbour it reads, so regions grow against them:
// with the single offset y = +1, foreground in column 5 sets column 4.
void Alg_Morphalogy::Dilation(unsigned char*** in, unsigned char*** out, unsigned char background,
                              unsigned char foreground, Ivector3d* offsets, int count, int XSize,
                              int YSize, int ZSize) const {
  Step(in, out, background, foreground, true, offsets, count, XSize, YSize, ZSize);
}

void Alg_Morphalogy::Erosion(unsigned char*** in, unsigned char*** out, unsigned char background,
                             unsigned char foreground, Ivector3d* offsets, int count, int XSize,
                             int YSize, int ZSize) const {
  Step(in, out, foreground, background, false, offsets, count, XSize, YSize, ZSize);
}

// Regions that vanish in the erosion leave nothing to grow back: with offsets -1 and +1 along y,
// the row 0 255 0 becomes all 0.
void Alg_Morphalogy::Opening(unsigned char*** in, unsigned char*** out, unsigned char background,
                             unsigned char foreground, Ivector3d* offsets, int count, int XSize,
                             int YSize, int ZSize) const {
  if (ZSize <= 0) return;
  mvcd::Volume<unsigned char> work(XSize, YSize, ZSize);
  Erosion(in, work.v, background, foreground, offsets, count, XSize, YSize, ZSize);
  Dilation(work.v, out, background, foreground, offsets, count, XSize, YSize, ZSize);
}

// Gaps filled by the dilation have no background left beside them to reopen from: with the same
// two offsets, 255 0 255 becomes all 255.
void Alg_Morphalogy::Closing(unsigned char*** in, unsigned char*** out, unsigned char background,
                             unsigned char foreground, Ivector3d* offsets, int count, int XSize,
                             int YSize, int ZSize) const {
  if (ZSize <= 0) return;
  mvcd::Volume<unsigned char> work(XSize, YSize, ZSize);
  Dilation(in, work.v, background, foreground, offsets, count, XSize, YSize, ZSize);
  Erosion(work.v, out, background, foreground, offsets, count, XSize, YSize, ZSize);
}
