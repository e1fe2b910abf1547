// How far apart two byte volumes of the same shape are. Shared by both
// engines.
#ifndef VQX_REGISTRATION_ENGINE_VOLUMEDIFFERENCE_H
#define VQX_REGISTRATION_ENGINE_VOLUMEDIFFERENCE_H

// The sum over all voxels of |A - B| (the absolute values, not their
// squares), each added as a float. The planes are summed in parallel, one
// single-precision partial sum per plane, and the partial sums are added in
// ascending plane order, so the result is the same at any thread count.
float SumOfAbsoluteDifferences(unsigned char*** A, unsigned char*** B, int rows, int columns,
                               int planes);

#endif
