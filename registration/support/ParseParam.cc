#include "ParseParam.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Pieces of at most this many characters are read as one line each.
constexpr int kLinePiece = 2046;
constexpr const char* kCommentCharacters = ";#!";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool OnlyBlanks(const std::string& text) {
  for (char c : text)
    if (!IsBlank(c)) return false;
  return true;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

enum class LineKind { kIgnored, kMalformed, kSetting };

// Splits one line into its name and value, reporting a malformed setting.
LineKind ParseLine(std::string line, const char* fileName, int lineNumber, std::string* name,
                   std::string* value) {
  if (line.empty()) return LineKind::kIgnored;
  if (line.back() == '\n' || line.back() == '\r') line.pop_back();

  const std::size_t equals = line.find('=');
  const std::size_t comment = line.find_first_of(kCommentCharacters);
  if (equals == std::string::npos) return LineKind::kIgnored;
  if (comment != std::string::npos && comment < equals) return LineKind::kIgnored;

  std::string namePart = line.substr(0, equals);
  std::string valuePart =
      comment == std::string::npos ? line.substr(equals + 1) : line.substr(equals + 1, comment - equals - 1);

  const std::size_t firstQuote = valuePart.find('"');
  if (firstQuote != std::string::npos) {
    const std::size_t lastQuote = valuePart.rfind('"');
    if (lastQuote == firstQuote) {
      std::fprintf(stderr, "\nError reading parameter file %s line %d - Missing end quote.", fileName,
                   lineNumber);
      return LineKind::kMalformed;
    }
    valuePart = valuePart.substr(firstQuote + 1, lastQuote - firstQuote - 1);
  }

  if (OnlyBlanks(namePart)) {
    std::fprintf(stderr, "\nError reading parameter file %s line %d - Missing variable name.",
                 fileName, lineNumber);
    return LineKind::kMalformed;
  }
  std::size_t nameStart = 0;
  while (IsBlank(namePart[nameStart])) ++nameStart;
  std::size_t nameEnd = nameStart;
  while (nameEnd < namePart.size() && !IsBlank(namePart[nameEnd])) ++nameEnd;

  if (OnlyBlanks(valuePart)) {
    std::fprintf(stderr, "\nError reading parameter file %s line %d - Missing value.", fileName,
                 lineNumber);
    return LineKind::kMalformed;
  }
  std::size_t valueStart = 0;
  while (IsBlank(valuePart[valueStart])) ++valueStart;

  *name = namePart.substr(nameStart, nameEnd - nameStart);
  *value = valuePart.substr(valueStart);
  return LineKind::kSetting;
}

// Calls store(i, piece) for the first `capacity` comma-separated pieces and
// returns the number of pieces.
template <typename Store>
int SplitAtCommas(const char* text, int capacity, Store store) {
  int count = 0;
  const char* start = text;
  for (;;) {
    const char* comma = std::strchr(start, ',');
    const std::string piece = comma ? std::string(start, comma) : std::string(start);
    if (count < capacity) store(count, piece);
    ++count;
    if (!comma) return count;
    start = comma + 1;
  }
}

}  // namespace

std::optional<std::string> ReadParseParam(const char* fileName, const char* name) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName, "r"));
  if (!file) {
    std::fprintf(stderr, "\nError: Could not find file %s", fileName);
    std::exit(1);
  }
  char buffer[kLinePiece + 1];
  int lineNumber = 0;
  while (std::fgets(buffer, sizeof buffer, file.get())) {
    ++lineNumber;
    std::string lineName;
    std::string value;
    if (ParseLine(buffer, fileName, lineNumber, &lineName, &value) == LineKind::kSetting &&
        lineName == name)
      return value;
  }
  std::fprintf(stderr, "Error reading parameter file %s - Variable %s not found.", fileName, name);
  return std::nullopt;
}

bool ParseInteger(const char* text, int* value) {
  errno = 0;
  const long long number = std::strtoll(text, nullptr, 10);
  const bool inRange = errno != ERANGE && number >= INT_MIN && number <= INT_MAX;
  if (number < INT_MIN)
    *value = INT_MIN;
  else if (number > INT_MAX)
    *value = INT_MAX;
  else
    *value = static_cast<int>(number);
  return inRange;
}

float ParseFloat(const char* text) {
  const double number = std::strtod(text, nullptr);
  // A double beyond the float range has no float value to convert to.
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (number > std::numeric_limits<float>::max()) return kInfinity;
  if (number < -std::numeric_limits<float>::max()) return -kInfinity;
  return static_cast<float>(number);
}

bool ParseBool(const char* text) { return text[0] != '\0' && std::strchr("YyTt1", text[0]); }

int SeperateIntegerFromArray(const char* text, int* values, int capacity, bool* out_of_range) {
  bool anyOutOfRange = false;
  const int count = SplitAtCommas(text, capacity, [&](int i, const std::string& piece) {
    if (!ParseInteger(piece.c_str(), &values[i])) anyOutOfRange = true;
  });
  if (out_of_range) *out_of_range = anyOutOfRange;
  return count;
}

int SeperateFloatFromArray(const char* text, float* values, int capacity) {
  return SplitAtCommas(text, capacity,
                       [&](int i, const std::string& piece) { values[i] = ParseFloat(piece.c_str()); });
}

int SeperateStringFromArray(const char* text, std::string* values, int capacity) {
  return SplitAtCommas(text, capacity, [&](int i, const std::string& piece) { values[i] = piece; });
}
