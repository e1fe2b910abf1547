// The earlier engine's field-algebra object: stationary velocity fields are
// turned into displacement fields by scaling and squaring with up to 24
// squarings, N = min(24, (int)(0.5 log2 max(m, 2) + 4)) for the largest
// squared velocity m, printing "Max flow = %f  NumIter = %d  / (%f)\n".
// Composition, warping, Jacobians and the Baker-Campbell-Hausdorff update are
// the shared field algebra's.
#ifndef VQX_REGISTRATION_EARLIER_EARLIER_ALG_DIFFEOMORPHISM_H
#define VQX_REGISTRATION_EARLIER_EARLIER_ALG_DIFFEOMORPHISM_H

#include "mvcd.h"

namespace earlier {

class Alg_Diffeomorphism {
 public:
  // Jacobian threshold 0.
  Alg_Diffeomorphism() = default;
  explicit Alg_Diffeomorphism(float threshold) : JacobianThreshold(threshold) {}
  ~Alg_Diffeomorphism() = default;

  // out = exp(v), or exp(-v) when backward (printing "Compute the inverse
  // deformation field\n" first); a voxel whose Jacobian falls below the
  // threshold keeps the displacement it had before that squaring.
  void ExponentialDeformationFilter_V2(Fvector3d*** v, Fvector3d*** out, int rows, int columns,
                                       int planes, bool backward) const;
  // The same as ExponentialDeformationFilter_V2.
  void DoMethod(Fvector3d*** v, Fvector3d*** out, int rows, int columns, int planes,
                bool backward) const;
  // The older four-step exponential (at least 8 squarings); leaves
  // "Jacobi.img" in the current directory.
  void ExponentialDeformationFilter(Fvector3d*** v, Fvector3d*** out, int rows, int columns,
                                    int planes, bool backward) const;

  // C(x) = A(x + B(x)) + B(x); C may be A or B.
  void C_Equals_A_Composite_B(Fvector3d*** A, Fvector3d*** B, Fvector3d*** C, int rows,
                              int columns, int planes) const;
  // C(x) = A(x + B(x)); C may be A or B.
  void WarpDeformationField(Fvector3d*** A, Fvector3d*** B, Fvector3d*** C, int rows,
                            int columns, int planes) const;
  void ComputeJacobi(Fvector3d*** u, float*** J, int rows, int columns, int planes) const;
  double GetMaximuminSquaredFlowField(Fvector3d*** v, int rows, int columns, int planes) const;
  void CalculateLieBracket(Fvector3d*** v, Fvector3d*** u, Fvector3d*** out, int rows,
                           int columns, int planes, float sx, float sy, float sz) const;
  // type 2: v + u; 3: + 1/2 [v, u]; 4: + 1/12 [v, [v, u]]; out may be v.
  void CalculateBCHComposition(Fvector3d*** v, Fvector3d*** u, Fvector3d*** out, int type,
                               int rows, int columns, int planes, float sx, float sy,
                               float sz) const;

  int MaxNumIter = 24;
  float JacobianThreshold = 0;
};

}  // namespace earlier

#endif
