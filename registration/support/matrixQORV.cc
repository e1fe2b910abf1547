/*
 * Carries out the dense matrix operations on records of double, int and byte elements. Private
 * templates hold the logic common to the three record types, and the public functions mostly
 * forward to them with a concrete type. The height and width stored at creation bound the loops
 * over a record, including the one that frees its rows, so they must keep matching the allocation.
 * Size mismatches end the process instead of returning an error, so callers have no status to
 * test.
 */
#include "matrixQORV.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

void qrkerrorQORV(const char* message) {
  std::fprintf(stderr, "Matrix routines run-time error...\n");
  std::fprintf(stderr, "%s\n", message);
  std::fprintf(stderr, "...now exiting to system...\n");
  std::exit(1);
}

namespace {

// Strips both pointer levels from the type of mat, so double** yields double and each template
// allocates elements of the right size.
template <typename Record>
using ElementOf = std::remove_pointer_t<std::remove_pointer_t<decltype(Record::mat)>>;

// Zero-filled and never null: an empty request still yields a block that
// free() releases, so empty records are ordinary records.
void* checked_calloc(std::size_t count, std::size_t size, const char* message) {
  // A zero count is raised to one because calloc may return null for an empty request, which the
  // next check would mistake for exhausted memory.
  void* block = std::calloc(count == 0 ? 1 : count, size);
  if (block == nullptr) qrkerrorQORV(message);
  return block;
}

template <typename Record>
void create(Record** out, int rows, int columns, const char* message) {
  using T = ElementOf<Record>;
  // Must come before the allocations: a negative int converted to size_t would turn into a huge
  // count.
  if (rows < 0 || columns < 0) qrkerrorQORV(message);
  auto* m = static_cast<Record*>(checked_calloc(1, sizeof(Record), message));
  m->mat = static_cast<T**>(checked_calloc(rows, sizeof(T*), message));
  for (int r = 0; r < rows; ++r)
    m->mat[r] = static_cast<T*>(checked_calloc(columns, sizeof(T), message));
  // The sizes are stored only once every row exists. A failed allocation ends the process, so no
  // partly built record needs undoing.
  m->height = rows;
  m->width = columns;
  *out = m;
}

template <typename Record>
void release(Record* m) {
  if (m == nullptr) return;
  // Rows are separate allocations and must go before the pointer array that leads to them.
  for (int r = 0; r < m->height; ++r) std::free(m->mat[r]);
  std::free(m->mat);
  std::free(m);
}

template <typename Record>
void zeros(Record* m) {
  for (int r = 0; r < m->height; ++r) std::fill(m->mat[r], m->mat[r] + m->width, 0);
}

template <typename Record>
void fliplr(Record* m) {
  for (int r = 0; r < m->height; ++r) std::reverse(m->mat[r], m->mat[r] + m->width);
}

// Swaps contents rather than row pointers, so pointers to rows a caller
// holds keep their row index.
template <typename Record>
void flipud(Record* m) {
  // The indices meet in the middle, so an odd height leaves its centre row alone: with 5 rows, 0
  // swaps with 4 and 1 with 3, while row 2 stays.
  for (int r = 0, q = m->height - 1; r < q; ++r, --q)
    std::swap_ranges(m->mat[r], m->mat[r] + m->width, m->mat[q]);
}

// Reports on standard output, unlike qrkerrorQORV, which writes to standard error.
[[noreturn]] void dimension_error(const char* text) {
  std::printf("%s", text);
  std::exit(1);
}

template <typename Record>
void block_copy(Record* dst, const Record* src, int dr, int dc, int sr0, int sc0, int sr1,
                int sc1) {
  if (dr < 0 || dr >= dst->height || dc < 0 || dc >= dst->width)
    dimension_error("matrix dimension error!\n");
  if (sr0 < 0 || sr0 >= src->height || sc0 < 0 || sc0 >= src->width) return;
  if (sr1 < sr0 || sc1 < sc0) return;
  // Differences between the inclusive corners, so one less than the number of rows or columns
  // copied. The 64-bit type keeps the subtraction and the sums below from overflowing for extreme
  // corners.
  const int64_t rows = int64_t{sr1} - sr0;
  const int64_t columns = int64_t{sc1} - sc0;
  // With 4 destination rows and dr = 2, source rows 0 to 1 give 2 + 1 = 3 and fit, while rows 0 to
  // 2 give 4 and copy nothing. This test precedes the source check, so a block that fails both
  // returns quietly instead of ending the process.
  if (dr + rows >= dst->height || dc + columns >= dst->width) return;
  // The block fits the destination; it must also lie inside the source.
  if (sr1 >= src->height || sc1 >= src->width) dimension_error("matrix dimension error!\n");
  for (int i = 0; i <= rows; ++i)
    for (int j = 0; j <= columns; ++j) dst->mat[dr + i][dc + j] = src->mat[sr0 + i][sc0 + j];
}

// A may be the same record as B or C, since each element is written only after the operands at its
// own position have been read.
template <typename Operation>
void elementwise(MatrixStruct* A, const MatrixStruct* B, const MatrixStruct* C, Operation op) {
  if (A->height != B->height || A->height != C->height || A->width != B->width ||
      A->width != C->width)
    qrkerrorQORV("Mat_Substract fail!");
  for (int r = 0; r < A->height; ++r)
    for (int c = 0; c < A->width; ++c) A->mat[r][c] = op(B->mat[r][c], C->mat[r][c]);
}

double element_count(const MatrixStruct* m) {
  // Widened before multiplying: 50000 x 50000 is 2.5 billion elements, beyond a 32-bit int.
  return static_cast<double>(int64_t{m->height} * m->width);
}

double sum_of_elements(const MatrixStruct* m) {
  double sum = 0.0;
  for (int r = 0; r < m->height; ++r)
    for (int c = 0; c < m->width; ++c) sum += m->mat[r][c];
  return sum;
}

}  // namespace

