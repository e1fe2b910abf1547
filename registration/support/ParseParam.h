// Reader of the "name = value" parameter files of the registration programs,
// and the splitters of comma-separated values.
//
// File format: ";", "#" and "!" start a comment; a line whose first comment
// character comes before its first "=" (or that has no "=") is ignored. The
// name is the first blank-separated word before the "="; the value runs from
// the "=" to the comment character or the end of the line, its leading blanks
// skipped and its trailing blanks kept. When the value holds double quotes it
// is the text between the first and the last of them. A line ends in a LF, a
// CR, or both (CR first), and the line end is no part of the line; nor is a
// UTF-8 byte-order mark before the first line. The first line of a name
// wins.
//
// Every lookup opens the file, scans it from its first line and closes it;
// the malformed lines it passes are reported on standard error each time.
#ifndef VQX_REGISTRATION_SUPPORT_PARSEPARAM_H
#define VQX_REGISTRATION_SUPPORT_PARSEPARAM_H

#include <cstddef>
#include <optional>
#include <string>

// The longest setting the reader takes: its line up to the comment character
// (or to the line end, which is not counted). A trailing comment, comment
// lines and settings of other names may be longer.
inline constexpr std::size_t kLongestLine = 2046;

// The value of the setting `name`, or none (after "Error reading parameter
// file %s - Variable %s not found." on standard error) when the file has no
// valid setting of that name. A file that cannot be opened ends the process
// with status 1 after "\nError: Could not find file %s", and so does a setting
// of `name` longer than kLongestLine, after a line naming the file, the line
// and the key.
std::optional<std::string> ReadParseParam(const char* fileName, const char* name);

// Lenient decimal conversions of a value: leading white space skipped, the
// longest valid prefix converted, no number at all gives 0.
// ParseInteger returns false when the number lies outside the int range; the
// value is then clamped to the nearest end of the range.
bool ParseInteger(const char* text, int* value);
// Values beyond the float range become an infinity of their sign.
float ParseFloat(const char* text);
// True when the first character is one of "YyTt1".
bool ParseBool(const char* text);
// A file name: the text less the spaces and tabs around it, which no name
// given in a parameter file is meant to hold.
std::string ParseName(const std::string& text);

// Splitters: the text is cut at every comma and each piece converted (numbers)
// or copied verbatim, blanks included (texts), into values[0], values[1], ...
// An empty text, and an empty piece, give 0 or an empty text. At most
// `capacity` pieces are stored; the result is the number of pieces the text
// holds, so a result above `capacity` tells the caller of surplus pieces.
// With `out_of_range` given, it is set when any stored piece lies outside the
// int range.
int SeperateIntegerFromArray(const char* text, int* values, int capacity,
                             bool* out_of_range = nullptr);
int SeperateFloatFromArray(const char* text, float* values, int capacity);
int SeperateStringFromArray(const char* text, std::string* values, int capacity);

#endif
