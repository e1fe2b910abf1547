// Dense matrix records (double, int and byte twins) with their basic
// operations and the unit's run-time error report, plus the per-voxel
// attribute records of the registration engine and their allocators.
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

#endif
