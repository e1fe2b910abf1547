/*
 * Tabulates Gaussian weights once, so that a lookup replaces the exponential unless sigma or
 * distance lies beyond the table.
 */
#include "GaussianWeights.h"

#include <cmath>
#include <cstdio>

GaussianWeights::GaussianWeights() {
  // Row 0 is set apart because its formula would divide by zero.
  for (float& v : w[0]) v = 0.0f;
#pragma omp parallel for schedule(static)
  for (int s = 1; s < kSigmas; ++s)
    for (int d = 0; d < kDistances; ++d)
      w[s][d] = static_cast<float>(std::exp(-static_cast<double>(d * d) / (2.0 * s * s)));
}

float GaussianWeights::Weight(float distance, float sigma) const {
  if (sigma < 1.0f) return 0.0f;
  distance = std::fabs(distance);
  // Sigma 5.9 and distance 3.7 read w[5][3], about 0.835.
  if (sigma < kSigmas && distance < kDistances)
    return w[static_cast<int>(sigma)][static_cast<int>(distance)];
  const float d2 = distance * distance;
  const float weight =
      static_cast<float>(std::exp(-static_cast<double>(d2) / (2.0 * static_cast<double>(sigma) * sigma)));
  std::printf("\n\n\n\nWatch here!!!\n\n\n");
  return weight;
}
