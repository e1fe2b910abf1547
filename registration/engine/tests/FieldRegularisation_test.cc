/*
 * Tests the field operations applied between registration steps: weighted multi-kernel smoothing,
 * the filter for overlong displacements, and the averaged label overlap. Each is compared with a
 * plain reference written here or with values worked out by hand, mostly bit for bit, because the
 * results must not depend on the thread count or on whether input and output are the same array.
 * The last test calls the engine's member functions and expects exactly what the free functions
 * give for the same arguments.
 */
#include "FieldRegularisation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Alg_GaussianSmooth.h"
#include "FieldTestSupport.h"
#include "QX_ALG_Registration.h"

namespace {

using fieldtest::CopyOf;
using fieldtest::Field;
using fieldtest::MakeField;
using fieldtest::SameBits;
using fieldtest::ZeroField;

// Values in (-1, 1), never exactly 0.
std::unique_ptr<Field> Small(int X, int Y, int Z) {
  // Each component stays within 0.9, so a vector is at most 0.9 * sqrt(3) = 1.56 long. That is far
  // below the filter's threshold of 7.5, so in the filter tests only spikes put in by hand can be
  // replaced.
  return MakeField(X, Y, Z, [](int r, int c, int p) {
    return Fvector3d{0.9f * std::sin(1.3f * r + 0.7f * c + 0.4f * p + 0.1f),
                     0.9f * std::cos(0.6f * r - 1.1f * c + 0.8f * p + 0.2f),
                     0.9f * std::sin(0.5f * r + 0.9f * c - 1.2f * p + 0.3f)};
  });
}

// ---------------------------------------------------------------------------
// Multi-kernel smoothing

const float kSigmas[2] = {3, 2};
// The weights add up to 1, which is what lets a constant field keep its value.
const float kHalves[2] = {0.5f, 0.5f};

TEST(regularise_kernels, ConstantFieldStaysConstant) {
  const int X = 9, Y = 8, Z = 7;
  const Fvector3d k = {1.25f, -0.5f, 3.0f};
  auto in = MakeField(X, Y, Z, [&](int, int, int) { return k; });
  auto out = ZeroField(X, Y, Z);
  SmoothFieldMultiKernel(in->v, out->v, kSigmas, kHalves, 2, X, Y, Z);
  for (int p = 0; p < Z; ++p)
    for (int r = 0; r < X; ++r)
      for (int c = 0; c < Y; ++c) {
        EXPECT_NEAR(out->v[p][r][c].x, k.x, 1e-6);
        EXPECT_NEAR(out->v[p][r][c].y, k.y, 1e-6);
        EXPECT_NEAR(out->v[p][r][c].z, k.z, 1e-6);
      }
}

TEST(regularise_kernels, InPlaceEqualsSeparateOutput) {
  const int X = 11, Y = 9, Z = 6;
  auto in = Small(X, Y, Z), separate = ZeroField(X, Y, Z);
  SmoothFieldMultiKernel(in->v, separate->v, kSigmas, kHalves, 2, X, Y, Z);
  // The smoothing overwrites this copy while reading from it; a kernel that read values already
  // smoothed by the one before would differ from the separate output.
  auto same = CopyOf(*in);
  SmoothFieldMultiKernel(same->v, same->v, kSigmas, kHalves, 2, X, Y, Z);
  EXPECT_TRUE(SameBits(*same, *separate));
}

TEST(regularise_kernels, SingleWeightIsThatKernelsSmoothing) {
  const int X = 11, Y = 9, Z = 6;
  auto in = Small(X, Y, Z), out = ZeroField(X, Y, Z), reference = ZeroField(X, Y, Z);
  const float weights[2] = {1, 0};
  // The kernel of weight 0 must leave no trace, not even in the last bit, and weight 1 must not
  // rescale the other.
  SmoothFieldMultiKernel(in->v, out->v, kSigmas, weights, 2, X, Y, Z);
  Alg_GaussianSmooth(3, X, Y, Z).SmoothDeformationField(in->v, reference->v, 3, X, Y, Z);
  EXPECT_TRUE(SameBits(*out, *reference));
}

TEST(regularise_kernels, WeightedSumOfTheKernelsInOrder) {
  const int X = 8, Y = 7, Z = 5;
  auto in = Small(X, Y, Z), out = ZeroField(X, Y, Z);
  // A sigma of 0 is included among the kernels, and the three weights differ from one another in
  // part, so that a mix-up of sigma and weight shows.
  const float sigmas[3] = {1, 2.5f, 0}, weights[3] = {0.25f, 0.5f, 0.25f};
  SmoothFieldMultiKernel(in->v, out->v, sigmas, weights, 3, X, Y, Z);
  std::vector<std::unique_ptr<Field>> copies;
  for (float sigma : sigmas) {
    copies.push_back(ZeroField(X, Y, Z));
    Alg_GaussianSmooth().SmoothDeformationField(in->v, copies.back()->v, sigma, X, Y, Z);
  }
  // Adds the smoothed copies in kernel order. Float addition is not associative, so another order
  // could change the last bits and fail the exact comparison.
  auto expected = MakeField(X, Y, Z, [&](int r, int c, int p) {
    Fvector3d sum = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      sum.x += weights[k] * copies[k]->v[p][r][c].x;
      sum.y += weights[k] * copies[k]->v[p][r][c].y;
      sum.z += weights[k] * copies[k]->v[p][r][c].z;
    }
    return sum;
  });
  EXPECT_TRUE(SameBits(*out, *expected));
}

