// The earlier registration engine: one object serves one symmetric pairwise
// registration of a tissue-segmented subject to a tissue-segmented template
// over three resolution levels (factors 4, 2, 1). It owns the run's parameter
// set, the Gaussian weight table, the multi-kernel smoothing settings and, per
// side (template, subject), the driving voxels, the mask, the affine matrix
// and the start offset of the driving-voxel scan.
//
// The members are implemented in several units, one per group below. The two
// sides run side by side in the level loop, on two threads; each side writes
// only its own side's members.
#ifndef VQX_REGISTRATION_EARLIER_EARLIER_QX_ALG_REGISTRATION_H
#define VQX_REGISTRATION_EARLIER_EARLIER_QX_ALG_REGISTRATION_H

#include <vector>

#include "Alg_TPS_Interpolation.h"
#include "Earlier_ImgAttribute.h"
#include "Earlier_Tarvex_Def.h"
#include "GaussianWeights.h"
#include "matrixQORV.h"
#include "mvcd.h"

namespace earlier {

enum Side { kTemplateSide = 0, kSubjectSide = 1 };

// The settings of one correspondence-detection call (filled anew by every
// HierarchicalDeform3D call) and the similarity the searches write back.
struct Structure_Definition_of_SubVolumnParm {
  Ivector3d Search_Radius{0, 0, 0};  // only x is used, on all three axes
  int Search_Step = 1;
  float PointSimilarityThreshold = 0;
  unsigned char BigVN = 0;
  int Step_of_NBR = 1;
  int Image_X_Size = 0, Image_Y_Size = 0, Image_Z_Size = 0;
  float Deformation_Diffusiong_Weight = 0;  // sigma of the distance weight
  unsigned char YoungBrain = 0;
  float SubvolumnSimilarity = 0;
  float MinDist = 0;
  float smooth_Factor = 0;
  float Deform_Rate = 0;
  int Level = 0;
  float MatchingDegreeOfMdlOnImgEdge = 0;
};

class QX_ALG_Registration {
 public:
  // --- Object, parameters and level loop (Earlier_QX_ALG_Registration.cc) ---
  explicit QX_ALG_Registration(int nKernels);
  virtual ~QX_ALG_Registration();
  QX_ALG_Registration(const QX_ALG_Registration&) = delete;
  QX_ALG_Registration& operator=(const QX_ALG_Registration&) = delete;

  // Reads the command line into Parameters (ending the process on bad
  // input), refuses unusable values and prints the parameter banner.
  bool ParseCommand(int argc, char** argv, int index);
  void PrintParms(const Definition_of_TARVEX* parm) const;
  // Checks that both inputs exist and hold a whole volume, that no file the
  // run writes is one it reads or another it writes (RunFiles), and takes
  // the output directory (RunDirectoryLock); then runs the three levels and
  // prints the processor time. A level whose fields diverge ends the run
  // (FieldDivergence); a run interrupted by SIGTERM, SIGINT or SIGHUP
  // (RunInterruption) ends before a level or an iteration; one that is
  // interrupted or fails after level 0 removes the result pair a coarser
  // level wrote (CoarserResultPair).
  void DoMethod();
  void TARVEX_CORE(Definition_of_TARVEX* parm);

  // --- Attributes and driving voxels (Earlier_QX_ALG_Registration_Attributes.cc) ---
  int Get_WMedge_GmVnEdge_FromSegmentedImg(ImgAttribute*** a, int X, int Y, int Z) const;
  void Compute_GeometricFeatures(ImgAttribute*** a, int X, int Y, int Z, int bubble_size,
                                 float vx, float vy, float vz) const;
  int ComputeKeyPointNum(ImgAttribute*** a, Threshold t, int X, int Y, int Z) const;
  void SelectKeyPoint(ImgAttribute*** a, Ivector3d* out, Threshold t, int X, int Y,
                      int Z) const;
  float SimilarityBetweenTwoGMIs(ImgAttribute p, ImgAttribute q) const;
  void WriteImgAttribute(const char* name, ImgAttribute*** a, int X, int Y, int Z) const;
  void AssignImageFeature(ImgAttribute* target, ImgAttribute value) const;
  void SelectImagePointsAsDrivingPoints(ImgAttribute*** a, Ivector3d* out, int X, int Y,
                                        int Z) const;
  int CompuateImagePoints(ImgAttribute*** a, int X, int Y, int Z) const;
  float ComputeImageSSD(unsigned char*** p, unsigned char*** q, int X, int Y, int Z) const;
  void SaveDrivingVoxel(const char* path, const Ivector3d* points, int n, int X, int Y,
                        int Z) const;
  // The shell-ordered offsets of the cube of half-size width / 2; prints
  // "total %d in the search area!\n" with the count and returns it.
  int calculate_hood_byIncreasingRadius(Ivector3d* list, int width, int* count, float sx,
                                        float sy, float sz) const;
  // The same list as a vector.
  std::vector<Ivector3d> NeighbourhoodList(int width) const;
  // The attribute stage of one side: edges, sphere features, driving voxels,
  // mask and (with temporary results) the dumps named `dumpName`.
  void AttributeStage(Side side, ImgAttribute*** a, unsigned char*** labels, int fs,
                      const Definition_of_TARVEX* parm, int X, int Y, int Z,
                      const char* dumpName);
  // Selects the side's driving voxels anew with DrivingThreshold.
  void SelectDrivingVoxels(Side side, ImgAttribute*** a, int X, int Y, int Z);
  // The thresholds of the second half of a level for the previous ratio r.
  static Threshold ScheduledThreshold(float r);

