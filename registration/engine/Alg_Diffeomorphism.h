// Algebra of dense displacement and velocity fields: composition, warping of
// one field by another, Jacobian determinants, scaling-and-squaring
// exponentials, the Lie bracket and the Baker-Campbell-Hausdorff composition.
//
// A field is a family volume of Fvector3d [plane][row][column] with sizes
// (rows, columns, planes); x is the displacement along rows, y along columns,
// z along planes, in voxels. (A o B)(p) = B(p) + A(p + B(p)): first B, then A.
//
// The operations are free functions with explicit arguments, shared by both
// engines; the exponentials take the engine's settings as a policy record.
// Alg_Diffeomorphism is the engine's short-lived object over them. Every
// function is safe for any size >= 1 per axis and gives bitwise the same
// result at any thread count.
#ifndef VQX_REGISTRATION_ENGINE_ALG_DIFFEOMORPHISM_H
#define VQX_REGISTRATION_ENGINE_ALG_DIFFEOMORPHISM_H

#include "mvcd.h"

// --- Sampling, composition, warping, Jacobian ---

// F at (row r, column c, plane p), trilinear. The cell of an axis is
// floor(position) limited to [0, size - 2] (its two corners are both index 0
// on an axis of size 1); the fraction is not limited, so positions outside the
// grid extrapolate linearly from the border cell.
Fvector3d SampleField(Fvector3d*** F, float r, float c, float p, int rows, int columns,
                      int planes);

// C = A o B. C may be A or B.
void ComposeFields(Fvector3d*** A, Fvector3d*** B, Fvector3d*** C, int rows, int columns,
                   int planes);
// C(p) = A sampled at p + B(p). C may be A or B.
void WarpFieldByField(Fvector3d*** A, Fvector3d*** B, Fvector3d*** C, int rows, int columns,
                      int planes);
// J(p) = det(I + grad u)(p) by forward differences of unit spacing, in single
// precision, for every voxel except those of the last row, column and plane,
// which are not written.
void FieldJacobian(Fvector3d*** u, float*** J, int rows, int columns, int planes);

// --- Exponentials ---

// How the largest squared length of a field is taken.
enum class FlowMaximum {
  // Parallel maximum over planes of single-precision sums (per-thread maxima
  // start at the most negative double, merged under a critical section, the
  // result raised to at least -1); its logarithm is taken in single precision.
  kParallelSinglePrecision,
  // Serial maximum of double-precision sums, -1 for an empty field; its
  // logarithm is taken in double precision.
  kSerialDoublePrecision,
};

// How the number of squarings N follows the largest squared length m, with
// u = 0.5 log2(m) + 2 rounded to single precision.
enum class SquaringRule {
  // N = min(cap, (int)(u + 1)) when m > 0, else cap; N <= 0 (largest length
  // below 1/4 voxel) returns the velocity itself, unscaled.
  kCappedLog2PlusOne,
  // m is raised to 2 first, then N = min(cap, (int)(u + 2)).
  kRaisedToTwoLog2PlusTwo,
};

struct ExponentialPolicy {
  int max_squarings;
  SquaringRule rule;
  FlowMaximum maximum;
  // "Compute the inverse deformation field\n" (backward only) and
  // "Max flow = %f  NumIter = %d  / (%f)\n".
  bool print_progress;
};

// The settings of the log-domain engine and of the earlier engine.
inline constexpr ExponentialPolicy kEngineExponential{
    8, SquaringRule::kCappedLog2PlusOne, FlowMaximum::kParallelSinglePrecision, false};
inline constexpr ExponentialPolicy kEarlierEngineExponential{
    24, SquaringRule::kRaisedToTwoLog2PlusTwo, FlowMaximum::kSerialDoublePrecision, true};

// The largest squared length x^2 + y^2 + z^2 over the field, -1 without voxels.
double MaxSquaredFlow(Fvector3d*** v, int rows, int columns, int planes, FlowMaximum how);

// The number of squarings the policy takes for a largest squared length m
// (the value N <= 0 means "return the velocity unscaled").
int SquaringCount(double m, const ExponentialPolicy& policy);

// out = exp(v), or exp(-v) when backward, by scaling and squaring: the scaled
// field w = v / 2^N is composed with itself N times; a voxel whose Jacobian
// determinant J of w falls below the threshold (threshold > J) before a
// squaring keeps its value from then on. out must differ from v. Returns the
// number of squarings N.
int ExponentiateField(Fvector3d*** v, Fvector3d*** out, int rows, int columns, int planes,
                      bool backward, float jacobian_threshold, const ExponentialPolicy& policy);

