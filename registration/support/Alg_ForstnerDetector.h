// Forstner key points of a byte volume: voxels of positive intensity whose
// interest value (determinant of the gradient structure tensor summed over the
// 3x3x3 neighbourhood, divided by the sum of its principal 2x2 minors) is not
// exceeded anywhere in a box around them.
//
// Volumes are [plane][row][column] with sizes (XSize rows, YSize columns,
// ZSize planes); positions are Ivector3d (x row, y column, z plane). The window
// holds the box half-sizes along rows, columns and planes.
#ifndef VQX_REGISTRATION_SUPPORT_ALG_FORSTNERDETECTOR_H
#define VQX_REGISTRATION_SUPPORT_ALG_FORSTNERDETECTOR_H

#include <vector>

#include "mvcd.h"

class Alg_ForstnerDetector {
 public:
  Alg_ForstnerDetector() = default;
  ~Alg_ForstnerDetector();
  Alg_ForstnerDetector(const Alg_ForstnerDetector&) = delete;
  Alg_ForstnerDetector& operator=(const Alg_ForstnerDetector&) = delete;

  // Detects the key points of `image` and keeps them; returns their number.
  // With DumpInterestValues the interest values are written to
  // "ForstnerValue.img" in the current directory.
  int DoMethod(unsigned char*** image, Ivector3d window, int XSize, int YSize, int ZSize);

  // The getters read the result of the last DoMethod and must not be called
  // before the first one.
  int GetKeyPointNum() const;
  // Copies the key-point volume (255 at key points) into `out`.
  void GetKeyPointImage(unsigned char*** out) const;
  // Copies the key points, in scan order, into an array of GetKeyPointNum() entries.
  void GetKeyPointLocation(Ivector3d* out) const;

  // Releases what is held, then allocates a zero key-point volume of the given
  // size and a list of `count` entries.
  void AllocateMemory(int XSize, int YSize, int ZSize, int count);
  void FreeMemory();

  int KeyPointNum = 0;
  std::vector<Ivector3d> KeyPointList;
  unsigned char*** KeyPointImage = nullptr;
  int XSize = 0, YSize = 0, ZSize = 0;
  bool MemoryAllocated = false;
  bool DumpInterestValues = true;
};

#endif
