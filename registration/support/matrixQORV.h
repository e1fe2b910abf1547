// Dense matrix records (double, int and byte twins) with their basic
// operations and the unit's run-time error report, plus the per-voxel
// attribute records of the registration engine and their allocators, and
// (namespace qorv) index-range arrays with the numeric routines built on them.
//
// A matrix is addressed m->mat[row][column], zero-based; every row is its own
// zero-filled allocation. Records are created on the heap by their create
// operation and released by the matching free operation. Sizes of several
// records are checked only where noted; elsewhere they are the caller's duty.
#ifndef VQX_REGISTRATION_SUPPORT_MATRIXQORV_H
#define VQX_REGISTRATION_SUPPORT_MATRIXQORV_H

#include <cstdint>

#include "mvcd.h"

// Attribute vector of one voxel; element k is Element[k], k = 0 ... 10.
struct ImgAttribute {
  float Element[11];
};
// Records known only by their width: arrays of them are allocated and
// released, their contents are read and written by nobody.
struct HeadImgAttribute {
  unsigned char Bytes[6];
};
struct DTItensor {
  unsigned char Bytes[24];
};
struct DTIattribute {
  unsigned char Bytes[12];
};
static_assert(sizeof(ImgAttribute) == 44, "eleven floats");
static_assert(sizeof(HeadImgAttribute) == 6, "six bytes");
static_assert(sizeof(DTItensor) == 24, "24 bytes");
static_assert(sizeof(DTIattribute) == 12, "12 bytes");

VQX_MVCD_UP_TO_4D(ImgAttribute, ImgAttribute)
VQX_MVCD_ALLOC1D(HeadImgAttribute, HeadImgAttribute)
VQX_MVCD_ALLOC3(HeadImgAttribute, HeadImgAttribute)
VQX_MVCD_ALLOC1D(DTItensor, DTItensor)
VQX_MVCD_ALLOC3(DTItensor, DTItensor)
VQX_MVCD_ALLOC1D(DTIattribute, DTIattribute)
VQX_MVCD_ALLOC3(DTIattribute, DTIattribute)

struct MatrixStruct {
  double** mat;
  int32_t height;
  int32_t width;
};
struct i_MatrixStruct {
  int32_t** mat;
  int32_t height;
  int32_t width;
};
struct uc_MatrixStruct {
  unsigned char** mat;
  int32_t height;
  int32_t width;
};

// Writes the run-time error banner, the message and "...now exiting to
// system..." on standard error and ends the process with status 1.
[[noreturn]] void qrkerrorQORV(const char* message);

// Zero-filled records of rows x columns. Zero rows or columns make a valid
// empty record; a negative size or exhausted memory is reported through
// qrkerrorQORV as an allocation failure.
void CreateMatrix(MatrixStruct** matrix, int rows, int columns);
void FreeMatrix(MatrixStruct* matrix);
void Create_i_Matrix(i_MatrixStruct** matrix, int rows, int columns);
void Free_i_Matrix(i_MatrixStruct* matrix);
void Create_uc_Matrix(uc_MatrixStruct** matrix, int rows, int columns);
void Free_uc_Matrix(uc_MatrixStruct* matrix);

void Mat_Zeros(MatrixStruct* matrix);
void Mat_Zeros_i(i_MatrixStruct* matrix);
void Mat_Zeros_uc(uc_MatrixStruct* matrix);
void Mat_Abs(MatrixStruct* matrix);
void Mat_Fliplr(MatrixStruct* matrix);
void Mat_Flipud(MatrixStruct* matrix);
void Mat_uc_Fliplr(uc_MatrixStruct* matrix);
void Mat_uc_Flipud(uc_MatrixStruct* matrix);

// Mean and population standard deviation of all elements (NaN when empty).
void Mat_Mean(double* mean, MatrixStruct* matrix);
void Mat_Variance(double* deviation, MatrixStruct* matrix);
// Row-major flattening into height * width floats.
void Mat_Vector(MatrixStruct* matrix, float* out);
// out[r] = sum over c of (r, c) * in[c]; out holds height, in width entries.
void Mat_times_Vector(float* out, MatrixStruct* matrix, float* in);

// Element-wise A = B * C, B + C, B - C over records of one size; other sizes
// are reported through qrkerrorQORV.
void Mat_Product(MatrixStruct* A, MatrixStruct* B, MatrixStruct* C);
void Mat_Sum(MatrixStruct* A, MatrixStruct* B, MatrixStruct* C);
void Mat_Substract(MatrixStruct* A, MatrixStruct* B, MatrixStruct* C);
// Matrix product A = B C; A must be another record than B and C.
void Mat_A_equal_BxC(MatrixStruct* A, MatrixStruct* B, MatrixStruct* C);
void Mat_EqualCopy(MatrixStruct* destination, MatrixStruct* source);

// Copies the source block with inclusive corners (sr0, sc0) and (sr1, sc1) to
// the destination, its first element at (dr, dc). A destination start outside
// the destination, or a block reaching beyond the source, ends the process
// with "matrix dimension error!"; a source start outside the source, an empty
// block or a block that does not fit the destination copies nothing.
void Mat_Copy(MatrixStruct* destination, MatrixStruct* source, int dr, int dc, int sr0, int sc0,
              int sr1, int sc1);
void Mat_i_Copy(i_MatrixStruct* destination, i_MatrixStruct* source, int dr, int dc, int sr0,
                int sc0, int sr1, int sc1);
