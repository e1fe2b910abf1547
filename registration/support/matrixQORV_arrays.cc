// Index-range arrays, the unit's base-2 logarithm, sorting and the minimum.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "matrixQORV.h"

namespace qorv {
namespace {

// One block holding indices min(0, nl) ... max(-1, nh): index 0 then lies in
// the block or just past its end, so the pointer handed out (the address of
// index 0) is always formed inside the block, never before it. Byte counts
// are checked in 64 bits before the allocator is called.
template <typename T>
T* allocate_range(int64_t nl, int64_t nh, const char* message) {
  const int64_t first = nl < 0 ? nl : 0;
  const int64_t last = nh < -1 ? -1 : nh;
  int64_t count = 0;
  uint64_t bytes = 0;
  if (__builtin_sub_overflow(last, first, &count) || __builtin_add_overflow(count, 1, &count) ||
      __builtin_mul_overflow(static_cast<uint64_t>(count), sizeof(T), &bytes) ||
      bytes > static_cast<uint64_t>(PTRDIFF_MAX))
    qrkerrorQORV(message);
  // An empty range still gets a block, so every release frees a real block.
  void* block = std::calloc(count == 0 ? 1 : static_cast<std::size_t>(count), sizeof(T));
  if (block == nullptr) qrkerrorQORV(message);
  return static_cast<T*>(block) - first;
}

template <typename T>
void release_range(T* p, int64_t nl) {
  if (p != nullptr) std::free(p + (nl < 0 ? nl : 0));
}

template <typename T>
T** allocate_matrix(int nrl, int nrh, int ncl, int nch, const char* pointers_message,
                    const char* row_message) {
  T** m = allocate_range<T*>(nrl, nrh, pointers_message);
  for (int r = nrl; r <= nrh; ++r) m[r] = allocate_range<T>(ncl, nch, row_message);
  return m;
}

template <typename T>
void release_matrix(T** m, int nrl, int nrh, int ncl) {
  if (m == nullptr) return;
  for (int r = nrh; r >= nrl; --r) release_range(m[r], ncl);
  release_range(m, nrl);
}

}  // namespace

double* dvectorQORV(int nl, int nh) {
  return allocate_range<double>(nl, nh, "allocation failure in dvectorQORV()");
}

float* vectorQORV(int nl, int nh) {
  return allocate_range<float>(nl, nh, "allocation failure in dvectorQORV()");
}

int32_t* ivectorQORV(int64_t nl, int64_t nh) {
  const char* message = "allocation failure in ivector()";
  if (nl == INT64_MIN) qrkerrorQORV(message);
  return allocate_range<int32_t>(nl - 1, nh, message);
}

float** matrixQORV(int nrl, int nrh, int ncl, int nch) {
  return allocate_matrix<float>(nrl, nrh, ncl, nch, "allocation failure 1 in matrix()",
                                "allocation failure 2 in matrix()");
}

double** dmatrixQORV(int nrl, int nrh, int ncl, int nch) {
  return allocate_matrix<double>(nrl, nrh, ncl, nch, "allocation failure 1 in dmatrix()",
                                 "allocation failure 2 in dmatrix()");
}

void free_dvectorQORV(double* v, int nl, int /*nh*/) { release_range(v, nl); }
void free_vectorQORV(float* v, int nl, int /*nh*/) { release_range(v, nl); }
void free_ivectorQORV(int32_t* v, int64_t nl, int64_t /*nh*/) { release_range(v, nl - 1); }

void free_matrixQORV(float** m, int nrl, int nrh, int ncl, int /*nch*/) {
  release_matrix(m, nrl, nrh, ncl);
}

void free_dmatrixQORV(double** m, int nrl, int nrh, int ncl, int /*nch*/) {
  release_matrix(m, nrl, nrh, ncl);
}

double log2(double x) { return std::log10(x) / std::log10(2.0); }

void sort(double* out, int* positions, const double* in, int n) {
  if (n <= 0) return;
  const std::vector<double> work(in, in + n);
  std::vector<bool> taken(n, false);
  for (int i = 0; i < n; ++i) {
    int best = -1;
    for (int j = 0; j < n; ++j)
      if (!taken[j] && (best < 0 || work[j] < work[best])) best = j;
    taken[best] = true;
    out[i] = work[best];
    positions[i] = best;
  }
}

void minimun(double* minimum, int* position, const double* in, int n) {
  *minimum = in[0];
  *position = 0;
  for (int i = 1; i < n; ++i)
    if (in[i] < *minimum) {
      *minimum = in[i];
      *position = i;
    }
}

}  // namespace qorv
