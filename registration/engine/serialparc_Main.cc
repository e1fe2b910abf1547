#include "serialparc_Main.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "Alg_Diffeomorphism.h"
#include "AnalyzeHeader.h"
#include "LevelLoopSupport.h"
#include "QX_ALG_Registration.h"
#include "RunDirectoryLock.h"
#include "RunFiles.h"
#include "RunInterruption.h"
#include "RunParameterCheck.h"
#include "SectionThreads.h"
#include "common.h"

namespace {

using UCVolume = mvcd::Volume<unsigned char>;
using FieldVolume = mvcd::Volume<Fvector3d>;

// The fields of one iteration, one per time point, as one four-dimensional
// array of the allocation family.
struct FieldSeries {
  int n, X, Y, Z;
  Fvector3d**** fields;
  FieldSeries(int count, int x, int y, int z)
      : n(count), X(x), Y(y), Z(z), fields(Fvector3dalloc4d(x, y, z, count)) {}
  ~FieldSeries() { Fvector3dfree4d(fields, n, Z, X); }
  FieldSeries(const FieldSeries&) = delete;
  FieldSeries& operator=(const FieldSeries&) = delete;
};

bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

void CopyVolume(unsigned char*** from, unsigned char*** to, int X, int Y, int Z) {
  for (int k = 0; k < Z; ++k)
    for (int i = 0; i < X; ++i) std::memcpy(to[k][i], from[k][i], static_cast<std::size_t>(Y));
}

}  // namespace

std::string TimePointName(int k) {
  char name[32];
  std::snprintf(name, sizeof name, k <= 9 ? "na0%d" : "na%d", k);
  return name;
}

std::string TimePointDirectory(const std::string& outputDir, int k) {
  return outputDir + TimePointName(k);
}

std::string TimePointFieldName(int k) { return TimePointName(k) + "_mirv_deform.img"; }

std::string TimePointFieldPath(const std::string& outputDir, int k) {
  return TimePointDirectory(outputDir, k) + "/" + TimePointFieldName(k);
}

std::string TimePointInverseFieldPath(const std::string& outputDir, int k) {
  return ReplaceExtension(TimePointFieldPath(outputDir, k), "_inverse.img");
}

std::string AtlasFieldPath(const std::string& outputDir) {
  return outputDir + "atlas2mean_mirv_deform.img";
}

std::string AtlasInverseFieldPath(const std::string& outputDir) {
  return ReplaceExtension(AtlasFieldPath(outputDir), "_inverse.img");
}

std::string ReplaceExtension(const std::string& name, const char* extension) {
  return name.substr(0, name.size() >= 4 ? name.size() - 4 : 0) + extension;
}

int MeanFieldDivisor(int subjectNum, int iteration) {
  const int count = iteration == 1 ? subjectNum - 1 : subjectNum;
  return count < 1 ? 1 : count;
}

void ZeroField(Fvector3d*** M, int X, int Y, int Z) {
  for (int k = 0; k < Z; ++k)
    for (int i = 0; i < X; ++i)
      for (int j = 0; j < Y; ++j) M[k][i][j] = Fvector3d{0, 0, 0};
}

void AddField(Fvector3d*** M, Fvector3d*** F, int X, int Y, int Z) {
  for (int k = 0; k < Z; ++k)
    for (int i = 0; i < X; ++i)
      for (int j = 0; j < Y; ++j) {
        M[k][i][j].x += F[k][i][j].x;
        M[k][i][j].y += F[k][i][j].y;
        M[k][i][j].z += F[k][i][j].z;
      }
}

void DivideField(Fvector3d*** M, int count, int X, int Y, int Z) {
  const float c = static_cast<float>(count);
  for (int k = 0; k < Z; ++k)
    for (int i = 0; i < X; ++i)
      for (int j = 0; j < Y; ++j) {
        M[k][i][j].x /= c;
        M[k][i][j].y /= c;
        M[k][i][j].z /= c;
      }
}

