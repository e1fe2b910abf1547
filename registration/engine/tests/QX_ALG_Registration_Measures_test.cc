// The engine's members for measures, the bounded median and its sort, field
// shifting and smoothing, intensity sampling, the gradient force, evaluation
// and output (ctest -R aux_members).
#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QX_ALG_Registration.h"
#include "TestProcess.h"

namespace {

using Attributes = mvcd::Volume<ImgAttribute>;
using Bytes = mvcd::Volume<unsigned char>;
using Field = mvcd::Volume<Fvector3d>;

// Stricter than ==: it tells 0.0 from -0.0 and accepts a NaN with the same bits. It serves where a
// result must be reproduced exactly, not just closely.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// GoogleTest builds a new fixture object for each test, so no engine state carries over from one
// test to the next.
class aux_members : public testing::Test {
 protected:
  std::unique_ptr<QX_ALG_Registration> engine = std::make_unique<QX_ALG_Registration>(2);
};

// --- Measures ---

TEST_F(aux_members, CorrelationOfTheMiddleVoxelsAlone) {
  // Volumes are indexed [z][x][y] while the measures take x, y, z: A.v[1][2][0] is passed as 2, 0,
  // 1. The leading 0 is the neighbourhood radius, which leaves just the middle voxel.
  Attributes A(3, 3, 3), B(3, 3, 3);
  float* a = A.v[1][2][0].Element;
  float* b = B.v[0][1][2].Element;
  a[0] = 2.5f, a[1] = 40.0f, a[2] = 31.0f;
  b[0] = 1.5f, b[1] = 12.0f, b[2] = 20.0f;
  // Elements 1 and 2 are subtracted and element 0 divides, with 0.0001 keeping a zero divisor
  // away. Here 9 x -8 / 3.7504 is about -19.2, so the result is not confined to -1 .. 1; the
  // second argument simply scales it.
  const float expected = static_cast<float>((40.0f - 31.0f) * (12.0f - 20.0f) /
                                            ((2.5f + 0.0001) * (1.5f + 0.0001)));
  EXPECT_FLOAT_EQ(engine->CompuateNCC(0, 1.0f, A.v, 2, 0, 1, B.v, 1, 2, 0, 3, 3, 3), expected);
  EXPECT_FLOAT_EQ(engine->CompuateNCC(0, 3.0f, A.v, 2, 0, 1, B.v, 1, 2, 0, 3, 3, 3),
                  3.0f * expected);

  // On the second differences: three products about element 8, over
  // element 9, then divided by 3.
  a[5] = 1, a[6] = 2, a[7] = 3, a[8] = 2, a[9] = 0.5f;
  b[5] = 4, b[6] = 0, b[7] = -1, b[8] = 1, b[9] = 2;
  // The terms are -3, 0 and -2, so the sum is -5; over 1.00025 and then 3 it comes to about
  // -1.666.
  const double sum = (1 - 2) * (4 - 1) + (2 - 2) * (0 - 1) + (3 - 2) * (-1 - 1);
  EXPECT_FLOAT_EQ(engine->CompuateNCConGradient(0, 1.0f, A.v, 2, 0, 1, B.v, 1, 2, 0, 3, 3, 3),
                  static_cast<float>(sum / ((0.5 + 0.0001) * (2 + 0.0001))) / 3.0f);
}

// The caller supplies the means, and the arrays are overwritten with the centred values, so their
// old contents are lost. The products sum to -2 + 1 + 0 = -1, divided by 2.0 x 0.5 plus a small
// constant and not by the number of elements.
TEST_F(aux_members, CrossCorrelationSubtractsTheMeansInPlace) {
  float a[3] = {1, 2, 6}, b[3] = {5, 3, 4};
  const float r = engine->CompuateCorssCorrelation(a, 3.0f, 2.0f, b, 4.0f, 0.5f, 3);
  const float a0[3] = {-2, -1, 3}, b0[3] = {1, -1, 0};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(a[k], a0[k]);
    EXPECT_EQ(b[k], b0[k]);
  }
  EXPECT_FLOAT_EQ(r, static_cast<float>(-1.0 / (1.0 + 0.000001)));
  // A length of zero gives an empty sum, hence 0 and not NaN.
  EXPECT_EQ(engine->CompuateCorssCorrelation(a, 0, 1, b, 0, 1, 0), 0.0f);
}

