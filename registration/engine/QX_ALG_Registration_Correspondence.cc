// Correspondence detection of the engine: the driver of one iteration in one
// direction, the hard and soft searches, the sub-volume score, the forces
// found from the object side, and the family's members no program calls.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "EngineTrace.h"
#include "GlobalAffine.h"
#include "NeighbourhoodOffsets.h"
#include "PatchCorrelation.h"
#include "QX_ALG_Registration.h"
#include "SubVolumeWarp.h"
#include "VisitSchedule.h"

namespace {

struct Sizes {
  int X, Y, Z;
  bool Inside(int x, int y, int z) const {
    return x >= 0 && x < X && y >= 0 && y < Y && z >= 0 && z < Z;
  }
};

int Clamp(int v, int size) { return v < 0 ? 0 : (v >= size ? size - 1 : v); }

float ClampF(float v, int size) {
  const float top = static_cast<float>(size - 1);
  return v < 0.0f ? 0.0f : (v > top ? top : v);
}

// Rounds a position to a voxel index: one half added in double, truncated.
int RoundD(float v) {
  const double r = static_cast<double>(v) + 0.5;
  // Keeps wild values (NaN, huge) out of the int conversion; they land far
  // outside every volume and are skipped there.
  if (!(r > -1e9 && r < 1e9)) return std::numeric_limits<int>::min();
  return static_cast<int>(r);
}

// Truncation toward zero of a float that may lie beyond the int range.
int TruncateToInt(float v) {
  if (!(v > -1e9f && v < 1e9f)) return v > 0 ? 1000000000 : (v < 0 ? -1000000000 : 0);
  return static_cast<int>(v);
}

float PatchCorrelation(ImgAttribute*** mdl, Ivector3d m, ImgAttribute*** obj, Ivector3d o, int h,
                       float factor, const Sizes& s) {
  return ::PatchCorrelation(mdl, m, obj, o, h, factor, s.X, s.Y, s.Z);
}

// The hard search compares 5 x 5 x 5 patches at every level, so its
// correlation (HardPatchCorrelation) is scaled by that cube and taken about
// each patch's own mean and deviation, not those of the level's feature-scale
// cube (`InvHoodSize`, attributes 0 and 2): with the latter, scales 3 and 5
// would cap the scores near 0.36 and 0.09, below any similarity threshold,
// and favour patches that stand out from their surroundings over matching
// ones.

// Field loops over fewer voxels run on the calling thread.
constexpr long long kParallelVoxels = 4096;

// Hard searches over dense grids of at most this many positions per side
// score their candidates as one box of rows.
constexpr int kLargestScoreBoxSide = 17;

// Consistency of the local means (element 2) and spreads (element 0) of two
// attribute vectors: 1 when equal, smaller the more they differ.
float Consistency(const ImgAttribute& a, const ImgAttribute& b) {
  const float L = a.Element[2], N = b.Element[2], K = a.Element[0], M = b.Element[0];
  const float numerator = L * N * K * M;
  const float denominator = (L * L + N * N) * (K * K + M * M);
  return static_cast<float>(4.0 * numerator / denominator);
}

// The edge-strength gate: |(int)(a4 - b4)| within the allowed difference.
bool EdgeStrengthClose(const ImgAttribute& a, const ImgAttribute& b, float threshold) {
  const int difference = TruncateToInt(a.Element[4] - b.Element[4]);
  return static_cast<float>(std::abs(difference)) <= threshold;
}

// The displacement that takes the displaced position p + u of a driving
// voxel to the object voxel o a candidate was scored at. Candidates lie at
// whole offsets from p + u, rounded to voxels, so the offset alone leaves out
// the rounding (up to half a voxel per axis, and the same for every candidate
// of the voxel): a position that rounds to its match would then never move
// onto it, and small errors would never be corrected.
Fvector3d Designated(Ivector3d p, Fvector3d u, Ivector3d o) {
  return Fvector3d{static_cast<float>(o.x - p.x) - u.x, static_cast<float>(o.y - p.y) - u.y,
                   static_cast<float>(o.z - p.z) - u.z};
}

// Candidate offsets along one axis of the search grid: -R + j c for
// j = 0 .. (2R + c) / c - 1; none when R < 0.
std::vector<int> GridOffsets(int R, int c) {
  std::vector<int> offsets;
  if (R < 0) return offsets;
  c = std::max(1, c);
  const int K = (2 * R + c) / c;
  offsets.reserve(static_cast<std::size_t>(K));
  for (int j = 0; j < K; ++j) offsets.push_back(-R + j * c);
  return offsets;
}

// Calls visit(a, b, c, o) for every grid offset (a, b, c) whose target o,
// the point p moved by the offset and by the model field u and rounded, lies
// inside the volume; targets outside are skipped axis by axis.
template <typename Visit>
void ForEachSearchTarget(const std::vector<int>& grid, Ivector3d p, Fvector3d u, const Sizes& s,
                         Visit visit) {
  const std::size_t K = grid.size();
  // Each axis's coordinates depend on its own offset only: round them once.
  std::vector<int> targets(3 * K);
  int* const tx = targets.data();
  int* const ty = tx + K;
  int* const tz = ty + K;
  for (std::size_t j = 0; j < K; ++j) {
    tx[j] = RoundD(static_cast<float>(p.x + grid[j]) + u.x);
    ty[j] = RoundD(static_cast<float>(p.y + grid[j]) + u.y);
    tz[j] = RoundD(static_cast<float>(p.z + grid[j]) + u.z);
  }
  for (std::size_t ia = 0; ia < K; ++ia) {
    const int ox = tx[ia];
    if (ox < 0 || ox >= s.X) continue;
    for (std::size_t ib = 0; ib < K; ++ib) {
      const int oy = ty[ib];
      if (oy < 0 || oy >= s.Y) continue;
      for (std::size_t ic = 0; ic < K; ++ic) {
        const int oz = tz[ic];
        if (oz < 0 || oz >= s.Z) continue;
        visit(grid[ia], grid[ib], grid[ic], Ivector3d{ox, oy, oz});
      }
    }
  }
}

// The hard search for driving voxel p whose model field value is u: the
// best admissible candidate, scored by score(o). Returns the best score (0
// when none is admissible) and leaves in d the displacement to the voxel it
// was scored at.
//
// Of candidates with the same best score the one that moves p least wins,
// and of those the first in loop order. Equal scores are common where the
// object repeats along an axis (flat or straight structures, clamped
// borders); taking the first in loop order would move every such voxel
// towards the smallest x, then y, then z offset, a bias in one direction
// that each iteration adds again.
template <typename Score>
float HardSearch(const std::vector<int>& grid, Ivector3d p, Fvector3d u, const Sizes& s,
                 const ImgAttribute& model, ImgAttribute*** objAttributes,
                 const Structure_Definition_of_SubVolumnParm& record, Score score,
                 Fvector3d* d) {
  float best = 0.0f, bestMove = 0.0f;
  ForEachSearchTarget(grid, p, u, s, [&](int, int, int, Ivector3d o) {
    const float value = score(o);
    const bool admissible =
        value > record.PointSimilarityThreshold ||
        (record.BigVN && objAttributes[o.z][o.x][o.y].Element[3] > 0 && model.Element[3] > 0);
    if (!admissible || !(value >= best)) return;
    const Fvector3d to = Designated(p, u, o);
    const float move = to.x * to.x + to.y * to.y + to.z * to.z;
    if (value > best || (best > 0.0f && move < bestMove)) {
      best = value;
      bestMove = move;
      *d = to;
    }
  });
  return best;
}

// The hard-search scores of every object position in the bounding box of a
// driving voxel's candidates, scored row by row.
struct ScoreBox {
  Ivector3d lo{0, 0, 0}, hi{-1, -1, -1};
  std::vector<float> scores;

