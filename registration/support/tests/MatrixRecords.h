// Test helpers for the matrix records: owned records built from literal
// rows, their contents, and what a call prints.
#ifndef VQX_REGISTRATION_SUPPORT_TESTS_MATRIXRECORDS_H
#define VQX_REGISTRATION_SUPPORT_TESTS_MATRIXRECORDS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "matrixQORV.h"

namespace matrix_records {

using Matrix = std::unique_ptr<MatrixStruct, decltype(&FreeMatrix)>;
using Rows = std::vector<std::vector<double>>;

inline Matrix make(int rows, int columns) {
  MatrixStruct* m = nullptr;
  CreateMatrix(&m, rows, columns);
  return Matrix(m, &FreeMatrix);
}

inline Matrix make(const Rows& values) {
  Matrix m = make(static_cast<int>(values.size()), static_cast<int>(values[0].size()));
  for (int r = 0; r < m->height; ++r)
    for (int c = 0; c < m->width; ++c) m->mat[r][c] = values[r][c];
  return m;
}

inline Rows contents(const MatrixStruct* m) {
  Rows rows(m->height, std::vector<double>(m->width));
  for (int r = 0; r < m->height; ++r)
    for (int c = 0; c < m->width; ++c) rows[r][c] = m->mat[r][c];
  return rows;
}

inline std::string printed(const std::function<void()>& print) {
  testing::internal::CaptureStdout();
  print();
  return testing::internal::GetCapturedStdout();
}

// Lets a death test match what the dying call writes on standard output.
inline void stdout_to_stderr() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

}  // namespace matrix_records

#endif
