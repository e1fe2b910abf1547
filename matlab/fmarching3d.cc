/*
 * Computes signed distances to the zero level of a 3-D array by fast marching, with voxels one
 * unit apart. Voxels beside a sign change get an interpolated distance and become known; their far
 * neighbours enter a heap as trial voxels. The march then fixes trial voxels in the order the heap
 * gives them, refreshing their neighbours, until the heap is empty or the band is passed.
 * Distances stay unsigned until the last step applies the sign of phi. Arrays are indexed
 * [plane][row][column].
 */
#include "fmarching3d.h"

#include <cmath>
#include <cstdint>

#include "xheap.h"
#include "xqkstd.h"

// Solves the sum of (t - a)^2 = 1 for the larger root t, where a is the smaller known value on
// each axis; entries 2 * axis and 2 * axis + 1 must be the two sides of one axis. Two axes at 0
// give sqrt(2) / 2, about 0.707. Values 0 and 2 give the discriminant 4 - 2 * 3 = -2, so 2 is
// dropped and the result is 0 + 1 = 1.
float ReCompute(const unsigned char state[6], const float value[6]) {
  float taking[3];
  int n = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const bool lowKnown = state[2 * axis] == FmKnown;
    const bool highKnown = state[2 * axis + 1] == FmKnown;
    if (lowKnown && highKnown)
      taking[n++] = std::fmin(value[2 * axis], value[2 * axis + 1]);
    else if (lowKnown)
      taking[n++] = value[2 * axis];
    else if (highKnown)
      taking[n++] = value[2 * axis + 1];
  }
  if (n == 0) return NAN;  // never asked for: the marching updates next to a known voxel
  while (n > 1) {
    float s = 0.0f;
    float q = 0.0f;
    for (int a = 0; a < n; ++a) {
      s += taking[a];
      q += taking[a] * taking[a];
    }
    const float discriminant = s * s - static_cast<float>(n) * (q - 1.0f);
    if (discriminant >= 0.0f) return (s + std::sqrt(discriminant)) / static_cast<float>(n);
    // Too far apart for a common front: the largest value cannot take part.
    int largest = 0;
    for (int a = 1; a < n; ++a)
      if (taking[a] > taking[largest]) largest = a;
    for (int a = largest; a + 1 < n; ++a) taking[a] = taking[a + 1];
    --n;
  }
  return taking[0] + 1.0f;
}

namespace {

// Face neighbours in marching order, as (column, row, plane) offsets.
constexpr int kColumnStep[6] = {1, 0, -1, 0, 0, 0};
constexpr int kRowStep[6] = {0, 1, 0, -1, 0, 0};
constexpr int kPlaneStep[6] = {0, 0, 0, 0, 1, -1};

// Neighbours in ReCompute's order: row − 1, row + 1, column + 1, column − 1,
// plane + 1, plane − 1, as (row, column, plane) offsets.
constexpr int kUpdateRow[6] = {-1, 1, 0, 0, 0, 0};
constexpr int kUpdateColumn[6] = {0, 0, 1, -1, 0, 0};
constexpr int kUpdatePlane[6] = {0, 0, 0, 0, 1, -1};

struct Grid {
  int ncols, nrows, nplanes;
  bool inside(int i, int j, int k) const {
    return i >= 0 && i < nrows && j >= 0 && j < ncols && k >= 0 && k < nplanes;
  }
};

// The marching's working memory, released on every way out.
struct Workspace {
  Grid g;
  unsigned char*** status = nullptr;
  // Heap handles: xhInsert gets the address of a voxel's cell, and march reads the cell only while
  // that voxel is on trial.
  int*** position = nullptr;
  ElementList* heap = nullptr;

