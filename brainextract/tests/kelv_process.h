// Support for the end-to-end tests of the brain extraction programs: brain
// phantoms written as Analyze pairs, outputs read back, overlap with the truth.
#ifndef BRAINEXTRACT_TESTS_KELV_PROCESS_H
#define BRAINEXTRACT_TESTS_KELV_PROCESS_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestProcess.h"
#include "core/volaris.h"
#include "io/generalio.h"
#include "io/vqxio.h"
#include "phantom.h"

namespace kelvtest {

// Image files in the default Analyze pairs, whatever the caller's environment says.
inline const std::vector<std::string> kAnalyze = {"VQXOUTPUTTYPE=ANALYZE"};

// The Analyze phantom of the grid in dir: head, support, prior, brain (truth).
inline void write_phantom(const std::string& dir, const phantom::Grid& grid,
                          const phantom::BrainHeadOptions& options) {
  const phantom::BrainHead head = phantom::brain_head(grid, options);
  const phantom::Format f = phantom::Format::analyze;
  ASSERT_FALSE(phantom::write_image(dir + "/head", f, grid, head.image).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/support", f, grid, head.support).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/prior", f, grid, head.prior).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/brain", f, grid, head.brain).empty());
}

// The full-size test head: 128 x 144 x 120 voxels of 1 mm (file x, y, z), brain
// semi-axes 45/55/40 mm.
inline phantom::Grid full_grid() { return phantom::Grid(144, 128, 120); }
inline phantom::BrainHeadOptions full_brain() {
  phantom::BrainHeadOptions o;
  o.semi_axes[0] = 55;
  o.semi_axes[1] = 45;
  o.semi_axes[2] = 40;
  return o;
}

// A smaller head for the variants: 64 x 72 x 60 voxels, semi-axes 22/27/19 mm.
inline phantom::Grid small_grid() { return phantom::Grid(72, 64, 60); }
inline phantom::BrainHeadOptions small_brain() {
  phantom::BrainHeadOptions o;
  o.semi_axes[0] = 27;
  o.semi_axes[1] = 22;
  o.semi_axes[2] = 19;
  return o;
}

// The small phantom in dir/a and one on another grid (64 x 60 x 60) in dir/b.
inline void write_two_grids(const std::string& dir) {
  std::filesystem::create_directories(dir + "/a");
  std::filesystem::create_directories(dir + "/b");
  write_phantom(dir + "/a", small_grid(), small_brain());
  write_phantom(dir + "/b", phantom::Grid(60, 64, 60), small_brain());
}

template <class T>
VOLARIS::volume<T> read(const std::string& name, short* stored = nullptr) {
  VOLARIS::volume<T> v;
  short type = 0;
  VOLARIS::read_volumeROI(v, name, type, true, 0, 0, 0, -1, -1, -1, true);
  if (stored != nullptr) *stored = type;
  return v;
}

// Dice overlap of the voxels where `a` is not 0 and those where `truth` is not 0.
template <class A, class B>
double dice(const VOLARIS::volume<A>& a, const VOLARIS::volume<B>& truth) {
  long both = 0, na = 0, nb = 0;
  const A* p = a.fbegin();
  const B* q = truth.fbegin();
  for (; p != a.fend(); ++p, ++q) {
    na += *p != 0;
    nb += *q != 0;
    both += *p != 0 && *q != 0;
  }
  return na + nb == 0 ? 0.0 : 2.0 * both / static_cast<double>(na + nb);
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline bool has_line_starting(const std::string& text, const std::string& start) {
  for (const std::string& l : lines(text))
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

// The voxels written through the image layer with the coded sform `m` (code
// 2) and no qform. A NIfTI file keeps them as given; an Analyze pair with a
// radiological sform (negative determinant) gets the origin and the negated x
// voxel size that the suite's own outputs carry.
inline std::string write_coded(const std::string& path, phantom::Format format, const phantom::Grid& grid,
                               const std::vector<float>& v, const mat44& m) {
  const int type = format == phantom::Format::analyze ? VQX_TYPE_ANALYZE : VQX_TYPE_NIFTI;
  std::unique_ptr<VQXIO, decltype(&VqxFree)> rec(VqxXOpen(VOLARIS::vqxbasename(path).c_str(), "w", type), &VqxFree);
  if (rec == nullptr) return "";
  VqxSetDim(rec.get(), grid.columns, grid.rows, grid.planes, 1);
  VqxSetDataType(rec.get(), DT_FLOAT32);
  VqxSetVoxDim(rec.get(), grid.voxel[1], grid.voxel[0], grid.voxel[2], 1.0f);
  VqxSetStdXform(rec.get(), 2, m);
  const bool written = VqxWriteAllVolumes(rec.get(), v.data()) == v.size() * sizeof(float);
  const bool closed = VqxClose(rec.get()) == 0;
  return written && closed ? std::string(rec->nifti_rec->iname) : "";
}

// The sform diag(sx, 1, 1) with voxel (x0, 0, 0) at the origin: sx 1 is
// neurological, sx -1 radiological.
inline mat44 sform(float sx, float x0) {
  mat44 m{};
  m.m[0][0] = sx;
  m.m[0][3] = -sx * x0;
  m.m[1][1] = m.m[2][2] = m.m[3][3] = 1;
  return m;
}

// ---- Hostile inputs, run through both programs ---------------------------------------

// The small phantom as NIfTI-1 single files in dir: head, support, prior (and the
// truth, brain), the head gzip-compressed as head_gz and as an Analyze pair
// head_pair and as an Analyze pair with an origin, as the suite writes it,
// origin_pair; a constant head of 7 and an all-zero head, constant and zero;
// and a one-plane phantom of 3 mm planes as flat_head, flat_support,
// flat_prior.
inline void write_hostile_phantoms(const std::string& dir) {
  const phantom::Grid grid = small_grid();
  const phantom::BrainHead head = phantom::brain_head(grid, small_brain());
  const phantom::Format f = phantom::Format::nifti;
  ASSERT_FALSE(phantom::write_image(dir + "/head", f, grid, head.image).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/support", f, grid, head.support).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/prior", f, grid, head.prior).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/head_gz", phantom::Format::nifti_gz, grid, head.image).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/head_pair", phantom::Format::analyze, grid, head.image).empty());
  ASSERT_FALSE(write_coded(dir + "/origin_pair", phantom::Format::analyze, grid, head.image, sform(-1, 32)).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/constant", f, grid, std::vector<float>(grid.count(), 7)).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/zero", f, grid, std::vector<float>(grid.count(), 0)).empty());
  phantom::Grid flat(72, 64, 1);
  flat.voxel[2] = 3;
  const phantom::BrainHead one = phantom::brain_head(flat, small_brain());
  ASSERT_FALSE(phantom::write_image(dir + "/flat_head", f, flat, one.image).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/flat_support", f, flat, one.support).empty());
  ASSERT_FALSE(phantom::write_image(dir + "/flat_prior", f, flat, one.prior).empty());
}

// Bytes written over a copy of a file at a byte offset.
struct Patch {
  std::size_t at;
  std::vector<unsigned char> bytes;
};
template <class T>
Patch patch(std::size_t at, T value) {
  Patch p{at, std::vector<unsigned char>(sizeof value)};
  std::memcpy(p.bytes.data(), &value, sizeof value);
  return p;
}

// Copies dir/from to dir/to with the patches applied (the copy cut to `keep`
// bytes when given); gives dir/to less its extension, the root the programs take.
inline std::string patched(const std::string& dir, const std::string& from, const std::string& to,
                           const std::vector<Patch>& patches, std::size_t keep = 0) {
  std::vector<unsigned char> b = testproc::read_file(dir + "/" + from);
  for (const Patch& p : patches) std::memcpy(b.data() + p.at, p.bytes.data(), p.bytes.size());
  if (keep > 0) b.resize(keep);
  testproc::write_file(dir + "/" + to, b.data(), b.size());
  const std::string root = dir + "/" + to;
  return root.substr(0, root.find('.', dir.size() + 1));
}

// The bytes a gzip-compressed file decompresses to.
inline std::vector<unsigned char> gunzip(const std::string& path) {
  std::vector<unsigned char> b;
  znzFile f = znzopen(path.c_str(), "rb", 1);
  if (znz_isnull(f)) return b;
  unsigned char chunk[65536];
  for (std::size_t got; (got = znzread(chunk, 1, sizeof chunk, f)) > 0;) b.insert(b.end(), chunk, chunk + got);
  znzclose(f);
  return b;
}

// Writes the bytes gzip-compressed, one gzip member per part: a new member
// starts at each of the byte offsets `members`.
inline void gzip(const std::string& path, const std::vector<unsigned char>& b,
                 std::vector<std::size_t> members = {}) {
  members.insert(members.begin(), 0);
  members.push_back(b.size());
  std::filesystem::remove(path);
  for (std::size_t i = 0; i + 1 < members.size(); ++i) {
    znzFile f = znzopen(path.c_str(), "ab", 1);
    ASSERT_FALSE(znz_isnull(f)) << path;
    const std::size_t n = members[i + 1] - members[i];
    ASSERT_EQ(znzwrite(b.data() + members[i], 1, n, f), n) << path;
    znzclose(f);
  }
}

// dir/from decompressed, with the patches, written compressed as dir/to in the
// members gzip() makes; gives dir/to less its extension.
inline std::string gz_patched(const std::string& dir, const std::string& from, const std::string& to,
                              const std::vector<Patch>& patches, const std::vector<std::size_t>& members = {}) {
  std::vector<unsigned char> b = gunzip(dir + "/" + from);
  for (const Patch& p : patches) std::memcpy(b.data() + p.at, p.bytes.data(), p.bytes.size());
  gzip(dir + "/" + to, b, members);
  const std::string root = dir + "/" + to;
  return root.substr(0, root.find('.', dir.size() + 1));
}

// The Analyze pair head_pair as dir/to.hdr with the patches and dir/to.img, both
// gzip-compressed (.hdr.gz, .img.gz) when `gz`; gives dir/to.
inline std::string pair_patched(const std::string& dir, const std::string& to, const std::vector<Patch>& patches,
                                bool gz) {
  const std::string root = patched(dir, "head_pair.hdr", to + ".hdr", patches);
  const std::vector<unsigned char> voxels = testproc::read_file(dir + "/head_pair.img");
  if (gz) {
    gzip(root + ".hdr.gz", testproc::read_file(root + ".hdr"));
    std::filesystem::remove(root + ".hdr");
    gzip(root + ".img.gz", voxels);
  } else {
    testproc::write_file(root + ".img", voxels.data(), voxels.size());
  }
  return root;
}

// A NIfTI-2 header (540 bytes) of an 8 x 8 x 8 float image, its extension flag and voxels.
inline std::string nifti2_file(const std::string& dir) {
  std::vector<unsigned char> b(544 + 8 * 8 * 8 * 4, 0);
  auto put = [&](std::size_t at, auto v) { std::memcpy(&b[at], &v, sizeof v); };
  put(0, std::int32_t{540});
  std::memcpy(&b[4], "n+2\0\r\n\032\n", 8);
  put(12, std::int16_t{16});
  put(14, std::int16_t{32});
  for (int i = 0; i < 8; ++i) put(16 + 8 * i, std::int64_t{i == 0 ? 3 : i <= 3 ? 8 : 1});
  for (int i = 0; i < 8; ++i) put(104 + 8 * i, 1.0);
  put(168, std::int64_t{544});
  testproc::write_file(dir + "/two.nii", b.data(), b.size());
  return dir + "/two";
}

struct CaseInputs {
  std::string image, support, prior;
};

// A hostile input or option: the inputs the case makes in the scratch directory,
// the options, the status, and a line the error stream must hold ("@" stands for
// the image root, "&" for the prior's), alone when `only_line`. A case of
// status 0 checks that the brain output holds the true head's voxels, where it
// is not 0.
struct HostileCase {
  const char* label;
  std::function<CaseInputs(const std::string& dir)> inputs;
  std::vector<std::string> options;
  int status;
  std::string line;
  bool only_line;
};

inline std::vector<HostileCase> hostile_cases() {
  const auto good = [](const std::string& d) { return CaseInputs{d + "/head", d + "/support", d + "/prior"}; };
  // The head with the patches, beside the good support and prior.
  const auto head_with = [](std::vector<Patch> patches) {
    return [patches](const std::string& d) {
      return CaseInputs{patched(d, "head.nii", "bad.nii", patches), d + "/support", d + "/prior"};
    };
  };
  const auto head_is = [](const char* name) {
    return [name](const std::string& d) { return CaseInputs{d + "/" + name, d + "/support", d + "/prior"}; };
  };
  const std::size_t centre_voxel = 352 + 4 * (32 + 64 * (36 + 72 * 30));  // byte of the brain's centre voxel
  const std::size_t voxels = small_grid().count();
  const std::string file_bytes = std::to_string(352 + 4 * voxels);
  const float nan = NAN, inf = INFINITY;
  const std::string refuse_f = "error: -f: the fractional intensity threshold must lie from 0 to 1, got ";
  const std::string refuse_r = "error: -r: a head radius of ";
  const std::string too_small = "the surface's smoothing shrinks a start sphere below 7.5 mm away before it can grow";
  const std::string range = "; the head radius must lie from 15 mm to under 111.767 mm";
  return {
      // A single file's data offset inside its header: the voxels are read from byte 352.
      {"vox_offset 0", head_with({patch(108, 0.0f)}), {}, 0, "", false},
      {"vox_offset -5", head_with({patch(108, -5.0f)}), {}, 0, "", false},
      {"vox_offset NaN", head_with({patch(108, nan)}), {}, 0, "", false},
      {"vox_offset Inf", head_with({patch(108, inf)}), {}, 0, "", false},
      {"vox_offset 348", head_with({patch(108, 348.0f)}), {}, 0, "", false},
      // Options and voxel sizes the surface cannot work with.
      {"-f above 1", good, {"-f", "1.5"}, 1, refuse_f + "1.5", true},
      {"-f below 0", good, {"-f", "-0.1"}, 1, refuse_f + "-0.1", true},
      {"-f NaN", good, {"-f", "nan"}, 1, refuse_f + "nan", true},
      {"-r negative", good, {"-r", "-10"}, 1,
       "error: -r: the head radius must be a finite number of mm, 0 or more, got -10", true},
      {"-r Inf", good, {"-r", "inf"}, 1, "error: -r: the head radius must be a finite number of mm, 0 or more, got inf",
       true},
      {"-g NaN", good, {"-g", "nan"}, 1, "error: -g: the threshold gradient must be a finite number, got nan", true},
      {"-c NaN", good, {"-c", "nan", "1", "1"}, 1,
       "error: -c: the centre must be three finite voxel coordinates, got nan 1 1", true},
      // Start spheres the surface cannot grow from, or that hold the whole volume
      // (the support and the prior cover one region, so both programs place the
      // same sphere); the least radius that can work runs.
      {"-r 5", good, {"-r", "5"}, 1, refuse_r + "5 mm cannot work for @: " + too_small + range, true},
      {"-r just below the least", good, {"-r", "14.9"}, 1,
       refuse_r + "14.9 mm cannot work for @: " + too_small + range, true},
      {"-r the least", good, {"-r", "15"}, 0, "", false},
      {"-r 1e30", good, {"-r", "1e30"}, 1,
       refuse_r + "1e+30 mm cannot work for @: its start sphere of 5e+29 mm holds the whole volume, where no "
                  "vertex sees the image" + range,
       true},
      {"voxel size NaN",
       [](const std::string& d) {
         return CaseInputs{patched(d, "flat_head.nii", "bad.nii", {patch(88, NAN)}), d + "/flat_support",
                           d + "/flat_prior"};
       },
       {}, 1, "error: @: the voxel size along axis 3 is nan mm, where a finite size other than 0 is needed", true},
      // Voxel sizes of an ordinary 3-D header that the reading would turn into 1 mm
      // (0, NaN, Inf); a negative one reads as its absolute value, and the suite
      // writes an Analyze pair with an origin with its x size negated.
      {"voxel size 0", head_with({patch(80, 0.0f)}), {}, 1,
       "error: @: the voxel size along axis 1 is 0 mm, where a finite size other than 0 is needed", true},
      {"voxel size NaN, 3-D", head_with({patch(84, nan)}), {}, 1,
       "error: @: the voxel size along axis 2 is nan mm, where a finite size other than 0 is needed", true},
      {"voxel size Inf", head_with({patch(88, inf)}), {}, 1,
       "error: @: the voxel size along axis 3 is inf mm, where a finite size other than 0 is needed", true},
      {"voxel size -2", head_with({patch(84, -2.0f)}), {}, 0, "", false},
      {"Analyze pair with an origin and x size -1", head_is("origin_pair"), {}, 0, "", false},
      {"voxel size 0, Analyze",
       [](const std::string& d) {
         return CaseInputs{pair_patched(d, "zero_pair", {patch(88, 0.0f)}, false), d + "/support", d + "/prior"};
       },
       {}, 1, "error: @: the voxel size along axis 3 is 0 mm, where a finite size other than 0 is needed", true},
      // Voxel values the estimates and forces cannot use.
      {"NaN voxel", head_with({patch(centre_voxel, nan)}), {}, 1,
       "error: @: the file holds non-finite voxel values (NaN or Inf), at 1 voxel", true},
      {"Inf voxels", head_with({patch(centre_voxel, inf), patch(centre_voxel + 4, -inf)}), {}, 1,
       "error: @: the file holds non-finite voxel values (NaN or Inf), at 2 voxels", true},
      {"NaN prior voxel",
       [=](const std::string& d) {
         return CaseInputs{d + "/head", d + "/support", patched(d, "prior.nii", "nan_prior.nii", {patch(centre_voxel, nan)})};
       },
       {}, 1, "error: &: the file holds non-finite voxel values (NaN or Inf), at 1 voxel", true},
      {"constant head", head_is("constant"), {}, 1, "error: @: the head has no contrast: every voxel is 7", true},
      {"all-zero head", head_is("zero"), {}, 1, "error: @: the head has no contrast: every voxel is 0", true},
      {"voxel sizes 1e-30", head_with({patch(80, 1e-30f), patch(84, 1e-30f), patch(88, 1e-30f)}), {}, 1,
       "error: @: voxel sizes 1e-30 x 1e-30 x 1e-30 mm give a voxel volume of 1e-90 mm^3, below single "
       "precision, in which the file's left-right order is decided",
       true},
      // Headers that cannot give a volume.
      {"dim[0] 0", head_with({patch(40, std::int16_t{0})}), {}, 255,
       "error: @: the header gives 0 dimensions (dim[0]), where 1 to 7 are needed", true},
      {"grid beyond a volume",
       head_with({patch(42, std::int16_t{32767}), patch(44, std::int16_t{32767}), patch(46, std::int16_t{32767})}),
       {}, 255, "error: @: the header gives 32767 x 32767 x 32767 voxels, more than a volume can hold", true},
      {"grid beyond the file",
       head_with({patch(42, std::int16_t{2000}), patch(44, std::int16_t{2000}), patch(46, std::int16_t{500})}),
       {}, 255,
       "error: @: the header gives 2000 x 2000 x 500 voxels of 4 bytes (8000000000 bytes from byte 352), more "
       "than the image file @.nii holds (" + file_bytes + " bytes)",
       true},
      {"single file short by under its data offset",
       [=](const std::string& d) {
         return CaseInputs{patched(d, "head.nii", "short.nii", {}, 352 + 4 * voxels - 100), d + "/support",
                           d + "/prior"};
       },
       {}, 255,
       "error: @: the header gives 64 x 72 x 60 voxels of 4 bytes (1105920 bytes from byte 352), more than the "
       "image file @.nii holds (1106172 bytes)",
       true},
      {"gz grid beyond the file",
       [](const std::string& d) {
         return CaseInputs{gz_patched(d, "head_gz.nii.gz", "big.nii.gz", {patch(46, std::int16_t{120})}),
                           d + "/support", d + "/prior"};
       },
       {}, 255,
       "error: @: the header gives 64 x 72 x 120 voxels of 4 bytes (2211840 bytes from byte 352), more than the "
       "image file @.nii.gz holds (" + file_bytes + " bytes)",
       true},
      {"gz pair grid beyond the file",
       [](const std::string& d) {
         return CaseInputs{pair_patched(d, "big_pair", {patch(46, std::int16_t{120})}, true), d + "/support",
                           d + "/prior"};
       },
       {}, 255,
       "error: @: the header gives 64 x 72 x 120 voxels of 4 bytes (2211840 bytes), more than the image file "
       "@.img.gz holds (1105920 bytes)",
       true},
      // The last gzip member's trailer gives that member's length only.
      {"gz members hold the grid",
       [=](const std::string& d) {
         return CaseInputs{gz_patched(d, "head_gz.nii.gz", "members.nii.gz", {}, {352 + 4 * voxels - 1000}),
                           d + "/support", d + "/prior"};
       },
       {}, 0, "", false},
      {"NIfTI-2",
       [](const std::string& d) { return CaseInputs{nifti2_file(d), d + "/support", d + "/prior"}; },
       {}, 255, "error: @: a NIfTI-2 file; only Analyze 7.5 and NIfTI-1 files can be read", true},
      // Compressed files that do not decompress whole.
      {"gz cut short",
       [](const std::string& d) {
         const std::size_t n = testproc::read_file(d + "/head_gz.nii.gz").size();
         return CaseInputs{patched(d, "head_gz.nii.gz", "cut.nii.gz", {}, n / 2), d + "/support", d + "/prior"};
       },
       {}, 255, "Image Exception : #22 :: Failed to read volume @", false},
      {"gz bad check value",
       [](const std::string& d) {
         const std::vector<unsigned char> gz = testproc::read_file(d + "/head_gz.nii.gz");
         const std::size_t crc = gz.size() - 8;  // the trailer: check value, then length
         return CaseInputs{patched(d, "head_gz.nii.gz", "crc.nii.gz", {patch(crc, std::uint8_t(gz[crc] ^ 0xff))}),
                           d + "/support", d + "/prior"};
       },
       {}, 255, "Image Exception : #22 :: Failed to read volume @", false},
  };
}

// Checks one case's run: status, error line, outputs under out_root (NIfTI-1).
inline void check_hostile_run(const HostileCase& c, const CaseInputs& in, const std::string& out_root,
                              const testproc::Result& r, const VOLARIS::volume<float>& true_head) {
  SCOPED_TRACE(c.label);
  EXPECT_EQ(r.status, c.status) << r.err;
  const bool written = testproc::exists(out_root + ".nii");
  if (c.status != 0) {
    EXPECT_FALSE(written);
    std::string line = c.line;
    for (const auto& [mark, root] : {std::pair<char, std::string>{'@', in.image}, {'&', in.prior}})
      for (std::size_t at = line.find(mark); at != std::string::npos; at = line.find(mark, at + root.size()))
        line.replace(at, 1, root);
    if (c.only_line) {
      EXPECT_EQ(r.err, line + "\n");
    } else {
      EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.err;
    }
    return;
  }
  ASSERT_TRUE(written);
  const VOLARIS::volume<float> brain = read<float>(out_root);
  long inside = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(brain.xsize()) * brain.ysize() * brain.zsize(); ++i) {
    const float b = brain.fbegin()[i];
    if (b == 0) continue;
    ++inside;
    ASSERT_EQ(b, true_head.fbegin()[i]) << "voxel " << i;
  }
  EXPECT_GT(inside, 1000);
}

