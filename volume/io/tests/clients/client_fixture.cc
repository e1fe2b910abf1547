// Writes one small volume of each voxel type in every output type, float series in
// the NIfTI types and a complex volume through the volume savers, the raw voxel
// bytes beside each, and a manifest of what a reader must find (manifest.h).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "io/generalio.h"
#include "series/volaris4D.h"

namespace {

// Generates test images together with their expected contents: each writer builds volumes by
// formula, saves them through the library, dumps the same voxels from memory into a .raw file and
// adds a manifest line tying the two. The raw bytes never pass through the saved image, so a
// reader is checked against the source data. The three grid sizes differ, so exchanged axes show
// up.
constexpr int kNx = 6, kNy = 5, kNz = 4, kNt = 3;
constexpr float kTR = 2.5f;

// The orthogonal, radiological transform every fixture carries.
NEWMAT::Matrix fixture_transform() {
  NEWMAT::Matrix m = NEWMAT::IdentityMatrix(4);
  // The determinant is -2 * 3 * 4 = -24; its negative sign makes the order radiological, and the
  // magnitudes match the voxel sizes set in fixture_volume.
  m(1, 1) = -2;
  m(2, 2) = 3;
  m(3, 3) = 4;
  m(1, 4) = 90;
  m(2, 4) = -126;
  m(3, 4) = -72;
  return m;
}

// The remainder keeps values within -40..79, which fits a signed 8-bit type, so the same numbers
// serve the wider types too. Voxel (5, 4, 3) with offset 0 gives 126 % 120 - 40 = -34.
template <class T>
VOLARIS::volume<T> fixture_volume(int offset) {
  VOLARIS::volume<T> vol(kNx, kNy, kNz);
  for (int z = 0; z < kNz; ++z)
    for (int y = 0; y < kNy; ++y)
      for (int x = 0; x < kNx; ++x) vol(x, y, z) = static_cast<T>((x + 7 * y + 31 * z + offset) % 120 - 40);
  vol.setdims(2, 3, 4);
  vol.set_sform(2, fixture_transform());
  vol.set_qform(1, fixture_transform());
  return vol;
}

const char* extension(int type) { return type == 1 ? ".nii" : type == 101 ? ".nii.gz" : type >= 100 ? ".hdr.gz" : ".hdr"; }

// Appends so that a series can add volume after volume; callers remove the old file first, or a
// second run would double it.
void append_raw(const std::string& raw, const void* data, std::size_t bytes) {
  std::ofstream(raw, std::ios::binary | std::ios::app).write(static_cast<const char*>(data),
                                                             static_cast<std::streamsize>(bytes));
}

void add_line(std::ofstream& manifest, const std::string& image, int datatype, int nt, float tr, bool transforms,
              const std::string& raw) {
  const NEWMAT::Matrix m = fixture_transform();
  manifest << image << ' ' << datatype << ' ' << kNx << ' ' << kNy << ' ' << kNz << ' ' << nt << " 2 3 4 " << tr
           << ' ' << (transforms ? 1 : 0);
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) manifest << ' ' << m(r, c);
  manifest << ' ' << raw << '\n';
}

template <class T>
void write_one(const std::string& dir, const std::string& tag, int type, std::ofstream& manifest) {
  const VOLARIS::volume<T> vol = fixture_volume<T>(0);
  const std::string base = dir + "/" + tag + "_" + std::to_string(type);
  VOLARIS::save_basic_volume(vol, base, type, false);
  const std::string raw = base + ".raw";
  std::remove(raw.c_str());
  append_raw(raw, vol.fbegin(), sizeof(T) * vol.nvoxels());
  // Types 0 and 100 get transform flag 0, the others 1; the matrix is written to the line either
  // way.
  add_line(manifest, base + extension(type), VOLARIS::dtype(vol), 1, 1.0f, type % 100 != 0, raw);
}

void write_series(const std::string& dir, int type, std::ofstream& manifest) {
  VOLARIS::volume4D<float> series;
  // The offset makes the volumes distinct: voxel (0, 0, 0) is -40, -27 and -14 over time, so
  // misplaced volumes show.
  for (int t = 0; t < kNt; ++t) series.addvolume(fixture_volume<float>(13 * t));
  series.setTR(kTR);
  const std::string base = dir + "/series_" + std::to_string(type);
  VOLARIS::save_basic_volume4D(series, base, type, false);
  const std::string raw = base + ".raw";
  std::remove(raw.c_str());
  for (int t = 0; t < kNt; ++t) append_raw(raw, series[t].fbegin(), sizeof(float) * series[t].nvoxels());
  add_line(manifest, base + extension(type), VOLARIS::dtype(series), kNt, kTR, true, raw);
}

void write_complex(const std::string& dir, std::ofstream& manifest) {
  const VOLARIS::volume<float> re = fixture_volume<float>(0);
  VOLARIS::volume<float> im = fixture_volume<float>(5);
  im *= -0.5f;
  // save_complexvolume has no file-type argument, so the override fixes the type to match the .nii
  // name listed below, for this one save.
  VqxSetOverrideOutputType(VQX_TYPE_NIFTI);
  const std::string base = dir + "/complex";
  VOLARIS::save_complexvolume(re, im, base);
  VqxSetOverrideOutputType(-1);
  std::vector<float> pairs;
  // Pairs are interleaved, real part first: the first voxel gives -40 and (5 - 40) * -0.5 = 17.5.
  for (auto r = re.fbegin(), i = im.fbegin(); r != re.fbegin() + re.nvoxels(); ++r, ++i) {
    pairs.push_back(*r);
    pairs.push_back(*i);
  }
  const std::string raw = base + ".raw";
  std::remove(raw.c_str());
  append_raw(raw, pairs.data(), sizeof(float) * pairs.size());
  add_line(manifest, base + ".nii", DT_COMPLEX64, 1, 1.0f, true, raw);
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
  for (int type : {1, 101, 2}) write_series(dir, type, manifest);
  write_complex(dir, manifest);
  return manifest.good() ? 0 : 1;
}
