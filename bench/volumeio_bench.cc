// Reading and saving a 256 x 256 x 180 float head phantom and a 64 x 64 x 30 x 200
// float series through the volume readers and savers, as .nii.gz and as an
// Analyze pair:
//   build/bin/volumeio_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io/generalio.h"
#include "phantom.h"
#include "series/volaris4D.h"

namespace {

// Times saving and reading a single volume and a series in two file formats. Head() and Series()
// build their data once, and each benchmark names its file in the Scratch() directory by its own
// prefix and the numeric type code. The read benchmarks save their file before the loop, so they
// work even when a filter leaves out the save benchmarks. main deletes the files and the directory
// after the last run, which is why it stands in place of BENCHMARK_MAIN.
constexpr int kX = 256, kY = 256, kZ = 180;
constexpr int kSX = 64, kSY = 64, kSZ = 30, kST = 200;

const VOLARIS::volume<float>& Head() {
  static const VOLARIS::volume<float> head = [] {
    // The phantom grid takes rows before columns, hence kY before kX.
    const phantom::Grid grid(kY, kX, kZ);
    const std::vector<float> v = phantom::head(grid, {phantom::Noise::gaussian, 4, 1});
    VOLARIS::volume<float> vol(kX, kY, kZ);
    // std::copy does no bounds check on its target, so the grid and the volume must have the same
    // number of voxels.
    std::copy(v.begin(), v.end(), vol.nsfbegin());
    return vol;
  }();
  return head;
}

// A series whose volumes are the head phantom's noise at this grid, one per time
// point with its own noise.
const VOLARIS::volume4D<float>& Series() {
  static const VOLARIS::volume4D<float> series = [] {
    const phantom::Grid grid(kSY, kSX, kSZ);
    VOLARIS::volume4D<float> s;
    VOLARIS::volume<float> vol(kSX, kSY, kSZ);
    for (int t = 0; t < kST; ++t) {
      const std::vector<float> v = phantom::head(grid, {phantom::Noise::gaussian, 4, static_cast<uint32_t>(t + 1)});
      std::copy(v.begin(), v.end(), vol.nsfbegin());
      s.addvolume(vol);
    }
    s.setTR(2.0f);
    return s;
  }();
  return series;
}

// Size of the voxels in memory at 4 bytes per float, 98,304,000 in all, not the size of the file.
int64_t SeriesBytes() { return static_cast<int64_t>(kSX) * kSY * kSZ * kST * 4; }

// A scratch directory for the benchmark files, removed at exit.
const std::string& Scratch() {
  static const std::string dir = [] {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array. The
    // result is copied into a string before the array goes out of scope; on failure the files go
    // straight into /tmp.
    char pattern[] = "/tmp/volumeio_bench.XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

void Save(benchmark::State& state, int type) {
  const std::string name = Scratch() + "/save" + std::to_string(type);
  for (auto _ : state) VOLARIS::save_basic_volume(Head(), name, type, false);
  // The rate counts uncompressed floats for both formats, so the compressed and the plain one can
  // be compared.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Head().nvoxels()) * 4);
}

void Read(benchmark::State& state, int type) {
  const std::string name = Scratch() + "/read" + std::to_string(type);
  VOLARIS::save_basic_volume(Head(), name, type, false);
  VOLARIS::volume<float> vol;
  short stored = 0;
  for (auto _ : state) VOLARIS::read_volumeROI(vol, name, stored, true, 0, 0, 0, -1, -1, -1, true);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Head().nvoxels()) * 4);
}

void SaveSeries(benchmark::State& state, int type) {
  const std::string name = Scratch() + "/save4d" + std::to_string(type);
  for (auto _ : state) VOLARIS::save_basic_volume4D(Series(), name, type, false);
  state.SetBytesProcessed(state.iterations() * SeriesBytes());
}

void ReadSeries(benchmark::State& state, int type) {
  const std::string name = Scratch() + "/read4d" + std::to_string(type);
  VOLARIS::save_basic_volume4D(Series(), name, type, false);
  VOLARIS::volume4D<float> series;
  short stored = 0;
  for (auto _ : state)
    VOLARIS::read_volume4DROI(series, name, stored, true, 0, 0, 0, 0, -1, -1, -1, -1, true);
  state.SetBytesProcessed(state.iterations() * SeriesBytes());
}

// The captured constant is passed on as the type argument, and the label becomes part of the
// benchmark's name.
BENCHMARK_CAPTURE(Save, nifti_gz, VQX_TYPE_NIFTI_GZ)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Save, analyze, VQX_TYPE_ANALYZE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Read, nifti_gz, VQX_TYPE_NIFTI_GZ)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Read, analyze, VQX_TYPE_ANALYZE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SaveSeries, nifti_gz, VQX_TYPE_NIFTI_GZ)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SaveSeries, analyze, VQX_TYPE_ANALYZE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadSeries, nifti_gz, VQX_TYPE_NIFTI_GZ)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadSeries, analyze, VQX_TYPE_ANALYZE)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // These names repeat the prefixes and type codes used above, 101 for the single compressed file
  // and 0 for the Analyze pair, so a new prefix or type needs an entry here. Names that a filtered
  // run never created just make unlink fail, which is ignored.
  for (const char* f : {"save101.nii.gz", "save0.hdr", "save0.img", "read101.nii.gz", "read0.hdr", "read0.img",
                        "save4d101.nii.gz", "save4d0.hdr", "save4d0.img", "read4d101.nii.gz", "read4d0.hdr",
                        "read4d0.img"})
    unlink((Scratch() + "/" + f).c_str());
  // rmdir removes only an empty directory, so the files have to go first.
  rmdir(Scratch().c_str());
  return 0;
}
