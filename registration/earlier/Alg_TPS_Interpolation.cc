/*
 * Spreads the displacement changes known at a set of points to the surrounding voxels by fitting
 * one thin-plate spline per overlapping block and averaging the results. DoMethod takes the
 * changes, GenerateDeformationbyTPS_Bookstein runs the blocks, and DoMethod adds the averaged
 * update to the previous field. The first run goes through Initialize, which picks control points
 * and inverts a matrix for the blocks worth fitting; later runs reuse these until Restart.
 * KernelInverse, Weights, Affine and the first rows of BlockPositions are scratch shared by the
 * blocks in turn, so the steps within a block must keep their order.
 */
#include "Alg_TPS_Interpolation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Alg_TPS.h"
#include "common.h"

namespace earlier {
namespace {

// Maps an outside coordinate to the nearest border voxel: with size 10, -3 gives 0 and 12 gives 9.
// The size must be at least 1, since size 0 would yield -1.
int Clamp(int v, int size) { return std::min(std::max(v, 0), size - 1); }

// Block-local positions and their volume voxels, in the order every block
// loop uses: planes outermost, then rows, then columns.
template <typename Visit>
void ForEachBlockVoxel(Ivector3d start, Ivector3d size, int X, int Y, int Z, Visit visit) {
  // Clamping makes several local voxels share one volume voxel at the border. With start.x = -2,
  // local x 0, 1 and 2 all reach volume row 0, so a visitor that counts or sums takes that row
  // three times.
  for (int z = 0; z < size.z; ++z)
    for (int x = 0; x < size.x; ++x)
      for (int y = 0; y < size.y; ++y)
        visit(x, y, z, Clamp(start.x + x, X), Clamp(start.y + y, Y), Clamp(start.z + z, Z));
}

// Row i of the position and target matrices for block-local (x, y, z) with
// update d: [1, x, y, z] and [1, x + dx, y + dy, z + dz].
void SetRows(vnl_matrix<double>& positions, vnl_matrix<double>& targets, int i, int x, int y,
             int z, const Fvector3d& d) {
  const double pos[4] = {1.0, double(x), double(y), double(z)};
  const double tgt[4] = {1.0, x + double(d.x), y + double(d.y), z + double(d.z)};
  for (int c = 0; c < 4; ++c) {
    positions(i, c) = pos[c];
    targets(i, c) = tgt[c];
  }
}

double Length(const Fvector3d& d) {
  return std::sqrt(static_cast<float>(d.x * d.x + d.y * d.y + d.z * d.z));
}

}  // namespace

Alg_TPS_Interpolation::Alg_TPS_Interpolation(const TPS_PARAMETERS* p)
    : TableHalfSize(std::max({p->BlockX, p->BlockY, p->BlockZ})) {
  // Two points of a block differ by at most block size - 1 per axis, so offsets from
  // -TableHalfSize to TableHalfSize cover the lookups in Kernel. A largest block of 16 gives a
  // width of 33.
  const int width = 2 * TableHalfSize + 1;
  std::printf("make look up table with %dx%dx%d\n", width, width, width);
  LookupTable = std::make_unique<mvcd::Volume<float>>(width, width, width);
  Alg_TPS::Make3DLookupTable(LookupTable->v, TableHalfSize);
  std::printf("DONE.\n");
}

// Clearing Initialized is what sends the next run through Initialize again. Call this before
// changing the volume size or block layout, because stored entries are found by block number
// alone.
void Alg_TPS_Interpolation::Restart() {
  BlockKernels.clear();
  BlockMatrixSize.clear();
  BlockControlPoints.clear();
  BlockCount = 0;
  Initialized = false;
}

int Alg_TPS_Interpolation::DoMethod(ImgAttribute*** attributes, Fvector3d*** previous,
                                    Fvector3d*** current, const Ivector3d* driving,
                                    int drivingCount, const Ivector3d* points,
                                    Fvector3d* pointUpdates, int pointCount, int X, int Y, int Z,
                                    const TPS_PARAMETERS* parameters, bool /*unused*/) {
  // Voxels outside the driving list are not written here, yet the loop below reads them as zero,
  // so this relies on Volume starting zeroed.
  mvcd::Volume<unsigned char> drivingMask(X, Y, Z), coveredMask(X, Y, Z);
  mvcd::Volume<Fvector3d> update(X, Y, Z);
  for (int i = 0; i < drivingCount; ++i)
    drivingMask.v[driving[i].z][driving[i].x][driving[i].y] = 255;
  // The changes are taken before the write-back below, which may overwrite current at points that
  // are not driving voxels.
  for (int i = 0; i < pointCount; ++i) {
    const Ivector3d& p = points[i];
    const Fvector3d& c = current[p.z][p.x][p.y];
    const Fvector3d& o = previous[p.z][p.x][p.y];
    pointUpdates[i] = Fvector3d{c.x - o.x, c.y - o.y, c.z - o.z};
  }
  GenerateDeformationbyTPS_Bookstein(attributes, update.v, pointUpdates, points, pointCount, X,
                                     Y, Z, drivingMask.v, coveredMask.v, parameters);
  int count = 0;
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        if (drivingMask.v[z][x][y] != 0 || coveredMask.v[z][x][y] != 255) continue;
        const Fvector3d& o = previous[z][x][y];
        const Fvector3d& u = update.v[z][x][y];
        // The spline value replaces the change held in current instead of adding to it: with
        // previous 2, current 5 and a spline value of 1.5 the result is 3.5.
        current[z][x][y] = Fvector3d{o.x + u.x, o.y + u.y, o.z + u.z};
        ++count;
      }
  std::printf("Update by TPS is %d \n", count);
  return count;
}

