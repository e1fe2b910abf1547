// Typed pointer-of-pointers arrays of the registration engine and the small
// tools, the small vector records, the safe file opener and polyline resampling.
//
// Volumes are created with (rows, columns, planes) and addressed
// [plane][row][column], the column index contiguous. Every row is its own
// zero-filled allocation, so releases need the counts of the upper dimensions.
#ifndef VQX_REGISTRATION_SUPPORT_MVCD_H
#define VQX_REGISTRATION_SUPPORT_MVCD_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct Fvector3d { float x, y, z; };
struct Fvector2d { float x, y; };
struct Fvector4d { float x, y, z, w; };
struct Ivector3d { int32_t x, y, z; };
struct Ivector2d { int32_t x, y; };
struct Ivector4d { int32_t x, y, z, w; };
struct Svector3d { int16_t x, y, z; };
struct Svector2d { int16_t x, y; };
struct Lvector3d { int64_t x, y, z; };
struct Lvector2d { int64_t x, y; };
struct UCvector3d { unsigned char x, y, z; };
struct UCvector2d { unsigned char x, y; };
struct Dvector3d { double x, y, z; };
struct Dvector2d { double x, y; };
// Radius, polar angle and azimuth, the angles in degrees.
struct Fsphere { float r, theta, phi; };

namespace mvcd {

// One allocation path for the whole family: zero-filled, never null. A request
// of zero elements still yields a valid block that free() releases; a failed
// request of a positive size ends the process with "out of memory".
void* zero_alloc(std::ptrdiff_t count, std::size_t element_size, const char* what);

template <typename T>
T* alloc1d(int n, const char* what = "1-D array") {
  return static_cast<T*>(zero_alloc(n, sizeof(T), what));
}

template <typename T>
T** alloc2d(int rows, int columns, const char* what = "2-D array") {
  T** a = alloc1d<T*>(rows, what);
  for (int r = 0; r < rows; ++r) a[r] = alloc1d<T>(columns, what);
  return a;
}

template <typename T>
T*** alloc3d(int rows, int columns, int planes, const char* what = "3-D array") {
  T*** a = alloc1d<T**>(planes, what);
  for (int p = 0; p < planes; ++p) a[p] = alloc1d<T*>(rows, what);
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r) a[p][r] = alloc1d<T>(columns, what);
  return a;
}

template <typename T>
T**** alloc4d(int rows, int columns, int planes, int t, const char* what = "4-D array") {
  T**** a = alloc1d<T***>(t, what);
  for (int i = 0; i < t; ++i) a[i] = alloc1d<T**>(planes, what);
  for (int i = 0; i < t; ++i)
    for (int p = 0; p < planes; ++p) a[i][p] = alloc1d<T*>(rows, what);
  for (int i = 0; i < t; ++i)
    for (int p = 0; p < planes; ++p)
      for (int r = 0; r < rows; ++r) a[i][p][r] = alloc1d<T>(columns, what);
  return a;
}

template <typename T>
void free2d(T** a, int rows) {
  for (int r = 0; r < rows; ++r) std::free(a[r]);
  std::free(a);
}

template <typename T>
void free3d(T*** a, int planes, int rows) {
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r) std::free(a[p][r]);
  for (int p = 0; p < planes; ++p) std::free(a[p]);
  std::free(a);
}

template <typename T>
void free4d(T**** a, int t, int planes, int rows) {
  for (int i = 0; i < t; ++i)
    for (int p = 0; p < planes; ++p)
      for (int r = 0; r < rows; ++r) std::free(a[i][p][r]);
  for (int i = 0; i < t; ++i)
    for (int p = 0; p < planes; ++p) std::free(a[i][p]);
  for (int i = 0; i < t; ++i) std::free(a[i]);
  std::free(a);
}

// Owns one volume for the length of a scope, for code that makes and drops its
// volumes within one call; addressed like the family's volumes, but its voxels
// are one zero-filled block, so that making and dropping a volume is a few
// allocations rather than one per row, and the pages of a large volume are
// zeroed by whichever thread first writes them.
template <typename T>
struct Volume {
  int rows, columns, planes;
  T*** v;
  Volume(int r, int c, int p)
      : rows(r), columns(c), planes(p), v(alloc1d<T**>(p, "volume")),
        voxels(static_cast<T*>(zero_alloc(
            r > 0 && c > 0 && p > 0 ? std::ptrdiff_t{r} * c * p : 0, sizeof(T), "volume"))),
        rowTable(static_cast<T**>(
            zero_alloc(r > 0 && p > 0 ? std::ptrdiff_t{r} * p : 0, sizeof(T*), "volume"))) {
    for (int z = 0; z < p; ++z) {
      v[z] = rowTable + static_cast<std::ptrdiff_t>(z) * r;
      for (int x = 0; x < r; ++x)
        v[z][x] = voxels + (static_cast<std::ptrdiff_t>(z) * r + x) * c;
    }
  }
  ~Volume() {
    std::free(v);
    std::free(rowTable);
    std::free(voxels);
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

 private:
  T* voxels;
  T** rowTable;
};

}  // namespace mvcd

