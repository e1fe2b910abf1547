/*
 * Fits, evaluates, refines and stores lattices of cubic B-spline control nodes. A lattice over g
 * cells of an axis holds g + 3 nodes, since a position inside one cell draws on four nodes in a
 * row. Approximate spreads scattered values over the nodes, UpSampleGrid doubles the cells of a
 * lattice, and Evaluate turns one into a value per voxel. Evaluate rebuilds the object's shared
 * basis table on each call. The object also keeps one lattice per spacing level, copied in and out
 * through SetMesh and GetMesh.
 */
#include "Alg_Bsplines.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common.h"
#include "matrixQORV.h"

namespace {

// Cells of a lattice of spacing s over `size` voxels: ceil(size / s).
int Cells(int size, int s) { return size / s + (size % s > 0 ? 1 : 0); }

// The per-node arithmetic of both node kinds.
inline void AddScaled(float& sum, float w, float c) { sum += w * c; }
inline void AddScaled(Fvector3d& sum, float w, const Fvector3d& c) {
  sum.x += w * c.x;
  sum.y += w * c.y;
  sum.z += w * c.z;
}
// A point's share w^2 (v w / S) of a node, formed left to right.
inline void AddShare(float& sum, float v, float w, float S) { sum += v * w / S * w * w; }
// S is the sum of the point's squared weights. v w / S is the node value with which this point
// alone would reproduce v: summing w (v w / S) over its 64 nodes gives v. The extra w^2 is the
// averaging weight that Approximate later divides out.
inline void AddShare(Fvector3d& sum, const Fvector3d& v, float w, float S) {
  sum.x += v.x * w / S * w * w;
  sum.y += v.y * w / S * w * w;
  sum.z += v.z * w / S * w * w;
}
inline float Quotient(float n, float w) { return n / w; }
inline Fvector3d Quotient(const Fvector3d& n, float w) { return {n.x / w, n.y / w, n.z / w}; }

template <typename Node>
void ZeroLattice(Node*** lattice, int ex, int ey, int ez) {
  for (int z = 0; z < ez; ++z)
    for (int x = 0; x < ex; ++x)
      for (int y = 0; y < ey; ++y) lattice[z][x][y] = Node{};
}

template <typename Node>
int WriteLattice(const char* name, Node*** lattice, int gx, int gy, int gz) {
  // The header stores cell counts, not node counts, as three 32-bit integers in 12 bytes; the node
  // volume that follows is 3 larger on each axis.
  FILE* f = myopen(name, "wb");
  const int32_t cells[3] = {gx, gy, gz};
  if (std::fwrite(cells, sizeof(int32_t), 3, f) != 3) {
    std::fclose(f);
    std::fprintf(stderr, "%s: write failed: expected %zu bytes, wrote 0\n", name, sizeof cells);
    std::exit(1);
  }
  write_rows(f, name, lattice, gx + 3, gy + 3, gz + 3, sizeof cells);
  return 0;
}

}  // namespace

void Alg_Bsplines::Refuse(const char* member, const char* format, ...) {
  // Flushing first keeps earlier progress output ahead of the error when both go to one place. The
  // function ends in exit, so code after a check that calls it runs only when the check passed.
  std::fflush(stdout);
  std::fprintf(stderr, "\nError: %s: ", member);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, ".\n");
  std::exit(1);
}

// --- Levels and lattices ---

Alg_Bsplines::Alg_Bsplines(int coarsest, int finest, int X, int Y, int Z) {
  AllocateMeshGrid(coarsest, finest, X, Y, Z);
  XSize = X;
  YSize = Y;
  ZSize = Z;
  CoarsestSpacing = coarsest;
  FinestSpacing = finest;
}

