#include "io/generalio.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "core/tests/image_exception_capture.h"
#include "io_test_support.h"

namespace {

using iotest::OutputTypeGuard;
using VOLARIS::volume;

// ---- Names and data-type codes ---------------------------------------------------------

TEST(GeneralioNames, PathsAndBaseNames) {
  const std::pair<std::string, std::string> paths[] = {
      {"/data/subj/t1.nii", "/data/subj/"}, {"/t1", "/"}, {"t1", ""}, {"a/b/", "a/b/"}};
  for (const auto& [name, dir] : paths) {
    std::string n = name;
    EXPECT_EQ(VOLARIS::find_pathname(n), 0);
    EXPECT_EQ(n, dir) << name;
  }
  std::string empty;
  EXPECT_EQ(VOLARIS::find_pathname(empty), -1);
  EXPECT_EQ(VOLARIS::vqxbasename("dir/brain.nii.gz"), "dir/brain");
  std::string b = "t1.hdr.gz";
  EXPECT_EQ(VOLARIS::make_basename(b), 0);
  EXPECT_EQ(b, "t1");
}

TEST(GeneralioTypes, CodesOfVoxelTypesAndClosestTypes) {
  EXPECT_EQ(VOLARIS::dtype(static_cast<const char*>(nullptr)), 2);
  EXPECT_EQ(VOLARIS::dtype(volume<short>()), 4);
  EXPECT_EQ(VOLARIS::dtype(volume<int>()), 8);
  EXPECT_EQ(VOLARIS::dtype(volume<float>()), 16);
  EXPECT_EQ(VOLARIS::dtype(static_cast<const double*>(nullptr)), 64);
  EXPECT_EQ(VOLARIS::dtype(std::string()), -1);
  EXPECT_EQ(VOLARIS::vqxFileType(""), -1);

  const std::pair<short, short> table[] = {{2, 2},   {256, 2},   {4, 4},    {8, 8},   {512, 8},
                                           {16, 16}, {768, 16},  {1024, 16}, {1280, 16}, {64, 64}};
  for (const auto& [code, expected] : table) EXPECT_EQ(VOLARIS::closestTemplatedType(code), expected) << code;
  for (short code : {1792, 1536}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(VOLARIS::closestTemplatedType(code), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Datatype " + std::to_string(code) + " is NOT supported - please check your image\n");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(VOLARIS::closestTemplatedType(32), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "COMPLEX not supported as an independent type\n");
}

// ---- Files ----------------------------------------------------------------------------

class Generalio : public testing::Test {
 protected:
  OutputTypeGuard guard;
  testproc::TempDir dir;
  std::string path(const std::string& name) const { return dir / name; }

  // Writes a NIfTI single file of nx*ny*nz*nt stored values through the layer.
  template <class S>
  std::string write_stored(const std::string& name, short datatype, const std::vector<S>& values, int nx, int ny,
                           int nz, int nt, float slope = 0, float intercept = 0) {
    const std::string base = path(name);
    VOLARIS::VqxRecord w(VqxXOpen(base.c_str(), "w", 1));
    EXPECT_NE(w, nullptr);
    VqxSetDim(w.get(), nx, ny, nz, nt);
    VqxSetDataType(w.get(), datatype);
    VqxSetVoxDim(w.get(), 1, 1, 1, 1);
    VqxSetIntensityScaling(w.get(), slope, intercept);
    VqxWriteAllVolumes(w.get(), values.data());
    EXPECT_EQ(VqxClose(w.get()), 0);
    return base + ".nii";
  }

  // Writes "neuro", a 4 x 3 x 2 int16 NIfTI single file of 2 mm voxels stored
  // in neurological order, and returns its base name.
  std::string write_neurological(const std::vector<std::int16_t>& values) {
    const std::string base = path("neuro");
    VOLARIS::VqxRecord w(VqxXOpen(base.c_str(), "w", 1));
    VqxSetDim(w.get(), 4, 3, 2, 1);
    VqxSetDataType(w.get(), DT_INT16);
    VqxSetVoxDim(w.get(), 2, 2, 2, 1);
    VqxSetStdXform(w.get(), 1, iotest::matrix({2, 0, 0, -3, 0, 2, 0, 0, 0, 0, 2, 0}));
    VqxWriteAllVolumes(w.get(), values.data());
    VqxClose(w.get());
    return base;
  }
};

NEWMAT::Matrix diag_transform(double x, double y, double z) {
  NEWMAT::Matrix m = NEWMAT::IdentityMatrix(4);
  m(1, 1) = x;
  m(2, 2) = y;
  m(3, 3) = z;
  return m;
}

template <class T>
T read_first(const std::string& file) {
  volume<T> v;
  short stored = 0;
  VOLARIS::read_volumeROI(v, file, stored, true, 0, 0, 0, -1, -1, -1, false);
  return v(0, 0, 0);
}

TEST_F(Generalio, StoredValuesConvertWithScaling) {
  const std::string s16 = write_stored<std::int16_t>("s16", DT_INT16, {3}, 1, 1, 1, 1, 2, 1);
  EXPECT_EQ(read_first<short>(s16), 7);
  const std::string half = write_stored<std::int16_t>("half", DT_INT16, {5}, 1, 1, 1, 1, 0.5f, 0);
  EXPECT_EQ(read_first<float>(half), 2.5f);
  EXPECT_EQ(read_first<double>(half), 2.5);
  EXPECT_EQ(read_first<int>(half), 2);
  EXPECT_EQ(read_first<short>(half), 2);
  EXPECT_EQ(read_first<char>(half), 2);
  const std::string neg = write_stored<std::int16_t>("neg", DT_INT16, {-5}, 1, 1, 1, 1, 0.5f, 0);
  EXPECT_EQ(read_first<int>(neg), -2);
  EXPECT_EQ(read_first<char>(neg), -2);

  EXPECT_EQ(read_first<int>(write_stored<std::uint8_t>("u8", DT_UINT8, {255}, 1, 1, 1, 1)), 255);
  EXPECT_EQ(read_first<char>(write_stored<std::uint8_t>("u8c", DT_UINT8, {200}, 1, 1, 1, 1)), static_cast<char>(200));
  EXPECT_EQ(read_first<int>(write_stored<std::int8_t>("s8", DT_INT8, {-1}, 1, 1, 1, 1)), -1);
  EXPECT_EQ(read_first<short>(write_stored<std::uint16_t>("u16", DT_UINT16, {40000}, 1, 1, 1, 1)), -25536);
  EXPECT_EQ(read_first<short>(write_stored<std::int32_t>("s32", DT_INT32, {70000}, 1, 1, 1, 1)), 4464);
  EXPECT_EQ(read_first<short>(write_stored<float>("f32", DT_FLOAT32, {-0.7f}, 1, 1, 1, 1)), 0);
  // Out-of-range floating values saturate instead of being undefined.
  EXPECT_EQ(read_first<int>(write_stored<float>("huge", DT_FLOAT32, {3e9f}, 1, 1, 1, 1)), INT_MAX);
  EXPECT_EQ(read_first<short>(write_stored<double>("nan", DT_FLOAT64, {std::nan("")}, 1, 1, 1, 1)), 0);

  const std::string f64 = write_stored<double>("f64", DT_FLOAT64, {0.7}, 1, 1, 1, 1, 3, 0.1f);
  EXPECT_EQ(read_first<float>(f64), static_cast<float>(0.7 * 3.0 + static_cast<double>(0.1f)));
  const std::string big = write_stored<std::int32_t>("big", DT_INT32, {(1 << 24) + 1}, 1, 1, 1, 1, 1, 0.5f);
  EXPECT_EQ(read_first<double>(big), 16777216.0);
}

TEST_F(Generalio, UnsupportedAndTruncatedDataRaiseAndLeaveTheTarget) {
  const std::string cplx = write_stored<float>("cplx", DT_COMPLEX64, {1, 2}, 1, 1, 1, 1);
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
  std::uint32_t state = 12345;
  for (auto& v : values) v = static_cast<std::int16_t>((state = state * 1664525u + 1013904223u) >> 16);
  struct Case {
    std::string name, cut;
    int type;
  } cases[] = {{"cut_n", ".nii", 1}, {"cut_g", ".nii.gz", 101}, {"cut_a", ".img", 0}};
  for (const Case& c : cases) {
    const std::string base = path(c.name);
    {
      VOLARIS::VqxRecord w(VqxXOpen(base.c_str(), "w", c.type));
      VqxSetDim(w.get(), 10, 10, 10, 1);
      VqxSetDataType(w.get(), DT_INT16);
      VqxWriteAllVolumes(w.get(), values.data());
      VqxClose(w.get());
    }
    std::vector<unsigned char> bytes = iotest::file_bytes(base + c.cut);
    bytes.resize(bytes.size() - 30);
    iotest::write_bytes(base + c.cut, bytes.data(), bytes.size());
    const std::string e = image_exception_line(
        [&] { VOLARIS::read_volumeROI(target, base + c.cut, stored, true, 0, 0, 0, -1, -1, -1, true); });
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
  std::vector<std::int16_t> values(256 * 2 * 2 * 3);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(i % 1000);
  const std::string file = write_stored<std::int16_t>("multi", DT_INT16, values, 256, 2, 2, 3);
  volume<short> v;
  short stored = 0;
  EXPECT_EQ(VOLARIS::read_volumeROI(v, file, stored, true, 0, 0, 0, -1, -1, -1, true), 0);
  EXPECT_EQ(stored, DT_INT16);
  EXPECT_EQ(v.xsize(), 256);
  EXPECT_EQ(v.zsize(), 2);
  EXPECT_EQ(v(255, 1, 1), values[255 + 256 + 512]);
  EXPECT_FALSE(v.usingROI());

  VOLARIS::read_volumeROI(v, file, stored, true, -4, 0, 0, 1000, -7, -1, true);
  EXPECT_EQ(v.xsize(), 256);
  EXPECT_EQ(v.ysize(), 2);
  EXPECT_FALSE(v.usingROI());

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

  VOLARIS::read_volumeROI(v, file, stored, false, 0, 0, 0, -1, -1, -1, true);
  EXPECT_EQ(v.xsize(), 256);
  EXPECT_EQ(stored, DT_INT16);
  for (int x = 0; x < 256; ++x) EXPECT_EQ(v(x, 1, 1), 0);
}

TEST_F(Generalio, PropertiesComeFromTheHeader) {
  const std::string base = path("props");
  {
    VOLARIS::VqxRecord w(VqxXOpen(base.c_str(), "w", 1));
    VqxSetDim(w.get(), 2, 2, 2, 1);
    VqxSetDataType(w.get(), DT_FLOAT32);
    VqxSetVoxDim(w.get(), 1.5f, 2.5f, 3.5f, 1);
    VqxSetIntent(w.get(), 3, 1.5f, 2.5f, 3.5f);
    VqxSetCalMinMax(w.get(), -4, 9);
    VqxSetAuxFile(w.get(), "abcdefghijklmnopqrstuvwxyz0123");
    VqxSetStdXform(w.get(), 2, iotest::origin_sform());
    std::vector<float> v(8, 1);
    VqxWriteAllVolumes(w.get(), v.data());
    VqxClose(w.get());
  }
  // Stored voxel sizes negative: the read gives their magnitudes.
  std::vector<unsigned char> bytes = iotest::file_bytes(base + ".nii");
  float negative = -1.5f;
  std::memcpy(&bytes[80], &negative, 4);
  iotest::write_bytes(base + ".nii", bytes.data(), bytes.size());

  volume<float> v;
  short stored = 0;
  VOLARIS::read_volumeROI(v, base, stored, true, 0, 0, 0, -1, -1, -1, true);
  EXPECT_EQ(v.xdim(), 1.5f);
  EXPECT_EQ(v.zdim(), 3.5f);
  EXPECT_EQ(v.intent_code(), 3);
  EXPECT_EQ(v.intent_param(2), 2.5f);
  EXPECT_EQ(v.getDisplayMinimum(), -4);
  EXPECT_EQ(v.getDisplayMaximum(), 9);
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
  VOLARIS::read_volumeROI(v, base, stored, true, 0, 0, 0, -1, -1, -1, false);
  EXPECT_FALSE(v.is_storedradiological());
  EXPECT_EQ(v.left_right_order(), 1);
  EXPECT_EQ(v(0, 0, 0), 0);

  VOLARIS::read_volumeROI(v, base, stored, true, 0, 0, 0, -1, -1, -1, true);
  EXPECT_FALSE(v.is_storedradiological());
  EXPECT_EQ(v.left_right_order(), -1);
  EXPECT_EQ(v(0, 0, 0), 3);
  EXPECT_EQ(v(3, 2, 1), values[12 + 8]);

  // The box applies to the flipped grid and the transforms move to its corner.
  volume<short> whole = v;
  VOLARIS::read_volumeROI(v, base, stored, true, 1, 1, 0, 2, 2, 1, true);
  EXPECT_EQ(v.xsize(), 2);
  EXPECT_EQ(v(0, 0, 0), whole(1, 1, 0));
  const NEWMAT::Matrix shifted = whole.sform_mat() * [] {
    NEWMAT::Matrix t = NEWMAT::IdentityMatrix(4);
    t(1, 4) = 1;
    t(2, 4) = 1;
    return t;
  }();
  for (int r = 1; r <= 4; ++r) EXPECT_NEAR(v.sform_mat()(r, 4), shifted(r, 4), 1e-5);
}

TEST_F(Generalio, FilesTheLibraryWritesReadBack) {
  // An extension moves the data to byte 1024; a big-endian copy swaps every field.
  const int dims[8] = {3, 3, 2, 2, 1, 1, 1, 1};
  nifti_image* nim = nifti_make_new_nim(dims, DT_INT16, 1);
  ASSERT_NE(nim, nullptr);
  auto* data = static_cast<std::int16_t*>(nim->data);
  for (int i = 0; i < 12; ++i) data[i] = static_cast<std::int16_t>(100 * i - 300);
  nim->sform_code = 1;
  nim->sto_xyz = iotest::origin_sform();
  nim->qform_code = 1;
  nim->qto_xyz = iotest::origin_sform();
  float qdx, qdy, qdz;
  nifti_mat44_to_quatern(nim->qto_xyz, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x,
                         &nim->qoffset_y, &nim->qoffset_z, &qdx, &qdy, &qdz, &nim->qfac);
  nim->pixdim[1] = nim->pixdim[2] = nim->pixdim[3] = nim->dx = nim->dy = nim->dz = 2;
  const std::string ext = path("ext.nii");
  nifti_set_filenames(nim, ext.c_str(), 0, 1);
  const std::string payload(1024 - 352 - 8 - 8, 'x');
  nifti_add_extension(nim, payload.c_str(), static_cast<int>(payload.size()), NIFTI_ECODE_COMMENT);
  nifti_image_write(nim);
  nifti_image_free(nim);
  std::vector<unsigned char> bytes = iotest::file_bytes(ext);
  float vox_offset = 0;
  std::memcpy(&vox_offset, &bytes[108], 4);
  ASSERT_GT(vox_offset, 352);

  // The big-endian copy: header fields and voxels swapped, no extension.
  nifti_1_header hdr;
  std::memcpy(&hdr, bytes.data(), sizeof(hdr));
  hdr.vox_offset = 352;
  swap_nifti_header(&hdr, 1);
  std::vector<unsigned char> be(352 + 24, 0);
  std::memcpy(be.data(), &hdr, sizeof(hdr));
  std::memcpy(&be[352], &bytes[static_cast<std::size_t>(vox_offset)], 24);
  for (std::size_t i = 352; i < be.size(); i += 2) std::swap(be[i], be[i + 1]);
  const std::string bigend = path("bigend.nii");
  iotest::write_bytes(bigend, be.data(), be.size());

  for (const std::string& file : {ext, bigend}) {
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
  EXPECT_EQ(VOLARIS::save_volume(v, path("brain.nii.gz")), 0);
  EXPECT_TRUE(testproc::exists(path("brain.hdr")));
  EXPECT_TRUE(testproc::exists(path("brain.img")));
  EXPECT_FALSE(testproc::exists(path("brain.nii.gz")));
  setenv("VQXOUTPUTTYPE", "NIFTI_GZ", 1);
  VOLARIS::save_volume(v, path("brain2.img"));
  EXPECT_TRUE(testproc::exists(path("brain2.nii.gz")));

  nifti_image* nim = nifti_image_read(path("brain2.nii.gz").c_str(), 0);
  ASSERT_NE(nim, nullptr);
  EXPECT_EQ(nim->nt, 1);
  EXPECT_EQ(nim->pixdim[4], 1.0f);
  EXPECT_EQ(nim->scl_slope, 1.0f);
  EXPECT_EQ(nim->scl_inter, 0.0f);
  EXPECT_EQ(nim->datatype, DT_FLOAT32);
  nifti_image_free(nim);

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
  const volume<short> radiological = v;
  VOLARIS::save_basic_volume(v, path("again"), 1, false);
  const std::vector<unsigned char> again = iotest::file_bytes(path("again.nii"));
  ASSERT_EQ(again.size(), original.size());
  EXPECT_TRUE(std::equal(again.begin() + 352, again.end(), original.begin() + 352));
  EXPECT_EQ(v.left_right_order(), -1);
  EXPECT_EQ(v(0, 0, 0), radiological(0, 0, 0));

  // Keep-orientation writes memory order.
  VOLARIS::save_basic_volume(v, path("kept"), 1, true);
  volume<short> kept;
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
    bool flipped_on_disk;
  } cases[] = {{true, 0, 1, false},     // flag set
               {false, 1, 1, false},    // order 1
               {false, 0, 1, true},     // no codes: order -1, written flipped
               {false, 1, -1, true}};   // radiological transforms of a neurological file
  for (const Case& c : cases) {
    v.set_storedradiological(c.flag);
    v.set_sform(c.scode, diag_transform(c.xsign * 1.5, 2, 2.5));
    v.set_qform(0, NEWMAT::IdentityMatrix(4));
    VOLARIS::save_basic_volume(v, path("flips"), 1, false);
    EXPECT_EQ(v(0, 0, 0), first) << "memory order is restored";
    volume<float> back;
    short stored = 0;
    VOLARIS::read_volumeROI(back, path("flips"), stored, true, 0, 0, 0, -1, -1, -1, false);
    EXPECT_EQ(back(0, 0, 0), c.flipped_on_disk ? v(4, 0, 0) : first) << c.flag << c.scode << c.xsign;
  }
  // Left-right order 0: the transforms disagree, nothing flips.
  v.set_sform(1, diag_transform(1.5, 2, 2.5));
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

// Saves under a 4 KiB file-size limit (SIGXFSZ ignored) in three types; exits 3
// when every save raised, 0 when one reported success.
void save_under_size_limit(const volume<double>& big, const std::string& name) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 4096;
  setrlimit(RLIMIT_FSIZE, &limit);
  for (int type : {1, 0, 101}) {
    try {
      VOLARIS::save_basic_volume(big, name + std::to_string(type), type, false);
    } catch (const NEWMAT::BaseException&) {
      continue;
    }
    std::exit(0);
  }
  std::exit(3);
}

TEST_F(Generalio, FailedSavesRaiseAndRestoreTheOrientation) {
  volume<float> v = sample_volume<float>();
  v.set_storedradiological(false);
  const float first = v(0, 0, 0);
  const std::string missing = path("missing/out.nii.gz");
  const std::string err = image_exception_line([&] { VOLARIS::save_volume(v, missing); });
  EXPECT_NE(err.find(image_exception_text(23, "Failed to open volume " + path("missing/out") + " for writing")),
            std::string::npos)
      << err;
  EXPECT_EQ(v(0, 0, 0), first);

  volume<char> wide(40000, 1, 1);
  const std::string e2 = image_exception_line([&] { VOLARIS::save_volume(wide, path("wide")); });
  EXPECT_NE(e2.find(image_exception_text(23, "Failed to write volume " + path("wide") + ": size above 32767")),
            std::string::npos);

  // A file-size limit cuts the write short: the saver notices.
  volume<double> big(64, 64, 8);
  std::uint32_t state = 1;
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) big(x, y, z) = (state = state * 1664525u + 1013904223u);
  const std::string limited = path("limited");
  EXPECT_EXIT(save_under_size_limit(big, limited), testing::ExitedWithCode(3),
              "Failed to write volume .*limited1(.|\n)*limited0(.|\n)*limited101");
}

template <class T>
void round_trip_all_types(const std::string& dir) {
  for (int type : {0, 1, 2, 100, 101, 102}) {
    for (int codes : {0, 1}) {
      SCOPED_TRACE(std::string(typeid(T).name()) + " type " + std::to_string(type) + " codes " +
                   std::to_string(codes));
      volume<T> v = sample_volume<T>();
      if (codes) {
        NEWMAT::Matrix s = diag_transform(-1.5, 2, 2.5);
        s(1, 4) = 6;
        s(2, 4) = -4;
        s(3, 4) = -5;
        v.set_sform(2, s);
        v.set_qform(1, s);
      }
      v.set_intent(3, 1, 2, 3);
      v.setDisplayMaximumMinimum(50, -10);
      v.setAuxFile("abcdefghijklmnopqrstuvwxyz");
      const std::string name = dir + "/rt" + std::to_string(type) + "_" + std::to_string(codes);
      VOLARIS::save_basic_volume(v, name, type, false);
      volume<T> back;
      short stored = 0;
      VOLARIS::read_volumeROI(back, name, stored, true, 0, 0, 0, -1, -1, -1, true);
      ASSERT_EQ(back.xsize(), 5);
      EXPECT_EQ(back.ysize(), 4);
      EXPECT_EQ(back.zsize(), 3);
      EXPECT_EQ(stored, VOLARIS::dtype(v));
      for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 5; ++x) ASSERT_EQ(back(x, y, z), v(x, y, z));
      EXPECT_EQ(back.xdim(), 1.5f);
      EXPECT_EQ(back.zdim(), 2.5f);
      EXPECT_EQ(back.getDisplayMaximum(), 50);
      EXPECT_EQ(back.getDisplayMinimum(), -10);
      EXPECT_EQ(back.getAuxFile(), "abcdefghijklmnopqrstuvw");
      const bool analyze = type % 100 == 0;
      EXPECT_EQ(back.intent_code(), analyze ? 0 : 3);
      if (analyze) {
        EXPECT_EQ(back.qform_code(), 0);
        EXPECT_EQ(back.sform_code(), codes ? 2 : 0);
      } else {
        EXPECT_EQ(back.sform_code(), codes ? 2 : 0);
        EXPECT_EQ(back.qform_code(), codes ? 1 : 0);
      }
      if (codes) {
        for (int r = 1; r <= 3; ++r)
          for (int c = 1; c <= 4; ++c) EXPECT_NEAR(back.sform_mat()(r, c), v.sform_mat()(r, c), 1e-4);
      }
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

}  // namespace
