// bandredist(phi, out, band): re-distances the 3-D level-set function phi
// within the narrow band and writes the signed distances into out in place.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <new>

#include "fmarching3d.h"
// The host's interface, mexFunction included, keeps default visibility; all
// else in the module is hidden.
#pragma GCC visibility push(default)
#include "mex.h"
#pragma GCC visibility pop
#include "xqkstd.h"

namespace {

bool isRealDouble(const mxArray* a) {
  return mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a);
}

bool isRealScalar(const mxArray* a) {
  return mxIsNumeric(a) && !mxIsComplex(a) && !mxIsSparse(a) && mxGetNumberOfElements(a) == 1;
}

// The marching runs in single precision: a NaN, an infinity or a value
// beyond the float range in phi spreads wrong distances (and NaN) through
// the band.
bool allSingleFinite(const double* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!(std::fabs(data[i]) <= FLT_MAX)) return false;
  return true;
}

// A float cube [plane][row][column] made by the offset-indexed allocators.
class FloatCube {
 public:
  FloatCube(int nplanes, int nrows, int ncols)
      : nplanes_(nplanes), nrows_(nrows), ncols_(ncols),
        c_(xqkFcube(0, nplanes - 1, 0, nrows - 1, 0, ncols - 1)) {}
  ~FloatCube() { xqkFreeFcube(c_, 0, nplanes_ - 1, 0, nrows_ - 1, 0, ncols_ - 1); }
  FloatCube(const FloatCube&) = delete;
  FloatCube& operator=(const FloatCube&) = delete;
  float*** get() const { return c_; }

 private:
  int nplanes_, nrows_, ncols_;
  float*** c_;
};

// Runs the call; returns null on success or the error text (static storage).
const char* redistance(int nrhs, const mxArray* prhs[]) {
  if (nrhs < 3) return "Not enough input arguments!";
  if (!isRealDouble(prhs[0])) return "Input 1 (phi) must be a real double array.";
  if (mxGetNumberOfDimensions(prhs[0]) != 3) return "Input data must be 3-dimensional.";
  if (!isRealDouble(prhs[1])) return "Input 2 (result) must be a real double array.";
  const mwSize* dims = mxGetDimensions(prhs[0]);
  const mwSize* outDims = mxGetDimensions(prhs[1]);
  if (mxGetNumberOfDimensions(prhs[1]) != 3 || outDims[0] != dims[0] || outDims[1] != dims[1] ||
      outDims[2] != dims[2])
    return "Input 2 (result) must have the size of input 1.";
  if (!isRealScalar(prhs[2])) return "Input 3 (band width) must be a real numeric scalar.";
  for (int d = 0; d < 3; ++d)
    if (dims[d] > static_cast<mwSize>(INT_MAX)) return "Input 1 (phi) is too large.";

  const double* phiData = mxGetPr(prhs[0]);
  if (!allSingleFinite(phiData, mxGetNumberOfElements(prhs[0])))
    return "Input 1 (phi) holds non-finite values (NaN, Inf, or beyond the single-precision range).";
  const double bandValue = mxGetScalar(prhs[2]);
  if (std::isnan(bandValue)) return "Input 3 (band width) must not be NaN.";

  const int nrows = static_cast<int>(dims[0]);
  const int ncols = static_cast<int>(dims[1]);
  const int nplanes = static_cast<int>(dims[2]);
  // A band beyond the float range is an unbounded one.
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  const float band = bandValue > FLT_MAX    ? kInfinity
                     : bandValue < -FLT_MAX ? -kInfinity
                                            : static_cast<float>(bandValue);
  double* outData = mxGetPr(prhs[1]);

  static thread_local char message[256];
  try {
    FloatCube phi(nplanes, nrows, ncols);
    FloatCube out(nplanes, nrows, ncols);
    std::size_t x = 0;
    for (int k = 0; k < nplanes; ++k)
      for (int j = 0; j < ncols; ++j)
        for (int i = 0; i < nrows; ++i) phi.get()[k][i][j] = static_cast<float>(phiData[x++]);
    fmarching3d(phi.get(), out.get(), ncols, nrows, nplanes, band);
    x = 0;
    for (int k = 0; k < nplanes; ++k)
      for (int j = 0; j < ncols; ++j)
        for (int i = 0; i < nrows; ++i) outData[x++] = out.get()[k][i][j];
  } catch (const XqkError& e) {
    std::snprintf(message, sizeof message, "%s", e.what());
    return message;
  } catch (const std::bad_alloc&) {
    return "Out of memory.";
  }
  return nullptr;
}

}  // namespace

void mexFunction(int, mxArray*[], int nrhs, const mxArray* prhs[]) {
  // Every resource of the call is released before the error unwinds.
  if (const char* error = redistance(nrhs, prhs)) mexErrMsgTxt(error);
}