// The named members of the family, one set of wrappers per element prefix.
#define VQX_MVCD_ALLOC1D(P, T) \
  inline T* P##alloc1d(int n) { return mvcd::alloc1d<T>(n, #P "alloc1d"); }
#define VQX_MVCD_ALLOC2(P, T)                                                          \
  inline T** P##alloc2d(int r, int c) { return mvcd::alloc2d<T>(r, c, #P "alloc2d"); } \
  inline void P##free2d(T** a, int r) { mvcd::free2d(a, r); }
#define VQX_MVCD_ALLOC3(P, T)                                              \
  inline T*** P##alloc3d(int r, int c, int p) {                            \
    return mvcd::alloc3d<T>(r, c, p, #P "alloc3d");                        \
  }                                                                        \
  inline void P##free3d(T*** a, int p, int r) { mvcd::free3d(a, p, r); }
#define VQX_MVCD_ALLOC4(P, T)                                \
  inline T**** P##alloc4d(int r, int c, int p, int t) {      \
    return mvcd::alloc4d<T>(r, c, p, t, #P "alloc4d");       \
  }                                                          \
  inline void P##free4d(T**** a, int t, int p, int r) { mvcd::free4d(a, t, p, r); }
#define VQX_MVCD_UP_TO_3D(P, T) VQX_MVCD_ALLOC1D(P, T) VQX_MVCD_ALLOC2(P, T) VQX_MVCD_ALLOC3(P, T)
#define VQX_MVCD_UP_TO_4D(P, T) VQX_MVCD_UP_TO_3D(P, T) VQX_MVCD_ALLOC4(P, T)

VQX_MVCD_UP_TO_3D(C, char)
VQX_MVCD_UP_TO_4D(UC, unsigned char)
VQX_MVCD_UP_TO_4D(S, short)
VQX_MVCD_UP_TO_4D(I, int)
VQX_MVCD_UP_TO_4D(L, int64_t)
VQX_MVCD_UP_TO_4D(F, float)
VQX_MVCD_UP_TO_4D(D, double)
VQX_MVCD_UP_TO_4D(UCvector3d, UCvector3d)
VQX_MVCD_UP_TO_3D(UCvector2d, UCvector2d)
VQX_MVCD_UP_TO_4D(Svector3d, Svector3d)
VQX_MVCD_UP_TO_3D(Svector2d, Svector2d)
VQX_MVCD_UP_TO_4D(Ivector3d, Ivector3d)
VQX_MVCD_UP_TO_3D(Ivector2d, Ivector2d)
VQX_MVCD_ALLOC1D(Ivector4d, Ivector4d)
VQX_MVCD_UP_TO_4D(Lvector3d, Lvector3d)
VQX_MVCD_UP_TO_3D(Lvector2d, Lvector2d)
VQX_MVCD_UP_TO_4D(Fvector3d, Fvector3d)
VQX_MVCD_UP_TO_3D(Fvector2d, Fvector2d)
VQX_MVCD_ALLOC1D(Fvector4d, Fvector4d)
VQX_MVCD_UP_TO_4D(Dvector3d, Dvector3d)
VQX_MVCD_UP_TO_3D(Dvector2d, Dvector2d)
VQX_MVCD_ALLOC1D(Fsphere, Fsphere)

// Opens a file; on failure prints "path: reason" on standard error and exits 1.
FILE* myopen(const char* path, const char* mode);

double Fvector2dmag(Fvector2d v);
double Fvector3dmag(Fvector3d v);

// Resample a polyline of nIn points into nOut points equally spaced along its
// length, in place; the arrays hold max(nIn, nOut) entries.
void Fvector2dredistribute1d(Fvector2d* curve, int nOut, int nIn);
void Fvector3dredistribute1d(Fvector3d* curve, int nOut, int nIn);
void Fvector3dinterpCurve1d(Fvector3d* curve, Fvector3d* direction, float* value, int nOut,
                            int nIn);
// Unit normals at the inner points of a grid of points; borders are not written.
void Fvector3dnorms2d(int rows, int columns, Fvector3d** points, Fvector3d** normals);

#endif
