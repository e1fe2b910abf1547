#ifndef VQX_GROUPWISE_TESTS_TESTDATA_H
#define VQX_GROUPWISE_TESTS_TESTDATA_H

// Small fixtures for the groupwise tests: a scratch directory, textured
// unsigned 16-bit volumes, affine and B-spline transform files, argument
// files, and running a program as a process.

#include "GroupwiseLevels.h"

#include <string>
#include <vector>

namespace groupwise_test
{

using groupwise::ImageType;

/** A fresh directory under the system's temporary directory (with trailing
 * "/"), removed with its contents on destruction. */
class ScratchDirectory
{
public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory & operator=(const ScratchDirectory &) = delete;
  const std::string & path() const { return m_Path; }

private:
  std::string m_Path;
};

/** Texture value of a voxel of volume k: between 1 and 4000; neighbours along
 * x differ (mostly by 37). */
unsigned short textureValue(int k, int x, int y, int z);

/** A volume of the given size (spacing 1, origin 0) holding textureValue(k, ...). */
ImageType::Pointer makeTexturedVolume(int k, const ImageType::SizeType & size);

/** A size^3 volume (spacing 1, origin 0) holding textureValue(k, ...). */
ImageType::Pointer makeTexturedVolume(int k, int size = 64);

void writeVolume(const ImageType * image, const std::string & path);
ImageType::Pointer readVolume(const std::string & path);
void writeText(const std::string & path, const std::string & text);
std::string readText(const std::string & path);
bool fileExists(const std::string & path);

/** Text transform file of an affine transform: matrix row by row, translation, centre. */
std::string affineFileText(const std::vector<double> & matrix, const std::vector<double> & translation,
                           const std::vector<double> & centre = { 0, 0, 0 });

/** Text transform file of a B-spline transform on a cubic grid of n nodes per
 * axis whose x coefficients are all xCoefficient and y, z coefficients 0. */
std::string bsplineFileText(int nodes, double origin, double spacing, double xCoefficient);

/** Result of running a program. */
struct RunResult
{
  int status = -1;
  std::string out;
  std::string err;
};

/** Runs the program with the arguments (no shell), in the given directory. */
RunResult runProgram(const std::string & program, const std::vector<std::string> & arguments);

/** Number of times text occurs in haystack. */
int countOf(const std::string & haystack, const std::string & text);

/** Writes the standard fixture under root: in/img0..2.mha, the affine files
 * translating by (shift, 0, 0), the Bspline_Grid_4 files (20 nodes, origin -8,
 * spacing 4, x coefficients 1), files.init and params.init. */
void writeStandardFixture(const std::string & root, const std::string & parameters, double shift = 2.0);

} // namespace groupwise_test

#endif
