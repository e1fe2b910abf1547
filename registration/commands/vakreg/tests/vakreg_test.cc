// vakreg as a process on a head phantom and its image under a known affine
// map: alignment quality, label transfer, determinism and bad input; and the
// toolkit's image reader on a pair that makeaheader describes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AffineAlign.h"
#include "AnalyzeHeader.h"
#include "TestProcess.h"
#include "itkImage.h"
#include "itkImageFileReader.h"
#include "phantom.h"

namespace {

const phantom::Grid kGrid(48, 48, 32);

struct Data {
  std::vector<unsigned char> atlas, labels, moved, movedLabels;
};

// The atlas A, its four-label map, and both under the known affine map
// (3 degrees about each axis, 5 % scale, 2-voxel shift).
const Data& Sample() {
  static const std::unique_ptr<Data> data = [] {
    auto d = std::make_unique<Data>();
    d->atlas = phantom::to_bytes(phantom::head(kGrid, {}));
    d->labels = phantom::segmentation(kGrid, 1);
    const float degrees[3] = {3, 3, 3}, shift[3] = {2, 2, 2};
    const auto field = phantom::affine_field(kGrid, degrees, 1.05f, shift);
    d->moved = phantom::warp(kGrid, d->atlas, field, false);
    d->movedLabels = phantom::warp(kGrid, d->labels, field, true);
    return d;
  }();
  return *data;
}

void WritePair(const std::string& header, const std::vector<unsigned char>& voxels,
               const phantom::Grid& grid = kGrid) {
  ByteVolume v;
  v.size[0] = grid.columns;
  v.size[1] = grid.rows;
  v.size[2] = grid.planes;
  v.voxels = voxels;
  std::string error;
  ASSERT_TRUE(WriteByteVolumePair(header, v, &error)) << error;
}

testproc::Result Vakreg(const testproc::TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{PROG_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return testproc::run(argv, dir.path());
}

const std::vector<std::string> kRegister = {
    "-ref",  "R.hdr", "-in",       "A.hdr", "-out", "temp_cbq.hdr", "-omat",    "temp",
    "-searchrx", "-30", "30",      "-searchry", "-30", "30",        "-searchrz", "-30",
    "30",    "-dof",  "12",        "-cost", "corratio", "-bins",    "256"};
const std::vector<std::string> kApply = {"-ref",  "R.hdr",     "-in",      "L.hdr",
                                         "-out",  "temp_label.hdr", "-init", "temp",
                                         "-applyxfm", "-interp", "nearestneighbour"};

// Normalised correlation over the voxels where either volume is not 0.
double MaskedNcc(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                 const std::vector<unsigned char>& mask) {
  double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (mask[i] == 0 && a[i] == 0) continue;
    n += 1;
    sa += a[i];
    sb += b[i];
    saa += a[i] * double(a[i]);
    sbb += b[i] * double(b[i]);
    sab += a[i] * double(b[i]);
  }
  return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

// The mean overlap ratio over the nonzero labels of a.
double MeanDice(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  std::set<int> labels(a.begin(), a.end());
  labels.erase(0);
  double sum = 0;
  for (int label : labels) {
    double both = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      na += a[i] == label;
      nb += b[i] == label;
      both += a[i] == label && b[i] == label;
    }
    sum += 2 * both / (na + nb);
  }
  return sum / labels.size();
}

// The console of an alignment of the atlas A onto R: a line as it starts,
// naming both and the stages, so that a long run is not silent before its
// first stage ends; then one line per search stage, coarse to fine, each with
// its scale and a best cost from 0 to 1.
void ExpectAlignmentConsole(const std::string& out) {
  const std::string start =
      "vakreg: aligning A.hdr (48 x 48 x 32 voxels of 1 x 1 x 1 mm) onto R.hdr (48 x 48 x 32 "
      "voxels of 1 x 1 x 1 mm) in 3 stages\n";
  ASSERT_EQ(out.compare(0, start.size(), start), 0) << out;
  const char* const scales[] = {"scale 4 voxels (smoothing sigma 2 mm)",
                                "scale 2 voxels (smoothing sigma 1 mm)", "scale 1 voxel (no smoothing)"};
  std::size_t at = start.size();
  for (int stage = 1; stage <= 3; ++stage) {
    const std::string start =
        "vakreg: stage " + std::to_string(stage) + " of 3, " + scales[stage - 1] + ": best cost ";
    ASSERT_EQ(out.compare(at, start.size(), start), 0) << out;
    const std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << out;
    const double cost = std::atof(out.substr(at + start.size(), end).c_str());
    EXPECT_GE(cost, 0) << out;
    EXPECT_LT(cost, 1) << out;
    at = end + 1;
  }
  EXPECT_EQ(at, out.size()) << out;
}

class vakreg : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePair(dir / "R.hdr", Sample().moved);
    WritePair(dir / "A.hdr", Sample().atlas);
    WritePair(dir / "L.hdr", Sample().labels);
  }
  testproc::TempDir dir;
};

