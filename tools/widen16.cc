// widen16: raw bytes to raw 16-bit values.
// The volume is a flat run of xdim * ydim * zdim elements in the machine's byte order.
#include <cstdio>

#include "RawConvert.h"
#include "qrkutil.h"

namespace {

void usage(const char* program) {
  std::printf("\n Usage: %s inputByte outputShort xdim ydim zdim\n", program);
}

}  // namespace

int main(int argc, char** argv) {
  ConverterSize size;
  if (!converter_start(argc, argv, 6, 3, usage, {{argv[1], 1}}, &size)) return 1;
  const std::int64_t n = size.n;
  std::printf("xdim, ydim, zdim = %d %d %d\n", size.dims[0], size.dims[1], size.dims[2]);

  unsigned char* input = converter_load(argv[1], n, cvector, free_cvector);
  if (input == nullptr) return 1;
  short* output = svector(n);
  for (std::int64_t i = 0; i < n; ++i) output[i] = input[i];
  const bool ok = converter_write(argv[2], output, n, sizeof(short));
  free_cvector(input, n);
  free_svector(output, n);
  return ok ? 0 : 1;
}