  // The box of the candidates of p placed with model field value u.
  void Fill(const PatchScorer& scorer, const std::vector<int>& grid, const Sizes& s, Ivector3d p,
            Fvector3d u) {
    int low[3], high[3];
    const int p3[3] = {p.x, p.y, p.z}, size[3] = {s.X, s.Y, s.Z};
    const float u3[3] = {u.x, u.y, u.z};
    for (int axis = 0; axis < 3; ++axis) {
      low[axis] = std::numeric_limits<int>::max();
      high[axis] = std::numeric_limits<int>::min();
      for (int a : grid) {
        const int o = RoundD(static_cast<float>(p3[axis] + a) + u3[axis]);
        if (o < 0 || o >= size[axis]) continue;
        low[axis] = std::min(low[axis], o);
        high[axis] = std::max(high[axis], o);
      }
      if (low[axis] > high[axis]) return;  // no candidate inside
    }
    lo = Ivector3d{low[0], low[1], low[2]};
    hi = Ivector3d{high[0], high[1], high[2]};
    scores.resize(static_cast<std::size_t>(hi.x - lo.x + 1) * (hi.y - lo.y + 1) *
                  (hi.z - lo.z + 1));
    scorer.ScoreBox(scorer.ModelAt(p), lo, hi, scores.data());
  }

  float At(Ivector3d o) const {
    const int columns = hi.y - lo.y + 1, rows = hi.x - lo.x + 1;
    return scores[(static_cast<std::size_t>(o.z - lo.z) * rows + (o.x - lo.x)) * columns +
                  (o.y - lo.y)];
  }
};

}  // namespace

QX_ALG_Registration::SearchExtent QX_ALG_Registration::SearchExtentOfRange(int range) {
  SearchExtent e;
  e.half = std::max(1, range / 2);
  e.nh = GaussianWeights::SpreadingSigma(range);
  e.N1 = e.nh * e.nh * e.nh;
  return e;
}

