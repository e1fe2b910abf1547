// Segmentation-based attribute vectors, driving voxels, masks and dumps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DrivingVoxels.h"
#include "Earlier_Alg_Morphalogy.h"
#include "Earlier_QX_ALG_Registration.h"
#include "NeighbourhoodOffsets.h"
#include "SegmentationEdges.h"
#include "VolumeDifference.h"
#include "common.h"

namespace earlier {
namespace {

// Decides whether a voxel becomes a driving voxel; ComputeKeyPointNum and SelectKeyPoint share it
// so that count and list agree. A voxel off the edges fails outright. Otherwise one test is
// enough: a Geometric above the high limit, a Geometric in the narrow band just under the low
// limit, or a large VNvolume or CSFBG.
bool PassesDrivingTest(const ImgAttribute& a, Threshold t) {
  if (a.Edge == 0) return false;
  // The band's lower end is the low limit divided by 1.1, truncated. With GeometricLow = 102 this
  // gives 92, and as both ends are exclusive, values 93 to 101 pass.
  const int g0 = static_cast<int>(t.GeometricLow / 1.1);
  return a.Geometric > t.GeometricHigh || (g0 < a.Geometric && a.Geometric < t.GeometricLow) ||
         a.VNvolume > t.VNvolumeHigh || a.CSFBG > t.CSFBGHigh;
}

// Clamps the upper end only, so callers must pass values that are not negative; without the clamp
// 306 would wrap to 50.
unsigned char Clip255(int v) { return static_cast<unsigned char>(std::min(v, 255)); }

}  // namespace

int QX_ALG_Registration::Get_WMedge_GmVnEdge_FromSegmentedImg(ImgAttribute*** a, int X, int Y,
                                                              int Z) const {
  // The two lambdas tell the shared edge marker where to read a label and where to write the mark,
  // so the result lands in Edge of the same records.
  return MarkSegmentationEdges(
      a, X, Y, Z, [](const ImgAttribute& r) { return int{r.Tissue}; },
      [](ImgAttribute& r) -> unsigned char& { return r.Edge; });
}

// Needs Edge to be set already. For each edge voxel inside the margins it counts labels within the
// bubble and stores three scaled shares. Voxels in the margins are not visited and keep whatever
// the three fields held before.
void QX_ALG_Registration::Compute_GeometricFeatures(ImgAttribute*** a, int X, int Y, int Z,
                                                    int bubble_size, float vx, float vy,
                                                    float vz) const {
  const int side = 2 * bubble_size + 1;
  // Sized for the full cube round the bubble, e.g. 343 entries for bubble_size 3; n then tells how
  // many entries are used.
  std::vector<Fvector3d> sphere(static_cast<std::size_t>(side) * side * side);
  int n = 0;
  calculate_hood_special(sphere.data(), bubble_size, &n, vx, vy, vz);
  std::printf("Compute geometric features for each edge voxel.\n");
  std::printf("bubble_size=%d, pixelNumInBubble=%d\n", bubble_size, n);

  // The margins convert the bubble radius into voxels on each axis, so that the unchecked
  // neighbour reads below stay in the volume. A radius of 7 with a spacing of 2 gives 3.
  const int mx = static_cast<int>(bubble_size / vx);
  const int my = static_cast<int>(bubble_size / vy);
  const int mz = static_cast<int>(bubble_size / vz);
  if (!(mz < Z - mz)) return;
  std::vector<Ivector3d> offsets(n);
  for (int i = 0; i < n; ++i)
    offsets[i] = Ivector3d{static_cast<int>(sphere[i].x), static_cast<int>(sphere[i].y),
                           static_cast<int>(sphere[i].z)};

  // Each voxel reads labels only and writes its own record.
#pragma omp parallel for schedule(static)
  for (int z = mz; z < Z - mz; ++z)
    for (int x = mx; x < X - mx; ++x)
      for (int y = my; y < Y - my; ++y) {
        ImgAttribute& r = a[z][x][y];
        // Zeroing keeps stale values from an earlier run out of the similarity products, which
        // compare these fields for non-edge voxels too.
        if (r.Edge == 0) {
          r.Geometric = r.VNvolume = r.CSFBG = 0;
          continue;
        }
        int nonwm = 0, vn = 0, low = 0;
        for (const Ivector3d& o : offsets) {
          const unsigned char t = a[z + o.z][x + o.x][y + o.y].Tissue;
          // The counters overlap: a neighbour labelled 50 raises nonwm and vn, and one labelled 10
          // or less raises nonwm and low.
          if (t != 250) ++nonwm;
          if (t == 50) ++vn;
          if (t <= 10) ++low;
        }
        const float share = static_cast<float>(nonwm) / n * 255;
        // The factor 1.2 makes the byte saturate before the bubble is full. With n = 100, a count
        // of 40 gives 102 * 1.2 = 122.4, stored as 122, while a count of 90 gives 275 and is
        // clipped to 255.
        r.Geometric = Clip255(static_cast<int>(static_cast<double>(share) * 1.2));
        r.VNvolume = Clip255(static_cast<int>(vn * 255 * 1.2 / n));
        r.CSFBG = Clip255(static_cast<int>(low * 255 * 1.2 / n));
      }
}

int QX_ALG_Registration::ComputeKeyPointNum(ImgAttribute*** a, Threshold t, int X, int Y,
                                            int Z) const {
  int count = 0;
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        if (PassesDrivingTest(a[z][x][y], t)) ++count;
  return count;
}

// Fills out in z, x, y scan order without a bounds check. The array must hold as many entries as
// ComputeKeyPointNum returns for the same attributes and threshold.
void QX_ALG_Registration::SelectKeyPoint(ImgAttribute*** a, Ivector3d* out, Threshold t, int X,
                                         int Y, int Z) const {
  int k = 0;
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        if (PassesDrivingTest(a[z][x][y], t)) out[k++] = Ivector3d{x, y, z};
}

// Multiplies one closeness factor per field, so a single poor field pulls the whole score down.
// Identical records give 1; a difference of 51 in both Geometric and Tissue gives 0.8 * 0.8 =
// 0.64. Differing Edge values rule a match out at once.
float QX_ALG_Registration::SimilarityBetweenTwoGMIs(ImgAttribute p, ImgAttribute q) const {
  if (p.Edge != q.Edge) return 0.0f;
  auto keep = [](unsigned char a, unsigned char b) { return 1.0 - std::abs(a - b) / 255.0; };
  float s = static_cast<float>(keep(p.Geometric, q.Geometric) * keep(p.VNvolume, q.VNvolume));
  s = static_cast<float>(s * keep(p.CSFBG, q.CSFBG));
  s = static_cast<float>(s * keep(p.Tissue, q.Tissue));
  return s;
}

void QX_ALG_Registration::WriteImgAttribute(const char* name, ImgAttribute*** a, int X, int Y,
                                            int Z) const {
  struct Dump {
    const char* suffix;
    unsigned char ImgAttribute::*field;
  };
  // Each entry pairs a file suffix with a member pointer, so a new byte field needs just one more
  // row to be dumped.
  static const Dump kDumps[] = {{"_Tissue", &ImgAttribute::Tissue},
                                {"_Edge", &ImgAttribute::Edge},
                                {"_Geometric", &ImgAttribute::Geometric},
                                {"_VNvolume", &ImgAttribute::VNvolume},
                                {"_CSFBG", &ImgAttribute::CSFBG}};
  mvcd::Volume<unsigned char> bytes(X, Y, Z);
  for (const Dump& d : kDumps) {
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y) bytes.v[z][x][y] = a[z][x][y].*(d.field);
    WriteUCImg((std::string(name) + d.suffix).c_str(), bytes.v, X, Y, Z);
  }
}

