/*
 * Checks how faces register with their vertices, what geometry they derive from them, and how two
 * faces are compared for edge adjacency, equality and intersection. Most tests build a small
 * Patch: points are added first, then faces name them by index in the order of adding. The
 * adjacency test across a whole surface uses an icosahedral mesh instead. Pairwise relations that
 * should be symmetric are checked from both sides.
 */
#include "triangle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <list>
#include <memory>
#include <vector>

#include "mesh.h"
#include "mesh_inspect.h"
#include "stream_capture.h"

namespace {

using mesh::Mpoint;
using mesh::Pt;
using mesh::Triangle;
using mesh::Vec;

std::vector<int> numbers(const std::list<Mpoint*>& points) {
  std::vector<int> out;
  for (const Mpoint* p : points) out.push_back(p->get_no());
  return out;
}

TEST(Triangle, RegistrationOrdersNeighbours) {
  Patch s;
  for (int i = 0; i < 4; ++i) s.add(i, i * i, 0);
  const Triangle* abc = s.face(0, 1, 2);
  EXPECT_EQ(numbers(s[0]._neighbours), (std::vector<int>{1, 2}));
  EXPECT_EQ(numbers(s[1]._neighbours), (std::vector<int>{2, 0}));
  EXPECT_EQ(numbers(s[2]._neighbours), (std::vector<int>{0, 1}));
  // This face shares vertices 0 and 2 with the first. Vertex 2 drops its old link to 0 and then
  // appends 3 and 0, so {0, 1} becomes {1, 3, 0}; vertex 0 appends 2 and 3 after 1.
  const Triangle* acd = s.face(0, 2, 3);
  EXPECT_EQ(numbers(s[0]._neighbours), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(numbers(s[2]._neighbours), (std::vector<int>{1, 3, 0}));
  EXPECT_EQ(numbers(s[3]._neighbours), (std::vector<int>{0, 2}));
  EXPECT_EQ(s[0]._triangles, (std::list<Triangle*>{const_cast<Triangle*>(abc),
                                                    const_cast<Triangle*>(acd)}));
  EXPECT_EQ(s[3]._triangles.size(), 1u);
}

TEST(Triangle, DeletionKeepsNeighbourLinks) {
  Patch s;
  for (int i = 0; i < 4; ++i) s.add(i, i * i, 0);
  s.face(0, 1, 2);
  s.face(0, 2, 3);
  s.faces.erase(s.faces.begin());  // delete (0, 1, 2)
  EXPECT_EQ(s[0]._triangles.size(), 1u);
  // Vertex 1 belonged to the deleted face alone, so its face list empties while its links to 2 and
  // 0 remain.
  EXPECT_TRUE(s[1]._triangles.empty());
  EXPECT_EQ(numbers(s[0]._neighbours), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(numbers(s[1]._neighbours), (std::vector<int>{2, 0}));
  EXPECT_EQ(numbers(s[2]._neighbours), (std::vector<int>{1, 3, 0}));
}

TEST(Triangle, NormalCentroidAndSwap) {
  Patch s;
  s.add(0, 0, 0);
  s.add(3, 0, 0);
  s.add(0, 3, 0);
  Triangle* t = s.face(0, 1, 2);
  const Vec n = t->normal();  // (V2 - V0) x (V1 - V0)
  EXPECT_EQ(n.X, 0);
  EXPECT_EQ(n.Y, 0);
  EXPECT_EQ(n.Z, -9);
  const Pt c = t->centroid();
  EXPECT_EQ(c.X, 1);
  EXPECT_EQ(c.Y, 1);
  EXPECT_EQ(c.Z, 0);
  t->swap();
  EXPECT_EQ(t->get_vertice(1), &s[2]);
  EXPECT_EQ(t->get_vertice(2), &s[1]);
  EXPECT_EQ(t->normal().Z, 9);
  EXPECT_EQ(numbers(s[0]._neighbours), (std::vector<int>{1, 2}));  // registrations unchanged
}

TEST(Triangle, AreaVectorPointsToTheCentroid) {
  Patch s;
  s.add(0, 0, 0);
  s.add(4, 0, 0);
  s.add(0, 2, 0);
  s.add(9, 9, 9);
  const Triangle* t = s.face(0, 1, 2);
  StreamCapture err(std::cerr);
  // Legs of 4 and 2 give an area of 4; the direction is that of the centroid (4/3, 2/3, 0) seen
  // from the origin.
  const Vec a = t->area(&s[0]);
  EXPECT_NEAR(a.norm(), 4, 1e-12);
  EXPECT_NEAR(a.X / a.norm(), (4.0 / 3) / std::hypot(4.0 / 3, 2.0 / 3), 1e-12);
  EXPECT_GT(a.Y, 0);
  EXPECT_EQ(err.str(), "");
  // Vertex 3 is no corner of the face: the direction stays zero, and dividing it by its zero norm
  // prints the report.
  const Vec foreign = t->area(&s[3]);
  EXPECT_EQ(foreign.X, 0);
  EXPECT_EQ(foreign.Y, 0);
  EXPECT_EQ(foreign.Z, 0);
  EXPECT_EQ(err.str(), "division by zero\n");
}

TEST(Triangle, AreaIsRoundedToSinglePrecision) {
  Patch s;
  s.add(0, 0, 0);
  s.add(1, 0, 0);
  s.add(0, 0.2, 0);
  const Triangle* t = s.face(0, 1, 2);
  const double a = t->area(&s[1]).norm();
  // The area is 0.1, and the nearest float lies about 1.5e-9 above it, so the two bounds together
  // tell a rounded area from an unrounded one.
  EXPECT_NEAR(a, static_cast<double>(0.1f), 1e-15);
  EXPECT_GT(std::fabs(a - 0.1), 1e-9);
}

TEST(Triangle, EdgeAdjacency) {
  Patch s;
  for (int i = 0; i < 6; ++i) s.add(i, i * i, i * i * i);
  struct Case {
    const char* name;
    int f[3];
    int g[3];
    int expected;
  };
  // The result rests on where the shared vertices stand in each face, not on coordinates. In
  // "rotated opposite", vertices 1 and 2 stand at positions 1 and 2 of f but 2 and 1 of g; the
  // steps +1 and -1 cancel, which gives 1.
  const Case cases[] = {
      {"one shared vertex", {0, 1, 2}, {0, 3, 4}, 0},
      {"opposite directions along the edge", {0, 1, 2}, {1, 0, 3}, 1},
      {"same direction along the edge", {0, 1, 2}, {0, 1, 3}, 2},
      {"rotated opposite", {0, 1, 2}, {3, 2, 1}, 1},
      {"rotated same direction", {0, 1, 2}, {2, 3, 1}, 2},
      {"shifted same direction", {0, 1, 2}, {1, 2, 3}, 2},
      {"no shared vertex", {0, 1, 2}, {3, 4, 5}, 0},
      {"all three shared", {0, 1, 2}, {0, 2, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Triangle* f = s.face(c.f[0], c.f[1], c.f[2]);
    Triangle* g = s.face(c.g[0], c.g[1], c.g[2]);
    EXPECT_EQ(*f < g, c.expected);
    EXPECT_EQ(*g < f, c.expected);
    EXPECT_EQ(*f < f, 0);
  }
}

TEST(Triangle, SwappedFaceDisagreesWithEveryEdgeNeighbour) {
  mesh::Mesh m;
  mesh::make_mesh_from_icosa(2, m);
  for (Triangle* t : m._triangles) {
    int agreeing = 0;
    // A face compared with itself shares three vertices and yields 0, so only the neighbours
    // across its three edges are counted.
    for (const Triangle* u : m._triangles) agreeing += (*t < u) == 1;
    EXPECT_EQ(agreeing, 3);
  }
  Triangle* t = m._triangles.front();
  t->swap();
  int disagreeing = 0;
  for (const Triangle* u : m._triangles) {
    const int r = *t < u;
    EXPECT_NE(r, 1);
    disagreeing += r == 2;
  }
  EXPECT_EQ(disagreeing, 3);
}

TEST(Triangle, EqualityComparesPositionsInOrder) {
  Patch s;
  s.add(0, 0, 0);
  s.add(1, 0, 0);
  s.add(0, 1, 0);
  s.add(0.5e-8, 0, 0);  // at vertex 0 within the tolerance
  const Triangle* t = s.face(0, 1, 2);
  EXPECT_TRUE(*t == *s.face(3, 1, 2));
  EXPECT_FALSE(*t == *s.face(1, 2, 0));
  EXPECT_FALSE(*t == *s.face(0, 2, 1));
}

// The pair crosses like two links of a chain: an edge of each passes through
// the other's interior.
struct IntersectCase {
  const char* name;
  Pt v[3];
  Pt w[3];
  bool expected;
};

TEST(Triangle, Intersection) {
  const Pt t0(0, 0, 0), t1(4, 0, 0), t2(0, 4, 0);
  // In the first case edge W0-W1 pierces the first face at (1, 1, 0), and the first face's edge
  // along x = 0 pierces the second at (0, 1, 0). Contact at a vertex, along an edge or within one
  // plane does not count.
  const IntersectCase cases[] = {
      {"chain links", {t0, t1, t2}, {Pt(1, 1, -1), Pt(1, 1, 3), Pt(-3, 1, 1)}, true},
      {"W0 exactly in the plane", {t0, t1, t2}, {Pt(1, 1, 0), Pt(1, 1, 3), Pt(-3, 1, 1)}, false},
      {"coplanar overlap", {t0, t1, t2}, {Pt(1, 1, 0), Pt(3, 1, 0), Pt(1, 3, 0)}, false},
      {"shared edge", {t0, t1, t2}, {t0, t1, Pt(1, 1, 3)}, false},
      {"apart", {t0, t1, t2}, {Pt(5, 5, -1), Pt(6, 5, 1), Pt(5, 6, 1)}, false},
      {"edge through a vertex", {t0, t1, t2}, {Pt(0, 0, -1), Pt(0, 0, 1), Pt(-2, -2, 0.5)}, false},
  };
  for (const IntersectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Patch s;
    // Each corner becomes a vertex of its own, so the "shared edge" case shares positions, not
    // Mpoint objects.
    for (const Pt& p : c.v) s.add(p.X, p.Y, p.Z);
    for (const Pt& p : c.w) s.add(p.X, p.Y, p.Z);
    const Triangle* f = s.face(0, 1, 2);
    const Triangle* g = s.face(3, 4, 5);
    EXPECT_EQ(f->intersect(*g), c.expected);
    EXPECT_EQ(g->intersect(*f), c.expected);
  }
}

TEST(Triangle, IntersectionInsideTheFaceOnly) {
  // One face pierced by a long thin face whose edge passes outside the first face.
  Patch s;
  // The edge from (2, 2, -1) to (2, 2, 1) meets the plane z = 0 at (2, 2, 0), beyond the line x +
  // y = 1 that bounds the first face. The side test therefore passes and the interior test has to
  // refuse.
  s.add(0, 0, 0);
  s.add(1, 0, 0);
  s.add(0, 1, 0);
  s.add(2, 2, -1);
  s.add(2, 2, 1);
  s.add(3, 3, 0);
  const Triangle* f = s.face(0, 1, 2);
  const Triangle* g = s.face(3, 4, 5);
  EXPECT_FALSE(f->intersect(*g));
  EXPECT_FALSE(g->intersect(*f));
}

}  // namespace
