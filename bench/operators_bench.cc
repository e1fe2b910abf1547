// Image operators of the registration support library at 1 and 16 threads:
//   build/bin/operators_bench
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Alg_CannyEdgeDetection.h"
#include "Alg_ForstnerDetector.h"
#include "Alg_GaussianSmooth.h"
#include "phantom.h"

namespace {

// Times Gaussian smoothing of a float volume and of a vector field, Canny edge detection and the
// Forstner detector. The last two read one head phantom that Head() builds on first use, while the
// smoothing benchmarks fill their own input before the loop. The operator objects are constructed
// inside the loops, so their set-up is part of the measured time.
constexpr int kRows = 128, kColumns = 128, kPlanes = 62;

// The 128 x 128 x 62 head phantom as a family byte volume, made once.
unsigned char*** Head() {
  // const covers the pointer, not the voxels: callers get writable access to data that later
  // benchmarks read too, so they must not change it. The static keeps ownership until exit.
  static const std::unique_ptr<mvcd::Volume<unsigned char>> head = [] {
    const phantom::Grid grid(kRows, kColumns, kPlanes);
    const std::vector<unsigned char> bytes = phantom::to_bytes(phantom::head(grid, {}));
    auto v = std::make_unique<mvcd::Volume<unsigned char>>(kRows, kColumns, kPlanes);
    for (int p = 0; p < kPlanes; ++p)
      for (int r = 0; r < kRows; ++r)
        std::memcpy(v->v[p][r], &bytes[grid.index(p, r, 0)], static_cast<std::size_t>(kColumns));
    return v;
  }();
  return head->v;
}

void GaussianFloat(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  // Twice the shared grid in each direction, so eight times its voxels: 8,126,464 against
  // 1,015,808.
  const int X = 256, Y = 256, Z = 124;
  mvcd::Volume<float> in(X, Y, Z), out(X, Y, Z);
  // A repeating ramp from 0 to 254; plane 1, row 2, column 3 gives 7 + 6 + 3 = 16.
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) in.v[p][r][c] = static_cast<float>((p * 7 + r * 3 + c) % 255);
  for (auto _ : state) Alg_GaussianSmooth(1.5f, X, Y, Z).DoMethod(in.v, out.v);
}

void GaussianField(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const int X = kRows, Y = kColumns, Z = kPlanes;
  const phantom::Grid grid(X, Y, Z);
  const std::vector<Fvector3d> f = phantom::smooth_field(grid, 4.0f, 1);
  mvcd::Volume<Fvector3d> in(X, Y, Z), out(X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      std::memcpy(in.v[p][r], &f[grid.index(p, r, 0)], sizeof(Fvector3d) * Y);
  for (auto _ : state) Alg_GaussianSmooth().SmoothDeformationField(in.v, out.v, 2.0f, X, Y, Z);
}

void CannyMap(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  unsigned char*** head = Head();
  mvcd::Volume<unsigned char> out(kRows, kColumns, kPlanes);
  for (auto _ : state)
    Alg_CannyEdgeDetection().Cubic_edgeDetectionBythree2DcannyMethod(head, out.v, 1.5f, 250, kRows,
                                                                      kColumns, kPlanes);
}

void Forstner(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  unsigned char*** head = Head();
  for (auto _ : state) {
    Alg_ForstnerDetector d;
    // The detector is new in each iteration, so the flag has to be cleared again before every
    // DoMethod call.
    d.DumpInterestValues = false;
    benchmark::DoNotOptimize(d.DoMethod(head, {1, 1, 0}, kRows, kColumns, kPlanes));
  }
}

}  // namespace

// Real time is used because the calling thread's CPU time would miss the work done by other OpenMP
// threads.
BENCHMARK(GaussianFloat)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GaussianField)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CannyMap)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Forstner)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
