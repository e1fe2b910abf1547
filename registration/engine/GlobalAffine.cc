/*
 * Fits one affine map to pairs of positions and pulls a displacement field towards it.
 * FitGlobalAffine solves the least-squares problem and leaves the identity in T, returning false,
 * when the points cannot determine a map. BlendAffineAndClamp applies a map with a weight such as
 * AffineBlendWeight yields.
 */
#include "GlobalAffine.h"

#include <cmath>

#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_matrix.h>

namespace {

void SetIdentity(MatrixStruct* T) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) T->mat[r][c] = r == c ? 1.0 : 0.0;
}

}  // namespace

bool FitGlobalAffine(const Fvector3d* after, const Fvector3d* before, int n, MatrixStruct* T) {
  if (n < 4) {
    SetIdentity(T);
    return false;
  }
  vnl_matrix<double> A(4, 4, 0.0), B(4, 4, 0.0);
  for (int c = 0; c < n; ++c) {
    const double p[4] = {before[c].x, before[c].y, before[c].z, 1.0};
    const double q[4] = {after[c].x, after[c].y, after[c].z, 1.0};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        // Sums of the normal equations: the map T that minimises the squared distances between T*p
        // and q satisfies T*A = B, hence B times the inverse of A below.
        A(i, j) += p[i] * p[j];
        B(i, j) += q[i] * p[j];
      }
  }
  // Positions of a field that has run away (infinite or NaN) carry no
  // affine map; the decomposition would end the process on them.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (!std::isfinite(A(i, j)) || !std::isfinite(B(i, j))) {
        SetIdentity(T);
        return false;
      }
  vnl_matrix<double> fit;
  bool usable = false;
  // Both directions of an iteration fit at the same time; the decomposition
  // runs translated Fortran whose thread safety is not documented, and a
  // 4 x 4 costs nothing to serialise.
#pragma omp critical(vqx_global_affine_svd)
  {
    const vnl_svd<double> svd(A, 0.0);
    const double largest = svd.sigma_max();
    // Points lying in one plane make A singular, so a tiny ratio of singular values rejects them.
    usable = largest > 0.0 && svd.sigma_min() >= 1e-10 * largest;
    if (usable) fit = B * svd.pinverse();
  }
  if (!usable) {
    SetIdentity(T);
    return false;
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) T->mat[r][c] = fit(r, c);
  return true;
}

float AffineBlendWeight(float t) {
  const double s = 1.0 - static_cast<double>(t);
  // Rises from about 0.25 at t=0 through 0.34 at t=0.5 to 0.9 at t=1.
  return static_cast<float>(0.25 + 0.65 * std::exp(-8.0 * s * s));
}

void BlendAffineAndClamp(Fvector3d*** field, Fvector3d*** entryField, const MatrixStruct* affine,
                         float w, int rows, int columns, int planes) {
#pragma omp parallel for schedule(static) if (static_cast<long long>(rows) * columns * planes >= 4096)
  for (int z = 0; z < planes; ++z)
    for (int x = 0; x < rows; ++x)
      for (int y = 0; y < columns; ++y) {
        Fvector3d& u = field[z][x][y];
        if (affine != nullptr) {
          const Fvector3d& u0 = entryField[z][x][y];
          // The map is applied to the entry position, not to the current one.
          const double q[3] = {static_cast<float>(x) + u0.x, static_cast<float>(y) + u0.y,
                               static_cast<float>(z) + u0.z};
          const double* const* T = affine->mat;
          float a[3];
          const int grid[3] = {x, y, z};
          for (int r = 0; r < 3; ++r)
            a[r] = static_cast<float>(T[r][0] * q[0] + T[r][1] * q[1] + T[r][2] * q[2] + T[r][3] -
                                      grid[r]);
          // Keeps w/1.2 of the deviation from the affine displacement: with w=0.9, a=2 and u=4 the
          // result is 2 + 2*0.75 = 3.5.
          u.x = static_cast<float>(a[0] + static_cast<double>((u.x - a[0]) * w) / 1.2);
          u.y = static_cast<float>(a[1] + static_cast<double>((u.y - a[1]) * w) / 1.2);
          u.z = static_cast<float>(a[2] + static_cast<double>((u.z - a[2]) * w) / 1.2);
        }
        // Runs last, and also without an affine map, because blending changes the displaced
        // position.
        ClampDisplacedPosition(u, x, y, z, rows, columns, planes);
      }
}
