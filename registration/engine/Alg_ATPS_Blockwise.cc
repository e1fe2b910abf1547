/*
 * Turns the displacements of scattered driving voxels into a dense field by fitting one spline per
 * block and averaging the results. DoMethod checks its arguments, then either rebuilds the block
 * tables or only refreshes their target positions, and ends in Reconstruction in both cases. A
 * set-up writes driving-voxel indices into PointIndexMap; BuildTPSKernel picks a block's points
 * through that map and stores a matrix for it. Calls without set-up reuse the map, points and
 * matrices, so a set-up must come first. A null matrix marks a block that adds nothing to the
 * field.
 */
#include "Alg_ATPS_Blockwise.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <vnl/vnl_matrix.h>

#include "Alg_TPS.h"
#include "common.h"

namespace {

// With size at least 1 the result lies in 0 to size - 1: for size 10, -2 gives 0 and 12 gives 9.
int Clamp(int v, int size) { return std::min(std::max(v, 0), size - 1); }

int CeilDiv(int size, int step) { return size / step + (size % step > 0 ? 1 : 0); }

// The driving voxel a block position stands for, or -1.
int IndexAt(int*** indexMap, Ivector3d origin, int x, int y, int z, int X, int Y, int Z) {
  return indexMap[Clamp(origin.z + z, Z)][Clamp(origin.x + x, X)][Clamp(origin.y + y, Y)];
}

Fvector3d Moved(const Ivector3d& p, const Fvector3d& d) {
  return Fvector3d{static_cast<float>(p.x) + d.x, static_cast<float>(p.y) + d.y,
                   static_cast<float>(p.z) + d.z};
}

// "\nError: DoMethod: <reason>.\n" on standard error.
__attribute__((format(printf, 1, 2))) void Refuse(const char* reason, ...) {
  std::fprintf(stderr, "\nError: DoMethod: ");
  va_list args;
  va_start(args, reason);
  std::vfprintf(stderr, reason, args);
  va_end(args);
  std::fprintf(stderr, ".\n");
}

}  // namespace

Alg_ATPS_Blockwise::Alg_ATPS_Blockwise(int X, int Y, int Z)
    : XSize(X), YSize(Y), ZSize(Z), PointIndexMap(Ialloc3d(X, Y, Z)) {}

Alg_ATPS_Blockwise::~Alg_ATPS_Blockwise() {
  FreeBlockTables();
  Ifree3d(PointIndexMap, ZSize, XSize);
}

void Alg_ATPS_Blockwise::FreeBlockTables() {
  // Before the first set-up there is nothing to free, and after a free the cleared flag makes a
  // second call return here.
  if (!BlocksReady) return;
  for (int b = 0; b < BlockNum; ++b) std::free(BlockKernel[b]);
  std::free(BlockKernel);
  std::free(BlockKernelSize);
  std::free(BlockOrigin);
  Ivector3dfree2d(ControlPoint, BlockNum);
  Ivector3dfree2d(OtherPoint, BlockNum);
  Fvector3dfree2d(TargetPosition, BlockNum);
  std::free(ControlPointNum);
  std::free(OtherPointNum);
  BlockKernel = nullptr;
  BlockKernelSize = nullptr;
  BlockOrigin = nullptr;
  ControlPoint = OtherPoint = nullptr;
  TargetPosition = nullptr;
  ControlPointNum = OtherPointNum = nullptr;
  BlockNum = 0;
  BlocksReady = false;
}

int Alg_ATPS_Blockwise::GetBlockNum(int sx, int sy, int sz, int X, int Y, int Z) {
  return CeilDiv(X, sx) * CeilDiv(Y, sy) * CeilDiv(Z, sz);
}

void Alg_ATPS_Blockwise::SetupBlocks(Ivector3d* origins, int sx, int sy, int sz, int X, int Y,
                                     int Z) {
  // One origin is written for each step that starts inside the volume, which matches GetBlockNum:
  // X = 10 and sx = 4 start at 0, 4 and 8. The last block may reach past the edge.
  int b = 0;
  for (int z = 0; z < Z; z += sz)
    for (int x = 0; x < X; x += sx)
      for (int y = 0; y < Y; y += sy) origins[b++] = Ivector3d{x, y, z};
}

