// Cubic B-spline models of scalar volumes and displacement fields over
// control lattices whose spacing halves from level to level, and the
// multilevel procedures that fit them to scattered data.
//
// Volumes are family volumes [plane z][row x][column y] of X rows, Y columns
// and Z planes. A lattice of spacing s has g = ceil(size / s) cells per axis
// and g + 3 nodes: node k stands for lattice coordinate k - 1, so a voxel in
// cell c (lattice units u = coordinate / s, c = floor(u)) is influenced by
// the nodes c .. c + 3 of every axis. Lattice files hold the three int32 cell
// counts (gx, gy, gz) and then the nodes, planes outermost, then rows, then
// columns, as float32 (scalar lattice) or three float32 (displacement
// lattice), in the machine's byte order.
//
// Refusals (arguments that would read or write outside a lattice, a volume
// or an array, or divide by zero) print "\nError: <member>: <reason>.\n" on
// standard error and end the process with status 1 before anything changes.
// The model runs single-threaded.
#ifndef VQX_REGISTRATION_ENGINE_ALG_BSPLINES_H
#define VQX_REGISTRATION_ENGINE_ALG_BSPLINES_H

#include <cstdio>
#include <memory>
#include <vector>

#include "mvcd.h"

class Alg_Bsplines {
 public:
  // No lattices, no basis table.
  Alg_Bsplines() = default;
  // Records the image size and the spacings and sets up the levels (as
  // AllocateMeshGrid).
  Alg_Bsplines(int coarsest, int finest, int X, int Y, int Z);
  ~Alg_Bsplines() = default;
  Alg_Bsplines(const Alg_Bsplines&) = delete;
  Alg_Bsplines& operator=(const Alg_Bsplines&) = delete;

  // --- Levels and lattices ---
  // Levels = trunc(log2(a) + 1 - log2(b)) with spacings a, a/2, ... (integer
  // halving); every level gets a zeroed displacement lattice and prints
  // "level %d: grid_x_size=%d grid_y_size=%d grid_z_size=%d\n" with its
  // 1-based index and cell counts. Replaces lattices held before. Refuses
  // spacings or sizes below 1 and a finest spacing above the coarsest.
  void AllocateMeshGrid(int coarsest, int finest, int X, int Y, int Z);
  void FreeMeshGrid();
  int GetLevels() const { return Levels; }
  // The node extents (gx + 3, gy + 3, gz + 3) of a level; refuses a level
  // the object does not hold.
  void GetMeshSizeAtParticularLevel(int level, int* ex, int* ey, int* ez) const;
  // Copy a level's lattice out of (GetMesh) or into (SetMesh) a lattice of
  // extents (ex rows, ey columns, ez planes); false, copying nothing, when
  // these are not the level's or the object holds no such level.
  bool GetMesh(Fvector3d*** lattice, int level, int ex, int ey, int ez) const;
  bool SetMesh(Fvector3d*** lattice, int level, int ex, int ey, int ez);
  // The node [z][x][y] of a scalar lattice.
  static float V(float*** lattice, int x, int y, int z) { return lattice[z][x][y]; }

  // --- Basis ---
  // B_r(u) of the uniform cubic basis for r = 0 .. 3 (rows 0 to 2 formed in
  // double, row 3 in float); any other r prints "illegal B-spline order \n"
  // and gives negative infinity.
  static float BsplineBase(int r, float u);
  // Replaces the held table by a zeroed one of order + 1 rows and `spacing`
  // columns and returns it; the object owns it until the next table.
  // Refuses a negative order and spacings below 1.
  float** AllocateBMatrix(int order, int spacing);
  // table[r][t] = B_r(t / spacing) for r = 0 .. order, t < spacing; rows
  // above 3 hold negative infinity with one message per entry.
  static void InitBSplineMatrix(float** table, int spacing, int order);
  // Rows 0 .. order, entries "%f  ", every row ended by "\n".
  static void PrintBSplineMatrix(float** table, int columns, int order);

