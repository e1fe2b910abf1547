// The patch correlation of the engine's searches: how well the intensity
// pattern around a model voxel matches the one around an object voxel, each
// taken about its centre's local mean and scaled by the centres' local
// deviations (attributes 1, 2 and 0 of the attribute volumes, which describe
// the cube of the level's feature scale).
//
// The hard search compares 5 x 5 x 5 patches at every level, so it takes
// each patch about that patch's own mean and deviation: about the mean of a
// wider cube (11 x 11 x 11 at the finest level) the sum rewards patches
// brighter or darker than their surroundings rather than matching ones.
// PatchScorer gives its scores of many object positions quickly: the same
// floating-point operations in the same order as HardPatchCorrelation, so
// every score is bit-identical to it.
#ifndef VQX_REGISTRATION_ENGINE_PATCHCORRELATION_H
#define VQX_REGISTRATION_ENGINE_PATCHCORRELATION_H

#include <cstddef>
#include <vector>

#include "matrixQORV.h"
#include "mvcd.h"

// Sum over the cube of half-width h (planes outermost, then rows, columns
// innermost; every coordinate clamped into the X x Y x Z volume) of the
// products of the intensities less each centre's local mean, times `factor`,
// over the product of the centres' local deviations. A centre without
// spread scores 0.
float PatchCorrelation(ImgAttribute*** mdl, Ivector3d m, ImgAttribute*** obj, Ivector3d o, int h,
                       float factor, int X, int Y, int Z);

// Mean and deviation of the intensities of the hard search's 5 x 5 x 5 patch
// around c (coordinates clamped into the volume); both 0 where the attribute
// object left c without spread (outside its mask), so that such a centre
// has no correlation, as it has in PatchCorrelation. The intensities are
// whole numbers (bytes), so the sums are exact in any order.
struct PatchMoments {
  float mean, spread;
};
PatchMoments HardPatchMoments(ImgAttribute*** a, Ivector3d c, int X, int Y, int Z);

// The hard search's score: the 5 x 5 x 5 patch correlation of PatchCorrelation
// with each patch taken about its own moments, scaled by 1/124.
float HardPatchCorrelation(ImgAttribute*** mdl, Ivector3d m, ImgAttribute*** obj, Ivector3d o,
                           int X, int Y, int Z);

class PatchScorer {
 public:
  static constexpr int kHalfWidth = 2;
  static constexpr int kPatch = (2 * kHalfWidth + 1) * (2 * kHalfWidth + 1) * (2 * kHalfWidth + 1);

  // The model patch at one voxel: its deviations from its own mean in
  // summation order, and its own deviation.
  struct Model {
    Ivector3d p;
    float spread;
    float deviation[kPatch];
  };

  // Copies the object's intensities and their patch moments (in parallel) so
  // that scores read them with unit stride; the attribute volumes must
  // outlive the scorer.
  PatchScorer(ImgAttribute*** mdl, ImgAttribute*** obj, int X, int Y, int Z);

  Model ModelAt(Ivector3d p) const;
  // HardPatchCorrelation(mdl, model.p, obj, o, X, Y, Z).
  float Score(const Model& model, Ivector3d o) const;
  // The scores of every position of the box lo..hi (inclusive, inside the
  // volume) into out, planes outermost, then rows, columns innermost.
  void ScoreBox(const Model& model, Ivector3d lo, Ivector3d hi, float* out) const;

 private:
  // Scores of the positions (oz, x0 .. x0 + rows - 1, y0 .. y0 + n - 1),
  // n >= 4, whose patches lie inside the volume along the columns, computed
  // side by side; out holds the rows `stride` apart.
  void ScoreRows(const Model& model, int oz, int x0, int rows, int y0, int n, float* out,
                 std::size_t stride) const;
  template <int C>
  void ScoreRowsOf(const Model& model, int oz, int x0, int rows, int y0, int n, float* out,
                   std::size_t stride) const;
  template <int R, int C>
  void ScoreChunks(const Model& model, int oz, int x0, int y0, const int* starts, float* out,
                   std::size_t stride) const;

  std::size_t Index(int x, int y, int z) const {
    return (static_cast<std::size_t>(z) * X_ + x) * Y_ + y;
  }

  ImgAttribute*** mdl_;
  int X_, Y_, Z_;
  std::vector<float> intensity_, mean_, spread_;  // of the object
};

#endif
