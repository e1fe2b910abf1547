// The patch correlation of the engine's searches: how well the intensity
// pattern around a model voxel matches the one around an object voxel, each
// taken about its centre's local mean and scaled by the centres' local
// deviations (attributes 1, 2 and 0 of the attribute volumes).
//
// PatchScorer gives the hard search's 5 x 5 x 5 scores of many object
// positions quickly: the same floating-point operations in the same order as
// PatchCorrelation, so every score is bit-identical to it.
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

class PatchScorer {
 public:
  static constexpr int kHalfWidth = 2;
  static constexpr int kPatch = (2 * kHalfWidth + 1) * (2 * kHalfWidth + 1) * (2 * kHalfWidth + 1);

  // The model patch at one voxel: its deviations from the centre's mean in
  // summation order, and the centre's deviation.
  struct Model {
    Ivector3d p;
    float spread;
    float deviation[kPatch];
  };

  // Copies the object's intensities (in parallel) so that scores read them
  // with unit stride; the attribute volumes must outlive the scorer.
  PatchScorer(ImgAttribute*** mdl, ImgAttribute*** obj, int X, int Y, int Z, float factor);

  Model ModelAt(Ivector3d p) const;
  // PatchCorrelation(mdl, model.p, obj, o, 2, factor, X, Y, Z).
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

  ImgAttribute*** mdl_;
  ImgAttribute*** obj_;
  int X_, Y_, Z_;
  float factor_;
  std::vector<float> intensity_;
};

#endif
