// Twelve-parameter affine alignment of one byte volume onto another on the
// toolkit's affine transform: moments initialisation, a coarse rotation
// search, then Powell optimisation of the correlation ratio (or normalised
// correlation) from coarse to fine sampling; resampling of a volume through
// a transform and the transform's matrix file.
//
// Coordinates are millimetres along the volumes' file axes (index times voxel
// size, origin 0). A transform maps a point of the reference volume to the
// point of the input volume it takes its value from. Everything runs on the
// calling thread in a fixed order: the same inputs give the same bytes.
#ifndef VQX_REGISTRATION_COMMANDS_VAKREG_AFFINEALIGN_H
#define VQX_REGISTRATION_COMMANDS_VAKREG_AFFINEALIGN_H

#include <functional>
#include <string>

#include "AnalyzeHeader.h"
#include "VakregArguments.h"
#include "itkAffineTransform.h"

using AffineTransformType = itk::AffineTransform<double, 3>;

// What one search stage ended with: the stage (1 to `stages`), its scale
// (the sampling step in voxels and the smoothing sigma in millimetres, 0 for
// none) and the best cost it found (0 perfect to 1 worst).
struct AlignStage {
  int stage, stages;
  int step;
  double sigma;
  double cost;
};

struct AlignSettings {
  AlignCost cost = AlignCost::kCorrelationRatio;
  int bins = 256;
  double searchFrom[3] = {-90, -90, -90};
  double searchTo[3] = {90, 90, 90};
  // Called after every search stage, when set.
  std::function<void(const AlignStage&)> onStage;
};

// Why voxel sizes as a header gives them (millimetres along the file's three
// axes) cannot be used, or "" when they can: each must be finite and its
// length (a negative size counts as its absolute value) lie from
// kSmallestVoxelSize to kLargestVoxelSize. The alignment moves in fixed
// millimetre steps (4 down to 0.01 mm) and smooths in millimetres: far larger
// voxels put positions where double precision no longer resolves those steps,
// and far smaller ones make every step leave the volume (the toolkit's
// smoothing refuses spacings below 1e-8 mm).
inline constexpr double kSmallestVoxelSize = 1e-6, kLargestVoxelSize = 1e6;
std::string VoxelSizeProblem(const float sizes[3]);

// Why `volume` cannot take part in an alignment, or "" when it can: a volume
// without contrast gives the cost nothing to follow, and the twelve parameters
// need twelve voxels whose centres do not all lie in one plane (two along
// every axis).
std::string AlignmentInputProblem(const ByteVolume& volume);

// The number of search stages of an alignment, coarse to fine.
inline constexpr int kAlignStages = 3;

// The transform that best aligns `input` onto `reference`, and the cost the
// last stage ended with (1 when no pose overlapped enough to compare).
struct Alignment {
  AffineTransformType::Pointer transform;
  double cost;
};
Alignment AlignAffine(const ByteVolume& reference, const ByteVolume& input,
                      const AlignSettings& settings);

// `input` resampled on `reference`'s grid through `transform`: trilinear
// (rounded, limited to 0..255) or nearest neighbour; 0 outside the input.
ByteVolume ResampleOnto(const ByteVolume& reference, const ByteVolume& input,
                        const AffineTransformType& transform, Interpolation interpolation);

// The matrix file: four lines of four numbers, the 4 x 4 matrix taking
// reference millimetres to input millimetres, last line 0 0 0 1.
bool WriteMatrixFile(const std::string& path, const AffineTransformType& transform,
                     std::string* error);
bool ReadMatrixFile(const std::string& path, AffineTransformType* transform, std::string* error);

#endif
