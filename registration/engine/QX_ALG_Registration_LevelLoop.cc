// The level driver and the symmetric log-domain level loop of the engine,
// with the members for the field files that pass between levels.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "Alg_Diffeomorphism.h"
#include "Alg_GaussianSmooth.h"
#include "CoarserResultPair.h"
#include "EngineTrace.h"
#include "Image3D.h"
#include "LevelFieldFiles.h"
#include "LevelLoopSupport.h"
#include "QX_ALG_Registration.h"
#include "RunDirectoryLock.h"
#include "RunInterruption.h"
#include "common.h"

using namespace levelloop;

// Runs a pairwise registration from the command line to the result files. RunPairwiseProgram
// parses and checks the parameters, locks the output directory and hands over to DoMethod, which
// calls the given level member three times, from coarse to fine. A level refines one velocity
// field from correspondences found in both directions and derives the forward and backward fields
// from it. Levels pass their state on through files: the last iteration writes its velocity, and
// the next level opens it as its start. The checks here end the process on failure, so they have
// to run before the first level.
void QX_ALG_Registration::CheckRunOutputs(const Definition_of_TARVEX& param) {
  // Looks at the bare parameter before any path is built from it; a name of exactly four
  // characters still passes.
  if (param.DeformationField_File.size() < 4) {
    std::fprintf(stderr, "\nError: DeformationField_File '%s' must have at least 4 characters.\n",
                 param.DeformationField_File.c_str());
    std::exit(1);
  }
  const std::string result = ResultPath(param);
  if (!IsDirectory(DirectoryOf(result))) {
    std::fprintf(stderr, "\nError: cannot write %s: its directory does not exist.\n",
                 result.c_str());
    std::exit(1);
  }
  // The level loop opens the Dice log only when label images are given, so its directory matters
  // only then.
  if (param.LabelImageInput) {
    const std::string log = DiceLogPath(param);
    if (!IsDirectory(DirectoryOf(log))) {
      std::fprintf(stderr, "\nError: cannot write the Dice log %s: its directory does not exist.\n",
                   log.c_str());
      std::exit(1);
    }
  }
}

// Inputs, the parameter file among them, and outputs go into one list, and the comparison runs
// once that list is complete; an output added after RefuseOverlaps would escape it.
void QX_ALG_Registration::CheckRunFiles(const Definition_of_TARVEX& param,
                                        const std::string& paramFile) {
  RunFiles files;
  files.Reads("Param_File", paramFile);
  AddRunInputs(param, &files);
  AddRunOutputs(param, &files);
  files.RefuseOverlaps();
}

// Two settings from param accompany each read. The leading :: in the call is needed because the
// member's own name hides the free function.
void QX_ALG_Registration::OpenDeformationField(const char* path, Fvector3d*** field, int rows,
                                               int columns, int planes,
                                               const Definition_of_TARVEX* param,
                                               bool header) const {
  ::OpenDeformationField(path, field, rows, columns, planes, param->SmoothingTimes,
                         param->ConfidenceOnLastDeformation, header);
}

void QX_ALG_Registration::WriteDeformationField(const char* path, Fvector3d*** field, int rows,
                                                int columns, int planes, bool header) const {
  WriteDeformationFieldRowsPlanes(path, field, rows, columns, planes, header);
}

int QX_ALG_Registration::RunPairwiseProgram(int argc, char** argv, LevelMember level) {
  QX_ALG_Registration* engine = new QX_ALG_Registration(2);
  if (engine->ParseCommand(argc, argv, 4)) {
    // Values that would break the run, inputs that do not hold the declared
    // size, results that could not be written or would overwrite an input
    // are refused before the first level allocates anything; then the run
    // takes its output directory for itself.
    ValidateRunParameters(*engine->Parm, GaussianWeights::kLargestSearchRange);
    CheckRunInputs(*engine->Parm);
    CheckRunOutputs(*engine->Parm);
    CheckRunFiles(*engine->Parm, argv[4]);
    // The lock needs a name: an unnamed temporary would be destroyed at the end of this statement,
    // while this object lives until the block returns and so spans the three levels.
    const RunDirectoryLock lock(engine->Parm->OutputDir);
    engine->DoMethod(level);
    // Covers an interruption that arrives after the last test inside the level loop, before the
    // run reports success.
    EndRunIfInterrupted();
    std::printf("Successfully complete the TARVEX algorithm for registration. \n");
    delete engine;
    return 0;
  }
  std::printf("End up with in-correct parameter input.\n");
  std::exit(0);
}

