// Voxel reads of a 64 x 64 x 40 x 100 float series: the unchecked value() against
// the guarded operator() (time-index and grid tests, extrapolation outside):
//   build/bin/volume4D_bench
#include <benchmark/benchmark.h>

#include "series/volaris4D.h"

namespace {

constexpr int kX = 64, kY = 64, kZ = 40, kT = 100;

const VOLARIS::volume4D<float>& Series() {
  static const VOLARIS::volume4D<float> series = [] {
    VOLARIS::volume4D<float> s(kX, kY, kZ, kT);
    for (int t = 0; t < kT; ++t) {
      float* p = s[t].nsfbegin();
      for (int i = 0; i < kX * kY * kZ; ++i) p[i] = static_cast<float>((i * 7 + t * 13) % 101);
    }
    return s;
  }();
  return series;
}

// Time outermost, x fastest: every voxel once per iteration.
template <class Read>
void SumEveryVoxel(benchmark::State& state, Read read) {
  const VOLARIS::volume4D<float>& s = Series();
  for (auto _ : state) {
    double sum = 0.0;
    for (int t = 0; t < kT; ++t)
      for (int z = 0; z < kZ; ++z)
        for (int y = 0; y < kY; ++y)
          for (int x = 0; x < kX; ++x) sum += read(s, x, y, z, t);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kX) * kY * kZ * kT);
}

void Value(benchmark::State& state) {
  SumEveryVoxel(state, [](const VOLARIS::volume4D<float>& s, int x, int y, int z, int t) {
    return s.value(x, y, z, t);
  });
}
BENCHMARK(Value)->Unit(benchmark::kMillisecond);

void GuardedAccess(benchmark::State& state) {
  SumEveryVoxel(state, [](const VOLARIS::volume4D<float>& s, int x, int y, int z, int t) {
    return s(x, y, z, t);
  });
}
BENCHMARK(GuardedAccess)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
