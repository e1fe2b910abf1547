// One correspondence-detection call per direction (both directions at once,
// split as the level loop splits them) at the finest level of a
// 128 x 128 x 62 head phantom, at 1 and 16 threads:
//   build/bin/correspondence_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Image3D.h"
#include "QX_ALG_Registration.h"
#include "SectionThreads.h"
#include "phantom.h"

namespace {

// Times one pair of correspondence searches, template to subject and subject to template, run side
// by side through SectionThreads. Data() builds the two images once; BothDirections copies their
// parameters, fills in the engine's fields for level 2 by hand and then repeats the pair of calls.
// The four displacement volumes are allocated before the loop, and the loop does not reset them.
// Standard output points at /dev/null during the calls and must be restored before the benchmark
// library reports.
constexpr int X = 128, Y = 128, Z = 62;

// Template and subject (the template warped by a smooth field) with their
// attributes and driving voxels at the finest level, made once.
struct Pair {
  Definition_of_TARVEX parm;
  std::unique_ptr<Image3D> mdl, obj;
  Pair() {
    phantom::Grid grid;
    grid.rows = X;
    grid.columns = Y;
    grid.planes = Z;
    phantom::HeadOptions noisy;
    noisy.noise = phantom::Noise::gaussian;
    noisy.sigma = 4.0f;
    const std::vector<unsigned char> t = phantom::to_bytes(phantom::head(grid, noisy));
    const std::vector<unsigned char> s =
        phantom::warp(grid, t, phantom::smooth_field(grid, 3.0f, 11), false);
    mvcd::Volume<unsigned char> T(X, Y, Z), S(X, Y, Z);
    // The phantom is one flat array, while Volume is indexed by plane, row and column, so rows are
    // copied singly. Y alone is the byte count because a voxel is one byte.
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r) {
        std::memcpy(T.v[p][r], &t[grid.index(p, r, 0)], Y);
        std::memcpy(S.v[p][r], &s[grid.index(p, r, 0)], Y);
      }
    parm.Level = 2;
    mdl = std::make_unique<Image3D>(T.v, X, Y, Z, 1, 1, 1);
    obj = std::make_unique<Image3D>(S.v, X, Y, Z, 1, 1, 1);
    // The list holds borrowed pointers, since a unique_ptr cannot be copied out of an initializer
    // list.
    for (Image3D* image : {mdl.get(), obj.get()}) {
      image->ComputerFeature(parm.FeatureScale_S[2], parm.CannyGaussianSigma);
      image->ChangeKeyPoint(Ivector3d{1, 1, 0}, 0.0f, 1.0f);
    }
  }
};

const Pair& Data() {
  static const Pair pair;
  return pair;
}

void BothDirections(benchmark::State& state) {
  const Pair& d = Data();
  // The shared pair is const, so the calls get a pointer to this copy, and each run starts from
  // the same parameters.
  Definition_of_TARVEX parm = d.parm;
  omp_set_num_threads(static_cast<int>(state.range(0)));
  auto engine = std::make_unique<QX_ALG_Registration>(2);
  const float smr = parm.PointSimilarity_S[2];
  const int s = parm.FeatureScale_S[2];
  engine->CurrentLevel = 2;
  engine->SMR_THR = smr;
  // Turns a similarity between 0 and 1 into a difference on the byte scale: 0.8 would give 0.2 *
  // 255 = 51.
  engine->AttributeDiffThreshold = (1.0f - smr) * 255.0f;
  // The cube of side 2s + 1 without its centre: s = 1 gives 27 - 1 = 26 voxels, so 1/26. At s = 0
  // the divisor would be zero.
  engine->InvHoodSize = 1.0f / static_cast<float>((2 * s + 1) * (2 * s + 1) * (2 * s + 1) - 1);
  engine->KernelSigma[0] = parm.KernelWidth_S[0];
  engine->KernelSigma[1] = parm.KernelWidth_S[1];
  engine->KernelWeight[0] = engine->KernelWeight[1] = 0.5f;
  mvcd::Volume<Fvector3d> ts(X, Y, Z), st(X, Y, Z), tsInc(X, Y, Z), stInc(X, Y, Z);
  const int range = parm.search_resolution_S[2];
  // The calls' console lines are dropped while they run; the report follows.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  const SectionThreads split;
  for (auto _ : state) {
    split.BothSides(
        [&] {
          engine->HierarchicalDeform3D(d.mdl->DrivingVoxels, d.mdl->DrivingVoxelNum,
                                       d.mdl->Attributes, ts.v, st.v, tsInc.v,
                                       d.obj->DrivingVoxels, d.obj->DrivingVoxelNum,
                                       d.obj->Attributes, X, Y, Z, range, &parm, 1, 1.0f, 0);
        },
        [&] {
          engine->HierarchicalDeform3D(d.obj->DrivingVoxels, d.obj->DrivingVoxelNum,
                                       d.obj->Attributes, st.v, ts.v, stInc.v,
                                       d.mdl->DrivingVoxels, d.mdl->DrivingVoxelNum,
                                       d.mdl->Attributes, X, Y, Z, range, &parm, 1, 1.0f, 1);
        });
  }
  // Buffered text goes wherever descriptor 1 points when it is flushed, so this must come before
  // the dup2 that restores the output.
  std::fflush(stdout);
  if (saved >= 0) dup2(saved, STDOUT_FILENO);
  if (null >= 0) close(null);
  if (saved >= 0) close(saved);
  state.counters["driving_voxels"] = d.mdl->DrivingVoxelNum + d.obj->DrivingVoxelNum;
}

}  // namespace

// Wall-clock time is measured because the main thread's CPU time leaves out the work of the other
// OpenMP threads.
BENCHMARK(BothDirections)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
