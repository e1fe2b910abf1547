// Correspondence detection of the earlier engine: for every third driving
// voxel, a cube of candidate displacements is scored by the similarity of
// attribute vectors over a sparse neighbourhood, and the deformation round
// the voxel is moved towards the best match; then the field is damped,
// cleaned, regularised and turned into an update.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "Earlier_QX_ALG_Registration.h"
#include "GlobalAffine.h"
#include "SubVolumeWarp.h"

namespace earlier {
namespace {

// Positions are rounded by adding 0.5 and truncating.
int Round(double v) { return static_cast<int>(v + 0.5); }

bool Inside(int v, int size) { return v >= 0 && v < size; }

struct Sizes {
  int X, Y, Z;
  bool Inside3(int x, int y, int z) const {
    return Inside(x, X) && Inside(y, Y) && Inside(z, Z);
  }
};

Sizes SizesOf(const Structure_Definition_of_SubVolumnParm* r) {
  return Sizes{r->Image_X_Size, r->Image_Y_Size, r->Image_Z_Size};
}

}  // namespace

float QX_ALG_Registration::GuassianWeight(float distance, float sigma) const {
  return WeightTable.Weight(distance, sigma);
}

float QX_ALG_Registration::SubVolumnMatching_Groupwise(
    ImgAttribute*** own, Fvector3d*** ownField, ImgAttribute*** other, Fvector3d*** otherField,
    Ivector3d P, Fvector3d shift, const Ivector3d* list, int count,
    const Structure_Definition_of_SubVolumnParm* record) const {
  const Sizes s = SizesOf(record);
  float sum = 0;
  float f = 0;
  for (int h = 0; h < count; h += record->Step_of_NBR) {
    const Ivector3d e = list[h];
    const int nx = P.x + e.x, ny = P.y + e.y, nz = P.z + e.z;
    if (!s.Inside3(nx, ny, nz)) continue;
    const float w = SpreadingWeight(WeightTable, e, record->Deformation_Diffusiong_Weight);
    const Fvector3d& d = ownField[nz][nx][ny];
    const int mx = Round(double(nx) + d.x + double(shift.x * w));
    const int my = Round(double(ny) + d.y + double(shift.y * w));
    const int mz = Round(double(nz) + d.z + double(shift.z * w));
    if (!s.Inside3(mx, my, mz)) continue;
    const Fvector3d& q = otherField[mz][mx][my];
    const int tx = static_cast<int>(mx + q.x);
    const int ty = static_cast<int>(my + q.y);
    const int tz = static_cast<int>(mz + q.z);
    if (!s.Inside3(tx, ty, tz)) continue;
    const ImgAttribute& a = own[nz][nx][ny];
    float sim = SimilarityBetweenTwoGMIs(a, other[tz][tx][ty]);
    if (record->YoungBrain == 1 && a.Edge == 0 && sim < 0.6f) sim = 0;
    f += 1;
    if (a.Edge != 0) {
      sim = std::min(1.2f * sim, 0.99f);
      f += 0.2f;
    }
    sum += sim;
  }
  return f > 0 ? sum / f : 0.0f;
}

namespace {

// Visits the candidate shifts of a search in scan order (dx outermost), with
// the similarity of P to the candidate's point in the other image; returns
// nothing, the visitor receives (dx, dy, dz, s).
template <typename Visit>
void ForEachCandidate(const QX_ALG_Registration& engine, ImgAttribute*** own,
                      Fvector3d*** ownField, ImgAttribute*** other, Fvector3d*** otherField,
                      Ivector3d P, const Structure_Definition_of_SubVolumnParm* record,
                      Visit visit) {
  const Sizes s = SizesOf(record);
  const int R = record->Search_Radius.x;
  const int t = std::max(1, record->Search_Step);
  const Fvector3d o = ownField[P.z][P.x][P.y];
  const ImgAttribute a = own[P.z][P.x][P.y];
  for (int dx = -R; dx <= R; dx += t) {
    const int cx = Round(double(P.x) + o.x + dx);
    if (!Inside(cx, s.X)) continue;
    for (int dy = -R; dy <= R; dy += t) {
      const int cy = Round(double(P.y) + o.y + dy);
      if (!Inside(cy, s.Y)) continue;
      for (int dz = -R; dz <= R; dz += t) {
        const int cz = Round(double(P.z) + o.z + dz);
        if (!Inside(cz, s.Z)) continue;
        const Fvector3d& q = otherField[cz][cx][cy];
        const int px = Round(double(cx) + q.x), py = Round(double(cy) + q.y),
                  pz = Round(double(cz) + q.z);
        if (!s.Inside3(px, py, pz)) continue;
        const ImgAttribute b = other[pz][px][py];
        const float sim = engine.SimilarityBetweenTwoGMIs(a, b);
        const bool bigVN = record->BigVN == 1 && a.VNvolume != 0 && b.VNvolume != 0;
        if (sim > record->PointSimilarityThreshold || bigVN) visit(dx, dy, dz);
      }
    }
  }
}

}  // namespace

void QX_ALG_Registration::CorrespondenceDetection_Groupwise(
    ImgAttribute*** own, Fvector3d*** ownField, ImgAttribute*** other, Fvector3d*** otherField,
    Ivector3d P, Fvector3d* displacement, const Ivector3d* list, int count,
    Structure_Definition_of_SubVolumnParm* record) const {
  *displacement = Fvector3d{0, 0, 0};
  record->MinDist = 1e9f;
  record->SubvolumnSimilarity = 0;
  float best = 0;
  ForEachCandidate(*this, own, ownField, other, otherField, P, record,
                   [&](int dx, int dy, int dz) {
                     const Fvector3d shift{float(dx), float(dy), float(dz)};
                     const float score = SubVolumnMatching_Groupwise(
                         own, ownField, other, otherField, P, shift, list, count, record);
                     if (score > best) {
                       best = score;
                       *displacement = shift;
                     }
                   });
  record->SubvolumnSimilarity = std::min(best, 0.99f);
}

void QX_ALG_Registration::CorrespondenceDetection_Groupwise_Soft(
    ImgAttribute*** own, Fvector3d*** ownField, ImgAttribute*** other, Fvector3d*** otherField,
    Ivector3d P, Fvector3d* displacement, const Ivector3d* list, int count,
    Structure_Definition_of_SubVolumnParm* record) const {
  *displacement = Fvector3d{0, 0, 0};
  record->MinDist = 1e9f;
  record->SubvolumnSimilarity = 0;
  const int R = record->Search_Radius.x;
  float best = 0;
  Fvector3d hard{0, 0, 0};
  double sw = 0, sx = 0, sy = 0, sz = 0;
  int m = 0;
  ForEachCandidate(*this, own, ownField, other, otherField, P, record,
                   [&](int dx, int dy, int dz) {
                     const Fvector3d shift{float(dx), float(dy), float(dz)};
                     const float score = SubVolumnMatching_Groupwise(
                         own, ownField, other, otherField, P, shift, list, count, record);
                     if (score > best) {
                       best = score;
                       hard = shift;
                     }
                     if (score > record->MatchingDegreeOfMdlOnImgEdge) {
                       ++m;
                       const double L = std::abs(dx) + std::abs(dy) + std::abs(dz);
                       // Without a search radius only the zero offset is tried.
                       const double w = R == 0 ? score
                                               : std::exp(-(L / 3) * (L / 3) / (2.0 * R * R)) *
                                                     score;
                       sw += w;
                       sx += w * dx;
                       sy += w * dy;
                       sz += w * dz;
                     }
                   });
  if (m > 0 && sw > 0)
    *displacement = Fvector3d{float(sx / sw), float(sy / sw), float(sz / sw)};
  if (record->Level > 0 && IterationRatio > 0.85f && best > record->MatchingDegreeOfMdlOnImgEdge)
    *displacement = hard;
  record->SubvolumnSimilarity = std::min(best, 0.99f);
}

void QX_ALG_Registration::RefineCorrespondence(
    ImgAttribute*** own, Fvector3d*** ownField, ImgAttribute*** other, Fvector3d*** otherField,
    Ivector3d P, Fvector3d* displacement, const Ivector3d* /*list*/, int /*count*/,
    Structure_Definition_of_SubVolumnParm* record) const {
  record->MinDist = 1e9f;
  record->SubvolumnSimilarity = 0;
  const Sizes s = SizesOf(record);
  const Fvector3d o = ownField[P.z][P.x][P.y];
  const Fvector3d d = *displacement;
  const ImgAttribute a = own[P.z][P.x][P.y];
  float h = 0, best = 0;
  int bi = 0, bj = 0, bk = 0;
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j)
      for (int k = -1; k <= 1; ++k) {
        const int cx = Round(double(P.x) + i + o.x + d.x);
        const int cy = Round(double(P.y) + j + o.y + d.y);
        const int cz = Round(double(P.z) + k + o.z + d.z);
        if (!s.Inside3(cx, cy, cz)) continue;
        const Fvector3d& q = otherField[cz][cx][cy];
        const int tx = Round(double(cx) + q.x), ty = Round(double(cy) + q.y),
                  tz = Round(double(cz) + q.z);
        if (!s.Inside3(tx, ty, tz)) continue;
        const float sim = SimilarityBetweenTwoGMIs(a, other[tz][tx][ty]);
        if (i == 0 && j == 0 && k == 0) {
          h = sim;
        } else if (sim > best) {
          best = sim;
          bi = i;
          bj = j;
          bk = k;
        }
      }
  const float H = h + best;
  if (H > 0) {
    const float step = best / H;
    displacement->x += bi * step;
    displacement->y += bj * step;
    displacement->z += bk * step;
  }
}

