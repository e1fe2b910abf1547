/*
 * Fills the settings of the pairwise and the longitudinal program from the command line and a
 * parameter file, and checks the pairwise ones before a run. Both ObtainParm methods take file
 * names from fixed arguments, read the keys through a KeyReader and scan the "-D dir" pairs last.
 * A reading error ends the process at once, while ValidateRunParameters reports every value it
 * refuses before it exits. The input checks pass the image sizes on with each file name, so they
 * need settings that ObtainParm has filled.
 */
#include "Tarvex_Def.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "ParseParam.h"
#include "RunParameterCheck.h"
#include "common.h"

// The 37 counts the closing nullptr, at which PrintHelpAndVersion stops, so a new line of help
// needs a larger number and must go before it. Adjacent literals without a comma between them join
// into one entry, as the -U and -C texts do.
const char* const apcHelpInfo[37] = {
    "\n[Options]\n",
    "\t -R <int>               : deformation rate, i.e. 0.05\n",
    "\t -fs <int,int,int>      : scale to calculate feature (low,mid,high), i.e. 7\n",
    "\t -X <int>               : image size (x,y,z): default: (256,256,124)\n",
    "\t -v <float,float,float> : the voxel size, i.e. (1,1,1.5)\n",
    "\t -r <int,int,int>       : search resolution\n",
    "\t -i <int,int,int>       : iterations at low,mid,high resolution(50,50,50)\n",
    "\t -a <float>             : degree for expressing local affine transformation (0.2)\n",
    "\t -m <float>             : Matching degree between model and image edge (0.6)\n",
    "\t -e <bool>\t           : Estimate Transformation (false)\n",
    "\t -c <float>             : smooth factor (i.e. 0.01)\n",
    "\t -F <bool>              : read deformation field from file in the local directory\n",
    "\t -E <int>               : Edge preserving smoothing times, i.e. 1,2 \n",
    "\t -N <bool>              : new force from object \n",
    "\t -U <bool>              : update initial VerMdl by the result from the last resolution\n"
    "\t -C <float>             : Confidence on deformation field calculated in the last resolution "
    "(0~1.0); default: 0.0\n",
    "\t -O <string>            : directory where the intensity object\n",
    "\t -B <bool>              : Big ventricel or not (1)\n",
    "\t -p <float>\t\t\t   : Similarity between two points (0.8)\n",
    "\t -Y <bool>              : Young Brain or not (0)\n",
    "\t -T <string>\t           : Output the temperal data or not\n",
    "\t -h  \t\t           : Print the Usuage\n",
    "\t -t\t<float> \t\t   : Point Similarity (0.8)\n",
    "\t -p <float,int>\t\t   : smoothing factor for deformation fields, range [0,1], "
    "1->smoothest, (default: 0.5))\n",
    "\t -S <bool>              : the designation of using soft correspondence (defalut : false)\n",
    "\t -A <int>               : the additional time for smoothing in soft correspondence. "
    "(default 3)\n",
    "\t -n <int>\t\t\t   : the maximun of control point in each block. (default: 100)\n",
    "\t -b <int,int,int>       : the block size. (default 36,36,36)\n",
    "\t -o <int,int,int>       : the overlap block size. (default 32,32,32)\n",
    "\t -l <float>\t\t\t   : the lemda value for TPS. (default 1.0)\n",
    "\t -l2 <float>            : the lemda2 value for the regularizatino of affine matrix. "
    "(default: 1.0)\n",
    "\t -TPS <bool>            : using TPS as the regularization.(default false)\n",
    "\t -tps_l <int>           : the decompostion level in tps (default: 3)\n",
    "\t -tps_e <float>\t\t   : the residual error in each block (default: 0.05)\n",
    "\t -ii <int>              : inner loop num\n",
    "\t -dr <float>            : the update deformation ratio\n",
    "\t -sc <float,float>      : the stopping criteria (max_deform_mag, mean_deform_mag)\n",
    nullptr};

const char acVersion[] = "\n Version 2009/04/17\n\n";

void PrintHelpAndVersion(const char* const* helpLines) {
  for (const char* const* line = helpLines; *line; ++line) std::fputs(*line, stderr);
  std::fputs(acVersion, stderr);
}

