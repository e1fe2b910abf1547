/*
 * Creates, saves, loads and releases Analyze volumes through the library and compares headers and
 * voxels with bytes made by toolfix. Pairs live in a TempDir, and a name with or without a suffix
 * leads to the .hdr and .img of one base name. A loaded record holds header and data in this
 * machine's byte order, with a flag telling whether they had to be swapped. Failing calls end the
 * process with status 1, so they run as death tests, with standard output sent to standard error
 * for the match.
 */
#include "MyAnalyze3D.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "ToolFixtures.h"

namespace {

using testproc::TempDir;
using toolfix::HeaderFields;

// The library reports on standard output; death tests match standard error.
#define ON_STDERR(statement) \
  {                          \
    std::fflush(stdout);     \
    dup2(2, 1);              \
    statement;               \
  }

// The header is checked twice: field by field at its byte offsets, so that a failure names the
// field, and then whole against the fixture's header.
TEST(AnalyzeLibrary, CreatedVolumeSavesThePublishedHeaderAndZeros) {
  TempDir dir;
  AnalyzePtr v = qvbCreateAnalyze3D2({5, 4, 3}, {0.5f, 1.5f, 2.0f}, DT_FLOAT);
  qvbSaveAnalyze3D((dir / "v").c_str(), v.get());
  const std::vector<unsigned char> h = testproc::read_file(dir / "v.hdr");
  ASSERT_EQ(h.size(), 348u);
  EXPECT_EQ(toolfix::header_int(h, 0), 348);
  EXPECT_EQ(toolfix::header_int(h, 32), 16384);
  EXPECT_EQ(h[38], 'r');
  // dim[0] counts four dimensions, then come 5, 4 and 3 voxels and one time point. Each is a
  // 2-byte short, so dim[3] lies at 40 + 2 * 3 = 46.
  const int16_t dims[5] = {4, 5, 4, 3, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(toolfix::header_short(h, 40 + 2 * i), dims[i]) << i;
  // The length is given because a plain string literal would stop at the first zero byte and leave
  // two characters to compare with four.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[56]), 4), std::string("mm\0\0", 4));
  EXPECT_EQ(toolfix::header_short(h, 70), 16);
  EXPECT_EQ(toolfix::header_short(h, 72), 32);
  EXPECT_FLOAT_EQ(toolfix::header_float(h, 80), 0.5f);
  EXPECT_FLOAT_EQ(toolfix::header_float(h, 84), 1.5f);
  EXPECT_FLOAT_EQ(toolfix::header_float(h, 88), 2.0f);
  EXPECT_EQ(toolfix::header_float(h, 108), 0.0f);
  // Every byte not set above is zero.
  std::vector<unsigned char> expected = toolfix::analyze_header(
      HeaderFields{{5, 4, 3}, {0.5f, 1.5f, 2.0f}, 16, 32, 0, false});
  EXPECT_EQ(h, expected);
  const std::vector<unsigned char> img = testproc::read_file(dir / "v.img");
  // 60 voxels of 4 bytes: the file must hold 240 zero bytes.
  EXPECT_EQ(img, std::vector<unsigned char>(5 * 4 * 3 * 4, 0));
}

TEST(AnalyzeLibrary, BitsPerVoxelTable) {
  const std::pair<int, int> table[] = {{1, 1},   {2, 8},   {4, 16},  {8, 32}, {16, 32},
                                       {32, 64}, {64, 64}, {128, 24}, {3, 0}, {0, 0}};
  // The codes 3 and 0 give 0 bits rather than ending the process.
  for (const auto& [type, bits] : table) EXPECT_EQ(VoxelBitSize(type), bits) << type;
}

TEST(AnalyzeLibrary, OneBitVolumeRoundsUpToWholeBytes) {
  AnalyzePtr v = qvbCreateAnalyze3D({3, 3, 1}, DT_BINARY);
  // 9 voxels of one bit need 9 bits, which round up to 2 bytes; a plain division by 8 would give
  // 1.
  EXPECT_EQ(qvbDataBytes(v->hdr), 2);
}

TEST(AnalyzeLibrary, DataSizeIsNotLimitedTo32Bits) {
  dsr h{};
  h.dim[1] = 512;
  h.dim[2] = 512;
  h.dim[3] = 256;
  h.datatype = DT_FLOAT;
  // 2^26 voxels of 32 bits are 2^31 bits, one more than a signed 32-bit int can hold, though the
  // byte count is only 2^28. The int64_t operand makes the expected product 64-bit as well.
  EXPECT_EQ(qvbDataBytes(h), std::int64_t{512} * 512 * 256 * 4);
}

TEST(AnalyzeLibrary, FileNames) {
  const std::pair<const char*, const char*> table[] = {
      {"a/b.img", "a/b"}, {"a/b.hdr", "a/b"}, {"a/b", "a/b"},    {"b.HDR", "b.HDR"},
      {".img", ""},   {"x.img.img", "x.img"}, {"abc", "abc"}};
  // One lower-case .img or .hdr is taken off the end: x.img.img keeps its first suffix, b.HDR
  // stays whole and .img leaves an empty base.
  for (const auto& [name, base] : table) EXPECT_EQ(qvbParseFileName(name), base) << name;
}

TEST(AnalyzeLibrary, ImgHdrAndBareNamesLoadTheSamePair) {
  TempDir dir;
  const std::vector<int16_t> data = {1, -2, 3, 300, 5, 6};
  toolfix::write_analyze_pair(dir / "p", HeaderFields{{3, 2, 1}, {1, 2, 3}, 4, 16, 0, false}, data);
  for (const std::string& name : {dir / "p.img", dir / "p.hdr", dir / "p"}) {
    AnalyzePtr v = qvbLoadAnalyze3D(name.c_str());
    const qvbSize3D s = qvbGetAnalyze3DSize(v.get());
    EXPECT_EQ(s.x, 3);
    EXPECT_EQ(s.y, 2);
    EXPECT_EQ(s.z, 1);
    EXPECT_FLOAT_EQ(qvbGetAnalyze3DRes(v.get()).z, 3.0f);
    EXPECT_FALSE(v->swapped);
    // 6 voxels of 2 bytes are 12 bytes; comparing bytes is enough because the pair was written in
    // native order.
    EXPECT_EQ(std::memcmp(v->data, data.data(), 12), 0) << name;
  }
}

TEST(AnalyzeLibrary, CapitalSuffixIsPartOfTheBaseName) {
  TempDir dir;
  // The base name is q.HDR itself, so the files are q.HDR.hdr and q.HDR.img.
  toolfix::write_analyze_pair(dir / "q.HDR", HeaderFields{{1, 1, 1}, {1, 1, 1}, 2, 8, 0, false},
                              std::vector<unsigned char>{7});
  AnalyzePtr v = qvbLoadAnalyze3D((dir / "q.HDR").c_str());
  EXPECT_EQ(v->data[0], 7);
}

// A foreign pair: every swapped header field reversed, the data in the other
// byte order too; it must load to the same record and the same values.
template <typename T>
void expect_foreign_pair_loads_native(int16_t datatype, int16_t bits, std::vector<T> values) {
  TempDir dir;
  const HeaderFields native{{static_cast<int>(values.size()), 1, 1}, {0.5f, 2, 3}, datatype, bits, 0,
                          false};
  HeaderFields foreign = native;
  foreign.swapped = true;
  std::vector<T> swapped = values;
  // Reverses the bytes within each value, not the order of the values: the int16_t 0x1234 is
  // stored as 0x3412.
  toolfix::swap_units(swapped.data(), swapped.size() * sizeof(T), sizeof(T));
  toolfix::write_analyze_pair(dir / "n", native, values);
  toolfix::write_analyze_pair(dir / "f", foreign, swapped);
  AnalyzePtr a = qvbLoadAnalyze3D((dir / "n").c_str());
  AnalyzePtr b = qvbLoadAnalyze3D((dir / "f").c_str());
  EXPECT_FALSE(a->swapped);
  EXPECT_TRUE(b->swapped);
  // Both records must hold native values after loading, so only the swapped flag tells them apart.
  EXPECT_EQ(std::memcmp(&a->hdr, &b->hdr, sizeof(dsr)), 0);
  EXPECT_EQ(std::memcmp(a->data, values.data(), values.size() * sizeof(T)), 0);
  EXPECT_EQ(std::memcmp(b->data, values.data(), values.size() * sizeof(T)), 0);
}

TEST(AnalyzeLibrary, ForeignByteOrderIsSwappedBack) {
  expect_foreign_pair_loads_native<int16_t>(4, 16, {1, -2, 0x1234});
  expect_foreign_pair_loads_native<int32_t>(8, 32, {1, -2, 0x12345678});
  expect_foreign_pair_loads_native<float>(16, 32, {1.5f, -2.25f, 1e9f});
  expect_foreign_pair_loads_native<double>(64, 64, {1.5, -2.25, 1e300});
}

TEST(AnalyzeLibrary, Dim0AboveFifteenMeansForeign) {
  // dim[0] read as 0x0400 (4 written the other way) and as 0xFFFF.
  for (const uint16_t dim0 : {uint16_t{0x0400}, uint16_t{0xFFFF}}) {
    TempDir dir;
    HeaderFields fields{{2, 1, 1}, {1, 1, 1}, 2, 8, 0, true};
    std::vector<unsigned char> h = toolfix::analyze_header(fields);
    // Overwrites dim[0] alone; the other fields stay byte-swapped. As a signed short 0xFFFF is -1,
    // so a signed test for more than 15 would miss that case.
    std::memcpy(&h[40], &dim0, 2);
    testproc::write_file(dir / "s.hdr", h.data(), h.size());
    testproc::write_file(dir / "s.img", "\x09\x08", 2);
    AnalyzePtr v = qvbLoadAnalyze3D((dir / "s").c_str());
    EXPECT_TRUE(v->swapped) << dim0;
    EXPECT_EQ(qvbGetAnalyze3DSize(v.get()).x, 2);
    EXPECT_EQ(v->data[1], 8);
  }
}

TEST(AnalyzeLibrary, FractionalVoxelOffsetReadsFromItsWholePart) {
  TempDir dir;
  // Offset 0.9 counts as 0, so reading starts at 11. Rounding it to 1 would give 22 and 33, for
  // which the third byte leaves room.
  toolfix::write_analyze_pair(dir / "o", HeaderFields{{2, 1, 1}, {1, 1, 1}, 2, 8, 0.9f, false},
                              std::vector<unsigned char>{11, 22, 33});
  AnalyzePtr v = qvbLoadAnalyze3D((dir / "o").c_str());
  EXPECT_EQ(v->data[0], 11);
  EXPECT_EQ(v->data[1], 22);
}

TEST(AnalyzeLibrary, SaveWithAndWithoutImgWritesTheSameFiles) {
  TempDir dir;
  AnalyzePtr v = qvbCreateAnalyze3D({2, 2, 2}, DT_UNSIGNED_CHAR);
  v->data[3] = 9;
  qvbSaveAnalyze3D((dir / "a.img").c_str(), v.get());
  qvbSaveAnalyze3D((dir / "b").c_str(), v.get());
  EXPECT_EQ(testproc::read_file(dir / "a.hdr"), testproc::read_file(dir / "b.hdr"));
  EXPECT_EQ(testproc::read_file(dir / "a.img"), testproc::read_file(dir / "b.img"));
  // If the suffix were not stripped before saving, the header would land in a.img.hdr.
  EXPECT_FALSE(testproc::exists(dir / "a.img.hdr"));
}

TEST(AnalyzeLibrary, WideningCopiesBytesWithoutSign) {
  AnalyzePtr a = qvbCreateAnalyze3D({2, 1, 1}, DT_UNSIGNED_CHAR);
  AnalyzePtr b = qvbCreateAnalyze3D({2, 1, 1}, DT_SIGNED_SHORT);
  a->data[0] = 255;
  a->data[1] = 1;
  qvbAnalyzeStructWiden16(a.get(), b.get());
  int16_t v[2];
  std::memcpy(v, b->data, 4);
  // Byte 0xFF becomes 0x00FF, which is 255; widened as a signed char it would be -1.
  EXPECT_EQ(v[0], 255);
  EXPECT_EQ(v[1], 1);
}

TEST(AnalyzeLibrary, ReleaseFreesTheDataOnly) {
  AnalyzePtr v = qvbCreateAnalyze3D({2, 2, 2}, DT_UNSIGNED_CHAR);
  qvbReleaseAnalyze3D(v.get());
  // The pointer is cleared while the record and its header stay readable, so the size can still be
  // asked for.
  EXPECT_EQ(v->data, nullptr);
  EXPECT_EQ(qvbGetAnalyze3DSize(v.get()).z, 2);
}

TEST(AnalyzeLibrary, ShowHdrPrintsEveryFieldOnItsLine) {
  AnalyzePtr v = qvbCreateAnalyze3D({3, 2, 1}, DT_FLOAT);
  v->hdr.compressed = 1.25f;
  testing::internal::CaptureStdout();
  ShowHdr(&v->hdr);
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 matches only at the start, so the header size must be the first line
  // printed.
  EXPECT_EQ(out.rfind("sizeof_hdr: <348> \n", 0), 0u);
  EXPECT_NE(out.find("dim[1]: <3> \n"), std::string::npos);
  EXPECT_NE(out.find("pixdim[1]: <1.0000> \n"), std::string::npos);
  EXPECT_NE(out.find("compressed: <1.2500> \n"), std::string::npos);
  EXPECT_NE(out.find("verified: <0.0000> \n"), std::string::npos);
  EXPECT_NE(out.find("start_field:<0> \n"), std::string::npos);
  EXPECT_NE(out.find("vox_units: <mm> \n"), std::string::npos);
  // dim_un0 is expected to be left out of the printout.
  EXPECT_EQ(out.find("dim_un0"), std::string::npos);
}

// Bad pairs: one line naming the problem, status 1.
struct BadPair {
  const char* name;
  std::vector<unsigned char> header;
  std::vector<unsigned char> image;
  // A regular expression looked for in the child's output, hence the escaped dots.
  const char* message;
};

TEST(AnalyzeLibraryDeathTest, BadPairsEndWithOneLineAndStatusOne) {
  const HeaderFields good{{2, 2, 1}, {1, 1, 1}, 4, 16, 0, false};
  std::vector<unsigned char> negative = toolfix::analyze_header(good);
  const int16_t minus = -2;
  // Bytes 42, 44 and 70 are the places of dim[1], dim[2] and the datatype; each copy of the good
  // header has just one of them spoiled.
  std::memcpy(&negative[42], &minus, 2);
  std::vector<unsigned char> unknown = toolfix::analyze_header(good);
  const int16_t type = 3;
  std::memcpy(&unknown[70], &type, 2);
  std::vector<unsigned char> zero = toolfix::analyze_header(good);
  std::memset(&zero[44], 0, 2);
  // The good header asks for 2 x 2 x 1 voxels of 2 bytes, so eight is a complete image and seven
  // lacks one byte.
  const std::vector<unsigned char> eight(8, 0), seven(7, 0);
  const std::vector<BadPair> cases = {
      {"short_header", std::vector<unsigned char>(100, 0), eight, "short_header.hdr: header shorter"},
      {"unknown_type", unknown, eight, "unknown_type.hdr: unknown datatype 3"},
      {"negative_dim", negative, eight, "error: image size error\\."},
      {"zero_dim", zero, eight, "error: image size error\\."},
      {"short_voxels", toolfix::analyze_header(good), seven, "image file error\\."},
  };
  for (const BadPair& c : cases) {
    TempDir dir;
    testproc::write_file(dir / (std::string(c.name) + ".hdr"), c.header.data(), c.header.size());
    testproc::write_file(dir / (std::string(c.name) + ".img"), c.image.data(), c.image.size());
    const std::string base = dir / c.name;
    // The statement runs in a child process, so its exit and its redirected output do not touch
    // this test, and the loop goes on to the next pair.
    EXPECT_EXIT(ON_STDERR(qvbLoadAnalyze3D(base.c_str())), testing::ExitedWithCode(1), c.message)
        << c.name;
  }
}

TEST(AnalyzeLibraryDeathTest, MissingFilesAndBadRequests) {
  TempDir dir;
  const std::string missing = dir / "none";
  EXPECT_EXIT(ON_STDERR(qvbLoadAnalyze3D(missing.c_str())), testing::ExitedWithCode(1),
              "error: cannot read image .*none.hdr");
  // The empty header is too short as well, but the message must name the .img, so the missing
  // image has to be noticed before the header's length is judged.
  testproc::write_file(dir / "only.hdr", "", 0);
  const std::string only = dir / "only";
  EXPECT_EXIT(ON_STDERR(qvbLoadAnalyze3D(only.c_str())), testing::ExitedWithCode(1),
              "error: cannot read image .*only.img");
  EXPECT_EXIT(ON_STDERR(qvbLoadAnalyze3D("")), testing::ExitedWithCode(1), "error: null filename\\.");
  EXPECT_EXIT(ON_STDERR(qvbCreateAnalyze3D({0, 1, 1}, DT_FLOAT)), testing::ExitedWithCode(1),
              "error: image size error\\.");
  EXPECT_EXIT(ON_STDERR(qvbCreateAnalyze3D({1, 1, 1}, 5)), testing::ExitedWithCode(1),
              "error: unknown image type\\.");
  AnalyzePtr v = qvbCreateAnalyze3D({1, 1, 1}, DT_FLOAT);
  // The directory does not exist, so the pair cannot be created; the message names the .hdr.
  const std::string unwritable = dir / "no/such/dir/x";
  EXPECT_EXIT(ON_STDERR(qvbSaveAnalyze3D(unwritable.c_str(), v.get())), testing::ExitedWithCode(1),
              "error: cannot write .*no/such/dir/x.hdr");
  EXPECT_EXIT(ON_STDERR(qvbSaveAnalyze3D("", v.get())), testing::ExitedWithCode(1),
              "null filename\\.");
  // Set by hand, since creating a volume of an unknown type already ends the process. This stays
  // the last save check because v can no longer be saved after it.
  v->hdr.datatype = 7;
  EXPECT_EXIT(ON_STDERR(qvbSaveAnalyze3D((dir / "y").c_str(), v.get())), testing::ExitedWithCode(1),
              "Unknow voxel type\\.");
  EXPECT_EXIT(ON_STDERR(qvbGetAnalyze3DSize(nullptr)), testing::ExitedWithCode(1),
              "error: null image\\.");
}

}  // namespace