void QX_ALG_Registration::FillSubVolumnParm(int range, int X, int Y, int Z,
                                            const Definition_of_TARVEX* parm,
                                            Structure_Definition_of_SubVolumnParm* record) const {
  const SearchExtent e = SearchExtentOfRange(range);
  const int level = parm->Level;
  const float t = ratio_iteration;
  record->Search_Radius = TruncateToInt(static_cast<float>(e.half) / parm->voxel_size_S[0]);
  record->Search_Step = std::max(1, e.half / 3);
  record->PointSimilarityThreshold = SMR_THR;
  record->BigVN = parm->BigVN;
  record->Step_of_NBR = std::max(1, e.N1 / 20);
  record->Image_X_Size = X;
  record->Image_Y_Size = Y;
  record->Image_Z_Size = Z;
  record->Deformation_Diffusiong_Weight = static_cast<float>(e.nh);
  record->YoungBrain = parm->YoungBrain;
  record->SubvolumnSimilarity = 0.0f;
  record->MinDist = 0.0f;
  record->smooth_Factor = parm->smoothFactor;
  record->Deform_Rate = (1.0f + t) * parm->Deform_RATE_S[level];
  record->MatchingDegree = (1.0f - t) * parm->MatchingDegreeOfMdlOnImgEdge_S[level];
  record->FeatureScale = parm->FeatureScale_S[level];
}