void Alg_Bsplines::AllocateMeshGrid(int a, int b, int X, int Y, int Z) {
  if (a < 1 || b < 1) Refuse("AllocateMeshGrid", "spacings %d and %d must be at least 1", a, b);
  if (b > a)
    Refuse("AllocateMeshGrid", "the finest spacing %d is above the coarsest spacing %d", b, a);
  if (X < 1 || Y < 1 || Z < 1)
    Refuse("AllocateMeshGrid", "image size %dx%dx%d has an axis below 1", X, Y, Z);
  FreeMeshGrid();
  // Counts the spacings from a down to b by halving: a = 8 and b = 2 give 3 + 1 - 1 = 3 levels,
  // with spacings 8, 4 and 2.
  Levels = static_cast<int>(qorv::log2(a) + 1.0 - qorv::log2(b));
  int g = a;
  for (int i = 0; i < Levels; ++i, g /= 2) {
    const int gx = Cells(X, g), gy = Cells(Y, g), gz = Cells(Z, g);
    std::printf("level %d: grid_x_size=%d grid_y_size=%d grid_z_size=%d\n", i + 1, gx, gy, gz);
    MeshSize.push_back(Ivector3d{gx + 3, gy + 3, gz + 3});
    MeshGrid.push_back(std::make_unique<mvcd::Volume<Fvector3d>>(gx + 3, gy + 3, gz + 3));
  }
  MeshGridAllocated = true;
}

void Alg_Bsplines::FreeMeshGrid() {
  MeshGrid.clear();
  MeshSize.clear();
  MeshGridAllocated = false;
}

void Alg_Bsplines::GetMeshSizeAtParticularLevel(int level, int* ex, int* ey, int* ez) const {
  if (!MeshGridAllocated || level < 0 || level >= Levels)
    Refuse("GetMeshSizeAtParticularLevel", "the object holds no level %d", level);
  *ex = MeshSize[level].x;
  *ey = MeshSize[level].y;
  *ez = MeshSize[level].z;
}

namespace {

bool SameExtents(const Ivector3d& size, int ex, int ey, int ez) {
  return size.x == ex && size.y == ey && size.z == ez;
}

void CopyLattice(Fvector3d*** from, Fvector3d*** to, int ex, int ey, int ez) {
  for (int z = 0; z < ez; ++z)
    for (int x = 0; x < ex; ++x)
      for (int y = 0; y < ey; ++y) to[z][x][y] = from[z][x][y];
}

}  // namespace

bool Alg_Bsplines::GetMesh(Fvector3d*** lattice, int level, int ex, int ey, int ez) const {
  // The extents are node counts, cells + 3, and must equal the level's exactly; otherwise the
  // caller's lattice stays unchanged.
  if (!MeshGridAllocated || level < 0 || level >= Levels ||
      !SameExtents(MeshSize[level], ex, ey, ez))
    return false;
  CopyLattice(MeshGrid[level]->v, lattice, ex, ey, ez);
  return true;
}

bool Alg_Bsplines::SetMesh(Fvector3d*** lattice, int level, int ex, int ey, int ez) {
  if (!MeshGridAllocated || level < 0 || level >= Levels ||
      !SameExtents(MeshSize[level], ex, ey, ez))
    return false;
  CopyLattice(lattice, MeshGrid[level]->v, ex, ey, ez);
  return true;
}

// --- Basis ---

float Alg_Bsplines::BsplineBase(int r, float u) {
  // The values for r = 0 to 3 weight the four nodes that act on a cell, with u the offset inside
  // it from 0 to 1. They add up to 1: u = 0 gives 1/6, 4/6, 1/6 and 0. Another r prints a message
  // and returns minus infinity without ending the program.
  const double d = u;
  switch (r) {
    case 0:
      return static_cast<float>((1.0 - d) * (1.0 - d) * (1.0 - d) / 6.0);
    case 1:
      return static_cast<float>(((3.0 * d - 6.0) * d * d + 4.0) / 6.0);
    case 2:
      return static_cast<float>((((-3.0 * d + 3.0) * d + 3.0) * d + 1.0) / 6.0);
    case 3:
      return u * u * u / 6.0f;
    default:
      std::printf("illegal B-spline order \n");
      return -std::numeric_limits<float>::infinity();
  }
}

