/*
 * Exercises a single vertex on small hand-built fans: its links to neighbours, the vectors derived
 * from them, and its moves. Creating a face is what links its three vertices, so each test adds
 * points first, then faces, and only then asks for means or normals. The difference to the
 * neighbours' mean is split along the local normal into an orthogonal and a tangential part, which
 * is why a missing neighbour or a zero normal shows in several results at once. Current and next
 * positions are kept apart until update.
 */
#include "mpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <vector>

#include "mesh_inspect.h"
#include "stream_capture.h"
#include "triangle.h"

namespace {

using mesh::Mpoint;
using mesh::Pt;
using mesh::Triangle;
using mesh::Vec;

// Comparison is exact, so callers use inputs whose results have no rounding error.
void expect_pt(const Pt& p, double x, double y, double z) {
  EXPECT_EQ(p.X, x);
  EXPECT_EQ(p.Y, y);
  EXPECT_EQ(p.Z, z);
}

void expect_vec_near(const Vec& v, const Vec& w, double tol) {
  EXPECT_NEAR(v.X, w.X, tol);
  EXPECT_NEAR(v.Y, w.Y, tol);
  EXPECT_NEAR(v.Z, w.Z, tol);
}

TEST(Mpoint, NewVertexHasOriginAsNextPosition) {
  Mpoint p(1, 2, 3, 7, 1.5f);
  expect_pt(p.get_coord(), 1, 2, 3);
  expect_pt(p._update_coord, 0, 0, 0);
  EXPECT_EQ(p.get_no(), 7);
  EXPECT_EQ(p.get_value(), 1.5f);
  // With no next position set, update sends the vertex to the origin; callers have to fill
  // _update_coord for each vertex before updating.
  p.update();
  expect_pt(p.get_coord(), 0, 0, 0);
  Mpoint q(Pt(4, 5, 6), 2, 0.0f);
  q._update_coord = Pt(9, 8, 7);
  q.update();
  expect_pt(q.get_coord(), 9, 8, 7);
}

TEST(Mpoint, LonelyVertexHasZeroNormalAndNaNMeans) {
  // Capturing must start before the calls, since the last check is that none of these cases prints
  // a message.
  StreamCapture err(std::cerr);
  Mpoint p(1, 2, 3, 0, 0.0f);
  const Vec n = p.local_normal();
  EXPECT_EQ(n.X, 0);
  EXPECT_EQ(n.Y, 0);
  EXPECT_EQ(n.Z, 0);
  const Pt m = p.medium_neighbours();
  // A mean over no neighbours has no value, and the NaN carries into each vector derived from it,
  // while the normal and the largest face fall back to zero.
  EXPECT_TRUE(std::isnan(m.X) && std::isnan(m.Y) && std::isnan(m.Z));
  EXPECT_TRUE(std::isnan(p.difference_vector().X));
  EXPECT_TRUE(std::isnan(p.orthogonal().Y));
  EXPECT_TRUE(std::isnan(p.tangential().Z));
  EXPECT_TRUE(std::isnan(p.medium_distance_of_neighbours()));
  const Vec big = p.max_triangle();
  EXPECT_EQ(big.X, 0);
  EXPECT_EQ(big.Y, 0);
  EXPECT_EQ(big.Z, 0);
  EXPECT_EQ(err.str(), "");
}

TEST(Mpoint, EqualityAndAdjacencyUsePositionsWithinTolerance) {
  struct Case {
    double dx;
    bool equal;
  };
  // The tolerance is strict: an offset of exactly 1e-8 already counts as a different position.
  const Case cases[] = {{0.5e-8, true}, {1e-8, false}, {-0.5e-8, true}, {-1e-8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dx);
    Patch fan;
    // Points 0 and 2 lie far from the origin, so only point 1 can match the probe vertex.
    fan.add(5, 5, 5);
    fan.add(0, 0, 0);
    fan.add(5, 6, 5);
    fan.face(0, 1, 2);
    Mpoint other(c.dx, 0, 0, 9, 0.0f);  // not linked to anything
    EXPECT_EQ(*fan.points[1] == other, c.equal);
    EXPECT_EQ(other == *fan.points[1], c.equal);
    // The operator < tests adjacency, not order, so it can't be used for sorting. It compares
    // positions with the left vertex's neighbours, so an unlinked vertex at the right place counts
    // as adjacent.
    EXPECT_EQ(*fan.points[0] < other, c.equal);
  }
}

TEST(Mpoint, AdjacencyNeedsANeighbour) {
  Patch fan;
  fan.add(0, 0, 0);
  fan.add(1, 0, 0);
  fan.add(0, 1, 0);
  fan.add(7, 7, 7);
  EXPECT_FALSE(*fan.points[0] < *fan.points[1]);  // no neighbours yet
  fan.face(0, 1, 2);
  EXPECT_TRUE(*fan.points[0] < *fan.points[1]);
  EXPECT_TRUE(*fan.points[1] < *fan.points[0]);
  EXPECT_FALSE(*fan.points[0] < *fan.points[3]);
  // A vertex isn't its own neighbour.
  EXPECT_FALSE(*fan.points[0] < *fan.points[0]);
}

TEST(Mpoint, MeansFollowTheNeighbours) {
  Patch fan;
  fan.add(0, 0, 0);
  fan.add(3, 0, 0);
  fan.add(0, 4, 0);
  fan.add(0, 0, 5);
  fan.face(0, 1, 2);
  // Vertex 2 belongs to both faces but counts once as a neighbour; counted twice, the mean's Y
  // would be 8/4 = 2 instead of 4/3.
  fan.face(0, 2, 3);
  const Mpoint& c = *fan.points[0];
  const Pt m = c.medium_neighbours();
  EXPECT_DOUBLE_EQ(m.X, 1);
  EXPECT_DOUBLE_EQ(m.Y, 4.0 / 3);
  EXPECT_DOUBLE_EQ(m.Z, 5.0 / 3);
  // The distances are 3, 4 and 5, so their mean is 4, which differs from the distance to the mean
  // point.
  EXPECT_DOUBLE_EQ(c.medium_distance_of_neighbours(), 4);
  // The vertex sits at the origin, so the difference vector equals the mean itself.
  const Vec d = c.difference_vector();
  EXPECT_DOUBLE_EQ(d.Y, 4.0 / 3);
}

TEST(Mpoint, NormalSumsFaceNormalsWeightedByArea) {
  Patch fan;
  fan.add(0, 0, 0);
  fan.add(2, 0, 0);
  fan.add(0, 2, 0);
  fan.add(0, 0, 1);
  fan.face(0, 1, 2);  // normal (0,0,-4)
  fan.face(0, 3, 1);  // normal (2,0,0) x (0,0,1) = (0,-2,0)
  const Vec n = fan.points[0]->local_normal();
  // The sum (0, -2, -4) has length √20. Normalising each face first would give equal Y and Z parts
  // instead.
  expect_vec_near(n, Vec(0, -2 / std::sqrt(20.0), -4 / std::sqrt(20.0)), 1e-15);
}

TEST(Mpoint, CancellingNormalsGiveZero) {
  Patch fan;
  fan.add(0, 0, 0);
  fan.add(1, 0, 0);
  fan.add(0, 1, 0);
  fan.face(0, 1, 2);
  // The same face with opposite winding has the opposite normal, so the sum is exactly zero and
  // must not be divided by its length.
  fan.face(0, 2, 1);
  const Vec n = fan.points[0]->local_normal();
  EXPECT_EQ(n.X, 0);
  EXPECT_EQ(n.Y, 0);
  EXPECT_EQ(n.Z, 0);
  // With a zero normal the whole difference vector is tangential.
  const Vec o = fan.points[0]->orthogonal();
  EXPECT_EQ(o.X, 0);
  EXPECT_EQ(o.Y, 0);
  EXPECT_EQ(o.Z, 0);
  const Vec t = fan.points[0]->tangential();
  const Vec d = fan.points[0]->difference_vector();
  EXPECT_EQ(t.X, d.X);
  EXPECT_EQ(t.Y, d.Y);
  EXPECT_EQ(t.Z, d.Z);
}

TEST(Mpoint, OrthogonalAndTangentialAddUpToTheDifference) {
  Patch fan;
  fan.add(0.1, 0.2, 0.7);
  fan.add(1.3, 0.1, -0.2);
  fan.add(0.2, 1.1, 0.3);
  fan.add(-0.9, 0.4, -0.1);
  fan.add(0.3, -1.2, 0.2);
  // The four faces close the fan, so each outer point is shared by two faces.
  fan.face(0, 1, 2);
  fan.face(0, 2, 3);
  fan.face(0, 3, 4);
  fan.face(0, 4, 1);
  const Mpoint& c = *fan.points[0];
  const Vec sum = c.orthogonal() + c.tangential();
  expect_vec_near(sum, c.difference_vector(), 1e-12);
  // The orthogonal part lies along the normal, the tangential part across it.
  EXPECT_NEAR((c.orthogonal() * c.local_normal()).norm(), 0, 1e-12);
  EXPECT_NEAR(c.tangential() | c.local_normal(), 0, 1e-12);
}

TEST(Mpoint, MaxTriangleTieGoesToTheLaterFace) {
  Patch fan;
  fan.add(0, 0, 0);
  fan.add(1, 0, 0);
  fan.add(0, 1, 0);
  fan.add(-1, 0, 0);
  fan.add(0, -1, 0);
  fan.face(0, 1, 2);
  fan.face(0, 3, 4);  // same area, centroid (-1/3, -1/3, 0)
  const Vec v = fan.points[0]->max_triangle();
  // The result points from the vertex to the centroid of the winning face and its length is that
  // face's area, here 0.5. The first face would have given positive components.
  expect_vec_near(v, Vec(-0.5 / std::sqrt(2.0), -0.5 / std::sqrt(2.0), 0), 1e-7);
  fan.add(3, 0, 0);
  fan.add(0, 3, 0);
  fan.face(0, 5, 6);  // larger: wins
  // Being later decides only between equal areas; this face of area 0.5 must not displace the one
  // of 3·3/2 = 4.5.
  fan.face(0, 3, 4);  // smaller, later: loses
  const Vec w = fan.points[0]->max_triangle();
  EXPECT_NEAR(w.norm(), 4.5, 1e-6);
  EXPECT_GT(w.X, 0);
}

TEST(Mpoint, TransformsMoveTheCurrentPositionOnly) {
  struct Case {
    const char* name;
    void (*apply)(Mpoint&);
    Pt expected;
  };
  const Case cases[] = {
      {"translation", [](Mpoint& p) { p.translation(1, -2, 0.5); }, Pt(2, 0, 3.5)},
      {"rescale 2 about origin", [](Mpoint& p) { p.rescale(2, 0, 0, 0); }, Pt(2, 4, 6)},
      {"rescale 1", [](Mpoint& p) { p.rescale(1, 5, 5, 5); }, Pt(1, 2, 3)},
      {"rescale about centre", [](Mpoint& p) { p.rescale(3, 1, 1, 1); }, Pt(1, 4, 7)},
      {"identity rotation",
       [](Mpoint& p) { p.rotation(1, 0, 0, 0, 1, 0, 0, 0, 1, 4, 4, 4); }, Pt(1, 2, 3)},
      {"quarter turn about z through (1,1,0)",
       [](Mpoint& p) { p.rotation(0, -1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0); }, Pt(0, 1, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mpoint p(1, 2, 3, 0, 0.0f);
    // The next position is set to a value that no case produces, so a transform that also moved it
    // would be seen. It also means that a later update overrides the transform.
    p._update_coord = Pt(7, 7, 7);
    c.apply(p);
    // For the quarter turn, the offset from the centre is (0, 1, 3); it turns to (-1, 0, 3), and
    // adding the centre back gives (0, 1, 3).
    expect_pt(p.get_coord(), c.expected.X, c.expected.Y, c.expected.Z);
    expect_pt(p._update_coord, 7, 7, 7);
  }
}

TEST(Mpoint, VertexDifferences) {
  Mpoint a(1, 2, 3, 0, 0.0f), b(0, 1, 1, 1, 0.0f);
  // Three overloads are covered, and swapping a vertex and a point flips the sign: 1 - 3 = -2 in Z
  // for the last one.
  const Vec ab = a - b, ap = a - Pt(1, 1, 1), pa = Pt(1, 1, 1) - a;
  EXPECT_EQ(ab.Z, 2);
  EXPECT_EQ(ap.Y, 1);
  EXPECT_EQ(pa.Z, -2);
}

}  // namespace
