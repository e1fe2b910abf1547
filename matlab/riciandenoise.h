// Blockwise non-local-means denoising of a 3-D magnitude image on eight POSIX
// worker threads, with optional Rician bias correction.
//
// Volumes are nx × ny × nz doubles, column-major: voxel (i, j, k) lies at
// i + nx·j + nx·ny·k. Blocks of (2f+1)³ voxels are centred on a grid of step 2;
// each is replaced by a weighted average of similar blocks whose centres lie in
// the (2v+1)³ window around it, and every voxel averages the blocks covering it.
#pragma once

#include <cstddef>
#include <memory>

// Maps a coordinate onto 0 … n − 1 by reflection, |t| then 2n − |t| − 1 while
// needed: −1 reads 1, n reads n − 1. Repeated, so any radius stays in range.
int mirror(int t, int n);

struct Coord {
  int i, j, k;
};

// Mean-subtracted and plain patch distances between the blocks centred on p
// and q, coordinates mirrored: the sum over the block offsets (third
// outermost, first innermost) of the squared differences, over (2f+1)³.
double distance2(const double* V, const double* M, Coord p, Coord q, int f, int nx, int ny,
                 int nz);
double distance(const double* V, Coord p, Coord q, int f, int nx, int ny, int nz);

// Whether the processor runs the four-lane (AVX2) forms of the filter's loops;
// otherwise they run on two lanes. Both give the same bits.
bool WideLanesAvailable();

// The same distances from X = V − M (distance2) or X = V (distance) for every
// candidate centre of the window of radius v around p, clipped to the volume,
// bitwise equal to the functions above; f ≥ 0. out has (2v+1)³ entries, the
// first offset fastest; entries outside the volume are left as they are.
// wideLanes asks for four lanes where the processor has them.
void WindowDistances(const double* X, Coord p, int v, int f, int nx, int ny, int nz, double* out,
                     bool wideLanes);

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

// What the block filter reads, fixed for one call.
struct FilterInputs {
  int nx, ny, nz;
  int v, f;      // f ≥ 0
  bool rician;   // blocks average squared values and leave a bias map
  double max;    // largest voxel value, at least 0
  const double* V;
  const double* M;   // local means
  const double* S;   // local variances, readable 8 values past the end
  const double* U;   // V − M
  const double* Mu;  // M where the voxel may be a candidate, NaN elsewhere;
                     // readable 8 values past the end
  bool wideLanes;    // four lanes where the processor has them
};

// n values of a trivial type, zero-filled: large blocks come from the system
// already zero, so their pages are first written where they are first used.
template <class T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  explicit ZeroedArray(std::size_t n);
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_.get()[i]; }
  const T& operator[](std::size_t i) const { return data_.get()[i]; }

 private:
  struct Free {
    void operator()(T* p) const;
  };
  std::unique_ptr<T, Free> data_;
  std::size_t size_ = 0;
};

// The arrays FilterInputs points to besides V, each holding nx·ny·nz values
// plus 8 of slack (U none), and the largest voxel value.
struct FilterVolumes {
  ZeroedArray<double> M, S, U, Mu;
  double max = 0.0;
};

// Fills them for the whole volume on the calling thread.
FilterVolumes PrepareFilterVolumes(const double* V, int nx, int ny, int nz);

// The inputs over V and its volumes.
FilterInputs MakeFilterInputs(const double* V, const FilterVolumes& volumes, int nx, int ny, int nz,
                              int v, int f, bool rician, bool wideLanes);

// What a block leaves besides its accumulator: the divisor of its estimates
// and, unless it was copied, the bias it writes over its voxels.
struct BlockResult {
  double total;
  double bias;
  bool writesBias;
};

// One worker's block processor and its scratch space.
class BlockFilter {
 public:
  explicit BlockFilter(const FilterInputs& in);
  ~BlockFilter();
  BlockFilter(BlockFilter&&) noexcept;
  // Processes the block centred at p into A ((2f+1)³ doubles, first offset
  // fastest): the weighted sum of the similar blocks and of the block itself.
  BlockResult process(Coord p, double* A);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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

// How the eight slabs are run: on the eight worker threads, which share out
// the blocks of all slabs; on the calling thread alone (the same additions in
// the same order, so bitwise equal); or one slab after another adding straight
// into shared arrays instead of each slab into its own.
enum class SlabRun { Threads, Sequential, Shared };

// Denoises V into O (both nx·ny·nz doubles). Raises std::runtime_error when a
// worker cannot be started or allocate, std::bad_alloc when memory runs out;
// O is then unspecified. Extents must not exceed INT_MAX / 4; a negative f or
// v is allowed (no voxels, no candidates). The workers compute up to
// roundBlocks blocks of every slab (0: as many as about 32 MB of results
// hold) before those are added in; the result does not depend on it.
void RicianDenoise(const double* V, double* O, int nx, int ny, int nz, int v, int f, bool rician,
                   SlabRun run = SlabRun::Threads, std::size_t roundBlocks = 0);
