// The earlier engine object, its parameter intake and the level loop.
#include "Earlier_QX_ALG_Registration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "Alg_GaussianSmooth.h"
#include "CoarserResultPair.h"
#include "Earlier_Alg_Diffeomorphism.h"
#include "FieldDivergence.h"
#include "LevelFieldFiles.h"
#include "RunDirectoryLock.h"
#include "RunFiles.h"
#include "RunInterruption.h"
#include "SectionThreads.h"
#include "StopCriteria.h"
#include "common.h"

namespace earlier {
namespace {

// The C generator is seeded for the run; nothing draws from it.
void SeedRandom() {
  // An unset variable falls back to the current time. Text that is not a number seeds with 0,
  // since strtoul returns 0 for it.
  const char* seed = std::getenv("TARVEX_SEED");
  std::srand(seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10))
                  : static_cast<unsigned>(std::time(nullptr)));
}

// The inverse of a result field: the name less its last four characters
// (normally ".img") followed by "_inverse.img"; shorter names keep every
// character.
std::string InverseResultName(const std::string& result) {
  // "result.img" gives "result_inverse.img" and "ab" gives "ab_inverse.img". The overlap check,
  // the guard on the coarser pair and the final write each call this with the same string, so they
  // mean the same file.
  return (result.size() < 4 ? result : result.substr(0, result.size() - 4)) + "_inverse.img";
}

// No separator is added, so dir has to end in one: "out/" with stem "TemplateVelocity-" and k = 49
// gives "out/TemplateVelocity-49.img".
std::string Numbered(const std::string& dir, const char* stem, int k) {
  return dir + stem + std::to_string(k) + ".img";
}

void WriteField(const std::string& path, Fvector3d*** f, int X, int Y, int Z) {
  WriteDeformationFieldRowsPlanes(path.c_str(), f, X, Y, Z, false);
}

// Every f-th voxel of the full-size labels, without averaging.
void DownSample(unsigned char*** full, ImgAttribute*** a, unsigned char*** labels, float f,
                int X, int Y, int Z) {
  // Volumes are indexed plane, row, column, that is [z][x][y]. Swapping the last two would read
  // past the rows whenever X and Y differ.
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) {
        // With f = 4, level voxel (1, 2, 3) takes full-size voxel (4, 8, 12). The level sizes are
        // truncated quotients, so the largest index times f stays inside the full volume.
        const unsigned char v = full[static_cast<int>(p * f)][static_cast<int>(r * f)]
                                    [static_cast<int>(c * f)];
        // The label is stored twice: the attribute records go to the matching, and the plain label
        // volume goes to StopCriteria and the attribute stage.
        a[p][r][c].Tissue = v;
        labels[p][r][c] = v;
      }
}

// The run diverged in iteration m of its level: the options that drive the
// step size there. The search range sets how far a match may lie and how
// widely it is spread.
DivergedRun DivergedAt(const Definition_of_TARVEX& p, int m) {
  // Level counts from 0 and indexes the per-level settings, while the message counts levels from
  // 1. The iteration m stays zero-based.
  const int level = p.Level;
  char settings[256];
  const int n = std::snprintf(
      settings, sizeof settings, "-R %g (level %d), -r %d (level %d), -c %g, -dr %g (level %d)",
      static_cast<double>(p.Deform_RATE_S[level]), level + 1, p.search_resolution_S[level],
      level + 1, static_cast<double>(p.smoothFactor),
      static_cast<double>(p.DeformUpdateRatio_S[level]), level + 1);
  // The confidence scales the fields a level takes over from the one before.
  if (level > 0 && n > 0 && static_cast<std::size_t>(n) < sizeof settings)
    std::snprintf(settings + n, sizeof settings - n, ", -C %g",
                  static_cast<double>(p.ConfidenceOnLastDeformation));
  return {level + 1, m, settings};
}

