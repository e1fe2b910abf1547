/*
 * Runs the foldpoints program on small synthetic distance maps and checks its exit status, its
 * messages and the 16-bit result file, where a voxel is 0 or 255. The local helper writes the map
 * with its header and a blank one-byte image, then starts the program in a temporary directory, so
 * the result lands beside the map. The last two tests call the detector's functions directly.
 * Those work with global sizes, which each of the two tests sets itself before its first call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "MyAlloc.h"
#include "TestProcess.h"
#include "ToolFixtures.h"
#include "foldpoints.h"

namespace {

using testproc::TempDir;
using toolfix::Dims;
using toolfix::HeaderFields;

std::string all(const testproc::Result& r) { return r.out + r.err; }

// The data is written as floats whatever datatype says, so passing another datatype or swapped
// gives a header that the program has to reject. The image has one zero byte per voxel, which
// satisfies the size check.
testproc::Result foldpoints(const TempDir& dir, const Dims& d, const std::vector<float>& dist,
                            bool swapped = false, int16_t datatype = 16) {
  HeaderFields fields{d, {2, 2, 2}, datatype, 32, 0, swapped};
  toolfix::write_analyze_pair(dir / "dist", fields, dist);
  toolfix::write_raw(dir / "img.raw", std::vector<unsigned char>(d.count(), 0));
  return testproc::run({FOLDPOINTS_PATH, dir / "dist.img", dir / "img.raw"});
}

TEST(Foldpoints, ConstantMapSelectsNothingAndTheDimFileFollowsTheHeader) {
  TempDir dir;
  // Dims takes the y count first: 12 is y_size and 10 is x_size in the output below. The .dim file
  // lists them in the same order, fastest axis first.
  const Dims d{12, 10, 8};
  const auto r = foldpoints(dir, d, std::vector<float>(d.count(), 5.0f));
  ASSERT_EQ(r.status, 0) << all(r);
  // A search from the end limited to position 0 can only match at the start, so this is a prefix
  // test. Later output is not looked at.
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
  // 8 voxels in y, 16 in x and 7 in z.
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
        // The outermost y and z layers stay 0 even where the ridge runs through them.
        const bool inner = y > 0 && y < d.ny - 1 && z > 0 && z < d.nz - 1;
        // With nx = 16 the values at x = 7 and x = 8 are both 7, so the crest is two voxels wide
        // and both columns are marked: 2 * 6 * 5 = 60 voxels in all.
        const bool crest = x == 7 || x == 8;
        EXPECT_EQ(out[d.index(y, x, z)], inner && crest ? 255 : 0) << y << " " << x << " " << z;
      }
}

TEST(Foldpoints, ErrorPaths) {
  // Only the x size of 5 is under the limit of 6; the second shape sits exactly on it, so its runs
  // fail for the reason under test and not for their size.
  const Dims small{12, 5, 8}, ok{6, 6, 6};
  {
    TempDir dir;
    const auto r = foldpoints(dir, small, std::vector<float>(small.count(), 1));
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.out.find("error: foldpoints needs at least 6 voxels along every axis"), std::string::npos);
    // The size is refused before a result file is created.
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
    // One byte short: 6 * 6 * 6 = 216 voxels, 215 bytes.
    toolfix::write_raw(dir / "img.raw", std::vector<unsigned char>(ok.count() - 1, 0));
    auto r = testproc::run({FOLDPOINTS_PATH, dir / "dist.img", dir / "img.raw"});
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.out.find("img.raw: expected 216 bytes, got 215"), std::string::npos) << r.out;
    r = testproc::run({FOLDPOINTS_PATH, dir / "dist.img", dir / "none.raw"});
    EXPECT_EQ(r.status, 1) << all(r);
    // The exclamation mark belongs to the message, not to the file name. The slash operator binds
    // tighter than the plus, so it is simply joined to the end of the path.
    EXPECT_NE(r.out.find("error: cannot open image file " + dir / "none.raw!"), std::string::npos) << r.out;
    r = testproc::run({FOLDPOINTS_PATH, dir / "dist.img"});
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.out.find("Usage: "), std::string::npos);
    EXPECT_NE(r.out.find(" fnameDist fnameImage\n"), std::string::npos);
  }
}

TEST(Foldpoints, NonFiniteValuesAreNoCrestAndNeverReachTheEigenSolver) {
  const Dims d{32, 32, 24};
  const float inf = std::numeric_limits<float>::infinity();
  // 3.4e38 is finite but close to the largest float, so it enters the filters as a valid number
  // and only the arithmetic on it overflows. The other three are not finite to begin with.
  for (const float spike : {3.4e38f, inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
    TempDir dir;
    std::vector<float> dist(d.count(), 0.0f);
    dist[d.index(16, 16, 12)] = spike;
    const auto r = foldpoints(dir, d, dist);
    ASSERT_EQ(r.status, 0) << spike << all(r);
    const auto out = toolfix::read_raw<uint16_t>(dir / "dist.img.sulci.ima");
    ASSERT_EQ(out.size(), d.count()) << spike;
    // The spike's own second derivatives overflow: it is no crest.
    EXPECT_EQ(out[d.index(16, 16, 12)], 0) << spike;
  }
}

TEST(Foldpoints, MapVoxelsStartAtVoxOffset) {
  const Dims d{8, 16, 7};
  std::vector<float> dist(d.count());
  // 7919 leaves 2 when divided by 13, so the values run 0, 2, 4 and so on, wrapping at 13. This
  // gives a map uneven enough to have crests.
  for (std::size_t i = 0; i < dist.size(); ++i) dist[i] = static_cast<float>((i * 7919) % 13);
  TempDir plain, shifted;
  ASSERT_EQ(foldpoints(plain, d, dist).status, 0);
  // Four 0xFF bytes read as a float are a NaN, so a reader that started at byte 0 would see 25
  // NaNs and a shifted map, and its result would differ from the plain run.
  std::vector<unsigned char> file(100, 0xFF);
  file.resize(100 + dist.size() * sizeof(float));
  std::memcpy(file.data() + 100, dist.data(), dist.size() * sizeof(float));
  toolfix::write_analyze_pair(shifted / "dist", HeaderFields{d, {2, 2, 2}, 16, 32, 100, false}, file);
  toolfix::write_raw(shifted / "img.raw", std::vector<unsigned char>(d.count(), 0));
  const auto r = testproc::run({FOLDPOINTS_PATH, shifted / "dist.img", shifted / "img.raw"});
  ASSERT_EQ(r.status, 0) << all(r);
  const auto expected = testproc::read_file(plain / "dist.img.sulci.ima");
  EXPECT_EQ(testproc::read_file(shifted / "dist.img.sulci.ima"), expected);
  // Two results without a single crest would also be equal, so the comparison counts only if
  // something is marked.
  EXPECT_NE(std::count(expected.begin(), expected.end(), 255), 0);  // something to compare
}

TEST(FoldpointsMembers, KernelTapsAreThoseOfTheDetector) {
  foldpoints::TrackSearchStore s{};
  const foldpoints::TrackSearchParams p{6, 6, 6, 0.6f};
  // The globals are given the same sizes as p before the storage is set up.
  foldpoints::x_size = foldpoints::y_size = foldpoints::z_size = 6;
  foldpoints::InitializeStorage(&s, p);
  ASSERT_EQ(s.radius, 3);
  double sum0 = 0;
  // Radius 3 gives seven taps, and offset i is stored at index i + 3.
  for (int i = -3; i <= 3; ++i) {
    EXPECT_EQ(s.g0[i + 3], foldpoints::Gauss0(i, 0.6f)) << i;
    EXPECT_EQ(s.g1[i + 3], -foldpoints::Gauss1(i, 0.6f)) << i;  // the detector negates G'
    EXPECT_EQ(s.g2[i + 3], foldpoints::Gauss2(i, 0.6f)) << i;
    EXPECT_NEAR(foldpoints::Gauss1(i, 0.6f), -foldpoints::Gauss1(-i, 0.6f), 1e-6) << i;
    sum0 += foldpoints::Gauss0(i, 0.6f);
  }
  // The loose tolerance leaves room for what sampling at whole voxels and cutting off at radius 3
  // take from the sum.
  EXPECT_NEAR(sum0, 1.0, 1e-3);
  EXPECT_LT(foldpoints::Gauss1(1, 0.6f), 0.0f);  // G' falls right of the centre
  EXPECT_LT(foldpoints::Gauss2(0, 0.6f), 0.0f);
  // The second derivative changes sign one sigma from the centre, here at 0.6, so it is negative
  // at 0 and positive at 2.
  EXPECT_GT(foldpoints::Gauss2(2, 0.6f), 0.0f);
  // The storage is released with the same parameters it was set up with.
  foldpoints::ReleaseStorage(&s, p);
  double a = 1.5, b = -2;
  foldpoints::swap(&a, &b);
  EXPECT_EQ(a, -2);
  EXPECT_EQ(b, 1.5);
}

TEST(FoldpointsMembers, WritersKeepTheRawRowOrder) {
  TempDir dir;
  // The writers receive only a name and a pointer, so the extents come from these globals. They
  // must match the volumes below, or the writers would run past them or stop early.
  foldpoints::x_size = 3;
  foldpoints::y_size = 4;
  foldpoints::z_size = 2;
  mvcd::Volume<float> f(3, 4, 2);
  mvcd::Volume<int> n(3, 4, 2);
  mvcd::Volume<unsigned short> u(3, 4, 2);
  mvcd::Volume<unsigned char> b(3, 4, 2);
  mvcd::Volume<Fvector3d> v(3, 4, 2);
  std::vector<float> fv, vv;
  std::vector<int> nv;
  std::vector<unsigned short> uv;
  std::vector<unsigned char> bv;
  for (int z = 0; z < 2; ++z)
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 4; ++y) {
        // The position in the file: y runs fastest, then x, then z. The last voxel is 3 + 4 * 2 +
        // 12 = 23.
        const int i = y + 4 * x + 12 * z;
        // An assignment yields the stored value, so the volume and the expected list receive the
        // same number, and the loop order makes the list the expected file order.
        fv.push_back(f.v[z][x][y] = 0.25f * i);
        nv.push_back(n.v[z][x][y] = -1000 * i);
        // 3000 * 22 = 66000 exceeds 16 bits and wraps to 464. The wrapped value goes to both
        // sides, so the comparison still holds.
        uv.push_back(u.v[z][x][y] = static_cast<unsigned short>(3000 * i));
        bv.push_back(b.v[z][x][y] = static_cast<unsigned char>(i));
        v.v[z][x][y] = Fvector3d{float(i), float(-i), 0.5f};
        vv.insert(vv.end(), {float(i), float(-i), 0.5f});
      }
  foldpoints::write_image_float((dir / "f").c_str(), f.v);
  foldpoints::write_image_int((dir / "n").c_str(), n.v);
  foldpoints::write_image_ushort((dir / "u").c_str(), u.v);
  foldpoints::write_image_uchar((dir / "b").c_str(), b.v);
  foldpoints::write_field_float((dir / "v").c_str(), v.v);
  EXPECT_EQ(toolfix::read_raw<float>(dir / "f"), fv);
  EXPECT_EQ(toolfix::read_raw<int>(dir / "n"), nv);
  EXPECT_EQ(toolfix::read_raw<unsigned short>(dir / "u"), uv);
  EXPECT_EQ(toolfix::read_raw<unsigned char>(dir / "b"), bv);
  EXPECT_EQ(toolfix::read_raw<float>(dir / "v"), vv);  // 12 bytes a voxel: x, y, z
}

}  // namespace
