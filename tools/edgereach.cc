// edgereach: geodesic distance (in voxel steps) from the edge voxels of a
// raw byte map, travelling inside a brain mask widened by ten voxels, by
// first-order fast marching on a Fibonacci heap. Writes the distances as a
// float Analyze pair named after the edge map ("<edge>.Geodist").
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "edgereach.h"

#include "RawVolume.h"

namespace edgereach {

int x_size, y_size, z_size;
long volume;

unsigned char*** image;
unsigned char*** edge;
float*** mspeed;
float*** geoDist;

std::vector<Voxel> voxels;
namespace {
fibheap_el kKnownMark;
}  // namespace
fibheap_el* const kKnown = &kKnownMark;

std::vector<Ivector3d> start_points;
int nb_start_points;

long index_of(int y, int x, int z) {
  return y + static_cast<long>(x) * y_size + static_cast<long>(z) * y_size * x_size;
}

namespace {

// The heap orders trial voxels by the distance they were queued with. The
// bit pattern of a float that is not negative orders as its value does, so
// integer keys compare exactly as the distances (ties included); + 0 turns
// a negative zero into zero.
int key_of(float d) {
  d += 0.0f;
  int key;
  std::memcpy(&key, &d, sizeof key);
  return key;
}

}  // namespace

void read_image_uchar(const char* name, unsigned char*** v, long offset) {
  std::size_t got = 0;
  switch (raw_read_volume(name, v, x_size, y_size, z_size, &got, offset)) {
    case RawRead::ok: return;
    case RawRead::cannot_open: std::printf("cannot open image %s!\n", name); break;
    case RawRead::short_file:
      report_short_file(name, static_cast<std::uint64_t>(volume), got);
      break;
  }
  std::exit(1);
}

int FindStartPointNum(unsigned char*** e) {
  int count = 0;
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      for (int y = 0; y < y_size; ++y)
        if (e[z][x][y] != 0) ++count;
  return count;
}

void RecordStartPointNum(unsigned char*** e, std::vector<Ivector3d>& list) {
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      for (int y = 0; y < y_size; ++y)
        if (e[z][x][y] != 0) list.push_back(Ivector3d{y, x, z});
}

namespace {

// Marks every voxel within `reach` voxels of a non-zero voxel of `mask` in
// every axis (the chessboard ball, clipped at the faces): a separable
// maximum along y, x and z, each by a running count over the line.
void near_flags(unsigned char*** mask, unsigned char*** out, int reach) {
  mvcd::Volume<unsigned char> work(x_size, y_size, z_size);
  std::vector<int> count;
  // Along one line of n values read through get(i): out(i) = any non-zero
  // within [i - reach, i + reach].
  auto sweep = [&](int n, auto get, auto set) {
    count.assign(static_cast<std::size_t>(n) + 1, 0);
    for (int i = 0; i < n; ++i) count[i + 1] = count[i] + (get(i) != 0 ? 1 : 0);
    for (int i = 0; i < n; ++i) {
      const int lo = std::max(0, i - reach), hi = std::min(n, i + reach + 1);
      set(i, count[hi] - count[lo] > 0 ? 1 : 0);
    }
  };
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      sweep(y_size, [&](int i) { return mask[z][x][i]; },
            [&](int i, unsigned char v) { out[z][x][i] = v; });
  for (int z = 0; z < z_size; ++z)
    for (int y = 0; y < y_size; ++y)
      sweep(x_size, [&](int i) { return out[z][i][y]; },
            [&](int i, unsigned char v) { work.v[z][i][y] = v; });
  for (int x = 0; x < x_size; ++x)
    for (int y = 0; y < y_size; ++y)
      sweep(z_size, [&](int i) { return work.v[i][x][y]; },
            [&](int i, unsigned char v) { out[i][x][y] = v; });
}

}  // namespace

void ComputeMarchingSpeed(unsigned char*** mask, float*** speed) {
  // Ten passes of widening by one voxel (each a 3 x 3 x 3 neighbourhood of
  // the mask as it was before the pass) reach exactly the voxels within
  // chessboard distance ten; computed at once, reported per pass.
  constexpr int kPasses = 10;
  mvcd::Volume<unsigned char> near(x_size, y_size, z_size);
  near_flags(mask, near.v, kPasses);
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      for (int y = 0; y < y_size; ++y)
        if (mask[z][x][y] == 0 && near.v[z][x][y]) mask[z][x][y] = 1;
  for (int t = 0; t < kPasses; ++t) std::printf("t = %d\n", t);
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      for (int y = 0; y < y_size; ++y) speed[z][x][y] = mask[z][x][y] != 0 ? 1.0f : 1e-10f;
}

namespace {

// The march reads and writes only `voxels`; every position it visits is
// inside the volume, the faces are tested before a neighbour is read.
void update_neighbour(fibheap* heap, long i, int y, int x, int z) {
  const long row = y_size, plane = static_cast<long>(y_size) * x_size;
  Voxel* const v = voxels.data();
  const float P = 1.0f / v[i].speed;
  float a = std::min(y > 0 ? v[i - 1].D : kUnreached, y + 1 < y_size ? v[i + 1].D : kUnreached);
  float b = std::min(x > 0 ? v[i - row].D : kUnreached, x + 1 < x_size ? v[i + row].D : kUnreached);
  float c =
      std::min(z > 0 ? v[i - plane].D : kUnreached, z + 1 < z_size ? v[i + plane].D : kUnreached);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);

