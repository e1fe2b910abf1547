/*
 * Pins down how lines of the form name = value are read from a parameter file, and how the text
 * found is then split and converted. The fixture tests write a small file, look up one key in it,
 * and compare both the value and the exact text on standard error, so a reworded message fails
 * here. Fatal cases run in a child process, where the exit code and the message are checked. The
 * split and conversion tests need no file: they pass literals, and several prefill the outputs
 * with marker values to show which elements a call writes.
 */
#include "ParseParam.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs each test in a fresh directory so that files have short relative
// names, as the messages print them.
class params_reader : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs. The old directory is stored
  // before the chdir so that TearDown can go back to it.
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/parseparam_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    previous_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Going back comes first, so that the process does not stand in a directory being deleted. If
    // it fails, the ASSERT returns before anything is removed.
    ASSERT_EQ(chdir(previous_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }
  static void Write(const std::string& name, const std::string& content) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a lookup opens it. An existing file is replaced, so table cases can share one
    // name.
    std::ofstream(name, std::ios::binary) << content;
  }
  // Looks up `key` in p.txt holding `content`; returns the value and the
  // messages printed.
  static std::optional<std::string> Lookup(const std::string& content, const char* key,
                                           std::string* messages) {
    Write("p.txt", content);
    ::testing::internal::CaptureStderr();
    std::optional<std::string> value = ReadParseParam("p.txt", key);
    *messages = ::testing::internal::GetCapturedStderr();
    return value;
  }

 private:
  std::string dir_;
  std::string previous_;
};

// One row of the lookup table. A value of nullopt means the key is not found, and messages is the
// whole of standard error, so an empty string demands silence.
struct LookupCase {
  const char* what;
  std::string content;
  const char* key;
  std::optional<std::string> value;
  std::string messages;
};

// Each row appends the key and the ending. Unlike the messages about a line, this one starts
// without a newline, so after such a message it follows directly on the same line.
const std::string kNotFound = "Error reading parameter file p.txt - Variable ";

TEST_F(params_reader, LookupTable) {
  // Rows that look up a key after a malformed line show that reading goes on past it. The longest
  // accepted setting is 2046 characters: "k = " takes 4 and the value 2042, with the line end and
  // any comment not counted.
  const std::vector<LookupCase> cases = {
      {"trailing comment keeps the blank before it", "a = 1 ;c\n", "a", "1 ", ""},
      {"comment lines are ignored even with =", ";x = 1\n#x = 2\n!x = 3\n  ;x=4\nx = 5\n", "x", "5",
       ""},
      {"line without = is ignored", "just words\nx = 5\n", "x", "5", ""},
      {"comment before = makes a comment line", "x ; = 1\nx = 2\n", "x", "2", ""},
      {"missing variable name", "a = 1\nb = 2\n= 5\nx = 9\n", "x", "9",
       "\nError reading parameter file p.txt line 3 - Missing variable name."},
      {"blank value", "c =   \nx = 1\n", "x", "1",
       "\nError reading parameter file p.txt line 1 - Missing value."},
      {"quoted empty value", "c = \"\"\nx = 1\n", "x", "1",
       "\nError reading parameter file p.txt line 1 - Missing value."},
      {"one quote only skips the line", "d = \"x\nd = 2\n", "d", "2",
       "\nError reading parameter file p.txt line 1 - Missing end quote."},
      {"comment character ends the value inside quotes", "e = \"a;b\"\n", "e", std::nullopt,
       "\nError reading parameter file p.txt line 1 - Missing end quote." + kNotFound +
           "e not found."},
      {"quotes keep the text between the first and the last", "f = x \"a \"b\" \" y\n", "f",
       "a \"b\" ", ""},
      {"leading blanks inside quotes are skipped", "g = \"  lead\"\n", "g", "lead", ""},
      {"further = belong to the value", "h = a=b\n", "h", "a=b", ""},
      {"tabs around name and value", "\tkey\t=\tv\n", "key", "v", ""},
      {"name is the first word", "two words = 3\n", "two", "3", ""},
      {"second word is no name", "two words = 3\n", "words", std::nullopt,
       kNotFound + "words not found."},
      {"first of two lines wins", "n = first\nn = second\n", "n", "first", ""},
      {"names compare case-sensitively", "Name = 1\n", "name", std::nullopt,
       kNotFound + "name not found."},
      // Line ends and the mark of other editors are no part of a value.
      {"CR before the LF is no part of the value", "a = 1\r\nz = x.img\r\n", "z", "x.img", ""},
      {"CR alone ends a line", "a = 1\r= 5\rz = 4\r", "z", "4",
       "\nError reading parameter file p.txt line 2 - Missing variable name."},
      {"byte-order mark before the first name", "\xEF\xBB\xBFSubjectNum = 3\r\n", "SubjectNum",
       "3", ""},
      {"last line without line end", "a = 1\nz = 7", "z", "7", ""},
      {"empty file", "", "a", std::nullopt, kNotFound + "a not found."},
      // Lines of any length are read whole, and count as one.
      {"a long line counts as one", std::string(5000, 'x') + "\n= 1\nk = 2\n", "k", "2",
       "\nError reading parameter file p.txt line 2 - Missing variable name."},
      {"a long comment line is skipped whole", "#" + std::string(3000, 'x') + " k = 1\nk = 2\n",
       "k", "2", ""},
      {"a long setting of another name is passed",
       "other = " + std::string(3000, 'v') + "\r\nk = 1\n", "k", "1", ""},
      {"the longest setting line", "k = " + std::string(2042, 'v') + "\r\n", "k",
       std::string(2042, 'v'), ""},
      {"the first line wins before a long one", "k = 1\nk = " + std::string(3000, 'v') + "\n",
       "k", "1", ""},
      // A trailing comment is no part of the setting, whatever its length.
      {"a long trailing comment is skipped",
       "k = 3 ; " + std::string(3000, 'c') + " j = 4\r\nj = 5\n", "k", "3 ", ""},
      {"a long trailing comment holding = is no line of its own",
       "k = 3 # " + std::string(3000, 'c') + " j = 4\r\nj = 5\n", "j", "5", ""},
      {"the longest setting before a long comment",
       "k = " + std::string(2042, 'v') + "!" + std::string(3000, 'c') + "\n", "k",
       std::string(2042, 'v'), ""},
  };
  for (const LookupCase& c : cases) {
    std::string messages;
    // Lookup has to run before the next check, since it fills messages.
    EXPECT_EQ(Lookup(c.content, c.key, &messages), c.value) << c.what;
    EXPECT_EQ(messages, c.messages) << c.what;
  }
}