// The level step comes in as a pointer to member, so the same driver can serve another level loop
// with this signature. Parm and CurrentLevel are set before each call because the step reads its
// level and factor from there.
void QX_ALG_Registration::DoMethod(LevelMember level) {
  const double t0 = omp_get_wtime();
  std::optional<CoarserResultPair> coarserPair;
  for (int i = 0; i < 3; ++i) {
    EndRunIfInterrupted();
    std::printf("\n#####################################################################\n");
    std::printf("##################Processing %d Level #############################\n", i + 1);
    std::printf("\n#####################################################################\n");
    // The shift gives the factors 4, 2 and 1 for i = 0, 1 and 2.
    Parm->ResolutionFactor = static_cast<float>(1 << (2 - i));
    Parm->Level = i;
    // Level 0 starts from zero whatever the parameter file said; the finer
    // levels always continue from the level before.
    Parm->OpenDeformationFieldFromLastScale = i > 0;
    CurrentLevel = i;
    (this->*level)(Parm);
    // Made once level 0 has written its result and inverse, and kept until the reset after the
    // loop, so it spans the two finer levels.
    if (i == 0) coarserPair.emplace(ResultPath(*Parm), InverseResultPath(ResultPath(*Parm)));
  }
  coarserPair.reset();
  std::printf("Work took %f min. time.\n", (omp_get_wtime() - t0) / 60.0);
}

