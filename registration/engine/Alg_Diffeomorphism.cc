/*
 * Turns velocity fields on a voxel grid into displacement fields by scaling and squaring, and
 * supplies the sampling, composition, Jacobian and bracket steps around it. Fields are indexed
 * [plane][row][column], while a vector's x, y and z run along rows, columns and planes. The
 * exponential measures the largest flow, derives a squaring count N, scales the field by 2^-N and
 * composes it with itself repeatedly, freezing voxels whose Jacobian determinant drops below a
 * threshold. The class methods hold the threshold and policy and forward to the free functions,
 * which keep no state between calls.
 */
#include "Alg_Diffeomorphism.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "common.h"

namespace {

using FieldVolume = mvcd::Volume<Fvector3d>;

// Grids below this many voxels run their loops on the calling thread: waking
// a team costs more than the work. Every voxel is computed on its own, so the
// results do not depend on the choice.
constexpr long kParallelVoxels = 4096;

// The cast comes first so that the product is formed in long and not in int. A 16 x 16 x 16 grid
// has exactly 4096 voxels and already runs in parallel; 15 x 16 x 16 has 3840 and stays serial.
bool Parallel(int rows, int columns, int planes) {
  return static_cast<long>(rows) * columns * planes >= kParallelVoxels;
}

// One axis of a trilinear cell: the two corner indices and the fraction.
struct AxisCell {
  int lower, upper;
  // Not confined to [0, 1]: CellOf measures it from the limited lower corner, so a position off
  // the grid gives a negative value or one above 1.
  float fraction;
};

// floor(position) limited to [0, size - 2]; the upper corner stays on the
// grid (index 0 on an axis of size 1). The limit is applied in float so that
// huge or non-finite positions never reach the int conversion.
AxisCell CellOf(float position, int size) {
  // On an axis of size 10, position 2.25 gives corners 2 and 3 with fraction 0.25. Position 9
  // gives corners 8 and 9 with fraction 1, so the last voxel is reproduced without reading index
  // 10.
  float cell = std::floor(position);
  const float highest = static_cast<float>(std::max(size - 2, 0));
  // Written as a negated comparison so that NaN also lands in cell 0; the index is then valid,
  // though the fraction stays NaN and carries into the sample.
  if (!(cell >= 0.0f)) cell = 0.0f;
  if (cell > highest) cell = highest;
  const int lower = static_cast<int>(cell);
  // The fraction uses the original position, not a limited one. Position -0.5 gives corners 0 and
  // 1 with fraction -0.5, hence weights 1.5 and -0.5: values beyond the border are extrapolated
  // linearly from the two outermost voxels.
  return {lower, std::min(lower + 1, size - 1), position - cell};
}

// Truncates toward zero and limits to cap; every value at or below -1 gives
// -1, which is all the callers need to know of it (no squaring at all).
int TruncatedCount(double value, int cap) {
  // NaN fails the comparison and so gives the cap, as do infinity and values too large for an int.
  // This test must precede the cast below.
  if (!(value < cap)) return cap;
  if (value <= -1.0) return -1;
  return static_cast<int>(value);
}

// u = 0.5 log2(m) + 2 in single precision, the logarithm in the precision the
// maximum was taken in.
float HalfLog2PlusTwo(double m, FlowMaximum how) {
  // m is a squared length, so half its log2 is the log2 of the length itself. For m = 16 the
  // length is 4 and the result is 2 + 2 = 4.
  const double ln_m = how == FlowMaximum::kParallelSinglePrecision
                          ? static_cast<double>(std::log(static_cast<float>(m)))
                          : std::log(m);
  return static_cast<float>(0.5 * ln_m / std::log(2.0) + 2.0);
}

// T(p) = A sampled at p + B(p); T must differ from A and B.
void SampleDisplaced(Fvector3d*** A, Fvector3d*** B, Fvector3d*** T, int rows, int columns,
                     int planes) {
#pragma omp parallel for schedule(static) if (Parallel(rows, columns, planes))
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        // The displacement is in voxel units and is added straight to the indices: x to the row, y
        // to the column, z to the plane. A may be read anywhere around the voxel, which is why T
        // cannot share its storage.
        const Fvector3d b = B[p][r][c];
        T[p][r][c] = SampleField(A, r + b.x, c + b.y, p + b.z, rows, columns, planes);
      }
}