TEST_F(vakreg, RegistersTheAtlasOntoItsAffineImage) {
  const auto result = Vakreg(dir, kRegister);
  ASSERT_EQ(result.status, 0) << result.err;
  ExpectAlignmentConsole(result.out);
  EXPECT_EQ(testproc::read_file(dir / "temp_cbq.hdr").size(), 348u);
  const auto out = testproc::read_file(dir / "temp_cbq.img");
  ASSERT_EQ(out.size(), 73728u);
  EXPECT_TRUE(testproc::exists(dir / "temp"));

  const Data& d = Sample();
  const double before = MaskedNcc(d.moved, d.atlas, d.atlas);
  const double after = MaskedNcc(d.moved, out, d.atlas);
  EXPECT_GE(after, 0.95);
  EXPECT_GT(after, before);
  std::printf("masked NCC before %.4f after %.4f\n", before, after);

  const auto applied = Vakreg(dir, kApply);
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, "") << "applying a matrix searches nothing";
  const auto labels = testproc::read_file(dir / "temp_label.img");
  ASSERT_EQ(labels.size(), 73728u);
  const std::set<unsigned char> original(d.labels.begin(), d.labels.end());
  for (unsigned char v : std::set<unsigned char>(labels.begin(), labels.end()))
    EXPECT_TRUE(original.count(v)) << "label value " << int(v) << " is not an atlas label";
  const double dice = MeanDice(d.movedLabels, labels);
  EXPECT_GE(dice, 0.85);
  std::printf("mean Dice %.4f (unaligned %.4f)\n", dice, MeanDice(d.movedLabels, d.labels));
}

TEST_F(vakreg, SameInputsGiveTheSameBytes) {
  ASSERT_EQ(Vakreg(dir, kRegister).status, 0);
  ASSERT_EQ(Vakreg(dir, kApply).status, 0);
  const auto image = testproc::read_file(dir / "temp_cbq.img");
  const auto matrix = testproc::read_file(dir / "temp");
  const auto labels = testproc::read_file(dir / "temp_label.img");
  ASSERT_EQ(Vakreg(dir, kRegister).status, 0);
  ASSERT_EQ(Vakreg(dir, kApply).status, 0);
  EXPECT_EQ(testproc::read_file(dir / "temp_cbq.img"), image);
  EXPECT_EQ(testproc::read_file(dir / "temp"), matrix);
  EXPECT_EQ(testproc::read_file(dir / "temp_label.img"), labels);
}

// The image layer marks the storage order of an axis with a negative voxel
// size, so the suite's own outputs carry one: such pairs align as their
// lengths say, to the same matrix as the same voxels under positive sizes.
TEST_F(vakreg, NegativeVoxelSizesCountByTheirLength) {
  ASSERT_EQ(Vakreg(dir, kRegister).status, 0);
  const auto matrix = testproc::read_file(dir / "temp");
  for (const char* name : {"R", "A"}) {
    const auto bytes = testproc::read_file(dir / (std::string(name) + ".hdr"));
    AnalyzeHeader h;
    ASSERT_EQ(bytes.size(), sizeof h);
    std::memcpy(&h, bytes.data(), sizeof h);
    h.pixdim[1] = -h.pixdim[1];
    h.pixdim[3] = -h.pixdim[3];
    testproc::write_file(dir / (std::string(name) + "n.hdr"), &h, sizeof h);
    const auto voxels = testproc::read_file(dir / (std::string(name) + ".img"));
    testproc::write_file(dir / (std::string(name) + "n.img"), voxels.data(), voxels.size());
  }
  std::vector<std::string> args = kRegister;
  std::replace(args.begin(), args.end(), std::string("R.hdr"), std::string("Rn.hdr"));
  std::replace(args.begin(), args.end(), std::string("A.hdr"), std::string("An.hdr"));
  const auto r = Vakreg(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testproc::read_file(dir / "temp"), matrix);
}