void QX_ALG_Registration::HierarchicalDeform3D(
    Ivector3d* mdlDrivingVoxels, int mdlDrivingVoxelNum, ImgAttribute*** mdlAttributes,
    Fvector3d*** mdlField, Fvector3d*** /*otherField*/, Fvector3d*** increment,
    Ivector3d* objDrivingVoxels, int objDrivingVoxelNum, ImgAttribute*** objAttributes, int X,
    int Y, int Z, int range, Definition_of_TARVEX* parm, int /*innerLoopNum*/, float factor,
    int side) {
  const int n = std::max(0, mdlDrivingVoxelNum);
  const float t = ratio_iteration;
  Fvector3d*** u = mdlField;

  // 1-3: extent, offset lists (the spreading list covers the neighbourhood
  // cube whatever the range) and the settings of this call.
  const SearchExtent e = SearchExtentOfRange(range);
  const int half = e.half;
  std::vector<Ivector3d> searchList = ShellOrderedOffsets(e.nh);
  std::vector<Ivector3d> spreadList = ShellOrderedOffsets(std::max(41, e.nh));
  // The spreading's cube in an order that gives the same bits faster.
  std::vector<Ivector3d> spreadOrder = SpreadingOrder(spreadList.data(), e.N1);
  Structure_Definition_of_SubVolumnParm record;
  FillSubVolumnParm(range, X, Y, Z, parm, &record);
#pragma omp critical(vqx_engine_shared_fields)
  HoodStep = record.Step_of_NBR;

  // 4: forces from the object side.
  std::vector<Fvector3d> forces(static_cast<std::size_t>(n), Fvector3d{0.0f, 0.0f, 0.0f});
  if (parm->UsingForcesFromObject)
    FindForceFromObject(objDrivingVoxels, objDrivingVoxelNum, objAttributes, n, mdlDrivingVoxels,
                        mdlAttributes, u, forces.data(), half + 1, X, Y, Z, parm);

  // 5: zero increment, positions before, entry copy u0.
  mvcd::Volume<Fvector3d> entry(X, Y, Z);
  Fvector3d*** u0 = entry.v;
  const bool team = static_cast<long long>(X) * Y * Z >= kParallelVoxels;
#pragma omp parallel for schedule(static) if (team)
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        increment[z][x][y] = Fvector3d{0.0f, 0.0f, 0.0f};
        u0[z][x][y] = u[z][x][y];
      }
  std::unique_ptr<enginetrace::SideTrace> trace;
  if (enginetrace::On())
    trace = std::make_unique<enginetrace::SideTrace>(side, mdlDrivingVoxels, n, mdlAttributes, u0,
                                                     X, Y, Z);
  std::vector<Fvector3d> before(static_cast<std::size_t>(n)), after(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const Ivector3d p = mdlDrivingVoxels[k];
    const Fvector3d& v = u[p.z][p.x][p.y];
    before[k] = Fvector3d{p.x + v.x, p.y + v.y, p.z + v.z};
  }

  // 6: the driving loop, in place and in list order from this side's start.
  int& start = side == 1 ? SubjectDrivingVoxelStart : DrivingVoxelStart;
  const int stride = std::max(1, DrivingVoxelStride);
  const int first = start;
  std::vector<int> visits;
  int i = 0;
  for (; i < n; i += stride)
    visits.push_back(static_cast<int>((static_cast<long long>(i) + first) % n));
  std::atomic<int> warped{0};
  auto forced = [&](int k) { return Fvector3dmag(forces[k]) > 0 && t < 0.75f; };

  {
    // The scorer and the schedule go before the smoothing below needs its
    // copies of the field.
    const Sizes s{X, Y, Z};
    const std::vector<int> grid = GridOffsets(record.Search_Radius, record.Search_Step);
    // A hard search over a dense grid scores its candidates as one box of rows.
    const bool boxed = !parm->Soft_Correspondence && record.Search_Step <= 1 &&
                       static_cast<int>(grid.size()) <= kLargestScoreBoxSide;
    std::unique_ptr<PatchScorer> scorer;
    if (boxed)
      scorer = std::make_unique<PatchScorer>(mdlAttributes, objAttributes, X, Y, Z);

    // One step of the loop. It reads the field at most half + 2 voxels from
    // its driving voxel (the searches at the voxel and half + 1 around it, the
    // spreading's neighbour means) and writes it at most half + 1 away.
    auto visit = [&](int k) {
      const Ivector3d p = mdlDrivingVoxels[k];
      Fvector3d d{0.0f, 0.0f, 0.0f};
      float similarity;
      if (forced(k)) {
        const Fvector3d force = forces[k];
        similarity = static_cast<float>(record.PointSimilarityThreshold + 0.1);
        const Fvector3d& now = u[p.z][p.x][p.y];
        const Fvector3d& was = u0[p.z][p.x][p.y];
        d = Fvector3d{force.x + was.x - now.x, force.y + was.y - now.y, force.z + was.z - now.z};
        if (!parm->Soft_Correspondence) {
          const double scale = 0.5 * (static_cast<double>(t + 1.0f) + 1.0);
          d = Fvector3d{static_cast<float>(d.x * scale), static_cast<float>(d.y * scale),
                        static_cast<float>(d.z * scale)};
          const float length = static_cast<float>(Fvector3dmag(d));
          const float cap = static_cast<float>(half + 1);
          if (length > cap) d = Fvector3d{d.x / length * cap, d.y / length * cap, d.z / length * cap};
        }
      } else if (boxed) {
        ScoreBox box;
        box.Fill(*scorer, grid, s, p, u[p.z][p.x][p.y]);
        const float best = HardSearch(grid, p, u[p.z][p.x][p.y], s, mdlAttributes[p.z][p.x][p.y],
                                      objAttributes, record,
                                      [&](Ivector3d o) { return box.At(o); }, &d);
        similarity = static_cast<float>(std::min(0.99, static_cast<double>(best)));
      } else {
        // The searches leave their outcome in the record: each visit has its own.
        Structure_Definition_of_SubVolumnParm own = record;
        if (parm->Soft_Correspondence)
          CorrespondenceDetection_Groupwise_Soft(mdlAttributes, u, objAttributes, nullptr, p, &d,
                                                 searchList.data(), e.N1, &own);
        else
          CorrespondenceDetection_Groupwise(mdlAttributes, u, objAttributes, nullptr, p, &d,
                                            searchList.data(), e.N1, &own);
        similarity = own.SubvolumnSimilarity;
      }
      const bool spread = similarity > record.MatchingDegree;
      if (trace)
        trace->Searched(p, u[p.z][p.x][p.y], d, similarity > record.PointSimilarityThreshold,
                        spread);
      if (spread) {
        WarpSubVolume(mdlDrivingVoxels, u, d, k, spreadOrder.data(), e.N1, e.nh, &record);
        ++warped;
      }
    };

    // Visits farther apart than their reach touch disjoint parts of the field
    // and may run at once; the rest keep their list order.
    std::vector<Ivector3d> points(visits.size());
    for (std::size_t v = 0; v < visits.size(); ++v) points[v] = mdlDrivingVoxels[visits[v]];
    const int reach = (half + 2) + (half + 1);
    const VisitSchedule schedule(points, reach);
    // The trace records the searches in list order, so a traced run visits one at a time.
    const int threads = trace ? 1 : std::max(1, omp_get_max_threads());
    schedule.Run(threads, [&](int v) { visit(visits[v]); });
  }

  // 7: report and rotate this side's start.
  std::printf("Totally %d point warped. \n", warped.load());
  start = n > 0 ? i : 0;
  if (trace) {
    trace->PrintSearches();
    trace->Step("spread", u);
  }

  // 8: outliers.
  DetectandSmoothExtraneousValueinDeformFld(u, 30.0f / parm->ResolutionFactor, X, Y, Z);
  if (trace) trace->Step("outliers", u);

  // 9: global affine blend, clamp, multi-kernel smoothing.
  if (t < 1.0f) {
    for (int k = 0; k < n; ++k) {
      const Ivector3d p = mdlDrivingVoxels[k];
      const Fvector3d& v = u[p.z][p.x][p.y];
      after[k] = Fvector3d{p.x + v.x, p.y + v.y, p.z + v.z};
    }
    const float w = AffineBlendWeight(t);
    MatrixStruct* fitted = nullptr;
    CreateMatrix(&fitted, 4, 4);
    const bool usable = GlobalAffineUpdatePlusLocalDeformation(after.data(), before.data(), n, fitted);
    Mat_Print(fitted);
    BlendAffineAndClamp(u, u0, usable ? fitted : nullptr, w, X, Y, Z);
    FreeMatrix(fitted);
    if (trace) trace->Step("affine", u);
    MultipleKernelSmoothing(u, u, KernelSigma, KernelWeight, nKernels, X, Y, Z);
    if (trace) trace->Step("smooth", u);
  }

  // 10: the scaled change of the field.
#pragma omp parallel for schedule(static) if (team)
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        const Fvector3d& a = u[z][x][y];
        const Fvector3d& b = u0[z][x][y];
        increment[z][x][y] =
            Fvector3d{(a.x - b.x) * factor, (a.y - b.y) * factor, (a.z - b.z) * factor};
      }
  if (trace) trace->Update(increment);
}