// C = A + B voxel by voxel; any of them may be the same field.
void AddFields(Fvector3d*** A, Fvector3d*** B, Fvector3d*** C, int rows, int columns,
               int planes) {
#pragma omp parallel for schedule(static) if (Parallel(rows, columns, planes))
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        // Both operands are copied before the write, which is what allows C to be A or B.
        const Fvector3d a = A[p][r][c], b = B[p][r][c];
        C[p][r][c] = {a.x + b.x, a.y + b.y, a.z + b.z};
      }
}

void CopyField(Fvector3d*** from, Fvector3d*** to, int rows, int columns, int planes) {
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r) std::copy(from[p][r], from[p][r] + columns, to[p][r]);
}

// Voxels not yet held whose determinant falls below the threshold take the
// current field value and are held from now on.
void HoldFoldingVoxels(Fvector3d*** current, float*** J, unsigned char*** held,
                       Fvector3d*** out, float threshold, int rows, int columns, int planes) {
#pragma omp parallel for schedule(static) if (Parallel(rows, columns, planes))
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c)
        if (held[p][r][c] == 0 && threshold > J[p][r][c]) {
          // A held voxel is skipped by later calls with the same mask, so out keeps the field from
          // the first pass that failed the test. The comparison is strict: with a threshold of 0,
          // a determinant of exactly 0 is not held, and neither is NaN.
          out[p][r][c] = current[p][r][c];
          held[p][r][c] = 255;
        }
}

// Every voxel not held takes the field's value.
void CopyUnheld(Fvector3d*** current, unsigned char*** held, Fvector3d*** out, int rows,
                int columns, int planes) {
#pragma omp parallel for schedule(static) if (Parallel(rows, columns, planes))
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c)
        if (held[p][r][c] == 0) out[p][r][c] = current[p][r][c];
}

// w = v * s in double, stored as float, negated when backward.
void ScaleField(Fvector3d*** v, Fvector3d*** w, double s, bool backward, int rows, int columns,
                int planes) {
  // Exponentiating the negated velocity gives the inverse deformation, so a sign is all that the
  // backward direction needs.
  const float sign = backward ? -1.0f : 1.0f;
#pragma omp parallel for schedule(static) if (Parallel(rows, columns, planes))
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        const Fvector3d a = v[p][r][c];
        w[p][r][c] = {sign * static_cast<float>(a.x * s), sign * static_cast<float>(a.y * s),
                      sign * static_cast<float>(a.z * s)};
      }
}

}  // namespace

// Trilinear interpolation at (r, c, p): the eight corners of the enclosing cell are summed, each
// weighted by the product of its three axis weights. On an axis of size 1 both corners are the
// same voxel, so a finite position there does not alter the value. The grid needs at least one
// voxel per axis.
Fvector3d SampleField(Fvector3d*** F, float r, float c, float p, int rows, int columns,
                      int planes) {
  const AxisCell x = CellOf(r, rows), y = CellOf(c, columns), z = CellOf(p, planes);
  const float wx[2] = {1.0f - x.fraction, x.fraction};
  const float wy[2] = {1.0f - y.fraction, y.fraction};
  const float wz[2] = {1.0f - z.fraction, z.fraction};
  const int ix[2] = {x.lower, x.upper}, iy[2] = {y.lower, y.upper}, iz[2] = {z.lower, z.upper};
  Fvector3d sum = {0.0f, 0.0f, 0.0f};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        const float w = wz[k] * wx[i] * wy[j];
        const Fvector3d q = F[iz[k]][ix[i]][iy[j]];
        sum.x += w * q.x;
        sum.y += w * q.y;
        sum.z += w * q.z;
      }
  // Each pair of weights sums to 1 except for rounding; dividing by the product of the sums takes
  // that small error out of the result.
  const float norm = (wx[0] + wx[1]) * (wy[0] + wy[1]) * (wz[0] + wz[1]);
  return {sum.x / norm, sum.y / norm, sum.z / norm};
}

// Resamples A at positions displaced by B without adding B, unlike ComposeFields. When C shares
// storage with an input, the result is built in a temporary volume first, since overwriting A or B
// midway would change what later voxels read.
void WarpFieldByField(Fvector3d*** A, Fvector3d*** B, Fvector3d*** C, int rows, int columns,
                      int planes) {
  if (C != A && C != B) {
    SampleDisplaced(A, B, C, rows, columns, planes);
    return;
  }
  FieldVolume t(rows, columns, planes);
  SampleDisplaced(A, B, t.v, rows, columns, planes);
  CopyField(t.v, C, rows, columns, planes);
}