void Alg_ATPS_Blockwise::DoMethod(Fvector3d*** field, const Ivector3d* positions,
                                  const Fvector3d* displacements, int N, int M, float lambda,
                                  int bx, int by, int bz, int sx, int sy, int sz, int X, int Y,
                                  int Z, bool setup) {
  if (X != XSize || Y != YSize || Z != ZSize) {
    std::printf("image size does not match (%d %d %d)!=(%d %d %d)\n", X, Y, Z, XSize, YSize, ZSize);
    return;
  }
  if (M < 1) return Refuse("the largest control-point count M = %d is below 1", M);
  if (N < 0) return Refuse("the driving-voxel count N = %d is below 0", N);
  if (bx < 1 || by < 1 || bz < 1)
    return Refuse("block size %dx%dx%d has an axis below 1", bx, by, bz);
  if (sx < 1 || sy < 1 || sz < 1) return Refuse("step %dx%dx%d has an axis below 1", sx, sy, sz);
  // A set-up uses these positions as indices into PointIndexMap, so all are checked before
  // anything is written.
  for (int i = 0; i < N; ++i) {
    const Ivector3d& p = positions[i];
    if (p.x < 0 || p.x >= X || p.y < 0 || p.y >= Y || p.z < 0 || p.z >= Z)
      return Refuse("driving voxel %d at (%d, %d, %d) lies outside the %dx%dx%d volume", i, p.x,
                    p.y, p.z, X, Y, Z);
  }
  // The stored indices select entries of `displacements`, so N must match and the new array must
  // keep the set-up's order of voxels. Block sizes and steps must match because Reconstruction
  // sizes its work volume and recomputes the origins from them. M and lambda are not compared:
  // they are already built into the stored points and matrices.
  if (!setup) {
    if (!BlocksReady) return Refuse("a call without set-up needs a set-up first");
    const Ivector3d& b = SetupBlockSize;
    const Ivector3d& s = SetupStep;
    if (N != SetupPointNum || bx != b.x || by != b.y || bz != b.z || sx != s.x || sy != s.y ||
        sz != s.z)
      return Refuse(
          "a call without set-up has N = %d, blocks %dx%dx%d and steps %dx%dx%d; the set-up "
          "had N = %d, blocks %dx%dx%d and steps %dx%dx%d",
          N, bx, by, bz, sx, sy, sz, SetupPointNum, b.x, b.y, b.z, s.x, s.y, s.z);
  }

  if (setup) {
    // Clears the indices of an earlier set-up. If two driving voxels share a position, the later
    // index overwrites the earlier one and only its displacement is used.
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x) std::fill(PointIndexMap[z][x], PointIndexMap[z][x] + Y, -1);
    for (int i = 0; i < N; ++i) PointIndexMap[positions[i].z][positions[i].x][positions[i].y] = i;
    // Must come before BlockNum changes, because the old count bounds the frees.
    FreeBlockTables();
    BlockNum = GetBlockNum(sx, sy, sz, X, Y, Z);
    // A block has at most one candidate per block position, so this is enough for either point
    // list, and for both together in TargetPosition.
    const int room = bx * by * bz;
    BlockOrigin = Ivector3dalloc1d(BlockNum);
    ControlPoint = Ivector3dalloc2d(BlockNum, room);
    ControlPointNum = Ialloc1d(BlockNum);
    OtherPoint = Ivector3dalloc2d(BlockNum, room);
    OtherPointNum = Ialloc1d(BlockNum);
    TargetPosition = Fvector3dalloc2d(BlockNum, room);
    BlockKernel = mvcd::alloc1d<double*>(BlockNum, "block kernels");
    BlockKernelSize = Ivector2dalloc1d(BlockNum);
    BlocksReady = true;
    SetupBlocks(BlockOrigin, sx, sy, sz, X, Y, Z);
    BuildTPSKernel(PointIndexMap, positions, displacements, ControlPoint, ControlPointNum,
                   OtherPoint, OtherPointNum, TargetPosition, BlockNum, BlockKernel, BlockOrigin,
                   BlockKernelSize, M, lambda, bx, by, bz, X, Y, Z);
    SetupPointNum = N;
    SetupBlockSize = Ivector3d{bx, by, bz};
    SetupStep = Ivector3d{sx, sy, sz};
  } else {
    // The matrices are built from the points and not from their displacements, so new
    // displacements only call for new targets. A point was chosen because its voxel had an index,
    // and the map is not rewritten on this path, so the lookup does not give -1.
    for (int b = 0; b < BlockNum; ++b) {
      const Ivector3d origin = BlockOrigin[b];
      const int n = ControlPointNum[b];
      for (int k = 0; k < n; ++k) {
        const Ivector3d& p = ControlPoint[b][k];
        TargetPosition[b][k] =
            Moved(p, displacements[IndexAt(PointIndexMap, origin, p.x, p.y, p.z, X, Y, Z)]);
      }
      for (int k = 0; k < OtherPointNum[b]; ++k) {
        const Ivector3d& q = OtherPoint[b][k];
        TargetPosition[b][n + k] =
            Moved(q, displacements[IndexAt(PointIndexMap, origin, q.x, q.y, q.z, X, Y, Z)]);
      }
    }
  }
  Reconstruction(field, ControlPoint, ControlPointNum, OtherPoint, OtherPointNum, TargetPosition,
                 BlockKernel, BlockKernelSize, bx, by, bz, sx, sy, sz, X, Y, Z);
}

