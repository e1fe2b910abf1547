#include "riciandenoise.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace {

constexpr double kLeastUsable = 1e-5;     // least mean and variance of a usable voxel
constexpr double kMeanBandLow = 0.95;
constexpr double kMeanBandHigh = 1.0526315789473684;  // 1/0.95
constexpr double kVarianceBandLow = 0.5;
constexpr double kVarianceBandHigh = 2.0;
constexpr double kNoCandidate = 1e14;     // start of the least distance
constexpr double kCutOff = 3.0;           // weights vanish beyond 3·h²
constexpr int kGridStep = 2;
constexpr int kWorkers = 8;
constexpr int kBiasRadius = 5;
constexpr std::size_t kSlack = 8;         // readable values past the end of M, S and Mu
// Block results of a round, held between computing and adding them in: about
// 32 MB (two rounds are held at a time).
constexpr std::size_t kRoundBudget = std::size_t{1} << 22;
constexpr int kBlocksPerItem = 16;        // blocks a worker takes at a time
constexpr std::size_t kKeptSums = 1 << 12;  // plain distance sums a worker keeps for a block

std::ptrdiff_t at(int i, int j, int k, int nx, int ny) {
  return i + static_cast<std::ptrdiff_t>(nx) * (j + static_cast<std::ptrdiff_t>(ny) * k);
}

bool inside(int i, int j, int k, int nx, int ny, int nz) {
  return i >= 0 && i < nx && j >= 0 && j < ny && k >= 0 && k < nz;
}

// Whether every voxel of the block of radius f around c lies inside.
bool blockInside(Coord c, int f, int nx, int ny, int nz) {
  return c.i - f >= 0 && c.i + f < nx && c.j - f >= 0 && c.j + f < ny && c.k - f >= 0 &&
         c.k + f < nz;
}

std::size_t accumulatorSize(int f) {
  if (f < 0) return 0;
  const std::size_t width = 2 * static_cast<std::size_t>(f) + 1;
  return width * width * width;
}

double patchVolume(int f) {
  const double width = 2.0 * f + 1.0;
  return width * width * width;
}

// Sum over the block offsets (third outermost, first innermost) of the squared
// difference between the two blocks, centred (V − M) or plain, divided by (2f+1)³.
template <bool kCentred>
double patchDistance(const double* V, const double* M, Coord p, Coord q, int f, int nx, int ny,
                     int nz) {
  auto value = [&](std::ptrdiff_t x) { return kCentred ? V[x] - M[x] : V[x]; };
  double sum = 0.0;
  if (f >= 0 && blockInside(p, f, nx, ny, nz) && blockInside(q, f, nx, ny, nz)) {
    for (int c = -f; c <= f; ++c)
      for (int b = -f; b <= f; ++b) {
        const std::ptrdiff_t xp = at(p.i, p.j + b, p.k + c, nx, ny);
        const std::ptrdiff_t xq = at(q.i, q.j + b, q.k + c, nx, ny);
        for (int a = -f; a <= f; ++a) {
          const double d = value(xp + a) - value(xq + a);
          sum += d * d;
        }
      }
  } else {
    for (int c = -f; c <= f; ++c)
      for (int b = -f; b <= f; ++b)
        for (int a = -f; a <= f; ++a) {
          const std::ptrdiff_t xp =
              at(mirror(p.i + a, nx), mirror(p.j + b, ny), mirror(p.k + c, nz), nx, ny);
          const std::ptrdiff_t xq =
              at(mirror(q.i + a, nx), mirror(q.j + b, ny), mirror(q.k + c, nz), nx, ny);
          const double d = value(xp) - value(xq);
          sum += d * d;
        }
  }
  return sum / patchVolume(f);
}

// Doubles handled side by side: pairs on every x86-64 processor, quads where
// AVX2 is there. Every lane does the same IEEE operations in the same order
// as the scalar code it replaces, so results keep their bits (the unit is
// built without contraction into fused multiply-adds). Lanes are counted in
// groups of four, a quad or two pairs.
#if defined(__x86_64__) || defined(__i386__)
#define FOUR_LANES __attribute__((target("avx2")))
#else
#define FOUR_LANES
#endif
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));
constexpr int kGroup = 4;

template <class Vec>
constexpr int kWidth = sizeof(Vec) / sizeof(double);

// The helpers are inlined into code built for one instruction set, so the
// warning that returning such vectors depends on it does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

template <class Vec>
__attribute__((always_inline)) inline Vec load(const double* p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class Vec>
__attribute__((always_inline)) inline void store(double* p, const Vec& v) {
  std::memcpy(p, &v, sizeof v);
}

// Candidate positions along an axis of extent n for the search radius v (at
// least one, so that scratch space is never empty).
std::size_t windowSide(int v, int n) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(2 * std::int64_t{v} + 1, 1, n));
}

inline std::size_t roundUp(std::size_t n, std::size_t step) { return (n + step - 1) / step * step; }

// mirror(t, n)·stride for t in −low … n − 1 + high, at index t + low.
std::vector<std::ptrdiff_t> mirrorTable(int n, int low, int high, std::ptrdiff_t stride) {
  std::vector<std::ptrdiff_t> table(static_cast<std::size_t>(n) + low + high);
  for (int t = -low; t < n + high; ++t) table[t + low] = mirror(t, n) * stride;
  return table;
}

// The patch distance sums of a row of candidate centres side by side. For the
// candidates q = (i0 + l, p.j + dj, p.k + dk), each lane l adds the squared
// differences between the block around p and the block around q in the order
// of patchDistance (third offset outermost, first innermost), so each lane's
// sum is bitwise that of the scalar loop; coordinates are mirrored alike.
class PatchSweep {
 public:
  PatchSweep(int nx, int ny, int nz, int f)
      : nx_(nx),
        f_(f),
        width_(2 * f + 1),
        voxels_(static_cast<std::ptrdiff_t>(nx) * ny * nz),
        mi_(mirrorTable(nx, f, f + 2 * kGroup, 1)),
        mj_(mirrorTable(ny, f, f, nx)),
        mk_(mirrorTable(nz, f, f, static_cast<std::ptrdiff_t>(nx) * ny)),
        rowBase_(static_cast<std::size_t>(width_) * width_),
        rows_(2 * rowBase_.size()),
        gathered_(2 * rowBase_.size() * (2 * static_cast<std::size_t>(f) + 2 * kGroup)) {}

