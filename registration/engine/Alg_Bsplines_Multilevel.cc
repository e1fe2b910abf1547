// The multilevel procedures of Alg_Bsplines: approximation level by level
// (coarsest spacing first, each level fitting the residuals the coarser ones
// left), reconstruction from stored lattices, and the diagnostic outputs.
#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "Alg_Bsplines.h"
#include "common.h"
#include "matrixQORV.h"

namespace {

// Rounds the quotient up without forming size + s - 1, which could overflow: size 65 at spacing 16
// gives 4 + 1 = 5 cells, size 64 gives 4. The lattices built from this count add 3 nodes per axis.
int Cells(int size, int s) { return size / s + (size % s > 0 ? 1 : 0); }

// The overloads of Subtract and Sum let RefinedLevels use one body for scalar and displacement
// nodes.
inline void Subtract(float& v, float e) { v -= e; }
inline void Subtract(Fvector3d& v, const Fvector3d& e) {
  v.x -= e.x;
  v.y -= e.y;
  v.z -= e.z;
}
// Returns a new value and leaves both operands alone, so SumLevels can assign the result back to
// its first operand.
inline float Sum(float a, float b) { return a + b; }
inline Fvector3d Sum(const Fvector3d& a, const Fvector3d& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}

// Uses the same nonzero test as LatticeUnitPositions, so comparing this count with N bounds the
// number of positions written there.
int MaskCount(unsigned char*** mask, int X, int Y, int Z) {
  int n = 0;
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        if (mask[z][x][y] != 0) ++n;
  return n;
}

// The buffer holds the longest stem used here, "internal-grid", with three ints of up to 11
// characters each, the dashes and the suffix. A much longer stem would be cut off by snprintf, not
// overrun the buffer.
std::string LatticeName(const char* stem, int gx, int gy, int gz) {
  char name[96];
  std::snprintf(name, sizeof name, "%s-%d-%d-%d.img", stem, gx, gy, gz);
  return name;
}

// The levels' trunc(log2(a) + 1 - log2(b)) with the library's logarithm.
int LevelCount(int a, int b) { return static_cast<int>(qorv::log2(a) + 1.0 - qorv::log2(b)); }

}  // namespace

// --- Checks ---

void Alg_Bsplines::CheckLevelSpacings(const char* member, int a, int b, int X, int Y, int Z,
                                      bool refined) {
  // Must precede the loop: with b = 0 the halving would reach s = 0, keep satisfying s >= b and
  // divide by zero in X % s.
  if (a < 1 || b < 1) Refuse(member, "spacings %d and %d must be at least 1", a, b);
  if (X < 1 || Y < 1 || Z < 1) Refuse(member, "image size %dx%dx%d has an axis below 1", X, Y, Z);
  const int sizes[3] = {X, Y, Z};
  // Walks the same sequence of spacings as the procedures' own level loops, so the two must change
  // together. With a below b the body does not run, and those procedures then have no level to
  // fit.
  for (int s = a; s >= b; s /= 2) {
    // LatticeUnitPositions recovers the spacing as X / gx, which equals s when s divides X. With X
    // = 65 and s = 16 there would be 5 cells, and 65 / 5 = 13 would scale the positions wrongly. Y
    // and Z need no such test because their spacing is not derived from their counts.
    if (X % s != 0) Refuse(member, "X = %d is not a multiple of the spacing %d", X, s);
    // The last level has no finer lattice to match, and the basic procedures do not refine, so
    // both skip the comparison below.
    if (!refined || s / 2 < b) continue;
    // RefinedLevels adds the refined lattice of 2g + 3 nodes to the next level's lattice node by
    // node, so the extents must agree on all three axes. A size of 40 fails at spacing 16: 3 cells
    // double to 6, but spacing 8 gives 5.
    for (int size : sizes)
      if (2 * Cells(size, s) != Cells(size, s / 2))
        Refuse(member,
               "refining the lattice of spacing %d does not give the lattice of spacing %d "
               "(image %dx%dx%d, coarsest spacing %d)",
               s, s / 2, X, Y, Z, a);
  }
}

