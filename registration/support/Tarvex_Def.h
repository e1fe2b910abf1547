// Parameter sets of the registration programs: the engine's set of one run
// (`Definition_of_TARVEX`, filled from defaults, the pairwise command line and
// the engine parameter file) and the longitudinal programs' set
// (`Definition_of_SingleSubject4DParm`), with their usage and help texts and
// the check that a filled engine set can run.
//
// Both readers keep the historical zero-fill: a key the parameter file lacks is
// reported and becomes 0, false or empty (of a list only element 0 becomes 0),
// not its built-in default. File names, alone or in a list, are taken without
// the blanks around them. Input no set can hold (surplus list pieces,
// integers beyond the int range, fewer than one time point) ends the process
// with status 1 after a one-line message naming the key.
#ifndef VQX_REGISTRATION_SUPPORT_TARVEX_DEF_H
#define VQX_REGISTRATION_SUPPORT_TARVEX_DEF_H

#include <string>
#include <vector>

// The 36 help lines printed after every pairwise usage line, ended by a null
// entry; line 15 holds two lines in one text. Programs with a usage of their
// own may print a copy with lines replaced.
extern const char* const apcHelpInfo[37];
// "\n Version 2009/04/17\n\n", printed after the help lines.
extern const char acVersion[];

// Prints the given null-ended help lines and then the version text on
// standard error.
void PrintHelpAndVersion(const char* const* helpLines = apcHelpInfo);

// The program name after the last "/" or "\" of `invokedAs`, or all of it when
// there is none. The search runs from the last character down to the second,
// or down to the first when `examineFirstCharacter` is set; so "/pairmatch"
// stays "/pairmatch" without it and becomes "pairmatch" with it.
std::string ProgramBaseName(const char* invokedAs, bool examineFirstCharacter);

// The settings both engines' parameter sets hold under the same names, with
// the same meanings and defaults (but for MaxTPSPoint: the earlier engine's
// default is 100).
struct TarvexCommonSettings {
  std::string ProgramName;
  float Deform_RATE_S[3];
  int search_resolution_S[3];
  float voxel_size_S[3];
  int iter_S[3];
  float ResolutionFactor;
  float Affine_Degree;
  bool EstimateTransformOrNot;
  float smoothFactor;
  bool OpenDeformationFieldFromLastScale;
  int SmoothingTimes;
  bool UsingForcesFromObject;
  bool InitialUpdate;
  int Image_X_Size, Image_Y_Size, Image_Z_Size;
  float ConfidenceOnLastDeformation;
  bool BigVN;
  bool YoungBrain;
  bool OutputTemporayResults;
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
  float DeformUpdateRatio_S[3];
  int InnerLoopNum;
  float MAX_DEFORM_MAG;
  float MEAN_DEFORM_MAG;

 protected:
  // The defaults of these settings; Level is left alone.
  void SetCommonDefaults();
};

class Definition_of_TARVEX : public TarvexCommonSettings {
 public:
  Definition_of_TARVEX();

  // Sets every built-in default; fields without one are left alone.
  void SetDefaultParm();

  // Fills the set from `argv` (program, template, subject, result field name,
  // engine parameter file, then optionally "-D" and the output directory;
  // options begin after argv[index]) and the parameter file, or ends the
  // process with status 1 after a message, the usage, the help and the
  // version text on standard error. An empty name among the four ends it
  // with one line naming its place, before the file is read.
  void ObtainParm(int argc, const char* const* argv, int index);

  // Usage line with `name`, help and version text on standard error; status 1.
  [[noreturn]] static void PrintUsage(const char* name);

  std::string Template_File;
  std::string Subject_File;
  std::string DeformationField_File;
  int FeatureScale_S[3];
  float MatchingDegreeOfMdlOnImgEdge_S[3];
  float PointSimilarity_S[3];
  bool HasOriginalImage;
  std::string OriginalImageFile;
  std::string OutputDir;
  bool HasTemplateMask;
  bool HasSubjectMask;
  std::string TemplateMaskFile;
  std::string SubjectMaskFile;
  float StartPercent;
  float CannyGaussianSigma;
  float PercentOfLowCannyEdge;
  float MaxPercentOfAllowedDrivingVoxels;
  int FullDirectionEdge;
  int BRIEF_PatchSize;
  bool NeedPostProcessing = false;
  bool LabelImageInput;
  std::string TargetLabelImage;
  std::string SourceLabelImage;
  int PostIteration;
  float KernelWidth_S[2];
};

// Refuses a filled set whose values would make a run produce NaN fields, stop
// half-way, overflow its counts or run without end: sizes below 4 or with
// more voxels than an int counts, smoothing sigmas not above 0 or with
// kernels wider than the volume, no iteration at level 0 or 1 (the finest
// level may run none, but not fewer), no inner loop,
// voxel sizes not above 0 or so small that the neighbourhoods they scale
// reach beyond the volume, feature scales below 1, feature scales and search
// ranges beyond the largest axis, search ranges above `largestSearchRange`
// (the engine's: the largest its weight table holds), and real values that
// are NaN or infinite. Every refused value is named in "\nError: %s = %s is
// not usable for a run: %s.\n" on standard error; then the process ends with
// status 1.
void ValidateRunParameters(const Definition_of_TARVEX& parm, int largestSearchRange);

// Ends the process with status 1 when the template or subject volume (and,
// with label input, a label volume) cannot be opened or is shorter than the
// set's size, before a run allocates anything of that size.
void CheckRunInputs(const Definition_of_TARVEX& parm);
// The label volumes' part of that check, which also refuses an empty label
// key by name.
void CheckLabelInputs(const Definition_of_TARVEX& parm);

// The longitudinal programs' set: command line "program Parm_File [-D dir]".
class Definition_of_SingleSubject4DParm {
 public:
  // Fills the set from argv[count] (the parameter file) and the options after
  // it. Usage errors print "Usage: %s Parm.img \n" and "Optional: -D
  // output_dir\n" on standard output and end the process with status 1; an
  // empty parameter-file name ends it with one line naming its place.
  void ObtainParm(int argc, const char* const* argv, int count);

  // The two usage lines with `name` on standard output; status 1.
  [[noreturn]] static void PrintUsage(const char* name);

  std::string ProgramName;
  int SubjectNum = 0;
  std::string PairwiseRegParmFile;
  std::string LongitunialRegParmFile;
  int Image_X_Size = 0;
  int Image_Y_Size = 0;
  int Image_Z_Size = 0;
  // One entry per time point: the entries the key's value gives, at most
  // `SubjectNum` (the programs refuse lists of another length before they
  // allocate anything for the time points).
  std::vector<std::string> IntensityImage_S;
  std::vector<std::string> SegmentedImage_S;
  std::string AtlasCbqFileName;
  std::string AtlasLabelFileName;
  std::string ImplicitTemplateFileName;
  std::vector<std::string> OutputImage_S;
  // A plain prefix of every output path; a directory carries its "/".
  std::string OutputDir = "./";
  int Iteration = 0;
};

#endif
