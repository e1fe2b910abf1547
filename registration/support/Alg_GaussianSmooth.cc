/*
 * Blurs float volumes, byte volumes and vector fields by convolving one sampled Gaussian along
 * columns, then rows, then planes. Each smoothing call rebuilds the kernel, returns a plain copy
 * if it has a single tap, and otherwise sends the data through temporary float volumes. The passes
 * and the single-voxel convolutions take sizes, Kernel and KernelLength from the object, so these
 * must be set before an axis is convolved on its own. Smoothing calls rewrite that shared state,
 * so two threads must not smooth with the same object.
 */
#include "Alg_GaussianSmooth.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common.h"

namespace {

// Maps an index beyond either end to the nearest valid one: with n = 5, -2 becomes 0 and 6 becomes
// 4. n must be at least 1, since n = 0 turns index 0 into -1.
int Clamp(int j, int n) { return j < 0 ? 0 : (j >= n ? n - 1 : j); }

using FloatVolume = mvcd::Volume<float>;

void CopyVolume(float*** from, float*** to, int rows, int columns, int planes) {
  // With one and the same volume there is nothing to move, and memcpy must not be given
  // overlapping rows.
  if (from == to) return;
#pragma omp parallel for schedule(static)
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      std::memcpy(to[p][r], from[p][r], sizeof(float) * static_cast<std::size_t>(columns));
}

// One row convolved along its columns: `line` holds the row with the clamped
// taps beyond its ends, length - 1 of them in all. Tap by tap over the whole
// row, as along the other axes: each sum still runs from the first tap
// upward, and the row's voxels go through the taps side by side instead of
// one after the other.
void ConvolveRow(const float* k, int length, const float* line, float* o, int columns) {
  std::fill(o, o + columns, 0.0f);
  // line[j] holds voxel j - half, so tap m of voxel c sits at line[c + m]. With 7 taps, o[0] sums
  // line[0] to line[6], which are voxels -3 to 3 with the negative ones clamped to voxel 0.
  for (int m = 0; m < length; ++m) {
    const float tap = k[m];
    for (int c = 0; c < columns; ++c) o[c] += tap * line[c + m];
  }
}

}  // namespace

Alg_GaussianSmooth::Alg_GaussianSmooth() = default;

Alg_GaussianSmooth::Alg_GaussianSmooth(float sigma, int XSize, int YSize, int ZSize)
    : XSize(XSize), YSize(YSize), ZSize(ZSize), Sigma(sigma) {}

void Alg_GaussianSmooth::ReleaseKernel() {
  Kernel.clear();
  Kernel.shrink_to_fit();
  KernelLength = 0;
  KernelBuilt = false;
}

// Callers must store the returned length in KernelLength themselves, because releasing an earlier
// kernel sets it to 0 and a pass with length 0 writes only zeros.
int Alg_GaussianSmooth::BuildKernel(float sigma) {
  if (KernelBuilt) ReleaseKernel();
  const float twice_variance = sigma * sigma + sigma * sigma;
  // The negated comparisons also send a NaN sigma here. The second one catches a positive sigma
  // whose square underflows, such as 1e-30.
  if (!(sigma > 0.0f) || !(twice_variance > 0.0f)) {
    // The Gaussian formula divides by sigma and by its variance; the identity
    // kernel makes every smoothing an exact copy instead of a volume of NaN.
    Kernel.assign(1, 1.0f);
    KernelBuilt = true;
    return 1;
  }
  // Sigma 1 gives 7 taps, sigma 1.5 gives 10 and then 11, and sigma 0.2 gives the minimum of 3.
  // The odd length leaves one centre tap with equal arms on both sides.
  int length = static_cast<int>(std::max(3.0, 6.0 * static_cast<double>(sigma) + 1.0));
  if (length % 2 == 0) ++length;
  const int half = length / 2;
  Kernel.assign(static_cast<std::size_t>(length), 0.0f);
  const float c = 1.0f / (sigma * 2.5066283f);
  // Each weight is computed once and stored on both sides of the centre, so the kernel is exactly
  // symmetric; i = 0 writes the centre twice with the same value.
  for (int i = 0; i <= half; ++i) {
    const float e = static_cast<float>(-i * i) / twice_variance;
    const float w = static_cast<float>(static_cast<double>(c) * std::exp(static_cast<double>(e)));
    Kernel[static_cast<std::size_t>(half + i)] = w;
    Kernel[static_cast<std::size_t>(half - i)] = w;
  }
  // The sampled, cut-off weights miss a sum of 1 slightly (about 0.9997 for sigma 1), which would
  // darken a constant region.
  NormalizeVector(Kernel.data(), length);
  KernelBuilt = true;
  return length;
}

