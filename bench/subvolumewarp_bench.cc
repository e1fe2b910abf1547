// Spreading one displacement over the 11^3 cube (count 1331, sigma 11) of a
// 128^3 field, 10,000 times per run at centres spread over the field (nearly
// all inside, a few at the border), on one thread, in shell order and in
// SpreadingOrder:
//   build/bin/subvolumewarp_bench
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "GaussianWeights.h"
#include "NeighbourhoodOffsets.h"
#include "SubVolumeWarp.h"

namespace {

constexpr int N = 128;
constexpr int kCalls = 10000;

// state.range(0): 0 spreads in shell order, 1 in SpreadingOrder (same bits).
void TenThousandCalls(benchmark::State& state) {
  const GaussianWeights table;
  const std::vector<Ivector3d> shell = ShellOrderedOffsets(41);
  const std::vector<Ivector3d> offsets =
      state.range(0) == 0 ? shell : SpreadingOrder(shell.data(), 1331);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coordinate(0, N - 1);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<Ivector3d> points(kCalls);
  std::vector<Fvector3d> deltas(kCalls);
  for (int k = 0; k < kCalls; ++k) {
    points[k] = Ivector3d{coordinate(rng), coordinate(rng), coordinate(rng)};
    deltas[k] = Fvector3d{component(rng), component(rng), component(rng)};
  }
  mvcd::Volume<Fvector3d> field(N, N, N);
  for (auto _ : state) {
    for (int k = 0; k < kCalls; ++k)
      WarpSubVolume(table, 0.3f, points.data(), field.v, deltas[k], k, offsets.data(), 1331, 11, N,
                    N, N, 0.05f, 0.3f);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(TenThousandCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
