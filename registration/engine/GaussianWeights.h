// The table of Gaussian weights that the innermost matching loops read in
// place of an exponential per neighbour: entry [s][d] = exp(-d^2 / (2 s^2))
// for whole-voxel sigmas s = 1..99 and distances d = 0..499; row 0 is zero.
// Correspondence detection of both engines takes it by reference.
#ifndef VQX_REGISTRATION_ENGINE_GAUSSIANWEIGHTS_H
#define VQX_REGISTRATION_ENGINE_GAUSSIANWEIGHTS_H

struct GaussianWeights {
  static constexpr int kSigmas = 100;
  static constexpr int kDistances = 500;

  // The sigma with which correspondence detection of both engines weighs
  // and spreads what it finds within a search range: 2 half + 3, half being
  // max(1, range div 2).
  static constexpr int SpreadingSigma(int range) {
    return 2 * (range / 2 > 1 ? range / 2 : 1) + 3;
  }
  // The largest search range whose spreading sigma has a row in the table.
  // Beyond it every weight is computed directly and announced by a console
  // line, millions a second; the programs refuse such ranges.
  static constexpr int kLargestSearchRange = 2 * ((kSigmas - 4) / 2) + 1;

  // Fills the rows in a static parallel loop over s; each row is one thread's.
  GaussianWeights();

  // The weight of a distance for a sigma, both truncated to whole voxels.
  // Sigmas below 1 give 0 (row 0); a negative distance counts as its absolute
  // value; beyond the table the weight is computed directly, after
  // "\n\n\n\nWatch here!!!\n\n\n" on standard output.
  float Weight(float distance, float sigma) const;

  float w[kSigmas][kDistances];
};

static_assert(GaussianWeights::SpreadingSigma(GaussianWeights::kLargestSearchRange) <
                      GaussianWeights::kSigmas &&
                  GaussianWeights::SpreadingSigma(GaussianWeights::kLargestSearchRange + 1) >=
                      GaussianWeights::kSigmas,
              "the largest search range is the last whose sigma the table holds");

#endif
