// densealign run as a separate process on small synthetic images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "DamagedImageFiles.h"
#include "MetaImageFixture.h"

namespace {

// Runs the program at PROG_PATH as a separate process in scratch directories and judges it by its
// exit status, its printed text and the files it leaves. A test writes its inputs under fixed
// names, passes those bare names as options with the scratch directory as working directory, then
// reads outputs back from the same place. The command line tests name images that do not exist, so
// a run ends early; the registration tests compare images, fields and printed figures; the failure
// tests look for a message and for the absence of output. Inputs must be on disk before a run, and
// outputs must be read before the next run in that directory or before its ScratchDir goes.
const std::string kProgram = PROG_PATH;

// The scratch directory becomes the working directory, so a bare name such as "fix.mha" in args
// and dir.file("fix.mha") in the test are the same file. Files that the program names itself, such
// as metricvalues.csv, land there too.
ProcessResult run(const ScratchDir& dir, const std::vector<std::string>& args) {
  return runProgram(kProgram, args, dir.path());
}

// The four required options naming files of dir that need not exist.
std::vector<std::string> requiredOptions(std::vector<std::string> extra) {
  // These input names are the ones writePair writes. In an empty directory the same arguments
  // therefore end at the first unreadable image, and after writePair they give a complete run. The
  // extras come last, behind the four pairs.
  std::vector<std::string> args = {"-f", "fix.mha", "-m", "mov.mha", "-w", "prob.mha", "-u", "probw.mha"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The arguments with each option of `options` ({tag, value} pairs) set: its
// value replaced where the tag is given, else the pair added.
std::vector<std::string> withOptions(std::vector<std::string> args, const std::vector<std::string>& options) {
  // Takes options two at a time and leaves out a last element without a partner, so an option
  // without a value cannot be set this way. With {"-m", "short.nii"} the value "mov.mha" is
  // replaced and the length stays the same; with {"-i", "4x2"} and no -i present two elements are
  // added.
  for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
    bool replaced = false;
    // Goes on after a match, so a tag given more than once gets the new value at each place.
    // Replacing rather than appending keeps the program from seeing the same option twice with
    // different values.
    for (std::size_t j = 0; j + 1 < args.size(); ++j)
      if (args[j] == options[i]) { args[j + 1] = options[i + 1]; replaced = true; }
    if (!replaced) args.insert(args.end(), {options[i], options[i + 1]});
  }
  return args;
}

// A MetaImage of the volume's values as float64 voxels, with the voxels
// numbered in `set` given their own values.
void writeMetaAsDoubles(const std::string& path, const MetaVolume& volume,
                        const std::vector<std::pair<std::size_t, double>>& set) {
  // Lets writeMeta produce a complete float file first, so that the header need not be composed
  // here, and then swaps the voxels behind it.
  writeMeta(path, volume);
  std::string bytes = readText(path);
  const std::string dataLine = "ElementDataFile = LOCAL\n";
  // Cuts right after the line that ends the header, which leaves the header without voxels. The
  // element type is changed after this cut, so that the search for it runs over header text and
  // not over voxel bytes.
  bytes.erase(bytes.find(dataLine) + dataLine.size());
  bytes.replace(bytes.find("MET_FLOAT"), 9, "MET_DOUBLE");
  // Widening a float to a double is exact, so voxels not named in set keep their values. The
  // replacements are put in as doubles because a value such as 1e300 does not fit the float data
  // of a MetaVolume.
  std::vector<double> values(volume.data.begin(), volume.data.end());
  for (const auto& [voxel, value] : set) values[voxel] = value;
  // Appends the doubles as they lie in memory, in the byte order of the machine that runs the
  // test, 8 bytes a voxel where the float file had 4.
  bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
  std::ofstream(path, std::ios::binary) << bytes;
}

// Writes three of the pair's four images. The displacement in pair.field stays in memory; a test
// that wants it as a true field writes it itself.
void writePair(const ScratchDir& dir, const RegistrationPair& pair) {
  writeMeta(dir.file("fix.mha"), pair.fixed);
  writeMeta(dir.file("mov.mha"), pair.moving);
  writeMeta(dir.file("prob.mha"), pair.prob);
}

// Counts lines equal to the whole given text, not lines that contain it: a row of 31 "=" would not
// count as one of 30. The comparison adds 0 or 1.
std::size_t countLines(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (const std::string& l : splitLines(text)) count += l == line;
  return count;
}

// The metrics file's rows as values per row.
std::vector<std::vector<double>> csvRows(const std::string& path, std::string& header) {
  std::vector<std::vector<double>> rows;
  const std::vector<std::string> lines = splitLines(readText(path));
  // A file without lines gives no rows and leaves header as the caller passed it, so the caller's
  // check of the header fails as well as its check of the row count.
  if (lines.empty()) return rows;
  header = lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<double> values;
    std::size_t start = 0;
    // The comparison includes the position just past the end, so that an empty last field counts:
    // "1,2," gives the three values 1, 2 and 0. A trailing comma in the metrics file thus shows up
    // as a wrong number of values per row.
    while (start <= lines[i].size()) {
      const std::size_t comma = lines[i].find(',', start);
      // Without a further comma the length passed to substr is very large and is cut at the end of
      // the line. strtod skips the blank after a comma and gives 0 for text that is no number, so
      // a row's size is a firmer check than a 0 in it.
      values.push_back(std::strtod(lines[i].substr(start, comma - start).c_str(), nullptr));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    rows.push_back(values);
  }
  return rows;
}

// Ten column names for a run without a true field. With one, the program appends two distance
// columns, which the test of that case adds to this text.
const char kCsvHeader[] =
    "Iteration, MSE before, Harmonic energy, min|Jac|, 0.2% |Jac|, 01% |Jac|, 99% |Jac|, "
    "99.8% |Jac|, max|Jac|, ratio(|Jac|<=0)";

// ---------------------------------------------------------------- command line

TEST(DensealignCommandLine, NoOptionsReportsTheFourRequiredOptionsAndTheBanner) {
  ScratchDir dir;
  const ProcessResult r = run(dir, {});
  // Asking for nothing is an error for the program, not a request for help, although the option
  // listing is printed as well.
  EXPECT_EQ(r.status, 1);
  for (const char* name : {"FixedImageFile", "MovingImageFile", "ProbImageFile", "OutputProbImageFile"})
    EXPECT_NE(r.output.find(std::string("Option ") + name + " is required"), std::string::npos) << name;
  EXPECT_NE(r.output.find("--output-prob-image"), std::string::npos);  // the listing
  EXPECT_NE(r.output.find("Please report problems"), std::string::npos);
  // The summary's first line must be missing: it would mean that the program went on with
  // incomplete options.
  EXPECT_EQ(r.output.find("Starting demons registration"), std::string::npos);
}

TEST(DensealignCommandLine, HelpListsOptionsAndBannerWithStatusOne) {
  ScratchDir dir;
  for (const char* tag : {"-h", "-v"}) {
    // Both tags are given alone, without the required options, and have to lead to the listing.
    // The status is 1 here too, so a script cannot tell help from a refused command line by
    // status.
    const ProcessResult r = run(dir, {tag});
    EXPECT_EQ(r.status, 1) << tag;
    EXPECT_NE(r.output.find("--fixed-image"), std::string::npos) << tag;
    EXPECT_NE(r.output.find("Please report problems"), std::string::npos) << tag;
  }
}

// The extras are appended to the four required options, so that the value under test is the sole
// reason to stop. The message is looked for anywhere in the output.
struct RejectedLine {
  std::vector<std::string> extra;
  std::string message;
};

TEST(DensealignCommandLine, BadValuesEndWithTheirMessageBeforeAnyImageIsRead) {
  const std::string nonDigits = "Cannot parse integer. Contains non-digits or is empty.";
  const std::string outOfBound = "Cannot parse integer. Out of bound.";
  // Several values sit right at a limit whose other side is accepted in a later test: 2147483647
  // iterations are refused and 2147483646 accepted, a sigma of 26.7 is refused and 26.6 accepted.
  // 1e39 is finite as text but too large for a 32-bit float, hence the "inf" in its message. A
  // minus sign before digits counts as out of bound, not as a non-digit.
  const std::vector<RejectedLine> cases = {
      {{"-i", "15xx5"}, nonDigits},
      {{"-i", "x15"}, nonDigits},
      {{"-i", "15x"}, nonDigits},
      {{"-i", "15X10"}, nonDigits},
      {{"-i", "2147483647"}, outOfBound},
      {{"-i", "99999999999"}, outOfBound},
      {{"-i", "-5"}, outOfBound},
      {{"-i", "10x-5"}, outOfBound},
      {{"-i", "1x2x3x4x5x6x7x8x9x10x11"},
       "NumberOfIterationsPerLevels.uintvect.size() : Value (11) is not in the range [1,10]"},
      {{"-t", "4"}, "GradienType"},
      {{"-a", "3"}, "UpdateRule"},
      {{"-d", "101"}, "AlgorithmVerbosity"},
      {{"-q"}, "The tag -q is not a valid argument : skipping this tag"},
      {{"-s", "nan"}, "DeformationFieldSigma.floatval : Value (nan) is not a finite number"},
      {{"-s", "-inf"}, "DeformationFieldSigma.floatval : Value (-inf) is not a finite number"},
      {{"-s", "1e30"}, "DeformationFieldSigma.floatval : Value (1e+30) is above 26.6417"},
      {{"-s", "26.7"}, "DeformationFieldSigma.floatval : Value (26.7) is above 26.6417"},
      {{"-g", "inf"}, "UpdateFieldSigma.floatval : Value (inf) is not a finite number"},
      {{"-g", "1e30"}, "UpdateFieldSigma.floatval : Value (1e+30) is above 26.6417"},
      {{"-l", "nan"}, "MaximumUpdateStepLength.floatval : Value (nan) is not a finite number"},
      {{"-l", "1e39"}, "MaximumUpdateStepLength.floatval : Value (inf) is not a finite number"},
      // The parser would read these as 0 or cut them to an integer.
      {{"-s", "abc"}, "DeformationFieldSigma.floatval : Value (abc) is not a number"},
      {{"-g", "1e"}, "UpdateFieldSigma.floatval : Value (1e) is not a number"},
      {{"-l", "0x"}, "MaximumUpdateStepLength.floatval : Value (0x) is not a number"},
      {{"-a", "abc"}, "UpdateRule.type : Value (abc) is not an integer"},
      {{"-t", "1.5"}, "GradienType.type : Value (1.5) is not an integer"},
      {{"-d", "2x"}, "AlgorithmVerbosity.intval : Value (2x) is not an integer"},
  };
  ScratchDir dir;
  for (const RejectedLine& c : cases) {
    const ProcessResult r = run(dir, requiredOptions(c.extra));
    EXPECT_EQ(r.status, 1) << c.extra[0] << " " << c.extra.back();
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.extra.back() << "\n" << r.output;
    // None of the named images exists, so a bad value that slipped through would still end with
    // status 1. The missing summary is what shows that the value itself stopped the run.
    EXPECT_EQ(r.output.find("Starting demons registration"), std::string::npos) << c.extra.back();
  }
}

TEST(DensealignCommandLine, OctalAndHexPiecesAreSplitAtEveryLowerCaseX) {
  ScratchDir dir;
  // The text splits into "010", "0" and "10". The first is octal and gives 8; the other two stay
  // apart and give 0 and 10, because the "x" between them separates levels and does not begin the
  // hexadecimal number 0x10, which would be 16.
  const ProcessResult r = run(dir, requiredOptions({"-i", "010x0x10"}));
  EXPECT_EQ(r.status, 1);
  const std::size_t summary = r.output.find("  Number of demons iterations: [ 8 0 10 ]\n");
  ASSERT_NE(summary, std::string::npos) << r.output;
  EXPECT_GT(r.output.find("Could not read the fixed image information.\n"), summary);
}

TEST(DensealignCommandLine, LargestCountIsAccepted) {
  ScratchDir dir;
  // The directory is empty, so the run stops at the fixed image and the huge count is never
  // iterated over. The summary and the read error together prove that the value passed the checks.
  const ProcessResult r = run(dir, requiredOptions({"-i", "2147483646"}));
  EXPECT_NE(r.output.find("[ 2147483646 ]"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Could not read the fixed image information."), std::string::npos);
}

TEST(DensealignCommandLine, DefaultSummaryIsFollowedByOneEmptyLine) {
  ScratchDir dir;
  const ProcessResult r = run(dir, requiredOptions({}));
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so this text also fixes the defaults (three levels of 15, 10 and
  // 5 iterations, output.mha, sigma 1.5) and the order of the lines. A new setting in the summary
  // or one more line of output has to be entered here.
  const std::string expected =
      "Starting demons registration with the following arguments:\n"
      "Arguments structure:\n"
      "  Fixed image file: fix.mha\n"
      "  Moving image file: mov.mha\n"
      "  Input field file: \n"
      "  Input transform file: \n"
      "  Output image file: output.mha\n"
      "  Output field file: \n"
      "  True field file: \n"
      "  Number of multiresolution levels: 3\n"
      "  Number of demons iterations: [ 15 10 5 ]\n"
      "  Deformation field sigma: 1.5\n"
      "  Update field sigma: 0\n"
      "  Maximum update step length: 2\n"
      "  Update rule: exponentialize and compose (Diffeomorphic)\n"
      "  Type of gradient: symmetrized (ESM for diffeomorphic and compositive)\n"
      "  Use histogram matching: false\n"
      "  Prob image file: prob.mha\n"
      "  Output prob image file: probw.mha\n"
      "  Algorithm verbosity (debug level): 0\n"
      "\n"
      "Could not read the fixed image information.\n";
  EXPECT_EQ(r.output, expected);
}

TEST(DensealignCommandLine, SummaryShowsChosenSettings) {
  ScratchDir dir;
  // Covers unusual ways to write a value: "+2" with a sign, -e and a bare -d that count as true
  // and 1, a negative number after -g that must not be taken for an option, and the hexadecimal
  // float 0x1p1, which is 1 times 2 to the power 1, so 2. The single count after -i makes it a run
  // of one level.
  const ProcessResult r = run(
      dir, requiredOptions({"-t", "+2", "-e", "-a", "1", "-d", "-i", "20", "-s", "26.6", "-g", "-1e30", "-l", "0x1p1"}));
  EXPECT_NE(r.output.find("  Type of gradient: warped moving image (Gauss-Newton for diffeomorphic and compositive)\n"),
            std::string::npos);
  EXPECT_NE(r.output.find("  Use histogram matching: true\n"), std::string::npos);
  EXPECT_NE(r.output.find("  Update rule: add (ITK basic implementation)\n"), std::string::npos);
  EXPECT_NE(r.output.find("  Algorithm verbosity (debug level): 1\n"), std::string::npos);
  EXPECT_NE(r.output.find("  Number of multiresolution levels: 1\n"), std::string::npos);
  // The largest sigma a kernel can have, and a sigma that switches smoothing off.
  EXPECT_NE(r.output.find("  Deformation field sigma: 26.6\n"), std::string::npos);
  EXPECT_NE(r.output.find("  Update field sigma: -1e+30\n"), std::string::npos);
  EXPECT_NE(r.output.find("  Maximum update step length: 2\n"), std::string::npos);
}

// ---------------------------------------------------------------- registration

struct RunFigures {
  // The program's own figures as it prints them at the end of a verbose run, not values computed
  // by the test.
  double mse;
  double minJacobian;
};

// valueAfter gives NaN for a label that is absent. A NaN fails less-than, greater-than and near
// checks alike, so a figure that was not printed fails the test without a check of its own.
RunFigures printedFigures(const ProcessResult& r) {
  return {valueAfter(r.output, "MSE fixed image vs. warped moving image: "),
          valueAfter(r.output, "Minimum of the determinant of the Jacobian of the warp: ")};
}

TEST(DensealignRegistration, TwoDimensionalPairRegistersWithAllOutputs) {
  ScratchDir dir;
  const RegistrationPair pair = makeRegistrationPair(2, 128);
  writePair(dir, pair);
  // -O has no value here, and the field is then named after the output image: out.mha gives
  // out-field.mha. The three counts add up to 60 iterations, and -d 1 turns on the metrics file,
  // the diagnostic images and the printed figures checked below.
  const ProcessResult r = run(dir, {"-f", "fix.mha", "-m", "mov.mha", "-w", "prob.mha", "-u", "probw.mha",
                                    "-o", "out.mha", "-O", "-i", "30x20x10", "-d", "1"});
  ASSERT_EQ(r.status, 0) << r.output;
  // A reverse search limited to position 0 can match at the very start alone, so this asks whether
  // the output begins with the line.
  EXPECT_EQ(r.output.rfind("Starting demons registration with the following arguments:\n", 0), 0u);

  const std::vector<std::string> lines = splitLines(r.output);
  // Levels are numbered from 0 in the order in which they finish. For each one the banner is
  // searched as a whole line.
  for (int level = 0; level < 3; ++level) {
    const std::string banner = "Finished Multi-resolution iteration :" + std::to_string(level);
    std::size_t at = 0;
    while (at < lines.size() && lines[at] != banner) ++at;
    // Asks for one line beyond the banner, which covers both a banner that was not found and one
    // that ends the output; the next check reads that line.
    ASSERT_LT(at + 1, lines.size()) << banner;
    EXPECT_EQ(lines[at + 1], std::string(30, '='));
  }
  // Three levels give three rulers in all, so no other part of the output may print such a line.
  EXPECT_EQ(countLines(r.output, std::string(30, '=')), 3u);

  for (const char* name : {"out.mha", "probw.mha"}) EXPECT_EQ(metaElementType(dir.file(name)), "MET_FLOAT") << name;
  const MetaVolume field = readMeta(dir.file("out-field.mha"));
  // A displacement in a 2-D image has two components per pixel, and the field covers the fixed
  // image pixel for pixel.
  EXPECT_EQ(field.components, 2);
  EXPECT_EQ(field.size, pair.fixed.size);
  EXPECT_EQ(metaElementType(dir.file("WarpedGridImage.mha")), "MET_UCHAR");
  EXPECT_EQ(metaElementType(dir.file("ForwardWarpedGridImage.mha")), "MET_UCHAR");
  EXPECT_EQ(metaElementType(dir.file("TransformJacobianDeteminant.mha")), "MET_FLOAT");

  std::string header;
  const auto rows = csvRows(dir.file("metricvalues.csv"), header);
  EXPECT_EQ(header, kCsvHeader);
  // One row per iteration over all levels: 30 + 20 + 10 = 60. The iteration column starts again at
  // each level, so rows 0 to 29 hold 0 to 29, row 30 holds 0 again and row 59, the tenth of the
  // last level, holds 9.
  ASSERT_EQ(rows.size(), 60u);
  for (const auto& row : rows) EXPECT_EQ(row.size(), 10u);
  EXPECT_EQ(rows[0][0], 0.0);
  EXPECT_EQ(rows[29][0], 29.0);
  EXPECT_EQ(rows[30][0], 0.0);
  EXPECT_EQ(rows[59][0], 9.0);

  const double unregistered = meanSquaredDifference(pair.fixed, pair.moving);
  const RunFigures figures = printedFigures(r);
  // The remaining error must be below a fifth of what the unregistered pair has. A smallest
  // Jacobian determinant above 0 means that the warp folds nowhere, so a small error cannot be
  // bought with a torn field.
  EXPECT_LT(figures.mse, 0.2 * unregistered);
  EXPECT_GT(figures.minJacobian, 0.0);
  // The printed error is that of the written image.
  EXPECT_NEAR(meanSquaredDifference(pair.fixed, readMeta(dir.file("out.mha"))), figures.mse,
              1e-3 * figures.mse + 1e-6);
}

// The parameter is the text after -a, handed to the program as it is, so that the three update
// rules share one test body.
class DensealignThreeDimensional : public ::testing::TestWithParam<const char*> {};

TEST_P(DensealignThreeDimensional, PairRegistersWithEachUpdateRule) {
  ScratchDir dir;
  const RegistrationPair pair = makeRegistrationPair(3, 64);
  writePair(dir, pair);
  // -o gives the image a name but -O is absent, so this run also shows that a field file is
  // written on request and not by default. The rule is added to the messages because the three
  // instances fail with otherwise equal text.
  const ProcessResult r = run(dir, requiredOptions({"-o", "out.mha", "-i", "30x20x10", "-d", "1", "-a", GetParam()}));
  ASSERT_EQ(r.status, 0) << r.output;
  const RunFigures figures = printedFigures(r);
  EXPECT_LT(figures.mse, 0.2 * meanSquaredDifference(pair.fixed, pair.moving)) << "rule " << GetParam();
  EXPECT_GT(figures.minJacobian, 0.0) << "rule " << GetParam();
  // The warped probability image has the fixed image's size in 3-D too.
  EXPECT_EQ(readMeta(dir.file("probw.mha")).size, pair.fixed.size);
  EXPECT_FALSE(fileExists(dir.file("out-field.mha")));  // no -O, no field
}

INSTANTIATE_TEST_SUITE_P(UpdateRules, DensealignThreeDimensional, ::testing::Values("0", "1", "2"));

TEST(DensealignRegistration, FlippedStorageGivesTheSameFieldAtTheSamePhysicalPoints) {
  const RegistrationPair pair = makeRegistrationPair(3, 64);
  // Two directories let both runs use the same arguments and file names; one shared directory
  // would have the second run overwrite the first one's outputs.
  ScratchDir lps;
  ScratchDir ras;
  writePair(lps, pair);
  writeMeta(ras.file("fix.mha"), flipAxes01(pair.fixed));
  writeMeta(ras.file("mov.mha"), flipAxes01(pair.moving));
  writeMeta(ras.file("prob.mha"), flipAxes01(pair.prob));
  // The iteration counts are left at the defaults, so the comparison covers several resolution
  // levels, where a mistake in axis directions could add up.
  const std::vector<std::string> args = requiredOptions({"-o", "out.mha", "-O", "-d", "1"});
  const ProcessResult a = run(lps, args);
  const ProcessResult b = run(ras, args);
  ASSERT_EQ(a.status, 0) << a.output;
  ASSERT_EQ(b.status, 0) << b.output;

  const MetaVolume fieldA = readMeta(lps.file("out-field.mha"));
  const MetaVolume fieldB = readMeta(ras.file("out-field.mha"));
  // Reversing the two axes twice restores the order, so pixel i of both fields is the same point
  // in space. The components are compared without a change of sign: the pixels stayed where they
  // were, and so the displacements must point the same way whatever the storage order.
  const MetaVolume fieldBBack = flipAxes01(fieldB);  // back to the first storage order
  double worst = 0.0;
  for (std::size_t i = 0; i < fieldA.data.size(); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(fieldA.data[i]) - fieldBBack.data[i]));
  // The limit holds for the largest difference of any single component, not for the mean, so one
  // wrong corner is enough to fail.
  EXPECT_LT(worst, 0.01);

  const double mseA = printedFigures(a).mse;
  const double mseB = printedFigures(b).mse;
  EXPECT_NEAR(mseA, mseB, 0.01 * mseA);

  // The warped grid lies where the flipped moving image lies.
  const MetaVolume grid = readMeta(ras.file("WarpedGridImage.mha"));
  // Starts from 0, so a picture that is dark throughout stays at or near 0 and misses the limit of
  // 100 that the grid's bright lines have to pass.
  float brightest = 0.0f;
  for (const float v : grid.data) brightest = std::max(brightest, v);
  EXPECT_GT(brightest, 100.0f);
}

// A 2-D image stored as a 3-D file with one slice, with the given in-plane
// direction (row-major) and origin.
MetaVolume asOneSlice(const MetaVolume& plane, const std::vector<double>& direction,
                      const std::vector<double>& origin) {
  // One slice adds no pixels, so the data stay as they are. The caller gives four direction values
  // and three origin values. An in-plane {-1, 0, 0, -1} becomes the rows {-1, 0, 0}, {0, -1, 0}
  // and {0, 0, 1}; the slice spacing of 2.5 differs from the planes' 1, so that a mix-up of axes
  // would show.
  MetaVolume v = plane;
  v.size.push_back(1);
  v.spacing.push_back(2.5);
  v.origin = origin;
  v.direction = {direction[0], direction[1], 0.0, direction[2], direction[3], 0.0, 0.0, 0.0, 1.0};
  return v;
}

// The probability image keeps its own spacing, origin and direction and gets
// the result field's size (the fixed image's): a map on the moving image's
// grid lands on the fixed grid, and a map kept at another resolution keeps
// it, each voxel the map's value where the field carries the voxel's point.
TEST(DensealignRegistration, ProbabilityImageKeepsItsOwnGrid) {
  {
    ScratchDir dir;
    // The fixed image has 32 pixels a side, the moving image and its map 40. An output of 40
    // pixels would mean that the map's own size had been kept.
    RegistrationPair pair = makeRegistrationPair(2, 32);
    // The moving image and its map cover more than the fixed image does.
    const RegistrationPair larger = makeRegistrationPair(2, 40);
    pair.moving = larger.moving;
    pair.prob = larger.prob;
    // All three are moved together, because a moving image on another origin than the fixed one is
    // refused. An origin other than 0 shows whether it reaches the output.
    for (MetaVolume* image : {&pair.fixed, &pair.moving, &pair.prob}) image->origin = {1.0, 2.0};
    writePair(dir, pair);
    // No -d, which makes this the quiet run whose missing files are checked at the end of the
    // block.
    const ProcessResult r = run(dir, requiredOptions({"-o", "out.mha", "-i", "3"}));
    ASSERT_EQ(r.status, 0) << r.output;
    const MetaVolume warped = readMeta(dir.file("probw.mha"));
    EXPECT_EQ(warped.size, pair.fixed.size);
    EXPECT_EQ(warped.spacing, pair.fixed.spacing);
    EXPECT_EQ(warped.origin, pair.fixed.origin);
    EXPECT_EQ(warped.direction, pair.fixed.direction);
    // Quiet run: no observers, no diagnostics.
    EXPECT_FALSE(fileExists(dir.file("metricvalues.csv")));
    EXPECT_FALSE(fileExists(dir.file("WarpedGridImage.mha")));
    EXPECT_EQ(r.output.find("Finished Multi-resolution"), std::string::npos);
  }
  // A map at half the resolution over the moving image's space, registered
  // with a moving image equal to the fixed one (a zero field): its own
  // voxels, then 0 beyond its extent. In 2-D and as one-slice volumes
  // (the map flipped in its plane).
  const RegistrationPair pair = makeRegistrationPair(2, 32);
  MetaVolume coarse = makeVolume({16, 16});
  // Gives every voxel a value of its own and none the value 0. Voxel (3, 2) is number 2 * 16 + 3 =
  // 35 and holds 0.285, so a shifted or flipped result differs, and the 0 beyond the map's extent
  // cannot be mistaken for a map value.
  for (std::size_t k = 0; k < coarse.data.size(); ++k) coarse.data[k] = 0.25f + 0.001f * static_cast<float>(k);
  coarse.spacing = {2.0, 2.0};
  // Voxels twice as wide have their centre between two fine pixels: the first lies at 0.5, between
  // pixels 0 and 1, and the last at 0.5 + 15 * 2 = 30.5.
  coarse.origin = {0.5, 0.5};
  MetaVolume flipped = coarse;
  // With both axes reversed the map starts at the opposite corner: 30.5 - 15 * 2 = 0.5, so it
  // covers the same square. The data are not reordered, and hence the same expected values serve
  // both cases.
  flipped.origin = {30.5, 30.5};
  const struct {
    const char* what;
    MetaVolume fixed;
    MetaVolume prob;
  } cases[] = {{"2-D", pair.fixed, coarse},
               {"one slice", asOneSlice(pair.fixed, {1, 0, 0, 1}, {0, 0, 7}),
                asOneSlice(flipped, {-1, 0, 0, -1}, {30.5, 30.5, 7})}};
  for (const auto& c : cases) {
    ScratchDir dir;
    writeMeta(dir.file("fix.mha"), c.fixed);
    // The fixed image is written as the moving one too, which leaves nothing to register: the
    // field stays zero and what is compared below is the map's resampling alone.
    writeMeta(dir.file("mov.mha"), c.fixed);
    writeMeta(dir.file("prob.mha"), c.prob);
    const ProcessResult r = run(dir, requiredOptions({"-o", "out.mha", "-i", "2"}));
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.output;
    const MetaVolume warped = readMeta(dir.file("probw.mha"));
    // Size comes from the fixed image, the rest of the geometry from the map, so the output has 32
    // voxels a side at the map's spacing of 2.
    EXPECT_EQ(warped.size, c.fixed.size) << c.what;
    EXPECT_EQ(warped.spacing, c.prob.spacing) << c.what;
    EXPECT_EQ(warped.origin, c.prob.origin) << c.what;
    EXPECT_EQ(warped.direction, c.prob.direction) << c.what;
    for (std::size_t j = 0; j < 32; ++j)
      for (std::size_t i = 0; i < 32; ++i) {
        // The output row has 32 voxels and the map's row 16, hence the two index formulas. Voxel
        // (5, 2) is number 69 of the output and must hold map value 2 * 16 + 5 = 37, that is
        // 0.287; voxel (20, 2) lies past the map's 16 columns and must be 0.
        const float wanted = i < 16 && j < 16 ? coarse.data[j * 16 + i] : 0.0f;
        ASSERT_NEAR(warped.data[j * 32 + i], wanted, 1e-6f) << c.what << " voxel " << i << ", " << j;
      }
  }
}

TEST(DensealignRegistration, OneSliceVolumesRegisterAsTheirPlanes) {
  const RegistrationPair pair = makeRegistrationPair(2, 64);
  const std::vector<std::string> args = requiredOptions({"-o", "out.mha", "-O", "-d", "1", "-i", "20x10"});
  ScratchDir planes;
  writePair(planes, pair);
  const ProcessResult flat = run(planes, args);
  ASSERT_EQ(flat.status, 0) << flat.output;
  // The plane run is the reference for all that follows, so it must have registered well itself;
  // otherwise equal results could be two equal failures.
  EXPECT_LT(printedFigures(flat).mse, 0.2 * meanSquaredDifference(pair.fixed, pair.moving));

  // The same pixels as slices lying as the planes do, and flipped in x and y
  // (the field's vectors then point the other way in space).
  const struct {
    // Direction and origin are those handed to asOneSlice. sign is the factor between a plane's
    // vectors and the slice's: with both axes reversed, a step to higher indices is a step to
    // lower coordinates.
    std::vector<double> direction;
    std::vector<double> origin;
    float sign;
  } storages[] = {{{1, 0, 0, 1}, {0, 0, 7}, 1.0f}, {{-1, 0, 0, -1}, {63, 40, -3}, -1.0f}};
  for (const auto& storage : storages) {
    ScratchDir slices;
    writeMeta(slices.file("fix.mha"), asOneSlice(pair.fixed, storage.direction, storage.origin));
    writeMeta(slices.file("mov.mha"), asOneSlice(pair.moving, storage.direction, storage.origin));
    writeMeta(slices.file("prob.mha"), asOneSlice(pair.prob, storage.direction, storage.origin));
    const ProcessResult sliced = run(slices, args);
    ASSERT_EQ(sliced.status, 0) << sliced.output;
    // Compared for equality, not within a tolerance: a slice is to go through the same arithmetic
    // as its plane, so the printed figures must agree to the last digit.
    EXPECT_EQ(printedFigures(sliced).mse, printedFigures(flat).mse);

    // Built once more to serve as the expected geometry. The outputs have to come back as 3-D
    // volumes of one slice, with the slice spacing, origin and direction of the input, none of
    // which the plane run had.
    const MetaVolume fixed = asOneSlice(pair.fixed, storage.direction, storage.origin);
    for (const char* name : {"out.mha", "probw.mha", "out-field.mha", "WarpedGridImage.mha",
                             "ForwardWarpedGridImage.mha", "TransformJacobianDeteminant.mha"}) {
      const MetaVolume written = readMeta(slices.file(name));
      EXPECT_EQ(written.size, fixed.size) << name;
      EXPECT_EQ(written.spacing, fixed.spacing) << name;
      EXPECT_EQ(written.origin, fixed.origin) << name;
      EXPECT_EQ(written.direction, fixed.direction) << name;
    }
    for (const char* name : {"out.mha", "probw.mha"})
      EXPECT_EQ(readMeta(slices.file(name)).data, readMeta(planes.file(name)).data) << name;
    // For the reversed storage the diagnostic images are checked for geometry alone; their voxels
    // are compared where the slices lie as the planes do.
    if (storage.sign > 0) {
      for (const char* name : {"WarpedGridImage.mha", "ForwardWarpedGridImage.mha", "TransformJacobianDeteminant.mha"})
        EXPECT_EQ(readMeta(slices.file(name)).data, readMeta(planes.file(name)).data) << name;
    }
    // The field keeps its vectors in the plane.
    const MetaVolume field = readMeta(slices.file("out-field.mha"));
    const MetaVolume planeField = readMeta(planes.file("out-field.mha"));
    ASSERT_EQ(field.components, 3);
    // The slice field has three values per pixel and the plane field two, so pixel i starts at 3 *
    // i in one and at 2 * i in the other. Pixel 10 compares values 30 and 31 with 20 and 21, and
    // value 32, the component across the plane, must be 0.
    for (std::size_t i = 0; i < planeField.pixels(); ++i) {
      ASSERT_EQ(field.data[3 * i], storage.sign * planeField.data[2 * i]) << i;
      ASSERT_EQ(field.data[3 * i + 1], storage.sign * planeField.data[2 * i + 1]) << i;
      ASSERT_EQ(field.data[3 * i + 2], 0.0f) << i;
    }
  }
}

// A one-slice run's own field, given back as its initial and true field: the
// NIfTI copy, whose single plane the toolkit's reader drops, must steer the
// run exactly as the MetaImage copy does, wherever the plane lies in space.
TEST(DensealignRegistration, OneSliceFieldReadsBackInEitherFormat) {
  const RegistrationPair pair = makeRegistrationPair(2, 32);
  // Cosine and sine of one angle keep the tilted matrix orthonormal, as direction cosines must be,
  // while none of the four entries is a round number. The upright plane goes further: its second
  // axis runs along z.
  const double c = std::cos(0.5);
  const double s = std::sin(0.5);
  const struct {
    const char* what;
    std::vector<double> direction;  // row-major 3 x 3
    std::vector<double> origin;
  } planes[] = {{"axial", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 7}},
                {"flipped", {-1, 0, 0, 0, -1, 0, 0, 0, 1}, {31, 20, -3}},
                {"tilted about x", {1, 0, 0, 0, c, -s, 0, s, c}, {4, -2, 7}},
                {"upright", {1, 0, 0, 0, 0, -1, 0, 1, 0}, {4, -2, 7}}};
  for (const auto& plane : planes) {
    ScratchDir dir;
    // Takes the image by value, so the third dimension is added to a copy and the pair stays 2-D
    // for the next plane. It takes a full 3 x 3 direction, unlike asOneSlice, which cannot tilt a
    // plane out of x and y.
    const auto writeSlice = [&](const char* name, MetaVolume v) {
      v.size.push_back(1);
      v.spacing.push_back(2.5);
      v.origin = plane.origin;
      v.direction = plane.direction;
      writeMeta(dir.file(name), v);
    };
    writeSlice("fix.mha", pair.fixed);
    writeSlice("mov.mha", pair.moving);
    writeSlice("prob.mha", pair.prob);
    // Holds the MetaImage run at 0 and the NIfTI run at 1, in the order of the loop below.
    std::vector<ProcessResult> reads;
    for (const char* field : {"f.mha", "f.nii"}) {
      // The field is first produced in the format that is then read, so writer and reader are
      // tested as a pair. The warped image goes to w.mha, apart from the out.mha of the second
      // run.
      const ProcessResult written = run(dir, requiredOptions({"-o", "w.mha", "-O", field, "-i", "5"}));
      ASSERT_EQ(written.status, 0) << plane.what << " " << field << "\n" << written.output;
      // The same file is the starting field and the true field. A true field is read in verbose
      // runs alone and is refused with several levels, hence -d 1 and a single iteration count.
      reads.push_back(run(dir, requiredOptions({"-o", "out.mha", "-i", "3", "-d", "1", "-b", field, "-r", field})));
      ASSERT_EQ(reads.back().status, 0) << plane.what << " " << field << "\n" << reads.back().output;
      // Moves the result out of the way before the other format's run writes out.mha again. The
      // names become out-f.mha.mha and out-f.nii.mha.
      std::filesystem::rename(dir.file("out.mha"), dir.file(std::string("out-") + field + ".mha"));
    }
    const double mse = printedFigures(reads[0]).mse;
    // A relative limit, since a NIfTI header keeps the plane's position and axes in 32-bit floats
    // while the MetaImage header is text: tiny differences are expected, a lost tilt or flip is
    // not.
    EXPECT_NEAR(printedFigures(reads[1]).mse, mse, 1e-5 * mse) << plane.what;
    // valueAfter takes the first occurrence, so this is the distance printed for the first
    // iteration, the one closest to the field as it was read.
    const double distance = valueAfter(reads[0].output, "d(.,true) ");
    EXPECT_NEAR(valueAfter(reads[1].output, "d(.,true) "), distance, 1e-5 * distance) << plane.what;
    const MetaVolume fromMeta = readMeta(dir.file("out-f.mha.mha"));
    const MetaVolume fromNifti = readMeta(dir.file("out-f.nii.mha"));
    ASSERT_EQ(fromNifti.data.size(), fromMeta.data.size()) << plane.what;
    for (std::size_t i = 0; i < fromMeta.data.size(); ++i)
      ASSERT_NEAR(fromNifti.data[i], fromMeta.data[i], 1e-5f) << plane.what << " voxel " << i;
  }
}

// Inputs once refused are read as their plain copies and give the same
// outputs, byte for byte: a grey palette PNG as a MetaImage of its grey
// values (not of its palette indices), a NaN background in any format and
// any input image as a 0 background (with a line saying how many voxels held
// NaN), a compressed MetaImage as the uncompressed one.
TEST(DensealignRegistration, LegitimateInputsReadAsTheirPlainCopies) {
  ScratchDir dir;
  const RegistrationPair pair = makeRegistrationPair(2, 32);
  writePair(dir, pair);
  MetaVolume grey = pair.moving;
  std::vector<unsigned char> indices(grey.data.size());
  std::vector<PaletteColour> palette(256);
  // Reversed grey ramp: entry k is the grey 255 - k. With indices stored as 255 - value, a grey of
  // 200 has index 55 and entry 55 is 200 again. A reader that took the indices for greys would see
  // the negative image.
  for (unsigned k = 0; k < 256; ++k) palette[k].fill(static_cast<unsigned char>(255 - k));
  // Must be found before the loop below overwrites grey.data. It scales the brightest pixel to 255
  // and later sets the threshold of the mask.
  float highest = 0.0f;
  for (const float v : grey.data) highest = std::max(highest, v);
  for (std::size_t k = 0; k < grey.data.size(); ++k) {
    // The rounded value goes both into the MetaImage and, by way of the index, into the PNG, so
    // the two files hold the same greys without a rounding difference.
    const auto value = static_cast<unsigned char>(std::lround(255.0f * grey.data[k] / highest));
    grey.data[k] = value;
    indices[k] = static_cast<unsigned char>(255 - value);
  }
  writePalettePng(dir.file("grey.png"), 32, 32, indices, palette);
  writeMeta(dir.file("grey.mha"), grey);

  // The moving image masked: NaN or 0 below a threshold.
  MetaVolume nan = pair.moving;
  MetaVolume zero = pair.moving;
  std::size_t masked = 0;
  for (std::size_t k = 0; k < nan.data.size(); ++k) {
    // Pixels at or above half the maximum stay in both copies. The others become NaN in one and 0
    // in the other at the same positions, and their number is what the program must print.
    if (pair.moving.data[k] >= 0.5f * highest) continue;
    nan.data[k] = std::nanf("");
    zero.data[k] = 0.0f;
    ++masked;
  }
  // Guards against a phantom so bright that hardly anything is masked, in which case the
  // comparisons below would prove little.
  ASSERT_GT(masked, 10u);
  writeMeta(dir.file("nan.mha"), nan);
  writeMeta(dir.file("zero.mha"), zero);
  // Its NIfTI copy (the warp of a zero field writes it back as it is), then
  // with NaN where the copy holds 0.
  ASSERT_EQ(run(dir, {"-f", "zero.mha", "-m", "zero.mha", "-w", "zero.mha", "-u", "zero.nii", "-i", "1"}).status, 0);
  std::string nifti = readText(dir.file("zero.nii"));
  // Walks over the voxels behind the first 352 bytes, one 4-byte float at a time. memcpy is used
  // because the string's bytes are not float objects. The kept voxels are at least half the
  // maximum and so not 0, which makes the number of NaN voxels here the same as in nan.mha, and
  // one expected line serves both.
  for (std::size_t at = 352; at + 4 <= nifti.size(); at += 4) {
    float value;
    std::memcpy(&value, &nifti[at], 4);
    if (value != 0.0f) continue;
    const float nanValue = std::nanf("");
    std::memcpy(&nifti[at], &nanValue, 4);
  }
  std::ofstream(dir.file("nan.nii"), std::ios::binary) << nifti;
  // Called for the two intact files it writes, compressed.mha and compressed.mhd; its result, the
  // list of damaged ones, is used in the failure test.
  writeCompressedMetaImageCopies(dir.file("mov.mha"), dir.path());

  const std::string nanLine = ": " + std::to_string(masked) + " voxels held NaN; they are read as 0\n";
  // Each case is two runs that differ in one input option. line is empty where the input is to be
  // read without a remark.
  const struct {
    const char* what;
    std::vector<std::string> input;
    std::vector<std::string> copy;
    std::string line;  // printed for the input, not for its copy
  } cases[] = {
      {"grey palette PNG", {"-m", "grey.png"}, {"-m", "grey.mha"}, ""},
      {"NaN background, moving MetaImage", {"-m", "nan.mha"}, {"-m", "zero.mha"}, "nan.mha" + nanLine},
      {"NaN background, fixed MetaImage", {"-f", "nan.mha"}, {"-f", "zero.mha"}, "nan.mha" + nanLine},
      {"NaN background, fixed NIfTI", {"-f", "nan.nii"}, {"-f", "zero.nii"}, "nan.nii" + nanLine},
      {"NaN background, probability image", {"-w", "nan.mha"}, {"-w", "zero.mha"}, "nan.mha" + nanLine},
      {"compressed after the header", {"-m", "compressed.mha"}, {"-m", "mov.mha"}, ""},
      {"compressed in a data file", {"-m", "compressed.mhd"}, {"-m", "mov.mha"}, ""},
  };
  const char* const outputs[] = {"out.mha", "probw.mha", "out-field.mha"};
  for (const auto& c : cases) {
    // Both runs write the same output names, so the bytes are read into memory before the other
    // run replaces them. The status is checked with EXPECT because a GoogleTest ASSERT returns
    // without a value and cannot stand in a function that returns one.
    const auto outputsOf = [&](const std::vector<std::string>& input, std::string& printed) {
      const ProcessResult r = run(dir, withOptions(requiredOptions({"-o", "out.mha", "-O", "-i", "4x2"}), input));
      EXPECT_EQ(r.status, 0) << c.what << " " << input[1] << "\n" << r.output;
      printed = r.output;
      std::vector<std::string> written;
      for (const char* name : outputs) written.push_back(readText(dir.file(name)));
      return written;
    };
    std::string printed;
    std::string printedForCopy;
    // The order in which the two calls are made does not matter: each one runs the program and
    // collects its own files before it returns. Comparing bytes covers headers as well as voxels.
    EXPECT_EQ(outputsOf(c.input, printed), outputsOf(c.copy, printedForCopy)) << c.what;
    if (!c.line.empty()) {
      // The empty line ends the settings summary, so the remark must be the first thing printed
      // after it.
      EXPECT_NE(printed.find("\n\n" + c.line), std::string::npos) << c.what << "\n" << printed;
      EXPECT_EQ(printedForCopy.find("held NaN"), std::string::npos) << c.what;
    }
  }
}

TEST(DensealignRegistration, HistogramMatchingLeavesTheWrittenImageInStoredIntensities) {
  ScratchDir dir;
  RegistrationPair pair = makeRegistrationPair(2, 48);
  // The moving image gets three times the contrast and an offset of 40, a change that histogram
  // matching can undo for the registration itself.
  for (float& v : pair.moving.data) v = 3.0f * v + 40.0f;
  writePair(dir, pair);
  const ProcessResult r = run(dir, requiredOptions({"-o", "out.mha", "-e", "-i", "10x5", "-d"}));
  ASSERT_EQ(r.status, 0) << r.output;
  double outSum = 0.0;
  double fixedSum = 0.0;
  const MetaVolume out = readMeta(dir.file("out.mha"));
  for (std::size_t i = 0; i < out.data.size(); ++i) {
    outSum += out.data[i];
    fixedSum += pair.fixed.data[i];
  }
  // Had the matched intensities been written, the two sums would be about equal. In stored
  // intensities the output is about three times as bright plus 40 per pixel, so a factor of 2
  // tells the cases apart with room for warping.
  EXPECT_GT(outSum, 2.0 * fixedSum);
}

TEST(DensealignRegistration, SingleLevelWithTrueFieldReportsDistances) {
  ScratchDir dir;
  const RegistrationPair pair = makeRegistrationPair(2, 32);
  writePair(dir, pair);
  // The displacement that made the moving image serves as the truth, on the same grid as the fixed
  // image.
  writeMeta(dir.file("true.mha"), pair.field);
  const ProcessResult r = run(dir, requiredOptions({"-o", "out.mha", "-i", "3", "-d", "1", "-r", "true.mha"}));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<std::string> lines = splitLines(r.output);
  // Looks for a line of every iteration 0 to 2 that starts with its number. The flag is needed
  // because the checks inside the loop do nothing when no line matches.
  for (int i = 0; i < 3; ++i) {
    const std::string start = std::to_string(i) + ": MSE ";
    bool found = false;
    for (const std::string& line : lines) {
      if (line.rfind(start, 0) != 0) continue;
      found = true;
      EXPECT_NE(line.find("d(.,true) "), std::string::npos) << line;
      EXPECT_NE(line.find("d(.,Jac(true)) "), std::string::npos) << line;
      EXPECT_NE(line.find("ratio(|Jac|<=0) "), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << start;
  }
  EXPECT_NE(r.output.find("Finished Multi-resolution iteration :0\n"), std::string::npos);
  std::string header;
  const auto rows = csvRows(dir.file("metricvalues.csv"), header);
  EXPECT_EQ(header, std::string(kCsvHeader) + ", dist(warp,true warp), dist(Jac,true Jac)");
  ASSERT_EQ(rows.size(), 3u);
  // The ten usual columns and the two distances.
  for (const auto& row : rows) EXPECT_EQ(row.size(), 12u);
}

TEST(DensealignRegistration, TrueFieldWithSeveralLevelsStopsBeforeRegistering) {
  ScratchDir dir;
  const RegistrationPair pair = makeRegistrationPair(2, 32);
  writePair(dir, pair);
  writeMeta(dir.file("true.mha"), pair.field);
  // No -i is given, so the default of three levels applies, and that is what conflicts with -r.
  const ProcessResult r = run(dir, requiredOptions({"-o", "out.mha", "-d", "1", "-r", "true.mha"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("You cannot compare the results with a true field in a multiresolution setting yet.\n"),
            std::string::npos);
  EXPECT_FALSE(fileExists(dir.file("out.mha")));
}

TEST(DensealignRegistration, TrueFieldIsIgnoredWhenQuiet) {
  ScratchDir dir;
  writePair(dir, makeRegistrationPair(2, 32));
  // Without -d there is no comparison to make, so the file must not even be opened: missing.mha
  // does not exist, and the run still has to succeed.
  const ProcessResult r = run(dir, requiredOptions({"-o", "out.mha", "-i", "2", "-r", "missing.mha"}));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fileExists(dir.file("out.mha")));
}

TEST(DensealignRegistration, TrueFieldOfAnotherSizeIsRefused) {
  ScratchDir dir;
  const RegistrationPair pair = makeRegistrationPair(2, 32);
  writePair(dir, pair);
  // A valid field file with the right number of components, but 16 pixels a side where the fixed
  // image has 32. It is refused for its size, before anything is written.
  writeMeta(dir.file("true.mha"), makeVolume({16, 16}, 2));
  const ProcessResult r = run(dir, requiredOptions({"-o", "out.mha", "-i", "3", "-d", "1", "-r", "true.mha"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("Could not read the true field.\n"), std::string::npos) << r.output;
  EXPECT_FALSE(fileExists(dir.file("out.mha")));
}

TEST(DensealignRegistration, InitialFieldFileWinsOverTransformFile) {
  ScratchDir dir;
  const RegistrationPair pair = makeRegistrationPair(2, 32);
  writePair(dir, pair);
  // A field of zeros is a valid start that leaves the moving image in place.
  writeMeta(dir.file("init.mha"), makeVolume({32, 32}, 2));
  // The transform file does not exist: it must not be read.
  const ProcessResult r = run(dir, requiredOptions({"-o", "out.mha", "-i", "2", "-b", "init.mha", "-p", "none.txt"}));
  EXPECT_EQ(r.status, 0) << r.output;
}

// ---------------------------------------------------------------- failures

void writeTransformFile(const std::string& path, int count, int dims) {
  // Writes count equal transforms in ITK's text format. Each is the identity matrix with a shift
  // of 0.5 along the first axis and its centre at 0: in 3-D nine matrix values and three shifts,
  // in 2-D four and two. Any dims other than 3 gives the 2-D form.
  std::ofstream os(path);
  os << "#Insight Transform File V1.0\n";
  for (int t = 0; t < count; ++t) {
    os << "#Transform " << t << "\n";
    if (dims == 3) {
      os << "Transform: AffineTransform_double_3_3\n"
         << "Parameters: 1 0 0 0 1 0 0 0 1 0.5 0 0\n"
         << "FixedParameters: 0 0 0\n";
    } else {
      os << "Transform: AffineTransform_double_2_2\n"
         << "Parameters: 1 0 0 1 0.5 0\n"
         << "FixedParameters: 0 0\n";
    }
  }
}

// A case names its options and the text that must appear. One test sets them with withOptions,
// which replaces an option already present; others append them behind the required ones.
struct FailureCase {
  const char* what;
  std::vector<std::string> extra;
  std::string message;
};

TEST(DensealignFailures, EachFailureEndsWithItsMessageAndNoOutput) {
  ScratchDir dir;
  writePair(dir, makeRegistrationPair(2, 32));
  // Four dimensions, one more than the program registers; given as the fixed image, it must be
  // refused for that before the other images matter.
  writeMeta(dir.file("fix4d.mha"), makeVolume({4, 4, 4, 2}));
  writeTransformFile(dir.file("two.txt"), 2, 2);
  writeTransformFile(dir.file("three.txt"), 1, 3);
  writeTransformFile(dir.file("plane.txt"), 1, 2);
  // Not even the first line of a transform file is there. short.mha is better formed: its header
  // is complete and promises 32 x 32 floats, 4096 bytes, but 4 bytes follow.
  std::ofstream(dir.file("junk.txt")) << "not a transform\n";
  std::ofstream(dir.file("short.mha")) << "ObjectType = Image\nNDims = 2\nDimSize = 32 32\n"
                                       << "ElementType = MET_FLOAT\nElementDataFile = LOCAL\n1234";

  // NIfTI and Analyze files written by the program itself, then cut short.
  ASSERT_EQ(run(dir, requiredOptions({"-o", "whole.nii", "-u", "wholep.hdr", "-O", "wholef.nii", "-i", "1"})).status,
            0);
  // Copies a file without its last drop bytes. Dropping 4 loses exactly one float voxel; dropping
  // 0 is a plain copy, used for the Analyze header so that the pair shortp.hdr and shortp.img has
  // its fault in the voxel file.
  const auto cutCopy = [&](const std::string& from, const std::string& to, std::size_t drop) {
    const std::string bytes = readText(dir.file(from));
    std::ofstream(dir.file(to), std::ios::binary) << bytes.substr(0, bytes.size() - drop);
  };
  cutCopy("whole.nii", "short.nii", 4);
  cutCopy("wholep.hdr", "shortp.hdr", 0);
  cutCopy("wholep.img", "shortp.img", 100);
  RegistrationPair spoilt = makeRegistrationPair(2, 32);
  // Pixel 31 is the last of the first row, so the message must say [31, 0]; an error in the
  // conversion from number to index would show at the row's end.
  spoilt.moving.data[31] = -std::numeric_limits<float>::infinity();
  writeMeta(dir.file("infmov.mha"), spoilt.moving);
  // Finite as stored, beyond a 32-bit float once read; and just inside.
  writeMetaAsDoubles(dir.file("huge.mha"), makeRegistrationPair(2, 32).moving, {{2 * 32 + 3, 1e300}});
  // Voxel 2 * 32 + 3 is [3, 2]. The largest 32-bit float is about 3.4e38, so 3e38 still fits and
  // this file must run, while the 1e300 of its sibling becomes infinite when read as a float.
  writeMetaAsDoubles(dir.file("large.mha"), makeRegistrationPair(2, 32).moving, {{2 * 32 + 3, 3e38}});
  MetaVolume nanField = makeVolume({32, 32}, 2);
  // A MetaImage keeps the components of a pixel side by side, so this is the second component of
  // pixel 4 * 32 + 3, which is [3, 4]. Putting it there shows that more than the first component
  // is checked.
  nanField.data[2 * (4 * 32 + 3) + 1] = std::nanf("");
  writeMeta(dir.file("nanfield.mha"), nanField);
  writeMeta(dir.file("field3d.mha"), makeVolume({32, 32, 2}, 3));

  // Copies of the program's own NIfTI files with header fields or voxels
  // changed: {byte offset, bytes} pairs written over the copy.
  const auto patchedCopy = [&](const std::string& from, const std::string& to,
                               const std::vector<std::pair<std::size_t, std::string>>& patches) {
    std::string bytes = readText(dir.file(from));
    // Overwrites as many bytes as the patch has, so the file keeps its length and the later
    // offsets of the same list stay valid.
    for (const auto& [at, with] : patches) bytes.replace(at, with.size(), with);
    std::ofstream(dir.file(to), std::ios::binary) << bytes;
  };
  // The bytes of the number as they lie in memory, for writing over a binary header field of two
  // bytes; float32 does the same for four.
  const auto int16 = [](short value) { return std::string(reinterpret_cast<const char*>(&value), 2); };
  const auto float32 = [](float value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
  const std::size_t voxels = 352;  // where the program's single-file NIfTI keeps its voxels
  // Voxel 7, at 4 bytes each. In a probability image NaN is read as 0, so this file belongs to the
  // inputs that must run.
  patchedCopy("whole.nii", "nanprob.nii", {{voxels + 4 * 7, float32(std::nanf(""))}});
  // 16-bit voxels 0, 5, ... under a slope of 1e38: 5e38 is no 32-bit float.
  patchedCopy("whole.nii", "slope.nii",
              {{70, int16(4)}, {72, int16(16)}, {112, float32(1e38f)}, {voxels, int16(0)}, {voxels + 2, int16(5)}});
  // A NIfTI file holds all first components before all second ones, unlike the interleaved
  // MetaImage. Float 4 * 32 + 3 is therefore the first component of voxel [3, 4].
  patchedCopy("wholef.nii", "inffield.nii",
              {{voxels + 4 * (4 * 32 + 3), float32(std::numeric_limits<float>::infinity())}});
  // Halves the first dimension to 16 and sets the type to complex numbers of 64 bits: 16 values of
  // 8 bytes fill the same row as 32 floats of 4. The file is therefore complete, and its voxel
  // type is the one reason to refuse it.
  patchedCopy("whole.nii", "complex.nii", {{42, int16(16)}, {70, int16(32)}, {72, int16(64)}});
  // Three bytes a voxel need 3072 of the 4096 bytes present, so this copy cannot be refused as cut
  // short either.
  patchedCopy("whole.nii", "rgb.nii", {{70, int16(128)}, {72, int16(24)}});
  // Clears the code of the quaternion form, which leaves the matrix form to describe the grid, and
  // sets the second entry of that matrix's first row to 0.3. The second axis then leans towards
  // the first and the axes are no longer at right angles.
  patchedCopy("whole.nii", "sheared.nii", {{252, int16(0)}, {284, float32(0.3f)}});
  writeMeta(dir.file("vector.mha"), makeVolume({32, 32}, 2));
  writeMeta(dir.file("stack.mha"), makeVolume({32, 32, 2}));
  writeMeta(dir.file("cube.mha"), makeVolume({8, 8, 8}));
  writeMeta(dir.file("cube4d.mha"), makeVolume({8, 8, 8, 2}));
  // A volume of one slice holding the ordinary moving image. Its spacing and origin match the 2-D
  // fixed image, since it is used below as an input that must be accepted.
  MetaVolume slice = makeRegistrationPair(2, 32).moving;
  slice.size.push_back(1);
  slice.spacing.push_back(1.0);
  slice.origin.push_back(0.0);
  slice.direction = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  writeMeta(dir.file("slice.mha"), slice);
  MetaVolume spaced = makeRegistrationPair(2, 32).moving;
  // A differing spacing on the second axis alone, so a check that looked at the first axis only
  // would miss it.
  spaced.spacing = {1.0, 1.2};
  writeMeta(dir.file("movspaced.mha"), spaced);
  // Off the fixed grid by a real difference, and by just under the tolerance.
  MetaVolume moved = makeRegistrationPair(2, 32).moving;
  moved.origin = {0.0, 0.01};
  writeMeta(dir.file("movmoved.mha"), moved);
  moved.origin = {0.0, 0.99e-4};
  writeMeta(dir.file("movnear.mha"), moved);
  // Far from the origin, off by 2e-4 of a voxel: a difference the refusal's
  // figures show.
  moved.origin = {-123.4567891, 77.7777777};
  writeMeta(dir.file("farfix.mha"), moved);
  // Differs from the fixed image's origin by 0.0002 in the first coordinate. Printed with six
  // significant digits both would read -123.457, and the message would show two equal numbers; the
  // expected text asks for all ten.
  moved.origin = {-123.4565891, 77.7777777};
  writeMeta(dir.file("farmov.mha"), moved);
  // A palette PNG whose colours differ (a grey one is read: see
  // DensealignRegistration.LegitimateInputsReadAsTheirPlainCopies).
  writePalettePng(dir.file("colour.png"), 32, 32, std::vector<unsigned char>(32 * 32, 1), {{0, 0, 0}, {200, 10, 10}});
  const std::string scalarOnly = "; only images of one scalar value per voxel are read\n";

  // The list only names files; the loop that uses them comes after the damaged copies have been
  // written. Cases for a 3-D run replace all three images, so that the one under test is the only
  // misfit. A message that starts with two line ends must follow the summary directly, without a
  // general heading before it.
  std::vector<FailureCase> cases = {
      {"truncated NIfTI moving image", {"-m", "short.nii"}, "Could not read one of the input images.\n"},
      {"truncated Analyze fixed image", {"-f", "shortp.hdr"}, "Could not read one of the input images.\n"},
      {"truncated field", {"-b", "short.mha"}, "Could not read the input field.\n"},
      {"4-D fixed image", {"-f", "fix4d.mha"},
       "Unsuported dimension\nfix4d.mha: holds a 4-D image; densealign registers 2-D and 3-D images\n"},
      {"missing moving image", {"-m", "nothere.mha"}, "Could not read one of the input images.\n"},
      {"truncated probability image", {"-w", "short.mha"}, "Could not read one of the input images.\n"},
      {"missing field", {"-b", "nothere.mha"}, "Could not read the input field.\n"},
      {"unreadable transform", {"-p", "junk.txt"}, "Could not read the input transform.\n"},
      {"two transforms", {"-p", "two.txt"}, "The input transform file contains more than one transform.\n"},
      {"3-D transform, 2-D image", {"-p", "three.txt"}, "Could not cast input transform to a usable transform.\n"},
      {"-inf in the moving image", {"-m", "infmov.mha"}, "infmov.mha: voxel [31, 0] holds -inf, not a finite value"},
      {"float64 voxel beyond a float", {"-m", "huge.mha"},
       "Could not read one of the input images.\nhuge.mha: voxel [3, 2] holds inf, not a finite value, once scaled and "
       "read as a 32-bit float\n"},
      {"16-bit voxel scaled beyond a float", {"-f", "slope.nii"},
       "slope.nii: voxel [1, 0] holds inf, not a finite value, once scaled and read as a 32-bit float\n"},
      {"scalar image as field", {"-b", "fix.mha"},
       "Could not read the input field.\nfix.mha: holds 1 value(s) per voxel in 2 dimensions; a displacement field "
       "here holds 2 per voxel in 2 dimensions\n"},
      {"3-D field, 2-D image", {"-b", "field3d.mha"}, "field3d.mha: holds 3 value(s) per voxel in 3 dimensions"},
      {"NaN in the field", {"-b", "nanfield.mha"},
       "Could not read the input field.\nnanfield.mha: voxel [3, 4] holds nan, not a finite value\n"},
      {"damaged fixed image", {"-f", "srow.nii"},
       "Could not read the fixed image information.\nsrow.nii: srow_x[0] is nan while sform_code is set"},
      {"sheared fixed image", {"-f", "sheared.nii"},
       "\n\nCould not read the fixed image information.\nsheared.nii: ITK only supports orthonormal direction cosines."},
      {"infinity in a NIfTI field", {"-b", "inffield.nii"},
       "Could not read the input field.\ninffield.nii: voxel [3, 4] holds inf, not a finite value\n"},
      {"complex moving image", {"-m", "complex.nii"}, "complex.nii: holds complex voxels of 2 float components" + scalarOnly},
      {"complex field", {"-b", "complex.nii"},
       "complex.nii: holds complex voxels of 2 float components; a displacement field holds vector voxels\n"},
      {"RGB probability image", {"-w", "rgb.nii"}, "rgb.nii: holds rgb voxels of 3 unsigned_char components" + scalarOnly},
      {"colour palette PNG", {"-m", "colour.png"},
       "colour.png: holds rgb voxels of 3 unsigned_char components" + scalarOnly},
      {"vector fixed image", {"-f", "vector.mha"}, "vector.mha: holds vector voxels of 2 float components" + scalarOnly},
      {"3-D moving image, 2-D run", {"-m", "stack.mha"},
       "stack.mha: holds a 3-D image of 32 x 32 x 2 voxels; this run registers 2-D images, as the fixed image is\n"},
      {"4-D moving image, 3-D run", {"-f", "cube.mha", "-m", "cube4d.mha", "-w", "cube.mha"},
       "cube4d.mha: holds a 4-D image of 8 x 8 x 8 x 2 voxels; this run registers 3-D images"},
      {"2-D probability image, 3-D run", {"-f", "cube.mha", "-m", "cube.mha", "-w", "prob.mha"},
       "prob.mha: holds a 2-D image of 32 x 32 voxels; this run registers 3-D images"},
      {"sheared moving image", {"-m", "sheared.nii"},
       "Could not read one of the input images.\nsheared.nii: ITK only supports orthonormal direction cosines."},
      // The grid line stands alone: every file was read.
      {"moving image of another spacing", {"-m", "movspaced.mha"},
       "\n\nmovspaced.mha: lies on another grid than the fixed image fix.mha: its spacing is [1, 1.2], the fixed "
       "image's [1, 1]; MOVING must share FIXED's spacing, origin and axes (its size may differ)"},
      {"moving image moved by 0.01 voxel", {"-m", "movmoved.mha"},
       "\n\nmovmoved.mha: lies on another grid than the fixed image fix.mha: its origin is [0, 0.01], the fixed "
       "image's [0, 0]"},
      {"moving image far from the origin moved by 2e-4 voxel", {"-f", "farfix.mha", "-m", "farmov.mha"},
       "\n\nfarmov.mha: lies on another grid than the fixed image farfix.mha: its origin is [-123.4565891, "
       "77.7777777], the fixed image's [-123.4567891, 77.7777777]"},
  };
  // Each damaged copy is refused with one line naming it, whichever input it is.
  const std::vector<DamagedFile> damaged = writeDamagedNiftiCopies(dir.file("whole.nii"), dir.path());
  for (const DamagedFile& file : damaged) {
    cases.push_back({file.name.c_str(), {"-m", file.name},
                     "Could not read one of the input images.\n" + file.name + ": " + file.reason});
  }
  // The last damaged copy is tried a second time in another role, since the message must name the
  // file whichever option it came with.
  cases.push_back({"damaged probability image", {"-w", damaged.back().name}, damaged.back().name + ": "});
  // So is each damaged compressed MetaImage, before the toolkit's reader
  // hangs on it or fills its voxels with whatever the buffer held.
  for (const DamagedFile& file : writeCompressedMetaImageCopies(dir.file("mov.mha"), dir.path())) {
    cases.push_back({file.name.c_str(), {"-m", file.name},
                     "Could not read one of the input images.\n" + file.refusedFile() + ": " + file.reason});
  }
  // And each MetaImage whose planes lie in files of their own that the
  // toolkit's reader would crash on or read in part.
  for (const DamagedFile& file : writeSplitMetaImageCopies(dir.file("mov.mha"), dir.path())) {
    cases.push_back({file.name.c_str(), {"-f", file.name},
                     "Could not read one of the input images.\n" + file.refusedFile() + ": " + file.reason});
  }
  for (const FailureCase& c : cases) {
    // A single level with -d 1, so a run that got past the bad input would write the metrics file.
    // The file's absence shows that the refusal came before the registration and not just before
    // the last output.
    const ProcessResult r = run(dir, withOptions(requiredOptions({"-o", "out.mha", "-d", "1", "-i", "2"}), c.extra));
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << "\n" << r.output;
    // All cases share one directory, so a stray output would also fail the cases after it. For the
    // same reason the setup runs above write to other names, and the good run that does write
    // out.mha comes after this loop.
    EXPECT_FALSE(fileExists(dir.file("out.mha"))) << c.what;
    EXPECT_FALSE(fileExists(dir.file("metricvalues.csv"))) << c.what;
  }

  // The program's own NIfTI output of an oblique image far from the origin:
  // its header holds the grid in 32-bit floats.
  MetaVolume oblique = makeRegistrationPair(2, 32).fixed;
  oblique.origin = {-123.4567891, 77.7777777};
  oblique.spacing = {0.9876543, 1.1234567};
  // A rotation by 0.3 radians. Its entries, like the spacing and origin, have no exact 32-bit
  // form, so the grid of the NIfTI copy differs slightly from the MetaImage's and has to pass
  // within the tolerance.
  oblique.direction = {std::cos(0.3), -std::sin(0.3), std::sin(0.3), std::cos(0.3)};
  writeMeta(dir.file("oblique.mha"), oblique);
  ASSERT_EQ(run(dir, {"-f", "oblique.mha", "-m", "oblique.mha", "-w", "oblique.mha", "-u", "p.mha", "-o",
                      "oblique.nii", "-i", "1"})
                .status,
            0);
  // The nearest legitimate inputs run: the untruncated files, a one-slice
  // volume as the plane it holds, a NaN in the probability image, values
  // just inside a 32-bit float, a moving image just inside the grid
  // tolerance and one whose grid went through 32-bit floats, and the intact
  // compressed and split copies.
  for (const std::vector<std::string>& inputs : std::vector<std::vector<std::string>>{
           {"-m", "whole.nii", "-f", "wholep.hdr"}, {"-m", "slice.mha", "-w", "nanprob.nii"}, {"-m", "large.mha"},
           {"-m", "movnear.mha"}, {"-f", "oblique.mha", "-m", "oblique.nii", "-w", "oblique.mha"},
           {"-m", "compressed.mha"}, {"-m", "compressed.mhd"}, {"-m", "listed.mhd"}, {"-m", "numbered.mhd"}}) {
    // Runs over the same w.mha again and again; the status is what counts here. Each input is the
    // near neighbour of a refused one, so a check made too strict fails in this loop.
    const ProcessResult legitimate = run(dir, withOptions(requiredOptions({"-i", "1", "-o", "w.mha"}), inputs));
    EXPECT_EQ(legitimate.status, 0) << inputs[1] << "\n" << legitimate.output;
  }

  // A usable transform of the right dimension gives a complete run.
  const ProcessResult ok = run(dir, requiredOptions({"-o", "out.mha", "-i", "2", "-p", "plane.txt"}));
  EXPECT_EQ(ok.status, 0) << ok.output;
}

// The toolkit's writers report a failed write on the error stream at best; a
// full disk (a link to /dev/full, or a file-size limit that cuts a compressed
// file short) ends the run with the file's name, and so does a metrics file
// that cannot be opened or written.
TEST(DensealignFailures, FailedWritesNameTheFile) {
  const std::string notWritten = "the image was not written";
  // Three ways to lose a file: a device that opens but takes no data, a directory that stands
  // where the file should be opened, and a limit that lets a file begin but not end.
  enum class Unwritable { fullDevice, directory, sizeLimit };
  struct FullDisk {
    std::vector<std::string> extra;
    std::string full;    // the file that cannot be written
    std::string reason;  // after "<full>: "
    Unwritable how = Unwritable::fullDevice;
  };
  // full is the file that fails, which need not be the one asked for: out.hdr keeps its voxels in
  // out.img and out.mhd in out.raw, and the message must name that second file. The cases with -d
  // block files whose names the program chooses itself.
  const std::vector<FullDisk> cases = {
      {{"-o", "out.mha"}, "out.mha", notWritten},
      {{"-o", "out.nii"}, "out.nii", notWritten},
      {{"-o", "out.hdr"}, "out.img", notWritten},
      {{"-o", "out.mhd"}, "out.raw", notWritten},
      {{"-u", "probw.mha"}, "probw.mha", notWritten},
      {{"-O", "field.mha"}, "field.mha", notWritten},
      {{"-d", "1"}, "WarpedGridImage.mha", notWritten},
      {{"-d", "1"}, "TransformJacobianDeteminant.mha", notWritten},
      {{"-d", "1"}, "metricvalues.csv", "a line could not be written (No space left on device)\n"},
      {{"-d", "1"}, "metricvalues.csv", "cannot be opened for writing (Is a directory)\n", Unwritable::directory},
      {{"-o", "out.nii.gz"}, "out.nii.gz",
       notWritten + " completely: it does not decompress in full (unexpected end of file)\n", Unwritable::sizeLimit},
  };
  for (const FullDisk& c : cases) {
    ScratchDir dir;
    // Written before a size limit is set, since each image takes more than 4096 bytes and would
    // not fit into 1024.
    writePair(dir, makeRegistrationPair(2, 32));
    // Stands in the program's way before it starts. Opening a directory for writing fails at once,
    // whereas the link to /dev/full opens normally and fails with "No space left on device" when
    // data are written out, a failure that a check of the opening alone would miss.
    if (c.how == Unwritable::directory) std::filesystem::create_directory(dir.file(c.full));
    if (c.how == Unwritable::fullDevice) std::filesystem::create_symlink("/dev/full", dir.file(c.full));
    std::vector<std::string> args = requiredOptions({"-i", "2"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The inner function gives the limit a scope that covers the run and nothing more: it is
    // lifted on return, before the checks and before the next case writes its images.
    const ProcessResult r = [&] {
      if (c.how != Unwritable::sizeLimit) return run(dir, args);
      const FileSizeLimit limit(1024);
      return run(dir, args);
    }();
    EXPECT_EQ(r.status, 1) << c.full << "\n" << r.output;
    // The program's own line stands alone: no "Unexpected error." heading.
    const std::string named = c.full == "metricvalues.csv"
                                  ? "metricvalues.csv (the per-iteration metrics that -d writes, in the current "
                                    "directory " + dir.path() + ")"
                                  : c.full;
    EXPECT_NE(r.output.find("\n" + named + ": " + c.reason), std::string::npos) << c.full << "\n" << r.output;
    EXPECT_EQ(r.output.find("Unexpected error."), std::string::npos) << c.full << "\n" << r.output;
    // A lost metrics file ends the run before the first output.
    if (c.full == "metricvalues.csv") {
      // None of these cases gives -o, so the image would have the default name output.mha.
      EXPECT_FALSE(fileExists(dir.file("output.mha"))) << r.output;
    }
  }
}

// An output that is an input or another output, by any path, is refused
// before anything is written; a run over the outputs of an earlier one runs.
TEST(DensealignFailures, OutputsThatAreInputsOrEachOtherAreRefused) {
  ScratchDir dir;
  writePair(dir, makeRegistrationPair(2, 32));
  std::filesystem::create_directory(dir.file("sub"));
  // The link's target is relative to the link itself and so leads to the fix.mha beside it.
  std::filesystem::create_symlink("fix.mha", dir.file("link.mha"));
  // An Analyze pair: its header and its voxel file.
  ASSERT_EQ(run(dir, requiredOptions({"-o", "pair.hdr", "-i", "1"})).status, 0);
  // A diagnostic of an earlier verbose run, then given as the fixed image.
  ASSERT_EQ(run(dir, requiredOptions({"-o", "out.mha", "-i", "1", "-d"})).status, 0);
  // MetaImage headers the toolkit reads, whose data files are named as
  // outputs: compressed, after a HeaderSize, with ":" for "=", a list and a
  // numbered pattern of files.
  const std::string meta = "ObjectType = Image\nNDims = 2\nDimSize = 32 32\nElementType = MET_FLOAT\n";
  // This and the following headers exist to name a data file in different ways. The run is to be
  // refused by comparing names, so the program must find that file from the header just as its
  // reader would.
  std::ofstream(dir.file("zipped.mhd")) << meta << "CompressedData = True\nElementDataFile = zipped.img\n";
  std::ofstream(dir.file("skipped.mhd")) << meta << "HeaderSize = 64\nElementDataFile = sub/skipped.nii\n";
  std::ofstream(dir.file("colon.mhd")) << "ObjectType: Image\nNDims: 2\nDimSize: 32 32\nElementType: MET_FLOAT\n"
                                       << "ElementDataFile: colon.vox\n";
  std::string rows;  // a file a row, the last one's name with a blank
  // 31 names here and one more behind them make 32, a file for each row of the 32 x 32 image. The
  // last name holds a blank, so a reader that stopped at the first blank would miss it.
  for (int row = 0; row < 31; ++row) rows += "row" + std::to_string(row) + ".raw\n";
  std::ofstream(dir.file("listed.mhd")) << meta << "ElementDataFile = LIST\n" << rows << "last row.nii\n";
  // A pattern with first number, last number and step: row00.mha to row31.mha, 32 files. The
  // two-digit padding matters, as the files made below are named row07.mha and not row7.mha.
  std::ofstream(dir.file("numbered.mhd")) << meta << "ElementDataFile = row%02d.mha 0 31 1\n";
  // A pair whose voxel file alone is compressed: its reader takes that one.
  std::filesystem::copy_file(dir.file("pair.hdr"), dir.file("gzpair.hdr"));
  writeGzippedCopy(dir.file("pair.img"), dir.file("gzpair.img.gz"));
  // The content is no image data. It suffices because the refusal must come from the names, and a
  // run that read the voxels first would print another message.
  for (const char* data : {"zipped.img", "sub/skipped.nii", "colon.vox", "last row.nii"})
    std::ofstream(dir.file(data)) << "voxels";
  // Every file of the pattern: its names are followed up to the first that
  // is missing, which leaves the image unreadable.
  for (int row = 0; row < 32; ++row)
    std::ofstream(dir.file((row < 10 ? "row0" : "row") + std::to_string(row) + ".mha")) << "voxels";
  // The two possible endings: an output that is also an input, and two outputs that are one file.
  const std::string overwrites = ", which the run reads: the run would overwrite it.\n";
  const std::string twice = " are the same file: the run would write one over the other.\n";
  // A message quotes each path as the option gave it, except where the clash is with a partner
  // file: -f pair.img is reported as pair.hdr, the header that belongs to it, and a header given
  // with -m is reported as the data file it names.
  const std::vector<FailureCase> cases = {
      {"-o = FIXED", {"-o", "fix.mha"}, "-o 'fix.mha' is the same file as -f 'fix.mha'" + overwrites},
      {"-o = MOVING by another path", {"-o", "sub/../mov.mha"},
       "-o 'sub/../mov.mha' is the same file as -m 'mov.mha'" + overwrites},
      {"-O = FIXED through a link", {"-O", "link.mha"}, "-O 'link.mha' is the same file as -f 'fix.mha'" + overwrites},
      {"-u = PROB", {"-u", "./prob.mha"}, "-u './prob.mha' is the same file as -w 'prob.mha'" + overwrites},
      {"-u = -o", {"-o", "out2.mha", "-u", "out2.mha"}, "-o 'out2.mha' and -u 'out2.mha'" + twice},
      {"-O = -u", {"-O", "./probw.mha"}, "-u 'probw.mha' and -O './probw.mha'" + twice},
      {"-o header = FIXED's", {"-f", "pair.img", "-o", "pair.hdr"},
       "-o 'pair.hdr' is the same file as -f 'pair.hdr'" + overwrites},
      {"-u = MOVING's voxel file", {"-m", "pair.hdr", "-u", "pair.img"},
       "-u 'pair.img' is the same file as -m 'pair.img'" + overwrites},
      {"-d grid = FIXED", {"-f", "WarpedGridImage.mha", "-m", "WarpedGridImage.mha", "-d", "1"},
       "the -d diagnostic image 'WarpedGridImage.mha' is the same file as -f 'WarpedGridImage.mha'" + overwrites},
      {"-o = a compressed MOVING's data file", {"-m", "zipped.mhd", "-o", "zipped.img"},
       "-o 'zipped.img' is the same file as -m 'zipped.img'" + overwrites},
      {"-u = the data file after a HeaderSize", {"-w", "skipped.mhd", "-u", "sub/skipped.nii"},
       "-u 'sub/skipped.nii' is the same file as -w 'sub/skipped.nii'" + overwrites},
      {"-O = a data file named after a colon", {"-f", "colon.mhd", "-O", "colon.vox"},
       "-O 'colon.vox' is the same file as -f 'colon.vox'" + overwrites},
      {"-o = a listed data file", {"-m", "listed.mhd", "-o", "last row.nii"},
       "-o 'last row.nii' is the same file as -m 'last row.nii'" + overwrites},
      {"-o = a numbered data file", {"-m", "numbered.mhd", "-o", "row17.mha"},
       "-o 'row17.mha' is the same file as -m 'row17.mha'" + overwrites},
      {"-o = the compressed voxel file of a plain header", {"-m", "gzpair.hdr", "-o", "gzpair.img.gz"},
       "-o 'gzpair.img.gz' is the same file as -m 'gzpair.img.gz'" + overwrites},
  };
  // Kept as bytes, because several cases aim an output at this file, directly or through the link.
  // The comparison after the loop proves that none of them touched it.
  const auto unchanged = readText(dir.file("fix.mha"));
  for (const FailureCase& c : cases) {
    std::vector<std::string> args = requiredOptions({"-i", "1"});
    // Appended behind the required options, so -f, -m, -w or -u can appear twice. The expected
    // messages name the later value, which is the one the program uses.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult r = run(dir, args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.output;
    // Two line ends before the message place it right after the settings summary, so the refusal
    // comes before any read error could be printed.
    EXPECT_NE(r.output.find("\n\n" + c.message), std::string::npos) << c.what << "\n" << r.output;
    EXPECT_FALSE(fileExists(dir.file("out2.mha"))) << c.what;
  }
  EXPECT_EQ(readText(dir.file("fix.mha")), unchanged);
  // The same run again writes over its own earlier outputs, and the pair
  // with its compressed voxel file is read.
  const ProcessResult again = run(dir, requiredOptions({"-o", "out.mha", "-O", "-i", "1", "-d"}));
  EXPECT_EQ(again.status, 0) << again.output;
  const ProcessResult gzipped = run(dir, requiredOptions({"-m", "gzpair.hdr", "-o", "out.mha", "-i", "1"}));
  EXPECT_EQ(gzipped.status, 0) << gzipped.output;
}

// Outputs yet to be made are compared where the system will make them: L is
// a link to real/sub, so L/../o.mha is real/o.mha; dang.mha is a link to
// real/o.mha, which does not exist yet. Each run in a directory of its own.
TEST(DensealignFailures, OutputsYetToBeMadeAreComparedWhereTheyLand) {
  const RegistrationPair pair = makeRegistrationPair(2, 32);
  // Makes the inputs, the directory real/sub and two links whose targets are relative to the
  // scratch directory. real/o.mha itself is not made: that both names lead to a file still missing
  // is the point of the test.
  const auto prepare = [&pair](const ScratchDir& dir) {
    writePair(dir, pair);
    std::filesystem::create_directories(dir.file("real/sub"));
    std::filesystem::create_directory_symlink("real/sub", dir.file("L"));
    std::filesystem::create_symlink("real/o.mha", dir.file("dang.mha"));
  };
  const std::string twice = " are the same file: the run would write one over the other.\n";
  // Read as text, L/../o.mha would shorten to o.mha and seem to differ from real/o.mha. The system
  // follows L first and then goes up from real/sub, so both outputs land on one file.
  const std::vector<FailureCase> cases = {
      {"-o through L/.. = -u", {"-o", "L/../o.mha", "-u", "real/o.mha"},
       "-o 'L/../o.mha' and -u 'real/o.mha'" + twice},
      {"-o a dangling link to -u", {"-o", "dang.mha", "-u", "real/o.mha"},
       "-o 'dang.mha' and -u 'real/o.mha'" + twice},
  };
  for (const FailureCase& c : cases) {
    ScratchDir dir;
    prepare(dir);
    std::vector<std::string> args = requiredOptions({"-i", "1"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult r = run(dir, args);
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.output;
    EXPECT_NE(r.output.find("\n\n" + c.message), std::string::npos) << c.what << "\n" << r.output;
    // Checked under the final name, since both outputs of a case would end up there.
    EXPECT_FALSE(fileExists(dir.file("real/o.mha"))) << c.what;
  }
  // A name that only reads like -u's is another file.
  ScratchDir dir;
  prepare(dir);
  // The reverse of the cases above: shortened as text, the two outputs would look equal and be
  // refused, yet they are real/o.mha and o.mha. Both files must exist afterwards.
  const ProcessResult r = run(dir, requiredOptions({"-i", "1", "-o", "L/../o.mha", "-u", "o.mha"}));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fileExists(dir.file("real/o.mha")));
  EXPECT_TRUE(fileExists(dir.file("o.mha")));
}

TEST(DensealignFailures, UnwritableOutputReportsUnexpectedError) {
  ScratchDir dir;
  writePair(dir, makeRegistrationPair(2, 32));
  // The directory is missing altogether, which ends with the general heading "Unexpected error.",
  // unlike the failed writes above, whose message stands without it.
  const ProcessResult r = run(dir, requiredOptions({"-o", "no/such/dir/out.mha", "-i", "2"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("Unexpected error.\n"), std::string::npos) << r.output;
}

}  // namespace
