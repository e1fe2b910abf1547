// The table of Gaussian weights that the innermost matching loops read in
// place of an exponential per neighbour: entry [s][d] = exp(-d^2 / (2 s^2))
// for whole-voxel sigmas s = 1..99 and distances d = 0..499; row 0 is zero.
// Correspondence detection of both engines takes it by reference.
#ifndef VQX_REGISTRATION_ENGINE_GAUSSIANWEIGHTS_H
#define VQX_REGISTRATION_ENGINE_GAUSSIANWEIGHTS_H

struct GaussianWeights {
  static constexpr int kSigmas = 100;
  static constexpr int kDistances = 500;

  // Fills the rows in a static parallel loop over s; each row is one thread's.
  GaussianWeights();

  // The weight of a distance for a sigma, both truncated to whole voxels.
  // Sigmas below 1 give 0 (row 0); a negative distance counts as its absolute
  // value; beyond the table the weight is computed directly, after
  // "\n\n\n\nWatch here!!!\n\n\n" on standard output.
  float Weight(float distance, float sigma) const;

  float w[kSigmas][kDistances];
};

#endif
