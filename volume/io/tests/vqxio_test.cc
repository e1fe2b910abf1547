#include "io/vqxio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "io_test_support.h"

namespace {

using iotest::OutputTypeGuard;

struct RecordFree {
  void operator()(VQXIO* rec) const { VqxFree(rec); }
};
using Record = std::unique_ptr<VQXIO, RecordFree>;

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// A record with a fresh header and no file, for the header-field functions.
Record header_record() {
  Record rec(VqxInit());
  VqxInitHeader(rec.get(), 4, 10, 10, 10, 1, 1, 1, 1, 1, 3);
  return rec;
}

// ---- File types and names -------------------------------------------------------------

TEST(VqxFileType, ExtensionsAndEnvironment) {
  OutputTypeGuard guard;
  struct Case {
    const char* name;
    const char* env;  // null: unset
    int expected;
  };
  const Case cases[] = {
      {"brain.img", nullptr, 0},     {"brain.img", "NIFTI_PAIR", 2}, {"brain.img", "NIFTI", 2},
      {"brain.img", "nifti", 0},     {"brain.hdr", " NIFTI", 0},      {"brain.img.gz", nullptr, 102},
      {"a.nii", nullptr, 1},         {".nii", nullptr, -1},           {"x.gz", nullptr, -1},
      {".nii.gz", nullptr, -1},      {"scan.mnc.gz", nullptr, 4},     {"t1.nii.gz", nullptr, 101},
      {"scan.mnc", nullptr, 4},      {"brain", nullptr, -1},          {"brain.IMG", nullptr, -1},
  };
  for (const Case& c : cases) {
    if (c.env != nullptr) setenv("VQXOUTPUTTYPE", c.env, 1);
    else unsetenv("VQXOUTPUTTYPE");
    EXPECT_EQ(VqxFileType(c.name), c.expected) << c.name << " with " << (c.env ? c.env : "(unset)");
  }
  unsetenv("VQXOUTPUTTYPE");
  VqxSetOverrideOutputType(100);
  EXPECT_EQ(VqxFileType("brain.img.gz"), 100);
  EXPECT_EQ(VqxFileType(nullptr), -1);
}

TEST(VqxOutputType, OverrideBeatsEnvironmentAndRefusesUnknownCodes) {
  OutputTypeGuard guard;
  const std::pair<const char*, int> envs[] = {
      {"NIFTI", 1}, {"NIFTI_GZ", 101}, {"NIFTI_PAIR", 2}, {"NIFTI_PAIR_GZ", 102}, {"ANALYZE", 0}, {"", 0}};
  for (const auto& [text, code] : envs) {
    setenv("VQXOUTPUTTYPE", text, 1);
    EXPECT_EQ(VqxGetEnvOutputType(), code) << text;
  }
  VqxSetOverrideOutputType(101);
  setenv("VQXOUTPUTTYPE", "NIFTI_PAIR", 1);
  EXPECT_EQ(VqxGetEnvOutputType(), 101);
  testing::internal::CaptureStderr();
  VqxSetOverrideOutputType(3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: unrecognised file type: 3\nInvalid file type (3) requested - ignoring this\n");
  EXPECT_EQ(VqxGetOverrideOutputType(), 101);
  VqxSetOverrideOutputType(-1);
  EXPECT_EQ(VqxGetEnvOutputType(), 2);
}

TEST(VqxFileTypeCodes, TableAndMessages) {
  EXPECT_STREQ(VqxFileTypeString(104), "UNKNOWN");
  EXPECT_STREQ(VqxFileTypeString(100), "ANALYZE-7.5");
  EXPECT_STREQ(VqxFileTypeString(101), "NIFTI-1+");
  EXPECT_STREQ(VqxFileTypeString(2), "NIFTI-1");
  EXPECT_EQ(VqxIsCompressedFileType(250), 1);
  EXPECT_EQ(VqxIsSingleFileType(104), 1);
  EXPECT_EQ(VqxIsSingleFileType(102), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(VqxBaseFileType(3), -1);
  EXPECT_EQ(VqxIsValidFileType(103), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: unrecognised file type (3)\nError: unrecognised file type: 103\n");
  EXPECT_EQ(VqxBaseFileType(102), 2);
}

TEST(VqxNames, BaseNames) {
  const std::pair<const char*, const char*> cases[] = {{"t1.nii.gz", "t1"},   {"t1.mnc", "t1"},
                                                       {"t1.mnc.gz", "t1.mnc.gz"}, {"dir/t1.hdr", "dir/t1"},
                                                       {".mnc", ".mnc"},      {"t1", "t1"}};
  for (const auto& [name, base] : cases) {
    Text b(VqxMakeBaseName(name));
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b.get(), base) << name;
  }
}

TEST(VqxNames, HeaderAndImageNamesFollowTheRecordType) {
  OutputTypeGuard guard;
  Record rec(VqxInit());
  const struct {
    int type;
    const char* hdr;
    const char* img;
  } cases[] = {{0, "scan.hdr", "scan.img"},
               {101, "scan.nii.gz", "scan.nii.gz"},
               {1, "scan.nii", "scan.nii"},
               {102, "scan.hdr.gz", "scan.img.gz"}};
  for (const auto& c : cases) {
    VqxSetFileType(rec.get(), c.type);
    char* hdr = nullptr;
    char* img = nullptr;
    VqxGetHdrImgNames("scan.nii", rec.get(), &hdr, &img);
    Text h(hdr), i(img);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h.get(), c.hdr);
    EXPECT_STREQ(i.get(), c.img);
  }
}

TEST(VqxRecord, NullRecordIsFatal) {
  int x = 0, y = 0, z = 0, t = 0;
  EXPECT_EXIT(VqxGetDim(nullptr, &x, &y, &z, &t), testing::ExitedWithCode(1), "Error:: VqxGetDim: Null pointer passed for VQXIO");
  EXPECT_EXIT(VqxGetFileType(nullptr), testing::ExitedWithCode(1),
              "Error:: VqxGetFileType: Null pointer passed for VQXIO");
  EXPECT_EXIT(VqxGetReadFileType(nullptr), testing::ExitedWithCode(1),
              "Error:: VqxReadGetFileType: Null pointer passed for VQXIO");
}

// ---- Header fields ----------------------------------------------------------------------

TEST(VqxHeader, DimensionCount) {
  const struct {
    int x, y, z, t, count, ex, ey, ez, et;
  } cases[] = {{1, 1, 1, 1, 0, 1, 1, 1, 1},   {10, 1, 1, 1, 1, 10, 1, 1, 1}, {10, 10, 1, 1, 2, 10, 10, 1, 1},
               {10, 10, 10, 1, 3, 10, 10, 10, 1}, {1, 1, 1, 3, 4, 1, 1, 1, 3},  {0, -5, 3, 0, 3, 1, 1, 3, 1}};
  Record rec = header_record();
  for (const auto& c : cases) {
    VqxSetDim(rec.get(), c.x, c.y, c.z, c.t);
    int n = -1, x, y, z, t;
    VqxGetDimensionality(rec.get(), &n);
    VqxGetDim(rec.get(), &x, &y, &z, &t);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(rec->nifti_rec->dim[0], c.count);
    EXPECT_EQ(x, c.ex);
    EXPECT_EQ(y, c.ey);
    EXPECT_EQ(z, c.ez);
    EXPECT_EQ(t, c.et);
    EXPECT_EQ(rec->nifti_rec->nvox, static_cast<std::size_t>(c.ex) * c.ey * c.ez * c.et);
  }
}

TEST(VqxHeader, VoxelSizesAndUnits) {
  Record rec = header_record();
  VqxSetVoxDim(rec.get(), -2, 2, 2, -3);
  float x, y, z, tr;
  VqxGetVoxDim(rec.get(), &x, &y, &z, &tr);
  EXPECT_EQ(x, 2);
  EXPECT_EQ(tr, 3);
  EXPECT_EQ(rec->nifti_rec->xyz_units, NIFTI_UNITS_MM);
  EXPECT_EQ(rec->nifti_rec->time_units, NIFTI_UNITS_SEC);

  nifti_image* nim = rec->nifti_rec;
  nim->xyz_units = NIFTI_UNITS_METER;
  nim->dx = 0.002f;
  nim->time_units = NIFTI_UNITS_MSEC;
  nim->dt = 2000;
  VqxGetVoxDim(rec.get(), &x, &y, &z, &tr);
  EXPECT_FLOAT_EQ(x, 2);
  EXPECT_FLOAT_EQ(tr, 2);
  nim->xyz_units = NIFTI_UNITS_MICRON;
  nim->dx = 2000;
  nim->time_units = NIFTI_UNITS_SEC;
  nim->dt = 2;
  VqxGetVoxDim(rec.get(), &x, &y, &z, &tr);
  EXPECT_FLOAT_EQ(x, 2);
  EXPECT_FLOAT_EQ(tr, 2);

  char units[8];
  VqxGetVoxUnits(rec.get(), units, sizeof(units));
  EXPECT_STREQ(units, "um");
  char tiny[3];
  nim->time_units = 99;
  VqxGetTimeUnits(rec.get(), tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "Un");

  testing::internal::CaptureStderr();
  VqxSetTimeUnits(rec.get(), "us");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning::Setting time units to msec is not fully recommended in vqxio\n");
  EXPECT_EQ(nim->time_units, NIFTI_UNITS_USEC);
  VqxSetTimeUnits(rec.get(), "sec");
  EXPECT_EQ(nim->time_units, 0);
}

TEST(VqxHeader, IntensityScaling) {
  const struct {
    float slope, intercept;
    int scaled;
    float rs, ri;
  } cases[] = {{0, 5, 0, 1, 0}, {1, 0, 0, 1, 0}, {1, 5, 1, 1, 5}, {2, 0, 1, 2, 0}, {1e-31f, 3, 0, 1, 0}};
  Record rec = header_record();
  for (const auto& c : cases) {
    VqxSetIntensityScaling(rec.get(), c.slope, c.intercept);
    float s = -9, i = -9;
    EXPECT_EQ(VqxGetIntensityScaling(rec.get(), &s, &i), c.scaled) << c.slope << " " << c.intercept;
    EXPECT_EQ(s, c.rs);
    EXPECT_EQ(i, c.ri);
  }
}

TEST(VqxHeader, AuxFileKeepsTwentyThreeCharacters) {
  Record rec = header_record();
  VqxSetAuxFile(rec.get(), "abcdefghijklmnopqrstuvwxyz0123");
  EXPECT_EQ(rec->nifti_rec->aux_file[23], '\0');
  char aux[24];
  VqxGetAuxFile(rec.get(), aux);
  EXPECT_STREQ(aux, "abcdefghijklmnopqrstuvw");
}

TEST(VqxHeader, TransformsAndLeftRightOrder) {
  Record rec = header_record();
  VqxSetVoxDim(rec.get(), 2, 3, 4, 1);
  mat44 m;
  EXPECT_EQ(VqxGetVox2mmMatrix(rec.get(), &m), 0);
  iotest::expect_matrix_near(m, iotest::matrix({2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0}));
  EXPECT_EQ(VqxGetStdXform(rec.get(), &m), 0);
  iotest::expect_matrix_near(m, iotest::matrix({-2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0}));
  EXPECT_EQ(VqxGetLeftRightOrder(rec.get()), -1);

  const mat44 neg = iotest::matrix({-2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0});
  const mat44 pos = iotest::matrix({2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0});
  VqxSetStdXform(rec.get(), 1, neg);
  EXPECT_EQ(VqxGetLeftRightOrder(rec.get()), -1);
  VqxSetStdXform(rec.get(), 1, pos);
  EXPECT_EQ(VqxGetLeftRightOrder(rec.get()), 1);
  VqxSetRigidXform(rec.get(), 1, neg);
  EXPECT_EQ(VqxGetLeftRightOrder(rec.get()), 0);
  VqxSetStdXform(rec.get(), 0, pos);
  EXPECT_EQ(VqxGetLeftRightOrder(rec.get()), -1);
  EXPECT_EQ(VqxGetVox2mmMatrix(rec.get(), &m), 1);
  iotest::expect_matrix_near(m, neg);

  mat44 odd = pos;
  odd.m[3][0] = 1;
  odd.m[3][1] = 2;
  odd.m[3][2] = 3;
  odd.m[3][3] = 4;
  VqxSetRigidXform(rec.get(), 1, odd);
  EXPECT_EQ(rec->nifti_rec->qto_xyz.m[3][0], 0);
  EXPECT_EQ(rec->nifti_rec->qto_xyz.m[3][3], 1);

  float x, y, z, i, j, k;
  VqxGetMMCoord(iotest::origin_sform(), 45, 63, 36, &x, &y, &z);
  EXPECT_FLOAT_EQ(x, 0);
  EXPECT_FLOAT_EQ(y, 0);
  VqxGetVoxCoord(iotest::origin_sform(), 0, 0, 0, &i, &j, &k);
  EXPECT_NEAR(i, 45, 1e-4);
  EXPECT_NEAR(k, 36, 1e-4);
}

TEST(VqxHeader, AnalyzeOriginSnapsNearIntegers) {
  const struct {
    float t[3];
    short expected[3];
  } cases[] = {{{45.7f, 63.2f, 36.9f}, {46, 64, 37}},
               {{-0.5f, 0, 2}, {1, 1, 3}},
               {{44.99998f, 63.0001f, -1.00003f}, {46, 64, 0}},
               {{1e6f, -1e6f, 0}, {32767, -32768, 1}}};
  Record rec = header_record();
  for (const auto& c : cases) {
    rec->nifti_rec->sform_code = 1;
    for (int r = 0; r < 3; ++r) rec->nifti_rec->sto_ijk.m[r][3] = c.t[r];
    short origin[5] = {9, 9, 9, 9, 9};
    testing::internal::CaptureStderr();
    VqxGetAnalyzeOrigin(rec.get(), origin);
    const std::string err = testing::internal::GetCapturedStderr();
    for (int r = 0; r < 3; ++r) EXPECT_EQ(origin[r], c.expected[r]) << c.t[r];
    EXPECT_EQ(origin[3], 0);
    EXPECT_EQ(err.find("WARNING::") != std::string::npos, std::fabs(c.t[0]) > 1e5f);
  }
}

// ---- Files ----------------------------------------------------------------------------

class VqxFiles : public testing::Test {
 protected:
  OutputTypeGuard guard;
  testproc::TempDir dir;
  std::string path(const std::string& name) const { return dir / name; }
};

constexpr int kNx = 64, kNy = 64, kNz = 30, kNt = 2;

std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((i * 7) % 30011 - 15000);
  return v;
}

TEST_F(VqxFiles, EveryOutputTypeRoundTrips) {
  const std::vector<std::int16_t> data = ramp(static_cast<std::size_t>(kNx) * kNy * kNz * kNt);
  for (int type : {0, 1, 2, 100, 101, 102}) {
    SCOPED_TRACE("type " + std::to_string(type));
    const std::string base = path("rt" + std::to_string(type));
    {
      Record w(VqxXOpen(base.c_str(), "w", type));
      ASSERT_NE(w, nullptr);
      VqxSetDim(w.get(), kNx, kNy, kNz, kNt);
      VqxSetDataType(w.get(), DT_INT16);
      VqxSetVoxDim(w.get(), 2, 2, 2, 1.5f);
      VqxSetStdXform(w.get(), 2, iotest::origin_sform());
      VqxSetRigidXform(w.get(), 1, iotest::origin_sform());
      VqxSetIntensityScaling(w.get(), 2, 1);
      EXPECT_EQ(VqxWriteAllVolumes(w.get(), data.data()), data.size() * 2);
      EXPECT_EQ(VqxClose(w.get()), 0);
    }
    Record r(VqxOpen(base.c_str(), "r"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->file_type, type);
    int x, y, z, t;
    VqxGetDim(r.get(), &x, &y, &z, &t);
    EXPECT_EQ(x, kNx);
    EXPECT_EQ(z, kNz);
    EXPECT_EQ(t, kNt);
    float dx, dy, dz, tr;
    VqxGetVoxDim(r.get(), &dx, &dy, &dz, &tr);
    EXPECT_FLOAT_EQ(dx, 2);
    EXPECT_FLOAT_EQ(tr, 1.5f);
    short dt = 0;
    EXPECT_EQ(VqxGetDataType(r.get(), &dt), 16);
    EXPECT_EQ(dt, DT_INT16);
    EXPECT_STREQ(r->nifti_rec->descrip, "VQX4.0");
    mat44 s, q;
    EXPECT_EQ(VqxGetStdXform(r.get(), &s), 2);
    iotest::expect_matrix_near(s, iotest::origin_sform());
    float slope, intercept;
    const int scaled = VqxGetIntensityScaling(r.get(), &slope, &intercept);
    if (type % 100 == 0) {
      EXPECT_EQ(VqxGetRigidXform(r.get(), &q), 0);
      EXPECT_EQ(scaled, 0);
    } else {
      EXPECT_EQ(VqxGetRigidXform(r.get(), &q), 1);
      iotest::expect_matrix_near(q, iotest::origin_sform());
      EXPECT_EQ(scaled, 1);
      EXPECT_EQ(slope, 2);
      EXPECT_EQ(intercept, 1);
    }
    std::vector<std::int16_t> back(data.size(), 0);
    EXPECT_EQ(VqxReadVolumes(r.get(), back.data(), kNt), static_cast<std::size_t>(kNt));
    EXPECT_EQ(back, data);
    VqxSeekVolume(r.get(), 1);
    EXPECT_EQ(znztell(r->stream), r->nifti_rec->iname_offset + 245760);
    EXPECT_EQ(r->nifti_rec->iname_offset, type % 100 == 1 ? 352 : 0);
    // The second volume starts there.
    std::vector<std::int16_t> second(static_cast<std::size_t>(kNx) * kNy * kNz);
    EXPECT_EQ(VqxReadVolumes(r.get(), second.data(), 1), 1u);
    EXPECT_EQ(second[0], data[second.size()]);
    EXPECT_EQ(VqxClose(r.get()), 0);
  }
}

TEST_F(VqxFiles, AnalyzeOriginBecomesTheSform) {
  struct Case {
    const char* name;
    float px;
    bool swapped;
  } cases[] = {{"plain", 2, false}, {"negx", -2, false}, {"bigend", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iotest::AnalyzeHeader h;
    h.px = c.px;
    h.origin[0] = 46;
    h.origin[1] = 64;
    h.origin[2] = 37;
    h.big_endian_swapped = c.swapped;
    h.write(path(c.name));
    Record r(VqxOpen(path(c.name).c_str(), "r"));
    ASSERT_NE(r, nullptr);
    mat44 s;
    EXPECT_EQ(VqxGetStdXform(r.get(), &s), 2);
    iotest::expect_matrix_near(s, iotest::origin_sform());
    float dx, dy, dz, tr;
    VqxGetVoxDim(r.get(), &dx, &dy, &dz, &tr);
    EXPECT_EQ(dx, 2);
    EXPECT_EQ(r->nifti_rec->pixdim[1], 2);
    std::vector<std::int16_t> v(64);
    VqxReadVolumes(r.get(), v.data(), 1);
    EXPECT_EQ(v[5], 5);
  }
  iotest::AnalyzeHeader zero;
  zero.write(path("zero"));
  Record r(VqxOpen(path("zero").c_str(), "r"));
  ASSERT_NE(r, nullptr);
  mat44 s;
  EXPECT_EQ(VqxGetStdXform(r.get(), &s), 0);
}

TEST_F(VqxFiles, AnalyzeWriteStoresOriginAndNegativeXSize) {
  for (bool with_sform : {true, false}) {
    const std::string base = path(with_sform ? "orig" : "noorig");
    {
      Record w(VqxXOpen(base.c_str(), "w", 0));
      ASSERT_NE(w, nullptr);
      VqxSetDim(w.get(), 4, 4, 4, 1);
      VqxSetDataType(w.get(), DT_INT16);
      VqxSetVoxDim(w.get(), 2, 2, 2, 1);
      if (with_sform) VqxSetStdXform(w.get(), 2, iotest::origin_sform());
      std::vector<std::int16_t> v(64, 3);
      VqxWriteAllVolumes(w.get(), v.data());
      EXPECT_EQ(VqxClose(w.get()), 0);
    }
    const std::vector<unsigned char> h = iotest::file_bytes(base + ".hdr");
    ASSERT_EQ(h.size(), 348u);
    short origin[5];
    std::memcpy(origin, &h[253], sizeof(origin));
    float pixdim1;
    std::memcpy(&pixdim1, &h[80], 4);
    if (with_sform) {
      EXPECT_EQ(origin[0], 46);
      EXPECT_EQ(origin[1], 64);
      EXPECT_EQ(origin[2], 37);
      EXPECT_EQ(pixdim1, -2);
    } else {
      EXPECT_EQ(origin[0], 0);
      EXPECT_EQ(origin[2], 0);
      EXPECT_EQ(pixdim1, 2);
    }
  }
}

TEST_F(VqxFiles, AnalyzeCloseFailsWhenTheHeaderCannotBeRewritten) {
  const std::string base = path("lost");
  Record w(VqxXOpen(base.c_str(), "w", 0));
  ASSERT_NE(w, nullptr);
  VqxSetDim(w.get(), 2, 2, 2, 1);
  VqxSetDataType(w.get(), DT_UINT8);
  const unsigned char v[8] = {};
  EXPECT_EQ(VqxWriteAllVolumes(w.get(), v), 8u);
  std::remove((base + ".hdr").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(VqxClose(w.get()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open header " + base + ".hdr\n");
}

TEST_F(VqxFiles, AnalyzeStoresNeurologicalRowsReversed) {
  // Voxels a, b, c of two bytes each; the bytes inside a voxel keep their order.
  const std::int16_t row[3] = {0x0102, 0x0304, 0x0506};
  const struct {
    int type;
    float xsign;
    bool reversed;
  } cases[] = {{0, 1, true}, {0, -1, false}, {1, 1, false}, {100, 1, true}};
  for (const auto& c : cases) {
    const std::string base = path("row" + std::to_string(c.type) + (c.xsign > 0 ? "n" : "r"));
    Record w(VqxXOpen(base.c_str(), "w", c.type));
    ASSERT_NE(w, nullptr);
    VqxSetDim(w.get(), 3, 1, 1, 1);
    VqxSetDataType(w.get(), DT_INT16);
    VqxSetVoxDim(w.get(), 1, 1, 1, 1);
    VqxSetStdXform(w.get(), 1, iotest::matrix({c.xsign, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(VqxWriteAllVolumes(w.get(), row), 6u);
    EXPECT_EQ(VqxClose(w.get()), 0);
    w.reset();
    Record r(VqxOpen(base.c_str(), "r"));
    ASSERT_NE(r, nullptr);
    std::int16_t back[3];
    VqxReadVolumes(r.get(), back, 1);
    if (c.reversed) {
      EXPECT_EQ(back[0], row[2]);
      EXPECT_EQ(back[2], row[0]);
    } else {
      EXPECT_EQ(back[0], row[0]);
      EXPECT_EQ(back[2], row[2]);
    }
  }
}

TEST_F(VqxFiles, SingleFileHeaderComesFirst) {
  const std::string gz = path("early");
  Record w(VqxXOpen(gz.c_str(), "w", 101));
  ASSERT_NE(w, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(VqxClose(w.get()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error:: header must be written before writing any other data.\n");

  // Data written before the header still land behind it.
  for (int type : {1, 101}) {
    const std::string base = path("datafirst" + std::to_string(type));
    Record d(VqxXOpen(base.c_str(), "w", type));
    ASSERT_NE(d, nullptr);
    VqxSetDim(d.get(), 2, 2, 1, 1);
    VqxSetDataType(d.get(), DT_INT16);
    const std::int16_t v[4] = {1, 2, 3, 4};
    EXPECT_EQ(VqxWriteVolumes(d.get(), v, 1), 8u);
    EXPECT_EQ(VqxClose(d.get()), 0);
    d.reset();
    Record r(VqxOpen(base.c_str(), "r"));
    ASSERT_NE(r, nullptr);
    std::int16_t back[4] = {};
    EXPECT_EQ(VqxReadVolumes(r.get(), back, 1), 1u);
    EXPECT_EQ(back[3], 4);
  }
}

TEST_F(VqxFiles, AmbiguousNamesStopWhenAsked) {
  iotest::AnalyzeHeader h;
  h.write(path("twice"));
  {
    Record w(VqxXOpen(path("twice").c_str(), "w", 1));
    VqxSetDim(w.get(), 4, 4, 4, 1);
    VqxSetDataType(w.get(), DT_INT16);
    std::vector<std::int16_t> v(64, 1);
    VqxWriteAllVolumes(w.get(), v.data());
    VqxClose(w.get());
  }
  EXPECT_EQ(VqxCheckForMultipleFileNames(path("twice").c_str()), 1);
  const std::string name = path("twice");
  EXPECT_EXIT(
      {
        setenv("VQXMULTIFILEQUIT", "", 1);
        VqxOpen(name.c_str(), "r");
      },
      testing::ExitedWithCode(1), "Multiple image files detected:\n.*twice.nii .*twice.img .*twice.hdr \n\nSTOPPING PROGRAM");
  testing::internal::CaptureStderr();
  Record r(VqxOpen(name.c_str(), "r"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(r, nullptr);
  EXPECT_NE(err.find("WARNING!!!! Multiple image files detected"), std::string::npos);
  EXPECT_EQ(err.find("STOPPING"), std::string::npos);

  // A header without its image is ambiguous; nothing at all is not.
  iotest::write_bytes(path("lonely.hdr"), h.bytes().data(), 348);
  EXPECT_EQ(VqxCheckForMultipleFileNames(path("lonely").c_str()), 1);
  EXPECT_EQ(VqxCheckForMultipleFileNames(path("nothing").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(VqxOpen(path("nothing").c_str(), "r"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: failed to open file " + path("nothing")),
            std::string::npos);
}

TEST_F(VqxFiles, InconsistentOrderIsReportedForSingleFilesOnly) {
  for (int type : {1, 2}) {
    const std::string base = path("lr" + std::to_string(type));
    {
      Record w(VqxXOpen(base.c_str(), "w", type));
      VqxSetDim(w.get(), 2, 2, 2, 1);
      VqxSetDataType(w.get(), DT_UINT8);
      VqxSetStdXform(w.get(), 1, iotest::matrix({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
      VqxSetRigidXform(w.get(), 1, iotest::matrix({-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
      const unsigned char v[8] = {};
      VqxWriteAllVolumes(w.get(), v);
      VqxClose(w.get());
    }
    testing::internal::CaptureStderr();
    Record r(VqxOpen(base.c_str(), "r"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(r, nullptr);
    if (type == 1)
      EXPECT_EQ(err, "ERROR: inconsistent left-right order stored in sform and qform in file " + base +
                         "\n       Using sform instead of qform values\n\n");
    else
      EXPECT_EQ(err, "");
  }
}

TEST_F(VqxFiles, SeriesReadersAndScaledDoubles) {
  // A big-endian 16-bit Analyze pair of 4x4x4 voxels holding 0..63, read as three
  // "volumes" of one slice each would overrun; read one voxel of the single volume.
  iotest::AnalyzeHeader h;
  h.big_endian_swapped = true;
  h.write(path("be"));
  Record r(VqxOpen(path("be").c_str(), "r"));
  ASSERT_NE(r, nullptr);
  const long start = static_cast<long>(znztell(r->stream));
  std::int16_t value = -1;
  EXPECT_EQ(VqxReadTimeSeries(r.get(), &value, 1, 2, 3, 1), 1u);
  EXPECT_EQ(value, 1 + 4 * 2 + 16 * 3);
  std::int16_t row[4];
  VqxReadRowSeries(r.get(), row, 1, 2, 1);
  EXPECT_EQ(row[3], 3 + 4 + 32);
  EXPECT_EQ(static_cast<long>(znztell(r->stream)), start);
  EXPECT_EXIT(VqxReadRowSeries(r.get(), row, 9, 4, 1), testing::ExitedWithCode(1),
              "Error:: VqxReadRowSeries: slice outside valid range");

  double*** vol = VqxGetVolumeAsScaledDouble(r.get(), 0);
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(vol[3][2][1], 57.0);
  free_d3matrix(vol);

  const unsigned char u8 = 200;
  double out = 0;
  EXPECT_EQ(convertBufferToScaledDouble(&out, &u8, 1, 0.5f, 1.0f, DT_UINT8), 0);
  EXPECT_EQ(out, 101.0);
  const double d = 3.3;
  EXPECT_EQ(convertBufferToScaledDouble(&out, &d, 1, 0.1f, 0.0f, DT_FLOAT64), 0);
  EXPECT_EQ(out, 3.3 * static_cast<double>(0.1f));
  testing::internal::CaptureStderr();
  EXPECT_EQ(convertBufferToScaledDouble(&out, &d, 1, 1, 0, DT_COMPLEX64), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning, cannot support"), std::string::npos);
}

TEST_F(VqxFiles, WholeImageReadsHeadersAndClones) {
  const std::string base = path("whole");
  const std::int16_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    Record plus(VqxXOpen(path("plus").c_str(), "w+", 1));
    ASSERT_NE(plus, nullptr);
    EXPECT_EQ(plus->write_flag, 1);
    VqxSetDim(plus.get(), 2, 2, 2, 1);
    VqxSetDataType(plus.get(), DT_INT16);
    VqxWriteVolumes(plus.get(), values, 1);
    EXPECT_EQ(VqxClose(plus.get()), 0);
    Record w(VqxXOpen(base.c_str(), "w", 101));
    ASSERT_NE(w, nullptr);
    VqxSetDim(w.get(), 2, 2, 2, 1);
    VqxSetDataType(w.get(), DT_INT16);
    VqxSetIntensityScaling(w.get(), 0, 0);
    VqxWriteAllVolumes(w.get(), values);
    EXPECT_EQ(VqxClose(w.get()), 0);
  }
  Record r(VqxInit());
  const auto* data = static_cast<const std::int16_t*>(VqxReadAllVolumes(r.get(), (base + ".nii.gz").c_str()));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[7], 8);
  EXPECT_EQ(r->file_type, 1);  // the kind of the file read, compressed or not
  double**** scaled = VqxGetBufferAsScaledDouble(r.get());
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(scaled[0][1][1][1], 8.0);  // slope 0: the stored values unchanged
  free_d4matrix(scaled);

  // A buffer recorded by VqxReadVolumes stays its owner's when the record goes.
  Record plus(VqxOpen(path("plus").c_str(), "r+"));
  ASSERT_NE(plus, nullptr);
  EXPECT_EQ(plus->write_flag, 0);
  Record o(VqxOpen(base.c_str(), "r"));
  ASSERT_NE(o, nullptr);
  std::vector<std::int16_t> mine(8);
  VqxReadVolumes(o.get(), mine.data(), 1);
  EXPECT_EQ(o->nifti_rec->data, mine.data());

  Record header(VqxReadHeader(base.c_str()));
  EXPECT_EQ(header->file_type, 101);
  EXPECT_TRUE(znz_isnull(header->stream));

  // The clone keeps the destination's type, names and data pointer.
  Record dest(VqxXOpen(path("clone").c_str(), "w", 2));
  ASSERT_NE(dest, nullptr);
  const std::string fname = dest->nifti_rec->fname;
  VqxCloneHeader(dest.get(), o.get());
  EXPECT_EQ(dest->file_type, 2);
  EXPECT_EQ(dest->nifti_rec->nifti_type, 2);
  EXPECT_EQ(dest->nifti_rec->fname, fname);
  EXPECT_EQ(dest->nifti_rec->nx, 2);
  EXPECT_EQ(dest->write_flag, 1);
  Record empty(VqxInit());
  VqxCloneHeader(empty.get(), o.get());
  EXPECT_EQ(empty->nifti_rec->fname, nullptr);
  EXPECT_EQ(empty->nifti_rec->data, nullptr);
  VqxClose(dest.get());

  // A header without a file: the volume read fails and says so.
  Record fileless = header_record();
  testing::internal::CaptureStderr();
  EXPECT_EQ(VqxGetVolumeAsScaledDouble(fileless.get(), 0), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR:: read of disk buffer for volume 0 from"),
            std::string::npos);
  Record flat = header_record();
  VqxSetDim(flat.get(), 4, 4, 1, 1);
  EXPECT_EXIT(VqxGetVolumeAsScaledDouble(flat.get(), 0), testing::ExitedWithCode(1),
              "Error:: VqxGetVolumeAsScaledDouble: Incorrect dataset dimension, 3D-4D needed");
}

// Writes a 2 x 2 x nz int16 image of the given type holding `first`, first + 1, ...
void write_cube(const std::string& name, int type, std::int16_t first, int nz = 2) {
  std::vector<std::int16_t> values(4 * static_cast<std::size_t>(nz));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(first + i);
  Record w(VqxXOpen(name.c_str(), "w", type));
  ASSERT_NE(w, nullptr);
  VqxSetDim(w.get(), 2, 2, nz, 1);
  VqxSetDataType(w.get(), DT_INT16);
  VqxWriteAllVolumes(w.get(), values.data());
  EXPECT_EQ(VqxClose(w.get()), 0);
}

// The header is looked for under the name the environment's output type gives; only
// when that file does not exist does the library search the other extensions.
TEST_F(VqxFiles, ReadHeaderNamesTheHeaderOfTheOutputType) {
  write_cube(path("both"), 1, 0);  // both.nii: 2 x 2 x 2
  write_cube(path("both"), 0, 0, 3);  // both.hdr/.img: 2 x 2 x 3
  write_cube(path("single"), 1, 0);
  const struct {
    const char* name;
    const char* env;  // null: unset
    int nz, type;
  } cases[] = {
      {"both.nii", nullptr, 3, 0}, {"both.nii", "NIFTI", 2, 1}, {"both.hdr", "NIFTI", 2, 1},
      {"both", nullptr, 3, 0},     {"single.hdr", nullptr, 2, 1}, {"single", "NIFTI_PAIR", 2, 1},
  };
  for (const auto& c : cases) {
    if (c.env != nullptr) setenv("VQXOUTPUTTYPE", c.env, 1);
    else unsetenv("VQXOUTPUTTYPE");
    Record header(VqxReadHeader(path(c.name).c_str()));
    EXPECT_EQ(header->nifti_rec->nz, c.nz) << c.name << " with " << (c.env ? c.env : "(unset)");
    EXPECT_EQ(header->file_type, c.type) << c.name;
  }
}

// A single file whose header puts the voxels inside the header itself (an offset of
// 0, negative, not a number or below 352) is read from byte 352; 352 and more stay.
TEST_F(VqxFiles, SingleFileOffsetInsideTheHeaderReadsFrom352) {
  const std::string good = path("cube.nii");
  write_cube(path("cube"), 1, 11);
  const std::vector<unsigned char> bytes = iotest::file_bytes(good);
  ASSERT_EQ(bytes.size(), 352u + 16u);
  for (float offset : {0.0f, -5.0f, NAN, INFINITY, 100.0f, 348.0f, 351.0f, 352.0f}) {
    SCOPED_TRACE(offset);
    std::vector<unsigned char> patched = bytes;
    std::memcpy(&patched[108], &offset, sizeof offset);
    const std::string name = path("patched.nii");
    iotest::write_bytes(name, patched.data(), patched.size());

    Record r(VqxOpen(name.c_str(), "r"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nifti_rec->iname_offset, 352);
    std::int16_t got[8] = {};
    EXPECT_EQ(VqxReadVolumes(r.get(), got, 1), 1u);
    EXPECT_EQ(got[0], 11);
    EXPECT_EQ(got[7], 18);

    Record whole(VqxInit());
    const auto* data = static_cast<const std::int16_t*>(VqxReadAllVolumes(whole.get(), name.c_str()));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 11);
    Record header(VqxReadHeader(name.c_str()));
    EXPECT_EQ(header->nifti_rec->iname_offset, 352);
  }
}

TEST_F(VqxFiles, ExistenceAndRefusedTypes) {
  iotest::AnalyzeHeader h;
  h.write(path("here"));
  EXPECT_EQ(VqxFileExists(path("here").c_str()), 1);
  EXPECT_EQ(VqxFileExists(path("here.img").c_str()), 1);
  EXPECT_EQ(vqx_fileexists(path("here.hdr").c_str()), 1);
  EXPECT_EQ(VqxFileExists(path("gone").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(VqxOpen(path("scan.mnc").c_str(), "r"), nullptr);
  EXPECT_EQ(VqxXOpen(path("scan").c_str(), "w", 4), nullptr);
  EXPECT_EQ(VqxXOpen(path("no/such/dir").c_str(), "w", 1), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning:: Minc is not yet supported\n"), std::string::npos);
  EXPECT_NE(err.find("Error: failed to open file " + path("no/such/dir.nii")), std::string::npos);
  EXPECT_EXIT(VqxXOpen(path("bad").c_str(), "w", 3), testing::ExitedWithCode(1),
              "Error: unrecognised file type: 3\nError: Failed to determine file type for writing in VqxOpen\\(\\)");
}

}  // namespace
