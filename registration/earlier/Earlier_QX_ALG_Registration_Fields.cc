// Field regularisation of the earlier engine: the shared outlier filter and
// multi-kernel smoothing with this engine's settings.
#include "Earlier_QX_ALG_Registration.h"
#include "FieldRegularisation.h"

namespace earlier {

int QX_ALG_Registration::DetectandSmoothExtraneousValueinDeformFld(Fvector3d*** field, float T,
                                                                   int X, int Y, int Z) const {
  return FilterFieldOutliers(field, T, X, Y, Z, true);
}

void QX_ALG_Registration::MultipleKernelSmoothing(Fvector3d*** in, Fvector3d*** out,
                                                  const float* sigmas, const float* weights,
                                                  int K, int X, int Y, int Z) const {
  SmoothFieldMultiKernel(in, out, sigmas, weights, K, X, Y, Z);
}

}  // namespace earlier
