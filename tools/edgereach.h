// The geodesic distance of edgereach: the speed map of a brain mask widened
// by ten voxels and a first-order fast march from the edge voxels on a
// Fibonacci heap, over the volume held in the module values below.
//
// Volumes are triple-pointer volumes v[z][x][y]: y fastest (dim[1] of the
// mask's header), rows x (dim[2]), slices z (dim[3]).
#ifndef VQX_TOOLS_EDGEREACH_H
#define VQX_TOOLS_EDGEREACH_H

#include <memory>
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

// The march's per-voxel state, in flat arrays of `cells` entries: D the
// distance, S the state (kFar, kTrial or kKnown in kStateBits) and kOpen
// where the speed is 1, heap_pool a trial voxel's heap element. The arrays
// hold bricks of 4 (y) x 2 (x) x 2 (z) voxels, one line of 16 distances
// each, so that the six neighbours an update reads lie in few lines; a
// voxel's entry is cell_of(y, x, z).
extern std::vector<float> D;
extern std::vector<unsigned char> S;
extern std::unique_ptr<fibheap_el*[]> heap_pool;
extern long cells;
constexpr unsigned char kFar = 0, kTrial = 1, kKnown = 2, kStateBits = 3, kOpen = 4;
// The only two speeds of the speed map.
constexpr float kInsideSpeed = 1.0f, kOutsideSpeed = 1e-10f;

// Sets the cell layout for the module's size (and `cells`).
void lay_out_cells();
long cell_of(int y, int x, int z);

// A queued voxel, the heap's datum: its y, x and z index. The heap orders
// points by the live distances, so a distance lowered while its voxel is
// queued is what the heap sees.
struct point {
  int y, x, z;
};
// -1 when D(a) < D(b), 0 when they are equal, 1 otherwise.
int compare_points(void* a, void* b);

extern std::vector<Ivector3d> start_points;  // (y, x, z) in scan order
extern int nb_start_points;
constexpr int nb_iter_max = 100000000;
constexpr float kUnreached = 1e9f;  // the distance of a voxel never reached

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
// Lays out the cells, fills them from the speed map and marches from the
// start points.
void fast_marching_3d(unsigned char*** mask, float*** speed, const std::vector<Ivector3d>& starts);
// The distances, those never reached and those above 10000 as 0.
void ObtainGeodesicDistance(float*** result);
// Prints a warning line for every voxel in the heap whose distance is below
// the distance at (y, x, z).
void check_heap(int y, int x, int z);

}  // namespace edgereach

#endif