void CreateMatrix(MatrixStruct** matrix, int rows, int columns) {
  create(matrix, rows, columns, "allocation failure in CreateMatrix()");
}
void FreeMatrix(MatrixStruct* matrix) { release(matrix); }
void Create_i_Matrix(i_MatrixStruct** matrix, int rows, int columns) {
  create(matrix, rows, columns, "allocation failure in Create_i_Matrix()");
}
void Free_i_Matrix(i_MatrixStruct* matrix) { release(matrix); }
void Create_uc_Matrix(uc_MatrixStruct** matrix, int rows, int columns) {
  create(matrix, rows, columns, "allocation failure in Create_uc_Matrix()");
}
void Free_uc_Matrix(uc_MatrixStruct* matrix) { release(matrix); }

void Mat_Zeros(MatrixStruct* matrix) { zeros(matrix); }
void Mat_Zeros_i(i_MatrixStruct* matrix) { zeros(matrix); }
void Mat_Zeros_uc(uc_MatrixStruct* matrix) { zeros(matrix); }

void Mat_Abs(MatrixStruct* matrix) {
  for (int r = 0; r < matrix->height; ++r)
    for (int c = 0; c < matrix->width; ++c) matrix->mat[r][c] = std::fabs(matrix->mat[r][c]);
}

void Mat_Fliplr(MatrixStruct* matrix) { fliplr(matrix); }
void Mat_Flipud(MatrixStruct* matrix) { flipud(matrix); }
void Mat_uc_Fliplr(uc_MatrixStruct* matrix) { fliplr(matrix); }
void Mat_uc_Flipud(uc_MatrixStruct* matrix) { flipud(matrix); }

void Mat_Mean(double* mean, MatrixStruct* matrix) {
  *mean = sum_of_elements(matrix) / element_count(matrix);
}

// Takes two passes, first the mean and then the squared distances from it. Elements 1 and 3 have
// mean 2 and squares summing to 2; divided by 2 elements, the root is 1.
void Mat_Variance(double* deviation, MatrixStruct* matrix) {
  const double mean = sum_of_elements(matrix) / element_count(matrix);
  double squares = 0.0;
  for (int r = 0; r < matrix->height; ++r)
    for (int c = 0; c < matrix->width; ++c) {
      const double d = matrix->mat[r][c] - mean;
      squares += d * d;
    }
  *deviation = std::sqrt(squares / element_count(matrix));
}

// Element (1, 2) of a matrix of width 3 lands at 1 * 3 + 2 = 5.
void Mat_Vector(MatrixStruct* matrix, float* out) {
  for (int r = 0; r < matrix->height; ++r)
    for (int c = 0; c < matrix->width; ++c)
      out[static_cast<std::size_t>(r) * matrix->width + c] = static_cast<float>(matrix->mat[r][c]);
}

