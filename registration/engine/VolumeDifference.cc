/*
 * Totals absolute byte differences through one slot per plane, so the threads share no running
 * sum.
 */
#include "VolumeDifference.h"

#include <cstdlib>
#include <vector>

float SumOfAbsoluteDifferences(unsigned char*** A, unsigned char*** B, int rows, int columns,
                               int planes) {
  // A negative count would turn into a huge vector size below.
  if (planes <= 0) return 0.0f;
  std::vector<float> partial(planes, 0.0f);
#pragma omp parallel for schedule(static)
  for (int z = 0; z < planes; ++z) {
    float sum = 0.0f;
    for (int x = 0; x < rows; ++x) {
      const unsigned char* a = A[z][x];
      const unsigned char* b = B[z][x];
      // The bytes promote to int before subtracting, so 3 - 5 gives -2 and adds 2 instead of
      // wrapping to 254.
      for (int y = 0; y < columns; ++y) sum += static_cast<float>(std::abs(a[y] - b[y]));
    }
    partial[z] = sum;
  }
  float total = 0.0f;
  for (float sum : partial) total += sum;
  return total;
}
