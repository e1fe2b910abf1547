// Command-line options: declared as Option<T> objects, gathered by an
// OptionParser, parsed from the argument words or a configuration file, and
// listed in a usage text. Every parse error is raised as X_OptionError.
#ifndef VQX_VOLUME_IO_OPTIONS_H
#define VQX_VOLUME_IO_OPTIONS_H

#include <exception>
#include <iosfwd>
#include <string>
#include <vector>

namespace Utilities {

// Printed in the usage header.
inline const int build = 416;

enum ArgFlag {
  no_value = 0,
  one_value = 1,
  optional_value = 2,
  two_values = 3,
  three_values = 4,
  four_values = 5,
  five_values = 6
};

// Number of values a kind takes (0 for the switch and one-value kinds).
int values_of_kind(int kind);

class X_OptionError : public std::exception {
 public:
  explicit X_OptionError(const std::string& option, const std::string& error = "unknown error");
  ~X_OptionError() override;
  const char* what() const noexcept override;

 private:
  std::string option_;
  std::string error_;
  std::string message_;
};

bool is_short_form(const std::string& form);

bool string_to_T(bool& out, const std::string& text);
bool string_to_T(int& out, const std::string& text);
bool string_to_T(float& out, const std::string& text);
bool string_to_T(std::string& out, const std::string& text);
bool string_to_T(std::vector<float>& out, const std::string& text);
bool string_to_T(std::vector<int>& out, const std::string& text);
bool string_to_T(std::vector<std::string>& out, const std::string& text);

class BaseOption {
 public:
  BaseOption(const std::string& key, const std::string& help, ArgFlag kind, bool compulsory);

  virtual std::string value_string() const = 0;
  virtual std::string config_key() const = 0;
  virtual bool set_value(const std::string& text) = 0;
  // Sets the value from the value text and, for the kinds with two to five
  // values, the argument words from `first` on (words may be null: then the
  // value text holds all the values, separated by blanks).
  virtual bool set_value(const std::string& text, char** words, int first, int count) = 0;
  virtual std::ostream& print(std::ostream& os) const = 0;
  virtual ~BaseOption();

  std::ostream& usage(std::ostream& os) const;
  std::string long_form() const;
  std::string short_form() const;
  bool matches(const std::string& word) const;

  const std::string& key() const { return key_; }
  const std::string& help_text() const { return help_; }
  int kind() const { return kind_; }
  bool unset() const { return unset_; }
  bool compulsory() const { return compulsory_; }
  bool visible() const { return visible_; }
  void set_visible(bool visible) { visible_ = visible; }
  // Marks the option as given without storing a value (an optional value
  // that was left out).
  void mark_given() { unset_ = false; }

  // The texts that make up the values of a kind with two to five values:
  // from the argument words when given, else the value text cut at blanks.
  std::vector<std::string> value_words(const std::string& text, char** words, int first,
                                       int count) const;

 protected:
  std::string key_;
  std::string help_;
  int kind_;
  bool unset_ = true;
  bool compulsory_;
  bool visible_ = true;
};

std::ostream& operator<<(std::ostream& os, const BaseOption& option);

template <typename T>
class Option : public BaseOption {
 public:
  Option(const std::string& key, const std::string& help, ArgFlag kind, bool compulsory,
         const T& default_value)
      : BaseOption(key, help, kind, compulsory), default_(default_value), value_(default_value) {}

  // The current value (kinds 0 to 2) or the first stored value (kinds 3 to 6).
  T value() const { return values_of_kind(kind_) > 0 ? values_[0] : value_; }
  T value(int n) const {
    if (values_of_kind(kind_) == 0) return value_;
    if (n < 0 || n >= count_) throw X_OptionError("Request for more arguments in value() than exist");
    return values_[n];
  }
  bool was_given() const { return !unset_; }

  std::string value_string() const override;
  std::string config_key() const override;
  bool set_value(const std::string& text) override;
  bool set_value(const std::string& text, char** words, int first, int count) override;
  std::ostream& print(std::ostream& os) const override;

 private:
  T default_;
  T value_;
  T values_[5] = {};
  int count_ = 0;
};

class OptionParser {
 public:
  OptionParser(const std::string& title, const std::string& example);
  virtual ~OptionParser();

  void add_option(BaseOption& option);
  // Parses words from skip + 1 on; returns the index of the first positional
  // word, or the word count when there is none.
  unsigned int parse_command_line(unsigned int count, char** words, int skip);
  int parse_option(const std::string& word, const std::string& value, char** words, int first,
                   int count);
  int parse_long_option(const std::string& word);
  int parse_config_file(const std::string& filename);
  BaseOption* find_matching_option(const std::string& word);

  void usage() const;
  void brief_usage() const;
  void describe_options() const;

  // 0: a repeated option overwrites; 2: it is ignored; other: an error.
  void set_repeat_rule(int rule) { repeat_rule_ = rule; }
  int repeat_rule() const { return repeat_rule_; }

  const std::vector<BaseOption*>& options() const { return options_; }

 private:
  std::string title_;
  std::string example_;
  std::vector<BaseOption*> options_;
  int repeat_rule_ = 0;
};

std::ostream& operator<<(std::ostream& os, const OptionParser& parser);

}  // namespace Utilities

#endif