void QX_ALG_Registration::CorrespondenceDetection_Groupwise(
    ImgAttribute*** mdlAttributes, Fvector3d*** mdlField, ImgAttribute*** objAttributes,
    Fvector3d*** /*objField*/, Ivector3d p, Fvector3d* displacement, Ivector3d* /*list*/,
    int /*listLength*/, Structure_Definition_of_SubVolumnParm* record) const {
  *displacement = Fvector3d{0.0f, 0.0f, 0.0f};
  record->SubvolumnSimilarity = 0.0f;
  record->MinDist = 1e9f;
  const Sizes s{record->Image_X_Size, record->Image_Y_Size, record->Image_Z_Size};
  const std::vector<int> grid = GridOffsets(record->Search_Radius, record->Search_Step);
  const float best = HardSearch(
      grid, p, mdlField[p.z][p.x][p.y], s, mdlAttributes[p.z][p.x][p.y], objAttributes, *record,
      [&](Ivector3d o) {
        return HardPatchCorrelation(mdlAttributes, p, objAttributes, o, s.X, s.Y, s.Z);
      },
      displacement);
  record->SubvolumnSimilarity = static_cast<float>(std::min(0.99, static_cast<double>(best)));
}

void QX_ALG_Registration::CorrespondenceDetection_Groupwise_Soft(
    ImgAttribute*** mdlAttributes, Fvector3d*** mdlField, ImgAttribute*** objAttributes,
    Fvector3d*** /*objField*/, Ivector3d p, Fvector3d* displacement, Ivector3d* list,
    int listLength, Structure_Definition_of_SubVolumnParm* record) const {
  *displacement = Fvector3d{0.0f, 0.0f, 0.0f};
  record->SubvolumnSimilarity = 0.0f;
  record->MinDist = 1e9f;
  const Sizes s{record->Image_X_Size, record->Image_Y_Size, record->Image_Z_Size};
  const int R = record->Search_Radius;
  const std::vector<int> grid = GridOffsets(R, record->Search_Step);
  const Fvector3d u = mdlField[p.z][p.x][p.y];
  const ImgAttribute& model = mdlAttributes[p.z][p.x][p.y];
  float best = 0.0f;
  Fvector3d bestOffset{0.0f, 0.0f, 0.0f};
  float weightSum = 0.0f;
  Fvector3d weighted{0.0f, 0.0f, 0.0f};
  int counted = 0;
  ForEachSearchTarget(grid, p, u, s, [&](int a, int b, int c, Ivector3d o) {
    const ImgAttribute& object = objAttributes[o.z][o.x][o.y];
    if (!EdgeStrengthClose(model, object, AttributeDiffThreshold)) return;
    const float score = PatchCorrelation(mdlAttributes, p, objAttributes, o,
                                         record->FeatureScale, InvHoodSize, s);
    if (!(score > record->PointSimilarityThreshold && Consistency(model, object) > 0.8f)) return;
    const Fvector3d offset{static_cast<float>(a), static_cast<float>(b), static_cast<float>(c)};
    const float U = SubVolumnMatching(mdlAttributes, objAttributes, p, offset, list, listLength,
                                      mdlField, record);
    const Fvector3d designated = Designated(p, u, o);
    if (U > best) {
      best = U;
      bestOffset = designated;
    }
    if (U > record->MatchingDegree) {
      // Without a search radius only the zero offset exists; it weighs 1.
      float g = 1.0f;
      if (R != 0) {
        const float third = static_cast<float>(std::abs(a) + std::abs(b) + std::abs(c)) / 3.0f;
        const float square = third * third;
        g = static_cast<float>(std::exp(-square / (2.0 * R * R)));
      }
      const float weight = U * g;
      weightSum += weight;
      weighted.x += designated.x * weight;
      weighted.y += designated.y * weight;
      weighted.z += designated.z * weight;
      ++counted;
    }
  });
  if (counted > 0)
    *displacement =
        Fvector3d{weighted.x / weightSum, weighted.y / weightSum, weighted.z / weightSum};
  if ((ratio_iteration > 0.75f || CurrentLevel == 2) && best > record->PointSimilarityThreshold)
    *displacement = bestOffset;
  record->SubvolumnSimilarity = static_cast<float>(std::min(0.99, static_cast<double>(best)));
}

float QX_ALG_Registration::SubVolumnMatching(ImgAttribute*** mdlAttributes,
                                             ImgAttribute*** objAttributes, Ivector3d p,
                                             Fvector3d d, Ivector3d* list, int listLength,
                                             Fvector3d*** mdlField,
                                             Structure_Definition_of_SubVolumnParm* record) const {
  const Sizes s{record->Image_X_Size, record->Image_Y_Size, record->Image_Z_Size};
  const int step = std::max(1, record->Step_of_NBR);
  float total = 0.0f, weight = 0.0f;
  for (int index = 0; index < listLength; index += step) {
    const Ivector3d e = list[index];
    const Ivector3d n{p.x + e.x, p.y + e.y, p.z + e.z};
    if (!s.Inside(n.x, n.y, n.z)) continue;
    const float g = SpreadingWeight(GaussianWeightTable, e, record->Deformation_Diffusiong_Weight);
    const Fvector3d& v = mdlField[n.z][n.x][n.y];
    const float qx = static_cast<float>(n.x) + v.x + d.x * g;
    const float qy = static_cast<float>(n.y) + v.y + d.y * g;
    const float qz = static_cast<float>(n.z) + v.z + d.z * g;
    if (!(qx >= -0.5f && qy >= -0.5f && qz >= -0.5f)) continue;
    const Ivector3d o{TruncateToInt(qx + 0.5f), TruncateToInt(qy + 0.5f),
                      TruncateToInt(qz + 0.5f)};
    if (!s.Inside(o.x, o.y, o.z)) continue;
    float score = PatchCorrelation(mdlAttributes, n, objAttributes, o, record->FeatureScale,
                                   InvHoodSize, s);
    const float edge = mdlAttributes[n.z][n.x][n.y].Element[4];
    if (record->YoungBrain && edge == 0.0f && score < 0.6f) score = 0.0f;
    weight += 1.0f;
    if (edge > 0.0f) {
      score = static_cast<float>(score * 1.2);
      weight = static_cast<float>(weight + 0.2);
    }
    total += score;
  }
  return weight > 0.0f ? total / weight : 0.0f;
}

