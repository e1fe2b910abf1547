/*
 * Allocates zeroed byte-sized blocks and pointer tables, and converts vectors to radius and
 * angles. The 3D allocator builds on the 2D one and that on MyAlloc1d, which ends the process
 * instead of returning null.
 */
#include "MyAlloc.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

void* MyAlloc1d(int n, int size) {
  const long long bytes = static_cast<long long>(n) * size;
  // A zero or negative size still yields a one-byte block, so null means failure only.
  void* block = bytes > 0 ? std::calloc(static_cast<std::size_t>(bytes), 1) : std::calloc(1, 1);
  if (block == nullptr) {
    std::printf("error in allocate 1d memory\n");
    std::exit(-1);
  }
  return block;
}

void** MyAlloc2d(int n, int rows, int size) {
  void** table = mvcd::alloc1d<void*>(rows, "MyAlloc2d");
  for (int r = 0; r < rows; ++r) table[r] = MyAlloc1d(n, size);
  return table;
}

void*** MyAlloc3d(int n, int rows, int size, int slices) {
  void*** table = mvcd::alloc1d<void**>(slices, "MyAlloc3d");
  for (int s = 0; s < slices; ++s) table[s] = MyAlloc2d(n, rows, size);
  return table;
}

void Myfree1d(void* block) { std::free(block); }

void Myfree2d(int /*n*/, int rows, void** table) { mvcd::free2d(table, rows); }

// Slices come before rows here, whereas MyAlloc3d takes rows first and slices last.
void Myfree3d(int /*n*/, int slices, int rows, void*** table) { mvcd::free3d(table, slices, rows); }

void cartesianToSpherical(Fvector3d* out, const Fvector3d* in, int count) {
  constexpr double kPi = 3.141592653589793;
  for (int i = 0; i < count; ++i) {
    // The components are copied before out[i] is written, so out may be the same array as in.
    const double x = in[i].x, y = in[i].y, z = in[i].z;
    const double r = std::sqrt(x * x + y * y + z * z);
    if (r == 0) {
      out[i] = Fvector3d{0, 0, 0};
      continue;
    }
    // For example (0, 2, 0) gives r = 2, theta = acos(0) = 90 and phi = 90.
    out[i] = Fvector3d{static_cast<float>(r), static_cast<float>(std::acos(z / r) * 180 / kPi),
                       static_cast<float>(std::atan2(y, x) * 180 / kPi)};
  }
}
