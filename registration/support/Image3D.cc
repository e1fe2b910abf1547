#include "Image3D.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "Alg_CannyEdgeDetection.h"
#include "Alg_ForstnerDetector.h"
#include "Alg_GaussianSmooth.h"
#include "Alg_Morphalogy.h"
#include "common.h"

namespace {

// The radius of the ball that grows (Image > 0) into the brain mask.
constexpr int kMaskRadius = 3;
// Voxels of lower importance are never drawn.
constexpr double kImportanceFloor = 0.05;
constexpr unsigned kAcceptanceSteps = 1000000;

// A voxel the random part may still choose: inside the object, not yet chosen,
// and of sufficient importance (a value that is not a number never is).
bool Eligible(unsigned char*** image, float*** importance, unsigned char*** chosen, int z, int x,
              int y) {
  return image[z][x][y] != 0 && chosen[z][x][y] == 0 &&
         static_cast<double>(importance[z][x][y]) >= kImportanceFloor;
}

// n key points plus ratio times the b nonzero voxels, truncated, but never
// more than the key points and the eligible voxels together. The cap is
// applied in floating point so that a huge ratio cannot overflow the int; a
// negative ratio (or one that is not a number) counts as 0.
int SelectionTarget(int n, int b, long long eligible, float ratio) {
  if (!(ratio >= 0.0f)) ratio = 0.0f;
  const float wanted = static_cast<float>(n) + ratio * static_cast<float>(b);
  const long long cap = n + eligible;
  if (wanted >= static_cast<float>(cap)) return static_cast<int>(cap);
  return static_cast<int>(std::min(static_cast<long long>(wanted), cap));
}

// Whether each voxel is Eligible, a bit per voxel with every row starting a
// word of its own, so that rows (and planes) are filled independently and the
// random draws read a map a thirty-second the size of the importance map.
class EligibleVoxelMap {
 public:
  EligibleVoxelMap(unsigned char*** image, float*** importance, unsigned char*** chosen, int X,
                   int Y, int Z)
      : RowWords((static_cast<std::size_t>(Y) + 63) / 64), Rows(static_cast<std::size_t>(X)),
        Bits(RowWords * Rows * static_cast<std::size_t>(Z), 0) {
#pragma omp parallel for schedule(static)
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x) {
        std::uint64_t* row = &Bits[Word(z, x, 0)];
        for (int y = 0; y < Y; ++y)
          if (Eligible(image, importance, chosen, z, x, y))
            row[y >> 6] |= std::uint64_t{1} << (y & 63);
      }
  }
  long long Count() const {
    long long count = 0;
    for (const std::uint64_t word : Bits) count += __builtin_popcountll(word);
    return count;
  }
  bool Test(int z, int x, int y) const { return (Bits[Word(z, x, y)] >> (y & 63)) & 1u; }
  void Clear(int z, int x, int y) { Bits[Word(z, x, y)] &= ~(std::uint64_t{1} << (y & 63)); }

 private:
  std::size_t Word(int z, int x, int y) const {
    return (static_cast<std::size_t>(z) * Rows + static_cast<std::size_t>(x)) * RowWords +
           static_cast<std::size_t>(y >> 6);
  }
  std::size_t RowWords, Rows;
  std::vector<std::uint64_t> Bits;
};

// n % d for 32-bit n and a fixed d > 0 by two multiplications (exact for every
// 32-bit n: Lemire, Kaser and Kurz, "Faster remainder by direct computation").
class FastRemainder {
 public:
  explicit FastRemainder(std::uint32_t d) : D(d), M(~std::uint64_t{0} / d + 1) {}
  std::uint32_t operator()(std::uint32_t n) const {
    const std::uint64_t low = M * n;
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * D) >> 64);
  }

 private:
  std::uint64_t D, M;
};