float** Alg_Bsplines::AllocateBMatrix(int order, int spacing) {
  if (order < 0) Refuse("AllocateBMatrix", "order %d is below 0", order);
  if (spacing < 1) Refuse("AllocateBMatrix", "spacing %d is below 1", spacing);
  // The pointers are taken after all rows exist, since they point into the row storage. The next
  // call may replace that storage, so a returned table should not be kept across calls.
  BMatrixRows.assign(order + 1, std::vector<float>(spacing, 0.0f));
  BMatrixRowPointers.clear();
  for (std::vector<float>& row : BMatrixRows) BMatrixRowPointers.push_back(row.data());
  BMatrix = BMatrixRowPointers.data();
  BMatrixOrder = order;
  BMatrixSpacing = spacing;
  BMatrixAllocated = true;
  return BMatrix;
}

void Alg_Bsplines::InitBSplineMatrix(float** table, int spacing, int order) {
  // Column t holds the basis at t / spacing, so evaluation needs no polynomial per voxel: at
  // spacing 4 the columns stand for 0, 0.25, 0.5 and 0.75.
  for (int r = 0; r <= order; ++r)
    for (int t = 0; t < spacing; ++t)
      table[r][t] = BsplineBase(r, static_cast<float>(t) / static_cast<float>(spacing));
}

void Alg_Bsplines::PrintBSplineMatrix(float** table, int columns, int order) {
  for (int r = 0; r <= order; ++r) {
    for (int t = 0; t < columns; ++t) std::printf("%f  ", table[r][t]);
    std::printf("\n");
  }
}

void Alg_Bsplines::BuildBMatrix(int order, int spacing) {
  InitBSplineMatrix(AllocateBMatrix(order, spacing), spacing, order);
}

int Alg_Bsplines::TableColumn(int coordinate, int spacing) {
  // The column comes from the fractional part of coordinate / spacing: 7 at spacing 4 gives 1.75,
  // then 0.75 / 0.25 = 3.
  const float q = static_cast<float>(coordinate) / static_cast<float>(spacing);
  const float inverse = 1.0f / static_cast<float>(spacing);
  const int t = static_cast<int>((q - std::floor(q)) / inverse);
  // Rounding can reach the next cell's first column; that column is t = 0.
  return t < spacing ? t : spacing - 1;
}

// --- Evaluation ---

template <typename Node>
void Alg_Bsplines::Evaluate(const char* member, unsigned char*** mask, Node*** out, Node*** lattice,
                            int spacing, int order, int X, int Y, int Z) {
  if (spacing < 1) Refuse(member, "spacing %d is below 1", spacing);
  if (order < 0 || order > 3) Refuse(member, "order %d is not 0 to 3", order);
  // This overwrites the shared table, so two evaluations on one object must not run at the same
  // time. Orders above 3 are refused first because BsplineBase has no piece for them.
  BuildBMatrix(order, spacing);
  float* const* T = BMatrix;
  for (int z = 0; z < Z; ++z) {
    const int cz = z / spacing, tz = TableColumn(z, spacing);
    for (int x = 0; x < X; ++x) {
      const int cx = x / spacing, tx = TableColumn(x, spacing);
      for (int y = 0; y < Y; ++y) {
        // Masked-out voxels keep whatever `out` held; a null mask evaluates the whole volume.
        if (mask != nullptr && mask[z][x][y] == 0) continue;
        const int cy = y / spacing, ty = TableColumn(y, spacing);
        Node sum{};
        for (int l = 0; l <= order; ++l) {
          if (cx + l >= X) continue;
          for (int m = 0; m <= order; ++m) {
            if (cy + m >= Y) continue;
            for (int n = 0; n <= order; ++n) {
              if (cz + n >= Z) continue;
              // The weight is a product of one basis value per axis, with n along z, m along y and
              // l along x, to match the [z][x][y] node order. At order 3 up to 64 nodes take part.
              const float w = T[n][tz] * T[m][ty] * T[l][tx];
              AddScaled(sum, w, lattice[cz + n][cx + l][cy + m]);
            }
          }
        }
        out[z][x][y] = sum;
      }
    }
  }
}