// C(x) = B(x) + A(x + B(x)), the displacement of applying B first and then A. The sampled part
// goes to a temporary, so C may be A or B: B is still intact when it is added.
void ComposeFields(Fvector3d*** A, Fvector3d*** B, Fvector3d*** C, int rows, int columns,
                   int planes) {
  FieldVolume t(rows, columns, planes);
  SampleDisplaced(A, B, t.v, rows, columns, planes);
  AddFields(t.v, B, C, rows, columns, planes);
}

void FieldJacobian(Fvector3d*** u, float*** J, int rows, int columns, int planes) {
#pragma omp parallel for schedule(static) if (Parallel(rows, columns, planes))
  for (int p = 0; p < planes - 1; ++p)
    for (int r = 0; r < rows - 1; ++r)
      for (int c = 0; c < columns - 1; ++c) {
        const Fvector3d o = u[p][r][c];
        const Fvector3d nr = u[p][r + 1][c], nc = u[p][r][c + 1], np = u[p + 1][r][c];
        const float a0 = 1.0f + nr.x - o.x, a1 = nr.y - o.y, a2 = nr.z - o.z;
        const float b0 = nc.x - o.x, b1 = 1.0f + nc.y - o.y, b2 = nc.z - o.z;
        const float c0 = np.x - o.x, c1 = np.y - o.y, c2 = 1.0f + np.z - o.z;
        J[p][r][c] = a0 * (b1 * c2 - b2 * c1) - a1 * (b0 * c2 - b2 * c0) + a2 * (b0 * c1 - b1 * c0);
      }
}

// Returns the largest squared vector length, not the length. An empty grid gives -1, which no real
// squared length can equal. NaN voxels lose each comparison and are passed over.
double MaxSquaredFlow(Fvector3d*** v, int rows, int columns, int planes, FlowMaximum how) {
  if (how == FlowMaximum::kSerialDoublePrecision) {
    double m = -1.0;
    for (int p = 0; p < planes; ++p)
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
          const Fvector3d a = v[p][r][c];
          const double s = static_cast<double>(a.x) * a.x + static_cast<double>(a.y) * a.y +
                           static_cast<double>(a.z) * a.z;
          if (s > m) m = s;
        }
    return m;
  }
  // The maximum does not depend on how the planes are shared out.
  double m = -std::numeric_limits<double>::max();
#pragma omp parallel if (Parallel(rows, columns, planes))
  {
    // A private maximum per thread, so that the shared m is touched once per thread, inside the
    // critical section, and not for each voxel.
    double local = -std::numeric_limits<double>::max();
#pragma omp for schedule(static)
    for (int p = 0; p < planes; ++p)
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
          const Fvector3d a = v[p][r][c];
          // Summed in float here, unlike the serial branch; near a whole-number boundary the
          // rounding could tip the squaring count derived from it.
          const float s = a.x * a.x + a.y * a.y + a.z * a.z;
          if (s > local) local = s;
        }
#pragma omp critical(vqx_max_squared_flow)
    if (local > m) m = local;
  }
  // Brings the starting value up to -1, so an empty grid gives the same answer in both branches.
  return std::max(m, -1.0);
}

// Chooses N so that the field divided by 2^N moves voxels by a small step. Neither rule exceeds
// policy.max_squarings, and the first can return 0 or -1 for small flows.
int SquaringCount(double m, const ExponentialPolicy& policy) {
  switch (policy.rule) {
    case SquaringRule::kCappedLog2PlusOne:
      // A zero or empty field has no usable logarithm and gets the cap.
      if (!(m > 0)) return policy.max_squarings;
      // For m = 16 this is 4 + 1 = 5, and a length of 4 shrinks to 4 / 32 = 0.125. Unless the cap
      // intervenes, a positive N leaves the largest scaled length between an eighth and a quarter
      // voxel.
      return TruncatedCount(HalfLog2PlusTwo(m, policy.maximum) + 1.0, policy.max_squarings);
    case SquaringRule::kRaisedToTwoLog2PlusTwo:
      // Raising m to 2 gives 0.5 + 2 + 2 = 4.5, so this rule yields at least 4 squarings unless
      // the cap is lower. For m = 16 it yields 6.
      return TruncatedCount(HalfLog2PlusTwo(std::max(m, 2.0), policy.maximum) + 2.0,
                            policy.max_squarings);
  }
  return policy.max_squarings;
}