// Draws into `list` (which holds `have` positions, marked 255 in `chosen` and
// clear in `eligible`) until it holds `want`; the caller made sure enough
// eligible voxels exist. Most draws miss (outside the object, or turned down
// by their importance); they test a bit of the small map instead of reading
// three whole volumes at a random place, and divide by multiplying. The same
// numbers are drawn in the same order, so the same voxels are chosen.
void DrawRandomVoxels(std::mt19937& generator, float*** importance, unsigned char*** chosen,
                      EligibleVoxelMap& eligible, Ivector3d* list, int have, int want, int X,
                      int Y, int Z) {
  if (have >= want) return;
  const FastRemainder planes(static_cast<std::uint32_t>(Z));
  const FastRemainder rows(static_cast<std::uint32_t>(X));
  const FastRemainder columns(static_cast<std::uint32_t>(Y));
  // std::mt19937 yields 32 bits.
  const auto draw = [&generator] { return static_cast<std::uint32_t>(generator()); };
  int count = have;
  while (count < want) {
    const int z = static_cast<int>(planes(draw()));
    const int x = static_cast<int>(rows(draw()));
    const int y = static_cast<int>(columns(draw()));
    if (!eligible.Test(z, x, y)) continue;
    const unsigned q = generator() % kAcceptanceSteps;
    if (importance[z][x][y] > static_cast<float>(q) / static_cast<float>(kAcceptanceSteps)) {
      list[count++] = Ivector3d{x, y, z};
      chosen[z][x][y] = 255;
      eligible.Clear(z, x, y);
    }
  }
}

// The level of a volume's background: its lowest value. The object is what
// lies above it, so that the mask, the key points and the voxels the random
// draws may choose do not change when a constant is added to the whole
// volume (a scanner or conversion offset that leaves no voxel at 0). A
// volume that holds a 0 keeps its background at 0, as before.
unsigned char BackgroundLevel(unsigned char*** volume, int X, int Y, int Z) {
  unsigned char lowest = 255;
#pragma omp parallel for schedule(static) reduction(min : lowest) \
    if (static_cast<long long>(X) * Y * Z > 65536)
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) lowest = std::min(lowest, volume[z][x][y]);
  return lowest;
}

// `volume` less its background level, into `out` of the same size (which
// may be `volume`): the object's voxels are the nonzero ones of `out`.
void AboveBackground(unsigned char*** volume, unsigned char*** out, int X, int Y, int Z) {
  const unsigned char background = BackgroundLevel(volume, X, Y, Z);
#pragma omp parallel for schedule(static) if (static_cast<long long>(X) * Y * Z > 65536)
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        out[z][x][y] = static_cast<unsigned char>(volume[z][x][y] - background);
}

std::vector<Ivector3d> BallOffsets(int radius) {
  std::vector<Ivector3d> offsets;
  if (radius < 0) return offsets;
  const std::size_t side = 2 * static_cast<std::size_t>(radius) + 1;
  offsets.reserve(side * side * side);
  for (int i = -radius; i <= radius; ++i)
    for (int j = -radius; j <= radius; ++j)
      for (int k = -radius; k <= radius; ++k)
        if (i * i + j * j + k * k <= radius * radius) offsets.push_back(Ivector3d{i, j, k});
  return offsets;
}

// The indices start - r ... start + r clamped into [0, size - 1].
void ClampedRange(int start, int r, int size, std::vector<int>& out) {
  out.clear();
  for (int d = -r; d <= r; ++d) out.push_back(std::clamp(start + d, 0, size - 1));
}

// The inputs of the neighbourhood statistics in four float volumes, planes
// outermost, then rows, columns innermost: the intensity (0) and the second
// differences along rows, columns and planes (1-3). Each row carries `pad`
// copies of its first and last value before and after it, so that column
// y + d of a row, for |d| <= pad, holds the value at the clamped column.
class StatisticsInputs {
 public:
  StatisticsInputs(int X, int Y, int Z, int pad)
      : Y_(Y), pad_(std::max(0, pad)), stride_(static_cast<std::size_t>(Y) + 2 * pad_),
        plane_(static_cast<std::size_t>(X) * stride_),
        volume_(plane_ * static_cast<std::size_t>(std::max(0, Z))), data_(4 * volume_, 0.0f) {}
  // Column 0 of a row.
  float* Row(int k, int z, int x) {
    return data_.data() + k * volume_ + z * plane_ + static_cast<std::size_t>(x) * stride_ + pad_;
  }
  const float* Row(int k, int z, int x) const {
    return data_.data() + k * volume_ + z * plane_ + static_cast<std::size_t>(x) * stride_ + pad_;
  }
  // Fills the copies around a row once its columns are set.
  void Pad(int k, int z, int x) {
    float* row = Row(k, z, x);
    if (Y_ <= 0) return;
    for (int d = 1; d <= pad_; ++d) {
      row[-d] = row[0];
      row[Y_ - 1 + d] = row[Y_ - 1];
    }
  }

