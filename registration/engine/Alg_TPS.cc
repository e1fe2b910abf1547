/*
 * Fits a spline by one matrix product and evaluates it at every voxel of a block. Points become
 * homogeneous rows, the rows and the kernel table fill a linear system, and its pseudo-inverse
 * times the targets leaves weights and coefficients in the object. Evaluation reads that stored
 * state, so it must follow an update made for the same centres. The interpolating class runs the
 * whole chain in one call; the approximating class takes a pseudo-inverse prepared beforehand,
 * which can serve several target sets for the same points.
 */
#include "Alg_TPS.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

#include <vnl/algo/vnl_svd.h>

// Coordinates within a block side s differ by at most s - 1, so this half-size leaves a spare
// layer. Sizes 5, 4 and 3 give half-size 5 and width 11, and the offsets -4 to 4 land on indices 1
// to 9.
Alg_TPS::Alg_TPS(int a, int b, int c) : TableHalfSize(std::max({a, b, c})) {
  const int width = 2 * TableHalfSize + 1;
  LookupTable = std::make_unique<mvcd::Volume<float>>(width, width, width);
  Make3DLookupTable(LookupTable->v, TableHalfSize);
}

void Alg_TPS::Make3DLookupTable(float*** table, int h) {
  const int width = 2 * h + 1;
  for (int a = 0; a < width; ++a)
    for (int b = 0; b < width; ++b)
      for (int c = 0; c < width; ++c) {
        const float squares =
            static_cast<float>((a - h) * (a - h) + (b - h) * (b - h) + (c - h) * (c - h));
        // With h = 2, entry [3][4][2] stands for the offset (1, 2, 0) and holds -sqrt(5), about
        // -2.236. The centre entry is zero, so a point has no kernel value with itself.
        table[a][b][c] = static_cast<float>(-std::sqrt(static_cast<double>(squares)));
      }
}

vnl_matrix<double> Alg_TPS::SplineSystem(float*** table, const vnl_matrix<double>& P, int n,
                                         const vnl_matrix<double>& Q, int m, double lambda,
                                         int offset) {
  const double o = offset;
  vnl_matrix<double> L(n + m + 4, n + 4, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) {
      // The table is indexed plane first, then row, then column, hence the component order 3, 1,
      // 2. Planes 1 and 3 with offset 5 read index 1 + 5 - 3 = 3, two below the centre. The kernel
      // is symmetric, so one lookup fills both halves.
      const double k =
          table[static_cast<int>(P(i, 3) + o - P(j, 3))][static_cast<int>(P(i, 1) + o - P(j, 1))]
               [static_cast<int>(P(i, 2) + o - P(j, 2))];
      L(i, j) = k;
      L(j, i) = k;
    }
  // The kernel diagonal is zero before this step, so it becomes exactly lambda. With lambda = 0
  // the first n equations ask for the targets themselves; a larger value lets the spline miss
  // them.
  for (int i = 0; i < n; ++i) L(i, i) += lambda;
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 4; ++c) L(i, n + c) = P(i, c);
  // These rows get no lambda. The offset has the opposite sign to the block above, which gives the
  // same value for whole coordinates because the table is symmetric about its centre.
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j)
      L(n + i, j) =
          table[static_cast<int>(o - Q(i, 3) + P(j, 3))][static_cast<int>(o - Q(i, 1) + P(j, 1))]
               [static_cast<int>(o - Q(i, 2) + P(j, 2))];
    for (int c = 0; c < 4; ++c) L(n + i, n + c) = Q(i, c);
  }
  // These four equations have zero targets and ask that the weights sum to zero and have zero
  // first moments along x, y and z. With m > 0 the system has more rows than columns, so they too
  // are met only in the least-squares sense. The corner beside them stays at the constructor's
  // zero.
  for (int c = 0; c < 4; ++c)
    for (int j = 0; j < n; ++j) L(n + m + c, j) = P(j, c);
  return L;
}

vnl_matrix<double> Alg_TPS::PseudoInverse(const vnl_matrix<double>& L) {
  const double size = static_cast<double>(std::max(L.rows(), L.cols()));
  // Declared outside the critical section, which covers only the one assignment, so that the
  // result outlives it.
  vnl_matrix<double> inverse;
  // The decomposition runs translated Fortran whose thread safety is not
  // documented; every decomposition of the engines takes this section.
#pragma omp critical(vqx_global_affine_svd)
  inverse = vnl_svd<double>(L, -size * DBL_EPSILON).pinverse();
  return inverse;
}

