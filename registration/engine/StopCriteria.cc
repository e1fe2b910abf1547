#include "StopCriteria.h"

#include <cstdio>

bool StopCriteria(Fvector3d*** field, unsigned char*** mask, float maxMag, float meanMag,
                  int rows, int columns, int planes) {
  float largest = 0;
  float sum = 0;
  float count = 0;
  for (int z = 0; z < planes; ++z)
    for (int x = 0; x < rows; ++x)
      for (int y = 0; y < columns; ++y) {
        if (mask[z][x][y] == 0) continue;
        const float m = static_cast<float>(Fvector3dmag(field[z][x][y]));
        if (m > largest) largest = m;
        count += 1;
        sum += m;
      }
  // An empty mask leaves the largest at 0 and the mean 0/0: a positive
  // maxMag stops, while the NaN mean stops nothing.
  const float mean = sum / count;
  std::printf("\nMaximum mag = %f  mean mag = %f\n", largest, mean);
  return maxMag > largest || meanMag > mean;
}
