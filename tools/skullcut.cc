// skullcut: masks a raw 16-bit volume by a raw 16-bit segmentation (skull stripping).
// The volume is a flat run of xdim * ydim * zdim elements in the machine's byte order.
#include <cstdio>
#include <cstdlib>

#include "RawConvert.h"
#include "qrkutil.h"

namespace {

void usage(const char* program) {
  std::printf("\n Usage: %s inputOrgShort inputSegShort outputShort xdim ydim zdim type\n", program);
  std::printf("mask org image by seg image, skull stripping\n");
  std::printf("type is 1, keep mask space, default. or 2, remove\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    usage(argv[0]);
    return 1;
  }
  std::int64_t n = 0;
  if (!converter_size(argv + 4, argv[0], usage, &n)) return 1;
  const int type = argc == 8 ? std::atoi(argv[7]) : 1;
  std::printf("type is %d\n", type);

  short* image = svector(n);
  short* seg = svector(n);
  bool ok = converter_read(argv[1], image, n, sizeof(short)) &&
            converter_read(argv[2], seg, n, sizeof(short));
  if (ok) {
    for (std::int64_t i = 0; i < n; ++i) {
      // Type 1 keeps the segmented region; any other type removes it.
      const bool clear = type == 1 ? seg[i] == 0 : seg[i] > 0;
      if (clear) image[i] = 0;
    }
    ok = converter_write(argv[3], image, n, sizeof(short));
  }
  free_svector(image, n);
  free_svector(seg, n);
  return ok ? 0 : 1;
}
