/*
 * Checks the transform helpers on small matrices whose determinants can be worked out by hand. One
 * table-driven test passes pairs of codes and matrices to VqxGetLeftRightOrder2 and compares the
 * returned order. Two plain tests cover the copy of the 3x3 block and the conversion from NEWMAT
 * to mat44.
 */
#include "io/vqxxform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace {

mat44 diagonal(float a, float b, float c) {
  mat44 m{};
  m.m[0][0] = a;
  m.m[1][1] = b;
  m.m[2][2] = c;
  m.m[3][3] = 1.0f;
  return m;
}

struct Order {
  const char* what;
  int sform_code, qform_code;
  mat44 sform, qform;
  int expected;
};
std::ostream& operator<<(std::ostream& os, const Order& o) { return os << o.what; }

class LeftRightOrder : public testing::TestWithParam<Order> {};

TEST_P(LeftRightOrder, FollowsTheSignOfTheDecidingDeterminant) {
  const Order o = GetParam();
  EXPECT_EQ(VqxGetLeftRightOrder2(o.sform_code, o.qform_code, o.sform, o.qform), o.expected);
}

const mat44 kPlus8 = diagonal(2, 2, 2);
const mat44 kMinus8 = diagonal(-2, 2, 2);
const mat44 kMinus1 = diagonal(-1, 1, 1);
const mat44 kZero = diagonal(0, 2, 2);
const mat44 kNan = diagonal(std::nanf(""), 1, 1);

// A nonzero sform code lets the sform decide, otherwise a coded qform does, and the matrix of an
// uncoded form has no influence. If both are coded and their signs differ, the result is 0.
// Determinants of zero and NaN give 1, as they are not negative.
INSTANTIATE_TEST_SUITE_P(
    Table, LeftRightOrder,
    testing::Values(Order{"neither coded", 0, 0, kPlus8, kPlus8, -1},
                    Order{"sform det -8", 1, 0, kMinus8, kPlus8, -1},
                    Order{"sform det 8", 1, 0, kPlus8, kMinus8, 1},
                    Order{"sform 8 qform -8", 1, 1, kPlus8, kMinus8, 0},
                    Order{"both -8", 2, 1, kMinus8, kMinus8, -1},
                    Order{"only qform det -1", 0, 1, kPlus8, kMinus1, -1},
                    Order{"only qform det 8", 0, 1, kMinus8, kPlus8, 1},
                    Order{"sform det 0", 1, 0, kZero, kPlus8, 1},
                    Order{"sform det NaN", 1, 0, kNan, kPlus8, 1}));

TEST(Mat44ToMat33, UpperLeftBlock) {
  mat44 m{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m.m[i][j] = static_cast<float>(10 * i + j);
  const mat33 r = mat44_to_mat33(m);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(r.m[i][j], m.m[i][j]);
}

TEST(Newmat2mat44, ConvertsToSinglePrecisionAndNeedsFourByFour) {
  NEWMAT::Matrix m(4, 4);
  m = 1.0 / 3.0;
  // NEWMAT counts from 1, so element (4, 1) has to turn up at m[3][0].
  m(4, 1) = 7.0;
  const mat44 r = VOLARIS::newmat2mat44(m);
  EXPECT_EQ(r.m[0][0], static_cast<float>(1.0 / 3.0));
  EXPECT_EQ(r.m[3][0], 7.0f);
  EXPECT_THROW(VOLARIS::newmat2mat44(NEWMAT::Matrix(4, 3)), NEWMAT::IndexException);
}

}  // namespace
