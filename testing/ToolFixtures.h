// Fixtures of the small-tool tests: Analyze 7.5 headers written byte by byte
// (native or byte-swapped), balls, plane edge maps and label maps, and raw
// file helpers. Volumes are flat runs in the tools' file order: index
// y + x * ny + z * ny * nx, y fastest (header dim[1] = ny, dim[2] = nx,
// dim[3] = nz).
#ifndef VQX_TESTING_TOOLFIXTURES_H
#define VQX_TESTING_TOOLFIXTURES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace toolfix {

struct Dims {
  int ny, nx, nz;  // dim[1], dim[2], dim[3]
  std::size_t count() const { return static_cast<std::size_t>(ny) * nx * nz; }
  std::size_t index(int y, int x, int z) const {
    return y + static_cast<std::size_t>(x) * ny + static_cast<std::size_t>(z) * ny * nx;
  }
};

struct HeaderFields {
  Dims dims{1, 1, 1};
  float voxel[3] = {1, 1, 1};
  int16_t datatype = 2;
  int16_t bitpix = 8;
  float vox_offset = 0;
  bool swapped = false;  // written in the other byte order
};

// The 348 header bytes: sizeof_hdr, extents, regular, dim 4/ny/nx/nz/1,
// datatype, bitpix, pixdim, vox_offset; every other byte zero.
std::vector<unsigned char> analyze_header(const HeaderFields& fields);
// Writes base + ".hdr" and base + ".img".
void write_analyze_pair(const std::string& base, const HeaderFields& fields, const void* data,
                        std::size_t bytes);
template <typename T>
void write_analyze_pair(const std::string& base, const HeaderFields& fields, const std::vector<T>& v) {
  write_analyze_pair(base, fields, v.data(), v.size() * sizeof(T));
}

// Field readers over header bytes in the machine's byte order.
int16_t header_short(const std::vector<unsigned char>& h, std::size_t offset);
int32_t header_int(const std::vector<unsigned char>& h, std::size_t offset);
float header_float(const std::vector<unsigned char>& h, std::size_t offset);

// Reverses every group of `width` bytes.
void swap_units(void* data, std::size_t bytes, int width);

// 1 inside the ball |p - centre| <= radius (voxel units), 0 elsewhere.
std::vector<unsigned char> ball(const Dims& d, float cy, float cx, float cz, float radius);
// 1 on the planes where the fastest index y is 0 or ny - 1.
std::vector<unsigned char> plane_edges(const Dims& d);

// Tissue labels 0, 10, 150, 250 cycling with (x + z), so every label meets
// every plane of constant y.
std::vector<unsigned char> label_cycle(const Dims& d);

template <typename T>
void write_raw(const std::string& path, const std::vector<T>& v) {
  testproc::write_file(path, v.data(), v.size() * sizeof(T));
}

template <typename T>
std::vector<T> read_raw(const std::string& path) {
  const std::vector<unsigned char> bytes = testproc::read_file(path);
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

}  // namespace toolfix

#endif
