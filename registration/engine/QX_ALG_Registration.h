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

  // --- Field regularisation, outlier filtering, overlap, inverse fields
  //     (QX_ALG_Registration_Fields.cc) ---
  // out = the weighted sum of the field smoothed with each kernel; out may be in.
  void MultipleKernelSmoothing(Fvector3d*** in, Fvector3d*** out, float* sigmas, float* weights,
                               int kernels, int X, int Y, int Z) const;
  // Replaces displacements longer than T by a neighbourhood rank value;
  // prints and returns the count of replaced voxels (printed when not 0).
  int DetectandSmoothExtraneousValueinDeformFld(Fvector3d*** u, float T, int X, int Y,
                                                int Z) const;
  // The mean overlap ratio over the nonzero labels of A.
  float CompuateAveragedDiceRatio(unsigned char*** A, unsigned char*** B, int X, int Y,
                                  int Z) const;
  // I = the inverse of F by forward splatting with sub-sampling parameter S;
  // the byte volume is not read.
  void EstimateInverseDeformationField(Fvector3d*** F, Fvector3d*** I, int S,
                                       unsigned char*** unused, int X, int Y, int Z) const;
  // One splat of u at the displaced position (x, y, z) into the padded
  // accumulators D and W ((X + 4) x (Y + 4) x (Z + 4) voxels).
  void IterativelyEstimateInverseDeformationField(Fvector3d u, float x, float y, float z,
                                                  Fvector3d*** D, float*** W, int X, int Y,
                                                  int Z) const;
  // *out = F's displacement at (x, y, z), left unwritten where the floors lie
  // on the last index of two or three axes or off the grid.
  void InterpolatedDisplacement(Fvector3d* out, float x, float y, float z, Fvector3d*** F, int X,
                                int Y, int Z) const;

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