void QX_ALG_Registration::WarpSubVolume(Ivector3d* points, Fvector3d*** field, Fvector3d d,
                                        int index, Ivector3d* list, int count, int sigma,
                                        Structure_Definition_of_SubVolumnParm* record) const {
  ::WarpSubVolume(GaussianWeightTable, ratio_iteration, points, field, d, index, list, count,
                  sigma, record->Image_X_Size, record->Image_Y_Size, record->Image_Z_Size,
                  record->Deform_Rate, record->smooth_Factor);
}

void QX_ALG_Registration::FindForceFromObject(Ivector3d* objDrivingVoxels, int objDrivingVoxelNum,
                                              ImgAttribute*** objAttributes,
                                              int mdlDrivingVoxelNum, Ivector3d* mdlDrivingVoxels,
                                              ImgAttribute*** mdlAttributes, Fvector3d*** mdlField,
                                              Fvector3d* forces, int halfWidth, int X, int Y,
                                              int Z, Definition_of_TARVEX* parm) const {
  const Sizes s{X, Y, Z};
  const int nm = std::max(0, mdlDrivingVoxelNum);
  const int no = std::max(0, objDrivingVoxelNum);
  const int b = halfWidth;

  // 1: which model driving voxel sits at each displaced position.
  std::vector<int> map;
  try {
    map.assign(static_cast<std::size_t>(X) * Y * Z, -1);
  } catch (const std::bad_alloc&) {
    std::printf("   memeoy application in VerticesImg\n");
    std::exit(1);
  }
  auto at = [&](int x, int y, int z) -> int& {
    return map[(static_cast<std::size_t>(z) * X + x) * Y + y];
  };
  for (int i = 0; i < nm; ++i) {
    const Ivector3d p = mdlDrivingVoxels[i];
    const Fvector3d& v = mdlField[p.z][p.x][p.y];
    const int x = RoundD(p.x + v.x), y = RoundD(p.y + v.y), z = RoundD(p.z + v.z);
    if (s.Inside(x, y, z)) at(x, y, z) = i;
  }

  // 2: zero forces, own list and record.
  std::vector<float> counters(static_cast<std::size_t>(nm), 0.0f);
  for (int i = 0; i < nm; ++i) forces[i] = Fvector3d{0.0f, 0.0f, 0.0f};
  std::vector<Ivector3d> list = ShellOrderedOffsets(2 * b + 1);
  const int Nf = static_cast<int>(list.size());
  Structure_Definition_of_SubVolumnParm record;
  record.Step_of_NBR = std::max(1, Nf / 20);
  record.Deformation_Diffusiong_Weight = static_cast<float>(2 * b + 1);
  record.Image_X_Size = X;
  record.Image_Y_Size = Y;
  record.Image_Z_Size = Z;
  record.YoungBrain = parm->YoungBrain;
  record.FeatureScale = parm->FeatureScale_S[parm->Level];
  record.PointSimilarityThreshold = SMR_THR;
  record.MinDist = 100000.0f;
  const float accept = parm->MatchingDegreeOfMdlOnImgEdge_S[parm->Level];

  // 3-4: a sample of the object's driving voxels searches the model side.
  const int samples = std::min(std::min(20000, nm / 2), no);
  int matched = 0;
  if (samples > 0) {
    const float interval = static_cast<float>(no) / static_cast<float>(samples);
    const float gridStep = static_cast<float>(std::max(1, b / 3));
    for (float c = 0.0f; static_cast<int>(c) < no; c += interval) {
      const Ivector3d o = objDrivingVoxels[static_cast<int>(c)];
      const ImgAttribute& object = objAttributes[o.z][o.x][o.y];
      float best = -1.0f;
      Fvector3d bestOffset{0.0f, 0.0f, 0.0f};
      int bestVoxel = -1;
      for (float a = static_cast<float>(-b); a <= b; a += gridStep)
        for (float bb = static_cast<float>(-b); bb <= b; bb += gridStep)
          for (float e = static_cast<float>(-b); e <= b; e += gridStep) {
            const int cx = o.x + static_cast<int>(a), cy = o.y + static_cast<int>(bb),
                      cz = o.z + static_cast<int>(e);
            if (!s.Inside(cx, cy, cz)) continue;
            const int m = at(cx, cy, cz);
            if (m < 0) continue;
            const ImgAttribute& model = mdlAttributes[cz][cx][cy];
            if (!EdgeStrengthClose(model, object, AttributeDiffThreshold)) continue;
            const float score = PatchCorrelation(mdlAttributes, Ivector3d{cx, cy, cz},
                                                 objAttributes, o, record.FeatureScale,
                                                 InvHoodSize, s);
            if (!(score > record.PointSimilarityThreshold && Consistency(model, object) > 0.8f))
              continue;
            const Fvector3d offset{-a, -bb, -e};
            const float U = SubVolumnMatching(mdlAttributes, objAttributes, mdlDrivingVoxels[m],
                                              offset, list.data(), Nf,
                                              mdlField, &record);
            if (U > best) {
              best = U;
              bestOffset = offset;
              bestVoxel = m;
            }
          }
      if (best > accept && bestVoxel >= 0) {
        Fvector3d& f = forces[bestVoxel];
        f.x += bestOffset.x;
        f.y += bestOffset.y;
        f.z += bestOffset.z;
        counters[bestVoxel] += 1.0f;
        ++matched;
      }
    }
  }

  // 5-6: report and average.
  const float percent =
      no > 0 ? static_cast<float>(matched) / static_cast<float>(no) * 100.0f : 0.0f;
  std::printf("   TotalMatchingPoints=%d (%f)\n", matched, percent);
  for (int i = 0; i < nm; ++i)
    if (counters[i] > 0.0f) {
      forces[i].x /= counters[i];
      forces[i].y /= counters[i];
      forces[i].z /= counters[i];
    }
}

