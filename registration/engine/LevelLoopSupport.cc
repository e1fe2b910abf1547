#include "LevelLoopSupport.h"

#include <sys/stat.h>

namespace levelloop {

void Subsample(unsigned char*** full, unsigned char*** level, int rows, int columns, int planes,
               float f) {
  for (int p = 0; p < planes; ++p)
    for (int i = 0; i < rows; ++i)
      for (int k = 0; k < columns; ++k)
        level[p][i][k] =
            full[static_cast<int>(p * f)][static_cast<int>(i * f)][static_cast<int>(k * f)];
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

std::string DiceLogPath(const Definition_of_TARVEX& p) {
  return p.OutputDir + p.Subject_File + "-dice.txt";
}

}  // namespace levelloop