// Computes the displacement reached by following v for unit time, or -v when backward, and returns
// the squaring count. v is read completely before out is first written, or voxel by voxel in the
// unscaled case, so out may be the same field as v.
int ExponentiateField(Fvector3d*** v, Fvector3d*** out, int rows, int columns, int planes,
                      bool backward, float jacobian_threshold, const ExponentialPolicy& policy) {
  if (policy.print_progress && backward) std::printf("Compute the inverse deformation field\n");
  const double m = MaxSquaredFlow(v, rows, columns, planes, policy.maximum);
  const int N = SquaringCount(m, policy);
  // An exact power of two: N squarings double the time step N times and bring 2^-N back to 1.
  const double s = std::ldexp(1.0, -N);
  if (policy.print_progress) {
    // Prints the maximum that SquaringCount really used, which the second rule raises to 2.
    const double flow =
        policy.rule == SquaringRule::kRaisedToTwoLog2PlusTwo ? std::max(m, 2.0) : m;
    std::printf("Max flow = %f  NumIter = %d  / (%f)\n", flow, N, s);
  }
  if (N <= 0) {
    // The largest length is below a quarter voxel: the field is taken as its
    // own exponential, unscaled.
    ScaleField(v, out, 1.0, backward, rows, columns, planes);
    return N;
  }

  FieldVolume w(rows, columns, planes), t(rows, columns, planes);
  mvcd::Volume<float> J(rows, columns, planes);
  mvcd::Volume<unsigned char> held(rows, columns, planes);
  ScaleField(v, w.v, s, backward, rows, columns, planes);
  // At the start of pass i, w is the displacement for time 2^i / 2^N; with N = 5 the passes test
  // times 1/32, 1/16, 1/8, 1/4 and 1/2.
  for (int i = 0; i < N; ++i) {
    FieldJacobian(w.v, J.v, rows, columns, planes);
    // This must come before the squaring, so that a failing voxel keeps the displacement just
    // tested. Holding affects out alone: w goes on unchanged, and other voxels still sample the
    // full field.
    HoldFoldingVoxels(w.v, J.v, held.v, out, jacobian_threshold, rows, columns, planes);
    SampleDisplaced(w.v, w.v, t.v, rows, columns, planes);
    // Together with the sampling above this is w(x) + w(x + w(x)), the field composed with itself.
    // t is needed because the sampling reads neighbours in w that an in-place update would already
    // have changed.
    AddFields(w.v, t.v, w.v, rows, columns, planes);
  }
  // Voxels that passed the test in all N passes take the final field, whose own determinant is not
  // tested.
  CopyUnheld(w.v, held.v, out, rows, columns, planes);
  return N;
}

