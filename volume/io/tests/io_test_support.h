// Helpers of the image-file tests: a guard that restores the output-type settings,
// hand-made Analyze 7.5 headers (either byte order) and file bytes.
#ifndef VQX_VOLUME_IO_TESTS_IO_TEST_SUPPORT_H
#define VQX_VOLUME_IO_TESTS_IO_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/vqxio.h"

namespace iotest {

// Clears VQXOUTPUTTYPE, VQXMULTIFILEQUIT and the override for a test and puts them
// back afterwards.
class OutputTypeGuard {
 public:
  OutputTypeGuard() {
    save("VQXOUTPUTTYPE", type_, had_type_);
    save("VQXMULTIFILEQUIT", quit_, had_quit_);
    override_ = VqxGetOverrideOutputType();
    unsetenv("VQXOUTPUTTYPE");
    unsetenv("VQXMULTIFILEQUIT");
    VqxSetOverrideOutputType(-1);
  }
  ~OutputTypeGuard() {
    restore("VQXOUTPUTTYPE", type_, had_type_);
    restore("VQXMULTIFILEQUIT", quit_, had_quit_);
    VqxSetOverrideOutputType(override_);
  }
  OutputTypeGuard(const OutputTypeGuard&) = delete;
  OutputTypeGuard& operator=(const OutputTypeGuard&) = delete;

 private:
  static void save(const char* name, std::string& value, bool& had) {
    const char* v = std::getenv(name);
    had = v != nullptr;
    if (had) value = v;
  }
  static void restore(const char* name, const std::string& value, bool had) {
    if (had) setenv(name, value.c_str(), 1);
    else unsetenv(name);
  }
  std::string type_, quit_;
  bool had_type_ = false, had_quit_ = false;
  int override_ = -1;
};

inline std::vector<unsigned char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const void* data, std::size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// A 348-byte Analyze 7.5 header of an int16 image nx*ny*nz with voxel sizes
// (px, py, pz) and the given origin, in the machine's byte order or reversed.
struct AnalyzeHeader {
  int nx = 4, ny = 4, nz = 4;
  float px = 2, py = 2, pz = 2;
  short origin[3] = {0, 0, 0};
  bool big_endian_swapped = false;

  std::vector<unsigned char> bytes() const {
    std::vector<unsigned char> h(348, 0);
    auto put32 = [&](int at, const void* v) {
      unsigned char b[4];
      std::memcpy(b, v, 4);
      if (big_endian_swapped) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
      std::memcpy(&h[at], b, 4);
    };
    auto put16 = [&](int at, short v) {
      unsigned char b[2];
      std::memcpy(b, &v, 2);
      if (big_endian_swapped) std::swap(b[0], b[1]);
      std::memcpy(&h[at], b, 2);
    };
    const int size = 348;
    put32(0, &size);
    h[38] = 'r';
    const short dims[8] = {3, static_cast<short>(nx), static_cast<short>(ny), static_cast<short>(nz), 1, 1, 1, 1};
    for (int i = 0; i < 8; ++i) put16(40 + 2 * i, dims[i]);
    put16(70, 4);   // int16
    put16(72, 16);  // bits per voxel
    const float pix[8] = {0, px, py, pz, 1, 0, 0, 0};
    for (int i = 0; i < 8; ++i) put32(76 + 4 * i, &pix[i]);
    for (int i = 0; i < 3; ++i) put16(253 + 2 * i, origin[i]);
    return h;
  }

  // Writes base.hdr and base.img holding the values 0, 1, 2, ... in the header's
  // byte order.
  void write(const std::string& base) const {
    const std::vector<unsigned char> h = bytes();
    write_bytes(base + ".hdr", h.data(), h.size());
    std::vector<unsigned char> img(static_cast<std::size_t>(nx) * ny * nz * 2);
    for (std::size_t i = 0; i < img.size() / 2; ++i) {
      const short v = static_cast<short>(i);
      std::memcpy(&img[2 * i], &v, 2);
      if (big_endian_swapped) std::swap(img[2 * i], img[2 * i + 1]);
    }
    write_bytes(base + ".img", img.data(), img.size());
  }
};

inline mat44 matrix(std::initializer_list<float> rows12) {
  mat44 m;
  std::memset(&m, 0, sizeof(m));
  auto it = rows12.begin();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m.m[r][c] = *it++;
  m.m[3][3] = 1;
  return m;
}

inline void expect_matrix_near(const mat44& a, const mat44& b, float tol = 1e-4f) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(a.m[r][c], b.m[r][c], tol) << "element " << r << "," << c;
}

// The radiological sform of an Analyze origin (46, 64, 37) at 2 mm.
inline mat44 origin_sform() { return matrix({-2, 0, 0, 90, 0, 2, 0, -126, 0, 0, 2, -72}); }

}  // namespace iotest

#endif
