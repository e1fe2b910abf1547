// widen16: raw bytes to raw 16-bit values.
// The volume is a flat run of xdim * ydim * zdim elements in the machine's byte order.
#include <cstdio>

#include "RawConvert.h"
#include "RawVolume.h"
#include "qrkutil.h"

namespace {

void usage(const char* program) {
  std::printf("\n Usage: %s inputByte outputShort xdim ydim zdim\n", program);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    usage(argv[0]);
    return 1;
  }
  std::int64_t n = 0;
  if (!converter_size(argv + 3, argv[0], usage, &n)) return 1;
  int dims[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) parse_dimension(argv[3 + i], &dims[i]);
  std::printf("xdim, ydim, zdim = %d %d %d\n", dims[0], dims[1], dims[2]);

  unsigned char* input = cvector(n);
  if (!converter_read(argv[1], input, n, 1)) {
    free_cvector(input, n);
    return 1;
  }
  short* output = svector(n);
  for (std::int64_t i = 0; i < n; ++i) output[i] = input[i];
  const bool ok = converter_write(argv[2], output, n, sizeof(short));
  free_cvector(input, n);
  free_svector(output, n);
  return ok ? 0 : 1;
}
