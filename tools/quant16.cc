// quant16: raw floats to raw 16-bit values, as they are or normalised to 0..10000.
// The volume is a flat run of xdim * ydim * zdim elements in the machine's byte order.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "RawConvert.h"
#include "qrkutil.h"

namespace {

void usage(const char* program) {
  std::printf("\n Usage: %s inputFloat outputShort xdim ydim zdim scale\n", program);
  std::printf("scale 1 normalize image intensity to 0-10000\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    usage(argv[0]);
    return 1;
  }
  std::int64_t n = 0;
  if (!converter_size(argv + 3, argv[0], usage, &n)) return 1;
  const int scale = std::atoi(argv[6]);
  const float top = 10000;

  float* input = vector(n);
  if (!converter_read(argv[1], input, n, sizeof(float))) {
    free_vector(input, n);
    return 1;
  }
  // The running maximum holds each new maximum truncated toward zero; a
  // double keeps maxima beyond 16 bits.
  double maximum = 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (input[i] > maximum) maximum = std::trunc(static_cast<double>(input[i]));

  short* output = svector(n);
  for (std::int64_t i = 0; i < n; ++i) {
    if (scale <= 0) {
      const double x = static_cast<double>(input[i]) + 0.5;
      output[i] = x > 65535 ? static_cast<short>(-1) : wrap16(x);
    } else {
      const double scaled = static_cast<double>(top * input[i]);
      output[i] = wrap16(maximum > 0 ? scaled / maximum : scaled);
    }
  }
  const bool ok = converter_write(argv[2], output, n, sizeof(short));
  free_vector(input, n);
  free_svector(output, n);
  return ok ? 0 : 1;
}
