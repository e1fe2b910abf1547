// The global affine part of a correspondence iteration: the least-squares
// affine map of the driving voxels' positions before the iteration onto
// their positions after it, and the loop that pulls a refined field towards
// that map and keeps every displaced position inside the volume. Shared by
// both engines.
#ifndef VQX_REGISTRATION_ENGINE_GLOBALAFFINE_H
#define VQX_REGISTRATION_ENGINE_GLOBALAFFINE_H

#include "matrixQORV.h"
#include "mvcd.h"

// Fits T = B * pinv(A), A = sum P P^T and B = sum Q P^T over the homogeneous
// positions P (before) and Q (after), summed in list order in double, the
// pseudo-inverse over every nonzero singular value. Writes T into the
// caller's 4 x 4 matrix and returns true when the fit is usable. With fewer
// than 4 points, points so close to coplanar that the smallest singular
// value of A is below 1e-10 of the largest, or sums that are not finite, A
// carries no affine map: the matrix receives the identity and the result is
// false.
bool FitGlobalAffine(const Fvector3d* after, const Fvector3d* before, int n, MatrixStruct* T);

// Weight of the local deformation in the blend at iteration ratio t:
// 0.25 + 0.65 exp(-8 (1 - t)^2), in double, rounded to float.
float AffineBlendWeight(float t);

// Clamps each component of the displacement u of voxel (x, y, z) so that
// the displaced position stays in [0, size - 1], in the order low x, low y,
// low z, high x, high y, high z.
inline void ClampDisplacedPosition(Fvector3d& u, int x, int y, int z, int rows, int columns,
                                   int planes) {
  if (x + u.x < 0) u.x = static_cast<float>(-x);
  if (y + u.y < 0) u.y = static_cast<float>(-y);
  if (z + u.z < 0) u.z = static_cast<float>(-z);
  if (x + u.x >= rows - 1) u.x = static_cast<float>(rows - 1 - x);
  if (y + u.y >= columns - 1) u.y = static_cast<float>(columns - 1 - y);
  if (z + u.z >= planes - 1) u.z = static_cast<float>(planes - 1 - z);
}

// For every voxel q (planes outermost, columns innermost): when `affine` is
// given, u(q) <- a + ((u(q) - a) * w) / 1.2 with a = T (q + u0(q)) - q (the top
// three rows of T); then ClampDisplacedPosition.
void BlendAffineAndClamp(Fvector3d*** field, Fvector3d*** entryField, const MatrixStruct* affine,
                         float w, int rows, int columns, int planes);

#endif
