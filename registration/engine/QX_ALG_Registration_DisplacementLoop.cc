// The displacement-domain level loop of the engine: one field per side, the
// increments of each side composed into its field, the half-way images
// rebuilt every few iterations, with its stopping test and iteration
// schedule. No program calls it; the test driver dispdomain runs it.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "Alg_Diffeomorphism.h"
#include "Alg_GaussianSmooth.h"
#include "Image3D.h"
#include "LevelLoopSupport.h"
#include "QX_ALG_Registration.h"
#include "StopCriteria.h"
#include "common.h"

using namespace levelloop;

namespace {

// The attribute objects of a level, in the order of the attribute region.
enum Object { kTemplate = 0, kSubject = 1, kWarpedTemplate = 2, kWarpedSubject = 3 };

// A random stream per level, object and re-warp count, so that every
// selection draws its own sequence whatever the thread timing.
unsigned StreamId(int level, int object, int rewarps) {
  // The packing keeps ids distinct as long as the object is below 4 and the re-warp count below
  // 1024. Level 1, object 2, re-warp 3 gives (1024 + 3) * 4 + 2 = 4110.
  return (static_cast<unsigned>(level) * 1024u + static_cast<unsigned>(rewarps)) * 4u +
         static_cast<unsigned>(object);
}

void SetZero(Fvector3d*** field, int rows, int columns, int planes) {
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) field[p][r][c] = Fvector3d{0.0f, 0.0f, 0.0f};
}

void Copy(unsigned char*** from, unsigned char*** to, int rows, int columns, int planes) {
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) to[p][r][c] = from[p][r][c];
}

// field <- field + increment.
void Add(Fvector3d*** field, Fvector3d*** increment, int rows, int columns, int planes) {
  // A plain voxelwise sum, written in place over the first field. It is not a composition: the
  // increment is not looked up at displaced positions, unlike the update of the side fields in
  // TARVEX_CORE.
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        Fvector3d& v = field[p][r][c];
        const Fvector3d& u = increment[p][r][c];
        v = Fvector3d{v.x + u.x, v.y + u.y, v.z + u.z};
      }
}

}  // namespace

bool QX_ALG_Registration::StopCriteria(Fvector3d*** field, unsigned char*** mask,
                                       Definition_of_TARVEX* param, int rows, int columns,
                                       int planes) const {
  // The leading :: is required. Inside the member function the bare name finds the member itself
  // and hides the free function.
  return ::StopCriteria(field, mask, param->MAX_DEFORM_MAG, param->MEAN_DEFORM_MAG, rows, columns,
                        planes);
}