// Searches from the end for the last slash of either kind and returns what follows it, so
// "bin/prog" gives "prog". With `examineFirstCharacter` false, index 0 is not looked at: "/prog"
// stays "/prog", where true gives "prog". A name without a separator, or an empty one, comes back
// whole.
std::string ProgramBaseName(const char* invokedAs, bool examineFirstCharacter) {
  const std::size_t lowest = examineFirstCharacter ? 0 : 1;
  for (std::size_t i = std::strlen(invokedAs); i-- > lowest;)
    if (invokedAs[i] == '/' || invokedAs[i] == '\\') return invokedAs + i + 1;
  return invokedAs;
}

namespace {

// Looks keys up in one parameter file and stores them with the zero-fill of a
// missing key; input that no field can hold ends the process.
class KeyReader {
 public:
  // Keeps the pointer, not a copy of the name, so the text must outlive the reader. Both callers
  // pass an element of argv.
  explicit KeyReader(const char* fileName) : fileName_(fileName) {}

  // Overwrites the field in every case: a key the file lacks stores 0, not the default the field
  // held before. Only a value that is present and that ParseInteger rejects ends the process.
  void Integer(const char* key, int* field) const {
    const std::optional<std::string> value = ReadParseParam(fileName_, key);
    *field = 0;
    if (value && !ParseInteger(value->c_str(), field)) OutOfRange(key);
  }

  // Has no range error of its own. ValidateRunParameters is where a value that is not finite gets
  // refused, for the settings it covers.
  void Float(const char* key, float* field) const {
    const std::optional<std::string> value = ReadParseParam(fileName_, key);
    *field = value ? ParseFloat(value->c_str()) : 0.0f;
  }

  // A missing key stores false, even over a default of true.
  void Bool(const char* key, bool* field) const {
    const std::optional<std::string> value = ReadParseParam(fileName_, key);
    *field = value && ParseBool(value->c_str());
  }

  // Every text the sets read from a file is a file name.
  void Text(const char* key, std::string* field) const {
    *field = ParseName(ReadParseParam(fileName_, key).value_or(""));
  }

  // A missing list is split from an empty text: element 0 becomes 0 and the
  // others keep what they hold, as do elements a short value does not reach.
  void IntegerList(const char* key, int* field, int capacity) const {
    const std::string value = ReadParseParam(fileName_, key).value_or("");
    bool outOfRange = false;
    // The count returned may exceed `capacity`, and it is compared so that surplus values are
    // refused rather than silently dropped. When a list has both faults, the surplus is the one
    // reported, as it is tested first.
    const int count = SeperateIntegerFromArray(value.c_str(), field, capacity, &outOfRange);
    if (count > capacity) Surplus(key, capacity, "values");
    if (outOfRange) OutOfRange(key);
  }

  void FloatList(const char* key, float* field, int capacity) const {
    const std::string value = ReadParseParam(fileName_, key).value_or("");
    if (SeperateFloatFromArray(value.c_str(), field, capacity) > capacity)
      Surplus(key, capacity, "values");
  }

  // The entries the value gives, refused when they are more than `capacity`;
  // nothing is allocated for entries the value does not have.
  void TextList(const char* key, std::vector<std::string>* field, int capacity) const {
    const std::string value = ReadParseParam(fileName_, key).value_or("");
    // The first pass only counts, with no destination, so the vector can be sized before the
    // second pass fills it. Unlike the number lists, the old contents are replaced as a whole:
    // with a capacity of 3, a value of two names leaves a vector of two.
    const int count = SeperateStringFromArray(value.c_str(), nullptr, 0);
    if (count > capacity) Surplus(key, capacity, "entries");
    field->assign(static_cast<std::size_t>(count), std::string());
    SeperateStringFromArray(value.c_str(), field->data(), count);
    for (std::string& entry : *field) entry = ParseName(entry);
  }

  // For a value that can be read but that the caller cannot use; the caller words the reason. It
  // ends the process with status 1, as the two range errors below do.
  [[noreturn]] void Fail(const char* what) const {
    std::fprintf(stderr, "\nError reading parameter file %s - %s.\n", fileName_, what);
    std::exit(1);
  }

 private:
  [[noreturn]] void OutOfRange(const char* key) const {
    std::fprintf(stderr, "\nError reading parameter file %s - Variable %s is out of range.\n",
                 fileName_, key);
    std::exit(1);
  }

  [[noreturn]] void Surplus(const char* key, int capacity, const char* unit) const {
    std::fprintf(stderr, "\nError reading parameter file %s - Variable %s has more than %d %s.\n",
                 fileName_, key, capacity, unit);
    std::exit(1);
  }

