#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "ToolFixtures.h"

namespace {

using testproc::TempDir;
using toolfix::Dims;
using toolfix::HeaderFields;

std::string all(const testproc::Result& r) { return r.out + r.err; }

testproc::Result foldpoints(const TempDir& dir, const Dims& d, const std::vector<float>& dist,
                            bool swapped = false, int16_t datatype = 16) {
  HeaderFields fields{d, {2, 2, 2}, datatype, 32, 0, swapped};
  toolfix::write_analyze_pair(dir / "dist", fields, dist);
  toolfix::write_raw(dir / "img.raw", std::vector<unsigned char>(d.count(), 0));
  return testproc::run({FOLDPOINTS_PATH, dir / "dist.img", dir / "img.raw"});
}

TEST(Foldpoints, ConstantMapSelectsNothingAndTheDimFileFollowsTheHeader) {
  TempDir dir;
  const Dims d{12, 10, 8};
  const auto r = foldpoints(dir, d, std::vector<float>(d.count(), 5.0f));
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(r.out.rfind("x_size = 10, y_size = 12, z_size = 8\nInitialize Storage\nCompute Convolutions\n"
                        "Compute SulciPoints\n", 0), 0u) << r.out;
  EXPECT_EQ(toolfix::read_raw<uint16_t>(dir / "dist.img.sulci.ima"), std::vector<uint16_t>(d.count(), 0));
  const auto dim = testproc::read_file(dir / "dist.img.sulci.dim");
  EXPECT_EQ(std::string(dim.begin(), dim.end()),
            "12 10 8 1\n-type S16\n-dx 1.0 -dy 1.0 -dz 1.0 -dt 1\n-bo DCBA\n-om binar\n");
}

TEST(Foldpoints, CrestAlongRowsIsFoundAwayFromTheBorder) {
  // A ridge along x: D = min(x, nx - 1 - x), constant in y and z.
  TempDir dir;
  const Dims d{8, 16, 7};
  std::vector<float> dist(d.count());
  for (int z = 0; z < d.nz; ++z)
    for (int x = 0; x < d.nx; ++x)
      for (int y = 0; y < d.ny; ++y) dist[d.index(y, x, z)] = static_cast<float>(std::min(x, d.nx - 1 - x));
  const auto r = foldpoints(dir, d, dist);
  ASSERT_EQ(r.status, 0) << all(r);
  const auto out = toolfix::read_raw<uint16_t>(dir / "dist.img.sulci.ima");
  ASSERT_EQ(out.size(), d.count());
  for (int z = 0; z < d.nz; ++z)
    for (int x = 0; x < d.nx; ++x)
      for (int y = 0; y < d.ny; ++y) {
        const bool inner = y > 0 && y < d.ny - 1 && z > 0 && z < d.nz - 1;
        const bool crest = x == 7 || x == 8;
        EXPECT_EQ(out[d.index(y, x, z)], inner && crest ? 255 : 0) << y << " " << x << " " << z;
      }
}

TEST(Foldpoints, ErrorPaths) {
  const Dims small{12, 5, 8}, ok{6, 6, 6};
  {
    TempDir dir;
    const auto r = foldpoints(dir, small, std::vector<float>(small.count(), 1));
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.out.find("error: foldpoints needs at least 6 voxels along every axis"), std::string::npos);
    EXPECT_FALSE(testproc::exists(dir / "dist.img.sulci.ima"));
  }
  {
    TempDir dir;
    const auto r = foldpoints(dir, ok, std::vector<float>(ok.count(), 1), true);
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.out.find("dist.hdr: expected datatype 16 (float) in this machine's byte order"),
              std::string::npos) << r.out;
  }
  {
    TempDir dir;
    const auto r = foldpoints(dir, ok, std::vector<float>(ok.count(), 1), false, 4);
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.out.find("expected datatype 16"), std::string::npos) << r.out;
  }
  {
    TempDir dir;
    HeaderFields fields{ok, {1, 1, 1}, 16, 32, 0, false};
    toolfix::write_analyze_pair(dir / "dist", fields, std::vector<float>(ok.count(), 1));
    toolfix::write_raw(dir / "img.raw", std::vector<unsigned char>(ok.count() - 1, 0));
    auto r = testproc::run({FOLDPOINTS_PATH, dir / "dist.img", dir / "img.raw"});
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.out.find("img.raw: expected 216 bytes, got 215"), std::string::npos) << r.out;
    r = testproc::run({FOLDPOINTS_PATH, dir / "dist.img", dir / "none.raw"});
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.out.find("error: cannot open image file " + dir / "none.raw!"), std::string::npos) << r.out;
    r = testproc::run({FOLDPOINTS_PATH, dir / "dist.img"});
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.out.find("Usage: "), std::string::npos);
    EXPECT_NE(r.out.find(" fnameDist fnameImage\n"), std::string::npos);
  }
}

}  // namespace