  // The block of X around p, mirrored, first offset fastest.
  void patch(const double* X, Coord p, double* out) const {
    int o = 0;
    for (int c = 0; c < width_; ++c)
      for (int b = 0; b < width_; ++b) {
        const std::ptrdiff_t row = mk_[p.k + c] + mj_[p.j + b];
        for (int a = 0; a < width_; ++a, ++o) out[o] = X[row + mi_[p.i + a]];
      }
  }

  // For each of kArrays arrays X[x] with patch[x] the block of X[x] around p:
  // out[x][l], l < count (written up to count rounded up to a group), the sum
  // for q = (i0 + l, p.j + dj, p.k + dk). The candidates must lie inside the
  // volume. F is the patch radius when it is known at compile time, else −1.
  template <class Vec, int F, int kArrays>
  __attribute__((always_inline)) inline void rowSums(const double* const* X,
                                                    const double* const* patch, Coord p, int dj,
                                                    int dk, int i0, int count,
                                                    double* const* out) {
    const int f = F >= 0 ? F : f_;
    const int width = 2 * f + 1;
    const std::ptrdiff_t* mk = mk_.data() + p.k + dk;
    const std::ptrdiff_t* mj = mj_.data() + p.j + dj;
    std::ptrdiff_t* base = rowBase_.data();
    std::ptrdiff_t last = 0;
    for (int c = 0; c < width; ++c)
      for (int b = 0; b < width; ++b, ++base) {
        *base = mk[c] + mj[b];
        last = std::max(last, *base);
      }
    for (int l = 0; l < count;) {
      const int valid = std::min(count - l, 2 * kGroup);
      double* o[kArrays];
      for (int x = 0; x < kArrays; ++x) o[x] = out[x] + l;
      if (valid > kGroup) {
        chunk<Vec, F, 2, kArrays>(X, patch, i0 + l - f, valid, last, o);
        l += 2 * kGroup;
      } else {
        chunk<Vec, F, 1, kArrays>(X, patch, i0 + l - f, valid, last, o);
        l += kGroup;
      }
    }
  }

 private:
  // Lanes 0 … kGroups·4 − 1 of the rows whose first voxel column is start;
  // the first valid lanes are candidates inside the volume, the others are
  // computed from whatever lies beyond and never used. last is the largest
  // row base.
  template <class Vec, int F, int kGroups, int kArrays>
  __attribute__((always_inline)) inline void chunk(const double* const* X,
                                                  const double* const* patch, int start, int valid,
                                                  std::ptrdiff_t last, double* const* out) {
    constexpr int kVectors = kGroups * kGroup / kWidth<Vec>;
    constexpr int kRows = F >= 0 ? (2 * F + 1) * (2 * F + 1) : 1;
    const int f = F >= 0 ? F : f_;
    const int width = 2 * f + 1;
    const int rowCount = width * width;
    const int span = 2 * f + kGroups * kGroup;
    const std::ptrdiff_t* base = rowBase_.data();
    const double* fixedRows[kArrays][kRows];
    const double** rows[kArrays];
    for (int x = 0; x < kArrays; ++x)
      rows[x] = F >= 0 ? fixedRows[x] : rows_.data() + x * rowCount;
    if (start >= 0 && start + 2 * f + valid <= nx_ && last + start + span <= voxels_) {
      for (int x = 0; x < kArrays; ++x)
        for (int r = 0; r < rowCount; ++r) rows[x][r] = X[x] + base[r] + start;
    } else {
      // Mirrored copies of the rows at the volume's sides.
      const std::ptrdiff_t* mi = mi_.data() + f_;
      for (int x = 0; x < kArrays; ++x)
        for (int r = 0; r < rowCount; ++r) {
          double* row = gathered_.data() + (x * rowCount + r) * span;
          for (int t = 0; t < span; ++t) row[t] = X[x][base[r] + mi[start + t]];
          rows[x][r] = row;
        }
    }
    Vec sum[kArrays][kVectors];
    for (int x = 0; x < kArrays; ++x)
      for (int n = 0; n < kVectors; ++n) sum[x][n] = Vec{};
    int o = 0;
    for (int r = 0; r < rowCount; ++r)
      for (int a = 0; a < width; ++a, ++o)
        for (int x = 0; x < kArrays; ++x)
          for (int n = 0; n < kVectors; ++n) {
            const Vec d = patch[x][o] - load<Vec>(rows[x][r] + a + n * kWidth<Vec>);
            sum[x][n] += d * d;
          }
    for (int x = 0; x < kArrays; ++x)
      for (int n = 0; n < kVectors; ++n) store(out[x] + n * kWidth<Vec>, sum[x][n]);
  }

  int nx_, f_, width_;
  std::ptrdiff_t voxels_;
  std::vector<std::ptrdiff_t> mi_, mj_, mk_;
  std::vector<std::ptrdiff_t> rowBase_;
  std::vector<const double*> rows_;
  std::vector<double> gathered_;
};

// Mean of the strictly positive values among the 2r + 1 voxels around each
// voxel along one axis, written wherever gate ≠ 0 (a NaN counts as non-zero),
// for the planes kBegin ≤ k < kEnd.
void smoothingPass(const double* gate, const double* src, double* dst, int axis, int r, int nx,
                   int ny, int nz, int kBegin, int kEnd) {
  const std::ptrdiff_t strides[3] = {1, nx, static_cast<std::ptrdiff_t>(nx) * ny};
  const int extents[3] = {nx, ny, nz};
  const std::vector<std::ptrdiff_t> taps = mirrorTable(extents[axis], r, r, strides[axis]);
  for (int k = kBegin; k < kEnd; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        const std::ptrdiff_t x = at(i, j, k, nx, ny);
        if (gate[x] == 0.0) continue;
        const int t = axis == 0 ? i : axis == 1 ? j : k;
        const std::ptrdiff_t origin = x - t * strides[axis];
        double sum = 0.0;
        int count = 0;
        for (int d = 0; d <= 2 * r; ++d) {
          const double value = src[origin + taps[t + d]];
          if (value > 0.0) {
            sum += value;
            ++count;
          }
        }
        dst[x] = count > 0 ? sum / count : 0.0;
      }
}

