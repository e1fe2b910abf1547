// The registration engine: one object serves one registration run. It owns
// the run's parameter set, the Gaussian weight table, the multi-kernel
// smoothing settings and the per-level values that the level loop and
// correspondence detection set and read while a level runs.
//
// The members are implemented in several units, one per group below.
#ifndef VQX_REGISTRATION_ENGINE_QX_ALG_REGISTRATION_H
#define VQX_REGISTRATION_ENGINE_QX_ALG_REGISTRATION_H

#include <cstddef>

#include "GaussianWeights.h"
#include "Tarvex_Def.h"
#include "matrixQORV.h"
#include "mvcd.h"

class QX_ALG_Registration {
 public:
  // --- Object and parameter intake (QX_ALG_Registration.cc) ---
  explicit QX_ALG_Registration(int nKernels);
  virtual ~QX_ALG_Registration();
  QX_ALG_Registration(const QX_ALG_Registration&) = delete;
  QX_ALG_Registration& operator=(const QX_ALG_Registration&) = delete;
  // Engines made with new come from the allocation family, which reports
  // exhausted memory and ends the process.
  static void* operator new(std::size_t size);
  static void operator delete(void* engine);

  bool ParseCommand(int argc, char** argv, int index);
  void AssignParameter(const Definition_of_TARVEX* parm);
  void PrintParms(const Definition_of_TARVEX* parm) const;
  float GuassianWeight(float distance, float sigma) const;
  void AssignImageFeature(ImgAttribute* destination, ImgAttribute source) const;

  // --- Level driver (QX_ALG_Registration_LevelLoop.cc) ---
  // Runs the three resolution levels (factors 4, 2, 1) of the run described
  // by Parm through TARVEX_CORE_LogD and prints the elapsed minutes.
  void DoMethod();
  // Registers one level symmetrically in the log domain, taking the level
  // from param->Level and param->ResolutionFactor; writes the level's
  // velocity, forward and backward fields and the run's result pair into
  // param->OutputDir.
  void TARVEX_CORE_LogD(Definition_of_TARVEX* param);
  // Fills `field` from the previous level's field in `path` (a grid half as
  // large), scaled by the run's SmoothingTimes and ConfidenceOnLastDeformation.
  void OpenDeformationField(const char* path, Fvector3d*** field, int rows, int columns,
                            int planes, const Definition_of_TARVEX* param, bool header) const;
  // Raw field file; the optional header holds rows, then planes.
  void WriteDeformationField(const char* path, Fvector3d*** field, int rows, int columns,
                             int planes, bool header) const;
  // Refuses, before any level runs, a run whose result files could not be
  // written: a result name shorter than four characters (the inverse name
  // replaces its last four), and a missing directory for the result pair or,
  // with label volumes, for the Dice log. Message and status 1.
  static void CheckRunOutputs(const Definition_of_TARVEX& param);

  // --- Field regularisation, outlier filtering, overlap, inverse fields ---

  // --- Correspondence detection ---

  // --- Fields, in the order of the engine's record ---
  float SMR_THR = 0;
  int HoodStep = 1;
  float ratio_iteration = 0;
  MatrixStruct* AffineMatrix = nullptr;
  GaussianWeights GaussianWeightTable;
  float* KernelSigma = nullptr;
  float* KernelWeight = nullptr;
  int nKernels = 0;
  float AttributeDiffThreshold = 0;
  float InvHoodSize = 0;
  int DrivingVoxelStart = 0;
  int DrivingVoxelStride = 1;
  int CurrentLevel = 0;
  Definition_of_TARVEX* Parm = nullptr;
};

#endif