bool Alg_TPS::BlockFits(const char* member, int X, int Y, int Z) const {
  if (X < 1 || Y < 1 || Z < 1) {
    std::fprintf(stderr, "\nError: %s: block size %dx%dx%d has an axis below 1.\n", member, X, Y,
                 Z);
    return false;
  }
  // A side may exceed the half-size by one: half-size 5 accepts a side of 6, whose largest offset
  // 5 reads index 10, the last of 11.
  if (!LookupTable || std::max({X, Y, Z}) - 1 > TableHalfSize) {
    std::fprintf(stderr, "\nError: %s: the object has no kernel table for a %dx%dx%d block.\n",
                 member, X, Y, Z);
    return false;
  }
  return true;
}

bool Alg_TPS::PointsInBlock(const char* member, const vnl_matrix<double>& points, int n, int X,
                            int Y, int Z) {
  // The column count matters only when there are points, so an empty matrix passes with n = 0.
  if (n < 0 || static_cast<int>(points.rows()) < n || (n > 0 && points.cols() < 4)) {
    std::fprintf(stderr, "\nError: %s: %d points are not in a %ux%u matrix.\n", member, n,
                 points.rows(), points.cols());
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const double x = points(i, 1), y = points(i, 2), z = points(i, 3);
    // Written as a negated conjunction so that a NaN coordinate, for which each comparison is
    // false, is refused too. Both borders belong to the block: X = 4 admits x from 0 to 3.
    if (!(x >= 0 && x <= X - 1 && y >= 0 && y <= Y - 1 && z >= 0 && z <= Z - 1)) {
      std::fprintf(stderr,
                   "\nError: %s: point %d at (%g, %g, %g) lies outside the %dx%dx%d block.\n",
                   member, i, x, y, z, X, Y, Z);
      return false;
    }
  }
  return true;
}

bool Alg_TPS::OffsetsInTable(const char* member, const vnl_matrix<double>& P, int n,
                             const vnl_matrix<double>& Q, int m, int offset) const {
  if (!LookupTable) {
    std::fprintf(stderr, "\nError: %s: the object has no kernel table.\n", member);
    return false;
  }
  const auto shaped = [](const vnl_matrix<double>& M, int count) {
    return count >= 0 && static_cast<int>(M.rows()) >= count && (count == 0 || M.cols() >= 4);
  };
  if (!shaped(P, n) || !shaped(Q, m)) {
    std::fprintf(stderr, "\nError: %s: %d and %d points are not in %ux%u and %ux%u matrices.\n",
                 member, n, m, P.rows(), P.cols(), Q.rows(), Q.cols());
    return false;
  }
  // Every offset lies within the spread of the coordinates of both sets.
  for (int c = 1; c <= 3; ++c) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    bool finite = true;
    for (const auto& [M, count] : {std::pair{&P, n}, std::pair{&Q, m}})
      for (int i = 0; i < count; ++i) {
        const double v = (*M)(i, c);
        // Tracked separately because std::min and std::max as called here keep the old bound when
        // v is NaN, which would hide it from the spread.
        finite = finite && std::isfinite(v);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    if (n + m == 0) continue;
    const double spread = hi - lo;
    // The bounds follow from truncation toward zero: anything above -1 becomes index 0 or more,
    // anything below 2h + 1 becomes at most 2h. With h = 5 and offset 5, a spread of 5.9 reaches
    // -0.9 and 10.9, hence indices 0 and 10.
    if (!finite || !(offset - spread > -1.0 && offset + spread < 2.0 * TableHalfSize + 1.0)) {
      std::fprintf(stderr,
                   "\nError: %s: points spread over %g voxels miss the table of half-size %d "
                   "at offset %d.\n",
                   member, finite ? spread : HUGE_VAL, TableHalfSize, offset);
      return false;
    }
  }
  return true;
}

void Alg_TPS::PrepareTPSKernel_Compute_L_InverseBookStein(const vnl_matrix<double>& P,
                                                          vnl_matrix<double>& L, int n,
                                                          double lambda, int offset) {
  const vnl_matrix<double> none;
  // A refusal leaves L as it was, so the caller cannot tell from L alone that nothing was
  // computed.
  if (!OffsetsInTable("PrepareTPSKernel_Compute_L_InverseBookStein", P, n, none, 0, offset)) return;
  L = PseudoInverse(SplineSystem(LookupTable->v, P, n, none, 0, lambda, offset));
}