  const char* fileName_;
};

// A process can be started with argc 0 or a null argv[0]; the usage text then gets an empty name
// instead of a null pointer.
const char* InvokedAs(int argc, const char* const* argv) {
  return argc > 0 && argv[0] ? argv[0] : "";
}

// Option errors are reported only after the whole parameter file was read.
// Scans "-D dir" pairs from argv[first] on; `optionError` is called with the
// error already printed and must not return.
template <typename OnError>
void ScanOutputDirOption(int argc, const char* const* argv, int first, std::string* outputDir,
                         OnError optionError) {
  // Steps by pairs, so an option is expected at first, first + 2 and so on. When -D is given
  // twice, the later directory wins.
  for (int i = first; i < argc; i += 2) {
    if (std::strcmp(argv[i], "-D") != 0) {
      std::fprintf(stderr, "\nError: unknown option [%s].\n", argv[i]);
      optionError();
    }
    // If `optionError` came back from here, the assignment below would build a string from
    // argv[argc], a null pointer. Hence the rule that it must not return.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "\nError: missing argument for option[%s].\n", argv[i]);
      optionError();
    }
    *outputDir = argv[i + 1];
  }
}

}  // namespace

Definition_of_TARVEX::Definition_of_TARVEX() { SetDefaultParm(); }

// Defaults of the settings held in the common base. Most matter only until ObtainParm reads the
// file, which stores 0 or false for a missing single key; what survives is list elements the file
// does not reach. With iter_S absent, element 0 becomes 0 while elements 1 and 2 stay 50.
// ResolutionFactor and InitialUpdate are not read there at all and keep the values set here.
void TarvexCommonSettings::SetCommonDefaults() {
  for (int i = 0; i < 3; ++i) {
    Deform_RATE_S[i] = 0.05f;
    iter_S[i] = 50;
    DeformUpdateRatio_S[i] = 1.0f;
  }
  search_resolution_S[0] = 12;
  search_resolution_S[1] = 10;
  search_resolution_S[2] = 8;
  voxel_size_S[0] = 1.0f;
  voxel_size_S[1] = 1.0f;
  voxel_size_S[2] = 1.5f;
  ResolutionFactor = 1.0f;
  Affine_Degree = 0.2f;
  EstimateTransformOrNot = false;
  smoothFactor = 0.1f;
  OpenDeformationFieldFromLastScale = false;
  SmoothingTimes = 1;
  UsingForcesFromObject = false;
  InitialUpdate = false;
  Image_X_Size = 256;
  Image_Y_Size = 256;
  Image_Z_Size = 124;
  ConfidenceOnLastDeformation = 0.0f;
  BigVN = false;
  YoungBrain = false;
  OutputTemporayResults = false;
  DfmSmthCoeff = 0.5f;
  DfmSmthTimes = 1;
  Soft_Correspondence = false;
  AdditionalSmth = 3.0f;
  Block_X_Size = Block_Y_Size = Block_Z_Size = 40;
  Over_X_Step = Over_Y_Step = Over_Z_Step = 32;
  MaxTPSPoint = 1000;
  TPS_Lemda = 0.1f;
  TPS_Lemda2 = 1.0f;
  Residual_Tolerance = 0.05f;
  TPS_Decomposition_Level = 1;
  UsingTPSRegularization = false;
  InnerLoopNum = 1;
  MAX_DEFORM_MAG = -0.5f;
  MEAN_DEFORM_MAG = -0.00001f;
}

// Runs from the constructor and again at the start of ObtainParm. The second run matters when an
// object is filled twice: the number lists leave unreached elements as they are, and without it
// those would come from the earlier file.
void Definition_of_TARVEX::SetDefaultParm() {
  SetCommonDefaults();
  Template_File = "TEMPLATE";
  Subject_File = "SUBJECT";
  DeformationField_File = "RESULT";
  for (int i = 0; i < 3; ++i) {
    MatchingDegreeOfMdlOnImgEdge_S[i] = 0.5f;
    PointSimilarity_S[i] = 0.5f;
  }
  FeatureScale_S[0] = 2;
  FeatureScale_S[1] = 3;
  FeatureScale_S[2] = 5;
  HasOriginalImage = false;
  OutputDir = "./";
  HasTemplateMask = false;
  HasSubjectMask = false;
  StartPercent = 0.01f;
  CannyGaussianSigma = 1.5f;
  PercentOfLowCannyEdge = 0.25f;
  MaxPercentOfAllowedDrivingVoxels = 0.65f;
  FullDirectionEdge = 0;
  BRIEF_PatchSize = 7;
  LabelImageInput = false;
  TargetLabelImage = "TargetLabelImage";
  SourceLabelImage = "SourceLabelImage";
  PostIteration = 20;
  KernelWidth_S[0] = 3.0f;
  KernelWidth_S[1] = 2.0f;
}

