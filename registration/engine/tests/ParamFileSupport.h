// Parameter files of the end-to-end tests: "key = value" lines read into a
// map (blank lines and ';' comments skipped) and written back in key order.
#ifndef VQX_REGISTRATION_ENGINE_TESTS_PARAMFILESUPPORT_H
#define VQX_REGISTRATION_ENGINE_TESTS_PARAMFILESUPPORT_H

#include <fstream>
#include <map>
#include <string>

#include "TestProcess.h"

namespace paramfile {

using Params = std::map<std::string, std::string>;

// The keys of `path`; none when it cannot be read.
inline Params Read(const std::string& path) {
  Params params;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find(" = ");
    if (line.empty() || line[0] == ';' || eq == std::string::npos) continue;
    params[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return params;
}

inline void Write(const std::string& path, const Params& params) {
  std::string text;
  for (const auto& [key, value] : params) text += key + " = " + value + "\n";
  testproc::write_file(path, text.data(), text.size());
}

// The same settings as another editor may save them: a UTF-8 byte-order mark
// first, blanks around every value and list entry, and CR LF line ends.
inline void WriteAsEditedElsewhere(const std::string& path, const Params& params) {
  std::string text = "\xEF\xBB\xBF";
  for (const auto& [key, value] : params) {
    text += key + " = ";
    for (char c : value) text += c == ',' ? std::string(" ,\t") : std::string(1, c);
    text += " \t\r\n";
  }
  testproc::write_file(path, text.data(), text.size());
}

}  // namespace paramfile

#endif
