/*
 * Checks the determinant statistics, the metrics header and the iteration observer without running
 * a registration. The statistics tests pass small buffers with known order to jacobianStatistics
 * and compare quantiles, extremes and the ratio of non-positive values. The observer tests build
 * displacement fields with smoothField and run inside a scratch directory, because creating an
 * observer puts metricvalues.csv in the current directory.
 */
#include "CommandIterationUpdate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <vector>

namespace {

// One pixel count with the sorted positions expected for q002, q01, q99 and q998, in that order.
struct QuantileCase {
  std::size_t n;
  std::size_t positions[4];  // sorted positions of the four quantiles
};

// The expected positions equal the fraction times n, rounded down: for n = 500, 0.002 gives 1,
// 0.01 gives 5, 0.99 gives 495 and 0.998 gives 499.
TEST(JacobianStatistics, QuantilePositionsFollowThePixelCount) {
  const std::vector<QuantileCase> cases = {
      {100, {0, 1, 99, 99}}, {500, {1, 5, 495, 499}}, {1000, {2, 10, 990, 998}}};
  // The fixed seed repeats the same shuffles on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (const QuantileCase& c : cases) {
    // Sorted position k holds the value 10 + k, shuffled in the buffer.
    std::vector<float> buffer(c.n);
    // Whole numbers up to 1009 are exact in float, which lets the checks below use equality.
    std::iota(buffer.begin(), buffer.end(), 10.0f);
    std::shuffle(buffer.begin(), buffer.end(), random);
    const JacobianStatistics s = jacobianStatistics(buffer.data(), buffer.size());
    EXPECT_EQ(s.q002, 10.0 + c.positions[0]) << c.n;
    EXPECT_EQ(s.q01, 10.0 + c.positions[1]) << c.n;
    EXPECT_EQ(s.q99, 10.0 + c.positions[2]) << c.n;
    EXPECT_EQ(s.q998, 10.0 + c.positions[3]) << c.n;
    EXPECT_EQ(s.min, 10.0);
    EXPECT_EQ(s.max, 10.0 + static_cast<double>(c.n - 1));
    EXPECT_EQ(s.ratio, 0.0);
  }
}

TEST(JacobianStatistics, ZeroDeterminantCountsAsNonPositive) {
  std::vector<float> buffer = {0.0f, 1.0f, 2.0f, -0.5f, 1.5f, 3.0f, 0.25f, 1.0f};
  const JacobianStatistics s = jacobianStatistics(buffer.data(), buffer.size());
  // Two of the eight values, 0 and -0.5, are at or below zero.
  EXPECT_DOUBLE_EQ(s.ratio, 2.0 / 8.0);
  EXPECT_EQ(s.min, -0.5);
  EXPECT_EQ(s.max, 3.0);
}

TEST(JacobianStatistics, NaNTakesNoPartInOrderButCountsInTheRatio) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> buffer = {nan, 2.0f, -1.0f, nan, 3.0f, 0.5f, nan, 1.0f};
  const JacobianStatistics s = jacobianStatistics(buffer.data(), buffer.size());
  // Five ordered values -1, 0.5, 1, 2, 3: positions 0, 0, 4, 4.
  EXPECT_EQ(s.min, -1.0);
  EXPECT_EQ(s.max, 3.0);
  EXPECT_EQ(s.q002, -1.0);
  EXPECT_EQ(s.q01, -1.0);
  EXPECT_EQ(s.q99, 3.0);
  EXPECT_EQ(s.q998, 3.0);
  // Only -1 is non-positive, but the divisor is the full buffer of 8, not the 5 ordered values.
  EXPECT_DOUBLE_EQ(s.ratio, 1.0 / 8.0);
}

TEST(JacobianStatistics, AllNaNGivesNaNStatisticsAndRatioZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> buffer(10, nan);
  const JacobianStatistics s = jacobianStatistics(buffer.data(), buffer.size());
  for (const double v : {s.min, s.max, s.q002, s.q01, s.q99, s.q998}) EXPECT_TRUE(std::isnan(v));
  // NaN <= 0 is false, so no pixel is counted, while the divisor is still 10.
  EXPECT_EQ(s.ratio, 0.0);
}

TEST(MetricsHeader, OptionalColumns) {
  std::ostringstream plain;
  writeMetricsHeader(plain, false);
  // The exact comparison also fixes that the header ends without a line break.
  EXPECT_EQ(plain.str(),
            "Iteration, MSE before, Harmonic energy, min|Jac|, 0.2% |Jac|, 01% |Jac|, 99% |Jac|, "
            "99.8% |Jac|, max|Jac|, ratio(|Jac|<=0)");
  std::ostringstream withTrue;
  writeMetricsHeader(withTrue, true);
  EXPECT_EQ(withTrue.str(), plain.str() + ", dist(warp,true warp), dist(Jac,true Jac)");
}

using Observer = CommandIterationUpdate<float, 2>;
using Field = Observer::FieldType;

// Builds a 12 by 9 field with unequal spacing. The shift goes into component 0 only, so two fields
// with different shifts differ at each pixel by a vector of that length. At index (2, 3) with
// shift 0 the vector is about (1.165, 0.45).
Field::Pointer smoothField(float shift) {
  const auto field = Field::New();
  Field::SizeType size = {{12, 9}};
  field->SetRegions(size);
  Field::SpacingType spacing;
  spacing[0] = 1.5;
  spacing[1] = 0.75;
  field->SetSpacing(spacing);
  field->Allocate();
  itk::ImageRegionIteratorWithIndex<Field> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it) {
    const auto i = it.GetIndex();
    Field::PixelType v;
    v[0] = static_cast<float>(0.1 * i[0] * i[1] + std::sin(0.3 * i[0])) + shift;
    v[1] = static_cast<float>(0.05 * i[1] * i[1]);
    it.Set(v);
  }
  return field;
}

// The observer writes its metrics file into the working directory.
class ObserverInScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("observer_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before it is deleted, so the process is not left in a removed one.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

TEST_F(ObserverInScratchDir, FieldEqualToTrueFieldHasDistancesZero) {
  const auto observer = Observer::New();
  EXPECT_TRUE(std::filesystem::exists("metricvalues.csv"));
  observer->SetTrueField(smoothField(0.0f));
  // Neither start value is a possible distance, so the zeros below must have been written by the
  // call.
  double warp = -1.0;
  double jacobian = -1.0;
  observer->TrueFieldDistances(smoothField(0.0f), warp, jacobian);
  EXPECT_EQ(warp, 0.0);
  EXPECT_EQ(jacobian, 0.0);

  // A constant offset moves every vector but no derivative.
  observer->TrueFieldDistances(smoothField(0.5f), warp, jacobian);
  EXPECT_NEAR(warp, 0.5, 1e-6);
  EXPECT_NEAR(jacobian, 0.0, 1e-6);
}

TEST_F(ObserverInScratchDir, OtherEventsAndCallersAreIgnored) {
  const auto observer = Observer::New();
  const auto field = smoothField(0.0f);
  observer->Execute(field.GetPointer(), itk::IterationEvent());
  observer->Execute(field.GetPointer(), itk::ProgressEvent());
  // The file exists from construction, but neither call, made with a field as the caller, puts
  // even a header in it.
  EXPECT_EQ(std::filesystem::file_size("metricvalues.csv"), 0u);
}

}  // namespace