TEST(regularise_kernels, SameAtOneAndSixteenThreadsAndOnTinyGrids) {
  struct Size {
    int X, Y, Z;
  };
  // The smaller grids are narrower than the kernels' reach, and the last has a single plane, so
  // border handling decides most of their values.
  for (const Size& s : {Size{13, 10, 7}, Size{1, 1, 1}, Size{2, 2, 2}, Size{16, 16, 1}}) {
    auto in = Small(s.X, s.Y, s.Z);
    auto one = ZeroField(s.X, s.Y, s.Z), many = ZeroField(s.X, s.Y, s.Z);
    fieldtest::WithThreads(1, [&] {
      SmoothFieldMultiKernel(in->v, one->v, kSigmas, kHalves, 2, s.X, s.Y, s.Z);
    });
    fieldtest::WithThreads(16, [&] {
      SmoothFieldMultiKernel(in->v, many->v, kSigmas, kHalves, 2, s.X, s.Y, s.Z);
    });
    EXPECT_TRUE(SameBits(*one, *many)) << s.X << "x" << s.Y << "x" << s.Z;
    EXPECT_TRUE(fieldtest::AllFinite(*one));
  }
}

// ---------------------------------------------------------------------------
// Outlier filter

constexpr float kT = 30.0f / 4;

// The 15th largest of the clamped 3x3x3 neighbourhood values of one component
// in (-T, T], or 0 with fewer than 15 of them.
float Rank15(const Field& f, int p, int r, int c, float Fvector3d::*component, float T) {
  // A slow but plain reference for the filter. The clamped offsets repeat border voxels: at a
  // corner two of three offsets on each axis fall on the voxel itself, so it is counted 2 * 2 * 2
  // = 8 times.
  std::vector<float> values;
  for (int dp = -1; dp <= 1; ++dp)
    for (int dr = -1; dr <= 1; ++dr)
      for (int dc = -1; dc <= 1; ++dc) {
        const float value = f.v[std::clamp(p + dp, 0, f.planes - 1)]
                               [std::clamp(r + dr, 0, f.rows - 1)]
                               [std::clamp(c + dc, 0, f.columns - 1)].*component;
        // The interval is open below and closed above: -T is left out, T is let in.
        if (value > -T && value <= T) values.push_back(value);
      }
  if (values.size() < 15) return 0;
  std::sort(values.begin(), values.end(), std::greater<float>());
  return values[14];
}