std::vector<Alg_TPS_Interpolation::Block> Alg_TPS_Interpolation::Blocks(
    int X, int Y, int Z, const TPS_PARAMETERS* p) const {
  // The margins centre a block on its step cell so that neighbours overlap. With block 32 and step
  // 16 the margin is 8, and for 40 rows the blocks start at -8, 8 and 24; the last one runs to 55
  // and is clamped to row 39.
  const int mx = (p->BlockX - p->StepX) / 2;
  const int my = (p->BlockY - p->StepY) / 2;
  const int mz = (p->BlockZ - p->StepZ) / 2;
  std::vector<Block> blocks;
  // Steps must be positive or these loops do not end. The push order fixes the block number under
  // which Initialize stores its results, so it has to stay the same on later runs.
  for (int z0 = 0; z0 < Z; z0 += p->StepZ)
    for (int x0 = 0; x0 < X; x0 += p->StepX)
      for (int y0 = 0; y0 < Y; y0 += p->StepY)
        blocks.push_back(Block{Ivector3d{x0 - mx, y0 - my, z0 - mz}, Ivector3d{x0, y0, z0}});
  return blocks;
}

// For a fitted block, loads its inverse, solves for the new updates, evaluates the spline and adds
// the values to a running sum; the sum is divided by the number of contributions at the end. The
// block list is rebuilt on every run while kernels are kept, so both must come from the same sizes
// and steps.
void Alg_TPS_Interpolation::GenerateDeformationbyTPS_Bookstein(
    ImgAttribute*** attributes, Fvector3d*** update, const Fvector3d* pointUpdates,
    const Ivector3d* points, int pointCount, int X, int Y, int Z, unsigned char*** drivingMask,
    unsigned char*** coveredMask, const TPS_PARAMETERS* p) {
  const Ivector3d blockSize{p->BlockX, p->BlockY, p->BlockZ};
  const int N = p->BlockX * p->BlockY * p->BlockZ;
  std::printf("allocating memory for TPS.\n");
  mvcd::Volume<int> pointIndex(X, Y, Z);
  std::vector<Fvector3d> updates(pointUpdates, pointUpdates + pointCount);
  mvcd::Volume<float> weight(X, Y, Z);
  mvcd::Volume<Fvector3d> blockUpdate(p->BlockX, p->BlockY, p->BlockZ);
  mvcd::Volume<Fvector3d> accumulator(X, Y, Z);
  mvcd::Volume<int> working(p->BlockX, p->BlockY, p->BlockZ), saved(p->BlockX, p->BlockY,
                                                                    p->BlockZ);
  mvcd::Volume<unsigned char> blockMask(p->BlockX, p->BlockY, p->BlockZ);
  // N rows are enough because a block voxel yields at most one candidate.
  BlockPositions.set_size(N, 4);
  BlockTargets.set_size(N, 4);
  BlockPositions.fill(0.0);
  BlockTargets.fill(0.0);
  BlockPositions.set_column(0, 1.0);
  BlockTargets.set_column(0, 1.0);
  std::printf("DONE.\n");

  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        pointIndex.v[z][x][y] = -1;
        coveredMask[z][x][y] = 0;
      }
  // If a voxel is listed twice, the later entry wins.
  for (int i = 0; i < pointCount; ++i) pointIndex.v[points[i].z][points[i].x][points[i].y] = i;

  const std::vector<Block> blocks = Blocks(X, Y, Z, p);
  if (!Initialized)
    Initialize(attributes, blocks, updates.data(), pointIndex.v, blockUpdate.v, working.v,
               saved.v, X, Y, Z, p);

  std::printf("\nRegularize the deformation field with TPS \n");
  for (int b = 0; b < BlockCount; ++b) {
    // Size 0 marks a block that Initialize left without a spline; it adds neither value nor
    // weight.
    if (BlockMatrixSize[b] <= 0) continue;
    const int n = BlockMatrixSize[b] - 4;
    const Ivector3d start = blocks[b].start;
    KernelInverse.set_size(n + 4, n + 4);
    const std::vector<float>& stored = BlockKernels[b];
    for (int r = 0; r < n + 4; ++r)
      for (int c = 0; c < n + 4; ++c) KernelInverse(r, c) = stored[r * (n + 4) + c];
    for (int i = 0; i < n; ++i) {
      const Ivector3d& q = BlockControlPoints[b][i];
      const int k =
          pointIndex.v[Clamp(start.z + q.z, Z)][Clamp(start.x + q.x, X)][Clamp(start.y + q.y, Y)];
      // Control points stay fixed while the point list may differ between runs. One that is no
      // longer a point gets a zero update, which pulls the spline towards no change there.
      const Fvector3d d = k >= 0 ? updates[k] : Fvector3d{0, 0, 0};
      SetRows(BlockPositions, BlockTargets, i, q.x, q.y, q.z, d);
    }
    // Needs the inverse loaded above and the rows just written, and leaves the coefficients that
    // the evaluation below reads.
    UpdateTPSParameter_Bookstein_V2(BlockTargets);

    ForEachBlockVoxel(start, blockSize, X, Y, Z, [&](int x, int y, int z, int vx, int vy, int vz) {
      blockMask.v[z][x][y] = drivingMask[vz][vx][vy];
    });
    GenerateBlockDeform_Only_NonDrivingPoints(blockUpdate.v, blockMask.v, BlockPositions,
                                              blockSize, n);
    ForEachBlockVoxel(start, blockSize, X, Y, Z, [&](int x, int y, int z, int vx, int vy, int vz) {
      // Driving voxels are left out. A border voxel reached by several local voxels collects
      // several values from one block, and weight grows along with them so that the later division
      // is still a mean.
      if (blockMask.v[z][x][y] != 0) return;
      Fvector3d& a = accumulator.v[vz][vx][vy];
      const Fvector3d& u = blockUpdate.v[z][x][y];
      a.x += u.x;
      a.y += u.y;
      a.z += u.z;
      weight.v[vz][vx][vy] += 1.0f;
    });
  }

  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        update[z][x][y] = Fvector3d{0, 0, 0};
        if (drivingMask[z][x][y] != 0) continue;
        const float w = weight.v[z][x][y];
        // Voxels without a contribution keep update 0 and mask 0, so DoMethod leaves them
        // unchanged. A sum of 6 over weight 4 gives 1.5.
        if (w > 0) {
          const Fvector3d& a = accumulator.v[z][x][y];
          update[z][x][y] = Fvector3d{a.x / w, a.y / w, a.z / w};
          coveredMask[z][x][y] = 255;
        }
      }
}