// Does not return: it exits with status 1. ObtainParm relies on that both for too few arguments
// and for a wrong option.
void Definition_of_TARVEX::PrintUsage(const char* name) {
  std::fprintf(stderr, "\n Usage: %s Template_File Subject_File DeformationField_File Param_File\n",
               name);
  PrintHelpAndVersion(apcHelpInfo);
  std::exit(1);
}

// Fills the whole object or ends the process; values are stored as read, and whether a run can use
// them is for ValidateRunParameters to say. `index` is the position of the last fixed argument:
// the option scan starts right after it, so with index 4 the first -D is looked for at argv[5].
void Definition_of_TARVEX::ObtainParm(int argc, const char* const* argv, int index) {
  // The four names sit at fixed positions whatever `index` says.
  if (argc <= index || argc <= 4) PrintUsage(InvokedAs(argc, argv));

  // An empty name (a shell variable left unset) would otherwise surface as
  // a file the system cannot find, naming nothing.
  const struct {
    const char* role;
    const char* names;
  } positions[] = {{"Template_File", "the template volume"},
                   {"Subject_File", "the subject volume"},
                   {"DeformationField_File", "the result field"},
                   {"Param_File", "the engine parameter file"}};
  // Argument i is described by positions[i - 1], as argv[0] is the program itself.
  for (int i = 1; i <= 4; ++i)
    if (argv[i][0] == '\0') {
      std::fprintf(stderr, "\nError: %s (argument %d) is empty: it must name %s.\n",
                   positions[i - 1].role, i, positions[i - 1].names);
      std::exit(1);
    }

  // Must come before the names and keys are stored, as it would overwrite them with the defaults.
  SetDefaultParm();
  ProgramName = ProgramBaseName(argv[0], false);
  Template_File = argv[1];
  Subject_File = argv[2];
  DeformationField_File = argv[3];
  const KeyReader file(argv[4]);

  // The capacity given to each list is the length of its array and must change with it. The order
  // of the reads matters only for which error is reported first, except that LabelImageInput must
  // be read before the two label names that depend on it.
  file.FloatList("Deform_RATE_S", Deform_RATE_S, 3);
  file.FloatList("voxel_size_S", voxel_size_S, 3);
  file.IntegerList("FeatureScale_S", FeatureScale_S, 3);
  file.IntegerList("search_resolution_S", search_resolution_S, 3);
  file.IntegerList("iter_S", iter_S, 3);
  file.Float("Affine_Degree", &Affine_Degree);
  file.FloatList("MatchingDegreeOfMdlOnImgEdge_S", MatchingDegreeOfMdlOnImgEdge_S, 3);
  file.FloatList("PointSimilarity_S", PointSimilarity_S, 3);
  file.Bool("EstimateTransformOrNot", &EstimateTransformOrNot);
  file.Float("smoothFactor", &smoothFactor);
  file.Bool("OpenDeformationFieldFromLastScale", &OpenDeformationFieldFromLastScale);
  file.Integer("SmoothingTimes", &SmoothingTimes);
  file.Bool("UsingForcesFromObject", &UsingForcesFromObject);
  file.Integer("Image_X_Size", &Image_X_Size);
  file.Integer("Image_Y_Size", &Image_Y_Size);
  file.Integer("Image_Z_Size", &Image_Z_Size);
  file.Float("ConfidenceOnLastDeformation", &ConfidenceOnLastDeformation);
  file.Bool("BigVN", &BigVN);
  file.Bool("YoungBrain", &YoungBrain);
  file.Bool("OutputTemporayResults", &OutputTemporayResults);
  file.Integer("DfmSmthTimes", &DfmSmthTimes);
  file.Float("DfmSmthCoeff", &DfmSmthCoeff);
  file.Bool("Soft_Correspondence", &Soft_Correspondence);
  file.Float("AdditionalSmth", &AdditionalSmth);
  file.Bool("UsingTPSRegularization", &UsingTPSRegularization);
  file.Integer("Block_X_Size", &Block_X_Size);
  file.Integer("Block_Y_Size", &Block_Y_Size);
  file.Integer("Block_Z_Size", &Block_Z_Size);
  file.Integer("Over_X_Step", &Over_X_Step);
  file.Integer("Over_Y_Step", &Over_Y_Step);
  file.Integer("Over_Z_Step", &Over_Z_Step);
  file.Float("TPS_Lemda", &TPS_Lemda);
  file.Float("TPS_Lemda2", &TPS_Lemda2);
  file.Integer("MaxTPSPoint", &MaxTPSPoint);
  file.Float("Residual_Tolerance", &Residual_Tolerance);
  file.Integer("TPS_Decomposition_Level", &TPS_Decomposition_Level);
  file.Float("StartPercent", &StartPercent);
  file.Float("CannyGaussianSigma", &CannyGaussianSigma);
  file.Float("PercentOfLowCannyEdge", &PercentOfLowCannyEdge);
  file.Float("MaxPercentOfAllowedDrivingVoxels", &MaxPercentOfAllowedDrivingVoxels);
  file.Integer("FullDirectionEdge", &FullDirectionEdge);
  file.FloatList("DeformUpdateRatio_S", DeformUpdateRatio_S, 3);
  file.Integer("InnerLoopNum", &InnerLoopNum);
  file.Float("MAX_DEFORM_MAG", &MAX_DEFORM_MAG);
  file.Float("MEAN_DEFORM_MAG", &MEAN_DEFORM_MAG);
  file.Integer("BRIEF_PatchSize", &BRIEF_PatchSize);
  file.Bool("NeedPostProcessing", &NeedPostProcessing);
  file.Bool("LabelImageInput", &LabelImageInput);
  // Without the flag the label names keep their placeholder defaults, which CheckLabelInputs then
  // does not look at. With it, a missing key replaces the placeholder by an empty name, which
  // CheckLabelInputs refuses.
  if (LabelImageInput) {
    file.Text("TargetLabelImage", &TargetLabelImage);
    file.Text("SourceLabelImage", &SourceLabelImage);
  }
  file.Integer("PostIteration", &PostIteration);
  file.FloatList("KernelWidth_S", KernelWidth_S, 2);

  const std::string programName = ProgramName;
  ScanOutputDirOption(argc, argv, index + 1, &OutputDir,
                      [&programName] { PrintUsage(programName.c_str()); });
}

