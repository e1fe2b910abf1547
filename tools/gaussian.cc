#include "gaussian.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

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

// A zeroed temporary volume of the passes, indexed [x][y][z] like the
// f3tensor volumes; v is null when it cannot be allocated.
struct BufferVolume {
  std::unique_ptr<float[]> voxels;
  std::unique_ptr<float*[]> rows;
  std::unique_ptr<float**[]> planes;
  float*** v = nullptr;

  BufferVolume(int xdim, int ydim, int zdim) {
    const std::size_t nx = static_cast<std::size_t>(std::max(xdim, 0));
    const std::size_t ny = static_cast<std::size_t>(std::max(ydim, 0));
    const std::size_t nz = static_cast<std::size_t>(std::max(zdim, 0));
    // Sizes whose byte count no allocation can hold are refused before one
    // is asked for (an array new of such a size throws even with nothrow);
    // the row table's entries are pointers, wider than the voxels.
    constexpr std::size_t kLimit = static_cast<std::size_t>(PTRDIFF_MAX);
    if (ny != 0 && nx > kLimit / sizeof(float*) / ny) return;
    if (nz != 0 && nx * ny > kLimit / sizeof(float) / nz) return;
    voxels.reset(new (std::nothrow) float[nx * ny * nz]());
    rows.reset(new (std::nothrow) float*[nx * ny]);
    planes.reset(new (std::nothrow) float**[nx]);
    if (!voxels || !rows || !planes) return;
    for (std::size_t i = 0; i < nx * ny; ++i) rows[i] = voxels.get() + i * nz;
    for (std::size_t x = 0; x < nx; ++x) planes[x] = rows.get() + x * ny;
    v = planes.get();
  }
};

void smooth(float*** image, int xdim, int ydim, int zdim, float sigma, float*** result,
            unsigned char*** mask) {
  BufferVolume t1(xdim, ydim, zdim), t2(xdim, ydim, zdim);
  if (t1.v == nullptr || t2.v == nullptr) {
    std::fprintf(stderr, "Error allocating the buffer image.\n");
    std::exit(1);
  }
  float* kernel = nullptr;
  int window = 0;
  make_gaussian_kernel(sigma, &kernel, &window);
  const int dims[3] = {xdim, ydim, zdim};
  pass(image, t1.v, dims, kY, kernel, window, mask);
  pass(t1.v, t2.v, dims, kX, kernel, window, mask);
  pass(t2.v, result, dims, kZ, kernel, window, mask);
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
