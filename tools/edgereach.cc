// edgereach: geodesic distance (in voxel steps) from the edge voxels of a
// raw byte map, travelling inside a brain mask widened by ten voxels, by
// first-order fast marching on a Fibonacci heap. Writes the distances as a
// float Analyze pair named after the edge map ("<edge>.Geodist").
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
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

std::vector<float> D;
std::vector<unsigned char> S;
std::unique_ptr<fibheap_el*[]> heap_pool;
long cells = 0;

namespace {
// Cell offsets of each y, x and z (cell = sum of the three).
std::vector<long> cell_y, cell_x, cell_z;
}  // namespace

std::vector<Ivector3d> start_points;
int nb_start_points;

void lay_out_cells() {
  const long bricks_y = (y_size + 3) / 4;
  const long bricks_x = (x_size + 1) / 2;
  const long bricks_z = (z_size + 1) / 2;
  cell_y.resize(static_cast<std::size_t>(y_size));
  cell_x.resize(static_cast<std::size_t>(x_size));
  cell_z.resize(static_cast<std::size_t>(z_size));
  for (int y = 0; y < y_size; ++y) cell_y[y] = (y & 3) + 16L * (y >> 2);
  for (int x = 0; x < x_size; ++x) cell_x[x] = 4 * (x & 1) + 16L * bricks_y * (x >> 1);
  for (int z = 0; z < z_size; ++z) cell_z[z] = 8 * (z & 1) + 16L * bricks_y * bricks_x * (z >> 1);
  cells = 16L * bricks_y * bricks_x * bricks_z;
}

long cell_of(int y, int x, int z) { return cell_y[y] + cell_x[x] + cell_z[z]; }

int compare_points(void* a, void* b) {
  const auto* p = static_cast<const point*>(a);
  const auto* q = static_cast<const point*>(b);
  const float da = D[cell_of(p->y, p->x, p->z)], db = D[cell_of(q->y, q->x, q->z)];
  return da < db ? -1 : (da == db ? 0 : 1);
}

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
      for (int y = 0; y < y_size; ++y) speed[z][x][y] = mask[z][x][y] != 0 ? kInsideSpeed : kOutsideSpeed;
}

namespace {

// The march reads D and S at voxels all over its front (the heap's
// comparisons read D of queued voxels anywhere on it): on 2 MiB pages their
// address translations stay cached. Only a hint; the whole pages inside the
// block are advised before the block is first written.
void advise_huge_pages(const void* block, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHuge - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// The points of the queued voxels, one per insertion; kept (at stable
// addresses) until the march ends, as the heap never frees its data.
std::deque<point> points;

// Every position the march visits is inside the volume: the faces are
// tested before a neighbour is read.
void update_neighbour(fibheap* heap, int y, int x, int z) {
  const long yz = cell_y[y] + cell_z[z], xz = cell_x[x] + cell_z[z], yx = cell_y[y] + cell_x[x];
  const long i = yx + cell_z[z];
  const float* const d_at = D.data();
  const float P = 1.0f / ((S[i] & kOpen) != 0 ? kInsideSpeed : kOutsideSpeed);
  float a = std::min(y > 0 ? d_at[cell_y[y - 1] + xz] : kUnreached,
                     y + 1 < y_size ? d_at[cell_y[y + 1] + xz] : kUnreached);
  float b = std::min(x > 0 ? d_at[cell_x[x - 1] + yz] : kUnreached,
                     x + 1 < x_size ? d_at[cell_x[x + 1] + yz] : kUnreached);
  float c = std::min(z > 0 ? d_at[cell_z[z - 1] + yx] : kUnreached,
                     z + 1 < z_size ? d_at[cell_z[z + 1] + yx] : kUnreached);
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

  switch (S[i] & kStateBits) {
    case kKnown:
      if (d < D[i]) D[i] = d;
      break;
    case kTrial:
      // The heap compares the live distances: lowering D is the decrease,
      // and the element then moves up as far as the new distance takes it.
      if (d < D[i]) {
        D[i] = d;
        fh_lowered(heap, heap_pool[i]);
      }
      break;
    default:
      S[i] = static_cast<unsigned char>(S[i] | kTrial);
      D[i] = d;
      points.push_back(point{y, x, z});
      heap_pool[i] = fh_insert(heap, &points.back());
      break;
  }
}

}  // namespace

void fast_marching_3d(unsigned char*** /*mask*/, float*** speed, const std::vector<Ivector3d>& starts) {
  fibheap* heap = fh_makeheap();
  fh_setcmp(heap, compare_points);
  lay_out_cells();
  const auto n = static_cast<std::size_t>(cells);
  D = {};
  D.reserve(n);
  advise_huge_pages(D.data(), n * sizeof(float));
  D.assign(n, kUnreached);
  S = {};
  S.reserve(n);
  advise_huge_pages(S.data(), n);
  S.assign(n, kFar);
  // Left uninitialised: an entry is read only while S marks its voxel trial,
  // and a voxel becomes trial with its element stored; so the pages of
  // voxels the march never queues are never touched.
  heap_pool.reset(new fibheap_el*[n]);
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      for (int y = 0; y < y_size; ++y)
        if (speed[z][x][y] == kInsideSpeed) S[cell_of(y, x, z)] = kOpen;

  for (const Ivector3d& s : starts) {
    const long i = cell_of(s.x, s.y, s.z);
    D[i] = 0;
    S[i] = static_cast<unsigned char>(S[i] | kTrial);
    points.push_back(point{s.x, s.y, s.z});
    heap_pool[i] = fh_insert(heap, &points.back());
  }

  int iter = 0;
  while (!fh_isempty(heap) && iter < nb_iter_max) {
    ++iter;
    if (iter % 100000 == 0) std::printf("iter = %d\n", iter);
    const point p = *static_cast<point*>(fh_extractmin(heap));
    const int y = p.y, x = p.x, z = p.z;
    const long i = cell_of(y, x, z);
    // Known; its heap element is gone (only a trial voxel's is read).
    S[i] = static_cast<unsigned char>((S[i] & kOpen) | kKnown);
    // A voxel outside the widened mask is settled but does not spread.
    if ((S[i] & kOpen) == 0) continue;
    if (y + 1 < y_size) update_neighbour(heap, y + 1, x, z);
    if (x + 1 < x_size) update_neighbour(heap, y, x + 1, z);
    if (y > 0) update_neighbour(heap, y - 1, x, z);
    if (x > 0) update_neighbour(heap, y, x - 1, z);
    if (z > 0) update_neighbour(heap, y, x, z - 1);
    if (z + 1 < z_size) update_neighbour(heap, y, x, z + 1);
  }
  fh_deleteheap(heap);
  points = {};
}

void ObtainGeodesicDistance(float*** result) {
  for (int z = 0; z < z_size; ++z)
    for (int x = 0; x < x_size; ++x)
      for (int y = 0; y < y_size; ++y) {
        const float d = D[cell_of(y, x, z)];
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
  const float here = D[cell_of(y, x, z)];
  for (int k = 0; k < z_size; ++k)
    for (int i = 0; i < x_size; ++i)
      for (int j = 0; j < y_size; ++j) {
        const long c = cell_of(j, i, k);
        if ((S[c] & kStateBits) == kTrial && D[c] < here)
          std::printf("warning: check_heap: (%d, %d, %d) in the heap has D = %g, below %g at "
                      "(%d, %d, %d)\n",
                      j, i, k, D[c], here, y, x, z);
      }
}

}  // namespace edgereach