// Local mean and variance of the voxels of plane k; returns the plane's
// largest value (at least 0).
double statisticsPlane(const double* V, double* M, double* S, int nx, int ny, int nz, int k) {
  double G = 0.0;
  const int kk[3] = {mirror(k - 1, nz), k, mirror(k + 1, nz)};
  for (int j = 0; j < ny; ++j) {
    const int jj[3] = {mirror(j - 1, ny), j, mirror(j + 1, ny)};
    for (int i = 0; i < nx; ++i) {
      const int ii[3] = {mirror(i - 1, nx), i, mirror(i + 1, nx)};
      double sum = 0.0;
      for (int c = 0; c < 3; ++c)
        for (int b = 0; b < 3; ++b)
          for (int a = 0; a < 3; ++a) sum += V[at(ii[a], jj[b], kk[c], nx, ny)];
      const std::ptrdiff_t x = at(i, j, k, nx, ny);
      const double mean = sum / 27.0;
      M[x] = mean;
      if (V[x] > G) G = V[x];
      double squares = 0.0;
      int count = 0;
      for (int c = -1; c <= 1; ++c)
        for (int b = -1; b <= 1; ++b)
          for (int a = -1; a <= 1; ++a) {
            if (!inside(i + a, j + b, k + c, nx, ny, nz)) continue;
            const double d = V[at(i + a, j + b, k + c, nx, ny)] - mean;
            squares += d * d;
            ++count;
          }
      S[x] = squares / (count - 1);
    }
  }
  return G;
}

// M, S, U and Mu of plane k; returns the plane's largest value.
double preparePlane(const double* V, FilterVolumes& volumes, int nx, int ny, int nz, int k) {
  double* M = volumes.M.data();
  double* S = volumes.S.data();
  const double G = statisticsPlane(V, M, S, nx, ny, nz, k);
  const std::size_t plane = static_cast<std::size_t>(nx) * ny;
  for (std::size_t x = k * plane; x < (k + 1) * plane; ++x) {
    volumes.U[x] = V[x] - M[x];
    const bool usable = V[x] > 0.0 && M[x] > kLeastUsable && S[x] > kLeastUsable;
    volumes.Mu[x] = usable ? M[x] : std::numeric_limits<double>::quiet_NaN();
  }
  return G;
}

// Room for the arrays of FilterVolumes.
FilterVolumes allocateVolumes(std::size_t n) {
  FilterVolumes volumes;
  volumes.M = ZeroedArray<double>(n + kSlack);
  volumes.S = ZeroedArray<double>(n + kSlack);
  volumes.U = ZeroedArray<double>(n);
  volumes.Mu = ZeroedArray<double>(n + kSlack);
  return volumes;
}

// The worker team: eight POSIX threads started once per call, which take the
// items of each job in turn from a shared counter. A team of no threads runs
// its jobs on the calling thread, in item order.
class Team;

}  // namespace

// The record that starts one worker.
struct ThreadArgs {
  Team* team;
  int worker;
};

// Worker body: serves the team's jobs until the team stops; returns null.
void* ThreadFunc(void* args);

namespace {

class Team {
 public:
  explicit Team(int workers) : args_(workers) {
    threads_.reserve(workers);
    for (int t = 0; t < workers; ++t) {
      args_[t] = ThreadArgs{this, t};
      pthread_t thread;
      const int error = pthread_create(&thread, nullptr, ThreadFunc, &args_[t]);
      if (error != 0) {
        stop();
        throw std::runtime_error(std::string("can't create thread: ") + std::strerror(error));
      }
      threads_.push_back(thread);
    }
  }
  ~Team() { stop(); }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  int workers() const { return std::max<int>(1, static_cast<int>(threads_.size())); }

  // Runs job(item, worker) for item = 0 … items − 1 and returns when all are
  // done. Jobs must not throw.
  void run(std::size_t items, const std::function<void(std::size_t, int)>& job) {
    if (threads_.empty()) {
      for (std::size_t item = 0; item < items; ++item) job(item, 0);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      items_ = items;
      next_.store(0);
      busy_ = static_cast<int>(threads_.size());
      ++generation_;
    }
    start_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    job_ = nullptr;
  }

  void serve(int worker) {
    unsigned seen = 0;
    for (;;) {
      const std::function<void(std::size_t, int)>* job;
      std::size_t items;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        job = job_;
        items = items_;
      }
      for (std::size_t item; (item = next_.fetch_add(1)) < items;) (*job)(item, worker);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

 private:
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    start_.notify_all();
    for (pthread_t thread : threads_) pthread_join(thread, nullptr);
    threads_.clear();
  }

  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(std::size_t, int)>* job_ = nullptr;
  std::size_t items_ = 0;
  std::atomic<std::size_t> next_{0};
  int busy_ = 0;
  unsigned generation_ = 0;
  bool quit_ = false;
  std::vector<ThreadArgs> args_;
  std::vector<pthread_t> threads_;
};

}  // namespace

void* ThreadFunc(void* args) {
  const ThreadArgs& a = *static_cast<const ThreadArgs*>(args);
  a.team->serve(a.worker);
  return nullptr;
}

template <class T>
ZeroedArray<T>::ZeroedArray(std::size_t n)
    : data_(static_cast<T*>(std::calloc(std::max<std::size_t>(n, 1), sizeof(T)))), size_(n) {
  if (!data_) throw std::bad_alloc();
}

template <class T>
void ZeroedArray<T>::Free::operator()(T* p) const {
  std::free(p);
}

template class ZeroedArray<double>;
template class ZeroedArray<unsigned char>;

