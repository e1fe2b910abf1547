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
  ConverterSize size;
  if (!converter_start(argc, argv, 7, 4, usage, {{argv[1], 2}, {argv[2], 2}}, &size)) return 1;
  const std::int64_t n = size.n;
  const int type = argc == 8 ? std::atoi(argv[7]) : 1;
  std::printf("type is %d\n", type);

  short* image = converter_load(argv[1], n, svector, free_svector);
  if (image == nullptr) return 1;
  short* seg = converter_load(argv[2], n, svector, free_svector);
  bool ok = seg != nullptr;
  if (ok) {
    for (std::int64_t i = 0; i < n; ++i) {
      // Type 1 keeps the segmented region; any other type removes it.
      const bool clear = type == 1 ? seg[i] == 0 : seg[i] > 0;
      if (clear) image[i] = 0;
    }
    ok = converter_write(argv[3], image, n, sizeof(short));
    free_svector(seg, n);
  }
  free_svector(image, n);
  return ok ? 0 : 1;
}
