// The level driver and the symmetric log-domain level loop of the engine,
// with the members for the field files that pass between levels.
#include <omp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Alg_Diffeomorphism.h"
#include "Alg_GaussianSmooth.h"
#include "EngineTrace.h"
#include "Image3D.h"
#include "LevelFieldFiles.h"
#include "QX_ALG_Registration.h"
#include "common.h"

namespace {

using FieldVolume = mvcd::Volume<Fvector3d>;
using ByteVolume = mvcd::Volume<unsigned char>;

// The sides of a level; with the level they make the random stream id of
// each side's attribute object, so the draws do not depend on which of the
// two parallel sections runs first.
enum Side { kTemplateSide = 0, kSubjectSide = 1 };

// The level loop runs the two sides of each step as two parallel sections and
// the inner loops of each side with about half of the threads, so that the
// whole machine is busy. Every inner loop gives bitwise the same result at
// any thread count, so the files do not depend on this split.
class SectionThreads {
 public:
  SectionThreads()
      : previousLevels_(omp_get_max_active_levels()),
        outer_(omp_get_max_threads() >= 2 ? 2 : 1),
        inner_(std::max(1, omp_get_max_threads() / 2)) {
    omp_set_max_active_levels(std::max(previousLevels_, 2));
  }
  ~SectionThreads() { omp_set_max_active_levels(previousLevels_); }
  SectionThreads(const SectionThreads&) = delete;
  SectionThreads& operator=(const SectionThreads&) = delete;

  // Runs the template side and the subject side of a step as two parallel
  // sections.
  template <typename TemplateSide, typename SubjectSide>
  void BothSides(TemplateSide templateSide, SubjectSide subjectSide) const {
#pragma omp parallel sections num_threads(outer_)
    {
#pragma omp section
      {
        omp_set_num_threads(inner_);
        templateSide();
      }
#pragma omp section
      {
        omp_set_num_threads(inner_);
        subjectSide();
      }
    }
  }

 private:
  int previousLevels_;
  int outer_;
  int inner_;
};

// level[p][i][k] = full[(int)(p f)][(int)(i f)][(int)(k f)]: every f-th voxel
// from voxel 0 on, no averaging.
void Subsample(unsigned char*** full, unsigned char*** level, int rows, int columns, int planes,
               float f) {
  for (int p = 0; p < planes; ++p)
    for (int i = 0; i < rows; ++i)
      for (int k = 0; k < columns; ++k)
        level[p][i][k] =
            full[static_cast<int>(p * f)][static_cast<int>(i * f)][static_cast<int>(k * f)];
}

std::string Indexed(const std::string& directory, const char* stem, int index) {
  return directory + stem + std::to_string(index) + ".img";
}

// The directory part of a path ("." when it has none).
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

std::string ResultPath(const Definition_of_TARVEX& p) {
  return p.OutputDir + p.DeformationField_File;
}

std::string DiceLogPath(const Definition_of_TARVEX& p) {
  return p.OutputDir + p.Subject_File + "-dice.txt";
}

}  // namespace

void QX_ALG_Registration::CheckRunOutputs(const Definition_of_TARVEX& param) {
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
  if (param.LabelImageInput) {
    const std::string log = DiceLogPath(param);
    if (!IsDirectory(DirectoryOf(log))) {
      std::fprintf(stderr, "\nError: cannot write the Dice log %s: its directory does not exist.\n",
                   log.c_str());
      std::exit(1);
    }
  }
}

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

void QX_ALG_Registration::DoMethod() {
  const double t0 = omp_get_wtime();
  for (int i = 0; i < 3; ++i) {
    std::printf("\n#####################################################################\n");
    std::printf("##################Processing %d Level #############################\n", i + 1);
    std::printf("\n#####################################################################\n");
    Parm->ResolutionFactor = static_cast<float>(1 << (2 - i));
    Parm->Level = i;
    // Level 0 starts from zero whatever the parameter file said; the finer
    // levels always continue from the level before.
    Parm->OpenDeformationFieldFromLastScale = i > 0;
    CurrentLevel = i;
    TARVEX_CORE_LogD(Parm);
  }
  std::printf("Work took %f min. time.\n", (omp_get_wtime() - t0) / 60.0);
}