// What a run of these settings reads (the two volumes: the files -O, -MT and
// -MS name are printed, never opened) and writes: the result pair, its lock
// file, the fields and driving voxels of every level's last iteration (of
// every iteration with -T, which adds the "-Init" velocities and the
// attribute volumes in the current directory).
void AddRunFiles(const Definition_of_TARVEX& p, RunFiles* files) {
  // Each name registered here has to match one that DoMethod or TARVEX_CORE really uses. A new
  // output file needs an entry too, or the overlap check cannot see it.
  files->Reads("the template", p.TemplateFileName);
  files->Reads("the subject", p.SubjectFileName);
  const std::string result = p.OutputDirectory + p.DeformationFieldFileName;
  files->Writes("the result field", result);
  files->Writes("the inverse result", InverseResultName(result));
  // Made while the run works and removed when it ends: an input of that name
  // would be gone.
  files->Writes("the lock file", RunDirectoryLock::FileOf(p.OutputDirectory));
  const bool every = p.OutputTemporayResults;
  // The attribute dumps are named without the output directory.
  if (every)
    for (const char* image : {"MdlImg", "ObjImg"})
      for (const char* part : {"_Tissue", "_Edge", "_Geometric", "_VNvolume", "_CSFBG"})
        files->Writes("the attribute volume", std::string(image) + part);
  // The counts are copied so that the predicate below holds its own values and does not depend on
  // p.
  const int iterations[3] = {p.iter_S[0], p.iter_S[1], p.iter_S[2]};
  files->WritesNamed(
      "the level file", p.OutputDirectory, [iterations, every](const std::string& name) {
        // Each level after the first writes these two names again, so the files that remain come
        // from the finest level.
        if (every && (name == "TemplateVelocity-Init.img" || name == "SubjectVelocity-Init.img"))
          return true;
        // With iteration counts 50, 40 and 30, the numbers 49, 39 and 29 match. With temporary
        // results every number below one of the counts matches, here 0 to 49.
        long long m = 0;
        for (const char* stem : {"TemplateForward-", "TemplateBackward-", "SubjectForward-",
                                 "SubjectBackward-", "TemplateVelocity-", "SubjectVelocity-",
                                 "Forward-", "Backward-", "TemplateKP-", "SubjectKP-"})
          if (RunFiles::NumberedName(name, stem, &m))
            for (int n : iterations)
              if (m == n - 1 || (every && m < n)) return true;
        return false;
      });
}

}  // namespace

// The kernel vectors start as zeros and are filled at each level by TARVEX_CORE. Parameters is
// owned by this object alone, which is why copying is deleted.
QX_ALG_Registration::QX_ALG_Registration(int nKernels)
    : KernelSigmas(nKernels, 0.0f),
      KernelWeights(nKernels, 0.0f),
      KernelNum(nKernels),
      Parameters(new Definition_of_TARVEX) {
  SeedRandom();
}

// A completed level has already freed the driving voxels and set the pointers to null, so these
// calls then do nothing. They matter when a level is left early.
QX_ALG_Registration::~QX_ALG_Registration() {
  delete Parameters;
  std::free(TemplateDrivingPoints);
  std::free(SubjectDrivingPoints);
}

bool QX_ALG_Registration::ParseCommand(int argc, char** argv, int index) {
  // Validation comes before printing, so the banner shows only accepted values. Bad input ends the
  // process, so the return value carries no failure.
  Parameters->ObtainParm(argc, argv, index);
  Parameters->Validate();
  PrintParms(Parameters);
  return true;
}

