// Canny edge-strength maps of byte volumes.
//
// The core is a two-dimensional detector on one slice without thresholds or
// hysteresis: Gaussian smoothing, Gaussian-derivative gradients and
// non-maximum suppression interpolated between the eight neighbours. Every
// local maximum across the edge is an edge pixel holding its scaled gradient
// magnitude (at most 255); no edge pixel lies within the kernel's tap count w
// of a slice border. A three-dimensional map keeps, per voxel, the largest edge
// value of its plane, its row slice and (mode 250) its column slice.
// Volumes are [plane][row][column] with sizes (XSize rows, YSize columns,
// ZSize planes); a slice is row-major, `width` pixels per line.
#ifndef VQX_REGISTRATION_SUPPORT_ALG_CANNYEDGEDETECTION_H
#define VQX_REGISTRATION_SUPPORT_ALG_CANNYEDGEDETECTION_H

#include "matrixQORV.h"
#include "mvcd.h"

class Alg_CannyEdgeDetection {
 public:
  // The mode that merges the column slices into the three-dimensional map.
  static constexpr int kAllOrientations = 250;

  // Writes the scaled magnitude of every pixel of the suppression region into
  // `magnitude`, and `edges` and `orientation` at edge pixels only; every
  // other element is left as it was. Ends the process with status 1 when a
  // working array cannot be allocated.
  void Canny_core(double sigma, int width, int height, unsigned char* image,
                  unsigned char* magnitude, unsigned char* edges, unsigned char* orientation) const;
  // Edge map of `in` over planes and row slices, and column slices with mode 250.
  void Cubic_edgeDetectionBythree2DcannyMethod(unsigned char*** in, unsigned char*** out,
                                               float sigma, int mode, int XSize, int YSize,
                                               int ZSize) const;
  // Edge map over the planes alone, printing its progress.
  void Cubic_edgeDetectionBy2DcannyMethod(unsigned char*** in, unsigned char*** out, float sigma,
                                          int XSize, int YSize, int ZSize) const;
  // Fills every zero interior voxel of a volume of size x size x planes that
  // has nonzero neighbours with their integer mean; nothing below 3 planes.
  void BluringCannyEdge(unsigned char*** volume, int size, int planes) const;
  // *percent = voxels with a nonzero edge attribute (element 4) per voxel with
  // a positive element 1, over planes x size x size voxels.
  void CannyEdgePercentInImg(ImgAttribute*** attributes, float* percent, int size,
                             int planes) const;
  // exp(-x^2 / (2 sigma^2)), the quotient in single precision.
  float gaussian(float x, float sigma) const;
  double hypotenuse(double x, double y) const;
};

#endif
