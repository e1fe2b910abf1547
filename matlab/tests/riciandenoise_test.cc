#include "riciandenoise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "phantom.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Volume {
  int nx, ny, nz;
  std::vector<double> data;
  Volume(int x, int y, int z, double value = 0.0)
      : nx(x), ny(y), nz(z), data(static_cast<std::size_t>(x) * y * z, value) {}
  double& operator()(int i, int j, int k) {
    return data[i + static_cast<std::size_t>(nx) * (j + static_cast<std::size_t>(ny) * k)];
  }
  std::vector<double> denoise(int v, int f, bool rician, SlabRun run = SlabRun::Threads,
                              std::size_t roundBlocks = 0) const {
    std::vector<double> out(data.size(), -1.0);
    RicianDenoise(data.data(), out.data(), nx, ny, nz, v, f, rician, run, roundBlocks);
    return out;
  }
};

Volume randomVolume(int nx, int ny, int nz, unsigned seed) {
  Volume v(nx, ny, nz);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(20.0, 120.0);
  for (double& x : v.data) x = value(rng);
  return v;
}

// FNV-1a over the bytes of the doubles: a change in any bit of any voxel
// changes it.
std::uint64_t checksum(const std::vector<double>& values) {
  std::uint64_t hash = 14695981039346656037ull;
  for (double x : values) {
    unsigned char bytes[sizeof x];
    std::memcpy(bytes, &x, sizeof x);
    for (unsigned char b : bytes) hash = (hash ^ b) * 1099511628211ull;
  }
  return hash;
}

// Three nested ellipsoidal classes (150, 100, 50) in Rician noise of sigma 10,
// with a slab of exact zeros (a masked background) along the first axis.
Volume classPhantom(int nx, int ny, int nz, std::uint32_t seed) {
  Volume v(nx, ny, nz);
  phantom::Random random(seed);
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        const double a = (i - nx / 2.0) / (0.4 * nx), b = (j - ny / 2.0) / (0.4 * ny),
                     c = (k - nz / 2.0) / (0.4 * nz);
        const double r = std::sqrt(a * a + b * b + c * c);
        const double clean = r < 0.45 ? 150.0 : r < 0.75 ? 100.0 : r < 1.0 ? 50.0 : 0.0;
        const double re = clean + 10.0 * random.normal(), im = 10.0 * random.normal();
        v(i, j, k) = i < 3 ? 0.0 : std::sqrt(re * re + im * im);
      }
  return v;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

TEST(Mirror, ReflectsIntoTheAxis) {
  EXPECT_EQ(mirror(-1, 5), 1);
  EXPECT_EQ(mirror(5, 5), 4);
  EXPECT_EQ(mirror(3, 5), 3);
  // Repeating the single reflection (|t|, then 2n − |t| − 1 while ≥ n) agrees,
  // far beyond one extent and down to extent 1.
  for (int n = 1; n <= 6; ++n)
    for (int t = -40; t <= 40; ++t) {
      int r = t;
      do {
        r = std::abs(r);
        if (r >= n) r = 2 * n - r - 1;
      } while (r < 0 || r >= n);
      EXPECT_EQ(mirror(t, n), r) << t << " " << n;
    }
}

