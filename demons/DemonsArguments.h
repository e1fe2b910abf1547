// Command line of densealign: the settings record, the option table and the
// strict integer readers behind the iteration schedule.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// Every setting of one registration run; copied by value into the pipeline.
struct arguments {
  std::string fixedImageFile;
  std::string movingImageFile;
  std::string inputFieldFile;
  std::string inputTransformFile;
  std::string outputImageFile;
  std::string outputFieldFile;  // empty: the field is not written
  std::string trueFieldFile;
  std::string probImageFile;
  std::string outputProbImageFile;
  std::vector<std::uint32_t> numberOfIterationsPerLevels;  // coarsest level first
  float deformationFieldSigma;
  float updateFieldSigma;
  float maximumUpdateStepLength;
  int updateRule;
  int gradientType;
  bool useHistogramMatching;
  int algorithmVerbosity;
};

// Declares the option table, parses argv and fills every field of args.
// Returns only on success; every failure ends the process with status 1.
void parseOpts(int argc, char** argv, arguments& args);

// The value of a complete integer text (base 0) within -2147483647..2147483646;
// anything else prints its reason and ends the process with status 1.
int atoi_check(const char* text);

// The 'x'-separated counts of an iteration schedule such as "15x10x5".
// An empty, non-numeric or negative piece ends the process with status 1.
std::vector<unsigned int> parseUIntVector(const std::string& text);

// Whether a smoothing sigma switches its smoothing on: above 0.1 (a float 0.1
// counts as above the double 0.1).
bool smoothsWith(float sigma);

// The largest smoothing sigma (pixel units) whose Gaussian kernel is finite:
// sqrt(log(DBL_MAX)), about 26.64. The command line refuses larger ones where
// they switch smoothing on, and non-finite sigmas and step lengths anywhere.
double largestSmoothingSigma();

// Prints the program's banner and ends the process with status 1.
[[noreturn]] void help_callback();

// The settings summary; its last line is not ended.
std::ostream& operator<<(std::ostream& os, const arguments& args);
