/*
 * Moves deformation fields between resolution levels through files. OpenDeformationField settles
 * the source grid first, loads the file into a temporary volume, then resamples it with
 * InterpolateDisplacement, scales by PreviousLevelMagnitude and clamps in a last pass.
 * WriteDeformationFieldRowsPlanes stores a field and counts the bytes as it goes, so that a
 * failure can be reported exactly.
 */
#include "LevelFieldFiles.h"

#include <cstdio>
#include <cstdlib>

#include "InverseField.h"
#include "common.h"

float PreviousLevelMagnitude(int smoothingTimes, float confidence, float h) {
  // At h = 0.5, confidence 0.8 gives c = 0.2 and a factor of 0.2 + 2 * 0.8 = 1.8. Confidence 1
  // gives the pure change of units, 2; confidence 0 leaves the values unscaled.
  const float c = smoothingTimes <= 3 ? 1.0f - confidence : 0.5f;
  return c + (1.0f / h) * (1.0f - c);
}

void OpenDeformationField(const char* path, Fvector3d*** field, int rows, int columns, int planes,
                          int smoothingTimes, float confidence, bool header) {
  int sourceRows = rows / 2, sourceColumns = columns / 2, sourcePlanes = planes / 2;
  if (header) {
    FILE* f = myopen(path, "rb");
    int sizes[2] = {0, 0};
    const bool complete = std::fread(sizes, sizeof(int), 2, f) == 2;
    std::fclose(f);
    if (!complete) {
      std::fprintf(stderr, "%s: file too short: expected a header of %zu bytes\n", path,
                   sizeof sizes);
      std::exit(1);
    }
    // The header was written for square planes: its first size serves rows
    // and columns alike.
    sourceRows = sourceColumns = sizes[0];
    sourcePlanes = sizes[1];
  }
  // Must precede the allocation and the ratio h: halving a size of 1 gives 0, and h = 0 would be
  // divided by in PreviousLevelMagnitude.
  if (sourceRows < 1 || sourceColumns < 1 || sourcePlanes < 1) {
    std::fprintf(stderr, "%s: the previous level's grid %d x %d x %d holds no voxel\n", path,
                 sourceRows, sourceColumns, sourcePlanes);
    std::exit(1);
  }

  mvcd::Volume<Fvector3d> source(sourceRows, sourceColumns, sourcePlanes);
  ReadDeformationField(path, source.v, sourceRows, sourceColumns, sourcePlanes, header);

  const float h = static_cast<float>(sourcePlanes) / static_cast<float>(planes);
  const float m = PreviousLevelMagnitude(smoothingTimes, confidence, h);
  // With 64 target rows and h = 0.5, rows 62 and 63 map to 31.0 and 31.5, both on the last of 32
  // source rows, and so take the nearest voxel if the other two axes are below their last index.
  for (int p = 0; p < planes; ++p)
    for (int i = 0; i < rows; ++i)
      for (int k = 0; k < columns; ++k) {
        Fvector3d d;
        if (InterpolateDisplacement(&d, h * i, h * k, h * p, source.v, sourceRows, sourceColumns,
                                    sourcePlanes))
          field[p][i][k] = {m * d.x, m * d.y, m * d.z};
      }

  // A pass of its own, so that voxels the resampling skipped are clamped too. In row 3 a
  // displacement of -5 becomes -3.
  for (int p = 0; p < planes; ++p)
    for (int i = 0; i < rows; ++i)
      for (int k = 0; k < columns; ++k) {
        Fvector3d& u = field[p][i][k];
        if (u.x + i < 0) u.x = static_cast<float>(-i);
        if (u.y + k < 0) u.y = static_cast<float>(-k);
        if (u.z + p < 0) u.z = static_cast<float>(-p);
        if (u.x + i >= rows - 1) u.x = static_cast<float>(rows - 1 - i);
        if (u.y + k >= columns - 1) u.y = static_cast<float>(columns - 1 - k);
        if (u.z + p >= planes - 1) u.z = static_cast<float>(planes - 1 - p);
      }
}

void WriteDeformationFieldRowsPlanes(const char* path, Fvector3d*** field, int rows, int columns,
                                     int planes, bool header) {
  FILE* f = myopen(path, "wb");
  // A negative size counts as 0; cast directly to size_t it would become a huge number.
  const auto count = [](int n) { return static_cast<std::size_t>(n > 0 ? n : 0); };
  const int sizes[2] = {rows, planes};
  const std::size_t expected = (header ? sizeof sizes : 0) +
                               sizeof(Fvector3d) * count(rows) * count(columns) * count(planes);
  std::size_t written = 0;
  bool ok = true;
  if (header) {
    const std::size_t n = std::fwrite(sizes, sizeof(int), 2, f);
    written += n * sizeof(int);
    ok = n == 2;
  }
  for (int p = 0; p < planes && ok; ++p)
    for (int r = 0; r < rows && ok; ++r) {
      // Each call writes a whole row, which needs the columns of field[p][r] to be contiguous in
      // memory.
      const std::size_t n = std::fwrite(field[p][r], sizeof(Fvector3d), count(columns), f);
      written += n * sizeof(Fvector3d);
      ok = n == count(columns);
    }
  // A full disk often shows only when the buffer is flushed at the close.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "%s: write failed: expected %zu bytes, wrote %zu\n", path, expected,
                 written);
    std::exit(1);
  }
}
