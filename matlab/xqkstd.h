// Offset-indexed vectors, matrices and cubes: every array, with the references
// that index it, lives in one heap block, and its indices run over any integer
// range (v[lo] … v[hi], m[r][c], c[z][y][x] with x fastest in memory).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// The error every xqk and xh function raises instead of ending the host
// process; its text starts with "XQK Tools run-time error:".
class XqkError : public std::runtime_error {
 public:
  explicit XqkError(const std::string& message) : std::runtime_error(message) {}
};

// Raises XqkError with "XQK Tools run-time error: " followed by message.
[[noreturn]] void xqkError(const char* message);

// Two- and three-component point kinds.
struct xqkB2d { unsigned char x, y; };
struct xqkI2d { int x, y; };
struct xqkF2d { float x, y; };
struct xqkD2d { double x, y; };
struct xqkB3d { unsigned char x, y, z; };
struct xqkI3d { int x, y, z; };
struct xqkF3d { float x, y, z; };
struct xqkD3d { double x, y, z; };

// Contents are not initialised. A range with a negative count, or an array of
// more than INT_MAX elements, raises "invalid range in xqk<Kind><shape>()";
// a block that cannot be obtained raises "allocation failure in …" (vectors)
// or "allocation failure 1 in …" (matrices and cubes). A release takes the
// bounds the array was made with; only the first lower bound is used.
#define XQK_DECLARE_VECTOR_MATRIX(code, T)                                        \
  T* xqk##code##vector(int lo, int hi);                                           \
  void xqkFree##code##vector(T* v, int lo, int hi);                               \
  T** xqk##code##matrix(int rlo, int rhi, int clo, int chi);                      \
  void xqkFree##code##matrix(T** m, int rlo, int rhi, int clo, int chi);
#define XQK_DECLARE_CUBE(code, T)                                                 \
  T*** xqk##code##cube(int zlo, int zhi, int ylo, int yhi, int xlo, int xhi);     \
  void xqkFree##code##cube(T*** c, int zlo, int zhi, int ylo, int yhi, int xlo,   \
                           int xhi);

XQK_DECLARE_VECTOR_MATRIX(B, unsigned char)
XQK_DECLARE_VECTOR_MATRIX(S, short)
XQK_DECLARE_VECTOR_MATRIX(Us, unsigned short)
XQK_DECLARE_VECTOR_MATRIX(I, int)
XQK_DECLARE_VECTOR_MATRIX(Ui, std::uint64_t)
XQK_DECLARE_VECTOR_MATRIX(F, float)
XQK_DECLARE_VECTOR_MATRIX(D, double)
XQK_DECLARE_VECTOR_MATRIX(B2d, xqkB2d)
XQK_DECLARE_VECTOR_MATRIX(I2d, xqkI2d)
XQK_DECLARE_VECTOR_MATRIX(F2d, xqkF2d)
XQK_DECLARE_VECTOR_MATRIX(D2d, xqkD2d)
XQK_DECLARE_VECTOR_MATRIX(B3d, xqkB3d)
XQK_DECLARE_VECTOR_MATRIX(I3d, xqkI3d)
XQK_DECLARE_VECTOR_MATRIX(F3d, xqkF3d)
XQK_DECLARE_VECTOR_MATRIX(D3d, xqkD3d)

XQK_DECLARE_CUBE(B, unsigned char)
XQK_DECLARE_CUBE(S, short)
XQK_DECLARE_CUBE(Us, unsigned short)
XQK_DECLARE_CUBE(I, int)
XQK_DECLARE_CUBE(F, float)
XQK_DECLARE_CUBE(D, double)
XQK_DECLARE_CUBE(B2d, xqkB2d)
XQK_DECLARE_CUBE(I2d, xqkI2d)
XQK_DECLARE_CUBE(F2d, xqkF2d)
XQK_DECLARE_CUBE(D2d, xqkD2d)
XQK_DECLARE_CUBE(B3d, xqkB3d)
XQK_DECLARE_CUBE(I3d, xqkI3d)
XQK_DECLARE_CUBE(F3d, xqkF3d)
XQK_DECLARE_CUBE(D3d, xqkD3d)

#undef XQK_DECLARE_VECTOR_MATRIX
#undef XQK_DECLARE_CUBE
