#include "LevelLoopSupport.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "common.h"

namespace levelloop {

void Subsample(unsigned char*** full, unsigned char*** level, int rows, int columns, int planes,
               float f) {
  for (int p = 0; p < planes; ++p)
    for (int i = 0; i < rows; ++i)
      for (int k = 0; k < columns; ++k)
        level[p][i][k] =
            full[static_cast<int>(p * f)][static_cast<int>(i * f)][static_cast<int>(k * f)];
}

namespace {

int Sized(bool present, int size) { return present ? size : 0; }

}  // namespace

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
  ByteVolume full(p.Image_X_Size, p.Image_Y_Size, p.Image_Z_Size);
  ReadUCImg(p.Template_File.c_str(), full.v, full.rows, full.columns, full.planes);
  std::printf("\n\n^^^^ Modle image input:%s\n", p.Template_File.c_str());
  Subsample(full.v, templ.v, rows, columns, planes, f);
  ReadUCImg(p.Subject_File.c_str(), full.v, full.rows, full.columns, full.planes);
  std::printf("\n\n^^^^ object image input: %s\n", p.Subject_File.c_str());
  Subsample(full.v, subject.v, rows, columns, planes, f);
  if (p.LabelImageInput) {
    ReadUCImg(p.TargetLabelImage.c_str(), full.v, full.rows, full.columns, full.planes);
    Subsample(full.v, templateLabels.v, rows, columns, planes, f);
    ReadUCImg(p.SourceLabelImage.c_str(), full.v, full.rows, full.columns, full.planes);
    Subsample(full.v, subjectLabels.v, rows, columns, planes, f);
  }
}

int SearchRange(double range, float r) {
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
  if (d > *best) {
    *best = d;
    std::fprintf(log, "%d: %f  Interpolation\n", i, d);
  } else {
    std::fprintf(log, "%d: %f\n", i, d);
  }
  std::printf("target ratio = %f\n", d);
}

void CloseDiceLog(FILE* log, const Definition_of_TARVEX& p) {
  if (log != nullptr && std::fclose(log) != 0) {
    std::fprintf(stderr, "%s: write failed\n", DiceLogPath(p).c_str());
    std::exit(1);
  }
}

std::string Indexed(const std::string& directory, const char* stem, int index) {
  return directory + stem + std::to_string(index) + ".img";
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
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
  return result.substr(0, result.size() >= 4 ? result.size() - 4 : 0) + "_inverse.img";
}

std::string DiceLogPath(const Definition_of_TARVEX& p) {
  return p.OutputDir + p.Subject_File + "-dice.txt";
}

}  // namespace levelloop