// Applies every rule before it exits, so that one attempt shows all the refused values. It returns
// only when none was refused. `largestSearchRange` is the caller's bound, passed on to the rule
// for search_resolution_S.
void ValidateRunParameters(const Definition_of_TARVEX& parm, int largestSearchRange) {
  const int sizes[3] = {parm.Image_X_Size, parm.Image_Y_Size, parm.Image_Z_Size};
  // One size below 4 makes the limit INT_MAX, so that a single wrong size does not also bring
  // refusals of widths that are fine. Sizes 256, 256 and 0 give INT_MAX, and 256, 256 and 124 give
  // 256. The rules that do not depend on the axis still apply.
  const bool sizesUsable = *std::min_element(sizes, sizes + 3) >= 4;
  // Widths and ranges are compared with the volume only once it has a size.
  RunParameterCheck check(sizesUsable ? *std::max_element(sizes, sizes + 3) : INT_MAX,
                          [](const std::string& key, const std::string& value, const char* reason) {
                            std::fprintf(stderr, "\nError: %s = %s is not usable for a run: %s.\n",
                                         key.c_str(), value.c_str(), reason);
                          });

  // There are three levels, and the size is halved from one to the next: 4 voxels become 2 and
  // then 1, while 3 would leave none at the coarsest.
  const char* const sizeReason = "the coarsest level needs at least one voxel along every axis";
  check.AtLeast("Image_X_Size", parm.Image_X_Size, 4, sizeReason);
  check.AtLeast("Image_Y_Size", parm.Image_Y_Size, 4, sizeReason);
  check.AtLeast("Image_Z_Size", parm.Image_Z_Size, 4, sizeReason);
  check.VoxelCount("Image_X_Size x Image_Y_Size x Image_Z_Size", parm.Image_X_Size,
                   parm.Image_Y_Size, parm.Image_Z_Size);
  for (int i = 0; i < 2; ++i)
    check.SmoothingSigma(IndexedName("KernelWidth_S", i), parm.KernelWidth_S[i]);
  check.SmoothingSigma("DfmSmthCoeff", parm.DfmSmthCoeff);
  // The edge detector caps its own kernel.
  check.Positive("CannyGaussianSigma", parm.CannyGaussianSigma, "a smoothing sigma must be above 0");
  // The finest level may run none: it then writes the result pair of the
  // field it takes over from the level before.
  for (int i = 0; i < 2; ++i)
    check.AtLeast(IndexedName("iter_S", i), parm.iter_S[i], 1,
                  "the next level reads the velocity field of this level's last iteration");
  check.AtLeast(IndexedName("iter_S", 2), parm.iter_S[2], 0,
                "an iteration count cannot be negative");
  check.AtLeast("InnerLoopNum", parm.InnerLoopNum, 1, "every iteration needs an inner loop");
  // The widest neighbourhood the run walks, in voxels before they are scaled
  // by the voxel sizes: a feature scale or half a search range (values
  // refused below leave it alone).
  int radius = 1;
  // With the default scales 2, 3, 5 and ranges 12, 10, 8 the candidates are 2, 6, 3, 5, 5, 4, so
  // the radius is 6; at voxel size 1.5 it spans 4 voxels. A scale of 300 in a volume of 256 is
  // passed over, as it would otherwise get sound voxel sizes refused for its own fault.
  for (int i = 0; i < 3; ++i)
    for (int r : {parm.FeatureScale_S[i], parm.search_resolution_S[i] / 2})
      if (r <= check.LargestAxis()) radius = std::max(radius, r);
  for (int i = 0; i < 3; ++i)
    check.VoxelSize(IndexedName("voxel_size_S", i), parm.voxel_size_S[i], radius);
  // The two rules cannot both refuse one value: AtLeast takes those below 1, which Extent ignores.
  for (int i = 0; i < 3; ++i) {
    check.AtLeast(IndexedName("FeatureScale_S", i), parm.FeatureScale_S[i], 1,
                  "a feature scale must be at least 1");
    check.Extent(IndexedName("FeatureScale_S", i), parm.FeatureScale_S[i]);
  }
  for (int i = 0; i < 3; ++i)
    check.SearchRange(IndexedName("search_resolution_S", i), parm.search_resolution_S[i],
                      largestSearchRange);

  // Settings that only have to be finite. The floats checked above are left out, because their
  // rules already refuse NaN and infinities and an entry here would report them twice. A single
  // value is pointed to as a list of one.
  const struct {
    const char* key;
    const float* values;
    int count;
  } reals[] = {{"Deform_RATE_S", parm.Deform_RATE_S, 3},
               {"Affine_Degree", &parm.Affine_Degree, 1},
               {"MatchingDegreeOfMdlOnImgEdge_S", parm.MatchingDegreeOfMdlOnImgEdge_S, 3},
               {"PointSimilarity_S", parm.PointSimilarity_S, 3},
               {"smoothFactor", &parm.smoothFactor, 1},
               {"ConfidenceOnLastDeformation", &parm.ConfidenceOnLastDeformation, 1},
               {"AdditionalSmth", &parm.AdditionalSmth, 1},
               {"TPS_Lemda", &parm.TPS_Lemda, 1},
               {"TPS_Lemda2", &parm.TPS_Lemda2, 1},
               {"Residual_Tolerance", &parm.Residual_Tolerance, 1},
               {"StartPercent", &parm.StartPercent, 1},
               {"PercentOfLowCannyEdge", &parm.PercentOfLowCannyEdge, 1},
               {"MaxPercentOfAllowedDrivingVoxels", &parm.MaxPercentOfAllowedDrivingVoxels, 1},
               {"DeformUpdateRatio_S", parm.DeformUpdateRatio_S, 3},
               {"MAX_DEFORM_MAG", &parm.MAX_DEFORM_MAG, 1},
               {"MEAN_DEFORM_MAG", &parm.MEAN_DEFORM_MAG, 1}};
  // A count of 1 also decides the name printed: "smoothFactor" alone, but "Deform_RATE_S[0]" for
  // an element of a list.
  for (const auto& r : reals)
    for (int i = 0; i < r.count; ++i)
      check.Finite(r.count == 1 ? std::string(r.key) : IndexedName(r.key, i), r.values[i]);
  if (check.Refused()) std::exit(1);
}

