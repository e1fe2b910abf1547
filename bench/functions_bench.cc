// Resampling a 256 x 256 x 180 float volume: an affine transformation (a small
// rotation with a shift, trilinear) and the two ways of subsampling by two:
//   build/bin/functions_bench
#include <benchmark/benchmark.h>

#include <cmath>

#include "functions/affine.h"
#include "functions/resample.h"

namespace {

// Times an affine transformation and a subsampling by two on one synthetic volume, which Source()
// fills on first use and then shares read-only. The affine benchmark writes into a volume
// allocated before its loop, while the subsampling one receives a new volume in each iteration.
// Both report their throughput in output voxels.
constexpr int kX = 256, kY = 256, kZ = 180;

const VOLARIS::volume<float>& Source() {
  static const VOLARIS::volume<float> source = [] {
    VOLARIS::volume<float> v(kX, kY, kZ);
    float* p = v.nsfbegin();
    // The largest product, about 82.6 million, still fits an int.
    for (int i = 0; i < kX * kY * kZ; ++i) p[i] = static_cast<float>((i * 7) % 1009);
    v.setdims(1.0f, 1.0f, 1.2f);
    return v;
  }();
  return source;
}

void RawAffineTransform(benchmark::State& state) {
  const VOLARIS::volume<float>& in = Source();
  VOLARIS::volume<float> out(kX, kY, kZ);
  out.setdims(1.0f, 1.0f, 1.2f);
  NEWMAT::Matrix aff = NEWMAT::IdentityMatrix(4);
  // An angle in radians, about 5.7 degrees, turning x and y about the z axis. Matrix indices start
  // at 1, and column 4 holds the shift.
  const double a = 0.1;
  aff(1, 1) = std::cos(a);
  aff(1, 2) = -std::sin(a);
  aff(2, 1) = std::sin(a);
  aff(2, 2) = std::cos(a);
  aff(1, 4) = 3.5;
  aff(3, 4) = -2.25;
  for (auto _ : state) {
    VOLARIS::raw_affine_transform(in, out, aff);
    benchmark::DoNotOptimize(out.fbegin());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kX) * kY * kZ);
}
BENCHMARK(RawAffineTransform)->Unit(benchmark::kMillisecond);

void SubsampleBy2(benchmark::State& state) {
  const bool aligned = state.range(0) != 0;
  for (auto _ : state) {
    VOLARIS::volume<float> out = VOLARIS::subsample_by_2(Source(), aligned);
    benchmark::DoNotOptimize(out.fbegin());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kX / 2) * (kY / 2) * (kZ / 2));
}
BENCHMARK(SubsampleBy2)->Arg(1)->Arg(0)->ArgName("aligned")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
