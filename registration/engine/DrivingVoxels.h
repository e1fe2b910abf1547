// Files of driving voxels: a byte volume that marks the listed voxels. Shared
// by both engines.
#ifndef VQX_REGISTRATION_ENGINE_DRIVINGVOXELS_H
#define VQX_REGISTRATION_ENGINE_DRIVINGVOXELS_H

#include "mvcd.h"

// Writes a raw byte volume of rows x columns x planes that is 255 at
// (plane z, row x, column y) of each of the n points and 0 elsewhere. Points
// outside the volume are left out. A failed write ends the process with
// status 1 after a message naming the path.
void SaveDrivingVoxel(const char* path, const Ivector3d* points, int n, int rows, int columns,
                      int planes);

#endif
