/*
 * Checks a converter's command line and inputs, then moves flat element runs between files and
 * memory. converter_start comes first: the element count it stores is the n that the reads, the
 * writes and the maximum work with, and it has compared the input files with that count before any
 * memory is needed.
 */
#include "RawConvert.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "RawVolume.h"

namespace {

// xdim, ydim, zdim from three arguments; on a bad one prints the usage text
// (through `usage`) and one error line.
bool converter_size(char* const* dims, const char* program, void (*usage)(const char*),
                    ConverterSize* size) {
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
      // The division tests the product before it is formed: with two sizes of 2147483647 the
      // second is refused, as 2^59 / v is only about 2^28.
      usage(program);
      std::printf("error: xdim * ydim * zdim is too large\n");
      return false;
    }
    count *= v;
    size->dims[i] = v;
  }
  // n is set only once the three sizes have passed; after a failure dims may be partly filled.
  size->n = count;
  return true;
}

// The input must hold n elements of `width` bytes (a longer file is read as
// its prefix).
bool input_holds(const ConverterInput& input, const ConverterSize& size) {
  FILE* f = std::fopen(input.path, "rb");
  if (f == nullptr) {
    std::printf("\n cannot open file %s\n", input.path);
    return false;
  }
  const long bytes = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
  std::fclose(f);
  // n is at most 2^59, so widths up to 8 bytes keep this product within 2^62.
  const std::int64_t expected = size.n * input.width;
  if (bytes >= 0 && bytes >= expected) return true;
  std::printf("error: %s: expected %lld bytes (%d x %d x %d elements of %d bytes), got %ld\n",
              input.path, static_cast<long long>(expected), size.dims[0], size.dims[1],
              size.dims[2], input.width, bytes < 0 ? 0L : bytes);
  return false;
}

}  // namespace

bool converter_start(int argc, char** argv, int min_args, int dims_at, void (*usage)(const char*),
                     std::initializer_list<ConverterInput> inputs, ConverterSize* size) {
  // Must come before the sizes are read; min_args has to be at least dims_at + 3 for the three
  // arguments to exist.
  if (argc < min_args) {
    usage(argv[0]);
    return false;
  }
  if (!converter_size(argv + dims_at, argv[0], usage, size)) return false;
  for (const ConverterInput& input : inputs)
    if (!input_holds(input, *size)) return false;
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
  // The result is kept while the file is closed, so a short write still releases the stream.
  const bool ok = std::fwrite(data, static_cast<std::size_t>(width), count, f) == count;
  if (std::fclose(f) != 0 || !ok) {
    std::printf("error: cannot write %s\n", path);
    return false;
  }
  return true;
}

short converter_maximum(const short* data, std::int64_t n) {
  // Starting from 0 means a run of negative values gives 0, not its largest element.
  short maximum = 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (data[i] > maximum) maximum = data[i];
  return maximum;
}

std::int16_t wrap16(double value) {
  if (!std::isfinite(value)) return 0;
  const double t = std::fmod(std::trunc(value), 65536.0);  // exact, sign of value
  // fmod has brought t within -65535 to 65535, so the cast to 32 bits is defined. 70000 gives
  // 4464, 40000 wraps to -25536, and -40000.7 is cut to -40000 and wraps to 25536.
  const auto bits = static_cast<std::uint16_t>(static_cast<std::int32_t>(t) & 0xFFFF);
  return static_cast<std::int16_t>(bits);
}