bool QX_ALG_Registration::GlobalAffineUpdatePlusLocalDeformation(Fvector3d* after,
                                                                 Fvector3d* before, int n,
                                                                 MatrixStruct* fitted) {
  MatrixStruct* own = nullptr;
  if (fitted == nullptr) {
    CreateMatrix(&own, 4, 4);
    fitted = own;
  }
  const bool usable = FitGlobalAffine(after, before, n, fitted);
  // Both directions finish their fits at about the same time; each blends
  // with its own fit, and the engine keeps one copy for later readers.
#pragma omp critical(vqx_engine_shared_fields)
  {
    if (AffineMatrix == nullptr) CreateMatrix(&AffineMatrix, 4, 4);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) AffineMatrix->mat[r][c] = fitted->mat[r][c];
  }
  if (own != nullptr) FreeMatrix(own);
  return usable;
}

int QX_ALG_Registration::calculate_hood_byIncreasingRadius(Ivector3d* list, int size, int* count,
                                                           float sx, float sy, float sz) const {
  return ::calculate_hood_byIncreasingRadius(list, size, count, sx, sy, sz);
}

void QX_ALG_Registration::calculate_hood(std::vector<Fvector3d> (&lists)[10], int (&counts)[10],
                                         float sx, float sy, float sz) const {
  for (int r = 1; r <= 10; ++r) {
    std::vector<Fvector3d>& list = lists[r - 1];
    list.clear();
    for (int i = -r; i <= r; ++i)
      for (int j = -r; j <= r; ++j)
        for (int k = -r; k <= r; ++k)
          if (i * i + j * j + k * k <= r * r)
            list.push_back(Fvector3d{static_cast<float>(i) / sx, static_cast<float>(j) / sy,
                                     static_cast<float>(k) / sz});
    counts[r - 1] = static_cast<int>(list.size());
  }
}

float QX_ALG_Registration::SimilarityBetweenTwoGMIs(ImgAttribute A, ImgAttribute B) const {
  auto delta = [&](int k) { return std::abs(TruncateToInt(B.Element[k] - A.Element[k])); };
  if (static_cast<float>(delta(4)) >= AttributeDiffThreshold) return 0.0f;
  float product = 1.0f;
  for (int k : {4, 2, 3, 0, 1})
    product = static_cast<float>(product * ((255.0 - delta(k)) / 255.0));
  return product;
}

float QX_ALG_Registration::PreSelection(ImgAttribute A, ImgAttribute B) const {
  return Consistency(A, B);
}

float QX_ALG_Registration::SubVolumnMatching_Groupwise(
    ImgAttribute*** mdlAttributes, Fvector3d*** mdlField, ImgAttribute*** objAttributes,
    Fvector3d*** /*objField*/, Ivector3d p, Fvector3d d, Ivector3d* list, int listLength,
    Structure_Definition_of_SubVolumnParm* record) const {
  const Sizes s{record->Image_X_Size, record->Image_Y_Size, record->Image_Z_Size};
  const int step = std::max(1, record->Step_of_NBR);
  float total = 0.0f, weight = 0.0f;
  for (int index = 0; index < listLength; index += step) {
    const Ivector3d e = list[index];
    const Ivector3d n{p.x + e.x, p.y + e.y, p.z + e.z};
    if (!s.Inside(n.x, n.y, n.z)) continue;
    const float g = SpreadingWeight(GaussianWeightTable, e, record->Deformation_Diffusiong_Weight);
    const Fvector3d& v = mdlField[n.z][n.x][n.y];
    const int ox = RoundD(static_cast<float>(n.x) + v.x + d.x * g);
    const int oy = RoundD(static_cast<float>(n.y) + v.y + d.y * g);
    const int oz = RoundD(static_cast<float>(n.z) + v.z + d.z * g);
    if (!s.Inside(ox, oy, oz)) continue;
    const ImgAttribute& model = mdlAttributes[n.z][n.x][n.y];
    float score = SimilarityBetweenTwoGMIs(model, objAttributes[oz][ox][oy]);
    if (record->YoungBrain && model.Element[0] == 0.0f && score < 0.6f) score = 0.0f;
    weight += 1.0f;
    if (model.Element[0] > 0.0f) {
      score = static_cast<float>(std::min(0.99, score * 1.2));
      weight = static_cast<float>(weight + 0.2);
    }
    total += score;
  }
  return weight > 0.0f ? total / weight : 0.0f;
}