  // --- Correspondence detection (Earlier_QX_ALG_Registration_Correspondence.cc) ---
  // One correspondence iteration of one direction; `side` selects the start
  // offset and the affine matrix it keeps.
  void HierarchicalDeform3D(Ivector3d* ownPoints, int N, ImgAttribute*** ownAttributes,
                            Fvector3d*** ownField, Fvector3d*** otherField, Fvector3d*** update,
                            Ivector3d* otherPoints, int otherN, ImgAttribute*** otherAttributes,
                            int X, int Y, int Z, int resolution, Definition_of_TARVEX* parm,
                            Alg_TPS_Interpolation* tps, Ivector3d* tpsPoints,
                            Fvector3d* tpsDeforms, int tpsCount, TPS_PARAMETERS* tpsParameters,
                            int innerLoopNum, float c, unsigned char*** mask, Side side);
  void CorrespondenceDetection_Groupwise(ImgAttribute*** own, Fvector3d*** ownField,
                                         ImgAttribute*** other, Fvector3d*** otherField,
                                         Ivector3d P, Fvector3d* displacement,
                                         const Ivector3d* list, int count,
                                         Structure_Definition_of_SubVolumnParm* record) const;
  void CorrespondenceDetection_Groupwise_Soft(ImgAttribute*** own, Fvector3d*** ownField,
                                              ImgAttribute*** other, Fvector3d*** otherField,
                                              Ivector3d P, Fvector3d* displacement,
                                              const Ivector3d* list, int count,
                                              Structure_Definition_of_SubVolumnParm* record) const;
  float SubVolumnMatching_Groupwise(ImgAttribute*** own, Fvector3d*** ownField,
                                    ImgAttribute*** other, Fvector3d*** otherField, Ivector3d P,
                                    Fvector3d shift, const Ivector3d* list, int count,
                                    const Structure_Definition_of_SubVolumnParm* record) const;
  void RefineCorrespondence(ImgAttribute*** own, Fvector3d*** ownField, ImgAttribute*** other,
                            Fvector3d*** otherField, Ivector3d P, Fvector3d* displacement,
                            const Ivector3d* list, int count,
                            Structure_Definition_of_SubVolumnParm* record) const;
  // The one-field score of a trial shift at P: every Step_of_NBR-th list
  // offset n = P + e inside the volume is moved by field(n) + shift * w(e)
  // and compared with the other image there; a moved position below -0.5 on
  // any axis is skipped, one outside the volume adds nothing. Edge samples
  // weigh 1.2 (uncapped). Writes 0 to *unused.
  float SubVolumnMatching(ImgAttribute*** own, ImgAttribute*** other, Ivector3d P,
                          Fvector3d shift, const Ivector3d* list, int count, Fvector3d*** field,
                          float* unused, const Structure_Definition_of_SubVolumnParm* record) const;
  // Forces on the object's driving voxels from a sample of the model's: each
  // visited model point searches the grid of offsets within `radius` for
  // object driving voxels displaced (by `field`) onto it and scores them with
  // SubVolumnMatching; the negated offsets are averaged per object voxel
  // (weighted by score and distance with soft correspondence, else the best
  // offset of each model point with weight 1). forces holds objectCount
  // entries; voxels without a match get (0, 0, 0).
  void FindForceFromObject(const Ivector3d* modelPoints, int modelCount,
                           ImgAttribute*** modelAttributes, int objectCount,
                           const Ivector3d* objectPoints, ImgAttribute*** objectAttributes,
                           Fvector3d*** field, Fvector3d* forces, int radius, int X, int Y, int Z,
                           const Definition_of_TARVEX* parm) const;
  // The Gaussian weight of a distance for a sigma, from the table.
  float GuassianWeight(float distance, float sigma) const;

