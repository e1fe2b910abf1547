// The multilevel B-spline procedures: files, residuals, reconstruction and
// the diagnostics (ctest -R bspline).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Alg_Bsplines.h"
#include "TestProcess.h"

namespace {

using Field = mvcd::Volume<Fvector3d>;

// N distinct random voxels of an X x Y x Z image: the mask and the points
// in scan order.
struct Scattered {
  // The mask and the point list describe the same voxels, and points[k] is the k-th masked voxel
  // in scan order. The tests pass both together, so a change to one needs the same change to the
  // other.
  mvcd::Volume<unsigned char> mask;
  std::vector<Ivector3d> points;
  // A voxel that is drawn twice is skipped without counting, so exactly n distinct voxels end up
  // set. n must not exceed X * Y * Z, or the loop cannot finish.
  Scattered(int X, int Y, int Z, int n, unsigned seed) : mask(X, Y, Z) {
    std::mt19937 random(seed);
    for (int placed = 0; placed < n;) {
      unsigned char& m = mask.v[random() % Z][random() % X][random() % Y];
      if (m != 0) continue;
      m = 1;
      ++placed;
    }
    // Collecting the points in a second pass puts them in scan order instead of the order in which
    // they were drawn.
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y)
          if (mask.v[z][x][y] != 0) points.push_back(Ivector3d{x, y, z});
  }
  int N() const { return static_cast<int>(points.size()); }
  std::vector<Fvector3d> FloatPositions() const {
    std::vector<Fvector3d> p;
    for (const Ivector3d& q : points) p.push_back(Fvector3d{float(q.x), float(q.y), float(q.z)});
    return p;
  }
};

// Varies slowly, with periods of about 57 and 69 voxels in x and y, so a lattice with a spacing of
// a few voxels can follow it. Values start at 100 for voxel (0, 0, 0) and stay between 60 and 140
// apart from the 0.5 per plane.
float SmoothValue(const Ivector3d& p) {
  return 100 + 40 * std::sin(p.x / 9.0f) * std::cos(p.y / 11.0f) + 0.5f * p.z;
}

// Each component mixes two axes, so swapped axes or components in a lattice or a field would show
// up as differences.
Fvector3d SmoothVector(int x, int y, int z) {
  return Fvector3d{2 * std::sin(x / 10.0f) + 0.1f * y, std::cos(y / 9.0f) - 0.05f * z,
                   0.5f * std::sin(z / 7.0f + x / 13.0f)};
}

std::size_t FileSize(const std::string& path) { return testproc::read_file(path).size(); }

// The constructor prints a line for each level. It is swallowed here, so the captures in the tests
// hold just the output of the procedure under test.
std::unique_ptr<Alg_Bsplines> QuietLevels(int a, int b, int X, int Y, int Z) {
  testing::internal::CaptureStdout();
  auto splines = std::make_unique<Alg_Bsplines>(a, b, X, Y, Z);
  testing::internal::GetCapturedStdout();
  return splines;
}

