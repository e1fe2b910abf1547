// The engine's members for similarity measures, the bounded median and its
// sort, field shifting and smoothing, intensity sampling, a gradient force,
// evaluation and output. The level loops call none of them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "DrivingVoxels.h"
#include "FieldRegularisation.h"
#include "GlobalAffine.h"
#include "Image3D.h"
#include "QX_ALG_Registration.h"
#include "VolumeDifference.h"
#include "common.h"

namespace {

// Offers similarity measures, a bounded rank filter, a sort, a gradient force and output helpers,
// each usable on its own. The two local correlations share one path: CubeSum adds a term over
// matching cubes of two attribute volumes, and Correlation normalises the sum. Volumes are indexed
// by plane, row and column. Clamp makes cubes that cross a border repeat the edge voxel: with size
// 10, index -2 becomes 0 and 12 becomes 9. Some members work in place, so callers should expect
// their arrays to change.
int Clamp(int v, int size) { return v < 0 ? 0 : (v >= size ? size - 1 : v); }

// The sum over the cube of radius r around a in A and b in B of
// term(voxel of A, voxel of B, sum), which adds to the running sum: one
// partial sum per plane offset, in parallel, added in ascending order.
template <typename Term>
float CubeSum(int r, ImgAttribute*** A, Ivector3d a, ImgAttribute*** B, Ivector3d b, int rows,
              int columns, int planes, Term term) {
  // A negative radius would give a negative side, which turns into a huge size for the vector
  // below.
  if (r < 0) return 0.0f;
  const int side = 2 * r + 1;
  // Float addition depends on order, so each plane has its own slot and the slots are added
  // serially; an OpenMP reduction could change the last bits with the thread count.
  std::vector<float> partial(side, 0.0f);
#pragma omp parallel for schedule(static) if (side > 1)
  for (int k = 0; k < side; ++k) {
    const int dz = k - r;
    // The two cubes are clamped separately, so near a border one may repeat its edge while the
    // other still moves on; voxels are paired by offset, not by position.
    const int az = Clamp(a.z + dz, planes), bz = Clamp(b.z + dz, planes);
    float sum = 0.0f;
    for (int dx = -r; dx <= r; ++dx) {
      const ImgAttribute* arow = A[az][Clamp(a.x + dx, rows)];
      const ImgAttribute* brow = B[bz][Clamp(b.x + dx, rows)];
      for (int dy = -r; dy <= r; ++dy)
        term(arow[Clamp(a.y + dy, columns)], brow[Clamp(b.y + dy, columns)], sum);
    }
    partial[k] = sum;
  }
  float total = 0.0f;
  for (float sum : partial) total += sum;
  return total;
}

// scale S / ((sA + 0.0001)(sB + 0.0001)), in double precision.
float Correlation(float scale, float S, float sA, float sB) {
  return static_cast<float>(static_cast<double>(scale) * S / ((sA + 0.0001) * (sB + 0.0001)));
}

}  // namespace

// The centre voxels supply the mean from slot 2 and the divisor from slot 0 for their whole cube;
// around them only slot 1 is read. These slots must be filled beforehand for the same radius. The
// sum is not divided by the voxel count here, so scale has to carry that, such as 1/27 for r = 1.
float QX_ALG_Registration::CompuateNCC(int r, float scale, ImgAttribute*** A, int ax, int ay,
                                       int az, ImgAttribute*** B, int bx, int by, int bz, int rows,
                                       int columns, int planes) const {
  const float* ca = A[az][ax][ay].Element;
  const float* cb = B[bz][bx][by].Element;
  const float mA = ca[2], mB = cb[2];
  const float S = CubeSum(r, A, Ivector3d{ax, ay, az}, B, Ivector3d{bx, by, bz}, rows, columns,
                          planes, [mA, mB](const ImgAttribute& a, const ImgAttribute& b, float& sum) {
                            sum += (a.Element[1] - mA) * (b.Element[1] - mB);
                          });
  return Correlation(scale, S, ca[0], cb[0]);
}

float QX_ALG_Registration::CompuateNCConGradient(int r, float scale, ImgAttribute*** A, int ax,
                                                 int ay, int az, ImgAttribute*** B, int bx,
                                                 int by, int bz, int rows, int columns,
                                                 int planes) const {
  const float* ca = A[az][ax][ay].Element;
  const float* cb = B[bz][bx][by].Element;
  const float mA = ca[8], mB = cb[8];
  const float S = CubeSum(r, A, Ivector3d{ax, ay, az}, B, Ivector3d{bx, by, bz}, rows, columns,
                          planes, [mA, mB](const ImgAttribute& a, const ImgAttribute& b, float& sum) {
                            // Three separate additions to the running sum; joined into one
                            // expression they would round differently and could change the last
                            // bits.
                            sum += (a.Element[5] - mA) * (b.Element[5] - mB);
                            sum += (a.Element[6] - mA) * (b.Element[6] - mB);
                            sum += (a.Element[7] - mA) * (b.Element[7] - mB);
                          });
  // Each voxel added three products, one for each of slots 5 to 7, which share one mean and one
  // divisor; the division by 3 averages them.
  return Correlation(scale, S, ca[9], cb[9]) / 3.0f;
}