TEST(Preselect, Table) {
  struct Case {
    double Vq, Mp, Mq, Sp, Sq, G;
    bool accepted;
  };
  const Case cases[] = {
      {1, 10, 10.2, 1, 100, 100, true},     // mean ratio in band, variance ratio ignored
      {1, 90, 80, 1, 1.5, 1000, true},      // inverted means and variances in band
      {1, 90, 80, 1, 3.0, 1000, false},     // inverted means in band, variances not
      {1, 90, 80, 1, 1.5, 100, false},      // neither mean ratio in band
      {1, 0.95, 1, 1, 3, 1e9, false},       // 0.95 itself is outside (strict)
      {0, 10, 10, 1, 1, 100, false},        // candidate not positive
      {1, 10, 10, 1, 1e-5, 100, false},     // candidate variance too small
      {1, 10, kNaN, 1, 1, 100, false},      // NaN fails
      {1, kNaN, 10, 1, 1, 100, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Preselect(c.Vq, c.Mp, c.Mq, c.Sp, c.Sq, c.G), c.accepted)
        << c.Mp << " " << c.Mq << " " << c.Sq << " " << c.G;
}

TEST(BlockFilter, ZeroBestDistanceBecomesOne) {
  // On a ramp along the first axis the centred patches of interior voxels are
  // all zero, so the nearest candidate matches exactly; the block's bias (its
  // h²) is then 1.
  Volume V(9, 9, 9);
  for (int k = 0; k < 9; ++k)
    for (int j = 0; j < 9; ++j)
      for (int i = 0; i < 9; ++i) V(i, j, k) = 10.0 + i;
  const FilterVolumes volumes = PrepareFilterVolumes(V.data.data(), 9, 9, 9);
  const FilterInputs inputs =
      MakeFilterInputs(V.data.data(), volumes, 9, 9, 9, 1, 1, true, WideLanesAvailable());
  EXPECT_EQ(distance2(V.data.data(), volumes.M.data(), Coord{4, 4, 4}, Coord{4, 5, 4}, 1, 9, 9, 9),
            0.0);
  BlockFilter filter(inputs);
  std::vector<double> A(27);
  const BlockResult r = filter.process(Coord{4, 4, 4}, A.data());
  EXPECT_TRUE(r.writesBias);
  EXPECT_EQ(r.bias, 1.0);
}

TEST(Distances, MirrorAtTheBorder) {
  Volume V(4, 3, 3);
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 4; ++i) V(i, j, k) = i * i;
  // Centre (0,1,1) reads column −1 as column 1; centre (1,1,1) reads 0, 1, 2.
  // Per row: (1 − 0)² + (0 − 1)² + (1 − 4)² = 11, over 9 rows, divided by 27.
  EXPECT_DOUBLE_EQ(distance(V.data.data(), Coord{0, 1, 1}, Coord{1, 1, 1}, 1, 4, 3, 3),
                   11.0 * 9 / 27);
  // Column 4 reads column 3: centres 3 and 2 see (4, 9, 9) and (1, 4, 9).
  EXPECT_DOUBLE_EQ(distance(V.data.data(), Coord{3, 1, 1}, Coord{2, 1, 1}, 1, 4, 3, 3),
                   (9.0 + 25.0 + 0.0) * 9 / 27);
}

TEST(WindowDistances, EqualThePlainDistancesBitForBit) {
  // Rows of candidates are summed side by side; each lane must keep the plain
  // distances' order of additions. Every voxel of each volume is a centre, so
  // windows are clipped at every side and rows mirror at both ends.
  struct Case {
    int nx, ny, nz, v, f;
  };
  const Case cases[] = {
      {9, 8, 7, 3, 1},   // the usual radii, all edges and corners
      {9, 8, 7, 2, 2},
      {11, 6, 5, 3, 0},  // single-voxel blocks
      {13, 1, 6, 3, 1},  // one-voxel axes
      {1, 5, 4, 2, 1},
      {4, 3, 2, 5, 3},   // both radii beyond every extent: repeated reflection
      {23, 4, 3, 9, 1},  // rows of 19 candidates: several lane groups
  };
  for (const Case& c : cases) {
    const Volume V = randomVolume(c.nx, c.ny, c.nz, 9);
    std::vector<double> M(V.data.size()), S(V.data.size()), U(V.data.size());
    LocalStatistics(V.data.data(), M.data(), S.data(), c.nx, c.ny, c.nz);
    for (std::size_t x = 0; x < U.size(); ++x) U[x] = V.data[x] - M[x];
    const int side = 2 * c.v + 1;
    std::vector<double> centred(side * side * side), plain(centred.size());
    int compared = 0, differing = 0;
    for (bool wide : {false, true})
      for (int k = 0; k < c.nz; ++k)
        for (int j = 0; j < c.ny; ++j)
          for (int i = 0; i < c.nx; ++i) {
            const Coord p{i, j, k};
            WindowDistances(U.data(), p, c.v, c.f, c.nx, c.ny, c.nz, centred.data(), wide);
            WindowDistances(V.data.data(), p, c.v, c.f, c.nx, c.ny, c.nz, plain.data(), wide);
            for (int dk = -c.v; dk <= c.v; ++dk)
              for (int dj = -c.v; dj <= c.v; ++dj)
                for (int di = -c.v; di <= c.v; ++di) {
                  const Coord q{i + di, j + dj, k + dk};
                  if (q.i < 0 || q.i >= c.nx || q.j < 0 || q.j >= c.ny || q.k < 0 || q.k >= c.nz)
                    continue;
                  const std::size_t w = (dk + c.v) * side * side + (dj + c.v) * side + di + c.v;
                  const double d2 = distance2(V.data.data(), M.data(), p, q, c.f, c.nx, c.ny, c.nz);
                  const double d = distance(V.data.data(), p, q, c.f, c.nx, c.ny, c.nz);
                  differing += std::memcmp(&centred[w], &d2, sizeof d) != 0;
                  differing += std::memcmp(&plain[w], &d, sizeof d) != 0;
                  compared += 2;
                }
          }
    EXPECT_EQ(differing, 0) << c.nx << "x" << c.ny << "x" << c.nz << " v=" << c.v << " f=" << c.f;
    EXPECT_GT(compared, 0);
  }
}