 private:
  int Y_, pad_;
  std::size_t stride_, plane_, volume_;
  std::vector<float> data_;
};

// The statistics of one voxel over the clamped index lists zs, xs, ys, into
// elements 2, 0, 8, 9 and 3: the means of the intensity (m) and of the
// second differences (g), their deviations, and the contrast of the mean
// intensities above m and not above it (at most 255).
void VoxelStatistics(const StatisticsInputs& in, const std::vector<int>& zs,
                     const std::vector<int>& xs, const std::vector<int>& ys, float N, float N3,
                     float* e) {
  float sumIntensity = 0.0f, sumSecond = 0.0f;
  for (int zz : zs)
    for (int xx : xs) {
      const float *i = in.Row(0, zz, xx), *a = in.Row(1, zz, xx), *b = in.Row(2, zz, xx),
                  *c = in.Row(3, zz, xx);
      for (int yy : ys) {
        sumIntensity += i[yy];
        sumSecond += a[yy];
        sumSecond += b[yy];
        sumSecond += c[yy];
      }
    }
  const float m = sumIntensity / N;
  const float g = sumSecond / N3;

  float spread = 0.0f, spreadSecond = 0.0f;
  for (int zz : zs)
    for (int xx : xs) {
      const float *i = in.Row(0, zz, xx), *a = in.Row(1, zz, xx), *b = in.Row(2, zz, xx),
                  *c = in.Row(3, zz, xx);
      for (int yy : ys) {
        const float d = i[yy] - m;
        spread += d * d;
        const float d5 = a[yy] - g, d6 = b[yy] - g, d7 = c[yy] - g;
        spreadSecond += d5 * d5;
        spreadSecond += d6 * d6;
        spreadSecond += d7 * d7;
      }
    }

  float sumBright = 0.0f, sumDark = 0.0f;
  int bright = 0, dark = 0;
  for (int zz : zs)
    for (int xx : xs) {
      const float* i = in.Row(0, zz, xx);
      for (int yy : ys) {
        const float v = i[yy];
        if (v > m) {
          sumBright += v;
          ++bright;
        } else {
          sumDark += v;
          ++dark;
        }
      }
    }
  const float meanBright = bright > 0 ? sumBright / static_cast<float>(bright) : 0.0f;
  const float meanDark = dark > 0 ? sumDark / static_cast<float>(dark) : 0.0f;
  e[2] = m;
  e[0] = std::sqrt(spread / N);
  e[8] = g;
  e[9] = std::sqrt(spreadSecond / N3);
  e[3] = std::min(255.0f, meanBright - meanDark);
}

constexpr int kStatisticLanes = 16;