// Subtracts the means in the caller's arrays, so a and b hold centred values afterwards and a
// second call would subtract again. The sum is not divided by n: two separate arrays {1, 3} with
// mean 2 and deviation 1 give about 2.
float QX_ALG_Registration::CompuateCorssCorrelation(float* a, float meanA, float stdA, float* b,
                                                    float meanB, float stdB, int n) const {
  float S = 0.0f;
  for (int k = 0; k < n; ++k) {
    a[k] -= meanA;
    b[k] -= meanB;
    S += a[k] * b[k];
  }
  return static_cast<float>(S / (static_cast<double>(stdA * stdB) + 0.000001));
}

float QX_ALG_Registration::ComputeImageSSD(unsigned char*** A, unsigned char*** B, int rows,
                                           int columns, int planes) const {
  return SumOfAbsoluteDifferences(A, B, rows, columns, planes);
}

// Removes the largest remaining value n / 2 + 2 times and returns the last one taken, or 0 when
// the values within the bound run out first. With {1, 2, 3, 4, 5} and bound 10, four rounds take
// 5, 4, 3 and 2, and 2 is returned.
float QX_ALG_Registration::MedianFilter(const float* values, float bound, int n) const {
  std::vector<bool> excluded(std::max(0, n));
  for (int k = 0; k < n; ++k) excluded[k] = values[k] < -bound || values[k] > bound;
  float taken = 0.0f;
  for (int round = 0; round < n / 2 + 2; ++round) {
    int largest = -1;
    // A value equal to bound can be taken, one equal to -bound cannot. Equal values are taken one
    // per round, the first of them first.
    for (int k = 0; k < n; ++k)
      if (!excluded[k] && values[k] > -bound && (largest < 0 || values[k] > values[largest]))
        largest = k;
    if (largest < 0) return 0.0f;
    excluded[largest] = true;
    taken = values[largest];
  }
  return taken;
}

// Sorts ascending in place; last is the index of the final element, not a count, and an empty or
// single-element range returns at once.
void QX_ALG_Registration::quicksort(float* a, int first, int last) const {
  while (first < last) {
    swap(&a[first], &a[choose_pivot(first, last)]);
    const float key = a[first];
    int i = first + 1, j = last;
    while (i <= j) {
      while (i <= last && a[i] <= key) ++i;
      while (j >= first && a[j] > key) --j;
      // Without values that are not numbers i < j holds here until the
      // scans cross; with them the scans could stop on one pair for ever.
      if (i >= j) break;
      swap(&a[i], &a[j]);
      ++i;
      --j;
    }
    // For ordinary numbers j now stands on the last value not above the key, so this swap puts the
    // pivot in its final place and both remaining parts leave it out.
    swap(&a[first], &a[j]);
    // The smaller part recursively, the larger one in this loop, so that the
    // stack holds at most log2(n) calls.
    if (j - first < last - j) {
      quicksort(a, first, j - 1);
      first = j + 1;
    } else {
      quicksort(a, j + 1, last);
      last = j - 1;
    }
  }
}

// Adds in 64 bits, since the sum of two large int indices could overflow; 3 and 8 give 5.
int QX_ALG_Registration::choose_pivot(int i, int j) const {
  return static_cast<int>((static_cast<long long>(i) + j) / 2);
}

void QX_ALG_Registration::swap(float* p, float* q) const { std::swap(*p, *q); }

void QX_ALG_Registration::ShiftByGuassianWeight(Fvector3d base, Fvector3d* out,
                                                Fvector3d direction, float distance,
                                                float sigma) const {
  const float w = GuassianWeight(distance, sigma);
  *out = Fvector3d{base.x + w * direction.x, base.y + w * direction.y, base.z + w * direction.z};
}

void QX_ALG_Registration::SmoothDeformationField_FastImplementation(Fvector3d*** field, int size,
                                                                   int planes) const {
  std::printf("smoothing ...\n");
  SmoothFieldWindowMeans(field, size, size, planes);
  BlendAffineAndClamp(field, nullptr, nullptr, 1.0f, size, size, planes);
  std::printf("End\n");
}

