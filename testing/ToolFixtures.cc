/*
 * Lays out Analyze headers and small synthetic volumes in memory and leaves the disk writes to
 * testproc::write_file. A header is first filled in the machine's own byte order and, when the
 * caller asks, reversed field by field as the last step. The header readers do no swapping, so a
 * swapped header's fields must go through swap_units before they read back correctly. The volume
 * makers start from zeros and address voxels through Dims::index.
 */
#include "ToolFixtures.h"

#include <cmath>
#include <utility>

namespace toolfix {

namespace {

// Uses memcpy because an offset into the byte vector need not be aligned for T. Nothing checks the
// range: offset + sizeof(T) must not exceed h.size().
template <typename T>
void put(std::vector<unsigned char>& h, std::size_t offset, T value) {
  std::memcpy(h.data() + offset, &value, sizeof(T));
}

template <typename T>
T get(const std::vector<unsigned char>& h, std::size_t offset) {
  T value;
  std::memcpy(&value, h.data() + offset, sizeof(T));
  return value;
}

// Offsets and widths of the numeric fields a foreign machine writes in its
// own byte order (funused3 at 120 is left alone).
const std::pair<std::size_t, int> kSwapped[] = {
    {0, 4},   {32, 4},  {36, 2},  {40, 2},  {42, 2},  {44, 2},  {46, 2},  {48, 2},  {50, 2},
    {52, 2},  {54, 2},  {68, 2},  {70, 2},  {72, 2},  {74, 2},  {76, 4},  {80, 4},  {84, 4},
    {88, 4},  {92, 4},  {96, 4},  {100, 4}, {104, 4}, {108, 4}, {112, 4}, {116, 4}, {124, 4},
    {128, 4}, {132, 4}, {136, 4}, {140, 4}, {144, 4}};

}  // namespace

// Works in place and leaves a tail shorter than `width` as it was: 7 bytes with width 2 swap three
// pairs and keep the seventh. `width` must be positive, since the loop advances by it.
void swap_units(void* data, std::size_t bytes, int width) {
  auto* b = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i + width <= bytes; i += width)
    for (int l = 0, r = width - 1; l < r; ++l, --r) std::swap(b[i + l], b[i + r]);
}

std::vector<unsigned char> analyze_header(const HeaderFields& s) {
  std::vector<unsigned char> h(348, 0);
  put<int32_t>(h, 0, 348);
  put<int32_t>(h, 32, 16384);
  h[38] = 'r';
  const int16_t dim[5] = {4, static_cast<int16_t>(s.dims.ny), static_cast<int16_t>(s.dims.nx),
                          static_cast<int16_t>(s.dims.nz), 1};
  for (int i = 0; i < 5; ++i) put<int16_t>(h, 40 + 2 * i, dim[i]);
  h[56] = 'm';
  h[57] = 'm';
  put<int16_t>(h, 70, s.datatype);
  put<int16_t>(h, 72, s.bitpix);
  for (int i = 0; i < 3; ++i) put<float>(h, 80 + 4 * i, s.voxel[i]);
  put<float>(h, 108, s.vox_offset);
  // Has to come after every put, which writes native order. Passing the width as both length and
  // unit reverses exactly one field.
  if (s.swapped)
    for (const auto& [offset, width] : kSwapped) swap_units(h.data() + offset, width, width);
  return h;
}

void write_analyze_pair(const std::string& base, const HeaderFields& fields, const void* data,
                        std::size_t bytes) {
  const std::vector<unsigned char> h = analyze_header(fields);
  testproc::write_file(base + ".hdr", h.data(), h.size());
  testproc::write_file(base + ".img", data, bytes);
}

int16_t header_short(const std::vector<unsigned char>& h, std::size_t offset) {
  return get<int16_t>(h, offset);
}
int32_t header_int(const std::vector<unsigned char>& h, std::size_t offset) {
  return get<int32_t>(h, offset);
}
float header_float(const std::vector<unsigned char>& h, std::size_t offset) {
  return get<float>(h, offset);
}

std::vector<unsigned char> ball(const Dims& d, float cy, float cx, float cz, float radius) {
  std::vector<unsigned char> v(d.count(), 0);
  for (int z = 0; z < d.nz; ++z)
    for (int x = 0; x < d.nx; ++x)
      for (int y = 0; y < d.ny; ++y) {
        const float dy = y - cy, dx = x - cx, dz = z - cz;
        if (dy * dy + dx * dx + dz * dz <= radius * radius) v[d.index(y, x, z)] = 1;
      }
  return v;
}

std::vector<unsigned char> plane_edges(const Dims& d) {
  std::vector<unsigned char> v(d.count(), 0);
  for (int z = 0; z < d.nz; ++z)
    for (int x = 0; x < d.nx; ++x) {
      // With ny = 1 both writes hit the same voxel.
      v[d.index(0, x, z)] = 1;
      v[d.index(d.ny - 1, x, z)] = 1;
    }
  return v;
}

std::vector<unsigned char> label_cycle(const Dims& d) {
  static const unsigned char labels[4] = {0, 10, 150, 250};
  std::vector<unsigned char> v(d.count(), 0);
  // For example x = 3, z = 2 gives 5 % 4 = 1, label 10.
  for (int z = 0; z < d.nz; ++z)
    for (int x = 0; x < d.nx; ++x)
      for (int y = 0; y < d.ny; ++y) v[d.index(y, x, z)] = labels[(x + z) % 4];
  return v;
}

}  // namespace toolfix