// Filters f in place, returns the number of replaced vectors and hands back what was printed.
// Callers that need the old values must copy the field first.
int FilterCapturing(Field& f, float T, std::string* printed, bool print_zero = false) {
  testing::internal::CaptureStdout();
  const int count = FilterFieldOutliers(f.v, T, f.rows, f.columns, f.planes, print_zero);
  *printed = testing::internal::GetCapturedStdout();
  return count;
}

TEST(regularise_outliers, LengthEqualToTheThresholdIsKept) {
  auto f = Small(5, 5, 5);
  // Both lengths are exact in binary floating point (4.5 * 4.5 + 6 * 6 = 56.25 = 7.5 * 7.5), so
  // this separates "longer than" from "at least as long as" the threshold.
  f->v[2][2][2] = {7.5f, 0, 0};
  f->v[1][3][0] = {4.5f, 6.0f, 0};  // also exactly 7.5 long
  auto before = CopyOf(*f);
  std::string printed;
  EXPECT_EQ(FilterCapturing(*f, kT, &printed), 0);
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(SameBits(*f, *before));
}

TEST(regularise_outliers, SpikeTakesTheFifteenthLargestNeighbourhoodValue) {
  struct Spot {
    int p, r, c;
  };
  // An interior voxel and a corner, whose clamped neighbourhood repeats voxels.
  for (const Spot& s : {Spot{2, 3, 2}, Spot{0, 0, 0}, Spot{4, 5, 3}}) {
    auto f = Small(6, 4, 5);
    // The vector is too long, but 6.4 and -4.8 each lie within the threshold, so the spike's own
    // components still take part in the ranking of their neighbourhood.
    f->v[s.p][s.r][s.c] = {6.4f, -4.8f, 0};  // length 8
    auto before = CopyOf(*f);
    std::string printed;
    EXPECT_EQ(FilterCapturing(*f, kT, &printed), 1);
    EXPECT_EQ(printed, "totally 1 points are filtered.\n");
    const Fvector3d q = f->v[s.p][s.r][s.c];
    EXPECT_EQ(q.x, Rank15(*before, s.p, s.r, s.c, &Fvector3d::x, kT));
    EXPECT_EQ(q.y, Rank15(*before, s.p, s.r, s.c, &Fvector3d::y, kT));
    EXPECT_EQ(q.z, Rank15(*before, s.p, s.r, s.c, &Fvector3d::z, kT));
    // Only the spike changes.
    f->v[s.p][s.r][s.c] = before->v[s.p][s.r][s.c];
    EXPECT_TRUE(SameBits(*f, *before));
  }
}

TEST(regularise_outliers, FifteenthFromTheTopIsBelowTheMedian) {
  // Neighbourhood x values 0 .. 25 / 100 and the spike: the 15th largest of
  // the 26 admissible values is 0.11, the median would be 0.12 or 0.13.
  auto f = ZeroField(3, 3, 3);
  int n = 0;
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        if (p != 1 || r != 1 || c != 1) f->v[p][r][c].x = float(n++) / 100;
  // 9 exceeds the threshold of 7.5, which leaves the 26 neighbours. Counting down from 0.25, the
  // 15th value is 0.25 - 0.14 = 0.11.
  f->v[1][1][1] = {9, 0, 0};
  std::string printed;
  FilterCapturing(*f, kT, &printed);
  EXPECT_EQ(f->v[1][1][1].x, 11.0f / 100);
}

TEST(regularise_outliers, FewerThanFifteenAdmissibleValuesGiveZero) {
  // 12 neighbours at exactly -T (length T, so kept themselves, never picked),
  // 14 at 0.5: only 14 admissible x values. The 15 values 0.25 of y (the
  // spike's included) make y's 15th largest 0.25.
  auto f = ZeroField(3, 3, 3);
  int n = 0;
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        f->v[p][r][c] = n++ < 12 ? Fvector3d{-kT, 0, 0} : Fvector3d{0.5f, 0.25f, 0};
  // The centre is the 14th voxel in this order, so the loop gave it the second kind of vector and
  // this line replaces it. Were -T admissible, x would have 26 values and its 15th largest would
  // be -7.5 instead of the fallback 0.
  f->v[1][1][1] = {8, 0.25f, 0};
  std::string printed;
  EXPECT_EQ(FilterCapturing(*f, kT, &printed), 1);
  EXPECT_EQ(f->v[1][1][1].x, 0.0f);
  EXPECT_EQ(f->v[1][1][1].y, 0.25f);
  EXPECT_EQ(f->v[1][1][1].z, 0.0f);
  EXPECT_EQ(f->v[0][0][0].x, -kT);
}