// Runs every hostile case through a program, with the command line that
// `command` makes of the case's inputs and the output root, and checks each run.
inline void run_hostile_cases(
    const std::function<std::vector<std::string>(const CaseInputs&, const std::string& out)>& command) {
  testproc::TempDir dir;
  write_hostile_phantoms(dir.path());
  const VOLARIS::volume<float> head = read<float>(dir / "head");
  for (const HostileCase& c : hostile_cases()) {
    const CaseInputs in = c.inputs(dir.path());
    std::vector<std::string> argv = command(in, dir / "out");
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    check_hostile_run(c, in, dir / "out", testproc::run(argv, dir.path(), {"VQXOUTPUTTYPE=NIFTI"}), head);
    std::filesystem::remove(dir / "out.nii");
  }
}

// ---- Heads cut to slabs and bars ----------------------------------------------------

// What one program gives for a case: status 0 and a brain output that
// overlaps the truth by 0.9 or more, or status 1, nothing written and this
// one error line ("@" stands for the head's root).
struct Outcome {
  int status;
  std::string line;
};

// The small phantom cut by opposite faces of its volume to the grid (which
// keeps the head's centre at its own), run with the options through both
// programs: kelv2single works with 200 mm voxels along an axis of more than
// one voxel under 20 mm, kelv2 on the grid as read.
struct CutCase {
  const char* label;
  phantom::Grid grid;
  std::vector<std::string> options;
  Outcome single, series;
};

