// Neighbourhood offset lists ordered by cube shells of growing radius: entry 0
// is the centre, entries 1 to 26 the 3 x 3 x 3 neighbours, then the shell of
// radius 2 and so on. Because of that order the first k^3 entries (k odd) of
// any longer list are exactly the cube of half-width (k - 1) / 2, which lets
// one long list serve several cube sizes. Shared by both engines.
#ifndef VQX_REGISTRATION_ENGINE_NEIGHBOURHOODOFFSETS_H
#define VQX_REGISTRATION_ENGINE_NEIGHBOURHOODOFFSETS_H

#include <vector>

#include "mvcd.h"

// Number of offsets of the list for `size`: (2R + 1)^3 with R = size / 2
// (truncated toward zero), and 1 when R < 1.
int NeighbourhoodOffsetCount(int size);

// Fills `list` (room for NeighbourhoodOffsetCount(size) entries) with the
// shell-ordered offsets of the cube of half-width size / 2, each component
// divided by its divisor (x by sx, y by sy, z by sz) in single precision and
// truncated toward zero; stores the count in `*count` and returns it.
int calculate_hood_byIncreasingRadius(Ivector3d* list, int size, int* count, float sx, float sy,
                                      float sz);

// The same list with divisors 1, as a vector.
std::vector<Ivector3d> ShellOrderedOffsets(int size);

#endif
