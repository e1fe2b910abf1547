/*
 * Checks reading and saving of volumes, series and complex images against real files in a
 * temporary directory. The write helpers build an input through the lower file layer or the NIfTI
 * library, some tests then patch or cut its bytes, and the results are compared with values worked
 * out from the voxel index. Orientation runs through many tests: a read with a true last argument
 * brings a neurological file into radiological memory order, and a save turns such a volume back
 * for the write and then restores it, so both the file and the memory are checked. Failures are
 * compared by the text that image_exception_line returns, and cases that end or limit the process
 * run as death tests in a child.
 */
#include "io/generalio.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "core/tests/image_exception_capture.h"
#include "functions/complexvolume.h"
#include "io_test_support.h"
#include "series/volaris4D.h"

namespace {

using iotest::OutputTypeGuard;
using VOLARIS::volume;
using VOLARIS::volume4D;

// ---- Names and data-type codes ---------------------------------------------------------

TEST(GeneralioNames, PathsAndBaseNames) {
  // Everything after the last slash is cut in place. A name without a slash leaves an empty path
  // and still counts as success (0), while a name that already ends in a slash stays whole.
  const std::pair<std::string, std::string> paths[] = {
      {"/data/subj/t1.nii", "/data/subj/"}, {"/t1", "/"}, {"t1", ""}, {"a/b/", "a/b/"}};
  for (const auto& [name, dir] : paths) {
    std::string n = name;
    EXPECT_EQ(VOLARIS::find_pathname(n), 0);
    EXPECT_EQ(n, dir) << name;
  }
  std::string empty;
  EXPECT_EQ(VOLARIS::find_pathname(empty), -1);
  // The directory stays in the base name and both parts of a double extension go. make_basename
  // below does the same to its argument in place and returns a status.
  EXPECT_EQ(VOLARIS::vqxbasename("dir/brain.nii.gz"), "dir/brain");
  std::string b = "t1.hdr.gz";
  EXPECT_EQ(VOLARIS::make_basename(b), 0);
  EXPECT_EQ(b, "t1");
}

TEST(GeneralioTypes, CodesOfVoxelTypesAndClosestTypes) {
  // The overload is chosen by the argument's static type and the pointer is not followed, so null
  // will do. The char type maps to code 2, unsigned 8-bit, although char may be signed.
  EXPECT_EQ(VOLARIS::dtype(static_cast<const char*>(nullptr)), 2);
  EXPECT_EQ(VOLARIS::dtype(volume<short>()), 4);
  EXPECT_EQ(VOLARIS::dtype(volume<int>()), 8);
  EXPECT_EQ(VOLARIS::dtype(volume<float>()), 16);
  EXPECT_EQ(VOLARIS::dtype(static_cast<const double*>(nullptr)), 64);
  // A series is not examined either: empty ones do.
  EXPECT_EQ(VOLARIS::dtype(volume4D<char>()), 2);
  EXPECT_EQ(VOLARIS::dtype(volume4D<short>()), 4);
  EXPECT_EQ(VOLARIS::dtype(volume4D<int>()), 8);
  EXPECT_EQ(VOLARIS::dtype(volume4D<float>()), 16);
  EXPECT_EQ(VOLARIS::dtype(volume4D<double>()), 64);
  EXPECT_EQ(VOLARIS::dtype(std::string()), -1);
  EXPECT_EQ(VOLARIS::vqxFileType(""), -1);

  // Each pair is a stored NIfTI code and the code of the voxel type chosen to hold it. Signed
  // bytes (256) share the char type, unsigned 16-bit (512) needs int because 65535 does not fit a
  // short, and unsigned 32-bit and both 64-bit integers (768, 1280, 1024) go to float.
  const std::pair<short, short> table[] = {{2, 2},   {256, 2},   {4, 4},    {8, 8},   {512, 8},
                                           {16, 16}, {768, 16},  {1024, 16}, {1280, 16}, {64, 64}};
  for (const auto& [code, expected] : table) EXPECT_EQ(VOLARIS::closestTemplatedType(code), expected) << code;
  // The capture starts anew for each code, because reading the captured text also ends the
  // capture. Both codes give -1 and a message that names the code.
  for (short code : {1792, 1536}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(VOLARIS::closestTemplatedType(code), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Datatype " + std::to_string(code) + " is NOT supported - please check your image\n");
  }
  testing::internal::CaptureStderr();
  // Code 32, single-precision complex, gives the same -1 but has a message of its own, without the
  // number.
  EXPECT_EQ(VOLARIS::closestTemplatedType(32), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "COMPLEX not supported as an independent type\n");
}

// ---- Files ----------------------------------------------------------------------------

class Generalio : public testing::Test {
 protected:
  OutputTypeGuard guard;
  // googletest builds a new fixture object for each test, so a directory and the names under it
  // serve one test; "again" and "kept" can thus be used by two tests.
  testproc::TempDir dir;
  std::string path(const std::string& name) const { return dir / name; }

  // Writes nx*ny*nz*nt stored values through the layer in the given file type, with
  // 1 mm voxels unless `header` sets other fields; returns the base name.
  template <class S>
  std::string write_layer(const std::string& name, int type, short datatype, const std::vector<S>& values, int nx,
                          int ny, int nz, int nt, const std::function<void(VQXIO*)>& header = {}) {
    // The name carries no extension here; the file type adds it: 1 gives .nii, 101 gives .nii.gz
    // and 0 gives an .hdr and .img pair. Callers append what they need to reach the file.
    const std::string base = path(name);
    VOLARIS::VqxRecord w(VqxXOpen(base.c_str(), "w", type));
    // EXPECT rather than ASSERT, since googletest's ASSERT macros compile only in functions that
    // return void.
    EXPECT_NE(w, nullptr);
    VqxSetDim(w.get(), nx, ny, nz, nt);
    VqxSetDataType(w.get(), datatype);
    VqxSetVoxDim(w.get(), 1, 1, 1, 1);
    // Runs after the defaults so that its settings replace them, and before the voxels are
    // written.
    if (header) header(w.get());
    // Only a pointer is passed, so values must cover nx*ny*nz*nt voxels of the width that datatype
    // implies, not of S. One complex voxel, for example, takes two floats.
    VqxWriteAllVolumes(w.get(), values.data());
    EXPECT_EQ(VqxClose(w.get()), 0);
    return base;
  }

  // A NIfTI single file of nx*ny*nz*nt stored values with the given scaling.
  template <class S>
  std::string write_stored(const std::string& name, short datatype, const std::vector<S>& values, int nx, int ny,
                           int nz, int nt, float slope = 0, float intercept = 0) {
    // The default slope of 0 means "no scaling" in NIfTI, so stored values then come back as they
    // are. The lambda can capture by reference because write_layer calls it before returning.
    return write_layer(name, 1, datatype, values, nx, ny, nz, nt,
                       [&](VQXIO* w) { VqxSetIntensityScaling(w, slope, intercept); }) +
           ".nii";
  }

  // nt volumes of 4 x 3 x 2 int16 in a NIfTI single file of 2 mm voxels with the
  // given sform; returns the base name.
  std::string write_oriented(const std::string& name, const std::vector<std::int16_t>& values, int nt,
                             const mat44& sform) {
    // Each volume has 4 * 3 * 2 = 24 voxels, so values must hold 24 * nt numbers.
    return write_layer(name, 1, DT_INT16, values, 4, 3, 2, nt, [&](VQXIO* w) {
      VqxSetVoxDim(w, 2, 2, 2, 1);
      VqxSetStdXform(w, 1, sform);
    });
  }

  // "neuro", stored in neurological order.
  std::string write_neurological(const std::vector<std::int16_t>& values, int nt = 1) {
    return write_oriented("neuro", values, nt, neurological_sform());
  }
  // The first row reads x = 2i - 3: voxel 0 lies at -3 mm and voxel 3 at 3 mm. World x grows with
  // the index, which makes the determinant positive and the order neurological.
  static mat44 neurological_sform() { return iotest::matrix({2, 0, 0, -3, 0, 2, 0, 0, 0, 0, 2, 0}); }

  // nt volumes of 2 x 2 x 2 floats of 1 with voxel sizes 1.5, 2.5, 3.5, repetition
  // time 3, intent 3 (1.5, 2.5, 3.5), display range -4..9, a 30-character auxiliary
  // file and the radiological origin sform, the x voxel size and the repetition
  // time stored negative; returns the file name.
  std::string write_described(const std::string& name, int nt) {
    const std::string file = write_layer(name, 1, DT_FLOAT32, std::vector<float>(8 * nt, 1), 2, 2, 2, nt,
                                         [](VQXIO* w) {
                                           VqxSetVoxDim(w, 1.5f, 2.5f, 3.5f, 3);
                                           VqxSetIntent(w, 3, 1.5f, 2.5f, 3.5f);
                                           VqxSetCalMinMax(w, -4, 9);
                                           VqxSetAuxFile(w, "abcdefghijklmnopqrstuvwxyz0123");
                                           VqxSetStdXform(w, 2, iotest::origin_sform());
                                         }) +
                             ".nii";
    // The signs are patched into the finished file, past the layer's setters. pixdim starts at
    // byte 76 of the header and has 4-byte floats, so entry 1 is at 80 and entry 4 at 92. This
    // works on an uncompressed file in the machine's own byte order.
    std::vector<unsigned char> bytes = iotest::file_bytes(file);
    const float negative[2] = {-1.5f, -3.0f};
    std::memcpy(&bytes[80], &negative[0], 4);  // pixdim[1]
    std::memcpy(&bytes[92], &negative[1], 4);  // pixdim[4]
    iotest::write_bytes(file, bytes.data(), bytes.size());
    return file;
  }
};

// Voxel-to-world scaling without an offset; NEWMAT counts rows and columns from 1. A negative x
// gives radiological order, a positive one neurological.
NEWMAT::Matrix diag_transform(double x, double y, double z) {
  NEWMAT::Matrix m = NEWMAT::IdentityMatrix(4);
  m(1, 1) = x;
  m(2, 2) = y;
  m(3, 3) = z;
  return m;
}

template <class T>
T read_first(const std::string& file) {
  // Reads the whole grid (-1 as an upper bound means the last index) with no flip to radiological,
  // so voxel 0 is the first one stored in the file. The result type T forces the conversion under
  // test.
  volume<T> v;
  short stored = 0;
  VOLARIS::read_volumeROI(v, file, stored, true, 0, 0, 0, -1, -1, -1, false);
  return v(0, 0, 0);
}

TEST_F(Generalio, StoredValuesConvertWithScaling) {
  // The scaling is value * slope + intercept: 3 * 2 + 1 = 7.
  const std::string s16 = write_stored<std::int16_t>("s16", DT_INT16, {3}, 1, 1, 1, 1, 2, 1);
  EXPECT_EQ(read_first<short>(s16), 7);
  const std::string half = write_stored<std::int16_t>("half", DT_INT16, {5}, 1, 1, 1, 1, 0.5f, 0);
  EXPECT_EQ(read_first<float>(half), 2.5f);
  EXPECT_EQ(read_first<double>(half), 2.5);
  // 5 * 0.5 = 2.5 loses its fraction in the integer types. The negative case below tells
  // truncation from rounding down: -2.5 must become -2, not -3.
  EXPECT_EQ(read_first<int>(half), 2);
  EXPECT_EQ(read_first<short>(half), 2);
  EXPECT_EQ(read_first<char>(half), 2);
  const std::string neg = write_stored<std::int16_t>("neg", DT_INT16, {-5}, 1, 1, 1, 1, 0.5f, 0);
  EXPECT_EQ(read_first<int>(neg), -2);
  EXPECT_EQ(read_first<char>(neg), -2);

  // Top-bit values show whether the stored sign is respected: unsigned 255 must not become -1 in
  // an int, and signed -1 must not become 255.
  EXPECT_EQ(read_first<int>(write_stored<std::uint8_t>("u8", DT_UINT8, {255}, 1, 1, 1, 1)), 255);
  EXPECT_EQ(read_first<char>(write_stored<std::uint8_t>("u8c", DT_UINT8, {200}, 1, 1, 1, 1)), static_cast<char>(200));
  EXPECT_EQ(read_first<int>(write_stored<std::int8_t>("s8", DT_INT8, {-1}, 1, 1, 1, 1)), -1);
  EXPECT_EQ(read_first<short>(write_stored<std::uint16_t>("u16", DT_UINT16, {40000}, 1, 1, 1, 1)), -25536);
  EXPECT_EQ(read_first<short>(write_stored<std::int32_t>("s32", DT_INT32, {70000}, 1, 1, 1, 1)), 4464);
  EXPECT_EQ(read_first<short>(write_stored<float>("f32", DT_FLOAT32, {-0.7f}, 1, 1, 1, 1)), 0);
  // Out-of-range floating values saturate instead of being undefined.
  EXPECT_EQ(read_first<int>(write_stored<float>("huge", DT_FLOAT32, {3e9f}, 1, 1, 1, 1)), INT_MAX);
  // NaN has no integer value, and the conversion settles on 0.
  EXPECT_EQ(read_first<short>(write_stored<double>("nan", DT_FLOAT64, {std::nan("")}, 1, 1, 1, 1)), 0);

  // The product and sum are taken in double and rounded to float once at the end. The intercept
  // was stored as a float, so the expected value widens 0.1f and does not use the double 0.1.
  const std::string f64 = write_stored<double>("f64", DT_FLOAT64, {0.7}, 1, 1, 1, 1, 3, 0.1f);
  EXPECT_EQ(read_first<float>(f64), static_cast<float>(0.7 * 3.0 + static_cast<double>(0.1f)));
  // Stored int32 values are scaled in float even for a double target. 2^24 + 1 is not a float, so
  // it becomes 16777216, and adding 0.5 rounds back to the same number; double arithmetic would
  // give 16777217.5.
  const std::string big = write_stored<std::int32_t>("big", DT_INT32, {(1 << 24) + 1}, 1, 1, 1, 1, 1, 0.5f);
  EXPECT_EQ(read_first<double>(big), 16777216.0);
}

TEST_F(Generalio, UnsupportedAndTruncatedDataRaiseAndLeaveTheTarget) {
  const std::string cplx = write_stored<float>("cplx", DT_COMPLEX64, {1, 2}, 1, 1, 1, 1);
  // The target has a size and a value that no file here would give it, and stored starts at -1, so
  // a read that changed either before failing would show.
  volume<float> target(2, 2, 2);
  target = 5;
  short stored = -1;
  const std::string err = image_exception_line(
      [&] { VOLARIS::read_volumeROI(target, cplx, stored, true, 0, 0, 0, -1, -1, -1, true); });
  EXPECT_EQ(err, "Vqxread: DT 32 not supported\n" + image_exception_text(22, "Failed to read volume " + cplx));
  EXPECT_EQ(target.xsize(), 2);
  EXPECT_EQ(target(1, 1, 1), 5);
  EXPECT_EQ(stored, -1);

  // Plain single file, compressed single file and Analyze pair, each cut short.
  std::vector<std::int16_t> values(1000);
  // Pseudo-random voxels keep the compressed file long. The multiplication wraps modulo 2^32, as
  // unsigned arithmetic does, and the shift keeps the upper 16 bits.
  std::uint32_t state = 12345;
  for (auto& v : values) v = static_cast<std::int16_t>((state = state * 1664525u + 1013904223u) >> 16);
  struct Case {
    std::string name, cut;
    int type;
  } cases[] = {{"cut_n", ".nii", 1}, {"cut_g", ".nii.gz", 101}, {"cut_a", ".img", 0}};
  for (const Case& c : cases) {
    const std::string base = write_layer(c.name, c.type, DT_INT16, values, 10, 10, 10, 1);
    std::vector<unsigned char> bytes = iotest::file_bytes(base + c.cut);
    // Thirty bytes are 15 of the 1000 voxels in the plain files. In the gzip file they exceed the
    // 8-byte trailer, so compressed voxel data is lost too and not merely the checksum.
    bytes.resize(bytes.size() - 30);
    iotest::write_bytes(base + c.cut, bytes.data(), bytes.size());
    const std::string e = image_exception_line(
        [&] { VOLARIS::read_volumeROI(target, base + c.cut, stored, true, 0, 0, 0, -1, -1, -1, true); });
    // Searched for rather than compared whole, because the short-read message goes on with details
    // that the test leaves open.
    EXPECT_NE(e.find("Vqxread: short read of "), std::string::npos) << e;
    EXPECT_NE(e.find(image_exception_text(22, "Failed to read volume " + base + c.cut)), std::string::npos);
    EXPECT_EQ(target(1, 1, 1), 5);
  }
}

TEST_F(Generalio, MissingFileAndOversizedHeader) {
  volume<float> v;
  short stored = 0;
  std::string err = image_exception_line(
      [&] { VOLARIS::read_volumeROI(v, "missing.nii.gz", stored, true, 0, 0, 0, -1, -1, -1, true); });
  EXPECT_NE(err.find(image_exception_text(22, "Failed to read volume missing.nii.gz")), std::string::npos);

  // A header that promises 2^32 voxels: refused before anything is allocated.
  const int dims[8] = {3, 2048, 2048, 1024, 1, 1, 1, 1};
  // The last argument 0 creates the image without a data buffer, and the write below is told to
  // put out no voxels. The huge grid therefore costs a few hundred bytes on disk; 2^32 is also a
  // count that 32 bits would wrap to 0.
  nifti_image* nim = nifti_make_new_nim(dims, DT_UINT8, 0);
  ASSERT_NE(nim, nullptr);
  const std::string huge = path("huge.nii");
  nifti_set_filenames(nim, huge.c_str(), 0, 1);
  nifti_image_write_hdr_img(nim, 0, "wb");
  nifti_image_free(nim);
  err = image_exception_line([&] { VOLARIS::read_volumeROI(v, huge, stored, true, 0, 0, 0, -1, -1, -1, true); });
  EXPECT_NE(err.find(image_exception_text(99, "Out of memory")), std::string::npos);
}

TEST_F(Generalio, FirstVolumeBoxesAndReadWithoutData) {
  // Three volumes of 256 x 2 x 2. A single-volume read must stop after the first 1024 values.
  std::vector<std::int16_t> values(256 * 2 * 2 * 3);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(i % 1000);
  const std::string file = write_stored<std::int16_t>("multi", DT_INT16, values, 256, 2, 2, 3);
  volume<short> v;
  short stored = 0;
  EXPECT_EQ(VOLARIS::read_volumeROI(v, file, stored, true, 0, 0, 0, -1, -1, -1, true), 0);
  EXPECT_EQ(stored, DT_INT16);
  EXPECT_EQ(v.xsize(), 256);
  EXPECT_EQ(v.zsize(), 2);
  // Voxel (255, 1, 1) sits at 255 + 256 * 1 + 512 * 1 = 1023, the last one of the first volume,
  // and holds 1023 % 1000 = 23.
  EXPECT_EQ(v(255, 1, 1), values[255 + 256 + 512]);
  EXPECT_FALSE(v.usingROI());

  // Bounds beyond the grid are pulled in: x from -4..1000 to 0..255, and a negative upper bound
  // such as -7 stands for the last index. The result is the whole grid, so no box stays active.
  VOLARIS::read_volumeROI(v, file, stored, true, -4, 0, 0, 1000, -7, -1, true);
  EXPECT_EQ(v.xsize(), 256);
  EXPECT_EQ(v.ysize(), 2);
  EXPECT_FALSE(v.usingROI());

  // A start beyond the end is moved to the end: 300 with -1 becomes 255..255, one voxel. -5..3
  // becomes 0..3, four voxels, and 250..1000 becomes 250..255, six voxels. The volume is cropped
  // to the box, so its index 0 is the box's first voxel.
  const struct {
    int x0, x1, size, first;
  } boxes[] = {{300, -1, 1, 255}, {-5, 3, 4, 0}, {250, 1000, 6, 250}};
  for (const auto& b : boxes) {
    VOLARIS::read_volumeROI(v, file, stored, true, b.x0, 0, 0, b.x1, 0, 0, true);
    EXPECT_EQ(v.xsize(), b.size) << b.x0 << " " << b.x1;
    EXPECT_EQ(v.ysize(), 1);
    EXPECT_EQ(v(0, 0, 0), values[b.first]);
    EXPECT_FALSE(v.usingROI());
  }

  // Without data the read still gives the size and the stored type. The voxels must be zero and
  // not what the previous read left in v.
  VOLARIS::read_volumeROI(v, file, stored, false, 0, 0, 0, -1, -1, -1, true);
  EXPECT_EQ(v.xsize(), 256);
  EXPECT_EQ(stored, DT_INT16);
  for (int x = 0; x < 256; ++x) EXPECT_EQ(v(x, 1, 1), 0);
}

TEST_F(Generalio, PropertiesComeFromTheHeader) {
  // Stored voxel sizes negative: the read gives their magnitudes.
  const std::string base = write_described("props", 1);
  volume<float> v;
  short stored = 0;
  VOLARIS::read_volumeROI(v, base, stored, true, 0, 0, 0, -1, -1, -1, true);
  EXPECT_EQ(v.xdim(), 1.5f);
  EXPECT_EQ(v.zdim(), 3.5f);
  EXPECT_EQ(v.intent_code(), 3);
  // Intent parameters count from 1, so number 2 is the middle one of 1.5, 2.5 and 3.5.
  EXPECT_EQ(v.intent_param(2), 2.5f);
  EXPECT_EQ(v.getDisplayMinimum(), -4);
  EXPECT_EQ(v.getDisplayMaximum(), 9);
  // The header's auxiliary file field has 24 bytes including the terminating zero, so 23 of the 30
  // characters survive.
  EXPECT_EQ(v.getAuxFile(), "abcdefghijklmnopqrstuvw");
  EXPECT_EQ(v.sform_code(), 2);
  EXPECT_EQ(v.qform_code(), 2);  // the header write fills the missing qform from the sform
  EXPECT_TRUE(v.is_storedradiological());
  EXPECT_NEAR(v.sform_mat()(1, 4), 90, 1e-4);
}

TEST_F(Generalio, NeurologicalFilesAreFlippedOnRequest) {
  std::vector<std::int16_t> values(4 * 3 * 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(i);
  const std::string base = write_neurological(values);
  volume<short> v;
  short stored = 0;
  // Read as stored: left-right order 1 and voxel 0 first.
  VOLARIS::read_volumeROI(v, base, stored, true, 0, 0, 0, -1, -1, -1, false);
  EXPECT_FALSE(v.is_storedradiological());
  EXPECT_EQ(v.left_right_order(), 1);
  EXPECT_EQ(v(0, 0, 0), 0);

  VOLARIS::read_volumeROI(v, base, stored, true, 0, 0, 0, -1, -1, -1, true);
  // The flag describes the file and stays false after the flip; the order describes memory and is
  // now -1. A later save needs both to know that it must turn the rows back.
  EXPECT_FALSE(v.is_storedradiological());
  EXPECT_EQ(v.left_right_order(), -1);
  EXPECT_EQ(v(0, 0, 0), 3);
  // With x reversed, memory index 3 is stored index 0, so (3, 2, 1) comes from 0 + 4 * 2 + 12 * 1
  // = 20.
  EXPECT_EQ(v(3, 2, 1), values[12 + 8]);

  // The box applies to the flipped grid and the transforms move to its corner.
  volume<short> whole = v;
  VOLARIS::read_volumeROI(v, base, stored, true, 1, 1, 0, 2, 2, 1, true);
  EXPECT_EQ(v.xsize(), 2);
  EXPECT_EQ(v(0, 0, 0), whole(1, 1, 0));
  // The box starts at voxel (1, 1, 0) of the flipped grid. Shifting by that corner before applying
  // the whole image's transform gives the box's transform, so its voxel 0 keeps the world position
  // it had. Only the fourth column, the offset, can change.
  const NEWMAT::Matrix shifted = whole.sform_mat() * [] {
    NEWMAT::Matrix t = NEWMAT::IdentityMatrix(4);
    t(1, 4) = 1;
    t(2, 4) = 1;
    return t;
  }();
  for (int r = 1; r <= 4; ++r) EXPECT_NEAR(v.sform_mat()(r, 4), shifted(r, 4), 1e-5);
}

// Writes an image through the NIfTI library alone, with the origin sform as sform
// and qform, twice: "<name>_ext.nii" with an extension that moves the data to byte
// 1024, and "<name>_be.nii" with every header field and voxel in the other byte
// order. Gives the two file names.
std::vector<std::string> write_library_files(const std::string& base, const int dims[8], int datatype,
                                             const void* data) {
  // The last argument 1 allocates the voxel buffer. data must hold as many voxels as dims says,
  // since the copy below takes its length from the image and not from the caller.
  nifti_image* nim = nifti_make_new_nim(dims, datatype, 1);
  EXPECT_NE(nim, nullptr);
  const std::size_t bytes = nim->nvox * static_cast<std::size_t>(nim->nbyper);
  std::memcpy(nim->data, data, bytes);
  nim->sform_code = 1;
  nim->sto_xyz = iotest::origin_sform();
  nim->qform_code = 1;
  nim->qto_xyz = iotest::origin_sform();
  float qdx, qdy, qdz;
  // A NIfTI header stores the qform as a quaternion, offsets and qfac, not as a matrix, so these
  // fields must be filled or the matrix would not reach the file. The sizes it returns are
  // dropped, and the next line sets the voxel sizes to 2.
  nifti_mat44_to_quatern(nim->qto_xyz, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x,
                         &nim->qoffset_y, &nim->qoffset_z, &qdx, &qdy, &qdz, &nim->qfac);
  nim->pixdim[1] = nim->pixdim[2] = nim->pixdim[3] = nim->dx = nim->dy = nim->dz = 2;
  // Taken now because nim is freed before the swap needs it.
  const int swapsize = nim->swapsize;
  const std::string ext = base + "_ext.nii";
  nifti_set_filenames(nim, ext.c_str(), 0, 1);
  // Header and extension flag take 352 bytes and an extension opens with 8 bytes of size and code.
  // The payload is thus 656 bytes; 656 + 8 = 664 is rounded up to 672, a multiple of 16, and 352 +
  // 672 = 1024.
  const std::string payload(1024 - 352 - 8 - 8, 'x');
  nifti_add_extension(nim, payload.c_str(), static_cast<int>(payload.size()), NIFTI_ECODE_COMMENT);
  nifti_image_write(nim);
  nifti_image_free(nim);
  std::vector<unsigned char> written = iotest::file_bytes(ext);
  float vox_offset = 0;
  // vox_offset is the float at byte 108. It is used again below to find the voxels behind the
  // extension.
  std::memcpy(&vox_offset, &written[108], 4);
  EXPECT_GT(vox_offset, 352);

  // The big-endian copy: header fields and voxels swapped, no extension.
  nifti_1_header hdr;
  std::memcpy(&hdr, written.data(), sizeof(hdr));
  // Set before the swap, while the field still has the machine's byte order. The copy drops the
  // extension, so its voxels begin right after the 352 bytes.
  hdr.vox_offset = 352;
  swap_nifti_header(&hdr, 1);
  // The zero fill also sets bytes 348 to 351, where a zero means that no extension follows.
  std::vector<unsigned char> be(352 + bytes, 0);
  std::memcpy(be.data(), &hdr, sizeof(hdr));
  std::memcpy(&be[352], &written[static_cast<std::size_t>(vox_offset)], bytes);
  // swapsize is the width of one component, not of the voxel: 2 for int16 and 4 for a complex
  // pair, whose two floats are swapped separately. One-byte data has no byte order to change.
  if (swapsize > 1) nifti_swap_Nbytes(bytes / swapsize, swapsize, &be[352]);
  const std::string bigend = base + "_be.nii";
  iotest::write_bytes(bigend, be.data(), be.size());
  return {ext, bigend};
}

TEST_F(Generalio, FilesTheLibraryWritesReadBack) {
  const int dims[8] = {3, 3, 2, 2, 1, 1, 1, 1};
  std::int16_t data[12];
  // Values run from -300 to 800 in steps of 100; voxel (2, 1, 1) is number 2 + 3 + 6 = 11, hence
  // 800. A missed byte swap or a wrong data offset changes them.
  for (int i = 0; i < 12; ++i) data[i] = static_cast<std::int16_t>(100 * i - 300);
  for (const std::string& file : write_library_files(path("lib"), dims, DT_INT16, data)) {
    SCOPED_TRACE(file);
    volume<short> v;
    short stored = 0;
    VOLARIS::read_volumeROI(v, file, stored, true, 0, 0, 0, -1, -1, -1, true);
    EXPECT_EQ(v.xsize(), 3);
    EXPECT_EQ(v.zsize(), 2);
    EXPECT_EQ(v(0, 0, 0), -300);
    EXPECT_EQ(v(2, 1, 1), 800);
    EXPECT_EQ(v.sform_code(), 1);
    EXPECT_EQ(v.qform_code(), 1);
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        // NEWMAT indexes from 1 and mat44 from 0, hence the -1 on the library side.
        EXPECT_NEAR(v.sform_mat()(r, c), iotest::origin_sform().m[r - 1][c - 1], 1e-4);
        EXPECT_NEAR(v.qform_mat()(r, c), iotest::origin_sform().m[r - 1][c - 1], 1e-4);
      }
  }
}

// ---- Saving ---------------------------------------------------------------------------

template <class T>
volume<T> sample_volume(int nx = 5, int ny = 4, int nz = 3) {
  volume<T> v(nx, ny, nz);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) v(x, y, z) = static_cast<T>((x + 3 * y + 11 * z) % 90 - 30);
  v.setdims(1.5f, 2, 2.5f);
  return v;
}

TEST_F(Generalio, SaveVolumeTakesTheOutputTypeNotTheExtension) {
  const volume<float> v = sample_volume<float>();
  // The .nii.gz in the name is dropped and the output type in force, here the Analyze pair,
  // decides which files appear.
  EXPECT_EQ(VOLARIS::save_volume(v, path("brain.nii.gz")), 0);
  EXPECT_TRUE(testproc::exists(path("brain.hdr")));
  EXPECT_TRUE(testproc::exists(path("brain.img")));
  EXPECT_FALSE(testproc::exists(path("brain.nii.gz")));
  // The variable is looked up at save time, so changing it between two saves in one process takes
  // effect.
  setenv("VQXOUTPUTTYPE", "NIFTI_GZ", 1);
  VOLARIS::save_volume(v, path("brain2.img"));
  EXPECT_TRUE(testproc::exists(path("brain2.nii.gz")));

  // Reads the header alone. Slope 1 and intercept 0 say that the floats were written unscaled, and
  // a single volume gets one time point with a step of 1.
  nifti_image* nim = nifti_image_read(path("brain2.nii.gz").c_str(), 0);
  ASSERT_NE(nim, nullptr);
  EXPECT_EQ(nim->nt, 1);
  EXPECT_EQ(nim->pixdim[4], 1.0f);
  EXPECT_EQ(nim->scl_slope, 1.0f);
  EXPECT_EQ(nim->scl_inter, 0.0f);
  EXPECT_EQ(nim->datatype, DT_FLOAT32);
  nifti_image_free(nim);

  // A char volume is stored as unsigned bytes. The type query below finds the compressed file
  // (101) from the name without its extension.
  VOLARIS::save_volume(sample_volume<char>(), path("bytes"));
  EXPECT_EQ(VOLARIS::dtype(path("bytes.nii.gz")), DT_UINT8);
  EXPECT_EQ(VOLARIS::vqxFileType(path("bytes")), 101);
}

TEST_F(Generalio, NeurologicalFilesAreSavedNeurologically) {
  std::vector<std::int16_t> values(4 * 3 * 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(7 * i);
  const std::string base = write_neurological(values);
  const std::vector<unsigned char> original = iotest::file_bytes(base + ".nii");
  volume<short> v;
  short stored = 0;
  VOLARIS::read_volumeROI(v, base, stored, true, 0, 0, 0, -1, -1, -1, true);
  // A copy of the memory state, since the save works on v itself and must leave it as it was.
  const volume<short> radiological = v;
  VOLARIS::save_basic_volume(v, path("again"), 1, false);
  const std::vector<unsigned char> again = iotest::file_bytes(path("again.nii"));
  ASSERT_EQ(again.size(), original.size());
  // The comparison skips the 352 header bytes, which may differ, and asks for identical voxels:
  // the flip on reading and the flip on saving must cancel out.
  EXPECT_TRUE(std::equal(again.begin() + 352, again.end(), original.begin() + 352));
  EXPECT_EQ(v.left_right_order(), -1);
  EXPECT_EQ(v(0, 0, 0), radiological(0, 0, 0));

  // Keep-orientation writes memory order.
  VOLARIS::save_basic_volume(v, path("kept"), 1, true);
  volume<short> kept;
  // Read without a flip so that the file's own order is seen. That file is radiological although v
  // came from a neurological one.
  VOLARIS::read_volumeROI(kept, path("kept"), stored, true, 0, 0, 0, -1, -1, -1, false);
  EXPECT_EQ(kept(0, 0, 0), radiological(0, 0, 0));
  EXPECT_TRUE(kept.is_storedradiological());
}

TEST_F(Generalio, OnlyVolumesFromNeurologicalFilesAreFlipped) {
  volume<float> v = sample_volume<float>();
  const float first = v(0, 0, 0);
  struct Case {
    bool flag;
    int scode;
    double xsign;
    // The save flips only when the volume is flagged as coming from a neurological file and its
    // left-right order is -1; each case changes one side of that condition.
    bool flipped_on_disk;
  } cases[] = {{true, 0, 1, false},     // flag set
               {false, 1, 1, false},    // order 1
               {false, 0, 1, true},     // no codes: order -1, written flipped
               {false, 1, -1, true}};   // radiological transforms of a neurological file
  // One volume is relabelled for each case and its voxels are not reset, so a save that failed to
  // restore them would also upset the cases after it.
  for (const Case& c : cases) {
    v.set_storedradiological(c.flag);
    v.set_sform(c.scode, diag_transform(c.xsign * 1.5, 2, 2.5));
    // Code 0 takes the qform out of play, so the order depends on the sform alone, or on the
    // default when that code is 0 too.
    v.set_qform(0, NEWMAT::IdentityMatrix(4));
    VOLARIS::save_basic_volume(v, path("flips"), 1, false);
    EXPECT_EQ(v(0, 0, 0), first) << "memory order is restored";
    volume<float> back;
    short stored = 0;
    VOLARIS::read_volumeROI(back, path("flips"), stored, true, 0, 0, 0, -1, -1, -1, false);
    // A flipped file starts with the far end of the row: v(4, 0, 0) = -26 instead of -30.
    EXPECT_EQ(back(0, 0, 0), c.flipped_on_disk ? v(4, 0, 0) : first) << c.flag << c.scode << c.xsign;
  }
  // Left-right order 0: the transforms disagree, nothing flips.
  v.set_sform(1, diag_transform(1.5, 2, 2.5));
  // The sform says neurological and the qform radiological, both with a code set, so the order is
  // neither 1 nor -1. Output on stderr is captured and dropped, as the test makes no claim about
  // it.
  v.set_qform(1, diag_transform(-1.5, 2, 2.5));
  testing::internal::CaptureStderr();
  VOLARIS::save_basic_volume(v, path("zero"), 2, false);
  volume<float> back;
  short stored = 0;
  VOLARIS::read_volumeROI(back, path("zero"), stored, true, 0, 0, 0, -1, -1, -1, false);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(back(0, 0, 0), first);
}

TEST_F(Generalio, EmptyAxisSavesOneExtrapolatedVoxel) {
  volume<short> v(0, 3, 3);
  // A volume with no columns has no voxel to write, so the one that is saved comes from
  // extrapolation. Padding with 7 makes that value known; the other axes shrink to 1 as well,
  // though y and z have size 3.
  v.setextrapolationmethod(VOLARIS::padfill);
  v.setpadvalue(7);
  VOLARIS::save_basic_volume(v, path("empty"), 1, true);
  volume<short> back;
  short stored = 0;
  VOLARIS::read_volumeROI(back, path("empty"), stored, true, 0, 0, 0, -1, -1, -1, false);
  EXPECT_EQ(back.xsize(), 1);
  EXPECT_EQ(back.ysize(), 1);
  EXPECT_EQ(back(0, 0, 0), 7);
}

// Runs save(type) for three output types under a 4 KiB file-size limit (SIGXFSZ
// ignored); exits 3 when every save raised, 0 when one reported success.
template <class Save>
void save_under_size_limit(Save save) {
  // By default SIGXFSZ would kill the process at the limit. When it is ignored the write call
  // fails instead, which is the error a save has to notice.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  // The hard limit is lowered too, so an ordinary process cannot raise it again. Call this only
  // inside a death test, where a child process takes the limit with it when it exits.
  limit.rlim_cur = limit.rlim_max = 4096;
  setrlimit(RLIMIT_FSIZE, &limit);
  for (int type : {1, 0, 101}) {
    try {
      save(type);
    } catch (const NEWMAT::BaseException&) {
      // A raised exception is the wanted result for this type. A save that returns normally falls
      // through to exit(0), which the callers' expected status of 3 rejects.
      continue;
    }
    std::exit(0);
  }
  std::exit(3);
}

// Values that no compression squeezes below the size limit.
template <class T>
void fill_noise(T* data, std::size_t n) {
  // A fixed seed makes the same noise on each run. The state wraps modulo 2^32, and the conversion
  // to T keeps what fits that type.
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<T>(state = state * 1664525u + 1013904223u);
}

TEST_F(Generalio, FailedSavesRaiseAndRestoreTheOrientation) {
  volume<float> v = sample_volume<float>();
  // With no transform codes the order is -1, so together with this flag the save has to flip. The
  // first voxel then shows whether the flip is undone although the file cannot be opened.
  v.set_storedradiological(false);
  const float first = v(0, 0, 0);
  const std::string missing = path("missing/out.nii.gz");
  const std::string err = image_exception_line([&] { VOLARIS::save_volume(v, missing); });
  EXPECT_NE(err.find(image_exception_text(23, "Failed to open volume " + path("missing/out") + " for writing")),
            std::string::npos)
      << err;
  EXPECT_EQ(v(0, 0, 0), first);

  // NIfTI and Analyze headers hold sizes as signed 16-bit numbers, so 40000 columns cannot be
  // described and the save is refused.
  volume<char> wide(40000, 1, 1);
  const std::string e2 = image_exception_line([&] { VOLARIS::save_volume(wide, path("wide")); });
  EXPECT_NE(e2.find(image_exception_text(23, "Failed to write volume " + path("wide") + ": size above 32767")),
            std::string::npos);

  // A file-size limit cuts the write short: the saver notices.
  volume<double> big(64, 64, 8);
  fill_noise(big.nsfbegin(), big.nvoxels());
  // The type becomes part of each name, so the expected pattern can check that the three failures
  // come in the order 1, 0, 101. It spells out newlines because a plain dot may not match them.
  const std::string limited = path("limited");
  EXPECT_EXIT(save_under_size_limit([&](int type) {
                VOLARIS::save_basic_volume(big, limited + std::to_string(type), type, false);
              }),
              testing::ExitedWithCode(3), "Failed to write volume .*limited1(.|\n)*limited0(.|\n)*limited101");
}

template <class T>
void expect_same_voxels(const volume<T>& a, const volume<T>& b) {
  // Sizes first, so that the loop indexes both volumes within their grids. A failed ASSERT leaves
  // this helper but not the test that called it.
  ASSERT_EQ(a.xsize(), b.xsize());
  ASSERT_EQ(a.ysize(), b.ysize());
  ASSERT_EQ(a.zsize(), b.zsize());
  for (int z = 0; z < a.zsize(); ++z)
    for (int y = 0; y < a.ysize(); ++y)
      for (int x = 0; x < a.xsize(); ++x) ASSERT_EQ(a(x, y, z), b(x, y, z)) << x << " " << y << " " << z;
}

NEWMAT::Matrix round_trip_transform() {
  // The scales repeat the sample's voxel sizes of 1.5, 2 and 2.5. They must, because a qform takes
  // its scales from the voxel sizes in the header. The negative x makes the order radiological.
  NEWMAT::Matrix m = diag_transform(-1.5, 2, 2.5);
  // The offsets place the world origin exactly on voxel (4, 2, 2): 6 - 1.5 * 4 = 0, -4 + 2 * 2 = 0
  // and -5 + 2.5 * 2 = 0.
  m(1, 4) = 6;
  m(2, 4) = -4;
  m(3, 4) = -5;
  return m;
}

// Gives a volume or series the header fields a round trip must keep; with codes
// also a radiological sform (code 2) and qform (code 1).
template <class V>
void describe(V& v, bool codes) {
  // Different codes, 2 and 1, make a mix-up of sform and qform visible even though their matrices
  // are equal. Without codes the transforms are left alone.
  if (codes) {
    v.set_sform(2, round_trip_transform());
    v.set_qform(1, round_trip_transform());
  }
  v.set_intent(3, 1, 2, 3);
  // The maximum comes first in this call.
  v.setDisplayMaximumMinimum(50, -10);
  v.setAuxFile("abcdefghijklmnopqrstuvwxyz");
}

// The header fields of a described volume of 1.5 x 2 x 2.5 mm voxels read back;
// Analyze files keep neither intent nor qform.
template <class T>
void expect_described(const volume<T>& back, bool codes, bool analyze) {
  EXPECT_EQ(back.xdim(), 1.5f);
  EXPECT_EQ(back.zdim(), 2.5f);
  EXPECT_EQ(back.getDisplayMaximum(), 50);
  EXPECT_EQ(back.getDisplayMinimum(), -10);
  EXPECT_EQ(back.getAuxFile(), "abcdefghijklmnopqrstuvw");
  EXPECT_EQ(back.intent_code(), analyze ? 0 : 3);
  // The sform is expected back from Analyze files too, code and matrix, in contrast to the qform
  // on the next line.
  EXPECT_EQ(back.sform_code(), codes ? 2 : 0);
  EXPECT_EQ(back.qform_code(), codes && !analyze ? 1 : 0);
  if (!codes) return;
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) {
      EXPECT_NEAR(back.sform_mat()(r, c), round_trip_transform()(r, c), 1e-4);
      if (!analyze) {
        EXPECT_NEAR(back.qform_mat()(r, c), round_trip_transform()(r, c), 1e-4);
      }
    }
}

template <class T>
void round_trip_all_types(const std::string& dir) {
  // Adding 100 to a type asks for its compressed form, so type % 100 == 0 below picks out the two
  // Analyze types, 0 and 100.
  for (int type : {0, 1, 2, 100, 101, 102}) {
    for (int codes : {0, 1}) {
      SCOPED_TRACE(std::string(typeid(T).name()) + " type " + std::to_string(type) + " codes " +
                   std::to_string(codes));
      volume<T> v = sample_volume<T>();
      describe(v, codes);
      // The name holds the type and the codes but not T, so the runs for the five voxel types
      // overwrite one another's files.
      const std::string name = dir + "/rt" + std::to_string(type) + "_" + std::to_string(codes);
      VOLARIS::save_basic_volume(v, name, type, false);
      volume<T> back;
      short stored = 0;
      VOLARIS::read_volumeROI(back, name, stored, true, 0, 0, 0, -1, -1, -1, true);
      // The stored code must be the volume's own, which means that no conversion happened on the
      // way out.
      EXPECT_EQ(stored, VOLARIS::dtype(v));
      expect_same_voxels(back, v);
      expect_described(back, codes, type % 100 == 0);
    }
  }
}

TEST_F(Generalio, EveryVoxelTypeRoundTripsThroughEveryOutputType) {
  round_trip_all_types<char>(dir.path());
  round_trip_all_types<short>(dir.path());
  round_trip_all_types<int>(dir.path());
  round_trip_all_types<float>(dir.path());
  round_trip_all_types<double>(dir.path());
}

// ---- Series ----------------------------------------------------------------------------

// The first voxel of each volume of a series read from a file.
template <class T>
std::vector<T> first_voxels(const volume4D<T>& s) {
  std::vector<T> out;
  for (int t = 0; t < s.tsize(); ++t) out.push_back(s[t](0, 0, 0));
  return out;
}

TEST_F(Generalio, SeriesReadsTheRequestedVolumes) {
  // Volume t of a 2 x 2 x 2 x 3 file holds 100 t + i.
  std::vector<std::int16_t> values(24);
  // Voxel 10, for example, is number 2 of volume 1 and holds 102.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(100 * (i / 8) + i % 8);
  const std::string file = write_stored<std::int16_t>("three", DT_INT16, values, 2, 2, 2, 3);
  const struct {
    int t0, t1;
    std::vector<short> firsts;
  } cases[] = {{0, -1, {0, 100, 200}}, {3, 1, {100}}, {5, -1, {200}}, {-2, 1, {0, 100}}, {1, 7, {100, 200}}};
  for (const auto& c : cases) {
    volume4D<short> s;
    short stored = 0;
    // The time bounds sit fourth in each group of four: x0, y0, z0, t0, then x1, y1, z1, t1.
    EXPECT_EQ(VOLARIS::read_volume4DROI(s, file, stored, true, 0, 0, 0, c.t0, -1, -1, -1, c.t1, true), 0);
    EXPECT_EQ(first_voxels(s), c.firsts) << c.t0 << " " << c.t1;
    EXPECT_EQ(s[s.tsize() - 1](1, 1, 1), c.firsts.back() + 7);
    EXPECT_EQ(stored, DT_INT16);
    EXPECT_FALSE(s.usingROI());
    EXPECT_EQ(s.xsize(), 2);
  }

  // A header whose t is 0 holds one volume.
  const std::string one = write_stored<std::int16_t>("tzero", DT_INT16, {5}, 1, 1, 1, 1);
  // dim starts at byte 40 with 2-byte entries, so entry 4 is at 48. The patch goes into the file
  // because the layer was given a time size of 1.
  std::vector<unsigned char> bytes = iotest::file_bytes(one);
  const std::int16_t zero = 0;
  std::memcpy(&bytes[48], &zero, 2);  // dim[4]
  iotest::write_bytes(one, bytes.data(), bytes.size());
  volume4D<short> s;
  short stored = 0;
  VOLARIS::read_volume4DROI(s, one, stored, true, 0, 0, 0, 0, -1, -1, -1, -1, true);
  EXPECT_EQ(first_voxels(s), std::vector<short>{5});
}

TEST_F(Generalio, SeriesPropertiesComeFromTheHeader) {
  // The file stores a repetition time of -3 and an x size of -1.5, so the positive values expected
  // below are magnitudes.
  const std::string base = write_described("series_props", 2);
  // The header fields must reach both volumes of the series whether or not the voxels are read;
  // without data the voxels are 0 instead of the stored 1.
  for (bool read_data : {true, false}) {
    SCOPED_TRACE(read_data);
    volume4D<double> s;
    short stored = 0;
    VOLARIS::read_volume4DROI(s, base, stored, read_data, 0, 0, 0, 0, -1, -1, -1, -1, true);
    ASSERT_EQ(s.tsize(), 2);
    EXPECT_EQ(stored, DT_FLOAT32);
    EXPECT_EQ(s.TR(), 3.0f);
    for (int t = 0; t < 2; ++t) {
      EXPECT_EQ(s[t].xdim(), 1.5f);
      EXPECT_EQ(s[t].zdim(), 3.5f);
      EXPECT_EQ(s[t].intent_code(), 3);
      EXPECT_EQ(s[t].intent_param(3), 3.5f);
      EXPECT_EQ(s[t].getDisplayMinimum(), -4);
      EXPECT_EQ(s[t].getDisplayMaximum(), 9);
      EXPECT_EQ(s[t].getAuxFile(), "abcdefghijklmnopqrstuvw");
      EXPECT_EQ(s[t](1, 1, 1), read_data ? 1.0 : 0.0);
    }
  }
}

TEST_F(Generalio, SeriesBoxesAndOrientation) {
  // Two volumes of 4 x 3 x 2 stored neurologically; voxel i of volume t holds 100 t + i.
  std::vector<std::int16_t> values(48);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(100 * (i / 24) + i % 24);
  const std::string base = write_neurological(values, 2);
  const mat44 file_sform = neurological_sform();
  short stored = 0;

  // The whole-grid box reads everything without a box left active.
  volume4D<short> s;
  VOLARIS::read_volume4DROI(s, base, stored, true, 0, 0, 0, 0, -1, -1, -1, -1, false);
  EXPECT_EQ(s.xsize(), 4);
  // 100 * 1 + 3 + 4 * 2 + 12 * 1 = 123, the last voxel of the second volume.
  EXPECT_EQ(s[1](3, 2, 1), 123);
  EXPECT_FALSE(s.usingROI());
  EXPECT_FALSE(s[1].usingROI());
  EXPECT_EQ(s.left_right_order(), 1);
  EXPECT_FALSE(s[0].is_storedradiological());

  // A box on the stored grid, then the flip: every voxel keeps the world position
  // of the stored voxel it came from (its value names that voxel).
  for (bool to_radiological : {false, true}) {
    SCOPED_TRACE(to_radiological);
    VOLARIS::read_volume4DROI(s, base, stored, true, 1, 1, 0, 0, 2, 2, 1, 1, to_radiological);
    ASSERT_EQ(s.tsize(), 2);
    ASSERT_EQ(s.xsize(), 2);
    EXPECT_EQ(s.ysize(), 2);
    EXPECT_EQ(s.left_right_order(), to_radiological ? -1 : 1);
    // The box starts at stored voxel (1, 1, 0), which holds 1 + 4 = 5. After the flip the row of
    // stored x = 1, 2 is reversed, so the first voxel is the one that holds 2 + 4 = 6.
    EXPECT_EQ(s[0](0, 0, 0), to_radiological ? 2 + 4 : 1 + 4);
    for (int t = 0; t < 2; ++t)
      for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
          for (int x = 0; x < 2; ++x) {
            // Taking off 100 t leaves the stored index, and the divisions below turn it back into
            // a position: 6 gives x = 6 % 4 = 2, y = (6 / 4) % 3 = 1 and z = 6 / 12 = 0.
            const int v = s[t](x, y, z) - 100 * t;
            NEWMAT::ColumnVector here(4), there(4);
            here << x << y << z << 1;
            there << v % 4 << (v / 4) % 3 << v / 12 << 1;
            // The box's own transform applied to the box index must agree with the file's
            // transform applied to the stored index. The trailing 1 in both vectors brings in the
            // offset.
            const NEWMAT::ColumnVector a = s[t].sform_mat() * here;
            for (int r = 0; r < 3; ++r) {
              const double b = file_sform.m[r][0] * there(1) + file_sform.m[r][1] * there(2) +
                                file_sform.m[r][2] * there(3) + file_sform.m[r][3];
              EXPECT_NEAR(a(r + 1), b, 1e-5) << t << " " << x << y << z;
            }
          }
  }

  // A radiologically stored file: no flip, the flag set in every volume.
  const std::string rad = write_oriented("rad", values, 2, iotest::origin_sform());
  VOLARIS::read_volume4DROI(s, rad, stored, true, 0, 0, 0, 0, -1, -1, -1, -1, true);
  EXPECT_EQ(s[1](0, 0, 0), 100);
  EXPECT_TRUE(s[0].is_storedradiological());
  EXPECT_TRUE(s[1].is_storedradiological());
}

TEST_F(Generalio, SeriesReadFailuresLeaveTheSeriesEmpty) {
  // Starts with two volumes so that emptying is visible. A failed series read drops the old
  // contents, whereas a failed single-volume read leaves its target as it was.
  volume4D<float> s(2, 2, 2, 2);
  short stored = 0;
  std::string err = image_exception_line(
      [&] { VOLARIS::read_volume4DROI(s, "missing.nii.gz", stored, true, 0, 0, 0, 0, -1, -1, -1, -1, true); });
  EXPECT_NE(err.find(image_exception_text(22, "Failed to read volume missing.nii.gz")), std::string::npos) << err;
  EXPECT_EQ(s.tsize(), 0);

  // The last volume of a compressed file cut short.
  std::vector<std::int16_t> values(10 * 10 * 10 * 3);
  fill_noise(values.data(), values.size());
  const std::string cut = write_layer("cut4d", 101, DT_INT16, values, 10, 10, 10, 3);
  std::vector<unsigned char> bytes = iotest::file_bytes(cut + ".nii.gz");
  // Forty bytes reach past the 8-byte gzip trailer into the compressed voxels. The first two
  // volumes are still complete, yet none of them may remain in the series.
  bytes.resize(bytes.size() - 40);
  iotest::write_bytes(cut + ".nii.gz", bytes.data(), bytes.size());
  // Filled again, because the failure before has already left it empty.
  s.reinitialize(2, 2, 2, 2);
  err = image_exception_line(
      [&] { VOLARIS::read_volume4DROI(s, cut + ".nii.gz", stored, true, 0, 0, 0, 0, -1, -1, -1, -1, true); });
  EXPECT_NE(err.find("Vqxread: short read of "), std::string::npos) << err;
  EXPECT_NE(err.find(image_exception_text(22, "Failed to read volume " + cut + ".nii.gz")), std::string::npos);
  EXPECT_EQ(s.tsize(), 0);

  // Unsupported stored types, whole grid or box.
  for (short code : {DT_RGB24, DT_COMPLEX64, DT_FLOAT128}) {
    // 256 bytes cover the 8 voxels of each type, as the widest, a 16-byte float, needs 128. The
    // values do not matter, since the type is refused.
    const std::string file = write_stored<std::uint8_t>("dt" + std::to_string(code), code,
                                                        std::vector<std::uint8_t>(32 * 8, 1), 2, 2, 2, 1);
    // -1 asks for the full width and 0 for a box one voxel wide, so both ways of reading must
    // refuse the type.
    for (int x1 : {-1, 0}) {
      s.reinitialize(2, 2, 2, 2);
      err = image_exception_line(
          [&] { VOLARIS::read_volume4DROI(s, file, stored, true, 0, 0, 0, 0, x1, -1, -1, -1, true); });
      EXPECT_EQ(err, "Vqxread: DT " + std::to_string(code) + " not supported\n" +
                         image_exception_text(22, "Failed to read volume " + file));
      EXPECT_EQ(s.tsize(), 0);
    }
  }
}

template <class T>
volume4D<T> sample_series(int nt = 3, int nx = 5, int ny = 4, int nz = 3) {
  volume4D<T> s;
  for (int t = 0; t < nt; ++t) {
    volume<T> v(nx, ny, nz);
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) v(x, y, z) = static_cast<T>((x + 3 * y + 11 * z + 17 * t) % 90 - 30);
    s.addvolume(v);
  }
  // The fourth number is the repetition time; it equals the z size, 2.5.
  s.setdims(1.5f, 2, 2.5f, 2.5f);
  return s;
}

