// Sweep record of the self-intersection test: a vertex and a copy of the list
// of faces using it, ordered by the vertex's x coordinate.
#ifndef BRAINEXTRACT_PT_SPECIAL_H
#define BRAINEXTRACT_PT_SPECIAL_H

#include <list>

#include "mpoint.h"
#include "triangle.h"

namespace mesh {

class Pt_special {
public:
  explicit Pt_special(Mpoint* p) : P(p), T(p->_triangles) {}

  // Smaller x first; a NaN x sorts after every number so that the order stays
  // a strict weak ordering.
  bool operator<(const Pt_special& p) const;

  Mpoint* P;
  std::list<Triangle*> T;
};

bool compPt(const Pt_special* a, const Pt_special* b);

}  // namespace mesh

#endif