int mirror(int t, int n) {
  if (t >= 0 && t < n) return t;
  // Reflections about 0 and about n − ½ repeat with period 2n − 1.
  const std::int64_t period = 2 * std::int64_t{n} - 1;
  std::int64_t m = (t < 0 ? -std::int64_t{t} : std::int64_t{t}) % period;
  if (m >= n) m = period - m;
  return static_cast<int>(m);
}

double distance2(const double* V, const double* M, Coord p, Coord q, int f, int nx, int ny,
                 int nz) {
  return patchDistance<true>(V, M, p, q, f, nx, ny, nz);
}

double distance(const double* V, Coord p, Coord q, int f, int nx, int ny, int nz) {
  return patchDistance<false>(V, nullptr, p, q, f, nx, ny, nz);
}

bool WideLanesAvailable() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

namespace {

template <class Vec>
__attribute__((always_inline)) inline void windowDistances(const double* X, Coord p, int v, int f,
                                                          int nx, int ny, int nz, double* out) {
  const int kLo = std::max(-v, -p.k), kHi = std::min(v, nz - 1 - p.k);
  const int jLo = std::max(-v, -p.j), jHi = std::min(v, ny - 1 - p.j);
  const int iLo = std::max(-v, -p.i), iHi = std::min(v, nx - 1 - p.i);
  if (iLo > iHi) return;
  PatchSweep sweep(nx, ny, nz, f);
  std::vector<double> patch(accumulatorSize(f));
  std::vector<double> sums(roundUp(iHi - iLo + 1, 2 * kGroup));
  sweep.patch(X, p, patch.data());
  const int side = 2 * v + 1;
  for (int dk = kLo; dk <= kHi; ++dk)
    for (int dj = jLo; dj <= jHi; ++dj) {
      const double* arrays[] = {X};
      const double* patches[] = {patch.data()};
      double* rowSums[] = {sums.data()};
      sweep.rowSums<Vec, -1, 1>(arrays, patches, p, dj, dk, p.i + iLo, iHi - iLo + 1, rowSums);
      for (int di = iLo; di <= iHi; ++di)
        out[((dk + v) * static_cast<std::ptrdiff_t>(side) + dj + v) * side + di + v] =
            sums[di - iLo] / patchVolume(f);
    }
}

FOUR_LANES void windowDistancesWide(const double* X, Coord p, int v, int f,
                                                          int nx, int ny, int nz, double* out) {
  windowDistances<Quad>(X, p, v, f, nx, ny, nz, out);
}

}  // namespace

void WindowDistances(const double* X, Coord p, int v, int f, int nx, int ny, int nz, double* out,
                     bool wideLanes) {
  if (wideLanes && WideLanesAvailable())
    windowDistancesWide(X, p, v, f, nx, ny, nz, out);
  else
    windowDistances<Pair>(X, p, v, f, nx, ny, nz, out);
}

void Average_block(const double* V, Coord q, int f, double* A, double w, int nx, int ny, int nz,
                   bool rician) {
  if (2 * f + 1 <= 0) return;
  const double centre = V[at(q.i, q.j, q.k, nx, ny)];
  const bool whole = blockInside(q, f, nx, ny, nz);
  std::size_t n = 0;
  for (int c = -f; c <= f; ++c)
    for (int b = -f; b <= f; ++b)
      for (int a = -f; a <= f; ++a, ++n) {
        const int i = q.i + a, j = q.j + b, k = q.k + c;
        const double value =
            whole || inside(i, j, k, nx, ny, nz) ? V[at(i, j, k, nx, ny)] : centre;
        A[n] += rician ? w * (value * value) : w * value;
      }
}

void Value_block(double* E, double* C, Coord p, int f, const double* A, double total, int nx,
                 int ny, int nz, int kbase) {
  std::size_t n = 0;
  for (int c = -f; c <= f; ++c)
    for (int b = -f; b <= f; ++b)
      for (int a = -f; a <= f; ++a, ++n) {
        const int i = p.i + a, j = p.j + b, k = p.k + c;
        if (!inside(i, j, k, nx, ny, nz)) continue;
        const std::ptrdiff_t x = at(i, j, k - kbase, nx, ny);
        E[x] += A[n] / total;
        C[x] += 1.0;
      }
}

bool Preselect(double Vq, double Mp, double Mq, double Sp, double Sq, double G) {
  if (!(Vq > 0.0 && Mq > kLeastUsable && Sq > kLeastUsable)) return false;
  const double r1 = Mp / Mq;
  if (kMeanBandLow < r1 && r1 < kMeanBandHigh) return true;
  const double r2 = (G - Mp) / (G - Mq);
  if (!(kMeanBandLow < r2 && r2 < kMeanBandHigh)) return false;
  const double r3 = Sp / Sq;
  return kVarianceBandLow < r3 && r3 < kVarianceBandHigh;
}

struct BlockFilter::Impl {
  explicit Impl(const FilterInputs& inputs)
      : in(inputs),
        wide(inputs.wideLanes && WideLanesAvailable()),
        width(2 * inputs.f + 1),
        rowWidth(static_cast<int>(roundUp(width, kGroup))),
        lanes(static_cast<int>(roundUp(windowSide(inputs.v, inputs.nx), 2 * kGroup))),
        voxels(static_cast<std::ptrdiff_t>(inputs.nx) * inputs.ny * inputs.nz),
        sweep(inputs.nx, inputs.ny, inputs.nz, inputs.f),
        patchU(accumulatorSize(inputs.f)),
        patchV(patchU.size()),
        sums(lanes),
        distances(lanes),
        exponents(lanes),
        block(static_cast<std::size_t>(width) * width * rowWidth),
        substituted(block.size()) {
    const std::size_t rows = windowSide(inputs.v, inputs.ny) * windowSide(inputs.v, inputs.nz);
    accepted.resize(rows * lanes);
    keptRows = std::min(rows, kKeptSums / lanes);
    plainSums.resize(keptRows * lanes);
    rowAccepted.resize(rows);
  }

