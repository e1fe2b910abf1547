/*
 * Detects edges in byte volumes by cutting them into 2-D slices, running a Canny-style pass on
 * each and writing the surviving gradient strengths back as voxels. The volume methods copy a
 * slice into flat row-major buffers, call Canny_core, then copy the edge buffer out and clear it.
 * There is no threshold step: each local maximum of the gradient is kept with its scaled strength.
 * Separate helpers fill zero voxels of a volume from their neighbours and compute a ratio of voxel
 * counts from attributes. The methods defined here are const and pass results only through the
 * caller's arrays.
 */
#include "Alg_CannyEdgeDetection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Caps the kernel at 20 taps per side, centre included. The cap takes effect once sigma passes
// about 5.84, where the Gaussian at tap 19 is still above the cutoff.
constexpr int kMaxTaps = 20;
constexpr double kTapCutoff = 0.005;
constexpr double kTwoPi = 6.283185;
constexpr double kMagnitudeScale = 1.5;
constexpr double kOrientationScale = 24.0;

// The arrays come from calloc, so they must be released with free and not with delete[].
struct FreeDeleter {
  void operator()(float* p) const { std::free(p); }
};
using FloatBuffer = std::unique_ptr<float[], FreeDeleter>;

// A zero-filled working array of the core; failing to get one ends the process.
FloatBuffer WorkingArray(std::size_t n, const char* message) {
  // calloc(0) may return null, which would look like a failed allocation, so an empty slice still
  // asks for one element.
  FloatBuffer buffer(static_cast<float*>(std::calloc(n == 0 ? 1 : n, sizeof(float))));
  if (!buffer) {
    std::fputs(message, stderr);
    std::exit(1);
  }
  return buffer;
}

double Magnitude(float dx, float dy) {
  if (dx == 0.0f && dy == 0.0f) return 0.0;
  return std::hypot(static_cast<double>(dx), static_cast<double>(dy));
}

// Byte buffers of one slice, sized for the largest slice of a volume.
struct SliceBuffers {
  explicit SliceBuffers(std::size_t n) : image(n), magnitude(n), edges(n), orientation(n) {}
  std::vector<unsigned char> image, magnitude, edges, orientation;
};

}  // namespace

// Peaks at 1 for x = 0, as no normalising factor is applied.
float Alg_CannyEdgeDetection::gaussian(float x, float sigma) const {
  const float q = -x * x / (2.0f * sigma * sigma);
  return static_cast<float>(std::exp(static_cast<double>(q)));
}

double Alg_CannyEdgeDetection::hypotenuse(double x, double y) const {
  if (x == 0.0 && y == 0.0) return 0.0;
  return std::hypot(x, y);
}