// Pure function of its arguments: it reads the parameters and touches no member, so a schedule can
// be checked without running a level. The result starts value-initialised, so whatever a branch
// leaves unset is 0 or false. n must not be 0.
QX_ALG_Registration::DisplacementIteration QX_ALG_Registration::DisplacementSchedule(
    int i, int n, bool post, const Definition_of_TARVEX& param) {
  const int level = param.Level;
  DisplacementIteration it{};
  // Since i stays below n the ratio starts at 0 and never reaches 1; with n = 10 the last value is
  // 0.9.
  it.ratio = static_cast<float>(i) / static_cast<float>(n);
  // The two weights sum to 1 and shift from the first kernel to the second: 0.5 and 0.5 at ratio
  // 0, 0.25 and 0.75 at ratio 0.5.
  it.kernelWeight[0] = static_cast<float>((1.0f - it.ratio) * 0.5);
  it.kernelWeight[1] = static_cast<float>((1.0f + it.ratio) * 0.5);
  // Post-iterations search 0.7 of the level's range, take the full update and smooth each time.
  // They return here, so percentage, accumulation and rewarp stay at zero and false; the post loop
  // does not read them.
  if (post) {
    it.resolution = SearchRange(param.search_resolution_S[level] * 0.7, it.ratio);
    it.updateRatio = 1.0f;
    it.smooth = true;
    return it;
  }
  // The percentage follows the ratio the previous iteration left (0 before
  // the first); until that passes one half it keeps its starting 0.
  const float previous = i > 0 ? static_cast<float>(i - 1) / static_cast<float>(n) : 0.0f;
  // With n = 10, iteration 6 sees exactly 0.5 and still gets 0. Iteration 7 sees 0.6 and gets 1.2
  // * 1.6 = 1.92 times StartPercent.
  if (previous > 0.5f)
    it.percentage = static_cast<float>(1.2 * (param.StartPercent * (1.0f + previous)));
  it.resolution = SearchRange(param.search_resolution_S[level], it.ratio);
  // Falls linearly from the full level ratio towards half of it; at ratio 0.5 the factor is 0.75.
  it.updateRatio =
      static_cast<float>(param.DeformUpdateRatio_S[level] * (1 - 0.5 * it.ratio));
  // Share of each increment that is kept: 0.5 at ratio 0, 0.29 at ratio 0.5, nearing 0.08 at the
  // end, so late iterations move the fields less.
  it.accumulation = static_cast<float>((1.0 - static_cast<double>(it.ratio)) * 0.42 + 0.08);
  // With n = 10, iterations 0 to 7 smooth and iterations 8 and 9 do not, which leaves the late
  // detail in the fields.
  it.smooth = it.ratio < 0.75f;
  // The test for InnerLoopNum >= 1 must stay ahead of the modulo, which would otherwise divide by
  // zero. With n = 10 and InnerLoopNum = 4 the re-warps fall at i = 4 and i = 8; the first and
  // last iterations are excluded.
  it.rewarp = i > 0 && i < n - 1 && param.InnerLoopNum >= 1 && i % param.InnerLoopNum == 0;
  return it;
}

