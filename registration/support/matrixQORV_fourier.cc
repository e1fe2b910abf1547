// Radix-2 Fourier transforms on one-based interleaved arrays and on the
// matrix records. Written out rather than taken from an FFT library so that
// results follow this exact operation order.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "matrixQORV.h"

namespace qorv {
namespace {

// 0 is allowed: it transforms nothing.
bool power_of_two_or_zero(int n) { return n >= 0 && (n & (n - 1)) == 0; }

// Checked before anything is allocated: another size would index outside
// the arrays.
void check_sizes(int rows, int columns) {
  // The sides are tested separately, so 4x8 passes while 6x8 reaches the error call. That call
  // must not return, or callers would carry on with the bad size.
  if (power_of_two_or_zero(rows) && power_of_two_or_zero(columns)) return;
  char message[96];
  std::snprintf(message, sizeof message, "four2: size %dx%d is not a power of two", rows, columns);
  qrkerrorQORV(message);
}

enum class Scaling { kNone, kByCount };

// Copies the zero-based records into one-based arrays, runs four2 and copies back. The size comes
// from inReal alone, so the other three records need at least as many rows and columns. Inputs are
// read in full before any output is written, so an output may be one of the inputs.
void transform_records(MatrixStruct* outReal, MatrixStruct* outImag, const MatrixStruct* inReal,
                       const MatrixStruct* inImag, int isign, Scaling scaling) {
  const int H = inReal->height;
  const int W = inReal->width;
  check_sizes(H, W);
  double** re = dmatrixQORV(1, H, 1, W);
  double** im = dmatrixQORV(1, H, 1, W);
  double** reOut = dmatrixQORV(1, H, 1, W);
  double** imOut = dmatrixQORV(1, H, 1, W);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      re[r + 1][c + 1] = inReal->mat[r][c];
      im[r + 1][c + 1] = inImag->mat[r][c];
    }
  four2(reOut, imOut, re, im, H, W, isign);
  // H is widened first so that the product cannot overflow int.
  const double count = static_cast<double>(int64_t{H} * W);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      outReal->mat[r][c] = reOut[r + 1][c + 1];
      outImag->mat[r][c] = imOut[r + 1][c + 1];
      if (scaling == Scaling::kByCount) {
        outReal->mat[r][c] /= count;
        outImag->mat[r][c] /= count;
      }
    }
  free_dmatrixQORV(imOut, 1, H, 1, W);
  free_dmatrixQORV(reOut, 1, H, 1, W);
  free_dmatrixQORV(im, 1, H, 1, W);
  free_dmatrixQORV(re, 1, H, 1, W);
}

}  // namespace

// Works in place on data[1] ... data[2*nn], real parts at odd indices. Nothing is scaled: a run
// with isign +1 followed by one with -1 gives nn times the input.
void four1(double* data, int nn, int isign) {
  if (!power_of_two_or_zero(nn)) {
    char message[64];
    std::snprintf(message, sizeof message, "four1: size %d is not a power of two", nn);
    qrkerrorQORV(message);
  }
  const int64_t n = int64_t{nn} * 2;
  // Bit reversal, moving (real, imaginary) pairs together.
  for (int64_t i = 1, j = 1; i < n; i += 2) {
    // Swapping only when j is ahead of i moves each pair once. For nn = 4, j takes 1, 5, 3, 7 as i
    // takes 1, 3, 5, 7, so only the pairs at 3 and 5 change places.
    if (j > i) {
      std::swap(data[j], data[i]);
      std::swap(data[j + 1], data[i + 1]);
    }
    // Adds one to the bit-reversed counter: set bits are cleared from the top down until a clear
    // one is found, which is then set.
    int64_t m = nn;
    while (m >= 2 && j > m) {
      j -= m;
      m >>= 1;
    }
    j += m;
  }
  // Danielson-Lanczos butterflies; the twiddle factor advances by the
  // trigonometric recurrence, two sines per block length.
  for (int64_t mmax = 2; n > mmax; mmax *= 2) {
    const int64_t istep = mmax * 2;
    const double theta = 6.28318530717959 / static_cast<double>(isign * mmax);
    const double half = std::sin(0.5 * theta);
    // This is cos(theta) - 1 in a form that keeps its digits for small theta. With mmax = 4 and
    // isign = 1, wpr is -1 and wpi is 1, so the factor steps from 1 to i.
    const double wpr = -2.0 * half * half;
    const double wpi = std::sin(theta);
    double wr = 1.0;
    double wi = 0.0;
    for (int64_t m = 1; m < mmax; m += 2) {
      for (int64_t i = m; i <= n; i += istep) {
        const int64_t j = i + mmax;
        const double tempr = wr * data[j] - wi * data[j + 1];
        const double tempi = wr * data[j + 1] + wi * data[j];
        data[j] = data[i] - tempr;
        data[j + 1] = data[i + 1] - tempi;
        data[i] += tempr;
        data[i + 1] += tempi;
      }
      // The update of wi needs wr from before this step.
      const double wr_old = wr;
      wr = wr * wpr - wi * wpi + wr;
      wi = wi * wpr + wr_old * wpi + wi;
    }
  }
}

// Transforms every row into work, then every column of work into the outputs. The inputs are no
// longer read once output begins, so the two may share arrays. With a zero side the outputs stay
// untouched.
void four2(double** outReal, double** outImag, const double* const* inReal,
           const double* const* inImag, int rows, int columns, int isign) {
  check_sizes(rows, columns);
  if (rows == 0 || columns == 0) return;
  double* rowLine = dvectorQORV(1, 2 * columns);
  double* columnLine = dvectorQORV(1, 2 * rows);
  // Row r of the complex intermediate takes two real rows, 2r-1 for the real and 2r for the
  // imaginary parts.
  double** work = dmatrixQORV(1, 2 * rows, 1, columns);
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= columns; ++c) {
      rowLine[2 * c - 1] = inReal[r][c];
      rowLine[2 * c] = inImag[r][c];
    }
    four1(rowLine, columns, isign);
    for (int c = 1; c <= columns; ++c) {
      work[2 * r - 1][c] = rowLine[2 * c - 1];
      work[2 * r][c] = rowLine[2 * c];
    }
  }
  for (int c = 1; c <= columns; ++c) {
    for (int r = 1; r <= rows; ++r) {
      columnLine[2 * r - 1] = work[2 * r - 1][c];
      columnLine[2 * r] = work[2 * r][c];
    }
    four1(columnLine, rows, isign);
    for (int r = 1; r <= rows; ++r) {
      outReal[r][c] = columnLine[2 * r - 1];
      outImag[r][c] = columnLine[2 * r];
    }
  }
  free_dmatrixQORV(work, 1, 2 * rows, 1, columns);
  free_dvectorQORV(columnLine, 1, 2 * rows);
  free_dvectorQORV(rowLine, 1, 2 * columns);
}

void Mat_FFT2(MatrixStruct* outReal, MatrixStruct* outImag, const MatrixStruct* inReal,
              const MatrixStruct* inImag) {
  transform_records(outReal, outImag, inReal, inImag, +1, Scaling::kNone);
}

void Mat_IFFT2(MatrixStruct* outReal, MatrixStruct* outImag, const MatrixStruct* inReal,
               const MatrixStruct* inImag) {
  // Dividing by height times width undoes the gain of the two unscaled passes: a 2x2 record of
  // ones becomes 4 at [0][0], comes back as fours, and is divided by 4.
  transform_records(outReal, outImag, inReal, inImag, -1, Scaling::kByCount);
}

}  // namespace qorv
