#include "AffineAlign.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "itkImage.h"
#include "itkPowellOptimizer.h"
#include "itkSingleValuedCostFunction.h"
#include "itkRecursiveGaussianImageFilter.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A volume as floats, first axis fastest.
struct FloatVolume {
  int size[3] = {0, 0, 0};
  double spacing[3] = {1, 1, 1};
  std::vector<float> v;
  std::size_t count() const { return static_cast<std::size_t>(size[0]) * size[1] * size[2]; }
  float at(int i, int j, int k) const {
    return v[(static_cast<std::size_t>(k) * size[1] + j) * size[0] + i];
  }
};

FloatVolume ToFloat(const ByteVolume& b) {
  FloatVolume f;
  for (int a = 0; a < 3; ++a) {
    f.size[a] = b.size[a];
    f.spacing[a] = b.spacing[a];
  }
  f.v.assign(b.voxels.begin(), b.voxels.end());
  return f;
}

// Gaussian smoothing of `sigma` millimetres on the toolkit's recursive filter,
// on one work unit, along the axes marked in `along`, axis by axis in the
// order of the toolkit's own separable smoothing (the last first). An axis
// shorter than the filter's 4 voxels is left as it is, so that a slab of a
// few planes is still smoothed within them.
FloatVolume Smooth(const FloatVolume& in, double sigma, const std::array<bool, 3>& along) {
  using ImageType = itk::Image<float, 3>;
  using FilterType = itk::RecursiveGaussianImageFilter<ImageType, ImageType>;
  if (sigma <= 0) return in;
  ImageType::Pointer image = ImageType::New();
  ImageType::SizeType size;
  ImageType::SpacingType spacing;
  for (int a = 0; a < 3; ++a) {
    size[a] = static_cast<itk::SizeValueType>(in.size[a]);
    spacing[a] = in.spacing[a];
  }
  image->SetRegions(ImageType::RegionType(size));
  image->SetSpacing(spacing);
  image->Allocate();
  std::copy(in.v.begin(), in.v.end(), image->GetBufferPointer());

  bool smoothed = false;
  for (const int axis : {2, 0, 1}) {
    if (!along[axis] || in.size[axis] < 4) continue;
    auto filter = FilterType::New();
    filter->SetInput(image);
    filter->SetDirection(axis);
    filter->SetOrder(itk::GaussianOrderEnum::ZeroOrder);
    filter->SetSigma(sigma);
    filter->SetNumberOfWorkUnits(1);
    filter->Update();
    image = filter->GetOutput();
    image->DisconnectPipeline();
    smoothed = true;
  }
  if (!smoothed) return in;
  FloatVolume out = in;
  const float* data = image->GetBufferPointer();
  std::copy(data, data + out.count(), out.v.begin());
  return out;
}

// Trilinear value at a continuous index; corners off the grid count as 0.
double Sample(const FloatVolume& f, double x, double y, double z) {
  const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
  if (fx < -1 || fy < -1 || fz < -1 || fx > f.size[0] - 1 || fy > f.size[1] - 1 ||
      fz > f.size[2] - 1)
    return 0;
  const int i = static_cast<int>(fx), j = static_cast<int>(fy), k = static_cast<int>(fz);
  const double dx = x - fx, dy = y - fy, dz = z - fz;
  double value = 0;
  for (int c = 0; c < 8; ++c) {
    const int ii = i + (c & 1), jj = j + ((c >> 1) & 1), kk = k + ((c >> 2) & 1);
    if (ii < 0 || jj < 0 || kk < 0 || ii >= f.size[0] || jj >= f.size[1] || kk >= f.size[2])
      continue;
    const double w = ((c & 1) ? dx : 1 - dx) * (((c >> 1) & 1) ? dy : 1 - dy) *
                     (((c >> 2) & 1) ? dz : 1 - dz);
    value += w * f.at(ii, jj, kk);
  }
  return value;
}