void QX_ALG_Registration::AssignImageFeature(ImgAttribute* target, ImgAttribute value) const {
  *target = value;
}

// Lists voxels with a non-zero label; out must have room for the count that CompuateImagePoints
// gives for the same volume.
void QX_ALG_Registration::SelectImagePointsAsDrivingPoints(ImgAttribute*** a, Ivector3d* out,
                                                           int X, int Y, int Z) const {
  int k = 0;
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        if (a[z][x][y].Tissue != 0) out[k++] = Ivector3d{x, y, z};
}

int QX_ALG_Registration::CompuateImagePoints(ImgAttribute*** a, int X, int Y, int Z) const {
  int count = 0;
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y)
        if (a[z][x][y].Tissue != 0) ++count;
  return count;
}

float QX_ALG_Registration::ComputeImageSSD(unsigned char*** p, unsigned char*** q, int X, int Y,
                                           int Z) const {
  return SumOfAbsoluteDifferences(p, q, X, Y, Z);
}

// The leading :: in the body picks the free function; without it the call would resolve to this
// member and recurse.
void QX_ALG_Registration::SaveDrivingVoxel(const char* path, const Ivector3d* points, int n,
                                           int X, int Y, int Z) const {
  ::SaveDrivingVoxel(path, points, n, X, Y, Z);
}