void QX_ALG_Registration::PrintParms(const Definition_of_TARVEX* p) const {
  std::printf("##################################################################\n");
  std::printf("#############Print Parameters ####################################\n");
  std::printf(" search_resolution = (%d %d %d)\n", p->search_resolution_S[0],
              p->search_resolution_S[1], p->search_resolution_S[2]);
  // Only the first level's rate is printed; each level reads its own entry of Deform_RATE_S.
  std::printf("iter = %d,%d,%d\n Deform_RATE=%f\n Affine_Degree=%f\n MatchingDegreeOfMdlOnImgEdge=%f\n",
              p->iter_S[0], p->iter_S[1], p->iter_S[2], p->Deform_RATE_S[0], p->Affine_Degree,
              p->MatchingDegreeOfMdlOnImgEdge);
  std::printf(" Pont similarity = %f\n", p->PointSimilarity);
  std::printf(" smoothFactor=%f\n", p->smoothFactor);
  if (p->IntensityImageInput) {
    std::printf(" Warping result on orignal image will be saved!\n");
    std::printf(" The Original File is %s\n", p->IntensityImageFileName.c_str());
  } else {
    std::printf(" No Original Image Inputed.\n");
  }
  if (p->BigVN) std::printf("\n\n *************\n  big ventricle\n *************\n");
  if (p->InitialUpdate) std::printf(" InitialUpdate=%d\n", 1);
  std::printf(" Image size = (%d %d %d)\n", p->Image_X_Size, p->Image_Y_Size, p->Image_Z_Size);
  if (p->YoungBrain) std::printf("\n\n ... YoungBrain!\n\n");
  if (p->OutputTemporayResults)
    std::printf(" The temperal dump directory is %s\n", p->OutputDirectory.c_str());
  else
    std::printf(" Will not output temporary warping results.\n");
  std::printf(" DfmSmthCoeff=%f, DfmSmthTimes=%d\n\n", p->DfmSmthCoeff, p->DfmSmthTimes);
  std::printf(" ConfidenceOnLastDeformation=%f\n", p->ConfidenceOnLastDeformation);
  if (p->Soft_Correspondence) {
    std::printf("Soft correspondence detection will be used.\n");
    std::printf("AdditionSmth = %f\n", p->AdditionalSmth);
  }
  // The block sizes and overlaps are shown at full resolution. TARVEX_CORE shifts them down for
  // the coarser levels.
  if (p->UsingTPSRegularization) {
    std::printf("TPS parameters: \n");
    std::printf("The max control point in block is %d\n", p->MaxTPSPoint);
    std::printf("Block_size = %dx%dx%d  Overlap_Step = %dx%dx%d   Lemda = %f  Lemda2 = %f\n",
                p->Block_X_Size, p->Block_Y_Size, p->Block_Z_Size, p->Over_X_Step,
                p->Over_Y_Step, p->Over_Z_Step, p->TPS_Lemda, p->TPS_Lemda2);
    std::printf("TPS_Decomposition Level is %d  TPS_Tolorence is %f\n",
                p->TPS_Decomposition_Level, p->Residual_Tolerance);
  } else {
    std::printf("Using the gaussian smoothing procedure.\n");
  }
  if (p->TemplateMaskInput) std::printf("Template mask is %s\n", p->TemplateMaskFileName.c_str());
  if (p->SubjectMaskInput) std::printf("Subject mask is %s\n", p->SubjectMaskFileName.c_str());
}

void QX_ALG_Registration::DoMethod() {
  Definition_of_TARVEX* parm = Parameters;
  // The run ends before level 0 when an input is missing or too short.
  for (const std::string* input : {&parm->TemplateFileName, &parm->SubjectFileName})
    CheckRawVolumeFile(input->c_str(), parm->Image_X_Size, parm->Image_Y_Size,
                       parm->Image_Z_Size, 1);
  // Nor does it start when it would overwrite a file it was given, or while
  // another run writes into its directory.
  RunFiles files;
  AddRunFiles(*parm, &files);
  files.RefuseOverlaps();
  // The lock is held until the function returns. It is declared before coarserPair and so
  // destroyed after it, which keeps the directory reserved while that guard is still cleaning up.
  const RunDirectoryLock lock(parm->OutputDirectory);
  // This measures processor time summed over all threads, so with both sides running at once it
  // can exceed the elapsed time.
  const std::clock_t t0 = std::clock();
  std::optional<CoarserResultPair> coarserPair;
  for (int i = 0; i < 3; ++i) {
    EndRunIfInterrupted();
    std::printf("\n#####################################################################\n");
    std::printf("##################Processing %d Level #############################\n", i + 1);
    std::printf("\n#####################################################################\n");
    // The factor is 4, 2 and 1 for i = 0, 1 and 2. Level and ResolutionFactor have to change
    // together, because TARVEX_CORE takes sizes from one and per-level settings from the other.
    parm->ResolutionFactor = static_cast<float>(1 << (2 - i));
    parm->Level = i;
    // The first level has no earlier velocities to open.
    parm->OpenDeformationFieldFromLastScale = i != 0;
    // Every level writes its result pair under the same names, so a finer level replaces the
    // coarser one and the full-size pair is left at the end.
    TARVEX_CORE(parm);
    // From here a complete but coarse pair is on disk, which could be mistaken for the final
    // result if the run ended now.
    if (i == 0) {
      const std::string result = parm->OutputDirectory + parm->DeformationFieldFileName;
      coarserPair.emplace(result, InverseResultName(result));
    }
  }
  coarserPair.reset();
  // POSIX clocks tick a million times a second. The division drops the fraction: 90.7 seconds
  // prints as 90 seconds, 1.5 minutes and 0.025 hours.
  const long long s = static_cast<long long>(std::clock() - t0) / 1000000;
  std::printf("Computation Time is %f sec    %f min    %f hour\n", double(s), s / 60.0,
              s / 3600.0);
}

