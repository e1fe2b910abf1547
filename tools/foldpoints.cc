// foldpoints: selects the voxels where a float distance map forms a sharp
// crest (Hessian at scale 0.6 voxel with a clearly negative trace and a
// largest-magnitude eigenvalue below -0.4). Writes "<dist>.sulci.ima", raw
// 16-bit 0/255, and its text header "<dist>.sulci.dim".
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jama/jama_eig.h>
#include <tnt/tnt.h>

#include "foldpoints.h"

#include "MyAlloc.h"
#include "RawVolume.h"

namespace foldpoints {

// The loops below run over these sizes while the allocations use TrackSearchParams, so rows,
// columns and slices must equal x_size, y_size and z_size, and the sizes must be set before a
// read, a write or TrackSearch.
int x_size, y_size, z_size;
float*** dist;
unsigned char*** image;
TrackSearchOut out;

namespace {

constexpr double kSqrt2Pi = 2.5066282746310002;

// Fills v from `offset` on or ends the process: the ok case alone returns, and both failures fall
// out of the switch to the exit.
template <typename T>
void read_volume(const char* name, T*** v, long offset) {
  std::size_t got = 0;
  switch (raw_read_volume(name, v, x_size, y_size, z_size, &got, offset)) {
    case RawRead::ok: return;
    case RawRead::cannot_open: std::printf("error: cannot open image file %s!\n", name); break;
    case RawRead::short_file:
      // The first factor is widened so that the product is taken in 64 bits; 2048 x 2048 x 512
      // voxels would already overflow an int.
      report_short_file(name, static_cast<std::uint64_t>(x_size) * y_size * z_size * sizeof(T), got);
      break;
  }
  std::exit(1);
}

// Being noreturn, it lets callers go on without an else branch, as after the fopen test in
// ComputeSulciPoints.
[[noreturn]] void cannot_write(const std::string& name) {
  std::printf("error: cannot write %s\n", name.c_str());
  std::exit(1);
}

template <typename T>
void write_volume(const char* name, T*** v) {
  if (!raw_write_volume(name, v, x_size, y_size, z_size)) cannot_write(name);
}

// The mean of the 21 samples t = (i - 0.5) + h * 0.05, h = 0..20, of f, in
// single precision.
template <typename F>
float tap(int i, F f) {
  float sum = 0;
  // Both ends are sampled: i = 1 runs from 0.5 to 1.5, so neighbouring taps share the sample on
  // their common boundary.
  for (int h = 0; h <= 20; ++h) sum += f((static_cast<float>(i) - 0.5f) + static_cast<float>(h) * 0.05f);
  return sum / 21;
}

}  // namespace

void read_image_float(const char* name, float*** v, long offset) { read_volume(name, v, offset); }
void read_image_uchar(const char* name, unsigned char*** v, long offset) {
  read_volume(name, v, offset);
}

void write_image_float(const char* name, float*** v) { write_volume(name, v); }
void write_image_int(const char* name, int*** v) { write_volume(name, v); }
void write_image_ushort(const char* name, unsigned short*** v) { write_volume(name, v); }
void write_image_uchar(const char* name, unsigned char*** v) { write_volume(name, v); }
void write_field_float(const char* name, Fvector3d*** v) { write_volume(name, v); }

float Gauss0(int i, float sigma) {
  const double s = sigma;
  return tap(i, [s](float t) {
    return static_cast<float>(std::exp(-static_cast<double>(t) * t / (2 * s * s)) / (s * kSqrt2Pi));
  });
}

float Gauss1(int i, float sigma) {
  const double s = sigma;
  return tap(i, [s](float t) {
    const double e = std::exp(-static_cast<double>(t) * t / (2 * s * s));
    return static_cast<float>(-t * e / (s * s * s * kSqrt2Pi));
  });
}

float Gauss2(int i, float sigma) {
  const double s = sigma;
  return tap(i, [s](float t) {
    const double e = std::exp(-static_cast<double>(t) * t / (2 * s * s));
    return static_cast<float>((t * t / (s * s) - 1) * e / (s * s * s * kSqrt2Pi));
  });
}

void swap(double* a, double* b) {
  const double t = *a;
  *a = *b;
  *b = t;
}

// Must run before ComputeConvolutions, which takes the radius and the taps from the store. Calling
// it again without ReleaseStorage loses the earlier volumes.
void InitializeStorage(TrackSearchStore* s, const TrackSearchParams& p) {
  const int X = p.rows, Y = p.columns, Z = p.slices;
  s->out = USalloc3d(X, Y, Z);
  for (float***& h : s->hessian) h = Falloc3d(X, Y, Z);
  s->trace = Falloc3d(X, Y, Z);
  s->eigen = Falloc3d(X, Y, Z);
  // Sigma 0.6 gives ceil(2.4) = 3, hence 7 taps, with index i stored at i + radius.
  s->radius = static_cast<int>(std::ceil(4 * p.sigma));
  const int taps = 2 * s->radius + 1;
  s->g0 = Dalloc1d(taps);
  s->g1 = Dalloc1d(taps);
  s->g2 = Dalloc1d(taps);
  // Each tap is the mean of 21 samples spread evenly over its voxel; the
  // detector's first-derivative kernel is the negated mean of G'.
  for (int i = -s->radius; i <= s->radius; ++i) {
    s->g0[i + s->radius] = Gauss0(i, p.sigma);
    // filter correlates instead of convolving, which flips the sign of an odd kernel; the negation
    // makes a map rising along the axis give a positive response. The mixed derivatives use g1
    // twice, so there the sign cancels.
    s->g1[i + s->radius] = -Gauss1(i, p.sigma);
    s->g2[i + s->radius] = Gauss2(i, p.sigma);
  }
}

// Needs the same params as InitializeStorage, since the row and slice counts steer the freeing.
// The store's pointers are left dangling afterwards.
void ReleaseStorage(TrackSearchStore* s, const TrackSearchParams& p) {
  USfree3d(s->out, p.slices, p.rows);
  for (float*** h : s->hessian) Ffree3d(h, p.slices, p.rows);
  Ffree3d(s->trace, p.slices, p.rows);
  Ffree3d(s->eigen, p.slices, p.rows);
  std::free(s->g0);
  std::free(s->g1);
  std::free(s->g2);
}

namespace {

// Mirrors about the edge voxel without repeating it; axes hold at least
// 2 * radius voxels, so one reflection stays inside.
int mirror(int i, int n) {
  if (i < 0) return -i;
  if (i > n - 1) return 2 * (n - 1) - i;
  return i;
}

enum Axis { kAlongY, kAlongX, kAlongZ };

// out(l) = sum over m of in(l + m) * k(m), along one axis, in double.
void filter(float*** in, float*** out, Axis axis, const double* k, int r) {
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      for (int y = 0; y < y_size; ++y) {
        double acc = 0;
        for (int m = -r; m <= r; ++m) {
          float v;
          switch (axis) {
            case kAlongY: v = in[z][x][mirror(y + m, y_size)]; break;
            case kAlongX: v = in[z][mirror(x + m, x_size)][y]; break;
            default: v = in[mirror(z + m, z_size)][x][y]; break;
          }
          acc += v * k[m + r];
        }
        out[z][x][y] = static_cast<float>(acc);
      }
}

}  // namespace

// Each second derivative is three one-dimensional passes, y then x then z, through t1 and t2; the
// map itself is only read, so all six start from the same data.
void ComputeConvolutions(TrackSearchStore* s, float*** map, const TrackSearchParams& p) {
  const double* g0 = s->g0;
  const double* g1 = s->g1;
  const double* g2 = s->g2;
  // Kernels along y, x, z for xx, yy, zz, xy, xz, yz.
  const double* kernels[6][3] = {{g0, g2, g0}, {g2, g0, g0}, {g0, g0, g2},
                                 {g1, g1, g0}, {g0, g1, g1}, {g1, g0, g1}};
  float*** t1 = Falloc3d(p.rows, p.columns, p.slices);
  float*** t2 = Falloc3d(p.rows, p.columns, p.slices);
  for (int c = 0; c < 6; ++c) {
    filter(map, t1, kAlongY, kernels[c][0], s->radius);
    filter(t1, t2, kAlongX, kernels[c][1], s->radius);
    filter(t2, s->hessian[c], kAlongZ, kernels[c][2], s->radius);
  }
  Ffree3d(t1, p.slices, p.rows);
  Ffree3d(t2, p.slices, p.rows);
}

// Needs the Hessian volumes already filled. A cheap trace test picks the candidates, and the
// eigenvalues are solved for those alone.
void ComputeSulciPoints(const char* name, TrackSearchStore* s, const TrackSearchParams& p,
                        unsigned char*** /*image*/) {
  float*** const* h = s->hessian;
  for (int z = 1; z < z_size - 1; ++z) {
    if (z % 10 == 0) std::printf("z = %d\n", z);
    for (int x = 1; x < x_size - 1; ++x)
      for (int y = 1; y < y_size - 1; ++y) {
        const double xx = h[0][z][x][y], yy = h[1][z][x][y], zz = h[2][z][x][y];
        const double xy = h[3][z][x][y], xz = h[4][z][x][y], yz = h[5][z][x][y];
        // The sign is turned so that a ridge of high values, whose second derivatives are
        // negative, gives a positive number.
        const float trace = static_cast<float>(-(xx + yy + zz));
        s->trace[z][x][y] = trace;
        // Written as a negation so that a NaN trace is skipped too. An infinite one passes here
        // and is caught by the finite test below.
        if (!(trace > 0.3f)) continue;
        // A map holding infinities (or values near the float limit) gives
        // second derivatives that are not finite: no crest there, and the
        // eigen solver must not see them.
        if (!(std::isfinite(xx) && std::isfinite(yy) && std::isfinite(zz) && std::isfinite(xy) &&
              std::isfinite(xz) && std::isfinite(yz) && std::isfinite(trace)))
          continue;
        TNT::Array2D<double> H(3, 3);
        H[0][0] = xx; H[0][1] = xy; H[0][2] = xz;
        H[1][0] = xy; H[1][1] = yy; H[1][2] = yz;
        H[2][0] = xz; H[2][1] = yz; H[2][2] = zz;
        JAMA::Eigenvalue<double> eig(H);
        TNT::Array2D<double> D;
        eig.getD(D);
        // H is symmetric, so its eigenvalues are real and D is diagonal.
        double lambda[3] = {D[0][0], D[1][1], D[2][2]};
        // Order by magnitude, smallest first.
        for (int k = 1; k < 3; ++k)
          for (int l = k; l < 3; ++l)
            if (std::fabs(lambda[k - 1]) > std::fabs(lambda[l])) swap(&lambda[k - 1], &lambda[l]);
        // The trace alone does not settle the sign: eigenvalues -0.7, -0.6 and 0.9 give trace 0.4,
        // but the largest in magnitude is 0.9, so e is -0.9 and the voxel is not marked.
        const float e = static_cast<float>(-lambda[2]);
        s->eigen[z][x][y] = e;
        // Only 255 is stored; unmarked voxels and the one-voxel border reach the file as the
        // allocation left them.
        if (e > 0.4f) s->out[z][x][y] = 255;
      }
  }

  const std::string ima = std::string(name) + ".sulci.ima";
  if (!raw_write_volume(ima, s->out, p.rows, p.columns, p.slices)) cannot_write(ima);
  const std::string dim = std::string(name) + ".sulci.dim";
  FILE* f = std::fopen(dim.c_str(), "w");
  if (f == nullptr) cannot_write(dim);
  // y_size comes first because y runs fastest in the raw file.
  std::fprintf(f, "%d %d %d 1\n", y_size, x_size, z_size);
  std::fprintf(f, "-type S16\n");
  std::fprintf(f, "-dx 1.0 -dy 1.0 -dz 1.0 -dt 1\n");
  std::fprintf(f, "-bo DCBA\n");
  std::fprintf(f, "-om binar\n");
  // ferror reports a failed earlier print, while fclose reports a failure in flushing what was
  // still buffered.
  if (std::ferror(f) != 0 || std::fclose(f) != 0) cannot_write(dim);
}

// The order is fixed: the taps must exist before the convolutions and the Hessian before the crest
// test, which also writes the files, so the storage can be released last. `map` stays the caller's
// to free.
void TrackSearch(const char* name, TrackSearchOut* result, float*** map,
                 const TrackSearchParams& params, unsigned char*** bytes) {
  std::printf("Initialize Storage\n");
  InitializeStorage(&result->store, params);
  std::printf("Compute Convolutions\n");
  ComputeConvolutions(&result->store, map, params);
  std::printf("Compute SulciPoints\n");
  ComputeSulciPoints(name, &result->store, params, bytes);
  ReleaseStorage(&result->store, params);
}

}  // namespace foldpoints