void Alg_Bsplines::InterpolateFloatImg(unsigned char*** mask, float*** out, float*** lattice,
                                       int spacing, int order, int X, int Y, int Z) {
  Evaluate("InterpolateFloatImg", mask, out, lattice, spacing, order, X, Y, Z);
}

void Alg_Bsplines::InterpolateDeformationFieldwithBSplines(Fvector3d*** field, Fvector3d*** lattice,
                                                           int spacing, int order, int rows,
                                                           int columns, int planes) {
  Evaluate<Fvector3d>("InterpolateDeformationFieldwithBSplines", nullptr, field, lattice, spacing,
                      order, rows, columns, planes);
}

// --- Approximation ---

template <typename Node>
void Alg_Bsplines::Approximate(const char* member, const Node* values, const Fvector3d* positions,
                               int N, Node*** lattice, int gx, int gy, int gz) const {
  for (int c = 0; c < N; ++c) {
    const Fvector3d& p = positions[c];
    // Positions are in cell units, not voxels. The upper bound keeps ix at most gx - 1, so the
    // farthest node, ix + 3 = gx + 2, is the last of the gx + 3. Negating the whole condition also
    // refuses NaN, which fails the comparisons.
    if (!(p.x >= 0 && p.x < gx && p.y >= 0 && p.y < gy && p.z >= 0 && p.z < gz))
      Refuse(member, "point %d at (%f, %f, %f) lies outside the %dx%dx%d cells", c, p.x, p.y, p.z,
             gx, gy, gz);
  }
  const int ex = gx + 3, ey = gy + 3, ez = gz + 3;
  mvcd::Volume<Node> numerator(ex, ey, ez);
  mvcd::Volume<float> weight(ex, ey, ez);
  ZeroLattice(lattice, ex, ey, ez);
  for (int c = 0; c < N; ++c) {
    const Fvector3d& p = positions[c];
    const int ix = static_cast<int>(std::floor(p.x));
    const int iy = static_cast<int>(std::floor(p.y));
    const int iz = static_cast<int>(std::floor(p.z));
    const float fx = p.x - ix, fy = p.y - iy, fz = p.z - iz;
    float bx[4], by[4], bz[4];
    for (int r = 0; r < 4; ++r) {
      bx[r] = BsplineBase(r, fx);
      by[r] = BsplineBase(r, fy);
      bz[r] = BsplineBase(r, fz);
    }
    float w[4][4][4];
    // S cannot come out as 0: the 64 weights add up to 1, so their squares sum to at least about
    // 1/64. AddShare divides by it.
    float S = 0;
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k)
        for (int m = 0; m < 4; ++m) {
          w[j][k][m] = bz[j] * bx[k] * by[m];
          S += w[j][k][m] * w[j][k][m];
        }
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k)
        for (int m = 0; m < 4; ++m) {
          const float wt = w[j][k][m];
          // A node reached by several points becomes the mean of the values they ask for, weighted
          // by w^2, so a point with a larger basis weight counts more.
          AddShare(numerator.v[iz + j][ix + k][iy + m], values[c], wt, S);
          weight.v[iz + j][ix + k][iy + m] += wt * wt;
        }
  }
  int empty = 0;
  for (int z = 0; z < ez; ++z)
    for (int x = 0; x < ex; ++x)
      for (int y = 0; y < ey; ++y) {
        // The weight can be 0 even at a node within a point's 4x4x4 range, because the basis value
        // for r = 3 is 0 at offset 0. Such nodes keep the initial zero instead of dividing 0 by 0.
        const float o = weight.v[z][x][y];
        if (o > 0)
          lattice[z][x][y] = Quotient(numerator.v[z][x][y], o);
        else
          ++empty;
      }
  // The number printed counts lattice nodes without weight, border nodes included.
  std::printf("totally %d cubics have no scattered data.\n", empty);
}

void Alg_Bsplines::BsplineApproximation(const float* values, const Fvector3d* positions, int N,
                                        float*** lattice, int gx, int gy, int gz) const {
  Approximate("BsplineApproximation", values, positions, N, lattice, gx, gy, gz);
}