// Where along an axis a volume's values count in the cost, as continuous
// indices, and how many voxels long that is. The outermost layer of voxels
// is left out: a volume resampled from another with 0 beyond it (the usual
// way a moved copy of a cut head is made) holds, within one voxel of the
// other's outermost centres, values mixed with that 0, and matching them
// would pull the other volume's edge planes inwards, squeezing a head cut by
// its first and last planes. On an axis of fewer than kLayeredAxis voxels,
// too short to spare a layer, each voxel covers half a voxel on either side
// of its centre instead: the coarsest stage samples every 4th voxel, and
// without a layer it must still have two sample planes strictly inside
// (voxels 4 and 8 of at least 11), or its samples lie in one plane, which
// leaves the scale along that axis free; the search then drifts along it
// and the finer stages find no pose that overlaps.
constexpr int kLayeredAxis = 11;
struct Covered {
  double from, to;
  int length;
};
Covered CoveredAlong(int size) {
  if (size < kLayeredAxis) return {-0.5, size - 0.5, size};
  return {1.0, size - 2.0, size - 2};
}

// Trilinear value at a continuous index of a point that the volume covers
// (CoveredAlong); beyond the outer centres it takes the outer values. False
// for a point the volume does not cover: nothing is known there, which is
// not the same as 0.
bool SampleCovered(const FloatVolume& f, double x, double y, double z, double* value) {
  double at[3] = {x, y, z};
  for (int a = 0; a < 3; ++a) {
    const Covered covered = CoveredAlong(f.size[a]);
    if (!(at[a] >= covered.from && at[a] <= covered.to)) return false;
    at[a] = std::clamp(at[a], 0.0, f.size[a] - 1.0);
  }
  *value = Sample(f, at[0], at[1], at[2]);
  return true;
}

// How many of the positions 0, stride, 2 stride, ... along an axis of `size`
// voxels lie between its outer planes. An outer plane fixes little: on an
// axis of fewer than kLayeredAxis voxels what the input covers reaches half a
// voxel beyond its outer centres with their own values, so samples there can
// slide outwards at no cost; on a longer axis it is not sampled at all.
int InnerPlanes(int size, int stride) {
  int planes = 0;
  for (int index = stride; index <= size - 2; index += stride) ++planes;
  return planes;
}

// The sampling step along each axis of a volume at a stage of the given
// stride: the stride, or every voxel along an axis too short for the stride
// to put two sample planes between its outer ones. With fewer, the
// parameters that move points across the planes are barely held, and the
// search drifts along them until no pose overlaps (a slab of a few thick
// slices); every plane of so short an axis costs little.
std::array<int, 3> StridesAlong(const int size[3], int stride) {
  std::array<int, 3> strides;
  for (int a = 0; a < 3; ++a) strides[a] = InnerPlanes(size[a], stride) >= 2 ? stride : 1;
  return strides;
}

// Reference positions (millimetres) on a grid of the given strides where the
// reference covers them (CoveredAlong), with the bin of each reference value.
struct Samples {
  std::vector<std::array<double, 3>> points;
  std::vector<double> values;
  std::vector<int> bins;
  double cellVolume = 1;  // cubic millimetres of reference per sample
};

