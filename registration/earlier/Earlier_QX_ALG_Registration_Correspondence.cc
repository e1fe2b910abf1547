// Correspondence detection of the earlier engine: for every third driving
// voxel, a cube of candidate displacements is scored by the similarity of
// attribute vectors over a sparse neighbourhood, and the deformation round
// the voxel is moved towards the best match; then the field is damped,
// cleaned, regularised and turned into an update.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "Earlier_QX_ALG_Registration.h"
#include "GaussianWeights.h"
#include "GlobalAffine.h"
#include "SubVolumeWarp.h"
#include "VisitSchedule.h"

namespace earlier {
namespace {

// Positions are rounded by adding 0.5 and truncating.
int Round(double v) { return static_cast<int>(v + 0.5); }

bool Inside(int v, int size) { return v >= 0 && v < size; }

// Carries the volume's extents for bounds tests; note that volumes are indexed [z][x][y] while the
// tests take x, y, z.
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

// Scores a trial shift of P by moving a sparse sample of its neighbourhood. Each neighbour goes
// through its own field plus its part of the shift, then through the other image's field, and the
// attributes at both ends are compared. The result is a weighted mean; the fields are only read.
float QX_ALG_Registration::SubVolumnMatching_Groupwise(
    ImgAttribute*** own, Fvector3d*** ownField, ImgAttribute*** other, Fvector3d*** otherField,
    Ivector3d P, Fvector3d shift, const Ivector3d* list, int count,
    const Structure_Definition_of_SubVolumnParm* record) const {
  const Sizes s = SizesOf(record);
  float sum = 0;
  float f = 0;
  // Step_of_NBR must be positive or the loop never ends; both callers of SearchSettings clamp it
  // to 1 or more. A list of 343 with step 17 samples 21 neighbours.
  for (int h = 0; h < count; h += record->Step_of_NBR) {
    const Ivector3d e = list[h];
    const int nx = P.x + e.x, ny = P.y + e.y, nz = P.z + e.z;
    if (!s.Inside3(nx, ny, nz)) continue;
    // The shift is scaled for each neighbour by its spreading weight, so the candidate is judged
    // as a local warp and not as a rigid move of the block.
    const float w = SpreadingWeight(WeightTable, e, record->Deformation_Diffusiong_Weight);
    const Fvector3d& d = ownField[nz][nx][ny];
    const int mx = Round(double(nx) + d.x + double(shift.x * w));
    const int my = Round(double(ny) + d.y + double(shift.y * w));
    const int mz = Round(double(nz) + d.z + double(shift.z * w));
    if (!s.Inside3(mx, my, mz)) continue;
    const Fvector3d& q = otherField[mz][mx][my];
    // This second lookup truncates where the one before it rounds: 10.7 leads to voxel 10 here and
    // would lead to 11 above.
    const int tx = static_cast<int>(mx + q.x);
    const int ty = static_cast<int>(my + q.y);
    const int tz = static_cast<int>(mz + q.z);
    // Neighbours that leave the volume at any stage add to neither sum nor f, so a voxel near the
    // border is not penalised for them.
    if (!s.Inside3(tx, ty, tz)) continue;
    const ImgAttribute& a = own[nz][nx][ny];
    float sim = SimilarityBetweenTwoGMIs(a, other[tz][tx][ty]);
    // In this mode a weak match off the edges counts as no match, yet it still adds 1 to f and so
    // lowers the mean.
    if (record->YoungBrain == 1 && a.Edge == 0 && sim < 0.6f) sim = 0;
    f += 1;
    if (a.Edge != 0) {
      // Edge voxels weigh 1.2 in both numerator and denominator. One edge match of 0.7 and one
      // other of 0.5 give (0.84 + 0.5) / 2.2 = 0.61. The cap at 0.99 limits a perfect edge match
      // to 0.99 / 1.2 = 0.825.
      sim = std::min(1.2f * sim, 0.99f);
      f += 0.2f;
    }
    sum += sim;
  }
  // With no usable neighbour the score is 0, which no caller accepts as a best match.
  return f > 0 ? sum / f : 0.0f;
}

namespace {

// Visits the candidate shifts of a search in scan order (dx outermost) that
// pass the similarity of P to the candidate's point in the other image; the
// visitor receives (dx, dy, dz), the shift and its sub-volume score.
template <typename Visit>
void ForEachCandidate(const QX_ALG_Registration& engine, ImgAttribute*** own,
                      Fvector3d*** ownField, ImgAttribute*** other, Fvector3d*** otherField,
                      Ivector3d P, const Ivector3d* list, int count,
                      const Structure_Definition_of_SubVolumnParm* record, Visit visit) {
  const Sizes s = SizesOf(record);
  // The x radius serves all three axes here; the y and z radii in the record are not read.
  const int R = record->Search_Radius.x;
  // A step of 0 would loop for ever, hence the lower bound of 1.
  const int t = std::max(1, record->Search_Step);
  const Fvector3d o = ownField[P.z][P.x][P.y];
  const ImgAttribute a = own[P.z][P.x][P.y];
  // The grid starts at -R, so the zero shift is tried only when R is a multiple of t: R = 6 with t
  // = 2 visits -6, -4 up to 6, while R = 7 with t = 2 visits odd shifts only.
  for (int dx = -R; dx <= R; dx += t) {
    // Candidates are centred on where the current field already carries P, so the shift found is
    // an increment to that field.
    const int cx = Round(double(P.x) + o.x + dx);
    if (!Inside(cx, s.X)) continue;
    for (int dy = -R; dy <= R; dy += t) {
      const int cy = Round(double(P.y) + o.y + dy);
      if (!Inside(cy, s.Y)) continue;
      for (int dz = -R; dz <= R; dz += t) {
        const int cz = Round(double(P.z) + o.z + dz);
        if (!Inside(cz, s.Z)) continue;
        const Fvector3d& q = otherField[cz][cx][cy];
        // The candidate point is carried on through the other image's field before the attributes
        // are read, matching the path used by the sub-volume score.
        const int px = Round(double(cx) + q.x), py = Round(double(cy) + q.y),
                  pz = Round(double(cz) + q.z);
        if (!s.Inside3(px, py, pz)) continue;
        const ImgAttribute b = other[pz][px][py];
        const float sim = engine.SimilarityBetweenTwoGMIs(a, b);
        const bool bigVN = record->BigVN == 1 && a.VNvolume != 0 && b.VNvolume != 0;
        // This single-voxel test keeps poor candidates from reaching the far costlier sub-volume
        // score. With BigVN set, a non-zero VNvolume on both sides lets a pair through whatever
        // its similarity.
        if (!(sim > record->PointSimilarityThreshold || bigVN)) continue;
        const Fvector3d shift{float(dx), float(dy), float(dz)};
        visit(dx, dy, dz, shift,
              engine.SubVolumnMatching_Groupwise(own, ownField, other, otherField, P, shift,
                                                 list, count, record));
      }
    }
  }
}

}  // namespace

// Takes the single best candidate. The comparison is strict, so the first of equal scores in scan
// order wins, and the displacement stays zero if no candidate scores above 0. The caller must read
// SubvolumnSimilarity from the record to decide whether the match is good enough.
void QX_ALG_Registration::CorrespondenceDetection_Groupwise(
    ImgAttribute*** own, Fvector3d*** ownField, ImgAttribute*** other, Fvector3d*** otherField,
    Ivector3d P, Fvector3d* displacement, const Ivector3d* list, int count,
    Structure_Definition_of_SubVolumnParm* record) const {
  *displacement = Fvector3d{0, 0, 0};
  record->MinDist = 1e9f;
  record->SubvolumnSimilarity = 0;
  float best = 0;
  ForEachCandidate(*this, own, ownField, other, otherField, P, list, count, record,
                   [&](int, int, int, Fvector3d shift, float score) {
                     if (score > best) {
                       best = score;
                       *displacement = shift;
                     }
                   });
  record->SubvolumnSimilarity = std::min(best, 0.99f);
}

// Averages all accepted shifts instead of taking the best one, which allows displacements between
// grid steps. The best score is still tracked, both for the record and for the late switch to the
// hard match.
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
  ForEachCandidate(*this, own, ownField, other, otherField, P, list, count, record,
                   [&](int dx, int dy, int dz, Fvector3d shift, float score) {
                     if (score > best) {
                       best = score;
                       hard = shift;
                     }
                     // Only scores above the matching degree enter the mean, so many mediocre
                     // candidates cannot outvote a few good ones.
                     if (score > record->MatchingDegreeOfMdlOnImgEdge) {
                       ++m;
                       // The weight falls with the mean absolute offset L / 3. For R = 6 and a
                       // shift of (6, 0, 0), L / 3 is 2 and the factor is exp(-4 / 72) = 0.946, so
                       // far shifts are damped only mildly.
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
  // Without an accepted candidate the displacement remains zero and no division takes place.
  // Shifts of 2 and 4 along x with weights 0.6 and 0.2 give 2.5.
  if (m > 0 && sw > 0)
    *displacement = Fvector3d{float(sx / sw), float(sy / sw), float(sz / sw)};
  // Above level 0 and late in the run the average gives way to the best single shift, provided
  // that shift was itself acceptable.
  if (record->Level > 0 && IterationRatio > 0.85f && best > record->MatchingDegreeOfMdlOnImgEdge)
    *displacement = hard;
  record->SubvolumnSimilarity = std::min(best, 0.99f);
}

// Adjusts a displacement by less than a voxel per axis. It compares P with the 26 positions round
// the matched point, by voxel similarity alone, and moves towards the best of them in proportion
// to its share against the centre.
void QX_ALG_Registration::RefineCorrespondence(
    ImgAttribute*** own, Fvector3d*** ownField, ImgAttribute*** other, Fvector3d*** otherField,
    Ivector3d P, Fvector3d* displacement, const Ivector3d* /*list*/, int /*count*/,
    Structure_Definition_of_SubVolumnParm* record) const {
  record->MinDist = 1e9f;
  // This clears the score left by the search, so a caller must test SubvolumnSimilarity before
  // refining.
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
        // The centre is kept out of the contest: its similarity serves only as the counterweight
        // h.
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
  // If neither the centre nor a neighbour shows any similarity, the displacement is left alone and
  // 0 / 0 is avoided.
  if (H > 0) {
    // With h = 0.6 and best = 0.9 the step is 0.9 / 1.5 = 0.6, so a best neighbour at (1, 0, -1)
    // adds (0.6, 0, -0.6). A better centre shortens the move but does not cancel it.
    const float step = best / H;
    displacement->x += bi * step;
    displacement->y += bj * step;
    displacement->z += bk * step;
  }
}

// The one-field counterpart of the groupwise score: neighbours of P move through field plus their
// share of the shift, and the other image is read directly at the landing point. The unused
// pointer is still written to, so it must be valid.
float QX_ALG_Registration::SubVolumnMatching(
    ImgAttribute*** own, ImgAttribute*** other, Ivector3d P, Fvector3d shift,
    const Ivector3d* list, int count, Fvector3d*** field, float* unused,
    const Structure_Definition_of_SubVolumnParm* record) const {
  const Sizes s = SizesOf(record);
  const int step = std::max(1, record->Step_of_NBR);
  float sum = 0;
  float f = 0;
  for (int h = 0; h < count; h += step) {
    const Ivector3d e = list[h];
    const int nx = P.x + e.x, ny = P.y + e.y, nz = P.z + e.z;
    if (!s.Inside3(nx, ny, nz)) continue;
    const float w = SpreadingWeight(WeightTable, e, record->Deformation_Diffusiong_Weight);
    const Fvector3d& d = field[nz][nx][ny];
    const double mx = double(nx) + d.x + double(shift.x * w);
    const double my = double(ny) + d.y + double(shift.y * w);
    const double mz = double(nz) + d.z + double(shift.z * w);
    // Rounding truncates towards zero, so -1.4 would become 0 and pass the bounds test. Positions
    // below -0.5 are therefore dropped first.
    if (mx < -0.5 || my < -0.5 || mz < -0.5) continue;
    const int rx = Round(mx), ry = Round(my), rz = Round(mz);
    if (!s.Inside3(rx, ry, rz)) continue;
    const ImgAttribute& a = own[nz][nx][ny];
    float sim = SimilarityBetweenTwoGMIs(a, other[rz][rx][ry]);
    if (record->YoungBrain == 1 && a.Edge == 0 && sim < 0.6f) sim = 0;
    f += 1;
    if (a.Edge != 0) {
      // No cap is applied here, so the 1.2 cancels against f and a perfect edge match keeps a mean
      // of 1, unlike in the groupwise score.
      sim *= 1.2f;
      f += 0.2f;
    }
    sum += sim;
  }
  *unused = 0;
  return f > 0 ? sum / f : 0.0f;
}

// Gathers parameters and engine state into the record the matching methods read. It depends on
// IterationRatio and SimilarityThreshold, so it has to be built anew when these change.
Structure_Definition_of_SubVolumnParm QX_ALG_Registration::SearchSettings(
    int radius, int step, int nbrStep, int weight, int X, int Y, int Z,
    const Definition_of_TARVEX* parm) const {
  Structure_Definition_of_SubVolumnParm record;
  // The radius is divided by the voxel size and truncated on each axis: 5 with a spacing of 2
  // gives 2 voxels.
  record.Search_Radius = Ivector3d{static_cast<int>(radius / parm->voxel_size_S[0]),
                                   static_cast<int>(radius / parm->voxel_size_S[1]),
                                   static_cast<int>(radius / parm->voxel_size_S[2])};
  record.Search_Step = step;
  record.PointSimilarityThreshold = SimilarityThreshold;
  record.BigVN = parm->BigVN ? 1 : 0;
  record.Step_of_NBR = nbrStep;
  record.Image_X_Size = X;
  record.Image_Y_Size = Y;
  record.Image_Z_Size = Z;
  record.Deformation_Diffusiong_Weight = static_cast<float>(weight);
  record.YoungBrain = parm->YoungBrain ? 1 : 0;
  record.smooth_Factor = parm->smoothFactor;
  // The rate doubles over the run: a level rate of 0.05 becomes 0.075 at ratio 0.5 and 0.1 at
  // ratio 1.
  record.Deform_Rate = (1 + IterationRatio) * parm->Deform_RATE_S[parm->Level];
  record.Level = parm->Level;
  record.MatchingDegreeOfMdlOnImgEdge = parm->MatchingDegreeOfMdlOnImgEdge;
  return record;
}

// Lets sampled model voxels vote on where object voxels should move. Object voxels are first
// entered in a lookup volume at their deformed positions; each model sample then searches its
// surroundings there, and accepted pairs add the shift back to the model voxel to that object's
// force. The forces end as means and the field itself is not changed.
void QX_ALG_Registration::FindForceFromObject(
    const Ivector3d* modelPoints, int modelCount, ImgAttribute*** modelAttributes,
    int objectCount, const Ivector3d* objectPoints, ImgAttribute*** objectAttributes,
    Fvector3d*** field, Fvector3d* forces, int radius, int X, int Y, int Z,
    const Definition_of_TARVEX* parm) const {
  radius = std::max(0, radius);
  modelCount = std::max(0, modelCount);
  objectCount = std::max(0, objectCount);
  const int width = 2 * radius + 1;
  const std::vector<Ivector3d> list = NeighbourhoodList(width);
  const int count = static_cast<int>(list.size());
  // Aims at roughly twenty neighbours per score however long the list is; short lists are used in
  // full.
  const int samplingStep = std::max(1, count / 20);
  std::printf("   nbr num:%d with rad %d <- sampling step=%d\n", count, width, samplingStep);

  // Which object driving voxel the field carries onto each voxel (the last
  // one in list order where several land on the same voxel).
  std::vector<int> objectAt;
  try {
    // One index per voxel, with -1 for a voxel on which no object point lands.
    objectAt.assign(static_cast<std::size_t>(X) * Y * Z, -1);
  } catch (const std::bad_alloc&) {
    std::printf("   memeoy application in VerticesImg\n");
    std::exit(1);
  }
  const Sizes s{X, Y, Z};
  auto at = [&](int x, int y, int z) -> int& {
    // The layout follows the [z][x][y] order of the volumes; widening z first keeps the product
    // from overflowing int.
    return objectAt[(static_cast<std::size_t>(z) * X + x) * Y + y];
  };
  std::printf("being image setting\n");
  for (int j = 0; j < objectCount; ++j) {
    const Ivector3d& p = objectPoints[j];
    const Fvector3d& d = field[p.z][p.x][p.y];
    const int x = Round(double(p.x) + d.x), y = Round(double(p.y) + d.y),
              z = Round(double(p.z) + d.z);
    if (s.Inside3(x, y, z)) at(x, y, z) = j;
  }
  std::printf(" image setting\n");

  std::vector<float> weights(objectCount, 0.0f);
  for (int j = 0; j < objectCount; ++j) forces[j] = Fvector3d{0, 0, 0};
  // At most half the object count, the model count and 20000 samples. With 50000 model and 60000
  // object points that is 20000 at a step of 2.5, visiting indices 0, 2, 5, 7 and so on. As
  // samples never exceeds modelCount, the step is at least 1.
  const int samples = std::min({objectCount / 2, modelCount, 20000});
  // No sample: nothing is visited (the step would divide by zero).
  const float stepDesign = samples > 0 ? float(modelCount) / float(samples) : 0.0f;
  std::printf("   StepDesign=%f\n", stepDesign);
  // About a third of the radius, which keeps the search near seven positions per axis; radius 6
  // gives a step of 2.
  const int increment = std::max(1, radius / 3);
  std::printf("   incre=%d\n", increment);

  Structure_Definition_of_SubVolumnParm record =
      SearchSettings(radius, increment, samplingStep, width, X, Y, Z, parm);
  const float accept = record.MatchingDegreeOfMdlOnImgEdge;
  std::printf("################### START FINDING FORCE FROM SUBJECT\n");

  int matchedModel = 0;
  for (float c = 0; samples > 0 && static_cast<int>(c) < modelCount; c += stepDesign) {
    const Ivector3d P = modelPoints[static_cast<int>(c)];
    const ImgAttribute model = modelAttributes[P.z][P.x][P.y];
    bool matched = false;
    float best = 0;
    int bestObject = -1;
    Fvector3d bestShift{0, 0, 0};
    for (int ox = -radius; ox <= radius; ox += increment)
      for (int oy = -radius; oy <= radius; oy += increment)
        for (int oz = -radius; oz <= radius; oz += increment) {
          const int cx = P.x + ox, cy = P.y + oy, cz = P.z + oz;
          if (!s.Inside3(cx, cy, cz)) continue;
          const int j = at(cx, cy, cz);
          if (j < 0) continue;
          const Ivector3d& q = objectPoints[j];
          // The object's attributes come from its original position q, not from the deformed cell
          // in which it was found.
          const float sim = SimilarityBetweenTwoGMIs(model, objectAttributes[q.z][q.x][q.y]);
          if (!(sim > record.PointSimilarityThreshold)) continue;
          // The negated offset carries the object voxel back onto P.
          const Fvector3d shift{float(-ox), float(-oy), float(-oz)};
          float unused = 0;
          const float score = SubVolumnMatching(objectAttributes, modelAttributes, q, shift,
                                                list.data(), count, field, &unused, &record);
          // In soft mode each acceptable pair votes at once, with its score damped by distance. In
          // hard mode the model voxel only remembers its best object and votes after the search.
          if (parm->Soft_Correspondence) {
            if (!(score > accept)) continue;
            const float mean = float(std::abs(ox) + std::abs(oy) + std::abs(oz)) / 3.0f;
            const float w = score * GuassianWeight(mean, float(radius));
            Fvector3d& force = forces[j];
            force.x += shift.x * w;
            force.y += shift.y * w;
            force.z += shift.z * w;
            weights[j] += w;
            matched = true;
          } else if (score > best) {
            best = score;
            bestObject = j;
            bestShift = shift;
          }
        }
    if (!parm->Soft_Correspondence && bestObject >= 0 && best > accept) {
      Fvector3d& force = forces[bestObject];
      force.x += bestShift.x;
      force.y += bestShift.y;
      force.z += bestShift.z;
      // A unit weight per vote makes the final division a plain mean when several model voxels
      // choose the same object.
      weights[bestObject] += 1;
      matched = true;
    }
    if (matched) ++matchedModel;
  }
  std::printf("   TotalMatchingPoints=%d (%f)\n", matchedModel,
              modelCount > 0 ? float(matchedModel) / float(modelCount) * 100.0f : 0.0f);

  int forced = 0;
  for (int j = 0; j < objectCount; ++j)
    if (weights[j] > 0) {
      forces[j].x /= weights[j];
      forces[j].y /= weights[j];
      forces[j].z /= weights[j];
      ++forced;
    }
  std::printf("   TotalMdlPntMatched=%d (%f)\n", forced,
              objectCount > 0 ? float(forced) / float(objectCount) * 100.0f : 0.0f);
  std::printf("################## END OF FINDING FORCE FROM SUBJECT\n");
}

// Runs one round for one side. It snapshots D, warps it in place round a third of the driving
// voxels, damps and cleans it, regularises it by splines or an affine blend, and finally writes to
// U the change since the snapshot, scaled by c. D keeps the unscaled result.
void QX_ALG_Registration::HierarchicalDeform3D(
    Ivector3d* points, int N, ImgAttribute*** ownAttributes, Fvector3d*** D, Fvector3d*** Dother,
    Fvector3d*** U, Ivector3d* /*otherPoints*/, int /*otherN*/, ImgAttribute*** otherAttributes,
    int X, int Y, int Z, int resolution, Definition_of_TARVEX* parm, Alg_TPS_Interpolation* tps,
    Ivector3d* tpsPoints, Fvector3d* tpsDeforms, int tpsCount, TPS_PARAMETERS* tpsParameters,
    int /*innerLoopNum*/, float c, unsigned char*** mask, Side side) {
  mvcd::Volume<Fvector3d> old(X, Y, Z);
  std::vector<Fvector3d> before(N), after(N);
  // Half the resolution is the search radius and a third of that the search step: resolution 12
  // gives 6 and 2.
  const int shift = std::max(1, resolution / 2);
  std::printf("Shift=%d\n", shift);
  const int searchStep = std::max(1, shift / 3);
  const int W = GaussianWeights::SpreadingSigma(resolution);

  const std::vector<Ivector3d> matching = NeighbourhoodList(W);
  const int matchingCount = static_cast<int>(matching.size());
  std::printf("nbr num:%d with rad %d\n", matchingCount, W);
  Structure_Definition_of_SubVolumnParm record =
      SearchSettings(shift, searchStep, std::max(1, matchingCount / 20), W, X, Y, Z, parm);
  // The wide list is kept for its report; the warp uses the matching list,
  // whose entries are the first W^3 of any longer shell-ordered list.
  const std::vector<Ivector3d> warping = NeighbourhoodList(41);
  std::printf("Subvolume num:%d with rad %d\n", static_cast<int>(warping.size()), 41);
  std::printf("incre=%d  max=%d   searched Num=%d    t=%d\n", searchStep, shift + 1, N,
              std::min(resolution / 10, 2));

#pragma omp parallel for schedule(static)
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) U[z][x][y] = Fvector3d{0, 0, 0};
  std::printf(
      "################# START LOCAL CORRESPONDENCE DETECTON############################\n");
  // Must precede the warps: these are the positions under the incoming field, later paired with
  // the positions in after for the affine fit.
  for (int i = 0; i < N; ++i) {
    const Ivector3d& P = points[i];
    const Fvector3d& d = D[P.z][P.x][P.y];
    before[i] = Fvector3d{P.x + d.x, P.y + d.y, P.z + d.z};
  }
#pragma omp parallel for schedule(static)
  // The snapshot feeds the blend, the spline displacements and the final update, so it has to be
  // complete before any visit alters D. Each row is copied as one run of Y entries.
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x) std::copy(D[z][x], D[z][x] + Y, old.v[z][x]);

  // Every third driving voxel, from the side's start offset. The warps change
  // D in list order; a visit reads D at most W div 2 + 1 voxels from its
  // voxel (the neighbour means of its warp) and writes it at most W div 2
  // away, so visits farther apart than the sum may run at once.
  int& start = DrivingPointOffset[side];
  std::vector<int> visits;
  std::vector<Ivector3d> visited;
  for (int k = 0; k < N; k += 3) {
    // The indices wrap round the list without repeating within a call. With N = 10 and start 0
    // they are 0, 3, 6, 9; with start 12 they are 2, 5, 8, 1.
    visits.push_back((k + start) % N);
    visited.push_back(points[visits.back()]);
  }
  const int half = W / 2;
  // The warp's cube in an order that gives the same bits faster.
  const std::vector<Ivector3d> spreadOrder = SpreadingOrder(matching.data(), matchingCount);
  // For W = 7 the distance is 4 + 3 = 7 voxels.
  const VisitSchedule schedule(visited, (half + 1) + half);
  // Visits may run at the same time, so the body must write nothing shared except D close to its
  // own voxel; any wider read or write needs a larger distance in the schedule.
  schedule.Run(std::max(1, omp_get_max_threads()), [&](int v) {
    const int i = visits[v];
    const Ivector3d P = points[i];
    // The searches leave their outcome in the record: each visit has its own.
    Structure_Definition_of_SubVolumnParm own = record;
    Fvector3d delta{0, 0, 0};
    if (parm->Soft_Correspondence)
      CorrespondenceDetection_Groupwise_Soft(ownAttributes, D, otherAttributes, Dother, P, &delta,
                                             matching.data(), matchingCount, &own);
    else
      CorrespondenceDetection_Groupwise(ownAttributes, D, otherAttributes, Dother, P, &delta,
                                        matching.data(), matchingCount, &own);
    // A weak match leaves the field round P as it is. The test stands before the refinement
    // because that call resets the similarity to 0.
    if (own.SubvolumnSimilarity > own.MatchingDegreeOfMdlOnImgEdge) {
      RefineCorrespondence(ownAttributes, D, otherAttributes, Dother, P, &delta, matching.data(),
                           matchingCount, &own);
      WarpSubVolume(WeightTable, IterationRatio, points, D, delta, i, spreadOrder.data(),
                    matchingCount, W, X, Y, Z, own.Deform_Rate, own.smooth_Factor);
    }
  });
  // Assigned, not accumulated: N rounded up to a multiple of 3, so N = 10 stores 12.
  start = (N + 2) / 3 * 3;

#pragma omp parallel for schedule(static)
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        if (mask[z][x][y] == 0) {
          Fvector3d& d = D[z][x][y];
          d.x *= 0.5f;
          d.y *= 0.5f;
          d.z *= 0.5f;
        }
  // Pins the 3 x 3 x 3 corner at the origin to zero displacement; the extra bounds serve volumes
  // thinner than three voxels.
  for (int z = 0; z < 3 && z < Z; ++z)
    for (int x = 0; x < 3 && x < X; ++x)
      for (int y = 0; y < 3 && y < Y; ++y) D[z][x][y] = Fvector3d{0, 0, 0};

  // The limit shrinks with the resolution factor: factor 2 gives 15.
  DetectandSmoothExtraneousValueinDeformFld(D, 30 / parm->ResolutionFactor, X, Y, Z);

  const float r = IterationRatio;
  // The two regularisers exclude each other. At r = 0.55 splines run if enabled, and otherwise
  // neither does, because the affine branch needs r below 0.5.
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
    // A null matrix tells the blend that the fit failed, so a degenerate set of points does not
    // push a bad transform into D.
    BlendAffineAndClamp(D, old.v, usable ? A : nullptr, AffineBlendWeight(r), X, Y, Z);
  }
  if (splines) {
    for (int j = 0; j < tpsCount; ++j) {
      const Ivector3d& q = tpsPoints[j];
      const Fvector3d& d = D[q.z][q.x][q.y];
      const Fvector3d& o = old.v[q.z][q.x][q.y];
      // The splines get only what this round changed at each control point: 3.0 now against 2.5
      // before gives 0.5.
      tpsDeforms[j] = Fvector3d{d.x - o.x, d.y - o.y, d.z - o.z};
    }
    tps->DoMethod(ownAttributes, old.v, D, tpsPoints, tpsCount, tpsPoints, tpsDeforms, tpsCount, X,
                  Y, Z, tpsParameters, false);
  }
  // Smooths in place after the regularisation and only in the first half of the run, so later
  // rounds keep finer detail.
  if (r < 0.5f)
    MultipleKernelSmoothing(D, D, KernelSigmas.data(), KernelWeights.data(), KernelNum, X, Y, Z);

#pragma omp parallel for schedule(static)
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        const Fvector3d& d = D[z][x][y];
        const Fvector3d& o = old.v[z][x][y];
        // With D = 3.0, a snapshot of 2.5 and c = 0.4 the update is 0.2. It covers all the steps
        // above, since each of them worked on D.
        U[z][x][y] = Fvector3d{(d.x - o.x) * c, (d.y - o.y) * c, (d.z - o.z) * c};
      }
}

}  // namespace earlier
