// O = riciandenoise(V, v, f, rician): blockwise non-local-means denoising of
// the 3-D double volume V with search radius v and patch radius f, with Rician
// bias correction when rician (truncated) is 1 or more.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <new>
#include <stdexcept>

// The host's interface, mexFunction included, keeps default visibility; all
// else in the module is hidden.
#pragma GCC visibility push(default)
#include "mex.h"
#pragma GCC visibility pop
#include "riciandenoise.h"

namespace {

// Extents beyond this would overflow the reflection arithmetic.
constexpr mwSize kLargestExtent = INT_MAX / 4;
// Larger blocks would not fit int offsets ((2f + 1)³ ≤ INT_MAX).
constexpr double kLargestPatchRadius = 645;

bool isRealScalar(const mxArray* a) {
  return mxIsNumeric(a) && !mxIsComplex(a) && !mxIsSparse(a) && mxGetNumberOfElements(a) == 1;
}

struct Request {
  int nx, ny, nz, v, f;
  bool rician;
};

// Checks the inputs; returns null or the error text.
const char* readInputs(int nrhs, const mxArray* prhs[], Request& r) {
  static thread_local char message[256];
  if (nrhs < 4)
    return "Not enough input arguments (V, v, f and rician are needed).";
  if (!mxIsDouble(prhs[0]) || mxIsComplex(prhs[0]) || mxIsSparse(prhs[0]))
    return "Input 1 (volume) must be a real double array.";
  if (mxGetNumberOfDimensions(prhs[0]) != 3) return "Input 1 (volume) must be 3-dimensional.";
  const mwSize* dims = mxGetDimensions(prhs[0]);
  for (int d = 0; d < 3; ++d)
    if (dims[d] > kLargestExtent) return "Input 1 (volume) is too large.";
  // A NaN or an infinity poisons the local means and variances around it
  // and the patch distances of every block that reaches it.
  const double* volume = mxGetPr(prhs[0]);
  const std::size_t count = mxGetNumberOfElements(prhs[0]);
  if (!std::all_of(volume, volume + count, [](double x) { return std::isfinite(x); }))
    return "Input 1 (volume) holds non-finite values (NaN or Inf).";
  if (!isRealScalar(prhs[1])) return "Input 2 (search radius) must be a real numeric scalar.";
  if (!isRealScalar(prhs[2])) return "Input 3 (patch radius) must be a real numeric scalar.";
  if (!isRealScalar(prhs[3])) return "Input 4 (Rician flag) must be a real numeric scalar.";
  const double v = std::trunc(mxGetScalar(prhs[1]));
  const double f = std::trunc(mxGetScalar(prhs[2]));
  if (std::isnan(v)) return "Input 2 (search radius) must not be NaN.";
  if (std::isnan(f)) return "Input 3 (patch radius) must not be NaN.";
  if (f > kLargestPatchRadius) return "Input 3 (patch radius) must be at most 645.";
  r.nx = static_cast<int>(dims[0]);
  r.ny = static_cast<int>(dims[1]);
  r.nz = static_cast<int>(dims[2]);
  // Search radii beyond the volume change nothing, and every negative radius
  // acts alike (no candidates, blocks without voxels).
  const int widest = std::max({r.nx, r.ny, r.nz});
  r.v = v < 0 ? -1 : static_cast<int>(std::min(v, static_cast<double>(widest)));
  r.f = f < 0 ? -1 : static_cast<int>(f);
  // From radius widest - 1 on, every block holds every voxel of the volume,
  // so a larger patch only lengthens the mirrored windows of the patch
  // distances. Without candidates (v < 1) no distance is taken and the result
  // is that of widest - 1; otherwise it would differ, at a cost of (2f + 1)³
  // per block for nothing the volume holds.
  const int fullBlock = widest - 1;
  if (r.f > fullBlock) {
    if (r.v >= 1) {
      std::snprintf(message, sizeof message,
                    "Input 3 (patch radius) must be below %d, the largest extent of input 1, when "
                    "input 2 (search radius) is 1 or more.",
                    widest);
      return message;
    }
    r.f = fullBlock;
  }
  r.rician = mxGetScalar(prhs[3]) >= 1.0;  // the truncated flag is at least 1
  return nullptr;
}

}  // namespace

void mexFunction(int, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  Request r{};
  if (const char* error = readInputs(nrhs, prhs, r)) mexErrMsgTxt(error);

  mxArray* O = mxCreateNumericArray(mxGetNumberOfDimensions(prhs[0]), mxGetDimensions(prhs[0]),
                                    mxDOUBLE_CLASS, mxREAL);
  static thread_local char message[256];
  const char* error = nullptr;
  try {
    RicianDenoise(mxGetPr(prhs[0]), mxGetPr(O), r.nx, r.ny, r.nz, r.v, r.f, r.rician);
  } catch (const std::bad_alloc&) {
    error = "Out of memory.";
  } catch (const std::exception& e) {
    std::snprintf(message, sizeof message, "%s", e.what());
    error = message;
  }
  if (error != nullptr) {
    mxDestroyArray(O);
    mexErrMsgTxt(error);
  }
  plhs[0] = O;
}
