/*
 * Implements the helpers that need no voxel type: error reporting, axis codes, edge reflection,
 * extrapolation mapping, p-value lookup and eigenvalue ordering. They keep no state between calls.
 * The extrapolation mapping reports failure through imthrow, while the two lookups return a marker
 * for unmatched input.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "core/volaris.h"

namespace VOLARIS {

void imthrow(const std::string& message, int code) {
  std::cerr << "Image Exception : #" << code << " :: " << message << std::endl;
  throw NEWMAT::BaseException(message.c_str());
}

int dimarg(const std::string& val) {
  if (val == "x") return 1;
  if (val == "x-" || val == "-x") return -1;
  if (val == "y") return 2;
  if (val == "y-" || val == "-y") return -2;
  if (val == "z") return 3;
  if (val == "z-" || val == "-z") return -3;
  return 0;
}

int mirrorclamp(int x, int x1, int x2) {
  // 64-bit throughout: the doubled range of the reflection does not fit an int
  // for ranges near the ends of the int range.
  const std::int64_t lo = std::min(x1, x2);
  const std::int64_t hi = std::max(x1, x2);
  if (lo == hi) return static_cast<int>(lo);
  // One period runs the range forwards and then backwards, repeating both edges. In 2..5 it is 8,
  // so 7 exceeds hi and folds to 11 - 7 = 4.
  const std::int64_t period = 2 * (hi - lo + 1);
  std::int64_t r = (static_cast<std::int64_t>(x) - lo) % period;
  if (r < 0) r += period;
  r += lo;
  if (r > hi) r = 2 * hi + 1 - r;
  return static_cast<int>(r);
}

KNOTTER::ExtrapolationType translate_extrapolation_type(extrapolation ep) {
  switch (ep) {
    case zerofill:
    case padfill:
    case assertinside:
    case throwoutside:
      return KNOTTER::ExtrapZero;
    case edgeslice:
      return KNOTTER::ExtrapConstant;
    case mirrorfill:
      return KNOTTER::ExtrapMirror;
    case periodicfill:
      return KNOTTER::ExtrapPeriodic;
    case userextrapolation:
      // No break is needed, since imthrow does not return.
      imthrow("translate_extrapolation_type: userextrapolation not implemented for spline interpolation", 10);
  }
  imthrow("translate_extrapolation_type: I am lost", 10);
}

int get_pval_index(const std::vector<float>& pvals, float p) {
  for (std::size_t i = 0; i < pvals.size(); ++i) {
    const float q = pvals[i];
    float m = std::min(q, 1.0f - q);
    // Without this floor an exact match on 0 or 1 would compute 0 / 0, and the NaN would fail the
    // comparison.
    if (m < 1e-5f) m = 1e-5f;
    const float quotient = (p - q) / m;
    if (std::fabs(static_cast<double>(quotient)) < 0.001) return static_cast<int>(i);
  }
  return pval_index_end();
}

void order_principal_axes(NEWMAT::DiagonalMatrix& evals, NEWMAT::Matrix& evecs) {
  auto exchange = [&](int a, int b) {
    std::swap(evals(a), evals(b));
    // Column() refers into the matrix, so this copy must be taken before the column is
    // overwritten.
    const NEWMAT::ColumnVector ca = evecs.Column(a);
    evecs.Column(a) = evecs.Column(b);
    evecs.Column(b) = ca;
  };
  // Eigenvalues 3, 1, 2 become 1, 3, 2 after the first exchange and 1, 2, 3 after the second.
  int k = 1;
  if (evals(2) < evals(k)) k = 2;
  if (evals(3) < evals(k)) k = 3;
  if (k != 1) exchange(1, k);
  if (evals(2) > evals(3)) exchange(2, 3);
}

}  // namespace VOLARIS
