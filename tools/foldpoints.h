// The sulcal-point detector of foldpoints: the Hessian of a float distance
// map smoothed at scale sigma by separable Gaussian-derivative kernels, and
// the voxels where its trace and its largest-magnitude eigenvalue mark a
// sharp crest, over the volume held in the module values below.
//
// Volumes are triple-pointer volumes v[z][x][y]: y fastest (dim[1] of the
// map's header), rows x (dim[2]), slices z (dim[3]).
#ifndef VQX_TOOLS_FOLDPOINTS_H
#define VQX_TOOLS_FOLDPOINTS_H

#include "MyAnalyze3D.h"
#include "mvcd.h"

namespace foldpoints {

extern int x_size, y_size, z_size;

struct TrackSearchParams {
  int rows, columns, slices;  // x_size, y_size, z_size
  float sigma;
};

struct TrackSearchStore {
  unsigned short*** out;
  float*** hessian[6];  // xx, yy, zz, xy, xz, yz
  float*** trace;       // -(xx + yy + zz)
  float*** eigen;       // -(largest-magnitude eigenvalue)
  int radius;
  double* g0;  // smoothing, 2 * radius + 1 taps
  double* g1;  // first derivative
  double* g2;  // second derivative
};

struct TrackSearchOut {
  TrackSearchStore store;
};

// The program's volumes, module-level so that an error exit leaves nothing
// unreachable.
extern float*** dist;
extern unsigned char*** image;
extern TrackSearchOut out;

// Read a raw volume of the module's size from byte `offset` on: "error:
// cannot open image file <name>!" or the short-file line, then exit 1.
void read_image_float(const char* name, float*** v, long offset = 0);
void read_image_uchar(const char* name, unsigned char*** v, long offset = 0);
// Write a raw volume of the module's size row by row ("error: cannot write
// <name>", exit 1, when they cannot); a field takes 12 bytes a voxel.
void write_image_float(const char* name, float*** v);
void write_image_int(const char* name, int*** v);
void write_image_ushort(const char* name, unsigned short*** v);
void write_image_uchar(const char* name, unsigned char*** v);
void write_field_float(const char* name, Fvector3d*** v);

// Kernel taps at index i: the mean of 21 samples over the voxel [i - 0.5,
// i + 0.5] of the Gaussian, its first derivative (not negated) and its
// second derivative.
float Gauss0(int i, float sigma);
float Gauss1(int i, float sigma);
float Gauss2(int i, float sigma);
void swap(double* a, double* b);

void InitializeStorage(TrackSearchStore* store, const TrackSearchParams& params);
void ReleaseStorage(TrackSearchStore* store, const TrackSearchParams& params);
void ComputeConvolutions(TrackSearchStore* store, float*** map, const TrackSearchParams& params);
// The crest test at every interior voxel; writes "<name>.sulci.ima" and
// "<name>.sulci.dim".
void ComputeSulciPoints(const char* name, TrackSearchStore* store, const TrackSearchParams& params,
                        unsigned char*** image);
void TrackSearch(const char* name, TrackSearchOut* out, float*** map,
                 const TrackSearchParams& params, unsigned char*** image);

}  // namespace foldpoints

#endif
