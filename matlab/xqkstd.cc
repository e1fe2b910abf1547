/*
 * Builds arrays whose indices start at a chosen lower bound by shifting the returned pointers back
 * by that bound. Three templates do the work for vectors, matrices and cubes: they check the
 * ranges, obtain one block, and fill in the tables of row and plane pointers at its front. The
 * macros at the end stamp out the named functions for each element type. Since a returned pointer
 * is shifted, it must go back to the matching free function with the same first lower bound, not
 * straight to free().
 */
#include "xqkstd.h"

#include <climits>
#include <cstdlib>
#include <string>

void xqkError(const char* message) {
  throw XqkError(std::string("XQK Tools run-time error: ") + message);
}

namespace {

[[noreturn]] void failIn(const char* what, const char* name) {
  // The temporary string lives until xqkError has copied its text into the exception.
  xqkError((std::string(what) + " in " + name + "()").c_str());
}

// Element count of [lo … hi], refused when negative or beyond int indexing.
std::int64_t countOf(int lo, int hi, const char* name) {
  // Works in 64 bits because hi - lo can overflow an int. A range with hi = lo - 1 counts 0 and is
  // accepted; 0 to INT_MAX counts one too many and is refused.
  const std::int64_t n = std::int64_t{hi} - lo + 1;
  if (n < 0 || n > INT_MAX) failIn("invalid range", name);
  return n;
}

std::int64_t productOf(std::int64_t a, std::int64_t b, const char* name) {
  // Dividing tests the product before it is formed; b = 0 is let through first to avoid a division
  // by zero.
  if (b != 0 && a > INT_MAX / b) failIn("invalid range", name);
  return a * b;
}

void* obtain(std::size_t bytes, const char* what, const char* name) {
  // malloc(0) may return null without having failed, so an empty array asks for one byte and null
  // can only mean failure.
  void* block = std::malloc(bytes > 0 ? bytes : 1);
  if (block == nullptr) failIn(what, name);
  return block;
}

template <class T>
T* makeVector(int lo, int hi, const char* name) {
  const std::int64_t n = countOf(lo, hi, name);
  T* block = static_cast<T*>(obtain(n * sizeof(T), "allocation failure", name));
  // With lo = 1, v[1] lands on block[0].
  return block - lo;
}

template <class T>
T** makeMatrix(int rlo, int rhi, int clo, int chi, const char* name) {
  const std::int64_t rows = countOf(rlo, rhi, name);
  const std::int64_t cols = countOf(clo, chi, name);
  const std::int64_t n = productOf(rows, cols, name);
  T** rowRefs = static_cast<T**>(
      obtain(rows * sizeof(T*) + n * sizeof(T), "allocation failure 1", name));
  // The elements follow the row table directly, so T must not need stricter alignment than a
  // pointer.
  T* elements = reinterpret_cast<T*>(rowRefs + rows);
  // For rows 1 to 2 and columns 1 to 3, the second entry is elements + 3 - 1, so m[2][1] is
  // elements[3].
  for (std::int64_t r = 0; r < rows; ++r) rowRefs[r] = elements + r * cols - clo;
  return rowRefs - rlo;
}

template <class T>
T*** makeCube(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi, const char* name) {
  const std::int64_t planes = countOf(zlo, zhi, name);
  const std::int64_t rows = countOf(ylo, yhi, name);
  const std::int64_t cols = countOf(xlo, xhi, name);
  // Bounding planes times rows first keeps the next product within 64 bits too.
  const std::int64_t planeRows = productOf(planes, rows, name);
  const std::int64_t n = productOf(planeRows, cols, name);
  T*** planeRefs = static_cast<T***>(obtain(
      planes * sizeof(T**) + planeRows * sizeof(T*) + n * sizeof(T), "allocation failure 1",
      name));
  T** rowRefs = reinterpret_cast<T**>(planeRefs + planes);
  T* elements = reinterpret_cast<T*>(rowRefs + planeRows);
  // Each plane takes a run of row pointers: with 3 rows, the second plane starts at rowRefs[3].
  for (std::int64_t z = 0; z < planes; ++z) planeRefs[z] = rowRefs + z * rows - ylo;
  for (std::int64_t r = 0; r < planeRows; ++r) rowRefs[r] = elements + r * cols - xlo;
  return planeRefs - zlo;
}

template <class T>
void release(T* reference, int firstLo) {
  // Adding the lower bound undoes the shift and gives back the address malloc returned.
  if (reference != nullptr) std::free(reference + firstLo);
}

}  // namespace

