// Members of the typed allocation family that only the small tools carry:
// allocators sized in bytes, unsigned 16-bit arrays of two to four
// dimensions, and the conversion of vectors to radius and angles.
// Same conventions as the family: zero-filled runs, tables of row and slice
// pointers, v[slice][row][column] indexing.
#ifndef VQX_TOOLS_MYALLOC_H
#define VQX_TOOLS_MYALLOC_H

#include "mvcd.h"

// USalloc2d/3d/4d and USfree2d/3d/4d over the family's templates.
VQX_MVCD_ALLOC2(US, unsigned short)
VQX_MVCD_ALLOC3(US, unsigned short)
VQX_MVCD_ALLOC4(US, unsigned short)

// One zeroed block of n * size bytes; on failure prints "error in allocate
// 1d memory" and exits with status -1 (255).
void* MyAlloc1d(int n, int size);
// One zeroed block of n * size bytes per row.
void** MyAlloc2d(int n, int rows, int size);
// Per slice a row table, per row a zeroed block of n * size bytes.
void*** MyAlloc3d(int n, int rows, int size, int slices);
void Myfree1d(void* block);
void Myfree2d(int n, int rows, void** table);
void Myfree3d(int n, int slices, int rows, void*** table);

// Each (x, y, z) becomes (r, theta, phi): theta = acos(z / r), phi =
// atan2(y, x), both in degrees; the zero vector gives (0, 0, 0).
void cartesianToSpherical(Fvector3d* out, const Fvector3d* in, int count);

#endif
