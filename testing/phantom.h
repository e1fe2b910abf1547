// Deterministic synthetic data for tests, demos and benchmarks: a head
// phantom, its tissue labels, smooth random deformation fields and subjects
// made by warping a template. The same seed gives the same bytes.
#ifndef VQX_TESTING_PHANTOM_H
#define VQX_TESTING_PHANTOM_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mvcd.h"

namespace phantom {

// Volume sizes in the engine's order: rows (x), columns (y), planes (z);
// voxels are stored [plane][row][column], the column fastest.
struct Grid {
  Grid() = default;
  Grid(int r, int c, int p) : rows(r), columns(c), planes(p) {}
  int rows = 0, columns = 0, planes = 0;
  float voxel[3] = {1, 1, 1};  // millimetres along rows, columns, planes
  std::size_t count() const {
    return static_cast<std::size_t>(rows) * columns * planes;
  }
  std::size_t index(int p, int r, int c) const {
    return (static_cast<std::size_t>(p) * rows + r) * columns + c;
  }
};

enum class Noise { none, gaussian, rician };

struct HeadOptions {
  Noise noise = Noise::none;
  float sigma = 0;  // noise standard deviation in intensity units
  uint32_t seed = 1;
};

// Tissue labels of the segmented phantom.
enum Label : unsigned char {
  kBackground = 0,
  kCsf = 10,
  kVentricle = 50,
  kGrey = 150,
  kWhite = 250
};

// A portable normal generator: Box-Muller over the standard Mersenne
// twister, so files do not depend on the library's distribution classes.
class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  double uniform();  // [0, 1)
  double normal();

 private:
  std::mt19937 engine_;
  bool has_spare_ = false;
  double spare_ = 0;
};

// Head intensities in [0, 255]: scalp, skull, CSF shell, grey matter, white
// matter with a textured boundary, dark ventricles, background 0.
std::vector<float> head(const Grid& grid, const HeadOptions& options);
// The same anatomy as labels (background, CSF, ventricle, grey, white); the
// scalp and skull are background.
std::vector<unsigned char> segmentation(const Grid& grid, uint32_t seed);
// A head for brain extraction: a uniform brain ellipsoid (no texture, no
// ventricles) wrapped in shells of CSF, skull and scalp, each shell the
// ellipsoid grown by its thickness. Noise is added inside the scalp only; the
// background stays 0.
struct BrainHeadOptions {
  double semi_axes[3] = {55, 45, 40};  // brain, mm along rows, columns, planes
  double shift[3] = {0, 0, 0};         // mm from the grid centre, same axes
  double csf = 3, skull = 5, scalp = 4;  // shell thicknesses, mm
  float brain_value = 100, csf_value = 20, skull_value = 30, scalp_value = 80;
  float sigma = 3;  // Gaussian noise
  uint32_t seed = 1;
};

struct BrainHead {
  std::vector<float> image;
  std::vector<float> support;         // 1 inside the scalp, 0 outside
  std::vector<float> prior;           // 0.5 inside the scalp, 0 outside
  std::vector<unsigned char> brain;   // 1 inside the brain ellipsoid
};

BrainHead brain_head(const Grid& grid, const BrainHeadOptions& options);

// A smooth random field whose largest displacement is max_displacement voxels.
std::vector<Fvector3d> smooth_field(const Grid& grid, float max_displacement, uint32_t seed);

// The pull-back field of an affine map about the grid centre: rotations by
// degrees[0..2] about the row, column and plane axes (in that order), a
// uniform scale and a shift in voxels; a volume warped by it shows the
// anatomy moved by that map.
std::vector<Fvector3d> affine_field(const Grid& grid, const float degrees[3], float scale,
                                    const float shift[3]);
// Pull-back warps of byte volumes (trilinear for intensities, nearest voxel
// for labels), through the registration library's own warps.
std::vector<unsigned char> warp(const Grid& grid, const std::vector<unsigned char>& volume,
                                const std::vector<Fvector3d>& field, bool labels);

std::vector<unsigned char> to_bytes(const std::vector<float>& v);
std::vector<int16_t> to_shorts(const std::vector<float>& v);

// File formats of a written volume: raw voxels, or an image file through the
// image-file layer (Analyze 7.5 pair, NIfTI-1 single file, gzip-compressed NIfTI-1).
enum class Format { raw, analyze, nifti, nifti_gz };

// Writes a volume of the grid as an image file named after the base name of path
// (the layer adds the extensions): the column index is the file's x axis (the
// fastest), rows its y and planes its z, with the grid's voxel sizes. The element
// type is unsigned 8-bit, signed 16-bit or 32-bit float. Returns the image file's
// name, or "" when the file could not be written.
std::string write_image(const std::string& path, Format format, const Grid& grid,
                        const std::vector<unsigned char>& v);
std::string write_image(const std::string& path, Format format, const Grid& grid,
                        const std::vector<int16_t>& v);
std::string write_image(const std::string& path, Format format, const Grid& grid,
                        const std::vector<float>& v);

}  // namespace phantom

#endif
