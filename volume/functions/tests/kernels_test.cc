// Kernels, masks and the scalar helpers that go with them.
#include "functions/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "function_fixtures.h"

using VOLARIS::volume;

namespace {

// Tests the box, Gaussian, spherical, blur and gradient kernels and the scalar helpers beside
// them. Most tests build a kernel, check its size and compare entries with values worked out from
// the formula, using ratios to the middle voxel where the normalisation should cancel. Two kinds
// of odd input are kept apart: a Gaussian width too small to use gives the unit impulse, while a
// size that cannot form a grid raises image exception 4 with the function's name.
void expect_size(const volume<float>& k, int nx, int ny, int nz) {
  EXPECT_EQ(k.xsize(), nx);
  EXPECT_EQ(k.ysize(), ny);
  EXPECT_EQ(k.zsize(), nz);
}

// NEWMAT vectors count from 1, while the returned entries count from 0.
std::vector<double> entries(const NEWMAT::ColumnVector& c) {
  std::vector<double> out;
  for (int i = 1; i <= c.Nrows(); ++i) out.push_back(c(i));
  return out;
}

// 1 in the middle voxel, 0 elsewhere.
void expect_impulse(const volume<float>& k) {
  // The index of the middle voxel in storage order, x running fastest: for 3x3x1 it is 1 + 3 * (1
  // + 3 * 0) = 4. It is the true middle only for odd sizes.
  const int middle = (k.xsize() / 2) + k.xsize() * ((k.ysize() / 2) + k.ysize() * (k.zsize() / 2));
  const std::vector<double> v = voxels(k);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], static_cast<int>(i) == middle ? 1.0 : 0.0);
}

TEST(Kernels, BoxKernels) {
  // The overload with three ints takes voxel counts; the one with four floats takes an edge length
  // and the voxel sizes.
  const volume<float> a = VOLARIS::box_kernel(3, 1, 1);
  expect_size(a, 3, 1, 1);
  EXPECT_EQ(voxels(a), std::vector<double>(3, 1.0));
  // Half the edge is 2.5, which is 1.25 voxels of size 2 and 2.5 voxels of size 1. Truncated to
  // half-widths 1 and 2, this gives 2 * 1 + 1 = 3 and 2 * 2 + 1 = 5 voxels. Below, 0.75 truncates
  // to 0 and leaves a single voxel.
  const volume<float> b = VOLARIS::box_kernel(5.0f, 2.0f, 2.0f, 1.0f);
  expect_size(b, 3, 3, 5);
  EXPECT_EQ(voxels(b), std::vector<double>(45, 1.0));
  expect_size(VOLARIS::box_kernel(1.5f, 1.0f, 1.0f, 1.0f), 1, 1, 1);
}

TEST(Kernels, OneDimensionalGaussian) {
  const std::vector<double> g = entries(VOLARIS::gaussian_kernel1D(1.0f, 2));
  const double raw[5] = {static_cast<float>(std::exp(-2.0)), static_cast<float>(std::exp(-0.5)), 1.0,
                         static_cast<float>(std::exp(-0.5)), static_cast<float>(std::exp(-2.0))};
  // Added in float from the first entry to the last. Another order or type could round
  // differently, and the comparison with EXPECT_DOUBLE_EQ below allows almost no difference.
  const float sum = ((((static_cast<float>(raw[0]) + static_cast<float>(raw[1])) + 1.0f) + static_cast<float>(raw[3])) +
                     static_cast<float>(raw[4]));
  ASSERT_EQ(g.size(), 5u);
  double total = 0.0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(g[i], raw[i] * (1.0 / sum));
    total += g[i];
  }
  EXPECT_NEAR(total, 1.0, 1e-6);
  // Widths too small to be a Gaussian give the impulse; a radius of 0 one entry.
  for (float sigma : {0.0f, -1.0f, 1e-6f, std::numeric_limits<float>::quiet_NaN()})
    EXPECT_EQ(entries(VOLARIS::gaussian_kernel1D(sigma, 2)), (std::vector<double>{0, 0, 1, 0, 0})) << sigma;
  EXPECT_EQ(entries(VOLARIS::gaussian_kernel1D(2.5f, 0)), std::vector<double>{1.0});
}