TEST_F(params_reader, MalformedLineIsReportedByEveryLookupPassingIt) {
  Write("p.txt", "a = 1\nb =\nc = 3\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ReadParseParam("p.txt", "c"), "3");
  EXPECT_EQ(ReadParseParam("p.txt", "c"), "3");
  EXPECT_EQ(ReadParseParam("p.txt", "a"), "1");
  const std::string line = "\nError reading parameter file p.txt line 2 - Missing value.";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
}

// A value the reader would have cut at its 2046 characters, with or
// without a comment after it.
TEST_F(params_reader, LongSettingOfTheKeyEndsTheProcess) {
  // The first setting is 4 + 2043 = 2047 characters, one over the limit. The second is over it
  // through leading blanks alone, 2046 + 5, so these count too. In the last, the part before the
  // comment is already 2047.
  for (const std::string& line :
       {"k = " + std::string(2043, 'v'), std::string(2046, ' ') + "k = 3",
        "k = \"" + std::string(3000, 'v') + "\" ; comment",
        "k = " + std::string(2043, 'v') + ";" + std::string(3000, 'c')}) {
    // The valid k = 4 further down must not be reached: an overlong setting of the wanted key ends
    // the search instead of being skipped.
    Write("p.txt", "a = 1\r\n" + line + "\r\nk = 4\n");
    EXPECT_EXIT(ReadParseParam("p.txt", "k"), ::testing::ExitedWithCode(1),
                "^\nError reading parameter file p\\.txt line 2 - the setting of k is longer "
                "than 2046 characters\\.\n$")
        << line.size();
  }
}

// The fresh directory guarantees that the file is absent. The closing $ also demands that no
// newline follows the message.
TEST_F(params_reader, UnopenableFileEndsTheProcess) {
  EXPECT_EXIT(ReadParseParam("nothere.txt", "a"), ::testing::ExitedWithCode(1),
              "^\nError: Could not find file nothere\\.txt$");
}

// The array has four elements but the call is told three, so the last 99 guards against writing
// past the limit. For "1,2,3,4" the result is 4 while only 1, 2 and 3 are stored. Empty text
// counts as one piece with value 0.
TEST(params_reader_split, Integers) {
  struct Case {
    const char* text;
    int count;
    std::vector<int> values;  // expected contents of a 4-element array filled with 99
  };
  const std::vector<Case> cases = {
      {"12,10,8", 3, {12, 10, 8, 99}},
      {"", 1, {0, 99, 99, 99}},
      {"1,,3", 3, {1, 0, 3, 99}},
      {"30", 1, {30, 99, 99, 99}},
      {" 7, -2 ,x", 3, {7, -2, 0, 99}},
      {"1,2,3,4", 4, {1, 2, 3, 99}},  // surplus piece counted, not stored
      {"5,", 2, {5, 0, 99, 99}},
  };
  for (const Case& c : cases) {
    std::vector<int> values(4, 99);
    // Starts as true, so a call that leaves the flag untouched fails the check below.
    bool outOfRange = true;
    EXPECT_EQ(SeperateIntegerFromArray(c.text, values.data(), 3, &outOfRange), c.count) << c.text;
    EXPECT_EQ(values, c.values) << c.text;
    EXPECT_FALSE(outOfRange) << c.text;
  }
}

TEST(params_reader_split, IntegerBeyondRangeIsReported) {
  int values[3] = {};
  bool outOfRange = false;
  // Values out of range still count as pieces and are stored as the nearest int limit.
  EXPECT_EQ(SeperateIntegerFromArray("1,3000000000,-3000000000", values, 3, &outOfRange), 3);
  EXPECT_TRUE(outOfRange);
  EXPECT_EQ(values[1], INT_MAX);
  EXPECT_EQ(values[2], INT_MIN);
}

TEST(params_reader_split, Floats) {
  float values[3] = {9, 9, 9};
  EXPECT_EQ(SeperateFloatFromArray("0.5,1e-3, 2.5abc", values, 3), 3);
  EXPECT_FLOAT_EQ(values[0], 0.5f);
  EXPECT_FLOAT_EQ(values[1], 0.001f);
  EXPECT_FLOAT_EQ(values[2], 2.5f);
  float pair[3] = {9, 9, 9};
  // With a limit of 2 the third piece is counted but not stored, so pair[2] keeps its 9.
  EXPECT_EQ(SeperateFloatFromArray("1,2,3", pair, 2), 3);
  EXPECT_FLOAT_EQ(pair[1], 2.0f);
  EXPECT_FLOAT_EQ(pair[2], 9.0f);
}

TEST(params_reader_split, StringsKeepEveryBlank) {
  std::string values[3] = {"keep", "keep", "keep"};
  EXPECT_EQ(SeperateStringFromArray("a.img, b.img", values, 3), 2);
  EXPECT_EQ(values[0], "a.img");
  EXPECT_EQ(values[1], " b.img");
  EXPECT_EQ(values[2], "keep");
  // Reuses the array on purpose: values[1] must change from " b.img" to empty, which shows that an
  // empty piece is stored and not skipped.
  EXPECT_EQ(SeperateStringFromArray("x,,y ", values, 3), 3);
  EXPECT_EQ(values[1], "");
  EXPECT_EQ(values[2], "y ");
  const std::string longPiece(5000, 'n');
  // Two pieces are counted with room for one, and the stored piece keeps all its 5000 characters.
  EXPECT_EQ(SeperateStringFromArray((longPiece + "," + longPiece).c_str(), values, 1), 2);
  EXPECT_EQ(values[0], longPiece);
}

TEST(params_reader_convert, Integers) {
  struct Case {
    const char* text;
    // The expected return value. Text without a number is in range and gives 0; only a number too
    // large for int gives false.
    bool inRange;
    int value;
  };
  const std::vector<Case> cases = {
      {"  42abc", true, 42},          {"-7", true, -7},
      {"+8", true, 8},                {"abc", true, 0},
      {"", true, 0},                  {"12\r", true, 12},
      {"2147483647", true, INT_MAX},  {"-2147483648", true, INT_MIN},
      {"2147483648", false, INT_MAX}, {"-2147483649", false, INT_MIN},
      {"99999999999999999999999", false, INT_MAX},
  };
  for (const Case& c : cases) {
    // No case expects 5, so this also checks that the value is written when the text holds no
    // number or the result is false.
    int value = 5;
    EXPECT_EQ(ParseInteger(c.text, &value), c.inRange) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(params_reader_convert, Floats) {
  EXPECT_FLOAT_EQ(ParseFloat(" 3.5\r"), 3.5f);
  EXPECT_FLOAT_EQ(ParseFloat("-0.00001"), -0.00001f);
  EXPECT_EQ(ParseFloat(""), 0.0f);
  EXPECT_EQ(ParseFloat("x1"), 0.0f);
  // The largest float is about 3.4028e38, so 1e39 becomes infinity, while 3.4e38 below still fits.
  EXPECT_EQ(ParseFloat("1e39"), INFINITY);
  EXPECT_EQ(ParseFloat("-1e39"), -INFINITY);
  EXPECT_FLOAT_EQ(ParseFloat("3.4e38"), 3.4e38f);
}

// Blanks and tabs go from both ends, but the one inside "lab 2.img" stays. Splitting strings, by
// contrast, keeps outer blanks.
TEST(params_reader_convert, Names) {
  EXPECT_EQ(ParseName(" \tlab 2.img \t "), "lab 2.img");
  EXPECT_EQ(ParseName("a.img"), "a.img");
  EXPECT_EQ(ParseName("  "), "");
}

// The cases fit a rule on the first character: "10" is true like "1", and " y" is false because a
// blank comes first. Note that "on" is false.
TEST(params_reader_convert, Bools) {
  for (const char* text : {"yes", "Y", "True", "t", "1", "10"}) EXPECT_TRUE(ParseBool(text)) << text;
  for (const char* text : {"on", "no", "0", "false", "", " y", "2"})
    EXPECT_FALSE(ParseBool(text)) << text;
}

}  // namespace
