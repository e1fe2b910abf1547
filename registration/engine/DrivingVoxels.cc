/*
 * Marks points in a byte volume and writes it out; the bounds test precedes the access, and a
 * repeated point changes nothing.
 */
#include "DrivingVoxels.h"

#include "common.h"

void SaveDrivingVoxel(const char* path, const Ivector3d* points, int n, int rows, int columns,
                      int planes) {
  mvcd::Volume<unsigned char> image(rows, columns, planes);
  for (int i = 0; i < n; ++i) {
    const Ivector3d& p = points[i];
    if (p.x < 0 || p.x >= rows || p.y < 0 || p.y >= columns || p.z < 0 || p.z >= planes) continue;
    image.v[p.z][p.x][p.y] = 255;
  }
  WriteUCImg(path, image.v, rows, columns, planes);
}
