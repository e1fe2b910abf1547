// Spreading of one displacement found for a driving voxel over a cube of the
// model's deformation field, with Gaussian weights falling off with the
// offset and a pull towards the mean of each voxel's 26 neighbours. Shared by
// both engines: everything it needs comes in as explicit arguments.
#ifndef VQX_REGISTRATION_ENGINE_SUBVOLUMEWARP_H
#define VQX_REGISTRATION_ENGINE_SUBVOLUMEWARP_H

#include "GaussianWeights.h"
#include <vector>

#include "mvcd.h"

// Weight of a neighbourhood offset for a sigma: the table entry of the mean
// absolute component (|a| + |b| + |c|) / 3, formed in single precision.
float SpreadingWeight(const GaussianWeights& table, Ivector3d offset, float sigma);

// Spreads `delta` found for the driving voxel `points[index]` over the first
// `count` entries of the shell-ordered `offsets` (the caller keeps `count`
// within the list), in list order, skipping voxels outside the
// rows x columns x planes field. Each voxel n moves by
//   rate * (delta * weight(offset) + (mean of its in-volume neighbours - u(n)) * smoothFactor)
// with rate = deformRate + ratio * 0.005, in single precision. The field is
// updated in place, so later means see the earlier updates. A voxel without
// any neighbour in the volume prints "(%d,%d,%d) temp_num=%d (total 8)\n" and
// uses a zero mean.
void WarpSubVolume(const GaussianWeights& table, float ratio, const Ivector3d* points,
                   Fvector3d*** field, Fvector3d delta, int index, const Ivector3d* offsets,
                   int count, int sigma, int rows, int columns, int planes, float deformRate,
                   float smoothFactor);

// The first `count` offsets reordered so that spreading over them gives the
// same bits as over the original order, but faster: every voxel still comes
// after the neighbours listed before it (whose updates its mean must see) and
// before those listed after it, and the voxels are grouped in steps whose
// members neighbour none of each other, so that their updates can overlap.
std::vector<Ivector3d> SpreadingOrder(const Ivector3d* offsets, int count);

#endif