// VoxelStatistics of the voxels (zs centre, xs centre, y0 + r + j) for
// j < kStatisticLanes, computed side by side with each lane's sums in the
// same order: lane j reads the padded columns y0 + j .. y0 + j + 2r of each
// row. out[0..4][j] receive elements 2, 0, 8, 9 and 3.
void LaneStatistics(const StatisticsInputs& in, const std::vector<int>& zs,
                    const std::vector<int>& xs, int y0, int r, float N, float N3,
                    float out[5][kStatisticLanes]) {
  constexpr int L = kStatisticLanes;
  const int width = 2 * r + 1;
  float sumIntensity[L] = {}, sumSecond[L] = {};
  for (int zz : zs)
    for (int xx : xs) {
      const float *i = in.Row(0, zz, xx) + y0, *a = in.Row(1, zz, xx) + y0,
                  *b = in.Row(2, zz, xx) + y0, *c = in.Row(3, zz, xx) + y0;
      for (int dy = 0; dy < width; ++dy)
        for (int j = 0; j < L; ++j) {
          sumIntensity[j] += i[dy + j];
          sumSecond[j] += a[dy + j];
          sumSecond[j] += b[dy + j];
          sumSecond[j] += c[dy + j];
        }
    }
  float m[L], g[L];
  for (int j = 0; j < L; ++j) {
    m[j] = sumIntensity[j] / N;
    g[j] = sumSecond[j] / N3;
  }

  float spread[L] = {}, spreadSecond[L] = {};
  for (int zz : zs)
    for (int xx : xs) {
      const float *i = in.Row(0, zz, xx) + y0, *a = in.Row(1, zz, xx) + y0,
                  *b = in.Row(2, zz, xx) + y0, *c = in.Row(3, zz, xx) + y0;
      for (int dy = 0; dy < width; ++dy)
        for (int j = 0; j < L; ++j) {
          const float d = i[dy + j] - m[j];
          spread[j] += d * d;
          const float d5 = a[dy + j] - g[j], d6 = b[dy + j] - g[j], d7 = c[dy + j] - g[j];
          spreadSecond[j] += d5 * d5;
          spreadSecond[j] += d6 * d6;
          spreadSecond[j] += d7 * d7;
        }
    }

  // Each lane adds a value to the one sum its comparison picks; the other
  // keeps its bits. Groups of four lanes compare and pick at once.
  static_assert(L % 4 == 0, "whole groups of four lanes");
  typedef float Four __attribute__((vector_size(16)));
  typedef int FourInts __attribute__((vector_size(16)));
  constexpr int G = L / 4;
  Four mean[G], sumBrightG[G] = {}, sumDarkG[G] = {};
  FourInts brightG[G] = {}, darkG[G] = {};
  std::memcpy(mean, m, sizeof mean);
  for (int zz : zs)
    for (int xx : xs) {
      const float* i = in.Row(0, zz, xx) + y0;
      for (int dy = 0; dy < width; ++dy)
        for (int q = 0; q < G; ++q) {
          Four v;
          std::memcpy(&v, i + dy + 4 * q, sizeof v);
          const FourInts above = v > mean[q];  // -1 where above, else 0
          sumBrightG[q] = above ? sumBrightG[q] + v : sumBrightG[q];
          sumDarkG[q] = above ? sumDarkG[q] : sumDarkG[q] + v;
          brightG[q] -= above;
          darkG[q] += above + 1;
        }
    }
  float sumBright[L], sumDark[L];
  int bright[L], dark[L];
  std::memcpy(sumBright, sumBrightG, sizeof sumBright);
  std::memcpy(sumDark, sumDarkG, sizeof sumDark);
  std::memcpy(bright, brightG, sizeof bright);
  std::memcpy(dark, darkG, sizeof dark);
  for (int j = 0; j < L; ++j) {
    const float meanBright = bright[j] > 0 ? sumBright[j] / static_cast<float>(bright[j]) : 0.0f;
    const float meanDark = dark[j] > 0 ? sumDark[j] / static_cast<float>(dark[j]) : 0.0f;
    out[0][j] = m[j];
    out[1][j] = std::sqrt(spread[j] / N);
    out[2][j] = g[j];
    out[3][j] = std::sqrt(spreadSecond[j] / N3);
    out[4][j] = std::min(255.0f, meanBright - meanDark);
  }
}

std::uint32_t Low(unsigned long long v) { return static_cast<std::uint32_t>(v); }
std::uint32_t High(unsigned long long v) { return static_cast<std::uint32_t>(v >> 32); }

}  // namespace

unsigned char AttributeByte(float value) {
  // Values whose magnitude reaches 2^63 are multiples of 256 (or not numbers).
  if (!(std::fabs(value) < 9.2e18f)) return 0;
  return static_cast<unsigned char>(static_cast<std::int64_t>(value) & 0xFF);
}

bool TarvexSeed(unsigned long long* seed) {
  const char* text = std::getenv("TARVEX_SEED");
  if (text == nullptr) return false;
  unsigned long long value = 0;
  bool valid = *text != '\0';
  for (const char* c = text; valid && *c != '\0'; ++c) {
    const unsigned digit = static_cast<unsigned>(*c - '0');
    if (*c < '0' || *c > '9' ||
        value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) {
      valid = false;
    } else {
      value = value * 10 + digit;
    }
  }
  if (!valid) {
    std::fprintf(stderr, "\nError: TARVEX_SEED must be a non-negative integer, got '%s'.\n", text);
    std::exit(1);
  }
  *seed = value;
  return true;
}