void QX_ALG_Registration::TARVEX_CORE(Definition_of_TARVEX* param) {
  Definition_of_TARVEX& P = *param;
  // Both checks come before the level is used as an index into the per-level arrays and before any
  // volume is allocated.
  ValidateRunParameters(P, GaussianWeights::kLargestSearchRange);
  CheckRunOutputs(P);
  const int level = P.Level;
  const float f = P.ResolutionFactor;
  const float vx = P.voxel_size_S[0], vy = P.voxel_size_S[1], vz = P.voxel_size_S[2];
  const SectionThreads threads;

  // Set-up.
  const Alg_Diffeomorphism levelAlgebra(-1000.0f);
  LevelInputs in(P, f);
  const int R = in.rows, C = in.columns, Z = in.planes;
  ByteVolume &templ = in.templ, &subject = in.subject;
  ByteVolume warpedTemplate(R, C, Z), warpedSubject(R, C, Z);
  // By prefix: v is a side's field, f and b its forward and backward exponentials, d the
  // displacement gathered since the last re-warp, u the increment of the current iteration. T is
  // the template side, S the subject side.
  FieldVolume vT(R, C, Z), vS(R, C, Z), fT(R, C, Z), bT(R, C, Z), fS(R, C, Z), bS(R, C, Z);
  FieldVolume dT(R, C, Z), dS(R, C, Z), uT(R, C, Z), uS(R, C, Z), composed(R, C, Z);
  const bool labels = P.LabelImageInput;

  const int s = P.FeatureScale_S[level];
  // One over the number of voxels in a cube of half-width s without its centre: s = 1 gives 1/26,
  // s = 2 gives 1/124.
  InvHoodSize = 1.0f / static_cast<float>((2 * s + 1) * (2 * s + 1) * (2 * s + 1) - 1);
  std::printf("scale=%d\n", s);

  // Starting fields: zero, or the previous level's last side fields.
  if (P.OpenDeformationFieldFromLastScale && level > 0) {
    std::printf("Opening deformation field from last resolution...\n");
    Alg_GaussianSmooth smoother(P.DfmSmthCoeff, R, C, Z);
    const struct {
      const char* stem;
      FieldVolume &v, &forward, &backward;
      ByteVolume &image, &warped;
    } sides[2] = {{"Template", vT, fT, bT, templ, warpedTemplate},
                  {"Subject", vS, fS, bS, subject, warpedSubject}};
    for (const auto& side : sides) {
      const std::string stem = std::string(side.stem) + "Velocity-";
      // The index is the last iteration of the previous level: with 50 iterations there, file 49
      // is opened. The loop below writes that index on a normal finish and on an early stop, so
      // both places must agree on it.
      OpenDeformationField(Indexed(P.OutputDir, stem.c_str(), P.iter_S[level - 1] - 1).c_str(),
                           side.v.v, R, C, Z, param, false);
      smoother.SmoothDeformationField(side.v.v, side.v.v, P.DfmSmthCoeff, R, C, Z);
      if (P.OutputTemporayResults)
        WriteDeformationField((P.OutputDir + stem + "Init.img").c_str(), side.v.v, R, C, Z, false);
      // The exponentials and the warped image are rebuilt from the opened field here, so that the
      // first iteration already matches half-way images that agree with it.
      levelAlgebra.ExponentialDeformationFilter_V2(side.v.v, side.forward.v, R, C, Z, false);
      levelAlgebra.ExponentialDeformationFilter_V2(side.v.v, side.backward.v, R, C, Z, true);
      WarpIntensityImage(side.image.v, side.warped.v, side.backward.v, R, C, Z);
    }
  } else {
    // With no starting deformation the half-way images are the inputs themselves.
    Copy(templ.v, warpedTemplate.v, R, C, Z);
    Copy(subject.v, warpedSubject.v, R, C, Z);
  }

  std::unique_ptr<Image3D> objects[4];
  unsigned char*** const images[4] = {templ.v, subject.v, warpedTemplate.v, warpedSubject.v};
  for (int k = 0; k < 4; ++k) {
    objects[k] = std::make_unique<Image3D>(images[k], R, C, Z, vx, vy, vz);
    objects[k]->SetStreamId(StreamId(level, k, 0));
  }
  static const char* const kNames[4] = {"template", "subject", "warped template",
                                        "warped subject"};
  const Ivector3d window = {1, 1, 0};
  // Key point count per object, refreshed by select. HierarchicalDeform3D takes it together with
  // the object's DrivingVoxels, so the two must come from the same selection.
  int counts[4] = {0, 0, 0, 0};
  const auto select = [&](int k, float percentage) {
    counts[k] = objects[k]->ChangeKeyPoint(window, percentage, 1.0f);
    std::printf("%d key points selected in the %s image\n", counts[k], kNames[k]);
  };
  // Each k touches just its own object and its own count, which lets the four run side by side.
  // Features are computed before the selection.
  threads.FourWays([&](int k) {
    objects[k]->ComputerFeature(s, P.CannyGaussianSigma);
    // Relative names: the attribute volumes land in the current directory.
    if (P.OutputTemporayResults && k == kTemplate) objects[k]->WriteImgAttribute("MdlImg");
    if (P.OutputTemporayResults && k == kSubject) objects[k]->WriteImgAttribute("ObjImg");
    select(k, 0.0f);
  });

  // A matrix left by an earlier level is released before a new one is made, so repeated calls do
  // not pile them up.
  if (AffineMatrix != nullptr) FreeMatrix(AffineMatrix);
  AffineMatrix = nullptr;
  CreateMatrix(&AffineMatrix, 4, 4);
  ratio_iteration = 0.0f;
  // Capped at two because the schedule yields two weights and the post-processing two widths.
  const int kernels = nKernels < 2 ? nKernels : 2;
  if (level >= 0 && level <= 2)
    for (int k = 0; k < kernels; ++k) KernelSigma[k] = P.KernelWidth_S[k];

  FILE* diceLog = nullptr;
  // Level 0 starts a fresh log and later levels append, so one file gathers the whole run. Without
  // labels the pointer stays null.
  if (labels) diceLog = myopen(DiceLogPath(P).c_str(), level == 0 ? "wt" : "a+");
  float bestDice = 0.0f;
  // The field must carry subject labels onto the template grid, since the overlap is taken against
  // the template labels. bestDice persists across the main loop and the post-iterations.
  const auto logDice = [&](int i, Fvector3d*** field) {
    WarpSegmentImage(in.subjectLabels.v, in.warpedLabels.v, field, R, C, Z);
    LogDice(diceLog, i, CompuateAveragedDiceRatio(in.templateLabels.v, in.warpedLabels.v, R, C, Z),
            &bestDice);
  };
  const auto writeField = [&](const char* stem, int i, Fvector3d*** field) {
    WriteDeformationField(Indexed(P.OutputDir, stem, i).c_str(), field, R, C, Z, false);
  };
  // The settings every iteration and post-iteration starts with.
  const auto startIteration = [&](const DisplacementIteration& it) {
    // These are members shared by both sides, so they are set before the two sides start, not
    // inside them.
    DrivingVoxelStride = 1;
    ratio_iteration = it.ratio;
    for (int k = 0; k < kernels; ++k) KernelWeight[k] = it.kernelWeight[k];
  };
  const auto setSimilarity = [&] {
    SMR_THR = P.PointSimilarity_S[level];
    // Turns the similarity threshold into a difference on the 0 to 255 scale: 0.75 gives 63.75.
    AttributeDiffThreshold = static_cast<float>((1.0 - SMR_THR) * 255);
  };

  const int N = P.iter_S[level];
  float percentage = 0.0f;
  int rewarps = 0;
  for (int i = 0; i < N; ++i) {
    const DisplacementIteration it = DisplacementSchedule(i, N, false, P);
    percentage = it.percentage;
    startIteration(it);
    PrintIterationBanner(level, i, it.resolution, it.ratio);
    setSimilarity();
    std::printf("SMR_THR=%f\n", SMR_THR);

    // Correspondences between the half-way images, each side refining its
    // working displacement.
    const auto correspond = [&](Object own, Object other, FieldVolume& d,
                                FieldVolume& otherBackward, FieldVolume& u, int side) {
      // Each side is matched against the other side's key points and attributes and receives the
      // other side's backward field.
      HierarchicalDeform3D(objects[own]->DrivingVoxels, counts[own], objects[own]->Attributes,
                           d.v, otherBackward.v, u.v, objects[other]->DrivingVoxels,
                           counts[other], objects[other]->Attributes, R, C, Z, it.resolution,
                           param, P.InnerLoopNum, it.updateRatio, side);
    };
    // Both sides read both warped objects, so re-warping and re-selection wait until this step is
    // over.
    threads.BothSides(
        [&] { correspond(kWarpedTemplate, kWarpedSubject, dT, bS, uT, kTemplateSide); },
        [&] { correspond(kWarpedSubject, kWarpedTemplate, dS, bT, uS, kSubjectSide); });

    // Scaling happens once, in place, before the increments are used twice: summed into d for the
    // stopping test and the next search, and composed into v by update. An increment of 2 at
    // accumulation 0.5 counts as 1 in both.
    const float a = it.accumulation;
    for (int p = 0; p < Z; ++p)
      for (int x = 0; x < R; ++x)
        for (int y = 0; y < C; ++y) {
          Fvector3d& t = uT.v[p][x][y];
          Fvector3d& u = uS.v[p][x][y];
          t = Fvector3d{a * t.x, a * t.y, a * t.z};
          u = Fvector3d{a * u.x, a * u.y, a * u.z};
        }
    Add(dT.v, uT.v, R, C, Z);
    Add(dS.v, uS.v, R, C, Z);

    // Judged on the template side's displacement alone, with the template image as mask. It comes
    // before update, so on a stop this iteration's increments do not enter the side fields, and
    // the exponentials stay those of the last completed update.
    if (StopCriteria(dT.v, templ.v, param, R, C, Z)) {
      std::printf("########################################################\n");
      std::printf("##########Jump out of the loop##########################\n");
      std::printf("########################################################\n");
      // The next level opens the side fields of this level's last index.
      writeField("TemplateVelocity-", N - 1, vT.v);
      writeField("SubjectVelocity-", N - 1, vS.v);
      break;
    }

    // Each side composes its increment into its field, cleans and smooths
    // it and takes both exponentials.
    const auto update = [&](FieldVolume& u, FieldVolume& v, FieldVolume& forward,
                            FieldVolume& backward) {
      const Alg_Diffeomorphism algebra(-100.0f);
      // The output is also the second operand, so the composition has to work in place.
      algebra.C_Equals_A_Composite_B(u.v, v.v, v.v, R, C, Z);
      // The limit shrinks as the resolution factor grows: 30 at f = 1, 7.5 at f = 4. Cleaning
      // precedes smoothing so that outliers are not spread into their neighbours.
      DetectandSmoothExtraneousValueinDeformFld(v.v, 30.0f / f, R, C, Z);
      if (it.smooth) MultipleKernelSmoothing(v.v, v.v, KernelSigma, KernelWeight, nKernels, R, C, Z);
      // Both exponentials come from the same finished v; changing v after this point would leave
      // them out of step with it.
      algebra.ExponentialDeformationFilter_V2(v.v, forward.v, R, C, Z, false);
      algebra.ExponentialDeformationFilter_V2(v.v, backward.v, R, C, Z, true);
    };
    threads.BothSides([&] { update(uT, vT, fT, bT); }, [&] { update(uS, vS, fS, bS); });

    if (labels) {
      levelAlgebra.C_Equals_A_Composite_B(bS.v, fT.v, composed.v, R, C, Z);
      logDice(i, composed.v);
    }

    if (it.rewarp) {
      // Counted before the sides start, so both read the same number and the new objects get
      // stream ids not used before in this level.
      ++rewarps;
      const auto rewarp = [&](Object k, ByteVolume& image, ByteVolume& warped,
                              FieldVolume& backward, FieldVolume& d) {
        // Warps the original image with the whole backward field, not the previous warped image,
        // so interpolation blur does not build up.
        WarpIntensityImage(image.v, warped.v, backward.v, R, C, Z);
        objects[k] = std::make_unique<Image3D>(warped.v, R, C, Z, vx, vy, vz);
        objects[k]->SetStreamId(StreamId(level, k, rewarps));
        objects[k]->ComputerFeature(s, P.CannyGaussianSigma);
        // The new half-way image already contains the displacement gathered so far; keeping it in
        // d would count it twice.
        SetZero(d.v, R, C, Z);
      };
      threads.BothSides([&] { rewarp(kWarpedTemplate, templ, warpedTemplate, bT, dT); },
                        [&] { rewarp(kWarpedSubject, subject, warpedSubject, bS, dS); });
    }

    // Runs each iteration, re-warp or not, because the percentage changes and a rebuilt object has
    // no selection yet. The result serves the next iteration.
    threads.BothSides([&] { select(kWarpedTemplate, percentage); },
                      [&] { select(kWarpedSubject, percentage); });

    if (i == N - 1 || P.OutputTemporayResults) {
      writeField("TemplateForward-", i, fT.v);
      writeField("TemplateBackward-", i, bT.v);
      writeField("SubjectForward-", i, fS.v);
      writeField("SubjectBackward-", i, bS.v);
      writeField("TemplateVelocity-", i, vT.v);
      writeField("SubjectVelocity-", i, vS.v);
      // These two files hold the scaled increments of this iteration, not complete fields.
      writeField("Forward-", i, uT.v);
      writeField("Backward-", i, uS.v);
      // The warped images date from the last re-warp. The final iteration does not re-warp, so
      // they can lag behind the fields written beside them.
      WriteUCImg(Indexed(P.OutputDir, "WarpedTemplate-", i).c_str(), warpedTemplate.v, R, C, Z);
      WriteUCImg(Indexed(P.OutputDir, "WarpedSubject-", i).c_str(), warpedSubject.v, R, C, Z);
      objects[kWarpedTemplate]->DumpKPPoint(Indexed(P.OutputDir, "TemplateKP-", i).c_str());
      objects[kWarpedSubject]->DumpKPPoint(Indexed(P.OutputDir, "SubjectKP-", i).c_str());
    }
  }

  // Post-processing at the finest level: the composed fields refined from
  // the unwarped images.
  if (level == 2 && P.NeedPostProcessing) {
    const float postSigmas[2] = {3.0f, 1.0f};
    // Replaces the level's widths for good; the set-up of the next call restores them from
    // KernelWidth_S.
    for (int k = 0; k < kernels; ++k) KernelSigma[k] = postSigmas[k];
    // From here vT and vS change meaning: they hold the composed displacement between the two
    // images, no longer the half-way side fields.
    levelAlgebra.C_Equals_A_Composite_B(bS.v, fT.v, vT.v, R, C, Z);
    levelAlgebra.C_Equals_A_Composite_B(bT.v, fS.v, vS.v, R, C, Z);
    // The unwarped images were last selected at set-up with percentage 0; this repeats it with the
    // percentage the main loop ended on.
    select(kTemplate, percentage);
    select(kSubject, percentage);
    // Changes the caller's parameter object, and the value stays after the return.
    P.UsingForcesFromObject = false;
    for (int j = 0; j < P.PostIteration; ++j) {
      const DisplacementIteration it = DisplacementSchedule(j, P.PostIteration, true, P);
      startIteration(it);
      setSimilarity();
      std::printf("PostIteration=%d  SMR_THR=%f\n", j + 1, SMR_THR);
      const auto refine = [&](Object own, Object other, FieldVolume& v, FieldVolume& otherBackward,
                              FieldVolume& u, int side) {
        HierarchicalDeform3D(objects[own]->DrivingVoxels, counts[own], objects[own]->Attributes,
                             v.v, otherBackward.v, u.v, objects[other]->DrivingVoxels,
                             counts[other], objects[other]->Attributes, R, C, Z, it.resolution,
                             param, P.InnerLoopNum, it.updateRatio, side);
        // The increment is added whole, without the accumulation factor of the main loop, and
        // smoothing follows each time. bS and bT are not recomputed here and keep their main loop
        // values.
        Add(v.v, u.v, R, C, Z);
        MultipleKernelSmoothing(v.v, v.v, KernelSigma, KernelWeight, nKernels, R, C, Z);
      };
      threads.BothSides([&] { refine(kTemplate, kSubject, vT, bS, uT, kTemplateSide); },
                        [&] { refine(kSubject, kTemplate, vS, bT, uS, kSubjectSide); });
      // The iteration number restarts at 0 in the same log, after the entries of the main loop.
      if (labels) logDice(j, vT.v);
      if (P.OutputTemporayResults) {
        writeField("TemplatePost-", j, vT.v);
        writeField("SubjectPost-", j, vS.v);
      }
    }
  }

  // Level end: the result pair, template to subject and subject to template.
  CloseDiceLog(diceLog, P);
  const std::string result = ResultPath(P);
  const std::string inverse = InverseResultPath(result);
  if (P.NeedPostProcessing) {
    WriteDeformationField(result.c_str(), vT.v, R, C, Z, false);
    WriteDeformationField(inverse.c_str(), vS.v, R, C, Z, false);
  } else {
    // One buffer serves both directions, so the first composition must be written out before the
    // second overwrites it.
    levelAlgebra.C_Equals_A_Composite_B(bS.v, fT.v, composed.v, R, C, Z);
    WriteDeformationField(result.c_str(), composed.v, R, C, Z, false);
    levelAlgebra.C_Equals_A_Composite_B(bT.v, fS.v, composed.v, R, C, Z);
    WriteDeformationField(inverse.c_str(), composed.v, R, C, Z, false);
  }
  std::printf("Deformation step on scale %d has been finished!\n", static_cast<int>(f));
}