TEST_F(vakreg, BadInput) {
  AnalyzeHeader shorts = ByteVolumeHeader(4, 4, 4, 1, 1, 1);
  shorts.datatype = 4;
  shorts.bitpix = 16;
  testproc::write_file(dir / "S.hdr", &shorts, sizeof shorts);
  const std::vector<unsigned char> shortVoxels(128, 0);
  testproc::write_file(dir / "S.img", shortVoxels.data(), shortVoxels.size());
  const std::string badMatrix = "1 0 0 0\n0 1 0 0\n0 0 x 0\n0 0 0 1\n";
  testproc::write_file(dir / "bad.mat", badMatrix.data(), badMatrix.size());
  const std::string shortMatrix = "1 0 0 0\n0 1 0 0\n";
  testproc::write_file(dir / "short.mat", shortMatrix.data(), shortMatrix.size());
  const std::string identity = "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
  testproc::write_file(dir / "id.mat", identity.data(), identity.size());
  // The atlas under headers whose voxel size along one axis the alignment
  // cannot compute with.
  const std::pair<const char*, std::pair<int, float>> voxelSizes[] = {
      {"huge", {1, 1e20f}},     {"tiny", {2, 1e-30f}},       {"zero", {3, 0.0f}},
      {"hugenegative", {1, -1e20f}}, {"nan", {2, std::nanf("")}}};
  for (const auto& [name, axisSize] : voxelSizes) {
    AnalyzeHeader h = ByteVolumeHeader(kGrid.rows, kGrid.columns, kGrid.planes, 1, 1, 1);
    h.pixdim[axisSize.first] = axisSize.second;
    testproc::write_file(dir / (std::string(name) + ".hdr"), &h, sizeof h);
    testproc::write_file(dir / (std::string(name) + ".img"), Sample().atlas.data(),
                         Sample().atlas.size());
  }
  WritePair(dir / "black.hdr", std::vector<unsigned char>(kGrid.count(), 0));
  WritePair(dir / "flat.hdr", std::vector<unsigned char>(kGrid.count(), 100));
  WritePair(dir / "one.hdr", {100}, phantom::Grid(1, 1, 1));
  // Contrast only in the outermost layer, which the cost leaves out: every
  // stage ends at the worst cost.
  std::vector<unsigned char> corner(kGrid.count(), 0);
  corner[0] = 255;
  WritePair(dir / "corner.hdr", corner);
  const phantom::Grid slice(kGrid.rows, kGrid.columns, 1);
  WritePair(dir / "slice.hdr",
            std::vector<unsigned char>(Sample().atlas.begin(),
                                       Sample().atlas.begin() + slice.count()),
            slice);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* message;
    bool misuse;  // a wrong command line: the usage comes first
  };
  auto align = [](const std::string& ref, const std::string& in) {
    return std::vector<std::string>{"-ref", ref, "-in", in, "-out", "o.hdr", "-omat", "m"};
  };
  const std::vector<Case> cases = {
      {"unknown option", {"-ref", "R.hdr", "-in", "A.hdr", "-out", "o.hdr", "-fast"}, "-fast",
       true},
      {"no arguments", {}, "missing -ref", true},
      {"missing -ref", {"-in", "A.hdr", "-out", "o.hdr"}, "missing -ref", true},
      {"missing -in", {"-ref", "R.hdr", "-out", "o.hdr"}, "missing -in", true},
      {"missing -out", {"-ref", "R.hdr", "-in", "A.hdr"}, "missing -out", true},
      {"-out not .hdr", {"-ref", "R.hdr", "-in", "A.hdr", "-out", "o.img"}, ".hdr", true},
      {"-applyxfm without -init", {"-ref", "R.hdr", "-in", "A.hdr", "-out", "o.hdr", "-applyxfm"},
       "-init", true},
      {"unreadable header", {"-ref", "none.hdr", "-in", "A.hdr", "-out", "o.hdr"},
       "No such file", false},
      {"non-byte header", {"-ref", "R.hdr", "-in", "S.hdr", "-out", "o.hdr"}, "8-bit", false},
      {"malformed matrix",
       {"-ref", "R.hdr", "-in", "L.hdr", "-out", "o.hdr", "-init", "bad.mat", "-applyxfm"},
       "malformed", false},
      {"short matrix",
       {"-ref", "R.hdr", "-in", "L.hdr", "-out", "o.hdr", "-init", "short.mat", "-applyxfm"},
       "malformed", false},
      {"missing matrix",
       {"-ref", "R.hdr", "-in", "L.hdr", "-out", "o.hdr", "-init", "none.mat", "-applyxfm"},
       "No such file", false},
      {"dof 6", {"-ref", "R.hdr", "-in", "A.hdr", "-out", "o.hdr", "-dof", "6"}, "-dof", true},
      {"option without value", {"-ref", "R.hdr", "-in", "A.hdr", "-out"}, "-out", true},
      {"reference voxel size 1e20", align("huge.hdr", "A.hdr"), "huge.hdr: voxel size 1e+20",
       false},
      {"reference voxel size 1e-30", align("tiny.hdr", "A.hdr"), "tiny.hdr: voxel size 1e-30",
       false},
      {"input voxel size 0", align("R.hdr", "zero.hdr"), "zero.hdr: voxel size 0", false},
      {"reference voxel size -1e20", align("hugenegative.hdr", "A.hdr"),
       "hugenegative.hdr: voxel size -1e+20", false},
      {"input voxel size NaN", align("R.hdr", "nan.hdr"), "nan.hdr: voxel size nan", false},
      {"applied to an input of voxel size NaN",
       {"-ref", "R.hdr", "-in", "nan.hdr", "-out", "o.hdr", "-init", "id.mat", "-applyxfm"},
       "nan.hdr: voxel size nan", false},
      {"all-zero input", align("R.hdr", "black.hdr"), "black.hdr: every voxel is 0", false},
      {"constant reference", align("flat.hdr", "A.hdr"), "flat.hdr: every voxel is 100", false},
      {"1 x 1 x 1 reference", align("one.hdr", "A.hdr"), "one.hdr: 1 x 1 x 1 voxels", false},
      {"1 x 1 x 1 input", align("R.hdr", "one.hdr"), "one.hdr: 1 x 1 x 1 voxels", false},
      {"single-plane input", align("R.hdr", "slice.hdr"), "slice.hdr: 48 x 48 x 1 voxels", false},
      {"worst final cost, correlation ratio", align("corner.hdr", "A.hdr"),
       "aligning A.hdr onto corner.hdr ends at the worst possible cost (1)", false},
      {"worst final cost, normalised correlation",
       {"-ref", "corner.hdr", "-in", "A.hdr", "-out", "o.hdr", "-omat", "m", "-cost", "normcorr"},
       "ends at the worst possible cost (1)", false},
      {"-omat in a missing directory",
       {"-ref", "R.hdr", "-in", "A.hdr", "-out", "o.hdr", "-omat", "none/m"},
       "-omat none/m: directory none does not exist", false},
  };
  const std::string usage = Vakreg(dir, {"-h"}).err;
  for (const Case& c : cases) {
    const auto result = Vakreg(dir, c.args);
    EXPECT_EQ(result.status, 1) << c.what;
    const std::string first = c.misuse ? usage : "";
    ASSERT_EQ(result.err.substr(0, first.size()), first) << c.what << ": " << result.err;
    const std::string line = result.err.substr(first.size());
    EXPECT_EQ(line.rfind("vakreg: ", 0), 0u) << c.what << ": " << line;
    EXPECT_NE(line.find(c.message), std::string::npos) << c.what << ": " << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.what << ": one line";
    for (const char* written : {"o.hdr", "o.img", "m"}) {
      EXPECT_FALSE(testproc::exists(dir / written)) << c.what << ": " << written;
      std::remove((dir / written).c_str());
    }
  }
}

