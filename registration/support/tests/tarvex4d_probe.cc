// Test driver: fills the longitudinal parameter set from its command line
// exactly as the longitudinal programs do, then prints it on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "Tarvex_Def.h"

namespace {

// The quotes make an empty value and leading or trailing blanks visible in the output.
void Text(const char* name, const std::string& value) {
  std::printf("%s = \"%s\"\n", name, value.c_str());
}
void Int(const char* name, int value) { std::printf("%s = %d\n", name, value); }
// All entries share one line, each preceded by a blank and quoted, so an entry containing blanks
// still reads as one. An empty list prints just the name and the equals sign.
void List(const char* name, const std::vector<std::string>& entries) {
  std::printf("%s =", name);
  for (const std::string& entry : entries) std::printf(" \"%s\"", entry.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Definition_of_SingleSubject4DParm p;
  // This has to run before the prints, which read the fields it fills in. The order of the prints
  // fixes the order of the output lines.
  p.ObtainParm(argc, argv, 1);
  Text("ProgramName", p.ProgramName);
  Int("SubjectNum", p.SubjectNum);
  Text("PairwiseRegParmFile", p.PairwiseRegParmFile);
  Text("LongitunialRegParmFile", p.LongitunialRegParmFile);
  Int("Image_X_Size", p.Image_X_Size);
  Int("Image_Y_Size", p.Image_Y_Size);
  Int("Image_Z_Size", p.Image_Z_Size);
  List("IntensityImage_S", p.IntensityImage_S);
  List("SegmentedImage_S", p.SegmentedImage_S);
  Text("AtlasCbqFileName", p.AtlasCbqFileName);
  Text("AtlasLabelFileName", p.AtlasLabelFileName);
  Text("ImplicitTemplateFileName", p.ImplicitTemplateFileName);
  List("OutputImage_S", p.OutputImage_S);
  Text("OutputDir", p.OutputDir);
  Int("Iteration", p.Iteration);
  return 0;
}
