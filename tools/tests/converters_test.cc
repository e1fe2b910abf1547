// The five raw converters as processes: output bytes against tables
// (little-endian machine), usage and error paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "ToolFixtures.h"

namespace {

using testproc::TempDir;
using Bytes = std::vector<unsigned char>;

testproc::Result run(const std::vector<std::string>& args) { return testproc::run(args); }

// Standard output comes first, then standard error, whatever the order in which they were written.
std::string all(const testproc::Result& r) { return r.out + r.err; }

TEST(Quant16, ConversionTable) {
  // Each row checks one voxel of a four-voxel run. With scale 0, -3.7 gives 0xFFFD, or -3 as a
  // signed short: adding 0.5 and truncating gives that, while rounding to nearest would give -4.
  // With scale 1 the maximum maps to 10000, so 2500 of 5000 and 20000 of 40000 both give 0x1388,
  // which is 5000. In the all-negative row -0.5 gives 0xEC78, or -5000: a plain factor of 10000,
  // since dividing by the negative maximum would give +10000.
  const struct {
    const char* label;
    std::vector<float> input;
    const char* scale;
    // Index of the checked voxel; its two output bytes start at 2 * at, low byte first.
    std::size_t at;
    Bytes expected;
  } cases[] = {
      {"round 1.4", {1.4f, 1.5f, 70000.0f, -3.7f}, "0", 0, {0x01, 0x00}},
      {"round 1.5", {1.4f, 1.5f, 70000.0f, -3.7f}, "0", 1, {0x02, 0x00}},
      {"clamp 70000", {1.4f, 1.5f, 70000.0f, -3.7f}, "0", 2, {0xFF, 0xFF}},
      {"wrap -3.7", {1.4f, 1.5f, 70000.0f, -3.7f}, "0", 3, {0xFD, 0xFF}},
      {"normalise max 5000", {2500, 5000, 0, 1}, "1", 0, {0x88, 0x13}},
      {"all negative", {-0.5f, -1, -2, -3}, "1", 0, {0x78, 0xEC}},
      {"max 40000", {20000, 40000, 0, 0}, "1", 0, {0x88, 0x13}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    toolfix::write_raw(dir / "in.raw", c.input);
    const auto r = run({QUANT16_PATH, dir / "in.raw", dir / "out.raw", "2", "2", "1", c.scale});
    ASSERT_EQ(r.status, 0) << c.label << all(r);
    const Bytes out = testproc::read_file(dir / "out.raw");
    // Stops the test on a wrong size, since the iterators below would run past the end of a
    // shorter file.
    ASSERT_EQ(out.size(), 8u) << c.label;
    EXPECT_EQ(Bytes(out.begin() + 2 * c.at, out.begin() + 2 * c.at + 2), c.expected) << c.label;
  }
}

TEST(Rangeboost, FactorFromTheMaximum) {
  TempDir dir;
  toolfix::write_raw(dir / "a.raw", std::vector<int16_t>{255, 10, 0, 1});
  auto r = run({RANGEBOOST_PATH, dir / "a.raw", dir / "b.raw", "2", "2", "1"});
  ASSERT_EQ(r.status, 0) << all(r);
  // No maxIntensity is given here. The factor is a whole number, 78, so the products are 255 * 78
  // = 19890 and 10 * 78 = 780.
  EXPECT_NE(r.out.find("Scale is 78\n"), std::string::npos);
  EXPECT_EQ(toolfix::read_raw<int16_t>(dir / "b.raw"), (std::vector<int16_t>{19890, 780, 0, 78}));

  toolfix::write_raw(dir / "c.raw", std::vector<int16_t>{1001, 10, 0, 1});
  r = run({RANGEBOOST_PATH, dir / "c.raw", dir / "d.raw", "2", "2", "1", "5000"});
  ASSERT_EQ(r.status, 0) << all(r);
  // 5000 / 1001 would leave room for a factor of 4, yet with a maximum of 1001 the factor is 1 and
  // the values stay as they are.
  EXPECT_NE(r.out.find("Scale is 1\n"), std::string::npos);
  EXPECT_EQ(toolfix::read_raw<int16_t>(dir / "d.raw"), (std::vector<int16_t>{1001, 10, 0, 1}));

  // The largest value is 0, which cannot serve as a divisor: the run warns, succeeds and copies
  // the values, the negative one included.
  toolfix::write_raw(dir / "z.raw", std::vector<int16_t>{0, 0, -4, 0});
  r = run({RANGEBOOST_PATH, dir / "z.raw", dir / "zz.raw", "2", "2", "1"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("warning:"), std::string::npos);
  EXPECT_EQ(toolfix::read_raw<int16_t>(dir / "zz.raw"), (std::vector<int16_t>{0, 0, -4, 0}));
}

// maxIntensity is read as atoi reads it and must lie in 1..32767: below, the
// factor is 0 and the output all zeros; above, the products wrap in 16 bits.
TEST(Rangeboost, MaxIntensityOutsideOneTo32767IsRefused) {
  // The accepted rows show the quotient cut to a whole number, with 255 as the largest input
  // value: 32767 / 255 is about 128.5 and gives 128, and 300 / 255 is about 1.2 and gives 1. Rows
  // that are refused have no scale line.
  const struct {
    const char* max;
    int status;
    const char* scale;  // the scale line of a run
  } cases[] = {
      {"0", 1, nullptr},     {"-5", 1, nullptr},    {"0.5", 1, nullptr},
      {"abc", 1, nullptr},   {"", 1, nullptr},      {"32768", 1, nullptr},
      {"70000", 1, nullptr}, {"99999999999999999999", 1, nullptr},
      {"1", 0, "Scale is 0\n"},  // 1 / 255
      {"32767", 0, "Scale is 128\n"},
      {"300x", 0, "Scale is 1\n"},  // the leading digits, as atoi reads them
  };
  for (const auto& c : cases) {
    TempDir dir;
    toolfix::write_raw(dir / "a.raw", std::vector<int16_t>{255, 10, 0, 1});
    const auto r = run({RANGEBOOST_PATH, dir / "a.raw", dir / "b.raw", "2", "2", "1", c.max});
    EXPECT_EQ(r.status, c.status) << c.max << all(r);
    if (c.status == 0) {
      EXPECT_NE(r.out.find(c.scale), std::string::npos) << c.max << all(r);
      continue;
    }
    // The whole text of both streams is compared, so a refused run prints this line alone, with
    // the argument quoted as it was passed.
    EXPECT_EQ(all(r), std::string("error: maxIntensity must be a whole number from 1 to 32767, got \"") +
                          c.max + "\"\n")
        << c.max;
    // The argument has to be refused before the output file is created.
    EXPECT_FALSE(testproc::exists(dir / "b.raw")) << c.max;
  }
}

TEST(Narrow8, ScaledAndLowBits) {
  TempDir dir;
  toolfix::write_raw(dir / "a.raw", std::vector<int16_t>{500, 1000, 0, 300});
  auto r = run({NARROW8_PATH, dir / "a.raw", dir / "b.raw", "4", "1", "1", "1"});
  ASSERT_EQ(r.status, 0) << all(r);
  // Scaled by 255 / 1000 and cut: 500 gives 127.5, stored as 0x7F, and 300 gives 76.5, stored as
  // 0x4C.
  EXPECT_EQ(testproc::read_file(dir / "b.raw"), (Bytes{0x7F, 0xFF, 0x00, 0x4C}));
  r = run({NARROW8_PATH, dir / "a.raw", dir / "c.raw", "4", "1", "1", "0"});
  ASSERT_EQ(r.status, 0) << all(r);
  // 300 is 0x012C; without scaling only its low byte 0x2C is kept.
  EXPECT_EQ(testproc::read_file(dir / "c.raw")[3], 0x2C);

  // A maximum of 0 gives no scale, so the run warns but still succeeds and writes its zeros.
  toolfix::write_raw(dir / "z.raw", std::vector<int16_t>{0, 0, 0, 0});
  r = run({NARROW8_PATH, dir / "z.raw", dir / "zz.raw", "4", "1", "1", "1"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("warning:"), std::string::npos);
  EXPECT_EQ(testproc::read_file(dir / "zz.raw"), Bytes(4, 0));
}

TEST(Widen16, BytesWidenWithoutSign) {
  TempDir dir;
  testproc::write_file(dir / "a.raw", "\xFF\x01", 2);
  const auto r = run({WIDEN16_PATH, dir / "a.raw", dir / "b.raw", "2", "1", "1"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("xdim, ydim, zdim = 2 1 1\n"), std::string::npos);
  // 0xFF widens to 0x00FF, stored low byte first; taken as a signed byte it would have become 0xFF
  // 0xFF.
  EXPECT_EQ(testproc::read_file(dir / "b.raw"), (Bytes{0xFF, 0x00, 0x01, 0x00}));
}

TEST(Skullcut, TypeOneKeepsTheSegmentedRegionTypeTwoRemovesIt) {
  TempDir dir;
  toolfix::write_raw(dir / "img.raw", std::vector<int16_t>{11, 12, 13, 14});
  toolfix::write_raw(dir / "seg.raw", std::vector<int16_t>{0, 5, -3, 1});
  // With the type argument left out, the program takes type 1.
  auto r = run({SKULLCUT_PATH, dir / "img.raw", dir / "seg.raw", dir / "o1.raw", "2", "2", "1"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("type is 1\n"), std::string::npos);
  // Type 1 keeps the voxels whose segment value is not 0, so -3 counts as inside and 13 stays.
  EXPECT_EQ(toolfix::read_raw<int16_t>(dir / "o1.raw"), (std::vector<int16_t>{0, 12, 13, 14}));
  r = run({SKULLCUT_PATH, dir / "img.raw", dir / "seg.raw", dir / "o2.raw", "2", "2", "1", "2"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("type is 2\n"), std::string::npos);
  // Type 2 clears the voxels whose segment value is above 0. The voxel with -3 stays again, so the
  // two outputs are not complements of each other.
  EXPECT_EQ(toolfix::read_raw<int16_t>(dir / "o2.raw"), (std::vector<int16_t>{11, 0, 13, 0}));
}

// Error paths of every converter: usage, a missing input, a short input,
// bad dimensions. Each ends with status 1 and writes no output.
TEST(Converters, ErrorPaths) {
  struct Program {
    const char* path;
    const char* usage;
    int inputs;  // input files before the output
    int element;  // bytes per input element
    std::vector<std::string> tail;  // arguments after the dimensions
  };
  const Program programs[] = {
      {SKULLCUT_PATH, " inputOrgShort inputSegShort outputShort xdim ydim zdim type\n", 2, 2, {}},
      {QUANT16_PATH, " inputFloat outputShort xdim ydim zdim scale\n", 1, 4, {"0"}},
      {RANGEBOOST_PATH, " inputShort outputShort xdim ydim zdim maxIntensity\n", 1, 2, {}},
      {NARROW8_PATH, " inputShort outputByte xdim ydim zdim scale\n", 1, 2, {"1"}},
      {WIDEN16_PATH, " inputByte outputShort xdim ydim zdim\n", 1, 1, {}},
  };
  for (const Program& p : programs) {
    TempDir dir;
    const std::string full = dir / "full.raw", part = dir / "short.raw", out = dir / "out.raw";
    // Eight elements, just enough for 2 x 2 x 2; the second file is one byte short of that.
    testproc::write_file(full, std::string(8 * p.element, '\x01').data(), 8 * p.element);
    testproc::write_file(part, std::string(8 * p.element - 1, '\x01').data(), 8 * p.element - 1);
    // Builds a full command line: the same file for each input, then the output, the dimensions
    // and the program's own last arguments. A program with two inputs thus gets one file twice.
    auto command = [&](const std::string& input, std::vector<std::string> dims) {
      std::vector<std::string> a = {p.path};
      for (int i = 0; i < p.inputs; ++i) a.push_back(input);
      a.push_back(out);
      a.insert(a.end(), dims.begin(), dims.end());
      a.insert(a.end(), p.tail.begin(), p.tail.end());
      return a;
    };
    // The usage line repeats the program's path as it was started.
    const std::string usage = std::string("\n Usage: ") + p.path + p.usage;
    // Each case's texts must appear in this order.
    const struct {
      const char* label;
      std::vector<std::string> args;
      std::vector<std::string> texts;
    } cases[] = {
        {"too few", {p.path, full}, {usage}},
        {"missing input", command(dir / "none.raw", {"2", "2", "2"}),
         {"\n cannot open file " + dir / "none.raw\n"}},
        {"short input", command(part, {"2", "2", "2"}),
         {"error: " + part + ": expected " + std::to_string(8 * p.element) + " bytes (2 x 2 x 2 elements of " +
          std::to_string(p.element) + " bytes), got " + std::to_string(8 * p.element - 1) + "\n"}},
        // Compared with the file before anything is allocated.
        {"sizes beyond the file", command(full, {"100000", "100000", "100000"}),
         {"error: " + full + ": expected " + std::to_string(1000000000000000LL * p.element) +
          " bytes (100000 x 100000 x 100000 elements of " + std::to_string(p.element) + " bytes), got " +
          std::to_string(8 * p.element) + "\n"}},
        {"xdim 0", command(full, {"0", "2", "2"}), {usage, "error: xdim must be a positive whole number"}},
        {"ydim text", command(full, {"2", "abc", "2"}), {usage, "error: ydim", "\"abc\""}},
        {"zdim negative", command(full, {"2", "2", "-2"}), {usage, "error: zdim"}},
        {"product too large", command(full, {"2147483647", "2147483647", "2147483647"}),
         {usage, "error: xdim * ydim * zdim is too large"}},
    };
    // 100000 cubed is 1e15, beyond 32 bits, hence the LL constant in the expected byte count.
    // 2147483647 cubed is close to 1e28, beyond 64 bits too, so that case has to be refused for
    // its product and never gets as far as a byte count.
    for (const auto& c : cases) {
      const auto r = run(c.args);
      EXPECT_EQ(r.status, 1) << p.path << " " << c.label << all(r);
      const std::string text = all(r);
      std::size_t at = 0;
      for (const std::string& t : c.texts) {
        // The search for a text starts where the one before it was found, which is what enforces
        // the order.
        at = text.find(t, at);
        EXPECT_NE(at, std::string::npos) << p.path << " " << c.label << ": " << t << " in " << text;
        // Searching on from npos would only report the later texts as missing too.
        if (at == std::string::npos) break;
      }
      EXPECT_EQ(text.find("allocation failure"), std::string::npos) << p.path << " " << c.label;
      // All cases of a program share this output name, so the check relies on no earlier run
      // having created it.
      EXPECT_FALSE(testproc::exists(out)) << p.path << " " << c.label;
    }
    // The complete run for comparison.
    const auto r = run(command(full, {"2", "2", "2"}));
    // This run comes after the failing ones because it creates the output whose absence they
    // check. Its success shows that the same command line works with a good file and good sizes,
    // so the failures above come from the part each case changed.
    EXPECT_EQ(r.status, 0) << p.path << all(r);
  }
}

// Normalising divides by the maximum: a value that is not finite is refused
// there, while scale 0 converts it like any other.
TEST(Converters, Quant16RefusesNonFiniteValuesWhenNormalising) {
  const float inf = std::numeric_limits<float>::infinity();
  // -inf is not the largest value here and NaN compares false with every number, so a check of the
  // maximum alone could miss both.
  for (const float bad : {inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
    TempDir dir;
    toolfix::write_raw(dir / "in.raw", std::vector<float>{100, bad, 2500, 5000});
    auto r = run({QUANT16_PATH, dir / "in.raw", dir / "out.raw", "2", "2", "1", "1"});
    EXPECT_EQ(r.status, 1) << bad << all(r);
    // Elements are counted from 0. The text stops before the value, whose spelling differs between
    // the three cases.
    EXPECT_NE(r.out.find("error: " + dir / "in.raw: element 1 is "), std::string::npos) << r.out;
    EXPECT_FALSE(testproc::exists(dir / "out.raw")) << bad;
    // Only the status is checked for scale 0, not the voxels written.
    r = run({QUANT16_PATH, dir / "in.raw", dir / "out.raw", "2", "2", "1", "0"});
    EXPECT_EQ(r.status, 0) << bad << all(r);
  }
}

}  // namespace
