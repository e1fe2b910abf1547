/*
 * Exercises matrix records through their raw pointers: allocation, printing, statistics,
 * arithmetic, block copies and circular shifts, plus the attribute-record allocators. Most tests
 * build operands with make(), pass get() to the routine and compare contents() with literal rows,
 * while int and byte records are created and freed by hand. Failing calls end the process, so they
 * run inside EXPECT_EXIT, which forks a child and matches its standard error. Where the statement
 * starts with stdout_to_stderr(), that call must come first or the message would not reach the
 * matcher.
 */
#include "matrixQORV.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "MatrixRecords.h"

namespace {

using namespace matrix_records;

// Row r holds 10 r + c, so every element names its position.
Matrix numbered(int rows, int columns) {
  Matrix m = make(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) m->mat[r][c] = 10 * r + c;
  return m;
}

// The ^ and $ anchors span the whole captured output, so one extra line printed before or after
// the message fails the match.
const char* const kDimensionError = "^matrix dimension error!\n$";
// Sum, product and difference are all expected to report this same text, whichever of them was
// called.
const char* const kSubstractFail =
    "^Matrix routines run-time error\\.\\.\\.\nMat_Substract fail!\n"
    "\\.\\.\\.now exiting to system\\.\\.\\.\n$";

TEST(MatrixRecord, CreateGivesZerosAndPrintsFixedWidthFields) {
  Matrix m = make(4, 4);
  EXPECT_EQ(m->height, 4);
  EXPECT_EQ(m->width, 4);
  EXPECT_EQ(contents(m.get()), Rows(4, std::vector<double>(4, 0.0)));
  // Four fields of 12 characters, seven blanks plus "0.000", make 48, and the newline makes 49.
  // The print itself opens with one more newline before the first row.
  const std::string line = "       0.000       0.000       0.000       0.000\n";
  ASSERT_EQ(line.size(), 49u);
  EXPECT_EQ(printed([&] { Mat_Print(m.get()); }), "\n" + line + line + line + line);
}

TEST(MatrixRecord, EmptyRecordsAreValidPrintAndHaveNaNStatistics) {
  struct Case { int rows, columns; const char* print; };
  // The print gives one leading newline and one per row, so 3x0 yields four newlines, while 0x3
  // and 0x0 yield just the leading one.
  for (const Case& c : {Case{3, 0, "\n\n\n\n"}, Case{0, 3, "\n"}, Case{0, 0, "\n"}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.columns));
    Matrix m = make(c.rows, c.columns);
    EXPECT_EQ(m->height, c.rows);
    EXPECT_EQ(m->width, c.columns);
    EXPECT_EQ(printed([&] { Mat_Print(m.get()); }), c.print);
    // Both results start at 0.0, so a NaN afterwards shows that the call wrote it and did not
    // return early on an empty record.
    double mean = 0.0, deviation = 0.0;
    Mat_Mean(&mean, m.get());
    Mat_Variance(&deviation, m.get());
    EXPECT_TRUE(std::isnan(mean));
    EXPECT_TRUE(std::isnan(deviation));

    i_MatrixStruct* im = nullptr;
    Create_i_Matrix(&im, c.rows, c.columns);
    EXPECT_EQ(im->height, c.rows);
    Free_i_Matrix(im);
    uc_MatrixStruct* um = nullptr;
    Create_uc_Matrix(&um, c.rows, c.columns);
    EXPECT_EQ(um->width, c.columns);
    Free_uc_Matrix(um);
  }
}

TEST(MatrixRecord, NegativeSizeIsAnAllocationFailure) {
  MatrixStruct* m = nullptr;
  // The call runs in the forked child, so m stays null in this process and there is nothing to
  // free.
  EXPECT_EXIT(CreateMatrix(&m, -1, 3), testing::ExitedWithCode(1),
              "^Matrix routines run-time error\\.\\.\\.\nallocation failure in CreateMatrix\\(\\)\n"
              "\\.\\.\\.now exiting to system\\.\\.\\.\n$");
  i_MatrixStruct* im = nullptr;
  // This pattern is not anchored. Its leading newline still requires the message to start its own
  // line, after some earlier output.
  EXPECT_EXIT(Create_i_Matrix(&im, 2, -1), testing::ExitedWithCode(1),
              "\nallocation failure in Create_i_Matrix\\(\\)\n");
  uc_MatrixStruct* um = nullptr;
  EXPECT_EXIT(Create_uc_Matrix(&um, -2, -2), testing::ExitedWithCode(1),
              "\nallocation failure in Create_uc_Matrix\\(\\)\n");
}

