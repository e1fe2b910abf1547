// Raw headerless volume files of the small tools: checked whole-file reads
// and writes, the dimension arguments of their command lines.
//
// Volumes are triple-pointer volumes v[z][x][y] (rows x, columns y, planes
// z); files hold them plane by plane, row by row, y fastest, in the
// machine's byte order.
#ifndef VQX_TOOLS_RAWVOLUME_H
#define VQX_TOOLS_RAWVOLUME_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

enum class RawRead { ok, cannot_open, short_file };

// Reads `bytes` bytes from the start of the file; *got receives how many the
// file held (up to `bytes`).
RawRead raw_read(const std::string& path, void* buffer, std::size_t bytes, std::size_t* got);

// Reads every row of a volume from byte `offset` of the file on; on a short
// file *got receives how many bytes the file holds from there.
template <typename T>
RawRead raw_read_volume(const std::string& path, T*** v, int x_size, int y_size, int z_size,
                        std::size_t* got, long offset = 0) {
  *got = 0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return RawRead::cannot_open;
  if (offset > 0 && std::fseek(f, offset, SEEK_SET) != 0) {
    std::fclose(f);
    return RawRead::short_file;
  }
  const std::size_t row = static_cast<std::size_t>(y_size);
  RawRead status = RawRead::ok;
  for (int z = 0; z < z_size && status == RawRead::ok; ++z)
    for (int x = 0; x < x_size; ++x) {
      const std::size_t n = std::fread(v[z][x], sizeof(T), row, f);
      *got += n * sizeof(T);
      if (n != row) {
        status = RawRead::short_file;
        break;
      }
    }
  if (status == RawRead::short_file && std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);  // a partial element counts too
    if (size >= offset) *got = static_cast<std::size_t>(size - offset);
  }
  std::fclose(f);
  return status;
}

// Writes every row; false when the file cannot be created or written.
template <typename T>
bool raw_write_volume(const std::string& path, T*** v, int x_size, int y_size, int z_size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = true;
  const std::size_t row = static_cast<std::size_t>(y_size);
  for (int z = 0; z < z_size && ok; ++z)
    for (int x = 0; x < x_size && ok; ++x) ok = std::fwrite(v[z][x], sizeof(T), row, f) == row;
  return std::fclose(f) == 0 && ok;
}

bool raw_write(const std::string& path, const void* data, std::size_t bytes);

// "error: <file>: expected <n> bytes, got <m>"
void report_short_file(const std::string& path, std::uint64_t expected, std::uint64_t got);

// A positive whole number that fits an int (no sign, no trailing text).
bool parse_dimension(const char* text, int* value);

#endif
