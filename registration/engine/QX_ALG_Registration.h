// The registration engine: one object serves one registration run. It owns
// the run's parameter set, the Gaussian weight table, the multi-kernel
// smoothing settings and the per-level values that the level loop and
// correspondence detection set and read while a level runs.
//
// The members are implemented in several units, one per group below.
#ifndef VQX_REGISTRATION_ENGINE_QX_ALG_REGISTRATION_H
#define VQX_REGISTRATION_ENGINE_QX_ALG_REGISTRATION_H

#include <cstddef>
#include <vector>

#include "GaussianWeights.h"
#include "SubVolumnParm.h"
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

  // --- Correspondence detection (QX_ALG_Registration_Correspondence.cc) ---
  // One iteration in one direction: the model's driving voxels seek matching
  // positions in the object, each match is spread over the model field, which
  // is then outlier-filtered, blended with a global affine fit, kept inside
  // the volume and smoothed; `increment` receives (refined - entry) * factor.
  // `side` names the direction (0 template to subject, 1 subject to
  // template): each side rotates its own start into the driving-voxel list,
  // so both may run at once on one engine. The other direction's field and
  // the inner-loop count are not read.
  void HierarchicalDeform3D(Ivector3d* mdlDrivingVoxels, int mdlDrivingVoxelNum,
                            ImgAttribute*** mdlAttributes, Fvector3d*** mdlField,
                            Fvector3d*** otherField, Fvector3d*** increment,
                            Ivector3d* objDrivingVoxels, int objDrivingVoxelNum,
                            ImgAttribute*** objAttributes, int X, int Y, int Z, int range,
                            Definition_of_TARVEX* parm, int innerLoopNum, float factor,
                            int side = 0);
  // Half search range, neighbourhood size and neighbourhood list length of a
  // search range: half = max(1, range / 2), nh = 2 half + 3, N1 = nh^3.
  struct SearchExtent {
    int half, nh, N1;
  };
  static SearchExtent SearchExtentOfRange(int range);
  // The settings of one driver call for a search range at the current
  // iteration ratio (per-level lists indexed by parm->Level).
  void FillSubVolumnParm(int range, int X, int Y, int Z, const Definition_of_TARVEX* parm,
                         Structure_Definition_of_SubVolumnParm* record) const;
  // Hard search: the best-correlated candidate of the grid around the
  // driving voxel's displaced position; writes it (0 when none) and
  // `SubvolumnSimilarity`. The object field and the list are not read.
  void CorrespondenceDetection_Groupwise(ImgAttribute*** mdlAttributes, Fvector3d*** mdlField,
                                         ImgAttribute*** objAttributes, Fvector3d*** objField,
                                         Ivector3d p, Fvector3d* displacement, Ivector3d* list,
                                         int listLength,
                                         Structure_Definition_of_SubVolumnParm* record) const;
  // Soft search: the sub-volume-score-weighted mean of the consistent
  // candidates, or the best one late in a level and at the finest level.
  void CorrespondenceDetection_Groupwise_Soft(ImgAttribute*** mdlAttributes,
                                              Fvector3d*** mdlField, ImgAttribute*** objAttributes,
                                              Fvector3d*** objField, Ivector3d p,
                                              Fvector3d* displacement, Ivector3d* list,
                                              int listLength,
                                              Structure_Definition_of_SubVolumnParm* record) const;
  // Mean patch correlation over every Step_of_NBR-th list entry around p when
  // the sub-volume moves by the candidate displacement d.
  float SubVolumnMatching(ImgAttribute*** mdlAttributes, ImgAttribute*** objAttributes, Ivector3d p,
                          Fvector3d d, Ivector3d* list, int listLength, Fvector3d*** mdlField,
                          Structure_Definition_of_SubVolumnParm* record) const;
  // Spreads d found for points[index] over the first `count` list entries.
  void WarpSubVolume(Ivector3d* points, Fvector3d*** field, Fvector3d d, int index,
                     Ivector3d* list, int count, int sigma,
                     Structure_Definition_of_SubVolumnParm* record) const;
  // Forces on the model's driving voxels found by searching from a sample of
  // the object's driving voxels; prints the matched count.
  void FindForceFromObject(Ivector3d* objDrivingVoxels, int objDrivingVoxelNum,
                           ImgAttribute*** objAttributes, int mdlDrivingVoxelNum,
                           Ivector3d* mdlDrivingVoxels, ImgAttribute*** mdlAttributes,
                           Fvector3d*** mdlField, Fvector3d* forces, int halfWidth, int X, int Y,
                           int Z, Definition_of_TARVEX* parm) const;
  // Fits the affine map of `before` onto `after` into `fitted` (a 4 x 4 of the
  // caller, or a temporary) and copies it into AffineMatrix; returns whether
  // the fit is usable (else both hold the identity).
  bool GlobalAffineUpdatePlusLocalDeformation(Fvector3d* after, Fvector3d* before, int n,
                                              MatrixStruct* fitted = nullptr);
  int calculate_hood_byIncreasingRadius(Ivector3d* list, int size, int* count, float sx,
                                        float sy, float sz) const;
  // The balls of radius 1 to 10, i outermost, each component divided by its
  // divisor; not used by the programs.
  void calculate_hood(std::vector<Fvector3d> (&lists)[10], int (&counts)[10], float sx, float sy,
                      float sz) const;
  float SimilarityBetweenTwoGMIs(ImgAttribute A, ImgAttribute B) const;
  // Consistency of local mean and spread: 4 A2 B2 A0 B0 / ((A2^2 + B2^2)(A0^2 + B0^2)).
  float PreSelection(ImgAttribute A, ImgAttribute B) const;
  float SubVolumnMatching_Groupwise(ImgAttribute*** mdlAttributes, Fvector3d*** mdlField,
                                    ImgAttribute*** objAttributes, Fvector3d*** objField,
                                    Ivector3d p, Fvector3d d, Ivector3d* list, int listLength,
                                    Structure_Definition_of_SubVolumnParm* record) const;
  float SubVolumnMatching_Groupwise_NCC(ImgAttribute*** mdlAttributes, Fvector3d*** mdlField,
                                        ImgAttribute*** objAttributes, Fvector3d*** objField,
                                        Ivector3d p, Fvector3d d, int r,
                                        Structure_Definition_of_SubVolumnParm* record) const;
  void RefineCorrespondence(ImgAttribute*** mdlAttributes, Fvector3d*** mdlField,
                            ImgAttribute*** objAttributes, Fvector3d*** objField, Ivector3d p,
                            Fvector3d* displacement, Ivector3d* list, int listLength,
                            Structure_Definition_of_SubVolumnParm* record) const;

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
  int DrivingVoxelStart = 0;  // start of the template side (side 0)
  int DrivingVoxelStride = 1;
  int CurrentLevel = 0;
  Definition_of_TARVEX* Parm = nullptr;
  // Start of the subject side (side 1) of correspondence detection.
  int SubjectDrivingVoxelStart = 0;
};

#endif
