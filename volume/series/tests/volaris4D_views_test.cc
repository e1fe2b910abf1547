// Voxel time series and time-by-voxel matrices of series.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../core/tests/image_exception_capture.h"
#include "series/volaris4D.h"
#include "series_fixtures.h"

using VOLARIS::volume;
using VOLARIS::volume4D;

namespace {

// The digits hold the coordinates, so voxel (1, 2, 0) at time 2 reads 2120 and a wrong index shows
// in the value.
float position(int x, int y, int z, int t) { return 1000.0f * t + 100.0f * x + 10.0f * y + z; }

NEWMAT::ColumnVector column(const std::vector<double>& values) {
  NEWMAT::ColumnVector v(static_cast<int>(values.size()));
  // NEWMAT counts elements from 1, hence the shift from the vector's index.
  for (std::size_t i = 0; i < values.size(); ++i) v(static_cast<int>(i) + 1) = values[i];
  return v;
}

std::vector<double> elements(const NEWMAT::ColumnVector& v) {
  std::vector<double> out;
  for (int i = 1; i <= v.Nrows(); ++i) out.push_back(v(i));
  return out;
}

TEST(SeriesViews, VoxelTimeSeriesFollowTheTimeRange) {
  volume4D<float> s = series_of<float>(3, 3, 3, 6, position);
  s.setROIlimits(2, 4);
  s.activateROI();
  const NEWMAT::ColumnVector ts = s.voxelts(1, 2, 0);
  EXPECT_EQ(elements(ts), (std::vector<double>{2120, 3120, 4120}));
  // The vector needs one element per time point in the active range, here three. They land in
  // volumes 2 to 4 and the others keep their values.
  s.setvoxelts(column({-1, -2, -3}), 1, 2, 0);
  s.deactivateROI();
  EXPECT_EQ(values_at(s, 1, 2, 0), (std::vector<double>{120, 1120, -1, -2, -3, 5120}));
  // Without the range all six time points are needed. The refused vector of three leaves the cache
  // flag set, while the accepted one clears it.
  s.set_cache_fresh(true);
  EXPECT_EQ(image_exception_line([&] { s.setvoxelts(column({1, 1, 1}), 0, 0, 0); }),
            image_exception_text(3, "setvoxelts - incorrectly sized vector"));
  EXPECT_TRUE(s.cache_is_fresh());
  s.setvoxelts(column({1, 1, 1, 1, 1, 1}), 0, 0, 0);
  EXPECT_FALSE(s.cache_is_fresh());
  // Outside the volume reads extrapolate and writes are discarded.
  EXPECT_EQ(elements(s.voxelts(-1, 0, 0)), (std::vector<double>(6, 0.0)));
  s.setvoxelts(column({5, 5, 5, 5, 5, 5}), -1, 0, 0);
  EXPECT_EQ(values_at(s, 0, 0, 0), (std::vector<double>(6, 1.0)));
}

TEST(SeriesViews, IntegerSeriesTruncateTowardZero) {
  volume4D<short> s(1, 1, 1, 2);
  s.setvoxelts(column({2.9, -2.9}), 0, 0, 0);
  EXPECT_EQ(values_at(s), (std::vector<double>{2, -2}));
  // Values beyond the voxel type's range stop at its limits instead of wrapping round.
  s.setvoxelts(column({1e9, -1e9}), 0, 0, 0);
  EXPECT_EQ(values_at(s), (std::vector<double>{32767, -32768}));
  volume4D<float> f(1, 1, 1, 1);
  f.setvoxelts(column({2.9}), 0, 0, 0);
  EXPECT_EQ(f.value(0, 0, 0, 0), 2.9f);
}

TEST(SeriesViews, MatrixRoundTripKeepsMaskVoxelsAndPadsTheRest) {
  volume<float> mask(3, 3, 2);
  mask = 0.0f;
  mask(0, 0, 0) = 1.0f;
  mask(2, 1, 1) = 1.0f;
  // Membership is decided by a threshold between 0.3 and 0.6, not by being nonzero.
  mask(1, 2, 0) = 0.3f;  // not a mask voxel
  mask(1, 1, 1) = 0.6f;

  volume4D<float> s = series_of<float>(3, 3, 2, 6, position);
  std::vector<long> indices;
  const NEWMAT::Matrix m = s.matrix(mask, indices);
  ASSERT_EQ(m.Nrows(), 6);
  ASSERT_EQ(m.Ncols(), 3);
  // Voxels are numbered x + 3 * (y + 3 * z): (1, 1, 1) gives 13 and (2, 1, 1) gives 14. Columns
  // follow this order, so column 3 is (2, 1, 1), and row 4 is time 3.
  EXPECT_EQ(indices, (std::vector<long>{0, 13, 14}));
  EXPECT_EQ(m(4, 3), position(2, 1, 1, 3));
  s.setmatrix(m, mask, 0.0f);
  EXPECT_EQ(values_at(s, 2, 1, 1), values_at(series_of<float>(3, 3, 2, 6, position), 2, 1, 1));
  EXPECT_EQ(values_at(s, 1, 2, 0), (std::vector<double>(6, 0.0)));

  // With a time box only its volumes are written.
  volume4D<float> boxed = series_of<float>(3, 3, 2, 6, position);
  boxed.setROIlimits(2, 4);
  boxed.activateROI();
  const NEWMAT::Matrix rows = boxed.matrix(mask);
  ASSERT_EQ(rows.Nrows(), 3);
  // The three rows go to volumes 2 to 4. Voxel (1, 2, 0) is outside the mask and is padded with 0
  // there only, while mask voxel (0, 0, 0) gets its own values back.
  boxed.setmatrix(rows, mask, 0.0f);
  EXPECT_EQ(boxed.tsize(), 6);
  EXPECT_EQ(values_at(boxed, 1, 2, 0), (std::vector<double>{120, 1120, 0, 0, 0, 5120}));
  EXPECT_EQ(values_at(boxed, 0, 0, 0), (std::vector<double>{0, 1000, 2000, 3000, 4000, 5000}));
}

TEST(SeriesViews, MatrixOfTheWholeFirstVolume) {
  volume4D<int> s = series_of<int>(2, 2, 1, 3, position);
  const NEWMAT::Matrix m = s.matrix();
  ASSERT_EQ(m.Nrows(), 3);
  ASSERT_EQ(m.Ncols(), 4);
  EXPECT_EQ(m(3, 4), position(1, 1, 0, 2));
  NEWMAT::Matrix doubled = m * 2.0;
  s.setmatrix(doubled);
  EXPECT_EQ(s.value(1, 1, 0, 2), 2 * position(1, 1, 0, 2));

  // An empty series yields a 0 x 0 matrix, but without a mask it has no extents from which to lay
  // out incoming columns, so writing is refused.
  volume4D<int> empty;
  EXPECT_EQ(empty.matrix().Nrows(), 0);
  EXPECT_EQ(empty.matrix().Ncols(), 0);
  EXPECT_EQ(image_exception_line([&] { empty.setmatrix(m); }),
            image_exception_text(10, "setmatrix: No volumes defined yet"));
}

TEST(SeriesViews, MasksOfOtherSizes) {
  volume4D<float> s(3, 3, 3, 2);
  volume<float> mask(2, 2, 2);
  mask = 1.0f;
  // The leftover 7 shows that the index list is emptied even when the mask is refused.
  std::vector<long> indices{7};
  EXPECT_EQ(image_exception_line([&] { s.matrix(mask, indices); }),
            image_exception_text(3, "Mask of different size used in matrix()"));
  EXPECT_TRUE(indices.empty());

  NEWMAT::Matrix m(4, 8);
  m = 2.0;
  s.setTR(3.0f);
  // Eight columns match the eight mask voxels, so the series is rebuilt with the mask's extents
  // and one volume per row. The rebuild also puts TR back to 1.
  s.setmatrix(m, mask, 0.0f);
  EXPECT_EQ(s.tsize(), 4);
  EXPECT_EQ(s.xsize(), 2);
  EXPECT_EQ(s.TR(), 1.0f);
  EXPECT_EQ(s.limits(), box8(0, 0, 0, 0, 1, 1, 1, 3));
  EXPECT_EQ(values_at(s, 1, 1, 1), (std::vector<double>(4, 2.0)));

  volume4D<float> empty;
  empty.setmatrix(m, mask, 0.0f);
  EXPECT_EQ(empty.tsize(), 4);
}

TEST(SeriesViews, AWrongColumnCountChangesNothing) {
  volume4D<double> s = series_of<double>(2, 2, 2, 2, position);
  volume<double> mask(3, 3, 3);
  mask = 1.0;
  // The mask has 27 voxels but there are 26 columns. Mask size and row count also differ from the
  // series, so the column check has to come before any rebuilding.
  NEWMAT::Matrix m(5, 26);
  m = 1.0;
  s.set_cache_fresh(true);
  EXPECT_EQ(image_exception_line([&] { s.setmatrix(m, mask, 9.0); }),
            image_exception_text(4, "Incompatible number of mask positions and matrix columns"));
  EXPECT_EQ(s.tsize(), 2);
  EXPECT_EQ(s.xsize(), 2);
  EXPECT_EQ(values_at(s, 1, 1, 1), (std::vector<double>{111, 1111}));
  EXPECT_TRUE(s.cache_is_fresh());
}

TEST(SeriesViews, KeysOfAnEmptyAndOfATwoVoxelMask) {
  volume4D<char> s(2, 2, 1, 3);
  s = 0;
  volume<char> none(2, 2, 1);
  none = 0;
  // Rows still follow time when no voxel is selected. In the key matrix rows are voxels and
  // columns are x, y and z, so it becomes 0 x 3.
  EXPECT_EQ(s.matrix(none).Nrows(), 3);
  EXPECT_EQ(s.matrix(none).Ncols(), 0);
  EXPECT_EQ(s.matrix2volkey(none).Nrows(), 0);
  EXPECT_EQ(s.matrix2volkey(none).Ncols(), 3);
  const volume<int> nokeys = s.vol2matrixkey(none);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(nokeys.value(x, y, 0), 0);

  volume<char> two = none;
  two(1, 0, 0) = 1;
  two(0, 1, 0) = 1;
  const NEWMAT::Matrix rows = s.matrix2volkey(two);
  ASSERT_EQ(rows.Nrows(), 2);
  EXPECT_EQ(rows(1, 1), 1.0);
  EXPECT_EQ(rows(1, 2), 0.0);
  EXPECT_EQ(rows(2, 1), 0.0);
  EXPECT_EQ(rows(2, 2), 1.0);
  const volume<int> keys = s.vol2matrixkey(two);
  // Each mask voxel holds its matrix column counted from 1, which leaves 0 for voxels outside the
  // mask. The index list below holds positions counted from 0 instead.
  EXPECT_EQ(std::vector<int>(keys.fbegin(), keys.fend()), (std::vector<int>{0, 1, 2, 0}));
  std::vector<long> indices;
  s.matrix(two, indices);
  EXPECT_EQ(indices, (std::vector<long>{1, 2}));

  volume4D<char> empty;
  EXPECT_EQ(empty.matrix2volkey(two).Nrows(), 0);
  EXPECT_EQ(empty.vol2matrixkey(two).xsize(), 0);
}

}  // namespace