TEST(MatrixRecord, ErrorReportWritesBannerMessageAndExits) {
  EXPECT_EXIT(qrkerrorQORV("bad thing"), testing::ExitedWithCode(1),
              "^Matrix routines run-time error\\.\\.\\.\nbad thing\n"
              "\\.\\.\\.now exiting to system\\.\\.\\.\n$");
}

TEST(MatrixPrint, VectorPrintHasTrailingBlankAndNoFinalNewline) {
  float values[] = {1.5f, -2.0f};
  // Each value takes 12 columns followed by one blank, so seven blanks stand between 1.500 and
  // -2.000: one separator and six of padding.
  EXPECT_EQ(printed([&] { vector_Print(values, 2); }), "\n       1.500       -2.000 ");
}

TEST(MatrixStatistics, MeanAndPopulationStandardDeviation) {
  double mean = 0.0;
  // The temporary record lives until the end of the full expression, so the pointer from get()
  // stays valid during the call.
  Mat_Mean(&mean, make({{1, 2}, {3, 4}}).get());
  EXPECT_DOUBLE_EQ(mean, 2.5);
  double deviation = 0.0;
  // Mean 3 gives squared deviations 4 and 4. Divided by the count 2 and rooted, that is 2.0,
  // whereas dividing by n - 1 would give about 2.83. Despite its name, the routine returns the
  // deviation, not its square.
  Mat_Variance(&deviation, make({{1, 5}}).get());
  EXPECT_DOUBLE_EQ(deviation, 2.0);
}

TEST(MatrixElementwise, AbsVectorAndMatrixTimesVector) {
  Matrix m = make({{-1.5, -0.0}, {2.0, -3.0}});
  Mat_Abs(m.get());
  EXPECT_EQ(contents(m.get()), (Rows{{1.5, 0.0}, {2.0, 3.0}}));
  // -0.0 compares equal to 0.0, so the contents check above cannot tell whether the sign was
  // cleared. Only signbit shows it.
  EXPECT_FALSE(std::signbit(m->mat[0][1]));

  float flat[4] = {};
  Mat_Vector(make({{1, 2}, {3, 4}}).get(), flat);
  EXPECT_EQ(std::vector<float>(flat, flat + 4), (std::vector<float>{1, 2, 3, 4}));

  float in[3] = {1, 0.5f, -1};
  float out[2] = {};
  // Row 0 gives 1*1 + 2*0.5 - 3*1 = -1, and row 1 gives 4 + 2.5 - 6 = 0.5.
  Mat_times_Vector(out, make({{1, 2, 3}, {4, 5, 6}}).get(), in);
  EXPECT_FLOAT_EQ(out[0], -1.0f);
  EXPECT_FLOAT_EQ(out[1], 0.5f);

  Mat_Zeros(m.get());
  EXPECT_EQ(contents(m.get()), Rows(2, std::vector<double>(2, 0.0)));
}

TEST(MatrixElementwise, FlipsMirrorColumnsAndRows) {
  Matrix row = make({{1, 2, 3}});
  Mat_Fliplr(row.get());
  EXPECT_EQ(contents(row.get()), (Rows{{3, 2, 1}}));
  Matrix column = make({{1}, {2}});
  Mat_Flipud(column.get());
  EXPECT_EQ(contents(column.get()), (Rows{{2}, {1}}));
  // With an odd number of rows the outer ones swap and the middle row must stay where it is.
  Matrix square = make({{1, 2}, {3, 4}, {5, 6}});
  Mat_Flipud(square.get());
  EXPECT_EQ(contents(square.get()), (Rows{{5, 6}, {3, 4}, {1, 2}}));

  uc_MatrixStruct* bytes = nullptr;
  Create_uc_Matrix(&bytes, 2, 3);
  // Both flips together turn the record by half a circle, so element [0][0] receives the old
  // [1][2], which is 12, and [1][2] receives the old [0][0], which is 0.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) bytes->mat[r][c] = static_cast<unsigned char>(10 * r + c);
  Mat_uc_Fliplr(bytes);
  Mat_uc_Flipud(bytes);
  EXPECT_EQ(bytes->mat[0][0], 12);
  EXPECT_EQ(bytes->mat[1][2], 0);
  Mat_Zeros_uc(bytes);
  EXPECT_EQ(bytes->mat[0][0], 0);
  Free_uc_Matrix(bytes);
}

