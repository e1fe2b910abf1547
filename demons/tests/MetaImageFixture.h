// Test fixture of densealign: small MetaImage files written and read without
// the toolkit, synthetic registration pairs, and runs of the program as a
// separate process.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

// An image of 2 to 4 dimensions with float pixels of one or more components
// (vectors interleaved), as a MetaImage file describes it.
struct MetaVolume {
  std::vector<std::size_t> size;
  std::vector<double> spacing;
  std::vector<double> origin;
  std::vector<double> direction;  // row-major, dims x dims
  int components = 1;
  std::vector<float> data;

  std::size_t dims() const { return size.size(); }
  std::size_t pixels() const;
  // Linear index of a pixel, axis 0 fastest.
  std::size_t offset(const std::vector<std::size_t>& index) const;
};

// An identity-geometry image (spacing 1, origin 0) of the given size.
MetaVolume makeVolume(const std::vector<std::size_t>& size, int components = 1);

// Writes a single-file MetaImage (".mha", uncompressed float data).
void writeMeta(const std::string& path, const MetaVolume& volume);

// Reads a MetaImage written by the program (float or unsigned char elements,
// data in the same file or in a named raw file). Throws std::runtime_error.
MetaVolume readMeta(const std::string& path);

// The element type named in a MetaImage header ("MET_FLOAT", ...).
std::string metaElementType(const std::string& path);

// A smooth textured phantom, a moving image made from it by a known smooth
// displacement of at most 3 pixels that vanishes at the border, and a
// probability image on the fixed grid.
struct RegistrationPair {
  MetaVolume fixed;
  MetaVolume moving;
  MetaVolume prob;
  MetaVolume field;  // the displacement that made the moving image
};
RegistrationPair makeRegistrationPair(std::size_t dims, std::size_t n);

// The same images with index axes 0 and 1 reversed, direction diag(-1,-1,1)
// and the origin moved so that every pixel keeps its physical point.
MetaVolume flipAxes01(const MetaVolume& volume);

double meanSquaredDifference(const MetaVolume& a, const MetaVolume& b);

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string output;  // standard output and standard error
};

// Runs the program with the given arguments in workDir.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workDir);

// A fresh empty directory under the system's temporary directory, removed
// with its contents when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool fileExists(const std::string& path);
std::string readText(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);

// The number printed after the first occurrence of label in text; NaN when absent.
double valueAfter(const std::string& text, const std::string& label);
