#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <vector>

#include "mesh.h"
#include "mesh_inspect.h"
#include "stream_capture.h"

namespace {

using mesh::Mesh;
using mesh::Mpoint;
using mesh::Pt;
using mesh::Triangle;
using mesh::Vec;

// Appends a copy of src, moved by shift, to dst with vertex numbers following on.
void append_moved(Mesh& dst, const Mesh& src, const Vec& shift) {
  const int base = dst.nvertices();
  for (const Mpoint* p : src._points)
    dst._points.push_back(new Mpoint(p->get_coord() + shift, base + p->get_no(), 0.0f));
  for (const Triangle* t : src._triangles)
    dst._triangles.push_back(new Triangle(dst._points[base + t->get_vertice(0)->get_no()],
                                          dst._points[base + t->get_vertice(1)->get_no()],
                                          dst._points[base + t->get_vertice(2)->get_no()], 0.0f));
}

void expect_sweep_data(const Mesh& m) {
  for (const Triangle* t : m._triangles) {
    ASSERT_EQ(t->data.size(), 5u);
    EXPECT_TRUE(t->data[0] == 0 || t->data[0] == 1 || t->data[0] == 2);
  }
}

TEST(RealSelfIntersection, SphereIsFreeOfIntersections) {
  Mesh m;
  make_mesh_from_icosa(5, m);
  EXPECT_FALSE(m.real_self_intersection());
  expect_sweep_data(m);
  for (const Triangle* t : m._triangles) EXPECT_EQ(t->data[0], 2);  // every face fully swept
  const Triangle* first = m._triangles.front();
  const Pt c = first->centroid();
  EXPECT_NEAR(first->data[1], c.X, 1e-15);
  EXPECT_NEAR(first->data[2], c.Y, 1e-15);
  EXPECT_NEAR(first->data[3], c.Z, 1e-15);
  // A second call rebuilds the values rather than appending to them.
  EXPECT_FALSE(m.real_self_intersection());
  expect_sweep_data(m);
}

TEST(RealSelfIntersection, OverlappingSpheresIntersect) {
  Mesh sphere;
  make_mesh_from_icosa(5, sphere);
  Mesh m;
  append_moved(m, sphere, Vec(0, 0, 0));
  append_moved(m, sphere, Vec(0.5, 0, 0));
  EXPECT_TRUE(m.real_self_intersection());
  expect_sweep_data(m);
}

TEST(RealSelfIntersection, EmptyAndApartMeshes) {
  Mesh empty;
  EXPECT_FALSE(empty.real_self_intersection());
  Mesh sphere, m;
  make_mesh_from_icosa(3, sphere);
  append_moved(m, sphere, Vec(0, 0, 0));
  append_moved(m, sphere, Vec(2.5, 0, 0));
  EXPECT_FALSE(m.real_self_intersection());
}

TEST(RealSelfIntersection, VertexWithoutPositionIsSweptSafely) {
  // A vertex whose position became NaN sorts last and is tested against nothing.
  Mesh m;
  make_mesh_from_icosa(3, m);
  m.get_point(17)->_update_coord = Pt(std::nan(""), 0, 0);
  for (Mpoint* p : m._points)
    if (p->get_no() != 17) p->_update_coord = p->get_coord();
  m.update();
  EXPECT_FALSE(m.real_self_intersection());
  expect_sweep_data(m);
}

TEST(RealSelfIntersection, FacesSharingAVertexPositionAreNotTested) {
  // Face g crosses face f (an edge of g passes through f's interior); with g's
  // last vertex at f's first vertex position the pair is skipped.
  for (const auto& [corner, expected] : {std::pair{Pt(0, 0, 0), false}, std::pair{Pt(0, 0, 0.1), true}}) {
    SCOPED_TRACE(expected);
    Mesh m;
    build_mesh(m, {Pt(0, 0, 0), Pt(4, 0, 0), Pt(0, 4, 0), Pt(2, 1, -1), Pt(1, 2, 3), corner},
               {{0, 1, 2}, {3, 4, 5}});
    const Triangle* f = m._triangles.front();
    const Triangle* g = m._triangles.back();
    EXPECT_TRUE(f->intersect(*g));
    EXPECT_EQ(m.real_self_intersection(), expected);
  }
}

TEST(Distance, SignedDistanceToTheSphere) {
  Mesh m;
  make_mesh_from_icosa(5, m);
  EXPECT_NEAR(m.distance(Pt(0, 0, 0)), -0.9989, 1e-4);
  EXPECT_NEAR(m.distance(Pt(2, 0, 0)), 1, 1e-9);
  EXPECT_LT(m.distance(Pt(0.5, 0.1, 0.2)), 0);
  EXPECT_GT(m.distance(Pt(0, -1.3, 0.2)), 0);
}

TEST(Distance, NearestVertexDecidesWhenNoFaceIsCloser) {
  // Beyond the corner of a single face the nearest vertex gives distance and sign.
  Mesh m;
  build_mesh(m, {Pt(0, 0, 0), Pt(1, 0, 0), Pt(0, 1, 0)}, {{0, 2, 1}});  // normal +z
  EXPECT_NEAR(m.distance(Pt(-3, -4, 0)), 5, 1e-12);
  EXPECT_NEAR(m.distance(Pt(-3, 0, 4)), 5, 1e-12);
  EXPECT_NEAR(m.distance(Pt(-3, 0, -4)), -5, 1e-12);
  EXPECT_NEAR(m.distance(Pt(0.2, 0.2, -0.5)), -0.5, 1e-12);  // foot on the face
}

TEST(Distance, NothingWithinReach) {
  Mesh empty;
  EXPECT_EQ(empty.distance(Pt(1, 2, 3)), 50000);
  Mesh m;
  make_mesh_from_icosa(2, m);
  const Mesh before(m);
  EXPECT_EQ(m.distance(Pt(1e6, 0, 0)), 50000);
  for (int i = 0; i < m.nvertices(); ++i)
    EXPECT_TRUE(m.get_point(i)->get_coord() == before.get_point(i)->get_coord());
}

TEST(SelfIntersectionMeasure, AgainstReferences) {
  Mesh m;
  make_mesh_from_icosa(3, m);
  const Mesh copy(m);
  EXPECT_EQ(m.self_intersection(copy), 0);

  Mesh scaled(m);
  scaled.rescale(3, 0, 0, 0);
  EXPECT_NEAR(scaled.self_intersection(m), 0, 1e-20);

  // Pull vertex 0 most of the way to a vertex of its second ring: that pair is
  // now close and far apart in the reference, other pairs keep their ratios.
  Mesh pinched(m);
  Mpoint* v0 = pinched.get_point(0);
  const Mpoint* ring2 = nullptr;
  for (const Mpoint* n : v0->_neighbours)
    for (const Mpoint* nn : n->_neighbours)
      if (ring2 == nullptr && nn != v0 && !(*v0 < *nn)) ring2 = nn;
  ASSERT_NE(ring2, nullptr);
  for (Mpoint* p : pinched._points) p->_update_coord = p->get_coord();
  v0->_update_coord = v0->get_coord() + (*ring2 - *v0) * 0.9;
  pinched.update();
  EXPECT_GT(pinched.self_intersection(m), 0.5);

  Mesh empty, other_empty;
  EXPECT_EQ(empty.self_intersection(other_empty), 0);
}

TEST(SelfIntersectionMeasure, RefusesAnotherVertexCount) {
  Mesh m, other;
  make_mesh_from_icosa(2, m);
  make_mesh_from_icosa(1, other);
  StreamCapture err(std::cerr);
  EXPECT_EQ(m.self_intersection(other), -1);
  EXPECT_EQ(err.str(), "error, parameter for self_intersection should be the original mesh\n");
}

TEST(Reorientate, TetrahedronFacesTurnOutward) {
  Mesh m;
  make_mesh_from_tetra(1, m);
  m.reorientate();
  EXPECT_EQ(face_numbers(m),
            (std::vector<FaceNumbers>{{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {3, 2, 1}}));
  for (const Triangle* t : m._triangles) {
    EXPECT_GT(t->normal() | (t->centroid() - Pt()), 0);
    EXPECT_FALSE(t->oriented);
  }
}

TEST(Reorientate, ConsistentSphereIsUnchanged) {
  Mesh m;
  make_mesh_from_icosa(5, m);
  const std::vector<FaceNumbers> before = face_numbers(m);
  m.reorientate();
  EXPECT_EQ(face_numbers(m), before);
  for (const Triangle* t : m._triangles) EXPECT_FALSE(t->oriented);
}

TEST(Reorientate, EachPartKeepsTheOrientationOfItsFirstFace) {
  // A sphere with scattered faces flipped, followed by an inside-out sphere.
  Mesh sphere;
  make_mesh_from_icosa(3, sphere);
  Mesh m;
  append_moved(m, sphere, Vec(0, 0, 0));
  append_moved(m, sphere, Vec(5, 0, 0));
  int k = 0;
  for (Triangle* t : m._triangles) {
    const bool second = k >= static_cast<int>(sphere._triangles.size());
    if ((!second && k % 7 == 3) || second) t->swap();
    ++k;
  }
  m.reorientate();
  k = 0;
  for (const Triangle* t : m._triangles) {
    const bool second = k >= static_cast<int>(sphere._triangles.size());
    const Pt centre = second ? Pt(5, 0, 0) : Pt(0, 0, 0);
    const double s = t->normal() | (t->centroid() - centre);
    EXPECT_EQ(s > 0, !second) << "face " << k;
    ++k;
  }
}

}  // namespace