TEST_F(Generalio, SeriesSaveWritesOneFourDimensionalFile) {
  const volume4D<short> s = sample_series<short>();
  EXPECT_EQ(VOLARIS::save_basic_volume4D(s, path("four"), 1, false), 0);
  nifti_image* nim = nifti_image_read(path("four.nii").c_str(), 1);
  ASSERT_NE(nim, nullptr);
  EXPECT_EQ(nim->dim[0], 4);
  EXPECT_EQ(nim->dim[4], 3);
  EXPECT_EQ(nim->pixdim[4], 2.5f);
  EXPECT_EQ(nim->scl_slope, 1.0f);
  EXPECT_STREQ(nim->descrip, "VQX4.0");
  const auto* data = static_cast<const std::int16_t*>(nim->data);
  // A volume has 5 * 4 * 3 = 60 voxels, so this is the last voxel of the third volume. It proves
  // that the volumes follow one another without gaps.
  EXPECT_EQ(data[60 * 2 + 59], s[2](4, 3, 2));
  nifti_image_free(nim);

  // A series without volumes is reported by -1 and not by an exception, and no file is made. The
  // case below, volumes without voxels, counts as a success.
  EXPECT_EQ(VOLARIS::save_basic_volume4D(volume4D<short>(), path("none"), 1, false), -1);
  EXPECT_FALSE(testproc::exists(path("none.nii")));

  // A first volume without voxels: the header alone.
  EXPECT_EQ(VOLARIS::save_basic_volume4D(volume4D<short>(0, 2, 2, 2), path("hollow"), 1, false), 0);
  // 348 header bytes plus the 4-byte extension flag, with no voxel behind them.
  EXPECT_EQ(iotest::file_bytes(path("hollow.nii")).size(), 352u);
}