TEST(regularise_outliers, LaterVoxelsSeeEarlierReplacements) {
  // x falls along columns and varies a little along rows and planes, so the
  // second spike's rank shifts when the first one's new value joins.
  auto f = MakeField(5, 6, 5, [](int r, int c, int p) {
    return Fvector3d{-0.1f * c + 0.01f * r + 0.003f * p, 0, 0};
  });
  // The filter works in place in plane, row, column order, so the voxel at column 2 is replaced
  // before the one at column 3 is looked at.
  f->v[2][2][2] = {8, 0, 0};
  f->v[2][2][3] = {7.9f, 0.5f, 0};
  auto original = CopyOf(*f);
  std::string printed;
  EXPECT_EQ(FilterCapturing(*f, kT, &printed), 2);
  EXPECT_EQ(printed, "totally 2 points are filtered.\n");
  // The first spike is filtered from the original field, the second from the
  // field that already holds the first one's new value.
  auto seen = CopyOf(*original);
  seen->v[2][2][2] = f->v[2][2][2];
  EXPECT_EQ(f->v[2][2][2].x, Rank15(*original, 2, 2, 2, &Fvector3d::x, kT));
  EXPECT_EQ(f->v[2][2][3].x, Rank15(*seen, 2, 2, 3, &Fvector3d::x, kT));
  // Guards the test data. The first spike's new value belongs among those of column 2, all above
  // column 3's, so the second spike's 15th value moves from the 7th to the 6th largest of column
  // 3. Were the two ranks equal, the check above could not tell the orders apart.
  EXPECT_NE(Rank15(*seen, 2, 2, 3, &Fvector3d::x, kT),
            Rank15(*original, 2, 2, 3, &Fvector3d::x, kT));
}

TEST(regularise_outliers, TinyGrids) {
  auto one = MakeField(1, 1, 1, [](int, int, int) { return Fvector3d{9, 1, -2}; });
  std::string printed;
  EXPECT_EQ(FilterCapturing(*one, kT, &printed), 1);
  // The 27 clamped neighbours are the voxel itself: x is inadmissible.
  EXPECT_EQ(one->v[0][0][0].x, 0.0f);
  // y and z are admissible, so their 27 equal copies rank to the same value and the components
  // stay as they were.
  EXPECT_EQ(one->v[0][0][0].y, 1.0f);
  EXPECT_EQ(one->v[0][0][0].z, -2.0f);
  auto flat = Small(16, 16, 1);
  flat->v[0][15][15] = {0, 0, -20};
  EXPECT_EQ(FilterCapturing(*flat, kT, &printed), 1);
  EXPECT_TRUE(fieldtest::AllFinite(*flat));
}

TEST(fieldalg_earlier_engine, OutlierFilterCanPrintAZeroCount) {
  auto f = Small(4, 4, 4);
  std::string printed;
  EXPECT_EQ(FilterCapturing(*f, kT, &printed, true), 0);
  EXPECT_EQ(printed, "totally 0 points are filtered.\n");
}

// ---------------------------------------------------------------------------
// Averaged overlap

using Labels = mvcd::Volume<unsigned char>;

// Takes the values in the order plane, row, column; there must be at least one for each voxel.
void FillLabels(Labels& v, const std::vector<unsigned char>& values) {
  std::size_t i = 0;
  for (int p = 0; p < v.planes; ++p)
    for (int r = 0; r < v.rows; ++r)
      for (int c = 0; c < v.columns; ++c) v.v[p][r][c] = values[i++];
}

