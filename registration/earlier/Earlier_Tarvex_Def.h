// The parameter set of the earlier engine's pairwise program: every setting
// of a run comes from the command line "program TEMPLATE SUBJECT RESULT
// [options]"; there is no parameter file. Several per-level lists of the
// newer engine's set are single values here.
//
// Bad command lines end the process with status 1 after a one-line message
// and the usage on standard error: too few names, -h, an unknown option or a
// stray word, a missing value, an argument over 299 characters, and values
// with which a run could not work (Validate).
#ifndef VQX_REGISTRATION_EARLIER_EARLIER_TARVEX_DEF_H
#define VQX_REGISTRATION_EARLIER_EARLIER_TARVEX_DEF_H

#include <string>

namespace earlier {

// Names and directories longer than this are refused.
inline constexpr std::size_t kMaxArgumentLength = 299;

struct Definition_of_TARVEX {
  Definition_of_TARVEX() { SetDefaultParm(); }

  // The defaults of every field except Level.
  void SetDefaultParm();
  // Fills the set from argv; index is the number of names (3). Ends the
  // process on bad input.
  void ObtainParm(int argc, char** argv, int index);
  // Usage on standard error, then exit status 1.
  [[noreturn]] static void PrintUsage(const char* name);
  // Refuses values a run cannot work with (the rules the engines share, on
  // this program's options): "\nError: invalid value for option[%s].\n"
  // once for each option with a refused value, then the usage, exit 1.
  void Validate() const;

  std::string TemplateFileName;
  std::string SubjectFileName;
  std::string DeformationFieldFileName;
  std::string ProgramName;
  float Deform_RATE_S[3];
  int search_resolution_S[3];
  int FeatureScale;
  float voxel_size_S[3];
  int iter_S[3];
  float ResolutionFactor;
  float Affine_Degree;
  float MatchingDegreeOfMdlOnImgEdge;
  float PointSimilarity;
  bool EstimateTransformOrNot;
  float smoothFactor;
  bool OpenDeformationFieldFromLastScale;
  int SmoothingTimes;
  bool UsingForcesFromObject;
  bool InitialUpdate;
  int Image_X_Size, Image_Y_Size, Image_Z_Size;
  float ConfidenceOnLastDeformation;
  bool IntensityImageInput;
  std::string IntensityImageFileName;
  bool BigVN;
  bool YoungBrain;
  bool OutputTemporayResults;
  std::string OutputDirectory;
  float DfmSmthCoeff;
  int DfmSmthTimes;
  int Level = 0;
  bool Soft_Correspondence;
  float AdditionalSmth;
  int Block_X_Size, Block_Y_Size, Block_Z_Size;
  int Over_X_Step, Over_Y_Step, Over_Z_Step;
  int MaxTPSPoint;
  float TPS_Lemda;
  float TPS_Lemda2;
  float Residual_Tolerance;
  int TPS_Decomposition_Level;
  bool UsingTPSRegularization;
  bool TemplateMaskInput;
  bool SubjectMaskInput;
  std::string TemplateMaskFileName;
  std::string SubjectMaskFileName;
  float DeformUpdateRatio_S[3];
  int InnerLoopNum;
  float MAX_DEFORM_MAG;
  float MEAN_DEFORM_MAG;
};

}  // namespace earlier

#endif