// An output that is an input or another output, by any path, is refused
// before anything is written: every file in the directory stays as it was.
TEST_F(vakreg, OutputsNamingInputsOrEachOtherAreRefused) {
  namespace fs = std::filesystem;
  const std::string identity = "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
  testproc::write_file(dir / "id.mat", identity.data(), identity.size());
  testproc::write_file(dir / "o.img", identity.data(), identity.size());
  fs::create_directory(dir / "sub");
  fs::create_symlink("A.img", dir / "link.img");
  // Names of files yet to be made: deep/../.. is the directory itself, dm
  // a link to n.img.
  fs::create_directory(dir / "sub/inner");
  fs::create_directory_symlink("sub/inner", dir / "deep");
  fs::create_symlink("n.img", dir / "dm");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  };
  auto align = [](const std::string& out, const std::string& matrix) {
    return std::vector<std::string>{"-ref", "R.hdr", "-in", "A.hdr", "-out", out, "-omat", matrix};
  };
  auto apply = [](const std::string& ref, const std::string& out, const std::string& matrix) {
    return std::vector<std::string>{"-ref", ref,    "-in",  "L.hdr",    "-out",
                                    out,    "-init", matrix, "-applyxfm"};
  };
  const Case cases[] = {
      {"-omat the reference's image", align("n.hdr", "R.img"),
       "-omat 'R.img' is the same file as the image of -ref 'R.img', which the run reads"},
      {"-out the input", align("A.hdr", "m"),
       "-out 'A.hdr' is the same file as -in 'A.hdr', which the run reads"},
      {"-out another path to the input", align("sub/../A.hdr", "m"),
       "-out 'sub/../A.hdr' is the same file as -in 'A.hdr'"},
      {"-omat a link to the input's image", align("n.hdr", "link.img"),
       "-omat 'link.img' is the same file as the image of -in 'A.img'"},
      {"-omat the -out header", align("n.hdr", "n.hdr"),
       "-out 'n.hdr' and -omat 'n.hdr' are the same file"},
      {"-omat the -out image", align("n.hdr", "./n.img"),
       "the image of -out 'n.img' and -omat './n.img' are the same file"},
      {"-omat the -out header through '..' after a link", align("deep/../../n.hdr", "n.hdr"),
       "-out 'deep/../../n.hdr' and -omat 'n.hdr' are the same file"},
      {"-omat a dangling link to the -out image", align("n.hdr", "dm"),
       "the image of -out 'n.img' and -omat 'dm' are the same file"},
      {"-out over the reference when applying", apply("R.hdr", "R.hdr", "id.mat"),
       "-out 'R.hdr' is the same file as -ref 'R.hdr'"},
      {"the -out image over the applied matrix", apply("R.hdr", "o.hdr", "o.img"),
       "the image of -out 'o.img' is the same file as -init 'o.img'"},
  };
  auto snapshot = [this] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      files[entry.path().string()] = entry.is_regular_file() ? testproc::digest(entry.path()) : "";
    return files;
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    const auto result = Vakreg(dir, c.args);
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.err.rfind("vakreg: ", 0), 0u) << c.what << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << c.what << ": one line";
    EXPECT_EQ(snapshot(), before) << c.what << ": a file was written";
  }
}