TEST(bspline_mba, ScalarProceduresWriteOneLatticePerLevel) {
  Scattered data(64, 64, 64, 60, 1);
  const std::vector<Fvector3d> positions = data.FloatPositions();
  // Builds the values anew for each run, because the procedures work on the array in place and can
  // leave residuals in it.
  const auto valuesOf = [&] {
    std::vector<float> v;
    for (const Ivector3d& p : data.points) v.push_back(SmoothValue(p));
    return v;
  };
  Alg_Bsplines splines;
  {
    // Each block has its own scratch directory, so a file left by one run cannot satisfy or break
    // the file checks of the next.
    testproc::ScratchWorkingDir dir;
    std::vector<float> v = valuesOf();
    std::vector<Fvector3d> p = positions;
    testing::internal::CaptureStdout();
    // Spacings 16, 8 and 4 on 64 voxels give 4, 8 and 16 cells per axis, which appear in the file
    // names.
    splines.RefinedMBA(v.data(), p.data(), data.N(), data.mask.v, 16, 4, 64, 64, 64);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("writing to"), std::string::npos);
    // A file is 12 bytes of header plus 4 bytes for each node, with three nodes more than cells
    // per axis: 12 + 4 * 7^3 = 1384. In the same way 11 nodes give 5336 bytes and 19 give 27448.
    EXPECT_EQ(FileSize("Grid-4-4-4.img"), 1384u);
    EXPECT_EQ(FileSize("Grid-8-8-8.img"), 5336u);
    EXPECT_EQ(FileSize("Grid-16-16-16.img"), 27448u);
    EXPECT_EQ(FileSize("pesi-16-16-16.img"), 27448u);
  }
  {
    testproc::ScratchWorkingDir dir;
    std::vector<float> v = valuesOf();
    std::vector<Fvector3d> p = positions;
    testing::internal::CaptureStdout();
    // Halving 32 gives 16 and 8, and the next spacing, 4, would be below the limit of 5. The
    // levels therefore end at 8 cells, and since 5 itself is never reached, no pesi file is
    // expected.
    splines.RefinedMBA(v.data(), p.data(), data.N(), data.mask.v, 32, 5, 64, 64, 64);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(testproc::exists("Grid-2-2-2.img"));
    EXPECT_TRUE(testproc::exists("Grid-8-8-8.img"));
    EXPECT_FALSE(testproc::exists("pesi-8-8-8.img"));
    EXPECT_FALSE(testproc::exists("Grid-16-16-16.img"));
  }
  {
    testproc::ScratchWorkingDir dir;
    std::vector<float> v = valuesOf();
    std::vector<Fvector3d> p = positions;
    testing::internal::CaptureStdout();
    // Equal coarsest and finest spacings leave a single level, so one lattice file is expected and
    // none for 8 cells.
    splines.BasicMBA(v.data(), p.data(), data.N(), data.mask.v, 16, 16, 64, 64, 64);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("grid_x_size=4 grid_y_size=4  grid_z_size=4\n"), std::string::npos);
    EXPECT_NE(out.find("spacing is 16(16.000000)\ntotal 60 points will being processed...60 "
                       "processed.\n"),
              std::string::npos);
    EXPECT_NE(out.find("writing to Grid-4-4-4.img\n"), std::string::npos);
    EXPECT_EQ(FileSize("Grid-4-4-4.img"), 1384u);
    EXPECT_FALSE(testproc::exists("Grid-8-8-8.img"));
  }
}

TEST(bspline_mba, ScalarResidualsFallLevelByLevel) {
  const int X = 64;
  Scattered data(X, X, X, 400, 2);
  std::vector<float> truth;
  for (const Ivector3d& p : data.points) truth.push_back(SmoothValue(p));
  const auto [low, high] = std::minmax_element(truth.begin(), truth.end());
  const float range = *high - *low;
  Alg_Bsplines splines;
  testproc::ScratchWorkingDir dir;
  // Starts at infinity so that the first run passes the comparison and just sets the mark for the
  // next.
  double previous = HUGE_VAL;
  std::vector<float> residual;
  // The three runs use one, two and three levels. Each starts again from the true values, so the
  // residuals compare complete runs, and a further level must lower the root mean square.
  for (int b : {16, 8, 4}) {
    residual = truth;
    std::vector<Fvector3d> p = data.FloatPositions();
    testing::internal::CaptureStdout();
    splines.BasicMBA(residual.data(), p.data(), data.N(), data.mask.v, 16, b, X, X, X);
    testing::internal::GetCapturedStdout();
    double sum = 0;
    // The squares are summed in double so that rounding over 400 points does not blur the
    // comparison between runs.
    for (float r : residual) sum += double(r) * r;
    const double rms = std::sqrt(sum / data.N());
    EXPECT_LT(rms, previous) << b;
    previous = rms;
  }
  EXPECT_LT(previous, 0.05 * range);

  // The three scalar lattice files of the last run give back the data at
  // the masked voxels, and 0 elsewhere.
  std::vector<std::string> names = {"Grid-4-4-4.img", "Grid-8-8-8.img", "Grid-16-16-16.img"};
  // The list holds pointers into the strings of names, so names must stay alive and unchanged
  // until the reconstruction has read them.
  std::vector<char*> list;
  for (std::string& n : names) list.push_back(n.data());
  mvcd::Volume<float> out(X, X, X);
  splines.ReconstructwithMBA(out.v, list.data(), data.mask.v, 3, X, X, X);
  for (int k = 0; k < data.N(); ++k) {
    const Ivector3d& p = data.points[k];
    // What the lattices reproduce and what they leave over must add up to the data: each level
    // fits the residual of the one before, and the sum of the levels is compared here.
    EXPECT_NEAR(out.v[p.z][p.x][p.y] + residual[k], truth[k], 1e-3f) << k;
  }
  int outsideNonzero = 0;
  for (int z = 0; z < X; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < X; ++y)
        outsideNonzero += data.mask.v[z][x][y] == 0 && out.v[z][x][y] != 0;
  EXPECT_EQ(outsideNonzero, 0);

  // Without files the result is zero.
  for (int z = 0; z < X; ++z)
    for (int x = 0; x < X; ++x) std::fill(out.v[z][x], out.v[z][x] + X, 5.0f);
  splines.ReconstructwithMBA(out.v, nullptr, data.mask.v, 0, X, X, X);
  EXPECT_EQ(out.v[3][4][5], 0.0f);
  EXPECT_EQ(out.v[X - 1][X - 1][X - 1], 0.0f);
}