TEST_F(aux_members, AbsoluteDifferenceScore) {
  Bytes A(4, 5, 3), B(4, 5, 3);
  A.v[0][1][2] = 10, B.v[0][1][2] = 7;
  A.v[2][3][4] = 0, B.v[2][3][4] = 2;
  // The differences count by absolute value, 3 + 2 = 5; squares would give 13. The second pair
  // checks that 0 - 2 does not wrap round in unsigned bytes, and the total is not averaged over
  // the volume.
  EXPECT_EQ(engine->ComputeImageSSD(A.v, B.v, 4, 5, 3), 5.0f);
}

// Float addition is not associative, so sums split differently among threads could differ in their
// last bits. The comparison is therefore bitwise, against a run on one thread.
TEST_F(aux_members, CorrelationsAndScoreAreTheSameAtAnyThreadCount) {
  const int S = 64;
  Attributes A(S, S, S), B(S, S, S);
  Bytes a(S, S, S), b(S, S, S);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(0.0f, 255.0f);
  for (int z = 0; z < S; ++z)
    for (int x = 0; x < S; ++x)
      for (int y = 0; y < S; ++y) {
        for (float& e : A.v[z][x][y].Element) e = value(random);
        for (float& e : B.v[z][x][y].Element) e = value(random);
        a.v[z][x][y] = static_cast<unsigned char>(random());
        b.v[z][x][y] = static_cast<unsigned char>(random());
      }
  struct Figures {
    float ncc, border, gradient, score;
  };
  const auto figures = [&](int threads) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    const Figures f{engine->CompuateNCC(5, 1.0f, A.v, 30, 31, 29, B.v, 33, 28, 30, S, S, S),
                    engine->CompuateNCC(5, 1.0f, A.v, 0, 63, 2, B.v, 61, 1, 63, S, S, S),
                    engine->CompuateNCConGradient(5, 1.0f, A.v, 30, 31, 29, B.v, 33, 28, 30, S, S,
                                                  S),
                    engine->ComputeImageSSD(a.v, b.v, S, S, S)};
    omp_set_num_threads(saved);
    return f;
  };
  const Figures one = figures(1);
  // Guards against an empty comparison: figures that were zero throughout would agree at any
  // thread count.
  EXPECT_NE(one.ncc, 0.0f);
  EXPECT_GT(one.score, 0.0f);
  for (int threads : {4, 16}) {
    const Figures f = figures(threads);
    EXPECT_TRUE(SameBits(f.ncc, one.ncc)) << threads;
    EXPECT_TRUE(SameBits(f.border, one.border)) << threads;
    EXPECT_TRUE(SameBits(f.gradient, one.gradient)) << threads;
    EXPECT_TRUE(SameBits(f.score, one.score)) << threads;
  }
}

// --- The bounded median and its sort ---

TEST_F(aux_members, MedianIsTheFifteenthLargestOfTwentySevenAdmittedValues) {
  std::vector<float> values(27);
  for (int k = 0; k < 27; ++k) values[k] = static_cast<float>(27 - k);
  const std::vector<float> kept = values;
  // The true middle of 1 .. 27 is 14; the rank used lies one further down, which gives 13.
  EXPECT_EQ(engine->MedianFilter(values.data(), 100.0f, 27), 13.0f);
  // Ten admitted values cannot supply a fifteenth, and the result is then 0. The check after it
  // shows that the sorting is not done in the caller's array.
  EXPECT_EQ(engine->MedianFilter(values.data(), 10.0f, 27), 0.0f);  // only 1 .. 10 admitted
  EXPECT_EQ(values, kept);
  // Four values are taken from five; a value at -bound never is.
  const float signs[5] = {-3, 2, -1, 3, -3};
  // In descending order the values are 3, 2, -1, -3, -3, and the fourth is -3. With bound 3 both
  // -3s drop out, fewer than four remain and the answer is 0.
  EXPECT_EQ(engine->MedianFilter(signs, 4.0f, 5), -3.0f);
  EXPECT_EQ(engine->MedianFilter(signs, 3.0f, 5), 0.0f);
  EXPECT_EQ(engine->MedianFilter(signs, 3.0f, 0), 0.0f);
}

