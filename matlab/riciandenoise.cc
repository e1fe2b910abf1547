#include "riciandenoise.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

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
  const double width = 2.0 * f + 1.0;
  return sum / (width * width * width);
}

// Calls visit(q) for every accepted candidate centre q of the block at p, in
// the order dk, dj, di ascending; the window is clipped to the volume, which
// only skips candidates the pre-selection refuses.
template <class Visit>
void forEachCandidate(const ThreadArgs& a, Coord p, Visit visit) {
  const std::ptrdiff_t ip = at(p.i, p.j, p.k, a.nx, a.ny);
  const double Mp = a.M[ip], Sp = a.S[ip], G = a.context->max;
  const int kLo = std::max(-a.v, -p.k), kHi = std::min(a.v, a.nz - 1 - p.k);
  const int jLo = std::max(-a.v, -p.j), jHi = std::min(a.v, a.ny - 1 - p.j);
  const int iLo = std::max(-a.v, -p.i), iHi = std::min(a.v, a.nx - 1 - p.i);
  for (int dk = kLo; dk <= kHi; ++dk)
    for (int dj = jLo; dj <= jHi; ++dj)
      for (int di = iLo; di <= iHi; ++di) {
        if (di == 0 && dj == 0 && dk == 0) continue;
        const Coord q{p.i + di, p.j + dj, p.k + dk};
        const std::ptrdiff_t iq = at(q.i, q.j, q.k, a.nx, a.ny);
        if (Preselect(a.V[iq], Mp, a.M[iq], Sp, a.S[iq], G)) visit(q);
      }
}

// Mean of the strictly positive values among the 2r + 1 voxels around x along
// one axis (stride between neighbours, coordinate t of extent n); 0 when none.
double positiveMean(const double* src, std::ptrdiff_t x, int t, int n, std::ptrdiff_t stride,
                    int r) {
  const std::ptrdiff_t origin = x - t * stride;
  double sum = 0.0;
  int count = 0;
  for (int d = -r; d <= r; ++d) {
    const double value = src[origin + mirror(t + d, n) * stride];
    if (value > 0.0) {
      sum += value;
      ++count;
    }
  }
  return count > 0 ? sum / count : 0.0;
}

// Writes dst(x) = positiveMean of src along one axis wherever gate(x) ≠ 0
// (a NaN counts as non-zero).
void smoothingPass(const double* gate, const double* src, double* dst, int axis, int r, int nx,
                   int ny, int nz) {
  const std::ptrdiff_t strides[3] = {1, nx, static_cast<std::ptrdiff_t>(nx) * ny};
  const int extents[3] = {nx, ny, nz};
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        const std::ptrdiff_t x = at(i, j, k, nx, ny);
        if (gate[x] == 0.0) continue;
        const int t = axis == 0 ? i : axis == 1 ? j : k;
        dst[x] = positiveMean(src, x, t, extents[axis], strides[axis], r);
      }
}

}  // namespace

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

double FilterParameter(const ThreadArgs& a, Coord p) {
  double h2 = kNoCandidate;
  forEachCandidate(a, p, [&](Coord q) {
    const double d = distance2(a.V, a.M, p, q, a.f, a.nx, a.ny, a.nz);
    if (d < h2) h2 = d;
  });
  return h2 == 0.0 ? 1.0 : h2;
}

void ProcessBlock(const ThreadArgs& a, Coord p, double* A) {
  const int nx = a.nx, ny = a.ny, nz = a.nz, f = a.f;
  const bool rician = a.context->rician;
  std::fill(A, A + accumulatorSize(f), 0.0);
  const std::ptrdiff_t ip = at(p.i, p.j, p.k, nx, ny);
  if (!(a.V[ip] > 0.0 && a.M[ip] > kLeastUsable && a.S[ip] > kLeastUsable)) {
    Average_block(a.V, p, f, A, 1.0, nx, ny, nz, rician);
    Value_block(a.E, a.C, p, f, A, 1.0, nx, ny, nz, a.kbase);
    return;
  }
  const double h2 = FilterParameter(a, p);
  if (rician) {
    const double bias = h2 == kNoCandidate ? 0.0 : h2;
    for (int c = -f; c <= f; ++c)
      for (int b = -f; b <= f; ++b)
        for (int d = -f; d <= f; ++d) {
          const int i = p.i + d, j = p.j + b, k = p.k + c;
          if (!inside(i, j, k, nx, ny, nz)) continue;
          const std::ptrdiff_t x = at(i, j, k - a.kbase, nx, ny);
          a.B[x] = bias;
          if (a.Bset != nullptr) a.Bset[x] = 1;
        }
  }
  double wmax = 0.0;
  double total = 0.0;
  forEachCandidate(a, p, [&](Coord q) {
    const double d = distance(a.V, p, q, f, nx, ny, nz);
    const double w = d <= kCutOff * h2 ? std::exp(-d / h2) : 0.0;
    wmax = std::max(wmax, w);
    if (w > 0.0) {
      Average_block(a.V, q, f, A, w, nx, ny, nz, rician);
      total += w;
    }
  });
  if (wmax == 0.0) wmax = 1.0;
  Average_block(a.V, p, f, A, wmax, nx, ny, nz, rician);
  Value_block(a.E, a.C, p, f, A, total + wmax, nx, ny, nz, a.kbase);
}

void* ThreadFunc(void* args) {
  ThreadArgs& a = *static_cast<ThreadArgs*>(args);
  std::vector<double> accumulator;
  try {
    accumulator.resize(accumulatorSize(a.f));
  } catch (const std::exception&) {
    a.failed = true;
    return nullptr;
  }
  for (int k = a.k0; k < a.k1; k += kGridStep)
    for (int j = 0; j < a.ny; j += kGridStep)
      for (int i = 0; i < a.nx; i += kGridStep) ProcessBlock(a, Coord{i, j, k}, accumulator.data());
  return nullptr;
}

