// A dense displacement field from the displacements of a set of driving
// voxels by approximating thin-plate splines over overlapping blocks: each
// block takes a thinned subset of its driving voxels as kernel (control)
// points and the rest as further points, fits Alg_ATPS to their displaced
// positions, and the block evaluations are averaged where blocks overlap.
// A set-up call prepares every block's pseudo-inverse; later calls with the
// same driving voxels and new displacements reuse them.
//
// Volumes are family volumes [plane z][row x][column y] of X rows, Y columns
// and Z planes; block coordinates are relative to the block origin, and a
// block position past the volume stands for the clamped volume voxel when
// points are chosen. Blocks start every sx rows, sy columns and sz planes
// from 0, listed planes outermost, then rows, then columns.
#ifndef VQX_REGISTRATION_ENGINE_ALG_ATPS_BLOCKWISE_H
#define VQX_REGISTRATION_ENGINE_ALG_ATPS_BLOCKWISE_H

#include "mvcd.h"

class Alg_ATPS_Blockwise {
 public:
  // Sizes of the volume every call must match; no block tables yet.
  Alg_ATPS_Blockwise(int X, int Y, int Z);
  ~Alg_ATPS_Blockwise();
  Alg_ATPS_Blockwise(const Alg_ATPS_Blockwise&) = delete;
  Alg_ATPS_Blockwise& operator=(const Alg_ATPS_Blockwise&) = delete;

  // ceil(X / sx) ceil(Y / sy) ceil(Z / sz).
  static int GetBlockNum(int sx, int sy, int sz, int X, int Y, int Z);
  // The origins in block order (room for GetBlockNum entries).
  static void SetupBlocks(Ivector3d* origins, int sx, int sy, int sz, int X, int Y, int Z);

  // field = the averaged block splines of the N driving voxels at
  // `positions` moved by `displacements`: with `setup`, the blocks, their
  // points (at most M kernel points each) and pseudo-inverses (lambda on the
  // kernel diagonal) are made first and printed as "Inverse...\n"; without,
  // the last set-up's are used with the new displacements. Every call prints
  // "interpolation...\n". Voxels reached by no block with more than 4
  // kernel points get 0.
  // Another volume size prints "image size does not match (%d %d %d)!=(%d
  // %d %d)\n" (the requested size first) and returns. Refused with
  // "\nError: DoMethod: <reason>.\n" on standard error, field and tables
  // untouched: M < 1, N < 0, block sizes or steps below 1, positions
  // outside the volume, and calls without set-up before any set-up or with
  // another N, block size or step than the set-up's.
  void DoMethod(Fvector3d*** field, const Ivector3d* positions, const Fvector3d* displacements,
                int N, int M, float lambda, int bx, int by, int bz, int sx, int sy, int sz, int X,
                int Y, int Z, bool setup);

  // The set-up's block tables: points, targets and pseudo-inverses of every
  // block, the blocks spread over the threads.
  void BuildTPSKernel(int*** indexMap, const Ivector3d* positions, const Fvector3d* displacements,
                      Ivector3d** controlPoints, int* controlCounts, Ivector3d** otherPoints,
                      int* otherCounts, Fvector3d** targets, int blocks, double** kernels,
                      const Ivector3d* origins, Ivector2d* kernelSizes, int M, float lambda, int bx,
                      int by, int bz, int X, int Y, int Z) const;
  // One block's points: every block position whose (clamped) voxel holds a
  // driving voxel, in block order, is a candidate with the target position
  // + displacement. While more than M remain, passes with ball radii 1, 2,
  // ... keep, in block order, each candidate not yet covered by the ball of
  // one kept before. The rest of the candidates become other points, their
  // targets after those of the control points. `positions` is not read.
  void GetTPSControlPoints(int*** indexMap, const Ivector3d* positions,
                           const Fvector3d* displacements, Ivector3d* controlPoints,
                           Ivector3d* otherPoints, Fvector3d* targets, int* controlCount,
                           int* otherCount, Ivector3d origin, Ivector3d blockSize, int M, int X,
                           int Y, int Z) const;
  // field = the average over the blocks with a kernel, in block order.
  void Reconstruction(Fvector3d*** field, Ivector3d** controlPoints, const int* controlCounts,
                      Ivector3d** otherPoints, const int* otherCounts, Fvector3d** targets,
                      double** kernels, const Ivector2d* kernelSizes, int bx, int by, int bz,
                      int sx, int sy, int sz, int X, int Y, int Z) const;

  // --- Fields ---
  int XSize, YSize, ZSize;
  int*** PointIndexMap;  // driving-voxel index per voxel, -1 where there is none
  Ivector3d* BlockOrigin = nullptr;
  int BlockNum = 0;
  Ivector3d** ControlPoint = nullptr;  // per block, room for bx by bz points
  int* ControlPointNum = nullptr;
  Ivector3d** OtherPoint = nullptr;
  int* OtherPointNum = nullptr;
  Fvector3d** TargetPosition = nullptr;
  double** BlockKernel = nullptr;  // per block, rows x columns or null
  Ivector2d* BlockKernelSize = nullptr;
  bool BlocksReady = false;

 private:
  void FreeBlockTables();
  // The set-up's geometry, which calls without set-up must repeat.
  int SetupPointNum = 0;
  Ivector3d SetupBlockSize{0, 0, 0}, SetupStep{0, 0, 0};
};

#endif
