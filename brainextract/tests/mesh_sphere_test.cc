/*
 * Builds icosahedron, octahedron and tetrahedron meshes, with and without refinement, and splits
 * small hand-made meshes to pin down vertex numbers, face order, winding and how midpoints are
 * shared. The exact tables matter because a refinement numbers its new vertices after the old ones
 * and derives its faces from the old face list, so a change of order in a base table shows up in
 * each later level. Most tests end in one shared structural check of numbering and vertex-face
 * links. The flat meshes call retessellate directly, which separates the splitting from the
 * placing of vertices on the unit sphere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "mesh.h"
#include "mesh_inspect.h"

namespace {

using mesh::Mesh;
using mesh::Mpoint;
using mesh::Pt;
using mesh::Triangle;

// The squares of these two add up to 1, so a vertex with coordinates (±tau, ±one, 0) in some order
// lies on the unit sphere to about ten digits.
const double tau = 0.8506508084;
const double one = 0.5257311121;

// The numbering, face-vertex and face-list invariants every operation keeps.
void expect_consistent(const Mesh& m) {
  // A vertex number doubles as its index in the mesh, which the pointer lookup below relies on.
  for (int i = 0; i < m.nvertices(); ++i) EXPECT_EQ(m.get_point(i)->get_no(), i);
  for (const Triangle* t : m._triangles)
    for (int k = 0; k < 3; ++k) {
      const Mpoint* v = t->get_vertice(k);
      // The assertion leaves only this helper when it fails; the calling test carries on.
      ASSERT_EQ(m.get_point(v->get_no()), v);
      int uses = 0;
      // Counting catches both a face missing from its vertex's list and one linked twice.
      for (const Triangle* u : v->_triangles) uses += u == t;
      EXPECT_EQ(uses, 1);
    }
}

TEST(Icosahedron, TableWithoutRefinement) {
  const Pt table[12] = {{tau, one, 0},  {-tau, one, 0},  {-tau, -one, 0}, {tau, -one, 0},
                        {one, 0, tau},  {one, 0, -tau},  {-one, 0, -tau}, {-one, 0, tau},
                        {0, tau, one},  {0, -tau, one},  {0, -tau, -one}, {0, tau, -one}};
  // The argument 1 means the bare solid, and 0 and -1 must give that same solid rather than fail.
  for (int n : {1, 0, -1}) {
    SCOPED_TRACE(n);
    Mesh m;
    make_mesh_from_icosa(n, m);
    ASSERT_EQ(m.nvertices(), 12);
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(m.get_point(i)->get_coord().X, table[i].X);
      EXPECT_EQ(m.get_point(i)->get_coord().Y, table[i].Y);
      EXPECT_EQ(m.get_point(i)->get_coord().Z, table[i].Z);
    }
    const std::vector<FaceNumbers> faces = face_numbers(m);
    ASSERT_EQ(faces.size(), 20u);
    EXPECT_EQ(faces[0], (FaceNumbers{4, 7, 8}));
    EXPECT_EQ(faces[19], (FaceNumbers{6, 2, 10}));
    // Neighbour order is compared too, so linking the faces in another order fails here even if
    // the shape is the same.
    EXPECT_EQ(neighbour_numbers(*m.get_point(0)), (std::vector<int>{3, 8, 4, 5, 11}));
    EXPECT_EQ(neighbour_numbers(*m.get_point(4)), (std::vector<int>{7, 0, 8, 9, 3}));
    expect_consistent(m);
  }
}

TEST(Icosahedron, OneRefinement) {
  Mesh m;
  make_mesh_from_icosa(2, m);
  // Each of the 30 edges adds one vertex to the 12, and each of the 20 faces becomes four.
  ASSERT_EQ(m.nvertices(), 42);
  ASSERT_EQ(m._triangles.size(), 80u);
  for (const Mpoint* p : m._points) {
    const Pt& c = p->get_coord();
    EXPECT_NEAR(std::sqrt(c.X * c.X + c.Y * c.Y + c.Z * c.Z), 1, 1e-9);
  }
  const std::vector<FaceNumbers> faces = face_numbers(m);
  // M0, M1 and M2 are the midpoints opposite the face's vertices 4, 7 and 8, numbered 12, 13 and
  // 14. The inner face comes first, as (M2, M0, M1).
  EXPECT_EQ(faces[0], (FaceNumbers{14, 12, 13}));
  // The rest of the split of (4, 7, 8): (M1, V0, M2), (M0, V2, M1), (M2, V1, M0).
  EXPECT_EQ(faces[1], (FaceNumbers{13, 4, 14}));
  EXPECT_EQ(faces[2], (FaceNumbers{12, 8, 13}));
  EXPECT_EQ(faces[3], (FaceNumbers{14, 7, 12}));
  // Vertex 12 starts as the midpoint of 7 and 8, about (-0.263, 0.425, 0.688) with length 0.851.
  // Dividing by that length gives the values below, so midpoints are moved out to the sphere.
  const Pt& v12 = m.get_point(12)->get_coord();
  EXPECT_NEAR(v12.X, -0.309017, 1e-6);
  EXPECT_NEAR(v12.Y, 0.5, 1e-6);
  EXPECT_NEAR(v12.Z, 0.809017, 1e-6);
  expect_consistent(m);
}

TEST(Icosahedron, ToolSphere) {
  Mesh m;
  make_mesh_from_icosa(5, m);
  // Argument 5 means four refinements: 10·256 + 2 vertices and 20·256 faces.
  ASSERT_EQ(m.nvertices(), 2562);
  ASSERT_EQ(m._triangles.size(), 5120u);
  std::map<std::size_t, int> degrees;
  for (const Mpoint* p : m._points) ++degrees[p->_neighbours.size()];
  // The 12 original corners keep five neighbours through every split, while each midpoint gets
  // six.
  EXPECT_EQ(degrees, (std::map<std::size_t, int>{{5, 12}, {6, 2550}}));
  for (const Triangle* t : m._triangles) {
    const Pt c = t->centroid();
    // The centre is the origin, so a positive product with the centroid means the normal points
    // outward.
    EXPECT_GT(t->normal() | (c - Pt(0, 0, 0)), 0);
  }
  expect_consistent(m);
}

TEST(Polyhedra, CountsFollowTheRefinements) {
  struct Case {
    const char* name;
    void (*make)(int, Mesh&);
    // A closed surface of triangles without holes has half as many vertices as faces, plus 2, so
    // this base is half of base_faces.
    int base_vertices;  // vertices = base·4^k + 2
    int base_faces;     // faces = base·4^k
  };
  const Case cases[] = {{"icosahedron", mesh::make_mesh_from_icosa, 10, 20},
                        {"octahedron", mesh::make_mesh_from_octa, 4, 8},
                        {"tetrahedron", mesh::make_mesh_from_tetra, 2, 4}};
  for (const Case& c : cases)
    for (int k = 0; k <= 3; ++k) {
      SCOPED_TRACE(testing::Message() << c.name << " k=" << k);
      Mesh m;
      c.make(k + 1, m);
      // The shift yields 4^k; at k = 3 it is 64, giving the icosahedron 642 vertices and 1280
      // faces.
      const int f = 1 << (2 * k);
      EXPECT_EQ(m.nvertices(), c.base_vertices * f + 2);
      EXPECT_EQ(static_cast<int>(m._triangles.size()), c.base_faces * f);
      expect_consistent(m);
    }
}

TEST(Polyhedra, PreviousContentIsReplaced) {
  for (auto make : {mesh::make_mesh_from_icosa, mesh::make_mesh_from_octa,
                    mesh::make_mesh_from_tetra}) {
    Mesh m;
    // The mesh first holds 162 vertices and 320 faces, so appending to it instead of replacing
    // would break the bounds below, which are the icosahedron's own counts.
    make_mesh_from_icosa(3, m);
    make(1, m);
    EXPECT_LE(m.nvertices(), 12);
    EXPECT_LE(m._triangles.size(), 20u);
    expect_consistent(m);
  }
}

TEST(Polyhedra, OctahedronAndTetrahedronTables) {
  Mesh o;
  make_mesh_from_octa(1, o);
  EXPECT_EQ(face_numbers(o), (std::vector<FaceNumbers>{{0, 4, 2}, {2, 4, 1}, {1, 4, 3}, {3, 4, 0},
                                                        {0, 2, 5}, {2, 1, 5}, {1, 3, 5}, {3, 0, 5}}));
  for (const Triangle* t : o._triangles) EXPECT_GT(t->normal() | (t->centroid() - Pt()), 0);
  Mesh t;
  make_mesh_from_tetra(1, t);
  // Exact comparison works because the unrefined table value is stored without any rescaling.
  EXPECT_EQ(t.get_point(2)->get_coord().Y, 0.5773502692);
  EXPECT_EQ(t.get_point(2)->get_coord().Z, -0.5773502692);
  EXPECT_EQ(face_numbers(t), (std::vector<FaceNumbers>{{0, 1, 2}, {0, 1, 3}, {0, 3, 2}, {3, 1, 2}}));
  std::vector<bool> outward;
  for (const Triangle* f : t._triangles) outward.push_back((f->normal() | (f->centroid() - Pt())) > 0);
  // Only the first tetrahedron face is wound outward. Code that needs outward normals on this
  // solid has to call reorientate first, which follows the first face.
  EXPECT_EQ(outward, (std::vector<bool>{true, false, false, false}));
}

TEST(Retessellate, IsolatedFace) {
  Mesh m;
  build_mesh(m, {Pt(0, 0, 0), Pt(2, 0, 0), Pt(0, 2, 0)}, {{0, 1, 2}});
  m.retessellate();
  ASSERT_EQ(m.nvertices(), 6);
  // The midpoint stays in the plane of the face, so retessellate itself does no projection onto a
  // sphere.
  EXPECT_TRUE(m.get_point(3)->get_coord() == Pt(1, 1, 0));  // M0, opposite vertex 0
  EXPECT_TRUE(m.get_point(4)->get_coord() == Pt(0, 1, 0));
  EXPECT_TRUE(m.get_point(5)->get_coord() == Pt(1, 0, 0));
  EXPECT_EQ(face_numbers(m),
            (std::vector<FaceNumbers>{{5, 3, 4}, {4, 0, 5}, {3, 2, 4}, {5, 1, 3}}));
  // Corners 0 to 2 were neighbours before the split; those links must be gone, leaving only
  // midpoints numbered 3 and up.
  for (int i = 0; i < 3; ++i)
    for (int n : neighbour_numbers(*m.get_point(i))) EXPECT_GE(n, 3) << "corner " << i;
  // Midpoint 3 touches the other two midpoints and the two ends of its edge, 1 and 2.
  EXPECT_EQ(neighbour_numbers(*m.get_point(3)).size(), 4u);
  expect_consistent(m);
}

TEST(Retessellate, SharedEdgeGetsOneMidpoint) {
  Mesh m;
  build_mesh(m, {Pt(0, 0, 0), Pt(2, 0, 0), Pt(0, 2, 0), Pt(2, 2, 0)}, {{0, 1, 2}, {1, 3, 2}});
  m.retessellate();
  EXPECT_EQ(m.nvertices(), 9);  // 4 + 5 edges
  EXPECT_EQ(m._triangles.size(), 8u);
  // The midpoint (1, 1, 0) of the shared edge is used by six faces.
  int at_centre = 0;
  for (const Mpoint* p : m._points)
    if (p->get_coord() == Pt(1, 1, 0)) {
      ++at_centre;
      // Each of the two old faces contributes its inner face and two corner faces at this
      // midpoint.
      EXPECT_EQ(p->_triangles.size(), 6u);
      EXPECT_EQ(p->_neighbours.size(), 6u);
    }
  EXPECT_EQ(at_centre, 1);
  expect_consistent(m);
}

TEST(Retessellate, MidpointsAreFoundByPosition) {
  // Two faces on separate vertices at the same positions share their midpoints,
  // and so do faces far out, beyond the range of the position index.
  for (double far : {0.0, 3e9}) {
    SCOPED_TRACE(far);
    Mesh m;
    build_mesh(m,
               {Pt(far, 0, 0), Pt(far + 2, 0, 0), Pt(far, 2, 0), Pt(far, 0, 0), Pt(far + 2, 0, 0),
                Pt(far, 2, 0)},
               {{0, 1, 2}, {3, 4, 5}});
    m.retessellate();
    // The six old vertices stay separate although they coincide in pairs; only the midpoints
    // merge, giving 6 + 3 rather than 6 + 6.
    EXPECT_EQ(m.nvertices(), 9);
    EXPECT_EQ(m._triangles.size(), 8u);
    expect_consistent(m);
  }
}

TEST(Retessellate, NearbyMidpointsStayApart) {
  // Midpoints 2e-8 apart are different positions; 0.5e-8 apart they are one.
  for (const auto& [shift, expected] : {std::pair{2e-8, 12}, std::pair{0.5e-8, 9}}) {
    SCOPED_TRACE(shift);
    Mesh m;
    build_mesh(m,
               {Pt(0, 0, 0), Pt(2, 0, 0), Pt(0, 2, 0), Pt(shift, 0, 0), Pt(2 + shift, 0, 0),
                Pt(shift, 2, 0)},
               {{0, 1, 2}, {3, 4, 5}});
    m.retessellate();
    EXPECT_EQ(m.nvertices(), expected);
  }
}

TEST(Retessellate, EmptyMeshIsUnchanged) {
  Mesh m;
  m.retessellate();
  EXPECT_EQ(m.nvertices(), 0);
  EXPECT_TRUE(m._triangles.empty());
}

}  // namespace
