// The earlier engine's field-algebra object: the engines' one (composition,
// warping, Jacobians, the Baker-Campbell-Hausdorff update) with the earlier
// exponential: up to 24 squarings, N = min(24, (int)(0.5 log2 max(m, 2) + 4))
// for the largest squared velocity m, printing "Max flow = %f  NumIter = %d
// / (%f)\n" (and "Compute the inverse deformation field\n" first when
// backward).
#ifndef VQX_REGISTRATION_EARLIER_EARLIER_ALG_DIFFEOMORPHISM_H
#define VQX_REGISTRATION_EARLIER_EARLIER_ALG_DIFFEOMORPHISM_H

#include "Alg_Diffeomorphism.h"

namespace earlier {

class Alg_Diffeomorphism : public ::Alg_Diffeomorphism {
 public:
  // Jacobian threshold 0.
  Alg_Diffeomorphism() : Alg_Diffeomorphism(0.0f) {}
  // A voxel whose Jacobian falls below the threshold keeps the displacement
  // it had before that squaring.
  explicit Alg_Diffeomorphism(float threshold)
      : ::Alg_Diffeomorphism(threshold, kEarlierEngineExponential) {}
};

}  // namespace earlier

#endif
