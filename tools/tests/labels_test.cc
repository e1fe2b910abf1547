// whitepatch and foldclear as processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "ToolFixtures.h"

namespace {

using testproc::TempDir;
using toolfix::Dims;
using toolfix::HeaderFields;
using Bytes = std::vector<unsigned char>;

// Joins both streams, stdout first, so a check on a message holds whichever stream the tool
// printed it to; whitepatch's usage text, for one, goes to stdout.
std::string all(const testproc::Result& r) { return r.out + r.err; }

// Fields of a label pair with datatype 2 at 8 bits. Tests write their input with them and compare
// a result's header with analyze_header of the same fields, so a field altered on the way through
// a tool shows up as a byte difference.
const HeaderFields kByteFields(const Dims& d) { return HeaderFields{d, {1, 1, 1.5f}, 2, 8, 0, false}; }

TEST(Whitepatch, ReplacementAndBoundary) {
  TempDir dir;
  const Dims d{4, 3, 3};
  // Both volumes start at 0, so a voxel not set below has neither label nor mask and has to stay 0
  // in both results.
  Bytes seg(d.count(), 0), wm(d.count(), 0);
  // Row by row: labels and the corrected mask.
  seg[d.index(0, 0, 0)] = 250;  // mask below 250: becomes 150
  wm[d.index(0, 0, 0)] = 249;
  seg[d.index(1, 0, 0)] = 0;  // any label under the mask becomes 250
  wm[d.index(1, 0, 0)] = 250;
  seg[d.index(2, 0, 0)] = 10;
  wm[d.index(2, 0, 0)] = 255;
  seg[d.index(3, 0, 0)] = 150;  // untouched
  // A 250 whose only grey neighbour is across a corner.
  seg[d.index(3, 2, 2)] = 250;
  wm[d.index(3, 2, 2)] = 250;
  // Differs from (3, 2, 2) by one on all three axes, so a neighbour search limited to faces and
  // edges would miss it.
  seg[d.index(2, 1, 1)] = 150;
  toolfix::write_analyze_pair(dir / "seg", kByteFields(d), seg);
  toolfix::write_raw(dir / "wm.raw", wm);
  // Results are named after the whole first argument, extension included: seg.img gives
  // seg.img.WMReplaced and seg.img.WMBoundary, each with .img and .hdr.
  const auto r = testproc::run({WHITEPATCH_PATH, dir / "seg.img", dir / "wm.raw"});
  ASSERT_EQ(r.status, 0) << all(r);

  const Bytes replaced = testproc::read_file(dir / "seg.img.WMReplaced.img");
  ASSERT_EQ(replaced.size(), d.count());
  EXPECT_EQ(replaced[d.index(0, 0, 0)], 150);
  EXPECT_EQ(replaced[d.index(1, 0, 0)], 250);
  EXPECT_EQ(replaced[d.index(2, 0, 0)], 250);
  EXPECT_EQ(replaced[d.index(3, 0, 0)], 150);
  EXPECT_EQ(replaced[d.index(3, 2, 2)], 250);
  EXPECT_EQ(replaced[d.index(0, 1, 0)], 0);

  const Bytes boundary = testproc::read_file(dir / "seg.img.WMBoundary.img");
  ASSERT_EQ(boundary.size(), d.count());
  // The whole volume is compared, so a mark on a voxel that should have none fails as well as a
  // missing one.
  Bytes expected(d.count(), 0);
  expected[d.index(1, 0, 0)] = 255;  // next to the new 150 at y = 0
  expected[d.index(2, 0, 0)] = 255;  // next to 150 at y = 3
  expected[d.index(3, 2, 2)] = 255;  // corner neighbour
  EXPECT_EQ(boundary, expected);
  for (const char* name : {"seg.img.WMReplaced.hdr", "seg.img.WMBoundary.hdr"})
    EXPECT_EQ(testproc::read_file(dir / name), toolfix::analyze_header(kByteFields(d))) << name;
}

// The grey voxel lies two steps from the white one, beyond the search's reach of one, and the
// voxel between them is 0. The mask keeps voxel 0 at 250, so the empty boundary comes from the
// distance and not from lost white matter.
TEST(Whitepatch, FacesAreNotNeighbours) {
  TempDir dir;
  const Dims d{3, 1, 1};
  const Bytes seg = {250, 0, 150};
  toolfix::write_analyze_pair(dir / "s", kByteFields(d), seg);
  toolfix::write_raw(dir / "wm.raw", Bytes{250, 0, 0});
  const auto r = testproc::run({WHITEPATCH_PATH, dir / "s.img", dir / "wm.raw"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(testproc::read_file(dir / "s.img.WMBoundary.img"), (Bytes{0, 0, 0}));
}

TEST(Foldclear, FlaggedGreyAndFluidBecomeFluid) {
  TempDir dir;
  const Dims d{4, 2, 1};
  const Bytes seg = {0, 10, 150, 250, 0, 10, 150, 250};
  // Flag 1 at index 2 turns 150 into 10, so a flag need not be 255 to count. Flags of 255 on 0, 10
  // and 250 leave those labels alone, and the 150 at index 6 keeps its value because its flag is
  // 0.
  const std::vector<uint16_t> sulci = {255, 255, 1, 255, 0, 0, 0, 0};
  toolfix::write_analyze_pair(dir / "seg", kByteFields(d), seg);
  toolfix::write_raw(dir / "sulci.ima", sulci);
  const auto r = testproc::run({FOLDCLEAR_PATH, dir / "seg.hdr", dir / "sulci.ima"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The tool's axis names are swapped against the header's: header x, here 4, is reported as
  // y_size and header y, here 2, as x_size.
  EXPECT_EQ(r.out, "x_size = 2, y_size = 4, z_size = 1\n");
  EXPECT_EQ(testproc::read_file(dir / "seg.hdr.foldclear.img"), (Bytes{0, 10, 10, 250, 0, 10, 150, 250}));
  EXPECT_EQ(testproc::read_file(dir / "seg.hdr.foldclear.hdr"), toolfix::analyze_header(kByteFields(d)));
}

TEST(LabelEditors, ErrorPaths) {
  TempDir dir;
  const Dims d{3, 3, 3};
  toolfix::write_analyze_pair(dir / "seg", kByteFields(d), Bytes(d.count(), 150));
  toolfix::write_analyze_pair(dir / "seg16", HeaderFields{d, {1, 1, 1}, 4, 16, 0, false},
                              std::vector<int16_t>(d.count(), 150));
  toolfix::write_raw(dir / "wm.raw", Bytes(d.count(), 0));
  // The volume has 27 voxels, so 26 bytes is one short for the byte mask. The sulcal map takes two
  // bytes per voxel, 54 in all, which lets the 27-byte wm.raw serve as its short file.
  toolfix::write_raw(dir / "short.raw", Bytes(d.count() - 1, 0));
  toolfix::write_raw(dir / "sulci.ima", std::vector<uint16_t>(d.count(), 0));
  // Each row is one run that has to exit with status 1 and print the text somewhere in its output.
  // The text is searched as a substring, so a message may carry a path before it.
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"whitepatch one name", {WHITEPATCH_PATH, dir / "seg.img"},
       std::string(" Usage: ") + WHITEPATCH_PATH + " fnameImage fnameCoorectedWM\n"},
      {"foldclear one name", {FOLDCLEAR_PATH, dir / "seg.img"},
       std::string(" Usage: ") + FOLDCLEAR_PATH + " fnameSeg fnameSulci\n"},
      {"whitepatch 16-bit labels", {WHITEPATCH_PATH, dir / "seg16.img", dir / "wm.raw"},
       "seg16.hdr: expected datatype 2"},
      {"foldclear 16-bit labels", {FOLDCLEAR_PATH, dir / "seg16.img", dir / "sulci.ima"},
       "seg16.hdr: expected datatype 2"},
      {"whitepatch short mask", {WHITEPATCH_PATH, dir / "seg.img", dir / "short.raw"},
       "short.raw: expected 27 bytes, got 26"},
      {"foldclear short sulcal map", {FOLDCLEAR_PATH, dir / "seg.img", dir / "wm.raw"},
       "wm.raw: expected 54 bytes, got 27"},
      {"whitepatch missing mask", {WHITEPATCH_PATH, dir / "seg.img", dir / "none.raw"},
       "error: cannot open image file!"},
      {"foldclear missing pair", {FOLDCLEAR_PATH, dir / "none.img", dir / "sulci.ima"},
       "error: cannot read image"},
  };
  for (const auto& c : cases) {
    const auto r = testproc::run(c.args);
    EXPECT_EQ(r.status, 1) << c.label << all(r);
    EXPECT_NE(all(r).find(c.text), std::string::npos) << c.label << ": " << all(r);
  }
  // Both tools were given seg.img in failing runs above, and none of those may leave a result
  // header behind.
  EXPECT_FALSE(testproc::exists(dir / "seg.img.WMReplaced.hdr"));
  EXPECT_FALSE(testproc::exists(dir / "seg.img.foldclear.hdr"));
}

TEST(LabelEditors, UnwritableResult) {
  TempDir dir;
  const Dims d{3, 3, 3};
  toolfix::write_analyze_pair(dir / "seg", kByteFields(d), Bytes(d.count(), 150));
  toolfix::write_raw(dir / "sulci.ima", std::vector<uint16_t>(d.count(), 0));
  // A directory under the result header's name makes opening it for writing fail, even for a
  // superuser, whom permission bits would not stop.
  testproc::run({"/bin/mkdir", dir / "seg.img.foldclear.hdr"});
  const auto r = testproc::run({FOLDCLEAR_PATH, dir / "seg.img", dir / "sulci.ima"});
  EXPECT_EQ(r.status, 1) << all(r);
  EXPECT_NE(all(r).find("error: cannot write " + dir / "seg.img.foldclear.hdr"), std::string::npos) << all(r);
}

// The segmentation's voxels start at the header's vox_offset: a pair with
// 100 bytes before them gives the results of the same pair without.
TEST(LabelEditors, SegmentationVoxelsStartAtVoxOffset) {
  const Dims d{5, 4, 3};
  const Bytes seg = toolfix::label_cycle(d);
  Bytes flags(d.count(), 0);
  // Every third voxel is masked and every second flagged, so the edits fall on varied labels and a
  // shifted read of the segmentation would pair them with the wrong voxels.
  for (std::size_t i = 0; i < d.count(); i += 3) flags[i] = 250;
  std::vector<uint16_t> sulci(d.count(), 0);
  for (std::size_t i = 0; i < d.count(); i += 2) sulci[i] = 255;
  const struct {
    const char* program;
    const char* second;
    const char* result;
  } cases[] = {
      {WHITEPATCH_PATH, "wm.raw", "seg.img.WMReplaced.img"},
      {WHITEPATCH_PATH, "wm.raw", "seg.img.WMBoundary.img"},
      {FOLDCLEAR_PATH, "sulci.raw", "seg.img.foldclear.img"},
  };
  for (const auto& c : cases) {
    TempDir plain, shifted;
    // The 100 leading bytes are 0xFF, unlike the labels 10, 150 and 250, so a tool that took them
    // for voxels would give a different result. The file holds 160 bytes for 60 voxels.
    Bytes file(100 + seg.size(), 0xFF);
    std::copy(seg.begin(), seg.end(), file.begin() + 100);
    HeaderFields fields = kByteFields(d);
    toolfix::write_analyze_pair(plain / "seg", fields, seg);
    // Set only after the plain pair is written, so the two headers differ in this field alone.
    fields.vox_offset = 100;
    toolfix::write_analyze_pair(shifted / "seg", fields, file);
    for (const TempDir* dir : {&plain, &shifted}) {
      // Mask and map are the same in both directories and have no leading bytes: the offset
      // belongs to the segmentation's header and must not be applied to the second file.
      toolfix::write_raw(*dir / "wm.raw", flags);
      toolfix::write_raw(*dir / "sulci.raw", sulci);
      const auto r = testproc::run({c.program, *dir / "seg.img", *dir / c.second});
      ASSERT_EQ(r.status, 0) << c.result << all(r);
    }
    EXPECT_EQ(testproc::read_file(shifted / c.result), testproc::read_file(plain / c.result))
        << c.result;
  }
}

}  // namespace
