// makeaheader: writes the Analyze 7.5 header of a raw byte volume.
//   makeaheader NAME.hdr TYPE ROWS COLUMNS PLANES VX VY VZ
// NAME.img must exist beside the header and hold ROWS x COLUMNS x PLANES
// bytes in the suite's raw layout (columns fastest); TYPE 0 (unsigned 8-bit)
// is the only type. VX, VY, VZ are the voxel sizes along rows, columns and
// planes. -h or --help prints the usage, exit 0. Exit 0, or one line on
// standard error (after the usage for a wrong command line) and exit 1 with
// no header written.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AnalyzeHeader.h"

namespace {

const char kUsage[] =
    "Usage: makeaheader NAME.hdr TYPE ROWS COLUMNS PLANES VX VY VZ\n"
    "Writes the Analyze 7.5 header NAME.hdr of the raw byte volume NAME.img beside it.\n"
    "  TYPE                 0: unsigned 8-bit voxels, the only type\n"
    "  ROWS COLUMNS PLANES  the size, 1 to 32767 each; NAME.img holds ROWS x COLUMNS x PLANES\n"
    "                       bytes, plane by plane, row by row, the column fastest\n"
    "  VX VY VZ             the voxel sizes along rows, columns and planes (above 0)\n"
    "  -h, --help           prints this text\n";

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "makeaheader: %s\n", message.c_str());
  std::exit(1);
}

// A wrong command line: the usage, then the reason.
[[noreturn]] void Misuse(const std::string& message) {
  std::fputs(kUsage, stderr);
  Fail(message);
}

int Size(const char* text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < 1 || v > 32767)
    Misuse(std::string(what) + " must be a whole number from 1 to 32767, not \"" + text + "\"");
  return static_cast<int>(v);
}

float VoxelSize(const char* text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0)
    Misuse(std::string(what) + " must be a positive number, not \"" + text + "\"");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stderr);
    return 0;
  }
  if (argc != 9) Misuse("expected 8 arguments, got " + std::to_string(argc - 1));
  const std::string header = argv[1];
  const std::string image = AnalyzeImagePath(header);
  if (image.empty()) Misuse("the header name must end in .hdr: " + header);
  if (std::strcmp(argv[2], "0") != 0)
    Misuse(std::string("unsupported TYPE \"") + argv[2] + "\": only 0 (unsigned 8-bit) is known");
  const int rows = Size(argv[3], "ROWS");
  const int columns = Size(argv[4], "COLUMNS");
  const int planes = Size(argv[5], "PLANES");
  const float vx = VoxelSize(argv[6], "VX");
  const float vy = VoxelSize(argv[7], "VY");
  const float vz = VoxelSize(argv[8], "VZ");

  struct stat info;
  if (stat(image.c_str(), &info) != 0) Fail(image + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) Fail(image + ": not a regular file");
  const long long expected = static_cast<long long>(rows) * columns * planes;
  if (static_cast<long long>(info.st_size) != expected)
    Fail(image + ": holds " + std::to_string(static_cast<long long>(info.st_size)) +
         " bytes, " + std::to_string(rows) + "x" + std::to_string(columns) + "x" +
         std::to_string(planes) + " bytes need " + std::to_string(expected));

  std::string error;
  if (!WriteAnalyzeHeader(header, ByteVolumeHeader(rows, columns, planes, vx, vy, vz), &error))
    Fail(error);
  return 0;
}
