/*
 * Moves a vertex and derives local geometry from its linked faces and neighbours. The vector from
 * the vertex to its neighbours' mean is split into a part along the local normal and a remainder.
 * Results are worked out anew on each call, so they follow the current positions.
 */
#include "mpoint.h"

#include <vector>

#include "triangle.h"

namespace mesh {

Mpoint::Mpoint(const Pt& p, int counter, float val) : _coord(p), _no(counter), _value(val) {}

Mpoint::Mpoint(double x, double y, double z, int counter, float val)
    : _coord(x, y, z), _no(counter), _value(val) {}

// Changes only the current position; a later update() replaces it with _update_coord.
void Mpoint::translation(double x, double y, double z) { _coord = _coord + Vec(x, y, z); }

void Mpoint::rescale(double t, double x, double y, double z) {
  const Pt c(x, y, z);
  _coord = c + t * (_coord - c);
}

void Mpoint::rotation(double r11, double r12, double r13, double r21, double r22, double r23,
                      double r31, double r32, double r33, double x, double y, double z) {
  const Pt c(x, y, z);
  const Vec d = _coord - c;
  _coord = c + Vec(r11 * d.X + r12 * d.Y + r13 * d.Z, r21 * d.X + r22 * d.Y + r23 * d.Z,
                   r31 * d.X + r32 * d.Y + r33 * d.Z);
}

Vec Mpoint::local_normal() const {
  Vec n;
  for (const Triangle* t : _triangles) n += t->normal();
  // Opposing normals can cancel to zero, which normalize() leaves as zero.
  n.normalize();
  return n;
}

Pt Mpoint::medium_neighbours() const {
  double x = 0, y = 0, z = 0;
  for (const Mpoint* p : _neighbours) {
    x += p->_coord.X;
    y += p->_coord.Y;
    z += p->_coord.Z;
  }
  // No neighbours: 0/0, NaN on purpose.
  const double n = static_cast<double>(static_cast<int>(_neighbours.size()));
  return Pt(x / n, y / n, z / n);
}

Vec Mpoint::difference_vector() const { return medium_neighbours() - _coord; }

Vec Mpoint::orthogonal() const {
  const Vec n = local_normal();
  // The normal has unit length, so the dot product is the signed length along it. The parentheses
  // are needed because | binds more loosely than *.
  return n * (difference_vector() | n);
}

Vec Mpoint::tangential() const { return difference_vector() - orthogonal(); }

Vec Mpoint::max_triangle() const {
  Vec result;
  std::vector<float> areas;
  std::size_t best = 0;
  for (const Triangle* t : _triangles) {
    const Vec v = t->area(this);
    areas.push_back(static_cast<float>(v.norm()));
    // The first face compares with itself and is taken. On ties the later face wins: areas 2, 5,
    // 5, 3 select the third. Without faces the result stays zero.
    if (areas.back() >= areas[best]) {
      result = v;
      best = areas.size() - 1;
    }
  }
  return result;
}

double Mpoint::medium_distance_of_neighbours() const {
  double sum = 0;
  for (const Mpoint* p : _neighbours) sum += (p->_coord - _coord).norm();
  // Without neighbours this is 0/0, hence NaN.
  return sum / static_cast<double>(static_cast<int>(_neighbours.size()));
}

Vec operator-(const Mpoint& p1, const Mpoint& p2) { return p1.get_coord() - p2.get_coord(); }

Vec operator-(const Mpoint& p1, const Pt& p2) { return p1.get_coord() - p2; }

Vec operator-(const Pt& p1, const Mpoint& p2) { return p1 - p2.get_coord(); }

bool operator==(const Mpoint& p1, const Mpoint& p2) { return p1.get_coord() == p2.get_coord(); }

// Tests adjacency by position, not order, so it is unsuitable for sorting.
bool operator<(const Mpoint& p1, const Mpoint& p2) {
  for (const Mpoint* n : p1._neighbours)
    if (*n == p2) return true;
  return false;
}

}  // namespace mesh
