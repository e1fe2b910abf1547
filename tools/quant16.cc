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
  ConverterSize size;
  if (!converter_start(argc, argv, 7, 3, usage, {{argv[1], 4}}, &size)) return 1;
  const std::int64_t n = size.n;
  const int scale = std::atoi(argv[6]);
  const float top = 10000;

  float* input = converter_load(argv[1], n, vector, free_vector);
  if (input == nullptr) return 1;
  // Normalising divides by the maximum: an infinity or NaN would make the
  // whole output 0 or undefined.
  if (scale > 0)
    for (std::int64_t i = 0; i < n; ++i)
      if (!std::isfinite(input[i])) {
        std::printf("error: %s: element %lld is %g; scale 1 needs finite values\n", argv[1],
                    static_cast<long long>(i), static_cast<double>(input[i]));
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