int QX_ALG_Registration::InterpolatedIntensity(float x, float y, float z, unsigned char*** volume,
                                               int rows, int columns, int planes) const {
  return ::InterpolatedIntensity(x, y, z, volume, rows, columns, planes, CellRule::kFloor);
}

void QX_ALG_Registration::GradientBasedWarping(unsigned char*** A, unsigned char*** B,
                                               Fvector3d*** force, int rows, int columns,
                                               int planes, float s1, float s2, float s3) const {
  // The main loop needs a neighbour on both sides and skips the border voxels, which keep this
  // zero. With fewer than three voxels along an axis the whole field stays zero.
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) force[p][r][c] = Fvector3d{0.0f, 0.0f, 0.0f};
  // Three over the sum of squares: 1, 1, 1 gives 1 and 2, 2, 2 gives 0.25. At least one of the
  // three must be nonzero.
  const float alpha = 3.0f / (s1 * s1 + s2 * s2 + s3 * s3);
  // Half the mean of the two volumes' half second differences along an axis.
  const auto second = [](int aBefore, int aAfter, int a, int bBefore, int bAfter, int b) {
    return (static_cast<float>(aBefore + aAfter - 2 * a) * 0.5f +
            static_cast<float>(bBefore + bAfter - 2 * b) * 0.5f) *
           0.5f;
  };
  for (int p = 1; p < planes - 1; ++p)
    for (int r = 1; r < rows - 1; ++r)
      for (int c = 1; c < columns - 1; ++c) {
        const int a = A[p][r][c], b = B[p][r][c];
        const int delta = a - b;
        const float gr = second(A[p][r - 1][c], A[p][r + 1][c], a, B[p][r - 1][c], B[p][r + 1][c], b);
        const float gc = second(A[p][r][c - 1], A[p][r][c + 1], a, B[p][r][c - 1], B[p][r][c + 1], b);
        const float gp = second(A[p - 1][r][c], A[p + 1][r][c], a, B[p - 1][r][c], B[p + 1][r][c], b);
        const float part = alpha * static_cast<float>(delta * delta) + (gr * gr + gc * gc + gp * gp);
        // The constant keeps the divisor positive where both volumes are flat and equal; a delta
        // of 0 then gives no force.
        const double f = delta / (static_cast<double>(part) + 0.005);
        force[p][r][c] = Fvector3d{static_cast<float>(gr * f), static_cast<float>(gc * f),
                                   static_cast<float>(gp * f)};
      }
}

int QX_ALG_Registration::EvaluationOfRegistration(ImgAttribute*** A, ImgAttribute*** B,
                                                  Fvector3d*** field, int size, int planes, int i,
                                                  int j) const {
  // A position whose truncation lies on the axis: (-1, n).
  const auto inside = [](float v, int n) { return v > -1.0f && v < n; };
  int differing = 0;
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < size; ++r)
      for (int c = 0; c < size; ++c) {
        const Fvector3d d = field[p][r][c];
        const float tx = r + d.x, ty = c + d.y, tz = p + d.z;
        // Positions outside the volume keep the value 0, so they count as differing only where
        // slot 1 of A is not 0.
        int v = 0;
        if (inside(tx, size) && inside(ty, size) && inside(tz, planes))
          v = AttributeByte(
              B[static_cast<int>(tz)][static_cast<int>(tx)][static_cast<int>(ty)].Element[1]);
        if (!(static_cast<float>(v) == A[p][r][c].Element[1])) ++differing;
      }
  // The name has no directory, so the file lands in the working directory; i = 3 and j = 1 give
  // Diff.sample3.1.
  const std::string name = "Diff.sample" + std::to_string(i) + "." + std::to_string(j);
  FILE* file = myopen(name.c_str(), "w");
  const bool written = std::fprintf(file, "%s:  %d\n", name.c_str(), differing) > 0;
  // Closing comes first in the condition so that the file is closed even if printing failed, and
  // because buffered output may fail only at that point.
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "%s: write failed\n", name.c_str());
    std::exit(1);
  }
  return 0;
}

void QX_ALG_Registration::WriteImgAttribute(const char* prefix, ImgAttribute*** attributes,
                                            int rows, int columns, int planes) const {
  WriteAttributeVolumes(prefix, attributes, rows, columns, planes);
}

// Serves square planes only: size is passed on for both rows and columns.
void QX_ALG_Registration::WriteImg(const char* path, unsigned char*** volume, int size,
                                   int planes) const {
  WriteUCImg(path, volume, size, size, planes);
}

void QX_ALG_Registration::SaveDrivingVoxel(const char* path, const Ivector3d* voxels, int count,
                                           int rows, int columns, int planes) const {
  ::SaveDrivingVoxel(path, voxels, count, rows, columns, planes);
}

void QX_ALG_Registration::DemoDrivingVoxel() const {}