  // --- Approximation, evaluation, refinement ---
  // Fits the lattice (extents g + 3) to N scattered values at positions in
  // lattice units: every point spreads its best value v w / S over its 64
  // support nodes with weights w^2 (S the sum of the squared weights); a
  // node becomes its weighted mean, or 0 without data, and
  // "totally %d cubics have no scattered data.\n" counts the latter.
  // Refuses positions outside [0, g) on some axis.
  void BsplineApproximation(const float* values, const Fvector3d* positions, int N,
                            float*** lattice, int gx, int gy, int gz) const;
  // The same for displacements, with one weight sum per node.
  void BsplineApproximationDeformation(const Fvector3d* values, const Fvector3d* positions, int N,
                                       Fvector3d*** lattice, int gx, int gy, int gz) const;
  // Rebuilds the held table for (order, spacing) and sets every voxel (every
  // voxel with a nonzero mask byte in the scalar form) to
  //   sum over l, m, n = 0 .. order of
  //     B_n(tz) B_m(ty) B_l(tx) lattice[z/s + n][x/s + l][y/s + m]
  // in single precision, leaving out the terms whose node plane, row or
  // column index is not below the image's planes, rows or columns. The
  // lattice needs (size - 1) / s + order + 1 nodes per axis. Refuses orders
  // outside 0 .. 3 and spacings below 1.
  void InterpolateFloatImg(unsigned char*** mask, float*** out, float*** lattice, int spacing,
                           int order, int X, int Y, int Z);
  void InterpolateDeformationFieldwithBSplines(Fvector3d*** field, Fvector3d*** lattice,
                                               int spacing, int order, int rows, int columns,
                                               int planes);
  // Refines a lattice of g cells per axis to one of half the spacing
  // (extents 2g + 3, the caller's): fine node 2i - 1 = (c[i-1] + 6 c[i] +
  // c[i+1]) / 8 and fine node 2i = (c[i] + c[i+1]) / 2 along each axis, in
  // tensor products over coarse nodes 1 .. g + 1. Fine nodes of index 0 on
  // some axis are 0.
  static void UpSampleGrid(float*** coarse, float*** fine, int gx, int gy, int gz);
  static void UpSampleGrid4Deformation(Fvector3d*** coarse, Fvector3d*** fine, int gx, int gy,
                                       int gz);
  // Displacement lattice files. WriteGridMesh returns 0 (a failed write
  // ends the process). ReadGridMesh refuses, with a message, -1 and the
  // lattice untouched, a file whose cell counts are not the arguments'; a
  // short file ends the process; else it returns the result of closing.
  static int WriteGridMesh(const char* name, Fvector3d*** lattice, int gx, int gy, int gz);
  static int ReadGridMesh(const char* name, Fvector3d*** lattice, int gx, int gy, int gz);

