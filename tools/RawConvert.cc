#include "RawConvert.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "RawVolume.h"

bool converter_size(char* const* dims, const char* program, void (*usage)(const char*),
                    std::int64_t* n) {
  static const char* const names[3] = {"xdim", "ydim", "zdim"};
  std::int64_t count = 1;
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    if (!parse_dimension(dims[i], &v)) {
      usage(program);
      std::printf("error: %s must be a positive whole number, got \"%s\"\n", names[i], dims[i]);
      return false;
    }
    // No file holds more than 2^62 bytes; the guard keeps the product exact.
    if (count > (std::int64_t{1} << 59) / v) {
      usage(program);
      std::printf("error: xdim * ydim * zdim is too large\n");
      return false;
    }
    count *= v;
  }
  *n = count;
  return true;
}

bool converter_read(const char* path, void* data, std::int64_t n, int width) {
  const auto bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(width);
  std::size_t got = 0;
  switch (raw_read(path, data, bytes, &got)) {
    case RawRead::ok: return true;
    case RawRead::cannot_open: std::printf("\n cannot open file %s\n", path); return false;
    case RawRead::short_file: report_short_file(path, bytes, got); return false;
  }
  return false;
}

bool converter_write(const char* path, const void* data, std::int64_t n, int width) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::printf("\n cannot open file %s\n", path);
    return false;
  }
  const auto count = static_cast<std::size_t>(n);
  const bool ok = std::fwrite(data, static_cast<std::size_t>(width), count, f) == count;
  if (std::fclose(f) != 0 || !ok) {
    std::printf("error: cannot write %s\n", path);
    return false;
  }
  return true;
}

short converter_maximum(const short* data, std::int64_t n) {
  short maximum = 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (data[i] > maximum) maximum = data[i];
  return maximum;
}

std::int16_t wrap16(double value) {
  if (!std::isfinite(value)) return 0;
  const double t = std::fmod(std::trunc(value), 65536.0);  // exact, sign of value
  const auto bits = static_cast<std::uint16_t>(static_cast<std::int32_t>(t) & 0xFFFF);
  return static_cast<std::int16_t>(bits);
}
