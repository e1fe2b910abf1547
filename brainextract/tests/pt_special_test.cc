/*
 * Checks the record that pairs a mesh vertex with a copy of its face list, and the ordering of
 * such records by the vertex's x coordinate. The sort moves raw pointers only. Separate vectors of
 * unique_ptr own the points and records, so their addresses hold while the vectors grow.
 */
#include "pt_special.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "mesh.h"

namespace {

using mesh::Mpoint;
using mesh::Pt_special;

TEST(PtSpecial, RecordCopiesTheFaceList) {
  mesh::Mesh m;
  mesh::make_mesh_from_icosa(1, m);
  Mpoint* p = m.get_point(0);
  Pt_special r(p);
  EXPECT_EQ(r.P, p);
  EXPECT_EQ(r.T, p->_triangles);
  // Emptying the record's list must leave the vertex's five faces registered.
  r.T.clear();
  EXPECT_EQ(p->_triangles.size(), 5u);
}

TEST(PtSpecial, OrderByXWithNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double xs[] = {3, nan, -1, 2, nan, 2, 0.5, -7};
  std::vector<std::unique_ptr<Mpoint>> points;
  std::vector<std::unique_ptr<Pt_special>> records;
  std::vector<Pt_special*> order;
  for (double x : xs) {
    points.push_back(std::make_unique<Mpoint>(x, 0, 0, static_cast<int>(points.size()), 0.0f));
    records.push_back(std::make_unique<Pt_special>(points.back().get()));
    order.push_back(records.back().get());
  }
  EXPECT_TRUE(mesh::compPt(order[2], order[0]));
  EXPECT_FALSE(mesh::compPt(order[0], order[2]));
  EXPECT_FALSE(mesh::compPt(order[3], order[5]));  // equal x: neither first
  EXPECT_TRUE(mesh::compPt(order[0], order[1]));   // a number before NaN
  EXPECT_FALSE(mesh::compPt(order[1], order[4]));
  EXPECT_TRUE(*order[7] < *order[2]);

  // std::sort needs a strict weak ordering. A plain < on the coordinates would make NaN equivalent
  // to every number and break it, hence the rule that puts NaN last.
  std::sort(order.begin(), order.end(), mesh::compPt);
  std::vector<double> sorted;
  for (const Pt_special* r : order) sorted.push_back(r->P->get_coord().X);
  EXPECT_EQ(std::vector<double>(sorted.begin(), sorted.begin() + 6),
            (std::vector<double>{-7, -1, 0.5, 2, 2, 3}));
  EXPECT_TRUE(std::isnan(sorted[6]) && std::isnan(sorted[7]));
}

}  // namespace
