/*
 * Samples box, Gaussian and spherical kernels, a blur mask and gradient masks, and adds three
 * small numeric helpers. Builders that start from a length or radius turn it into a half-width per
 * axis, have half_width refuse a bad one before the kernel is allocated, and fill 2 w + 1 entries,
 * so there is a middle voxel. The Gaussians given a radius share gaussian_sample and are scaled by
 * their sum; the one given voxel sizes works in float and keeps its peak of 1.
 */
#include "functions/kernels.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace VOLARIS {

namespace {

// A half-width w of 2 w + 1 samples, refused (with the function's name) when it is
// negative, not a number or leaves the sample count beyond the int range.
int half_width(double w, const char* name) {
  // The negated range test also refuses NaN, which fails both comparisons. With a 32-bit int the
  // top is 1073741823, for which 2 w + 1 is exactly the largest int.
  if (!(w >= 0.0 && w <= (std::numeric_limits<int>::max() - 1) / 2))
    imthrow(std::string(name) + ": invalid kernel size", 4);
  return static_cast<int>(w);
}

void check_voxel_sizes(float xdim, float ydim, float zdim, const char* name) {
  if (!(xdim > 0.0f && ydim > 0.0f && zdim > 0.0f)) imthrow(std::string(name) + ": invalid kernel size", 4);
}

bool gaussian_width(float sigma) { return static_cast<double>(sigma) > 1e-6; }

// exp(-g / (2 sigma^2)) rounded to float, or the impulse's 1 at g == 0 for a
// width too small to be a Gaussian.
float gaussian_sample(double g, float sigma) {
  if (!gaussian_width(sigma)) return (g == 0.0) ? 1.0f : 0.0f;
  const double s = sigma;
  return static_cast<float>(std::exp(-g / ((s + s) * s)));
}

}  // namespace

volume<float> box_kernel(int x, int y, int z) {
  volume<float> kern(x, y, z);
  kern = 1.0f;
  return kern;
}

volume<float> box_kernel(float length, float xdim, float ydim, float zdim) {
  const char* name = "box_kernel";
  check_voxel_sizes(xdim, ydim, zdim, name);
  if (!(length >= 0.0f)) imthrow(std::string(name) + ": invalid kernel size", 4);
  // A length of 5 over voxels of 2 gives 2.5 * 0.5 = 1.25, floored to 1 and so 3 samples; a length
  // below two voxels gives 1 sample.
  const int sx = half_width(std::floor((length / xdim) * 0.5f), name);
  const int sy = half_width(std::floor((length / ydim) * 0.5f), name);
  const int sz = half_width(std::floor((length / zdim) * 0.5f), name);
  return box_kernel(2 * sx + 1, 2 * sy + 1, 2 * sz + 1);
}

NEWMAT::ColumnVector gaussian_kernel1D(float sigma, int radius) {
  const int r = half_width(radius, "gaussian_kernel1D");
  NEWMAT::ColumnVector kern(2 * r + 1);
  // The middle sample is 1 whatever the width, so the sum is at least 1 and can be divided by.
  // Sigma 1, radius 1: 0.607, 1, 0.607 sum to 2.213 and become 0.274, 0.452, 0.274.
  float sum = 0.0f;
  for (int i = -r; i <= r; ++i) {
    const float v = gaussian_sample(static_cast<double>(i) * i, sigma);
    kern(i + r + 1) = v;
    sum += v;
  }
  kern *= 1.0 / static_cast<double>(sum);
  return kern;
}

volume<float> gaussian_kernel2D(float sigma, int radius) {
  const int r = half_width(radius, "gaussian_kernel2D");
  volume<float> kern(2 * r + 1, 2 * r + 1, 1);
  float sum = 0.0f;
  for (int j = -r; j <= r; ++j)
    for (int k = -r; k <= r; ++k) {
      // Squares are taken in double, as 32-bit int products would overflow from 46341 on.
      const float v = gaussian_sample(static_cast<double>(j) * j + static_cast<double>(k) * k, sigma);
      kern(k + r, j + r, 0) = v;
      sum += v;
    }
  kern *= 1.0f / sum;
  return kern;
}

volume<float> gaussian_kernel3D(float sigma, int radius) {
  const int r = half_width(radius, "gaussian_kernel3D");
  volume<float> kern(2 * r + 1, 2 * r + 1, 2 * r + 1);
  float total = 0.0f;
  for (int z = -r; z <= r; ++z) {
    float layer = 0.0f;
    for (int y = -r; y <= r; ++y)
      for (int x = -r; x <= r; ++x) {
        const double g = static_cast<double>(x) * x + static_cast<double>(y) * y + static_cast<double>(z) * z;
        const float v = gaussian_sample(g, sigma);
        kern(x + r, y + r, z + r) = v;
        layer += v;
      }
    total += layer;
  }
  kern *= 1.0f / total;
  return kern;
}

