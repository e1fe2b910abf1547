// The block-wise thin-plate-spline field on 128 x 128 x 62 (blocks 40, steps
// 32, at most 60 kernel points per block, driving voxels at a random 2% of
// the voxels): a set-up call (point choice, pseudo-inverses, evaluation) and
// a call that reuses the set-up with new displacements, at 1 and 16 threads:
//   build/bin/tps_bench
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <random>
#include <vector>

#include "Alg_ATPS_Blockwise.h"

namespace {

constexpr int kRows = 128, kColumns = 128, kPlanes = 62;

struct DrivingVoxels {
  std::vector<Ivector3d> positions;
  std::vector<Fvector3d> displacements;
  DrivingVoxels() {
    std::mt19937 random(17);
    std::uniform_real_distribution<float> share(0, 1), length(-3, 3);
    for (int z = 0; z < kPlanes; ++z)
      for (int x = 0; x < kRows; ++x)
        for (int y = 0; y < kColumns; ++y)
          if (share(random) < 0.02f) {
            positions.push_back(Ivector3d{x, y, z});
            displacements.push_back(Fvector3d{length(random), length(random), length(random)});
          }
  }
  int count() const { return static_cast<int>(positions.size()); }
};

void Run(Alg_ATPS_Blockwise& tps, mvcd::Volume<Fvector3d>& field, const DrivingVoxels& d,
         bool setup) {
  tps.DoMethod(field.v, d.positions.data(), d.displacements.data(), d.count(), 60, 0.1f, 40, 40, 40,
               32, 32, 32, kRows, kColumns, kPlanes, setup);
  std::fflush(stdout);
}

void SetUp(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const DrivingVoxels d;
  mvcd::Volume<Fvector3d> field(kRows, kColumns, kPlanes);
  Alg_ATPS_Blockwise tps(kRows, kColumns, kPlanes);
  for (auto _ : state) Run(tps, field, d, true);
}

void Reuse(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const DrivingVoxels d;
  mvcd::Volume<Fvector3d> field(kRows, kColumns, kPlanes);
  Alg_ATPS_Blockwise tps(kRows, kColumns, kPlanes);
  Run(tps, field, d, true);
  for (auto _ : state) Run(tps, field, d, false);
}

}  // namespace

BENCHMARK(SetUp)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Reuse)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