// A block passes three gates before it gets a kernel: mean update, candidate count and count after
// thinning. A block stopped at one of them keeps matrix size 0 and is skipped on later runs as
// well, even if its updates grow, until Restart.
void Alg_TPS_Interpolation::Initialize(ImgAttribute*** attributes,
                                       const std::vector<Block>& blocks,
                                       const Fvector3d* updates, int*** pointIndex,
                                       Fvector3d*** blockUpdate, int*** working, int*** saved,
                                       int X, int Y, int Z, const TPS_PARAMETERS* p) {
  std::printf("Initializing...\n");
  const Ivector3d blockSize{p->BlockX, p->BlockY, p->BlockZ};
  const int N = p->BlockX * p->BlockY * p->BlockZ;
  BlockCount = static_cast<int>(blocks.size());
  BlockMatrixSize.assign(BlockCount, 0);
  BlockKernels.assign(BlockCount, {});
  BlockControlPoints.assign(BlockCount, {});
  // At the block diagonal a ball holds the whole block and one point is left,
  // so the thinning ends there even for a cap below 1.
  const int diagonal = static_cast<int>(std::ceil(std::sqrt(
      double(p->BlockX) * p->BlockX + double(p->BlockY) * p->BlockY +
      double(p->BlockZ) * p->BlockZ)));

  for (int b = 0; b < BlockCount; ++b) {
    const Ivector3d start = blocks[b].start;
    const Ivector3d grid = blocks[b].grid;

    float mean = 0;
    const int background = EstimateResidualError(attributes, updates, pointIndex, &mean, start,
                                                 blockSize, X, Y, Z);
    // Smoothing rises with the share of background, from Lemda with none to twice Lemda for a
    // block of background alone. With 128 background voxels out of 512 it is 1.25 * Lemda.
    const float lambda = static_cast<float>(
        p->Lemda * (1.0 + static_cast<double>(static_cast<float>(background) / N)));
    // A block that reaches no driving voxel has mean 0 and leaves here whenever Tolerance is
    // positive.
    if (mean < p->Tolerance) {
      std::printf("(%d %d %d)-->%f   (no need to fit the residual error)", grid.z, grid.x, grid.y,
                  mean);
      continue;
    }

    const int c = EstimateInitialControlPoint(updates, blockUpdate, working, BlockPositions,
                                              BlockTargets, start, blockSize, pointIndex, X, Y, Z);
    if (c < kMinControlPoints) {
      std::printf("DNP (%d < %d)\n ", c, kMinControlPoints);
      continue;
    }
    std::printf("Initial Driving Point Number is %d ", c);

    int n = c;
    if (c > p->MaxControlPoint) {
      // The thinning marks removed candidates in working, so the full set is saved for restarting
      // at the next radius.
      for (int z = 0; z < p->BlockZ; ++z)
        for (int x = 0; x < p->BlockX; ++x)
          std::copy(working[z][x], working[z][x] + p->BlockY, saved[z][x]);
      // The thinning overwrites the first rows of BlockPositions, while a larger radius must read
      // the full candidate list again, hence the copy.
      const vnl_matrix<double> candidates = BlockPositions.extract(c, 4, 0, 0);
      // Takes the smallest radius that meets the cap. With a cap of 100, counts of 500, 180 and 90
      // at radii 1, 2 and 3 stop the loop at 3.
      for (int radius = 1; radius <= diagonal; ++radius) {
        // One point left means every candidate lies within the radius of the
        // first, which a wider ball keeps alone again.
        if (n != 1)
          n = ClusteringControlPointInBlock(blockUpdate, working, radius, saved, candidates, c,
                                            blockSize);
        std::printf("->%d ", n);
        if (n <= p->MaxControlPoint) break;
      }
    }
    // One step in radius can take the count from above the cap to below the minimum, so it is
    // checked again.
    if (n < kMinControlPoints) {
      std::printf("DNP (%d < %d)\n ", n, kMinControlPoints);
      continue;
    }
    std::printf("\n");
    // The first n rows hold the thinned points, or the untouched candidates when the cap was
    // already met.
    PrepareTPSKernel_Compute_L_InverseBookStein(BlockPositions, n, lambda);
    std::vector<Ivector3d>& control = BlockControlPoints[b];
    control.resize(n);
    for (int i = 0; i < n; ++i)
      control[i] = Ivector3d{static_cast<int>(BlockPositions(i, 1)),
                             static_cast<int>(BlockPositions(i, 2)),
                             static_cast<int>(BlockPositions(i, 3))};
    BlockMatrixSize[b] = n + 4;
    std::vector<float>& kernel = BlockKernels[b];
    // Kernels are stored row by row in float, half the size of the double matrix: 20 control
    // points take 24 * 24 = 576 values.
    kernel.resize(static_cast<std::size_t>(n + 4) * (n + 4));
    for (int r = 0; r < n + 4; ++r)
      for (int col = 0; col < n + 4; ++col)
        kernel[r * (n + 4) + col] = static_cast<float>(KernelInverse(r, col));
  }
  Initialized = true;
}

