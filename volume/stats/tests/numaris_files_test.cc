/*
 * Checks how NUMARIS writes and reads matrices in three formats: binary, plain text and the tagged
 * "vest" text. Typically a test puts a file into a temporary directory, through the library or by
 * hand, reads it back and compares elements, return codes and exact messages. Binary and plain
 * text problems show up in return values and on stderr, while the vest reader raises an exception.
 * A stderr capture must be ended before the next one begins, since GoogleTest allows one at a
 * time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "matrix_test_helpers.h"
#include "stats/numaris.h"

using testing::HasSubstr;

namespace {

// The value tells its own place: m(2, 1) is 10 * 2 + 1 + 0.125 = 21.125, so a transposed or
// shifted read shows up. Elements stay distinct for up to 10 columns. The fraction is exact in
// binary, which lets comparisons use a tolerance of 0.
NEWMAT::Matrix numbered(int rows, int columns) {
  NEWMAT::Matrix m(rows, columns);
  for (int i = 1; i <= rows; ++i)
    for (int j = 1; j <= columns; ++j) m(i, j) = 10.0 * i + j + 0.125;
  return m;
}

// The length is passed explicitly, so no terminating zero is counted as part of the file.
void write_text(const std::string& path, const std::string& text) {
  testproc::write_file(path, text.data(), text.size());
}

// Goes through raw bytes so that trailing spaces and line ends can be compared exactly.
std::string read_text(const std::string& path) {
  const std::vector<unsigned char> bytes = testproc::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// A binary matrix file made by hand: header words, then raw data bytes.
std::vector<unsigned char> binary_file(std::int32_t magic, std::int32_t rows, std::int32_t columns,
                                       std::size_t data_bytes) {
  // data_bytes does not depend on the counts, so a header can promise more than the file holds,
  // such as 3 x 4 doubles (96 bytes) with 40 present.
  std::vector<unsigned char> bytes(16 + data_bytes, 0);
  // Four 32-bit words in the byte order of the host, 16 bytes together.
  const std::int32_t header[4] = {magic, 0, rows, columns};
  std::memcpy(bytes.data(), header, sizeof header);
  return bytes;
}

// ---- Binary --------------------------------------------------------------------------

TEST(BinaryMatrix, RoundTripsExactlyInEitherByteOrder) {
  testproc::TempDir dir;
  const NEWMAT::Matrix m = numbered(3, 4);
  ASSERT_EQ(NUMARIS::write_binary_matrix(m, dir / "m.bin"), 0);
  std::vector<unsigned char> bytes = testproc::read_file(dir / "m.bin");
  // 16 header bytes plus 12 doubles make 112 bytes.
  ASSERT_EQ(bytes.size(), 16u + 8u * 12u);
  // Column order: the second double is m(2, 1).
  double second = 0;
  // Offset 24 skips the header (16) and the first double (8).
  std::memcpy(&second, bytes.data() + 24, 8);
  EXPECT_EQ(second, m(2, 1));
  expect_near(NUMARIS::read_binary_matrix(dir / "m.bin"), m, 0);

  // Reversing the bytes of each word imitates a file from a machine of the opposite byte order.
  // Header and data need different swaps: treating a double as two 4-byte words would leave its
  // halves in the wrong order.
  for (std::size_t k = 0; k < 16; k += 4) NUMARIS::Swap_4bytes(1, bytes.data() + k);
  for (std::size_t k = 16; k < bytes.size(); k += 8) NUMARIS::Swap_8bytes(1, bytes.data() + k);
  testproc::write_file(dir / "swapped.bin", bytes.data(), bytes.size());
  NEWMAT::Matrix back;
  EXPECT_EQ(NUMARIS::read_binary_matrix(back, dir / "swapped.bin"), 0);
  expect_near(back, m, 0);
}

TEST(BinaryMatrix, LargerTargetKeepsItsSizeAndEmptyMatrixIsAHeader) {
  testproc::TempDir dir;
  const NEWMAT::Matrix m = numbered(3, 4);
  NUMARIS::write_binary_matrix(m, dir / "m.bin");
  NEWMAT::Matrix target(5, 6);
  // The fill marks what the file does not cover: after the 3 x 4 read, row 4 and column 5 must
  // still hold -1.
  target = -1.0;
  EXPECT_EQ(NUMARIS::read_binary_matrix(target, dir / "m.bin"), 0);
  ASSERT_EQ(target.Nrows(), 5);
  ASSERT_EQ(target.Ncols(), 6);
  expect_near(target.SubMatrix(1, 3, 1, 4), m, 0);
  EXPECT_EQ(target(4, 1), -1.0);
  EXPECT_EQ(target(1, 5), -1.0);

  // A default-constructed matrix has no elements, so just the header is written. Zero counts must
  // then read back as a valid empty matrix, not as a format error.
  ASSERT_EQ(NUMARIS::write_binary_matrix(NEWMAT::Matrix(), dir / "empty.bin"), 0);
  EXPECT_EQ(testproc::read_file(dir / "empty.bin").size(), 16u);
  const NEWMAT::Matrix empty = NUMARIS::read_binary_matrix(dir / "empty.bin");
  EXPECT_EQ(empty.Nrows(), 0);
  EXPECT_EQ(empty.Ncols(), 0);
}

// A refused file gives status 2, one exact message and an unchanged target, so the reader has to
// check the header and the length before it resizes or stores anything.
TEST(BinaryMatrix, BadFilesLeaveTheTargetUntouched) {
  testproc::TempDir dir;
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::string message;
  };
  const std::string unrecognised = "Unrecognised binary matrix file format\n";
  // Expected sizes are rows * columns * 8. 2^30 * 2^30 * 8 is 2^63, one more than a signed 64-bit
  // integer holds, and (2^31 - 1)^2 * 8 exceeds even an unsigned one, so the message needs wider
  // arithmetic to print the exact number.
  const std::vector<Case> cases = {
      {"magic 7", binary_file(7, 1, 1, 8), unrecognised},
      {"negative count", binary_file(42, -1, 4, 0), unrecognised},
      {"header cut short", std::vector<unsigned char>{42, 0, 0, 0, 0, 0}, unrecognised},
      {"data cut short", binary_file(42, 3, 4, 40), "Short binary matrix file: expected 96 bytes, got 40\n"},
      // The header promises 8 EiB: refused without allocating them.
      {"giant header", binary_file(42, 1 << 30, 1 << 30, 16),
       "Short binary matrix file: expected 9223372036854775808 bytes, got 16\n"},
      {"largest header", binary_file(42, 2147483647, 2147483647, 0),
       "Short binary matrix file: expected 36893488113059364872 bytes, got 0\n"},
  };
  for (const Case& c : cases) {
    testproc::write_file(dir / "bad.bin", c.bytes.data(), c.bytes.size());
    // A fresh target for each case keeps damage from one file out of the next check.
    NEWMAT::Matrix target = numbered(2, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(NUMARIS::read_binary_matrix(target, dir / "bad.bin"), 2) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
    expect_near(target, numbered(2, 2), 0);

    // The text was compared above, so here it is captured and dropped; the returning form must
    // answer a refused file with no elements.
    testing::internal::CaptureStderr();
    const NEWMAT::Matrix returned = NUMARIS::read_binary_matrix(dir / "bad.bin");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(returned.Nrows() * returned.Ncols(), 0) << c.what;
  }
}

// The reader tells an empty name (1) from a file it cannot open (2); the writers return -1 for
// both.
TEST(BinaryMatrix, NamesThatCannotBeUsed) {
  testproc::TempDir dir;
  NEWMAT::Matrix target = numbered(2, 2);
  EXPECT_EQ(NUMARIS::read_binary_matrix(target, ""), 1);
  EXPECT_EQ(NUMARIS::write_binary_matrix(target, ""), -1);
  EXPECT_EQ(NUMARIS::write_ascii_matrix(target, ""), -1);

  testing::internal::CaptureStderr();
  EXPECT_EQ(NUMARIS::read_binary_matrix(target, dir / "missing.bin"), 2);
  // The "/" binds tighter than "+", so the path is joined first and then set between the pieces of
  // text.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open matrix file " + dir / "missing.bin" + "\n");

  const std::string unwritable = dir / "no/such/dir.bin";
  testing::internal::CaptureStderr();
  EXPECT_EQ(NUMARIS::write_binary_matrix(target, unwritable), -1);
  // This writer takes the name first. Both calls share one capture, which is why the expected text
  // holds the message twice.
  EXPECT_EQ(NUMARIS::write_ascii_matrix(unwritable, target), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Could not open file " + unwritable + " for writing\nCould not open file " + unwritable + " for writing\n");
  expect_near(target, numbered(2, 2), 0);
}

// ---- Plain text ----------------------------------------------------------------------

TEST(TextMatrix, ReaderFindsTheNumericBlock) {
  testproc::TempDir dir;
  struct Case {
    const char* what;
    std::string text;
    int rows, columns;
    std::vector<double> elements;  // row by row
  };
  // The first numeric line sets the column count and a word line ends the block. "1 2 3", "4", "5
  // 6 7 8" gives 3 x 3: eight numbers fill it row by row and the ninth element is 0. In "1 2,3 4"
  // the joined entry counts as a column but yields no value, so 1, 4, 5, 6, 7 fill a 2 x 3 matrix
  // with a 0 at the end.
  const std::vector<Case> cases = {
      {"word lines around the block",
       "title line\nmore words here\n1 2 3 4\n5 6 7 8\n9 10 11 12\ntrailing words\n1 2\n",
       3,
       4,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"last line without a line end", "header\n1.5 -2 3e2", 1, 3, {1.5, -2, 300}},
      {"unequal rows fill row by row", "1 2 3\n4\n5 6 7 8\n", 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 0}},
      {"joined numbers are skipped", "1 2,3 4\n5 6 7\n", 2, 3, {1, 4, 5, 6, 7, 0}},
      {"a line starting with joined numbers is text", "1,2 3\n5 6\n", 1, 2, {5, 6}},
      {"no numbers at all", "just\nwords\n", 0, 0, {}},
  };
  for (const Case& c : cases) {
    write_text(dir / "m.txt", c.text);
    const NEWMAT::Matrix m = NUMARIS::read_ascii_matrix(dir / "m.txt");
    ASSERT_EQ(m.Nrows(), c.rows) << c.what;
    ASSERT_EQ(m.Ncols(), c.columns) << c.what;
    // Turns the row-by-row index into 1-based subscripts: with 3 columns, k = 5 is m(2, 3). For an
    // empty matrix the loop does not run, so nothing is divided by zero.
    for (int k = 0; k < c.rows * c.columns; ++k)
      EXPECT_EQ(m(k / c.columns + 1, k % c.columns + 1), c.elements[static_cast<std::size_t>(k)]) << c.what;
  }
}

TEST(TextMatrix, SizedReaderPadsWithZerosAndIgnoresTheRest) {
  testproc::TempDir dir;
  write_text(dir / "m.txt", "words\n1 2\n3\n");
  // Filling runs on across line ends: the 3 from the second numeric line lands in m(1, 3), and the
  // second row is left at 0.
  const NEWMAT::Matrix more = NUMARIS::read_ascii_matrix(dir / "m.txt", 2, 3);
  ASSERT_EQ(more.Nrows(), 2);
  ASSERT_EQ(more.Ncols(), 3);
  EXPECT_EQ(more(1, 3), 3.0);
  EXPECT_EQ(more(2, 1), 0.0);
  EXPECT_EQ(more(2, 3), 0.0);
  const NEWMAT::Matrix fewer = NUMARIS::read_ascii_matrix(1, 2, dir / "m.txt");
  EXPECT_EQ(fewer(1, 2), 2.0);

  // A sum of squares of 0 means that no element differs from zero.
  EXPECT_EQ(NUMARIS::read_ascii_matrix("", 2, 2).SumSquare(), 0.0);
  testing::internal::CaptureStderr();
  const NEWMAT::Matrix missing = NUMARIS::read_ascii_matrix(dir / "missing.txt");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open matrix file " + dir / "missing.txt" + "\n");
  EXPECT_EQ(missing.Nrows(), 0);
}

TEST(TextMatrix, WriterPrecisionAndRoundTrip) {
  testproc::TempDir dir;
  NEWMAT::Matrix m(2, 2);
  m << 0.5 << -2 << 1 << 1234.56;
  // A precision selects signed scientific form with that many decimals, so 1234.56 becomes
  // +1.235e+03 and loses digits. The round trip below therefore uses the file written without one.
  ASSERT_EQ(NUMARIS::write_ascii_matrix(m, dir / "p3.txt", 3), 0);
  EXPECT_EQ(read_text(dir / "p3.txt"), "+5.000e-01  -2.000e+00  \n+1.000e+00  +1.235e+03  \n");
  ASSERT_EQ(NUMARIS::write_ascii_matrix(dir / "plain.txt", m), 0);
  EXPECT_EQ(read_text(dir / "plain.txt"), "0.5  -2  \n1  1234.56  \n");
  expect_near(NUMARIS::read_ascii_matrix(dir / "plain.txt"), m, 0);
}

// ---- Waveform ("vest") files --------------------------------------------------------

TEST(VestFile, WritesTheHeaderAndReadsBack) {
  testproc::TempDir dir;
  NEWMAT::Matrix m(3, 4);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 4; ++j) m(i, j) = 1.0 / (i + 2.0 * j);
  // Values such as 1/3 have no finite binary form; 17 significant digits are enough to restore a
  // double exactly, hence the tolerance of 0 on reading back.
  ASSERT_EQ(NUMARIS::write_vest(m, dir / "m.vest", 17), 0);
  const std::string text = read_text(dir / "m.vest");
  // The first 61 characters run through the "/Matrix" line. Waves are the 4 columns, points the 3
  // rows.
  EXPECT_EQ(text.substr(0, 61), "! VEST-Waveform File\n/NumWaves\t4\n/NumPoints\t3\n/Skip\n\n/Matrix\n");
  expect_near(NUMARIS::read_vest(dir / "m.vest"), m, 0);

  // /NumContrasts can give the row count in place of /NumPoints, and tags and data may share a
  // line.
  write_text(dir / "c.vest", "/NumWaves 2 /NumContrasts 1 /Matrix 7 8\n");
  const NEWMAT::Matrix c = NUMARIS::read_vest(dir / "c.vest");
  ASSERT_EQ(c.Nrows(), 1);
  EXPECT_EQ(c(1, 2), 8.0);
}

TEST(VestFile, BadFilesRaise) {
  testproc::TempDir dir;
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string name = dir / "bad.vest";
  // A missing /Matrix, a negative count or a count that is a word makes the file invalid. With a
  // sound header, too few values or a word among them counts as insufficient data.
  const std::vector<Case> cases = {
      {"/NumWaves 2\n/NumPoints 2\n1 2 3 4\n", name + " is not a valid vest file"},
      {"/NumWaves 2\n/NumPoints -2\n/Matrix\n", name + " is not a valid vest file"},
      {"/NumWaves two\n/Matrix\n", name + " is not a valid vest file"},
      {"/NumWaves 2\n/NumPoints 2\n/Matrix\n1 2 3\n", name + " has insufficient data points"},
      {"/NumWaves 2\n/NumPoints 2\n/Matrix\n1 abc 3 4\n", name + " has insufficient data points"},
      // Counts the file cannot back are refused without allocating them.
      {"/NumWaves 2000000000\n/NumPoints 2000000000\n/Matrix\n1 2\n", name + " has insufficient data points"},
  };
  for (const Case& c : cases) {
    write_text(name, c.text);
    EXPECT_THAT(base_exception_text([&] { NUMARIS::read_vest(name); }), HasSubstr(c.message)) << c.text;
  }
  EXPECT_THAT(base_exception_text([&] { NUMARIS::read_vest(dir / "missing.vest"); }),
              HasSubstr("Unable to open " + dir / "missing.vest"));

  // Unlike the reader, the writer reports a failed open by status and stderr, without raising.
  testing::internal::CaptureStderr();
  EXPECT_EQ(NUMARIS::write_vest(dir / "no/such.vest", NEWMAT::Matrix(1, 1)), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open " + dir / "no/such.vest" + "\n");
}

}  // namespace