Image3D::Image3D() = default;

Image3D::Image3D(unsigned char*** image, int rows, int columns, int planes, float vx, float vy,
                 float vz)
    : VolumesAllocated(true),
      XSize(rows),
      YSize(columns),
      ZSize(planes),
      VoxelSizeX(vx),
      VoxelSizeY(vy),
      VoxelSizeZ(vz) {
  Image = UCalloc3d(XSize, YSize, ZSize);
  BrainMask = UCalloc3d(XSize, YSize, ZSize);
  ImportanceMap = Falloc3d(XSize, YSize, ZSize);
  Attributes = ImgAttributealloc3d(XSize, YSize, ZSize);
  for (int z = 0; z < ZSize; ++z)
    for (int x = 0; x < XSize; ++x)
      for (int y = 0; y < YSize; ++y) {
        Image[z][x][y] = image[z][x][y];
        Attributes[z][x][y].Element[1] = image[z][x][y];
      }
  GetBrainMask(Image, BrainMask, kMaskRadius, XSize, YSize, ZSize);
}

Image3D::~Image3D() {
  if (VolumesAllocated) {
    UCfree3d(Image, ZSize, XSize);
    UCfree3d(BrainMask, ZSize, XSize);
    Ffree3d(ImportanceMap, ZSize, XSize);
    ImgAttributefree3d(Attributes, ZSize, XSize);
  }
  std::free(DrivingVoxels);
  std::free(DrivingVoxelDisplacements);
}

void Image3D::SetStreamId(unsigned int id) { StreamId = id; }

void Image3D::ComputerFeature(int radius, float sigma) {
  Compute_GeometricFeatures(Attributes, radius, sigma, XSize, YSize, ZSize, VoxelSizeX,
                            VoxelSizeY, VoxelSizeZ);
}

void Image3D::Compute_GeometricFeatures(ImgAttribute*** attributes, int radius, float sigma,
                                        int X, int Y, int Z, float, float, float) {
  const int canny = Alg_CannyEdgeDetection::kAllOrientations;
  if (BrainMask != nullptr && X <= XSize && Y <= YSize && Z <= ZSize) {
    ComputeAttributeVectors(attributes, BrainMask, radius, sigma, canny,
                            EdgeSource::AboveBackground, X, Y, Z);
    return;
  }
  // Sizes beyond the object's, or an object without volumes: the voxels its
  // mask does not cover count as outside it.
  mvcd::Volume<unsigned char> mask(X, Y, Z);
  if (BrainMask != nullptr)
    for (int z = 0; z < std::min(Z, ZSize); ++z)
      for (int x = 0; x < std::min(X, XSize); ++x)
        for (int y = 0; y < std::min(Y, YSize); ++y) mask.v[z][x][y] = BrainMask[z][x][y];
  ComputeAttributeVectors(attributes, mask.v, radius, sigma, canny, EdgeSource::AboveBackground,
                          X, Y, Z);
}

