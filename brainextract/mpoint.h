// The mesh vertex: a position that knows the faces using it and the vertices
// sharing an edge with it, and computes the local geometry the surface
// evolution derives its forces from.
#ifndef BRAINEXTRACT_MPOINT_H
#define BRAINEXTRACT_MPOINT_H

#include <list>

#include "point.h"

namespace mesh {

class Triangle;

class Mpoint {
public:
  Mpoint(const Pt& p, int counter, float val);
  Mpoint(double x, double y, double z, int counter, float val);
  // Vertices are owned by their mesh and never copied as objects.
  Mpoint(const Mpoint&) = delete;
  Mpoint& operator=(const Mpoint&) = delete;

  const Pt& get_coord() const { return _coord; }
  int get_no() const { return _no; }
  float get_value() const { return _value; }
  void set_value(float val) { _value = val; }

  void translation(double x, double y, double z);
  void rescale(double t, double x, double y, double z);
  void rotation(double r11, double r12, double r13, double r21, double r22, double r23, double r31,
                double r32, double r33, double x, double y, double z);
  // The next position becomes the current one.
  void update() { _coord = _update_coord; }

  Vec local_normal() const;
  Pt medium_neighbours() const;
  Vec difference_vector() const;
  Vec orthogonal() const;
  Vec tangential() const;
  Vec max_triangle() const;
  double medium_distance_of_neighbours() const;

  Pt _update_coord;                  // next position, written by the evolution
  std::list<Triangle*> _triangles;   // faces using this vertex, in registration order
  std::list<Mpoint*> _neighbours;    // vertices sharing an edge, last connected at the end
  std::list<double> data;            // caller's values

private:
  Pt _coord;
  const int _no;
  float _value;
};

Vec operator-(const Mpoint& p1, const Mpoint& p2);
Vec operator-(const Mpoint& p1, const Pt& p2);
Vec operator-(const Pt& p1, const Mpoint& p2);
bool operator==(const Mpoint& p1, const Mpoint& p2);
// True when some neighbour of p1 lies at p2's position.
bool operator<(const Mpoint& p1, const Mpoint& p2);

}  // namespace mesh

#endif
