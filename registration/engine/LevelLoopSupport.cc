/*
 * Gives the level loops their input volumes, search range, log lines and file names. LevelInputs
 * fixes the grid of a level and fills its volumes through Subsample. The path functions are the
 * common source of the result and log names, and AddRunInputs and AddRunOutputs declare a run's
 * files to RunFiles from the same settings. Those declarations have to stay in step with what is
 * really read and written.
 */
#include "LevelLoopSupport.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "Image3D.h"
#include "RunDirectoryLock.h"
#include "common.h"

namespace levelloop {

// The casts truncate, so a fractional f picks the voxel at or below p * f. With 130 full rows and
// f = 4 the level has 32 rows and the last one reads row 124.
void Subsample(unsigned char*** full, unsigned char*** level, int rows, int columns, int planes,
               float f) {
  for (int p = 0; p < planes; ++p)
    for (int i = 0; i < rows; ++i)
      for (int k = 0; k < columns; ++k)
        level[p][i][k] =
            full[static_cast<int>(p * f)][static_cast<int>(i * f)][static_cast<int>(k * f)];
}

namespace {

// Gives label volumes a size of 0 on each axis when the run has no label images.
int Sized(bool present, int size) { return present ? size : 0; }

}  // namespace

// The volumes are sized from rows, columns and planes, which works because those three are
// declared before them in the struct: members are initialised in declaration order.
LevelInputs::LevelInputs(const Definition_of_TARVEX& p, float f)
    : rows(static_cast<int>(p.Image_X_Size / f)),
      columns(static_cast<int>(p.Image_Y_Size / f)),
      planes(static_cast<int>(p.Image_Z_Size / f)),
      templ(rows, columns, planes),
      subject(rows, columns, planes),
      templateLabels(Sized(p.LabelImageInput, rows), Sized(p.LabelImageInput, columns),
                     Sized(p.LabelImageInput, planes)),
      subjectLabels(Sized(p.LabelImageInput, rows), Sized(p.LabelImageInput, columns),
                    Sized(p.LabelImageInput, planes)),
      warpedLabels(Sized(p.LabelImageInput, rows), Sized(p.LabelImageInput, columns),
                   Sized(p.LabelImageInput, planes)) {
  std::printf("image_x_size=%d\n image_y_size=%d z_size=%d\n", rows, columns, planes);
  // One full-size buffer serves all the reads in turn, so each image must be subsampled before the
  // next read overwrites it.
  ByteVolume full(p.Image_X_Size, p.Image_Y_Size, p.Image_Z_Size);
  ReadUCImg(p.Template_File.c_str(), full.v, full.rows, full.columns, full.planes);
  std::printf("\n\n^^^^ Modle image input:%s\n", p.Template_File.c_str());
  Subsample(full.v, templ.v, rows, columns, planes, f);
  ReadUCImg(p.Subject_File.c_str(), full.v, full.rows, full.columns, full.planes);
  std::printf("\n\n^^^^ object image input: %s\n", p.Subject_File.c_str());
  Subsample(full.v, subject.v, rows, columns, planes, f);
  if (p.LabelImageInput) {
    // The target labels belong to the template and the source labels to the subject.
    ReadUCImg(p.TargetLabelImage.c_str(), full.v, full.rows, full.columns, full.planes);
    Subsample(full.v, templateLabels.v, rows, columns, planes, f);
    ReadUCImg(p.SourceLabelImage.c_str(), full.v, full.rows, full.columns, full.planes);
    Subsample(full.v, subjectLabels.v, rows, columns, planes, f);
  }
}

int SearchRange(double range, float r) {
  // The range shrinks as r grows: from 12 at r = 0 it falls to 8 at r = 0.5 (12 * 0.707 = 8.48)
  // and to 2 at r = 1 (12 * 0.249 = 2.99). A range of 4 would reach 0 at r = 1 and is raised to 1.
  const int resolution =
      static_cast<int>(range * std::exp((0.0 - static_cast<double>(r) * r) * 0.5 / 0.36));
  return resolution < 2 ? 1 : resolution;
}

void PrintIterationBanner(int level, int i, int resolution, float r) {
  if (level == 0)
    std::printf("\n*****LOW RESOLUTION  i=%d:   resolution=%d  ratio_iteration=%f******\n", i,
                resolution, r);
  else if (level == 1)
    std::printf("\n*****MID RESOLUTION  i=%d:   resolution=%d  ratio_iteration=%f******\n", i,
                resolution, r);
  else if (level == 2)
    std::printf("\n*****HIGH RESOLUTION  i=%d:   resolution=%d  ratio_iteration=%f*****\n", i,
                resolution, r);
}

void LogDice(FILE* log, int i, float d, float* best) {
  // Strictly greater, so a ratio that only equals the best is logged without the mark. The caller
  // keeps *best between iterations and must set it before the first.
  if (d > *best) {
    *best = d;
    std::fprintf(log, "%d: %f  Interpolation\n", i, d);
  } else {
    std::fprintf(log, "%d: %f\n", i, d);
  }
  std::printf("target ratio = %f\n", d);
}

void CloseDiceLog(FILE* log, const Definition_of_TARVEX& p) {
  // Buffered lines may reach the disk only at the close, so its result is checked; a null log
  // means that none was opened.
  if (log != nullptr && std::fclose(log) != 0) {
    std::fprintf(stderr, "%s: write failed\n", DiceLogPath(p).c_str());
    std::exit(1);
  }
}

std::string Indexed(const std::string& directory, const char* stem, int index) {
  // No separator is added, so the directory must end in its own slash: "out/", "Forward-" and 4
  // give "out/Forward-4.img".
  return directory + stem + std::to_string(index) + ".img";
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For a file directly under the root the substring before the slash would be empty, so "/" is
  // returned explicitly.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

std::string ResultPath(const Definition_of_TARVEX& p) {
  return p.OutputDir + p.DeformationField_File;
}

std::string InverseResultPath(const std::string& result) {
  // The size test keeps the unsigned subtraction from wrapping on names shorter than four
  // characters. "res.img" becomes "res_inverse.img".
  return result.substr(0, result.size() >= 4 ? result.size() - 4 : 0) + "_inverse.img";
}

std::string DiceLogPath(const Definition_of_TARVEX& p) {
  // Subject_File goes in whole, with any directory part it carries.
  return p.OutputDir + p.Subject_File + "-dice.txt";
}

void AddRunInputs(const Definition_of_TARVEX& p, RunFiles* files) {
  files->Reads("Template_File", p.Template_File);
  files->Reads("Subject_File", p.Subject_File);
  if (p.LabelImageInput) {
    files->Reads("TargetLabelImage", p.TargetLabelImage);
    files->Reads("SourceLabelImage", p.SourceLabelImage);
  }
}

void AddRunOutputs(const Definition_of_TARVEX& p, RunFiles* files) {
  const std::string result = ResultPath(p);
  files->Writes("DeformationField_File", result);
  files->Writes("the inverse result", InverseResultPath(result));
  if (p.LabelImageInput) files->Writes("the Dice log", DiceLogPath(p));
  // Made while the run works and removed when it ends: an input of that name
  // would be gone.
  files->Writes("the lock file", RunDirectoryLock::FileOf(p.OutputDir));
  const bool every = p.OutputTemporayResults;
  if (every)
    for (const char* image : {"MdlImg", "ObjImg"})
      for (const std::string& name : AttributeVolumeNames(image))
        files->Writes("the attribute volume", name);

  // Copied into a local array so that the lambda below captures the counts by value and does not
  // depend on p.
  const int iterations[3] = {p.iter_S[0], p.iter_S[1], p.iter_S[2]};
  files->WritesNamed("the level file", p.OutputDir, [iterations, every](const std::string& name) {
    if (every && name == "WholeVelocity-Init.img") return true;
    long long i = 0;
    // The level is not part of the name, so a number matches if it fits any of the three counts.
    // With counts 10, 10 and 20 the last iterations are 9 and 19. For the driving-voxel files, a
    // count of 10 admits 7 to 10, since (7 - 1) / 10 is the first ratio above 0.5.
    for (const char* stem : {"WholeVelocity-", "Forward-", "Backward-"})
      if (RunFiles::NumberedName(name, stem, &i))
        for (int n : iterations)
          if (i == n - 1 || (every && i < n)) return true;
    // Written as i + 1 after the re-selection of iteration i (i / N > 0.5).
    if (every)
      for (const char* stem : {"Template-KP-", "Subject-KP-"})
        if (RunFiles::NumberedName(name, stem, &i))
          for (int n : iterations)
            if (i >= 1 && i <= n && static_cast<float>(i - 1) / static_cast<float>(n) > 0.5f)
              return true;
    return false;
  });
}

DivergedRun DivergedAt(const Definition_of_TARVEX& p, int i) {
  const int level = p.Level;
  char settings[256];
  // snprintf returns the length the full text needs, so the confidence is appended at offset n
  // only if the first part fitted; otherwise the truncated text stands.
  int n = std::snprintf(settings, sizeof settings,
                        "Deform_RATE_S[%d] = %g, smoothFactor = %g, DeformUpdateRatio_S[%d] = %g",
                        level, static_cast<double>(p.Deform_RATE_S[level]),
                        static_cast<double>(p.smoothFactor), level,
                        static_cast<double>(p.DeformUpdateRatio_S[level]));
  // The confidence scales the field a level takes over from the one before.
  if (level > 0 && n > 0 && static_cast<std::size_t>(n) < sizeof settings)
    std::snprintf(settings + n, sizeof settings - n, ", ConfidenceOnLastDeformation = %g",
                  static_cast<double>(p.ConfidenceOnLastDeformation));
  // Levels count from 0 inside the program and from 1 in the report; the iteration is passed on
  // unchanged.
  return {level + 1, i, settings};
}

}  // namespace levelloop