  // The block step for vectors Vec and a patch radius F known at compile
  // time (−1: read from the inputs).
  template <class Vec>
  __attribute__((always_inline)) inline BlockResult processRadius(Coord p, double* A) {
    switch (in.f) {
      case 1:
        return process<Vec, 1>(p, A);
      case 2:
        return process<Vec, 2>(p, A);
      default:
        return process<Vec, -1>(p, A);
    }
  }
  static BlockResult narrow(Impl& impl, Coord p, double* A) {
    return impl.processRadius<Pair>(p, A);
  }
  FOUR_LANES static BlockResult wideLanes(Impl& impl, Coord p, double* A) {
    return impl.processRadius<Quad>(p, A);
  }

  template <class Vec, int F>
  __attribute__((always_inline)) inline BlockResult process(Coord p, double* A);

  // Adds w times the block around q (its squares in the Rician mode) into
  // block, rows of rowWidth values: Average_block, lane for lane.
  template <class Vec, int F, bool kRician>
  __attribute__((always_inline)) inline void accumulate(Coord q, double w) {
    const int nx = in.nx, ny = in.ny, nz = in.nz;
    const int f = F >= 0 ? F : in.f;
    const int width = 2 * f + 1;
    const int padded = F >= 0 ? static_cast<int>(roundUp(2 * F + 1, kGroup)) : rowWidth;
    const double* rows;
    std::ptrdiff_t rowStride = padded;
    std::ptrdiff_t planeStride = static_cast<std::ptrdiff_t>(width) * padded;
    // Whole blocks are read in place; the lanes past a row's end read the
    // voxels after it, which must exist.
    if (blockInside(q, f, nx, ny, nz) && at(q.i - f, q.j + f, q.k + f, nx, ny) + padded <= voxels) {
      rows = in.V + at(q.i - f, q.j - f, q.k - f, nx, ny);
      rowStride = nx;
      planeStride = static_cast<std::ptrdiff_t>(nx) * ny;
    } else {
      // Voxels outside the volume read the centre's value.
      const double centre = in.V[at(q.i, q.j, q.k, nx, ny)];
      double* row = substituted.data();
      for (int c = -f; c <= f; ++c)
        for (int b = -f; b <= f; ++b, row += padded)
          for (int a = -f; a < padded - f; ++a) {
            const int i = q.i + a, j = q.j + b, k = q.k + c;
            row[a + f] = a > f                       ? 0.0
                         : inside(i, j, k, nx, ny, nz) ? in.V[at(i, j, k, nx, ny)]
                                                       : centre;
          }
      rows = substituted.data();
    }
    double* target = block.data();
    for (int c = 0; c < width; ++c)
      for (int b = 0; b < width; ++b, target += padded) {
        const double* source = rows + c * planeStride + b * rowStride;
        for (int n = 0; n < padded; n += kWidth<Vec>) {
          const Vec x = load<Vec>(source + n);
          store(target + n, load<Vec>(target + n) + (kRician ? w * (x * x) : w * x));
        }
      }
  }

  template <class Vec, int F>
  __attribute__((always_inline)) inline void add(Coord q, double w) {
    if (in.rician)
      accumulate<Vec, F, true>(q, w);
    else
      accumulate<Vec, F, false>(q, w);
  }

  const FilterInputs in;
  const bool wide;
  const int width, rowWidth, lanes;
  const std::ptrdiff_t voxels;
  PatchSweep sweep;
  std::size_t keptRows;  // window rows whose plain sums are kept from the first sweep
  std::vector<double> patchU, patchV, sums, plainSums, distances, exponents, block, substituted;
  std::vector<unsigned char> accepted, rowAccepted;
};

BlockFilter::BlockFilter(const FilterInputs& in) : impl_(std::make_unique<Impl>(in)) {}
BlockFilter::~BlockFilter() = default;
BlockFilter::BlockFilter(BlockFilter&&) noexcept = default;

BlockResult BlockFilter::process(Coord p, double* A) {
  return impl_->wide ? Impl::wideLanes(*impl_, p, A) : Impl::narrow(*impl_, p, A);
}