void Alg_GaussianSmooth::Pass(float*** in, float*** out, Axis axis) const {
  const int rows = XSize, columns = YSize, planes = ZSize;
  // The smaller of the two lengths keeps the tap loop inside Kernel even if the public
  // KernelLength was set larger.
  const int length = std::min<int>(KernelLength, static_cast<int>(Kernel.size()));
  const int half = length / 2;
  const float* k = Kernel.data();
  // Every voxel sums its taps from the first upward in single precision; the
  // loops below only change which voxels are visited together.
#pragma omp parallel for schedule(static)
  for (int p = 0; p < planes; ++p) {
    // Declared inside the plane loop so that each thread fills its own buffer.
    std::vector<float> line;
    if (axis == Axis::Columns && length > 0)
      line.resize(static_cast<std::size_t>(columns + length - 1));
    for (int r = 0; r < rows; ++r) {
      float* o = out[p][r];
      if (axis == Axis::Columns && length > 0) {
        const float* src = in[p][r];
        for (int j = 0; j < columns + length - 1; ++j) line[j] = src[Clamp(j - half, columns)];
        ConvolveRow(k, length, line.data(), o, columns);
        continue;
      }
      std::fill(o, o + columns, 0.0f);
      if (length <= 0) continue;
      for (int m = 0; m < length; ++m) {
        // Along rows or planes a tap reads one whole source row, so clamping is needed once per
        // tap, not per voxel. With 7 taps at r = 0, taps 0 to 3 all read row 0.
        const float* src = axis == Axis::Rows ? in[p][Clamp(r - half + m, rows)]
                                              : in[Clamp(p - half + m, planes)][r];
        const float tap = k[m];
        for (int c = 0; c < columns; ++c) o[c] += tap * src[c];
      }
    }
  }
}

// The first pass has read all of in before out is first written, which is why the two may be the
// same volume. The passes alternate between work and out and end in work, hence the final copy;
// work must differ from both.
void Alg_GaussianSmooth::SmoothThreePasses(float*** in, float*** out, float*** work) const {
  Pass(in, work, Axis::Columns);
  Pass(work, out, Axis::Rows);
  Pass(out, work, Axis::Planes);
  CopyVolume(work, out, XSize, YSize, ZSize);
}

void Alg_GaussianSmooth::DoMethod(float*** in, float*** out) {
  KernelLength = BuildKernel(Sigma);
  if (KernelLength == 1) {  // identity kernel: the passes would copy exactly
    CopyVolume(in, out, XSize, YSize, ZSize);
    return;
  }
  FloatVolume work(XSize, YSize, ZSize);
  SmoothThreePasses(in, out, work.v);
}

void Alg_GaussianSmooth::DoMethod(unsigned char*** in, unsigned char*** out, bool normalise,
                                  bool print_range) {
  KernelLength = BuildKernel(Sigma);
  if (KernelLength == 1) {
    // An exact copy: the conversions would rescale a normalised volume.
    if (in != out)
      for (int p = 0; p < ZSize; ++p)
        for (int r = 0; r < XSize; ++r)
          std::memcpy(out[p][r], in[p][r], static_cast<std::size_t>(YSize));
    return;
  }
  FloatVolume values(XSize, YSize, ZSize);
  FloatVolume work(XSize, YSize, ZSize);
  // The normalise flag here and in the conversion back must agree, or the result would be scaled
  // on one side only.
  UCImg2FImg(in, values.v, XSize, YSize, ZSize, normalise ? 1 : 0, print_range);
  SmoothThreePasses(values.v, values.v, work.v);
  FImg2UCImg(values.v, out, XSize, YSize, ZSize, normalise ? 1 : 0);
}