TEST_F(Generalio, SeriesSavesKeepTheStoredOrder) {
  std::vector<std::int16_t> values(48);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(7 * i);
  const std::string base = write_neurological(values, 2);
  const std::vector<unsigned char> original = iotest::file_bytes(base + ".nii");
  volume4D<short> s;
  short stored = 0;
  VOLARIS::read_volume4DROI(s, base, stored, true, 0, 0, 0, 0, -1, -1, -1, -1, true);
  const volume4D<short> radiological = s;
  VOLARIS::save_basic_volume4D(s, path("again"), 1, false);
  const std::vector<unsigned char> again = iotest::file_bytes(path("again.nii"));
  ASSERT_EQ(again.size(), original.size());
  // Voxels only, as headers may differ. All volumes must have been turned back row by row for the
  // 96 bytes to match.
  EXPECT_TRUE(std::equal(again.begin() + 352, again.end(), original.begin() + 352));
  EXPECT_EQ(s.left_right_order(), -1);
  EXPECT_EQ(first_voxels(s), first_voxels(radiological));

  // Keep-orientation writes memory order.
  VOLARIS::save_basic_volume4D(s, path("kept"), 1, true);
  volume4D<short> kept;
  VOLARIS::read_volume4DROI(kept, path("kept"), stored, true, 0, 0, 0, 0, -1, -1, -1, -1, false);
  EXPECT_EQ(first_voxels(kept), first_voxels(radiological));

  // A code-less series of a neurological file: written flipped, left as it was.
  volume4D<short> plain = sample_series<short>(2);
  // Only the first volume is marked. The checks below look at volume 1, so the first volume's flag
  // has to decide for the whole series.
  plain[0].set_storedradiological(false);
  const std::vector<short> firsts = first_voxels(plain);
  VOLARIS::save_basic_volume4D(plain, path("plain"), 1, false);
  EXPECT_EQ(first_voxels(plain), firsts);
  VOLARIS::read_volume4DROI(kept, path("plain"), stored, true, 0, 0, 0, 0, -1, -1, -1, -1, false);
  // The two ends of a row have changed places in the second volume, here and at (4, 3, 2).
  EXPECT_EQ(kept[1](0, 0, 0), plain[1](4, 0, 0));
  EXPECT_EQ(kept[1](4, 3, 2), plain[1](0, 3, 2));
}

