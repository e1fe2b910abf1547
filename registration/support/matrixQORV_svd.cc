// Singular value decomposition in single precision, its matrix-record
// wrappers, and inverses by Gauss-Jordan elimination.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "matrixQORV.h"

namespace qorv {
namespace {

// NaN defeats the comparisons that bound the split-point search and the
// pivot search, which would then index outside the arrays.
bool all_finite(const float* v, int n) {
  // The range starts at v + 1 because index 0 is not part of these arrays.
  return std::all_of(v + 1, v + n + 1, [](float x) { return std::isfinite(x); });
}

bool all_finite(float* const* a, int rows, int columns) {
  for (int r = 1; r <= rows; ++r)
    if (!all_finite(a[r], columns)) return false;
  return true;
}

// |b| carrying the sign of a, with +|b| for a >= 0 (and for a NaN-free 0).
double with_sign_of(double b, double a) { return a >= 0.0 ? std::fabs(b) : -std::fabs(b); }

// |x| + anorm, rounded to float, is anorm.
bool negligible(float x, float anorm) { return static_cast<float>(std::fabs(x) + anorm) == anorm; }

// Givens rotation of columns j and i of a one-based matrix over rows 1 ... n.
void rotate_columns(float** m, int n, int j, int i, float c, float s) {
  for (int r = 1; r <= n; ++r) {
    // Both old values are read before either is written, since each new one depends on both.
    const float y = m[r][j];
    const float z = m[r][i];
    m[r][j] = y * c + z * s;
    m[r][i] = z * c - y * s;
  }
}

void print_row(const float* values, int first, int last) {
  for (int k = first; k <= last; ++k) std::printf("%12.3f ", static_cast<double>(values[k]));
}

// The float work copies of a record and their decomposition.
struct Decomposition {
  // a has m rows and n columns, w has n entries and v is n x n, all counted from 1. The same m and
  // n are needed again to free them.
  int m, n;
  float** a;  // the copy of A, then U
  float* w;
  // Holds V itself, not its transpose: A[j][k] is the sum over l of a[j][l] * w[l] * v[k][l].
  float** v;
};

// Copies A (m x n) into one-based float arrays and decomposes it, printing
// the report when verbose is 1.
Decomposition decompose(const MatrixStruct* A, int verbose) {
  // A is only read; the caller owns the returned arrays and must pass them to release().
  const int m = A->height;
  const int n = A->width;
  Decomposition d{m, n, matrixQORV(1, m, 1, n), vectorQORV(1, n), matrixQORV(1, n, 1, n)};
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < n; ++c) d.a[r + 1][c + 1] = static_cast<float>(A->mat[r][c]);
  const bool report = verbose == 1;
  if (report) {
    // The original has to be printed before svdcmpQORV runs, because that call overwrites d.a with
    // U.
    std::printf("\nCheck product against original matrix:\n");
    std::printf("Original matrix:\n");
    for (int r = 1; r <= m; ++r) {
      print_row(d.a[r], 1, n);
      std::printf("\n");
    }
  }
  svdcmpQORV(d.a, m, n, d.w, d.v);
  if (report) {
    std::printf("Product u*w*(v-transpose):\n");
    for (int j = 1; j <= m; ++j) {
      for (int k = 1; k <= n; ++k) {
        float t = 0.0f;
        for (int l = 1; l <= n; ++l) t += d.a[j][l] * d.w[l] * d.v[k][l];
        std::printf("%12.3f ", static_cast<double>(t));
      }
      std::printf("\n");
    }
    std::printf("Decomposition matrices:\n");
    std::printf("Matrix u\n");
    for (int r = 1; r <= m; ++r) {
      print_row(d.a[r], 1, n);
      std::printf("\n");
    }
    std::printf("Diagonal of matrix w\n");
    print_row(d.w, 1, n);
    std::printf("\nMatrix v-transpose\n");
    for (int j = 1; j <= n; ++j) {
      // The indices are swapped to print the transpose of the stored V.
      for (int k = 1; k <= n; ++k) std::printf("%12.3f ", static_cast<double>(d.v[k][j]));
      std::printf("\n");
    }
  }
  return d;
}

void release(const Decomposition& d) {
  free_matrixQORV(d.v, 1, d.n, 1, d.n);
  free_vectorQORV(d.w, 1, d.n);
  free_matrixQORV(d.a, 1, d.m, 1, d.n);
}

}  // namespace

