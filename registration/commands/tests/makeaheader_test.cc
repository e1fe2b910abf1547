// makeaheader as a process: the headers it writes are read as Analyze 7.5 by
// the NIfTI-1 C library, and bad input leaves no header behind.
#include <gtest/gtest.h>

#include <nifti1_io.h>

#include <cstring>
#include <string>
#include <vector>

#include "AnalyzeHeader.h"
#include "TestProcess.h"

namespace {

// Puts the program's path first as argv[0], so the tests list only the arguments after it; an
// empty list runs the program with none.
testproc::Result Make(const std::vector<std::string>& args) {
  std::vector<std::string> argv{PROG_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return testproc::run(argv);
}

// rows x columns x planes bytes, column fastest, each voxel set by `value`.
template <typename F>
std::vector<unsigned char> Volume(int rows, int columns, int planes, F value) {
  std::vector<unsigned char> v;
  // Voxel (p, r, c) lands at c + columns * (r + rows * p). Values above 255 wrap: the last voxel
  // of the first test, 31 * 7 + 47 * 3 + 47 = 405, is stored as 149.
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) v.push_back(static_cast<unsigned char>(value(p, r, c)));
  return v;
}

// Owns what the library returns. The 1 asks for the voxels along with the header; a failed read
// leaves a null pointer, which the tests check before using the image.
struct NiftiImage {
  nifti_image* image;
  explicit NiftiImage(const std::string& path) : image(nifti_image_read(path.c_str(), 1)) {}
  ~NiftiImage() {
    if (image != nullptr) nifti_image_free(image);
  }
};

TEST(makeaheader, NiftiLibraryReadsThePairAsAnalyze) {
  testproc::TempDir dir;
  const auto voxels = Volume(48, 48, 32, [](int p, int r, int c) { return p * 7 + r * 3 + c; });
  ASSERT_EQ(voxels.size(), 73728u);
  testproc::write_file(dir / "v.img", voxels.data(), voxels.size());

  const auto result = Make({dir / "v.hdr", "0", "48", "48", "32", "1", "1", "1"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto bytes = testproc::read_file(dir / "v.hdr");
  ASSERT_EQ(bytes.size(), 348u);
  AnalyzeHeader written;
  // Relies on the length check above, as it copies 348 bytes. dim[0] is then judged from the
  // record itself, whatever the library makes of it.
  std::memcpy(&written, bytes.data(), sizeof written);
  EXPECT_EQ(written.dim[0], 3) << "a three-dimensional image";

  NiftiImage n(dir / "v.hdr");
  ASSERT_NE(n.image, nullptr);
  // The library tells NIfTI from Analyze by a magic text in the last four bytes, where this record
  // holds smin, so that field must not come to contain it.
  EXPECT_EQ(n.image->nifti_type, NIFTI_FTYPE_ANALYZE);
  EXPECT_EQ(n.image->ndim, 3);
  EXPECT_EQ(n.image->nx, 48);
  EXPECT_EQ(n.image->ny, 48);
  EXPECT_EQ(n.image->nz, 32);
  EXPECT_EQ(n.image->datatype, DT_UINT8);
  EXPECT_FLOAT_EQ(n.image->dx, 1.0f);
  ASSERT_EQ(n.image->nvox, voxels.size());
  const auto* data = static_cast<const unsigned char*>(n.image->data);
  EXPECT_EQ(std::vector<unsigned char>(data, data + n.image->nvox), voxels);
}

// With 48 rows, 48 columns and equal voxel sizes, as in the test above, a header with rows and
// columns exchanged looks the same; with 40 rows, 48 columns and sizes 1, 2, 3 it does not.
TEST(makeaheader, ColumnsComeFirstWhenRowsDiffer) {
  testproc::TempDir dir;
  const auto voxels = Volume(40, 48, 32, [](int, int, int c) { return c; });
  testproc::write_file(dir / "v.img", voxels.data(), voxels.size());
  const auto result = Make({dir / "v.hdr", "0", "40", "48", "32", "1", "2", "3"});
  ASSERT_EQ(result.status, 0) << result.err;

  NiftiImage n(dir / "v.hdr");
  ASSERT_NE(n.image, nullptr);
  EXPECT_EQ(n.image->dim[1], 48);
  EXPECT_EQ(n.image->dim[2], 40);
  EXPECT_EQ(n.image->dim[3], 32);
  // The column voxel size (VY) goes with the first axis.
  EXPECT_FLOAT_EQ(n.image->pixdim[1], 2.0f);
  EXPECT_FLOAT_EQ(n.image->pixdim[2], 1.0f);
  EXPECT_FLOAT_EQ(n.image->pixdim[3], 3.0f);
  const auto* data = static_cast<const unsigned char*>(n.image->data);
  // Probes both ends of each axis; the last probe, 47 + 48 * (39 + 40 * 31) = 61439, is the final
  // one of the 61440 voxels.
  for (int k : {0, 31})
    for (int j : {0, 17, 39})
      for (int i : {0, 1, 30, 47}) EXPECT_EQ(data[i + 48 * (j + 40 * k)], i);
}

TEST(makeaheader, HelpPrintsTheUsage) {
  for (const char* option : {"-h", "--help"}) {
    const auto result = Make({option});
    EXPECT_EQ(result.status, 0) << option;
    EXPECT_EQ(result.out, "") << option;
    const std::string first = "Usage: makeaheader NAME.hdr TYPE ROWS COLUMNS PLANES VX VY VZ\n";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(result.err.rfind(first, 0), 0u) << option << ": " << result.err;
  }
}

TEST(makeaheader, BadInputLeavesNoHeader) {
  // Taken from the program itself, so the misuse cases need no second copy of the text.
  const std::string usage = Make({"--help"}).err;
  const std::vector<unsigned char> bytes(48 * 48 * 32, 1);
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the scratch directory
    const char* message;
    bool misuse;  // a wrong command line: the usage comes first
  };
  const std::vector<Case> cases = {
      {"wrong voxel count", {"@/short.hdr", "0", "48", "48", "32", "1", "1", "1"}, "bytes", false},
      {"missing image", {"@/none.hdr", "0", "48", "48", "32", "1", "1", "1"},
       "No such file or directory", false},
      {"type 3", {"@/v.hdr", "3", "48", "48", "32", "1", "1", "1"}, "TYPE", true},
      {"seven arguments", {"@/v.hdr", "0", "48", "48", "32", "1", "1"},
       "expected 8 arguments, got 7", true},
      {"no arguments", {}, "expected 8 arguments, got 0", true},
      {"size x", {"@/v.hdr", "0", "x", "48", "32", "1", "1", "1"}, "ROWS", true},
      {"zero size", {"@/v.hdr", "0", "48", "0", "32", "1", "1", "1"}, "COLUMNS", true},
      {"negative voxel size", {"@/v.hdr", "0", "48", "48", "32", "1", "-1", "1"}, "VY", true},
      {"not .hdr", {"@/v.img", "0", "48", "48", "32", "1", "1", "1"}, ".hdr", true},
      {"unwritable header", {"@/dir.hdr", "0", "48", "48", "32", "1", "1", "1"}, "dir.hdr",
       false},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so a header left by one cannot be counted against the next.
    testproc::TempDir dir;
    testproc::write_file(dir / "v.img", bytes.data(), bytes.size());
    testproc::write_file(dir / "dir.img", bytes.data(), bytes.size());
    testproc::write_file(dir / "short.img", bytes.data(), bytes.size() - 1);
    // A directory in the header's place makes opening it for writing fail, even for a user whom
    // permission bits do not stop. dir.img has the right length, so the run gets as far as
    // writing.
    ASSERT_EQ(testproc::run({"/bin/mkdir", dir / "dir.hdr"}).status, 0);
    std::vector<std::string> args = c.args;
    // Turns "@/v.hdr" into the scratch path plus "/v.hdr"; the emptiness test comes first for the
    // case without arguments.
    if (!args.empty() && args[0][0] == '@') args[0] = dir.path() + args[0].substr(1);
    const auto result = Make(args);
    EXPECT_EQ(result.status, 1) << c.what;
    const std::string first = c.misuse ? usage : "";
    // Must stop the test on a mismatch: substr below throws when the output is shorter than the
    // usage.
    ASSERT_EQ(result.err.substr(0, first.size()), first) << c.what << ": " << result.err;
    const std::string line = result.err.substr(first.size());
    EXPECT_EQ(line.rfind("makeaheader: ", 0), 0u) << c.what << ": " << line;
    EXPECT_NE(line.find(c.message), std::string::npos) << c.what << ": " << line;
    // The first newline being the last character means exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.what << ": one line";
    // dir.hdr is not listed, because the test made it itself.
    for (const char* name : {"v.hdr", "short.hdr", "none.hdr"})
      EXPECT_FALSE(testproc::exists(dir / name)) << c.what << " left " << name;
  }
}

}  // namespace
