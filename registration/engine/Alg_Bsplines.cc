#include "Alg_Bsplines.h"

#include <cmath>
#include <cstdio>
#include <limits>

float Alg_Bsplines::BsplineBase(int r, float u) {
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

void Alg_Bsplines::BuildBMatrix(int order, int spacing) {
  BMatrix.assign(order + 1, std::vector<float>(spacing, 0.0f));
  for (int r = 0; r <= order; ++r)
    for (int t = 0; t < spacing; ++t)
      BMatrix[r][t] = BsplineBase(r, static_cast<float>(t) / static_cast<float>(spacing));
  BMatrixOrder = order;
  BMatrixSpacing = spacing;
}

int Alg_Bsplines::TableColumn(int coordinate, int spacing) const {
  const float q = static_cast<float>(coordinate) / static_cast<float>(spacing);
  const float inverse = 1.0f / static_cast<float>(spacing);
  const int t = static_cast<int>((q - std::floor(q)) / inverse);
  // Rounding can reach the next cell's first column; that column is t = 0.
  return t < spacing ? t : spacing - 1;
}

void Alg_Bsplines::InterpolateDeformationFieldwithBSplines(Fvector3d*** field,
                                                           Fvector3d*** lattice, int spacing,
                                                           int order, int rows, int columns,
                                                           int planes) {
  BuildBMatrix(order, spacing);
  const auto& T = BMatrix;
  for (int z = 0; z < planes; ++z) {
    const int cz = z / spacing, tz = TableColumn(z, spacing);
    for (int x = 0; x < rows; ++x) {
      const int cx = x / spacing, tx = TableColumn(x, spacing);
      for (int y = 0; y < columns; ++y) {
        const int cy = y / spacing, ty = TableColumn(y, spacing);
        Fvector3d sum{0, 0, 0};
        for (int l = 0; l <= order; ++l) {
          if (cx + l >= rows) continue;
          for (int m = 0; m <= order; ++m) {
            if (cy + m >= columns) continue;
            for (int n = 0; n <= order; ++n) {
              if (cz + n >= planes) continue;
              const float w = T[n][tz] * T[m][ty] * T[l][tx];
              const Fvector3d& c = lattice[cz + n][cx + l][cy + m];
              sum.x += w * c.x;
              sum.y += w * c.y;
              sum.z += w * c.z;
            }
          }
        }
        field[z][x][y] = sum;
      }
    }
  }
}
