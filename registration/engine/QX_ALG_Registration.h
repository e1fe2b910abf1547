// The registration engine: one object serves one registration run. It owns
// the run's parameter set, the Gaussian weight table, the multi-kernel
// smoothing settings and the per-level values that the level loop and
// correspondence detection set and read while a level runs.
//
// The members are implemented in several units, one per group below.
#ifndef VQX_REGISTRATION_ENGINE_QX_ALG_REGISTRATION_H
#define VQX_REGISTRATION_ENGINE_QX_ALG_REGISTRATION_H

#include <cstddef>
#include <string>
#include <vector>

#include "GaussianWeights.h"
#include "SubVolumnParm.h"
#include "Tarvex_Def.h"
#include "matrixQORV.h"
#include "mvcd.h"

// Attribute thresholds of a driving-voxel selection: a brain voxel (element
// 1 above 0) qualifies when its element 0 exceeds EdgeThreshold or its
// element 4 exceeds CSFBGThreshold. LowCannyEdgeLevel is the lowest edge
// level down to which the search for CSFBGThreshold runs.
struct IntensityTARVEXAttributeThreshold {
  float EdgeThreshold;
  float CSFBGThreshold;
  float LowCannyEdgeLevel;
};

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
  // A level loop: registers one level of the run described by its argument.
  using LevelMember = void (QX_ALG_Registration::*)(Definition_of_TARVEX*);
  // Runs the three resolution levels (factors 4, 2, 1) of the run described
  // by Parm through `level` and prints the elapsed minutes. A run
  // interrupted by SIGTERM, SIGINT or SIGHUP (RunInterruption) ends before
  // a level or an iteration; one that is interrupted or fails after level 0
  // removes the result pair a coarser level wrote (CoarserResultPair).
  void DoMethod(LevelMember level = &QX_ALG_Registration::TARVEX_CORE_LogD);
  // The pairwise program with `level` as its level loop: parameters from the
  // command line (TEMPLATE SUBJECT FIELD PARAMS [-D dir]), the pre-run
  // checks, the three levels and the completion line. Returns the status.
  static int RunPairwiseProgram(int argc, char** argv, LevelMember level);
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
  // Registers one level symmetrically in the displacement domain: one field
  // per side, each side's increments composed into its field, the half-way
  // images rebuilt every InnerLoopNum iterations, an optional stopping test
  // and, at the finest level, optional post-processing of the composed
  // fields. Refuses unusable parameters and unwritable results first.
  // Writes the level's side fields and the run's result pair into
  // param->OutputDir; with temporary results also the attribute volumes
  // "MdlImg_*" and "ObjImg_*" in the current directory.
  void TARVEX_CORE(Definition_of_TARVEX* param);
  // The stopping test of TARVEX_CORE: prints the largest and the mean length
  // of `field` over the voxels where `mask` is not 0 and tells whether
  // MAX_DEFORM_MAG exceeds the largest or MEAN_DEFORM_MAG the mean.
  bool StopCriteria(Fvector3d*** field, unsigned char*** mask, Definition_of_TARVEX* param,
                    int rows, int columns, int planes) const;
  // The quantities of one iteration of TARVEX_CORE (or of one
  // post-iteration).
  struct DisplacementIteration {
    float ratio;            // r = i / N
    float percentage;       // share of random driving voxels (0 until r' > 0.5)
    int resolution;         // search range
    float updateRatio;      // weight of the increments of correspondence detection
    float accumulation;     // scale of the increments before they are used
    float kernelWeight[2];  // (1 - r) / 2, (1 + r) / 2
    bool smooth;            // multi-kernel smoothing of the side fields
    bool rewarp;            // the half-way images are rebuilt
  };
  // Iteration i of n at param.Level, or post-iteration i of n (n =
  // PostIteration) with `post`. A pure function of its arguments.
  static DisplacementIteration DisplacementSchedule(int i, int n, bool post,
                                                    const Definition_of_TARVEX& param);
  // Refuses, before any level runs, a run whose result files could not be
  // written: a result name shorter than four characters (the inverse name
  // replaces its last four), and a missing directory for the result pair or,
  // with label volumes, for the Dice log. Message and status 1.
  static void CheckRunOutputs(const Definition_of_TARVEX& param);
  // Refuses, before the run writes anything, a run that would overwrite a
  // file it reads (the template, the subject, the label volumes, the
  // parameter file `paramFile`) or write two of its files into one, files
  // compared by identity (RunFiles). Message and status 1.
  static void CheckRunFiles(const Definition_of_TARVEX& param, const std::string& paramFile);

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

  // --- Measures, smoothing and output (QX_ALG_Registration_Measures.cc) ---
  // None keeps state or changes an engine field. Cube neighbourhoods of
  // radius r clamp every coordinate into its volume.
  // scale x the sum over the cube of radius r of (intensity - local mean)
  // products around (ax, ay, az) in A and (bx, by, bz) in B, over
  // (A's local deviation + 0.0001)(B's + 0.0001). One partial sum per plane
  // offset, added in ascending order: the same at any thread count.
  float CompuateNCC(int r, float scale, ImgAttribute*** A, int ax, int ay, int az,
                    ImgAttribute*** B, int bx, int by, int bz, int rows, int columns,
                    int planes) const;
  // The same on the second differences (elements 5-7 about element 8, over
  // element 9), divided by 3.
  float CompuateNCConGradient(int r, float scale, ImgAttribute*** A, int ax, int ay, int az,
                              ImgAttribute*** B, int bx, int by, int bz, int rows, int columns,
                              int planes) const;
  // Subtracts the means from both arrays, then sum(a b) / (stdA stdB + 1e-6).
  float CompuateCorssCorrelation(float* a, float meanA, float stdA, float* b, float meanB,
                                 float stdB, int n) const;
  // The sum of |A - B| over all voxels (SumOfAbsoluteDifferences).
  float ComputeImageSSD(unsigned char*** A, unsigned char*** B, int rows, int columns,
                        int planes) const;
  // The (n/2 + 2)-th largest of the values within [-bound, bound] (those
  // equal to -bound never count), or 0 when there are fewer.
  float MedianFilter(const float* values, float bound, int n) const;
  // Sorts a[first .. last] ascending in place.
  void quicksort(float* a, int first, int last) const;
  // (i + j) / 2, truncated toward zero.
  int choose_pivot(int i, int j) const;
  void swap(float* p, float* q) const;
  // *out = base + GuassianWeight(distance, sigma) x direction.
  void ShiftByGuassianWeight(Fvector3d base, Fvector3d* out, Fvector3d direction, float distance,
                             float sigma) const;
  // SmoothFieldWindowMeans on planes of size x size, then every displaced
  // position clamped into the volume; prints "smoothing ...\n" and "End\n".
  void SmoothDeformationField_FastImplementation(Fvector3d*** field, int size, int planes) const;
  // The trilinear intensity with floor cells (CellRule::kFloor).
  int InterpolatedIntensity(float x, float y, float z, unsigned char*** volume, int rows,
                            int columns, int planes) const;
  // A force per interior voxel from the difference of A and B and their
  // second differences, with voxel sizes s1, s2, s3; the outer layer is 0.
  void GradientBasedWarping(unsigned char*** A, unsigned char*** B, Fvector3d*** force, int rows,
                            int columns, int planes, float s1, float s2, float s3) const;
  // Counts the voxels whose intensity (element 1) in A differs from B's at
  // the displaced position and writes "Diff.sample%d.%d:  %d\n" into the file
  // "Diff.sample%d.%d" of the current directory. Returns 0.
  int EvaluationOfRegistration(ImgAttribute*** A, ImgAttribute*** B, Fvector3d*** field, int size,
                               int planes, int i, int j) const;
  // The five attribute byte volumes (WriteAttributeVolumes).
  void WriteImgAttribute(const char* prefix, ImgAttribute*** attributes, int rows, int columns,
                         int planes) const;
  // A raw byte volume of planes of size x size.
  void WriteImg(const char* path, unsigned char*** volume, int size, int planes) const;
  // A byte volume with 255 at the listed voxels.
  void SaveDrivingVoxel(const char* path, const Ivector3d* voxels, int count, int rows,
                        int columns, int planes) const;
  void DemoDrivingVoxel() const;

  // --- Attributes, thresholds and key points
  //     (QX_ALG_Registration_Attributes.cc) ---
  // The attribute vectors of every voxel from element 1 (ComputeAttributeVectors
  // without mask, with Canny `mode`), then *threshold: LowCannyEdgeLevel the
  // first edge level at which the share of edge voxels at or below it
  // reaches lowPercent, and the thresholds of the search below for
  // topPercent. The voxel sizes and the last argument are not read.
  void Compute_GeometricFeatures(ImgAttribute*** attributes, int radius, float sigma, int mode,
                                 float lowPercent, int rows, int columns, int planes, float vx,
                                 float vy, float vz, IntensityTARVEXAttributeThreshold* threshold,
                                 float topPercent, ImgAttribute unused) const;
  // Sets CSFBGThreshold and then EdgeThreshold so that the qualifying voxels
  // make up just over the share X of the brain voxels: strongest edges
  // (element 4) first, then the highest deviations (element 0). Without brain
  // voxels the shares are NaN or infinite, and the scans end as their
  // comparisons with X fall.
  void SearchThresholdForObtainingTopXPercentOfDrivingVoxels(
      ImgAttribute*** attributes, IntensityTARVEXAttributeThreshold* threshold, float X, int rows,
      int columns, int planes) const;
  // The number of qualifying voxels, and the voxels themselves in scan order.
  int ComputeKeyPointNum(ImgAttribute*** attributes, IntensityTARVEXAttributeThreshold threshold,
                         int rows, int columns, int planes) const;
  void SelectKeyPoint(ImgAttribute*** attributes, Ivector3d* list,
                      IntensityTARVEXAttributeThreshold threshold, int rows, int columns,
                      int planes) const;
  // The number of brain voxels, and the voxels themselves in scan order.
  int CompuateImagePoints(ImgAttribute*** attributes, int rows, int columns, int planes) const;
  void SelectImagePointsAsDrivingPoints(ImgAttribute*** attributes, Ivector3d* list, int rows,
                                        int columns, int planes) const;
  // Element 0 = the boundary class (MarkSegmentationEdges) of the tissue
  // label in element 1; returns the number of boundary voxels.
  int Get_WMedge_GmVnEdge_FromSegmentedImg(ImgAttribute*** attributes, int rows, int columns,
                                           int planes) const;
  // The Image3D operations of these names, on an object of their own.
  int BrainVoxelNum(unsigned char*** volume, int rows, int columns, int planes) const;
  int PickupForstnerKeyPoint(unsigned char*** volume, Ivector3d* list, int rows, int columns,
                             int planes) const;
  // As Image3D's, but with a detector of default settings, which writes the
  // interest values to "ForstnerValue.img" in the current directory.
  int ForstnerDetector(unsigned char*** image, unsigned char*** keyPointVolume, Ivector3d window,
                       int rows, int columns, int planes) const;
  // Appends random eligible voxels to a list of `have` until it holds `want`
  // or they run out; returns the count reached. Repeatable under TARVEX_SEED.
  int RandomlySampleDrivingVoxel(float*** importance, unsigned char*** image, Ivector3d* list,
                                 int have, int want, int rows, int columns, int planes) const;

  // --- Auxiliary field smoothing and result dumps
  //     (QX_ALG_Registration_AuxSmoothing.cc) ---
  // All run on the calling thread. The two neighbourhood smoothers update
  // the field in place in scan order (a voxel sees its neighbours' values of
  // this pass where they come first), moving each displacement towards the
  // mean of its 26 neighbours inside the volume, and then keep every
  // displaced position inside the volume (ClampDisplacedPosition).
  // DfmSmthTimes passes by half the difference; where SmoothingTimes > 1,
  // voxels with element 0 at 100 or 180 move by at most 3 voxels a pass.
  // Returns the length of the last message.
  int SmoothDeformationField(Fvector3d*** field, int rows, int columns, int planes,
                             ImgAttribute*** attributes, const Definition_of_TARVEX* param) const;
  // SmoothingTimes passes over the voxels with element 1 above 0, by the
  // share 0.75 - 0.25 ratio^2 of the difference (a hundredth of it at
  // element-0 voxels of 100 or 180 when SmoothingTimes >= 2, where such
  // neighbours also weigh twice). The driving voxels are not read.
  void SmoothDeformationFieldWithEdgePreserving(Ivector3d* voxels, int count, Fvector3d*** field,
                                                ImgAttribute*** attributes, int rows, int columns,
                                                int planes, float ratio,
                                                const Definition_of_TARVEX* param) const;
  // Every interior voxel with element 1 not 0 becomes the mean of the field
  // (as it was) over a width^3 cube, weighted by the Gaussian of row u of
  // `kernels` widths (u + 1) sigmaStep: strong squared Laplacians (times
  // edgeWeight + 0.5) choose narrow rows, mask value 250 caps the row at 2,
  // and the bands around the block borders (every Over_X_Step voxels, half
  // of Block_X_Size - Over_X_Step wide, on every axis) take rows three
  // wider. Refuses, on standard error and with the field untouched, kernels
  // below 1, even widths, a sigma step of 0 and Over_X_Step below 1.
  void SmoothDeformationFieldWithEdgePreserving_MaskImage(
      unsigned char*** mask, Fvector3d*** field, ImgAttribute*** attributes, int rows, int columns,
      int planes, float edgeWeight, int kernels, float sigmaStep, int width,
      const Definition_of_TARVEX* param) const;
  // field = the cubic B-spline (spacing 4) through nodes that hold the
  // weighted mean of the field over the 3 x 3 in-plane neighbourhood of
  // their voxel (voxels with element 1 not 0 count, twice where element 0
  // is above 0). `other` and `param` are not read.
  void BsplineParameterization(Fvector3d*** field, ImgAttribute*** attributes,
                               ImgAttribute*** other, int rows, int columns, int planes,
                               const Definition_of_TARVEX* param) const;
  // Element 1 warped by the field (nearest voxel) into
  // "<OutputDir>/Res.img.sample<a>.<b>"; at Level 2 with b = iter_S[2] - 1
  // also into the file DeformationField_File names.
  void SaveCurrentWarpingResultOnSegmentedObj(ImgAttribute*** attributes, Fvector3d*** field,
                                              int rows, int columns, int planes, int a, int b,
                                              const Definition_of_TARVEX* param) const;
  // The volume warped by the field (trilinear, floor cells) into
  // "<OutputDir>/Warped.OriginalImg.sample<a>.<b>".
  void SaveCurrentWarpingResultOnOriginalObjImg(unsigned char*** volume, Fvector3d*** field,
                                                int rows, int columns, int planes, int a, int b,
                                                const Definition_of_TARVEX* param) const;
  void PrintSubVolumnParm(const Structure_Definition_of_SubVolumnParm* parm) const;
  // "objforce_tarvex.txt" in the working directory, one "%d: (%f %f %f)\n"
  // line per vector.
  void DumpObjectForce(const Fvector3d* vectors, int count) const;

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