void Alg_GaussianSmooth::SmoothDeformationField(Fvector3d*** in, Fvector3d*** out, float sigma,
                                                int XSize, int YSize, int ZSize) {
  this->XSize = XSize;
  this->YSize = YSize;
  this->ZSize = ZSize;
  FloatVolume component(XSize, YSize, ZSize);
  FloatVolume work(XSize, YSize, ZSize);
  float Fvector3d::*const members[3] = {&Fvector3d::x, &Fvector3d::y, &Fvector3d::z};
  // A round reads and writes one component only, and writes it after its passes are done, so
  // smoothing in place leaves the remaining components untouched for their own rounds.
  for (float Fvector3d::*member : members) {
    KernelLength = BuildKernel(sigma);
    const int length = KernelLength;
    if (length <= 1) {
      // The identity kernel: an exact copy.
      if (in != out) {
#pragma omp parallel for schedule(static)
        for (int p = 0; p < ZSize; ++p)
          for (int r = 0; r < XSize; ++r)
            for (int c = 0; c < YSize; ++c) out[p][r][c].*member = in[p][r][c].*member;
      }
      continue;
    }
    // The pass along columns reads the component straight from the field, so
    // the component is never copied out on its own; the passes are those of
    // the float smoothing.
    const int half = length / 2;
    // This pointer stays valid for the round, since Kernel is not rebuilt until the next
    // component.
    const float* k = Kernel.data();
#pragma omp parallel for schedule(static)
    for (int p = 0; p < ZSize; ++p) {
      std::vector<float> line(static_cast<std::size_t>(YSize + length - 1));
      for (int r = 0; r < XSize; ++r) {
        const Fvector3d* src = in[p][r];
        for (int j = 0; j < YSize + length - 1; ++j)
          line[j] = src[Clamp(j - half, YSize)].*member;
        ConvolveRow(k, length, line.data(), work.v[p][r], YSize);
      }
    }
    // The column pass left its result in work; the rows go to component and the planes back to
    // work, so input and output differ in each pass.
    Pass(work.v, component.v, Axis::Rows);
    Pass(component.v, work.v, Axis::Planes);
#pragma omp parallel for schedule(static)
    for (int p = 0; p < ZSize; ++p)
      for (int r = 0; r < XSize; ++r)
        for (int c = 0; c < YSize; ++c) out[p][r][c].*member = work.v[p][r][c];
  }
}

void Alg_GaussianSmooth::Gaussian(float*** in, float*** out, float sigma, int XSize, int YSize,
                                  int ZSize) {
  // These sizes stay in the object and apply to later DoMethod and single-axis calls.
  this->XSize = XSize;
  this->YSize = YSize;
  this->ZSize = ZSize;
  KernelLength = BuildKernel(sigma);
  if (KernelLength == 1) {
    CopyVolume(in, out, XSize, YSize, ZSize);
    return;
  }
  FloatVolume work(XSize, YSize, ZSize);
  SmoothThreePasses(in, out, work.v);
}

void Alg_GaussianSmooth::PrepareGaussianKernel(float sigma, int* length, int XSize, int YSize,
                                               int ZSize) {
  this->XSize = XSize;
  this->YSize = YSize;
  this->ZSize = ZSize;
  *length = BuildKernel(sigma);
}

void Alg_GaussianSmooth::Convolve1D(float*** in, float*** out, Axis axis) {
  // Pass cannot work in place, since later voxels would read values already convolved; the
  // temporary volume lets out be in.
  FloatVolume work(XSize, YSize, ZSize);
  Pass(in, work.v, axis);
  CopyVolume(work.v, out, XSize, YSize, ZSize);
}

void Alg_GaussianSmooth::Convolve1DX(float*** in, float*** out) {
  Convolve1D(in, out, Axis::Columns);
}
void Alg_GaussianSmooth::Convolve1DY(float*** in, float*** out) {
  Convolve1D(in, out, Axis::Rows);
}
void Alg_GaussianSmooth::Convolve1DZ(float*** in, float*** out) {
  Convolve1D(in, out, Axis::Planes);
}

// Sums the taps in the same order and with the same clamping as Pass. Only the index along the
// axis is clamped, so the other two must already lie inside the volume.
float Alg_GaussianSmooth::ConvolveAt(float*** volume, int row, int column, int plane,
                                     Axis axis) const {
  const int length = std::min<int>(KernelLength, static_cast<int>(Kernel.size()));
  const int half = length / 2;
  float s = 0.0f;
  for (int m = 0; m < length; ++m) {
    float v = 0.0f;
    switch (axis) {
      case Axis::Columns: v = volume[plane][row][Clamp(column - half + m, YSize)]; break;
      case Axis::Rows: v = volume[plane][Clamp(row - half + m, XSize)][column]; break;
      case Axis::Planes: v = volume[Clamp(plane - half + m, ZSize)][row][column]; break;
    }
    s += Kernel[static_cast<std::size_t>(m)] * v;
  }
  return s;
}

float Alg_GaussianSmooth::ConvolveLocalX(float*** volume, int row, int column, int plane) const {
  return ConvolveAt(volume, row, column, plane, Axis::Columns);
}
float Alg_GaussianSmooth::ConvolveLocalY(float*** volume, int row, int column, int plane) const {
  return ConvolveAt(volume, row, column, plane, Axis::Rows);
}
float Alg_GaussianSmooth::ConvolveLocalZ(float*** volume, int row, int column, int plane) const {
  return ConvolveAt(volume, row, column, plane, Axis::Planes);
}