TEST_F(Generalio, FailedSeriesSavesRaiseAndRestoreTheOrientation) {
  volume4D<float> s = sample_series<float>(2);
  // Makes the save flip the series first, so the unchanged first voxels below show that it was
  // flipped back after the failed open.
  s[0].set_storedradiological(false);
  const std::vector<float> firsts = first_voxels(s);
  const std::string missing = path("missing/out");
  std::string err = image_exception_line([&] { VOLARIS::save_basic_volume4D(s, missing, -1, false); });
  EXPECT_NE(err.find(image_exception_text(23, "Failed to open volume " + missing + " for writing")),
            std::string::npos)
      << err;
  EXPECT_EQ(first_voxels(s), firsts);

  // One more volume than a signed 16-bit header field can count. The check comes before the open,
  // so no file is left behind.
  volume4D<char> many(1, 1, 1, 32768);
  err = image_exception_line([&] { VOLARIS::save_basic_volume4D(many, path("many"), 1, false); });
  EXPECT_EQ(err, image_exception_text(23, "Failed to write volume " + path("many") + ": size above 32767"));
  EXPECT_FALSE(testproc::exists(path("many.nii")));

  // A write cut short by the file-size limit; the series comes back unflipped.
  volume4D<double> big(64, 64, 2, 4);
  for (int t = 0; t < 4; ++t) fill_noise(big[t].nsfbegin(), big[t].nvoxels());
  big[0].set_storedradiological(false);
  // Taken from the last volume, since the flip and its undoing must reach all four.
  const double first = big[3](0, 0, 0);
  const std::string limited = path("limited4d");
  EXPECT_EXIT(save_under_size_limit([&](int type) {
                try {
                  VOLARIS::save_basic_volume4D(big, limited + std::to_string(type), type, false);
                } catch (const NEWMAT::BaseException&) {
                  // This runs in the child, where a failed EXPECT would not reach the parent.
                  // Status 4 tells a volume left flipped from the expected 3; the rethrow lets the
                  // caller count the failed save.
                  if (big[3](0, 0, 0) != first) std::exit(4);
                  throw;
                }
              }),
              testing::ExitedWithCode(3), "Failed to write volume .*limited4d1(.|\n)*limited4d0(.|\n)*limited4d101");
}

