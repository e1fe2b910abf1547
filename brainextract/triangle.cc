/*
 * Links a face into the lists of its three vertices and computes its geometry and its relations to
 * other faces. No coordinates are stored: each result is worked out from the vertices' current
 * positions, so moving a vertex changes it at once. Adjacency compares vertex pointers, whereas
 * equality and intersection work on positions.
 */
#include "triangle.h"

#include <cassert>
#include <cmath>

namespace mesh {

Triangle::Triangle(Mpoint* p1, Mpoint* p2, Mpoint* p3, float val)
    : _vertice{p1, p2, p3}, _value(val) {
  p1->_triangles.push_back(this);
  p2->_triangles.push_back(this);
  p3->_triangles.push_back(this);

  // Removing before appending keeps each neighbour listed once when faces share an edge; a link
  // that already existed moves to the back.
  p1->_neighbours.remove(p2);
  p1->_neighbours.remove(p3);
  p2->_neighbours.remove(p3);
  p2->_neighbours.remove(p1);
  p3->_neighbours.remove(p1);
  p3->_neighbours.remove(p2);

  p1->_neighbours.push_back(p2);
  p1->_neighbours.push_back(p3);
  p2->_neighbours.push_back(p3);
  p2->_neighbours.push_back(p1);
  p3->_neighbours.push_back(p1);
  p3->_neighbours.push_back(p2);
}

// The three vertices must still exist here, so a face has to be destroyed before its points.
Triangle::~Triangle() {
  for (Mpoint* p : _vertice) p->_triangles.remove(this);
}

const Mpoint* Triangle::get_vertice(int i) const {
  assert(i >= 0 && i < 3);
  return _vertice[i];
}

Pt Triangle::centroid() const {
  const Pt& a = _vertice[0]->get_coord();
  const Pt& b = _vertice[1]->get_coord();
  const Pt& c = _vertice[2]->get_coord();
  return Pt((a.X + b.X + c.X) / 3, (a.Y + b.Y + c.Y) / 3, (a.Z + b.Z + c.Z) / 3);
}

Vec Triangle::normal() const {
  return (*_vertice[2] - *_vertice[0]) * (*_vertice[1] - *_vertice[0]);
}

Vec Triangle::area(const Mpoint* p) const {
  const Vec cross = (*_vertice[1] - *_vertice[0]) * (*_vertice[2] - *_vertice[0]);
  const float a = static_cast<float>(0.5 * cross.norm());
  Vec w;
  // The match is by pointer: another point at the same position leaves w zero, and the division
  // below then reports and keeps (0, 0, 0).
  if (p == _vertice[0] || p == _vertice[1] || p == _vertice[2]) w = centroid() - p->get_coord();
  return (w / w.norm()) * static_cast<double>(a);
}

void Triangle::swap() {
  Mpoint* const v1 = _vertice[1];
  _vertice[1] = _vertice[2];
  _vertice[2] = v1;
}

int Triangle::operator<(const Triangle* t) const {
  int count = 0;
  int i1 = 0, j1 = 0, i2 = 0, j2 = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (_vertice[i] == t->_vertice[j]) {
        if (count == 0) {
          i1 = i;
          j1 = j;
        } else {
          i2 = i;
          j2 = j;
        }
        ++count;
      }
  if (count != 2) return 0;
  // Modulo 3, a step of 1 follows the face's order and a step of 2 runs against it. Opposite
  // directions add up to a multiple of 3: positions 0, 1 against 1, 0 give 1 - 1 = 0, while 0, 1
  // against 0, 1 give 2.
  return (i2 - i1 + j2 - j1) % 3 == 0 ? 1 : 2;
}

bool Triangle::operator==(const Triangle& t) const {
  return *_vertice[0] == *t._vertice[0] && *_vertice[1] == *t._vertice[1] &&
         *_vertice[2] == *t._vertice[2];
}

namespace {

// Whether the segment a-b, whose ends lie strictly on opposite sides of the
// plane of face (v0, v1, v2), crosses that face strictly inside.
bool crosses_inside(const Pt& v0, const Pt& v1, const Pt& v2, const Pt& a, const Pt& b) {
  const Vec e1 = v1 - v0;
  const Vec e2 = v2 - v0;
  const Vec e3 = v2 - v1;
  const Vec n = e1 * e2;
  const Vec p1 = a - v0;
  const Vec d = b - a;
  const double denom = n | d;
  if (denom == 0) return false;
  const double lambda = -(n | p1) / denom;
  const Vec q = p1 + d * lambda;
  // q is the crossing point relative to v0. The three products are parallel to n and point the
  // same way when q is inside; on an edge one of them is zero and the strict comparisons fail. For
  // face (0,0,0), (4,0,0), (0,4,0) and a segment from (1,1,-1) to (1,1,3), lambda is 0.25, q is
  // (1,1,0) and their z values are 4, 4 and 8.
  const Vec c1 = e1 * q;
  const Vec c2 = q * e2;
  const Vec c3 = e3 * (q + e1 * (-1));
  const double c13 = c1 | c3, c23 = c2 | c3, c12 = c1 | c2;
  return (c13 > 0 && c23 > 0 && c12 > 0) || (c13 < 0 && c23 < 0 && c12 < 0);
}

// Tests the three edges of face w against face v; every edge is examined.
bool edges_cross(const Pt v[3], const Pt w[3]) {
  const Vec n = (v[1] - v[0]) * (v[2] - v[0]);
  bool result = false;
  for (int i = 0; i < 3; ++i) {
    const Pt& a = w[i];
    const Pt& b = w[(i + 1) % 3];
    if ((n | (a - v[0])) * (n | (b - v[0])) < 0) {
      const bool inside = crosses_inside(v[0], v[1], v[2], a, b);
      result = result || inside;
    }
  }
  return result;
}

}  // namespace

bool Triangle::intersect(const Triangle& t) const {
  const Pt v[3] = {_vertice[0]->get_coord(), _vertice[1]->get_coord(), _vertice[2]->get_coord()};
  const Pt w[3] = {t._vertice[0]->get_coord(), t._vertice[1]->get_coord(),
                   t._vertice[2]->get_coord()};
  const Vec n = (v[1] - v[0]) * (v[2] - v[0]);
  const double s0 = n | (w[0] - v[0]);
  const double s1 = n | (w[1] - v[0]);
  const double s2 = n | (w[2] - v[0]);
  // A zero or NaN s0 makes both comparisons false, and the result is then false.
  if (!(s0 * s1 < 0 || s0 * s2 < 0)) return false;
  // Both directions are needed: a small face can pierce a large one with two of its own edges
  // while no edge of the large face touches it.
  const bool from_t = edges_cross(v, w);
  const bool from_this = edges_cross(w, v);
  return from_t || from_this;
}

}  // namespace mesh