// A block's points are chosen first because its matrix is computed from them. Each iteration
// writes only the entries of block b and shares a const model, so the loop needs no locking.
void Alg_ATPS_Blockwise::BuildTPSKernel(int*** indexMap, const Ivector3d* positions,
                                        const Fvector3d* displacements, Ivector3d** controlPoints,
                                        int* controlCounts, Ivector3d** otherPoints,
                                        int* otherCounts, Fvector3d** targets, int blocks,
                                        double** kernels, const Ivector3d* origins,
                                        Ivector2d* kernelSizes, int M, float lambda, int bx, int by,
                                        int bz, int X, int Y, int Z) const {
  const Alg_ATPS model(bx, by, bz);
  std::printf("Inverse...\n");
#pragma omp parallel for schedule(static)
  for (int b = 0; b < blocks; ++b) {
    GetTPSControlPoints(indexMap, positions, displacements, controlPoints[b], otherPoints[b],
                        targets[b], &controlCounts[b], &otherCounts[b], origins[b],
                        Ivector3d{bx, by, bz}, M, X, Y, Z);
    const int n = controlCounts[b], m = otherCounts[b];
    // The entry is freed before it is replaced, so it must be null or point to heap memory on
    // entry. Setting null first means that both early exits below leave a block that
    // Reconstruction skips.
    std::free(kernels[b]);
    kernels[b] = nullptr;
    kernelSizes[b] = Ivector2d{0, 0};
    // Four points or fewer carry no spline.
    if (n <= 4) continue;
    vnl_matrix<double> L;
    model.PrepareApproximateTPSKernel(Alg_TPS::HomogeneousRows(controlPoints[b], n), n,
                                      Alg_TPS::HomogeneousRows(otherPoints[b], m), m, L, lambda,
                                      model.TableHalfSize);
    const int rows = static_cast<int>(L.rows()), columns = static_cast<int>(L.cols());
    if (rows == 0) continue;  // refused (reported by the model)
    kernelSizes[b] = Ivector2d{rows, columns};
    kernels[b] = Dalloc1d(rows * columns);
    // Row-major copy: with 7 columns, element (2, 3) is entry 2 * 7 + 3 = 17. Reconstruction reads
    // it back with the same formula.
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) kernels[b][r * columns + c] = L(r, c);
  }
}

void Alg_ATPS_Blockwise::GetTPSControlPoints(int*** indexMap, const Ivector3d*,
                                             const Fvector3d* displacements,
                                             Ivector3d* controlPoints, Ivector3d* otherPoints,
                                             Fvector3d* targets, int* controlCount, int* otherCount,
                                             Ivector3d origin, Ivector3d blockSize, int M, int X,
                                             int Y, int Z) const {
  *controlCount = *otherCount = 0;
  // Each thinning pass keeps at least the first candidate, so a limit of 0 could not be reached
  // and the loop below would not end.
  if (M < 1) {
    std::fprintf(stderr, "\nError: GetTPSControlPoints: M = %d is below 1.\n", M);
    return;
  }
  const int bx = blockSize.x, by = blockSize.y, bz = blockSize.z;
  // The candidates in block order: planes outermost, columns innermost.
  std::vector<Ivector3d> candidates;
  std::vector<Fvector3d> moved;
  for (int k = 0; k < bz; ++k)
    for (int m = 0; m < bx; ++m)
      for (int f = 0; f < by; ++f) {
        // Clamping lets one driving voxel on the border give several candidates: with X = 10,
        // origin row 8 and bx = 4, rows m = 1, 2 and 3 all read volume row 9. Each has its own
        // block position and target but the same displacement.
        const int i = IndexAt(indexMap, origin, m, f, k, X, Y, Z);
        if (i < 0) continue;
        candidates.push_back(Ivector3d{m, f, k});
        moved.push_back(Moved(candidates.back(), displacements[i]));
      }
  const int count = static_cast<int>(candidates.size());
  std::vector<int> kept(count);
  for (int c = 0; c < count; ++c) kept[c] = c;

  // Thinning by growing balls: each pass starts from all candidates again.
  mvcd::Volume<unsigned char> marked(bx, by, bz);
  for (int e = 1; static_cast<int>(kept.size()) > M; ++e) {
    // A mark of 1 means a candidate not yet covered. Only candidate positions are tested, so zeros
    // that a ball writes elsewhere have no effect.
    for (const Ivector3d& p : candidates) marked.v[p.z][p.x][p.y] = 1;
    const int side = 2 * e + 1;
    std::vector<Fvector3d> ball(static_cast<std::size_t>(side) * side * side);
    int ballCount = 0;
    calculate_hood_special(ball.data(), e, &ballCount, 1, 1, 1);
    kept.clear();
    for (int c = 0; c < count; ++c) {
      const Ivector3d& p = candidates[c];
      if (marked.v[p.z][p.x][p.y] == 0) continue;
      kept.push_back(c);
      // An offset that leaves the block is clamped to its border. Since p lies inside, this only
      // shortens the offset, so the cleared position is no farther from p than the ball offset
      // itself.
      for (int o = 0; o < ballCount; ++o)
        marked.v[Clamp(p.z + static_cast<int>(ball[o].z), bz)][Clamp(
            p.x + static_cast<int>(ball[o].x), bx)][Clamp(p.y + static_cast<int>(ball[o].y), by)] =
            0;
    }
    for (const Ivector3d& p : candidates) marked.v[p.z][p.x][p.y] = 0;
  }

  const int n = static_cast<int>(kept.size());
  // The flags split the candidates without reordering them, so both lists keep block order, and n
  // + m equals count.
  std::vector<bool> control(count, false);
  for (int j = 0; j < n; ++j) {
    controlPoints[j] = candidates[kept[j]];
    targets[j] = moved[kept[j]];
    control[kept[j]] = true;
  }
  int m = 0;
  for (int c = 0; c < count; ++c) {
    if (control[c]) continue;
    otherPoints[m] = candidates[c];
    targets[n + m] = moved[c];
    ++m;
  }
  *controlCount = n;
  *otherCount = m;
}