TEST(MatrixElementwise, ProductSumAndDifference) {
  Matrix B = make({{1, 2}, {3, 4}});
  Matrix C = make({{5, 6}, {7, 8}});
  Matrix A = make(2, 2);
  // Elements are multiplied pairwise: 1*5 = 5 and 2*6 = 12. A true matrix product would start with
  // 19 and 22. A is reused by the next two calls, so each must overwrite it and not accumulate.
  Mat_Product(A.get(), B.get(), C.get());
  EXPECT_EQ(contents(A.get()), (Rows{{5, 12}, {21, 32}}));
  Mat_Sum(A.get(), B.get(), C.get());
  EXPECT_EQ(contents(A.get()), (Rows{{6, 8}, {10, 12}}));
  Mat_Substract(A.get(), B.get(), C.get());
  EXPECT_EQ(contents(A.get()), (Rows{{-4, -4}, {-4, -4}}));
}

TEST(MatrixElementwise, MismatchedSizesAreReportedWithOneMessage) {
  Matrix A = make(2, 2);
  Matrix B = make(2, 2);
  Matrix C = make(2, 3);
  // The odd-sized record C takes a different position in each call, first as right operand, then
  // as left operand, then as destination, so all three sizes have to be compared.
  EXPECT_EXIT(Mat_Sum(A.get(), B.get(), C.get()), testing::ExitedWithCode(1), kSubstractFail);
  EXPECT_EXIT(Mat_Product(A.get(), C.get(), B.get()), testing::ExitedWithCode(1), kSubstractFail);
  EXPECT_EXIT(Mat_Substract(C.get(), A.get(), B.get()), testing::ExitedWithCode(1),
              kSubstractFail);
}

TEST(MatrixProduct, MultipliesMatchingSizesAndRefusesOthers) {
  Matrix B = make({{1, 2, 3}, {4, 5, 6}});
  Matrix C = make({{1, 0}, {0, 1}, {1, 1}});
  Matrix A = make(2, 2);
  // Element [0][0] is 1*1 + 2*0 + 3*1 = 4 and [0][1] is 1*0 + 2*1 + 3*1 = 5.
  Mat_A_equal_BxC(A.get(), B.get(), C.get());
  EXPECT_EQ(contents(A.get()), (Rows{{4, 5}, {10, 11}}));

  // A 2x3 by 3x2 product needs a 2x2 destination. The operands agree with each other here, so only
  // the destination size can cause the refusal.
  Matrix wrong = make(2, 3);
  EXPECT_EXIT((stdout_to_stderr(), Mat_A_equal_BxC(wrong.get(), B.get(), C.get())),
              testing::ExitedWithCode(1), "^Matrix operation error!\n$");
}

TEST(MatrixCopy, EqualCopyCopiesEqualSizesOnly) {
  Matrix source = numbered(2, 3);
  Matrix destination = make(2, 3);
  Mat_EqualCopy(destination.get(), source.get());
  EXPECT_EQ(contents(destination.get()), contents(source.get()));
  // 3x2 holds six elements just like 2x3, so a check on the element count alone would let this
  // copy through.
  Matrix other = make(3, 2);
  EXPECT_EXIT((stdout_to_stderr(), Mat_EqualCopy(other.get(), source.get())),
              testing::ExitedWithCode(1), "^Matrix copy: matrix dimension error!\n$");
}

TEST(MatrixCopy, BlockLandsAtDestinationStart) {
  Matrix source = numbered(3, 4);
  Matrix destination = make(3, 3);
  // The destination start comes first, then the first and last source positions, both inclusive.
  // Source rows 1 to 2 and columns 2 to 3 hold 12, 13, 22 and 23, and they land from (1,1)
  // onwards.
  Mat_Copy(destination.get(), source.get(), 1, 1, 1, 2, 2, 3);
  EXPECT_EQ(contents(destination.get()), (Rows{{0, 0, 0}, {0, 12, 13}, {0, 22, 23}}));
}

// The integers follow the argument order of Mat_Copy: destination row and column, first source row
// and column, last source row and column, with the last ones included in the block.
struct BlockCase {
  const char* name;
  int dr, dc, sr0, sc0, sr1, sc1;
};