void QX_ALG_Registration::TARVEX_CORE_LogD(Definition_of_TARVEX* param) {
  Definition_of_TARVEX& P = *param;
  const int level = P.Level;
  const float f = P.ResolutionFactor;
  const float vx = P.voxel_size_S[0], vy = P.voxel_size_S[1], vz = P.voxel_size_S[2];
  const SectionThreads threads;

  // Set-up.
  const Alg_Diffeomorphism levelAlgebra(-1000.0f);
  const int R = static_cast<int>(P.Image_X_Size / f);
  const int C = static_cast<int>(P.Image_Y_Size / f);
  const int Z = static_cast<int>(P.Image_Z_Size / f);
  std::printf("image_x_size=%d\n image_y_size=%d z_size=%d\n", R, C, Z);

  ByteVolume templ(R, C, Z), subject(R, C, Z);
  FieldVolume v(R, C, Z), forward(R, C, Z), backward(R, C, Z);
  FieldVolume templateUpdate(R, C, Z), subjectUpdate(R, C, Z);
  FieldVolume templateComposition(R, C, Z), subjectComposition(R, C, Z), negated(R, C, Z);
  const bool labels = P.LabelImageInput;
  const int labelR = labels ? R : 0, labelC = labels ? C : 0, labelZ = labels ? Z : 0;
  ByteVolume templateLabels(labelR, labelC, labelZ), subjectLabels(labelR, labelC, labelZ),
      warpedLabels(labelR, labelC, labelZ);

  {
    ByteVolume full(P.Image_X_Size, P.Image_Y_Size, P.Image_Z_Size);
    ReadUCImg(P.Template_File.c_str(), full.v, full.rows, full.columns, full.planes);
    std::printf("\n\n^^^^ Modle image input:%s\n", P.Template_File.c_str());
    Subsample(full.v, templ.v, R, C, Z, f);
    ReadUCImg(P.Subject_File.c_str(), full.v, full.rows, full.columns, full.planes);
    std::printf("\n\n^^^^ object image input: %s\n", P.Subject_File.c_str());
    Subsample(full.v, subject.v, R, C, Z, f);
    if (labels) {
      ReadUCImg(P.TargetLabelImage.c_str(), full.v, full.rows, full.columns, full.planes);
      Subsample(full.v, templateLabels.v, R, C, Z, f);
      ReadUCImg(P.SourceLabelImage.c_str(), full.v, full.rows, full.columns, full.planes);
      Subsample(full.v, subjectLabels.v, R, C, Z, f);
    }
  }

  const bool trace = enginetrace::On();
  if (trace) enginetrace::BeginLevel(P, R, C, Z, templ.v);

  const int s = P.FeatureScale_S[level];
  InvHoodSize = 1.0f / static_cast<float>((2 * s + 1) * (2 * s + 1) * (2 * s + 1) - 1);
  std::printf("scale=%d\n", s);

  // Initial velocity: zero at level 0, the previous level's last one after.
  if (P.OpenDeformationFieldFromLastScale && level > 0) {
    std::printf("Opening deformation field from last resolution...\n");
    const std::string previous = Indexed(P.OutputDir, "WholeVelocity-", P.iter_S[level - 1] - 1);
    OpenDeformationField(previous.c_str(), v.v, R, C, Z, param, false);
    {
      Alg_GaussianSmooth smoother(P.DfmSmthCoeff, R, C, Z);
      smoother.SmoothDeformationField(v.v, v.v, P.DfmSmthCoeff, R, C, Z);
    }
    if (P.OutputTemporayResults)
      WriteDeformationField((P.OutputDir + "WholeVelocity-Init.img").c_str(), v.v, R, C, Z, false);
    threads.BothSides(
        [&] { levelAlgebra.ExponentialDeformationFilter_V2(v.v, forward.v, R, C, Z, false); },
        [&] { levelAlgebra.ExponentialDeformationFilter_V2(v.v, backward.v, R, C, Z, true); });
  }

  if (trace) enginetrace::LevelFields("open", v.v, forward.v, backward.v);

  Image3D templateImage(templ.v, R, C, Z, vx, vy, vz);
  Image3D subjectImage(subject.v, R, C, Z, vx, vy, vz);
  templateImage.SetStreamId(2 * level + kTemplateSide);
  subjectImage.SetStreamId(2 * level + kSubjectSide);
  float percentage = 0.0f;
  float importanceSigma = 1.0f;
  float bestDice = 0.0f;
  const Ivector3d window = {1, 1, 0};
  int templateCount = 0, subjectCount = 0;

  threads.BothSides(
      [&] {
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

  if (AffineMatrix != nullptr) FreeMatrix(AffineMatrix);
  AffineMatrix = nullptr;
  CreateMatrix(&AffineMatrix, 4, 4);
  ratio_iteration = 0.0f;
  std::printf("Kernal smoothing sigma is ");
  for (int k = 0; k < nKernels; ++k) {
    KernelSigma[k] = P.KernelWidth_S[k];
    std::printf("%f ", KernelSigma[k]);
  }
  std::printf("\n");

  FILE* diceLog = nullptr;
  if (labels) diceLog = myopen(DiceLogPath(P).c_str(), level == 0 ? "wt" : "a+");

  const int N = P.iter_S[level];
  for (int i = 0; i < N; ++i) {
    if (trace) enginetrace::BeginIteration(i, v.v);
    const float previousRatio = ratio_iteration;
    DrivingVoxelStride = 1;
    if (previousRatio > 0.5f)
      percentage = static_cast<float>(1.2 * (P.StartPercent * (1.0f + previousRatio)));
    const float r = static_cast<float>(i) / static_cast<float>(N);
    ratio_iteration = r;
    importanceSigma = 1.0f * (1.0f + previousRatio);
    KernelWeight[0] = static_cast<float>((1.0f - r) * 0.5);
    KernelWeight[1] = static_cast<float>((1.0f + r) * 0.5);
    int resolution = static_cast<int>(P.search_resolution_S[level] *
                                      std::exp((0.0 - static_cast<double>(r) * r) * 0.5 / 0.36));
    if (resolution < 2) resolution = 1;

    if (level == 0)
      std::printf("\n*****LOW RESOLUTION  i=%d:   resolution=%d  ratio_iteration=%f******\n", i,
                  resolution, r);
    else if (level == 1)
      std::printf("\n*****MID RESOLUTION  i=%d:   resolution=%d  ratio_iteration=%f******\n", i,
                  resolution, r);
    else
      std::printf("\n*****HIGH RESOLUTION  i=%d:   resolution=%d  ratio_iteration=%f*****\n", i,
                  resolution, r);

    SMR_THR = P.PointSimilarity_S[level];
    std::printf("SMR_THR=%f\n", SMR_THR);
    AttributeDiffThreshold = static_cast<float>((1.0 - SMR_THR) * 255);
    const float updateRatio = static_cast<float>(P.DeformUpdateRatio_S[level] * (1 - 0.5 * r));

    if (r > 0.5f) {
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
    for (int p = 0; p < Z; ++p)
      for (int x = 0; x < R; ++x)
        for (int y = 0; y < C; ++y) {
          const Fvector3d a = templateComposition.v[p][x][y];
          const Fvector3d b = subjectComposition.v[p][x][y];
          v.v[p][x][y] = {(a.x - b.x) * 0.5f, (a.y - b.y) * 0.5f, (a.z - b.z) * 0.5f};
        }
    if (trace) enginetrace::LevelFields("combine", v.v, nullptr, nullptr);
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

    if (labels) {
      WarpSegmentImage(subjectLabels.v, warpedLabels.v, forward.v, R, C, Z);
      const float d = CompuateAveragedDiceRatio(templateLabels.v, warpedLabels.v, R, C, Z);
      if (d > bestDice) {
        bestDice = d;
        std::fprintf(diceLog, "%d: %f  Interpolation\n", i, d);
      } else {
        std::fprintf(diceLog, "%d: %f\n", i, d);
      }
      std::printf("target ratio = %f\n", d);
    }

    if (i == N - 1 || P.OutputTemporayResults) {
      WriteDeformationField(Indexed(P.OutputDir, "WholeVelocity-", i).c_str(), v.v, R, C, Z, false);
      WriteDeformationField(Indexed(P.OutputDir, "Forward-", i).c_str(), forward.v, R, C, Z, false);
      WriteDeformationField(Indexed(P.OutputDir, "Backward-", i).c_str(), backward.v, R, C, Z,
                            false);
    }
  }

  // Level end.
  if (diceLog != nullptr && std::fclose(diceLog) != 0) {
    std::fprintf(stderr, "%s: write failed\n", DiceLogPath(P).c_str());
    std::exit(1);
  }
  const std::string result = ResultPath(P);
  WriteDeformationField(result.c_str(), forward.v, R, C, Z, false);
  // The name's last four characters (normally ".img") give way to the
  // suffix; CheckRunOutputs refuses names too short for that.
  const std::string inverse =
      result.substr(0, result.size() >= 4 ? result.size() - 4 : 0) + "_inverse.img";
  WriteDeformationField(inverse.c_str(), backward.v, R, C, Z, false);
  std::printf("Deformation step on scale %d has been finished!\n", static_cast<int>(f));
}
