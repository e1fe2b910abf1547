// Reads a mesh's structure as plain numbers for comparisons in tests, and
// builds meshes and loose patches of vertices and faces to test on.
#ifndef BRAINEXTRACT_TESTS_MESH_INSPECT_H
#define BRAINEXTRACT_TESTS_MESH_INSPECT_H

#include <array>
#include <list>
#include <memory>
#include <vector>

#include "mesh.h"

using FaceNumbers = std::array<int, 3>;

inline std::vector<FaceNumbers> face_numbers(const mesh::Mesh& m) {
  std::vector<FaceNumbers> out;
  for (const mesh::Triangle* t : m._triangles)
    out.push_back({t->get_vertice(0)->get_no(), t->get_vertice(1)->get_no(),
                   t->get_vertice(2)->get_no()});
  return out;
}

inline std::vector<int> neighbour_numbers(const mesh::Mpoint& p) {
  std::vector<int> out;
  for (const mesh::Mpoint* n : p._neighbours) out.push_back(n->get_no());
  return out;
}

// A mesh of the given vertices and faces (vertex numbers), all values 0.
inline void build_mesh(mesh::Mesh& m, const std::vector<mesh::Pt>& points,
                       const std::vector<FaceNumbers>& faces) {
  m.clear();
  for (const mesh::Pt& p : points)
    m._points.push_back(new mesh::Mpoint(p, m.nvertices(), 0.0f));
  for (const FaceNumbers& f : faces)
    m._triangles.push_back(
        new mesh::Triangle(m._points[f[0]], m._points[f[1]], m._points[f[2]], 0.0f));
}

// Vertices and faces over them; faces are released before vertices.
struct Patch {
  std::vector<std::unique_ptr<mesh::Mpoint>> points;
  std::vector<std::unique_ptr<mesh::Triangle>> faces;
  ~Patch() { faces.clear(); }
  mesh::Mpoint* add(double x, double y, double z) {
    points.push_back(
        std::make_unique<mesh::Mpoint>(x, y, z, static_cast<int>(points.size()), 0.0f));
    return points.back().get();
  }
  mesh::Triangle* face(int a, int b, int c) {
    faces.push_back(
        std::make_unique<mesh::Triangle>(points[a].get(), points[b].get(), points[c].get(), 0));
    return faces.back().get();
  }
  mesh::Mpoint& operator[](int i) { return *points[i]; }
};

#endif