void MeanOfFields(Fvector3d**** fields, int n, int count, Fvector3d*** M, int X, int Y, int Z) {
  const float c = static_cast<float>(count);
  for (int k = 0; k < Z; ++k)
    for (int i = 0; i < X; ++i)
      for (int j = 0; j < Y; ++j) {
        Fvector3d sum{0, 0, 0};
        for (int t = 0; t < n; ++t) {
          sum.x += fields[t][k][i][j].x;
          sum.y += fields[t][k][i][j].y;
          sum.z += fields[t][k][i][j].z;
        }
        M[k][i][j] = Fvector3d{sum.x / c, sum.y / c, sum.z / c};
      }
}

void TimePointToAtlasField(Fvector3d*** A, Fvector3d*** M, Fvector3d*** B, int X, int Y, int Z) {
  const Alg_Diffeomorphism algebra(-1000);
  algebra.C_Equals_A_Composite_B(M, B, B, X, Y, Z);
  algebra.C_Equals_A_Composite_B(A, B, B, X, Y, Z);
}

OutsideCommand MakeaheaderCommand(const std::string& header, int X, int Y, int Z) {
  const std::string name = OperandName(header);
  OutsideCommand c;
  c.argv = {"makeaheader", name, "0", std::to_string(X), std::to_string(Y), std::to_string(Z),
            "1", "1", "1"};
  c.echoed = "makeaheader " + ShellWord(name) + " 0 " + std::to_string(X) + " " +
             std::to_string(Y) + " " + std::to_string(Z) + " 1 1 1";
  return c;
}

OutsideCommand VakregRegisterCommand(const std::string& templateHeader,
                                     const std::string& atlasHeader) {
  const std::string ref = OperandName(templateHeader);
  const std::string in = OperandName(atlasHeader);
  OutsideCommand c;
  c.argv = {"vakreg",   "-ref", ref,  "-in",       in,       "-out",      "temp_cbq.hdr",
            "-omat",    "temp", "-searchrx", "-30", "30", "-searchry", "-30",
            "30",       "-searchrz", "-30", "30", "-dof", "12", "-cost",
            "corratio", "-bins", "256"};
  c.echoed = "vakreg -ref " + ShellWord(ref) + " -in " + ShellWord(in) +
             " -out temp_cbq.hdr -omat temp -searchrx -30 30 -searchry -30 30 -searchrz -30 30 "
             "-dof 12 -cost corratio -bins 256";
  return c;
}

OutsideCommand VakregApplyCommand(const std::string& templateHeader,
                                  const std::string& labelHeader) {
  const std::string ref = OperandName(templateHeader);
  const std::string in = OperandName(labelHeader);
  OutsideCommand c;
  c.argv = {"vakreg", "-ref",  ref,       "-in",    in,        "-out",
            "temp_label.hdr", "-init", "temp", "-applyxfm", "-interp", "nearestneighbour"};
  c.echoed = "vakreg -ref " + ShellWord(ref) + " -in " + ShellWord(in) +
             " -out temp_label.hdr -init temp -applyxfm -interp nearestneighbour";
  return c;
}

void Print4DParm(const Definition_of_SingleSubject4DParm* parm) {
  const Definition_of_SingleSubject4DParm& p = *parm;
  std::printf("Image Size=%dx%dx%d\n", p.Image_X_Size, p.Image_Y_Size, p.Image_Z_Size);
  std::printf("Time points = %d", p.SubjectNum);
  // Entries a list does not have print empty.
  const auto entry = [](const std::vector<std::string>& list, int k) {
    return k <= static_cast<int>(list.size()) ? list[k - 1].c_str() : "";
  };
  for (int k = 1; k <= p.SubjectNum; ++k) {
    std::printf("Segment image %d: %s\n", k, entry(p.SegmentedImage_S, k));
    std::printf("Intensy image %d: %s\n", k, entry(p.IntensityImage_S, k));
    std::printf("Parcellation image %d: %s\n", k, entry(p.OutputImage_S, k));
  }
  std::printf("Atlas image: %s\n", p.AtlasCbqFileName.c_str());
  std::printf("Atlas label: %s\n", p.AtlasLabelFileName.c_str());
  std::printf("Ouput Implicit Image: %s\n", p.ImplicitTemplateFileName.c_str());
  std::printf("itartions: %d\n", p.Iteration);
  std::printf("Parameter File: %s\n", p.PairwiseRegParmFile.c_str());
  std::printf("Output Dir: %s\n", p.OutputDir.c_str());
}

