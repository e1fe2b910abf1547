// Option keys: the forms of a key and the matching of a word against them.
#include <sstream>

#include "options.h"

namespace Utilities {

namespace {

// Splits an option's comma-separated key into its forms, answers lookups from that list, and
// gathers the value texts of an option. The list is rebuilt on each call, and the order in the key
// decides which long or short form comes back. Blanks around a comma stay part of the form.
std::vector<std::string> forms_of(const std::string& key) {
  std::vector<std::string> forms;
  std::string form;
  std::istringstream in(key);
  while (std::getline(in, form, ',')) forms.push_back(form);
  return forms;
}

}  // namespace

BaseOption::BaseOption(const std::string& key, const std::string& help, ArgFlag kind,
                       bool compulsory)
    : key_(key), help_(help), kind_(kind), compulsory_(compulsory) {}

BaseOption::~BaseOption() = default;

std::string BaseOption::long_form() const {
  for (const std::string& f : forms_of(key_))
    if (!is_short_form(f)) return f;
  return "";
}

std::string BaseOption::short_form() const {
  for (const std::string& f : forms_of(key_))
    if (is_short_form(f)) return f;
  return "";
}

bool BaseOption::matches(const std::string& word) const {
  for (const std::string& f : forms_of(key_))
    if (f == word) return true;
  return false;
}

// With words given, text is ignored and the result falls short when count is reached; without
// them, text is cut at blanks and may yield more than the kind takes.
std::vector<std::string> BaseOption::value_words(const std::string& text, char** words, int first,
                                                 int count) const {
  std::vector<std::string> out;
  const int n = values_of_kind(kind_);
  if (words == nullptr) {
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
  }
  for (int i = 0; i < n && first + i < count; ++i) out.emplace_back(words[first + i]);
  return out;
}

}  // namespace Utilities