TEST(Kernels, TwoAndThreeDimensionalGaussians) {
  const volume<float> flat = VOLARIS::gaussian_kernel2D(0.0f, 1);
  expect_size(flat, 3, 3, 1);
  expect_impulse(flat);

  const volume<float> g2 = VOLARIS::gaussian_kernel2D(1.0f, 1);
  // The ratio to the middle voxel removes the normalisation and leaves exp(-d2 / 2) for the
  // squared distance d2: 1 beside the middle and 2 at the corner, which gives exp(-1).
  EXPECT_NEAR(g2(0, 1, 0) / g2(1, 1, 0), std::exp(-0.5), 1e-6);
  EXPECT_NEAR(g2(2, 2, 0) / g2(1, 1, 0), std::exp(-1.0), 1e-6);

  const volume<float> g3 = VOLARIS::gaussian_kernel3D(1.0f, 1);
  expect_size(g3, 3, 3, 3);
  const std::vector<double> v3 = voxels(g3);
  EXPECT_NEAR(std::accumulate(v3.begin(), v3.end(), 0.0), 1.0, 1e-6);
  EXPECT_EQ(g3.max(), g3(1, 1, 1));
  // The peak must be unique, not a plateau around the middle.
  EXPECT_EQ(std::count(v3.begin(), v3.end(), g3.max()), 1);
  EXPECT_NEAR(g3(0, 0, 0) / g3(1, 1, 1), std::exp(-1.5), 1e-6);
  expect_impulse(VOLARIS::gaussian_kernel3D(0.0f, 2));
}

TEST(Kernels, PhysicalWidthGaussian) {
  // The cutoff is 3 widths of 2, that is 6: six voxels of size 1 on x and y and three of size 2 on
  // z, hence 13, 13 and 7.
  const volume<float> g = VOLARIS::gaussian_kernel3D(2.0f, 1.0f, 1.0f, 2.0f, 3.0f);
  expect_size(g, 13, 13, 7);
  // This overload leaves the middle at 1 and does not scale the sum to 1, so the entries can be
  // compared directly.
  EXPECT_EQ(g(6, 6, 3), 1.0f);
  EXPECT_FLOAT_EQ(g(7, 6, 3), std::exp(-1.0f / 8.0f));
  // One step along z covers 2 units, so the exponent is 2 * 2 / (2 * 2 * 2) = 4 / 8.
  EXPECT_FLOAT_EQ(g(6, 6, 4), std::exp(-4.0f / 8.0f));
  // A width too small to be a Gaussian gives the unit impulse, never a NaN.
  for (float sigma : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    const volume<float> k = VOLARIS::gaussian_kernel3D(sigma, 1.0f, 1.0f, 1.0f, 3.0f);
    expect_size(k, 1, 1, 1);
    EXPECT_EQ(k(0, 0, 0), 1.0f) << sigma;
  }
}

TEST(Kernels, SphericalKernel) {
  const volume<float> k = VOLARIS::spherical_kernel(2.0f, 1.0f, 1.0f, 1.0f);
  expect_size(k, 5, 5, 5);
  const std::vector<double> v = voxels(k);
  // Offsets with a squared distance up to 4 lie inside: 1 + 6 + 12 + 8 + 6 = 33 for distances 0 to
  // 4. The boundary counts, so (4, 2, 2) at exactly 4 is in, while (4, 3, 2) at 5 is out.
  EXPECT_EQ(std::count(v.begin(), v.end(), 1.0), 33);
  EXPECT_EQ(std::count(v.begin(), v.end(), 0.0), 125 - 33);
  EXPECT_EQ(k(4, 2, 2), 1.0f);
  EXPECT_EQ(k(3, 3, 3), 1.0f);
  EXPECT_EQ(k(4, 3, 2), 0.0f);
  // Anisotropic voxels: the half-widths follow the rounded quotients.
  expect_size(VOLARIS::spherical_kernel(2.0f, 1.0f, 2.0f, 0.8f), 5, 3, 7);
}

TEST(Kernels, BlurMask) {
  NEWMAT::ColumnVector m;
  for (auto sizes : {std::make_pair(1.0f, 1.0f), std::make_pair(1.0f, 0.0f), std::make_pair(1.05f, 1.0f),
                     std::make_pair(1.0f, 2.0f), std::make_pair(std::numeric_limits<float>::quiet_NaN(), 1.0f)}) {
    // Starts at a wrong length, so a call that left the vector's size alone would show.
    m.ReSize(4);
    VOLARIS::make_blur_mask(m, sizes.first, sizes.second);
    EXPECT_EQ(entries(m), std::vector<double>{1.0}) << sizes.first << " " << sizes.second;
  }
  VOLARIS::make_blur_mask(m, 2.0f, 1.0f);
  // The square of 0.85f is taken in float before widening, since the check against 1e-12 would
  // notice the rounding. The decimal value 2.89 = 4 * 0.85 * 0.85 is therefore compared only to
  // 1e-6 below.
  const double side = std::exp(-1.0 / (4.0 * static_cast<double>(0.85f * 0.85f)));
  const std::vector<double> three = entries(m);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_NEAR(three[0], side / (1.0 + 2.0 * side), 1e-12);
  EXPECT_NEAR(three[1], 1.0 / (1.0 + 2.0 * side), 1e-12);
  EXPECT_EQ(three[0], three[2]);
  EXPECT_NEAR(side, std::exp(-1.0 / 2.89), 1e-6);
  VOLARIS::make_blur_mask(m, 4.0f, 1.0f);
  EXPECT_EQ(m.Nrows(), 5);
  EXPECT_NEAR(m.Sum(), 1.0, 1e-12);
}

