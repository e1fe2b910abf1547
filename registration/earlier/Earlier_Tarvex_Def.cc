#include "Earlier_Tarvex_Def.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tarvex_Def.h"

namespace earlier {
namespace {

// The shared help lines with this program's own line for -fs (one scale for
// all levels).
struct HelpLines {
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

void Float3(const char* text, float* v) { std::sscanf(text, "%f,%f,%f", &v[0], &v[1], &v[2]); }
void Int3(const char* text, int* v) { std::sscanf(text, "%d,%d,%d", &v[0], &v[1], &v[2]); }
float Float(const char* text) { return static_cast<float>(std::atof(text)); }

[[noreturn]] void Refuse(const char* format, const char* word, const std::string& name) {
  std::fprintf(stderr, format, word);
  Definition_of_TARVEX::PrintUsage(name.c_str());
}

}  // namespace

void Definition_of_TARVEX::SetDefaultParm() {
  TemplateFileName = "TEMPLATE";
  SubjectFileName = "SUBJECT";
  DeformationFieldFileName = "RESULT";
  for (int i = 0; i < 3; ++i) {
    Deform_RATE_S[i] = 0.05f;
    iter_S[i] = 50;
    DeformUpdateRatio_S[i] = 1.0f;
  }
  search_resolution_S[0] = 12;
  search_resolution_S[1] = 10;
  search_resolution_S[2] = 8;
  FeatureScale = 7;
  voxel_size_S[0] = 1.0f;
  voxel_size_S[1] = 1.0f;
  voxel_size_S[2] = 1.5f;
  ResolutionFactor = 1.0f;
  Affine_Degree = 0.2f;
  MatchingDegreeOfMdlOnImgEdge = 0.6f;
  PointSimilarity = 0.8f;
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
  IntensityImageInput = false;
  IntensityImageFileName.clear();
  BigVN = false;
  YoungBrain = false;
  OutputTemporayResults = false;
  OutputDirectory = "./";
  DfmSmthCoeff = 0.5f;
  DfmSmthTimes = 1;
  Soft_Correspondence = false;
  AdditionalSmth = 3.0f;
  Block_X_Size = Block_Y_Size = Block_Z_Size = 40;
  Over_X_Step = Over_Y_Step = Over_Z_Step = 32;
  MaxTPSPoint = 100;
  TPS_Lemda = 0.1f;
  TPS_Lemda2 = 1.0f;
  Residual_Tolerance = 0.05f;
  TPS_Decomposition_Level = 1;
  UsingTPSRegularization = false;
  TemplateMaskInput = false;
  SubjectMaskInput = false;
  TemplateMaskFileName.clear();
  SubjectMaskFileName.clear();
  InnerLoopNum = 1;
  MAX_DEFORM_MAG = -0.5f;
  MEAN_DEFORM_MAG = -0.00001f;
}

void Definition_of_TARVEX::PrintUsage(const char* name) {
  std::fprintf(stderr, "\n Usage: %s Template_File Subject_Seg_File ", name);
  PrintHelpAndVersion(Help().lines);
  std::exit(1);
}

void Definition_of_TARVEX::ObtainParm(int argc, char** argv, int index) {
  if (argc <= index) PrintUsage(argc > 0 ? argv[0] : "segmatch");
  SetDefaultParm();
  ProgramName = ProgramBaseName(argv[0], true);

  // Text fields hold at most kMaxArgumentLength characters.
  auto text = [&](const char* word) -> std::string {
    if (std::strlen(word) > kMaxArgumentLength)
      Refuse("\nError: argument too long [%s].\n", word, ProgramName);
    return word;
  };
  TemplateFileName = text(argv[1]);
  SubjectFileName = text(argv[2]);
  DeformationFieldFileName = text(argv[3]);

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

    static const char* const kValued[] = {"-R",  "-v",  "-fs", "-r",    "-i",    "-a",  "-m",
                                          "-t",  "-c",  "-E",  "-X",    "-C",    "-O",  "-D",
                                          "-p",  "-A",  "-b",  "-l",    "-l2",   "-o",  "-n",
                                          "-tps_e", "-tps_l", "-MT", "-MS", "-dr", "-ii", "-sc"};
    const bool valued =
        std::any_of(std::begin(kValued), std::end(kValued), [&](const char* v) { return o == v; });

    if (o == "-h") PrintUsage(ProgramName.c_str());
    if (option[0] != '-' || (!flag && !valued))
      Refuse("\nError: unknown option [%s].\n", option, ProgramName);

    if (flag) {
      *flag = true;
    } else {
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
  auto refuse = [&](const char* option) {
    Refuse("\nError: invalid value for option[%s].\n", option, ProgramName);
  };
  // Level 0 keeps at least three voxels per axis.
  if (Image_X_Size < 12 || Image_Y_Size < 12 || Image_Z_Size < 12) refuse("-X");
  // Each warp walks about (r + 3)^3 offsets.
  for (int r : search_resolution_S)
    if (r > 64) refuse("-r");
  for (float v : voxel_size_S)
    if (!(v > 0)) refuse("-v");
  // The coefficient is a Gaussian sigma.
  if (!(DfmSmthCoeff > 0)) refuse("-p");
  if (iter_S[0] < 1 || iter_S[1] < 1) refuse("-i");
  if (FeatureScale > std::max({Image_X_Size, Image_Y_Size, Image_Z_Size})) refuse("-fs");
  if (UsingTPSRegularization) {
    if (Block_X_Size < 4 || Block_Y_Size < 4 || Block_Z_Size < 4) refuse("-b");
    if (Over_X_Step < 4 || Over_Y_Step < 4 || Over_Z_Step < 4) refuse("-o");
  }
}

}  // namespace earlier
