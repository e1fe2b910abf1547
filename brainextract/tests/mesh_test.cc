/*
 * Checks that a mesh owns its vertices and faces through copying, assignment, clearing and
 * splitting, and that whole-mesh moves reach each vertex. Copy construction and assignment differ
 * on purpose in these checks: both reset values to 0, but only assignment carries the vertices'
 * data lists over. Movement comes in two forms: transforms change current positions at once, while
 * update applies the next positions that the caller has stored beforehand.
 */
#include "mesh.h"

#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "mesh_inspect.h"

namespace {

using mesh::Mesh;
using mesh::Mpoint;
using mesh::Pt;
using mesh::Triangle;
using mesh::Vec;

// Two faces sharing the edge 0-2, with values and data that copies handle.
void two_faces(Mesh& m) {
  build_mesh(m, {Pt(0, 0, 0), Pt(1, 0, 0), Pt(0, 1, 0), Pt(-1, -1, 0.5)}, {{0, 1, 2}, {0, 2, 3}});
  for (Mpoint* p : m._points) {
    // Values, data and next positions all differ from those of a new vertex, so a copy that keeps
    // or drops one of them is noticed.
    p->set_value(2.5f);
    p->data = {1.0, static_cast<double>(p->get_no())};
    p->_update_coord = Pt(9, 9, 9);
  }
  for (Triangle* t : m._triangles) t->set_value(4.0f);
}

TEST(Mesh, CopyIsDeepWithValuesReset) {
  Mesh m;
  two_faces(m);
  const Mesh c(m);
  ASSERT_EQ(c.nvertices(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Mpoint* p = c.get_point(i);
    EXPECT_NE(p, m.get_point(i));
    EXPECT_TRUE(p->get_coord() == m.get_point(i)->get_coord());
    EXPECT_EQ(p->get_no(), i);
    EXPECT_EQ(p->get_value(), 0.0f);
    // The copy constructor leaves the data list behind, unlike assignment.
    EXPECT_TRUE(p->data.empty());
    EXPECT_TRUE(p->_update_coord == Pt(0, 0, 0));
    EXPECT_EQ(neighbour_numbers(*p), neighbour_numbers(*m.get_point(i)));
  }
  EXPECT_EQ(face_numbers(c), face_numbers(m));
  for (const Triangle* t : c._triangles) EXPECT_EQ(t->get_value(), 0.0f);
  // Moving the original after the copy shows that no vertex is shared between them.
  m.translation(1, 1, 1);
  EXPECT_TRUE(c.get_point(1)->get_coord() == Pt(1, 0, 0));
}

TEST(Mesh, AssignmentCopiesVertexData) {
  Mesh m, a;
  two_faces(m);
  // The target already holds 12 vertices, so assignment has to replace content and not just fill
  // an empty mesh.
  make_mesh_from_icosa(1, a);
  a = m;
  ASSERT_EQ(a.nvertices(), 4);
  EXPECT_EQ(face_numbers(a), face_numbers(m));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a.get_point(i)->data, (std::list<double>{1.0, static_cast<double>(i)}));
    EXPECT_EQ(a.get_point(i)->get_value(), 0.0f);
  }
  for (const Triangle* t : a._triangles) EXPECT_EQ(t->get_value(), 0.0f);
}

TEST(Mesh, SelfAssignmentChangesNothing) {
  Mesh m;
  two_faces(m);
  // Comparing the pointers themselves makes a release and rebuild fail, even if the rebuilt mesh
  // looked equal.
  const std::vector<Mpoint*> points = m._points;
  const std::list<Triangle*> faces = m._triangles;
  Mesh& same = m;
  m = same;
  EXPECT_EQ(m._points, points);
  EXPECT_EQ(m._triangles, faces);
  EXPECT_EQ(m.get_point(3)->get_value(), 2.5f);
  EXPECT_EQ(m.get_point(3)->data.size(), 2u);
  EXPECT_EQ(m._triangles.front()->get_value(), 4.0f);
}

TEST(Mesh, AddvertexSplitsAFaceAroundANewVertex) {
  Mesh m;
  build_mesh(m, {Pt(0, 0, 0), Pt(1, 0, 0), Pt(0, 1, 0)}, {{0, 1, 2}});
  m.addvertex(m._triangles.front(), Pt(0.25, 0.25, 0));
  ASSERT_EQ(m.nvertices(), 4);
  EXPECT_EQ(m.get_point(3)->get_no(), 3);
  EXPECT_TRUE(m.get_point(3)->get_coord() == Pt(0.25, 0.25, 0));
  EXPECT_EQ(face_numbers(m), (std::vector<FaceNumbers>{{3, 1, 0}, {3, 0, 2}, {3, 2, 1}}));
  // Each corner lies in two of the three new faces; a count of 3 there would mean the split face
  // was still linked.
  for (const Mpoint* p : m._points) EXPECT_EQ(p->_triangles.size(), p->get_no() == 3 ? 3u : 2u);
}

TEST(Mesh, ClearIsRepeatableAndLeavesAUsableMesh) {
  Mesh m;
  m.clear();
  EXPECT_EQ(m.nvertices(), 0);
  make_mesh_from_octa(1, m);
  m.clear();
  // A second clear must find no leftover pointers, or vertices would be deleted twice.
  m.clear();
  EXPECT_EQ(m.nvertices(), 0);
  EXPECT_TRUE(m._triangles.empty());
  make_mesh_from_tetra(1, m);
  EXPECT_EQ(m.nvertices(), 4);
}

TEST(Mesh, TransformsMoveEveryVertex) {
  Mesh m;
  // Transforms work on vertices alone, so no faces are needed.
  build_mesh(m, {Pt(1, 0, 0), Pt(0, 2, 0)}, {});
  m.translation(Vec(1, 1, 1));
  EXPECT_TRUE(m.get_point(0)->get_coord() == Pt(2, 1, 1));
  m.rescale(2, Pt(1, 1, 1));
  // The steps build on each other: vertex 1 went from (0, 2, 0) to (1, 3, 1), and doubling its
  // offset from (1, 1, 1) gives (1, 5, 1).
  EXPECT_TRUE(m.get_point(1)->get_coord() == Pt(1, 5, 1));
  m.rotation(0, -1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0);
  // The matrix maps (x, y) to (-y, x), taking vertex 0 from (3, 1, 1) to (-1, 3, 1).
  EXPECT_TRUE(m.get_point(0)->get_coord() == Pt(-1, 3, 1));
  EXPECT_TRUE(m.get_point(1)->get_coord() == Pt(-5, 1, 1));
  for (Mpoint* p : m._points) p->_update_coord = Pt(p->get_no(), 0, 0);
  m.update();
  EXPECT_TRUE(m.get_point(1)->get_coord() == Pt(1, 0, 0));
}

TEST(Mesh, UpdateAppliesNextPositionsTogether) {
  // Next positions computed from current ones do not see each other's moves.
  Mesh m;
  make_mesh_from_icosa(2, m);
  std::vector<Pt> expected;
  for (Mpoint* p : m._points) {
    // Each vertex aims half way to the mean of its neighbours, read while no vertex has moved yet.
    p->_update_coord = p->get_coord() + p->difference_vector() * 0.5;
    expected.push_back(p->_update_coord);
  }
  m.update();
  for (int i = 0; i < m.nvertices(); ++i) EXPECT_TRUE(m.get_point(i)->get_coord() == expected[i]);
}

}  // namespace