// Compares the number of points, not which voxels they are. Keeping position k and value k in step
// with the k-th masked voxel in scan order is the caller's part, since the fit takes its positions
// from the mask and the residual is read at the given position.
void Alg_Bsplines::CheckScatteredData(const char* member, unsigned char*** mask, int N,
                                      const Fvector3d* positions, int X, int Y, int Z) {
  const int count = MaskCount(mask, X, Y, Z);
  // Also refuses a negative N, because the count is at least 0. The callers can then size vectors
  // with N.
  if (count != N) Refuse(member, "the mask holds %d points, not N = %d", count, N);
  // Positions are truncated toward zero: (-1, size) reaches the image.
  for (int k = 0; k < N; ++k) {
    const Fvector3d& p = positions[k];
    // Written as a negated conjunction so that a NaN coordinate, for which the comparisons are
    // false, is refused too. It also keeps the later casts to int in range; -0.5, for example, is
    // accepted and becomes index 0.
    if (!(p.x > -1 && p.x < X && p.y > -1 && p.y < Y && p.z > -1 && p.z < Z))
      Refuse(member, "point %d at (%f, %f, %f) lies outside the image", k, p.x, p.y, p.z);
  }
}

// The integer form tests the indices directly, as no truncation follows: the level loops use these
// points as they are to index the evaluated volume.
void Alg_Bsplines::CheckScatteredData(const char* member, unsigned char*** mask, int N,
                                      const Ivector3d* positions, int X, int Y, int Z) {
  const int count = MaskCount(mask, X, Y, Z);
  if (count != N) Refuse(member, "the mask holds %d points, not N = %d", count, N);
  for (int k = 0; k < N; ++k) {
    const Ivector3d& p = positions[k];
    if (p.x < 0 || p.x >= X || p.y < 0 || p.y >= Y || p.z < 0 || p.z >= Z)
      Refuse(member, "point %d at (%d, %d, %d) lies outside the image", k, p.x, p.y, p.z);
  }
}

void Alg_Bsplines::CheckObjectLevels(const char* member, int a, int b, int X, int Y, int Z) const {
  int i = 0;
  // Level index and spacing advance together exactly as in BasicDeformationLevels, which takes
  // MeshGrid[i] for spacing s. The object may hold further levels beyond those asked for.
  for (int s = a; s >= b; s /= 2, ++i) {
    // Node extents, not cell counts: 64 rows at spacing 16 need 4 + 3 = 7.
    const Ivector3d want{Cells(X, s) + 3, Cells(Y, s) + 3, Cells(Z, s) + 3};
    // The order of the tests matters: i < Levels must hold before MeshSize[i] is read.
    const bool held = MeshGridAllocated && i < Levels && MeshSize[i].x == want.x &&
                      MeshSize[i].y == want.y && MeshSize[i].z == want.z;
    if (!held)
      Refuse(member, "the object holds no level %d of spacing %d for %dx%dx%d voxels", i, s, X, Y,
             Z);
  }
}

// Checks the lattices by their stored extents alone, without reference to the spacings they were
// set up with. Zero levels pass even when the object holds none, and SumLevels then yields a zero
// field.
void Alg_Bsplines::CheckObjectLattices(const char* member, int levels, int X, int Y, int Z) const {
  if (levels < 0 || (levels > 0 && (!MeshGridAllocated || levels > Levels)))
    Refuse(member, "the object holds %d levels, not %d", MeshGridAllocated ? Levels : 0, levels);
  for (int i = 0; i < levels; ++i) {
    const int cells[3] = {MeshSize[i].x - 3, MeshSize[i].y - 3, MeshSize[i].z - 3};
    // Stands in for the file name in the refusal text, since these lattices come from memory.
    const std::string name = "level " + std::to_string(i);
    CheckStoredLattice(member, name.c_str(), cells, X, Y, Z);
  }
}

// --- Lattice-unit positions ---

