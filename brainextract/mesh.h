// The triangulated surface of the brain extraction tools: it owns its
// vertices and faces, keeps every vertex numbered by its index in the vertex
// vector, and offers the sphere constructors, refinement, geometric queries
// and the mesh file formats.
#ifndef BRAINEXTRACT_MESH_H
#define BRAINEXTRACT_MESH_H

#include <iosfwd>
#include <list>
#include <string>
#include <vector>

#include "mpoint.h"
#include "point.h"
#include "triangle.h"

namespace mesh {

class Mesh {
public:
  Mesh() = default;
  // Deletes the faces first, then the vertices.
  ~Mesh();
  // Deep copy: same positions, numbers and faces; values reset to 0, no data.
  Mesh(const Mesh& m);
  // Deep assignment: as the copy, but each vertex also takes the data of m's.
  // Returns a copy of the assigned mesh.
  Mesh operator=(const Mesh& m);

  void clear();
  int nvertices() const { return static_cast<int>(_points.size()); }
  Mpoint* get_point(int i) const;

  // Every vertex takes its next position.
  void update();
  void translation(double x, double y, double z);
  void translation(const Vec& v);
  void rescale(double t, double x, double y, double z);
  void rescale(double t, const Pt& p);
  void rotation(double r11, double r12, double r13, double r21, double r22, double r23, double r31,
                double r32, double r33, double x, double y, double z);
  // Splits face t (a face of this mesh) around a new vertex at p.
  void addvertex(Triangle* t, const Pt& p);
  // Splits every face into four at its edge midpoints.
  void retessellate();

  // Signed distance from p: negative behind the nearest face's normal.
  double distance(const Pt& p) const;
  // Swaps faces so that each agrees in orientation with those reached before.
  void reorientate();
  // Distortion of close non-neighbour vertex pairs against the original mesh.
  double self_intersection(const Mesh& original) const;
  // True when two faces that share no vertex position intersect.
  bool real_self_intersection();

  // Types: 1 OFF, 2 ASCII surface, 3 VTK polygon data.
  void stream_mesh(std::ostream& os, int type) const;
  void display() const;
  // True when the file was fully written (or the name "c" cancelled it).
  bool save(const std::string& s, int type) const;
  bool save_fs_label(const std::string& s, bool RAS) const;
  // Returns the type read, or 0 when cancelled.
  int load(const std::string& s);
  void load_off(const std::string& s);
  void load_vtk_ASCII(const std::string& s);
  void load_fs(const std::string& s);
  void load_fs_label(const std::string& s, const int& value);

  std::vector<Mpoint*> _points;    // owned; the vertex at index i has number i
  std::list<Triangle*> _triangles;  // owned

private:
  void copy_from(const Mesh& m, bool with_data);
  void read_off(const std::string& name);
  void read_vtk(const std::string& name);
  void read_fs(const std::string& name);
};

std::ostream& operator<<(std::ostream& os, const Mesh& m);

// Replace m's content by the polyhedron refined n - 1 times and projected back
// onto the unit sphere after every refinement.
void make_mesh_from_icosa(int n, Mesh& m);
void make_mesh_from_octa(int n, Mesh& m);
void make_mesh_from_tetra(int n, Mesh& m);

}  // namespace mesh

#endif