// Writes edges and orientation only at pixels that survive suppression, and magnitude only inside
// the border margin. Other entries keep their old contents, so the caller must clear edges before
// reusing the buffer.
void Alg_CannyEdgeDetection::Canny_core(double sigma, int width, int height, unsigned char* image,
                                        unsigned char* magnitude, unsigned char* edges,
                                        unsigned char* orientation) const {
  const int W = width, H = height;
  // Widening before the product keeps large slices from overflowing int. A non-positive size gives
  // n = 0, and none of the loops below then run.
  const std::size_t n = W > 0 && H > 0 ? static_cast<std::size_t>(W) * H : 0;
  // The zero fill matters: the smoothing and gradient loops skip a margin at the border, and later
  // loops read some of those unwritten cells.
  FloatBuffer Vs = WorkingArray(n, "can't alloc gsmooth_x\n");
  FloatBuffer Hs = WorkingArray(n, "can't alloc gsmooth_y\n");
  FloatBuffer dx = WorkingArray(n, "can't alloc x\n");
  FloatBuffer dy = WorkingArray(n, "can't alloc y\n");

  // Kernel taps: the mean of three samples of the Gaussian around each tap,
  // and the derivative as the difference across it.
  double gau[kMaxTaps] = {};
  double dgau[kMaxTaps] = {};
  const float sf = static_cast<float>(sigma);
  const float q = sf * (sf + sf);
  int w = kMaxTaps;
  for (int i = 0; i < kMaxTaps; ++i) {
    const float g0 = std::exp(-static_cast<float>(i * i) / q);
    // At least two taps are kept, so the derivative has a neighbour to work on. With sigma 1 the
    // values at taps 3 and 4 are about 0.011 and 0.0003, so w becomes 4.
    if (static_cast<double>(g0) <= kTapCutoff && i >= 2) {
      w = i;
      break;
    }
    const float below = static_cast<float>(i) - 0.5f;
    const float above = static_cast<float>(i) + 0.5f;
    const float gm = std::exp(-(below * below) / q);
    const float gp = std::exp(-(above * above) / q);
    gau[i] = ((static_cast<double>(g0) + gm + gp) / 3.0) / (sigma * (kTwoPi * sigma));
    dgau[i] = static_cast<double>(gp) - gm;
  }
  // Counting half the centre tap makes the full symmetric kernel sum to 2, not 1: a flat area of
  // 100 smooths to 200. The derivative taps are scaled so that one side's absolute values sum to
  // 1.
  double sum_gau = gau[0] / 2.0;
  double sum_dgau = 0.0;
  for (int i = 1; i < w; ++i) {
    sum_gau += gau[i];
    sum_dgau += std::fabs(dgau[i]);
  }
  // A degenerate sigma (0, or so small that the derivative taps vanish) would
  // divide by zero; zero taps give zero gradients and so no edge pixel.
  const bool usable = std::isfinite(sum_gau) && std::isfinite(sum_dgau) && sum_gau != 0.0 &&
                      sum_dgau != 0.0;
  for (int i = 0; i < w; ++i) {
    gau[i] = usable ? gau[i] / sum_gau : 0.0;
    dgau[i] = usable ? dgau[i] / sum_dgau : 0.0;
  }

  auto at = [W](int r, int c) { return static_cast<std::size_t>(r) * W + c; };

  // Smoothing across and along the lines.
  for (int r = w - 1; r <= H - w; ++r)
    for (int c = w - 1; c <= W - w; ++c) {
      // The loop bounds keep c - k and c + k, and likewise the rows, inside the slice for k up to
      // w - 1.
      double h = gau[0] * image[at(r, c)];
      double v = gau[0] * image[at(r, c)];
      for (int k = 1; k < w; ++k) {
        h += gau[k] * (image[at(r, c - k)] + image[at(r, c + k)]);
        v += gau[k] * (image[at(r - k, c)] + image[at(r + k, c)]);
      }
      Hs[at(r, c)] = static_cast<float>(h);
      Vs[at(r, c)] = static_cast<float>(v);
    }

  // Gaussian-derivative gradients.
  for (int r = w - 1; r <= H - w; ++r) {
    for (int c = w - 1; c <= W - w; ++c) {
      // The derivative taps are negative for k >= 1, so left minus right gives a positive dx where
      // brightness rises to the right. Likewise dy is positive where it rises downwards.
      double s = 0.0;
      for (int k = 1; k < w; ++k) s += dgau[k] * (Vs[at(r, c - k)] - Vs[at(r, c + k)]);
      dx[at(r, c)] = static_cast<float>(s);
    }
    for (int c = w; c <= W - w - 1; ++c) {
      double s = 0.0;
      for (int k = 1; k < w; ++k) s += dgau[k] * (Hs[at(r - k, c)] - Hs[at(r + k, c)]);
      dy[at(r, c)] = static_cast<float>(s);
    }
  }

  // Non-maximum suppression, interpolating the magnitude across the gradient
  // direction between the eight neighbours.
  auto M = [&](int r, int c) { return Magnitude(dx[at(r, c)], dy[at(r, c)]); };
  // Each pixel needs a full kernel plus one neighbour, so a slice under 2w + 1 pixels in either
  // direction yields no edges. With w = 4 that means at least 9 by 9.
  for (int r = w; r <= H - w - 1; ++r)
    for (int c = w; c <= W - w - 1; ++c) {
      const std::size_t p = at(r, c);
      const double x = dx[p];
      const double y = dy[p];
      const double m = M(r, c);
      // Strengths of 170 and more saturate at 255. A strength below 2/3 truncates to 0, so such a
      // pixel reads as no edge even if it survives.
      int b = static_cast<int>(kMagnitudeScale * m);
      if (b >= 256) b = 255;
      magnitude[p] = static_cast<unsigned char>(b);

      const double N = M(r - 1, c), S = M(r + 1, c), Wm = M(r, c - 1), E = M(r, c + 1);
      const double NE = M(r - 1, c + 1), SE = M(r + 1, c + 1);
      const double SW = M(r + 1, c - 1), NW = M(r - 1, c - 1);
      // Both sides are compared after multiplying by the larger gradient component, which avoids a
      // division. For x = 1, y = 3 the test is SE + 2S against 3m, which weights S twice as much
      // as SE.
      bool suppressed;
      if (x * y > 0.0) {
        // The strict test on one side and the non-strict one on the other keep a single pixel of
        // an equal pair. A step from 0 to 100 gives about 200 on both sides; the left pixel stays
        // and the right one goes. Flat pixels, with m = 0, are dropped by the >= test.
        const double d = x - y;
        if (std::fabs(y) > std::fabs(x)) {
          const double t = std::fabs(m * y);
          suppressed = std::fabs(SE * x - S * d) > t || std::fabs(NW * x - N * d) >= t;
        } else {
          const double t = std::fabs(m * x);
          suppressed = std::fabs(E * d + SE * y) > t || std::fabs(Wm * d + NW * y) >= t;
        }
      } else {
        const double s = x + y;
        if (std::fabs(y) > std::fabs(x)) {
          const double t = std::fabs(m * y);
          suppressed = std::fabs(NE * x - N * s) > t || std::fabs(SW * x - S * s) >= t;
        } else {
          const double t = std::fabs(m * x);
          suppressed = std::fabs(NE * y - E * s) > t || std::fabs(SW * y - Wm * s) >= t;
        }
      }
      if (suppressed) continue;
      edges[p] = static_cast<unsigned char>(b);
      // With x as the first argument the angle is measured from the y axis. The range 0 to 2 pi
      // scales to 0 to 150, which fits a byte; x = 5, y = 0 gives 113.
      const int angle = static_cast<int>((std::atan2(x, y) + M_PI) * kOrientationScale);
      orientation[p] = static_cast<unsigned char>(angle & 0xff);
    }
}

