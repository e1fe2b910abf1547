// Sampled separable interpolation kernels and the windowed-sinc helpers that build
// them. Kernels are large (the default sinc has 1201 samples per axis) and many
// volumes use the same one, so equal kernels are stored once for the whole program:
// a `kernel` handle only points at a stored `kernelstorage` and never owns it,
// copies of a handle share the storage, and a storage stays for the rest of the run.
#ifndef VQX_VOLUME_STATS_KERNEL_H
#define VQX_VOLUME_STATS_KERNEL_H

#include <set>
#include <string>
#include <vector>

#include "core/newmatwrap.h"

namespace NUMARIS {

// One stored kernel: per axis a half-width w, the kernel sampled evenly over
// [-w, +w] (first sample at -w, last at +w) and a buffer of 2w + 1 weights that
// every interpolation through this storage overwrites.
class kernelstorage {
 public:
  // Half-widths must not be negative.
  kernelstorage(const NEWMAT::ColumnVector& kx, const NEWMAT::ColumnVector& ky,
                const NEWMAT::ColumnVector& kz, int wx, int wy, int wz);

  // Equality of two storages: equal half-widths, then per axis equal sample counts
  // and a largest sample difference of at most 1e-8 times a's largest absolute
  // sample. The tolerance is relative to the first operand.
  struct comparer {
    bool operator()(const kernelstorage* a, const kernelstorage* b) const;
  };

  int halfwidthx;
  int halfwidthy;
  int halfwidthz;
  NEWMAT::ColumnVector samplesx;
  NEWMAT::ColumnVector samplesy;
  NEWMAT::ColumnVector samplesz;
  std::vector<float> weightsx;
  std::vector<float> weightsy;
  std::vector<float> weightsz;
};

class kernel {
 public:
  kernel() : storage(nullptr) {}
  kernel(const kernel&) = default;
  kernel& operator=(const kernel&) = default;
  virtual ~kernel() = default;

  // Points this handle at a stored kernel equal to the given one, storing it first
  // when none is. The storage pointed at before stays for its other users.
  void setkernel(const NEWMAT::ColumnVector& kx, const NEWMAT::ColumnVector& ky,
                 const NEWMAT::ColumnVector& kz, int wx, int wy, int wz);

  // The shared storage, or null when no kernel was defined. Interpolation writes
  // its weights into it, so two interpolations through one storage must not run at
  // the same time.
  kernelstorage* getstorage() const { return storage; }

  // Every storage that setkernel has kept. The set is made on first use and never
  // destroyed, so it keeps its storages reachable until the program ends.
  static std::set<kernelstorage*>& existingkernels();

 private:
  kernelstorage* storage;
};

// Windows of half-width w: 0 beyond |x| > w. At a half-width of 0 they are a delta:
// 1 at x = 0.
float rectangular(float x, int w);
float hanning(float x, int w);
float blackman(float x, int w);
// sin(pi x) / (pi x) in single precision; 1 - |x| below 1e-7.
float sincfn(float x);
// The value at signed distance x of a kernel of half-width w sampled over [-w, +w],
// by linear interpolation between samples: 0 beyond the half-width (and at +w
// itself), so x = -w gives the first sample. A half-width of 0 or below is a delta
// kernel: 1 at x = 0, else 0. NaN gives 0.
float kernelval(float x, int w, const NEWMAT::ColumnVector& kernel);
// A windowed sinc of full width w (half-width (w - 1) / 2) sampled at n points.
// Windows "hanning"/"h", "blackman"/"b", "rectangular"/"r"; any other name prints
// a line on the error stream and gives the Blackman kernel. A count of 1 or below
// gives one sample of 1 at position 0; a half-width of 0 or below gives n samples
// of 1 (a delta kernel).
NEWMAT::ColumnVector sinckernel1D(const std::string& name, int w, int n);

// A kernel of one sinckernel1D per axis (full widths wx, wy, wz; n samples, at least
// 1), stored once for the whole program like the volumes' sinc kernels. A width
// below 0 raises newmat's BaseException.
kernel sinckernel(const std::string& name, int wx, int wy, int wz, int n);
kernel sinckernel(const std::string& name, int w, int n);

// One-dimensional interpolation over data(1..N). The edge rule: data(index) inside,
// the last sample at N + 1, the first at 0, the mean of the data beyond (0 for no
// data).
float extrapolate_1d(const NEWMAT::ColumnVector& data, int index);
// Normalised kernel-weighted sum of the samples within the half-width (w - 1) / 2 of
// the position; the edge rule at floor(position) when no weight remains (a NaN
// position counts as 0). Without a kernel: Hanning of full width 7, 1201 samples.
float kernelinterpolation_1d(const NEWMAT::ColumnVector& data, float position, const NEWMAT::ColumnVector& kernel,
                             int w);
float kernelinterpolation_1d(const NEWMAT::ColumnVector& data, float position);
float kernelinterpolation_1d(const NEWMAT::RowVector& data, float position);
// Cubic Hermite between samples p1 and p2 at t in [0, 1], tangents by central
// differences under the edge rule. Bad indices or t print a line and give 0.
float hermiteinterpolation_1d(const NEWMAT::ColumnVector& data, int p1, int p2, float t);
// Linear between the neighbouring samples; the edge rule at the rounded position
// when one of them lies outside.
float interpolate_1d(const NEWMAT::ColumnVector& data, float position);

}  // namespace NUMARIS

#endif
