// The Analyze header unit: the record's fields, pair round trips, headers of
// the other byte order, and the pairs it refuses.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "AnalyzeHeader.h"
#include "TestProcess.h"

namespace {

// Rows, columns and planes all differ, and so do the three voxel sizes, so an exchange of axes
// fails here: the 48 columns with size 2.0 must land at index 1, the 40 rows with 1.5 at index 2.
TEST(AnalyzeHeader, ByteVolumeHeaderFields) {
  const AnalyzeHeader h = ByteVolumeHeader(40, 48, 32, 1.5f, 2.0f, 3.0f);
  EXPECT_EQ(h.sizeof_hdr, 348);
  EXPECT_EQ(h.extents, 16384);
  EXPECT_EQ(h.regular, 'r');
  EXPECT_EQ(h.dim[0], 3);
  EXPECT_EQ(h.dim[1], 48);
  EXPECT_EQ(h.dim[2], 40);
  EXPECT_EQ(h.dim[3], 32);
  EXPECT_EQ(h.dim[4], 1);
  EXPECT_EQ(h.datatype, 2);
  EXPECT_EQ(h.bitpix, 8);
  EXPECT_EQ(h.pixdim[1], 2.0f);
  EXPECT_EQ(h.pixdim[2], 1.5f);
  EXPECT_EQ(h.pixdim[3], 3.0f);
  EXPECT_EQ(h.vox_offset, 0.0f);
  EXPECT_EQ(h.glmin, 0);
  EXPECT_EQ(h.glmax, 255);
  // Offsets of the standard layout.
  EXPECT_EQ(offsetof(AnalyzeHeader, dim), 40u);
  // The static_assert on 348 bytes fixes only the total; these offsets catch fields that trade
  // places. For datatype: 40, plus 16 for dim, 4 + 8 for the two unit texts and 2 for unused1,
  // makes 70.
  EXPECT_EQ(offsetof(AnalyzeHeader, datatype), 70u);
  EXPECT_EQ(offsetof(AnalyzeHeader, pixdim), 76u);
  EXPECT_EQ(offsetof(AnalyzeHeader, vox_offset), 108u);
  EXPECT_EQ(offsetof(AnalyzeHeader, glmax), 140u);
  EXPECT_EQ(offsetof(AnalyzeHeader, descrip), 148u);
}

TEST(AnalyzeHeader, PairRoundTrip) {
  testproc::TempDir dir;
  ByteVolume v;
  v.size[0] = 5;
  v.size[1] = 4;
  v.size[2] = 3;
  v.spacing[0] = 0.5f;
  // count() multiplies the sizes, so they are set before this loop. It gives 5 x 4 x 3 = 60 voxels
  // valued 0 to 59 without repeats, so that a voxel out of place shows.
  for (std::size_t i = 0; i < v.count(); ++i) v.voxels.push_back(static_cast<unsigned char>(i));
  std::string error;
  ASSERT_TRUE(WriteByteVolumePair(dir / "p.hdr", v, &error)) << error;
  EXPECT_EQ(testproc::read_file(dir / "p.img"), v.voxels);
  ByteVolume back;
  ASSERT_TRUE(ReadByteVolumePair(dir / "p.hdr", &back, &error)) << error;
  EXPECT_EQ(back.voxels, v.voxels);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(back.size[a], v.size[a]);
    EXPECT_EQ(back.spacing[a], v.spacing[a]);
  }
}

TEST(AnalyzeHeader, ReadsTheOtherByteOrder) {
  testproc::TempDir dir;
  AnalyzeHeader h = ByteVolumeHeader(4, 5, 3, 1, 1, 1);
  unsigned char* b = reinterpret_cast<unsigned char*>(&h);
  // Reverses the n bytes at offset by exchanging mirrored pairs: one exchange for n = 2, two for n
  // = 4.
  auto swap = [b](std::size_t offset, std::size_t n) {
    for (std::size_t i = 0; i < n / 2; ++i) std::swap(b[offset + i], b[offset + n - 1 - i]);
  };
  swap(offsetof(AnalyzeHeader, sizeof_hdr), 4);
  // vox_offset needs no swap: its 0 has the same bytes in both orders.
  for (int d = 0; d < 8; ++d) swap(offsetof(AnalyzeHeader, dim) + 2 * d, 2);
  swap(offsetof(AnalyzeHeader, datatype), 2);
  swap(offsetof(AnalyzeHeader, bitpix), 2);
  for (int d = 0; d < 8; ++d) swap(offsetof(AnalyzeHeader, pixdim) + 4 * d, 4);
  testproc::write_file(dir / "s.hdr", &h, sizeof h);
  const std::string voxels(60, 'a');
  testproc::write_file(dir / "s.img", voxels.data(), voxels.size());
  ByteVolume v;
  std::string error;
  ASSERT_TRUE(ReadByteVolumePair(dir / "s.hdr", &v, &error)) << error;
  EXPECT_EQ(v.size[0], 5);
  EXPECT_EQ(v.size[1], 4);
  EXPECT_EQ(v.size[2], 3);
  EXPECT_EQ(v.spacing[0], 1.0f);
}

TEST(AnalyzeHeader, RefusedPairs) {
  struct Case {
    const char* what;
    void (*change)(AnalyzeHeader*);
    std::size_t imageBytes;
    // At most 348, since this many bytes are taken from a single header record.
    std::size_t headerBytes;
    const char* message;
  };
  const Case cases[] = {
      {"16-bit voxels", [](AnalyzeHeader* h) { h->datatype = 4, h->bitpix = 16; }, 60, 348,
       "unsigned 8-bit"},
      {"image one byte short", [](AnalyzeHeader*) {}, 59, 348, "holds 59 bytes"},
      {"image one byte long", [](AnalyzeHeader*) {}, 61, 348, "holds 61 bytes"},
      {"short header", [](AnalyzeHeader*) {}, 60, 200, "shorter than 348"},
      {"bad sizeof_hdr", [](AnalyzeHeader* h) { h->sizeof_hdr = 540; }, 60, 348, "sizeof_hdr"},
      {"two volumes", [](AnalyzeHeader* h) {
         // The image grows to 2 x 60 = 120 bytes along with dim[4], so the refusal has to come
         // from the volume count and not from the image's length.
         h->dim[0] = 4;
         h->dim[4] = 2;
       }, 120, 348, "more than one"},
      {"zero size", [](AnalyzeHeader* h) { h->dim[2] = 0; }, 0, 348, "three-dimensional"},
  };
  for (const Case& c : cases) {
    testproc::TempDir dir;
    AnalyzeHeader h = ByteVolumeHeader(4, 5, 3, 1, 1, 1);
    c.change(&h);
    // Writes only the first headerBytes bytes; 200 cuts the record off inside descrip, which spans
    // bytes 148 to 227.
    testproc::write_file(dir / "b.hdr", &h, c.headerBytes);
    const std::string voxels(c.imageBytes, 'a');
    testproc::write_file(dir / "b.img", voxels.data(), voxels.size());
    ByteVolume v;
    std::string error;
    EXPECT_FALSE(ReadByteVolumePair(dir / "b.hdr", &v, &error)) << c.what;
    // The message is matched as well as the result, since a pair refused for some other reason
    // would otherwise pass.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
  ByteVolume v;
  std::string error;
  EXPECT_FALSE(ReadByteVolumePair("/nonexistent/x.hdr", &v, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  // Without the .hdr ending no image name can be derived, so the name itself is refused.
  EXPECT_FALSE(ReadByteVolumePair("x.img", &v, &error));
  EXPECT_NE(error.find(".hdr"), std::string::npos) << error;
}

}  // namespace