int Alg_TPS_Interpolation::EstimateResidualError(ImgAttribute*** attributes,
                                                 const Fvector3d* pointUpdates,
                                                 int*** pointIndex, float* meanUpdate,
                                                 Ivector3d start, Ivector3d size, int X, int Y,
                                                 int Z) const {
  int background = 0;
  float sum = 0;
  int driving = 0;
  ForEachBlockVoxel(start, size, X, Y, Z, [&](int, int, int, int vx, int vy, int vz) {
    // Clamped repeats count too, so the total can reach the block volume but not pass it, and a
    // border driving voxel weighs more in the mean.
    if (attributes[vz][vx][vy].Tissue == 0) ++background;
    const int k = pointIndex[vz][vx][vy];
    if (k >= 0) {
      sum += static_cast<float>(Length(pointUpdates[k]));
      ++driving;
    }
  });
  *meanUpdate = driving > 0 ? sum / driving : 0.0f;
  return background;
}

int Alg_TPS_Interpolation::EstimateInitialControlPoint(
    const Fvector3d* pointUpdates, Fvector3d*** blockUpdate, int*** candidateIndex,
    vnl_matrix<double>& positions, vnl_matrix<double>& targets, Ivector3d start, Ivector3d size,
    int*** pointIndex, int X, int Y, int Z) const {
  int c = 0;
  ForEachBlockVoxel(start, size, X, Y, Z, [&](int x, int y, int z, int vx, int vy, int vz) {
    const int k = pointIndex[vz][vx][vy];
    if (k < 0) {
      candidateIndex[z][x][y] = -1;
      blockUpdate[z][x][y] = Fvector3d{0, 0, 0};
      return;
    }
    blockUpdate[z][x][y] = pointUpdates[k];
    SetRows(positions, targets, c, x, y, z, pointUpdates[k]);
    // The index equals the row just filled. A border driving voxel can become several candidates,
    // with different local positions but the same update.
    candidateIndex[z][x][y] = c++;
  });
  return c;
}