// These requests must return without exiting and leave the destination at zero. For instance,
// source rows 0 to 2 placed at destination row 1 would need four rows where there are three.
TEST(MatrixCopy, SilentlyCopiesNothing) {
  // Source 3x4, destination 3x3.
  const BlockCase cases[] = {
      {"source start row outside", 0, 0, 3, 0, 3, 0},
      {"source start column negative", 0, 0, 0, -1, 0, 1},
      {"no rows", 0, 0, 2, 0, 1, 1},
      {"no columns", 0, 0, 0, 2, 1, 1},
      {"one row too tall for destination", 1, 0, 0, 0, 2, 0},
      {"too wide for destination", 0, 1, 0, 0, 0, 2},
      // Not fitting the destination is tested before lying inside the source.
      {"too tall for both", 0, 0, 0, 0, 5, 0},
  };
  Matrix source = numbered(3, 4);
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix destination = make(3, 3);
    Mat_Copy(destination.get(), source.get(), c.dr, c.dc, c.sr0, c.sc0, c.sr1, c.sc1);
    EXPECT_EQ(contents(destination.get()), Rows(3, std::vector<double>(3, 0.0)));
  }
}

// The destination is larger than the source on purpose: a block past the source's end must still
// fit the destination, or the silent rule would apply first. Source rows 0 to 2 fit into four
// rows, but the source has just rows 0 and 1.
TEST(MatrixCopy, BadDestinationStartOrBlockBeyondSourceEnds) {
  // Source 2x2, destination 4x4.
  const BlockCase cases[] = {
      {"destination row -1", -1, 0, 0, 0, 0, 0},
      {"destination column at width", 0, 4, 0, 0, 0, 0},
      {"last source row beyond source", 0, 0, 0, 0, 2, 1},
      {"last source column beyond source", 0, 0, 0, 0, 1, 2},
  };
  Matrix source = numbered(2, 2);
  // One destination serves all cases, because each copy runs in a forked child and cannot change
  // this record.
  Matrix destination = make(4, 4);
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT((stdout_to_stderr(), Mat_Copy(destination.get(), source.get(), c.dr, c.dc, c.sr0,
                                              c.sc0, c.sr1, c.sc1)),
                testing::ExitedWithCode(1), kDimensionError);
  }
}

TEST(MatrixCopy, IntAndByteTwinsFollowTheSameRules) {
  i_MatrixStruct* is = nullptr;
  i_MatrixStruct* id = nullptr;
  Create_i_Matrix(&is, 2, 2);
  Create_i_Matrix(&id, 3, 3);
  is->mat[1][1] = -7;
  Mat_i_Copy(id, is, 0, 0, 1, 1, 1, 1);
  EXPECT_EQ(id->mat[0][0], -7);
  Mat_Zeros_i(id);
  EXPECT_EQ(id->mat[0][0], 0);
  // Last column 2 lies outside the 2-wide source, while the two-element block still fits the 3x3
  // destination, so the call exits and is not silently ignored.
  EXPECT_EXIT((stdout_to_stderr(), Mat_i_Copy(id, is, 0, 0, 1, 0, 1, 2)),
              testing::ExitedWithCode(1), kDimensionError);

  uc_MatrixStruct* us = nullptr;
  uc_MatrixStruct* ud = nullptr;
  Create_uc_Matrix(&us, 2, 2);
  Create_uc_Matrix(&ud, 1, 1);
  // 200 does not fit a signed 8-bit value, so the later comparison would fail if the byte were
  // handled as signed.
  us->mat[0][1] = 200;
  Mat_uc_Copy(ud, us, 0, 0, 0, 1, 0, 1);
  EXPECT_EQ(ud->mat[0][0], 200);
  EXPECT_EXIT((stdout_to_stderr(), Mat_uc_Copy(ud, us, 1, 0, 0, 0, 0, 0)),
              testing::ExitedWithCode(1), kDimensionError);

  Free_i_Matrix(is);
  Free_i_Matrix(id);
  Free_uc_Matrix(us);
  Free_uc_Matrix(ud);
}

// Independent model of the expected shift: each target takes the element s rows down and s columns
// right, wrapping at the source's own size. It needs at least one row and one column, and s must
// not be negative, since % would then give a negative index.
Rows shifted(const Rows& source, int s) {
  const int H = static_cast<int>(source.size());
  const int W = static_cast<int>(source[0].size());
  Rows out(H, std::vector<double>(W));
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) out[r][c] = source[(r + s) % H][(c + s) % W];
  return out;
}