  const float sum3 = a + b + c;
  const float t = sum3 * sum3 - 3 * (a * a + b * b + c * c - P * P);
  float d = t >= 0 ? static_cast<float>((std::sqrt(static_cast<double>(t)) + sum3) / 3.0) : 0.0f;
  if (c >= d) {
    const float sum2 = a + b;
    const float u = sum2 * sum2 - 2 * (a * a + b * b - P * P);
    d = u >= 0 ? (std::sqrt(u) + sum2) * 0.5f : 0.0f;
    if (b >= d) d = a + P;
  }

  Voxel& q = v[i];
  if (q.element == kKnown) {
    if (d < q.D) q.D = d;
  } else if (q.element != nullptr) {
    if (d < q.D) {
      q.D = d;
      fh_replacekey(heap, q.element, key_of(d));
    }
  } else {
    q.D = d;
    q.element = fh_insertkey(heap, key_of(d), &q);
  }
}

}  // namespace

void fast_marching_3d(unsigned char*** /*mask*/, float*** speed, const std::vector<Ivector3d>& starts) {
  fibheap* heap = fh_makekeyheap();
  voxels.assign(static_cast<std::size_t>(volume), Voxel{});
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      for (int y = 0; y < y_size; ++y) voxels[index_of(y, x, z)] = Voxel{kUnreached, speed[z][x][y], nullptr};

  for (const Ivector3d& s : starts) {
    Voxel& q = voxels[index_of(s.x, s.y, s.z)];
    q.element = fh_insertkey(heap, key_of(0), &q);
    q.D = 0;
  }

  const long row = y_size, plane = static_cast<long>(y_size) * x_size;
  int iter = 0;
  while (!fh_isempty(heap) && iter < nb_iter_max) {
    ++iter;
    if (iter % 100000 == 0) std::printf("iter = %d\n", iter);
    Voxel* p = static_cast<Voxel*>(fh_extractmin(heap));
    p->element = kKnown;
    // A voxel outside the widened mask is settled but does not spread.
    if (p->speed < 0.01f) continue;
    const long i = p - voxels.data();
    const int y = static_cast<int>(i % row), x = static_cast<int>(i / row % x_size),
              z = static_cast<int>(i / plane);
    if (y + 1 < y_size) update_neighbour(heap, i + 1, y + 1, x, z);
    if (x + 1 < x_size) update_neighbour(heap, i + row, y, x + 1, z);
    if (y > 0) update_neighbour(heap, i - 1, y - 1, x, z);
    if (x > 0) update_neighbour(heap, i - row, y, x - 1, z);
    if (z > 0) update_neighbour(heap, i - plane, y, x, z - 1);
    if (z + 1 < z_size) update_neighbour(heap, i + plane, y, x, z + 1);
  }
  fh_deleteheap(heap);
}

void ObtainGeodesicDistance(float*** result) {
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      for (int y = 0; y < y_size; ++y) {
        const float d = voxels[index_of(y, x, z)].D;
        result[z][x][y] = (d == kUnreached || d > 10000) ? 0.0f : d;
      }
}

namespace {

template <typename T>
void write_volume(const char* name, T*** v, int xs, int ys, int zs) {
  if (!raw_write_volume(name, v, xs, ys, zs)) {
    std::printf("error: cannot write %s\n", name);
    std::exit(1);
  }
}

}  // namespace

void write_image_float(const char* name, float*** v, int xs, int ys, int zs) {
  write_volume(name, v, xs, ys, zs);
}

void write_image_uchar(const char* name, unsigned char*** v, int xs, int ys, int zs) {
  write_volume(name, v, xs, ys, zs);
}

void check_heap(int y, int x, int z) {
  const float here = voxels[index_of(y, x, z)].D;
  for (int k = 0; k < z_size; ++k)
    for (int i = 0; i < x_size; ++i)
      for (int j = 0; j < y_size; ++j) {
        const Voxel& v = voxels[index_of(j, i, k)];
        if (v.element != nullptr && v.element != kKnown && v.D < here)
          std::printf("warning: check_heap: (%d, %d, %d) in the heap has D = %g, below %g at "
                      "(%d, %d, %d)\n",
                      j, i, k, v.D, here, y, x, z);
      }
}

}  // namespace edgereach