float QX_ALG_Registration::SubVolumnMatching_Groupwise_NCC(
    ImgAttribute*** mdlAttributes, Fvector3d*** mdlField, ImgAttribute*** objAttributes,
    Fvector3d*** objField, Ivector3d p, Fvector3d d, int r,
    Structure_Definition_of_SubVolumnParm* record) const {
  if (r < 0) return 0.0f;
  const Sizes s{record->Image_X_Size, record->Image_Y_Size, record->Image_Z_Size};
  const std::size_t side = static_cast<std::size_t>(2 * r + 1);
  std::vector<float> a, b;
  a.reserve(side * side * side);
  b.reserve(side * side * side);
  for (int dz = -r; dz <= r; ++dz)
    for (int dx = -r; dx <= r; ++dx)
      for (int dy = -r; dy <= r; ++dy) {
        const int nx = Clamp(p.x + dx, s.X), ny = Clamp(p.y + dy, s.Y), nz = Clamp(p.z + dz, s.Z);
        a.push_back(mdlAttributes[nz][nx][ny].Element[1]);
        const float g = SpreadingWeight(GaussianWeightTable, Ivector3d{dx, dy, dz},
                                        record->Deformation_Diffusiong_Weight);
        const Fvector3d& v = mdlField[nz][nx][ny];
        const int mx = Clamp(RoundD(ClampF(nx + v.x, s.X) + d.x * g), s.X);
        const int my = Clamp(RoundD(ClampF(ny + v.y, s.Y) + d.y * g), s.Y);
        const int mz = Clamp(RoundD(ClampF(nz + v.z, s.Z) + d.z * g), s.Z);
        const Fvector3d& w = objField[mz][mx][my];
        const int tx = TruncateToInt(ClampF(mx + w.x, s.X));
        const int ty = TruncateToInt(ClampF(my + w.y, s.Y));
        const int tz = TruncateToInt(ClampF(mz + w.z, s.Z));
        b.push_back(objAttributes[tz][tx][ty].Element[1]);
      }
  const float count = static_cast<float>(a.size());
  float meanA = 0.0f, meanB = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    meanA += a[i];
    meanB += b[i];
  }
  meanA /= count;
  meanB /= count;
  float ab = 0.0f, aa = 0.0f, bb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - meanA) * (b[i] - meanB);
    aa += (a[i] - meanA) * (a[i] - meanA);
    bb += (b[i] - meanB) * (b[i] - meanB);
  }
  return static_cast<float>(ab / (std::sqrt(static_cast<double>(aa * bb)) + 0.0001));
}

void QX_ALG_Registration::RefineCorrespondence(ImgAttribute*** mdlAttributes,
                                               Fvector3d*** mdlField,
                                               ImgAttribute*** objAttributes,
                                               Fvector3d*** objField, Ivector3d p,
                                               Fvector3d* displacement, Ivector3d* /*list*/,
                                               int /*listLength*/,
                                               Structure_Definition_of_SubVolumnParm* record) const {
  record->SubvolumnSimilarity = 0.0f;
  record->MinDist = 1e9f;
  const Sizes s{record->Image_X_Size, record->Image_Y_Size, record->Image_Z_Size};
  const Fvector3d u = mdlField[p.z][p.x][p.y];
  const Fvector3d d = *displacement;
  const ImgAttribute& model = mdlAttributes[p.z][p.x][p.y];
  float centre = 0.0f, best = 0.0f;
  Ivector3d bestStep{0, 0, 0};
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j)
      for (int k = -1; k <= 1; ++k) {
        const int cx = RoundD(p.x + u.x + d.x + i), cy = RoundD(p.y + u.y + d.y + j),
                  cz = RoundD(p.z + u.z + d.z + k);
        if (!s.Inside(cx, cy, cz)) continue;
        const Fvector3d& w = objField[cz][cx][cy];
        const int tx = RoundD(cx + w.x), ty = RoundD(cy + w.y), tz = RoundD(cz + w.z);
        if (!s.Inside(tx, ty, tz)) continue;
        const float score = SimilarityBetweenTwoGMIs(model, objAttributes[tz][tx][ty]);
        if (i == 0 && j == 0 && k == 0)
          centre = score;
        else if (score > best) {
          best = score;
          bestStep = Ivector3d{i, j, k};
        }
      }
  const float total = centre + best;
  if (total > 0.0f) {
    displacement->x += bestStep.x * best / total;
    displacement->y += bestStep.y * best / total;
    displacement->z += bestStep.z * best / total;
  }
}
