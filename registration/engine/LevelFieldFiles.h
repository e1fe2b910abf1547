// Field files that pass between the resolution levels of a registration run:
// reading the previous level's velocity field onto the next level's grid, and
// the raw field writer of the engines (whose optional header holds the row
// count, then the plane count). Shared by both engines; the engine members of
// the same names wrap these with the run's settings.
//
// Fields are family volumes of Fvector3d [plane][row][column] with sizes
// (rows, columns, planes); x is the displacement along rows, y along columns,
// z along planes, in voxels of the grid the field belongs to.
#ifndef VQX_REGISTRATION_ENGINE_LEVELFIELDFILES_H
#define VQX_REGISTRATION_ENGINE_LEVELFIELDFILES_H

#include "mvcd.h"

// The factor by which a coarser level's velocity values are taken over when
// the grid spacing ratio is h (coarse voxels per fine voxel, 0.5 between
// levels of factor two): c + (1 - c) / h, with c = 1 - confidence while
// smoothingTimes is at most 3, and c = 0.5 from 4 on.
float PreviousLevelMagnitude(int smoothingTimes, float confidence, float h);

// Fills `field` (allocated at rows x columns x planes, zero where it is not
// written) from the field stored in `path`, which belongs to a grid half as
// large on every axis: (rows / 2, columns / 2, planes / 2) without header; with
// header the file's first int gives its rows and columns, the second its
// planes. One spacing ratio h = source planes / planes serves all three axes.
// Each target voxel receives the magnitude factor times the trilinear value
// at its source position; where exactly one source index is the last of its
// axis the nearest source voxel is taken, and where two or more are (or a
// position lies beyond the source) the voxel is left as it is. Finally every
// displacement is clamped so that the displaced position stays on the target
// grid (low rows, columns, planes first, then high). A missing or short file,
// or a header naming an empty grid, ends the process with status 1.
void OpenDeformationField(const char* path, Fvector3d*** field, int rows, int columns, int planes,
                          int smoothingTimes, float confidence, bool header);

// Writes `field` as raw floats, three per voxel (x, y, z), plane by plane and
// row by row, preceded with `header` by two ints: rows, then planes. Without
// header the bytes equal those of WriteDeformationField (common.h). Every
// write and the close are checked: a failure ends the process with status 1
// after "path: write failed: expected N bytes, wrote M".
void WriteDeformationFieldRowsPlanes(const char* path, Fvector3d*** field, int rows, int columns,
                                     int planes, bool header);

#endif