TEST(bspline_mba, RefinedDisplacementsReconstructFromTheFinestLattice) {
  const int X = 64;
  Scattered data(X, X, X, 300, 3);
  std::vector<Fvector3d> truth, v;
  for (const Ivector3d& p : data.points) truth.push_back(SmoothVector(p.x, p.y, p.z));
  // v goes in as the data and comes back as the residual, so truth keeps the originals for the
  // comparison at the end.
  v = truth;
  std::vector<Ivector3d> points = data.points;
  Alg_Bsplines splines;
  testproc::ScratchWorkingDir dir;
  testing::internal::CaptureStdout();
  splines.RefinedMBA4Deformation(v.data(), points.data(), data.N(), data.mask.v, 16, 4, X, X, X);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("processing on (4 4 4) level.\n"), std::string::npos);
  EXPECT_NE(out.find("writing to Grid-16-16-16.img\n"), std::string::npos);
  EXPECT_NE(out.find("upsampling the grid...\ncomplete up sampleing the grid.\n"),
            std::string::npos);
  // A displacement node takes 12 bytes, three floats, against 4 in the scalar files: 12 + 12 * 343
  // = 4128 bytes for 4 cells.
  EXPECT_EQ(FileSize("Grid-4-4-4.img"), 12u + 12u * 7 * 7 * 7);
  EXPECT_EQ(FileSize("pesi-16-16-16.img"), 12u + 12u * 19 * 19 * 19);

  Field field(X, X, X);
  testing::internal::CaptureStdout();
  // One file is enough here, because the coarser levels have been refined and added into the
  // finest lattice. Its 16 cells on 64 voxels give the spacing of 4 in the output.
  splines.ReconstructwithRefinedMBA4Deformation(field.v, "pesi-16-16-16.img", nullptr, X, X, X);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "opening pesi-16-16-16.img\n"
            "grid_x_size=16 grid_y_size=16  grid_z_size=16  image_size=64,64  z_size=64\n"
            "grid_x_size=16 grid_y_size=16  grid_z_size=16  spacing=4\n");
  // The refined lattices lose their nodes of index 0: points in the first
  // two cells of the finest spacing see the difference.
  int compared = 0;
  for (int k = 0; k < data.N(); ++k) {
    const Ivector3d& p = data.points[k];
    // Two cells of spacing 4 are 8 voxels, so a point below 8 on any axis is left out.
    if (p.x < 8 || p.y < 8 || p.z < 8) continue;
    const Fvector3d& f = field.v[p.z][p.x][p.y];
    EXPECT_NEAR(f.x + v[k].x, truth[k].x, 1e-3f) << k;
    EXPECT_NEAR(f.y + v[k].y, truth[k].y, 1e-3f) << k;
    EXPECT_NEAR(f.z + v[k].z, truth[k].z, 1e-3f) << k;
    ++compared;
  }
  // About (56 / 64)^3, or two thirds, of the 300 points should remain, roughly 200. The bound
  // makes sure that the loop above did not skip nearly all of them.
  EXPECT_GT(compared, 150);
}