  explicit Workspace(const Grid& grid) : g(grid) {
    try {
      status = xqkBcube(0, g.nplanes - 1, 0, g.nrows - 1, 0, g.ncols - 1);
      position = xqkIcube(0, g.nplanes - 1, 0, g.nrows - 1, 0, g.ncols - 1);
      heap = xhInitEmpty();
    } catch (...) {
      // The destructor does not run when the constructor throws, so whatever was already allocated
      // is released here.
      release();
      throw;
    }
  }
  ~Workspace() { release(); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  void release() {
    if (status != nullptr) xqkFreeBcube(status, 0, g.nplanes - 1, 0, g.nrows - 1, 0, g.ncols - 1);
    if (position != nullptr)
      xqkFreeIcube(position, 0, g.nplanes - 1, 0, g.nrows - 1, 0, g.ncols - 1);
    if (heap != nullptr) xhDestroy(heap);
    status = nullptr;
    position = nullptr;
    heap = nullptr;
  }
};

float updateOf(const Workspace& w, float*** out, int i, int j, int k) {
  unsigned char state[6];
  float value[6];
  for (int n = 0; n < 6; ++n) {
    const int ii = i + kUpdateRow[n], jj = j + kUpdateColumn[n], kk = k + kUpdatePlane[n];
    state[n] = w.g.inside(ii, jj, kk) ? w.status[kk][ii][jj] : 0;
    // Before the final pass out is set only for known voxels, so no other cell is read.
    value[n] = state[n] == FmKnown ? out[kk][ii][jj] : 0.0f;
  }
  return ReCompute(state, value);
}

// Adds 1/w² for the crossing of the zero level nearer to the voxel (value p)
// on one axis, when either neighbour lies across it.
void addCrossing(float p, float low, float high, float& sum) {
  const bool lowCrosses = p * low < 0.0f;
  const bool highCrosses = p * high < 0.0f;
  if (!lowCrosses && !highCrosses) return;
  float neighbour = lowCrosses ? low : high;
  // The neighbour larger in magnitude has the nearer crossing: p = 1 beside -3 gives w = 0.25,
  // beside -1 it gives 0.5.
  if (lowCrosses && highCrosses) neighbour = std::fabs(high) > std::fabs(low) ? high : low;
  const float w = p / (p - neighbour);
  sum += 1.0f / (w * w);
}

void initialiseInterface(Workspace& w, float*** phi, float*** out) {
  const Grid& g = w.g;
  for (int k = 0; k < g.nplanes; ++k)
    for (int i = 0; i < g.nrows; ++i)
      for (int j = 0; j < g.ncols; ++j) {
        const float p = phi[k][i][j];
        w.status[k][i][j] = FmFar;
        // A zero voxel is no crossing for its neighbours, since their product with it is 0;
        // without another crossing they are reached as trial voxels.
        if (p == 0.0f) {
          out[k][i][j] = 0.0f;
          w.status[k][i][j] = FmKnown;
          continue;
        }
        // A neighbour beyond the volume stands in as the voxel itself.
        auto at = [&](int ii, int jj, int kk) { return g.inside(ii, jj, kk) ? phi[kk][ii][jj] : p; };
        float sum = 0.0f;
        addCrossing(p, at(i - 1, j, k), at(i + 1, j, k), sum);
        addCrossing(p, at(i, j - 1, k), at(i, j + 1, k), sum);
        addCrossing(p, at(i, j, k - 1), at(i, j, k + 1), sum);
        if (sum != 0.0f) {
          // One crossing at 0.25 gives the sum 16 and the distance 0.25; crossings at 0.5 on two
          // axes give 8 and about 0.354.
          out[k][i][j] = 1.0f / std::sqrt(sum);
          w.status[k][i][j] = FmKnown;
        }
      }
}

// Every far neighbour of an interface voxel becomes a trial voxel.
void seedTrials(Workspace& w, float*** out) {
  const Grid& g = w.g;
  for (int k = 0; k < g.nplanes; ++k)
    for (int i = 0; i < g.nrows; ++i)
      for (int j = 0; j < g.ncols; ++j) {
        if (w.status[k][i][j] != FmKnown) continue;
        for (int n = 0; n < 6; ++n) {
          const int ii = i + kRowStep[n], jj = j + kColumnStep[n], kk = k + kPlaneStep[n];
          if (!g.inside(ii, jj, kk) || w.status[kk][ii][jj] != FmFar) continue;
          // Marking the voxel at once keeps it from being inserted again by another known
          // neighbour. All interface voxels are known by now, so its first value already takes
          // each of them into account.
          w.status[kk][ii][jj] = FmTrial;
          xhInsert(&w.position[kk][ii][jj], w.heap, updateOf(w, out, ii, jj, kk),
                   static_cast<float>(jj), static_cast<float>(ii), static_cast<float>(kk));
        }
      }
}

void march(Workspace& w, float*** out, float band) {
  const Grid& g = w.g;
  while (xhSize(w.heap) > 0) {
    const HeapEntry e = xhRemove(w.heap);
    // Stopping here relies on the heap giving the smallest value first. The removed voxel is not
    // marked known, so it ends up with the band value like those left in the heap.
    if (e.value > band) break;
    const int j = static_cast<int>(e.x), i = static_cast<int>(e.y), k = static_cast<int>(e.z);
    out[k][i][j] = e.value;
    w.status[k][i][j] = FmKnown;
    for (int n = 0; n < 6; ++n) {
      const int ii = i + kRowStep[n], jj = j + kColumnStep[n], kk = k + kPlaneStep[n];
      if (!g.inside(ii, jj, kk)) continue;
      unsigned char& state = w.status[kk][ii][jj];
      // A known distance is final; only trial and far neighbours are recomputed.
      if (state == FmKnown) continue;
      const float value = updateOf(w, out, ii, jj, kk);
      if (state == FmTrial) {
        xhChangeValue(w.position[kk][ii][jj], w.heap, value);
      } else {
        state = FmTrial;
        xhInsert(&w.position[kk][ii][jj], w.heap, value, static_cast<float>(jj),
                 static_cast<float>(ii), static_cast<float>(kk));
      }
    }
  }
}

}  // namespace

// phi and out must be different arrays: initialiseInterface reads neighbours in phi after writing
// to out, and the last loop needs the signs of phi.
void fmarching3d(float*** phi, float*** out, int ncols, int nrows, int nplanes, float band) {
  constexpr int kLargestExact = 1 << 24;  // larger coordinates are not exact as floats
  if (ncols > kLargestExact || nrows > kLargestExact || nplanes > kLargestExact)
    xqkError("fmarching3d(): an extent exceeds 2^24 voxels");
  Workspace w(Grid{ncols, nrows, nplanes});
  initialiseInterface(w, phi, out);
  seedTrials(w, out);
  march(w, out, band);
  for (int k = 0; k < nplanes; ++k)
    for (int i = 0; i < nrows; ++i)
      for (int j = 0; j < ncols; ++j) {
        // With a band of 3, voxels not reached become 3, or -3 where phi is negative. Without any
        // zero or sign change in phi this applies to the whole volume. Interface voxels keep their
        // distance even when it exceeds the band.
        if (w.status[k][i][j] != FmKnown) out[k][i][j] = band;
        if (phi[k][i][j] < 0.0f) out[k][i][j] = -out[k][i][j];
      }
}