// Variant that keeps the successive squarings in separate volumes instead of overwriting one. It
// does not consult policy.rule or policy.print_progress; the count formula is fixed and the
// messages are printed regardless.
int ExponentiateFieldOlder(Fvector3d*** v, Fvector3d*** out, int rows, int columns, int planes,
                           bool backward, float jacobian_threshold,
                           const ExponentialPolicy& policy) {
  if (backward) std::printf("Compute the inverse deformation field");
  const double m = std::max(MaxSquaredFlow(v, rows, columns, planes, policy.maximum), 2.0);
  // The minimum of 8 is applied after the cap, so a smaller max_squarings has no effect here. With
  // m = 2 the formula gives 4.5, truncated to 4 and raised to 8. The minimum also keeps the
  // indices N - 1 to N - 3 used below valid.
  const int N = std::max(
      TruncatedCount(HalfLog2PlusTwo(m, policy.maximum) + 2.0, policy.max_squarings), 8);
  const double s = std::ldexp(1.0, -N);
  std::printf("NumIter = %d  / (%f)", N, s);

  // The powers F[0] ... F[N], F[i + 1] = F[i] o F[i].
  std::vector<std::unique_ptr<FieldVolume>> F;
  // Memory grows with N: at least nine full vector fields are alive at once, besides the
  // temporaries.
  for (int i = 0; i <= N; ++i) F.push_back(std::make_unique<FieldVolume>(rows, columns, planes));
  FieldVolume t(rows, columns, planes);
  ScaleField(v, F[0]->v, s, backward, rows, columns, planes);
  // Stops once F[N - 1] is filled, the displacement for half the unit time. F[N] is allocated but
  // not computed here; it serves as the working field of the passes below.
  for (int i = 0; i + 1 < N; ++i) {
    SampleDisplaced(F[i]->v, F[i]->v, t.v, rows, columns, planes);
    AddFields(F[i]->v, t.v, F[i + 1]->v, rows, columns, planes);
  }

  Fvector3d*** last = F[N]->v;
  Fvector3d*** p1 = F[N - 1]->v;
  Fvector3d*** p2 = F[N - 2]->v;
  Fvector3d*** p3 = F[N - 3]->v;
  CopyField(p1, last, rows, columns, planes);
  mvcd::Volume<unsigned char> held(rows, columns, planes);
  mvcd::Volume<float> J(rows, columns, planes);
  for (int k = 0; k < 4; ++k) {
    FieldJacobian(last, J.v, rows, columns, planes);
    HoldFoldingVoxels(last, J.v, held.v, out, jacobian_threshold, rows, columns, planes);
    switch (k) {
      case 0: SampleDisplaced(p1, p3, t.v, rows, columns, planes); break;
      case 1: SampleDisplaced(p1, p2, t.v, rows, columns, planes); break;
      case 2:
        SampleDisplaced(p1, p2, t.v, rows, columns, planes);
        // Source and destination are both t, so this relies on WarpFieldByField building its
        // result in a volume of its own.
        WarpFieldByField(t.v, p3, t.v, rows, columns, planes);
        break;
      default: SampleDisplaced(p1, p1, t.v, rows, columns, planes); break;
    }
    AddFields(p1, t.v, last, rows, columns, planes);
  }
  CopyUnheld(p1, held.v, out, rows, columns, planes);
  // J holds the determinants from pass k = 3, taken before that pass rewrites last. The file name
  // is fixed, so each call writes to the same relative path.
  WriteFloatImg("Jacobi.img", J.v, rows, columns, planes);
  return N;
}

// Computes L = Du v - Dv u with central differences, where Du and Dv are the derivative matrices
// and vx, vy, vz the voxel spacings along rows, columns and planes. With unit spacing, u.x equal
// to the row index and v.x = 1 throughout, L.x is 1 * 1 - 0 = 1. Swapping u and v flips the sign.
void LieBracket(Fvector3d*** u, Fvector3d*** v, Fvector3d*** L, int rows, int columns,
                int planes, float vx, float vy, float vz) {
  // Border voxels lack a neighbour on one side and stay at this zero, as does the whole result
  // when any axis is shorter than 3. Because L is cleared before u and v are read, it must not be
  // either of them.
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r) std::fill(L[p][r], L[p][r] + columns, Fvector3d{0, 0, 0});
  // Central differences span two voxels, hence half the inverse spacing. A spacing of 0 would make
  // these factors infinite.
  const float h[3] = {0.5f / vx, 0.5f / vy, 0.5f / vz};
#pragma omp parallel for schedule(static) if (Parallel(rows, columns, planes))
  for (int p = 1; p < planes - 1; ++p)
    for (int r = 1; r < rows - 1; ++r)
      for (int c = 1; c < columns - 1; ++c) {
        // D[component][axis], axes row, column, plane.
        float Du[3][3], Dv[3][3];
        const Fvector3d* plus_u[3] = {&u[p][r + 1][c], &u[p][r][c + 1], &u[p + 1][r][c]};
        const Fvector3d* minus_u[3] = {&u[p][r - 1][c], &u[p][r][c - 1], &u[p - 1][r][c]};
        const Fvector3d* plus_v[3] = {&v[p][r + 1][c], &v[p][r][c + 1], &v[p + 1][r][c]};
        const Fvector3d* minus_v[3] = {&v[p][r - 1][c], &v[p][r][c - 1], &v[p - 1][r][c]};
        for (int a = 0; a < 3; ++a) {
          Du[0][a] = (plus_u[a]->x - minus_u[a]->x) * h[a];
          Du[1][a] = (plus_u[a]->y - minus_u[a]->y) * h[a];
          Du[2][a] = (plus_u[a]->z - minus_u[a]->z) * h[a];
          Dv[0][a] = (plus_v[a]->x - minus_v[a]->x) * h[a];
          Dv[1][a] = (plus_v[a]->y - minus_v[a]->y) * h[a];
          Dv[2][a] = (plus_v[a]->z - minus_v[a]->z) * h[a];
        }
        const Fvector3d uc = u[p][r][c], vc = v[p][r][c];
        float out[3];
        for (int k = 0; k < 3; ++k)
          out[k] = (Du[k][0] * vc.x - Dv[k][0] * uc.x) + (Du[k][1] * vc.y - Dv[k][1] * uc.y) +
                   (Du[k][2] * vc.z - Dv[k][2] * uc.z);
        L[p][r][c] = {out[0], out[1], out[2]};
      }
}