TEST(bspline_mba, ObjectLatticesReconstructTheData) {
  const int X = 32;
  Scattered data(X, X, X, 200, 4);
  std::vector<Fvector3d> truth, v;
  for (const Ivector3d& p : data.points) truth.push_back(SmoothVector(p.x, p.y, p.z));
  v = truth;
  std::vector<Fvector3d> positions = data.FloatPositions();
  // The object must be built with the same spacings and image size as the calls below, since they
  // store their lattices in its levels: 2, 4 and 8 cells here.
  auto splines = QuietLevels(16, 4, X, X, X);
  testing::internal::CaptureStdout();
  splines->BasicMBA4Deformation(v.data(), positions.data(), data.N(), data.mask.v, 16, 4, X, X, X,
                                true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("grid_x_size=2 grid_y_size=2, grid_z_size=2\n"), std::string::npos);
  EXPECT_NE(out.find("max magnitude="), std::string::npos);
  Field field(X, X, X);
  testing::internal::CaptureStdout();
  // Reads the lattices held by the object, so no file name is passed and no scratch directory is
  // needed up to this point.
  splines->ReconstructionProcedure(field.v, 16, 4, X, X, X);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reconstruction ...\n");
  for (int k = 0; k < data.N(); ++k) {
    const Ivector3d& p = data.points[k];
    const Fvector3d& f = field.v[p.z][p.x][p.y];
    EXPECT_NEAR(f.x + v[k].x, truth[k].x, 1e-3f) << k;
    EXPECT_NEAR(f.y + v[k].y, truth[k].y, 1e-3f) << k;
    EXPECT_NEAR(f.z + v[k].z, truth[k].z, 1e-3f) << k;
  }

  // From a dense field: the field stays, the lattices are those of the
  // field's values at the mask's voxels.
  Field dense(X, X, X);
  for (int z = 0; z < X; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < X; ++y) dense.v[z][x][y] = SmoothVector(x, y, z);
  auto fromField = QuietLevels(16, 4, X, X, X);
  auto fromPoints = QuietLevels(16, 4, X, X, X);
  testing::internal::CaptureStdout();
  fromField->EsimateBsplineparameter(dense.v, data.mask.v, 16, 4, X, X, X);
  std::vector<Fvector3d> values = truth;
  std::vector<Ivector3d> points = data.points;
  // The points are in scan order and their values equal the field at those voxels. Both objects
  // must therefore get the same data, and the lattices are compared bit by bit.
  fromPoints->ApproximateDeformationField(nullptr, values.data(), data.mask.v, points.data(),
                                          data.N(), 16, 4, X, X, X, false);
  testing::internal::GetCapturedStdout();
  for (int z = 0; z < X; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < X; ++y) {
        // The field is computed again for the comparison, so even a change in the last bit made by
        // the call would be found.
        const Fvector3d expected = SmoothVector(x, y, z);
        ASSERT_EQ(std::memcmp(&dense.v[z][x][y], &expected, sizeof expected), 0);
      }
  for (int level = 0; level < 3; ++level) {
    // The image is a cube, so the x extent serves all three axes: 5, 7 and 11 nodes for 2, 4 and 8
    // cells. One memcmp covers a whole run of nodes along y.
    const int e = fromField->MeshSize[level].x;
    for (int z = 0; z < e; ++z)
      for (int x = 0; x < e; ++x)
        ASSERT_EQ(std::memcmp(fromField->MeshGrid[level]->v[z][x],
                              fromPoints->MeshGrid[level]->v[z][x], sizeof(Fvector3d) * e),
                  0);
  }

  // Level pictures: one byte picture per level, named by its cell counts.
  testproc::ScratchWorkingDir dir;
  testing::internal::CaptureStdout();
  // With 2 passed as the level count, pictures are expected for 2 and 4 cells but not for 8,
  // although the object holds a third level. One byte per voxel makes 32768 bytes each.
  splines->ReconstructwithMBA4Deformation(field.v, 2, X, X, X, true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(FileSize("internal-grid-2-2-2.img"), std::size_t(X) * X * X);
  EXPECT_EQ(FileSize("internal-grid-4-4-4.img"), std::size_t(X) * X * X);
  EXPECT_FALSE(testproc::exists("internal-grid-8-8-8.img"));
}

TEST(bspline_mba, HistogramOfControlVectorLengths) {
  Field lattice(4, 4, 4);  // one cell per axis
  Alg_Bsplines splines;
  testing::internal::CaptureStdout();
  // One cell per axis means 4 nodes per axis, 64 in all. They are all zero at first, so the first
  // of the 10 bins holds 100%.
  splines.HistogramOfParameters(lattice.v, 1, 1, 1, 10);
  std::string expected = "max magnitude=0.000000  min_magnitude=0.000000\n100.0%  ";
  for (int i = 0; i < 9; ++i) expected += "0.0%  ";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected + "\n");

  // Lengths from 1 to 3 count in the last bin, longer ones only in the total.
  lattice.v[1][2][3] = Fvector3d{0, 2, 0};
  // The length is 5, which sets the printed maximum. It is the one node missing from the bins, so
  // the percentages add up to less than 100.
  lattice.v[0][0][0] = Fvector3d{3, 4, 0};
  // With 10 bins of width 0.1, a length of 0.35 falls into the fourth. One node of 64 is 1.6%, and
  // the 61 nodes left at zero make 95.3%.
  lattice.v[3][3][3] = Fvector3d{0.35f, 0, 0};
  testing::internal::CaptureStdout();
  splines.HistogramOfParameters(lattice.v, 1, 1, 1, 10);
  expected = "max magnitude=5.000000  min_magnitude=0.000000\n95.3%  0.0%  0.0%  1.6%  ";
  for (int i = 0; i < 5; ++i) expected += "0.0%  ";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected + "1.6%  \n");
}