// Computes sqrt(a*a + b*b) without squaring the inputs, which could overflow float: the larger
// magnitude is factored out and only a ratio of at most 1 is squared. For 3 and 4, q is 0.75 and
// the result is 4 * sqrt(1.5625) = 5.
float pythag(float a, float b) {
  const float absa = std::fabs(a);
  const float absb = std::fabs(b);
  if (absa > absb) {
    const float q = absb / absa;
    const float q2 = q * q;
    return static_cast<float>(absa * std::sqrt(1.0 + q2));
  }
  // Reached with absb zero only if both are zero, where the ratio below would be 0/0.
  if (absb == 0.0f) return 0.0f;
  const float q = absa / absb;
  const float q2 = q * q;
  return static_cast<float>(absb * std::sqrt(1.0 + q2));
}

// Factors the one-based m x n matrix a as U * diag(w) * V-transpose, overwriting a with U. It
// reduces a to bidiagonal form, with w as diagonal and rv1 as superdiagonal, builds V and U from
// the stored reflections, then drives rv1 to zero by rotations. The values in w end up
// non-negative but are not sorted.
void svdcmpQORV(float** a, int m, int n, float* w, float** v) {
  if (!all_finite(a, m, n)) qrkerrorQORV("svdcmp: non-finite value in matrix");
  float* rv1 = vectorQORV(1, n);
  float g = 0.0f, scale = 0.0f, anorm = 0.0f;
  int l = 0;

  // Householder reduction to upper bidiagonal form.
  for (int i = 1; i <= n; ++i) {
    l = i + 1;
    // g and scale still come from the previous row's reflection, so rv1[i] is the element linking
    // columns i-1 and i. On the first pass both are 0, hence rv1[1] = 0.
    rv1[i] = scale * g;
    g = scale = 0.0f;
    float s = 0.0f;
    if (i <= m) {
      // Dividing the column by the sum of its magnitudes keeps the squares summed in s within
      // float range; the scale is multiplied back afterwards.
      for (int k = i; k <= m; ++k) scale += std::fabs(a[k][i]);
      if (scale != 0.0f) {
        for (int k = i; k <= m; ++k) {
          a[k][i] /= scale;
          s += a[k][i] * a[k][i];
        }
        float f = a[i][i];
        // g takes the sign opposite to f, so f - g cannot cancel and h is negative, never zero. A
        // column (3, 4) has scale 7 and s = 25/49, giving g = -5/7 and w[i] = -5; negative values
        // are made positive at convergence.
        g = static_cast<float>(-with_sign_of(std::sqrt(static_cast<double>(s)), f));
        const float h = f * g - s;
        a[i][i] = f - g;
        for (int j = l; j <= n; ++j) {
          s = 0.0f;
          for (int k = i; k <= m; ++k) s += a[k][i] * a[k][j];
          f = s / h;
          for (int k = i; k <= m; ++k) a[k][j] += f * a[k][i];
        }
        for (int k = i; k <= m; ++k) a[k][i] *= scale;
      }
    }
    w[i] = scale * g;
    g = s = scale = 0.0f;
    // The last column has nothing to its right, so no row reflection is needed there.
    if (i <= m && i != n) {
      for (int k = l; k <= n; ++k) scale += std::fabs(a[i][k]);
      if (scale != 0.0f) {
        for (int k = l; k <= n; ++k) {
          a[i][k] /= scale;
          s += a[i][k] * a[i][k];
        }
        const float f = a[i][l];
        g = static_cast<float>(-with_sign_of(std::sqrt(static_cast<double>(s)), f));
        const float h = f * g - s;
        a[i][l] = f - g;
        // Entries of rv1 from l on serve as scratch space here; each is overwritten with its real
        // value when the outer loop reaches it.
        for (int k = l; k <= n; ++k) rv1[k] = a[i][k] / h;
        for (int j = l; j <= m; ++j) {
          s = 0.0f;
          for (int k = l; k <= n; ++k) s += a[j][k] * a[i][k];
          for (int k = l; k <= n; ++k) a[j][k] += s * rv1[k];
        }
        for (int k = l; k <= n; ++k) a[i][k] *= scale;
      }
    }
    // anorm becomes the yardstick for negligible(): elements too small to change it in float count
    // as zero.
    anorm = std::max(anorm, static_cast<float>(std::fabs(w[i]) + std::fabs(rv1[i])));
  }
  // Finite input can still overflow float on the way; the split-point search
  // below needs a finite anorm to stop at rv1[1], which is always 0.
  if (!all_finite(w, n) || !all_finite(rv1, n)) qrkerrorQORV("svdcmp: non-finite value in matrix");

  // Accumulation of the right-hand transformations.
  for (int i = n; i >= 1; --i) {
    // g and l were left by the previous pass as rv1[i+1] and i+1. The first pass, i = n, has no
    // reflection to apply and only sets the diagonal.
    if (i < n) {
      if (g != 0.0f) {
        // Two divisions in turn avoid forming the product a[i][l] * g, which might underflow.
        for (int j = l; j <= n; ++j) v[j][i] = (a[i][j] / a[i][l]) / g;
        for (int j = l; j <= n; ++j) {
          float s = 0.0f;
          for (int k = l; k <= n; ++k) s += a[i][k] * v[k][j];
          for (int k = l; k <= n; ++k) v[k][j] += s * v[k][i];
        }
      }
      for (int j = l; j <= n; ++j) v[i][j] = v[j][i] = 0.0f;
    }
    v[i][i] = 1.0f;
    g = rv1[i];
    l = i;
  }

  // Accumulation of the left-hand transformations.
  for (int i = std::min(m, n); i >= 1; --i) {
    // Going from the last reflection to the first lets U be built in the same storage that holds
    // the reflection vectors.
    l = i + 1;
    g = w[i];
    for (int j = l; j <= n; ++j) a[i][j] = 0.0f;
    if (g != 0.0f) {
      g = static_cast<float>(1.0 / g);
      for (int j = l; j <= n; ++j) {
        float s = 0.0f;
        for (int k = l; k <= m; ++k) s += a[k][i] * a[k][j];
        const float f = (s / a[i][i]) * g;
        for (int k = i; k <= m; ++k) a[k][j] += f * a[k][i];
      }
      for (int j = i; j <= m; ++j) a[j][i] *= g;
    } else {
      // A zero w[i] has no usable reciprocal, so the column is cleared and the increment below
      // leaves a unit vector.
      for (int j = i; j <= m; ++j) a[j][i] = 0.0f;
    }
    ++a[i][i];
  }

  // Diagonalisation of the bidiagonal form by implicit-shift QR sweeps.
  for (int k = n; k >= 1; --k) {
    // Works on the last unconverged value w[k]; once rv1[k] is negligible, k moves down by one.
    for (int its = 1; its <= 30; ++its) {
      bool cancel = true;
      int nm = 0;
      // Looks upwards for the start l of the block ending at k. A negligible rv1[l] separates the
      // block already; a negligible w[l-1] needs the cancellation step first. At l = 1 the zero in
      // rv1[1] ends the search before w[0] is read.
      for (l = k; l >= 1; --l) {
        nm = l - 1;
        if (negligible(rv1[l], anorm)) {
          cancel = false;
          break;
        }
        if (negligible(w[nm], anorm)) break;
      }
      if (cancel) {
        // rv1[l] is cancelled by rotations when w[l-1] is negligible.
        float c = 0.0f, s = 1.0f;
        for (int i = l; i <= k; ++i) {
          const float f = s * rv1[i];
          rv1[i] = c * rv1[i];
          // Once the element being pushed along the row is negligible, the remaining rotations
          // would change nothing of note.
          if (negligible(f, anorm)) break;
          g = w[i];
          float h = pythag(f, g);
          w[i] = h;
          h = static_cast<float>(1.0 / h);
          c = g * h;
          s = -f * h;
          rotate_columns(a, m, nm, i, c, s);
        }
      }
      float z = w[k];
      // A block of one element has converged. Flipping the sign of w[k] together with column k of
      // V leaves the product unchanged.
      if (l == k) {
        if (z < 0.0f) {
          w[k] = -z;
          for (int j = 1; j <= n; ++j) v[j][k] = -v[j][k];
        }
        break;
      }
      // Tested after the convergence check, so at most 29 sweeps are made for each k and the 30th
      // pass can still find convergence.
      if (its == 30) qrkerrorQORV("no convergence in 30 svdcmp iterations");
      // Shift from the bottom 2 x 2 minor.
      float x = w[l];
      // Here l < k, so nm is at least l and a valid index.
      nm = k - 1;
      float y = w[nm];
      g = rv1[nm];
      float h = rv1[k];
      float f = static_cast<float>(((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y));
      g = pythag(f, 1.0f);
      // with_sign_of gives the root the sign of f, so that the sum in the divisor does not cancel.
      f = static_cast<float>(((x - z) * (x + z) + h * ((y / (f + with_sign_of(g, f))) - h)) / x);
      // One QR sweep.
      float c = 1.0f, s = 1.0f;
      // Each step rotates two columns of V, which creates an element below the diagonal, then two
      // columns of U, which removes it and pushes the next unwanted one to the right, until it
      // leaves the block at k.
      for (int j = l; j <= nm; ++j) {
        const int i = j + 1;
        g = rv1[i];
        y = w[i];
        h = s * g;
        g = c * g;
        z = pythag(f, h);
        rv1[j] = z;
        c = f / z;
        s = h / z;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y *= c;
        rotate_columns(v, n, j, i, c, s);
        z = pythag(f, h);
        w[j] = z;
        // With z zero any rotation will do, so c and s keep their values from the rotation just
        // applied to V.
        if (z != 0.0f) {
          z = static_cast<float>(1.0 / z);
          c = f * z;
          s = h * z;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        rotate_columns(a, m, j, i, c, s);
      }
      // The loop stored its first z in rv1[l], which lies outside the block and has to be zero
      // again.
      rv1[l] = 0.0f;
      rv1[k] = f;
      w[k] = x;
    }
  }
  free_vectorQORV(rv1, 1, n);
}

// Returns the singular values in descending order with the matching columns of U. They are
// eigenvalues and eigenvectors when A is symmetric with no negative eigenvalue; values needs room
// for A->height floats.
void Mat_Calculate_EigenVectors_EigenValues(const MatrixStruct* A, float* values,
                                            MatrixStruct* vectors, int verbose) {
  if (A->height != A->width) qrkerrorQORV("marix size not matching");
  const int m = A->height;
  Decomposition d = decompose(A, verbose);
  for (int j = 0; j < m; ++j) {
    int p = 1;  // stays in range even if no entry passes the start value
    float largest = -100000.0f;
    for (int i = 1; i <= m; ++i)
      if (d.w[i] > largest) {
        largest = d.w[i];
        p = i;
      }
    values[j] = d.w[p];
    for (int r = 0; r < m; ++r) vectors->mat[r][j] = d.a[r + 1][p];
    // Puts the chosen entry below the start value of largest, so that later passes cannot pick it
    // again. Ties go to the lower index because the comparison is strict.
    d.w[p] = -1000000.0f;
  }
  release(d);
}

// Multiplies U by V-transpose, leaving out w, which amounts to setting every singular value to 1.
// For example, diag(2, 3) becomes the identity, up to rounding.
void Mat_RemoveScalingsInMatrix(const MatrixStruct* A, MatrixStruct* out, int verbose) {
  Decomposition d = decompose(A, verbose);
  for (int r = 0; r < d.m; ++r)
    for (int c = 0; c < d.n; ++c) {
      out->mat[r][c] = 0.0;
      for (int l = 1; l <= d.n; ++l) out->mat[r][c] += d.a[r + 1][l] * d.v[c + 1][l];
    }
  release(d);
}

// U receives A's shape while W and V are n x n, n being A's width. V is stored untransposed, and
// the diagonal of W keeps the order svdcmpQORV left, which need not be descending.
void Mat_UVdecomposition(const MatrixStruct* A, MatrixStruct* U, MatrixStruct* W, MatrixStruct* V,
                         int verbose) {
  Decomposition d = decompose(A, verbose);
  for (int r = 0; r < d.m; ++r)
    for (int c = 0; c < d.n; ++c) U->mat[r][c] = d.a[r + 1][c + 1];
  for (int k = 0; k < d.n; ++k)
    for (int c = 0; c < d.n; ++c) {
      W->mat[k][c] = c == k ? d.w[k + 1] : 0.0;
      V->mat[k][c] = d.v[k + 1][c + 1];
    }
  release(d);
  if (verbose == 1) {
    Mat_Print(U);
    Mat_Print(V);
    Mat_Print(W);
  }
}

// Inverts a square A by gaussj. Otherwise it forms the left pseudo-inverse, inverse(At * A) * At,
// which needs A's columns to be linearly independent. B must already have the result's shape: a
// 4x3 A needs a 3x4 B.
void Mat_Inverse(MatrixStruct* A, MatrixStruct* B) {
  const int H = A->height;
  const int W = A->width;
  if (H == W) {
    if (B->height != H || B->width != W) qrkerrorQORV("marix size not matching");
    float** a = matrixQORV(1, H, 1, H);
    float** b = matrixQORV(1, H, 1, 1);
    for (int r = 1; r <= H; ++r) {
      for (int c = 1; c <= H; ++c) a[r][c] = static_cast<float>(A->mat[r - 1][c - 1]);
      b[r][1] = static_cast<float>(A->mat[r - 1][0]);
    }
    gaussj(a, H, b, 1);
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < H; ++c) B->mat[r][c] = a[r + 1][c + 1];
    free_matrixQORV(b, 1, H, 1, 1);
    free_matrixQORV(a, 1, H, 1, H);
    return;
  }
  if (B->height != W || B->width != H) qrkerrorQORV("marix size not matching");
  MatrixStruct* At = nullptr;
  MatrixStruct* AtA = nullptr;
  MatrixStruct* AtAI = nullptr;
  CreateMatrix(&At, W, H);
  CreateMatrix(&AtA, W, W);
  CreateMatrix(&AtAI, W, W);
  for (int r = 0; r < W; ++r)
    for (int c = 0; c < H; ++c) At->mat[r][c] = A->mat[c][r];
  std::printf("At\n");
  Mat_Print(At);
  std::printf("A\n");
  Mat_Print(A);
  Mat_A_equal_BxC(AtA, At, A);
  std::printf("AtA\n");
  Mat_Print(AtA);
  // Recurses once only, as AtA is square and takes the branch above.
  Mat_Inverse(AtA, AtAI);
  std::printf("AtAI\n");
  Mat_Print(AtAI);
  Mat_A_equal_BxC(B, AtAI, At);
  FreeMatrix(AtAI);
  FreeMatrix(AtA);
  FreeMatrix(At);
}

// Replaces the one-based n x n matrix a with its inverse and the m columns of b with the
// solutions, by Gauss-Jordan elimination with full pivoting. Work stays in place: each finished
// pivot column is reused for a column of the inverse.
void gaussj(float** a, int n, float** b, int m) {
  if (!all_finite(a, n, n)) qrkerrorQORV("gaussj: non-finite value in matrix");
  int32_t* indxc = ivectorQORV(1, n);
  int32_t* indxr = ivectorQORV(1, n);
  int32_t* ipiv = ivectorQORV(1, n);
  for (int j = 1; j <= n; ++j) ipiv[j] = 0;
  for (int i = 1; i <= n; ++i) {
    float big = 0.0f;
    int irow = 0;
    int icol = 0;
    for (int j = 1; j <= n; ++j) {
      // Rows and columns that have already supplied a pivot are left out of the search.
      if (ipiv[j] == 1) continue;
      for (int k = 1; k <= n; ++k) {
        if (ipiv[k] == 0) {
          // The >= lets a zero be chosen when nothing larger remains, so a singular matrix gets as
          // far as the zero-pivot test below.
          if (std::fabs(a[j][k]) >= big) {
            big = std::fabs(a[j][k]);
            irow = j;
            icol = k;
          }
        } else if (ipiv[k] > 1) {
          qrkerrorQORV("gaussj: Singular Matrix-1");
        }
      }
    }
    // Only NaN, from overflow during the elimination, escapes the search.
    if (icol == 0) qrkerrorQORV("gaussj: non-finite value in matrix");
    ++ipiv[icol];
    // Only rows are exchanged, to bring the pivot onto the diagonal. The matching column exchange
    // is recorded in indxr and indxc and settled at the end.
    if (irow != icol) {
      for (int l = 1; l <= n; ++l) std::swap(a[irow][l], a[icol][l]);
      for (int l = 1; l <= m; ++l) std::swap(b[irow][l], b[icol][l]);
    }
    indxr[i] = irow;
    indxc[i] = icol;
    if (a[icol][icol] == 0.0f) qrkerrorQORV("gaussj: Singular Matrix-2");
    const float pivinv = static_cast<float>(1.0 / a[icol][icol]);
    // Writing 1 before scaling turns this place into the inverse's entry: with n = 1 and a = 4, it
    // becomes 1 * 0.25. The zero stored in the other rows below serves the same purpose.
    a[icol][icol] = 1.0f;
    for (int l = 1; l <= n; ++l) a[icol][l] *= pivinv;
    for (int l = 1; l <= m; ++l) b[icol][l] *= pivinv;
    for (int ll = 1; ll <= n; ++ll) {
      if (ll == icol) continue;
      const float dum = a[ll][icol];
      a[ll][icol] = 0.0f;
      for (int l = 1; l <= n; ++l) a[ll][l] -= a[icol][l] * dum;
      for (int l = 1; l <= m; ++l) b[ll][l] -= b[icol][l] * dum;
    }
  }
  // The recorded column exchanges must be undone in reverse order, last pivot first, because later
  // ones were made on top of earlier ones.
  for (int l = n; l >= 1; --l) {
    if (indxr[l] != indxc[l])
      for (int k = 1; k <= n; ++k) std::swap(a[k][indxr[l]], a[k][indxc[l]]);
  }
  free_ivectorQORV(ipiv, 1, n);
  free_ivectorQORV(indxr, 1, n);
  free_ivectorQORV(indxc, 1, n);
}

}  // namespace qorv
