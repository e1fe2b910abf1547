// The command line of vakreg, the affine registration command of the
// longitudinal programs:
//   vakreg -ref R.hdr -in I.hdr -out O.hdr [-omat M] [-searchrx a b]
//          [-searchry a b] [-searchrz a b] [-dof 12] [-cost corratio|normcorr]
//          [-bins N]
//   vakreg -ref R.hdr -in I.hdr -out O.hdr -init M -applyxfm
//          [-interp nearestneighbour|trilinear]
#ifndef VQX_REGISTRATION_COMMANDS_VAKREG_VAKREGARGUMENTS_H
#define VQX_REGISTRATION_COMMANDS_VAKREG_VAKREGARGUMENTS_H

#include <string>

enum class AlignCost { kCorrelationRatio, kNormalisedCorrelation };
enum class Interpolation { kTrilinear, kNearestNeighbour };

struct VakregArguments {
  std::string reference, input, output, matrixOut, matrixIn;
  bool applyTransform = false;
  Interpolation interpolation = Interpolation::kTrilinear;
  // Rotation search ranges in degrees about the file's first, second and
  // third axes.
  double searchFrom[3] = {-90, -90, -90};
  double searchTo[3] = {90, 90, 90};
  int dof = 12;
  AlignCost cost = AlignCost::kCorrelationRatio;
  int bins = 256;
  // -h or --help was given: nothing else is read.
  bool help = false;
};

// The usage text, several lines, each ended by a line end.
extern const char kVakregUsage[];

// Fills *args from argv[1..]; on failure returns false with a one-line reason.
bool ParseVakregArguments(int argc, const char* const* argv, VakregArguments* args,
                          std::string* error);

#endif
