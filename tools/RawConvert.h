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

// xdim, ydim, zdim from three arguments; on a bad one prints the usage text
// (through `usage`) and one error line. *n receives the element count.
bool converter_size(char* const* dims, const char* program, void (*usage)(const char*),
                    std::int64_t* n);

// Reads exactly n elements of `width` bytes: "\n cannot open file %s\n" or
// the short-file line otherwise.
bool converter_read(const char* path, void* data, std::int64_t n, int width);
// Writes n elements: "\n cannot open file %s\n" when the file cannot be
// created, "error: cannot write %s" when the write fails.
bool converter_write(const char* path, const void* data, std::int64_t n, int width);

// The largest of n 16-bit values; 0 when none is positive.
short converter_maximum(const short* data, std::int64_t n);

// A value truncated toward zero and kept in 16 bits (wrapping); values
// beyond every integer, and NaN, give 0.
std::int16_t wrap16(double value);

#endif