// One level runs from labels to result: sample both inputs, take over the previous velocities,
// pick driving voxels, then iterate. Each iteration matches both sides, folds the updates into the
// velocities, and turns these into forward and backward fields for the next one. The result joins
// the two half-way maps. Members set here point into local storage and are cleared at the end.
void QX_ALG_Registration::TARVEX_CORE(Definition_of_TARVEX* parm) {
  const int FX = parm->Image_X_Size, FY = parm->Image_Y_Size, FZ = parm->Image_Z_Size;
  const std::string& dir = parm->OutputDirectory;
  mvcd::Volume<unsigned char> full(FX, FY, FZ);
  ReadUCImg(parm->TemplateFileName.c_str(), full.v, FX, FY, FZ);
  std::printf("\n\n^^^^ Modle image input:%s\n", parm->TemplateFileName.c_str());

  const float f = parm->ResolutionFactor;
  // Sizes are truncated: 181 voxels at factor 4 give 45, whose last voxel samples position 176.
  const int X = static_cast<int>(FX / f), Y = static_cast<int>(FY / f),
            Z = static_cast<int>(FZ / f);
  std::printf("image_x_size=%d\n image_y_size=%d z_size=%d\n", X, Y, Z);
  mvcd::Volume<ImgAttribute> templateAttr(X, Y, Z), subjectAttr(X, Y, Z);
  mvcd::Volume<unsigned char> templateLabels(X, Y, Z), subjectLabels(X, Y, Z);
  mvcd::Volume<unsigned char> templateMask(X, Y, Z), subjectMask(X, Y, Z);
  mvcd::Volume<Fvector3d> TV(X, Y, Z), SV(X, Y, Z), TF(X, Y, Z), TB(X, Y, Z), SF(X, Y, Z),
      SB(X, Y, Z), FU(X, Y, Z), BU(X, Y, Z), R(X, Y, Z);
  // The masks are borrowed from the local volumes and must not be used after this method returns.
  TemplateMask = templateMask.v;
  SubjectMask = subjectMask.v;

  // The sphere size shrinks with the resolution but never below 3: a FeatureScale of 8 at factor 4
  // gives 2, which is raised to 3.
  int fs = static_cast<int>(parm->FeatureScale / static_cast<double>(f));
  if (fs <= 3) fs = 3;
  std::printf("scale=%d\n", fs);

  DownSample(full.v, templateAttr.v, templateLabels.v, f, X, Y, Z);
  // The full-size buffer is used again for the subject, so the template has to be sampled before
  // this read.
  ReadUCImg(parm->SubjectFileName.c_str(), full.v, FX, FY, FZ);
  std::printf("\n\n^^^^ object image input: %s\n", parm->SubjectFileName.c_str());
  DownSample(full.v, subjectAttr.v, subjectLabels.v, f, X, Y, Z);

  const Alg_Diffeomorphism algebra(0);
  if (parm->OpenDeformationFieldFromLastScale) {
    std::printf("Opening deformation field from last resolution...\n");
    // With 50 iterations at the previous level this opens number 49. An early stop there saves its
    // velocities under the same number, so the file exists either way.
    const int k = parm->iter_S[parm->Level - 1] - 1;
    struct Start {
      const char* stem;
      const char* init;
      Fvector3d*** v;
      Fvector3d*** forward;
      Fvector3d*** backward;
    } starts[] = {{"TemplateVelocity-", "TemplateVelocity-Init.img", TV.v, TF.v, TB.v},
                  {"SubjectVelocity-", "SubjectVelocity-Init.img", SV.v, SF.v, SB.v}};
    // The order matters: the velocity is read and smoothed in place before the exponentials, so
    // both directions come from the same smoothed field and stay inverse to each other.
    for (const Start& s : starts) {
      OpenDeformationField(Numbered(dir, s.stem, k).c_str(), s.v, X, Y, Z, parm->SmoothingTimes,
                           parm->ConfidenceOnLastDeformation, false);
      Alg_GaussianSmooth smoother(parm->DfmSmthCoeff, X, Y, Z);
      smoother.SmoothDeformationField(s.v, s.v, parm->DfmSmthCoeff, X, Y, Z);
      if (parm->OutputTemporayResults) WriteField(dir + s.init, s.v, X, Y, Z);
      algebra.ExponentialDeformationFilter_V2(s.v, s.forward, X, Y, Z, false);
      algebra.ExponentialDeformationFilter_V2(s.v, s.backward, X, Y, Z, true);
    }
  }

  // The second half of the previous level may have replaced the thresholds, so each level sets
  // them back before its first selection.
  DrivingThreshold = Threshold{229, 102, 21, 170, 63};
  // The two sides run at once, each with half of the threads for its own
  // loops. Every loop gives the same bits at any thread count.
  const SectionThreads sides;
  sides.BothSides(
      [&] {
        AttributeStage(kTemplateSide, templateAttr.v, templateLabels.v, fs, parm, X, Y, Z,
                       "MdlImg");
      },
      [&] {
        AttributeStage(kSubjectSide, subjectAttr.v, subjectLabels.v, fs, parm, X, Y, Z, "ObjImg");
      });
  EndRunIfInterrupted();

  // The thin-plate-spline models keep the level's first driving voxels.
  std::vector<Ivector3d> templateList(TemplateDrivingPoints,
                                      TemplateDrivingPoints + TemplateDrivingPointNum);
  // These are copies, because later selections replace the driving-voxel arrays while the spline
  // models go on using the first set.
  std::vector<Ivector3d> subjectList(SubjectDrivingPoints,
                                     SubjectDrivingPoints + SubjectDrivingPointNum);
  // One displacement per listed point, starting at zero.
  std::vector<Fvector3d> templateDeforms(templateList.size()), subjectDeforms(subjectList.size());
  // The members point into the local vectors, so the vectors must not be resized during the level.
  TemplatePointList = templateList.data();
  TemplatePointListNum = TemplateDrivingPointNum;
  TemplatePointDeforms = templateDeforms.data();
  SubjectPointList = subjectList.data();
  SubjectPointListNum = SubjectDrivingPointNum;
  SubjectPointDeforms = subjectDeforms.data();

  // The shift is 2, 1 and 0 from coarse to fine, so a block of 32 voxels becomes 8, 16 and 32 and
  // covers about the same anatomy. The point limit and the weights are not scaled.
  const int s = 2 - parm->Level;
  TPS_PARAMETERS tpsParameters{parm->Block_X_Size >> s, parm->Block_Y_Size >> s,
                               parm->Block_Z_Size >> s, parm->Over_X_Step >> s,
                               parm->Over_Y_Step >> s,  parm->Over_Z_Step >> s,
                               parm->MaxTPSPoint,       parm->TPS_Lemda,
                               parm->TPS_Lemda2,        parm->Residual_Tolerance};
  // Each side has its own interpolator because the two run at the same time.
  Alg_TPS_Interpolation templateTPS(&tpsParameters), subjectTPS(&tpsParameters);
  CreateMatrix(&AffineMatrix[kTemplateSide], 4, 4);
  CreateMatrix(&AffineMatrix[kSubjectSide], 4, 4);

  // Without this reset the previous level's last ratio, such as 0.98, would trigger the late
  // threshold schedule in the first iteration.
  IterationRatio = 0;
  // The kernels run from widest to narrowest, and the narrowest carries half of the total weight
  // of 1.
  static const float kSigmas[5] = {2.5f, 2.0f, 1.8f, 1.6f, 1.2f};
  static const float kWeights[5] = {0.1f, 0.1f, 0.1f, 0.2f, 0.5f};
  // The limit of 5 stops the loop from reading past the tables when more kernels were asked for.
  for (int k = 0; k < KernelNum && k < 5; ++k) {
    KernelSigmas[k] = kSigmas[k];
    KernelWeights[k] = kWeights[k];
  }

  const int iterations = parm->iter_S[parm->Level];
  static const char* const kNames[3] = {"LOW", "MID", "HIGH"};
  const float vx = parm->voxel_size_S[0], vy = parm->voxel_size_S[1], vz = parm->voxel_size_S[2];
  int lastRun = 0;  // the iteration the result comes from (a stop ends the loop early)
  for (int m = 0; m < iterations; ++m) {
    EndRunIfInterrupted();
    lastRun = m;
    // IterationRatio still holds the previous iteration's value here. With 10 iterations it is 0.5
    // at m = 6, which does not pass, and 0.6 at m = 7, where the first new selection takes place.
    if (IterationRatio > 0.5f) {
      std::printf("focus change!\n");
      DrivingThreshold = ScheduledThreshold(IterationRatio);
      SelectDrivingVoxels(kTemplateSide, templateAttr.v, X, Y, Z);
      SelectDrivingVoxels(kSubjectSide, subjectAttr.v, X, Y, Z);
      if (parm->OutputTemporayResults) {
        WriteImgAttribute("MdlImg", templateAttr.v, X, Y, Z);
        WriteImgAttribute("ObjImg", subjectAttr.v, X, Y, Z);
      }
    }
    // The ratio starts at 0 and stays below 1, since m never reaches the iteration count.
    const float r = static_cast<float>(m) / static_cast<float>(iterations);
    IterationRatio = r;
    // The search radius shrinks along a Gaussian of sigma 0.6. A setting of 12 gives 12 at r = 0,
    // 8 at r = 0.5 (12 x 0.707 = 8.48) and 3 at r = 0.9.
    int res = static_cast<int>(parm->search_resolution_S[parm->Level] *
                               std::exp(-double(r) * r * 0.5 / 0.36));
    // Truncation can give 0, as for a setting of 1 at r = 0.5, and the search needs at least one
    // voxel.
    if (res < 1) res = 1;
    std::printf("\n\n\n*******%s RESOLUTION  i=%d:   resolution=%d  ratio_iteration=%f************\n",
                kNames[parm->Level], m, res, r);
    // The demand on similarity falls as the level proceeds: a PointSimilarity of 0.8 gives 0.801
    // at the start and 0.401 half-way. The small constant keeps it from sinking to 0.
    SimilarityThreshold = static_cast<float>(static_cast<double>((1 - r) * parm->PointSimilarity) +
                                             0.001);
    std::printf("SMR_THR=%f\n", SimilarityThreshold);
    // The update ratio grows from half its setting towards the full value: 0.2 gives 0.1 at r = 0
    // and 0.15 at r = 0.5.
    const float u = static_cast<float>(parm->DeformUpdateRatio_S[parm->Level] * (0.5 * r + 0.5));

    // Each side updates only its own fields and members.
    auto update = [&](Side side, Fvector3d*** V, Fvector3d*** own, Fvector3d*** otherBackward,
                      Fvector3d*** U) {
      const bool t = side == kTemplateSide;
      // The own side's points are matched against the other side's, using the own forward field
      // and the other side's backward field. The resulting update goes to U.
      HierarchicalDeform3D(t ? TemplateDrivingPoints : SubjectDrivingPoints,
                           t ? TemplateDrivingPointNum : SubjectDrivingPointNum,
                           t ? templateAttr.v : subjectAttr.v, own, otherBackward, U,
                           t ? SubjectDrivingPoints : TemplateDrivingPoints,
                           t ? SubjectDrivingPointNum : TemplateDrivingPointNum,
                           t ? subjectAttr.v : templateAttr.v, X, Y, Z, res, parm,
                           t ? &templateTPS : &subjectTPS, t ? TemplatePointList : SubjectPointList,
                           t ? TemplatePointDeforms : SubjectPointDeforms,
                           t ? TemplatePointListNum : SubjectPointListNum, &tpsParameters,
                           parm->InnerLoopNum, u, t ? TemplateMask : SubjectMask, side);
      const Alg_Diffeomorphism sideAlgebra(0);
      // V is both input and output: the update is merged into the velocity by the
      // Baker-Campbell-Hausdorff series, so the map remains the exponential of a single velocity
      // field.
      sideAlgebra.CalculateBCHComposition(V, U, V, 4, X, Y, Z, vx, vy, vz);
      // The limit is 7.5, 15 and 30 voxels from coarse to fine, the same distance at full size.
      // Outliers are treated before the smoothing, which would otherwise spread them to their
      // neighbours.
      DetectandSmoothExtraneousValueinDeformFld(V, 30 / f, X, Y, Z);
      MultipleKernelSmoothing(V, V, KernelSigmas.data(), KernelWeights.data(), KernelNum, X, Y,
                              Z);
    };
    // Each side reads the other's backward field while both run. This is sound because those
    // fields are rewritten only after both updates have ended, so both sides see the state of the
    // previous iteration.
    sides.BothSides([&] { update(kTemplateSide, TV.v, TF.v, SB.v, FU.v); },
                    [&] { update(kSubjectSide, SV.v, SF.v, TB.v, BU.v); });

    // In the first half of a level the mean velocity is removed, so the two sides move by equal
    // and opposite amounts towards a common middle. For x components 3 and 1 the mean is 2,
    // leaving 1 and -1.
    if (r < 0.5f) {
#pragma omp parallel for schedule(static)
      for (int z = 0; z < Z; ++z)
        for (int x = 0; x < X; ++x)
          for (int y = 0; y < Y; ++y) {
            Fvector3d& a = TV.v[z][x][y];
            Fvector3d& b = SV.v[z][x][y];
            // The mean has to be computed before either velocity changes, since a and b refer to
            // the stored voxels.
            const Fvector3d mean{(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f, (a.z + b.z) * 0.5f};
            a = Fvector3d{a.x - mean.x, a.y - mean.y, a.z - mean.z};
            b = Fvector3d{b.x - mean.x, b.y - mean.y, b.z - mean.z};
          }
    }

    auto exponentials = [X, Y, Z](Fvector3d*** V, Fvector3d*** forward, Fvector3d*** backward) {
      const Alg_Diffeomorphism side(0);
      side.ExponentialDeformationFilter_V2(V, forward, X, Y, Z, false);
      side.ExponentialDeformationFilter_V2(V, backward, X, Y, Z, true);
    };
    // The fields are rebuilt only now because removing the mean changed the velocities. Rebuilt
    // earlier, they would no longer belong to the velocities that are saved.
    sides.BothSides([&] { exponentials(TV.v, TF.v, TB.v); },
                    [&] { exponentials(SV.v, SF.v, SB.v); });
    // All eight fields are checked before any of them is tested for convergence or written, so a
    // diverged iteration leaves no field files of its own.
    RefuseDivergedFields({TV.v, SV.v, TF.v, TB.v, SF.v, SB.v, FU.v, BU.v}, X, Y, Z,
                         [&] { return DivergedAt(*parm, m); });

    std::printf("Template Forward...\n");
    // The results of this call and the next are ignored; only the test on the template's update
    // below can end the loop.
    StopCriteria(TF.v, templateLabels.v, parm->MAX_DEFORM_MAG, parm->MEAN_DEFORM_MAG, X, Y, Z);
    std::printf("Template velocity...\n");
    StopCriteria(TV.v, templateLabels.v, parm->MAX_DEFORM_MAG, parm->MEAN_DEFORM_MAG, X, Y, Z);
    std::printf("ForwardUpdate...\n");
    if (StopCriteria(FU.v, templateLabels.v, parm->MAX_DEFORM_MAG, parm->MEAN_DEFORM_MAG, X, Y,
                     Z)) {
      std::printf("########################################################\n");
      std::printf("##########Jump out of the loop##########################\n");
      std::printf("########################################################\n");
      // The next level starts from the velocities under the last index.
      WriteField(Numbered(dir, "TemplateVelocity-", iterations - 1), TV.v, X, Y, Z);
      WriteField(Numbered(dir, "SubjectVelocity-", iterations - 1), SV.v, X, Y, Z);
      // Leaving here skips the block below, so the stopped iteration saves only its two
      // velocities. The result pair is still composed after the loop.
      break;
    }

    // The last iteration is always saved, because the next level opens its velocities.
    if (m == iterations - 1 || parm->OutputTemporayResults) {
      const struct {
        const char* stem;
        Fvector3d*** field;
      } fields[] = {{"TemplateForward-", TF.v}, {"TemplateBackward-", TB.v},
                    {"SubjectForward-", SF.v},  {"SubjectBackward-", SB.v},
                    {"TemplateVelocity-", TV.v}, {"SubjectVelocity-", SV.v},
                    {"Forward-", FU.v},          {"Backward-", BU.v}};
      for (const auto& w : fields) WriteField(Numbered(dir, w.stem, m), w.field, X, Y, Z);
      SaveDrivingVoxel(Numbered(dir, "TemplateKP-", m).c_str(), TemplateDrivingPoints,
                       TemplateDrivingPointNum, X, Y, Z);
      SaveDrivingVoxel(Numbered(dir, "SubjectKP-", m).c_str(), SubjectDrivingPoints,
                       SubjectDrivingPointNum, X, Y, Z);
    }
  }

  // The result pair; the inverse goes into the update field, which has
  // served. Composed fields can reach farther than the fields they are made
  // of, so they are checked too, both before either is written.
  Fvector3d*** const inverse = FU.v;
  // The two sides meet in the middle, so a full map joins one side's forward field with the
  // other's backward field. The inverse of a composition reverses the order and inverts each part,
  // which is why the next line uses TB with SF.
  algebra.C_Equals_A_Composite_B(SB.v, TF.v, R.v, X, Y, Z);
  algebra.C_Equals_A_Composite_B(TB.v, SF.v, inverse, X, Y, Z);
  // After an early stop lastRun names the iteration that really produced the fields, not the last
  // one planned.
  RefuseDivergedFields({R.v, inverse}, X, Y, Z,
                       [&] { return DivergedAt(*parm, lastRun); });
  const std::string result = dir + parm->DeformationFieldFileName;
  WriteField(result, R.v, X, Y, Z);
  WriteField(InverseResultName(result), inverse, X, Y, Z);

  // The matrices are created anew at each level and have to be released here, or the next level
  // would overwrite the only pointers to them.
  FreeMatrix(AffineMatrix[kTemplateSide]);
  FreeMatrix(AffineMatrix[kSubjectSide]);
  AffineMatrix[kTemplateSide] = AffineMatrix[kSubjectSide] = nullptr;
  std::free(TemplateDrivingPoints);
  std::free(SubjectDrivingPoints);
  // Null pointers and zero counts let the next level start clean and keep the destructor from
  // freeing the arrays twice.
  TemplateDrivingPoints = SubjectDrivingPoints = nullptr;
  TemplateDrivingPointNum = SubjectDrivingPointNum = 0;
  // The lists, displacements and masks belong to locals that vanish on return, so these pointers
  // are cleared and not freed.
  TemplatePointList = SubjectPointList = nullptr;
  TemplatePointDeforms = SubjectPointDeforms = nullptr;
  TemplatePointListNum = SubjectPointListNum = 0;
  TemplateMask = SubjectMask = nullptr;
  std::printf("Deformation step on scale %d has been finished!\n", static_cast<int>(f));
}

}  // namespace earlier