Samples MakeSamples(const FloatVolume& ref, const std::array<int, 3>& strides, int bins) {
  Samples s;
  float lo = ref.v.empty() ? 0 : ref.v[0], hi = lo;
  for (float v : ref.v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double range = hi > lo ? hi - lo : 1;
  s.cellVolume = static_cast<double>(strides[0] * strides[1] * strides[2]) * ref.spacing[0] *
                 ref.spacing[1] * ref.spacing[2];
  const Covered covered[3] = {CoveredAlong(ref.size[0]), CoveredAlong(ref.size[1]),
                              CoveredAlong(ref.size[2])};
  auto inside = [](int index, const Covered& c) { return index >= c.from && index <= c.to; };
  for (int k = 0; k < ref.size[2]; k += strides[2])
    for (int j = 0; j < ref.size[1]; j += strides[1])
      for (int i = 0; i < ref.size[0]; i += strides[0]) {
        if (!inside(i, covered[0]) || !inside(j, covered[1]) || !inside(k, covered[2])) continue;
        const double value = ref.at(i, j, k);
        s.points.push_back({i * ref.spacing[0], j * ref.spacing[1], k * ref.spacing[2]});
        s.values.push_back(value);
        s.bins.push_back(std::min(bins - 1, static_cast<int>((value - lo) / range * bins)));
      }
  return s;
}

// Whether a stage's reference samples fill the correlation ratio's bins: two
// samples on average in each bin they occupy. Over N samples in K bins,
// input values unrelated to the reference keep only (N - K) / (N - 1) of
// their spread within the bins: below two samples a bin, chance alone
// explains more than half of it, and most bins hold a single sample, which
// has no spread and matches any input value. A stage on so few samples
// cannot tell poses apart: on a head of 24 x 24 x 16
// voxels every 4th voxel gives 75 samples in 49 bins, every pose the coarse
// search tried scored below 0.0005, and the one it kept, 50 degrees off,
// scored 0.000002 on the 53 samples it overlapped, in 45 bins.
bool FillsBins(const Samples& s, int bins) {
  std::vector<bool> occupied(bins, false);
  for (const int bin : s.bins) occupied[bin] = true;
  return static_cast<std::ptrdiff_t>(s.points.size()) >=
         2 * std::count(occupied.begin(), occupied.end(), true);
}

// 1 - correlation ratio of the input values given the reference bins, or
// 1 - normalised correlation, over the samples whose point the input covers.
// Samples that fall beyond the input are left out rather than taken as 0:
// counting them would reward squeezing the reference into the input wherever
// the anatomy reaches the edge of either volume. 1 (the worst) when the input
// values do not vary, when the overlap holds less than half of what the
// smaller of the two volumes could give, so that a transform cannot improve
// its cost by pushing the reference out of the input, or when the overlap
// is too small to judge a pose: the cost fits values of its own to the
// samples (the mean of each reference bin the overlap occupies, or the line
// of the normalised correlation), and the twelve parameters need twelve
// samples beyond those. A bin of one sample has no spread and matches any
// input value, so on fewer samples the parameters can make the bins fit
// whatever the volumes hold, and a pose that leaves nearly every sample a
// bin of its own scores about 0.
double Cost(const Samples& s, const FloatVolume& moving, const AffineTransformType& t,
            AlignCost cost, int bins) {
  const auto& m = t.GetMatrix();
  const auto& o = t.GetOffset();
  double a[3][3], b[3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) a[r][c] = m(r, c) / moving.spacing[r];
    b[r] = o[r] / moving.spacing[r];
  }
  std::vector<double> n(bins, 0), sum(bins, 0), squares(bins, 0);
  double N = 0, sy = 0, syy = 0, sx = 0, sxx = 0, sxy = 0;
  const std::size_t count = s.points.size();
  for (std::size_t p = 0; p < count; ++p) {
    const auto& x = s.points[p];
    double y = 0;
    if (!SampleCovered(moving, a[0][0] * x[0] + a[0][1] * x[1] + a[0][2] * x[2] + b[0],
                       a[1][0] * x[0] + a[1][1] * x[1] + a[1][2] * x[2] + b[1],
                       a[2][0] * x[0] + a[2][1] * x[1] + a[2][2] * x[2] + b[2], &y))
      continue;
    N += 1;
    sy += y;
    syy += y * y;
    if (cost == AlignCost::kCorrelationRatio) {
      const int bin = s.bins[p];
      n[bin] += 1;
      sum[bin] += y;
      squares[bin] += y * y;
    } else {
      const double v = s.values[p];
      sx += v;
      sxx += v * v;
      sxy += v * y;
    }
  }
  // Measured at unit scale, so that stretching the reference over the input
  // cannot shrink what the overlap has to hold.
  double inputVolume = 1;
  for (int axis = 0; axis < 3; ++axis)
    inputVolume *= CoveredAlong(moving.size[axis]).length * moving.spacing[axis];
  const double smaller = std::min(static_cast<double>(count), inputVolume / s.cellVolume);
  const double fitted =
      cost == AlignCost::kCorrelationRatio
          ? static_cast<double>(std::count_if(n.begin(), n.end(), [](double k) { return k > 0; }))
          : 2;
  if (!(N - fitted >= 12) || !(N >= 0.5 * smaller)) return 1;
  const double total = syy - sy * sy / N;
  if (!(total > 1e-9 * N)) return 1;
  if (cost == AlignCost::kCorrelationRatio) {
    double within = 0;
    for (int bin = 0; bin < bins; ++bin)
      if (n[bin] > 0) within += squares[bin] - sum[bin] * sum[bin] / n[bin];
    return within / total;
  }
  const double vx = sxx - sx * sx / N;
  if (!(vx > 0)) return 1;
  return 1 - (sxy - sx * sy / N) / std::sqrt(vx * total);
}

