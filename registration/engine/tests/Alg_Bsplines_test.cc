// The B-spline model: basis, levels, approximation, evaluation, refinement
// and lattice files (ctest -R bspline).
#include "Alg_Bsplines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FieldTestSupport.h"
#include "TestProcess.h"

namespace {

using Lattice = mvcd::Volume<Fvector3d>;
using ScalarLattice = mvcd::Volume<float>;

using fieldtest::FillVolume;

// Counts line ends, so text after the last newline is not counted.
int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The four cubic basis functions add up to 1 for any u from 0 to 1. The tests on constant lattices
// further down rest on this.
TEST(bspline_model, BasisSumsToOne) {
  for (float u : {0.0f, 0.25f, 0.5f, 0.9f}) {
    float sum = 0;
    for (int r = 0; r < 4; ++r) sum += Alg_Bsplines::BsplineBase(r, u);
    EXPECT_NEAR(sum, 1.0f, 1e-6f) << u;
  }
  // At u = 0 the weights are 1/6, 4/6, 1/6 and 0, so a point on a node touches three nodes per
  // axis instead of four.
  EXPECT_FLOAT_EQ(Alg_Bsplines::BsplineBase(0, 0), 1.0f / 6);
  EXPECT_FLOAT_EQ(Alg_Bsplines::BsplineBase(1, 0), 4.0f / 6);
  testing::internal::CaptureStdout();
  // The basis has functions 0 to 3. Index 4 gives an infinite value and a printed message instead
  // of ending the process.
  EXPECT_TRUE(std::isinf(Alg_Bsplines::BsplineBase(4, 0.5f)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "illegal B-spline order \n");
}

TEST(bspline_model, TableRowsAboveThreeAreNegativeInfinity) {
  Alg_Bsplines b;
  // Order 4 makes rows 0 to 4, one more than the basis has, and spacing 3 makes a column for each
  // of u = 0, 1/3 and 2/3. The object keeps the table as its BMatrix, so the test does not free
  // it.
  float** table = b.AllocateBMatrix(4, 3);
  EXPECT_TRUE(b.BMatrixAllocated);
  EXPECT_EQ(b.BMatrix, table);
  EXPECT_EQ(b.BMatrixOrder, 4);
  EXPECT_EQ(b.BMatrixSpacing, 3);
  testing::internal::CaptureStdout();
  Alg_Bsplines::InitBSplineMatrix(table, 3, 4);
  std::string out = testing::internal::GetCapturedStdout();
  // One message for each of the three columns of row 4.
  EXPECT_EQ(out, "illegal B-spline order \nillegal B-spline order \nillegal B-spline order \n");
  for (int t = 0; t < 3; ++t) {
    EXPECT_TRUE(std::isinf(table[4][t]) && table[4][t] < 0);
    EXPECT_EQ(table[1][t], Alg_Bsplines::BsplineBase(1, t / 3.0f));
  }
  testing::internal::CaptureStdout();
  // Prints two columns of row 0: (1 - u)^3 / 6 is 0.166667 at u = 0 and 0.049383 at u = 1/3.
  Alg_Bsplines::PrintBSplineMatrix(table, 2, 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "0.166667  0.049383  \n");
}

TEST(bspline_model, LevelsHalveTheSpacing) {
  struct Case {
    int a, b, X, Y, Z;
    // Extents count nodes, three more than the cells on each axis, while the printed line gives
    // the cells.
    std::vector<Ivector3d> extents;
    std::string first;
  };
  // Cell counts round up: 256 / 32 = 8 gives 11 nodes, 9 / 8 gives 2 cells and 5 nodes, and 100 /
  // 16 gives 7 cells and 10 nodes. Halving from 32 to 4 makes four levels, equal spacings just
  // one.
  const Case cases[] = {
      {32,
       4,
       256,
       256,
       256,
       {{11, 11, 11}, {19, 19, 19}, {35, 35, 35}, {67, 67, 67}},
       "level 1: grid_x_size=8 grid_y_size=8 grid_z_size=8\n"},
      {8, 8, 16, 24, 9, {{5, 6, 5}}, "level 1: grid_x_size=2 grid_y_size=3 grid_z_size=2\n"},
      {16, 16, 100, 16, 16, {{10, 4, 4}}, "level 1: grid_x_size=7 grid_y_size=1 grid_z_size=1\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    Alg_Bsplines b(c.a, c.b, c.X, c.Y, c.Z);
    const std::string out = testing::internal::GetCapturedStdout();
    // Stops the test on a mismatch, because the loop below uses the level number as an index into
    // extents.
    ASSERT_EQ(b.GetLevels(), static_cast<int>(c.extents.size())) << c.a;
    EXPECT_EQ(Lines(out), b.GetLevels());
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.first);
    EXPECT_TRUE(b.MeshGridAllocated);
    // The constructor allocates the lattices but not the basis table, which needs a spacing and an
    // order first.
    EXPECT_FALSE(b.BMatrixAllocated);
    for (int i = 0; i < b.GetLevels(); ++i) {
      int ex, ey, ez;
      b.GetMeshSizeAtParticularLevel(i, &ex, &ey, &ez);
      EXPECT_EQ(ex, c.extents[i].x);
      EXPECT_EQ(ey, c.extents[i].y);
      EXPECT_EQ(ez, c.extents[i].z);
    }
  }
}

TEST(bspline_model, MeshCopiesCheckTheExtents) {
  testing::internal::CaptureStdout();
  Alg_Bsplines b(8, 8, 16, 16, 8);  // 2 x 2 x 1 cells
  testing::internal::GetCapturedStdout();
  Lattice in(5, 5, 4), out(5, 5, 4);
  FillVolume(in, [](int x, int y, int z) { return Fvector3d{float(x), float(y), float(z)}; });
  // The extents passed must be the node counts 5, 5 and 4. The cell counts 2, 2 and 1 are refused
  // with false, and so is level 1, which this object does not have.
  EXPECT_FALSE(b.SetMesh(in.v, 0, 2, 2, 1));
  EXPECT_FALSE(b.GetMesh(out.v, 0, 2, 2, 1));
  EXPECT_FALSE(b.GetMesh(out.v, 1, 5, 5, 4));
  ASSERT_TRUE(b.SetMesh(in.v, 0, 5, 5, 4));
  ASSERT_TRUE(b.GetMesh(out.v, 0, 5, 5, 4));
  EXPECT_EQ(out.v[3][4][2].x, 4.0f);
  EXPECT_EQ(out.v[3][4][2].z, 3.0f);
  b.FreeMeshGrid();
  EXPECT_FALSE(b.MeshGridAllocated);
  // After the lattices are freed, the same request that succeeded before returns false.
  EXPECT_FALSE(b.GetMesh(out.v, 0, 5, 5, 4));
}

TEST(bspline_model, ConstantLatticeGivesConstantField) {
  // Z = 13 is deliberately no multiple of 4: plane 12 lies in cell 3 and uses nodes 3 to 6, so it
  // needs the 13 / 4 + 4 = 7 nodes allocated below.
  const int X = 16, Y = 12, Z = 13, s = 4;
  Lattice lattice(X / s + 4, Y / s + 4, Z / s + 4);
  FillVolume(lattice, [](int, int, int) { return Fvector3d{1.5f, -2.0f, 0.25f}; });
  Lattice field(X, Y, Z);
  Alg_Bsplines b;
  b.InterpolateDeformationFieldwithBSplines(field.v, lattice.v, s, 3, X, Y, Z);
  // The object started without a basis table. The call leaves one behind that matches its own
  // order and spacing.
  EXPECT_EQ(b.BMatrixOrder, 3);
  EXPECT_EQ(b.BMatrixSpacing, s);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        EXPECT_NEAR(field.v[z][x][y].x, 1.5f, 1e-5f);
        EXPECT_NEAR(field.v[z][x][y].y, -2.0f, 1e-5f);
        EXPECT_NEAR(field.v[z][x][y].z, 0.25f, 1e-5f);
      }
}

TEST(bspline_model, TermsBeyondTheImageSizeAreLeftOut) {
  // Spacing 1: near the upper border node indices reach the image size.
  const int N = 3;
  // At spacing 1 voxel i uses nodes i to i + 3 with u = 0, and nodes with an index of 3 or more
  // are dropped although the lattice holds them.
  Lattice lattice(N + 4, N + 4, N + 4);
  FillVolume(lattice, [](int, int, int) { return Fvector3d{1, 1, 1}; });
  Lattice field(N, N, N);
  Alg_Bsplines b;
  b.InterpolateDeformationFieldwithBSplines(field.v, lattice.v, 1, 3, N, N, N);
  // At voxel 0 nodes 0..2 count per axis (B0 + B1 + B2 at u = 0 is 1).
  EXPECT_NEAR(field.v[0][0][0].x, 1.0f, 1e-6f);
  // At voxel 2 only node 2 counts per axis: B0(0)^3 = 1/216.
  EXPECT_NEAR(field.v[2][2][2].x, 1.0f / 216, 1e-7f);

  // The masked scalar form on 8^3, column and plane 2 (all their terms):
  // rows 5, 6, 7 keep 3, 2 and 1 of their nodes; unmasked voxels keep their
  // value.
  ScalarLattice ones(11, 11, 11), out(8, 8, 8);
  FillVolume(ones, [](int, int, int) { return 1.0f; });
  // -7 marks the voxels outside the mask, which the call must leave alone.
  FillVolume(out, [](int, int, int) { return -7.0f; });
  mvcd::Volume<unsigned char> mask(8, 8, 8);
  FillVolume(mask, [](int, int y, int) { return static_cast<unsigned char>(y == 2); });
  // Along x, row 5 adds 1/6 + 4/6 + 1/6 = 1, row 6 adds 1/6 + 4/6 = 5/6, and row 7 has 1/6 left.
  // Column 2 and plane 2 contribute a factor of 1 each.
  b.InterpolateFloatImg(mask.v, out.v, ones.v, 1, 3, 8, 8, 8);
  EXPECT_NEAR(out.v[2][5][2], 1.0f, 1e-6f);
  EXPECT_NEAR(out.v[2][6][2], 5.0f / 6, 1e-6f);
  EXPECT_NEAR(out.v[2][7][2], 1.0f / 6, 1e-6f);
  EXPECT_EQ(out.v[2][5][3], -7.0f);
}

TEST(bspline_model, OnePointOnTheLatticeReachesTwentySevenNodes) {
  const int g = 4;
  ScalarLattice lattice(g + 3, g + 3, g + 3);
  const float value = 3.0f;
  // The point lies exactly on a lattice position, so u is 0 on all axes and 3 * 3 * 3 = 27 nodes
  // get a weight above zero.
  const Fvector3d at{2, 1, 3};
  Alg_Bsplines b;
  testing::internal::CaptureStdout();
  b.BsplineApproximation(&value, &at, 1, lattice.v, g, g, g);
  const std::string out = testing::internal::GetCapturedStdout();
  const int nodes = (g + 3) * (g + 3) * (g + 3);
  // The count is of nodes, not cells: 7^3 = 343 less the 27 that were reached leaves 316.
  EXPECT_EQ(out, "totally " + std::to_string(nodes - 27) + " cubics have no scattered data.\n");
  int nonzero = 0;
  for (int z = 0; z < g + 3; ++z)
    for (int x = 0; x < g + 3; ++x)
      for (int y = 0; y < g + 3; ++y)
        if (lattice.v[z][x][y] != 0) {
          ++nonzero;
          // The fourth node of each axis has weight B_3(0) = 0.
          EXPECT_GE(x, 2);
          EXPECT_LE(x, 4);
          EXPECT_GE(y, 1);
          EXPECT_LE(y, 3);
        }
  EXPECT_EQ(nonzero, 27);

  // The displacement form spreads every component the same way; the
  // evaluation at the point returns the value.
  Lattice vectors(g + 3, g + 3, g + 3);
  const Fvector3d d{3.0f, -1.0f, 0.5f};
  const Fvector3d inside{1.25f, 2.5f, 0.75f};
  testing::internal::CaptureStdout();
  b.BsplineApproximationDeformation(&d, &inside, 1, vectors.v, g, g, g);
  testing::internal::GetCapturedStdout();
  Lattice field(4 * g, 4 * g, 4 * g);
  // With a single point nothing else pulls at its nodes, so the lattice returns the value at the
  // point itself. The field has 4 voxels per cell, which turns the point into a whole voxel index.
  b.InterpolateDeformationFieldwithBSplines(field.v, vectors.v, 4, 3, 4 * g, 4 * g, 4 * g);
  const Fvector3d f = field.v[3][5][10];  // (1.25, 2.5, 0.75) x 4
  EXPECT_NEAR(f.x, 3.0f, 1e-5f);
  EXPECT_NEAR(f.y, -1.0f, 1e-5f);
  EXPECT_NEAR(f.z, 0.5f, 1e-5f);
}

TEST(bspline_model, RefinementKeepsTheFunction) {
  // A constant lattice stays constant but for the nodes of index 0.
  const int g = 3;
  ScalarLattice constant(g + 3, g + 3, g + 3), fine(2 * g + 3, 2 * g + 3, 2 * g + 3);
  FillVolume(constant, [](int, int, int) { return 2.5f; });
  // The fine lattice starts at 99, so the zeros at index 0 must be written by the refinement and
  // are not left over from the allocation.
  FillVolume(fine, [](int, int, int) { return 99.0f; });
  Alg_Bsplines::UpSampleGrid(constant.v, fine.v, g, g, g);
  for (int z = 0; z < 2 * g + 3; ++z)
    for (int x = 0; x < 2 * g + 3; ++x)
      for (int y = 0; y < 2 * g + 3; ++y)
        ASSERT_EQ(fine.v[z][x][y], (z == 0 || x == 0 || y == 0) ? 0.0f : 2.5f) << z << x << y;

  // A random lattice of spacing 8 and its refinement of spacing 4 give the
  // same field wherever the refined index-0 nodes are not read.
  const int X = 24, s = 8;
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-2, 2);
  // 24 voxels at spacing 8 make 3 cells and 6 nodes per axis. Half the spacing doubles the cells
  // to 6, hence 9 nodes.
  Lattice coarse(X / s + 3, X / s + 3, X / s + 3),
      refined(2 * X / s + 3, 2 * X / s + 3, 2 * X / s + 3);
  FillVolume(coarse, [&](int, int, int) {
    return Fvector3d{value(random), value(random), value(random)};
  });
  Alg_Bsplines::UpSampleGrid4Deformation(coarse.v, refined.v, X / s, X / s, X / s);
  Lattice a(X, X, X), b(X, X, X);
  Alg_Bsplines splines;
  splines.InterpolateDeformationFieldwithBSplines(a.v, coarse.v, s, 3, X, X, X);
  splines.InterpolateDeformationFieldwithBSplines(b.v, refined.v, s / 2, 3, X, X, X);
  // At spacing 4, voxels 0 to 3 read nodes 0 to 3 and so include index 0. From voxel 4 on, the
  // first node read is 1, and both lattices must describe the same function.
  for (int z = s / 2; z < X; ++z)
    for (int x = s / 2; x < X; ++x)
      for (int y = s / 2; y < X; ++y) {
        ASSERT_NEAR(a.v[z][x][y].x, b.v[z][x][y].x, 1e-5f) << z << " " << x << " " << y;
        ASSERT_NEAR(a.v[z][x][y].y, b.v[z][x][y].y, 1e-5f);
        ASSERT_NEAR(a.v[z][x][y].z, b.v[z][x][y].z, 1e-5f);
      }
}

