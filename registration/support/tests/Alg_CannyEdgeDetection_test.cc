#include "Alg_CannyEdgeDetection.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = mvcd::Volume<unsigned char>;

// Members are initialised in declaration order, so image must stay declared before the three
// arrays that take their length from image.size(). The fill goes to the results alone; the image
// starts at 0.
struct Slice {
  Slice(int width, int height, unsigned char fill = 0)
      : width(width),
        height(height),
        image(static_cast<std::size_t>(width) * height, 0),
        magnitude(image.size(), fill),
        edges(image.size(), fill),
        orientation(image.size(), fill) {}
  void Detect(double sigma) {
    Alg_CannyEdgeDetection().Canny_core(sigma, width, height, image.data(), magnitude.data(),
                                        edges.data(), orientation.data());
  }
  unsigned char& at(std::vector<unsigned char>& v, int r, int c) {
    return v[static_cast<std::size_t>(r) * width + c];
  }
  int width, height;
  std::vector<unsigned char> image, magnitude, edges, orientation;
};

// A slice of 0 before column c0 and h from c0 on.
Slice Step(int width, int height, int c0, unsigned char h, unsigned char fill = 0) {
  Slice s(width, height, fill);
  for (int r = 0; r < height; ++r)
    for (int c = c0; c < width; ++c) s.at(s.image, r, c) = h;
  return s;
}

TEST(operators_canny, TapCountSetsTheSuppressionRegion) {
  // A zero image writes magnitude 0 exactly over the suppression region,
  // lines and positions w ... size - w - 1.
  const struct {
    double sigma;
    int taps;
  } cases[] = {{1.5, 5}, {0.1, 2}, {30.0, 20}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.sigma);
    // The fill of 255 makes a magnitude of 0 proof that the detector wrote that pixel.
    Slice s(48, 44, 255);
    std::fill(s.image.begin(), s.image.end(), 0);
    s.Detect(t.sigma);
    for (int r = 0; r < s.height; ++r)
      for (int c = 0; c < s.width; ++c) {
        const bool inside =
            r >= t.taps && r <= s.height - t.taps - 1 && c >= t.taps && c <= s.width - t.taps - 1;
        ASSERT_EQ(s.at(s.magnitude, r, c), inside ? 0 : 255) << r << " " << c;
      }
  }
}

TEST(operators_canny, StepEdgeHasThreeTimesItsHeight) {
  const int W = 64, H = 64, c0 = 32, w = 5;
  const struct {
    // The edge value is three times the step, capped at 255: 50 gives 150, 85 just reaches 255,
    // and 200 would give 600.
    unsigned char h, value;
  } cases[] = {{50, 150}, {85, 255}, {200, 255}};
  for (const auto& t : cases) {
    SCOPED_TRACE(static_cast<int>(t.h));
    Slice s = Step(W, H, c0, t.h);
    s.Detect(1.5);
    for (int r = 2 * w - 2; r <= H - 2 * w + 1; ++r)
      for (int c = 0; c < W; ++c)
        ASSERT_EQ(s.at(s.edges, r, c), c == c0 - 1 ? t.value : 0) << r << " " << c;
  }
}

TEST(operators_canny, ConstantSliceHasNoEdge) {
  Slice s(40, 30);
  std::fill(s.image.begin(), s.image.end(), 120);
  s.Detect(1.5);
  for (unsigned char e : s.edges) ASSERT_EQ(e, 0);
}

TEST(operators_canny, OnlyEdgePixelsAreWritten) {
  const unsigned char sentinel = 7;
  // The two runs differ in nothing but the starting fill, 0 against 7. A zero in the plain run
  // therefore marks an untouched pixel, where the marked run must still hold 7 in both arrays.
  Slice plain = Step(40, 40, 20, 50);
  plain.Detect(1.5);
  Slice marked = Step(40, 40, 20, 50, sentinel);
  marked.Detect(1.5);
  int edge_pixels = 0;
  for (std::size_t i = 0; i < plain.edges.size(); ++i) {
    if (plain.edges[i] == 0) {
      EXPECT_EQ(marked.edges[i], sentinel);
      EXPECT_EQ(marked.orientation[i], sentinel);
      continue;
    }
    ++edge_pixels;
    EXPECT_EQ(marked.edges[i], plain.edges[i]);
    // On the lines clear of the borders dy = 0 and dx > 0 across the rising
    // step, so (atan2(dx, 0) + pi) * 24 = 1.5 pi * 24 = 113.1.
    const int line = static_cast<int>(i) / plain.width;
    if (line >= 8 && line <= plain.height - 9) {
      EXPECT_EQ(marked.orientation[i], 113) << line;
    }
  }
  // Without this count, a detector that finds nothing would pass the loop above.
  EXPECT_GT(edge_pixels, 0);
}

