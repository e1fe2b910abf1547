// The approximate inverse of a deformation field by forward splatting: every
// voxel is sampled at (2S + 1)^3 sub-voxel positions, each sample carried to
// its displaced position, and its displacement spread there with trilinear
// weights into accumulators padded by two voxels per side; the inverse is the
// negated weighted mean of what arrived at a voxel.
//
// Fields are family volumes of Fvector3d [plane][row][column] with sizes
// (X, Y, Z) = (rows, columns, planes); x is along rows, y columns, z planes.
#ifndef VQX_REGISTRATION_ENGINE_INVERSEFIELD_H
#define VQX_REGISTRATION_ENGINE_INVERSEFIELD_H

#include "mvcd.h"

// Writes every voxel of I from F with sub-sampling parameter S (interval
// 1 / (2S + 1)); prints "interval=%f SampleNum=%d\n". The splats are added in
// loop order on the calling thread.
void InvertFieldBySplatting(Fvector3d*** F, Fvector3d*** I, int S, int X, int Y, int Z);

// Adds one splat of u at the displaced position (x, y, z) to the padded
// accumulators D and W, both of (X + 4) x (Y + 4) x (Z + 4) voxels, whose
// index i stands for field position i - 2. A sample whose base corner leaves
// [0, size + 2] is dropped.
void SplatDisplacement(Fvector3d u, float x, float y, float z, Fvector3d*** D, float*** W, int X,
                       int Y, int Z);

// The displacement of F at (x, y, z) with the floors truncated toward zero:
// trilinear when every floor lies in [0, size - 2]; the voxel at the floors
// when exactly one floor is the last index of its axis and the others lie in
// [0, size - 2]. Otherwise returns false and leaves *out unwritten.
bool InterpolateDisplacement(Fvector3d* out, float x, float y, float z, Fvector3d*** F, int X,
                             int Y, int Z);

#endif