TEST(Kernels, GradientMasks) {
  // One mask too small, one without voxels and one too large: the call must give all three the
  // 3x3x3 grid itself.
  volume<float> mx(1, 1, 1), my, mz(7, 7, 7);
  VOLARIS::make_grad_masks(mx, my, mz);
  for (const volume<float>* m : {&mx, &my, &mz}) expect_size(*m, 3, 3, 3);
  // The weight falls by a factor of 3 for each step off the axis: 3 at the face, 1 at the edge,
  // 1/3 at the corner, with the sign of the side.
  EXPECT_FLOAT_EQ(mx(2, 1, 1), 3.0f);
  EXPECT_FLOAT_EQ(mx(0, 1, 1), -3.0f);
  EXPECT_FLOAT_EQ(mx(2, 0, 1), 1.0f);
  EXPECT_FLOAT_EQ(mx(2, 0, 0), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(mx(0, 2, 2), -1.0f / 3.0f);
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(mx(1, y, z), 0.0f);
        // The same mask turned onto the other axes.
        EXPECT_EQ(my(x, y, z), mx(y, x, z));
        EXPECT_EQ(mz(x, y, z), mx(z, y, x));
      }
}

TEST(Kernels, ScalarHelpers) {
  EXPECT_EQ(VOLARIS::vqxlog2(8.0f), 3.0f);
  EXPECT_EQ(VOLARIS::vqxlog2(0.0f), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(VOLARIS::length(3.0f, 4.0f), 5.0f);
  const struct {
    std::vector<double> column;
    int expected;
  } cases[] = {
      {{0, 0, 5, 0}, 3},
      {{0, 0, 0}, -1},
      {{}, -1},
      {{0, std::numeric_limits<double>::quiet_NaN(), 1}, 2},
  };
  for (const auto& c : cases) {
    NEWMAT::Matrix m(static_cast<int>(c.column.size()), 2);
    // Fills the second column with nonzero values, so a search that looked beyond the first column
    // would not return -1 for zeros. Rows count from 1, and NaN counts as nonzero.
    m = 9.0;
    for (std::size_t i = 0; i < c.column.size(); ++i) m(static_cast<int>(i) + 1, 1) = c.column[i];
    EXPECT_EQ(VOLARIS::find_first_nonzero(m), c.expected);
  }
}

TEST(Kernels, SizesThatGiveNoKernelAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A sigma of 0, which otherwise gives the impulse, does not excuse a negative radius or a zero
  // voxel size: the size is still checked.
  const struct {
    std::function<void()> make;
    const char* function;
  } cases[] = {
      {[] { VOLARIS::gaussian_kernel1D(1.0f, -1); }, "gaussian_kernel1D"},
      {[] { VOLARIS::gaussian_kernel2D(1.0f, -2); }, "gaussian_kernel2D"},
      {[] { VOLARIS::gaussian_kernel3D(0.0f, -1); }, "gaussian_kernel3D"},
      {[] { VOLARIS::gaussian_kernel3D(1.0f, 1.0f, 1.0f, 1.0f, -3.0f); }, "gaussian_kernel3D"},
      {[] { VOLARIS::gaussian_kernel3D(0.0f, 1.0f, 0.0f, 1.0f, 3.0f); }, "gaussian_kernel3D"},
      {[] { VOLARIS::spherical_kernel(2.0f, 0.0f, 1.0f, 1.0f); }, "spherical_kernel"},
      {[nan] { VOLARIS::spherical_kernel(nan, 1.0f, 1.0f, 1.0f); }, "spherical_kernel"},
      {[] { VOLARIS::spherical_kernel(2.0f, 1.0f, 1.0f, -1.0f); }, "spherical_kernel"},
      {[] { VOLARIS::box_kernel(-1.0f, 1.0f, 1.0f, 1.0f); }, "box_kernel"},
      {[nan] { VOLARIS::box_kernel(1.0f, 1.0f, nan, 1.0f); }, "box_kernel"},
      // A half-width beyond the int range.
      {[] { VOLARIS::box_kernel(1e30f, 1e-30f, 1.0f, 1.0f); }, "box_kernel"},
      {[] { NEWMAT::ColumnVector m; VOLARIS::make_blur_mask(m, 1e30f, 1.0f); }, "make_blur_mask"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(image_exception_line(c.make), image_exception_text(4, std::string(c.function) + ": invalid kernel size"));
}

}  // namespace