template <class T>
void series_round_trip_all_types(const std::string& dir) {
  for (int type : {0, 1, 2, 100, 101, 102}) {
    SCOPED_TRACE(std::string(typeid(T).name()) + " type " + std::to_string(type));
    volume4D<T> s = sample_series<T>();
    describe(s, true);
    const std::string name = dir + "/srt" + std::to_string(type);
    ASSERT_EQ(VOLARIS::save_basic_volume4D(s, name, type, false), 0);
    volume4D<T> back;
    short stored = 0;
    VOLARIS::read_volume4DROI(back, name, stored, true, 0, 0, 0, 0, -1, -1, -1, -1, true);
    ASSERT_EQ(back.tsize(), 3);
    EXPECT_EQ(stored, VOLARIS::dtype(s));
    EXPECT_EQ(back.TR(), 2.5f);
    for (int t = 0; t < 3; ++t) {
      // The series was given its transforms and other fields as a whole, so each volume read back
      // is checked for them and not just the first.
      expect_same_voxels(back[t], s[t]);
      expect_described(back[t], true, type % 100 == 0);
    }
  }
}

TEST_F(Generalio, EverySeriesTypeRoundTripsThroughEveryOutputType) {
  series_round_trip_all_types<char>(dir.path());
  series_round_trip_all_types<short>(dir.path());
  series_round_trip_all_types<int>(dir.path());
  series_round_trip_all_types<float>(dir.path());
  series_round_trip_all_types<double>(dir.path());
}

