// Three-dimensional thin-plate splines inside a block of voxels, with the
// kernel U(r) = -r read from a table of integer offsets: Alg_TPS
// interpolates the targets of n control points (Bookstein's form, lambda on
// the kernel diagonal); Alg_ATPS approximates, fitting n kernel points and m
// further points in the least-squares sense through a stored
// pseudo-inverse. Both write the displacement (mapped position minus voxel
// position) at every voxel of the block.
//
// A point (x row, y column, z plane) is the homogeneous row [1, x, y, z];
// a set of points is an n x 4 matrix. With kernel centres C, weights W
// (n x 4) and affine coefficients A (4 x 4) the spline maps the row p to
// p A + k(p) W, k(p) the kernel values between p and the centres. Fields
// are family volumes [plane][row][column] of the block.
//
// The kernel table of half-size h holds -|(i, j, k) - (h, h, h)| at
// [i][j][k]; every kernel value is read with the offset h on each axis, so
// a block of sizes up to h + 1 on every axis reads inside it. Refusals
// (points or centres outside the block, blocks the table does not cover,
// matrices of other sizes) print "\nError: <member>: <reason>.\n" on
// standard error and change nothing.
#ifndef VQX_REGISTRATION_ENGINE_ALG_TPS_H
#define VQX_REGISTRATION_ENGINE_ALG_TPS_H

#include <memory>

#include <vnl/vnl_matrix.h>

#include "mvcd.h"

class Alg_TPS {
 public:
  // Empty matrices, no table.
  Alg_TPS() = default;
  // The table of half-size h = the largest of the three block sizes.
  Alg_TPS(int a, int b, int c);
  ~Alg_TPS() = default;
  Alg_TPS(const Alg_TPS&) = delete;
  Alg_TPS& operator=(const Alg_TPS&) = delete;

  // The homogeneous rows [1, x, y, z] of n points (Ivector3d or Fvector3d).
  template <typename Point>
  static vnl_matrix<double> HomogeneousRows(const Point* points, int n) {
    vnl_matrix<double> rows(n, 4);
    for (int i = 0; i < n; ++i) {
      rows(i, 0) = 1.0;
      rows(i, 1) = points[i].x;
      rows(i, 2) = points[i].y;
      rows(i, 3) = points[i].z;
    }
    return rows;
  }

  // Fills a (2h + 1)^3 family volume with the kernel table of half-size h:
  // the integer sum of squares in float, its square root in double, negated
  // and stored in float.
  static void Make3DLookupTable(float*** table, int h);

  // The spline system of n kernel points P and m further points Q (the
  // first rows of each), an (n + m + 4) x (n + 4) matrix:
  //   [ K(P, P) + lambda I   P ]
  //   [ K(Q, P)              Q ]
  //   [ P^T                  0 ]
  // with K(U, V)[i][j] the table entry of the offset U_i - V_j, `offset`
  // standing for 0 (sums in double, truncated). With m = 0 it is Bookstein's
  // interpolation system. The caller keeps every offset inside the table.
  static vnl_matrix<double> SplineSystem(float*** table, const vnl_matrix<double>& P, int n,
                                         const vnl_matrix<double>& Q, int m, double lambda,
                                         int offset);
  // The pseudo-inverse of a spline system: singular values below
  // sigma_max * size * DBL_EPSILON (size the larger dimension) count as
  // zero, which gives rank-deficient systems (coplanar points) their
  // minimum-norm solution and leaves well-posed ones unchanged. Safe to call
  // from several threads.
  static vnl_matrix<double> PseudoInverse(const vnl_matrix<double>& L);

  // L = the pseudo-inverse of the interpolation system of the first n rows
  // of P with the object's table.
  void PrepareTPSKernel_Compute_L_InverseBookStein(const vnl_matrix<double>& P,
                                                   vnl_matrix<double>& L, int n, double lambda,
                                                   int offset);
  // [KernelWeights; AffineCoefficients] = L [V; 0 0 0 0]: the first
  // rows(L) - 4 rows and the last four. L needs rows(V) + 4 columns.
  void UpdateTPSParameter(const vnl_matrix<double>& V, const vnl_matrix<double>& L);
  // F = the displacement of the spline with centres C and the object's
  // weights and coefficients at every voxel of the X x Y x Z block, planes
  // spread over the threads.
  void GenerateBlockDeform(Fvector3d*** F, const vnl_matrix<double>& C, int X, int Y, int Z);
  // The same for the single plane z of an X x Y block, with the given table
  // (of half-size `offset`), weights and coefficients.
  static void GenerateBlockDeform_2D(Fvector3d** plane, const vnl_matrix<double>& C, float*** table,
                                     const vnl_matrix<double>& W, const vnl_matrix<double>& A,
                                     int X, int Y, int offset, int z);
  // The interpolating spline through the n targets (positions) of the
  // points, evaluated over the block.
  void TPSInterpolation(const Ivector3d* points, const Fvector3d* targets, Fvector3d*** F, int n,
                        float lambda, int X, int Y, int Z);

  vnl_matrix<double> LInverse;
  vnl_matrix<double> KernelWeights;
  vnl_matrix<double> AffineCoefficients;
  // The control points' rows; in Alg_ATPS those of the further points.
  vnl_matrix<double> ControlPoints;
  vnl_matrix<double> TargetValues;
  std::unique_ptr<mvcd::Volume<float>> LookupTable;  // (2h + 1)^3, [z][x][y]
  int TableHalfSize = 0;

 protected:
  // False, after the refusal of `member`, when the object has no table
  // covering an X x Y x Z block or some row of `points` (the first n) lies
  // outside the block.
  bool BlockFits(const char* member, int X, int Y, int Z) const;
  static bool PointsInBlock(const char* member, const vnl_matrix<double>& points, int n, int X,
                            int Y, int Z);
  // False, after the refusal, when some offset between the first n rows of
  // P and m rows of Q misses the object's table.
  bool OffsetsInTable(const char* member, const vnl_matrix<double>& P, int n,
                      const vnl_matrix<double>& Q, int m, int offset) const;
};

class Alg_ATPS : public Alg_TPS {
 public:
  Alg_ATPS() = default;
  Alg_ATPS(int a, int b, int c) : Alg_TPS(a, b, c) {}
  ~Alg_ATPS() = default;

  // L = the pseudo-inverse ((n + 4) x (n + m + 4)) of the approximation
  // system of the first n rows of P and m rows of Q with the object's table.
  void PrepareApproximateTPSKernel(const vnl_matrix<double>& P, int n, const vnl_matrix<double>& Q,
                                   int m, vnl_matrix<double>& L, double lambda, int offset) const;
  // Fits the weights and coefficients to the n + m targets (those of P
  // first) through L, prepared for the same points, and evaluates the block
  // with the centres P. The flag has no effect.
  void ApproximiateTPSInterpolation(const vnl_matrix<double>& L, const Ivector3d* P, int n,
                                    const Ivector3d* Q, int m, const Fvector3d* targets,
                                    Fvector3d*** F, int X, int Y, int Z, bool unused);

  vnl_matrix<double> KernelCentres;
};

#endif
