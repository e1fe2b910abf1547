/*
 * Gives the earlier engine's class interface to field operations carried out by free functions:
 * exponentials, composition, warping, Jacobians and Lie algebra terms. The methods pass their
 * arguments on in the same order and write into arrays supplied by the caller. What this layer
 * adds is the engine's own settings, JacobianThreshold and kEarlierEngineExponential, which must
 * stay the same across the methods that use them for consistent results.
 */
#include "Earlier_Alg_Diffeomorphism.h"

#include "Alg_Diffeomorphism.h"

namespace earlier {

// The backward flag goes through unchanged, so the direction is settled in ExponentiateField and v
// must not be negated beforehand on its account.
void Alg_Diffeomorphism::ExponentialDeformationFilter_V2(Fvector3d*** v, Fvector3d*** out,
                                                         int rows, int columns, int planes,
                                                         bool backward) const {
  ExponentiateField(v, out, rows, columns, planes, backward, JacobianThreshold,
                    kEarlierEngineExponential);
}

// The default entry takes the V2 route; the older exponential has to be called by name.
void Alg_Diffeomorphism::DoMethod(Fvector3d*** v, Fvector3d*** out, int rows, int columns,
                                  int planes, bool backward) const {
  ExponentialDeformationFilter_V2(v, out, rows, columns, planes, backward);
}

// Takes the same settings as V2 but runs ExponentiateFieldOlder, so the two can be swapped without
// other changes at the call.
void Alg_Diffeomorphism::ExponentialDeformationFilter(Fvector3d*** v, Fvector3d*** out, int rows,
                                                      int columns, int planes,
                                                      bool backward) const {
  ExponentiateFieldOlder(v, out, rows, columns, planes, backward, JacobianThreshold,
                         kEarlierEngineExponential);
}

void Alg_Diffeomorphism::C_Equals_A_Composite_B(Fvector3d*** A, Fvector3d*** B, Fvector3d*** C,
                                                int rows, int columns, int planes) const {
  ComposeFields(A, B, C, rows, columns, planes);
}

void Alg_Diffeomorphism::WarpDeformationField(Fvector3d*** A, Fvector3d*** B, Fvector3d*** C,
                                              int rows, int columns, int planes) const {
  WarpFieldByField(A, B, C, rows, columns, planes);
}

void Alg_Diffeomorphism::ComputeJacobi(Fvector3d*** u, float*** J, int rows, int columns,
                                       int planes) const {
  FieldJacobian(u, J, rows, columns, planes);
}

// Of the exponential settings just the maximum member is handed over, which ties this value to the
// one the exponentials receive.
double Alg_Diffeomorphism::GetMaximuminSquaredFlowField(Fvector3d*** v, int rows, int columns,
                                                        int planes) const {
  return MaxSquaredFlow(v, rows, columns, planes, kEarlierEngineExponential.maximum);
}

void Alg_Diffeomorphism::CalculateLieBracket(Fvector3d*** v, Fvector3d*** u, Fvector3d*** out,
                                             int rows, int columns, int planes, float sx,
                                             float sy, float sz) const {
  LieBracket(v, u, out, rows, columns, planes, sx, sy, sz);
}

// type is forwarded unchecked, and sx, sy, sz follow in the same order as for CalculateLieBracket.
void Alg_Diffeomorphism::CalculateBCHComposition(Fvector3d*** v, Fvector3d*** u,
                                                 Fvector3d*** out, int type, int rows,
                                                 int columns, int planes, float sx, float sy,
                                                 float sz) const {
  BCHComposition(v, u, out, type, rows, columns, planes, sx, sy, sz);
}

}  // namespace earlier