// ---- Complex images --------------------------------------------------------------------

// A 4 x 4 x 4 pair with distinct real and imaginary values.
std::pair<volume<float>, volume<float>> complex_pair(int nx = 4, int ny = 4, int nz = 4, float offset = 0) {
  volume<float> re(nx, ny, nz), im(nx, ny, nz);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        // The real part ends in .5 and the imaginary part is negative and ends in .25: voxel (2,
        // 1, 0) holds 12.5 and -12.25. Swapped or shifted parts are thus easy to tell, and these
        // fractions are exact in a float.
        re(x, y, z) = offset + x + 10 * y + 100 * z + 0.5f;
        im(x, y, z) = -(offset + x + 10 * y + 100 * z) - 0.25f;
      }
  re.setdims(1.5f, 2, 2.5f);
  im.setdims(1.5f, 2, 2.5f);
  return {re, im};
}

TEST_F(Generalio, ComplexPairsRoundTrip) {
  setenv("VQXOUTPUTTYPE", "NIFTI", 1);
  const auto [re, im] = complex_pair();
  EXPECT_EQ(VOLARIS::save_complexvolume(re, im, path("pair.nii.gz")), 0);
  const std::vector<unsigned char> pair_bytes = iotest::file_bytes(path("pair.nii"));
  // 352 bytes before the voxels plus 64 voxels of 8 bytes.
  EXPECT_EQ(pair_bytes.size(), 864u);
  nifti_image* nim = nifti_image_read(path("pair.nii").c_str(), 0);
  ASSERT_NE(nim, nullptr);
  EXPECT_EQ(nim->datatype, DT_COMPLEX64);
  EXPECT_EQ(nim->nbyper, 8);
  nifti_image_free(nim);

  volume<float> r, i;
  EXPECT_EQ(VOLARIS::read_complexvolume(r, i, path("pair")), 0);
  expect_same_voxels(r, re);
  expect_same_voxels(i, im);
  EXPECT_EQ(r.zdim(), 2.5f);
  EXPECT_EQ(i.ydim(), 2.0f);

  // The complex-volume forms and the other names write and read the same.
  const VOLARIS::complexvolume cv(re, im);
  // One name for each remaining way to save the same pair. Identical bytes show that they agree,
  // so reading each file back once is enough to test the matching read and load calls.
  const std::string names[] = {"cv", "wpair", "wcv"};
  VOLARIS::save_complexvolume(cv, path(names[0]));
  VOLARIS::write_complexvolume(re, im, path(names[1]));
  VOLARIS::write_complexvolume(cv, path(names[2]));
  for (const std::string& n : names) EXPECT_EQ(iotest::file_bytes(path(n + ".nii")), pair_bytes) << n;
  VOLARIS::complexvolume back;
  EXPECT_EQ(VOLARIS::read_complexvolume(back, path("cv")), 0);
  expect_same_voxels(back.re(), re);
  expect_same_voxels(back.im(), im);
  VOLARIS::complexvolume loaded;
  VOLARIS::load_complexvolume(loaded, path("wcv"));
  expect_same_voxels(loaded.im(), im);
  volume<float> lr, li;
  VOLARIS::load_complexvolume(lr, li, path("wpair"));
  expect_same_voxels(li, im);
}

