// The engine's members for whole-volume attribute vectors, the thresholds
// that keep a share of the brain voxels, driving voxels by threshold, edge
// labels of segmented volumes, and the key-point and sampling operations of
// the attribute object. The level loops call none of them.
#include <climits>
#include <cstdio>
#include <vector>

#include "Alg_ForstnerDetector.h"
#include "Image3D.h"
#include "QX_ALG_Registration.h"
#include "SegmentationEdges.h"

namespace {

// The random stream of RandomlySampleDrivingVoxel, apart from the streams of
// the level loops' attribute objects.
constexpr unsigned kSamplingStream = 0xFFFFFFFFu;

// The bin of a value in a histogram over [0, 255]: truncated toward zero,
// values beyond either end (or not numbers) in the end bins.
int Bin(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<int>(value);
}

bool IsBrainVoxel(const ImgAttribute& a) { return a.Element[1] > 0.0f; }

bool Qualifies(const ImgAttribute& a, const IntensityTARVEXAttributeThreshold& t) {
  return IsBrainVoxel(a) && (a.Element[0] > t.EdgeThreshold || a.Element[4] > t.CSFBGThreshold);
}

// Calls visit(voxel, position) in scan order (planes, rows, columns).
template <typename Visit>
void Scan(ImgAttribute*** attributes, int rows, int columns, int planes, Visit visit) {
  for (int z = 0; z < planes; ++z)
    for (int x = 0; x < rows; ++x)
      for (int y = 0; y < columns; ++y) visit(attributes[z][x][y], Ivector3d{x, y, z});
}

}  // namespace

void QX_ALG_Registration::Compute_GeometricFeatures(
    ImgAttribute*** attributes, int radius, float sigma, int mode, float lowPercent, int rows,
    int columns, int planes, float /*vx*/, float /*vy*/, float /*vz*/,
    IntensityTARVEXAttributeThreshold* threshold, float topPercent,
    ImgAttribute /*unused*/) const {
  ComputeAttributeVectors(attributes, nullptr, radius, sigma, mode, EdgeSource::Intensities, rows,
                          columns, planes);

  // Element 4 holds the edge bytes.
  float histogram[256] = {};
  float edges = 0.0f;
  Scan(attributes, rows, columns, planes, [&](const ImgAttribute& a, Ivector3d) {
    histogram[Bin(a.Element[4])] += 1.0f;
    if (a.Element[4] != 0.0f) edges += 1.0f;
  });
  threshold->LowCannyEdgeLevel = 0.0f;
  float share = 0.0f;
  for (int j = 1; j < 256; ++j) {
    share += histogram[j];
    if (share / edges >= lowPercent) {
      threshold->LowCannyEdgeLevel = static_cast<float>(j);
      break;
    }
  }
  SearchThresholdForObtainingTopXPercentOfDrivingVoxels(attributes, threshold, topPercent, rows,
                                                         columns, planes);
}

void QX_ALG_Registration::SearchThresholdForObtainingTopXPercentOfDrivingVoxels(
    ImgAttribute*** attributes, IntensityTARVEXAttributeThreshold* threshold, float X, int rows,
    int columns, int planes) const {
  IntensityTARVEXAttributeThreshold& t = *threshold;
  // Without brain voxels every quotient below is NaN or infinite; the scans'
  // comparisons then end them as for any other volume.
  const float B = static_cast<float>(CompuateImagePoints(attributes, rows, columns, planes));

  float edgeHistogram[256] = {};
  Scan(attributes, rows, columns, planes,
       [&](const ImgAttribute& a, Ivector3d) { edgeHistogram[Bin(a.Element[4])] += 1.0f; });
  // The strongest edges first; below level -1 there is no bin left to add.
  float s = 0.0f, f = 0.0f;
  for (int level = 254; level >= -1 && level >= t.LowCannyEdgeLevel; --level) {
    t.CSFBGThreshold = static_cast<float>(level);
    s += edgeHistogram[level + 1];
    f = s / B;
    if (f > X) break;
  }

  t.EdgeThreshold = 255.0f;
  if (!(X > f)) return;
  // Then the highest deviations among the voxels the edges left out.
  float deviationHistogram[256] = {};
  Scan(attributes, rows, columns, planes, [&](const ImgAttribute& a, Ivector3d) {
    if (a.Element[4] <= t.CSFBGThreshold) deviationHistogram[Bin(a.Element[0])] += 1.0f;
  });
  float u = 0.0f;
  for (int level = 254; level >= 0; --level) {
    t.EdgeThreshold = static_cast<float>(level);
    u += deviationHistogram[level + 1];
    if ((s + u) / B > X) break;
  }
}

