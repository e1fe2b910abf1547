// Separable Gaussian smoothing of float volumes, byte volumes and displacement
// fields, with the single-axis convolutions it is made of.
//
// The kernel has max(3, (int)(6 sigma + 1)) taps, made odd, normalised to sum 1
// and is rebuilt at every smoothing call. Borders are clamped: a tap that falls
// outside the volume reads the first or last voxel of the axis. Sizes are
// (rows, columns, planes) = (XSize, YSize, ZSize); voxels are [plane][row][column].
// A sigma that is not positive (or so small that its variance is 0 in single
// precision) gives the identity kernel: the output is an exact copy of the input.
#ifndef VQX_REGISTRATION_SUPPORT_ALG_GAUSSIANSMOOTH_H
#define VQX_REGISTRATION_SUPPORT_ALG_GAUSSIANSMOOTH_H

#include <vector>

#include "mvcd.h"

class Alg_GaussianSmooth {
 public:
  Alg_GaussianSmooth();
  Alg_GaussianSmooth(float sigma, int XSize, int YSize, int ZSize);
  ~Alg_GaussianSmooth() = default;  // the kernel is a vector of the object
  Alg_GaussianSmooth(const Alg_GaussianSmooth&) = delete;
  Alg_GaussianSmooth& operator=(const Alg_GaussianSmooth&) = delete;

  // Smooths with Sigma and the object's sizes; out may be in.
  void DoMethod(float*** in, float*** out);
  // Byte smoothing through float volumes. With normalise the input is mapped
  // to [0, 1] first and the result scaled by 255; print_range is handed to the
  // byte-to-float conversion.
  void DoMethod(unsigned char*** in, unsigned char*** out, bool normalise,
                bool print_range = false);
  // Smooths each component with the given sigma and sizes (the sizes become the
  // object's, Sigma is kept); out may be in.
  void SmoothDeformationField(Fvector3d*** in, Fvector3d*** out, float sigma, int XSize,
                              int YSize, int ZSize);
  // The float DoMethod with the given sigma and sizes (Sigma is kept).
  void Gaussian(float*** in, float*** out, float sigma, int XSize, int YSize, int ZSize);
  // Stores the sizes and builds the kernel for sigma; the length goes to
  // *length only, KernelLength is left as the release of the old kernel left it.
  void PrepareGaussianKernel(float sigma, int* length, int XSize, int YSize, int ZSize);

  // One pass with the current Kernel and KernelLength; out may be in.
  void Convolve1DX(float*** in, float*** out);  // along columns
  void Convolve1DY(float*** in, float*** out);  // along rows
  void Convolve1DZ(float*** in, float*** out);  // along planes
  // The same pass at the one voxel (plane, row, column); 0 without a kernel length.
  float ConvolveLocalX(float*** volume, int row, int column, int plane) const;
  float ConvolveLocalY(float*** volume, int row, int column, int plane) const;
  float ConvolveLocalZ(float*** volume, int row, int column, int plane) const;

  std::vector<float> Kernel;
  bool KernelBuilt = false;
  int KernelLength = 0;
  int XSize = 0, YSize = 0, ZSize = 0;
  float Sigma = 0.0f;

 private:
  enum class Axis { Columns, Rows, Planes };

  // Releases the held kernel (KernelLength becomes 0), then builds the one for
  // sigma and returns its length.
  int BuildKernel(float sigma);
  void ReleaseKernel();
  // One whole-volume pass from in into out; in and out must differ.
  void Pass(float*** in, float*** out, Axis axis) const;
  void Convolve1D(float*** in, float*** out, Axis axis);
  float ConvolveAt(float*** volume, int row, int column, int plane, Axis axis) const;
  // The three passes (columns, rows, planes) of in into out (out may be in),
  // through the working volume work.
  void SmoothThreePasses(float*** in, float*** out, float*** work) const;
};

#endif