// The code argument is pasted into the function names and also into the name shown in error
// messages. The signatures have to match those declared in the header.
#define XQK_DEFINE_VECTOR_MATRIX(code, T)                                         \
  T* xqk##code##vector(int lo, int hi) {                                          \
    return makeVector<T>(lo, hi, "xqk" #code "vector");                           \
  }                                                                               \
  void xqkFree##code##vector(T* v, int lo, int) { release(v, lo); }               \
  T** xqk##code##matrix(int rlo, int rhi, int clo, int chi) {                     \
    return makeMatrix<T>(rlo, rhi, clo, chi, "xqk" #code "matrix");               \
  }                                                                               \
  void xqkFree##code##matrix(T** m, int rlo, int, int, int) { release(m, rlo); }
// Kept apart from the vector and matrix macro because Ui has no cube.
#define XQK_DEFINE_CUBE(code, T)                                                  \
  T*** xqk##code##cube(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi) {    \
    return makeCube<T>(zlo, zhi, ylo, yhi, xlo, xhi, "xqk" #code "cube");         \
  }                                                                               \
  void xqkFree##code##cube(T*** c, int zlo, int, int, int, int, int) {            \
    release(c, zlo);                                                              \
  }

XQK_DEFINE_VECTOR_MATRIX(B, unsigned char)
XQK_DEFINE_VECTOR_MATRIX(S, short)
XQK_DEFINE_VECTOR_MATRIX(Us, unsigned short)
XQK_DEFINE_VECTOR_MATRIX(I, int)
XQK_DEFINE_VECTOR_MATRIX(Ui, std::uint64_t)
XQK_DEFINE_VECTOR_MATRIX(F, float)
XQK_DEFINE_VECTOR_MATRIX(D, double)
XQK_DEFINE_VECTOR_MATRIX(B2d, xqkB2d)
XQK_DEFINE_VECTOR_MATRIX(I2d, xqkI2d)
XQK_DEFINE_VECTOR_MATRIX(F2d, xqkF2d)
XQK_DEFINE_VECTOR_MATRIX(D2d, xqkD2d)
XQK_DEFINE_VECTOR_MATRIX(B3d, xqkB3d)
XQK_DEFINE_VECTOR_MATRIX(I3d, xqkI3d)
XQK_DEFINE_VECTOR_MATRIX(F3d, xqkF3d)
XQK_DEFINE_VECTOR_MATRIX(D3d, xqkD3d)

XQK_DEFINE_CUBE(B, unsigned char)
XQK_DEFINE_CUBE(S, short)
XQK_DEFINE_CUBE(Us, unsigned short)
XQK_DEFINE_CUBE(I, int)
XQK_DEFINE_CUBE(F, float)
XQK_DEFINE_CUBE(D, double)
XQK_DEFINE_CUBE(B2d, xqkB2d)
XQK_DEFINE_CUBE(I2d, xqkI2d)
XQK_DEFINE_CUBE(F2d, xqkF2d)
XQK_DEFINE_CUBE(D2d, xqkD2d)
XQK_DEFINE_CUBE(B3d, xqkB3d)
XQK_DEFINE_CUBE(I3d, xqkI3d)
XQK_DEFINE_CUBE(F3d, xqkF3d)
XQK_DEFINE_CUBE(D3d, xqkD3d)