void Alg_TPS::UpdateTPSParameter(const vnl_matrix<double>& V, const vnl_matrix<double>& L) {
  if (L.rows() < 4 || V.cols() != 4 || L.cols() != V.rows() + 4) {
    std::fprintf(stderr,
                 "\nError: UpdateTPSParameter: a %ux%u kernel does not fit %ux%u targets.\n",
                 L.rows(), L.cols(), V.rows(), V.cols());
    return;
  }
  // The four zero rows are the right-hand sides of the side conditions that close the system, so
  // they must stay below the targets.
  vnl_matrix<double> Y(V.rows() + 4, 4, 0.0);
  Y.update(V, 0, 0);
  const vnl_matrix<double> C = L * Y;
  const unsigned r = C.rows();
  // For 10 kernel points and 20 further ones, L is 14 x 34 and C is 14 x 4: rows 0 to 9 are
  // weights and rows 10 to 13 the affine part.
  KernelWeights = C.extract(r - 4, 4, 0, 0);
  AffineCoefficients = C.extract(4, 4, r - 4, 0);
}

void Alg_TPS::GenerateBlockDeform_2D(Fvector3d** plane, const vnl_matrix<double>& C, float*** table,
                                     const vnl_matrix<double>& W, const vnl_matrix<double>& A,
                                     int X, int Y, int offset, int z) {
  const int n = static_cast<int>(C.rows());
  const double o = offset;
  if (n > 0 && C.cols() != 4) {
    std::fprintf(stderr, "\nError: GenerateBlockDeform_2D: centres are not rows of 4.\n");
    return;
  }
  // All centres are tested before the first write, so a refusal leaves the plane untouched. The
  // two bounds per axis come from its end voxels: voxel 0 needs a centre at most o, voxel X - 1
  // one at least X - 1 - o.
  for (int i = 0; i < n; ++i) {
    // Offsets x - C.x over the rows, y - C.y over the columns and z - C.z
    // must stay within -offset .. offset.
    const bool inside = C(i, 1) <= o && C(i, 1) >= X - 1 - o && C(i, 2) <= o &&
                        C(i, 2) >= Y - 1 - o && C(i, 3) <= z + o && C(i, 3) >= z - o;
    if (!inside || static_cast<int>(W.rows()) < n || W.cols() < 4 || A.rows() < 4 || A.cols() < 4) {
      std::fprintf(stderr,
                   "\nError: GenerateBlockDeform_2D: centre %d misses the table of half-size %d "
                   "or the weights.\n",
                   i, offset);
      return;
    }
  }
  // The table indices (int)(coordinate + offset - centre) per axis and
  // centre, and the matrices as plain rows.
  std::vector<int> ix(static_cast<std::size_t>(X) * n), iy(static_cast<std::size_t>(Y) * n), iz(n);
  // The copy relies on row-major storage with stride 4, which is why the centres must have exactly
  // four columns; W and A are copied by element and may be wider.
  std::vector<double> c(C.data_block(), C.data_block() + C.size());
  for (int i = 0; i < n; ++i) {
    iz[i] = static_cast<int>(z + o - c[4 * i + 3]);
    for (int x = 0; x < X; ++x) ix[x * n + i] = static_cast<int>(x + o - c[4 * i + 1]);
    for (int y = 0; y < Y; ++y) iy[y * n + i] = static_cast<int>(y + o - c[4 * i + 2]);
  }
  std::vector<double> w(4 * static_cast<std::size_t>(n)), a(16);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k) w[4 * i + k] = W(i, k);
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) a[4 * r + k] = A(r, k);
  std::vector<float*> row(n);
  for (int x = 0; x < X; ++x) {
    // Plane and row of the table are fixed for a given x, so the inner loop needs only one column
    // lookup per centre.
    for (int i = 0; i < n; ++i) row[i] = table[iz[i]][ix[x * n + i]];
    for (int y = 0; y < Y; ++y) {
      const double p[4] = {1.0, double(x), double(y), double(z)};
      // Each of the four sums runs over the affine terms, then the centres
      // in order.
      double f[4];
      for (int k = 0; k < 4; ++k) {
        double s = 0;
        for (int r = 0; r < 4; ++r) s += p[r] * a[4 * r + k];
        f[k] = s;
      }
      const int* yi = &iy[static_cast<std::size_t>(y) * n];
      for (int i = 0; i < n; ++i) {
        const double k = row[i][yi[i]];
        const double* wi = &w[4 * static_cast<std::size_t>(i)];
        f[0] += k * wi[0];
        f[1] += k * wi[1];
        f[2] += k * wi[2];
        f[3] += k * wi[3];
      }
      // Column 0 is the homogeneous coordinate and is dropped. An identity A with zero weights
      // gives f = (1, x, y, z) and so zero displacement. The subtraction is done in double before
      // narrowing to float.
      plane[x][y] = Fvector3d{static_cast<float>(f[1] - x), static_cast<float>(f[2] - y),
                              static_cast<float>(f[3] - z)};
    }
  }
}

