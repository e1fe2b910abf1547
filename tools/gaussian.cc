#include "gaussian.h"

#include <cmath>
#include <cstdio>

#include "qrkutil.h"

void make_gaussian_kernel(float sigma, float** kernel, int* windowsize) {
  *windowsize = 1 + 2 * static_cast<int>(std::ceil(2.5 * sigma));
  const int center = *windowsize / 2;
  *kernel = vector(*windowsize);
  float sum = 0;
  for (int i = 0; i < *windowsize; ++i) {
    const float t = static_cast<float>(i - center);
    const float tap = static_cast<float>(std::pow(2.71828, -0.5 * t * t / (sigma * sigma)) /
                                         (2.5066282731988805 * sigma));
    (*kernel)[i] = tap;
    sum += tap;
  }
  for (int i = 0; i < *windowsize; ++i) (*kernel)[i] /= sum;
}

namespace {

// The reflected index of i on an axis of n voxels; axes shorter than the
// kernel are clamped rather than read outside.
int reflect(int i, int n) {
  if (i < 0) i = -i;
  if (i > n - 1) i = 2 * n - 1 - i;
  return i < 0 ? 0 : (i > n - 1 ? n - 1 : i);
}

enum Axis { kX, kY, kZ };

float& at(float*** v, Axis axis, int x, int y, int z, int along) {
  switch (axis) {
    case kX: return v[along][y][z];
    case kY: return v[x][along][z];
    default: return v[x][y][along];
  }
}

unsigned char at(unsigned char*** v, Axis axis, int x, int y, int z, int along) {
  switch (axis) {
    case kX: return v[along][y][z];
    case kY: return v[x][along][z];
    default: return v[x][y][along];
  }
}

// One pass along `axis`; with a mask only masked voxels are computed and
// only masked neighbours contribute.
void pass(float*** in, float*** out, const int dims[3], Axis axis, const float* kernel,
          int window, unsigned char*** mask) {
  const int center = window / 2;
  const int n = dims[axis];
  for (int x = 0; x < dims[kX]; ++x)
    for (int y = 0; y < dims[kY]; ++y)
      for (int z = 0; z < dims[kZ]; ++z) {
        if (mask != nullptr && mask[x][y][z] == 0) continue;
        const int pos = axis == kX ? x : (axis == kY ? y : z);
        float dot = 0, sum = 0;
        for (int k = 0; k < window; ++k) {
          const int r = reflect(pos + k - center, n);
          if (mask != nullptr && at(mask, axis, x, y, z, r) == 0) continue;
          dot += kernel[k] * at(in, axis, x, y, z, r);
          sum += kernel[k];
        }
        out[x][y][z] = dot / (1e-6f + sum);
      }
}

void smooth(float*** image, int xdim, int ydim, int zdim, float sigma, float*** result,
            unsigned char*** mask) {
  float* kernel = nullptr;
  int window = 0;
  make_gaussian_kernel(sigma, &kernel, &window);
  const int dims[3] = {xdim, ydim, zdim};
  float*** t1 = f3tensor(xdim, ydim, zdim);
  float*** t2 = f3tensor(xdim, ydim, zdim);
  for (int x = 0; x < xdim; ++x)
    for (int y = 0; y < ydim; ++y)
      for (int z = 0; z < zdim; ++z) t1[x][y][z] = t2[x][y][z] = 0;
  pass(image, t1, dims, kY, kernel, window, mask);
  pass(t1, t2, dims, kX, kernel, window, mask);
  pass(t2, result, dims, kZ, kernel, window, mask);
  free_f3tensor(t1, xdim, ydim, zdim);
  free_f3tensor(t2, xdim, ydim, zdim);
  free_vector(kernel, window);
}

}  // namespace

void gaussian_smooth(float*** image, int xdim, int ydim, int zdim, float sigma, float*** result) {
  smooth(image, xdim, ydim, zdim, sigma, result, nullptr);
}

void gaussian_smooth_mask(float*** image, int xdim, int ydim, int zdim, float sigma,
                          float*** result, unsigned char*** mask) {
  std::printf("   Computing the gaussian smoothing kernel.\n");
  smooth(image, xdim, ydim, zdim, sigma, result, mask);
  for (int x = 0; x < xdim; ++x)
    for (int y = 0; y < ydim; ++y)
      for (int z = 0; z < zdim; ++z)
        if (result[x][y][z] <= 0) result[x][y][z] = mask[x][y][z];
}