int QX_ALG_Registration::ComputeKeyPointNum(ImgAttribute*** attributes,
                                            IntensityTARVEXAttributeThreshold threshold, int rows,
                                            int columns, int planes) const {
  int count = 0;
  Scan(attributes, rows, columns, planes,
       [&](const ImgAttribute& a, Ivector3d) { count += Qualifies(a, threshold); });
  return count;
}

void QX_ALG_Registration::SelectKeyPoint(ImgAttribute*** attributes, Ivector3d* list,
                                         IntensityTARVEXAttributeThreshold threshold, int rows,
                                         int columns, int planes) const {
  int count = 0;
  Scan(attributes, rows, columns, planes, [&](const ImgAttribute& a, Ivector3d p) {
    if (Qualifies(a, threshold)) list[count++] = p;
  });
}

int QX_ALG_Registration::CompuateImagePoints(ImgAttribute*** attributes, int rows, int columns,
                                             int planes) const {
  int count = 0;
  Scan(attributes, rows, columns, planes,
       [&](const ImgAttribute& a, Ivector3d) { count += IsBrainVoxel(a); });
  return count;
}

void QX_ALG_Registration::SelectImagePointsAsDrivingPoints(ImgAttribute*** attributes,
                                                           Ivector3d* list, int rows, int columns,
                                                           int planes) const {
  int count = 0;
  Scan(attributes, rows, columns, planes, [&](const ImgAttribute& a, Ivector3d p) {
    if (IsBrainVoxel(a)) list[count++] = p;
  });
}

int QX_ALG_Registration::Get_WMedge_GmVnEdge_FromSegmentedImg(ImgAttribute*** attributes,
                                                              int rows, int columns,
                                                              int planes) const {
  // Labels are whole numbers; anything the int cannot hold is no label.
  const auto label = [](const ImgAttribute& a) {
    const float v = a.Element[1];
    return v > -2.0e9f && v < 2.0e9f ? static_cast<int>(v) : INT_MAX;
  };
  const auto edge = [](ImgAttribute& a) -> float& { return a.Element[0]; };
  return MarkSegmentationEdges(attributes, rows, columns, planes, label, edge);
}

int QX_ALG_Registration::BrainVoxelNum(unsigned char*** volume, int rows, int columns,
                                       int planes) const {
  return Image3D().BrainVoxelNum(volume, rows, columns, planes);
}

int QX_ALG_Registration::PickupForstnerKeyPoint(unsigned char*** volume, Ivector3d* list,
                                                int rows, int columns, int planes) const {
  return Image3D().PickupForstnerKeyPoint(volume, list, rows, columns, planes);
}

int QX_ALG_Registration::ForstnerDetector(unsigned char*** image, unsigned char*** keyPointVolume,
                                          Ivector3d window, int rows, int columns,
                                          int planes) const {
  // Unlike the attribute object's detectors, this one keeps its default
  // settings and so writes "ForstnerValue.img".
  Alg_ForstnerDetector detector;
  detector.DoMethod(image, window, rows, columns, planes);
  detector.GetKeyPointImage(keyPointVolume);
  return detector.GetKeyPointNum();
}

int QX_ALG_Registration::RandomlySampleDrivingVoxel(float*** importance, unsigned char*** image,
                                                    Ivector3d* list, int have, int want,
                                                    int rows, int columns, int planes) const {
  Image3D sampler;
  sampler.SetStreamId(kSamplingStream);
  return sampler.RandomlySampleDrivingVoxel(importance, image, list, have, want, rows, columns,
                                            planes);
}