// Merges edges from two slice directions, or three when mode is kAllOrientations. `in` and `out`
// must be different volumes, because later passes still read `in` after the first has written
// `out`.
void Alg_CannyEdgeDetection::Cubic_edgeDetectionBythree2DcannyMethod(
    unsigned char*** in, unsigned char*** out, float sigma, int mode, int XSize, int YSize,
    int ZSize) const {
  if (XSize <= 0 || YSize <= 0 || ZSize <= 0) return;
  const std::size_t X = static_cast<std::size_t>(XSize), Y = static_cast<std::size_t>(YSize),
                    Z = static_cast<std::size_t>(ZSize);
  const std::size_t largest = std::max({X * Y, Y * Z, X * Z});
  const double s = sigma;

  // Each slice writes only its own voxels of `out` and every merge is a
  // maximum, so the map does not depend on how slices are shared out.
#pragma omp parallel
  {
    // Declared inside the parallel region, so each thread has its own buffers.
    SliceBuffers b(largest);
#pragma omp for schedule(static)
    for (int p = 0; p < ZSize; ++p) {
      for (std::size_t r = 0; r < X; ++r)
        std::copy(in[p][r], in[p][r] + Y, b.image.begin() + static_cast<std::ptrdiff_t>(r * Y));
      // Rows of this slice run along X and columns along Y, so YSize is the width and XSize the
      // height.
      Canny_core(s, YSize, XSize, b.image.data(), b.magnitude.data(), b.edges.data(),
                 b.orientation.data());
      for (std::size_t r = 0; r < X; ++r)
        for (std::size_t c = 0; c < Y; ++c) {
          // This pass assigns instead of merging, which initialises `out`, so it has to come
          // first. The implicit barrier ending each loop makes the next pass wait for it; a nowait
          // would break the merge.
          out[p][r][c] = b.edges[r * Y + c];
          b.edges[r * Y + c] = 0;
        }
    }
#pragma omp for schedule(static)
    for (int r = 0; r < XSize; ++r) {
      for (std::size_t p = 0; p < Z; ++p)
        std::copy(in[p][r], in[p][r] + Y, b.image.begin() + static_cast<std::ptrdiff_t>(p * Y));
      Canny_core(s, YSize, ZSize, b.image.data(), b.magnitude.data(), b.edges.data(),
                 b.orientation.data());
      for (std::size_t p = 0; p < Z; ++p)
        for (std::size_t c = 0; c < Y; ++c) {
          unsigned char& e = b.edges[p * Y + c];
          out[p][r][c] = std::max(out[p][r][c], e);
          // Clearing is needed because the core leaves suppressed pixels untouched, and stale
          // edges would show up in this thread's next slice.
          e = 0;
        }
    }
    if (mode == kAllOrientations) {
#pragma omp for schedule(static)
      for (int c = 0; c < YSize; ++c) {
        for (std::size_t p = 0; p < Z; ++p)
          for (std::size_t r = 0; r < X; ++r) b.image[p * X + r] = in[p][r][c];
        Canny_core(s, XSize, ZSize, b.image.data(), b.magnitude.data(), b.edges.data(),
                   b.orientation.data());
        for (std::size_t p = 0; p < Z; ++p)
          for (std::size_t r = 0; r < X; ++r) {
            unsigned char& e = b.edges[p * X + r];
            out[p][r][c] = std::max(out[p][r][c], e);
            e = 0;
          }
      }
    }
  }
}

