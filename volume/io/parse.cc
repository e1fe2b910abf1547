// Parsing of argument words and configuration files.
#include <fstream>

#include "options.h"

namespace Utilities {

// Turns argument words and configuration lines into calls of parse_option, which finds the option,
// checks that its values are there and stores them. Its result counts the words used, option word
// included, and the command-line loop advances by it. Options are held by pointer, so an added
// object must outlive the parser's use of it. Both sources share the repeat rule, which the file
// reader changes for the length of its run.
OptionParser::OptionParser(const std::string& title, const std::string& example)
    : title_(title), example_(example) {}

OptionParser::~OptionParser() = default;

void OptionParser::add_option(BaseOption& option) { options_.push_back(&option); }

BaseOption* OptionParser::find_matching_option(const std::string& word) {
  for (BaseOption* o : options_)
    if (o->matches(word)) return o;
  return nullptr;
}

unsigned int OptionParser::parse_command_line(unsigned int count, char** words, int skip) {
  const int n = static_cast<int>(count);
  int i = skip + 1;
  while (i < n) {
    const std::string word = words[i];
    if (word.empty() || word[0] != '-') return i;
    if (word.rfind("--", 0) == 0) {
      i += parse_long_option(word);
    } else if (word == "-") {
      ++i;
    } else {
      // Letters of a cluster take their values in turn from the words after it: with "-ab 3 4" at
      // index 1 and two one-value options, a uses words[2], b uses words[3], and the scan resumes
      // at 4.
      int next = i + 1;
      for (std::size_t k = 1; k < word.size(); ++k) {
        const std::string value = next < n ? words[next] : "";
        next += parse_option(std::string("-") + word[k], value, words, next, n) - 1;
      }
      i = next;
    }
  }
  return static_cast<unsigned int>(i);
}

int OptionParser::parse_long_option(const std::string& word) {
  // Only the first '=' splits, so a value may itself contain '='.
  const std::size_t eq = word.find('=');
  if (eq == std::string::npos)
    parse_option(word, "", nullptr, 0, 0);
  else
    parse_option(word.substr(0, eq), word.substr(eq + 1), nullptr, 0, 0);
  return 1;
}

int OptionParser::parse_option(const std::string& word, const std::string& value, char** words,
                               int first, int count) {
  BaseOption* option = find_matching_option(word);
  if (option == nullptr) throw X_OptionError(word, "Option doesn't exist");
  if (!option->unset()) {
    if (repeat_rule_ == 2) return 1;
    if (repeat_rule_ != 0) throw X_OptionError(word, "Option already set");
  }
  // Tested before the value because a switch leaves the following word alone: returning 1 keeps it
  // for the next letter or the positional words.
  if (option->kind() == no_value) {
    option->set_value("");
    return 1;
  }
  if (value.empty()) {
    if (option->kind() == optional_value) {
      option->mark_given();
      return 1;
    }
    throw X_OptionError(word, "Missing non-optional argument");
  }
  const int n = values_of_kind(option->kind());
  // Every value of a multi-value option must come from a word that exists.
  if (n > 0 && static_cast<int>(option->value_words(value, words, first, count).size()) < n)
    throw X_OptionError(word, "Missing non-optional argument");
  if (!option->set_value(value, words, first, count)) {
    std::string shown = value;
    if (words != nullptr)
      for (int k = first + 1; k < first + n && k < count; ++k) shown += std::string(" ") + words[k];
    throw X_OptionError(word, "Couldn't set_value! valstr=\"" + shown + "\"");
  }
  return n > 0 ? n + 1 : 2;
}

namespace {

// Holds a parser at the configuration-file repeat rule and restores the
// caller's rule however the reading ends.
class RepeatRuleScope {
 public:
  RepeatRuleScope(OptionParser& parser, int rule) : parser_(parser), saved_(parser.repeat_rule()) {
    parser_.set_repeat_rule(rule);
  }
  ~RepeatRuleScope() { parser_.set_repeat_rule(saved_); }
  RepeatRuleScope(const RepeatRuleScope&) = delete;
  RepeatRuleScope& operator=(const RepeatRuleScope&) = delete;

 private:
  OptionParser& parser_;
  int saved_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

int OptionParser::parse_config_file(const std::string& filename) {
  std::ifstream in(filename);
  if (!in) throw X_OptionError(filename, "Couldn't open the file");
  // Rule 2 lets options already given stand, so a file read after the command line cannot override
  // it, and within the file the first setting wins. The scope restores the rule even when a parse
  // error is thrown.
  const RepeatRuleScope scope(*this, 2);
  std::string line;
  while (std::getline(in, line)) {
    // A CRLF line would otherwise leave its '\r' in the value of a short form.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t pos = 0;
    while (true) {
      while (pos < line.size() && is_blank(line[pos])) ++pos;
      if (pos >= line.size()) break;
      std::size_t end = pos;
      while (end < line.size() && !is_blank(line[end])) ++end;
      const std::string word = line.substr(pos, end - pos);
      // A '#' starts a comment only where a word begins; inside a word or a short form's value it
      // is kept.
      if (word[0] == '#') break;
      if (word.rfind("--", 0) == 0) {
        parse_long_option(word);
        pos = end;
        continue;
      }
      // A short form takes the rest of its line, leading blank included.
      parse_option(word, line.substr(end), nullptr, 0, 0);
      break;
    }
  }
  return 1;
}

}  // namespace Utilities
