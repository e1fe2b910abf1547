// The geodesic distance of edgereach: the speed map of a brain mask widened
// by ten voxels and a first-order fast march from the edge voxels on a
// Fibonacci heap, over the volume held in the module values below.
//
// Volumes are triple-pointer volumes v[z][x][y]: y fastest (dim[1] of the
// mask's header), rows x (dim[2]), slices z (dim[3]).
#ifndef VQX_TOOLS_EDGEREACH_H
#define VQX_TOOLS_EDGEREACH_H

#include <vector>

#include "MyAnalyze3D.h"
#include "fib.h"
#include "mvcd.h"

namespace edgereach {

extern int x_size, y_size, z_size;
extern long volume;  // x_size * y_size * z_size

extern unsigned char*** image;  // the mask, widened in place
extern unsigned char*** edge;
extern float*** mspeed;
extern float*** geoDist;

// One record per voxel, indexed y + x * y_size + z * y_size * x_size, so
// that the march finds a voxel's distance, speed and state on one line.
struct Voxel {
  float D;
  float speed;
  // Far: none; trial: its heap element; known: kKnown.
  fibheap_el* element;
};
extern std::vector<Voxel> voxels;
extern fibheap_el* const kKnown;

extern std::vector<Ivector3d> start_points;  // (y, x, z) in scan order
extern int nb_start_points;
constexpr int nb_iter_max = 100000000;
constexpr float kUnreached = 1e9f;  // the distance of a voxel never reached

long index_of(int y, int x, int z);

// Reads a raw byte volume of the module's size from byte `offset` on;
// "cannot open image <name>!" or the short-file line, then exit 1.
void read_image_uchar(const char* name, unsigned char*** v, long offset = 0);
// Write a raw volume row by row; "error: cannot write <name>", exit 1, when
// the file cannot be written.
void write_image_float(const char* name, float*** v, int x_size, int y_size, int z_size);
void write_image_uchar(const char* name, unsigned char*** v, int x_size, int y_size, int z_size);

int FindStartPointNum(unsigned char*** edge);
void RecordStartPointNum(unsigned char*** edge, std::vector<Ivector3d>& list);
// Widens the mask by ten voxels (chessboard) in place; speed 1 inside,
// 1e-10 outside.
void ComputeMarchingSpeed(unsigned char*** mask, float*** speed);
// Fills `voxels` from the speed map and marches from the start points.
void fast_marching_3d(unsigned char*** mask, float*** speed, const std::vector<Ivector3d>& starts);
// The distances, those never reached and those above 10000 as 0.
void ObtainGeodesicDistance(float*** result);
// Prints a warning line for every voxel in the heap whose distance is below
// the distance at (y, x, z).
void check_heap(int y, int x, int z);

}  // namespace edgereach

#endif