  // --- Field regularisation (Earlier_QX_ALG_Registration_Fields.cc) ---
  int DetectandSmoothExtraneousValueinDeformFld(Fvector3d*** field, float T, int X, int Y,
                                                int Z) const;
  void MultipleKernelSmoothing(Fvector3d*** in, Fvector3d*** out, const float* sigmas,
                               const float* weights, int K, int X, int Y, int Z) const;
  // Smoothers the level loop does not call. Each moves displacements towards
  // a neighbourhood mean in place and keeps displaced positions inside the
  // volume where noted.
  // Neighbour mean with factor DfmSmthCoeff, DfmSmthTimes passes; with
  // SmoothingTimes >= 2 ventricle-edge voxels move at most 3 voxels per pass;
  // clamped. Returns the value of its last print.
  int SmoothDeformationField(Fvector3d*** field, int X, int Y, int Z, ImgAttribute*** a,
                             const Definition_of_TARVEX* parm) const;
  // Neighbour mean over labelled voxels with factor 0.75 - 0.25 r^2,
  // SmoothingTimes passes; ventricle edges weigh twice and move a hundredth as
  // far when SmoothingTimes > 1; clamped.
  void SmoothDeformationFieldWithEdgePreserving(const Ivector3d* points, int n,
                                                Fvector3d*** field, ImgAttribute*** a, int X,
                                                int Y, int Z, float r,
                                                const Definition_of_TARVEX* parm) const;
  // Roughness-adaptive Gaussian smoothing: K kernels of width c (made odd),
  // kernel i with weights exp(-d^2 / ((i + 1) b)^2); rougher interior voxels
  // take narrower kernels, block-overlap borders wider ones.
  void SmoothDeformationFieldWithEdgePreserving_MaskImage(unsigned char*** mask,
                                                          Fvector3d*** field, ImgAttribute*** a,
                                                          int X, int Y, int Z, float roughness,
                                                          int K, float b, int c,
                                                          const Definition_of_TARVEX* parm) const;
  // Three passes (columns, rows, planes) moving each component halfway to
  // the mean of its 7-voxel window, the window clipped to the volume.
  void SmoothDeformationField_FastImplementation(Fvector3d*** field, int X, int Y, int Z) const;
  // Replaces the field by the cubic B-spline of a spacing-4 lattice of
  // label-weighted neighbourhood means.
  void BsplineParameterization(Fvector3d*** field, ImgAttribute*** a, ImgAttribute*** unused,
                               int X, int Y, int Z, const Definition_of_TARVEX* parm) const;

  // --- Members, in the order of the engine's record ---
  float SimilarityThreshold = 0;
  float IterationRatio = 0;
  Ivector3d* TemplateDrivingPoints = nullptr;
  int TemplateDrivingPointNum = 0;
  Ivector3d* SubjectDrivingPoints = nullptr;
  int SubjectDrivingPointNum = 0;
  Threshold DrivingThreshold{229, 102, 21, 170, 63};
  MatrixStruct* AffineMatrix[2] = {nullptr, nullptr};
  GaussianWeights WeightTable;
  Fvector3d* TemplatePointDeforms = nullptr;
  Ivector3d* TemplatePointList = nullptr;
  int TemplatePointListNum = 0;
  Fvector3d* SubjectPointDeforms = nullptr;
  Ivector3d* SubjectPointList = nullptr;
  int SubjectPointListNum = 0;
  std::vector<float> KernelSigmas;
  std::vector<float> KernelWeights;
  int KernelNum = 0;
  unsigned char*** TemplateMask = nullptr;
  unsigned char*** SubjectMask = nullptr;
  int DrivingPointOffset[2] = {0, 0};
  Definition_of_TARVEX* Parameters = nullptr;

 private:
  // The settings of one search: radius (in voxels of the first axis, divided
  // by each axis's voxel size) and step, the neighbour sampling step, the
  // distance-weight sigma and what comes from the parameters and the
  // iteration.
  Structure_Definition_of_SubVolumnParm SearchSettings(int radius, int step, int nbrStep,
                                                       int weight, int X, int Y, int Z,
                                                       const Definition_of_TARVEX* parm) const;
  Ivector3d*& DrivingPoints(Side side) {
    return side == kTemplateSide ? TemplateDrivingPoints : SubjectDrivingPoints;
  }
  int& DrivingPointNum(Side side) {
    return side == kTemplateSide ? TemplateDrivingPointNum : SubjectDrivingPointNum;
  }
};

}  // namespace earlier

#endif