void Alg_Bsplines::BsplineApproximationDeformation(const Fvector3d* values,
                                                   const Fvector3d* positions, int N,
                                                   Fvector3d*** lattice, int gx, int gy,
                                                   int gz) const {
  Approximate("BsplineApproximationDeformation", values, positions, N, lattice, gx, gy, gz);
}

// --- Refinement ---

void Alg_Bsplines::UpSampleGrid(float*** coarse, float*** fine, int gx, int gy, int gz) {
  const int fx = 2 * gx + 3, fy = 2 * gy + 3, fz = 2 * gz + 3;
  for (int z = 0; z < fz; ++z)
    for (int x = 0; x < fx; ++x)
      for (int y = 0; y < fy; ++y)
        if (z == 0 || x == 0 || y == 0) fine[z][x][y] = 0.0f;
  // Along one axis coarse node i gives fine node 2i - 1 by the node rule
  // (1, 6, 1) / 8 over i - 1 .. i + 1 and fine node 2i by the midpoint rule
  // (1, 1) / 2 over i, i + 1; in three dimensions the integer weights and
  // the denominators multiply.
  struct Rule {
    int first, count, weight[3], denominator;
  };
  // Each rule's weights add up to its denominator, so equal coarse nodes pass their value on. For
  // neighbours 0, 8 and 16 the node rule gives (0 + 48 + 16) / 8 = 8, and the midpoint rule over 8
  // and 16 gives 12.
  static constexpr Rule kRules[2] = {{-1, 3, {1, 6, 1}, 8}, {0, 2, {1, 1, 0}, 2}};
  // Running from 1 to g + 1 keeps the reads within coarse nodes 0 to g + 2 and makes the writes
  // cover fine nodes 1 to 2g + 2 on each axis.
  for (int k = 1; k <= gz + 1; ++k)
    for (int i = 1; i <= gx + 1; ++i)
      for (int j = 1; j <= gy + 1; ++j)
        for (int rz = 0; rz < 2; ++rz)
          for (int rx = 0; rx < 2; ++rx)
            for (int ry = 0; ry < 2; ++ry) {
              const Rule &Rz = kRules[rz], &Rx = kRules[rx], &Ry = kRules[ry];
              double sum = 0;
              for (int a = 0; a < Rz.count; ++a)
                for (int b = 0; b < Rx.count; ++b)
                  for (int c = 0; c < Ry.count; ++c)
                    sum += Rz.weight[a] * Rx.weight[b] * Ry.weight[c] *
                           static_cast<double>(
                               coarse[k + Rz.first + a][i + Rx.first + b][j + Ry.first + c]);
              // The flags rz, rx and ry pick a rule per axis: three node rules divide by 8 * 8 * 8
              // = 512, three midpoint rules by 8. The sum stays in double and is rounded to float
              // once.
              fine[2 * k - 1 + rz][2 * i - 1 + rx][2 * j - 1 + ry] =
                  static_cast<float>(sum / (Rz.denominator * Rx.denominator * Ry.denominator));
            }
}

void Alg_Bsplines::UpSampleGrid4Deformation(Fvector3d*** coarse, Fvector3d*** fine, int gx, int gy,
                                            int gz) {
  mvcd::Volume<float> c(gx + 3, gy + 3, gz + 3), f(2 * gx + 3, 2 * gy + 3, 2 * gz + 3);
  // The rules combine nodes linearly, so x, y and z can be refined one after another through the
  // same two scalar volumes.
  for (float Fvector3d::*component : {&Fvector3d::x, &Fvector3d::y, &Fvector3d::z}) {
    for (int z = 0; z < c.planes; ++z)
      for (int x = 0; x < c.rows; ++x)
        for (int y = 0; y < c.columns; ++y) c.v[z][x][y] = coarse[z][x][y].*component;
    UpSampleGrid(c.v, f.v, gx, gy, gz);
    for (int z = 0; z < f.planes; ++z)
      for (int x = 0; x < f.rows; ++x)
        for (int y = 0; y < f.columns; ++y) fine[z][x][y].*component = f.v[z][x][y];
  }
}