void Mat_uc_Copy(uc_MatrixStruct* destination, uc_MatrixStruct* source, int dr, int dc, int sr0,
                 int sc0, int sr1, int sc1);
// destination(r, c) = source((r + s) mod H, (c + s) mod W) for the source's
// H x W, in place when both are one record; 0 <= s <= min(H, W) and a
// destination of at least H x W, else "matrix dimension error!".
void Mat_Shift(MatrixStruct* destination, MatrixStruct* source, int s);

void Mat_Print(MatrixStruct* matrix);
void vector_Print(float* values, int n);

// Numeric routines on one-based arrays and on the matrix records. They live
// in their own namespace: log2 and sort share their names with the standard
// library, and the tools library has a global ran1 of its own.
namespace qorv {

// Arrays addressed by an index range: p[nl] ... p[nh] (m[r][c] for rows
// nrl ... nrh and columns ncl ... nch), zero-filled. An empty range (nh =
// nl - 1) is valid. Release with the matching free_* and the same indices.
// Ranges are meant to start near 0 or 1: indices below the first one are
// allocated too when the first one is positive.
double* dvectorQORV(int nl, int nh);
float* vectorQORV(int nl, int nh);
// One entry more than the range: p[nl - 1] ... p[nh].
int32_t* ivectorQORV(int64_t nl, int64_t nh);
float** matrixQORV(int nrl, int nrh, int ncl, int nch);
double** dmatrixQORV(int nrl, int nrh, int ncl, int nch);
void free_dvectorQORV(double* v, int nl, int nh);
void free_vectorQORV(float* v, int nl, int nh);
void free_ivectorQORV(int32_t* v, int64_t nl, int64_t nh);
void free_matrixQORV(float** m, int nrl, int nrh, int ncl, int nch);
void free_dmatrixQORV(double** m, int nrl, int nrh, int ncl, int nch);

// log10(x) / log10(2): callers rely on this value, which may differ from
// std::log2 in the last bit.
double log2(double x);
// out = the n values ascending, positions[i] = 0-based input position of
// out[i]; equal values keep their input order. Quadratic: for short arrays.
void sort(double* out, int* positions, const double* in, int n);
// The smallest value and the position of its first occurrence; for n <= 1
// the first value and position 0.
void minimun(double* minimum, int* position, const double* in, int n);

// In-place unscaled transform of nn complex points, data[1 ... 2 nn]
// interleaved (real, imaginary), exponent sign isign (+1 or -1). nn must be
// 0 or a power of two.
void four1(double* data, int nn, int isign);
// Transform of the one-based rows x columns pair (inReal, inImag) into
// (outReal, outImag); both sizes 0 or powers of two.
void four2(double** outReal, double** outImag, const double* const* inReal,
           const double* const* inImag, int rows, int columns, int isign);
// Forward (positive exponent, unscaled) and inverse (divided by H W)
// transforms of the input pair, H x W taken from inReal; the outputs must be
// at least H x W.
void Mat_FFT2(MatrixStruct* outReal, MatrixStruct* outImag, const MatrixStruct* inReal,
              const MatrixStruct* inImag);
void Mat_IFFT2(MatrixStruct* outReal, MatrixStruct* outImag, const MatrixStruct* inReal,
               const MatrixStruct* inImag);

// Uniform deviate in (0, 1). A seed <= 0 restarts the sequence; pass the same
// variable on afterwards. Process-wide state: not thread-safe.
float ran1(int64_t* seed);
// Normal deviate (mean 0, variance 1) drawn from ran1, in pairs: every second
// call returns the stored spare. Not thread-safe.
float gasdev(int64_t* seed);

// sqrt(a^2 + b^2) without overflow or underflow on the way.
float pythag(float a, float b);
// Singular value decomposition of the one-based m x n matrix a: a becomes U,
// w[1 ... n] the singular values (not negative, not sorted), v[1 ... n][1 ...
// n] becomes V (not transposed), so that the input is U diag(w) V^T.
void svdcmpQORV(float** a, int m, int n, float* w, float** v);
// Singular values of the square A in descending order into values[0 ... m-1],
// their left singular vectors as the columns of vectors (m x m). verbose = 1
// prints the decomposition report.
void Mat_Calculate_EigenVectors_EigenValues(const MatrixStruct* A, float* values,
                                            MatrixStruct* vectors, int verbose);
// out (n x m) = U V^T of A (n x m): A with every singular value set to 1.
void Mat_RemoveScalingsInMatrix(const MatrixStruct* A, MatrixStruct* out, int verbose);
// U (n x m), W (m x m, diagonal, singular values unsorted) and V (m x m, not
// transposed) of A (n x m); verbose = 1 prints the report, then U, V and W.
void Mat_UVdecomposition(const MatrixStruct* A, MatrixStruct* U, MatrixStruct* W,
                         MatrixStruct* V, int verbose);
// Square A: B = A^-1 by Gauss-Jordan elimination. Non-square A (H x W): B
// (W x H) = (A^T A)^-1 A^T, printing the intermediate matrices.
void Mat_Inverse(MatrixStruct* A, MatrixStruct* B);
// Gauss-Jordan elimination with full pivoting on one-based arrays: a (n x n)
// becomes its inverse, b (n x m) the solutions of a x = b.
void gaussj(float** a, int n, float** b, int m);

}  // namespace qorv

#endif