inline std::vector<CutCase> cut_cases() {
  // The line for an axis of `voxels` of `mm` that is too short.
  const auto too_short = [](int axis, int voxels, const std::string& mm, const std::string& extent) {
    return "error: @: axis " + std::to_string(axis) + " is too short for the surface: its " + std::to_string(voxels) +
           " voxels of " + mm + " mm extend " + extent + " mm, ";
  };
  const auto widened = [&](int axis, int voxels, const std::string& mm, const std::string& extent,
                           int needed) {
    return too_short(axis, voxels, mm, extent) +
           "and along an axis of more than one voxel shorter than 20 mm the surface works with 200 mm voxels, too "
           "coarse for it to close around a brain; the axis needs at least 20 mm (" + std::to_string(needed) +
           " voxels of " + mm + " mm), or a single voxel";
  };
  const auto unsearched = [&](int axis, int voxels, const std::string& mm, const std::string& extent, int needed) {
    return too_short(axis, voxels, mm, extent) +
           "less than the 6 mm between the first and the last sample of its inward search (1 to 7 mm inside), so "
           "no vertex facing along the axis reads the image; the axis needs at least 6 mm (" +
           std::to_string(needed) + " voxels of " + mm + " mm)";
  };
  phantom::Grid thick(72, 64, 6);  // 6 planes of 3 mm
  thick.voxel[2] = 3;
  const Outcome runs{0, ""};
  const auto refused = [](std::string line) { return Outcome{1, std::move(line)}; };
  return {
      {"slab of 20 planes", phantom::Grid(72, 64, 20), {}, runs, runs},  // 20 of the head's 60 planes
      {"bar", phantom::Grid(72, 30, 24), {}, runs, runs},                // 30 of its 64 columns, 24 planes
      {"slab of 19 planes", phantom::Grid(72, 64, 19), {}, refused(widened(3, 19, "1", "19", 20)), runs},
      {"slab of 6 planes of 3 mm", thick, {}, refused(widened(3, 6, "3", "18", 7)), runs},
      // A start sphere that the slab's small head would not give; kelv2single
      // finds no median in it, kelv2's surface collapses.
      {"slab of 2 planes", phantom::Grid(72, 64, 2), {"-r", "40"}, refused(widened(3, 2, "1", "2", 20)),
       refused(unsearched(3, 2, "1", "2", 6))},
      {"slab of 5 columns", phantom::Grid(72, 5, 60), {}, refused(widened(1, 5, "1", "5", 20)),
       refused(unsearched(1, 5, "1", "5", 6))},
  };
}

// Runs every cut case through one program (`series`: kelv2) with the command
// line that `command` makes of the case's directory (head, support, prior;
// the output root "out") and checks each run.
inline void run_cut_cases(bool series, const std::function<std::vector<std::string>(const std::string& dir)>& command) {
  testproc::TempDir dir;
  int at = 0;
  for (const CutCase& c : cut_cases()) {
    SCOPED_TRACE(c.label);
    const std::string d = dir / std::to_string(at++);
    std::filesystem::create_directory(d);
    write_phantom(d, c.grid, small_brain());
    std::vector<std::string> argv = command(d);
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const testproc::Result r = testproc::run(argv, "", kAnalyze);
    const Outcome& want = series ? c.series : c.single;
    ASSERT_EQ(r.status, want.status) << r.err;
    if (want.status == 0) {
      EXPECT_GE(dice(read<float>(d + "/out"), read<float>(d + "/brain")), 0.90);
      continue;
    }
    std::string line = want.line;
    line.replace(line.find('@'), 1, d + "/head");
    EXPECT_EQ(r.err, line + "\n");
    EXPECT_FALSE(testproc::exists(d + "/out.hdr"));
  }
}

}  // namespace kelvtest

#endif