void ComputeAttributeVectors(ImgAttribute*** attributes, unsigned char*** mask, int radius,
                             float sigma, int cannyMode, EdgeSource edgeSource, int X, int Y,
                             int Z) {
  std::printf("Compute geometric features for each edge voxel.\n");

  // The four inputs of the neighbourhood statistics (the intensity and the
  // three second differences), one float per voxel, so that neighbouring
  // voxels' sums read them with unit stride.
  StatisticsInputs in(X, Y, Z, radius);
  {
    mvcd::Volume<float> smooth(X, Y, Z);
#pragma omp parallel for schedule(static) if (static_cast<long long>(X) * Y * Z > 65536)
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x) {
        float* intensity = in.Row(0, z, x);
        for (int y = 0; y < Y; ++y) {
          float* e = attributes[z][x][y].Element;
          for (int i = 0; i < 10; ++i)
            if (i != 1) e[i] = 0.0f;
          smooth.v[z][x][y] = e[1];
          intensity[y] = e[1];
        }
        in.Pad(0, z, x);
      }
    {
      Alg_GaussianSmooth smoother(1.5f, X, Y, Z);
      smoother.DoMethod(smooth.v, smooth.v);
    }
    float*** s = smooth.v;
#pragma omp parallel for schedule(static) if (static_cast<long long>(X) * Y * Z > 65536)
    for (int z = 1; z < Z - 1; ++z)
      for (int x = 1; x < X - 1; ++x) {
        float* second[3] = {in.Row(1, z, x), in.Row(2, z, x), in.Row(3, z, x)};
        for (int y = 1; y < Y - 1; ++y) {
          float* e = attributes[z][x][y].Element;
          const float middle = s[z][x][y];
          e[5] = (s[z][x - 1][y] + s[z][x + 1][y] - 2.0f * middle) * 0.5f;
          e[6] = (s[z][x][y - 1] + s[z][x][y + 1] - 2.0f * middle) * 0.5f;
          e[7] = (s[z - 1][x][y] + s[z + 1][x][y] - 2.0f * middle) * 0.5f;
          second[0][y] = e[5];
          second[1][y] = e[6];
          second[2][y] = e[7];
        }
      }
#pragma omp parallel for schedule(static) if (static_cast<long long>(X) * Y * Z > 65536)
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x)
        for (int k = 1; k <= 3; ++k) in.Pad(k, z, x);
  }

  // Neighbourhood statistics. Every voxel reads only elements 1 and 5-7 and
  // writes only 0, 2, 3, 8 and 9, so the planes are independent; within a
  // voxel the sums run in one fixed order (planes, rows, columns), which keeps
  // the single-precision results the same at any thread count. Runs of
  // neighbouring voxels sum side by side, each in that order, their clamped
  // columns read from the copies around the rows.
  const int r = radius;
  const long long side = 2LL * r + 1;
  const float N = static_cast<float>(side * side * side);
  const float N3 = 3.0f * N;
  const bool runs = r >= 0 && Y >= kStatisticLanes;
#pragma omp parallel
  {
    std::vector<int> zs, xs, ys;
    float lanes[5][kStatisticLanes];
#pragma omp for schedule(static)
    for (int z = 0; z < Z; ++z) {
      ClampedRange(z, r, Z, zs);
      for (int x = 0; x < X; ++x) {
        ClampedRange(x, r, X, xs);
        const unsigned char* inMask = mask != nullptr ? mask[z][x] : nullptr;
        ImgAttribute* row = attributes[z][x];
        if (!runs) {
          for (int y = 0; y < Y; ++y) {
            if (inMask != nullptr && inMask[y] == 0) continue;
            ClampedRange(y, r, Y, ys);
            VoxelStatistics(in, zs, xs, ys, N, N3, row[y].Element);
          }
          continue;
        }
        // The last run ends at the last column and may overlap the one
        // before: both give the same bits there.
        for (int y0 = 0; y0 < Y; y0 += kStatisticLanes) {
          const int start = std::min(y0, Y - kStatisticLanes);
          bool any = inMask == nullptr;
          for (int j = 0; j < kStatisticLanes && !any; ++j) any = inMask[start + j] != 0;
          if (!any) continue;
          LaneStatistics(in, zs, xs, start - r, r, N, N3, lanes);
          for (int j = 0; j < kStatisticLanes; ++j) {
            if (inMask != nullptr && inMask[start + j] == 0) continue;
            float* e = row[start + j].Element;
            e[2] = lanes[0][j];
            e[0] = lanes[1][j];
            e[8] = lanes[2][j];
            e[9] = lanes[3][j];
            e[3] = lanes[4][j];
          }
        }
      }
    }
  }

  mvcd::Volume<unsigned char> intensity(X, Y, Z), edges(X, Y, Z);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        intensity.v[z][x][y] = AttributeByte(attributes[z][x][y].Element[1]);
  // The detector reads zeros beyond its slices' borders, so a raised
  // background shows there as a step and moves the edges near those borders.
  if (edgeSource == EdgeSource::AboveBackground) AboveBackground(intensity.v, intensity.v, X, Y, Z);
  const Alg_CannyEdgeDetection canny;
  canny.Cubic_edgeDetectionBythree2DcannyMethod(intensity.v, edges.v, sigma, cannyMode, X, Y, Z);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) attributes[z][x][y].Element[4] = edges.v[z][x][y];
}