template <class Vec, int F>
BlockResult BlockFilter::Impl::process(Coord p, double* A) {
  constexpr int W = kWidth<Vec>;
  const int nx = in.nx, ny = in.ny, nz = in.nz, v = in.v;
  const int f = F >= 0 ? F : in.f;
  const std::size_t size = accumulatorSize(f);
  const std::ptrdiff_t ip = at(p.i, p.j, p.k, nx, ny);
  if (!(in.V[ip] > 0.0 && in.M[ip] > kLeastUsable && in.S[ip] > kLeastUsable)) {
    // The block is copied.
    std::fill(A, A + size, 0.0);
    Average_block(in.V, p, f, A, 1.0, nx, ny, nz, in.rician);
    return BlockResult{1.0, 0.0, false};
  }

  // Candidates outside the volume are refused by the pre-selection anyway.
  const int kLo = std::max(-v, -p.k), kHi = std::min(v, nz - 1 - p.k);
  const int jLo = std::max(-v, -p.j), jHi = std::min(v, ny - 1 - p.j);
  const int iLo = std::max(-v, -p.i), iHi = std::min(v, nx - 1 - p.i);
  const int count = iHi - iLo + 1;

  // Pre-selection, a row of candidates at a time. Mu is NaN where a voxel may
  // not be a candidate, which fails every ratio as Preselect's first test does.
  const double Mp = in.M[ip], Sp = in.S[ip], G = in.max;
  const double inverted = G - Mp;
  std::size_t row = 0;
  for (int dk = kLo; dk <= kHi; ++dk)
    for (int dj = jLo; dj <= jHi; ++dj, ++row) {
      const std::ptrdiff_t first = at(p.i + iLo, p.j + dj, p.k + dk, nx, ny);
      unsigned char* ok = accepted.data() + row * lanes;
      unsigned char any = 0;
      for (int l = 0; l < count; l += W) {
        const Vec mq = load<Vec>(in.Mu + first + l);
        const Vec r1 = Mp / mq;
        const Vec r2 = inverted / (G - mq);
        const Vec r3 = Sp / load<Vec>(in.S + first + l);
        const auto pass = ((kMeanBandLow < r1) & (r1 < kMeanBandHigh)) |
                          ((kMeanBandLow < r2) & (r2 < kMeanBandHigh) & (kVarianceBandLow < r3) &
                           (r3 < kVarianceBandHigh));
        for (int n = 0; n < W; ++n) {
          ok[l + n] = l + n < count && pass[n] != 0;
          any |= ok[l + n];
        }
      }
      if (dk == 0 && dj == 0) {
        // The block's own centre is no candidate.
        any = 0;
        ok[-iLo] = 0;
        for (int l = 0; l < count; ++l) any |= ok[l];
      }
      rowAccepted[row] = any;
    }

  // h²: the least mean-subtracted distance. Dividing by (2f+1)³ keeps the order
  // of the sums, so the least sum gives the least distance. The plain sums of
  // the same candidates are taken along (independent additions side by side)
  // and kept for the weights, as far as there is room for them.
  const double* arrays[] = {in.U, in.V};
  const double* patches[] = {patchU.data(), patchV.data()};
  sweep.patch(in.U, p, patchU.data());
  sweep.patch(in.V, p, patchV.data());
  double least = std::numeric_limits<double>::infinity();
  row = 0;
  for (int dk = kLo; dk <= kHi; ++dk)
    for (int dj = jLo; dj <= jHi; ++dj, ++row) {
      if (!rowAccepted[row]) continue;
      double* out[] = {sums.data(), plainSums.data() + row * lanes};
      if (row < keptRows)
        sweep.rowSums<Vec, F, 2>(arrays, patches, p, dj, dk, p.i + iLo, count, out);
      else
        sweep.rowSums<Vec, F, 1>(arrays, patches, p, dj, dk, p.i + iLo, count, out);
      const unsigned char* ok = accepted.data() + row * lanes;
      for (int l = 0; l < count; ++l)
        if (ok[l] && sums[l] < least) least = sums[l];
    }
  const double volume = patchVolume(f);
  double h2 = kNoCandidate;
  if (least / volume < h2) h2 = least / volume;
  if (h2 == 0.0) h2 = 1.0;
  const double bias = h2 == kNoCandidate ? 0.0 : h2;

  // Weights, and the weighted sum of the similar blocks in candidate order.
  std::fill(block.begin(), block.end(), 0.0);
  const double cutOff = kCutOff * h2;
  double wmax = 0.0;
  double total = 0.0;
  row = 0;
  for (int dk = kLo; dk <= kHi; ++dk)
    for (int dj = jLo; dj <= jHi; ++dj, ++row) {
      if (!rowAccepted[row]) continue;
      const double* plain = plainSums.data() + row * lanes;
      if (row >= keptRows) {
        double* out[] = {sums.data()};
        sweep.rowSums<Vec, F, 1>(arrays + 1, patches + 1, p, dj, dk, p.i + iLo, count, out);
        plain = sums.data();
      }
      for (int l = 0; l < count; l += W) {
        const Vec d = load<Vec>(plain + l) / volume;
        store(distances.data() + l, d);
        store(exponents.data() + l, -d / h2);
      }
      const unsigned char* ok = accepted.data() + row * lanes;
      for (int l = 0; l < count; ++l) {
        if (!ok[l]) continue;
        const double w = distances[l] <= cutOff ? std::exp(exponents[l]) : 0.0;
        wmax = std::max(wmax, w);
        if (w > 0.0) {
          add<Vec, F>(Coord{p.i + iLo + l, p.j + dj, p.k + dk}, w);
          total += w;
        }
      }
    }
  if (wmax == 0.0) wmax = 1.0;
  add<Vec, F>(p, wmax);
  for (std::size_t r = 0; r < size / width; ++r)
    std::copy(block.begin() + r * rowWidth, block.begin() + r * rowWidth + width, A + r * width);
  return BlockResult{total + wmax, bias, in.rician};
}

FilterVolumes PrepareFilterVolumes(const double* V, int nx, int ny, int nz) {
  FilterVolumes volumes = allocateVolumes(static_cast<std::size_t>(nx) * ny * nz);
  for (int k = 0; k < nz; ++k)
    volumes.max = std::max(volumes.max, preparePlane(V, volumes, nx, ny, nz, k));
  return volumes;
}

FilterInputs MakeFilterInputs(const double* V, const FilterVolumes& volumes, int nx, int ny, int nz,
                              int v, int f, bool rician, bool wideLanes) {
  return FilterInputs{nx,
                      ny,
                      nz,
                      v,
                      f,
                      rician,
                      volumes.max,
                      V,
                      volumes.M.data(),
                      volumes.S.data(),
                      volumes.U.data(),
                      volumes.Mu.data(),
                      wideLanes};
}

double LocalStatistics(const double* V, double* M, double* S, int nx, int ny, int nz) {
  double G = 0.0;
  for (int k = 0; k < nz; ++k) G = std::max(G, statisticsPlane(V, M, S, nx, ny, nz, k));
  return G;
}

void Regularize(const double* in, double* out, int r, int nx, int ny, int nz) {
  std::vector<double> scratch(static_cast<std::size_t>(nx) * ny * nz, 0.0);
  smoothingPass(in, in, out, 0, r, nx, ny, nz, 0, nz);
  smoothingPass(out, out, scratch.data(), 1, r, nx, ny, nz, 0, nz);
  smoothingPass(scratch.data(), scratch.data(), out, 2, r, nx, ny, nz, 0, nz);
}

double Epsi(double theta) {
  const double t = theta * theta;
  const double bracket = (2.0 + t) * bessi0(t / 4.0) + t * bessi1(t / 4.0);
  const double xi = 2.0 + t - 0.3926990816875 * std::exp(-t / 2.0) * bracket * bracket;
  return (xi < 0.001 || xi > 10.0) ? 1.0 : xi;
}

