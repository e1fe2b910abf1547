// Cubic B-spline evaluation of displacement lattices on the voxel grid: the
// engine library's B-spline helper object with the members the field
// regularisation uses (construction, release and the evaluation of a
// lattice).
//
// A lattice of spacing s is a family volume of Fvector3d control vectors
// indexed [plane][row][column]; the voxel (x, y, z) in cell (x/s, y/s, z/s)
// is influenced by the nodes c .. c + order on every axis.
#ifndef VQX_REGISTRATION_ENGINE_ALG_BSPLINES_H
#define VQX_REGISTRATION_ENGINE_ALG_BSPLINES_H

#include <vector>

#include "mvcd.h"

class Alg_Bsplines {
 public:
  Alg_Bsplines() = default;
  ~Alg_Bsplines() = default;
  Alg_Bsplines(const Alg_Bsplines&) = delete;
  Alg_Bsplines& operator=(const Alg_Bsplines&) = delete;

  // B_r(u) of the uniform cubic basis for r = 0 .. 3; any other r prints
  // "illegal B-spline order \n" and gives negative infinity.
  static float BsplineBase(int r, float u);

  // Rebuilds the basis table (rows 0 .. order, `spacing` columns, entry
  // [r][t] = B_r(t / spacing)), then sets every voxel of `field` to
  //   sum over l, m, n = 0 .. order of
  //     B_n(tz) B_m(ty) B_l(tx) lattice[z/s + n][x/s + l][y/s + m]
  // per component, in single precision, leaving out the terms whose lattice
  // plane, row or column index is not below planes, rows or columns. The
  // lattice needs at least size/spacing + order + 1 nodes per axis.
  void InterpolateDeformationFieldwithBSplines(Fvector3d*** field, Fvector3d*** lattice,
                                               int spacing, int order, int rows, int columns,
                                               int planes);

  // The basis table of the last evaluation, [row][column].
  std::vector<std::vector<float>> BMatrix;
  int BMatrixOrder = 0;
  int BMatrixSpacing = 0;

 private:
  void BuildBMatrix(int order, int spacing);
  // The table column of a coordinate.
  int TableColumn(int coordinate, int spacing) const;
};

#endif