TEST_F(aux_members, QuicksortSortsLikeTheStandardSort) {
  const std::vector<std::vector<float>> cases = {
      {},
      {4.5f},
      {1, 2, 3, 4, 5, 6, 7},
      {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
      {3, 1, 3, 3, 2, 1, 2, 3, 1},
      {-2.5f, 7, -100, 0, -0.5f, 3, -2.5f, 12}};
  for (const std::vector<float>& c : cases) {
    std::vector<float> sorted = c, expected = c;
    // The right bound is inclusive, so the empty case passes -1 and must return without touching
    // the data.
    engine->quicksort(sorted.data(), 0, static_cast<int>(sorted.size()) - 1);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected) << c.size();
  }
  // A part of an array: the rest stays.
  std::vector<float> part = {9, 5, 4, 3, 0};
  engine->quicksort(part.data(), 1, 3);
  EXPECT_EQ(part, (std::vector<float>{9, 3, 4, 5, 0}));
  // The pivot index is the halved sum, rounded toward zero: -3 / 2 gives -1, where left + (right -
  // left) / 2 would give -2.
  EXPECT_EQ(engine->choose_pivot(-3, 0), -1);
  EXPECT_EQ(engine->choose_pivot(2, 7), 4);
  float p = 1, q = 2;
  engine->swap(&p, &q);
  EXPECT_EQ(p, 2.0f);
  EXPECT_EQ(q, 1.0f);
}

// Every ordered comparison with NaN is false, which can keep a partition loop from advancing. Only
// termination and the count of four NaNs are checked, as no order is defined for them.
TEST_F(aux_members, QuicksortEndsOnValuesThatAreNotNumbers) {
  std::vector<float> values = {3, NAN, 1, NAN, NAN, 2, NAN};
  engine->quicksort(values.data(), 0, static_cast<int>(values.size()) - 1);
  EXPECT_EQ(std::count_if(values.begin(), values.end(), [](float v) { return std::isnan(v); }), 4);
}

// Equal values split off one element per partition; the larger part is not
// recursed into, so a small stack does.
TEST_F(aux_members, QuicksortOfManyEqualValuesFitsASmallStack) {
  struct Job {
    const QX_ALG_Registration* engine;
    std::vector<float> values;
  } job{engine.get(), std::vector<float>(20000, 1.5f)};
  // One smaller value has to travel to the front, so a sort that did nothing would be noticed.
  job.values[7] = 0.5f;
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // Recursing once per element would leave about 13 bytes of stack for each of the 20000 levels,
  // far too little for a call frame.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  Job& j = *static_cast<Job*>(argument);
                  j.engine->quicksort(j.values.data(), 0, static_cast<int>(j.values.size()) - 1);
                  return nullptr;
                },
                &job),
            0);
  // The job lives on this stack and is borrowed by the thread, so the join must come before the
  // values are read and before the test returns.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(job.values.front(), 0.5f);
  EXPECT_TRUE(std::all_of(job.values.begin() + 1, job.values.end(),
                          [](float v) { return v == 1.5f; }));
}

// --- Field operations and sampling ---

TEST_F(aux_members, ShiftByTheTabledGaussianWeight) {
  const Fvector3d base{1, -2, 3}, direction{2, 4, -8};
  Fvector3d out{};
  // Three units at width 0.5 is six widths away, and the output must equal the base exactly there,
  // not just nearly.
  engine->ShiftByGuassianWeight(base, &out, direction, 3.0f, 0.5f);
  EXPECT_EQ(out.x, base.x);
  EXPECT_EQ(out.y, base.y);
  EXPECT_EQ(out.z, base.z);
  engine->ShiftByGuassianWeight(base, &out, direction, 3.0f, 2.0f);
  // The exponent is -3² / (2 x 2²) = -1.125, a weight of about 0.325, so out.x becomes about 1.65.
  // The bitwise checks require the tabled weight to round to the same float as this one.
  const float w = static_cast<float>(std::exp(-9.0 / 8.0));
  EXPECT_TRUE(SameBits(out.x, base.x + w * direction.x));
  EXPECT_TRUE(SameBits(out.y, base.y + w * direction.y));
  EXPECT_TRUE(SameBits(out.z, base.z + w * direction.z));
}