// The vectors must not overlap: out[r] is stored before later rows read in. Sums are kept in
// double and narrowed to float only once per row.
void Mat_times_Vector(float* out, MatrixStruct* matrix, float* in) {
  for (int r = 0; r < matrix->height; ++r) {
    double sum = 0.0;
    for (int c = 0; c < matrix->width; ++c) sum += matrix->mat[r][c] * in[c];
    out[r] = static_cast<float>(sum);
  }
}

void Mat_Product(MatrixStruct* A, MatrixStruct* B, MatrixStruct* C) {
  elementwise(A, B, C, [](double b, double c) { return b * c; });
}
void Mat_Sum(MatrixStruct* A, MatrixStruct* B, MatrixStruct* C) {
  elementwise(A, B, C, [](double b, double c) { return b + c; });
}
void Mat_Substract(MatrixStruct* A, MatrixStruct* B, MatrixStruct* C) {
  elementwise(A, B, C, [](double b, double c) { return b - c; });
}

void Mat_A_equal_BxC(MatrixStruct* A, MatrixStruct* B, MatrixStruct* C) {
  // The inner sizes must agree and A must already have the result's shape: 2 x 3 times 3 x 4 needs
  // a 2 x 4 A.
  if (B->width != C->height || A->height != B->height || A->width != C->width)
    dimension_error("Matrix operation error!\n");
  for (int r = 0; r < A->height; ++r)
    for (int c = 0; c < A->width; ++c) {
      double sum = 0.0;
      for (int k = 0; k < B->width; ++k) sum += B->mat[r][k] * C->mat[k][c];
      A->mat[r][c] = sum;
    }
}

void Mat_EqualCopy(MatrixStruct* destination, MatrixStruct* source) {
  if (destination->height != source->height || destination->width != source->width)
    dimension_error("Matrix copy: matrix dimension error!\n");
  for (int r = 0; r < source->height; ++r)
    std::copy(source->mat[r], source->mat[r] + source->width, destination->mat[r]);
}

void Mat_Copy(MatrixStruct* destination, MatrixStruct* source, int dr, int dc, int sr0, int sc0,
              int sr1, int sc1) {
  block_copy(destination, source, dr, dc, sr0, sc0, sr1, sc1);
}
void Mat_i_Copy(i_MatrixStruct* destination, i_MatrixStruct* source, int dr, int dc, int sr0,
                int sc0, int sr1, int sc1) {
  block_copy(destination, source, dr, dc, sr0, sc0, sr1, sc1);
}
void Mat_uc_Copy(uc_MatrixStruct* destination, uc_MatrixStruct* source, int dr, int dc, int sr0,
                 int sc0, int sr1, int sc1) {
  block_copy(destination, source, dr, dc, sr0, sc0, sr1, sc1);
}

void Mat_Shift(MatrixStruct* destination, MatrixStruct* source, int s) {
  const int H = source->height;
  const int W = source->width;
  // The lower bound on s matters because % keeps the sign of a negative operand, so s = -1 would
  // index row -1. A larger destination is accepted, and its elements outside H x W keep their
  // values.
  if (s < 0 || s > std::min(H, W) || destination->height < H || destination->width < W)
    dimension_error("matrix dimension error!\n");
  if (destination == source) {
    // Shifting in place would read elements already overwritten.
    MatrixStruct* copy = nullptr;
    CreateMatrix(&copy, H, W);
    Mat_EqualCopy(copy, source);
    // The copy is a different record from the destination, so this call takes the direct path
    // below and the recursion stops after one level.
    Mat_Shift(destination, copy, s);
    FreeMatrix(copy);
    return;
  }
  // Rows and columns wrap around together: with H = W = 3 and s = 1, element (0, 0) comes from (1,
  // 1) and element (2, 2) from (0, 0).
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) destination->mat[r][c] = source->mat[(r + s) % H][(c + s) % W];
}

void Mat_Print(MatrixStruct* matrix) {
  std::printf("\n");
  for (int r = 0; r < matrix->height; ++r) {
    for (int c = 0; c < matrix->width; ++c) std::printf("%12.3f", matrix->mat[r][c]);
    std::printf("\n");
  }
}

// Unlike Mat_Print, leaves the line open after the last value, so later output continues on it.
void vector_Print(float* values, int n) {
  std::printf("\n");
  for (int i = 0; i < n; ++i) std::printf("%12.3f ", static_cast<double>(values[i]));
}
