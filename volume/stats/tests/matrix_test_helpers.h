// Small helpers of the maths-library tests: vectors from lists, element-wise
// comparison of matrices, and the text of a raised newmat exception.
#ifndef VQX_VOLUME_STATS_TESTS_MATRIX_TEST_HELPERS_H
#define VQX_VOLUME_STATS_TESTS_MATRIX_TEST_HELPERS_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "core/newmatwrap.h"

inline NEWMAT::ColumnVector vec(std::initializer_list<double> values) {
  NEWMAT::ColumnVector v(static_cast<int>(values.size()));
  int i = 1;
  for (double x : values) v(i++) = x;
  return v;
}

// Same size, and every element within the tolerance (0: equal).
inline void expect_near(const NEWMAT::Matrix& a, const NEWMAT::Matrix& b, double tolerance) {
  ASSERT_EQ(a.Nrows(), b.Nrows());
  ASSERT_EQ(a.Ncols(), b.Ncols());
  for (int i = 1; i <= a.Nrows(); ++i)
    for (int j = 1; j <= a.Ncols(); ++j) EXPECT_NEAR(a(i, j), b(i, j), tolerance) << i << "," << j;
}

// Runs a statement that must raise newmat's BaseException and returns the
// exception's text, which newmat keeps in one static buffer.
template <class F>
std::string base_exception_text(F&& statement) {
  try {
    statement();
  } catch (const NEWMAT::BaseException&) {
    const char* text = NEWMAT::BaseException::what();
    return text ? text : "";
  }
  ADD_FAILURE() << "no BaseException was raised";
  return "";
}

#endif