TEST(BlockFilter, TwoAndFourLanesGiveTheSameBits) {
  if (!WideLanesAvailable()) GTEST_SKIP() << "no four-lane instructions on this processor";
  const Volume V = classPhantom(21, 18, 15, 3);
  const FilterVolumes volumes = PrepareFilterVolumes(V.data.data(), 21, 18, 15);
  // Radii 1 and 2 have loops of their own; 3 takes the general ones.
  for (int f : {1, 2, 3})
    for (bool rician : {false, true}) {
      BlockFilter two(MakeFilterInputs(V.data.data(), volumes, 21, 18, 15, 3, f, rician, false));
      BlockFilter four(MakeFilterInputs(V.data.data(), volumes, 21, 18, 15, 3, f, rician, true));
      const std::size_t size = (2 * f + 1) * (2 * f + 1) * (2 * f + 1);
      std::vector<double> A(size), B(size);
      int differing = 0;
      for (int k = 0; k < 15; ++k)
        for (int j = 0; j < 18; j += 2)
          for (int i = 0; i < 21; i += 2) {
            const BlockResult a = two.process(Coord{i, j, k}, A.data());
            const BlockResult b = four.process(Coord{i, j, k}, B.data());
            differing += !sameBits(A, B) || std::memcmp(&a.total, &b.total, sizeof a.total) != 0 ||
                         std::memcmp(&a.bias, &b.bias, sizeof a.bias) != 0 ||
                         a.writesBias != b.writesBias;
          }
      EXPECT_EQ(differing, 0) << "f=" << f << " rician=" << rician;
    }
}

TEST(RicianDenoise, RoundsOfAnySizeGiveTheSameBits) {
  // The workers compute a round of every slab's blocks, then add them in;
  // how many blocks a round holds must not matter.
  const Volume V = classPhantom(26, 22, 19, 4);
  for (bool rician : {false, true}) {
    const std::vector<double> whole = V.denoise(2, 1, rician);
    for (std::size_t blocks : {1, 7, 100}) {
      EXPECT_TRUE(sameBits(whole, V.denoise(2, 1, rician, SlabRun::Threads, blocks)))
          << rician << " " << blocks;
      EXPECT_TRUE(sameBits(whole, V.denoise(2, 1, rician, SlabRun::Sequential, blocks)))
          << rician << " " << blocks;
    }
    // Slabs adding straight into shared arrays, one after another, do not
    // depend on it either.
    EXPECT_TRUE(sameBits(V.denoise(2, 1, rician, SlabRun::Shared),
                         V.denoise(2, 1, rician, SlabRun::Shared, 5)))
        << rician;
  }
}

