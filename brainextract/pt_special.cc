/*
 * Orders sweep records by their vertices' x, read through P at each comparison, for sorting
 * pointers by value.
 */
#include "pt_special.h"

#include <cmath>

namespace mesh {

bool Pt_special::operator<(const Pt_special& p) const {
  const double a = P->get_coord().X;
  const double b = p.P->get_coord().X;
  return a < b || (std::isnan(b) && !std::isnan(a));
}

bool compPt(const Pt_special* a, const Pt_special* b) { return *a < *b; }

}  // namespace mesh