// Approximates the velocity whose exponential is that of u and v composed, by a truncated
// Baker-Campbell-Hausdorff series. Order 2 is u + v, order 3 adds half of [u, v], and order 4 adds
// a twelfth of [u, [u, v]].
void BCHComposition(Fvector3d*** u, Fvector3d*** v, Fvector3d*** w, int order, int rows,
                    int columns, int planes, float vx, float vy, float vz) {
  // Other orders leave w untouched and report nothing to the caller.
  if (order < 2 || order > 4) return;
  // The brackets are complete before w is written, so w may be u or v.
  std::unique_ptr<FieldVolume> first, second;
  if (order >= 3) {
    first = std::make_unique<FieldVolume>(rows, columns, planes);
    LieBracket(u, v, first->v, rows, columns, planes, vx, vy, vz);
  }
  if (order == 4) {
    second = std::make_unique<FieldVolume>(rows, columns, planes);
    // Takes the first bracket as its input, so the order of these two blocks matters. The first
    // bracket is zero on the border, and this one is too.
    LieBracket(u, first->v, second->v, rows, columns, planes, vx, vy, vz);
  }
  constexpr float kTwelfth = 0.083333336f;
#pragma omp parallel for schedule(static) if (Parallel(rows, columns, planes))
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        const Fvector3d a = u[p][r][c], b = v[p][r][c];
        Fvector3d sum = {a.x + b.x, a.y + b.y, a.z + b.z};
        if (order >= 3) {
          const Fvector3d l = first->v[p][r][c];
          // The terms are accumulated in double and rounded to float once, after the last one has
          // been added.
          double x = sum.x + 0.5 * l.x, y = sum.y + 0.5 * l.y, z = sum.z + 0.5 * l.z;
          if (order == 4) {
            const Fvector3d ll = second->v[p][r][c];
            x += kTwelfth * ll.x;
            y += kTwelfth * ll.y;
            z += kTwelfth * ll.z;
          }
          sum = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
        }
        w[p][r][c] = sum;
      }
}

// Writes nine values, out[3 * component + axis], with the axes ordered row, column, plane; out[1]
// is thus the change of x along columns.
void FieldCentralDifference(Fvector3d*** F, float* out, int row, int column, int plane,
                            int rows, int columns, int planes, float vx, float vy, float vz) {
  const int size[3] = {rows, columns, planes};
  const float h[3] = {vx, vy, vz};
  int at[3] = {row, column, plane};
  // Moves the voxel inward so that both neighbours exist: on an axis of size 10, index 0 becomes 1
  // and index 9 becomes 8, so a border voxel reports its inner neighbour's derivative. The size
  // test also keeps clamp from getting a lower limit above its upper one.
  for (int a = 0; a < 3; ++a) at[a] = size[a] < 3 ? 0 : std::clamp(at[a], 1, size[a] - 2);
  for (int a = 0; a < 3; ++a) {
    // An axis with fewer than 3 voxels has no central difference; its three derivatives are set to
    // 0 and the other axes are still computed.
    if (size[a] < 3) {
      out[a] = out[3 + a] = out[6 + a] = 0.0f;
      continue;
    }
    int plus[3] = {at[0], at[1], at[2]}, minus[3] = {at[0], at[1], at[2]};
    ++plus[a];
    --minus[a];
    const Fvector3d fp = F[plus[2]][plus[0]][plus[1]], fm = F[minus[2]][minus[0]][minus[1]];
    const float inverse = 0.5f / h[a];
    out[a] = (fp.x - fm.x) * inverse;
    out[3 + a] = (fp.y - fm.y) * inverse;
    out[6 + a] = (fp.z - fm.z) * inverse;
  }
}