void Alg_Bsplines::LatticeUnitPositions(Fvector3d* positions, int N, unsigned char*** mask, int X,
                                        int Y, int Z, int gx) {
  // The integer division gives back the level's spacing because the level checks made X a multiple
  // of it: 64 / 4 = 16. A voxel at (24, 8, 40) then gets the position (1.5, 0.5, 2.5). gx must lie
  // in 1 .. X, or this or the divisions below would divide by zero.
  const int s = X / gx;
  std::printf("spacing is %d(%f)\n", s, static_cast<double>(static_cast<float>(s)));
  std::printf("total %d points will being processed...", N);
  const float fs = static_cast<float>(s);
  // k is not compared with N while writing, so callers must have matched the mask count to N
  // first. The order of planes, rows, columns decides which value belongs to which position;
  // EsimateBsplineparameter collects its values in the same order.
  int k = 0;
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        if (mask[z][x][y] != 0)
          positions[k++] = Fvector3d{static_cast<float>(x) / fs, static_cast<float>(y) / fs,
                                     static_cast<float>(z) / fs};
  std::printf("%d processed.\n", k);
}

void Alg_Bsplines::PrepareDataCord(Fvector3d* positions, int N, unsigned char*** mask, int X, int Y,
                                   int Z, int gx, int, int) const {
  // A gx above X would make the spacing X / gx zero.
  if (gx < 1 || gx > X) Refuse("PrepareDataCord", "gx = %d is not 1 to X = %d", gx, X);
  const int count = MaskCount(mask, X, Y, Z);
  if (count != N) Refuse("PrepareDataCord", "the mask holds %d points, not N = %d", count, N);
  LatticeUnitPositions(positions, N, mask, X, Y, Z, gx);
}

// --- Scalar procedures ---

void Alg_Bsplines::BasicMBA(float* values, Fvector3d* positions, int N, unsigned char*** mask,
                            int a, int b, int X, int Y, int Z) {
  // The checks come before any allocation, output or file, so a refusal leaves the values and the
  // working directory as they were.
  CheckLevelSpacings("BasicMBA", a, b, X, Y, Z, false);
  CheckScatteredData("BasicMBA", mask, N, positions, X, Y, Z);
  // One evaluation volume serves all levels. The masked voxels are set anew at each level before
  // they are read back.
  mvcd::Volume<float> E(X, Y, Z);
  std::vector<Fvector3d> units(N);
  for (int s = a; s >= b; s /= 2) {
    const int gx = Cells(X, s), gy = Cells(Y, s), gz = Cells(Z, s);
    std::printf("grid_x_size=%d grid_y_size=%d  grid_z_size=%d\n", gx, gy, gz);
    mvcd::Volume<float> lattice(gx + 3, gy + 3, gz + 3);
    LatticeUnitPositions(units.data(), N, mask, X, Y, Z, gx);
    // From the second level on, values holds what the coarser levels left over, so this lattice
    // models a correction and not the data itself.
    BsplineApproximation(values, units.data(), N, lattice.v, gx, gy, gz);
    const std::string name = LatticeName("Grid", gx, gy, gz);
    std::printf("writing to %s\n", name.c_str());
    WriteLatticeFile(name.c_str(), lattice.v, gx, gy, gz);
    InterpolateFloatImg(mask, E.v, lattice.v, s, 3, X, Y, Z);
    // Subtracting in place passes the remainder on: a value of 10 evaluated as 7 enters the next
    // level as 3, and if that level gives 2, then 1 remains. The sum of the level evaluations, 9,
    // is what ReconstructwithMBA rebuilds from the files.
    for (int k = 0; k < N; ++k) {
      const Fvector3d& p = positions[k];
      values[k] -= E.v[static_cast<int>(p.z)][static_cast<int>(p.x)][static_cast<int>(p.y)];
    }
  }
}