// Multiplies the stored inverse by the targets, so a new set of updates costs one matrix product
// instead of a new inversion.
void Alg_TPS_Interpolation::UpdateTPSParameter_Bookstein_V2(const vnl_matrix<double>& targets) {
  const int n = static_cast<int>(KernelInverse.rows()) - 4;
  // An empty KernelInverse gives n = -4 and returns here, leaving the previous coefficients in
  // place.
  if (n < 0 || static_cast<int>(targets.rows()) < n || targets.cols() != 4) return;
  // The last four rows stay zero: they are the right-hand side of the spline's side conditions on
  // the weights.
  vnl_matrix<double> Yhat(n + 4, 4, 0.0);
  Yhat.update(targets.extract(n, 4, 0, 0), 0, 0);
  const vnl_matrix<double> C = KernelInverse * Yhat;
  // The first n rows of the solution are kernel weights, one row per control point; the last four
  // are the affine part for 1, x, y and z.
  Weights = C.extract(n, 4, 0, 0);
  Affine = C.extract(4, 4, n, 0);
}

float Alg_TPS_Interpolation::GetCurrentFittingError(Fvector3d*** field,
                                                    const Fvector3d* displacements,
                                                    const Ivector3d* points, int count) const {
  if (count < 1) return 0.0f;
  // Distances are averaged unsquared: errors of 3 and 5 give 4. The points must lie inside field,
  // as they are not clamped.
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    const Ivector3d& p = points[i];
    const Fvector3d& f = field[p.z][p.x][p.y];
    const Fvector3d& d = displacements[i];
    sum += std::sqrt(double(f.x - d.x) * (f.x - d.x) + double(f.y - d.y) * (f.y - d.y) +
                     double(f.z - d.z) * (f.z - d.z));
  }
  return static_cast<float>(sum / count);
}

