// vakreg: affine registration of byte volume pairs (Analyze 7.5 headers
// beside raw images) for the longitudinal programs.
//   vakreg -ref R.hdr -in I.hdr -out O.hdr [-omat M] [-searchrx a b]
//          [-searchry a b] [-searchrz a b] [-dof 12] [-cost corratio|normcorr]
//          [-bins N]
//       aligns I onto R with twelve parameters, writes I resampled on R's
//       grid (trilinear) as O.hdr + O.img and the matrix to M;
//   vakreg -ref R.hdr -in I.hdr -out O.hdr -init M -applyxfm
//          [-interp nearestneighbour|trilinear]
//       resamples I on R's grid through the matrix M.
//   vakreg -h | --help
//       prints the usage.
// Exit 0, or one line on standard error (after the usage for a wrong
// command line) and exit 1.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "AffineAlign.h"
#include "AnalyzeHeader.h"
#include "VakregArguments.h"
#include "itkMultiThreaderBase.h"

namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "vakreg: %s\n", message.c_str());
  std::exit(1);
}

// A wrong command line: the usage, then the reason.
[[noreturn]] void Misuse(const std::string& message) {
  std::fputs(kVakregUsage, stderr);
  Fail(message);
}

ByteVolume Read(const std::string& header) {
  ByteVolume v;
  std::string error;
  if (!ReadByteVolumePair(header, &v, &error)) Fail(error);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  VakregArguments args;
  std::string error;
  if (!ParseVakregArguments(argc, argv, &args, &error)) Misuse(error);
  if (args.help) {
    std::fputs(kVakregUsage, stderr);
    return 0;
  }
  if (AnalyzeImagePath(args.output).empty())
    Misuse("the -out name must end in .hdr: " + args.output);
  // One thread everywhere: the same inputs give the same bytes.
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);

  try {
    const ByteVolume reference = Read(args.reference);
    const ByteVolume input = Read(args.input);
    AffineTransformType::Pointer transform = AffineTransformType::New();
    if (args.applyTransform) {
      if (!ReadMatrixFile(args.matrixIn, transform.GetPointer(), &error)) Fail(error);
    } else {
      AlignSettings settings;
      settings.cost = args.cost;
      settings.bins = args.bins;
      for (int a = 0; a < 3; ++a) {
        settings.searchFrom[a] = args.searchFrom[a];
        settings.searchTo[a] = args.searchTo[a];
      }
      transform = AlignAffine(reference, input, settings);
    }
    const ByteVolume out = ResampleOnto(reference, input, *transform, args.interpolation);
    if (!WriteByteVolumePair(args.output, out, &error)) Fail(error);
    if (!args.applyTransform && !args.matrixOut.empty() &&
        !WriteMatrixFile(args.matrixOut, *transform, &error))
      Fail(error);
  } catch (const std::exception& e) {
    std::string what = e.what();
    for (char& c : what)
      if (c == '\n') c = ' ';
    Fail(what);
  }
  return 0;
}