TEST(operators_canny, NarrowSlicesHaveNoEdge) {
  // Slices narrower than the kernel must not be read outside.
  const struct {
    // At w = 5 the region w ... size - w - 1 is empty for a side of 10 (5 to 4) and a single
    // position for 11 (5 to 5), so these sizes cover both sides of that limit. At width 1 the step
    // starts at column 0 and the whole slice is 200.
    int width, height;
  } sizes[] = {{1, 1}, {2, 2}, {1, 40}, {40, 1}, {10, 40}, {40, 10}, {11, 11}};
  for (const auto& z : sizes) {
    SCOPED_TRACE(std::to_string(z.width) + "x" + std::to_string(z.height));
    Slice s = Step(z.width, z.height, z.width / 2, 200);
    s.Detect(1.5);
    for (unsigned char e : s.edges) ASSERT_EQ(e, 0);
  }
}

TEST(operators_canny, ColumnSlicesMergeOnlyInMode250) {
  // 32 rows x 8 columns x 32 planes, 50 from row 16 on: plane and row slices
  // are 8 wide and have no edges; column slices find the step at row 15.
  const int X = 32, Y = 8, Z = 32;
  // The step runs along the rows, so it lies in the slices that hold a column fixed and span 32
  // rows by 32 planes.
  Bytes in(X, Y, Z), out(X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 16; r < X; ++r) std::memset(in.v[p][r], 50, Y);
  Alg_CannyEdgeDetection canny;
  canny.Cubic_edgeDetectionBythree2DcannyMethod(in.v, out.v, 1.5f, 0, X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) ASSERT_EQ(out.v[p][r][c], 0);

  canny.Cubic_edgeDetectionBythree2DcannyMethod(in.v, out.v, 1.5f, 250, X, Y, Z);
  // Planes play the part of lines in a column slice, so 8 to 23 is again 2w - 2 to 32 - 2w + 1.
  // The value 150 is three times the step of 50, one row before the rise at 16.
  for (int p = 8; p <= 23; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c)
        ASSERT_EQ(out.v[p][r][c], r == 15 ? 150 : 0) << p << " " << r << " " << c;
}

TEST(operators_canny, MapOfTinyVolumesIsZero) {
  const struct {
    int X, Y, Z;
  } sizes[] = {{1, 1, 1}, {2, 2, 2}, {5, 6, 3}, {3, 40, 1}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.X) + "x" + std::to_string(s.Y) + "x" + std::to_string(s.Z));
    Bytes in(s.X, s.Y, s.Z), out(s.X, s.Y, s.Z);
    in.v[0][0][0] = 200;
    // A leftover 9 must be cleared: unlike the 2-D core, the map defines its whole output, even
    // when no slice is large enough to hold an edge.
    out.v[0][0][0] = 9;
    Alg_CannyEdgeDetection().Cubic_edgeDetectionBythree2DcannyMethod(in.v, out.v, 1.5f, 250, s.X,
                                                                      s.Y, s.Z);
    for (int p = 0; p < s.Z; ++p)
      for (int r = 0; r < s.X; ++r)
        for (int c = 0; c < s.Y; ++c) ASSERT_EQ(out.v[p][r][c], 0);
  }
}

TEST(operators_canny, MapIsTheSameAtEveryThreadCount) {
  const int X = 24, Y = 30, Z = 20;
  Bytes in(X, Y, Z), one(X, Y, Z), many(X, Y, Z);
  std::mt19937 gen(3);
  // A blob with noise, so that all three orientations find edges.
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) {
        const double d = std::hypot(std::hypot(p - 10.0, r - 12.0), c - 15.0);
        // Noise of 0 to 19 keeps the blob at 180 to 199 and the surroundings at 40 to 59, so the
        // two ranges stay far apart. The fixed seed makes the input repeatable.
        in.v[p][r][c] = static_cast<unsigned char>((d < 7 ? 180 : 40) + gen() % 20);
      }
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  Alg_CannyEdgeDetection().Cubic_edgeDetectionBythree2DcannyMethod(in.v, one.v, 1.5f, 250, X, Y, Z);
  omp_set_num_threads(16);
  Alg_CannyEdgeDetection().Cubic_edgeDetectionBythree2DcannyMethod(in.v, many.v, 1.5f, 250, X, Y,
                                                                    Z);
  // The thread count is process-wide, so it is restored before the assertions, which may leave the
  // test early.
  omp_set_num_threads(saved);
  int nonzero = 0;
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r) {
      ASSERT_EQ(std::memcmp(one.v[p][r], many.v[p][r], Y), 0);
      for (int c = 0; c < Y; ++c) nonzero += one.v[p][r][c] != 0;
    }
  EXPECT_GT(nonzero, 0);
}