  // --- Multilevel procedures (Alg_Bsplines_Multilevel.cc) ---
  // Levels run from spacing a (coarsest), halving, while the spacing is at
  // least b. Scattered data: N values and N positions in voxels, updated in
  // place to the residuals after the last level; the mask's nonzero voxels
  // are the N points in scan order and give their lattice-unit positions
  // (X / gx spacing), the given positions (truncated) only read back the
  // evaluations. Every procedure refuses, before any output: spacings below
  // 1, X not a multiple of some level's spacing, a mask count other than N,
  // positions outside the image, and (object-lattice forms) levels the
  // object does not hold with these sizes. Files go to the working
  // directory; failed writes end the process.
  // Scalar values: "Grid-%d-%d-%d.img" per level (with "writing to %s\n").
  void BasicMBA(float* values, Fvector3d* positions, int N, unsigned char*** mask, int a, int b,
                int X, int Y, int Z);
  // The same, accumulating the levels in one lattice refined level by level
  // (no "writing to" line); the accumulated lattice of spacing b, when b is
  // one of the spacings, goes to "pesi-%d-%d-%d.img". Also refuses sizes
  // whose refined lattice is not the next level's.
  void RefinedMBA(float* values, Fvector3d* positions, int N, unsigned char*** mask, int a, int b,
                  int X, int Y, int Z);
  // out = the sum of the scalar lattice files' evaluations at the masked
  // voxels (spacing X / gx), 0 elsewhere. Refuses, before any output, files
  // with counts below 1, more cells than X, or too few nodes for the image.
  void ReconstructwithMBA(float*** out, char** names, unsigned char*** mask, int count, int X,
                          int Y, int Z);
  // Displacements into the object's level lattices (set up with the same
  // a, b, X, Y, Z); with `histogram` each level's HistogramOfParameters
  // (10 bins). The field argument is not read.
  void ApproximateDeformationField(Fvector3d*** unused, Fvector3d* values, unsigned char*** mask,
                                   Ivector3d* positions, int N, int a, int b, int X, int Y, int Z,
                                   bool histogram);
  void BasicMBA4Deformation(Fvector3d* values, Fvector3d* positions, int N, unsigned char*** mask,
                            int a, int b, int X, int Y, int Z, bool histogram);
  // The object's level lattices fitted to `field` at the mask's voxels;
  // prints "preparing data set...\n"; the field is not changed.
  void EsimateBsplineparameter(Fvector3d*** field, unsigned char*** mask, int a, int b, int X,
                               int Y, int Z);
  // The refined form for displacements: displacement lattice files
  // "Grid-%d-%d-%d.img" per level and "pesi-%d-%d-%d.img" at spacing b.
  void RefinedMBA4Deformation(Fvector3d* values, Ivector3d* positions, int N, unsigned char*** mask,
                              int a, int b, int X, int Y, int Z);
  // out = the sum of the evaluations of the object's first
  // trunc(log2(a) + 1 - log2(b)) level lattices (spacing X / gx each).
  // Refuses levels the object does not hold or lattices too small for the
  // image.
  void ReconstructionProcedure(Fvector3d*** out, int a, int b, int X, int Y, int Z);
  // The same for the first `levels` levels; with `picture` each level's own
  // evaluation is drawn into "internal-grid-%d-%d-%d.img" (line step 8).
  void ReconstructwithMBA4Deformation(Fvector3d*** out, int levels, int X, int Y, int Z,
                                      bool picture);
  // out = the evaluation of one displacement lattice file at every voxel
  // (spacing X / gx). Refuses files as ReconstructwithMBA. The mask is not
  // read.
  void ReconstructwithRefinedMBA4Deformation(Fvector3d*** out, const char* name,
                                             unsigned char*** unused, int X, int Y, int Z);
  // Prints "max magnitude=%f  min_magnitude=%f\n" over the control vectors
  // and the share of vectors per bin of width 1 / bins ("%2.1f%%  " each,
  // then "\n"); lengths from 1 to 3 count in the last bin, longer ones only
  // in the total. Refuses counts or bins below 1.
  void HistogramOfParameters(Fvector3d*** lattice, int gx, int gy, int gz, int bins) const;
  // A raw byte picture (255 background) of the grid lines every `step` rows
  // and columns of each plane, each line voxel moved by the field's row and
  // column displacement (rounded half up, truncated) and drawn 0 where it
  // lands inside the plane. Refuses steps below 1.
  void DisplayDeformation(const char* name, Fvector3d*** field, int step, int X, int Y,
                          int Z) const;
  // positions = the lattice-unit positions (x, y, z) / (X / gx) of the
  // mask's nonzero voxels in scan order, with the messages of the
  // procedures. Refuses gx outside 1 .. X and a mask count other than N.
  // The last two arguments are not read.
  void PrepareDataCord(Fvector3d* positions, int N, unsigned char*** mask, int X, int Y, int Z,
                       int gx, int unused1, int unused2) const;
  // lattice[i][j][k] = field[i s][j s][k s] for i < Z/s, j < X/s, k < Y/s,
  // then the corner block i, j, k in n .. n + e - 1 mirrored from
  // [2 nz - i][2 nx - j][2 ny - k]; prints "Control points is (%d*%d*%d)\n".
  // Refuses s < 1, e < 0 and mirrors reaching below node 0. The lattice
  // must have at least n + e nodes per axis: its pointers carry no extents,
  // so that is the caller's to keep.
  void GetParameters(Fvector3d*** field, Fvector3d*** lattice, int s, int e, int X, int Y,
                     int Z) const;
  // The same for a lattice of extents (ex rows, ey columns, ez planes),
  // refusing also one smaller than n + e nodes on some axis.
  void GetParameters(Fvector3d*** field, Fvector3d*** lattice, int s, int e, int X, int Y, int Z,
                     int ex, int ey, int ez) const;