// --- Alg_Diffeomorphism ---

Alg_Diffeomorphism::Alg_Diffeomorphism() : Alg_Diffeomorphism(0.0f) {}

Alg_Diffeomorphism::Alg_Diffeomorphism(float threshold)
    : Alg_Diffeomorphism(threshold, kEngineExponential) {}

// The squaring cap is copied into MaxNumIter, which from then on is the value in force; see
// Policy().
Alg_Diffeomorphism::Alg_Diffeomorphism(float threshold, const ExponentialPolicy& policy)
    : MaxNumIter(policy.max_squarings), JacobianThreshold(threshold), policy_(policy) {}

Alg_Diffeomorphism::~Alg_Diffeomorphism() = default;

// Puts the current MaxNumIter into a copy of the stored policy, so a change to that member after
// construction reaches the next call. Methods must use this and not policy_ directly.
ExponentialPolicy Alg_Diffeomorphism::Policy() const {
  ExponentialPolicy policy = policy_;
  policy.max_squarings = MaxNumIter;
  return policy;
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

// Performs the same call as DoMethod, so the two give identical results.
void Alg_Diffeomorphism::ExponentialDeformationFilter_V2(Fvector3d*** v, Fvector3d*** out,
                                                         int rows, int columns, int planes,
                                                         bool backward) const {
  ExponentiateField(v, out, rows, columns, planes, backward, JacobianThreshold, Policy());
}

void Alg_Diffeomorphism::DoMethod(Fvector3d*** v, Fvector3d*** out, int rows, int columns,
                                  int planes, bool backward) const {
  ExponentiateField(v, out, rows, columns, planes, backward, JacobianThreshold, Policy());
}

void Alg_Diffeomorphism::ExponentialDeformationFilter(Fvector3d*** v, Fvector3d*** out, int rows,
                                                      int columns, int planes,
                                                      bool backward) const {
  ExponentiateFieldOlder(v, out, rows, columns, planes, backward, JacobianThreshold, Policy());
}

double Alg_Diffeomorphism::GetMaximuminSquaredFlowField(Fvector3d*** v, int rows, int columns,
                                                        int planes) const {
  return MaxSquaredFlow(v, rows, columns, planes, Policy().maximum);
}

// Exponentiates v into E, then composes it with D: out(x) = E(x) + D(x + E(x)). E is a second
// result for the caller. D must not share storage with E, which is overwritten before D is read,
// but out may be either of them.
void Alg_Diffeomorphism::GenerateDiffeomorphicDeforamtionField(Fvector3d*** D, Fvector3d*** v,
                                                               Fvector3d*** out, Fvector3d*** E,
                                                               int rows, int columns, int planes,
                                                               bool backward) const {
  ExponentiateField(v, E, rows, columns, planes, backward, JacobianThreshold, Policy());
  ComposeFields(D, E, out, rows, columns, planes);
}

void Alg_Diffeomorphism::CalculateBCHComposition(Fvector3d*** u, Fvector3d*** v, Fvector3d*** w,
                                                 int order, int rows, int columns, int planes,
                                                 float vx, float vy, float vz) const {
  BCHComposition(u, v, w, order, rows, columns, planes, vx, vy, vz);
}

void Alg_Diffeomorphism::CalculateLieBracket(Fvector3d*** u, Fvector3d*** v, Fvector3d*** L,
                                             int rows, int columns, int planes, float vx,
                                             float vy, float vz) const {
  LieBracket(u, v, L, rows, columns, planes, vx, vy, vz);
}

void Alg_Diffeomorphism::CalculateDeformationFieldCentralDifference(
    Fvector3d*** F, float* out, int row, int column, int plane, int rows, int columns,
    int planes, float vx, float vy, float vz) const {
  FieldCentralDifference(F, out, row, column, plane, rows, columns, planes, vx, vy, vz);
}

Fvector3d Alg_Diffeomorphism::InterpolatedDeformationField(float r, float c, float p,
                                                           Fvector3d*** F, int rows, int columns,
                                                           int planes) const {
  return SampleField(F, r, c, p, rows, columns, planes);
}
