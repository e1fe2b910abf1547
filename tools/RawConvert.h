// Steps shared by the five raw converters (skullcut, quant16, rangeboost,
// narrow8, widen16): the volume size of their command lines, the whole-file
// reads and writes of their flat element runs, and the 16-bit maximum that
// narrow8 and rangeboost scale by.
//
// Failures print their line and return false; the programs then end with
// status 1 and write nothing further.
#ifndef VQX_TOOLS_RAWCONVERT_H
#define VQX_TOOLS_RAWCONVERT_H

#include <cstdint>
#include <initializer_list>

struct ConverterSize {
  int dims[3] = {0, 0, 0};  // xdim, ydim, zdim
  std::int64_t n = 0;       // their product
};

// An input file and the bytes of its elements.
struct ConverterInput {
  const char* path;
  int width;
};

// The start of every converter: fewer than `min_args` arguments print the
// usage text; xdim, ydim, zdim are read from argv[dims_at] on (a bad one
// prints the usage and one error line); then every input must open and hold
// xdim * ydim * zdim elements, which is checked against the file's size
// before anything is allocated ("\n cannot open file %s\n", or the size
// line naming the sizes).
bool converter_start(int argc, char** argv, int min_args, int dims_at, void (*usage)(const char*),
                     std::initializer_list<ConverterInput> inputs, ConverterSize* size);

// Reads exactly n elements of `width` bytes: "\n cannot open file %s\n" or
// the short-file line otherwise.
bool converter_read(const char* path, void* data, std::int64_t n, int width);

// A block of n elements from `allocate` (the vector utilities' allocators),
// holding the input; null, the block released, when it cannot be read.
template <typename T>
T* converter_load(const char* path, std::int64_t n, T* (*allocate)(long), void (*release)(T*, long)) {
  T* data = allocate(static_cast<long>(n));
  if (converter_read(path, data, n, sizeof(T))) return data;
  release(data, static_cast<long>(n));
  return nullptr;
}
// Writes n elements: "\n cannot open file %s\n" when the file cannot be
// created, "error: cannot write %s" when the write fails.
bool converter_write(const char* path, const void* data, std::int64_t n, int width);

// The largest of n 16-bit values; 0 when none is positive.
short converter_maximum(const short* data, std::int64_t n);

// A value truncated toward zero and kept in 16 bits (wrapping); values
// beyond every integer, and NaN, give 0.
std::int16_t wrap16(double value);

#endif