// The twelve optimised parameters, in units of similar effect: rotations in
// degrees about the three axes, translations in millimetres, per-axis scales
// and shears in hundredths, all relative to the moments initialisation.
using Parameters = itk::OptimizerParameters<double>;

struct Geometry {
  double center[3];
  double translation[3];
  double scale[3];
};

void ToTransform(const Parameters& q, const Geometry& g, AffineTransformType* t) {
  double R[3][3];
  {
    const double ax = q[0] * kPi / 180, ay = q[1] * kPi / 180, az = q[2] * kPi / 180;
    const double cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay),
                 cz = std::cos(az), sz = std::sin(az);
    const double Rx[3][3] = {{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}};
    const double Ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double Rz[3][3] = {{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}};
    double Ryx[3][3];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        Ryx[r][c] = 0;
        for (int k = 0; k < 3; ++k) Ryx[r][c] += Ry[r][k] * Rx[k][c];
      }
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        R[r][c] = 0;
        for (int k = 0; k < 3; ++k) R[r][c] += Rz[r][k] * Ryx[k][c];
      }
  }
  const double S[3] = {g.scale[0] * (1 + q[6] / 100), g.scale[1] * (1 + q[7] / 100),
                       g.scale[2] * (1 + q[8] / 100)};
  const double K[3][3] = {{1, q[9] / 100, q[10] / 100}, {0, 1, q[11] / 100}, {0, 0, 1}};
  AffineTransformType::MatrixType M;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += R[r][k] * S[k] * K[k][c];
      M(r, c) = v;
    }
  AffineTransformType::InputPointType center;
  AffineTransformType::OutputVectorType translation;
  for (int a = 0; a < 3; ++a) {
    center[a] = g.center[a];
    translation[a] = g.translation[a] + q[3 + a];
  }
  t->SetCenter(center);
  t->SetMatrix(M);
  t->SetTranslation(translation);
}

// The cost as a function of the parameters the search moves; the held ones
// stay 0, at the initialisation.
class AlignCostFunction : public itk::SingleValuedCostFunction {
 public:
  ITK_DISALLOW_COPY_AND_MOVE(AlignCostFunction);
  using Self = AlignCostFunction;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  void Set(const Samples* samples, const FloatVolume* moving, const Geometry* geometry,
           AlignCost cost, int bins) {
    samples_ = samples;
    moving_ = moving;
    geometry_ = geometry;
    cost_ = cost;
    bins_ = bins;
  }
  void Hold(const std::array<bool, 12>& held) {
    searched_.clear();
    for (unsigned p = 0; p < 12; ++p)
      if (!held[p]) searched_.push_back(p);
  }

  // The searched parameters of all twelve, and all twelve from them.
  Parameters Searched(const Parameters& all) const {
    Parameters q(GetNumberOfParameters());
    for (unsigned p = 0; p < searched_.size(); ++p) q[p] = all[searched_[p]];
    return q;
  }
  Parameters All(const Parameters& searched) const {
    Parameters q(12);
    q.Fill(0);
    for (unsigned p = 0; p < searched_.size(); ++p) q[searched_[p]] = searched[p];
    return q;
  }

  // The cost at all twelve parameters.
  double ValueAt(const Parameters& all) const {
    auto t = AffineTransformType::New();
    ToTransform(all, *geometry_, t.GetPointer());
    return Cost(*samples_, *moving_, *t, cost_, bins_);
  }

  MeasureType GetValue(const ParametersType& searched) const override {
    return ValueAt(All(searched));
  }
  void GetDerivative(const ParametersType&, DerivativeType&) const override {
    itkExceptionMacro("the alignment cost has no derivative");
  }
  unsigned int GetNumberOfParameters() const override {
    return static_cast<unsigned>(searched_.size());
  }

 protected:
  AlignCostFunction() = default;

 private:
  const Samples* samples_ = nullptr;
  const FloatVolume* moving_ = nullptr;
  const Geometry* geometry_ = nullptr;
  AlignCost cost_ = AlignCost::kCorrelationRatio;
  int bins_ = 256;
  std::vector<unsigned> searched_ = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
};