void Image3D::ComputeImportanceMap(float sigma) {
#pragma omp parallel for schedule(static)
  for (int z = 0; z < ZSize; ++z)
    for (int x = 0; x < XSize; ++x)
      for (int y = 0; y < YSize; ++y) ImportanceMap[z][x][y] = Attributes[z][x][y].Element[4];
  NormalizeFImg(ImportanceMap, XSize, YSize, ZSize);
  Alg_GaussianSmooth smoother(sigma, XSize, YSize, ZSize);
  smoother.DoMethod(ImportanceMap, ImportanceMap);
}

int Image3D::ChangeKeyPoint(Ivector3d window, float ratio, float sigma) {
  ComputeImportanceMap(sigma);
  std::free(DrivingVoxels);
  std::free(DrivingVoxelDisplacements);
  DrivingVoxels = nullptr;
  DrivingVoxelDisplacements = nullptr;
  DrivingVoxelNum = 0;
  DrivingVoxelNum = SelectKeyPoint(Image, ImportanceMap, &DrivingVoxels, window, ratio, XSize,
                                   YSize, ZSize);
  DrivingVoxelDisplacements = Fvector3dalloc1d(DrivingVoxelNum);
  return DrivingVoxelNum;
}

int Image3D::SelectKeyPoint(unsigned char*** image, float*** importance, Ivector3d** list,
                            Ivector3d window, float ratio, int X, int Y, int Z) {
  // The object above its background: the detector's gradients are those of
  // `image`, its key points and the draws lie on the object.
  mvcd::Volume<unsigned char> object(X, Y, Z);
  AboveBackground(image, object.v, X, Y, Z);
  // The key points, 255 in the volume of chosen voxels.
  mvcd::Volume<unsigned char> chosen(X, Y, Z);
  int n = 0;
  {
    Alg_ForstnerDetector detector;
    detector.DumpInterestValues = false;
    detector.DoMethod(object.v, window, X, Y, Z);
    detector.GetKeyPointImage(chosen.v);
    n = detector.GetKeyPointNum();
  }
  const int b = BrainVoxelNum(object.v, X, Y, Z);
  EligibleVoxelMap eligible(object.v, importance, chosen.v, X, Y, Z);
  const int target = SelectionTarget(n, b, eligible.Count(), ratio);

  Ivector3d* selected = Ivector3dalloc1d(target);
  PickupForstnerKeyPoint(chosen.v, selected, X, Y, Z);
  Reseed();
  DrawRandomVoxels(Generator, importance, chosen.v, eligible, selected, n, target, X, Y, Z);

  std::printf("The number of object driving points is %d\n", target);
  *list = selected;
  return target;
}

int Image3D::RandomlySampleDrivingVoxel(float*** importance, unsigned char*** image,
                                        Ivector3d* list, int have, int want, int X, int Y,
                                        int Z) {
  mvcd::Volume<unsigned char> chosen(X, Y, Z);
  for (int i = 0; i < have; ++i) {
    const Ivector3d& p = list[i];
    if (p.x >= 0 && p.x < X && p.y >= 0 && p.y < Y && p.z >= 0 && p.z < Z)
      chosen.v[p.z][p.x][p.y] = 255;
  }
  mvcd::Volume<unsigned char> object(X, Y, Z);
  AboveBackground(image, object.v, X, Y, Z);
  EligibleVoxelMap eligible(object.v, importance, chosen.v, X, Y, Z);
  const int reach = static_cast<int>(std::min<long long>(want, have + eligible.Count()));
  if (reach <= have) return have;
  Reseed();
  DrawRandomVoxels(Generator, importance, chosen.v, eligible, list, have, reach, X, Y, Z);
  return reach;
}