double bessi0(double x) {
  const double ax = std::fabs(x);
  if (ax < 3.75) {
    const double y = (x / 3.75) * (x / 3.75);
    return 1.0 + y * (3.5156229 + y * (3.0899424 + y * (1.2067492 + y * (0.2659732 +
                 y * (0.360768e-1 + y * 0.45813e-2)))));
  }
  const double y = 3.75 / ax;
  return (std::exp(ax) / std::sqrt(ax)) *
         (0.39894228 + y * (0.1328592e-1 + y * (0.225319e-2 + y * (-0.157565e-2 +
          y * (0.916281e-2 + y * (-0.2057706e-1 + y * (0.2635537e-1 +
          y * (-0.1647633e-1 + y * 0.392377e-2))))))));
}

double bessi1(double x) {
  const double ax = std::fabs(x);
  double result;
  if (ax < 3.75) {
    const double y = (x / 3.75) * (x / 3.75);
    result = ax * (0.5 + y * (0.87890594 + y * (0.51498869 + y * (0.15084934 +
                 y * (0.2658733e-1 + y * (0.301532e-2 + y * 0.32411e-3))))));
  } else {
    const double y = 3.75 / ax;
    double tail = 0.2282967e-1 + y * (-0.2895312e-1 + y * (0.1787654e-1 - y * 0.420059e-2));
    tail = 0.39894228 + y * (-0.3988024e-1 + y * (-0.362018e-2 + y * (0.163801e-2 +
           y * (-0.1031555e-1 + y * tail))));
    result = tail * (std::exp(ax) / std::sqrt(ax));
  }
  return x < 0.0 ? -result : result;
}

namespace {

// Where the blocks of slabs add their estimates and counts and write their
// biases: planes first … end − 1 (a slab widened by the blocks' reach, or the
// whole volume when the slabs share it).
struct Accumulation {
  int first = 0, end = 0;
  ZeroedArray<double> E, C, B;
  ZeroedArray<unsigned char> Bset;
};

// The block centres of one slab: planes k0, k0 + 2, … below k1, rows and
// columns 0, 2, …; numbered plane by plane, row by row.
struct Slab {
  int k0 = 0, k1 = 0;
  std::size_t blocks = 0;
  int target = 0;  // its Accumulation
};

// Blocks first … end − 1 of a slab, computed in one round and then added in
// in their order; their results lie from offset on in the round's store.
struct Segment {
  int slab;
  std::size_t first, end, offset;
};

// A share of a segment's blocks for one worker.
struct Item {
  std::size_t segment, first, end;
};

}  // namespace

