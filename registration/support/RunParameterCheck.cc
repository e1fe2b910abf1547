/*
 * Decides whether a run's settings are usable and hands each refused one to the caller's reporter.
 * Refusals go through Refuse, which calls the reporter and sets the flag that Refused() returns;
 * no rule ends the program, so a caller can apply them all and ask once at the end. The float
 * rules test finiteness first and stop there, so a NaN is reported once. Voxel counts are worked
 * out in double or long long, so that the checks do not overflow themselves.
 */
#include "RunParameterCheck.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

std::string FloatText(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// The taps on either side of the Gaussian smoother's kernel for sigma > 0:
// max(3, (int)(6 sigma + 1)) taps, made odd; beyond INT_MAX, INT_MAX.
long long KernelHalfWidth(float sigma) {
  // Worked out in double and compared with INT_MAX before the cast, as converting a value the
  // integer type cannot hold is undefined. Sigma 1.5 gives 10 taps, made 11, so 5 on either side.
  const double taps = std::max(3.0, 6.0 * static_cast<double>(sigma) + 1.0);
  if (taps >= INT_MAX) return INT_MAX;
  long long length = static_cast<long long>(taps);
  if (length % 2 == 0) ++length;
  return length / 2;
}

}  // namespace

RunParameterCheck::RunParameterCheck(int largestAxis, Reporter report)
    : largestAxis_(largestAxis), report_(std::move(report)) {}

void RunParameterCheck::Refuse(const std::string& name, const std::string& value,
                               const char* reason) {
  report_(name, value, reason);
  refused_ = true;
}

bool RunParameterCheck::Finite(const std::string& name, float value) {
  if (std::isfinite(value)) return true;
  Refuse(name, FloatText(value), "a setting must be a finite number");
  return false;
}

void RunParameterCheck::Positive(const std::string& name, float value, const char* reason) {
  if (Finite(name, value) && !(value > 0.0f)) Refuse(name, FloatText(value), reason);
}

void RunParameterCheck::AtLeast(const std::string& name, int value, int minimum,
                                const char* reason) {
  if (value < minimum) Refuse(name, std::to_string(value), reason);
}

void RunParameterCheck::SmoothingSigma(const std::string& name, float sigma) {
  if (!Finite(name, sigma)) return;
  if (!(sigma > 0.0f))
    Refuse(name, FloatText(sigma), "a smoothing sigma must be above 0");
  else if (KernelHalfWidth(sigma) > largestAxis_)
    Refuse(name, FloatText(sigma),
           "its smoothing kernel (3 sigma on either side) would reach past the whole volume");
}

void RunParameterCheck::Extent(const std::string& name, int value) {
  // The cube of side 2w + 3 is the largest the engines list for a width w;
  // widths below 0 are left to the rules on their least values.
  const double side = 2.0 * value + 3.0;
  // A half-width of 643 gives side 1289 and 2141700569 voxels, which an int holds; 644 gives side
  // 1291 and 2151685171, which it does not.
  if (value > largestAxis_)
    Refuse(name, std::to_string(value), "it reaches beyond the largest axis of the volume");
  else if (value > 0 && side * side * side > INT_MAX)
    Refuse(name, std::to_string(value), "its neighbourhood has more voxels than can be counted");
}

void RunParameterCheck::SearchRange(const std::string& name, int value, int largestRange) {
  // A range beyond the axis goes to Extent even when it also exceeds the table, so that it is
  // refused once, with the axis as the reason.
  if (value > largestAxis_ || value <= largestRange) {
    Extent(name, value);
    return;
  }
  Refuse(name, std::to_string(value),
         ("a search range must be at most " + std::to_string(largestRange) +
          ", the largest whose spreading sigma (2 x max(1, range div 2) + 3) has a row in the "
          "Gaussian weight table")
             .c_str());
}

void RunParameterCheck::VoxelSize(const std::string& name, float size, int radius) {
  if (!Finite(name, size)) return;
  if (!(size > 0.0f))
    Refuse(name, FloatText(size), "a voxel size must be above 0");
  else if (static_cast<double>(radius) / size > largestAxis_)
    Refuse(name, FloatText(size),
           ("the neighbourhoods of radius " + std::to_string(radius) +
            " would reach beyond the largest axis of the volume")
               .c_str());
}

void RunParameterCheck::VoxelCount(const std::string& name, int rows, int columns, int planes) {
  if (rows <= 0 || columns <= 0 || planes <= 0) return;  // the size rules report these
  // The product of two ints fits a long long. The second product is formed only when count is at
  // most INT_MAX, so it fits too.
  const long long count = static_cast<long long>(rows) * columns;
  if (count > INT_MAX || count * planes > INT_MAX)
    Refuse(name,
           std::to_string(rows) + " x " + std::to_string(columns) + " x " + std::to_string(planes),
           "the volume has more voxels than can be counted");
}

std::string IndexedName(const char* name, int i) {
  return std::string(name) + "[" + std::to_string(i) + "]";
}