// Intensity centroid and per-axis spread in millimetres.
void Moments(const ByteVolume& b, double centroid[3], double spread[3]) {
  double w = 0, s[3] = {0, 0, 0}, ss[3] = {0, 0, 0};
  std::size_t index = 0;
  for (int k = 0; k < b.size[2]; ++k)
    for (int j = 0; j < b.size[1]; ++j)
      for (int i = 0; i < b.size[0]; ++i, ++index) {
        const double v = b.voxels[index];
        if (v == 0) continue;
        const double p[3] = {i * b.spacing[0], j * b.spacing[1], k * b.spacing[2]};
        w += v;
        for (int a = 0; a < 3; ++a) {
          s[a] += v * p[a];
          ss[a] += v * p[a] * p[a];
        }
      }
  for (int a = 0; a < 3; ++a) {
    const double middle = 0.5 * (b.size[a] - 1) * b.spacing[a];
    centroid[a] = w > 0 ? s[a] / w : middle;
    const double variance = w > 0 ? ss[a] / w - centroid[a] * centroid[a] : 0;
    spread[a] = variance > 0 ? std::sqrt(variance) : 0;
  }
}

// The angles searched on one axis: about 15 degrees apart, 0 included when in
// range.
std::vector<double> SearchAngles(double from, double to) {
  std::vector<double> angles;
  const int steps = std::max(1, static_cast<int>(std::ceil((to - from) / 15.0 - 1e-9)));
  for (int i = 0; i <= steps; ++i) {
    const double a = to > from ? from + (to - from) * i / steps : from;
    if (angles.empty() || a != angles.back()) angles.push_back(a);
  }
  if (from <= 0 && to >= 0 && std::find(angles.begin(), angles.end(), 0.0) == angles.end()) {
    angles.push_back(0);
    std::sort(angles.begin(), angles.end());
  }
  return angles;
}

struct Level {
  int stride;
  double step;
  unsigned iterations;
};

// The reference's samples at a stage of the given stride and how they were
// taken. Smoothing goes with subsampling: an axis the stage samples at every
// voxel is smoothed in neither volume, so that both show the same detail.
struct StageSampling {
  int stride;
  double sigma;  // millimetres, 0 for none
  std::array<bool, 3> smoothed;
  Samples samples;
};

StageSampling SampleStage(const FloatVolume& ref, int stride, int bins) {
  StageSampling stage;
  stage.stride = stride;
  const double spacing = (ref.spacing[0] + ref.spacing[1] + ref.spacing[2]) / 3;
  stage.sigma = stride > 1 ? 0.5 * stride * spacing : 0;
  const std::array<int, 3> strides = StridesAlong(ref.size, stride);
  for (int a = 0; a < 3; ++a) stage.smoothed[a] = strides[a] > 1;
  stage.samples = MakeSamples(Smooth(ref, stage.sigma, stage.smoothed), strides, bins);
  return stage;
}

double Optimise(AlignCostFunction* cost, Parameters* q, const Level& level) {
  auto optimizer = itk::PowellOptimizer::New();
  optimizer->SetCostFunction(cost);
  itk::PowellOptimizer::ScalesType scales(cost->GetNumberOfParameters());
  scales.Fill(1.0);
  optimizer->SetScales(scales);
  optimizer->SetMaximize(false);
  optimizer->SetStepLength(level.step);
  optimizer->SetStepTolerance(0.01);
  optimizer->SetValueTolerance(1e-7);
  optimizer->SetMaximumIteration(level.iterations);
  optimizer->SetMaximumLineIteration(16);
  optimizer->SetInitialPosition(cost->Searched(*q));
  optimizer->StartOptimization();
  *q = cost->All(optimizer->GetCurrentPosition());
  return cost->ValueAt(*q);
}

}  // namespace