void ValidateLongitudinalParameters(const Definition_of_SingleSubject4DParm& parm,
                                    const char* parmFile) {
  bool refused = false;
  const auto refuse = [&refused, parmFile](const std::string& what) {
    std::fprintf(stderr, "\nError reading parameter file %s - %s.\n", parmFile, what.c_str());
    refused = true;
  };
  if (parm.Iteration < 1) refuse("Iteration must be at least 1");
  const struct {
    const char* key;
    int value;
  } sizes[] = {{"Image_X_Size", parm.Image_X_Size},
               {"Image_Y_Size", parm.Image_Y_Size},
               {"Image_Z_Size", parm.Image_Z_Size}};
  for (const auto& s : sizes)
    if (s.value < 4) refuse(std::string(s.key) + " must be at least 4");
  RunParameterCheck check(INT_MAX, [&refuse](const std::string& name, const std::string& value,
                                             const char* reason) {
    refuse(name + " = " + value + " is not usable: " + reason);
  });
  check.VoxelCount("Image_X_Size x Image_Y_Size x Image_Z_Size", parm.Image_X_Size,
                   parm.Image_Y_Size, parm.Image_Z_Size);
  refused = refused || check.Refused();

  // Every time point needs its volume and its output name. An empty entry
  // (after a trailing comma, or where a lone CR ended the line) names no file.
  const struct {
    const char* key;
    const std::vector<std::string>& entries;
    bool opened;
  } lists[] = {{"IntensityImage_S", parm.IntensityImage_S, true},
               {"SegmentedImage_S", parm.SegmentedImage_S, false},
               {"OutputImage_S", parm.OutputImage_S, true}};
  for (const auto& l : lists) {
    if (static_cast<long long>(l.entries.size()) != parm.SubjectNum)
      refuse(std::string(l.key) + " has " + std::to_string(l.entries.size()) +
             " entries, SubjectNum is " + std::to_string(parm.SubjectNum));
    for (std::size_t i = 0; l.opened && i < l.entries.size(); ++i)
      if (l.entries[i].empty())
        refuse(IndexedName(l.key, static_cast<int>(i)) +
               " is empty: every entry must name a file (a value ends with its line, and a "
               "lone CR ends a line)");
  }
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{
                                       "LongitunialRegParmFile", parm.LongitunialRegParmFile},
                                   {"PairwiseRegParmFile", parm.PairwiseRegParmFile}})
    if (value.empty())
      refuse(std::string(key) + " is empty: it must name an engine parameter file");

  // The alignment copies these three into one directory under their file
  // names, beside the files it writes itself.
  const struct {
    const char* key;
    const std::string& value;
  } names[] = {{"ImplicitTemplateFileName", parm.ImplicitTemplateFileName},
               {"AtlasCbqFileName", parm.AtlasCbqFileName},
               {"AtlasLabelFileName", parm.AtlasLabelFileName}};
  for (const auto& n : names)
    if (n.value.empty())
      refuse(std::string(n.key) + " is empty: it must name a file");
    else if (!EndsWith(n.value, ".img"))
      refuse(std::string(n.key) + " must end in \".img\"");
  for (std::size_t a = 0; a < 3; ++a) {
    if (names[a].value.empty()) continue;
    const std::string name = FileNameOf(names[a].value);
    for (const char* own : {"temp_cbq.img", "temp_label.img"})
      if (name == own)
        refuse(std::string(names[a].key) + " must not be named " + own +
               ": the alignment writes a file of that name");
    for (std::size_t b = a + 1; b < 3; ++b)
      if (name == FileNameOf(names[b].value))
        refuse(std::string(names[a].key) + " and " + names[b].key +
               " must have different file names: the alignment uses both");
  }
  if (refused) std::exit(1);
}

