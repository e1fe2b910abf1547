/*
 * Reads and writes whole files as raw bytes and parses the sizes that describe them. Results go
 * back to the caller, who decides whether to report or stop.
 */
#include "RawVolume.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

RawRead raw_read(const std::string& path, void* buffer, std::size_t bytes, std::size_t* got) {
  *got = 0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return RawRead::cannot_open;
  *got = std::fread(buffer, 1, bytes, f);
  std::fclose(f);
  return *got == bytes ? RawRead::ok : RawRead::short_file;
}

bool raw_write(const std::string& path, const void* data, std::size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
  // fclose stands first so that it runs even after a short write.
  return std::fclose(f) == 0 && ok;
}

void report_short_file(const std::string& path, std::uint64_t expected, std::uint64_t got) {
  std::printf("error: %s: expected %llu bytes, got %llu\n", path.c_str(),
              static_cast<unsigned long long>(expected), static_cast<unsigned long long>(got));
}

bool parse_dimension(const char* text, int* value) {
  // Requiring a digit first shuts out the blanks and signs that strtol would accept.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // "8x" fails because end stops at the x.
  if (*end != '\0' || errno != 0 || v < 1 || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}