// Returns the field it was given, not a copy.
Field& Fill(Field& f, Fvector3d value) {
  for (int z = 0; z < f.planes; ++z)
    for (int x = 0; x < f.rows; ++x)
      for (int y = 0; y < f.columns; ++y) f.v[z][x][y] = value;
  return f;
}

TEST_F(aux_members, FastSmootherMovesHalfwayToSevenVoxelMeans) {
  const int S = 32, c = 16;
  {
    Field f(S, S, S);
    Fill(f, Fvector3d{0.5f, -0.25f, 0.75f});
    testing::internal::CaptureStdout();
    engine->SmoothDeformationField_FastImplementation(f.v, S, S);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "smoothing ...\nEnd\n");
    // A constant field equals its own mean and must not change. The outer three voxels are left
    // out because a seven-voxel window does not fit there.
    for (int z = 3; z < S - 3; ++z)
      for (int x = 3; x < S - 3; ++x)
        for (int y = 3; y < S - 3; ++y) {
          ASSERT_FLOAT_EQ(f.v[z][x][y].x, 0.5f);
          ASSERT_FLOAT_EQ(f.v[z][x][y].y, -0.25f);
          ASSERT_FLOAT_EQ(f.v[z][x][y].z, 0.75f);
        }
  }
  // Each pass leaves 4/7 of a spike in place and spreads 1/14 of it over the
  // three voxels on either side.
  Field f(S, S, S);
  // The middle of the volume is far enough from every face that neither the windows nor the limit
  // on outward displacements affects the spike.
  f.v[c][c][c] = Fvector3d{7, 0, 0};
  testing::internal::CaptureStdout();
  engine->SmoothDeformationField_FastImplementation(f.v, S, S);
  testing::internal::GetCapturedStdout();
  // Averaging the old value with the mean gives (1 + 1/7) / 2 = 4/7 in place and (0 + 1/7) / 2 =
  // 1/14 nearby. The passes run along separate axes, so their factors multiply: 7 x (4/7)³ = 1.306
  // at the centre.
  const auto factor = [](int d) { return d == 0 ? 4.0 / 7.0 : (d <= 3 ? 1.0 / 14.0 : 0.0); };
  for (int dz = -5; dz <= 5; ++dz)
    for (int dx = -5; dx <= 5; ++dx)
      for (int dy = -5; dy <= 5; ++dy) {
        const double expected =
            7.0 * factor(std::abs(dz)) * factor(std::abs(dx)) * factor(std::abs(dy));
        ASSERT_NEAR(f.v[c + dz][c + dx][c + dy].x, expected, 1e-5) << dz << dx << dy;
        ASSERT_EQ(f.v[c + dz][c + dx][c + dy].y, 0.0f);
      }
  EXPECT_NEAR(f.v[c][c][c].x, 1.306122, 1e-5);
  EXPECT_NEAR(f.v[c][c][c + 2].x, 0.163265, 1e-5);
  EXPECT_NEAR(f.v[c - 1][c + 3][c + 1].x, 7.0 / 2744.0, 1e-5);

  // Displacements pointing outside end on the border.
  Field outward(S, S, 8);
  Fill(outward, Fvector3d{-100, 100, -100});
  testing::internal::CaptureStdout();
  engine->SmoothDeformationField_FastImplementation(outward.v, S, 8);
  testing::internal::GetCapturedStdout();
  for (int z : {0, 5}) {
    for (int x : {0, 7, S - 1}) {
      // Each component is shortened until its target lies on the border: at row 7 x becomes -7,
      // and at column 9 y becomes 31 - 9 = 22.
      const Fvector3d u = outward.v[z][x][9];
      EXPECT_EQ(x + u.x, 0.0f);
      EXPECT_EQ(9 + u.y, S - 1.0f);
      EXPECT_EQ(z + u.z, 0.0f);
    }
  }
}

