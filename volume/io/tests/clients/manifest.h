// The manifest the client fixture writes: one expected image per line,
//   <image> <datatype> <nx> <ny> <nz> <nt> <dx> <dy> <dz> <tr> <has transforms>
//   <12 values of the voxel-to-world rows> <raw voxels>
// where the raw file holds the voxels as a reader must find them, volume after
// volume (complex voxels as real, imaginary float pairs).
#ifndef VQX_VOLUME_IO_TESTS_CLIENTS_MANIFEST_H
#define VQX_VOLUME_IO_TESTS_CLIENTS_MANIFEST_H

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace clientcheck {

struct Expected {
  std::string image;
  int datatype = 0;
  int dims[3] = {0, 0, 0};
  int nt = 1;
  double spacing[3] = {0, 0, 0};
  double tr = 1;  // seconds
  bool transforms = false;  // Analyze files keep no transform to compare
  double rows[3][4] = {};
  std::string raw;
};

inline std::vector<Expected> read_manifest(const std::string& path) {
  std::vector<Expected> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    Expected e;
    int transforms = 0;
    s >> e.image >> e.datatype >> e.dims[0] >> e.dims[1] >> e.dims[2] >> e.nt >> e.spacing[0] >> e.spacing[1] >>
        e.spacing[2] >> e.tr >> transforms;
    for (auto& row : e.rows)
      for (double& v : row) s >> v;
    s >> e.raw;
    e.transforms = transforms != 0;
    if (s) out.push_back(e);
  }
  return out;
}

inline std::vector<char> raw_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether a value a client read agrees with the manifest's.
inline bool near(double a, double b) { return std::fabs(a - b) < 1e-4; }

// Runs check (the problems found, empty for none) on every image of the
// manifest, prints a line for each image with problems and the counts, and
// gives the client's exit status: 0 when every image passed and there was one.
template <class Check>
int run_checks(const std::vector<Expected>& expected, Check check) {
  int passed = 0, failed = 0;
  for (const auto& e : expected) {
    const std::string problem = check(e);
    if (problem.empty()) {
      ++passed;
    } else {
      ++failed;
      std::printf("%s:%s\n", e.image.c_str(), problem.c_str());
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return (failed == 0 && passed > 0) ? 0 : 1;
}

}  // namespace clientcheck

#endif
