// Block-wise thin-plate-spline regularisation of the earlier engine: the
// volume is covered by overlapping blocks, each with its own spline in
// Bookstein's form (kernel U(r) = -r) fitted to a thinned subset of its
// driving voxels; the block splines are evaluated at the non-driving voxels
// and averaged where blocks overlap. Control points and inverted kernel
// matrices are chosen at the first call and kept for the life of the object
// (one level, one registration direction); later calls only solve for new
// coefficients.
//
// Volumes are family volumes [plane z][row x][column y]; X, Y, Z are rows,
// columns and planes. Block-local voxel (bx, by, bz) stands for the volume
// voxel start + (bx, by, bz), each coordinate clamped into the volume.
#ifndef VQX_REGISTRATION_EARLIER_ALG_TPS_INTERPOLATION_H
#define VQX_REGISTRATION_EARLIER_ALG_TPS_INTERPOLATION_H

#include <memory>
#include <vector>

#include <vnl/vnl_matrix.h>

#include "Earlier_ImgAttribute.h"
#include "mvcd.h"

namespace earlier {

struct TPS_PARAMETERS {
  int BlockX, BlockY, BlockZ;  // block size per axis
  int StepX, StepY, StepZ;     // distance between neighbouring block grid points
  int MaxControlPoint;         // most control points a block keeps
  float Lemda;                 // smoothing weight of the spline
  float Lemda2;                // weight of the affine part (carried, not read)
  float Tolerance;             // mean update below which a block is not fitted
};

// Blocks keep no spline with fewer control points than this.
inline constexpr int kMinControlPoints = 20;

class Alg_TPS_Interpolation {
 public:
  // An empty object without kernel table; not used for interpolation.
  Alg_TPS_Interpolation() = default;
  // Builds the kernel table (Alg_TPS::Make3DLookupTable) for h = the largest
  // block size, printing "make look up table with %dx%dx%d\n" (2h + 1) and
  // "DONE.\n".
  explicit Alg_TPS_Interpolation(const TPS_PARAMETERS* parameters);
  ~Alg_TPS_Interpolation() = default;
  Alg_TPS_Interpolation(const Alg_TPS_Interpolation&) = delete;
  Alg_TPS_Interpolation& operator=(const Alg_TPS_Interpolation&) = delete;

  // Moves `current` towards the spline of the change current - previous at
  // the points: every voxel that is not a driving voxel and is reached by a
  // block with a spline becomes previous + spline value. pointUpdates
  // receives the changes at the points. Prints "Update by TPS is %d \n" with
  // the number of changed voxels and returns it.
  int DoMethod(ImgAttribute*** attributes, Fvector3d*** previous, Fvector3d*** current,
               const Ivector3d* driving, int drivingCount, const Ivector3d* points,
               Fvector3d* pointUpdates, int pointCount, int X, int Y, int Z,
               const TPS_PARAMETERS* parameters, bool unused);

  // The dense spline update and the mask of the voxels it covers (255).
  void GenerateDeformationbyTPS_Bookstein(ImgAttribute*** attributes, Fvector3d*** update,
                                          const Fvector3d* pointUpdates, const Ivector3d* points,
                                          int pointCount, int X, int Y, int Z,
                                          unsigned char*** drivingMask,
                                          unsigned char*** coveredMask,
                                          const TPS_PARAMETERS* parameters);

  // Over the block at `start` (every block voxel standing for its clamped
  // volume voxel): returns the number of background voxels (Tissue 0) and
  // writes in *meanUpdate the mean update length of the driving voxels it
  // reaches, 0 when it reaches none.
  int EstimateResidualError(ImgAttribute*** attributes, const Fvector3d* pointUpdates,
                            int*** pointIndex, float* meanUpdate, Ivector3d start,
                            Ivector3d size, int X, int Y, int Z) const;

  // The block voxels that stand for a driving voxel, in block scan order,
  // become the candidates: their rows of `positions` ([1, x, y, z],
  // block-local) and `targets` ([1, x + dx, y + dy, z + dz]), their index in
  // candidateIndex and their update in blockUpdate. Other block voxels get
  // index -1 and update 0. Returns the number of candidates.
  int EstimateInitialControlPoint(const Fvector3d* pointUpdates, Fvector3d*** blockUpdate,
                                  int*** candidateIndex, vnl_matrix<double>& positions,
                                  vnl_matrix<double>& targets, Ivector3d start, Ivector3d size,
                                  int*** pointIndex, int X, int Y, int Z) const;

  // Greedy thinning of the saved candidates at `radius`: in candidate order,
  // a candidate not yet removed is kept and removes every other candidate
  // within the radius. Kept points fill the first rows of BlockPositions and
  // BlockTargets; returns their number.
  int ClusteringControlPointInBlock(Fvector3d*** blockUpdate, int*** working, int radius,
                                    int*** saved, const vnl_matrix<double>& candidatePositions,
                                    int candidateCount, Ivector3d blockSize);

  // KernelInverse = the pseudo-inverse (Alg_TPS) of Bookstein's system of
  // the first n rows of `positions` ([1, x, y, z]), lambda added to the
  // kernel diagonal.
  void PrepareTPSKernel_Compute_L_InverseBookStein(const vnl_matrix<double>& positions, int n,
                                                   double lambda);

  // Weights and Affine of the spline through the first n rows of `targets`,
  // n + 4 being the size of the loaded KernelInverse. Without a loaded kernel
  // nothing changes.
  void UpdateTPSParameter_Bookstein_V2(const vnl_matrix<double>& targets);

  // The mean distance between field[p] and the displacement given for p over
  // the `count` points; 0 for an empty list.
  float GetCurrentFittingError(Fvector3d*** field, const Fvector3d* displacements,
                               const Ivector3d* points, int count) const;

  // Forgets the blocks' control points and kernels; the next call chooses
  // them again. The kernel table stays.
  void Restart();

  // Kernel value of two block-local points.
  float Kernel(int dx, int dy, int dz) const {
    return LookupTable->v[dz + TableHalfSize][dx + TableHalfSize][dy + TableHalfSize];
  }

  vnl_matrix<double> KernelInverse;
  vnl_matrix<double> Weights;
  vnl_matrix<double> Affine;
  vnl_matrix<double> BlockPositions;
  vnl_matrix<double> BlockTargets;
  std::unique_ptr<mvcd::Volume<float>> LookupTable;  // (2h + 1)^3, [z][x][y]
  std::vector<std::vector<float>> BlockKernels;
  int BlockCount = 0;
  std::vector<int> BlockMatrixSize;
  bool Initialized = false;
  std::vector<std::vector<Ivector3d>> BlockControlPoints;
  int TableHalfSize = 0;

 private:
  struct Block {
    Ivector3d start;  // may lie outside the volume
    Ivector3d grid;   // the grid point (x0, y0, z0)
  };
  std::vector<Block> Blocks(int X, int Y, int Z, const TPS_PARAMETERS* p) const;
  // Chooses the control points and kernels of every block.
  void Initialize(ImgAttribute*** attributes, const std::vector<Block>& blocks,
                  const Fvector3d* updates, int*** pointIndex, Fvector3d*** blockUpdate,
                  int*** working, int*** saved, int X, int Y, int Z, const TPS_PARAMETERS* p);
  void GenerateBlockDeform_Only_NonDrivingPoints(Fvector3d*** blockUpdate,
                                                 unsigned char*** blockMask,
                                                 const vnl_matrix<double>& positions,
                                                 Ivector3d blockSize, int n) const;
};

}  // namespace earlier

#endif
