/*
 * Inverts a field by carrying samples forward rather than solving for the inverse at a voxel.
 * InvertFieldBySplatting reads each sample's displacement through InterpolateDisplacement and
 * passes it to SplatDisplacement, which adds to two shared accumulators: D for weighted
 * displacements, W for the weights. The division by W has to wait until the samples of all voxels
 * are in, because one target voxel can collect from many sources.
 */
#include "InverseField.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The bound size + 3 in SplatDisplacement follows from this value: an axis of the accumulators has
// size + 2 * kPad entries, and the base corner needs one more entry above it. Change both
// together.
constexpr int kPad = 2;

// Where a floor lies on its axis.
enum class FloorAt { kInside, kLast, kOutside };

// The floor of a position truncated toward zero, classified in float so that
// no out-of-range value reaches the int conversion.
FloorAt ClassifyFloor(float position, int size, int* floor) {
  // Truncation sends -0.4 to floor 0, not -1, so the fraction there becomes -0.4 and the two
  // weights 1.4 and -0.4: a linear extrapolation from the first two voxels.
  const float truncated = std::trunc(position);
  // Written as negated comparisons so that a NaN also counts as outside; the floor is then left
  // unwritten.
  if (!(truncated >= 0.0f) || !(truncated <= static_cast<float>(size - 1)))
    return FloorAt::kOutside;
  *floor = static_cast<int>(truncated);
  return *floor == size - 1 ? FloorAt::kLast : FloorAt::kInside;
}

}  // namespace

bool InterpolateDisplacement(Fvector3d* out, float x, float y, float z, Fvector3d*** F, int X,
                             int Y, int Z) {
  int x0 = 0, y0 = 0, z0 = 0;
  const FloorAt at[3] = {ClassifyFloor(x, X, &x0), ClassifyFloor(y, Y, &y0),
                         ClassifyFloor(z, Z, &z0)};
  const int inside = static_cast<int>(std::count(at, at + 3, FloorAt::kInside));
  const int last = static_cast<int>(std::count(at, at + 3, FloorAt::kLast));
  if (inside == 3) {
    const float fx = x - x0, fy = y - y0, fz = z - z0;
    const float wx[2] = {1.0f - fx, fx}, wy[2] = {1.0f - fy, fy}, wz[2] = {1.0f - fz, fz};
    Fvector3d sum = {0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
          const float w = wx[i] * wy[j] * wz[k];
          const Fvector3d q = F[z0 + k][x0 + i][y0 + j];
          sum.x += w * q.x;
          sum.y += w * q.y;
          sum.z += w * q.z;
        }
    const float norm = (fz + (1.0f - fz)) * ((fx + (1.0f - fx)) * (fy + (1.0f - fy)));
    *out = {sum.x / norm, sum.y / norm, sum.z / norm};
    return true;
  }
  // On its last index an axis has no upper neighbour, so the fractions of all three axes are
  // dropped: on a 10 x 10 x 10 grid, (9.0, 3.7, 4.2) takes F[4][9][3] unweighted.
  if (inside == 2 && last == 1) {
    *out = F[z0][x0][y0];
    return true;
  }
  return false;
}

void SplatDisplacement(Fvector3d u, float x, float y, float z, Fvector3d*** D, float*** W, int X,
                       int Y, int Z) {
  const float tx = x + kPad, ty = y + kPad, tz = z + kPad;
  // The base corner, truncated toward zero, must lie in [0, size + 2] so that
  // the upper corner stays inside the accumulators.
  if (!(tx > -1.0f && tx < X + 3.0f && ty > -1.0f && ty < Y + 3.0f && tz > -1.0f &&
        tz < Z + 3.0f))
    return;
  const int i = static_cast<int>(tx), j = static_cast<int>(ty), k = static_cast<int>(tz);
  // For tx between -1 and 0 the fraction is negative, but the two x weights then fall on entries 0
  // and 1, which are padding that InvertFieldBySplatting does not read back.
  const float fx = tx - i, fy = ty - j, fz = tz - k;
  const float wx[2] = {1.0f - fx, fx}, wy[2] = {1.0f - fy, fy}, wz[2] = {1.0f - fz, fz};
  const float norm = (fz + (1.0f - fz)) * ((fx + (1.0f - fx)) * (fy + (1.0f - fy)));
  for (int dk = 0; dk < 2; ++dk)
    for (int di = 0; di < 2; ++di)
      for (int dj = 0; dj < 2; ++dj) {
        const float w = wx[di] * wy[dj] * wz[dk] / norm;
        W[k + dk][i + di][j + dj] += w;
        Fvector3d& d = D[k + dk][i + di][j + dj];
        d.x += w * u.x;
        d.y += w * u.y;
        d.z += w * u.z;
      }
}

void InvertFieldBySplatting(Fvector3d*** F, Fvector3d*** I, int S, int X, int Y, int Z) {
  // S = 1 gives offsets -1/3, 0 and 1/3, so samples stay evenly spaced across voxel borders as
  // well.
  const float interval = 1.0f / static_cast<float>(2 * S + 1);
  std::printf("interval=%f SampleNum=%d\n", interval, S);
  mvcd::Volume<float> W(X + 2 * kPad, Y + 2 * kPad, Z + 2 * kPad);
  mvcd::Volume<Fvector3d> D(X + 2 * kPad, Y + 2 * kPad, Z + 2 * kPad);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        for (int c = -S; c <= S; ++c)
          for (int a = -S; a <= S; ++a)
            for (int b = -S; b <= S; ++b) {
              const float sx = a * interval + x, sy = b * interval + y, sz = c * interval + z;
              Fvector3d d;
              if (!InterpolateDisplacement(&d, sx, sy, sz, F, X, Y, Z)) {
                // A floor on the last index of two or three axes: the voxel at
                // the floors (the offsets stay below one half, so the floors
                // lie on the grid).
                d = F[std::clamp(static_cast<int>(sz), 0, Z - 1)]
                     [std::clamp(static_cast<int>(sx), 0, X - 1)]
                     [std::clamp(static_cast<int>(sy), 0, Y - 1)];
              }
              SplatDisplacement(d, sx + d.x, sy + d.y, sz + d.z, D.v, W.v, X, Y, Z);
            }
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        const float w = W.v[z + kPad][x + kPad][y + kPad];
        // A voxel that no sample reached has weight 0 and gets a zero displacement instead of a
        // division by zero. The minus sign of the inverse sits in the divisor: a sum of 1.5 over
        // weight 0.75 gives -2.
        if (w > 0.0f) {
          const Fvector3d d = D.v[z + kPad][x + kPad][y + kPad];
          I[z][x][y] = {d.x / -w, d.y / -w, d.z / -w};
        } else {
          I[z][x][y] = {0.0f, 0.0f, 0.0f};
        }
      }
}