volume<float> gaussian_kernel3D(float sigma, float xdim, float ydim, float zdim, float cutoff) {
  const char* name = "gaussian_kernel3D";
  check_voxel_sizes(xdim, ydim, zdim, name);
  if (!(cutoff >= 0.0f)) imthrow(std::string(name) + ": invalid kernel size", 4);
  if (!gaussian_width(sigma)) return box_kernel(1, 1, 1);
  const float reach = cutoff * sigma;
  // Sigma 2 and cutoff 2.5 reach 5; voxels of 2 give 2.5, rounded up to 3 and so 7 samples. The
  // whole box is filled, corners beyond the reach included.
  const int sx = half_width(std::ceil(reach / xdim), name);
  const int sy = half_width(std::ceil(reach / ydim), name);
  const int sz = half_width(std::ceil(reach / zdim), name);
  volume<float> kern(2 * sx + 1, 2 * sy + 1, 2 * sz + 1);
  const float xd2 = xdim * xdim;
  const float yd2 = ydim * ydim;
  const float zd2 = zdim * zdim;
  const float denominator = -2.0f * sigma * sigma;
  for (int z = -sz; z <= sz; ++z)
    for (int y = -sy; y <= sy; ++y)
      for (int x = -sx; x <= sx; ++x) {
        const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z);
        kern(x + sx, y + sy, z + sz) = std::exp(((fx * fx * xd2 + fy * fy * yd2) + fz * fz * zd2) / denominator);
      }
  return kern;
}

volume<float> spherical_kernel(float radius, float xdim, float ydim, float zdim) {
  const char* name = "spherical_kernel";
  check_voxel_sizes(xdim, ydim, zdim, name);
  if (!(radius >= 0.0f)) imthrow(std::string(name) + ": invalid kernel size", 4);
  // Rounding down drops no voxel, since the next offset already lies beyond the radius. Rounding
  // up can add an outer layer that stays 0: radius 5 over voxels of 3 gives 2, but that offset is
  // 6 away.
  const int sx = half_width(NUMARIS::round(radius / xdim), name);
  const int sy = half_width(NUMARIS::round(radius / ydim), name);
  const int sz = half_width(NUMARIS::round(radius / zdim), name);
  volume<float> kern(2 * sx + 1, 2 * sy + 1, 2 * sz + 1);
  kern = 0.0f;
  const float xd2 = xdim * xdim;
  const float yd2 = ydim * ydim;
  const float zd2 = zdim * zdim;
  const float r2 = radius * radius;
  for (int z = -sz; z <= sz; ++z)
    for (int y = -sy; y <= sy; ++y)
      for (int x = -sx; x <= sx; ++x) {
        const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z);
        if ((fx * fx * xd2 + fy * fy * yd2) + fz * fz * zd2 <= r2) kern(x + sx, y + sy, z + sz) = 1.0f;
      }
  return kern;
}

void make_blur_mask(NEWMAT::ColumnVector& mask, float first, float second) {
  mask.ReSize(1);
  // Set first, so that each early return leaves a usable mask of one entry.
  mask = 1.0;
  if (std::fabs(static_cast<double>(second)) < 1e-8) return;
  const float ratio = first / second;
  if (!(static_cast<double>(ratio) >= 1.1)) return;
  const float sigma = static_cast<float>(static_cast<double>(ratio) * 0.5 * 0.85);
  // Ratios from 1.1 to about 1.176 end here too: 1.15 gives 0.489.
  if (sigma < 0.5f) return;
  const double reach = static_cast<double>(sigma) - 0.001;
  if (!(reach <= (std::numeric_limits<int>::max() - 3) / 2)) imthrow("make_blur_mask: invalid kernel size", 4);
  // Ratio 2 gives sigma 0.85, reach 0.849 and n = 3. Taking off 0.001 keeps a sigma of exactly 1
  // at 3 entries instead of 5.
  const int n = 2 * static_cast<int>(reach) + 3;
  mask.ReSize(n);
  const double s2 = static_cast<double>(sigma * sigma);
  for (int m = 1; m <= n; ++m) {
    const std::int64_t o = m - (n / 2) - 1;
    // The divisor is 4 sigma^2, not the 2 sigma^2 of gaussian_sample, so the two are not
    // interchangeable. For ratio 2 the mask ends as 0.293, 0.414, 0.293.
    mask(m) = std::exp(-static_cast<double>(static_cast<float>(o * o)) / (4.0 * s2));
  }
  mask /= mask.Sum();
}

void make_grad_masks(volume<float>& maskx, volume<float>& masky, volume<float>& maskz) {
  maskx.reinitialize(3, 3, 3);
  masky.reinitialize(3, 3, 3);
  maskz.reinitialize(3, 3, 3);
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) {
        const int xo = x - 1, yo = y - 1, zo = z - 1;
        // The plane xo == 0 is all 0. The masks are not normalised: on a ramp rising by 1 per
        // voxel along x the products sum to 2 * (3 + 4 + 4/3) = 16.67.
        maskx(x, y, z) = static_cast<float>(xo * std::pow(3.0, 1 - std::abs(yo) - std::abs(zo)));
        masky(x, y, z) = static_cast<float>(yo * std::pow(3.0, 1 - std::abs(xo) - std::abs(zo)));
        maskz(x, y, z) = static_cast<float>(zo * std::pow(3.0, 1 - std::abs(xo) - std::abs(yo)));
      }
}

float vqxlog2(float x) {
  // An x of 0 gives minus infinity and a negative x gives NaN.
  return static_cast<float>(static_cast<double>(std::log(x)) / std::log(2.0));
}

float length(float x, float y) { return std::sqrt(x * x + y * y); }

int find_first_nonzero(const NEWMAT::Matrix& m) {
  for (int r = 1; r <= m.Nrows(); ++r)
    if (m(r, 1) != 0.0) return r;
  return -1;
}

}  // namespace VOLARIS