// The velocity v is the only state refined from one iteration to the next; forward and backward
// are rebuilt from it each time rather than updated on their own, so they cannot drift apart. An
// iteration searches correspondences from both sides, composes each update with v or -v, averages
// the two, smooths, and exponentiates. That order matters, since the next search reads the fields
// made at the end of this one.
void QX_ALG_Registration::TARVEX_CORE_LogD(Definition_of_TARVEX* param) {
  Definition_of_TARVEX& P = *param;
  const int level = P.Level;
  const float f = P.ResolutionFactor;
  const float vx = P.voxel_size_S[0], vy = P.voxel_size_S[1], vz = P.voxel_size_S[2];
  const SectionThreads threads;

  // Set-up.
  const Alg_Diffeomorphism levelAlgebra(-1000.0f);
  LevelInputs in(P, f);
  const int R = in.rows, C = in.columns, Z = in.planes;
  FieldVolume v(R, C, Z), forward(R, C, Z), backward(R, C, Z);
  FieldVolume templateUpdate(R, C, Z), subjectUpdate(R, C, Z);
  FieldVolume templateComposition(R, C, Z), subjectComposition(R, C, Z), negated(R, C, Z);
  const bool labels = P.LabelImageInput;

  const bool trace = enginetrace::On();
  if (trace) enginetrace::BeginLevel(P, R, C, Z, in.templ.v);

  const int s = P.FeatureScale_S[level];
  // The divisor is the number of voxels in a cube of radius s without its centre: s = 1 gives 1/26
  // and s = 2 gives 1/124. With s = 0 it would be zero.
  InvHoodSize = 1.0f / static_cast<float>((2 * s + 1) * (2 * s + 1) * (2 * s + 1) - 1);
  std::printf("scale=%d\n", s);

  // Initial velocity: zero at level 0, the previous level's last one after.
  if (P.OpenDeformationFieldFromLastScale && level > 0) {
    std::printf("Opening deformation field from last resolution...\n");
    // The number must match the last write of the previous level's loop, whose index is its
    // iteration count less one: after 30 iterations this opens number 29.
    const std::string previous = Indexed(P.OutputDir, "WholeVelocity-", P.iter_S[level - 1] - 1);
    OpenDeformationField(previous.c_str(), v.v, R, C, Z, param, false);
    {
      // Smoothed in place before the exponentials below, so that v and both deformation fields
      // start from the same smoothed velocity.
      Alg_GaussianSmooth smoother(P.DfmSmthCoeff, R, C, Z);
      smoother.SmoothDeformationField(v.v, v.v, P.DfmSmthCoeff, R, C, Z);
    }
    if (P.OutputTemporayResults)
      WriteDeformationField((P.OutputDir + "WholeVelocity-Init.img").c_str(), v.v, R, C, Z, false);
    // The first correspondence search reads forward and backward before the loop has rebuilt them,
    // so they must already agree with the opened velocity.
    threads.BothSides(
        [&] { levelAlgebra.ExponentialDeformationFilter_V2(v.v, forward.v, R, C, Z, false); },
        [&] { levelAlgebra.ExponentialDeformationFilter_V2(v.v, backward.v, R, C, Z, true); });
  }

  if (trace) enginetrace::LevelFields("open", v.v, forward.v, backward.v);

  Image3D templateImage(in.templ.v, R, C, Z, vx, vy, vz);
  Image3D subjectImage(in.subject.v, R, C, Z, vx, vy, vz);
  templateImage.SetStreamId(2 * level + kTemplateSide);
  subjectImage.SetStreamId(2 * level + kSubjectSide);
  float percentage = 0.0f;
  float importanceSigma = 1.0f;
  float bestDice = 0.0f;
  const Ivector3d window = {1, 1, 0};
  int templateCount = 0, subjectCount = 0;

  threads.BothSides(
      [&] {
        // Features are computed once per level; the loop only selects key points again from them.
        // The threshold 0 and sigma 1 passed here are also the starting values of percentage and
        // importanceSigma.
        templateImage.ComputerFeature(s, P.CannyGaussianSigma);
        if (P.OutputTemporayResults) templateImage.WriteImgAttribute("MdlImg");
        templateCount = templateImage.ChangeKeyPoint(window, 0.0f, 1.0f);
        std::printf("%d key points selected in the template image\n", templateCount);
      },
      [&] {
        subjectImage.ComputerFeature(s, P.CannyGaussianSigma);
        if (P.OutputTemporayResults) subjectImage.WriteImgAttribute("ObjImg");
        subjectCount = subjectImage.ChangeKeyPoint(window, 0.0f, 1.0f);
        std::printf("%d key points selected in the subject image\n", subjectCount);
      });
  EndRunIfInterrupted();

  // The matrix is a member and outlives the level, so the one from the level before is freed
  // first; otherwise each new level would leak a 4 x 4 matrix.
  if (AffineMatrix != nullptr) FreeMatrix(AffineMatrix);
  AffineMatrix = nullptr;
  CreateMatrix(&AffineMatrix, 4, 4);
  // This member still holds the final ratio of the level before, for example 0.9 after ten
  // iterations. The first iteration reads it as previousRatio, so a leftover value would raise the
  // key point settings from the start.
  ratio_iteration = 0.0f;
  std::printf("Kernal smoothing sigma is ");
  for (int k = 0; k < nKernels; ++k) {
    KernelSigma[k] = P.KernelWidth_S[k];
    std::printf("%f ", KernelSigma[k]);
  }
  std::printf("\n");

  FILE* diceLog = nullptr;
  // Level 0 starts the log afresh and the finer levels append, so one file covers the whole run.
  if (labels) diceLog = myopen(DiceLogPath(P).c_str(), level == 0 ? "wt" : "a+");

  const int N = P.iter_S[level];
  for (int i = 0; i < N; ++i) {
    EndRunIfInterrupted();
    if (trace) enginetrace::BeginIteration(i, v.v);
    // Saved before the member is overwritten below, so percentage and importanceSigma lag one
    // iteration behind r. With N = 10, iteration 6 has r = 0.6 but previousRatio = 0.5, so
    // percentage is still 0; iteration 7 sets it to 1.2 * 1.6 = 1.92 times StartPercent.
    const float previousRatio = ratio_iteration;
    DrivingVoxelStride = 1;
    if (previousRatio > 0.5f)
      percentage = static_cast<float>(1.2 * (P.StartPercent * (1.0f + previousRatio)));
    const float r = static_cast<float>(i) / static_cast<float>(N);
    ratio_iteration = r;
    importanceSigma = 1.0f * (1.0f + previousRatio);
    // The two weights sum to 1 and shift towards the second kernel: 0.5 and 0.5 at r = 0, 0.2 and
    // 0.8 at r = 0.6.
    KernelWeight[0] = static_cast<float>((1.0f - r) * 0.5);
    KernelWeight[1] = static_cast<float>((1.0f + r) * 0.5);
    const int resolution = SearchRange(P.search_resolution_S[level], r);
    PrintIterationBanner(level, i, resolution, r);

    SMR_THR = P.PointSimilarity_S[level];
    std::printf("SMR_THR=%f\n", SMR_THR);
    // Turns the similarity threshold into a difference on the byte scale: a similarity of 0.8
    // allows about 51.
    AttributeDiffThreshold = static_cast<float>((1.0 - SMR_THR) * 255);
    // The step shrinks from the full ratio towards half of it; with N = 10 the last iteration uses
    // 0.55 of the given value.
    const float updateRatio = static_cast<float>(P.DeformUpdateRatio_S[level] * (1 - 0.5 * r));

    if (r > 0.5f) {
      // Kept apart from the search below, because there each side reads the key points and count
      // of the other image as well; both selections must have ended by then. Up to r = 0.5 the
      // selection from the set-up stays in use.
      threads.BothSides(
          [&] {
            templateCount = templateImage.ChangeKeyPoint(window, percentage, importanceSigma);
            if (P.OutputTemporayResults)
              templateImage.WriteKeyPoint(Indexed(P.OutputDir, "Template-KP-", i + 1).c_str());
            std::printf("%d key points selected in the warped template image\n", templateCount);
          },
          [&] {
            subjectCount = subjectImage.ChangeKeyPoint(window, percentage, importanceSigma);
            if (P.OutputTemporayResults)
              subjectImage.WriteKeyPoint(Indexed(P.OutputDir, "Subject-KP-", i + 1).c_str());
            std::printf("%d key points selected in the warped subject image\n", subjectCount);
          });
    }

    // Correspondences from both sides, each folded into v by a BCH step.
    threads.BothSides(
        [&] {
          // Both sides read v, forward and backward at the same time, so neither may change them
          // here; each writes its own update and composition volumes.
          HierarchicalDeform3D(templateImage.DrivingVoxels, templateCount, templateImage.Attributes,
                               forward.v, backward.v, templateUpdate.v, subjectImage.DrivingVoxels,
                               subjectCount, subjectImage.Attributes, R, C, Z, resolution, param,
                               P.InnerLoopNum, updateRatio, kTemplateSide);
          const Alg_Diffeomorphism algebra(-100.0f);
          algebra.CalculateBCHComposition(v.v, templateUpdate.v, templateComposition.v, 3, R, C, Z,
                                          vx, vy, vz);
        },
        [&] {
          HierarchicalDeform3D(subjectImage.DrivingVoxels, subjectCount, subjectImage.Attributes,
                               backward.v, forward.v, subjectUpdate.v, templateImage.DrivingVoxels,
                               templateCount, templateImage.Attributes, R, C, Z, resolution, param,
                               P.InnerLoopNum, updateRatio, kSubjectSide);
#pragma omp parallel for schedule(static)
          // The subject side works in the opposite direction, whose velocity is -v. It needs a
          // negated copy, since the template side may be reading v at this moment.
          for (int p = 0; p < Z; ++p)
            for (int x = 0; x < R; ++x)
              for (int y = 0; y < C; ++y) {
                const Fvector3d u = v.v[p][x][y];
                negated.v[p][x][y] = {-u.x, -u.y, -u.z};
              }
          const Alg_Diffeomorphism algebra(-100.0f);
          algebra.CalculateBCHComposition(negated.v, subjectUpdate.v, subjectComposition.v, 3, R, C,
                                          Z, vx, vy, vz);
        });

    // v = (BCH(v, uT) - BCH(-v, uS)) / 2.
#pragma omp parallel for schedule(static)
    for (int p = 0; p < Z; ++p)
      for (int x = 0; x < R; ++x)
        for (int y = 0; y < C; ++y) {
          // The second composition starts from -v, hence the difference: with zero updates the
          // terms are v and -v, and the result is v again. Values of 0.5 and -0.3 give 0.4.
          const Fvector3d a = templateComposition.v[p][x][y];
          const Fvector3d b = subjectComposition.v[p][x][y];
          v.v[p][x][y] = {(a.x - b.x) * 0.5f, (a.y - b.y) * 0.5f, (a.z - b.z) * 0.5f};
        }
    if (trace) enginetrace::LevelFields("combine", v.v, nullptr, nullptr);
    // Smooths in place during the first three quarters only: with N = 10, iterations 0 to 7
    // smooth, while 8 and 9 keep the detail of their updates.
    if (r < 0.75f) MultipleKernelSmoothing(v.v, v.v, KernelSigma, KernelWeight, nKernels, R, C, Z);
    if (trace) enginetrace::LevelFields("smooth", v.v, nullptr, nullptr);

    threads.BothSides(
        [&] {
          const Alg_Diffeomorphism algebra(-100.0f);
          algebra.ExponentialDeformationFilter_V2(v.v, forward.v, R, C, Z, false);
        },
        [&] {
          const Alg_Diffeomorphism algebra(-100.0f);
          algebra.ExponentialDeformationFilter_V2(v.v, backward.v, R, C, Z, true);
        });
    if (trace) enginetrace::LevelFields("exp", v.v, forward.v, backward.v);
    // Comes before the fields are used for warping or written, because the next level would take
    // the written velocity as its start.
    RefuseDivergedFields({v.v, forward.v, backward.v}, R, C, Z, [&] { return DivergedAt(P, i); });

    if (labels) {
      // Warps the input labels afresh with the current forward field rather than the labels warped
      // before, so interpolation errors do not build up over the iterations.
      WarpSegmentImage(in.subjectLabels.v, in.warpedLabels.v, forward.v, R, C, Z);
      LogDice(diceLog, i, CompuateAveragedDiceRatio(in.templateLabels.v, in.warpedLabels.v, R, C, Z),
              &bestDice);
    }

    // The last iteration writes its fields even without temporary output, since the next level
    // depends on that velocity file.
    if (i == N - 1 || P.OutputTemporayResults) {
      WriteDeformationField(Indexed(P.OutputDir, "WholeVelocity-", i).c_str(), v.v, R, C, Z, false);
      WriteDeformationField(Indexed(P.OutputDir, "Forward-", i).c_str(), forward.v, R, C, Z, false);
      WriteDeformationField(Indexed(P.OutputDir, "Backward-", i).c_str(), backward.v, R, C, Z,
                            false);
    }
  }

  // Level end.
  CloseDiceLog(diceLog, P);
  const std::string result = ResultPath(P);
  WriteDeformationField(result.c_str(), forward.v, R, C, Z, false);
  // CheckRunOutputs refuses names too short to lose four characters.
  WriteDeformationField(InverseResultPath(result).c_str(), backward.v, R, C, Z, false);
  std::printf("Deformation step on scale %d has been finished!\n", static_cast<int>(f));
}