TEST(bspline_mba, DeformedGridPicture) {
  const int X = 16, Y = 16, Z = 4;
  testproc::TempDir dir;
  const std::string path = dir / "grid.img";
  Alg_Bsplines splines;
  // Every voxel gets the same shift along x, so the whole drawing moves as one and the expected
  // picture can be written as a simple rule.
  const auto draw = [&](float dx) {
    Field field(X, Y, Z);
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y) field.v[z][x][y] = Fvector3d{dx, 0, 0.0f};
    splines.DisplayDeformation(path.c_str(), field.v, 8, X, Y, Z);
    return testproc::read_file(path);
  };
  // The picture is stored plane by plane with y fastest, 0 on a line and 255 elsewhere. The rule
  // takes no z, so all planes must look alike. The size is checked first, because the loops index
  // up to X * Y * Z - 1.
  const auto expect = [&](const std::vector<unsigned char>& picture,
                          const std::function<bool(int, int)>& line) {
    ASSERT_EQ(picture.size(), std::size_t(X) * Y * Z);
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y)
          ASSERT_EQ(picture[(z * X + x) * Y + y], line(x, y) ? 0 : 255) << z << x << y;
  };
  const auto still = [](int x, int y) { return x == 0 || x == 8 || y == 0 || y == 8; };
  expect(draw(0.0f), still);
  // A shift of -1.2 is expected to give the same picture as no shift at all.
  expect(draw(-1.2f), still);
  // Down by one row: row 0 empties, the column lines leave row 15 (their
  // last voxel moves out and clears itself).
  expect(draw(1.2f), [](int x, int y) {
    // The row lines move from 0 and 8 to 1 and 9, while the column lines at y = 0 and 8 keep their
    // place and cover rows 1 to 14.
    return x == 1 || x == 9 || ((y == 0 || y == 8) && x >= 1 && x <= 14);
  });
}

