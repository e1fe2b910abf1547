// Separable Gaussian smoothing of float volumes made by f3tensor, indexed
// [x][y][z] with z contiguous; masks are c3tensor byte volumes of the same
// shape.
#ifndef VQX_TOOLS_GAUSSIAN_H
#define VQX_TOOLS_GAUSSIAN_H

// A normalised kernel of 2 * ceil(2.5 sigma) + 1 taps (a `vector` the caller
// releases with free_vector).
void make_gaussian_kernel(float sigma, float** kernel, int* windowsize);

// Three passes (y, x, z), each dividing by 1e-6 plus the taps' sum; indices
// outside an axis reflect (-m reads m, n - 1 + m reads n - m). When its two
// temporary volumes cannot be allocated, prints "Error allocating the buffer
// image." on standard error and exits with status 1 (both forms).
void gaussian_smooth(float*** image, int xdim, int ydim, int zdim, float sigma, float*** result);

// The same over the masked voxels, with only masked neighbours contributing;
// afterwards every result voxel <= 0 takes its mask value.
void gaussian_smooth_mask(float*** image, int xdim, int ydim, int zdim, float sigma,
                          float*** result, unsigned char*** mask);

#endif