TEST_F(Generalio, ComplexReadersTakeRealFilesAndSkipData) {
  // With slope 0.5 and intercept 1 the stored 3, -5, 7 and 40 become 2.5, -1.5, 4.5 and 21. A real
  // file has no imaginary part, which is then filled with zeros.
  const std::string s16 = write_stored<std::int16_t>("real16", DT_INT16, {3, -5, 7, 40}, 2, 2, 1, 1, 0.5f, 1);
  volume<float> r, i;
  VOLARIS::read_complexvolume(r, i, s16);
  const float expected[] = {2.5f, -1.5f, 4.5f, 21};
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(r(n % 2, n / 2, 0), expected[n]);
    EXPECT_EQ(i(n % 2, n / 2, 0), 0.0f);
  }

  setenv("VQXOUTPUTTYPE", "NIFTI_GZ", 1);
  const auto [re, im] = complex_pair(3, 2, 2);
  VOLARIS::save_complexvolume(re, im, path("skip"));
  // r and i still hold the 2 x 2 x 1 image from above, so the new size shows that they were set up
  // afresh from the header, with zero voxels.
  VOLARIS::read_complexvolume(r, i, path("skip"), false);
  EXPECT_EQ(r.xsize(), 3);
  EXPECT_EQ(i.zsize(), 2);
  EXPECT_EQ(r.xdim(), 1.5f);
  EXPECT_EQ(r(2, 1, 1), 0.0f);
  EXPECT_EQ(i(2, 1, 1), 0.0f);

  volume4D<float> rs, is;
  // A single-volume file read as a series gives one volume in each part.
  VOLARIS::read_complexvolume4D(rs, is, path("skip"), false);
  ASSERT_EQ(rs.tsize(), 1);
  EXPECT_EQ(is[0](2, 1, 1), 0.0f);
}

TEST_F(Generalio, ComplexSeriesRoundTrip) {
  setenv("VQXOUTPUTTYPE", "NIFTI_PAIR", 1);
  volume4D<float> re, im;
  for (int t = 0; t < 3; ++t) {
    // The offset of 1000 per volume keeps values of different time points apart.
    const auto [r, i] = complex_pair(3, 2, 2, 1000.0f * t);
    re.addvolume(r);
    im.addvolume(i);
  }
  // Set on the real series alone; both series read back carry it, so the file's repetition time
  // comes from the real part.
  re.setTR(1.75f);
  EXPECT_EQ(VOLARIS::save_complexvolume4D(re, im, path("cseries")), 0);
  volume4D<float> r, i;
  EXPECT_EQ(VOLARIS::read_complexvolume4D(r, i, path("cseries")), 0);
  ASSERT_EQ(r.tsize(), 3);
  ASSERT_EQ(i.tsize(), 3);
  EXPECT_EQ(r.TR(), 1.75f);
  EXPECT_EQ(i.TR(), 1.75f);
  for (int t = 0; t < 3; ++t) {
    expect_same_voxels(r[t], re[t]);
    expect_same_voxels(i[t], im[t]);
  }
  VOLARIS::write_complexvolume4D(re, im, path("cseries2"));
  VOLARIS::load_complexvolume4D(r, i, path("cseries2"));
  expect_same_voxels(i[2], im[2]);

  // A header whose t is 0 gives one volume in each series.
  std::vector<float> pairs(8, 1.0f);
  // Eight floats make the four complex voxels of a 2 x 2 x 1 image.
  const std::string one = write_stored<float>("ctzero", DT_COMPLEX64, pairs, 2, 2, 1, 1);
  std::vector<unsigned char> bytes = iotest::file_bytes(one);
  const std::int16_t zero = 0;
  std::memcpy(&bytes[48], &zero, 2);
  iotest::write_bytes(one, bytes.data(), bytes.size());
  VOLARIS::read_complexvolume4D(r, i, one);
  EXPECT_EQ(r.tsize(), 1);
  EXPECT_EQ(i.tsize(), 1);

  // An empty real series is refused with -1, and the last check of this test confirms that no
  // header was written for it.
  EXPECT_EQ(VOLARIS::save_complexvolume4D(volume4D<float>(), im, path("nothing")), -1);
  EXPECT_EQ(VOLARIS::save_complexvolume4D(re, im, ""), -1);
  EXPECT_EQ(VOLARIS::save_complexvolume(re[0], im[0], ""), -1);
  EXPECT_EQ(VOLARIS::read_complexvolume(r[0], i[0], ""), -1);
  EXPECT_EQ(VOLARIS::read_complexvolume4D(r, i, ""), -1);
  EXPECT_FALSE(testproc::exists(path("nothing.hdr")));
}

