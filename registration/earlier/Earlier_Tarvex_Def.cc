/*
 * Turns a command line into the settings of one run and refuses those that cannot work. ObtainParm
 * first sets the defaults, then takes the names, then lets the options overwrite fields from left
 * to right, so a repeated option's later value wins and an option not given keeps its default. It
 * does not call Validate, so the caller must run that after parsing. Bad input ends in PrintUsage,
 * which exits the process, so no error comes back to a caller.
 */
#include "Earlier_Tarvex_Def.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "GaussianWeights.h"
#include "RunParameterCheck.h"
#include "Tarvex_Def.h"

namespace earlier {
namespace {

// The shared help lines with this program's own line for -fs (one scale for
// all levels).
struct HelpLines {
  // The size must agree here, in the copy below and in apcHelpInfo. Copying the pointers lets
  // entry 2 be replaced without touching the shared table.
  const char* lines[37];
  HelpLines() {
    std::copy(apcHelpInfo, apcHelpInfo + 37, lines);
    lines[2] = "\t -fs <int>              : scale to calculate feature, i.e. 7\n";
  }
};

const HelpLines& Help() {
  static const HelpLines help;
  return help;
}

// Reading stops at the first part that does not match, and the later elements keep their values:
// -R 0.5,0.4 changes two rates and leaves the third at its default.
void Float3(const char* text, float* v) { std::sscanf(text, "%f,%f,%f", &v[0], &v[1], &v[2]); }
void Int3(const char* text, int* v) { std::sscanf(text, "%d,%d,%d", &v[0], &v[1], &v[2]); }
// Text that does not start with a number gives 0, not an error.
float Float(const char* text) { return static_cast<float>(std::atof(text)); }

// format must hold exactly one %s, which word fills. Callers rely on this not returning:
// ObtainParm has no other exit after a failed check.
[[noreturn]] void Refuse(const char* format, const char* word, const std::string& name) {
  std::fprintf(stderr, format, word);
  Definition_of_TARVEX::PrintUsage(name.c_str());
}

}  // namespace

void Definition_of_TARVEX::SetDefaultParm() {
  SetCommonDefaults();
  TemplateFileName = "TEMPLATE";
  SubjectFileName = "SUBJECT";
  DeformationFieldFileName = "RESULT";
  FeatureScale = 7;
  MatchingDegreeOfMdlOnImgEdge = 0.6f;
  PointSimilarity = 0.8f;
  IntensityImageInput = false;
  IntensityImageFileName.clear();
  OutputDirectory = "./";
  MaxTPSPoint = 100;
  TemplateMaskInput = false;
  SubjectMaskInput = false;
  TemplateMaskFileName.clear();
  SubjectMaskFileName.clear();
}

void Definition_of_TARVEX::PrintUsage(const char* name) {
  std::fprintf(stderr, "\n Usage: %s Template_File Subject_Seg_File ", name);
  PrintHelpAndVersion(Help().lines);
  std::exit(1);
}

void Definition_of_TARVEX::ObtainParm(int argc, char** argv, int index) {
  // index must be at least 3, since argv[1] to argv[3] are read below whatever its value. With
  // index 3, argc must be 4 or more: the program and three names.
  if (argc <= index) PrintUsage(argc > 0 ? argv[0] : "segmatch");
  SetDefaultParm();
  ProgramName = ProgramBaseName(argv[0], true);

  // Text fields hold at most kMaxArgumentLength characters.
  auto text = [&](const char* word) -> std::string {
    // 299 characters pass and 300 are refused. The values of numeric options do not go through
    // here.
    if (std::strlen(word) > kMaxArgumentLength)
      Refuse("\nError: argument too long [%s].\n", word, ProgramName);
    return word;
  };
  // An empty name would surface as a file the system cannot find (or, for
  // the result, as the output directory itself), naming nothing.
  const char* const roles[] = {"the template", "the subject", "the result field"};
  for (int i = 1; i <= 3; ++i)
    if (argv[i][0] == '\0') {
      const std::string message = "\nError: the name of " + std::string(roles[i - 1]) +
                                  " (argument " + std::to_string(i) + ") is empty.\n";
      Refuse("%s", message.c_str(), ProgramName);
    }
  TemplateFileName = text(argv[1]);
  SubjectFileName = text(argv[2]);
  DeformationFieldFileName = text(argv[3]);

  // k + n equals argc at the top of each round: argc 6 and index 3 start with n = 2 and k = 4. A
  // step over a word must change both, or the loop would read past the arguments.
  int n = argc - index - 1;
  int k = index + 1;
  while (n > 0) {
    const char* option = argv[k];
    const std::string o = option;
    // Flag options.
    bool* flag = nullptr;
    if (o == "-e") flag = &EstimateTransformOrNot;
    else if (o == "-F") flag = &OpenDeformationFieldFromLastScale;
    else if (o == "-N") flag = &UsingForcesFromObject;
    else if (o == "-U") flag = &InitialUpdate;
    else if (o == "-B") flag = &BigVN;
    else if (o == "-Y") flag = &YoungBrain;
    else if (o == "-T") flag = &OutputTemporayResults;
    else if (o == "-S") flag = &Soft_Correspondence;
    else if (o == "-TPS") flag = &UsingTPSRegularization;

    // Must match the chain of comparisons below: a name listed here alone would swallow its value
    // without effect, and a name handled there alone would be refused as unknown.
    static const char* const kValued[] = {"-R",  "-v",  "-fs", "-r",    "-i",    "-a",  "-m",
                                          "-t",  "-c",  "-E",  "-X",    "-C",    "-O",  "-D",
                                          "-p",  "-A",  "-b",  "-l",    "-l2",   "-o",  "-n",
                                          "-tps_e", "-tps_l", "-MT", "-MS", "-dr", "-ii", "-sc"};
    const bool valued =
        std::any_of(std::begin(kValued), std::end(kValued), [&](const char* v) { return o == v; });

    // Comes before the unknown-option check, which would otherwise refuse -h, as it is neither a
    // flag nor a valued option.
    if (o == "-h") PrintUsage(ProgramName.c_str());
    // An empty word is refused here too, since its first character is the terminator and not a
    // dash.
    if (option[0] != '-' || (!flag && !valued))
      Refuse("\nError: unknown option [%s].\n", option, ProgramName);

    if (flag) {
      *flag = true;
    } else {
      // The next word is the value even if it begins with a dash, so -a -1 reads as -1. For an
      // option in last place n reaches 0 and no value is read.
      ++k;
      --n;
      if (n == 0) Refuse("\nError: missing argument for option[%s].\n", option, ProgramName);
      const char* v = argv[k];
      if (o == "-R") Float3(v, Deform_RATE_S);
      else if (o == "-v") Float3(v, voxel_size_S);
      else if (o == "-fs") FeatureScale = std::atoi(v);
      else if (o == "-r") Int3(v, search_resolution_S);
      else if (o == "-i") Int3(v, iter_S);
      else if (o == "-a") Affine_Degree = Float(v);
      else if (o == "-m") MatchingDegreeOfMdlOnImgEdge = Float(v);
      else if (o == "-t") PointSimilarity = Float(v);
      else if (o == "-c") smoothFactor = Float(v);
      else if (o == "-E") SmoothingTimes = std::atoi(v);
      else if (o == "-X") std::sscanf(v, "%d,%d,%d", &Image_X_Size, &Image_Y_Size, &Image_Z_Size);
      else if (o == "-C") ConfidenceOnLastDeformation = Float(v);
      else if (o == "-O") {
        IntensityImageInput = true;
        IntensityImageFileName = text(v);
      } else if (o == "-D") OutputDirectory = text(v);
      else if (o == "-p") std::sscanf(v, "%f,%d", &DfmSmthCoeff, &DfmSmthTimes);
      else if (o == "-A") AdditionalSmth = Float(v);
      else if (o == "-b") std::sscanf(v, "%d,%d,%d", &Block_X_Size, &Block_Y_Size, &Block_Z_Size);
      else if (o == "-l") TPS_Lemda = Float(v);
      else if (o == "-l2") TPS_Lemda2 = Float(v);
      else if (o == "-o") std::sscanf(v, "%d,%d,%d", &Over_X_Step, &Over_Y_Step, &Over_Z_Step);
      else if (o == "-n") MaxTPSPoint = std::atoi(v);
      else if (o == "-tps_e") Residual_Tolerance = Float(v);
      else if (o == "-tps_l") TPS_Decomposition_Level = std::atoi(v);
      else if (o == "-MT") {
        TemplateMaskInput = true;
        TemplateMaskFileName = text(v);
      } else if (o == "-MS") {
        SubjectMaskInput = true;
        SubjectMaskFileName = text(v);
      } else if (o == "-dr") Float3(v, DeformUpdateRatio_S);
      else if (o == "-ii") InnerLoopNum = std::atoi(v);
      else if (o == "-sc") std::sscanf(v, "%f,%f", &MAX_DEFORM_MAG, &MEAN_DEFORM_MAG);
    }
    ++k;
    --n;
  }
}

void Definition_of_TARVEX::Validate() const {
  const int largest = std::max({Image_X_Size, Image_Y_Size, Image_Z_Size});
  // One line for each option with a refused value (its first), then the
  // usage once.
  std::set<std::string> refused;
  // The callback writes to refused, which must outlive check. insert reports true for an option's
  // first refused value, so -X 5,5,5 prints one line and not three.
  RunParameterCheck check(largest, [&refused](const std::string& option, const std::string& value,
                                              const char* reason) {
    if (refused.insert(option).second)
      std::fprintf(stderr, "\nError: invalid value %s for option[%s]: %s.\n", value.c_str(),
                   option.c_str(), reason);
  });
  for (int size : {Image_X_Size, Image_Y_Size, Image_Z_Size})
    check.AtLeast("-X", size, 12,
                  "a size must be at least 12, so that level 0 (a quarter of it) keeps three "
                  "voxels per axis");
  check.VoxelCount("-X", Image_X_Size, Image_Y_Size, Image_Z_Size);
  // pairmatch's bound: within the volume, and no wider than the weight table
  // holds the spreading sigma of.
  for (int r : search_resolution_S)
    check.SearchRange("-r", r, GaussianWeights::kLargestSearchRange);
  // The widest neighbourhood a level walks before the voxel sizes scale it:
  // the feature scale (at least 3) or half a search range.
  int radius = 3;
  // A value wider than the largest side does not raise the radius handed to the -v check. In a
  // volume with a side of 100, scale 7 and ranges 12, 12 and 20 give radius 10.
  for (int r : {FeatureScale, search_resolution_S[0] / 2, search_resolution_S[1] / 2,
                search_resolution_S[2] / 2})
    if (r <= largest) radius = std::max(radius, r);
  for (float v : voxel_size_S) check.VoxelSize("-v", v, radius);
  // The coefficient is a Gaussian sigma.
  check.SmoothingSigma("-p", DfmSmthCoeff);
  // iter_S[2] is not checked, as no level starts from the last one.
  for (int i = 0; i < 2; ++i)
    check.AtLeast("-i", iter_S[i], 1,
                  "the low and middle levels need an iteration, since the next level starts "
                  "from their last one's fields");
  check.Extent("-fs", FeatureScale);
  if (UsingTPSRegularization) {
    for (int b : {Block_X_Size, Block_Y_Size, Block_Z_Size})
      check.AtLeast("-b", b, 4, "a block needs at least four voxels per axis");
    for (int o : {Over_X_Step, Over_Y_Step, Over_Z_Step})
      check.AtLeast("-o", o, 4, "a block step needs at least four voxels per axis");
  }
  // A count of 3 goes with an array, a count of 1 with a single field. A new real-valued option
  // needs a row here to be checked for being finite; -v and -p have their own checks above.
  const struct {
    const char* option;
    const float* values;
    int count;
  } reals[] = {{"-R", Deform_RATE_S, 3},
               {"-a", &Affine_Degree, 1},
               {"-m", &MatchingDegreeOfMdlOnImgEdge, 1},
               {"-t", &PointSimilarity, 1},
               {"-c", &smoothFactor, 1},
               {"-C", &ConfidenceOnLastDeformation, 1},
               {"-A", &AdditionalSmth, 1},
               {"-l", &TPS_Lemda, 1},
               {"-l2", &TPS_Lemda2, 1},
               {"-tps_e", &Residual_Tolerance, 1},
               {"-dr", DeformUpdateRatio_S, 3},
               {"-sc", &MAX_DEFORM_MAG, 1},
               {"-sc", &MEAN_DEFORM_MAG, 1}};
  for (const auto& r : reals)
    for (int i = 0; i < r.count; ++i) check.Finite(r.option, r.values[i]);
  // Waits until all checks have run, so one attempt names every refused option.
  if (check.Refused()) PrintUsage(ProgramName.c_str());
}

}  // namespace earlier