TEST(operators_canny, PlaneByPlaneMapPrintsItsProgress) {
  const int X = 20, Y = 20, Z = 12;
  Bytes in(X, Y, Z), planes(X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r) std::memset(in.v[p][r] + 10, 50, Y - 10);
  Alg_CannyEdgeDetection canny;
  testing::internal::CaptureStdout();
  canny.Cubic_edgeDetectionBy2DcannyMethod(in.v, planes.v, 1.5f, X, Y, Z);
  // A line is printed for each tenth plane, so 12 planes give the numbers 0 and 10. The text is
  // compared exactly, spelling and blank lines included.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n\n2D Canny edge detector for 3D application, with Guassian sigma=1.500000\n\n"
            "0th slice\n10th slice\n");
  // Each plane holds a step at column 10: edge 150 at column 9 on the lines
  // clear of the borders.
  for (int p = 0; p < Z; ++p)
    for (int r = 8; r <= 11; ++r)
      for (int c = 0; c < Y; ++c) ASSERT_EQ(planes.v[p][r][c], c == 9 ? 150 : 0) << p << " " << r;
}

TEST(operators_canny, BluringFillsTheNeighboursOfAnEdgeVoxel) {
  Bytes v(9, 9, 9);
  v.v[4][4][4] = 90;
  Alg_CannyEdgeDetection().BluringCannyEdge(v.v, 9, 9);
  for (int p = 0; p < 9; ++p)
    for (int r = 0; r < 9; ++r)
      for (int c = 0; c < 9; ++c) {
        // The 90 must spread by one voxel in each direction and no further. Filling from voxels
        // already filled in the same pass would carry it on along the sweep.
        const bool near = std::abs(p - 4) <= 1 && std::abs(r - 4) <= 1 && std::abs(c - 4) <= 1;
        ASSERT_EQ(v.v[p][r][c], near ? 90 : 0) << p << " " << r << " " << c;
      }

  // Integer mean of the nonzero neighbours, read from the unchanged volume.
  Bytes m(3, 3, 3);
  m.v[0][0][0] = 10;
  m.v[2][2][2] = 15;
  Alg_CannyEdgeDetection().BluringCannyEdge(m.v, 3, 3);
  // The nonzero neighbours are 10 and 15, so the mean 25 / 2 is cut to 12; counting the zeros as
  // well would give 0.
  EXPECT_EQ(m.v[1][1][1], 12);

  // One or two planes leave no inner plane with neighbours on both sides, so the single voxel has
  // to remain the only nonzero one.
  for (int planes : {1, 2}) {
    Bytes thin(4, 4, planes);
    thin.v[0][1][1] = 90;
    Alg_CannyEdgeDetection().BluringCannyEdge(thin.v, 4, planes);
    int nonzero = 0;
    for (int p = 0; p < planes; ++p)
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) nonzero += thin.v[p][r][c] != 0;
    EXPECT_EQ(nonzero, 1);
  }
}

TEST(operators_canny, EdgeShareAndHelpers) {
  mvcd::Volume<ImgAttribute> a(2, 2, 2);
  a.v[0][0][0].Element[1] = 5;
  a.v[0][0][1].Element[1] = 5;
  a.v[1][1][0].Element[1] = 1;
  a.v[1][1][1].Element[1] = 2;
  a.v[0][0][0].Element[4] = 150;
  a.v[1][1][1].Element[4] = 30;
  float percent = -1;
  Alg_CannyEdgeDetection canny;
  canny.CannyEdgePercentInImg(a.v, &percent, 2, 2);
  // Four voxels have a nonzero Element[1] and two of these a nonzero Element[4], so the share is 2
  // / 4. Dividing by the full volume would give 2 / 8.
  EXPECT_FLOAT_EQ(percent, 0.5f);

  EXPECT_EQ(canny.gaussian(1.0f, 1.0f), static_cast<float>(std::exp(-0.5)));
  // The peak is 1 whatever the sigma, so this function carries no normalising factor.
  EXPECT_EQ(canny.gaussian(0.0f, 2.0f), 1.0f);
  EXPECT_EQ(canny.hypotenuse(0.0, 0.0), 0.0);
  EXPECT_EQ(canny.hypotenuse(3.0, -4.0), 5.0);
}

// A step of 200 gives a clear edge at sigma 1.5; with a sigma of zero or almost zero the detector
// must finish and leave the edges untouched.
TEST(operators_canny, DegenerateSigmaFindsNoEdge) {
  for (double sigma : {0.0, 0.01}) {
    SCOPED_TRACE(sigma);
    Slice s = Step(48, 48, 24, 200);
    s.Detect(sigma);
    for (unsigned char e : s.edges) ASSERT_EQ(e, 0);
  }
}

TEST(operators_canny, WorkingArrayFailureEndsWithStatusOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator reports instead of failing";
#else
  // One pixel is enough for all four pointers, because the process has to end at the first
  // allocation, before it reads or writes an image. The request is 2^44 floats, or 2^46 bytes.
  unsigned char pixel = 0;
  // 2^22 x 2^22 floats cannot be had; the first array fails.
  EXPECT_EXIT(Alg_CannyEdgeDetection().Canny_core(1.5, 1 << 22, 1 << 22, &pixel, &pixel, &pixel,
                                                  &pixel),
              testing::ExitedWithCode(1), "can't alloc gsmooth_x");
#endif
}

}  // namespace
