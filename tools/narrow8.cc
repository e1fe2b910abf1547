// narrow8: raw 16-bit values to raw bytes, as they are or rescaled to 0..255.
// The volume is a flat run of xdim * ydim * zdim elements in the machine's byte order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "RawConvert.h"
#include "qrkutil.h"

namespace {

void usage(const char* program) {
  std::printf("\n Usage: %s inputShort outputByte xdim ydim zdim scale\n", program);
  std::printf(" scale 0, keep original intensity, 1 to rescale to [0 255]\n");
}

}  // namespace

int main(int argc, char** argv) {
  ConverterSize size;
  if (!converter_start(argc, argv, 7, 3, usage, {{argv[1], 2}}, &size)) return 1;
  const std::int64_t n = size.n;
  const int scale = std::atoi(argv[6]);

  short* input = converter_load(argv[1], n, svector, free_svector);
  if (input == nullptr) return 1;
  const short maximum = converter_maximum(input, n);
  if (scale != 0 && maximum == 0)
    std::printf("warning: %s: maximum intensity is 0, writing zeros\n", argv[1]);

  unsigned char* output = cvector(n);
  for (std::int64_t i = 0; i < n; ++i) {
    int v = input[i];
    if (scale != 0) v = maximum == 0 ? 0 : v * 255 / maximum;
    output[i] = static_cast<unsigned char>(v & 0xFF);
  }
  const bool ok = converter_write(argv[2], output, n, 1);
  free_svector(input, n);
  free_cvector(output, n);
  return ok ? 0 : 1;
}