double LocalStatistics(const double* V, double* M, double* S, int nx, int ny, int nz) {
  double G = 0.0;
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        double sum = 0.0;
        for (int c = -1; c <= 1; ++c)
          for (int b = -1; b <= 1; ++b)
            for (int a = -1; a <= 1; ++a)
              sum += V[at(mirror(i + a, nx), mirror(j + b, ny), mirror(k + c, nz), nx, ny)];
        const std::ptrdiff_t x = at(i, j, k, nx, ny);
        M[x] = sum / 27.0;
        if (V[x] > G) G = V[x];
      }
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        const std::ptrdiff_t x = at(i, j, k, nx, ny);
        double sum = 0.0;
        int count = 0;
        for (int c = -1; c <= 1; ++c)
          for (int b = -1; b <= 1; ++b)
            for (int a = -1; a <= 1; ++a) {
              if (!inside(i + a, j + b, k + c, nx, ny, nz)) continue;
              const double d = V[at(i + a, j + b, k + c, nx, ny)] - M[x];
              sum += d * d;
              ++count;
            }
        S[x] = sum / (count - 1);
      }
  return G;
}

void Regularize(const double* in, double* out, int r, int nx, int ny, int nz) {
  std::vector<double> scratch(static_cast<std::size_t>(nx) * ny * nz, 0.0);
  smoothingPass(in, in, out, 0, r, nx, ny, nz);
  smoothingPass(out, out, scratch.data(), 1, r, nx, ny, nz);
  smoothingPass(scratch.data(), scratch.data(), out, 2, r, nx, ny, nz);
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

void RicianDenoise(const double* V, double* O, int nx, int ny, int nz, int v, int f, bool rician,
                   SlabRun run) {
  const std::size_t plane = static_cast<std::size_t>(nx) * ny;
  const std::size_t n = plane * nz;
  if (n == 0) return;
  std::vector<double> M(n), S(n), E(n, 0.0), C(n, 0.0), B(rician ? n : 0, 0.0);
  const DenoiseContext context{LocalStatistics(V, M.data(), S.data(), nx, ny, nz), rician};

  // A worker's own sums and bias writes cover its slab widened by the blocks' reach.
  struct SlabBuffers {
    std::vector<double> E, C, B;
    std::vector<unsigned char> Bset;
  };
  std::array<ThreadArgs, kWorkers> args;
  std::array<SlabBuffers, kWorkers> own;
  const int reach = std::max(f, 0);
  for (int t = 0; t < kWorkers; ++t) {
    const int k0 = static_cast<int>(std::int64_t{t} * nz / kWorkers);
    const int k1 = static_cast<int>(std::int64_t{t + 1} * nz / kWorkers);
    args[t] = ThreadArgs{ny,   nx,   nz, V, M.data(), S.data(), E.data(), C.data(),
                         rician ? B.data() : nullptr, k0, k1, v, f, &context, 0, nullptr, false};
    if (run == SlabRun::Shared || k0 == k1) continue;
    const int first = std::max(0, k0 - reach);
    const int end = std::min(nz, k1 + reach);
    const std::size_t size = plane * (end - first);
    SlabBuffers& b = own[t];
    b.E.assign(size, 0.0);
    b.C.assign(size, 0.0);
    if (rician) {
      b.B.assign(size, 0.0);
      b.Bset.assign(size, 0);
    }
    args[t].E = b.E.data();
    args[t].C = b.C.data();
    args[t].B = rician ? b.B.data() : nullptr;
    args[t].Bset = rician ? b.Bset.data() : nullptr;
    args[t].kbase = first;
  }

  if (run == SlabRun::Threads) {
    std::array<pthread_t, kWorkers> threads;
    int started = 0;
    int error = 0;
    for (; started < kWorkers; ++started) {
      error = pthread_create(&threads[started], nullptr, ThreadFunc, &args[started]);
      if (error != 0) break;
    }
    for (int t = 0; t < started; ++t) pthread_join(threads[t], nullptr);
    if (error != 0) throw std::runtime_error(std::string("can't create thread: ") + std::strerror(error));
  } else {
    for (ThreadArgs& a : args) ThreadFunc(&a);
  }
  for (const ThreadArgs& a : args)
    if (a.failed) throw std::runtime_error("can't allocate a worker's block accumulator");

  if (run != SlabRun::Shared) {
    for (int t = 0; t < kWorkers; ++t) {
      const SlabBuffers& b = own[t];
      const std::size_t offset = plane * args[t].kbase;
      for (std::size_t x = 0; x < b.E.size(); ++x) {
        E[offset + x] += b.E[x];
        C[offset + x] += b.C[x];
        if (rician && b.Bset[x] != 0) B[offset + x] = b.B[x];
      }
    }
  }

  if (rician) {
    Regularize(B.data(), S.data(), kBiasRadius, nx, ny, nz);
    for (std::size_t x = 0; x < n; ++x) {
      const double s = S[x];
      if (!(s > 0.0)) continue;
      const double bias = 2.0 * s / Epsi(M[x] / std::sqrt(s));
      B[x] = std::isnan(bias) ? 0.0 : bias;
    }
  }
  for (std::size_t x = 0; x < n; ++x) {
    if (C[x] == 0.0) {
      O[x] = V[x];
      continue;
    }
    const double e = E[x] / C[x];
    O[x] = rician ? std::sqrt(std::max(0.0, e - B[x])) : e;
  }
}