void RicianDenoise(const double* V, double* O, int nx, int ny, int nz, int v, int f, bool rician,
                   SlabRun run, std::size_t roundBlocks) {
  const std::size_t plane = static_cast<std::size_t>(nx) * ny;
  const std::size_t n = plane * nz;
  if (n == 0) return;
  if (f < 0) {
    // Blocks without voxels cover nothing, so every voxel keeps its value.
    std::copy(V, V + n, O);
    return;
  }
  Team team(run == SlabRun::Threads ? kWorkers : 0);
  const int workers = team.workers();

  // Local statistics, and what the filter derives from them once per voxel.
  FilterVolumes volumes = allocateVolumes(n);
  std::vector<double> planeMax(nz);
  team.run(nz, [&](std::size_t k, int) {
    planeMax[k] = preparePlane(V, volumes, nx, ny, nz, static_cast<int>(k));
  });
  for (double G : planeMax) volumes.max = std::max(volumes.max, G);
  const FilterInputs inputs = MakeFilterInputs(V, volumes, nx, ny, nz, v, f, rician, true);

  // The eight slabs and where their blocks add in: each its own planes
  // widened by the blocks' reach, merged in slab order afterwards, or (Shared)
  // the whole volume for all.
  const std::size_t columns = (nx + 1) / kGridStep, rows = (ny + 1) / kGridStep;
  std::array<Slab, kWorkers> slabs;
  std::vector<Accumulation> targets;
  auto addTarget = [&](int first, int end) {
    Accumulation a;
    a.first = first;
    a.end = end;
    const std::size_t size = plane * (end - first);
    a.E = ZeroedArray<double>(size);
    a.C = ZeroedArray<double>(size);
    if (rician) {
      a.B = ZeroedArray<double>(size);
      a.Bset = ZeroedArray<unsigned char>(size);
    }
    targets.push_back(std::move(a));
    return static_cast<int>(targets.size()) - 1;
  };
  if (run == SlabRun::Shared) addTarget(0, nz);
  for (int t = 0; t < kWorkers; ++t) {
    Slab& s = slabs[t];
    s.k0 = static_cast<int>(std::int64_t{t} * nz / kWorkers);
    s.k1 = static_cast<int>(std::int64_t{t + 1} * nz / kWorkers);
    s.blocks = static_cast<std::size_t>((s.k1 - s.k0 + 1) / kGridStep) * rows * columns;
    if (s.blocks > 0 && run != SlabRun::Shared)
      s.target = addTarget(std::max(0, s.k0 - f), std::min(nz, s.k1 + f));
  }

  // Rounds: the workers compute a share of every slab's blocks side by side,
  // then each slab's results are added in in block order, so every voxel sees
  // the same additions in the same order as a slab run alone would give it.
  // Shared runs take the slabs one after another.
  const std::size_t size = accumulatorSize(f);
  const std::size_t record = size + 3;  // accumulator, total, bias, whether it writes the bias
  // A round holds a segment of every target's slabs (of one slab when shared).
  const std::size_t share =
      roundBlocks > 0 ? roundBlocks
                      : std::max<std::size_t>(1, kRoundBudget / (record * targets.size()));
  std::vector<std::vector<Segment>> rounds;
  if (run == SlabRun::Shared) {
    for (int t = 0; t < kWorkers; ++t)
      for (std::size_t b = 0; b < slabs[t].blocks; b += share)
        rounds.push_back({Segment{t, b, std::min(b + share, slabs[t].blocks), 0}});
  } else {
    for (std::size_t b = 0;; b += share) {
      std::vector<Segment> round;
      for (int t = 0; t < kWorkers; ++t)
        if (b < slabs[t].blocks)
          round.push_back(Segment{t, b, std::min(b + share, slabs[t].blocks), 0});
      if (round.empty()) break;
      rounds.push_back(std::move(round));
    }
  }
  std::size_t store = 0;
  for (std::vector<Segment>& round : rounds) {
    std::size_t offset = 0;
    for (Segment& s : round) {
      s.offset = offset;
      offset += (s.end - s.first) * record;
    }
    store = std::max(store, offset);
  }
  // While the workers compute a round into one store, they add the previous
  // round in from the other.
  std::array<ZeroedArray<double>, 2> results{ZeroedArray<double>(store),
                                             ZeroedArray<double>(rounds.size() > 1 ? store : 0)};
  std::vector<BlockFilter> filters;
  try {
    for (int w = 0; w < workers; ++w) filters.emplace_back(inputs);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("can't allocate a worker's block accumulator");
  }

  auto centre = [&](const Slab& s, std::size_t b) {
    return Coord{static_cast<int>(b % columns * kGridStep),
                 static_cast<int>(b / columns % rows * kGridStep),
                 static_cast<int>(s.k0 + b / (columns * rows) * kGridStep)};
  };
  auto compute = [&](std::size_t r, const Item& item, int worker) {
    const Segment& segment = rounds[r][item.segment];
    const Slab& slab = slabs[segment.slab];
    for (std::size_t b = item.first; b < item.end; ++b) {
      double* result = results[r % 2].data() + segment.offset + (b - segment.first) * record;
      const BlockResult block = filters[worker].process(centre(slab, b), result);
      result[size] = block.total;
      result[size + 1] = block.bias;
      result[size + 2] = block.writesBias ? 1.0 : 0.0;
    }
  };
  auto addIn = [&](std::size_t r, const Segment& segment) {
    const Slab& slab = slabs[segment.slab];
    Accumulation& a = targets[slab.target];
    for (std::size_t b = segment.first; b < segment.end; ++b) {
      const double* result = results[r % 2].data() + segment.offset + (b - segment.first) * record;
      const Coord p = centre(slab, b);
      Value_block(a.E.data(), a.C.data(), p, f, result, result[size], nx, ny, nz, a.first);
      if (result[size + 2] == 0.0) continue;
      for (int c = -f; c <= f; ++c)
        for (int bb = -f; bb <= f; ++bb)
          for (int d = -f; d <= f; ++d) {
            const int i = p.i + d, j = p.j + bb, k = p.k + c;
            if (!inside(i, j, k, nx, ny, nz)) continue;
            const std::ptrdiff_t x = at(i, j, k - a.first, nx, ny);
            a.B[x] = result[size + 1];
            a.Bset[x] = 1;
          }
    }
  };
  for (std::size_t r = 0; r <= rounds.size(); ++r) {
    // First the additions of round r − 1: its segments belong to different
    // slabs, and so to different targets (Shared runs, which have one target,
    // have one segment a round and no threads). Then round r's blocks.
    const std::size_t adding = r > 0 ? rounds[r - 1].size() : 0;
    std::vector<Item> items;
    if (r < rounds.size())
      for (std::size_t s = 0; s < rounds[r].size(); ++s)
        for (std::size_t b = rounds[r][s].first; b < rounds[r][s].end; b += kBlocksPerItem)
          items.push_back(Item{s, b, std::min(b + kBlocksPerItem, rounds[r][s].end)});
    team.run(adding + items.size(), [&](std::size_t i, int worker) {
      if (i < adding)
        addIn(r - 1, rounds[r - 1][i]);
      else
        compute(r, items[i - adding], worker);
    });
  }
  filters.clear();
  results = {};

  // The slabs' biases in slab order (a later slab's write wins), smoothed.
  ZeroedArray<double> B;
  if (rician) {
    B = ZeroedArray<double>(n);
    team.run(nz, [&](std::size_t k, int) {
      for (const Accumulation& a : targets) {
        if (static_cast<int>(k) < a.first || static_cast<int>(k) >= a.end) continue;
        const std::size_t base = (k - a.first) * plane;
        for (std::size_t x = 0; x < plane; ++x)
          if (a.Bset[base + x] != 0) B[k * plane + x] = a.B[base + x];
      }
    });
    // U is done with; the smoothing's scratch array takes its room.
    volumes.U = ZeroedArray<double>();
    ZeroedArray<double> scratch(n);
    double* S = volumes.S.data();
    team.run(nz, [&](std::size_t k, int) {
      smoothingPass(B.data(), B.data(), S, 0, kBiasRadius, nx, ny, nz, int(k), int(k) + 1);
    });
    team.run(nz, [&](std::size_t k, int) {
      smoothingPass(S, S, scratch.data(), 1, kBiasRadius, nx, ny, nz, int(k), int(k) + 1);
    });
    team.run(nz, [&](std::size_t k, int) {
      smoothingPass(scratch.data(), scratch.data(), S, 2, kBiasRadius, nx, ny, nz, int(k),
                    int(k) + 1);
    });
  }

  // Estimates: the slabs' sums and counts added in slab order, divided, and
  // (Rician) less the bias.
  team.run(nz, [&](std::size_t k, int) {
    for (std::size_t x = k * plane; x < (k + 1) * plane; ++x) {
      double E = 0.0, C = 0.0;
      for (const Accumulation& a : targets) {
        if (static_cast<int>(k) < a.first || static_cast<int>(k) >= a.end) continue;
        const std::size_t y = x - a.first * plane;
        E += a.E[y];
        C += a.C[y];
      }
      if (C == 0.0) {
        O[x] = V[x];
        continue;
      }
      const double e = E / C;
      if (!rician) {
        O[x] = e;
        continue;
      }
      double bias = B[x];
      const double s = volumes.S[x];
      if (s > 0.0) {
        bias = 2.0 * s / Epsi(volumes.M[x] / std::sqrt(s));
        if (std::isnan(bias)) bias = 0.0;
      }
      O[x] = std::sqrt(std::max(0.0, e - bias));
    }
  });
}
