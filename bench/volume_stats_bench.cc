// Cached statistics and spline reads of a 256 x 256 x 180 float volume:
//   build/bin/volume_stats_bench
#include <benchmark/benchmark.h>

#include <cmath>

#include "core/volaris.h"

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

}  // namespace

BENCHMARK_MAIN();
