// Cost per sample of reading a 256 x 256 x 180 float volume at real-valued
// positions, trilinearly and through the default windowed-sinc kernel:
//   build/bin/interpolation_bench
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "core/volaris.h"

namespace {

constexpr int kX = 256, kY = 256, kZ = 180;
constexpr int kSamples = 4096;

const VOLARIS::volume<float>& Volume() {
  static const VOLARIS::volume<float> vol = [] {
    VOLARIS::volume<float> v(kX, kY, kZ);
    float* p = v.nsfbegin();
    for (std::size_t i = 0; i < static_cast<std::size_t>(kX) * kY * kZ; ++i)
      p[i] = static_cast<float>((i * 2654435761u) % 1000);
    return v;
  }();
  return vol;
}

// Positions spread over the whole volume, edges included, by a fixed sequence.
std::vector<float> Positions() {
  std::vector<float> pos(3 * kSamples);
  unsigned int state = 12345;
  const int sizes[3] = {kX, kY, kZ};
  for (int i = 0; i < 3 * kSamples; ++i) {
    state = state * 1664525u + 1013904223u;
    pos[i] = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * (sizes[i % 3] - 1);
  }
  return pos;
}

void Interpolate(benchmark::State& state, VOLARIS::interpolation mode) {
  const VOLARIS::volume<float>& v = Volume();
  v.setinterpolationmethod(mode);
  const std::vector<float> pos = Positions();
  for (auto _ : state) {
    float sum = 0.0f;
    for (int i = 0; i < kSamples; ++i) sum += v.interpolate(pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}

void Trilinear(benchmark::State& state) { Interpolate(state, VOLARIS::trilinearinterp); }
void DefaultSinc(benchmark::State& state) { Interpolate(state, VOLARIS::sincinterp); }

}  // namespace

BENCHMARK(Trilinear);
BENCHMARK(DefaultSinc);
BENCHMARK_MAIN();
