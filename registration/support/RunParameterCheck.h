// The rules of the registration programs' pre-run checks, shared by the
// engines: each program names its values its own way (a parameter-file key,
// a command-line option) and prints a refused value in its own words, but a
// value is refused for the same reasons in every program.
//
// A check runs before anything that depends on the values is allocated or
// computed; every rule that refuses a value calls the program's reporter once,
// and the program ends after the last rule when any value was refused.
#ifndef VQX_REGISTRATION_SUPPORT_RUNPARAMETERCHECK_H
#define VQX_REGISTRATION_SUPPORT_RUNPARAMETERCHECK_H

#include <functional>
#include <string>

class RunParameterCheck {
 public:
  // Prints one refused value: its name, the value as text and why.
  using Reporter =
      std::function<void(const std::string& name, const std::string& value, const char* reason)>;

  // `largestAxis` is the largest size of the run's volume, in voxels; the
  // rules on widths and ranges compare with it.
  RunParameterCheck(int largestAxis, Reporter report);

  // NaN and infinities are refused: no setting of a run is meant to be
  // either, and one of them makes every field it touches NaN. Returns
  // whether the value is finite.
  bool Finite(const std::string& name, float value);
  // Finite and above 0.
  void Positive(const std::string& name, float value, const char* reason);
  void AtLeast(const std::string& name, int value, int minimum, const char* reason);
  // A Gaussian smoothing sigma: finite, above 0, and with a kernel (the
  // smoother's taps, about 3 sigma on either side) that stays within the
  // volume. A wider kernel only repeats border voxels, at a cost that grows
  // with the sigma without bound.
  void SmoothingSigma(const std::string& name, float sigma);
  // A neighbourhood half-width or search range w: at most the largest axis,
  // and a cube of side 2w + 3 whose voxel count an int can hold.
  void Extent(const std::string& name, int value);
  // A search range: an Extent, and at most `largestRange`, the largest range
  // the engine's tables hold (the caller's bound, as the engine defines it).
  void SearchRange(const std::string& name, int value, int largestRange);
  // A voxel size: finite, above 0, and not so small that a neighbourhood of
  // `radius` (the largest the run walks, in voxels at unit size) divided by
  // it reaches beyond the largest axis.
  void VoxelSize(const std::string& name, float size, int radius);
  // A volume of rows x columns x planes voxels whose count an int can hold,
  // so that no index product of the engines can overflow.
  void VoxelCount(const std::string& name, int rows, int columns, int planes);

  int LargestAxis() const { return largestAxis_; }
  bool Refused() const { return refused_; }

 private:
  void Refuse(const std::string& name, const std::string& value, const char* reason);

  int largestAxis_;
  Reporter report_;
  bool refused_ = false;
};

// "name[i]", the name of element i of a list.
std::string IndexedName(const char* name, int i);

#endif
