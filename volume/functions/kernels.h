// Small sampled kernels and masks for filtering code: box, Gaussian (by half-width
// in voxels or by a physical width over anisotropic voxels) and spherical kernels,
// a one-dimensional blur mask for reducing resolution, and the 3x3x3 gradient
// masks. Volume kernels have their origin at the middle voxel and the size
// constructor's default properties; one-dimensional kernels are newmat columns.
// A size that gives no kernel (a negative radius, length or cutoff, a voxel size
// that is not above 0, or a half-width beyond the int range) raises image
// exception 4 "<function>: invalid kernel size". A Gaussian width at or below
// 1e-6 (or NaN) gives the unit impulse.
#ifndef VQX_VOLUME_FUNCTIONS_KERNELS_H
#define VQX_VOLUME_FUNCTIONS_KERNELS_H

#include "core/newmatwrap.h"
#include "core/volaris.h"

namespace VOLARIS {

// x * y * z ones.
volume<float> box_kernel(int x, int y, int z);
// Ones over half-widths floor(length / dim / 2) per axis.
volume<float> box_kernel(float length, float xdim, float ydim, float zdim);
// Normalised Gaussians of 2 radius + 1 entries per axis.
NEWMAT::ColumnVector gaussian_kernel1D(float sigma, int radius);
volume<float> gaussian_kernel2D(float sigma, int radius);
volume<float> gaussian_kernel3D(float sigma, int radius);
// exp(-d^2 / (2 sigma^2)) over the offsets within cutoff * sigma millimetres
// (half-widths rounded up); the middle voxel is 1, nothing is normalised.
volume<float> gaussian_kernel3D(float sigma, float xdim, float ydim, float zdim, float cutoff);
// 1 where the offset lies within radius millimetres, boundary included.
volume<float> spherical_kernel(float radius, float xdim, float ydim, float zdim);
// A normalised Gaussian for going from voxels of size `second` to voxels of size
// `first`; a single 1 when the ratio is below 1.1 (or not a number) or the second
// size is about 0.
void make_blur_mask(NEWMAT::ColumnVector& mask, float first, float second);
// Central-difference masks along x, y and z, weighted 3 on the face neighbour, 1
// on the edges and 1/3 on the corners ahead (negated behind).
void make_grad_masks(volume<float>& maskx, volume<float>& masky, volume<float>& maskz);

// Base-2 logarithm in single precision.
float vqxlog2(float x);
// sqrt(x^2 + y^2) in single precision.
float length(float x, float y);
// The first (one-based) row whose entry in column 1 is not 0 (NaN counts), or -1.
int find_first_nonzero(const NEWMAT::Matrix& m);

}  // namespace VOLARIS

#endif