// --- Lattice files ---

int Alg_Bsplines::WriteLatticeFile(const char* name, float*** lattice, int gx, int gy, int gz) {
  return WriteLattice(name, lattice, gx, gy, gz);
}

int Alg_Bsplines::WriteLatticeFile(const char* name, Fvector3d*** lattice, int gx, int gy, int gz) {
  return WriteLattice(name, lattice, gx, gy, gz);
}

FILE* Alg_Bsplines::OpenLatticeFile(const char* name, int cells[3]) {
  // The file is returned positioned at the first node, and the caller has to see that it is
  // closed. The counts come back as stored; ReadGridMesh compares them before it reads nodes.
  FILE* f = myopen(name, "rb");
  int32_t header[3];
  const std::size_t n = std::fread(header, sizeof(int32_t), 3, f);
  if (n != 3) {
    std::fclose(f);
    std::fprintf(stderr, "%s: file too short: expected %zu bytes, read %zu\n", name, sizeof header,
                 n * sizeof(int32_t));
    std::exit(1);
  }
  for (int i = 0; i < 3; ++i) cells[i] = header[i];
  return f;
}

int Alg_Bsplines::ReadLatticeNodes(FILE* f, const char* name, float*** lattice,
                                   const int cells[3]) {
  // The lattice must have room for cells + 3 nodes per axis. The last argument is the size of the
  // header already read, 12 bytes. The file is closed here and the result is that of fclose, 0 on
  // success.
  read_rows(f, name, lattice, cells[0] + 3, cells[1] + 3, cells[2] + 3, 3 * sizeof(int32_t));
  return std::fclose(f);
}

int Alg_Bsplines::ReadLatticeNodes(FILE* f, const char* name, Fvector3d*** lattice,
                                   const int cells[3]) {
  read_rows(f, name, lattice, cells[0] + 3, cells[1] + 3, cells[2] + 3, 3 * sizeof(int32_t));
  return std::fclose(f);
}

int Alg_Bsplines::CheckStoredLattice(const char* member, const char* name, const int cells[3],
                                     int X, int Y, int Z) {
  const int sizes[3] = {X, Y, Z};
  // Tested first so that the spacing X / cells[0] neither divides by 0 nor becomes 0. The other
  // axes must then fit that spacing: X = 100 with 25 cells gives s = 4, and Y = 50 needs at least
  // 49 / 4 + 1 = 13 cells.
  bool usable = cells[0] >= 1 && cells[0] <= X;
  const int s = usable ? X / cells[0] : 0;
  // The evaluation reads nodes up to (size - 1) / s + 3 on every axis; a
  // lattice of that spacing never has more cells than voxels.
  for (int i = 0; i < 3 && usable; ++i)
    usable = cells[i] <= sizes[i] && (sizes[i] - 1) / s + 1 <= cells[i];
  if (!usable)
    Refuse(member, "%s holds %dx%dx%d cells, not a lattice for %dx%dx%d voxels", name, cells[0],
           cells[1], cells[2], X, Y, Z);
  return s;
}

int Alg_Bsplines::WriteGridMesh(const char* name, Fvector3d*** lattice, int gx, int gy, int gz) {
  return WriteLatticeFile(name, lattice, gx, gy, gz);
}

int Alg_Bsplines::ReadGridMesh(const char* name, Fvector3d*** lattice, int gx, int gy, int gz) {
  int cells[3];
  FILE* f = OpenLatticeFile(name, cells);
  // A size mismatch returns -1 with the lattice untouched, whereas a header that is too short ends
  // the program in OpenLatticeFile.
  if (cells[0] != gx || cells[1] != gy || cells[2] != gz) {
    std::fclose(f);
    std::fprintf(stderr, "\nError: ReadGridMesh: %s holds %dx%dx%d cells, not %dx%dx%d.\n", name,
                 cells[0], cells[1], cells[2], gx, gy, gz);
    return -1;
  }
  return ReadLatticeNodes(f, name, lattice, cells);
}