void Alg_TPS::GenerateBlockDeform(Fvector3d*** F, const vnl_matrix<double>& C, int X, int Y,
                                  int Z) {
  if (!BlockFits("GenerateBlockDeform", X, Y, Z) ||
      !PointsInBlock("GenerateBlockDeform", C, static_cast<int>(C.rows()), X, Y, Z))
    return;
  // Only sizes are compared, so the caller must have fitted the weights to these very centres, in
  // this order.
  if (KernelWeights.rows() != C.rows() || KernelWeights.cols() != 4 ||
      AffineCoefficients.rows() != 4 || AffineCoefficients.cols() != 4) {
    std::fprintf(stderr,
                 "\nError: GenerateBlockDeform: %u centres have %ux%u weights and %ux%u "
                 "coefficients.\n",
                 C.rows(), KernelWeights.rows(), KernelWeights.cols(), AffineCoefficients.rows(),
                 AffineCoefficients.cols());
    return;
  }
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) F[z][x][y] = Fvector3d{0, 0, 0};
  float*** table = LookupTable->v;
  const int h = TableHalfSize;
#pragma omp parallel for schedule(static)
  // Each iteration writes its own plane and only reads the shared matrices and table, so no
  // locking is needed.
  for (int z = 0; z < Z; ++z)
    GenerateBlockDeform_2D(F[z], C, table, KernelWeights, AffineCoefficients, X, Y, h, z);
}

void Alg_TPS::TPSInterpolation(const Ivector3d* points, const Fvector3d* targets, Fvector3d*** F,
                               int n, float lambda, int X, int Y, int Z) {
  if (!BlockFits("TPSInterpolation", X, Y, Z)) return;
  // A negative n is clamped for the allocation only; the next test still sees the real count and
  // refuses it.
  const vnl_matrix<double> rows = HomogeneousRows(points, std::max(n, 0));
  if (!PointsInBlock("TPSInterpolation", rows, n, X, Y, Z)) return;
  ControlPoints = rows;
  TargetValues = HomogeneousRows(targets, n);
  // Points inside a block that fits spread over at most the half-size, so the offset test inside
  // cannot refuse here and LInverse is fresh.
  PrepareTPSKernel_Compute_L_InverseBookStein(ControlPoints, LInverse, n, lambda, TableHalfSize);
  UpdateTPSParameter(TargetValues, LInverse);
  GenerateBlockDeform(F, ControlPoints, X, Y, Z);
}

void Alg_ATPS::PrepareApproximateTPSKernel(const vnl_matrix<double>& P, int n,
                                           const vnl_matrix<double>& Q, int m,
                                           vnl_matrix<double>& L, double lambda, int offset) const {
  if (!OffsetsInTable("PrepareApproximateTPSKernel", P, n, Q, m, offset)) return;
  L = PseudoInverse(SplineSystem(LookupTable->v, P, n, Q, m, lambda, offset));
}

void Alg_ATPS::ApproximiateTPSInterpolation(const vnl_matrix<double>& L, const Ivector3d* P, int n,
                                            const Ivector3d* Q, int m, const Fvector3d* targets,
                                            Fvector3d*** F, int X, int Y, int Z, bool) {
  const char* member = "ApproximiateTPSInterpolation";
  if (!BlockFits(member, X, Y, Z)) return;
  if (n < 0 || m < 0) {
    std::fprintf(stderr, "\nError: %s: point counts %d and %d must not be negative.\n", member, n,
                 m);
    return;
  }
  const vnl_matrix<double> centres = HomogeneousRows(P, n), others = HomogeneousRows(Q, m);
  if (!PointsInBlock(member, centres, n, X, Y, Z) || !PointsInBlock(member, others, m, X, Y, Z))
    return;
  // The shape ties L to the two counts but not to the points, which must be those it was prepared
  // for.
  if (static_cast<int>(L.rows()) != n + 4 || static_cast<int>(L.cols()) != n + m + 4) {
    std::fprintf(stderr, "\nError: %s: a %ux%u kernel does not fit %d and %d points.\n", member,
                 L.rows(), L.cols(), n, m);
    return;
  }
  KernelCentres = centres;
  ControlPoints = others;
  // The targets of P come first, then those of Q, matching the row order of the system behind L.
  TargetValues = HomogeneousRows(targets, n + m);
  UpdateTPSParameter(TargetValues, L);
  // Only the n centres carry weights; the further points shape the fit but are not needed to
  // evaluate it.
  GenerateBlockDeform(F, KernelCentres, X, Y, Z);
}