TEST(RicianDenoise, ConstantAndZeroVolumesAreKept) {
  for (bool rician : {false, true}) {
    const Volume seven(20, 20, 20, 7.0);
    for (double x : seven.denoise(3, 1, rician)) ASSERT_EQ(x, 7.0) << rician;
    const Volume zero(6, 5, 4, 0.0);
    for (double x : zero.denoise(3, 1, rician)) ASSERT_EQ(x, 0.0) << rician;
  }
  // A negative constant comes back as its absolute value in the Rician mode.
  const Volume negative(6, 6, 6, -3.0);
  for (double x : negative.denoise(2, 1, true)) ASSERT_EQ(x, 3.0);
}

TEST(RicianDenoise, NoSearchWindowCopiesTheVolume) {
  const Volume V = randomVolume(9, 8, 7, 5);
  for (int v : {0, -3}) {
    const std::vector<double> O = V.denoise(v, 1, false);
    for (std::size_t x = 0; x < O.size(); ++x) ASSERT_NEAR(O[x], V.data[x], 1e-12 * V.data[x]);
  }
  // A negative patch radius gives blocks without voxels: nothing is covered.
  EXPECT_TRUE(sameBits(V.denoise(2, -1, false), V.data));
  EXPECT_TRUE(sameBits(V.denoise(2, -4, true), V.data));
}

TEST(RicianDenoise, VoxelsOffTheGridKeepTheirValuesWithSingleVoxelBlocks) {
  // With 16 planes every slab starts on an even plane, so the centres are the
  // voxels with three even coordinates.
  const Volume V = randomVolume(9, 8, 16, 6);
  const std::vector<double> O = V.denoise(2, 0, false);
  int changed = 0;
  for (int k = 0; k < 16; ++k)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 9; ++i) {
        const std::size_t x = i + 9 * (j + 8 * static_cast<std::size_t>(k));
        if (i % 2 || j % 2 || k % 2)
          ASSERT_EQ(O[x], V.data[x]);
        else
          changed += O[x] != V.data[x];
      }
  EXPECT_GT(changed, 0);
}

TEST(RicianDenoise, EightThreadsEqualTheSlabsInSequence) {
  // nz = 29 puts slab starts on odd planes (3, 7, 10, …).
  const Volume V = randomVolume(40, 36, 29, 7);
  for (bool rician : {false, true}) {
    const std::vector<double> threaded = V.denoise(2, 2, rician);
    const std::vector<double> sequential = V.denoise(2, 2, rician, SlabRun::Sequential);
    const std::vector<double> shared = V.denoise(2, 2, rician, SlabRun::Shared);
    EXPECT_TRUE(sameBits(threaded, sequential)) << rician;
    EXPECT_TRUE(sameBits(threaded, V.denoise(2, 2, rician))) << rician;
    double largest = 0.0;
    for (double x : threaded) largest = std::max(largest, std::fabs(x));
    for (std::size_t x = 0; x < threaded.size(); ++x)
      ASSERT_NEAR(threaded[x], shared[x], 1e-10 * largest) << rician;
    EXPECT_FALSE(sameBits(threaded, V.data));
  }
}

TEST(RicianDenoise, SmallVolumesAndLargeRadiiStayInside) {
  struct Case {
    int n, nz, v, f;
    bool rician;
  };
  // Fewer planes than workers; a patch radius beyond every extent; a volume
  // smaller than the bias smoothing radius.
  for (const Case& c : {Case{6, 5, 2, 1, false}, Case{6, 5, 2, 1, true}, Case{8, 8, 1, 12, false},
                        Case{4, 4, 3, 1, true}, Case{3, 2, 3, 2, true}}) {
    const Volume V = randomVolume(c.n, c.n, c.nz, 8);
    const std::vector<double> O = V.denoise(c.v, c.f, c.rician);
    EXPECT_TRUE(sameBits(O, V.denoise(c.v, c.f, c.rician, SlabRun::Sequential)));
    for (double x : O) ASSERT_TRUE(std::isfinite(x) && x >= 0.0) << c.n << " " << c.f;
  }
}