// Does nothing unless label input is switched on. Each label volume is checked against the same
// sizes as the template and the subject, the target first, and the first empty name ends the
// process.
void CheckLabelInputs(const Definition_of_TARVEX& parm) {
  if (!parm.LabelImageInput) return;
  for (const auto& [key, name] : {std::pair<const char*, const std::string&>{
                                      "TargetLabelImage", parm.TargetLabelImage},
                                  {"SourceLabelImage", parm.SourceLabelImage}}) {
    // A key the file lacks (or whose value is blank) leaves the name empty.
    if (name.empty()) {
      std::fprintf(stderr,
                   "\nError: %s is empty: with LabelImageInput the engine parameter file must "
                   "name a label volume there.\n",
                   key);
      std::exit(1);
    }
    CheckRawVolumeFile(name.c_str(), parm.Image_X_Size, parm.Image_Y_Size, parm.Image_Z_Size, 1);
  }
}

// Reads the sizes as they stand in `parm`, so they should have passed ValidateRunParameters
// before. The template and the subject are checked in every run, the label volumes only when they
// are used.
void CheckRunInputs(const Definition_of_TARVEX& parm) {
  const int X = parm.Image_X_Size, Y = parm.Image_Y_Size, Z = parm.Image_Z_Size;
  CheckRawVolumeFile(parm.Template_File.c_str(), X, Y, Z, 1);
  CheckRawVolumeFile(parm.Subject_File.c_str(), X, Y, Z, 1);
  CheckLabelInputs(parm);
}

