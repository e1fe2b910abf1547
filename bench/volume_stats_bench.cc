// Cached statistics and spline reads of a 256 x 256 x 180 float volume, and the
// cached statistics of a 64 x 64 x 30 x 200 float series:
//   build/bin/volume_stats_bench
#include <benchmark/benchmark.h>

#include <cmath>

#include "core/volaris.h"
#include "series/volaris4D.h"

namespace {

constexpr int kX = 256, kY = 256, kZ = 180;

// A head-like phantom: a bright ellipsoid with a darker core, a gentle bias and a
// few very bright voxels, so the robust limits have to zoom past outliers.
VOLARIS::volume<float> Phantom() {
  VOLARIS::volume<float> v(kX, kY, kZ);
  float* p = v.nsfbegin();
  for (int z = 0; z < kZ; ++z)
    for (int y = 0; y < kY; ++y)
      for (int x = 0; x < kX; ++x, ++p) {
        const float dx = (x - 128) / 100.0f, dy = (y - 128) / 115.0f, dz = (z - 90) / 80.0f;
        const float r = dx * dx + dy * dy + dz * dz;
        float value = r < 1.0f ? (r < 0.4f ? 600.0f : 900.0f) : 20.0f;
        value += 30.0f * std::sin(0.05f * x + 0.03f * y) + static_cast<float>((x * 7 + y * 13 + z * 17) % 23);
        *p = value;
      }
  for (int i = 0; i < 40; ++i) v(i * 5, i * 6, 90) = 50000.0f;
  return v;
}

// Each iteration starts from a stale cache, so the limits are computed every time.
void RobustLimitsFromAStaleCache(benchmark::State& state) {
  VOLARIS::volume<float> v = Phantom();
  for (auto _ : state) {
    v.set_cache_fresh(false);
    benchmark::DoNotOptimize(v.robustmin());
    benchmark::DoNotOptimize(v.robustmax());
  }
}
BENCHMARK(RobustLimitsFromAStaleCache)->Unit(benchmark::kMillisecond);

void CachedPercentiles(benchmark::State& state) {
  VOLARIS::volume<float> v = Phantom();
  for (auto _ : state) {
    v.set_cache_fresh(false);
    benchmark::DoNotOptimize(v.percentile(0.5f));
  }
}
BENCHMARK(CachedPercentiles)->Unit(benchmark::kMillisecond);

// Order-3 spline reads of one built interpolator, per sample.
void CubicSplineSample(benchmark::State& state) {
  VOLARIS::volume<float> v = Phantom();
  v.splineinterpolate(128.0f, 128.0f, 90.0f);  // builds the coefficients once
  float x = 20.25f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v.splineinterpolate(x, 128.4f, 90.7f));
    x += 0.5f;
    if (x > 230.0f) x = 20.25f;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CubicSplineSample);

void CubicSplineCoefficients(benchmark::State& state) {
  VOLARIS::volume<float> v = Phantom();
  for (auto _ : state) {
    v.set_cache_fresh(false);
    benchmark::DoNotOptimize(v.splineinterpolate(128.0f, 128.0f, 90.0f));
  }
}
BENCHMARK(CubicSplineCoefficients)->Unit(benchmark::kMillisecond);

constexpr int kSX = 64, kSY = 64, kSZ = 30, kST = 200;

// A slowly brightening phantom with a few very bright voxels in some volumes.
VOLARIS::volume4D<float>& Series() {
  static VOLARIS::volume4D<float> series = [] {
    VOLARIS::volume4D<float> s(kSX, kSY, kSZ, kST);
    for (int t = 0; t < kST; ++t) {
      float* p = s[t].nsfbegin();
      for (int z = 0; z < kSZ; ++z)
        for (int y = 0; y < kSY; ++y)
          for (int x = 0; x < kSX; ++x, ++p) {
            const float dx = (x - 32) / 26.0f, dy = (y - 32) / 29.0f, dz = (z - 15) / 13.0f;
            const float inside = dx * dx + dy * dy + dz * dz < 1.0f ? 800.0f : 20.0f;
            *p = inside + 0.5f * t + static_cast<float>((x * 7 + y * 13 + z * 17 + t * 5) % 29);
          }
      if (t % 20 == 0) s[t](t % kSX, 5, 5) = 40000.0f;
    }
    return s;
  }();
  return series;
}

// The series' extremes come from its volumes' caches, which stay fresh: each
// iteration pays volume t0's scan and the histogram sweeps of the search.
void SeriesRobustMinFromAStaleCache(benchmark::State& state) {
  VOLARIS::volume4D<float>& s = Series();
  for (auto _ : state) {
    s.set_cache_fresh(false);
    benchmark::DoNotOptimize(s.robustmin());
  }
}
BENCHMARK(SeriesRobustMinFromAStaleCache)->Unit(benchmark::kMillisecond);

// All 105 cached percentiles: one gather and one sort of every value.
void SeriesCachedPercentiles(benchmark::State& state) {
  VOLARIS::volume4D<float>& s = Series();
  for (auto _ : state) {
    s.set_cache_fresh(false);
    benchmark::DoNotOptimize(s.percentile(0.5f));
  }
}
BENCHMARK(SeriesCachedPercentiles)->Unit(benchmark::kMillisecond);

// A fraction the list does not hold yet recomputes every percentile with it.
void SeriesPercentileOfANewFraction(benchmark::State& state) {
  VOLARIS::volume4D<float>& s = Series();
  s.percentile(0.5f);  // a fresh cache: only the new fraction forces the work
  float p = 0.0137f;
  for (auto _ : state) {
    state.PauseTiming();
    while (VOLARIS::get_pval_index(s.percentilepvalues(), p) != VOLARIS::pval_index_end()) p += 0.0031f;
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.percentile(p));
  }
}
BENCHMARK(SeriesPercentileOfANewFraction)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