std::string VoxelSizeProblem(const float sizes[3]) {
  for (int a = 0; a < 3; ++a) {
    // A negative size is the image layer's mark of the storage order along
    // that axis (the suite's own outputs carry it); the pair is read by its
    // length, as the reading does.
    const double size = sizes[a];
    const double length = std::fabs(size);
    if (length >= kSmallestVoxelSize && length <= kLargestVoxelSize) continue;
    char text[160];
    if (std::isfinite(size) && size != 0)
      std::snprintf(text, sizeof text,
                    "voxel size %g mm along axis %d lies outside the %g to %g mm the alignment "
                    "computes with",
                    size, a + 1, kSmallestVoxelSize, kLargestVoxelSize);
    else
      std::snprintf(text, sizeof text, "voxel size %g along axis %d is 0 or not finite",
                    size, a + 1);
    return text;
  }
  return "";
}

std::string AlignmentInputProblem(const ByteVolume& volume) {
  if (volume.size[0] < 2 || volume.size[1] < 2 || volume.size[2] < 2 || volume.count() < 12)
    return std::to_string(volume.size[0]) + " x " + std::to_string(volume.size[1]) + " x " +
           std::to_string(volume.size[2]) +
           " voxels: an alignment needs at least 2 along every axis and 12 in all";
  const auto [lo, hi] = std::minmax_element(volume.voxels.begin(), volume.voxels.end());
  if (*lo == *hi)
    return "every voxel is " + std::to_string(*lo) + ": an alignment needs contrast";
  return "";
}

Alignment AlignAffine(const ByteVolume& reference, const ByteVolume& input,
                      const AlignSettings& settings) {
  Geometry g;
  std::array<bool, 12> held{};
  {
    double refCentroid[3], refSpread[3], inCentroid[3], inSpread[3];
    Moments(reference, refCentroid, refSpread);
    Moments(input, inCentroid, inSpread);
    for (int a = 0; a < 3; ++a) {
      g.center[a] = refCentroid[a];
      g.translation[a] = inCentroid[a] - refCentroid[a];
      const double s = refSpread[a] > 0 && inSpread[a] > 0 ? inSpread[a] / refSpread[a] : 1;
      g.scale[a] = std::clamp(s, 0.5, 2.0);
      // Along an axis of the input with fewer than two planes between the
      // outer ones (InnerPlanes) the cost sees where the reference's planes
      // lie but neither how far apart they are nor how they tilt: samples
      // near an outer plane match it over half a voxel beyond, and samples
      // tilted out of the slab drop from the cost. A searched scale
      // stretches the planes over the slab (by up to two on a slab of two
      // planes), a searched tilt leaves it. The headers' voxel sizes hold
      // the scale, and the rotations and shears that move points across the
      // planes stay 0.
      if (InnerPlanes(input.size[a], 1) < 2) {
        g.scale[a] = 1;
        held[6 + a] = true;
        for (int b = 0; b < 3; ++b)
          if (b != a) held[b] = true;
        // The shears of the matrix's row a (ToTransform).
        if (a == 0) held[9] = held[10] = true;
        if (a == 1) held[11] = true;
      }
    }
  }

  const FloatVolume ref = ToFloat(reference), in = ToFloat(input);
  const bool large = ref.count() > 2000000;
  const Level levels[] = {{4, 4.0, 4}, {2, 2.0, 4}, {large ? 2 : 1, 1.0, 3}};
  static_assert(std::size(levels) == kAlignStages);

  auto cost = AlignCostFunction::New();
  cost->Hold(held);
  Parameters best(12);
  best.Fill(0);
  double bestValue = 1;
  for (std::size_t l = 0; l < std::size(levels); ++l) {
    const Level& level = levels[l];
    // A volume too small to fill the bins at the stage's stride is sampled
    // more densely, down to every voxel.
    StageSampling stage = SampleStage(ref, level.stride, settings.bins);
    while (settings.cost == AlignCost::kCorrelationRatio && stage.stride > 1 &&
           !FillsBins(stage.samples, settings.bins))
      stage = SampleStage(ref, stage.stride / 2, settings.bins);
    const FloatVolume inLevel = Smooth(in, stage.sigma, stage.smoothed);
    cost->Set(&stage.samples, &inLevel, &g, settings.cost, settings.bins);

    if (l == 0) {
      // Coarse rotation search; the three best starts are optimised.
      struct Start {
        double value;
        Parameters q;
      };
      std::vector<Start> starts;
      auto angles = [&](int axis) {
        return held[axis] ? std::vector<double>{0}
                          : SearchAngles(settings.searchFrom[axis], settings.searchTo[axis]);
      };
      for (double rx : angles(0))
        for (double ry : angles(1))
          for (double rz : angles(2)) {
            Parameters q(12);
            q.Fill(0);
            q[0] = rx;
            q[1] = ry;
            q[2] = rz;
            starts.push_back({cost->ValueAt(q), q});
          }
      std::stable_sort(starts.begin(), starts.end(),
                       [](const Start& a, const Start& b) { return a.value < b.value; });
      for (std::size_t s = 0; s < std::min<std::size_t>(3, starts.size()); ++s) {
        Parameters q = starts[s].q;
        const double value = Optimise(cost, &q, level);
        if (s == 0 || value < bestValue) {
          bestValue = value;
          best = q;
        }
      }
    } else {
      bestValue = Optimise(cost, &best, level);
    }
    if (settings.onStage)
      settings.onStage(
          {static_cast<int>(l) + 1, kAlignStages, stage.stride, stage.sigma, bestValue});
  }
  auto t = AffineTransformType::New();
  ToTransform(best, g, t.GetPointer());
  return {t, bestValue};
}

