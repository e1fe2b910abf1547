// The stopping test of a resolution level: the largest and the mean length of
// a field's displacements over a mask, against two thresholds. Shared by both
// engines.
#ifndef VQX_REGISTRATION_ENGINE_STOPCRITERIA_H
#define VQX_REGISTRATION_ENGINE_STOPCRITERIA_H

#include "mvcd.h"

// Over the voxels whose mask byte is not 0 (planes, rows, columns in order):
// each length computed in double and stored as float, the largest kept, the
// lengths and their count summed in single precision. Prints
// "\nMaximum mag = %f  mean mag = %f\n" and returns true when maxMag exceeds
// the largest length or meanMag the mean (both strict). With an empty mask
// the largest is 0 and the mean NaN, so only a positive maxMag stops.
bool StopCriteria(Fvector3d*** field, unsigned char*** mask, float maxMag, float meanMag,
                  int rows, int columns, int planes);

#endif