TEST(regularise_dice, Table) {
  struct Case {
    const char* name;
    std::vector<unsigned char> a, b;
    float expected;  // NaN: not a number
  };
  // The expected values fix the formula: for each nonzero label of the first volume, the shared
  // voxels over that label's count in the first volume, averaged over the labels. In "two labels"
  // this is (3/4 + 1/2) / 2 = 0.625. Labels found only in the second volume do not count, and with
  // none in the first there is nothing to average, hence NaN.
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {"identical", {0, 1, 1, 2, 3, 3, 0, 7}, {0, 1, 1, 2, 3, 3, 0, 7}, 1.0f},
      {"disjoint", {1, 1, 0, 0, 2, 2, 0, 0}, {0, 0, 1, 1, 0, 0, 2, 2}, 0.0f},
      {"no labels in the first", {0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}, nan},
      {"labels only in the second", {1, 1, 0, 0, 0, 0, 0, 0}, {1, 1, 9, 9, 4, 4, 4, 0}, 1.0f},
      {"two labels", {1, 1, 1, 1, 2, 2, 0, 0}, {1, 1, 1, 0, 2, 0, 2, 2}, 0.625f},
  };
  for (const Case& k : cases) {
    Labels a(2, 2, 2), b(2, 2, 2);
    FillLabels(a, k.a);
    FillLabels(b, k.b);
    const float d = AveragedDiceRatio(a.v, b.v, 2, 2, 2);
    // NaN compares unequal to itself, so it needs a check of its own.
    if (std::isnan(k.expected))
      EXPECT_TRUE(std::isnan(d)) << k.name;
    else
      EXPECT_FLOAT_EQ(d, k.expected) << k.name;
  }
}

// ---------------------------------------------------------------------------
// The engine's members hand their arguments to the cores.

TEST(regularise_engine, MembersGiveTheCoresResults) {
  const auto engine = std::make_unique<QX_ALG_Registration>(2);
  engine->KernelSigma[0] = 3;
  engine->KernelSigma[1] = 2;
  engine->KernelWeight[0] = 0.7f;
  engine->KernelWeight[1] = 0.3f;
  const int X = 10, Y = 9, Z = 6;
  auto in = Small(X, Y, Z), expected = ZeroField(X, Y, Z);
  // The core runs with a literal 2 and the member below with engine->nKernels, so the results
  // agree only if the constructor's argument reached that count.
  SmoothFieldMultiKernel(in->v, expected->v, engine->KernelSigma, engine->KernelWeight, 2, X, Y,
                         Z);
  auto smoothed = CopyOf(*in);
  engine->MultipleKernelSmoothing(smoothed->v, smoothed->v, engine->KernelSigma,
                                  engine->KernelWeight, engine->nKernels, X, Y, Z);
  EXPECT_TRUE(SameBits(*smoothed, *expected));

  auto within = Small(X, Y, Z);
  testing::internal::CaptureStdout();
  // No spike, and no output either: the member does not ask for a zero count to be printed.
  EXPECT_EQ(engine->DetectandSmoothExtraneousValueinDeformFld(within->v, kT, X, Y, Z), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  auto spiked = Small(X, Y, Z);
  spiked->v[3][4][5] = {0, 0, 9};
  auto reference = CopyOf(*spiked);
  testing::internal::CaptureStdout();
  EXPECT_EQ(engine->DetectandSmoothExtraneousValueinDeformFld(spiked->v, kT, X, Y, Z), 1);
  // Runs under the same capture as the member's call, which is why the expected text holds the
  // line twice.
  FilterFieldOutliers(reference->v, kT, X, Y, Z, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "totally 1 points are filtered.\ntotally 1 points are filtered.\n");
  EXPECT_TRUE(SameBits(*spiked, *reference));

  Labels a(2, 2, 2), b(2, 2, 2);
  FillLabels(a, {1, 1, 1, 1, 2, 2, 0, 0});
  FillLabels(b, {1, 1, 1, 0, 2, 0, 2, 2});
  EXPECT_FLOAT_EQ(engine->CompuateAveragedDiceRatio(a.v, b.v, 2, 2, 2), 0.625f);
}

}  // namespace