ByteVolume ResampleOnto(const ByteVolume& reference, const ByteVolume& input,
                        const AffineTransformType& transform, Interpolation interpolation) {
  const FloatVolume in = ToFloat(input);
  ByteVolume out;
  for (int a = 0; a < 3; ++a) {
    out.size[a] = reference.size[a];
    out.spacing[a] = reference.spacing[a];
  }
  out.voxels.assign(out.count(), 0);
  std::size_t index = 0;
  for (int k = 0; k < out.size[2]; ++k)
    for (int j = 0; j < out.size[1]; ++j)
      for (int i = 0; i < out.size[0]; ++i, ++index) {
        AffineTransformType::InputPointType p;
        p[0] = i * out.spacing[0];
        p[1] = j * out.spacing[1];
        p[2] = k * out.spacing[2];
        const auto q = transform.TransformPoint(p);
        const double x = q[0] / in.spacing[0], y = q[1] / in.spacing[1], z = q[2] / in.spacing[2];
        if (interpolation == Interpolation::kNearestNeighbour) {
          const double ni = std::floor(x + 0.5), nj = std::floor(y + 0.5), nk = std::floor(z + 0.5);
          if (ni >= 0 && nj >= 0 && nk >= 0 && ni < in.size[0] && nj < in.size[1] &&
              nk < in.size[2])
            out.voxels[index] = static_cast<unsigned char>(
                in.at(static_cast<int>(ni), static_cast<int>(nj), static_cast<int>(nk)));
        } else {
          const double v = std::floor(Sample(in, x, y, z) + 0.5);
          out.voxels[index] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
        }
      }
  return out;
}

bool WriteMatrixFile(const std::string& path, const AffineTransformType& transform,
                     std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  const auto& m = transform.GetMatrix();
  const auto& o = transform.GetOffset();
  bool ok = true;
  for (int r = 0; r < 3; ++r)
    ok = ok && std::fprintf(f, "%.17g %.17g %.17g %.17g\n", m(r, 0), m(r, 1), m(r, 2), o[r]) > 0;
  ok = ok && std::fprintf(f, "0 0 0 1\n") > 0;
  if (std::fclose(f) != 0 || !ok) {
    *error = path + ": " + std::strerror(errno);
    std::remove(path.c_str());
    return false;
  }
  return true;
}

bool ReadMatrixFile(const std::string& path, AffineTransformType* transform, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<double> values;
  std::string word;
  while (file >> word) {
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0' || !std::isfinite(v) || values.size() == 16) {
      *error = path + ": malformed matrix file (16 numbers expected)";
      return false;
    }
    values.push_back(v);
  }
  if (values.size() != 16 || values[12] != 0 || values[13] != 0 || values[14] != 0 ||
      values[15] != 1) {
    *error = path + ": malformed matrix file (16 numbers, last row 0 0 0 1 expected)";
    return false;
  }
  AffineTransformType::MatrixType M;
  AffineTransformType::OutputVectorType offset;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) M(r, c) = values[4 * r + c];
    offset[r] = values[4 * r + 3];
  }
  transform->SetMatrix(M);
  transform->SetOffset(offset);
  return true;
}
