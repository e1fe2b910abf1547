// What the engine matches on, for one level volume: a brain mask, an
// eleven-element attribute vector per voxel, an importance map and the driving
// voxels (the Forstner key points, then voxels drawn at random with the
// probability the importance map gives).
//
// Attribute elements: 0 standard deviation, 2 mean and 3 contrast of the
// intensity over the cube neighbourhood; 1 the intensity; 4 the 3-D Canny edge
// strength; 5-7 half second differences of the smoothed intensity along rows,
// columns and planes (interior voxels only); 8 and 9 mean and standard
// deviation of elements 5-7 over the neighbourhood; 10 is never written.
// Elements 0, 2, 3, 8 and 9 are nonzero on mask voxels only.
//
// The object is the voxels above the volume's lowest value (its background,
// 0 in a volume that holds a 0): the brain mask grows from them, the key
// points and random driving voxels lie on them, and the edge map is taken of
// the intensities less that value. A constant added to the whole volume
// therefore leaves the mask, the edges and the driving voxels as they were.
//
// Sizes are (rows, columns, planes) = (XSize, YSize, ZSize); voxels are
// [plane][row][column]; positions are Ivector3d (x row, y column, z plane).
//
// Random draws: every object owns its generator, reseeded at each selection.
// With TARVEX_SEED set the seed mixes that value, the object's stream id and
// its count of selections, so runs repeat exactly; otherwise it mixes the
// calendar time in whole seconds with the stream id.
#ifndef VQX_REGISTRATION_SUPPORT_IMAGE3D_H
#define VQX_REGISTRATION_SUPPORT_IMAGE3D_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "matrixQORV.h"
#include "mvcd.h"

// Reads TARVEX_SEED: false when it is unset; the value in *seed when it is a
// non-negative decimal integer; anything else ends the process with status 1
// after "\nError: TARVEX_SEED must be a non-negative integer, got '%s'.\n".
bool TarvexSeed(unsigned long long* seed);

// The byte an attribute value is stored as: the value truncated toward zero,
// of which the lowest 8 bits are kept (0 for values that are not numbers).
unsigned char AttributeByte(float value);

// What the edge map of ComputeAttributeVectors is taken of: the intensity
// bytes, or those bytes less their lowest value (the attribute object's
// edges, which a constant added to the volume leaves as they are).
enum class EdgeSource { Intensities, AboveBackground };

// The attribute computation of ComputerFeature on an attribute volume whose
// element 1 holds the intensities: elements 5-7 at interior voxels, the
// neighbourhood statistics (0, 2, 3, 8, 9) of the cube of half-width `radius`
// at the voxels where `mask` is not 0 (every voxel when `mask` is null), and
// element 4 from the Canny map of the intensity bytes (AttributeByte, taken
// as `edges` says) with `sigma` and `cannyMode`. Elements 1 and 10 are kept;
// every other element starts at 0. Prints "Compute geometric features for
// each edge voxel.\n". The result is the same at any thread count.
void ComputeAttributeVectors(ImgAttribute*** attributes, unsigned char*** mask, int radius,
                             float sigma, int cannyMode, EdgeSource edges, int XSize, int YSize,
                             int ZSize);

// The five files of WriteAttributeVolumes with `prefix`: prefix + "_Tissue.img"
// and so on.
std::vector<std::string> AttributeVolumeNames(const std::string& prefix);

// The five byte volumes of WriteImgAttribute, for an attribute volume.
void WriteAttributeVolumes(const char* prefix, ImgAttribute*** attributes, int XSize, int YSize,
                           int ZSize);

class Image3D {
 public:
  // An empty object: nothing allocated, no driving voxels.
  Image3D();
  // Builds the object over a copy of `image`; the caller keeps its volume.
  Image3D(unsigned char*** image, int XSize, int YSize, int ZSize, float vx, float vy, float vz);
  ~Image3D();
  Image3D(const Image3D&) = delete;
  Image3D& operator=(const Image3D&) = delete;

  // Distinct ids give distinct random sequences to objects seeded together
  // (the template and the subject of a level); 0 by default.
  void SetStreamId(unsigned int id);