template <typename Node>
void Alg_Bsplines::RefinedLevels(Node* values, const Ivector3d* points, int N,
                                 unsigned char*** mask, int a, int b, int X, int Y, int Z) {
  // Selects the displacement calls and the messages printed for that form alone.
  constexpr bool kField = std::is_same_v<Node, Fvector3d>;
  int gx = Cells(X, a), gy = Cells(Y, a), gz = Cells(Z, a);
  // P carries the sum of the coarser levels, refined to the spacing of the level being processed.
  // It must start as zeros, because the first level adds it to its own lattice.
  auto P = std::make_unique<mvcd::Volume<Node>>(gx + 3, gy + 3, gz + 3);
  mvcd::Volume<Node> E(X, Y, Z);
  std::vector<Fvector3d> units(N);
  for (int s = a; s >= b; s /= 2) {
    gx = Cells(X, s), gy = Cells(Y, s), gz = Cells(Z, s);
    if (kField) std::printf("processing on (%d %d %d) level.\n", gx, gy, gz);
    mvcd::Volume<Node> psi(gx + 3, gy + 3, gz + 3);
    LatticeUnitPositions(units.data(), N, mask, X, Y, Z, gx);
    // The branch has to be chosen at compile time: the call for the other node kind would not
    // accept values and psi.v of this type. The plain if statements around printf compile for both
    // kinds.
    if constexpr (kField)
      BsplineApproximationDeformation(values, units.data(), N, psi.v, gx, gy, gz);
    else
      BsplineApproximation(values, units.data(), N, psi.v, gx, gy, gz);
    const std::string name = LatticeName("Grid", gx, gy, gz);
    if (kField) std::printf("writing to %s\n", name.c_str());
    // Stores this level's own fit, before the coarser levels are added in.
    WriteLatticeFile(name.c_str(), psi.v, gx, gy, gz);
    if constexpr (kField)
      InterpolateDeformationFieldwithBSplines(E.v, psi.v, s, 3, X, Y, Z);
    else
      InterpolateFloatImg(mask, E.v, psi.v, s, 3, X, Y, Z);
    // The residual is taken against psi and not against the accumulated sum, because the coarser
    // levels were already subtracted in their own passes.
    for (int k = 0; k < N; ++k) Subtract(values[k], E.v[points[k].z][points[k].x][points[k].y]);

    mvcd::Volume<Node> sigma(gx + 3, gy + 3, gz + 3);
    // Both lattices have g + 3 nodes per axis here: P was made with 2g + 3 from the previous g,
    // and CheckLevelSpacings established that 2g is this level's count.
    for (int z = 0; z < gz + 3; ++z)
      for (int x = 0; x < gx + 3; ++x)
        for (int y = 0; y < gy + 3; ++y) sigma.v[z][x][y] = Sum(psi.v[z][x][y], P->v[z][x][y]);
    // Written when the halving lands on b exactly. With a = 16 and b = 5 the levels are 16 and 8,
    // so no such file appears.
    if (s == b) WriteLatticeFile(LatticeName("pesi", gx, gy, gz).c_str(), sigma.v, gx, gy, gz);
    // sigma is a separate volume, so the old P can be released here before the refinement writes
    // the new one. For gx = 4 the new lattice has 11 rows, matching 8 cells at half the spacing.
    P = std::make_unique<mvcd::Volume<Node>>(2 * gx + 3, 2 * gy + 3, 2 * gz + 3);
    if constexpr (kField) {
      std::printf("upsampling the grid...\n");
      UpSampleGrid4Deformation(sigma.v, P->v, gx, gy, gz);
      std::printf("complete up sampleing the grid.\n");
    } else {
      UpSampleGrid(sigma.v, P->v, gx, gy, gz);
    }
  }
}

void Alg_Bsplines::RefinedMBA(float* values, Fvector3d* positions, int N, unsigned char*** mask,
                              int a, int b, int X, int Y, int Z) {
  CheckLevelSpacings("RefinedMBA", a, b, X, Y, Z, true);
  CheckScatteredData("RefinedMBA", mask, N, positions, X, Y, Z);
  // Converted after the check, which limited the coordinates to a range that truncates to valid
  // voxel indices.
  std::vector<Ivector3d> points(N);
  for (int k = 0; k < N; ++k)
    points[k] = Ivector3d{static_cast<int>(positions[k].x), static_cast<int>(positions[k].y),
                          static_cast<int>(positions[k].z)};
  RefinedLevels(values, points.data(), N, mask, a, b, X, Y, Z);
}

