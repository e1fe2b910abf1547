// Blockwise non-local-means denoising of a 3-D magnitude image on eight POSIX
// worker threads, with optional Rician bias correction.
//
// Volumes are nx × ny × nz doubles, column-major: voxel (i, j, k) lies at
// i + nx·j + nx·ny·k. Blocks of (2f+1)³ voxels are centred on a grid of step 2;
// each is replaced by a weighted average of similar blocks whose centres lie in
// the (2v+1)³ window around it, and every voxel averages the blocks covering it.
#pragma once

#include <cstddef>

// Maps a coordinate onto 0 … n − 1 by reflection, |t| then 2n − |t| − 1 while
// needed: −1 reads 1, n reads n − 1. Repeated, so any radius stays in range.
int mirror(int t, int n);

struct Coord {
  int i, j, k;
};

// Read-only per call, shared by the workers.
struct DenoiseContext {
  double max;   // largest voxel value, at least 0
  bool rician;  // blocks average squared values and leave a bias map
};

// The record that starts one worker over the planes k0 ≤ k < k1. E, C and B
// (B only in the Rician mode) are the worker's own arrays holding the planes
// kbase … kbase + (planes they hold) − 1; Bset (null when B is written
// directly) marks which voxels of B the worker wrote.
struct ThreadArgs {
  int ny, nx, nz;
  const double* V;
  const double* M;
  const double* S;
  double* E;
  double* C;
  double* B;
  int k0, k1;
  int v, f;
  const DenoiseContext* context;
  int kbase;
  unsigned char* Bset;
  bool failed;  // set when the worker could not allocate its accumulator
};

// Mean-subtracted and plain patch distances between the blocks centred on p
// and q, coordinates mirrored.
double distance2(const double* V, const double* M, Coord p, Coord q, int f, int nx, int ny,
                 int nz);
double distance(const double* V, Coord p, Coord q, int f, int nx, int ny, int nz);

// A[o] += w·V(q + o) (w·V² in the Rician mode); voxels outside the volume
// read the value of the centre q.
void Average_block(const double* V, Coord q, int f, double* A, double w, int nx, int ny, int nz,
                   bool rician);

// E(p + o) += A[o]/total and C(p + o) += 1 for the voxels inside the volume;
// E and C hold the planes from kbase on.
void Value_block(double* E, double* C, Coord p, int f, const double* A, double total, int nx,
                 int ny, int nz, int kbase);

// Whether the candidate centre q (V(q), M(q), S(q)) is similar enough to the
// block centre p (M(p), S(p)) to be compared, G being the global maximum.
bool Preselect(double Vq, double Mp, double Mq, double Sp, double Sq, double G);

// The block's filtering parameter h²: the least distance2 over the accepted
// candidates, 1 when that is 0, 1e14 when none was accepted.
double FilterParameter(const ThreadArgs& a, Coord p);

// Processes the block centred at p with the (2f+1)³ accumulator A.
void ProcessBlock(const ThreadArgs& a, Coord p, double* A);

// Worker body: processes every block centre of its slab; returns null.
void* ThreadFunc(void* args);

// Local mean (27 voxels, mirrored) and variance (the voxels inside) of every
// voxel; returns the global maximum (at least 0).
double LocalStatistics(const double* V, double* M, double* S, int nx, int ny, int nz);

// Separable smoothing by the mean of the strictly positive values within r
// voxels along each axis in turn, writing only where the pass's source is
// non-zero (out keeps its content elsewhere).
void Regularize(const double* in, double* out, int r, int nx, int ny, int nz);

// The Rician correction factor for the signal-to-noise ratio theta.
double Epsi(double theta);

// Modified Bessel functions I0 and I1 (polynomial approximations).
double bessi0(double x);
double bessi1(double x);

// How the eight slabs are run: on eight threads, one after another on the
// calling thread (the same private buffers and merge, so bitwise equal), or one
// after another adding straight into the shared arrays.
enum class SlabRun { Threads, Sequential, Shared };

// Denoises V into O (both nx·ny·nz doubles). Raises std::runtime_error when a
// worker cannot be started or allocate, std::bad_alloc when memory runs out;
// O is then unspecified. Extents must not exceed INT_MAX / 4; a negative f or
// v is allowed (no voxels, no candidates).
void RicianDenoise(const double* V, double* O, int nx, int ny, int nz, int v, int f, bool rician,
                   SlabRun run = SlabRun::Threads);