TEST(bspline_model, LatticeFilesRoundTrip) {
  testproc::TempDir dir;
  const std::string path = dir / "lattice.img";
  // Three different cell counts, so that swapped axes in the header or in the node order are
  // noticed.
  const int gx = 2, gy = 3, gz = 1;
  Lattice lattice(gx + 3, gy + 3, gz + 3), back(gx + 3, gy + 3, gz + 3);
  FillVolume(lattice, [](int x, int y, int z) { return Fvector3d{x + 0.5f, y - 0.25f, z * 2.0f}; });
  EXPECT_EQ(Alg_Bsplines::WriteGridMesh(path.c_str(), lattice.v, gx, gy, gz), 0);
  const std::vector<unsigned char> bytes = testproc::read_file(path);
  // The file is a header of three 4-byte integers followed by 12 bytes per node, here 12 + 12 * 5
  // * 6 * 4 = 1452 bytes. The check stops the test before the header is copied from a buffer that
  // is too short.
  ASSERT_EQ(bytes.size(), 12u + 12u * (gx + 3) * (gy + 3) * (gz + 3));
  int header[3];
  std::memcpy(header, bytes.data(), sizeof header);
  EXPECT_EQ(header[0], gx);
  EXPECT_EQ(header[1], gy);
  EXPECT_EQ(header[2], gz);
  EXPECT_EQ(Alg_Bsplines::ReadGridMesh(path.c_str(), back.v, gx, gy, gz), 0);
  for (int z = 0; z < gz + 3; ++z)
    for (int x = 0; x < gx + 3; ++x)
      for (int y = 0; y < gy + 3; ++y) {
        EXPECT_EQ(back.v[z][x][y].x, lattice.v[z][x][y].x);
        EXPECT_EQ(back.v[z][x][y].z, lattice.v[z][x][y].z);
      }

  // Other cell counts: refused, the lattice untouched.
  Lattice other(gx + 3, gx + 3, gz + 3);
  FillVolume(other, [](int, int, int) { return Fvector3d{7, 7, 7}; });
  testing::internal::CaptureStderr();
  // A file with other cell counts is reported and answered with -1, and the process goes on,
  // unlike the failures below.
  EXPECT_EQ(Alg_Bsplines::ReadGridMesh(path.c_str(), other.v, gx, gx, gz), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nError: ReadGridMesh: " + path + " holds 2x3x1 cells, not 2x2x1.\n");
  EXPECT_EQ(other.v[1][1][1].x, 7.0f);

  // A short file and a failed write end the process.
  const std::string cut = dir / "cut.img";
  // Cutting 5 bytes off the end leaves the header whole, so the cell counts still match and the
  // error comes from the node data.
  testproc::write_file(cut, bytes.data(), bytes.size() - 5);
  EXPECT_EXIT(Alg_Bsplines::ReadGridMesh(cut.c_str(), back.v, gx, gy, gz),
              testing::ExitedWithCode(1), "cut.img: file too short");
  // On Linux, /dev/full can be opened but refuses all data for lack of space, which brings about a
  // failed write without filling a disk.
  EXPECT_EXIT(Alg_Bsplines::WriteGridMesh("/dev/full", lattice.v, gx, gy, gz),
              testing::ExitedWithCode(1), "/dev/full: write failed");
  EXPECT_EXIT(Alg_Bsplines::ReadGridMesh((dir / "none").c_str(), back.v, gx, gy, gz),
              testing::ExitedWithCode(1), "none: No such file");
}

TEST(bspline_model, UnusableArgumentsAreRefused) {
  // With 4 cells, positions must lie below 4, so x = 4 is the first value outside.
  const Fvector3d outside{4.0f, 0.0f, 0.0f};
  const float value = 1;
  ScalarLattice lattice(7, 7, 7);
  Lattice field(4, 4, 4), vectors(8, 8, 8);
  Alg_Bsplines b;
  // The expected text is a regular expression, which is why the parentheses are escaped.
  EXPECT_EXIT(b.BsplineApproximation(&value, &outside, 1, lattice.v, 4, 4, 4),
              testing::ExitedWithCode(1),
              "\nError: BsplineApproximation: point 0 at \\(4.000000, 0.000000, 0.000000\\) lies "
              "outside the 4x4x4 cells.\n");
  EXPECT_EXIT(b.InterpolateDeformationFieldwithBSplines(field.v, vectors.v, 1, 4, 4, 4, 4),
              testing::ExitedWithCode(1),
              "InterpolateDeformationFieldwithBSplines: order 4 is not 0 to 3");
  EXPECT_EXIT(b.InterpolateDeformationFieldwithBSplines(field.v, vectors.v, 0, 3, 4, 4, 4),
              testing::ExitedWithCode(1), "spacing 0 is below 1");
  EXPECT_EXIT(Alg_Bsplines(4, 0, 8, 8, 8), testing::ExitedWithCode(1),
              "AllocateMeshGrid: spacings 4 and 0 must be at least 1");
  // Levels go from the coarsest spacing down by halves, so a finest spacing above the coarsest
  // leaves no level to build.
  EXPECT_EXIT(Alg_Bsplines(4, 8, 8, 8, 8), testing::ExitedWithCode(1),
              "the finest spacing 8 is above the coarsest spacing 4");
  // The null outputs do not matter here, because the missing level ends the process with its own
  // message first.
  EXPECT_EXIT(b.GetMeshSizeAtParticularLevel(0, nullptr, nullptr, nullptr),
              testing::ExitedWithCode(1), "holds no level 0");
}

}  // namespace
