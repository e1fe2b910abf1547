// The parameter set of the earlier engine's pairwise program: every setting
// of a run comes from the command line "program TEMPLATE SUBJECT RESULT
// [options]"; there is no parameter file. Several per-level lists of the
// newer engine's set are single values here.
//
// Bad command lines end the process with status 1 after a one-line message
// and the usage on standard error: too few names, an empty name, -h, an
// unknown option or a stray word, a missing value, an argument over 299
// characters, and values with which a run could not work (Validate).
#ifndef VQX_REGISTRATION_EARLIER_EARLIER_TARVEX_DEF_H
#define VQX_REGISTRATION_EARLIER_EARLIER_TARVEX_DEF_H

#include <string>

#include "Tarvex_Def.h"

namespace earlier {

// Names and directories longer than this are refused.
inline constexpr std::size_t kMaxArgumentLength = 299;

struct Definition_of_TARVEX : TarvexCommonSettings {
  Definition_of_TARVEX() { SetDefaultParm(); }

  // The defaults of every field except Level.
  void SetDefaultParm();
  // Fills the set from argv; index is the number of names (3). Ends the
  // process on bad input.
  void ObtainParm(int argc, char** argv, int index);
  // Usage on standard error, then exit status 1.
  [[noreturn]] static void PrintUsage(const char* name);
  // Refuses values a run cannot work with (the rules the engines share, on
  // this program's options): "\nError: invalid value %s for option[%s]: %s.\n"
  // with the first refused value of each option and the reason, then the
  // usage, exit 1.
  void Validate() const;

  std::string TemplateFileName;
  std::string SubjectFileName;
  std::string DeformationFieldFileName;
  int FeatureScale;
  float MatchingDegreeOfMdlOnImgEdge;
  float PointSimilarity;
  bool IntensityImageInput;
  std::string IntensityImageFileName;
  std::string OutputDirectory;
  bool TemplateMaskInput;
  bool SubjectMaskInput;
  std::string TemplateMaskFileName;
  std::string SubjectMaskFileName;
};

}  // namespace earlier

#endif