int Alg_TPS_Interpolation::ClusteringControlPointInBlock(
    Fvector3d*** blockUpdate, int*** working, int radius, int*** saved,
    const vnl_matrix<double>& candidatePositions, int candidateCount, Ivector3d blockSize) {
  const int side = 2 * radius + 1;
  // Room for the full cube around a point, 125 offsets at radius 2, of which the first count
  // entries are used.
  std::vector<Fvector3d> offsets(static_cast<std::size_t>(side) * side * side);
  int count = 0;
  calculate_hood_special(offsets.data(), radius, &count, 1, 1, 1);
  // Starting from the saved set makes the result depend on this radius alone, not on removals at
  // smaller ones.
  for (int z = 0; z < blockSize.z; ++z)
    for (int x = 0; x < blockSize.x; ++x)
      std::copy(saved[z][x], saved[z][x] + blockSize.y, working[z][x]);

  int j = 0;
  for (int i = 0; i < candidateCount; ++i) {
    const int x = static_cast<int>(candidatePositions(i, 1));
    const int y = static_cast<int>(candidatePositions(i, 2));
    const int z = static_cast<int>(candidatePositions(i, 3));
    // An earlier kept point has removed this one. With candidates at x = 0, 1 and 2 in a line and
    // radius 1, 0 removes 1, and 2 is kept because 1 no longer acts, so two remain.
    if (working[z][x][y] < 0) continue;
    for (int o = 0; o < count; ++o) {
      const int nx = x + static_cast<int>(offsets[o].x);
      const int ny = y + static_cast<int>(offsets[o].y);
      const int nz = z + static_cast<int>(offsets[o].z);
      // Neighbours are not clamped: an offset leaving the block has no entry in the working array.
      if (nx < 0 || nx >= blockSize.x || ny < 0 || ny >= blockSize.y || nz < 0 ||
          nz >= blockSize.z)
        continue;
      if (nx == x && ny == y && nz == z) continue;
      if (saved[nz][nx][ny] >= 0) working[nz][nx][ny] = -1;
    }
    SetRows(BlockPositions, BlockTargets, j++, x, y, z, blockUpdate[z][x][y]);
  }
  return j;
}

// The result lands in the shared KernelInverse and is replaced by the next block, so Initialize
// copies it out at once. A pseudo-inverse also exists for a singular system, such as one from
// coplanar points.
void Alg_TPS_Interpolation::PrepareTPSKernel_Compute_L_InverseBookStein(
    const vnl_matrix<double>& P, int n, double lambda) {
  KernelInverse = Alg_TPS::PseudoInverse(
      Alg_TPS::SplineSystem(LookupTable->v, P, n, vnl_matrix<double>(), 0, lambda, TableHalfSize));
}

// Weights and Affine must come from the same n rows of positions that are passed here, as weight i
// belongs to control point i.
void Alg_TPS_Interpolation::GenerateBlockDeform_Only_NonDrivingPoints(
    Fvector3d*** blockUpdate, unsigned char*** blockMask, const vnl_matrix<double>& positions,
    Ivector3d blockSize, int n) const {
#pragma omp parallel for schedule(static)
  for (int z = 0; z < blockSize.z; ++z) {
    // Declared inside the parallel loop so that each thread has its own kernel values; the planes
    // written are disjoint and the coefficients are read only.
    std::vector<double> k(n);
    for (int x = 0; x < blockSize.x; ++x)
      for (int y = 0; y < blockSize.y; ++y) {
        blockUpdate[z][x][y] = Fvector3d{0, 0, 0};
        if (blockMask[z][x][y] == 255) continue;
        for (int i = 0; i < n; ++i)
          k[i] = Kernel(x - static_cast<int>(positions(i, 1)), y - static_cast<int>(positions(i, 2)),
                        z - static_cast<int>(positions(i, 3)));
        const double p[4] = {1.0, double(x), double(y), double(z)};
        double r[4];
        // Sums the affine part and the weighted kernels for each target column. Column 0 belongs
        // to the constant 1 and is not used afterwards.
        for (int c = 0; c < 4; ++c) {
          double s = 0;
          for (int a = 0; a < 4; ++a) s += p[a] * Affine(a, c);
          for (int i = 0; i < n; ++i) s += k[i] * Weights(i, c);
          r[c] = s;
        }
        // The targets were positions plus updates, so the voxel's own position is taken off again:
        // at x = 5 a value of 6.5 means an update of 1.5.
        blockUpdate[z][x][y] =
            Fvector3d{static_cast<float>(r[1] - x), static_cast<float>(r[2] - y),
                      static_cast<float>(r[3] - z)};
      }
  }
}

}  // namespace earlier
