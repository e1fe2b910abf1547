// The engine's field tools: each member hands its explicit arguments to the
// shared core, which the earlier engine calls with its own settings.
#include "FieldRegularisation.h"
#include "InverseField.h"
#include "QX_ALG_Registration.h"

// Forwards field smoothing, outlier filtering, label overlap, field inversion and interpolation to
// free functions. None of these members reads or changes a field of the engine object, so kernels,
// thresholds and sizes must come in as arguments. The level loop uses two of them: it smooths its
// velocity field in place, and it scores the warped labels.
void QX_ALG_Registration::MultipleKernelSmoothing(Fvector3d*** in, Fvector3d*** out,
                                                  float* sigmas, float* weights, int kernels,
                                                  int X, int Y, int Z) const {
  SmoothFieldMultiKernel(in, out, sigmas, weights, kernels, X, Y, Z);
}

// The filter's return value is passed through unchanged, and its last argument is fixed to false,
// so callers of this member cannot choose it.
int QX_ALG_Registration::DetectandSmoothExtraneousValueinDeformFld(Fvector3d*** u, float T,
                                                                   int X, int Y, int Z) const {
  return FilterFieldOutliers(u, T, X, Y, Z, false);
}

float QX_ALG_Registration::CompuateAveragedDiceRatio(unsigned char*** A, unsigned char*** B,
                                                     int X, int Y, int Z) const {
  return AveragedDiceRatio(A, B, X, Y, Z);
}

void QX_ALG_Registration::EstimateInverseDeformationField(Fvector3d*** F, Fvector3d*** I, int S,
                                                          unsigned char*** /*unused*/, int X,
                                                          int Y, int Z) const {
  InvertFieldBySplatting(F, I, S, X, Y, Z);
}

// The position is given in floats, so it may lie between voxels; D and W go to the same call and
// must both have the size X, Y, Z.
void QX_ALG_Registration::IterativelyEstimateInverseDeformationField(Fvector3d u, float x,
                                                                     float y, float z,
                                                                     Fvector3d*** D, float*** W,
                                                                     int X, int Y, int Z) const {
  SplatDisplacement(u, x, y, z, D, W, X, Y, Z);
}

void QX_ALG_Registration::InterpolatedDisplacement(Fvector3d* out, float x, float y, float z,
                                                   Fvector3d*** F, int X, int Y, int Z) const {
  InterpolateDisplacement(out, x, y, z, F, X, Y, Z);
}