namespace {

// The engine parameter set of one in-process run, checked as pairmatch checks
// its own.
std::unique_ptr<Definition_of_TARVEX> RunParameters(const std::vector<std::string>& args,
                                                    const Definition_of_SingleSubject4DParm& parm) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  auto set = std::make_unique<Definition_of_TARVEX>();
  set->ObtainParm(static_cast<int>(args.size()), argv.data(), 4);
  set->Image_X_Size = parm.Image_X_Size;
  set->Image_Y_Size = parm.Image_Y_Size;
  set->Image_Z_Size = parm.Image_Z_Size;
  ValidateRunParameters(*set, GaussianWeights::kLargestSearchRange);
  return set;
}

// A fresh directory of the run's own for the working files, removed with all
// it holds when the run ends, also when it ends by a failure.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& prefix) {
    std::string name = prefix + "-work.XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
      std::fprintf(stderr, "\nError: cannot create a working directory %s: %s\n", name.c_str(),
                   std::strerror(errno));
      std::exit(1);
    }
    path_ = name;
    Current() = name;
    static const bool removedAtExit = std::atexit(RemoveCurrent) == 0;
    (void)removedAtExit;
  }
  ~WorkingDirectory() { RemoveCurrent(); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static std::string& Current() {
    static std::string current;
    return current;
  }
  static void RemoveCurrent() {
    if (Current().empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(Current(), ignored);
    Current().clear();
  }

  std::string path_;
  const InterruptionCleanup interrupted_{RemoveCurrent};
};

// Time point k's runs: time point 1's settings with its own subject, field
// and directory.
Definition_of_TARVEX TimePointRun(const Definition_of_TARVEX& first,
                                  const Definition_of_SingleSubject4DParm& parm, int k) {
  Definition_of_TARVEX set = first;
  set.Subject_File = parm.IntensityImage_S[k - 1];
  set.DeformationField_File = TimePointFieldName(k);
  set.OutputDir = TimePointDirectory(parm.OutputDir, k) + "/";
  return set;
}

[[noreturn]] void CannotWrite(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "\nError: cannot write %s: %s.\n", what.c_str(), why.c_str());
  std::exit(1);
}

// Refuses, before anything is written, results in a directory that does
// not exist, and every file the run writes (its own results and those of
// all its registrations) that is a file it reads (the parameter files, the
// atlas, the time points, label volumes) or another file it writes.
void CheckLongitudinalFiles(const Definition_of_SingleSubject4DParm& parm, const char* parmFile,
                            const LongitudinalForm& form, const Definition_of_TARVEX& firstRun,
                            const Definition_of_TARVEX& atlasRun) {
  const int n = parm.SubjectNum;
  std::vector<std::pair<std::string, std::string>> results = {
      {"ImplicitTemplateFileName", parm.ImplicitTemplateFileName}};
  for (int k = 1; k <= n; ++k)
    results.emplace_back(IndexedName("OutputImage_S", k - 1),
                         parm.OutputDir + parm.OutputImage_S[k - 1]);
  for (const auto& [key, path] : results) {
    const std::string what = key + " '" + path + "'";
    if (levelloop::IsDirectory(path)) CannotWrite(what, "it is a directory");
    if (!levelloop::IsDirectory(levelloop::DirectoryOf(path)))
      CannotWrite(what, "its directory does not exist");
  }
  QX_ALG_Registration::CheckRunOutputs(atlasRun);
  std::vector<Definition_of_TARVEX> timePointRuns;
  for (int k = 1; k <= n; ++k) {
    timePointRuns.push_back(TimePointRun(firstRun, parm, k));
    // The program makes the time point's directory; a Dice log elsewhere
    // needs a directory of its own.
    const std::string log = levelloop::DiceLogPath(timePointRuns.back());
    const std::string directory = levelloop::DirectoryOf(log);
    if (firstRun.LabelImageInput && directory != TimePointDirectory(parm.OutputDir, k) &&
        !levelloop::IsDirectory(directory))
      CannotWrite("the Dice log " + log, "its directory does not exist");
  }

  RunFiles files;
  files.Reads("the parameter file", parmFile);
  files.Reads("LongitunialRegParmFile", parm.LongitunialRegParmFile);
  files.Reads("PairwiseRegParmFile", parm.PairwiseRegParmFile);
  files.Reads("AtlasCbqFileName", parm.AtlasCbqFileName);
  files.Reads("AtlasLabelFileName", parm.AtlasLabelFileName);
  if (!form.MakeLabelHeader)
    files.Reads("the atlas label header", ReplaceExtension(parm.AtlasLabelFileName, ".hdr"));
  // SegmentedImage_S names files no part of the run opens.
  for (int k = 1; k <= n; ++k)
    files.Reads(IndexedName("IntensityImage_S", k - 1), parm.IntensityImage_S[k - 1]);
  for (const Definition_of_TARVEX* run : {&firstRun, &atlasRun})
    if (run->LabelImageInput) {
      files.Reads("TargetLabelImage", run->TargetLabelImage);
      files.Reads("SourceLabelImage", run->SourceLabelImage);
    }
  for (const auto& [key, path] : results) files.Writes(key, path);
  levelloop::AddRunOutputs(atlasRun, &files);
  for (const Definition_of_TARVEX& run : timePointRuns) levelloop::AddRunOutputs(run, &files);
  files.RefuseOverlaps();
}