TEST_F(Generalio, ComplexSavesRestoreTheOrientation) {
  // A neurological pair written as Analyze: rows reversed by whole pairs.
  auto [re, im] = complex_pair(3, 2, 1);
  // A positive x scale gives left-right order 1, so it is the Analyze output that calls for
  // reversed rows here and not the origin of the volume.
  re.set_sform(1, diag_transform(1.5, 2, 2.5));
  im.set_sform(1, diag_transform(1.5, 2, 2.5));
  ASSERT_EQ(VOLARIS::save_complexvolume(re, im, path("analyze")), 0);
  const std::vector<unsigned char> img = iotest::file_bytes(path("analyze.img"));
  ASSERT_EQ(img.size(), 6u * 8);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      float pair[2];
      // Memory x = 0 is looked up in slot 2 of its row and x = 2 in slot 0. Copying 8 bytes keeps
      // each pair together; a row reversed float by float would put the imaginary part first.
      std::memcpy(pair, &img[8 * (3 * y + (2 - x))], 8);
      EXPECT_EQ(pair[0], re(x, y, 0));
      EXPECT_EQ(pair[1], im(x, y, 0));
    }

  // Radiological parts of a neurological file flip for the write and back, also
  // when the open fails.
  auto [r, i] = complex_pair(3, 2, 1);
  r.set_storedradiological(false);
  i.set_storedradiological(false);
  volume4D<float> rs, is;
  rs.addvolume(r);
  is.addvolume(i);
  testing::internal::CaptureStderr();
  // The complex saves report a failed open by returning -1, where the real ones raise. Their
  // stderr output is captured and dropped.
  EXPECT_EQ(VOLARIS::save_complexvolume(r, i, path("missing/out")), -1);
  EXPECT_EQ(VOLARIS::save_complexvolume4D(rs, is, path("missing/out")), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(VOLARIS::save_complexvolume(r, i, path("flipped")), 0);
  EXPECT_EQ(VOLARIS::save_complexvolume4D(rs, is, path("flipped4d")), 0);
  // re and im hold the same values as r and i and were not flipped, so they serve as the reference
  // for the restored parts.
  EXPECT_EQ(r(0, 0, 0), re(0, 0, 0));
  EXPECT_EQ(i(0, 0, 0), im(0, 0, 0));
  EXPECT_EQ(rs[0](0, 0, 0), re(0, 0, 0));
  EXPECT_EQ(is[0](0, 0, 0), im(0, 0, 0));
  volume<float> br, bi;
  VOLARIS::read_complexvolume(br, bi, path("flipped4d"));
  // The complex reader leaves the file's order as it is: voxel 0 is the former x = 2, 2.5 instead
  // of 0.5.
  EXPECT_EQ(br(0, 0, 0), re(2, 0, 0));
  EXPECT_EQ(bi(0, 0, 0), im(2, 0, 0));
}

TEST_F(Generalio, MismatchedComplexPartsAreRefusedUntouched) {
  setenv("VQXOUTPUTTYPE", "NIFTI", 1);
  auto [re, im] = complex_pair(3, 2, 2);
  const volume<float> small = complex_pair(3, 2, 1).first;
  // Makes a save flip the real part. The checks at the end would then read 2.5 instead of 0.5 if a
  // refused save had flipped it and not turned it back.
  re.set_storedradiological(false);
  std::string err = image_exception_line([&] { VOLARIS::save_complexvolume(re, small, path("odd")); });
  EXPECT_EQ(err, image_exception_text(3, "save_complexvolume: real and imaginary parts have different sizes"));

  volume4D<float> rs, shorter, smaller;
  for (int t = 0; t < 2; ++t) {
    rs.addvolume(re);
    smaller.addvolume(small);
  }
  shorter.addvolume(im);
  // A different number of volumes is reported as a time index out of bounds, while volumes of
  // different grids, further down, give the size message.
  err = image_exception_line([&] { VOLARIS::save_complexvolume4D(rs, shorter, path("odd")); });
  EXPECT_EQ(err, image_exception_text(5, "Out of Bounds (time index)"));
  err = image_exception_line([&] { VOLARIS::save_complexvolume4D(rs, volume4D<float>(), path("odd")); });
  EXPECT_EQ(err, image_exception_text(5, "Out of Bounds (time index)"));
  err = image_exception_line([&] { VOLARIS::save_complexvolume4D(rs, smaller, path("odd")); });
  EXPECT_EQ(err, image_exception_text(3, "save_complexvolume4D: real and imaginary parts have different sizes"));
  EXPECT_FALSE(testproc::exists(path("odd.nii")));
  EXPECT_EQ(re(0, 0, 0), 0.5f);
  EXPECT_EQ(rs[1](0, 0, 0), 0.5f);
}

TEST_F(Generalio, BadComplexFiles) {
  volume<float> r, i;
  // The complex readers end the process with status 1 when the file cannot be opened, so this
  // needs a death test. The message shows the name without its extension.
  EXPECT_EXIT(VOLARIS::read_complexvolume(r, i, path("absent.nii.gz")), testing::ExitedWithCode(1),
              "Cannot open volume " + path("absent") + " for reading!");
  volume4D<float> rs, is;
  EXPECT_EXIT(VOLARIS::read_complexvolume4D(rs, is, path("absent")), testing::ExitedWithCode(1),
              "Cannot open volume " + path("absent") + " for reading!");

  std::vector<float> pairs(2 * 1000, 1.0f);
  const std::string file = write_stored<float>("ctrunc", DT_COMPLEX64, pairs, 10, 10, 10, 1);
  std::vector<unsigned char> bytes = iotest::file_bytes(file);
  // Sixteen bytes are the last two complex voxels.
  bytes.resize(bytes.size() - 16);
  iotest::write_bytes(file, bytes.data(), bytes.size());
  r.reinitialize(2, 2, 2);
  r = 3.0f;
  std::string err = image_exception_line([&] { VOLARIS::read_complexvolume(r, i, file); });
  EXPECT_NE(err.find("Vqxread: short read of "), std::string::npos) << err;
  EXPECT_NE(err.find(image_exception_text(22, "Failed to read volume " + file)), std::string::npos);
  // As with real data, the single-volume reader keeps the old contents on failure and the series
  // reader ends up empty.
  EXPECT_EQ(r.xsize(), 2);
  EXPECT_EQ(r(1, 1, 1), 3.0f);
  err = image_exception_line([&] { VOLARIS::read_complexvolume4D(rs, is, file); });
  EXPECT_NE(err.find(image_exception_text(22, "Failed to read volume " + file)), std::string::npos);
  EXPECT_EQ(rs.tsize(), 0);

  // A complex write cut short by the file-size limit raises and restores the parts.
  setenv("VQXOUTPUTTYPE", "NIFTI", 1);
  auto [re, im] = complex_pair(64, 64, 8);
  // Noise in the real part alone is enough: it makes up half of the 262144 bytes, so the
  // compressed file stays far above the limit.
  fill_noise(re.nsfbegin(), re.nvoxels());
  re.set_storedradiological(false);
  im.set_storedradiological(false);
  const float first = re(0, 0, 0);
  const std::string limited = path("climited");
  EXPECT_EXIT(save_under_size_limit([&](int type) {
                // save_complexvolume takes no type argument, so the type is forced through the
                // layer's override. It is set in the child process and ends with it.
                VqxSetOverrideOutputType(type);
                try {
                  VOLARIS::save_complexvolume(re, im, limited + std::to_string(type));
                } catch (const NEWMAT::BaseException&) {
                  if (re(0, 0, 0) != first) std::exit(4);
                  throw;
                }
              }),
              testing::ExitedWithCode(3), "Failed to write volume .*climited1(.|\n)*climited0(.|\n)*climited101");
}

TEST_F(Generalio, SeriesAndComplexFilesTheLibraryWritesReadBack) {
  const int dims[8] = {4, 3, 2, 2, 2, 1, 1, 1};
  std::int16_t shorts[24];
  for (int n = 0; n < 24; ++n) shorts[n] = static_cast<std::int16_t>(300 * n - 3000);
  for (const std::string& file : write_library_files(path("lib4d"), dims, DT_INT16, shorts)) {
    SCOPED_TRACE(file);
    volume4D<short> s;
    short stored = 0;
    VOLARIS::read_volume4DROI(s, file, stored, true, 0, 0, 0, 0, -1, -1, -1, -1, false);
    ASSERT_EQ(s.tsize(), 2);
    // A volume has 12 voxels in rows of 3 and slices of 6. n = 17 is volume 1, x = 2, y = (17 / 3)
    // % 2 = 1 and z = (17 / 6) % 2 = 0.
    for (int n = 0; n < 24; ++n) EXPECT_EQ(s[n / 12](n % 3, (n / 3) % 2, (n / 6) % 2), shorts[n]) << n;
    EXPECT_EQ(s[1].sform_code(), 1);
  }
  float pairs[48];
  // 48 floats form 24 complex voxels, the first being (-7, -6.5). Steps of 0.5 are exact in a
  // float, so equality can be asked for.
  for (int n = 0; n < 48; ++n) pairs[n] = 0.5f * n - 7;
  for (const std::string& file : write_library_files(path("libc"), dims, DT_COMPLEX64, pairs)) {
    SCOPED_TRACE(file);
    volume4D<float> r, i;
    VOLARIS::read_complexvolume4D(r, i, file);
    ASSERT_EQ(r.tsize(), 2);
    for (int n = 0; n < 24; ++n) {
      // Even entries are real parts and odd ones imaginary. In the byte-swapped file this also
      // shows that each float was swapped by itself, since swapping all 8 bytes would exchange the
      // two parts.
      EXPECT_EQ(r[n / 12](n % 3, (n / 3) % 2, (n / 6) % 2), pairs[2 * n]) << n;
      EXPECT_EQ(i[n / 12](n % 3, (n / 3) % 2, (n / 6) % 2), pairs[2 * n + 1]) << n;
    }
  }
}

}  // namespace
