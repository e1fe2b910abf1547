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

  // --- Level driver (added with the level loop) ---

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