// The older exponential: m raised to 2, N = max(8, min(cap, (int)(u + 2))),
// N powers of the scaled field kept, then four refinement steps. Prints
// "Compute the inverse deformation field" (backward only) and
// "NumIter = %d  / (%f)" without line ends and writes the last Jacobian as
// "Jacobi.img" in the current directory. Only the policy's cap and maximum are
// used. Returns N.
int ExponentiateFieldOlder(Fvector3d*** v, Fvector3d*** out, int rows, int columns, int planes,
                           bool backward, float jacobian_threshold,
                           const ExponentialPolicy& policy);

// --- Lie bracket and BCH composition ---

// L = [u, v] = (Du) v - (Dv) u with central differences over voxel sizes
// (vx, vy, vz) along rows, columns and planes, single precision. The outer
// layer of L is 0, so L is 0 everywhere when a size is 2 or less. L must
// differ from u and v.
void LieBracket(Fvector3d*** u, Fvector3d*** v, Fvector3d*** L, int rows, int columns,
                int planes, float vx, float vy, float vz);

// w = u + v (order 2), + 1/2 [u, v] (order 3), + 1/12 [u, [u, v]] (order 4);
// any other order leaves w untouched. w may be u or v.
void BCHComposition(Fvector3d*** u, Fvector3d*** v, Fvector3d*** w, int order, int rows,
                    int columns, int planes, float vx, float vy, float vz);

// The nine central differences out[3c + a] of component c along axis a at one
// voxel, the position limited to [1, size - 2] per axis. Along an axis of size
// 2 or less there is no central difference: those entries are 0.
void FieldCentralDifference(Fvector3d*** F, float* out, int row, int column, int plane,
                            int rows, int columns, int planes, float vx, float vy, float vz);

// --- The engines' algebra object ---

// The exponentials follow the engine's policy with at most MaxNumIter
// squarings (8 here; the earlier engine's object is this one with its own
// policy and 24).
class Alg_Diffeomorphism {
 public:
  Alg_Diffeomorphism();
  explicit Alg_Diffeomorphism(float threshold);
  ~Alg_Diffeomorphism();

  void C_Equals_A_Composite_B(Fvector3d*** A, Fvector3d*** B, Fvector3d*** C, int rows,
                              int columns, int planes) const;
  void WarpDeformationField(Fvector3d*** A, Fvector3d*** B, Fvector3d*** C, int rows,
                            int columns, int planes) const;
  void ComputeJacobi(Fvector3d*** u, float*** J, int rows, int columns, int planes) const;
  void ExponentialDeformationFilter_V2(Fvector3d*** v, Fvector3d*** out, int rows, int columns,
                                       int planes, bool backward) const;
  void DoMethod(Fvector3d*** v, Fvector3d*** out, int rows, int columns, int planes,
                bool backward) const;
  void ExponentialDeformationFilter(Fvector3d*** v, Fvector3d*** out, int rows, int columns,
                                    int planes, bool backward) const;
  double GetMaximuminSquaredFlowField(Fvector3d*** v, int rows, int columns, int planes) const;
  // E = exp(+-v), out = D o E.
  void GenerateDiffeomorphicDeforamtionField(Fvector3d*** D, Fvector3d*** v, Fvector3d*** out,
                                             Fvector3d*** E, int rows, int columns, int planes,
                                             bool backward) const;
  void CalculateBCHComposition(Fvector3d*** u, Fvector3d*** v, Fvector3d*** w, int order,
                               int rows, int columns, int planes, float vx, float vy,
                               float vz) const;
  void CalculateLieBracket(Fvector3d*** u, Fvector3d*** v, Fvector3d*** L, int rows,
                           int columns, int planes, float vx, float vy, float vz) const;
  void CalculateDeformationFieldCentralDifference(Fvector3d*** F, float* out, int row,
                                                  int column, int plane, int rows, int columns,
                                                  int planes, float vx, float vy,
                                                  float vz) const;
  Fvector3d InterpolatedDeformationField(float r, float c, float p, Fvector3d*** F, int rows,
                                         int columns, int planes) const;

  int MaxNumIter;
  float JacobianThreshold;

 protected:
  // An object with another engine's exponential: `policy` with its squaring
  // limit as MaxNumIter.
  Alg_Diffeomorphism(float threshold, const ExponentialPolicy& policy);

 private:
  ExponentialPolicy Policy() const;

  ExponentialPolicy policy_;
};

#endif