TEST(RicianDenoise, OutputsKeepTheirChecksums) {
  // Every bit of these outputs is pinned: speed work on the filter must not
  // change a single one. The phantom (27 planes: slabs start on odd planes)
  // has borders, masked zeros, three classes and noisy background; the small
  // random volume has radii beyond its extents. The expected values were
  // computed by the filter before it summed rows of candidates side by side.
  const Volume phantom = classPhantom(34, 30, 27, 37);
  Volume random = randomVolume(17, 5, 3, 11);
  random(4, 2, 1) = 0.0;
  random(16, 0, 2) = 0.0;
  struct Case {
    const Volume* volume;
    int v, f;
    bool rician;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {&phantom, 3, 1, false, 0x366e359284182225ull},
      {&phantom, 3, 1, true, 0x4d3f9f48ba335c70ull},
      {&phantom, 2, 2, false, 0xeedf4f02151bb16eull},
      {&phantom, 2, 2, true, 0xe7fb9e3f78d26ed0ull},
      {&phantom, 9, 1, false, 0xf596f8ba030df2c2ull},  // a window too wide to keep all sums
      {&phantom, 9, 1, true, 0xa0b9662b5361dab9ull},
      {&random, 3, 1, false, 0x23580bd0428c1c43ull},
      {&random, 3, 1, true, 0x9df86be3fa8dcdc8ull},
      {&random, 4, 6, false, 0xad7917e70de10a7full},
      {&random, 4, 6, true, 0x0c17efe37a37be67ull},
  };
  for (const Case& c : cases) {
    const std::vector<double> O = c.volume->denoise(c.v, c.f, c.rician);
    EXPECT_EQ(checksum(O), c.expected)
        << std::hex << "0x" << checksum(O) << std::dec << " (" << c.volume->nx << "x"
        << c.volume->ny << "x" << c.volume->nz << " v=" << c.v << " f=" << c.f
        << " rician=" << c.rician << ")";
  }
}

TEST(Regularize, WritesOnlyWhereItsSourceIsNonZero) {
  const int n = 6;
  Volume in(n, n, n), out(n, n, n, 3.0);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) in(i, j, k) = j < 3 ? 6.0 : 0.0;
  Regularize(in.data.data(), out.data.data(), 1, n, n, n);
  // Rows j ≥ 3 keep the 3 they held, which then takes part along the second axis.
  const double expected[n] = {6.0, 6.0, 5.0, 4.0, 3.0, 3.0};
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) ASSERT_DOUBLE_EQ(out(i, j, k), expected[j]) << j;
}

TEST(Regularize, ZeroSourceStaysZeroAndNaNSourceIsWritten) {
  const int n = 5;
  Volume in(n, n, n, 4.0), out(n, n, n, 0.0);
  in(2, 2, 2) = 0.0;
  in(0, 4, 4) = kNaN;
  out(0, 4, 4) = 9.0;
  Regularize(in.data.data(), out.data.data(), 2, n, n, n);
  EXPECT_EQ(out(2, 2, 2), 0.0);
  EXPECT_EQ(out(0, 4, 4), 4.0);  // the NaN is not positive, its neighbours are
  EXPECT_EQ(out(1, 2, 2), 4.0);
}

TEST(Bessel, KnownValues) {
  EXPECT_EQ(bessi0(0.0), 1.0);
  EXPECT_EQ(bessi1(0.0), 0.0);
  EXPECT_NEAR(bessi0(1.0), 1.2660658, 1e-6);
  EXPECT_NEAR(bessi1(1.0), 0.5651591, 1e-6);
  EXPECT_NEAR(bessi1(-1.0), -0.5651591, 1e-6);
  EXPECT_NEAR(bessi0(5.0) / 27.239871823604, 1.0, 1e-6);
  EXPECT_NEAR(bessi1(5.0) / 24.335642142451, 1.0, 1e-6);
}

TEST(Epsi, CorrectionFactor) {
  EXPECT_NEAR(Epsi(0.0), 2.0 - M_PI / 2.0, 1e-7);
  const double mid = Epsi(2.0);
  EXPECT_GT(mid, Epsi(0.0));
  EXPECT_LT(mid, 1.0);
  // exp(−θ²/2) underflows to 0 while I0(θ²/4) is still finite: ξ = 2 + θ² > 10.
  EXPECT_EQ(Epsi(45.0), 1.0);
  // Beyond that I0 overflows too and ξ is NaN, which passes neither clamp.
  EXPECT_TRUE(std::isnan(Epsi(60.0)));
}