void Alg_Bsplines::ReconstructwithMBA(float*** out, char** names, unsigned char*** mask, int count,
                                      int X, int Y, int Z) {
  // A first pass over the headers alone, so that an unsuitable file late in the list is refused
  // before out has been touched. Each file is closed here and opened again for its nodes.
  for (int i = 0; i < count; ++i) {
    int cells[3];
    std::fclose(OpenLatticeFile(names[i], cells));
    CheckStoredLattice("ReconstructwithMBA", names[i], cells, X, Y, Z);
  }
  // Clearing comes after the header pass, and it also gives a zero volume when count is 0.
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) out[z][x][y] = 0.0f;
  mvcd::Volume<float> level(X, Y, Z);
  for (int i = 0; i < count; ++i) {
    int cells[3];
    FILE* f = OpenLatticeFile(names[i], cells);
    mvcd::Volume<float> lattice(cells[0] + 3, cells[1] + 3, cells[2] + 3);
    ReadLatticeNodes(f, names[i], lattice.v, cells);
    // The files hold cell counts but no spacing, so it is derived again for each file: 64 rows and
    // 8 cells give spacing 8.
    InterpolateFloatImg(mask, level.v, lattice.v, X / cells[0], 3, X, Y, Z);
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y) {
          // The evaluation skips unmasked voxels, so there level contributes the zeros it holds
          // and out stays 0.
          out[z][x][y] += level.v[z][x][y];
          level.v[z][x][y] = 0.0f;
        }
  }
}

// --- Displacement procedures ---

void Alg_Bsplines::BasicDeformationLevels(Fvector3d* values, const Ivector3d* points, int N,
                                          unsigned char*** mask, int a, int b, int X, int Y, int Z,
                                          bool histogram) {
  // Receives each level's evaluation at all voxels, because the displacement evaluation takes no
  // mask.
  mvcd::Volume<Fvector3d> F(X, Y, Z);
  std::vector<Fvector3d> units(N);
  int i = 0;
  for (int s = a; s >= b; s /= 2, ++i) {
    const int gx = Cells(X, s), gy = Cells(Y, s), gz = Cells(Z, s);
    std::printf("grid_x_size=%d grid_y_size=%d, grid_z_size=%d\n", gx, gy, gz);
    LatticeUnitPositions(units.data(), N, mask, X, Y, Z, gx);
    // Points into the object's own lattice, so the fit below is stored in the object and remains
    // for the reconstruction methods. The fit sets every node, which replaces the result of an
    // earlier call. The callers must have run CheckObjectLevels, since nothing here compares the
    // extents.
    Fvector3d*** lattice = MeshGrid[i]->v;
    BsplineApproximationDeformation(values, units.data(), N, lattice, gx, gy, gz);
    InterpolateDeformationFieldwithBSplines(F.v, lattice, s, 3, X, Y, Z);
    // As in the scalar procedure, the next finer level is fitted to what this one leaves.
    for (int k = 0; k < N; ++k) Subtract(values[k], F.v[points[k].z][points[k].x][points[k].y]);
    if (histogram) HistogramOfParameters(lattice, gx, gy, gz, 10);
  }
}

void Alg_Bsplines::ApproximateDeformationField(Fvector3d***, Fvector3d* values,
                                               unsigned char*** mask, Ivector3d* positions, int N,
                                               int a, int b, int X, int Y, int Z, bool histogram) {
  CheckLevelSpacings("ApproximateDeformationField", a, b, X, Y, Z, false);
  CheckScatteredData("ApproximateDeformationField", mask, N, positions, X, Y, Z);
  CheckObjectLevels("ApproximateDeformationField", a, b, X, Y, Z);
  BasicDeformationLevels(values, positions, N, mask, a, b, X, Y, Z, histogram);
}

void Alg_Bsplines::BasicMBA4Deformation(Fvector3d* values, Fvector3d* positions, int N,
                                        unsigned char*** mask, int a, int b, int X, int Y, int Z,
                                        bool histogram) {
  CheckLevelSpacings("BasicMBA4Deformation", a, b, X, Y, Z, false);
  CheckScatteredData("BasicMBA4Deformation", mask, N, positions, X, Y, Z);
  CheckObjectLevels("BasicMBA4Deformation", a, b, X, Y, Z);
  // The shared level loop takes integer points, so the positions are truncated once here and the
  // caller's array stays unchanged.
  std::vector<Ivector3d> points(N);
  for (int k = 0; k < N; ++k)
    points[k] = Ivector3d{static_cast<int>(positions[k].x), static_cast<int>(positions[k].y),
                          static_cast<int>(positions[k].z)};
  BasicDeformationLevels(values, points.data(), N, mask, a, b, X, Y, Z, histogram);
}