TEST_F(vakreg, HelpPrintsTheUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-ref", "R.hdr", "--help"}}) {
    const auto result = Vakreg(dir, args);
    EXPECT_EQ(result.status, 0) << args.back();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Usage: vakreg -ref R.hdr -in I.hdr -out O.hdr", 0), 0u)
        << result.err;
  }
}

// The middle planes of a textured head 32 planes taller than the grid less
// its margins, so that the first and last planes cut through the brain, as
// in a scan cut at the neck and the crown, with `margin` empty planes added
// above and below.
std::vector<unsigned char> CutHead(const phantom::Grid& grid, int margin) {
  const int cut = 16;
  phantom::Grid full(grid.rows, grid.columns, grid.planes - 2 * margin + 2 * cut);
  std::copy(grid.voxel, grid.voxel + 3, full.voxel);
  phantom::HeadOptions texture;
  texture.noise = phantom::Noise::rician;
  texture.sigma = 8;
  const auto head = phantom::to_bytes(phantom::head(full, texture));
  std::vector<unsigned char> out(grid.count(), 0);
  for (int p = margin; p < grid.planes - margin; ++p)
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 0; c < grid.columns; ++c)
        out[grid.index(p, r, c)] = head[full.index(p - margin + cut, r, c)];
  return out;
}

struct Misfit {
  double mean, largest;
  std::string console;  // the alignment's, when it ran
};

// The head H of the reference is moved by the rigid map S (the input shows
// H(S(y)) at y); the alignment T is right where S(T(x)) = x. Returns the mean
// and the largest |S(T(x)) - x| in millimetres over the voxels of H's head.
Misfit MisfitOver(const phantom::Grid& grid, const std::vector<unsigned char>& head,
                  const std::vector<Fvector3d>& field, const AffineTransformType& t) {
  // S in file axes (columns, rows, planes): S(y) = o + L y, read off the field.
  auto at = [&](int c, int r, int p) {
    const Fvector3d& d = field[grid.index(p, r, c)];
    return std::array<double, 3>{c + d.y, r + d.x, p + d.z};
  };
  const auto o = at(0, 0, 0);
  const std::array<double, 3> e[3] = {at(1, 0, 0), at(0, 1, 0), at(0, 0, 1)};
  double sum = 0, largest = 0;
  std::size_t count = 0;
  for (int p = 0; p < grid.planes; ++p)
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 0; c < grid.columns; ++c) {
        if (head[grid.index(p, r, c)] == 0) continue;
        AffineTransformType::InputPointType x;
        x[0] = c;
        x[1] = r;
        x[2] = p;
        const auto y = t.TransformPoint(x);
        double squares = 0;
        for (int a = 0; a < 3; ++a) {
          double s = o[a];
          for (int b = 0; b < 3; ++b) s += (e[b][a] - o[a]) * y[b];
          squares += (s - x[a]) * (s - x[a]);
        }
        sum += std::sqrt(squares);
        largest = std::max(largest, std::sqrt(squares));
        ++count;
      }
  return {sum / count, largest, ""};
}

