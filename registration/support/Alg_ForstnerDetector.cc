#include "Alg_ForstnerDetector.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "common.h"

namespace {

// Interest value of voxel (z, x, y) from the gradients of its 3x3x3
// neighbourhood; the voxel must lie one voxel inside every border.
float InterestValue(Fvector3d*** g, int z, int x, int y) {
  float sxx = 0, sxy = 0, sxz = 0, syy = 0, syz = 0, szz = 0;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy) {
        const Fvector3d v = g[z + dz][x + dx][y + dy];
        sxx += v.x * v.x;
        sxy += v.x * v.y;
        sxz += v.x * v.z;
        syy += v.y * v.y;
        syz += v.y * v.z;
        szz += v.z * v.z;
      }
  const float a = szz * syy - syz * syz;
  const float det = sxx * a - sxy * (sxy * szz - sxz * syz) + sxz * (syz * sxy - sxz * syy);
  const float tr = (szz + syy) * sxx + (a - sxz * sxz - sxy * sxy);
  return tr != 0.0f ? det / tr : 0.0f;
}

}  // namespace

Alg_ForstnerDetector::~Alg_ForstnerDetector() {
  if (MemoryAllocated) FreeMemory();
}

void Alg_ForstnerDetector::FreeMemory() {
  if (KeyPointImage != nullptr) UCfree3d(KeyPointImage, ZSize, XSize);
  KeyPointImage = nullptr;
  KeyPointList.clear();
  KeyPointList.shrink_to_fit();
  MemoryAllocated = false;
}

void Alg_ForstnerDetector::AllocateMemory(int XSize, int YSize, int ZSize, int count) {
  if (MemoryAllocated) FreeMemory();
  this->XSize = XSize;
  this->YSize = YSize;
  this->ZSize = ZSize;
  KeyPointImage = UCalloc3d(XSize, YSize, ZSize);
  KeyPointList.assign(static_cast<std::size_t>(std::max(count, 0)), Ivector3d{0, 0, 0});
  MemoryAllocated = true;
}

int Alg_ForstnerDetector::DoMethod(unsigned char*** image, Ivector3d window, int XSize, int YSize,
                                   int ZSize) {
  const int wx = window.x, wy = window.y, wz = window.z;
  const int mx = std::max(1, wx), my = std::max(1, wy), mz = std::max(1, wz);

  mvcd::Volume<Fvector3d> gradient_volume(XSize, YSize, ZSize);
  mvcd::Volume<float> interest_volume(XSize, YSize, ZSize);
  mvcd::Volume<unsigned char> maxima_volume(XSize, YSize, ZSize);
  Fvector3d*** gradient = gradient_volume.v;
  float*** interest = interest_volume.v;
  unsigned char*** maxima = maxima_volume.v;

  // Backward differences; voxels on a first row, column or plane keep 0.
#pragma omp parallel for schedule(static)
  for (int z = 1; z < ZSize; ++z)
    for (int x = 1; x < XSize; ++x)
      for (int y = 1; y < YSize; ++y) {
        const int v = image[z][x][y];
        gradient[z][x][y] = {static_cast<float>(v - image[z][x - 1][y]),
                             static_cast<float>(v - image[z][x][y - 1]),
                             static_cast<float>(v - image[z - 1][x][y])};
      }

  // Each voxel's value depends only on the gradients, so the planes can be
  // shared out in any way.
#pragma omp parallel for schedule(static)
  for (int z = 1; z <= ZSize - 2; ++z)
    for (int x = 1; x <= XSize - 2; ++x)
      for (int y = 1; y <= YSize - 2; ++y)
        if (image[z][x][y] != 0) interest[z][x][y] = InterestValue(gradient, z, x, y);

  if (DumpInterestValues) WriteFloatImg("ForstnerValue.img", interest, XSize, YSize, ZSize);

  // A key point is a positive voxel whose box holds no greater interest value;
  // equal values do not disqualify it. The margins keep every box inside.
  // Every voxel is decided on its own, so the planes are shared out too.
  int found = 0;
#pragma omp parallel for schedule(static) reduction(+ : found)
  for (int z = mz; z <= ZSize - mz - 1; ++z)
    for (int x = mx; x <= XSize - mx - 1; ++x)
      for (int y = my; y <= YSize - my - 1; ++y) {
        if (image[z][x][y] == 0) continue;
        const float q = interest[z][x][y];
        bool largest = true;
        for (int dz = -wz; dz <= wz && largest; ++dz)
          for (int dx = -wx; dx <= wx && largest; ++dx)
            for (int dy = -wy; dy <= wy && largest; ++dy)
              if (interest[z + dz][x + dx][y + dy] > q) largest = false;
        if (!largest) continue;
        ++found;
        maxima[z][x][y] = 255;
      }
  KeyPointNum = found;

  AllocateMemory(XSize, YSize, ZSize, KeyPointNum);
  // The window as margin contains the selection range above; the list is
  // filled in scan order.
  const int lz = std::max(wz, 0), lx = std::max(wx, 0), ly = std::max(wy, 0);
  std::size_t n = 0;
  for (int z = lz; z <= ZSize - lz - 1; ++z)
    for (int x = lx; x <= XSize - lx - 1; ++x)
      for (int y = ly; y <= YSize - ly - 1; ++y) {
        KeyPointImage[z][x][y] = maxima[z][x][y];
        if (maxima[z][x][y] == 255) KeyPointList[n++] = Ivector3d{x, y, z};
      }
  return KeyPointNum;
}

int Alg_ForstnerDetector::GetKeyPointNum() const {
  assert(MemoryAllocated && "GetKeyPointNum before DoMethod");
  return KeyPointNum;
}

void Alg_ForstnerDetector::GetKeyPointImage(unsigned char*** out) const {
  assert(MemoryAllocated && "GetKeyPointImage before DoMethod");
  for (int z = 0; z < ZSize; ++z)
    for (int x = 0; x < XSize; ++x)
      std::memcpy(out[z][x], KeyPointImage[z][x], static_cast<std::size_t>(YSize));
}

void Alg_ForstnerDetector::GetKeyPointLocation(Ivector3d* out) const {
  assert(MemoryAllocated && "GetKeyPointLocation before DoMethod");
  const std::size_t n = std::min(KeyPointList.size(), static_cast<std::size_t>(std::max(KeyPointNum, 0)));
  std::copy(KeyPointList.begin(), KeyPointList.begin() + static_cast<std::ptrdiff_t>(n), out);
}
