#include "options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace {

using Utilities::Option;
using Utilities::OptionParser;
using Utilities::X_OptionError;

// Argument words as the parser sees them.
class Words {
 public:
  Words(std::initializer_list<std::string> words) : storage_(words) {}
  unsigned int count() const { return static_cast<unsigned int>(storage_.size()); }
  char** data() {
    pointers_.clear();
    for (std::string& w : storage_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

class Parsing : public ::testing::Test {
 protected:
  Option<bool> verbose{"-v,--verbose", "switch on diagnostic messages", Utilities::no_value, false,
                       false};
  Option<float> f{"-f", "~<f>\t\tfractional intensity threshold", Utilities::one_value, false,
                  0.35f};
  Option<float> c{"-c", "centre", Utilities::three_values, false, 0.0f};
  Option<float> radius{"-r,--radius", "head radius", Utilities::one_value, false, 0.0f};
  Option<int> level{"-l", "level", Utilities::optional_value, false, 7};
  OptionParser parser{"title", "example"};

  void SetUp() override {
    for (Utilities::BaseOption* o :
         std::vector<Utilities::BaseOption*>{&verbose, &f, &c, &radius, &level})
      parser.add_option(*o);
  }

  // Parses and returns what() of the error raised ("" when none).
  std::string parse_error(Words words, int skip = 0) {
    try {
      parser.parse_command_line(words.count(), words.data(), skip);
    } catch (const X_OptionError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(Parsing, ClusterTakesValuesInLetterOrder) {
  Words w{"prog", "in", "out", "-vf", "0.3", "-c", "10", "20", "30"};
  EXPECT_EQ(parser.parse_command_line(w.count(), w.data(), 2), 9u);
  EXPECT_TRUE(verbose.value());
  EXPECT_FLOAT_EQ(f.value(), 0.3f);
  EXPECT_FLOAT_EQ(c.value(0), 10);
  EXPECT_FLOAT_EQ(c.value(1), 20);
  EXPECT_FLOAT_EQ(c.value(2), 30);
}

TEST_F(Parsing, ValueBeyondStoredCountRaises) {
  Words w{"prog", "-c", "1", "2", "3"};
  parser.parse_command_line(w.count(), w.data(), 0);
  try {
    c.value(3);
    FAIL() << "no error";
  } catch (const X_OptionError& e) {
    EXPECT_STREQ(e.what(), "Request for more arguments in value() than exist: unknown error!");
  }
}

TEST_F(Parsing, LongFormsAndSwitchRepeats) {
  Words w{"prog", "--verbose", "--radius=40", "-v"};
  EXPECT_EQ(parser.parse_command_line(w.count(), w.data(), 0), 4u);
  EXPECT_TRUE(verbose.value());
  EXPECT_FLOAT_EQ(radius.value(), 40);
  EXPECT_EQ(parse_error({"prog", "--radius", "40"}), "--radius: Missing non-optional argument!");
}

TEST_F(Parsing, PositionalWordsAndLoneDash) {
  Words w{"prog", "-", "-v", "image", "-f", "0.2"};
  EXPECT_EQ(parser.parse_command_line(w.count(), w.data(), 0), 3u);
  EXPECT_FLOAT_EQ(f.value(), 0.35f);
  Words optional_last{"prog", "-l"};
  EXPECT_EQ(parser.parse_command_line(optional_last.count(), optional_last.data(), 0), 2u);
  EXPECT_TRUE(level.was_given());
  EXPECT_EQ(level.value(), 7);
}

TEST_F(Parsing, ErrorsKeepEarlierValues) {
  struct Case {
    Words words;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"prog", "-q"}, "-q: Option doesn't exist!"},
      {{"prog", "-f"}, "-f: Missing non-optional argument!"},
      {{"prog", "-f", "abc"}, "-f: Couldn't set_value! valstr=\"abc\"!"},
      {{"prog", "-f", "0.3", "-f", "abc"}, "-f: Couldn't set_value! valstr=\"abc\"!"},
      {{"prog", "-c", "1", "2"}, "-c: Missing non-optional argument!"},
      {{"prog", "-c", "1", "x", "3"}, "-c: Couldn't set_value! valstr=\"1 x 3\"!"},
      {{"prog", "-c", "1", "2", "x"}, "-c: Couldn't set_value! valstr=\"1 2 x\"!"},
  };
  Words first{"prog", "-c", "4", "5", "6"};
  parser.parse_command_line(first.count(), first.data(), 0);
  for (Case& k : cases) {
    EXPECT_EQ(parse_error(k.words), k.error);
    EXPECT_FLOAT_EQ(c.value(1), 5) << k.error;
  }
  EXPECT_FLOAT_EQ(f.value(), 0.3f);  // set by the fourth case before its error
}

TEST_F(Parsing, RepeatRules) {
  Words w{"prog", "-f", "0.1", "-f", "0.2"};
  parser.set_repeat_rule(1);
  EXPECT_EQ(parse_error({"prog", "-f", "0.1", "-f", "0.2"}), "-f: Option already set!");
  parser.set_repeat_rule(2);
  parser.parse_command_line(w.count(), w.data(), 0);
  EXPECT_FLOAT_EQ(f.value(), 0.1f);
}

TEST(Conversions, TextToValues) {
  int i = -1;
  EXPECT_TRUE(Utilities::string_to_T(i, "0x10"));
  EXPECT_EQ(i, 16);
  EXPECT_TRUE(Utilities::string_to_T(i, "010"));
  EXPECT_EQ(i, 8);
  EXPECT_TRUE(Utilities::string_to_T(i, " 5"));
  EXPECT_FALSE(Utilities::string_to_T(i, "5 "));
  EXPECT_TRUE(Utilities::string_to_T(i, ""));
  EXPECT_EQ(i, 0);
  float x = 0;
  EXPECT_TRUE(Utilities::string_to_T(x, "2.5e1"));
  EXPECT_FLOAT_EQ(x, 25);
  for (const char* text : {"1:2:3", "1,2,3"}) {
    std::vector<float> list;
    EXPECT_TRUE(Utilities::string_to_T(list, text));
    EXPECT_EQ(list, (std::vector<float>{1, 2, 3}));
  }
  bool b = true;
  EXPECT_FALSE(Utilities::string_to_T(b, "true"));
  EXPECT_TRUE(Utilities::is_short_form("-f"));
  EXPECT_FALSE(Utilities::is_short_form("--f"));
}

TEST_F(Parsing, HelpLayout) {
  std::ostringstream s;
  f.usage(s);
  EXPECT_EQ(s.str(), "\t-f <f>\t\tfractional intensity threshold");
  std::ostringstream plain;
  radius.usage(plain);
  EXPECT_EQ(plain.str(), "\t-r,--radius\thead radius");
}

TEST_F(Parsing, ConfigFiles) {
  testproc::TempDir dir;
  const std::string cfg = dir / "options.cfg";
  const std::string text = "# " + std::string(5000, 'x') + "\n--verbose\n-f 0.2\n-c 1 2 3\n";
  testproc::write_file(cfg, text.data(), text.size());
  Words w{"prog", "-f", "0.5"};
  parser.parse_command_line(w.count(), w.data(), 0);
  EXPECT_EQ(parser.parse_config_file(cfg), 1);
  EXPECT_TRUE(verbose.value());
  EXPECT_FLOAT_EQ(f.value(), 0.5f);  // the command line came first
  EXPECT_FLOAT_EQ(c.value(2), 3);
  EXPECT_EQ(parser.repeat_rule(), 0);

  try {
    parser.parse_config_file(dir / "missing.cfg");
    FAIL();
  } catch (const X_OptionError& e) {
    EXPECT_EQ(std::string(e.what()), dir / "missing.cfg" + ": Couldn't open the file!");
  }
  const std::string bad = "-r 4 # radius\n";
  testproc::write_file(dir / "bad.cfg", bad.data(), bad.size());
  EXPECT_THROW(parser.parse_config_file(dir / "bad.cfg"), X_OptionError);
  EXPECT_EQ(parser.repeat_rule(), 0);
  Words again{"prog", "-f", "0.6"};
  parser.parse_command_line(again.count(), again.data(), 0);
  EXPECT_FLOAT_EQ(f.value(), 0.6f);
}

TEST(ConfigRoundTrip, PrintedOptionsReadBack) {
  Option<bool> v{"-v,--verbose", "verbose", Utilities::no_value, false, false};
  Option<bool> quiet{"-q", "quiet", Utilities::no_value, false, false};
  Option<float> f{"-f", "threshold", Utilities::one_value, false, 0.5f};
  Option<float> r{"--radius", "radius", Utilities::one_value, false, 0.0f};
  OptionParser p{"t", "e"};
  for (Utilities::BaseOption* o : std::vector<Utilities::BaseOption*>{&v, &quiet, &f, &r})
    p.add_option(*o);
  Words w{"prog", "-v", "-f", "0.123457", "--radius=42.5"};
  p.parse_command_line(w.count(), w.data(), 0);
  std::ostringstream printed;
  printed << p;
  EXPECT_EQ(printed.str(), "# verbose\n--verbose\n# quiet\n\n# threshold\n-f 0.123457\n"
                           "# radius\n--radius=42.5\n");

  Option<bool> v2{"-v,--verbose", "verbose", Utilities::no_value, false, false};
  Option<bool> quiet2{"-q", "quiet", Utilities::no_value, false, false};
  Option<float> f2{"-f", "threshold", Utilities::one_value, false, 0.5f};
  Option<float> r2{"--radius", "radius", Utilities::one_value, false, 0.0f};
  OptionParser p2{"t", "e"};
  for (Utilities::BaseOption* o : std::vector<Utilities::BaseOption*>{&v2, &quiet2, &f2, &r2})
    p2.add_option(*o);
  testproc::TempDir dir;
  testproc::write_file(dir / "c.cfg", printed.str().data(), printed.str().size());
  p2.parse_config_file(dir / "c.cfg");
  EXPECT_TRUE(v2.value());
  EXPECT_FALSE(quiet2.was_given());
  EXPECT_FLOAT_EQ(f2.value(), 0.123457f);
  EXPECT_FLOAT_EQ(r2.value(), 42.5f);
}

// The headings are printed once per process, so these run in a fresh one.
void expect_stderr_in_fresh_process(void (*body)(), const std::string& expected) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::internal::CaptureStderr();
        body();
        const std::string got = testing::internal::GetCapturedStderr();
        if (got != expected) std::fprintf(stdout, "got: [%s]\n", got.c_str());
        std::exit(got == expected ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

void usage_twice() {
  Option<float> in{"-i", "input", Utilities::one_value, true, 0.0f};
  Option<bool> v{"-v", "verbose", Utilities::no_value, false, false};
  OptionParser p{"T", "E"};
  p.add_option(in);
  p.add_option(v);
  p.usage();
  p.usage();
}

void brief_once() {
  Option<bool> v{"-v", "verbose", Utilities::no_value, false, false};
  OptionParser p{"T", "E"};
  p.add_option(v);
  p.brief_usage();
}

TEST(Usage, HeadingsOncePerProcess) {
  const std::string list =
      "\nCompulsory arguments (You MUST set one or more of):\n\t-i\tinput\n"
      "\nOptional arguments (You may optionally specify one or more of):\n\t-v\tverbose\n\n\n";
  const std::string again = "\t-i\tinput\n\t-v\tverbose\n\n\n";
  expect_stderr_in_fresh_process(usage_twice,
                                 "\nPart of VQX (build 416)\nT\n\nUsage: \nE\n" + list +
                                     "\nPart of VQX (build 416)\nT\n\nUsage: \nE\n" + again);
  expect_stderr_in_fresh_process(
      brief_once,
      "T\n\nUsage: \nE\n\nOptional arguments (You may optionally specify one or more of):\n"
      "\t-v\tverbose\n\n\n");
}

}  // namespace
