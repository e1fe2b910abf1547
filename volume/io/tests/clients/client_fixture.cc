// Writes one small volume of each voxel type in every output type through the
// volume savers, the raw voxel bytes beside each, and a manifest of what a reader
// must find: "<image> <datatype> <nx> <ny> <nz> <dx> <dy> <dz> <has transforms>
// <12 values of the voxel-to-world rows> <raw voxels>" per line.
#include <cstdio>
#include <fstream>
#include <string>

#include "io/generalio.h"

namespace {

constexpr int kNx = 6, kNy = 5, kNz = 4;

// The orthogonal, radiological transform every fixture carries.
NEWMAT::Matrix fixture_transform() {
  NEWMAT::Matrix m = NEWMAT::IdentityMatrix(4);
  m(1, 1) = -2;
  m(2, 2) = 3;
  m(3, 3) = 4;
  m(1, 4) = 90;
  m(2, 4) = -126;
  m(3, 4) = -72;
  return m;
}

template <class T>
void write_one(const std::string& dir, const std::string& tag, int type, std::ofstream& manifest) {
  VOLARIS::volume<T> vol(kNx, kNy, kNz);
  for (int z = 0; z < kNz; ++z)
    for (int y = 0; y < kNy; ++y)
      for (int x = 0; x < kNx; ++x) vol(x, y, z) = static_cast<T>((x + 7 * y + 31 * z) % 120 - 40);
  vol.setdims(2, 3, 4);
  vol.set_sform(2, fixture_transform());
  vol.set_qform(1, fixture_transform());
  const std::string base = dir + "/" + tag + "_" + std::to_string(type);
  VOLARIS::save_basic_volume(vol, base, type, false);

  const std::string raw = base + ".raw";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(vol.fbegin()), static_cast<std::streamsize>(sizeof(T) * vol.nvoxels()));
  const char* ext = type == 1 ? ".nii" : type == 101 ? ".nii.gz" : type >= 100 ? ".hdr.gz" : ".hdr";
  const NEWMAT::Matrix m = fixture_transform();
  manifest << base << ext << ' ' << VOLARIS::dtype(vol) << ' ' << kNx << ' ' << kNy << ' ' << kNz << " 2 3 4 "
           << (type % 100 == 0 ? 0 : 1);
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) manifest << ' ' << m(r, c);
  manifest << ' ' << raw << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: client_fixture DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::ofstream manifest(dir + "/manifest.txt");
  if (!manifest) {
    std::fprintf(stderr, "client_fixture: cannot write %s/manifest.txt\n", dir.c_str());
    return 1;
  }
  for (int type : {0, 1, 2, 100, 101, 102}) {
    write_one<char>(dir, "char", type, manifest);
    write_one<short>(dir, "short", type, manifest);
    write_one<int>(dir, "int", type, manifest);
    write_one<float>(dir, "float", type, manifest);
    write_one<double>(dir, "double", type, manifest);
  }
  return manifest.good() ? 0 : 1;
}