TEST(bspline_mba, CornerSamplesAndMirrors) {
  // Step 4 gives 4 x 4 x 2 control points, and the extension of 2 adds two nodes per axis, hence
  // the 6 x 6 x 4 lattice.
  const int X = 16, Y = 16, Z = 8, s = 4, e = 2;
  Field field(X, Y, Z), lattice(6, 6, 4);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) field.v[z][x][y] = Fvector3d{float(x), float(y), float(z)};
  Alg_Bsplines splines;
  testing::internal::CaptureStdout();
  splines.GetParameters(field.v, lattice.v, s, e, X, Y, Z);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Control points is (4*4*2)\n");
  // Node [1][3][2] samples voxel [4][12][8], its indices times the step of 4.
  EXPECT_EQ(lattice.v[1][3][2].x, 12.0f);
  EXPECT_EQ(lattice.v[1][3][2].y, 8.0f);
  EXPECT_EQ(lattice.v[1][3][2].z, 4.0f);
  // [3][5][5] mirrors [1][3][3].
  EXPECT_EQ(lattice.v[3][5][5].x, 12.0f);
  EXPECT_EQ(lattice.v[3][5][5].y, 12.0f);
  EXPECT_EQ(lattice.v[3][5][5].z, 4.0f);
  EXPECT_EQ(lattice.v[3][0][5].x, 0.0f);  // outside the corner block: untouched

  // Lattice-unit positions: X / gx voxels per unit, in scan order.
  mvcd::Volume<unsigned char> mask(8, 8, 2);
  mask.v[0][3][1] = mask.v[1][0][6] = 1;
  Fvector3d units[2];
  testing::internal::CaptureStdout();
  // 8 voxels over 2 cells make a spacing of 4, which divides all three axes. Voxel (3, 1, 0)
  // becomes (0.75, 0.25, 0) and voxel (0, 6, 1) becomes (0, 1.5, 0.25), in that order because
  // plane 0 is scanned first.
  splines.PrepareDataCord(units, 2, mask.v, 8, 8, 2, 2, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "spacing is 4(4.000000)\ntotal 2 points will being processed...2 processed.\n");
  EXPECT_EQ(units[0].x, 0.75f);
  EXPECT_EQ(units[0].y, 0.25f);
  EXPECT_EQ(units[1].y, 1.5f);
  EXPECT_EQ(units[1].z, 0.25f);
}