void Alg_Bsplines::EsimateBsplineparameter(Fvector3d*** field, unsigned char*** mask, int a, int b,
                                           int X, int Y, int Z) {
  CheckLevelSpacings("EsimateBsplineparameter", a, b, X, Y, Z, false);
  CheckObjectLevels("EsimateBsplineparameter", a, b, X, Y, Z);
  // N comes from the same mask that the loop below scans, so the number of points matches by
  // construction and CheckScatteredData is not needed.
  const int N = MaskCount(mask, X, Y, Z);
  std::printf("preparing data set...\n");
  std::vector<Ivector3d> points;
  std::vector<Fvector3d> values;
  points.reserve(N);
  values.reserve(N);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        if (mask[z][x][y] != 0) {
          points.push_back(Ivector3d{x, y, z});
          // The displacements are copied because the level loop overwrites its values with
          // residuals; field itself must keep its contents.
          values.push_back(field[z][x][y]);
        }
  BasicDeformationLevels(values.data(), points.data(), N, mask, a, b, X, Y, Z, false);
}

void Alg_Bsplines::RefinedMBA4Deformation(Fvector3d* values, Ivector3d* positions, int N,
                                          unsigned char*** mask, int a, int b, int X, int Y,
                                          int Z) {
  CheckLevelSpacings("RefinedMBA4Deformation", a, b, X, Y, Z, true);
  CheckScatteredData("RefinedMBA4Deformation", mask, N, positions, X, Y, Z);
  // Integer positions go straight to the level loop. The values are the caller's array and end as
  // the residuals.
  RefinedLevels(values, positions, N, mask, a, b, X, Y, Z);
}

// --- Reconstruction of displacement fields ---

void Alg_Bsplines::SumLevels(Fvector3d*** out, int levels, int X, int Y, int Z, bool picture) {
  // The levels are added to out, so it has to start from zero whatever the caller left in it.
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) out[z][x][y] = Fvector3d{0, 0, 0};
  mvcd::Volume<Fvector3d> level(X, Y, Z);
  for (int i = 0; i < levels; ++i) {
    const Ivector3d cells{MeshSize[i].x - 3, MeshSize[i].y - 3, MeshSize[i].z - 3};
    // The spacing follows from the stored extents: 7 row nodes are 4 cells, and 64 / 4 = 16. Every
    // voxel of level is overwritten, so it needs no clearing between levels.
    InterpolateDeformationFieldwithBSplines(level.v, MeshGrid[i]->v, X / cells.x, 3, X, Y, Z);
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y) out[z][x][y] = Sum(out[z][x][y], level.v[z][x][y]);
    // Draws the contribution of this level by itself, not the sum so far.
    if (picture)
      DisplayDeformation(LatticeName("internal-grid", cells.x, cells.y, cells.z).c_str(), level.v,
                         8, X, Y, Z);
  }
}

void Alg_Bsplines::ReconstructionProcedure(Fvector3d*** out, int a, int b, int X, int Y, int Z) {
  if (a < 1 || b < 1)
    Refuse("ReconstructionProcedure", "spacings %d and %d must be at least 1", a, b);
  // For a = 16 and b = 5 this is 4 + 1 - 2.32 = 2.68, truncated to 2 levels, the spacings 16 and
  // 8. The result only selects how many lattices are summed; their spacings come from their
  // extents.
  const int levels = LevelCount(a, b);
  CheckObjectLattices("ReconstructionProcedure", levels, X, Y, Z);
  std::printf("Reconstruction ...\n");
  SumLevels(out, levels, X, Y, Z, false);
}

void Alg_Bsplines::ReconstructwithMBA4Deformation(Fvector3d*** out, int levels, int X, int Y, int Z,
                                                  bool picture) {
  CheckObjectLattices("ReconstructwithMBA4Deformation", levels, X, Y, Z);
  SumLevels(out, levels, X, Y, Z, picture);
}

