// Regularisation of displacement fields and overlap of label volumes, with
// explicit arguments, shared by both engines: the weighted sum of
// Gaussian-smoothed copies of a field, the fast seven-voxel window smoother,
// the rank filter of displacements longer than a threshold, and the averaged
// overlap ratio of two label volumes.
//
// Fields are family volumes of Fvector3d [plane][row][column], label volumes
// byte volumes of the same shape; sizes are (X, Y, Z) = (rows, columns, planes).
#ifndef VQX_REGISTRATION_ENGINE_FIELDREGULARISATION_H
#define VQX_REGISTRATION_ENGINE_FIELDREGULARISATION_H

#include "mvcd.h"

// out = sum over k of weights[k] x (in smoothed with sigmas[k]), each
// component smoothed separately; the kernels are smoothed in a static parallel
// loop, the sums are formed in single precision in ascending kernel order
// (z first, then x and y). out is written only after every copy exists, so it
// may be in.
void SmoothFieldMultiKernel(Fvector3d*** in, Fvector3d*** out, const float* sigmas,
                            const float* weights, int kernels, int X, int Y, int Z);

// Three passes, along columns, then rows, then planes: within each line, taken
// as it was before the pass, every component u moves halfway to the mean m of
// the line's values at c - 3 ... c + 3 that lie inside the volume,
// u <- u + (m - u) * 0.5. The window sums are carried along the line, so the
// cost per voxel does not depend on the window.
void SmoothFieldWindowMeans(Fvector3d*** field, int X, int Y, int Z);

// Every voxel whose displacement is longer than T (strictly), visited planes
// outermost and columns innermost, gets per component the 15th largest of the
// values in (-T, T] among its 27 neighbourhood values (indices clamped to the
// grid, the field read in its current state, so earlier replacements count),
// or 0 when fewer than 15 qualify. Prints "totally %d points are filtered.\n"
// when the count is not 0, or always with print_zero. Returns the count.
int FilterFieldOutliers(Fvector3d*** u, float T, int X, int Y, int Z, bool print_zero);

// The mean over the nonzero labels L of A of |A = L and B = L| / |A = L|,
// counted in single precision; NaN when A has no nonzero label.
float AveragedDiceRatio(unsigned char*** A, unsigned char*** B, int X, int Y, int Z);

#endif
