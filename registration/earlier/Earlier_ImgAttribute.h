// The earlier engine's per-voxel attribute record, computed from tissue
// labels alone (250 white matter, 150 grey matter, 50 ventricles, 10
// cerebrospinal fluid, 0 background), and the thresholds that select driving
// voxels from it, with the typed allocation family for attribute volumes.
#ifndef VQX_REGISTRATION_EARLIER_EARLIER_IMGATTRIBUTE_H
#define VQX_REGISTRATION_EARLIER_EARLIER_IMGATTRIBUTE_H

#include "mvcd.h"

namespace earlier {

// Five bytes, in this order.
struct ImgAttribute {
  // Boundary class: 255 WM on GM, 180 WM on VN, 120 GM on CSF or background,
  // 100 GM on VN, 50 background on CSF, 0 none.
  unsigned char Edge;
  unsigned char Tissue;     // the label at the level's resolution
  unsigned char Geometric;  // share of non-WM voxels in the sphere, scaled
  unsigned char VNvolume;   // share of VN voxels in the sphere, scaled
  unsigned char CSFBG;      // share of CSF or background voxels, scaled
};
static_assert(sizeof(ImgAttribute) == 5, "five bytes");

struct Threshold {
  unsigned char GeometricHigh;
  unsigned char GeometricLow;
  unsigned char VNvolumeHigh;
  unsigned char Reserved;  // read by no test
  unsigned char CSFBGHigh;
};
static_assert(sizeof(Threshold) == 5, "five bytes");

VQX_MVCD_UP_TO_4D(ImgAttribute, ImgAttribute)

}  // namespace earlier

#endif