void Alg_Bsplines::ReconstructwithRefinedMBA4Deformation(Fvector3d*** out, const char* name,
                                                         unsigned char***, int X, int Y, int Z) {
  int cells[3];
  FILE* f = OpenLatticeFile(name, cells);
  // Checked before the nodes are read and before out is written. The returned spacing is the one
  // used for the evaluation below.
  const int s = CheckStoredLattice("ReconstructwithRefinedMBA4Deformation", name, cells, X, Y, Z);
  std::printf("opening %s\n", name);
  std::printf("grid_x_size=%d grid_y_size=%d  grid_z_size=%d  image_size=%d,%d  z_size=%d\n",
              cells[0], cells[1], cells[2], X, Y, Z);
  mvcd::Volume<Fvector3d> lattice(cells[0] + 3, cells[1] + 3, cells[2] + 3);
  ReadLatticeNodes(f, name, lattice.v, cells);
  std::printf("grid_x_size=%d grid_y_size=%d  grid_z_size=%d  spacing=%d\n", cells[0], cells[1],
              cells[2], s);
  InterpolateDeformationFieldwithBSplines(out, lattice.v, s, 3, X, Y, Z);
}

// --- Diagnostics ---

void Alg_Bsplines::HistogramOfParameters(Fvector3d*** lattice, int gx, int gy, int gz,
                                         int bins) const {
  if (gx < 1 || gy < 1 || gz < 1)
    Refuse("HistogramOfParameters", "cell counts %dx%dx%d have one below 1", gx, gy, gz);
  if (bins < 1) Refuse("HistogramOfParameters", "bin count %d is below 1", bins);
  // Lengths are not negative, so the first ordinary one replaces -10, and any below 1e16 replaces
  // the starting minimum.
  float largest = -10.0f, smallest = 1e16f;
  for (int z = 0; z < gz + 3; ++z)
    for (int x = 0; x < gx + 3; ++x)
      for (int y = 0; y < gy + 3; ++y) {
        const Fvector3d& c = lattice[z][x][y];
        const float m = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
        if (m > largest) largest = m;
        if (m < smallest) smallest = m;
      }
  std::printf("max magnitude=%f  min_magnitude=%f\n", largest, smallest);
  std::vector<float> counter(bins, 0.0f);
  float total = 0;
  // The bin index is the length, less 0.0001, divided by this width. The small offset puts a
  // length on a bin's upper edge into the lower bin: with 10 bins, 0.2 becomes 1.999 and counts in
  // bin 1.
  const float width = 1.0f / static_cast<float>(bins);
  for (int z = 0; z < gz + 3; ++z)
    for (int x = 0; x < gx + 3; ++x)
      for (int y = 0; y < gy + 3; ++y) {
        const Fvector3d& c = lattice[z][x][y];
        const float m = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
        total += 1.0f;
        // Also skips a NaN length. The total has already been raised, so the printed shares add up
        // to less than 100% when vectors are skipped.
        if (!(m <= 3.0f)) continue;
        // Lengths from 1 to 3 would index past the last bin: they count in it.
        int bin = static_cast<int>((m - 0.0001) / width);
        // A zero vector gives a slightly negative quotient. With 10 bins it truncates to 0, but
        // with more than 10000 bins it can reach -1 or below.
        if (bin < 0) bin = 0;
        if (bin > bins - 1) bin = bins - 1;
        counter[bin] += 1.0f;
      }
  for (int i = 0; i < bins; ++i) std::printf("%2.1f%%  ", counter[i] / total * 100);
  std::printf("\n");
}

namespace {

// The grid line voxel at `index` moved by d, rounded half up and truncated:
// false when it leaves [0, size).
bool MovedIndex(int index, float d, int size, int* moved) {
  // The cast further down truncates toward zero. From index 10, d = 2.5 gives 3.0 and index 13,
  // while d = -1.2 gives -0.7, which truncates to 0 and leaves the index at 10.
  const double shifted = static_cast<double>(d) + 0.5;
  // Keeps the cast to int defined by rejecting NaN, infinities and huge shifts. A shift of size +
  // 1 or more would leave the range from any valid index anyway. *moved is not written on this
  // path, so callers must not use it after false.
  if (!(std::fabs(shifted) < size + 1.0)) return false;
  *moved = index + static_cast<int>(shifted);
  return *moved >= 0 && *moved < size;
}

}  // namespace