// Sums the block results per voxel, counts the contributions and divides at the end. The origins
// are recomputed and matched to the tables by b, so sizes and steps must be those the tables were
// built with.
void Alg_ATPS_Blockwise::Reconstruction(Fvector3d*** field, Ivector3d** controlPoints,
                                        const int* controlCounts, Ivector3d** otherPoints,
                                        const int* otherCounts, Fvector3d** targets,
                                        double** kernels, const Ivector2d* kernelSizes, int bx,
                                        int by, int bz, int sx, int sy, int sz, int X, int Y,
                                        int Z) const {
  std::printf("interpolation...\n");
  Alg_ATPS model(bx, by, bz);
  mvcd::Volume<float> weight(X, Y, Z);
  mvcd::Volume<Fvector3d> block(bx, by, bz);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) field[z][x][y] = Fvector3d{0, 0, 0};
  std::vector<Ivector3d> origins(GetBlockNum(sx, sy, sz, X, Y, Z));
  SetupBlocks(origins.data(), sx, sy, sz, X, Y, Z);
  for (int b = 0; b < static_cast<int>(origins.size()); ++b) {
    if (kernels[b] == nullptr) continue;
    const Ivector2d size = kernelSizes[b];
    vnl_matrix<double> L(size.x, size.y);
    for (int r = 0; r < size.x; ++r)
      for (int c = 0; c < size.y; ++c) L(r, c) = kernels[b][r * size.y + c];
    model.ApproximiateTPSInterpolation(L, controlPoints[b], controlCounts[b], otherPoints[b],
                                       otherCounts[b], targets[b], block.v, bx, by, bz, true);
    const Ivector3d o = origins[b];
    // Cuts off the part past the volume: with X = 10, origin row 8 and bx = 4, only x = 0 and 1
    // are added. Nothing is clamped here, so a block counts once per voxel.
    for (int z = 0; z < bz && o.z + z < Z; ++z)
      for (int x = 0; x < bx && o.x + x < X; ++x)
        for (int y = 0; y < by && o.y + y < Y; ++y) {
          Fvector3d& f = field[o.z + z][o.x + x][o.y + y];
          const Fvector3d& u = block.v[z][x][y];
          f.x += u.x;
          f.y += u.y;
          f.z += u.z;
          weight.v[o.z + z][o.x + x][o.y + y] += 1.0f;
        }
  }
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        // The weight is 0 where no contributing block reaches, for instance in the gaps left when
        // a step exceeds the block size. The test avoids 0 / 0 and leaves the 0 set at the start.
        const float w = weight.v[z][x][y];
        if (w > 0) {
          Fvector3d& f = field[z][x][y];
          f = Fvector3d{f.x / w, f.y / w, f.z / w};
        }
      }
}