int QX_ALG_Registration::calculate_hood_byIncreasingRadius(Ivector3d* list, int width,
                                                           int* count, float sx, float sy,
                                                           float sz) const {
  ::calculate_hood_byIncreasingRadius(list, width, count, sx, sy, sz);
  std::printf("total %d in the search area!\n", *count);
  return *count;
}

// Allocates for the largest possible count, lets the generator fill it with unit spacing, then
// trims to the entries really written.
std::vector<Ivector3d> QX_ALG_Registration::NeighbourhoodList(int width) const {
  std::vector<Ivector3d> list(NeighbourhoodOffsetCount(width));
  int count = 0;
  calculate_hood_byIncreasingRadius(list.data(), width, &count, 1, 1, 1);
  list.resize(count);
  return list;
}

// Rebuilds one side's list. The references alias the engine's own slots, so the old array is freed
// first and must be null or come from the malloc family. Counting has to precede allocation, and
// the threshold must not change between counting and filling.
void QX_ALG_Registration::SelectDrivingVoxels(Side side, ImgAttribute*** a, int X, int Y,
                                              int Z) {
  Ivector3d*& points = DrivingPoints(side);
  int& count = DrivingPointNum(side);
  std::free(points);
  count = ComputeKeyPointNum(a, DrivingThreshold, X, Y, Z);
  points = Ivector3dalloc1d(count);
  SelectKeyPoint(a, points, DrivingThreshold, X, Y, Z);
  std::printf(side == kTemplateSide ? "The number of template driving points is %d\n"
                                    : "The number of object driving points is %d\n",
              count);
}

// The order matters: edges feed the geometric features, both feed the driving voxel choice, and
// the optional dump comes last so that it shows finished attributes.
void QX_ALG_Registration::AttributeStage(Side side, ImgAttribute*** a, unsigned char*** labels,
                                         int fs, const Definition_of_TARVEX* parm, int X, int Y,
                                         int Z, const char* dumpName) {
  Get_WMedge_GmVnEdge_FromSegmentedImg(a, X, Y, Z);
  Compute_GeometricFeatures(a, X, Y, Z, fs, parm->voxel_size_S[0], parm->voxel_size_S[1],
                            parm->voxel_size_S[2]);
  SelectDrivingVoxels(side, a, X, Y, Z);

  // The mask grows the labelled region into the background by the offsets.
  std::vector<Ivector3d> offsets = NeighbourhoodList(3 * parm->Level + 3);
  const Alg_Morphalogy morphology;
  morphology.Dilation(labels, side == kTemplateSide ? TemplateMask : SubjectMask, 0, 1,
                      offsets.data(), static_cast<int>(offsets.size()), X, Y, Z);

  if (parm->OutputTemporayResults) WriteImgAttribute(dumpName, a, X, Y, Z);
}

// Turns progress r, expected in 0 to 1 so that the results fit a byte, into limits that loosen as
// r grows. At r = 0.25 GeometricHigh is 172, GeometricLow 51 and VNvolumeHigh 47; at r = 1 they
// are 0, 204 and 0, so far more edge voxels pass.
Threshold QX_ALG_Registration::ScheduledThreshold(float r) {
  const float rest = 1.0f - r;
  Threshold t{};
  t.GeometricHigh = static_cast<unsigned char>(static_cast<int>(rest * 229.5f));
  t.GeometricLow = static_cast<unsigned char>(static_cast<int>(r * 204.0f));
  t.VNvolumeHigh = static_cast<unsigned char>(static_cast<int>(rest * 63.0f));
  t.Reserved = 170;
  t.CSFBGHigh = t.VNvolumeHigh;
  return t;
}

}  // namespace earlier
