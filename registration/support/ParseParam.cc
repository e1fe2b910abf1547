#include "ParseParam.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "RunInterruption.h"

namespace {

constexpr const char* kCommentCharacters = ";#!";
// The byte-order mark some editors put before the first line of UTF-8 text.
constexpr const char kByteOrderMark[] = "\xEF\xBB\xBF";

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

// Reads one line, whatever its length, with its line end (a LF, a CR, or a
// CR and a LF); false at the end of the file.
bool ReadLine(std::FILE* file, std::string* line) {
  const BlockingInput reading;
  line->clear();
  for (int c; (c = std::getc(file)) != EOF;) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
    if (c == '\r') {
      const int next = std::getc(file);
      if (next == '\n')
        line->push_back('\n');
      else if (next != EOF)
        std::ungetc(next, file);
      break;
    }
  }
  return !line->empty();
}

// The text of a line without its line end: a LF, a CR, or a CR before the LF.
void RemoveLineEnd(std::string* line) {
  if (!line->empty() && line->back() == '\n') line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

// Splits one line (without its line end) into its name and value, reporting
// a malformed setting.
LineKind ParseLine(const std::string& line, const char* fileName, int lineNumber,
                   std::string* name, std::string* value) {
  if (line.empty()) return LineKind::kIgnored;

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
  std::unique_ptr<std::FILE, FileCloser> file;
  {
    const BlockingInput opening;
    file.reset(std::fopen(fileName, "r"));
  }
  if (!file) {
    // An open that a signal cut short (a FIFO no one writes) is no missing
    // file: the run ends by the signal.
    EndRunIfInterrupted();
    std::fprintf(stderr, "\nError: Could not find file %s", fileName);
    std::exit(1);
  }
  std::string line;
  int lineNumber = 0;
  while (ReadLine(file.get(), &line)) {
    ++lineNumber;
    if (lineNumber == 1 && line.compare(0, 3, kByteOrderMark) == 0) line.erase(0, 3);
    RemoveLineEnd(&line);
    std::string lineName;
    std::string value;
    if (ParseLine(line, fileName, lineNumber, &lineName, &value) != LineKind::kSetting ||
        lineName != name)
      continue;
    // No part of such a setting is taken: a value cut short names another
    // file or number than the one written. What follows the comment
    // character is no part of it, however long.
    if (std::min(line.size(), line.find_first_of(kCommentCharacters)) > kLongestLine) {
      std::fprintf(stderr,
                   "\nError reading parameter file %s line %d - the setting of %s is longer "
                   "than %zu characters.\n",
                   fileName, lineNumber, name, kLongestLine);
      std::exit(1);
    }
    return value;
  }
  // A read that a signal cut short ends as the file does.
  EndRunIfInterrupted();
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

std::string ParseName(const std::string& text) {
  std::size_t start = 0, end = text.size();
  while (start < end && IsBlank(text[start])) ++start;
  while (end > start && IsBlank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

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
