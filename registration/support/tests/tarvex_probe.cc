// Test driver: fills an engine parameter set from its command line exactly as
// the pairwise program does, then prints every field on standard output.
#include <cstdio>
#include <string>

#include "Tarvex_Def.h"

namespace {

// Quoting separates an empty value from a missing one and keeps blanks inside a path readable.
void Text(const char* name, const std::string& value) {
  std::printf("%s = \"%s\"\n", name, value.c_str());
}
void Int(const char* name, int value) { std::printf("%s = %d\n", name, value); }
// %g keeps six significant digits and drops trailing zeros, so 0.50 prints as 0.5 and 0.00001 as
// 1e-05. Two values that differ beyond the sixth digit look the same in the output.
void Float(const char* name, float value) { std::printf("%s = %g\n", name, value); }
// Flags are printed as words, which keeps them apart from the integer fields that hold 0 or 1.
void Bool(const char* name, bool value) { std::printf("%s = %s\n", name, value ? "true" : "false"); }
// Reads exactly three entries, so v must point to at least that many.
void Ints(const char* name, const int* v) { std::printf("%s = %d,%d,%d\n", name, v[0], v[1], v[2]); }
// The first entry is printed before the loop so that commas stand only between entries: 0.5, 1 and
// 2 give "0.5,1,2". This means n must be at least 1, and the array must hold n entries.
void Floats(const char* name, const float* v, int n) {
  std::printf("%s = %g", name, v[0]);
  for (int i = 1; i < n; ++i) std::printf(",%g", v[i]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Definition_of_TARVEX p;
  // Parsing comes first because everything below just reads p. A line printed before this call
  // would show a value the command line had not yet set.
  p.ObtainParm(argc, argv, 4);
  Text("Template_File", p.Template_File);
  Text("Subject_File", p.Subject_File);
  Text("DeformationField_File", p.DeformationField_File);
  Text("ProgramName", p.ProgramName);
  Floats("Deform_RATE_S", p.Deform_RATE_S, 3);
  Ints("search_resolution_S", p.search_resolution_S);
  Ints("FeatureScale_S", p.FeatureScale_S);
  Floats("voxel_size_S", p.voxel_size_S, 3);
  Ints("iter_S", p.iter_S);
  Float("ResolutionFactor", p.ResolutionFactor);
  Float("Affine_Degree", p.Affine_Degree);
  Floats("MatchingDegreeOfMdlOnImgEdge_S", p.MatchingDegreeOfMdlOnImgEdge_S, 3);
  Floats("PointSimilarity_S", p.PointSimilarity_S, 3);
  Bool("EstimateTransformOrNot", p.EstimateTransformOrNot);
  Float("smoothFactor", p.smoothFactor);
  Bool("OpenDeformationFieldFromLastScale", p.OpenDeformationFieldFromLastScale);
  Int("SmoothingTimes", p.SmoothingTimes);
  Bool("UsingForcesFromObject", p.UsingForcesFromObject);
  Bool("InitialUpdate", p.InitialUpdate);
  Int("Image_X_Size", p.Image_X_Size);
  Int("Image_Y_Size", p.Image_Y_Size);
  Int("Image_Z_Size", p.Image_Z_Size);
  Float("ConfidenceOnLastDeformation", p.ConfidenceOnLastDeformation);
  Bool("HasOriginalImage", p.HasOriginalImage);
  Bool("BigVN", p.BigVN);
  Bool("YoungBrain", p.YoungBrain);
  // The printed name repeats the field's spelling, here and for the other fields, so renaming a
  // label changes the output even when the value stays the same.
  Bool("OutputTemporayResults", p.OutputTemporayResults);
  Text("OutputDir", p.OutputDir);
  Float("DfmSmthCoeff", p.DfmSmthCoeff);
  Int("DfmSmthTimes", p.DfmSmthTimes);
  Bool("Soft_Correspondence", p.Soft_Correspondence);
  Float("AdditionalSmth", p.AdditionalSmth);
  Int("Block_X_Size", p.Block_X_Size);
  Int("Block_Y_Size", p.Block_Y_Size);
  Int("Block_Z_Size", p.Block_Z_Size);
  Int("Over_X_Step", p.Over_X_Step);
  Int("Over_Y_Step", p.Over_Y_Step);
  Int("Over_Z_Step", p.Over_Z_Step);
  Int("MaxTPSPoint", p.MaxTPSPoint);
  Float("TPS_Lemda", p.TPS_Lemda);
  Float("TPS_Lemda2", p.TPS_Lemda2);
  Float("Residual_Tolerance", p.Residual_Tolerance);
  Int("TPS_Decomposition_Level", p.TPS_Decomposition_Level);
  Bool("UsingTPSRegularization", p.UsingTPSRegularization);
  Float("StartPercent", p.StartPercent);
  Float("CannyGaussianSigma", p.CannyGaussianSigma);
  Float("PercentOfLowCannyEdge", p.PercentOfLowCannyEdge);
  Float("MaxPercentOfAllowedDrivingVoxels", p.MaxPercentOfAllowedDrivingVoxels);
  // Printed as a number, not as true or false, because it goes through Int, so values other than 0
  // and 1 stay visible.
  Int("FullDirectionEdge", p.FullDirectionEdge);
  Floats("DeformUpdateRatio_S", p.DeformUpdateRatio_S, 3);
  Int("InnerLoopNum", p.InnerLoopNum);
  Float("MAX_DEFORM_MAG", p.MAX_DEFORM_MAG);
  Float("MEAN_DEFORM_MAG", p.MEAN_DEFORM_MAG);
  Int("BRIEF_PatchSize", p.BRIEF_PatchSize);
  Bool("NeedPostProcessing", p.NeedPostProcessing);
  Bool("LabelImageInput", p.LabelImageInput);
  Text("TargetLabelImage", p.TargetLabelImage);
  Text("SourceLabelImage", p.SourceLabelImage);
  Int("PostIteration", p.PostIteration);
  // Two entries are printed here, where the other Floats calls print three.
  Floats("KernelWidth_S", p.KernelWidth_S, 2);
  return 0;
}