TEST(MatrixShift, ShiftsCircularlyTowardsTheOrigin) {
  Matrix source = numbered(4, 4);
  Matrix destination = make(4, 4);
  Mat_Shift(destination.get(), source.get(), 2);
  // Position [0][0] takes [2][2], which is 22. Position [3][1] takes row (3+2)%4 = 1 and column
  // (1+2)%4 = 3, which is 13.
  EXPECT_EQ(destination->mat[0][0], 22);
  EXPECT_EQ(destination->mat[3][1], 13);
  EXPECT_EQ(contents(destination.get()), shifted(contents(source.get()), 2));
  Mat_Shift(destination.get(), source.get(), 0);
  EXPECT_EQ(contents(destination.get()), contents(source.get()));

  Matrix wide = numbered(3, 5);
  Matrix larger = make(4, 6);
  // Wrapping uses the source's 3x5 size, not the destination's 4x6. [0][0] takes row 3%3 = 0,
  // column 3, and [2][4] takes row 5%3 = 2, column 7%5 = 2. The extra row and column keep their
  // zeros.
  Mat_Shift(larger.get(), wide.get(), 3);
  EXPECT_EQ(larger->mat[0][0], 3);
  EXPECT_EQ(larger->mat[2][4], 22);
  EXPECT_EQ(larger->mat[3][5], 0);

  // In place gives the same as into another record.
  const Rows expected = shifted(contents(wide.get()), 1);
  // The expected rows had to be computed before this call, because it overwrites its own source.
  Mat_Shift(wide.get(), wide.get(), 1);
  EXPECT_EQ(contents(wide.get()), expected);
}

TEST(MatrixShift, BadShiftOrSmallDestinationEnds) {
  struct Case { const char* name; int s, rows, columns; };
  const Case cases[] = {
      {"shift beyond the size", 5, 4, 4},
      {"negative shift", -1, 4, 4},
      {"destination one row short", 1, 3, 4},
      {"destination one column short", 1, 4, 3},
  };
  Matrix source = numbered(4, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix destination = make(c.rows, c.columns);
    EXPECT_EXIT((stdout_to_stderr(), Mat_Shift(destination.get(), source.get(), c.s)),
                testing::ExitedWithCode(1), kDimensionError);
  }
}

TEST(AttributeRecords, AllocatorsGiveZeroedArraysOfTheRecords) {
  // Allocation takes rows, columns, then planes, but the plane is the first index. The matching
  // free takes planes, then rows, so swapping its arguments would walk the wrong number of
  // pointers.
  ImgAttribute*** volume = ImgAttributealloc3d(2, 3, 4);
  for (int p = 0; p < 4; ++p)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c)
        for (float e : volume[p][r][c].Element) EXPECT_EQ(e, 0.0f);
  volume[3][1][2].Element[10] = 1.0f;
  ImgAttributefree3d(volume, 4, 2);

  // The last count, 3, becomes the first index, and the free call lists its counts from that
  // outermost level inwards.
  ImgAttribute**** series = ImgAttributealloc4d(2, 2, 2, 3);
  series[2][1][1][1].Element[0] = 5.0f;
  ImgAttributefree4d(series, 3, 2, 2);
  ImgAttribute** plane = ImgAttributealloc2d(2, 5);
  plane[1][4].Element[5] = 1.0f;
  ImgAttributefree2d(plane, 2);
  // One-dimensional arrays are released with plain std::free, and that holds for a zero count as
  // well.
  std::free(ImgAttributealloc1d(0));

  // With zero planes the free call must be given 0 as its plane count, so that it looks for no
  // rows to release.
  HeadImgAttribute*** head = HeadImgAttributealloc3d(2, 2, 0);
  HeadImgAttributefree3d(head, 0, 2);
  DTItensor*** tensors = DTItensoralloc3d(1, 2, 3);
  EXPECT_EQ(tensors[2][0][1].Bytes[23], 0);
  DTItensorfree3d(tensors, 3, 1);
  DTIattribute*** attributes = DTIattributealloc3d(2, 1, 1);
  DTIattributefree3d(attributes, 1, 2);
  std::free(HeadImgAttributealloc1d(3));
  std::free(DTItensoralloc1d(3));
  std::free(DTIattributealloc1d(3));
}

}  // namespace
