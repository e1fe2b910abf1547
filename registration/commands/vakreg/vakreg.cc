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
// An alignment prints one line as it starts and one per search stage on
// standard output; applying a matrix prints nothing. Exit 0,
// or one line on standard error (after the usage for a wrong command line)
// and exit 1; an output naming an input or another output is refused before
// anything is written.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "AffineAlign.h"
#include "AnalyzeHeader.h"
#include "RunFiles.h"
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

// A pair whose voxel sizes, as its header gives them, the alignment and the
// resampling can compute with.
ByteVolume Read(const std::string& header) {
  ByteVolume v;
  AnalyzeHeader h;
  std::string error;
  if (!ReadByteVolumePair(header, &v, &error) || !ReadAnalyzeHeader(header, &h, &error))
    Fail(error);
  const std::string problem = VoxelSizeProblem(&h.pixdim[1]);
  if (!problem.empty()) Fail(header + ": " + problem);
  return v;
}

// "C x R x P voxels of a x b x c mm", in the file's axis order.
std::string SizeText(const ByteVolume& v) {
  char text[160];
  std::snprintf(text, sizeof text, "%d x %d x %d voxels of %g x %g x %g mm", v.size[0], v.size[1],
                v.size[2], v.spacing[0], v.spacing[1], v.spacing[2]);
  return text;
}

// The outputs are checked before anything is read or written, so that a run
// that could not keep its results leaves no file behind.
void CheckOutputLocation(const std::string& path, const char* option) {
  namespace fs = std::filesystem;
  const fs::path directory = fs::path(path).parent_path();
  std::error_code ec;
  if (!directory.empty() && !fs::is_directory(directory, ec))
    Fail(std::string(option) + " " + path + ": directory " + directory.string() +
         " does not exist");
  if (fs::is_directory(path, ec)) Fail(std::string(option) + " " + path + ": is a directory");
}

// No output may be an input or another output, under any path or link: a
// run that overwrote its reference, its input or its matrix would leave
// nothing to redo it from.
void RefuseOverlaps(const VakregArguments& args) {
  RunFiles files;
  for (const auto& [option, header] :
       {std::pair<const char*, const std::string&>{"-ref", args.reference}, {"-in", args.input}}) {
    files.Reads(option, header);
    const std::string image = AnalyzeImagePath(header);
    if (!image.empty()) files.Reads(std::string("the image of ") + option, image);
  }
  if (args.applyTransform) files.Reads("-init", args.matrixIn);
  files.Writes("-out", args.output);
  files.Writes("the image of -out", AnalyzeImagePath(args.output));
  if (!args.applyTransform && !args.matrixOut.empty()) files.Writes("-omat", args.matrixOut);
  const std::string overlap = files.FirstOverlap();
  if (!overlap.empty()) Fail(overlap);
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

  CheckOutputLocation(args.output, "-out");
  CheckOutputLocation(AnalyzeImagePath(args.output), "-out");
  if (!args.applyTransform && !args.matrixOut.empty())
    CheckOutputLocation(args.matrixOut, "-omat");
  RefuseOverlaps(args);

  try {
    const ByteVolume reference = Read(args.reference);
    const ByteVolume input = Read(args.input);
    if (!args.applyTransform)
      for (const auto& [volume, header] :
           {std::pair<const ByteVolume&, const std::string&>{reference, args.reference},
            {input, args.input}}) {
        const std::string problem = AlignmentInputProblem(volume);
        if (!problem.empty()) Fail(header + ": " + problem);
      }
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
      // A long alignment shows where it is, as the engines print their levels.
      settings.onStage = [](const AlignStage& s) {
        char smoothing[64] = "no smoothing";
        if (s.sigma > 0) std::snprintf(smoothing, sizeof smoothing, "smoothing sigma %g mm", s.sigma);
        std::printf("vakreg: stage %d of %d, scale %d voxel%s (%s): best cost %.6f\n", s.stage,
                    s.stages, s.step, s.step == 1 ? "" : "s", smoothing, s.cost);
        std::fflush(stdout);
      };
      // The stages of a 1 mm head take a minute or more: the run says what
      // it aligns before the first of them.
      std::printf("vakreg: aligning %s (%s) onto %s (%s) in %d stages\n", args.input.c_str(),
                  SizeText(input).c_str(), args.reference.c_str(), SizeText(reference).c_str(),
                  kAlignStages);
      std::fflush(stdout);
      const Alignment alignment = AlignAffine(reference, input, settings);
      // At the worst cost the pose the search ended at gives the volumes
      // nothing to compare (an earlier, coarser stage may have found one
      // that did): the matrix is wherever the search stopped, not an
      // alignment.
      if (!(alignment.cost < 1))
        Fail("aligning " + args.input + " onto " + args.reference +
             " ends at the worst possible cost (1): where the search ended, the two do not "
             "overlap, with contrast, enough to be compared; nothing written");
      transform = alignment.transform;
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
