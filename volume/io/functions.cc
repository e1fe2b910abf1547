// Text conversions, the error type and the value members of Option<T>.
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "options.h"

namespace Utilities {

// The kinds from two_values up to five_values give their own number less one. Every other kind
// gives 0, which set_value takes to mean that the option holds no fixed group of values.
int values_of_kind(int kind) { return kind >= two_values && kind <= five_values ? kind - 1 : 0; }

X_OptionError::X_OptionError(const std::string& option, const std::string& error)
    : option_(option), error_(error), message_(option + ": " + error + "!") {}

X_OptionError::~X_OptionError() = default;

const char* X_OptionError::what() const noexcept { return message_.c_str(); }

// Only a leading "--" makes a long form: "-v" and "v" both count as short, "--verbose" does not.
bool is_short_form(const std::string& form) { return form.rfind("--", 0) != 0; }

// Text never converts to a bool here, so the multi-word set_value stores nothing for a switch; the
// single-text set_value of Option<bool> compares the words itself.
bool string_to_T(bool& out, const std::string&) {
  out = false;
  return false;
}

// Base 0 lets the prefix decide: "0x10" is 16 and "010" is 8. Left-over characters make the
// conversion fail, but out is already written by then ("12a" leaves 12), which is why set_value
// converts into a temporary.
bool string_to_T(int& out, const std::string& text) {
  char* end = nullptr;
  out = static_cast<int>(std::strtol(text.c_str(), &end, 0));
  return *end == '\0';
}

bool string_to_T(float& out, const std::string& text) {
  char* end = nullptr;
  out = static_cast<float>(std::strtod(text.c_str(), &end));
  return *end == '\0';
}

bool string_to_T(std::string& out, const std::string& text) {
  out = text;
  return true;
}

namespace {

// Pieces of a list: cut at ":" when the text has one, else at ",".
std::vector<std::string> list_pieces(const std::string& text) {
  const char separator = text.find(':') != std::string::npos ? ':' : ',';
  std::vector<std::string> pieces;
  std::string piece;
  // The separator appended to the text closes the last piece. "1,2" gives "1" and "2", "a,b:c"
  // gives "a,b" and "c", and empty text gives one empty piece.
  for (const char ch : text + separator) {
    if (ch == separator) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += ch;
    }
  }
  return pieces;
}

}  // namespace

// A piece that holds no number becomes 0, so "1,x,3" gives 1, 0, 3, and the result is true
// whatever the text.
bool string_to_T(std::vector<float>& out, const std::string& text) {
  out.clear();
  for (const std::string& p : list_pieces(text))
    out.push_back(static_cast<float>(std::strtod(p.c_str(), nullptr)));
  return true;
}

// Base 10 here, unlike the single int: "010" is 10.
bool string_to_T(std::vector<int>& out, const std::string& text) {
  out.clear();
  for (const std::string& p : list_pieces(text))
    out.push_back(static_cast<int>(std::strtol(p.c_str(), nullptr, 10)));
  return true;
}

bool string_to_T(std::vector<std::string>& out, const std::string& text) {
  out = list_pieces(text);
  return true;
}

template <typename T>
std::string Option<T>::value_string() const {
  std::ostringstream s;
  s << value();
  return s.str();
}

template <>
std::string Option<bool>::value_string() const {
  return "";
}

// The key carries its own separator, "=" after a long form and a space after a short one, so print
// can append the value directly.
template <typename T>
std::string Option<T>::config_key() const {
  const std::string l = long_form();
  return l.empty() ? short_form() + " " : l + "=";
}

template <>
std::string Option<bool>::config_key() const {
  if (unset_) return "";
  const std::string l = long_form();
  return l.empty() ? short_form() : l;
}

template <typename T>
bool Option<T>::set_value(const std::string& text) {
  T converted{};
  if (string_to_T(converted, text)) {
    value_ = converted;
    unset_ = false;
  }
  return !unset_;
}

// A switch toggles its default; "true" and "false" set it outright.
template <>
bool Option<bool>::set_value(const std::string& text) {
  if (text.empty()) {
    // The toggle starts from the default and not from the current value, so giving a switch twice
    // has the same effect as giving it once.
    value_ = !default_;
    unset_ = false;
  } else if (text == "true" || text == "false") {
    value_ = text == "true";
    unset_ = false;
  }
  return !unset_;
}

// Values are converted into temporaries and stored only when every one of
// them converted, so a bad word never leaves a half-updated option behind.
template <typename T>
bool Option<T>::set_value(const std::string& text, char** words, int first, int count) {
  if (kind_ == one_value || kind_ == optional_value) {
    T converted{};
    if (!string_to_T(converted, text)) return false;
    value_ = converted;
    unset_ = false;
    return true;
  }
  const int n = values_of_kind(kind_);
  if (n == 0) return false;
  const std::vector<std::string> texts = value_words(text, words, first, count);
  if (static_cast<int>(texts.size()) != n) return false;
  T converted[5] = {};
  for (int i = 0; i < n; ++i)
    if (!string_to_T(converted[i], texts[i])) return false;
  for (int i = 0; i < n; ++i) values_[i] = converted[i];
  count_ = n;
  unset_ = false;
  return true;
}

template <typename T>
std::ostream& Option<T>::print(std::ostream& os) const {
  return os << "# " << help_ << "\n" << config_key() << value_string();
}

template <>
std::ostream& Option<bool>::print(std::ostream& os) const {
  os << "# " << help_ << "\n";
  if (!unset_) os << config_key();
  return os;
}

template class Option<bool>;
template class Option<int>;
template class Option<float>;
template class Option<std::string>;

}  // namespace Utilities
