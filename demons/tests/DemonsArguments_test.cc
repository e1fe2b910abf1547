/*
 * Checks how a command line becomes an arguments value, and how that value is printed. Most tests
 * go through required, which supplies the four file options, and parse, which builds a C-style
 * argv and calls parseOpts. The integer helpers atoi_check and parseUIntVector are also called
 * directly. Bad input there ends the process with status 1, so those cases run as death tests.
 */
#include "DemonsArguments.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs parseOpts on a command line given as words (the program name first).
arguments parse(std::vector<std::string> words) {
  // The pointers refer to the strings in words, which is this function's own copy and outlives the
  // parseOpts call.
  std::vector<char*> argv;
  // Iterating by reference matters: pointers into per-iteration copies would dangle.
  for (std::string& w : words) argv.push_back(w.data());
  // The closing null follows the argv convention and is not counted in the argc passed below.
  argv.push_back(nullptr);
  arguments args;
  parseOpts(static_cast<int>(words.size()), argv.data(), args);
  return args;
}

// Puts the extra words after the four file options, so a case lists only what it changes.
std::vector<std::string> required(std::vector<std::string> extra) {
  std::vector<std::string> words = {"densealign", "-f", "fix.mha", "-m", "mov.mha", "-w", "p.mha", "-u", "pw.mha"};
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

// Words added to the command line and the field file name they must lead to.
struct FieldNameCase {
  std::vector<std::string> extra;
  std::string field;
};

// A bare -O derives the name from the output image: the file name is cut at its first dot and
// -field.mha is added, so out.nii.gz gives out-field.mha. A dot in a directory, as in run.1, does
// not count. Without -o the default output.mha is used, and without -O the name stays empty.
// Passing the placeholder name explicitly acts like a bare -O, even when -o comes later.
TEST(ParseOpts, OutputFieldName) {
  const std::vector<FieldNameCase> cases = {
      {{"-o", "out.nii", "-O"}, "out-field.mha"},
      {{"-o", "out", "-O"}, "out-field.mha"},
      {{"-o", "out.nii.gz", "-O"}, "out-field.mha"},
      {{"-o", "results/run.1/out.nii", "-O"}, "results/run.1/out-field.mha"},
      {{"-o", "results/run.1/out", "-O"}, "results/run.1/out-field.mha"},
      {{"-O"}, "output-field.mha"},
      {{"-O", "my.mha"}, "my.mha"},
      {{"-O", "OUTPUTIMAGENAME-field.mha", "-o", "a.b.mha"}, "a-field.mha"},
      {{"-o", "out.nii"}, ""},
  };
  for (const FieldNameCase& c : cases) EXPECT_EQ(parse(required(c.extra)).outputFieldFile, c.field) << c.extra[0];
}

TEST(ParseOpts, Defaults) {
  const arguments args = parse(required({}));
  EXPECT_EQ(args.fixedImageFile, "fix.mha");
  EXPECT_EQ(args.movingImageFile, "mov.mha");
  EXPECT_EQ(args.probImageFile, "p.mha");
  EXPECT_EQ(args.outputProbImageFile, "pw.mha");
  EXPECT_EQ(args.outputImageFile, "output.mha");
  EXPECT_EQ(args.inputFieldFile, "");
  EXPECT_EQ(args.inputTransformFile, "");
  EXPECT_EQ(args.trueFieldFile, "");
  // One count per resolution level, so the length of this list is also the number of levels.
  EXPECT_EQ(args.numberOfIterationsPerLevels, (std::vector<std::uint32_t>{15, 10, 5}));
  EXPECT_FLOAT_EQ(args.deformationFieldSigma, 1.5f);
  EXPECT_FLOAT_EQ(args.updateFieldSigma, 0.0f);
  EXPECT_FLOAT_EQ(args.maximumUpdateStepLength, 2.0f);
  EXPECT_EQ(args.updateRule, 0);
  EXPECT_EQ(args.gradientType, 0);
  EXPECT_FALSE(args.useHistogramMatching);
  EXPECT_EQ(args.algorithmVerbosity, 0);
}

TEST(ParseOpts, LongTagsAndValues) {
  const arguments args = parse({"densealign", "--fixed-image", "a.nii", "--moving-image", "b.nii",
                                "--prob-image", "c.nii", "--output-prob-image", "d.nii", "--input-field", "f.mha",
                                "--input-transform", "t.txt", "--true-field", "true.mha", "--num-iterations",
                                "40x20x10x5", "--def-field-sigma", "0.1", "--up-field-sigma", "0.5",
                                "--max-step-length", "0", "--update-rule", "2", "--gradient-type", "3",
                                "--use-histogram-matching", "--verbose", "5"});
  EXPECT_EQ(args.fixedImageFile, "a.nii");
  EXPECT_EQ(args.inputFieldFile, "f.mha");
  EXPECT_EQ(args.inputTransformFile, "t.txt");
  EXPECT_EQ(args.trueFieldFile, "true.mha");
  EXPECT_EQ(args.numberOfIterationsPerLevels, (std::vector<std::uint32_t>{40, 20, 10, 5}));
  EXPECT_FLOAT_EQ(args.deformationFieldSigma, 0.1f);
  EXPECT_FLOAT_EQ(args.updateFieldSigma, 0.5f);
  EXPECT_FLOAT_EQ(args.maximumUpdateStepLength, 0.0f);
  EXPECT_EQ(args.updateRule, 2);
  EXPECT_EQ(args.gradientType, 3);
  EXPECT_TRUE(args.useHistogramMatching);
  EXPECT_EQ(args.algorithmVerbosity, 5);
}

// The value of -d is optional. A following word that is itself an option, here -e, is not taken as
// the value, and the level becomes 1.
TEST(ParseOpts, VerbosityAloneIsOne) {
  EXPECT_EQ(parse(required({"-d"})).algorithmVerbosity, 1);
  EXPECT_EQ(parse(required({"-d", "0"})).algorithmVerbosity, 0);
  EXPECT_EQ(parse(required({"-d", "-e"})).algorithmVerbosity, 1);
}

TEST(ParseUIntVector, SplitsAtLowerCaseX) {
  EXPECT_EQ(parseUIntVector("20"), (std::vector<unsigned int>{20}));
  // Each piece follows the C prefix rules, so 010 is octal 8.
  EXPECT_EQ(parseUIntVector("010x0x10"), (std::vector<unsigned int>{8, 0, 10}));
  // The split comes before any number is read, so 0x10 is the two pieces 0 and 10, unlike in
  // atoi_check, where it is 16.
  EXPECT_EQ(parseUIntVector("0x10"), (std::vector<unsigned int>{0, 10}));
  EXPECT_EQ(parseUIntVector("2147483646"), (std::vector<unsigned int>{2147483646u}));
}

// The base follows the prefix and leading blanks are skipped. The last two values are the ends of
// the accepted range, one inside the limits of a 32-bit int on either side.
TEST(AtoiCheck, AcceptsCompleteIntegersInRange) {
  EXPECT_EQ(atoi_check("0x10"), 16);
  EXPECT_EQ(atoi_check("017"), 15);
  EXPECT_EQ(atoi_check("  42"), 42);
  EXPECT_EQ(atoi_check("-2147483647"), -2147483647);
  EXPECT_EQ(atoi_check("2147483646"), 2147483646);
}

TEST(AtoiCheckDeathTest, RejectsWithItsMessages) {
  const char* nonDigits = "Cannot parse integer. Contains non-digits or is empty.";
  const char* outOfBound = "Cannot parse integer. Out of bound.";
  struct Case { const char* text; const char* message; };
  // A trailing blank is rejected although leading ones are accepted. Both int limits count as out
  // of bound, as does a number too long for any integer type.
  for (const Case c : {Case{"", nonDigits}, Case{"12a", nonDigits}, Case{"1 ", nonDigits},
                       Case{"2147483647", outOfBound}, Case{"-2147483648", outOfBound},
                       Case{"99999999999999999999999", outOfBound}}) {
    EXPECT_EXIT(atoi_check(c.text), testing::ExitedWithCode(1), "") << c.text;
  }
}

// The valid first piece does not help: one negative piece ends the process instead of returning a
// partial list.
TEST(ParseUIntVectorDeathTest, NegativePieceIsOutOfBound) {
  EXPECT_EXIT(parseUIntVector("10x-5"), testing::ExitedWithCode(1), "");
}

TEST(Summary, LinesAndTexts) {
  arguments args = parse(required({"-o", "o.mha", "-t", "1", "-a", "2", "-e", "-s", "0.25", "-d", "7"}));
  std::ostringstream os;
  os << args;
  const std::string text = os.str();
  EXPECT_NE(text.find("  Update rule: compose (Thirion's proposal?)\n"), std::string::npos);
  EXPECT_NE(text.find("  Type of gradient: fixed image (Thirion's vanilla forces)\n"), std::string::npos);
  EXPECT_NE(text.find("  Deformation field sigma: 0.25\n"), std::string::npos);
  EXPECT_NE(text.find("  Use histogram matching: true\n"), std::string::npos);
  const std::string last = "  Algorithm verbosity (debug level): 7";
  // Without this stop, a text shorter than the expected tail would make the subtraction below wrap
  // around.
  ASSERT_GE(text.size(), last.size());
  // Comparing the very end shows that the summary closes without a line break.
  EXPECT_EQ(text.substr(text.size() - last.size()), last);

  // The value 3 is outside the update rules but is still a known gradient type, so the two fields
  // have different ranges.
  args.updateRule = 3;
  args.gradientType = 3;
  // Empties the stream, since text left from the previous print could satisfy the searches below.
  os.str("");
  os << args;
  EXPECT_NE(os.str().find("  Update rule: unsuported\n"), std::string::npos);
  EXPECT_NE(os.str().find("  Type of gradient: mapped moving image (Gauss-Newton for additive)\n"), std::string::npos);
  args.gradientType = 7;
  os.str("");
  os << args;
  EXPECT_NE(os.str().find("  Type of gradient: unsuported\n"), std::string::npos);
}

}  // namespace