// A grid as the alignment reads it from a header: rows x columns x planes
// voxels of their sizes in mm (the order makeaheader takes them in).
std::string GridOf(const AnalyzeHeader& h) {
  char text[160];
  std::snprintf(text, sizeof text, "%d x %d x %d voxels of %g x %g x %g mm", h.dim[2], h.dim[1],
                h.dim[3], std::fabs(static_cast<double>(h.pixdim[2])),
                std::fabs(static_cast<double>(h.pixdim[1])),
                std::fabs(static_cast<double>(h.pixdim[3])));
  return text;
}

// The labels vakreg moves with the intensity volume's matrix must lie on the
// grid of the header the program writes for the intensity volume; otherwise
// they are resampled shifted and scaled against the atlas they belong to.
// Voxel sizes count by their length, and agree within a relative 1e-4: tools
// that compute them write 1.0000001 for 1, and 1e-4 moves the last of 1000
// voxels by a tenth of one.
void CheckAtlasLabelHeader(const Definition_of_SingleSubject4DParm& parm) {
  const std::string labelHeader = ReplaceExtension(parm.AtlasLabelFileName, ".hdr");
  AnalyzeHeader label;
  std::string error;
  bool read = false;
  {
    const BlockingInput reading;
    read = ReadAnalyzeHeader(labelHeader, &label, &error);
  }
  if (!read) {
    // A read that a signal cut short (a FIFO no one writes) ends the run by
    // the signal.
    EndRunIfInterrupted();
    std::fprintf(stderr, "\nError: %s reads the atlas labels through their header: %s\n",
                 parm.ProgramName.c_str(), error.c_str());
    std::exit(1);
  }
  const int X = parm.Image_X_Size, Y = parm.Image_Y_Size, Z = parm.Image_Z_Size;
  const AnalyzeHeader intensity = ByteVolumeHeader(X, Y, Z, 1, 1, 1);
  bool same = true;
  for (int a = 1; a <= 3; ++a)
    same = same && label.dim[a] == intensity.dim[a] &&
           std::fabs(std::fabs(label.pixdim[a]) - intensity.pixdim[a]) <=
               1e-4f * intensity.pixdim[a];
  if (same) return;
  std::fprintf(stderr,
               "\nError: the atlas label header %s describes %s, the atlas intensity header %s "
               "that %s writes %s: the labels would be carried onto another grid than the atlas; "
               "make the label header with: makeaheader %s 0 %d %d %d 1 1 1\n",
               labelHeader.c_str(), GridOf(label).c_str(),
               ReplaceExtension(FileNameOf(parm.AtlasCbqFileName), ".hdr").c_str(),
               parm.ProgramName.c_str(), GridOf(intensity).c_str(),
               ShellWord(OperandName(labelHeader)).c_str(), X, Y, Z);
  std::exit(1);
}

void CopyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, error);
  if (error) {
    std::fprintf(stderr, "%s: %s\n", from.c_str(), error.message().c_str());
    std::exit(1);
  }
}

}  // namespace

std::string FileNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void RunPairwiseRegistration(const std::vector<std::string>& args,
                             const Definition_of_SingleSubject4DParm& parm) {
  const std::unique_ptr<Definition_of_TARVEX> set = RunParameters(args, parm);
  CheckRunInputs(*set);
  QX_ALG_Registration::CheckRunOutputs(*set);
  QX_ALG_Registration::CheckRunFiles(*set, args[4]);
  const RunDirectoryLock lock(set->OutputDir);
  std::unique_ptr<QX_ALG_Registration> engine(new QX_ALG_Registration(2));
  engine->AssignParameter(set.get());
  engine->PrintParms(set.get());
  engine->DoMethod();
}

long LongitudinalPeakThreads(long threads, long cap) {
  constexpr long kVakregThreads = 2;
  return std::max(SectionThreads::PeakThreads(threads, cap),
                  std::min(threads, cap) + kVakregThreads);
}

int SerialparcMain(int argc, const char* const* argv, const LongitudinalForm& form) {
  Definition_of_SingleSubject4DParm parm;
  parm.ObtainParm(argc, argv, 1);
  ValidateLongitudinalParameters(parm, argv[1]);
  const int X = parm.Image_X_Size, Y = parm.Image_Y_Size, Z = parm.Image_Z_Size;
  const int n = parm.SubjectNum;
  const std::string& outputDir = parm.OutputDir;

  // Nothing is allocated, written or run before every input has passed: the
  // two engine parameter files, the volumes against the declared size, the
  // outside commands, the places of the results and every file the run and
  // its registrations write, against the files it reads.
  const std::unique_ptr<Definition_of_TARVEX> firstRun =
      RunParameters({"pairmatch", "Template.img", parm.IntensityImage_S[0], TimePointFieldName(1),
                     parm.LongitunialRegParmFile, "-D", TimePointDirectory(outputDir, 1) + "/"},
                    parm);
  const std::unique_ptr<Definition_of_TARVEX> atlasRun =
      RunParameters({"pairmatch", "temp_cbq.img", parm.ImplicitTemplateFileName,
                     "atlas2mean_mirv_deform.img", parm.PairwiseRegParmFile, "-D", outputDir},
                    parm);
  CheckRawVolumeFile(parm.AtlasCbqFileName.c_str(), X, Y, Z, 1);
  CheckRawVolumeFile(parm.AtlasLabelFileName.c_str(), X, Y, Z, 1);
  for (const std::string& timePoint : parm.IntensityImage_S)
    CheckRawVolumeFile(timePoint.c_str(), X, Y, Z, 1);
  for (const Definition_of_TARVEX* run : {firstRun.get(), atlasRun.get()}) CheckLabelInputs(*run);
  const std::string makeaheader = FindOnPath("makeaheader");
  const std::string vakreg = FindOnPath("vakreg");
  CheckLongitudinalFiles(parm, argv[1], form, *firstRun, *atlasRun);
  if (!form.MakeLabelHeader) CheckAtlasLabelHeader(parm);
  // The output directory is this run's until it ends.
  const RunDirectoryLock lock(outputDir);

  // The working files live in a directory of this run's own, so that no
  // file of the user's is replaced and nothing is written beside the inputs.
  std::optional<WorkingDirectory> workDir(std::in_place, outputDir + parm.ProgramName);
  // The alignment's copies of the implicit template and the atlas, under
  // their own file names (their headers go into the echoed lines).
  const std::string templateCopy = FileNameOf(parm.ImplicitTemplateFileName);
  const std::string atlasCopy = FileNameOf(parm.AtlasCbqFileName);
  const std::string labelCopy = FileNameOf(parm.AtlasLabelFileName);
  const std::string templateHeader = ReplaceExtension(templateCopy, ".hdr");
  const std::string atlasHeader = ReplaceExtension(atlasCopy, ".hdr");
  const std::string labelHeader = ReplaceExtension(labelCopy, ".hdr");
  // serialparc2 relies on the label header beside the label volume.
  if (!form.MakeLabelHeader)
    CopyFile(ReplaceExtension(parm.AtlasLabelFileName, ".hdr"), *workDir / labelHeader);
  const std::string workingTemplate = *workDir / "Template.img";

  // 1. Every input volume is read before anything is written.
  UCVolume atlas(X, Y, Z), atlasLabel(X, Y, Z);
  ReadUCImg(parm.AtlasCbqFileName.c_str(), atlas.v, X, Y, Z);
  ReadUCImg(parm.AtlasLabelFileName.c_str(), atlasLabel.v, X, Y, Z);
  std::vector<std::unique_ptr<UCVolume>> timePoints;
  for (int k = 1; k <= n; ++k) {
    timePoints.push_back(std::make_unique<UCVolume>(X, Y, Z));
    ReadUCImg(parm.IntensityImage_S[k - 1].c_str(), timePoints.back()->v, X, Y, Z);
  }

  // 2. The template starts as the first time point.
  UCVolume templ(X, Y, Z), work(X, Y, Z);
  CopyVolume(timePoints[0]->v, templ.v, X, Y, Z);
  WriteUCImg(workingTemplate.c_str(), templ.v, X, Y, Z);

  // 3. One directory per time point.
  for (int k = 1; k <= n; ++k) MakeDirectory(TimePointDirectory(outputDir, k));

  // 4. The outer iterations.
  std::optional<FieldVolume> mean(std::in_place, X, Y, Z);
  std::optional<FieldVolume> inverse(std::in_place, X, Y, Z);
  std::optional<FieldVolume> field;
  std::optional<FieldSeries> series;
  if (form.FieldPerTimePoint)
    series.emplace(n, X, Y, Z);
  else
    field.emplace(X, Y, Z);

  for (int r = 1; r <= parm.Iteration; ++r) {
    std::printf("iter: %d\n", r);
    for (int k = 1; k <= n; ++k)
      RunPairwiseRegistration({"pairmatch", workingTemplate, parm.IntensityImage_S[k - 1],
                               TimePointFieldName(k), parm.LongitunialRegParmFile, "-D",
                               TimePointDirectory(outputDir, k) + "/"},
                              parm);

    std::printf("start to deform the template.\n");
    const int divisor = MeanFieldDivisor(n, r);
    if (form.FieldPerTimePoint) {
      for (int k = 1; k <= n; ++k)
        ReadDeformationField(TimePointFieldPath(outputDir, k).c_str(), series->fields[k - 1], X,
                             Y, Z, false);
      if (r == 1) ZeroField(series->fields[0], X, Y, Z);
      MeanOfFields(series->fields, n, divisor, mean->v, X, Y, Z);
    } else {
      ZeroField(mean->v, X, Y, Z);
      for (int k = 1; k <= n; ++k) {
        const std::string path = TimePointFieldPath(outputDir, k);
        ReadDeformationField(path.c_str(), field->v, X, Y, Z, false);
        if (form.PrintFieldProgress) std::printf("%s read.\n", path.c_str());
        if (r == 1 && k == 1) ZeroField(field->v, X, Y, Z);
        AddField(mean->v, field->v, X, Y, Z);
      }
      DivideField(mean->v, divisor, X, Y, Z);
    }

    if (form.PrintFieldProgress) std::printf("Reverse deformation field.\n");
    {
      std::unique_ptr<QX_ALG_Registration> engine(new QX_ALG_Registration(2));
      engine->EstimateInverseDeformationField(mean->v, inverse->v, 2, templ.v, X, Y, Z);
    }
    CopyVolume(templ.v, work.v, X, Y, Z);
    WarpIntensityImage(work.v, templ.v, inverse->v, X, Y, Z);
    WriteUCImg(workingTemplate.c_str(), templ.v, X, Y, Z);
    if (form.PrintFieldProgress)
      std::printf("################ iter = %d #####################\n", r);
  }

  // 5. The implicit template.
  WriteUCImg(parm.ImplicitTemplateFileName.c_str(), templ.v, X, Y, Z);
  if (!form.ReleaseInverseAtEnd) inverse.reset();

  // 6, 7. Affine alignment of the atlas by the outside commands, in the
  // working directory. The working template has served (its name may be the
  // implicit template's own).
  std::printf("linear registraiton by vakreg.\n");
  std::error_code removed;
  std::filesystem::remove(workingTemplate, removed);
  WriteUCImg((*workDir / templateCopy).c_str(), templ.v, X, Y, Z);
  WriteUCImg((*workDir / atlasCopy).c_str(), atlas.v, X, Y, Z);
  WriteUCImg((*workDir / labelCopy).c_str(), atlasLabel.v, X, Y, Z);
  const auto inWorkDir = [&workDir](OutsideCommand command, const std::string& program) {
    command.program = program;
    command.directory = workDir->path();
    return command;
  };
  RunOutsideCommand(inWorkDir(MakeaheaderCommand(templateHeader, X, Y, Z), makeaheader));
  RunOutsideCommand(inWorkDir(MakeaheaderCommand(atlasHeader, X, Y, Z), makeaheader));
  const OutsideCommand registration =
      inWorkDir(VakregRegisterCommand(templateHeader, atlasHeader), vakreg);
  std::printf("%s\n", registration.echoed.c_str());
  RunOutsideCommand(registration);
  if (form.MakeLabelHeader)
    RunOutsideCommand(inWorkDir(MakeaheaderCommand(labelHeader, X, Y, Z), makeaheader));
  const OutsideCommand labels = inWorkDir(VakregApplyCommand(templateHeader, labelHeader), vakreg);
  std::printf("%s\n", labels.echoed.c_str());
  RunOutsideCommand(labels);

  // 8. The aligned atlas.
  const std::string alignedAtlas = *workDir / "temp_cbq.img";
  ReadUCImg(alignedAtlas.c_str(), atlas.v, X, Y, Z);
  ReadUCImg((*workDir / "temp_label.img").c_str(), atlasLabel.v, X, Y, Z);

  // 9. The aligned atlas registered to the implicit template.
  std::printf("symmetric image registration.\n");
  RunPairwiseRegistration({"pairmatch", alignedAtlas, parm.ImplicitTemplateFileName,
                           "atlas2mean_mirv_deform.img", parm.PairwiseRegParmFile, "-D",
                           outputDir},
                          parm);
  workDir.reset();

  // 10, 11. The atlas labels carried onto every time point.
  std::printf("Parcellation...\n");
  FieldVolume atlasInverse(X, Y, Z);
  ReadDeformationField(AtlasInverseFieldPath(outputDir).c_str(), atlasInverse.v, X, Y, Z, false);
  for (int k = 1; k <= n; ++k) {
    Fvector3d*** B = form.FieldPerTimePoint ? series->fields[k - 1] : field->v;
    ReadDeformationField(TimePointInverseFieldPath(outputDir, k).c_str(), B, X, Y, Z, false);
    // B leads into the template of the last iteration, not into the implicit
    // template that iteration's update made and the atlas was registered to.
    TimePointToAtlasField(atlasInverse.v, mean->v, B, X, Y, Z);
    WarpSegmentImage(atlasLabel.v, work.v, B, X, Y, Z);
    WriteUCImg((outputDir + parm.OutputImage_S[k - 1]).c_str(), work.v, X, Y, Z);
  }

  // 12.
  EndRunIfInterrupted();
  std::printf("Done.\n");
  return 0;
}