void Alg_Bsplines::DisplayDeformation(const char* name, Fvector3d*** field, int step, int X, int Y,
                                      int Z) const {
  if (step < 1) Refuse("DisplayDeformation", "line step %d is below 1", step);
  mvcd::Volume<unsigned char> picture(X, Y, Z);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) picture.v[z][x][y] = 255;
  for (int z = 0; z < Z; ++z) {
    unsigned char** plane = picture.v[z];
    // Moves the voxel within its own plane: d.x shifts the row and d.y the column, while d.z is
    // not used. The target is written only if both indices stay inside; otherwise the voxel's own
    // place is set to background, even if an earlier line voxel was drawn there.
    const auto draw = [&](int x, int y) {
      const Fvector3d& d = field[z][x][y];
      int tx = 0, ty = 0;
      if (MovedIndex(x, d.x, X, &tx) && MovedIndex(y, d.y, Y, &ty))
        plane[tx][ty] = 0;
      else
        plane[x][y] = 255;
    };
    // With step 8 and 20 rows, this draws rows 0, 8 and 16 in full.
    for (int x = 0; x < X; x += step)
      for (int y = 0; y < Y; ++y) draw(x, y);
    // The columns follow the rows, so a crossing is drawn twice with the same target, and where
    // drawings overlap the later one decides.
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; y += step) draw(x, y);
  }
  WriteUCImg(name, picture.v, X, Y, Z);
}

void Alg_Bsplines::GetParameters(Fvector3d*** field, Fvector3d*** lattice, int s, int e, int X,
                                 int Y, int Z) const {
  if (s < 1) Refuse("GetParameters", "step %d is below 1", s);
  if (e < 0) Refuse("GetParameters", "extension %d is below 0", e);
  // Rounds down, unlike Cells, so that the sampled index i * s stays inside the field: 65 rows at
  // step 16 give 4 control points, the last at row 48.
  const int nx = X / s, ny = Y / s, nz = Z / s;
  // The mirror of node n + e - 1 is n - e + 1.
  if (e > 0 && (e > nx + 1 || e > ny + 1 || e > nz + 1))
    Refuse("GetParameters", "extension %d reaches below node 0 of %dx%dx%d control points", e, nx,
           ny, nz);
  std::printf("Control points is (%d*%d*%d)\n", nx, ny, nz);
  for (int i = 0; i < nz; ++i)
    for (int j = 0; j < nx; ++j)
      for (int k = 0; k < ny; ++k) lattice[i][j][k] = field[i * s][j * s][k * s];
  for (int i = nz; i < nz + e; ++i)
    for (int j = nx; j < nx + e; ++j)
      for (int k = ny; k < ny + e; ++k)
        lattice[i][j][k] = lattice[2 * nz - i][2 * nx - j][2 * ny - k];
}

void Alg_Bsplines::GetParameters(Fvector3d*** field, Fvector3d*** lattice, int s, int e, int X,
                                 int Y, int Z, int ex, int ey, int ez) const {
  // A step or extension the form above refuses has no node count to compare.
  if (s >= 1 && e >= 0) {
    // ex is compared with the row count, ey with the columns and ez with the planes. 64 rows at s
    // = 16 with e = 3 need ex of at least 4 + 3 = 7.
    const int nx = X / s, ny = Y / s, nz = Z / s;
    if (nx + e > ex || ny + e > ey || nz + e > ez)
      Refuse("GetParameters", "a lattice of %dx%dx%d nodes holds no %dx%dx%d control points", ex,
             ey, ez, nx + e, ny + e, nz + e);
  }
  // Bad steps and extensions are passed on as well, so their refusal comes from the other form,
  // before it writes anything.
  GetParameters(field, lattice, s, e, X, Y, Z);
}