TEST_F(aux_members, IntensityWithFloorCells) {
  Bytes v(4, 5, 6);
  for (int z = 0; z < 6; ++z)
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 5; ++y) v.v[z][x][y] = static_cast<unsigned char>(10 * x + y + z);
  // At -0.5 the floor is cell -1, outside, where truncation would wrongly pick cell 0. On the last
  // row alone the voxel itself is read, but on the last row and last column together the result is
  // 0. Halfway between 15 and 25 gives 20.
  const struct {
    float x, y, z;
    int expected;
  } cases[] = {{-0.5f, 1, 1, 0},          {1, 2, 3, v.v[3][1][2]},      {3, 2, 3, v.v[3][3][2]},
               {3, 4, 3, 0},              {1.5f, 2, 3, (v.v[3][1][2] + v.v[3][2][2]) / 2},
               {1, -0.25f, 1, 0},         {4, 2, 3, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(engine->InterpolatedIntensity(c.x, c.y, c.z, v.v, 4, 5, 6), c.expected)
        << c.x << " " << c.y << " " << c.z;
}

TEST_F(aux_members, GradientForceOfASingleBrightVoxel) {
  const int S = 6;
  Bytes A(S, S, S), B(S, S, S);
  Field force(S, S, S);
  // The force starts out non-zero so that voxels the call fails to write would show up.
  Fill(force, Fvector3d{9, 9, 9});
  for (int z = 0; z < S; ++z)
    for (int x = 0; x < S; ++x)
      for (int y = 0; y < S; ++y) A.v[z][x][y] = B.v[z][x][y] = static_cast<unsigned char>(x * y + z);
  engine->GradientBasedWarping(A.v, B.v, force.v, S, S, S, 1, 1, 1);
  for (int z = 0; z < S; ++z)
    for (int x = 0; x < S; ++x)
      for (int y = 0; y < S; ++y) ASSERT_EQ(Fvector3dmag(force.v[z][x][y]), 0.0) << z << x << y;

  for (int z = 0; z < S; ++z)
    for (int x = 0; x < S; ++x)
      for (int y = 0; y < S; ++y) A.v[z][x][y] = B.v[z][x][y] = 0;
  // The images differ at this voxel alone. Its drop from 10 to 0 is the same along all three axes,
  // so the components are equal; the neighbours get no force because the images agree there.
  A.v[2][3][1] = 10;
  engine->GradientBasedWarping(A.v, B.v, force.v, S, S, S, 1, 1, 1);
  for (int z = 0; z < S; ++z)
    for (int x = 0; x < S; ++x)
      for (int y = 0; y < S; ++y) {
        const Fvector3d u = force.v[z][x][y];
        if (z == 2 && x == 3 && y == 1) {
          EXPECT_NEAR(u.x, -0.285706f, 1e-6f);
          EXPECT_EQ(u.y, u.x);
          EXPECT_EQ(u.z, u.x);
        } else {
          ASSERT_EQ(Fvector3dmag(u), 0.0) << z << x << y;
        }
      }
}

// --- Evaluation and output, in a scratch directory ---

class aux_members_files : public aux_members {
 protected:
  static std::string Text(const std::string& path) {
    const std::vector<unsigned char> bytes = testproc::read_file(path);
    return std::string(bytes.begin(), bytes.end());
  }

  // Created before the test body runs, because the engine writes its output under relative names.
  const testproc::ScratchWorkingDir scratch_;
};

TEST_F(aux_members_files, EvaluationCountsTheVoxelsThatDiffer) {
  const int S = 5, P = 3;
  Attributes A(S, S, P), B(S, S, P);
  for (int z = 0; z < P; ++z)
    for (int x = 0; x < S; ++x)
      for (int y = 0; y < S; ++y)
        A.v[z][x][y].Element[1] = B.v[z][x][y].Element[1] = static_cast<float>((x * 51 + y * 7 + z) % 256);
  Field field(S, S, P);
  // The last two arguments only form the file name here, Diff.sample1.2. Equal volumes with a zero
  // field give a count of 0.
  EXPECT_EQ(engine->EvaluationOfRegistration(A.v, B.v, field.v, S, P, 1, 2), 0);
  EXPECT_EQ(Text("Diff.sample1.2"), "Diff.sample1.2:  0\n");

  // One row shifted out of the volume reads 0 there; one voxel of B holds
  // 300, stored as its low byte 44.
  for (int z = 0; z < P; ++z)
    for (int y = 0; y < S; ++y) field.v[z][S - 1][y] = Fvector3d{1.0f, 0, 0};
  B.v[0][0][0].Element[1] = 300.0f;
  // Matches the low byte of 300, 300 - 256 = 44, so this voxel must not be counted.
  A.v[0][0][0].Element[1] = 44.0f;
  engine->EvaluationOfRegistration(A.v, B.v, field.v, S, P, 0, 7);
  // Voxels in the shifted row compare against 0, so just those with a non-zero value differ. Row 4
  // holds 204 or more, which makes all 15 count.
  int nonzero = 0;
  for (int z = 0; z < P; ++z)
    for (int y = 0; y < S; ++y) nonzero += A.v[z][S - 1][y].Element[1] != 0.0f;
  EXPECT_EQ(Text("Diff.sample0.7"), "Diff.sample0.7:  " + std::to_string(nonzero) + "\n");
}

TEST_F(aux_members_files, WritersOfAttributesVolumesAndDrivingVoxels) {
  const int R = 3, C = 4, P = 2;
  Attributes a(R, C, P);
  a.v[1][2][3].Element[3] = -3.7f;
  a.v[0][1][1].Element[1] = 200.0f;
  engine->WriteImgAttribute("A", a.v, R, C, P);
  // Files are stored plane by plane, then row by row: (1 x 3 + 2) x 4 + 3 = 23, the last of 24
  // bytes. The value -3.7 is cut to -3 and wraps to 253.
  const std::size_t at = (1 * R + 2) * C + 3;
  EXPECT_EQ(testproc::read_file("A_VNvolume.img")[at], 253);
  EXPECT_EQ(testproc::read_file("A_Tissue.img")[(0 * R + 1) * C + 1], 200);
  for (const char* name : {"A_Tissue.img", "A_Edge.img", "A_Geometric.img", "A_VNvolume.img",
                           "A_CSFBG.img"})
    EXPECT_EQ(testproc::read_file(name).size(), static_cast<std::size_t>(R * C * P)) << name;

  Bytes square(4, 4, 2);
  square.v[1][3][0] = 9;
  engine->WriteImg("w.img", square.v, 4, 2);
  const std::vector<unsigned char> w = testproc::read_file("w.img");
  ASSERT_EQ(w.size(), 32u);
  // One plane takes 16 bytes, and row 3 of the next begins 12 bytes into it.
  EXPECT_EQ(w[16 + 12], 9);

  // The members are x, y, z, so {2, 3, 1} marks v[1][2][3].
  const Ivector3d voxels[2] = {{2, 3, 1}, {0, 0, 0}};
  engine->SaveDrivingVoxel("dv.img", voxels, 2, R, C, P);
  const std::vector<unsigned char> dv = testproc::read_file("dv.img");
  EXPECT_EQ(std::count(dv.begin(), dv.end(), 255), 2);
  EXPECT_EQ(dv[(1 * R + 2) * C + 3], 255);
  // Nothing is checked here beyond the call returning.
  engine->DemoDrivingVoxel();
}

// The death tests run the test again in a new process, so they make no
// scratch directory of their own (it would stay behind).
TEST_F(aux_members, UnwritableFilesEndTheProcess) {
  // Forking a process that already has OpenMP threads can leave locks held in the child; this
  // style starts the program afresh instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes square(4, 4, 2);
  EXPECT_EXIT(engine->WriteImg("/nonexistent-dir/w.img", square.v, 4, 2),
              testing::ExitedWithCode(1), "/nonexistent-dir/w.img: No such file or directory");
  Attributes a(2, 2, 2);
  // The chdir below happens in the child, so the parent keeps its working directory. If it failed,
  // the statement would end without exiting and the test would fail.
  Field field(2, 2, 2);
  // No file can be made in /proc, not even by the superuser.
  EXPECT_EXIT(
      {
        if (chdir("/proc") == 0) engine->EvaluationOfRegistration(a.v, a.v, field.v, 2, 2, 3, 4);
      },
      testing::ExitedWithCode(1), "^Diff.sample3.4: ");
}

}  // namespace
