// Field tools of the engine at 1 and 16 threads:
//   build/bin/fieldalg_bench
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "Alg_Diffeomorphism.h"
#include "FieldDivergence.h"
#include "InverseField.h"
#include "phantom.h"

namespace {

// A smooth random field of the given largest length as a family volume.
struct SmoothField {
  mvcd::Volume<Fvector3d> f;
  SmoothField(int X, int Y, int Z, float largest) : f(X, Y, Z) {
    phantom::Grid grid;
    grid.rows = X;
    grid.columns = Y;
    grid.planes = Z;
    const std::vector<Fvector3d> values = phantom::smooth_field(grid, largest, 7);
    // Rows are copied one at a time from the flat array into the plane and row pointers of the
    // volume. memcpy counts bytes, hence the factor sizeof(Fvector3d).
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r)
        std::memcpy(f.v[p][r], &values[grid.index(p, r, 0)], sizeof(Fvector3d) * Y);
  }
};

constexpr int kRows = 128, kColumns = 128, kPlanes = 62;

void Exponential(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  SmoothField v(kRows, kColumns, kPlanes, 6);
  mvcd::Volume<Fvector3d> out(kRows, kColumns, kPlanes);
  Alg_Diffeomorphism d(-100);
  // The input, the output and the filter object exist before the loop, so only the call is timed,
  // and each iteration starts from the same velocity.
  for (auto _ : state) d.ExponentialDeformationFilter_V2(v.f.v, out.v, kRows, kColumns, kPlanes, false);
}

void BCHOrder3(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  // The second field's largest length is 1 against 6 for the first, so a small field is composed
  // with a large one.
  SmoothField u(kRows, kColumns, kPlanes, 6), v(kRows, kColumns, kPlanes, 1);
  mvcd::Volume<Fvector3d> w(kRows, kColumns, kPlanes);
  Alg_Diffeomorphism d(-100);
  for (auto _ : state)
    d.CalculateBCHComposition(u.f.v, v.f.v, w.v, 3, kRows, kColumns, kPlanes, 1, 1, 1.5f);
}

void Inverse(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  // The cube has 262,144 voxels, about a quarter of the 1,015,808 in the grid of the other
  // benchmarks, so the times do not compare directly.
  const int n = 64;
  SmoothField F(n, n, n, 4);
  mvcd::Volume<Fvector3d> I(n, n, n);
  for (auto _ : state) InvertFieldBySplatting(F.f.v, I.v, 2, n, n, n);
  // Text left in the stdio buffer is pushed out here, ahead of the report that follows the run.
  std::fflush(stdout);
}

// The runaway test a level makes after every iteration: one pass over the
// velocity and its two exponentials, next to one exponential above.
void RunawayTest(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  SmoothField v(kRows, kColumns, kPlanes, 6), f(kRows, kColumns, kPlanes, 6),
      b(kRows, kColumns, kPlanes, 6);
  // The verdict is not used otherwise; DoNotOptimize keeps the compiler from dropping the call.
  for (auto _ : state)
    benchmark::DoNotOptimize(FindDivergence({v.f.v, f.f.v, b.f.v}, kRows, kColumns, kPlanes));
}

}  // namespace

// The Arg value arrives as state.range(0) and becomes the OpenMP thread count.
BENCHMARK(RunawayTest)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Exponential)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BCHOrder3)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Inverse)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