TEST(bspline_mba, FailedPreconditionsAreRefusedBeforeAnyOutput) {
  testproc::ScratchWorkingDir dir;
  Scattered data(16, 16, 16, 3, 6);
  std::vector<float> v(3, 1.0f);
  std::vector<Fvector3d> p = data.FloatPositions(), fv(3);
  std::vector<Ivector3d> points = data.points;
  // 100 voxels are 6.25 spacings of 16, which gives the case for an extent that is not a multiple.
  Scattered wide(100, 16, 16, 3, 7);
  std::vector<Fvector3d> pw = wide.FloatPositions();
  // Three nodes per axis are what a lattice of zero cells has, so small serves both the file
  // without cells and the calls that need more nodes.
  Field field(16, 16, 16), small(3, 3, 3);
  Alg_Bsplines splines;
  // Spacings 8 and 4 make two levels, one fewer than the three that the call from 16 to 4 asks for
  // below.
  auto levels = QuietLevels(8, 4, 16, 16, 16);
  // A lattice file without cells.
  testing::internal::CaptureStdout();
  Alg_Bsplines::WriteGridMesh("other.img", small.v, 0, 0, 0);
  testing::internal::GetCapturedStdout();
  struct Case {
    const char* what;
    // The calls are stored and run later inside EXPECT_EXIT, so everything they capture by
    // reference must outlive the loop over the cases.
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {"X not a multiple",
       [&] { splines.BasicMBA(v.data(), pw.data(), 3, wide.mask.v, 16, 4, 100, 16, 16); },
       "\nError: BasicMBA: X = 100 is not a multiple of the spacing 16.\n"},
      {"mask of N + 1",
       [&] { splines.RefinedMBA(v.data(), p.data(), 2, data.mask.v, 8, 4, 16, 16, 16); },
       "\nError: RefinedMBA: the mask holds 3 points, not N = 2.\n"},
      {"position outside",
       [&] {
         std::vector<Fvector3d> q = p;
         // Valid positions lie below the extent, so 16 on an axis of 16 voxels is the first value
         // outside.
         q[1].y = 16.0f;
         splines.BasicMBA(v.data(), q.data(), 3, data.mask.v, 8, 4, 16, 16, 16);
       },
       "BasicMBA: point 1 at"},
      {"refined sizes",
       [&] {
         // 12 voxels at spacing 8 take 2 cells, which refine to 4, but at spacing 4 they take 3
         // cells. The refined lattice would not fit the finer level.
         Scattered odd(16, 12, 16, 3, 8);
         splines.RefinedMBA4Deformation(fv.data(), odd.points.data(), 3, odd.mask.v, 8, 4, 16, 12,
                                        16);
       },
       "RefinedMBA4Deformation: refining the lattice of spacing 8 does not give"},
      {"missing levels",
       [&] {
         // splines was built without spacings and so has no levels in which the lattices could be
         // stored.
         splines.BasicMBA4Deformation(fv.data(), p.data(), 3, data.mask.v, 8, 4, 16, 16, 16, false);
       },
       "BasicMBA4Deformation: the object holds no level 0 of spacing 8"},
      {"levels beyond the object",
       [&] { levels->ReconstructionProcedure(field.v, 16, 4, 16, 16, 16); },
       "ReconstructionProcedure: the object holds 2 levels, not 3"},
      {"stored lattice too small",
       [&] {
         levels->ReconstructwithRefinedMBA4Deformation(field.v, "other.img", nullptr, 16, 16, 16);
       },
       "other.img holds 0x0x0 cells"},
      {"small lattice", [&] { splines.GetParameters(field.v, small.v, 4, 1, 16, 16, 16, 3, 3, 3); },
       "\nError: GetParameters: a lattice of 3x3x3 nodes holds no 5x5x5 control points.\n"},
      {"step 0", [&] { splines.GetParameters(field.v, small.v, 0, 1, 16, 16, 16); },
       "\nError: GetParameters: step 0 is below 1.\n"},
      {"negative extension", [&] { splines.GetParameters(field.v, small.v, 4, -1, 16, 16, 16); },
       "\nError: GetParameters: extension -1 is below 0.\n"},
      {"mirror below node 0", [&] { splines.GetParameters(field.v, small.v, 4, 6, 16, 16, 16); },
       "\nError: GetParameters: extension 6 reaches below node 0 of 4x4x4 control points.\n"},
      {"line step", [&] { splines.DisplayDeformation("picture.img", field.v, 0, 16, 16, 16); },
       "DisplayDeformation: line step 0 is below 1"},
      {"bins", [&] { splines.HistogramOfParameters(small.v, 0, 0, 0, 10); },
       "HistogramOfParameters: cell counts 0x0x0"},
  };
  // EXPECT_EXIT runs the call in a child process and matches the message against its error output,
  // so the state of the objects here stays as it was for the next case.
  for (const Case& c : cases)
    EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), c.message) << c.what;
  // The child processes work in the same directory, so a file written before a refusal would still
  // be found. The names are those the refused calls would use, such as Grid-7-1-1 for 100 voxels
  // at spacing 16.
  for (const char* name : {"Grid-2-2-2.img", "Grid-7-1-1.img", "picture.img", "pesi-4-3-4.img"})
    EXPECT_FALSE(testproc::exists(name)) << name;
}

}  // namespace