// Aligns M.hdr onto H.hdr in `dir` with the atlas alignment's options and
// the given cost: the matrix found, or null after a test failure; `console`
// gets what the run printed.
AffineTransformType::Pointer AlignedMatrix(const testproc::TempDir& dir, const char* cost,
                                           std::string* console) {
  const auto result =
      Vakreg(dir, {"-ref", "H.hdr", "-in", "M.hdr", "-out", "out.hdr", "-omat", "temp",
                   "-searchrx", "-30", "30", "-searchry", "-30", "30", "-searchrz", "-30", "30",
                   "-dof", "12", "-cost", cost, "-bins", "256"});
  *console = result.out;
  EXPECT_EQ(result.status, 0) << result.err;
  auto t = AffineTransformType::New();
  std::string error;
  if (result.status != 0 || !ReadMatrixFile(dir / "temp", t.GetPointer(), &error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return t;
}

// Aligns the head to its copy moved by a rigid map (degrees about, shift
// along each axis), made with 0 beyond the head's grid as resamplers make
// one, with the given cost; the misfit of the matrix found.
Misfit AlignedMisfit(const phantom::Grid& grid, const std::vector<unsigned char>& head,
                     const float degrees[3], const float shift[3], const char* cost) {
  const auto field = phantom::affine_field(grid, degrees, 1.0f, shift);
  testproc::TempDir dir;
  WritePair(dir / "H.hdr", head, grid);
  WritePair(dir / "M.hdr", phantom::warp(grid, head, field, false), grid);
  std::string console;
  const auto t = AlignedMatrix(dir, cost, &console);
  if (!t) return {1e9, 1e9, console};
  Misfit misfit = MisfitOver(grid, head, field, *t);
  misfit.console = console;
  return misfit;
}

// The estimate must not depend on how much empty space lies around the head:
// where the reference maps beyond the input (or the input beyond the
// reference) nothing is known, and it must not count as a match to zeros.
// The moved copy is made as resamplers make one, with 0 beyond the head's
// grid, so its values next to the cut planes are mixed with that 0.
TEST(vakregEdges, HeadMeetingFirstAndLastPlanesIsRecoveredWithAndWithoutMargins) {
  const float degrees[3] = {8, -7, 5}, shift[3] = {2, -3, 3};
  for (const int margin : {0, 6})
    for (const char* cost : {"corratio", "normcorr"}) {
      SCOPED_TRACE(std::string(cost) + ", margin " + std::to_string(margin));
      const phantom::Grid grid(40, 44, 24 + 2 * margin);
      const auto head = CutHead(grid, margin);
      for (const int plane : {margin, grid.planes - 1 - margin}) {
        const auto first = head.begin() + grid.index(plane, 0, 0);
        ASSERT_NE(std::count(first, first + grid.rows * grid.columns, 0), grid.rows * grid.columns)
            << "the head meets plane " << plane;
      }
      const Misfit misfit = AlignedMisfit(grid, head, degrees, shift, cost);
      EXPECT_LE(misfit.mean, 0.05);
      EXPECT_LE(misfit.largest, 0.15);
      std::printf("%s margin %d: error mean %.3f mm, largest %.3f mm\n", cost, margin,
                  misfit.mean, misfit.largest);
    }
}

// A slab of a few planes cut from a head, as a scan of a few thick slices
// is, moved within its planes: the coarsest stage's samples (every 4th
// voxel) must still tie the plane axis down, or the search drifts along it
// and the finer stages find no pose that overlaps.
TEST(vakregEdges, ThinSlabCutThroughTheHeadIsAligned) {
  const float degrees[3] = {0, 0, 6}, shift[3] = {2, -1, 0};
  for (const int planes : {8, 9, 10})
    for (const char* cost : {"corratio", "normcorr"}) {
      SCOPED_TRACE(std::string(cost) + ", " + std::to_string(planes) + " planes");
      const phantom::Grid grid(48, 48, planes);
      const auto head = CutHead(grid, 0);
      const Misfit misfit = AlignedMisfit(grid, head, degrees, shift, cost);
      EXPECT_LE(misfit.mean, 0.5) << misfit.console;
      EXPECT_LE(misfit.largest, 1.0) << misfit.console;
    }
}

// A slab of a few thick planes: the middle planes of a textured head, 96 x 80
// voxels of 2 x 2 mm in plane, 5 mm apart, as the file's axis `across`.
ByteVolume ThickSlab(int planes, int across) {
  phantom::Grid grid(80, 96, planes);
  grid.voxel[0] = 2;
  grid.voxel[1] = 2;
  grid.voxel[2] = 5;
  const auto head = CutHead(grid, 0);
  ByteVolume slab;
  const int along[3] = {grid.columns, grid.rows, grid.planes};
  const float spacing[3] = {grid.voxel[1], grid.voxel[0], grid.voxel[2]};
  // File axis a of the slab is axis axes[a] of the head (0 columns, 1 rows,
  // 2 planes).
  int axes[3] = {0, 1, 2};
  std::swap(axes[across], axes[2]);
  for (int a = 0; a < 3; ++a) {
    slab.size[a] = along[axes[a]];
    slab.spacing[a] = spacing[axes[a]];
  }
  slab.voxels.resize(slab.count());
  for (int k = 0; k < slab.size[2]; ++k)
    for (int j = 0; j < slab.size[1]; ++j)
      for (int i = 0; i < slab.size[0]; ++i) {
        int at[3];
        at[axes[0]] = i;
        at[axes[1]] = j;
        at[axes[2]] = k;
        slab.voxels[(static_cast<std::size_t>(k) * slab.size[1] + j) * slab.size[0] + i] =
            head[grid.index(at[2], at[1], at[0])];
      }
  return slab;
}

// Aligns the slab to its copy moved within its planes (rotated by `degrees`
// about the axis `across` through the slab's centre, then shifted by `shift`
// millimetres along the other two axes in order), resampled with 0 beyond
// the grid; the mean and largest error of the matrix found over the head, in
// millimetres.
Misfit SlabMisfit(const ByteVolume& slab, int across, double degrees, const double shift[2],
                  const char* cost) {
  const int u = across == 0 ? 1 : 0, v = across == 2 ? 1 : 2;
  // The pull-back P of the motion: the copy shows at P^-1(x) what the slab
  // shows at x, and the alignment is right where it maps x to P^-1(x).
  auto pull = AffineTransformType::New();
  AffineTransformType::InputPointType centre;
  for (int a = 0; a < 3; ++a) centre[a] = 0.5 * (slab.size[a] - 1) * slab.spacing[a];
  pull->SetCenter(centre);
  const double r = degrees * 3.14159265358979323846 / 180;
  AffineTransformType::MatrixType m;
  m.SetIdentity();
  m(u, u) = std::cos(r);
  m(u, v) = -std::sin(r);
  m(v, u) = std::sin(r);
  m(v, v) = std::cos(r);
  pull->SetMatrix(m);
  AffineTransformType::OutputVectorType offset;
  offset.Fill(0);
  offset[u] = shift[0];
  offset[v] = shift[1];
  pull->SetTranslation(offset);

  testproc::TempDir dir;
  std::string error;
  EXPECT_TRUE(WriteByteVolumePair(dir / "H.hdr", slab, &error)) << error;
  EXPECT_TRUE(WriteByteVolumePair(
      dir / "M.hdr", ResampleOnto(slab, slab, *pull, Interpolation::kTrilinear), &error))
      << error;
  std::string console;
  const auto found = AlignedMatrix(dir, cost, &console);
  if (!found) return {1e9, 1e9, console};
  auto expected = AffineTransformType::New();
  pull->GetInverse(expected);
  double sum = 0, largest = 0;
  std::size_t count = 0, index = 0;
  for (int k = 0; k < slab.size[2]; ++k)
    for (int j = 0; j < slab.size[1]; ++j)
      for (int i = 0; i < slab.size[0]; ++i, ++index) {
        if (slab.voxels[index] == 0) continue;
        AffineTransformType::InputPointType x;
        x[0] = i * slab.spacing[0];
        x[1] = j * slab.spacing[1];
        x[2] = k * slab.spacing[2];
        const double e = found->TransformPoint(x).EuclideanDistanceTo(expected->TransformPoint(x));
        sum += e;
        largest = std::max(largest, e);
        ++count;
      }
  return {sum / count, largest, console};
}

// Slabs of two to five planes 5 mm apart, as a scan of a few thick slices
// is, aligned to a copy of themselves moved within their planes. Along an
// axis of so few planes the coarse stages sample every plane, and on two or
// three planes the spacing and tilt across them stay as the headers give
// them: searched, the planes stretch over the slab and the slab tilts out of
// itself, up to 35 mm off.
TEST(vakregEdges, ThickSlabMovedWithinItsPlanesIsAligned) {
  struct Case {
    int planes, across;
    double degrees, shift[2];
  };
  const Case cases[] = {
      {2, 2, 0, {0, 3}}, {3, 2, 0, {3, 0}},  {4, 2, 0, {0, 3}},   {5, 2, 0, {0, 3}},
      {2, 2, 10, {6, -4}}, {3, 2, -20, {-3, 5}}, {2, 0, 10, {6, -4}}, {3, 1, 10, {6, -4}},
  };
  for (const Case& c : cases)
    for (const char* cost : {"corratio", "normcorr"}) {
      SCOPED_TRACE(std::string(cost) + ", " + std::to_string(c.planes) + " planes along axis " +
                   std::to_string(c.across + 1) + ", " + std::to_string(c.degrees) + " degrees");
      const Misfit misfit =
          SlabMisfit(ThickSlab(c.planes, c.across), c.across, c.degrees, c.shift, cost);
      EXPECT_LE(misfit.mean, 0.25) << misfit.console;
      EXPECT_LE(misfit.largest, 0.5) << misfit.console;
      std::printf("%s %d planes along axis %d, %g degrees: error mean %.3f mm, largest %.3f mm\n",
                  cost, c.planes, c.across + 1, c.degrees, misfit.mean, misfit.largest);
    }
}

// Heads of 24 x 24 x 16 voxels, as small as the test data serialparc
// aligns: every 4th voxel gives too few samples to fill the cost's bins, and
// a pose that overlaps in a few dozen of them, each alone in its bin, scored
// about 0 and won the search. The atlas onto the mean of itself and a
// slightly warped copy (the implicit template serialparc aligns it to) must
// come out close to the identity, and the atlas onto itself, searched over
// the default range, must come out as the identity rather than a quarter turn.
TEST(vakregEdges, SmallHeadsAreAlignedNotTrappedWherePosesHardlyOverlap) {
  const phantom::Grid grid(24, 24, 16);
  const std::vector<Fvector3d> identity(grid.count(), Fvector3d{0, 0, 0});
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto atlas = phantom::to_bytes(phantom::head(grid, {phantom::Noise::rician, 4.0f, seed}));
    const auto warped =
        phantom::warp(grid, atlas, phantom::smooth_field(grid, 2.0f, 20 + seed), false);
    std::vector<unsigned char> mean(atlas.size());
    for (std::size_t i = 0; i < atlas.size(); ++i)
      mean[i] = static_cast<unsigned char>((atlas[i] + warped[i] + 1) / 2);

    testproc::TempDir dir;
    WritePair(dir / "H.hdr", mean, grid);
    WritePair(dir / "M.hdr", atlas, grid);
    std::string console;
    const auto t = AlignedMatrix(dir, "corratio", &console);
    ASSERT_TRUE(t) << console;
    const Misfit misfit = MisfitOver(grid, atlas, identity, *t);
    EXPECT_LE(misfit.mean, 1.0) << console;
    EXPECT_LE(misfit.largest, 2.0) << console;
    std::printf("seed %u onto the template: error mean %.3f mm, largest %.3f mm\n", seed,
                misfit.mean, misfit.largest);

    testproc::TempDir self;
    WritePair(self / "H.hdr", atlas, grid);
    WritePair(self / "M.hdr", atlas, grid);
    const auto result = Vakreg(self, {"-ref", "H.hdr", "-in", "M.hdr", "-out", "out.hdr",
                                      "-omat", "temp", "-dof", "12"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto found = AffineTransformType::New();
    std::string error;
    ASSERT_TRUE(ReadMatrixFile(self / "temp", found.GetPointer(), &error)) << error;
    const Misfit onItself = MisfitOver(grid, atlas, identity, *found);
    EXPECT_LE(onItself.largest, 0.1) << result.out;
  }
}

// The toolkit's image reader (a real client of Analyze pairs) reads what
// makeaheader describes.
TEST(makeaheaderPairs, ToolkitReaderReadsThePair) {
  testproc::TempDir dir;
  const auto& voxels = Sample().atlas;
  testproc::write_file(dir / "v.img", voxels.data(), voxels.size());
  const auto made =
      testproc::run({MAKEAHEADER_PATH, dir / "v.hdr", "0", "48", "48", "32", "1", "1", "1"});
  ASSERT_EQ(made.status, 0) << made.err;

  using ImageType = itk::Image<unsigned char, 3>;
  auto reader = itk::ImageFileReader<ImageType>::New();
  reader->SetFileName(dir / "v.hdr");
  ASSERT_NO_THROW(reader->Update());
  const ImageType* image = reader->GetOutput();
  const auto size = image->GetLargestPossibleRegion().GetSize();
  EXPECT_EQ(size[0], 48u);
  EXPECT_EQ(size[1], 48u);
  EXPECT_EQ(size[2], 32u);
  const unsigned char* data = image->GetBufferPointer();
  EXPECT_EQ(std::vector<unsigned char>(data, data + voxels.size()), voxels);
}

}  // namespace