  // Fills Attributes; `radius` is the half-width of the cube neighbourhood,
  // `sigma` the Gaussian sigma of the edge map.
  void ComputerFeature(int radius, float sigma);
  // ComputerFeature on the given attribute volume and sizes; the object's
  // BrainMask decides the mask voxels (voxels beyond it count as outside).
  // The voxel sizes are not read.
  void Compute_GeometricFeatures(ImgAttribute*** attributes, int radius, float sigma, int XSize,
                                 int YSize, int ZSize, float vx, float vy, float vz);

  // Rebuilds ImportanceMap with smoothing `sigma`, replaces the driving voxels
  // by a new selection and returns their number. `window` is the Forstner
  // non-maximum window; `ratio` asks for that fraction of the object's voxels
  // as random driving voxels on top of the key points.
  int ChangeKeyPoint(Ivector3d window, float ratio, float sigma);
  // The selection: key points in scan order, then random voxels. Stores a new
  // list in *list (the receiver releases it with free()) and returns its
  // length. A negative ratio counts as 0; the random part stops when the
  // eligible voxels (on the object, importance >= 0.05, not yet chosen) run
  // out.
  int SelectKeyPoint(unsigned char*** image, float*** importance, Ivector3d** list,
                     Ivector3d window, float ratio, int XSize, int YSize, int ZSize);
  // Steps 1-3 of ChangeKeyPoint: element 4, normalised, smoothed with sigma.
  void ComputeImportanceMap(float sigma);
  // Appends random voxels to a list holding `have` positions until it holds
  // `want` or the eligible voxels run out; returns the count reached. The
  // caller sized the list for `want`.
  int RandomlySampleDrivingVoxel(float*** importance, unsigned char*** image, Ivector3d* list,
                                 int have, int want, int XSize, int YSize, int ZSize);

  // Number of voxels > 0.
  int BrainVoxelNum(unsigned char*** volume, int XSize, int YSize, int ZSize) const;
  // Forstner key points of `image` as 255 in `keyPointVolume`; returns their number.
  int ForstnerDetector(unsigned char*** image, unsigned char*** keyPointVolume, Ivector3d window,
                       int XSize, int YSize, int ZSize) const;
  // Every nonzero voxel of `volume`, in scan order, into the caller's list,
  // which must be large enough; returns their number.
  int PickupForstnerKeyPoint(unsigned char*** volume, Ivector3d* list, int XSize, int YSize,
                             int ZSize) const;
  // Copies the DrivingVoxelNum driving voxels into the caller's array.
  void AssignKeyPointArray(Ivector3d* out) const;
  // Mask of the voxels above the volume's lowest value dilated by the ball of
  // `radius` into `mask`; returns 0.
  int GetBrainMask(unsigned char*** volume, unsigned char*** mask, int radius, int XSize,
                   int YSize, int ZSize) const;

  // Five byte volumes named prefix + "_Tissue.img", "_Edge.img",
  // "_Geometric.img", "_VNvolume.img", "_CSFBG.img" (elements 1, 0, 2, 3, 4),
  // each value truncated and stored modulo 256.
  void WriteImgAttribute(const char* prefix) const;
  // A byte volume with 255 at the driving voxels and 0 elsewhere.
  void WriteKeyPoint(const char* path) const;
  // A copy of Image with 255 at the driving voxels.
  void DumpKPPoint(const char* path) const;

  bool VolumesAllocated = false;
  int XSize = 0, YSize = 0, ZSize = 0;
  float VoxelSizeX = 0, VoxelSizeY = 0, VoxelSizeZ = 0;
  unsigned char*** Image = nullptr;
  unsigned char*** BrainMask = nullptr;
  Ivector3d* DrivingVoxels = nullptr;
  int DrivingVoxelNum = 0;
  float*** ImportanceMap = nullptr;
  ImgAttribute*** Attributes = nullptr;
  Fvector3d* DrivingVoxelDisplacements = nullptr;

 private:
  // Reseeds the generator for one selection and counts it.
  void Reseed();
  std::mt19937 Generator;
  unsigned int StreamId = 0;
  std::uint64_t SelectionCount = 0;
};

#endif