// Uses only the slices of constant p. Each slice is copied before its output is written, and no
// later slice reads it again.
void Alg_CannyEdgeDetection::Cubic_edgeDetectionBy2DcannyMethod(unsigned char*** in,
                                                                unsigned char*** out, float sigma,
                                                                int XSize, int YSize,
                                                                int ZSize) const {
  std::printf("\n\n2D Canny edge detector for 3D application, with Guassian sigma=%f\n\n",
              static_cast<double>(sigma));
  if (XSize <= 0 || YSize <= 0) return;
  const std::size_t X = static_cast<std::size_t>(XSize), Y = static_cast<std::size_t>(YSize);
  SliceBuffers b(X * Y);
  for (int p = 0; p < ZSize; ++p) {
    if (p % 10 == 0) std::printf("%dth slice\n", p);
    for (std::size_t r = 0; r < X; ++r)
      std::copy(in[p][r], in[p][r] + Y, b.image.begin() + static_cast<std::ptrdiff_t>(r * Y));
    Canny_core(sigma, YSize, XSize, b.image.data(), b.magnitude.data(), b.edges.data(),
               b.orientation.data());
    for (std::size_t r = 0; r < X; ++r)
      for (std::size_t c = 0; c < Y; ++c) {
        out[p][r][c] = b.edges[r * Y + c];
        b.edges[r * Y + c] = 0;
      }
  }
}

// Gives each zero voxel the integer mean of its nonzero neighbours in the surrounding 3x3x3 block.
// Nonzero voxels and the outer shell stay as they are.
void Alg_CannyEdgeDetection::BluringCannyEdge(unsigned char*** volume, int size,
                                              int planes) const {
  if (planes < 3 || size < 3) return;
  // New values are computed from the unchanged volume and written at the end.
  mvcd::Volume<unsigned char> filled_volume(size, size, planes);
  unsigned char*** filled = filled_volume.v;
  for (int p = 1; p <= planes - 2; ++p)
    for (int r = 1; r <= size - 2; ++r)
      for (int c = 1; c <= size - 2; ++c) {
        filled[p][r][c] = volume[p][r][c];
        if (volume[p][r][c] != 0) continue;
        int sum = 0, count = 0;
        for (int dp = -1; dp <= 1; ++dp)
          for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) {
              const unsigned char v = volume[p + dp][r + dr][c + dc];
              sum += v;
              if (v != 0) ++count;
            }
        // Zeros do not dilute the mean: neighbours 100 and 50 among 24 zeros give 75. The count
        // check also prevents division by zero.
        if (count >= 1) filled[p][r][c] = static_cast<unsigned char>(sum / count);
      }
  // Writing back only now stops a freshly filled voxel from feeding its neighbours and spreading
  // along the scan.
  for (int p = 1; p <= planes - 2; ++p)
    for (int r = 1; r <= size - 2; ++r)
      for (int c = 1; c <= size - 2; ++c) volume[p][r][c] = filled[p][r][c];
}

// Stores a fraction, not a value out of 100: 50 voxels with nonzero Element[4] against 200 with
// positive Element[1] give 0.25. The two counts are independent, so neither is a subset of the
// other by construction.
void Alg_CannyEdgeDetection::CannyEdgePercentInImg(ImgAttribute*** attributes, float* percent,
                                                   int size, int planes) const {
  int edge = 0, nonzero = 0;
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < size; ++r)
      for (int c = 0; c < size; ++c) {
        if (attributes[p][r][c].Element[4] != 0.0f) ++edge;
        if (attributes[p][r][c].Element[1] > 0.0f) ++nonzero;
      }
  *percent = static_cast<float>(edge) / static_cast<float>(nonzero);
}
