// A mesh face of three vertices. Its vertex order fixes the orientation:
// normal() is (V2 - V0) x (V1 - V0), so a face whose vertices run clockwise
// seen from outside has an outward normal.
#ifndef BRAINEXTRACT_TRIANGLE_H
#define BRAINEXTRACT_TRIANGLE_H

#include <vector>

#include "mpoint.h"
#include "point.h"

namespace mesh {

class Mesh;

class Triangle {
public:
  // Registers the face with its vertices and links them as neighbours.
  Triangle(Mpoint* p1, Mpoint* p2, Mpoint* p3, float val);
  // Unregisters the face from its vertices; neighbour links stay.
  ~Triangle();
  // Faces are owned by their mesh and never copied as objects.
  Triangle(const Triangle&) = delete;
  Triangle& operator=(const Triangle&) = delete;

  const Mpoint* get_vertice(int i) const;
  float get_value() const { return _value; }
  void set_value(float val) { _value = val; }

  Pt centroid() const;
  Vec normal() const;
  // A vector of the face's area (single precision) pointing from p to the
  // centroid; (0,0,0) with a "division by zero" report when p is not a vertex.
  Vec area(const Mpoint* p) const;
  // Reverses the orientation (exchanges V1 and V2).
  void swap();
  // Edge adjacency: 0 without exactly one shared edge, 1 when the two faces
  // run along it in opposite directions (orientations agree), 2 otherwise.
  int operator<(const Triangle* t) const;
  // Same vertex positions in the same order.
  bool operator==(const Triangle& t) const;
  // True when an edge of one face crosses the other face's interior.
  bool intersect(const Triangle& t) const;

  std::vector<double> data;  // callers' working values
  bool oriented = false;     // working flag of Mesh::reorientate

private:
  friend class Mesh;

  Mpoint* _vertice[3];
  float _value;
};

}  // namespace mesh

#endif
