// Narrow-band re-distancing of a level-set function by fast marching (unit
// speed, six-neighbour first-order upwind scheme).
#pragma once

// Voxel states of the marching; 0 stands for a neighbour outside the volume.
enum FmState : unsigned char { FmKnown = 1, FmTrial = 2, FmFar = 3 };

// The upwind update of one voxel from its six neighbours, given in the order
// row − 1, row + 1, column + 1, column − 1, plane + 1, plane − 1. Only known
// neighbours take part (at least one must); on each axis the smaller known
// value counts. When the Eikonal solution over the taking-part axes does not
// exist, the largest of their values is dropped and the solution recomputed.
float ReCompute(const unsigned char state[6], const float value[6]);

// Fills out[k][i][j] with the signed distance to the zero level of phi within
// band, and ±band (phi's sign) beyond it. Cubes are indexed [plane][row][column]
// from 0; extents come columns first. Raises XqkError when memory runs out or
// an extent exceeds 2^24 (heap records carry coordinates as floats).
void fmarching3d(float*** phi, float*** out, int ncols, int nrows, int nplanes, float band);