void QX_ALG_Registration::HierarchicalDeform3D(
    Ivector3d* points, int N, ImgAttribute*** ownAttributes, Fvector3d*** D, Fvector3d*** Dother,
    Fvector3d*** U, Ivector3d* /*otherPoints*/, int /*otherN*/, ImgAttribute*** otherAttributes,
    int X, int Y, int Z, int resolution, Definition_of_TARVEX* parm, Alg_TPS_Interpolation* tps,
    Ivector3d* tpsPoints, Fvector3d* tpsDeforms, int tpsCount, TPS_PARAMETERS* tpsParameters,
    int /*innerLoopNum*/, float c, unsigned char*** mask, Side side) {
  mvcd::Volume<Fvector3d> old(X, Y, Z);
  std::vector<Fvector3d> before(N), after(N);
  const int shift = std::max(1, resolution / 2);
  std::printf("Shift=%d\n", shift);
  const int searchStep = std::max(1, shift / 3);
  const int W = 2 * shift + 3;

  const std::vector<Ivector3d> matching = NeighbourhoodList(W);
  const int matchingCount = static_cast<int>(matching.size());
  std::printf("nbr num:%d with rad %d\n", matchingCount, W);
  Structure_Definition_of_SubVolumnParm record;
  for (int a = 0; a < 3; ++a) {
    const int r = static_cast<int>(shift / parm->voxel_size_S[a]);
    (a == 0 ? record.Search_Radius.x : a == 1 ? record.Search_Radius.y : record.Search_Radius.z) =
        r;
  }
  record.Search_Step = searchStep;
  record.PointSimilarityThreshold = SimilarityThreshold;
  record.BigVN = parm->BigVN ? 1 : 0;
  record.Step_of_NBR = std::max(1, matchingCount / 20);
  record.Image_X_Size = X;
  record.Image_Y_Size = Y;
  record.Image_Z_Size = Z;
  record.Deformation_Diffusiong_Weight = static_cast<float>(W);
  record.YoungBrain = parm->YoungBrain ? 1 : 0;
  record.smooth_Factor = parm->smoothFactor;
  record.Deform_Rate = (1 + IterationRatio) * parm->Deform_RATE_S[parm->Level];
  record.Level = parm->Level;
  record.MatchingDegreeOfMdlOnImgEdge = parm->MatchingDegreeOfMdlOnImgEdge;
  // The wide list is kept for its report; the warp uses the matching list,
  // whose entries are the first W^3 of any longer shell-ordered list.
  const std::vector<Ivector3d> warping = NeighbourhoodList(41);
  std::printf("Subvolume num:%d with rad %d\n", static_cast<int>(warping.size()), 41);
  std::printf("incre=%d  max=%d   searched Num=%d    t=%d\n", searchStep, shift + 1, N,
              std::min(resolution / 10, 2));

  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) U[z][x][y] = Fvector3d{0, 0, 0};
  std::printf(
      "################# START LOCAL CORRESPONDENCE DETECTON############################\n");
  for (int i = 0; i < N; ++i) {
    const Ivector3d& P = points[i];
    const Fvector3d& d = D[P.z][P.x][P.y];
    before[i] = Fvector3d{P.x + d.x, P.y + d.y, P.z + d.z};
  }
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x) std::copy(D[z][x], D[z][x] + Y, old.v[z][x]);

  // Every third driving voxel, from the side's start offset; the warps change
  // D in list order, so this scan stays serial.
  int& start = DrivingPointOffset[side];
  for (int k = 0; k < N; k += 3) {
    const int i = (k + start) % N;
    const Ivector3d P = points[i];
    Fvector3d delta{0, 0, 0};
    if (parm->Soft_Correspondence)
      CorrespondenceDetection_Groupwise_Soft(ownAttributes, D, otherAttributes, Dother, P, &delta,
                                             matching.data(), matchingCount, &record);
    else
      CorrespondenceDetection_Groupwise(ownAttributes, D, otherAttributes, Dother, P, &delta,
                                        matching.data(), matchingCount, &record);
    if (record.SubvolumnSimilarity > record.MatchingDegreeOfMdlOnImgEdge) {
      RefineCorrespondence(ownAttributes, D, otherAttributes, Dother, P, &delta, matching.data(),
                           matchingCount, &record);
      WarpSubVolume(WeightTable, IterationRatio, points, D, delta, i, matching.data(),
                    matchingCount, W, X, Y, Z, record.Deform_Rate, record.smooth_Factor);
    }
  }
  start = (N + 2) / 3 * 3;

  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        if (mask[z][x][y] == 0) {
          Fvector3d& d = D[z][x][y];
          d.x *= 0.5f;
          d.y *= 0.5f;
          d.z *= 0.5f;
        }
  for (int z = 0; z < 3 && z < Z; ++z)
    for (int x = 0; x < 3 && x < X; ++x)
      for (int y = 0; y < 3 && y < Y; ++y) D[z][x][y] = Fvector3d{0, 0, 0};

  DetectandSmoothExtraneousValueinDeformFld(D, 30 / parm->ResolutionFactor, X, Y, Z);

  const float r = IterationRatio;
  const bool splines = parm->UsingTPSRegularization && r <= 0.6f;
  if (!splines && r < 0.5f) {
    for (int i = 0; i < N; ++i) {
      const Ivector3d& P = points[i];
      const Fvector3d& d = D[P.z][P.x][P.y];
      after[i] = Fvector3d{P.x + d.x, P.y + d.y, P.z + d.z};
    }
    MatrixStruct* A = AffineMatrix[side];
    const bool usable = FitGlobalAffine(after.data(), before.data(), N, A);
    Mat_Print(A);
    BlendAffineAndClamp(D, old.v, usable ? A : nullptr, AffineBlendWeight(r), X, Y, Z);
  }
  if (splines) {
    for (int j = 0; j < tpsCount; ++j) {
      const Ivector3d& q = tpsPoints[j];
      const Fvector3d& d = D[q.z][q.x][q.y];
      const Fvector3d& o = old.v[q.z][q.x][q.y];
      tpsDeforms[j] = Fvector3d{d.x - o.x, d.y - o.y, d.z - o.z};
    }
    tps->DoMethod(ownAttributes, old.v, D, tpsPoints, tpsCount, tpsPoints, tpsDeforms, tpsCount, X,
                  Y, Z, tpsParameters, false);
  }
  if (r < 0.5f)
    MultipleKernelSmoothing(D, D, KernelSigmas.data(), KernelWeights.data(), KernelNum, X, Y, Z);

  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        const Fvector3d& d = D[z][x][y];
        const Fvector3d& o = old.v[z][x][y];
        U[z][x][y] = Fvector3d{(d.x - o.x) * c, (d.y - o.y) * c, (d.z - o.z) * c};
      }
}

}  // namespace earlier
