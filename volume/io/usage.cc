// The usage text and the configuration-form listing of a parser's options.
#include <iostream>

#include "options.h"

namespace Utilities {

namespace {

// Each heading is printed once in the life of the process.
bool compulsory_heading_pending = true;
bool optional_heading_pending = true;

}  // namespace

std::ostream& BaseOption::usage(std::ostream& os) const {
  os << "\t" << key_;
  if (!help_.empty() && help_[0] == '~')
    os << " " << help_.substr(1);
  else
    os << "\t" << help_;
  return os;
}

std::ostream& operator<<(std::ostream& os, const BaseOption& option) { return option.print(os); }

// Lists the visible options in two passes, compulsory ones first. A heading waits for the first
// option of its kind, so an empty group prints none. Because the flags belong to the process, a
// second call lists the options without headings, even for another parser.
void OptionParser::describe_options() const {
  for (const BaseOption* o : options_) {
    if (!o->visible() || !o->compulsory()) continue;
    if (compulsory_heading_pending) {
      std::cerr << std::endl << "Compulsory arguments (You MUST set one or more of):" << std::endl;
      compulsory_heading_pending = false;
    }
    o->usage(std::cerr);
    std::cerr << std::endl;
  }
  for (const BaseOption* o : options_) {
    if (!o->visible() || o->compulsory()) continue;
    if (optional_heading_pending) {
      std::cerr << std::endl
                << "Optional arguments (You may optionally specify one or more of):" << std::endl;
      optional_heading_pending = false;
    }
    o->usage(std::cerr);
    std::cerr << std::endl;
  }
  std::cerr << std::endl << std::endl;
}

void OptionParser::usage() const {
  std::cerr << std::endl << "Part of VQX (build " << build << ")" << std::endl;
  brief_usage();
}

void OptionParser::brief_usage() const {
  std::cerr << title_ << std::endl << std::endl << "Usage: " << std::endl << example_ << std::endl;
  describe_options();
}

// Goes through print rather than usage and does not test visible(), so hidden options are listed
// too.
std::ostream& operator<<(std::ostream& os, const OptionParser& parser) {
  for (const BaseOption* o : parser.options()) os << *o << "\n";
  return os;
}

}  // namespace Utilities