// Prints to standard output, unlike the pairwise usage text, and exits with status 1, which the
// callers below rely on.
void Definition_of_SingleSubject4DParm::PrintUsage(const char* name) {
  std::printf("Usage: %s Parm.img \n", name);
  std::printf("Optional: -D output_dir\n");
  std::exit(1);
}

// `count` is the position of the parameter file in argv, and the options start right after it. No
// defaults are set first, since the readers used here overwrite their fields: a missing number
// becomes 0.
void Definition_of_SingleSubject4DParm::ObtainParm(int argc, const char* const* argv, int count) {
  if (argc <= count) PrintUsage(InvokedAs(argc, argv));

  ProgramName = ProgramBaseName(argv[0], false);
  // An empty name (a shell variable left unset) would otherwise be reported
  // as a file that cannot be found, naming nothing.
  if (argv[count][0] == '\0') {
    std::fprintf(stderr,
                 "\nError: Parm_File (argument %d) is empty: it must name the longitudinal "
                 "parameter file.\n",
                 count);
    std::exit(1);
  }
  const KeyReader file(argv[count]);

  file.Integer("SubjectNum", &SubjectNum);
  // Tested before anything else is read because SubjectNum is the capacity of the three lists
  // below. A missing key reads as 0 and is refused here too.
  if (SubjectNum < 1) file.Fail("SubjectNum must be at least 1");

  file.Text("PairwiseRegParmFile", &PairwiseRegParmFile);
  file.Text("LongitunialRegParmFile", &LongitunialRegParmFile);
  file.Integer("Image_X_Size", &Image_X_Size);
  file.Integer("Image_Y_Size", &Image_Y_Size);
  file.Integer("Image_Z_Size", &Image_Z_Size);
  // SubjectNum is only an upper bound: with 3 subjects, four names end the process, while two are
  // accepted and leave a list of two.
  file.TextList("IntensityImage_S", &IntensityImage_S, SubjectNum);
  file.TextList("SegmentedImage_S", &SegmentedImage_S, SubjectNum);
  file.Text("AtlasCbqFileName", &AtlasCbqFileName);
  file.Text("AtlasLabelFileName", &AtlasLabelFileName);
  file.Text("ImplicitTemplateFileName", &ImplicitTemplateFileName);
  file.TextList("OutputImage_S", &OutputImage_S, SubjectNum);
  file.Integer("Iteration", &Iteration);

  // The directory comes only from the command line. Setting it here, before the scan, keeps a
  // directory from an earlier call from lasting when no -D is given.
  OutputDir = "./";
  const std::string programName = ProgramName;
  ScanOutputDirOption(argc, argv, count + 1, &OutputDir,
                      [&programName] { PrintUsage(programName.c_str()); });
}
