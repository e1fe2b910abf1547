// rangeboost: multiplies a raw 16-bit volume of small range by an integer factor.
// The volume is a flat run of xdim * ydim * zdim elements in the machine's byte order.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "RawConvert.h"
#include "qrkutil.h"

namespace {

void usage(const char* program) {
  std::printf("\n Usage: %s inputShort outputShort xdim ydim zdim maxIntensity\n", program);
  std::printf("Because N3 has a bug, that input image max intensity should larger than 256\n");
  std::printf("So we adjust the input short image max intensity to it's multiply, default is 20000\n");
}

// The factor is maxIntensity / maximum, so a value above 32767 gives
// products that wrap in 16 bits, and one below 1 an all-zero output. The
// text is read as atoi reads it (leading digits; none read as 0), without
// atoi's overflow: *value gets it when it lies in 1..32767.
bool max_intensity_of(const char* text, int* value) {
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || v < 1 || v > 32767) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ConverterSize size;
  if (!converter_start(argc, argv, 6, 3, usage, {{argv[1], 2}}, &size)) return 1;
  const std::int64_t n = size.n;
  int max_intensity = 20000;
  if (argc > 6 && !max_intensity_of(argv[6], &max_intensity)) {
    std::printf("error: maxIntensity must be a whole number from 1 to 32767, got \"%s\"\n", argv[6]);
    return 1;
  }

  short* data = converter_load(argv[1], n, svector, free_svector);
  if (data == nullptr) return 1;
  const short maximum = converter_maximum(data, n);

  short factor = 1;
  if (maximum == 0)
    std::printf("warning: %s: maximum intensity is 0, using factor 1\n", argv[1]);
  else if (maximum <= 1000)
    factor = static_cast<short>(max_intensity / maximum);
  std::printf("Scale is %d\n", factor);

  for (std::int64_t i = 0; i < n; ++i)
    data[i] = static_cast<short>(static_cast<std::uint16_t>(data[i] * factor));
  const bool ok = converter_write(argv[2], data, n, sizeof(short));
  free_svector(data, n);
  return ok ? 0 : 1;
}