void Image3D::Reseed() {
  unsigned long long seed = 0;
  if (TarvexSeed(&seed)) {
    std::seed_seq sequence{Low(seed), High(seed), StreamId, Low(SelectionCount),
                           High(SelectionCount)};
    Generator.seed(sequence);
  } else {
    const auto now = static_cast<unsigned long long>(std::time(nullptr));
    std::seed_seq sequence{Low(now), High(now), StreamId};
    Generator.seed(sequence);
  }
  ++SelectionCount;
}

int Image3D::BrainVoxelNum(unsigned char*** volume, int X, int Y, int Z) const {
  int count = 0;
#pragma omp parallel for schedule(static) reduction(+ : count)
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) count += volume[z][x][y] > 0;
  return count;
}

int Image3D::ForstnerDetector(unsigned char*** image, unsigned char*** keyPointVolume,
                              Ivector3d window, int X, int Y, int Z) const {
  Alg_ForstnerDetector detector;
  detector.DumpInterestValues = false;
  detector.DoMethod(image, window, X, Y, Z);
  detector.GetKeyPointImage(keyPointVolume);
  return detector.GetKeyPointNum();
}

int Image3D::PickupForstnerKeyPoint(unsigned char*** volume, Ivector3d* list, int X, int Y,
                                    int Z) const {
  int count = 0;
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        if (volume[z][x][y] != 0) list[count++] = Ivector3d{x, y, z};
  return count;
}

void Image3D::AssignKeyPointArray(Ivector3d* out) const {
  std::copy(DrivingVoxels, DrivingVoxels + DrivingVoxelNum, out);
}

int Image3D::GetBrainMask(unsigned char*** volume, unsigned char*** mask, int radius, int X,
                          int Y, int Z) const {
  mvcd::Volume<unsigned char> object(X, Y, Z);
  const unsigned char background = BackgroundLevel(volume, X, Y, Z);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) object.v[z][x][y] = volume[z][x][y] > background ? 255 : 0;
  std::vector<Ivector3d> ball = BallOffsets(radius);
  const Alg_Morphalogy morphology;
  morphology.Dilation(object.v, mask, 0, 255, ball.data(), static_cast<int>(ball.size()), X, Y,
                      Z);
  return 0;
}

void Image3D::WriteImgAttribute(const char* prefix) const {
  WriteAttributeVolumes(prefix, Attributes, XSize, YSize, ZSize);
}

namespace {

const struct {
  const char* suffix;
  int element;
} kAttributeFiles[] = {{"_Tissue.img", 1},
                       {"_Edge.img", 0},
                       {"_Geometric.img", 2},
                       {"_VNvolume.img", 3},
                       {"_CSFBG.img", 4}};

}  // namespace

std::vector<std::string> AttributeVolumeNames(const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& file : kAttributeFiles) names.push_back(prefix + file.suffix);
  return names;
}

void WriteAttributeVolumes(const char* prefix, ImgAttribute*** attributes, int X, int Y, int Z) {
  mvcd::Volume<unsigned char> bytes(X, Y, Z);
  for (const auto& file : kAttributeFiles) {
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y)
          bytes.v[z][x][y] = AttributeByte(attributes[z][x][y].Element[file.element]);
    WriteUCImg((std::string(prefix) + file.suffix).c_str(), bytes.v, X, Y, Z);
  }
}

void Image3D::WriteKeyPoint(const char* path) const {
  mvcd::Volume<unsigned char> marks(XSize, YSize, ZSize);
  for (int i = 0; i < DrivingVoxelNum; ++i) {
    const Ivector3d& p = DrivingVoxels[i];
    marks.v[p.z][p.x][p.y] = 255;
  }
  WriteUCImg(path, marks.v, XSize, YSize, ZSize);
}

void Image3D::DumpKPPoint(const char* path) const {
  mvcd::Volume<unsigned char> marked(XSize, YSize, ZSize);
  for (int z = 0; z < ZSize; ++z)
    for (int x = 0; x < XSize; ++x)
      for (int y = 0; y < YSize; ++y) marked.v[z][x][y] = Image[z][x][y];
  for (int i = 0; i < DrivingVoxelNum; ++i) {
    const Ivector3d& p = DrivingVoxels[i];
    marked.v[p.z][p.x][p.y] = 255;
  }
  WriteUCImg(path, marked.v, XSize, YSize, ZSize);
}