  // --- Fields ---
  // The basis table of the last evaluation or AllocateBMatrix, [row][column].
  float** BMatrix = nullptr;
  bool MeshGridAllocated = false;
  bool BMatrixAllocated = false;
  int BMatrixOrder = 0;
  int BMatrixSpacing = 0;
  int XSize = 0, YSize = 0, ZSize = 0;
  // Per level: the node extents (gx + 3, gy + 3, gz + 3) and the lattice.
  std::vector<Ivector3d> MeshSize;
  std::vector<std::unique_ptr<mvcd::Volume<Fvector3d>>> MeshGrid;
  int Levels = 0;
  int CoarsestSpacing = 0, FinestSpacing = 0;

 private:
  // Prints the refusal of `member` (printf-style reason) and ends the
  // process with status 1.
  [[noreturn]] static void Refuse(const char* member, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  // AllocateBMatrix and InitBSplineMatrix for an evaluation.
  void BuildBMatrix(int order, int spacing);
  // The table column of a coordinate.
  static int TableColumn(int coordinate, int spacing);
  // The evaluation of both node kinds; a null mask means every voxel.
  template <typename Node>
  void Evaluate(const char* member, unsigned char*** mask, Node*** out, Node*** lattice,
                int spacing, int order, int X, int Y, int Z);
  template <typename Node>
  void Approximate(const char* member, const Node* values, const Fvector3d* positions, int N,
                   Node*** lattice, int gx, int gy, int gz) const;
  // PrepareDataCord without its checks.
  static void LatticeUnitPositions(Fvector3d* positions, int N, unsigned char*** mask, int X, int Y,
                                   int Z, int gx);

  // Lattice files of both node kinds. OpenLatticeFile reads the header into
  // cells[3]; ReadLatticeNodes reads the nodes of `cells` and closes. A
  // short file ends the process.
  static int WriteLatticeFile(const char* name, float*** lattice, int gx, int gy, int gz);
  static int WriteLatticeFile(const char* name, Fvector3d*** lattice, int gx, int gy, int gz);
  static FILE* OpenLatticeFile(const char* name, int cells[3]);
  static int ReadLatticeNodes(FILE* f, const char* name, float*** lattice, const int cells[3]);
  static int ReadLatticeNodes(FILE* f, const char* name, Fvector3d*** lattice, const int cells[3]);
  // Refuses a stored lattice of `cells` that cannot be evaluated on X x Y x Z
  // at spacing X / gx; returns that spacing.
  static int CheckStoredLattice(const char* member, const char* name, const int cells[3], int X,
                                int Y, int Z);

  // The checks shared by the multilevel procedures (see above).
  static void CheckLevelSpacings(const char* member, int a, int b, int X, int Y, int Z,
                                 bool refined);
  static void CheckScatteredData(const char* member, unsigned char*** mask, int N,
                                 const Fvector3d* positions, int X, int Y, int Z);
  static void CheckScatteredData(const char* member, unsigned char*** mask, int N,
                                 const Ivector3d* positions, int X, int Y, int Z);
  void CheckObjectLevels(const char* member, int a, int b, int X, int Y, int Z) const;
  void CheckObjectLattices(const char* member, int levels, int X, int Y, int Z) const;
  // The basic displacement procedure on the object's lattices.
  void BasicDeformationLevels(Fvector3d* values, const Ivector3d* points, int N,
                              unsigned char*** mask, int a, int b, int X, int Y, int Z,
                              bool histogram);
  // The refined procedures of both node kinds.
  template <typename Node>
  void RefinedLevels(Node* values, const Ivector3d* points, int N, unsigned char*** mask, int a,
                     int b, int X, int Y, int Z);
  // out = the sum of the first `levels` level evaluations.
  void SumLevels(Fvector3d*** out, int levels, int X, int Y, int Z, bool picture);

  // Owns the rows BMatrix points to.
  std::vector<std::vector<float>> BMatrixRows;
  std::vector<float*> BMatrixRowPointers;
};

#endif
