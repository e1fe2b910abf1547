/*
 * Decides whether displacement fields have run away and, if so, ends the process with a message.
 * FindDivergence makes one cheap parallel pass over squared lengths; only when a voxel fails does
 * AnyNonFinite make a second pass to name the cause. EndDivergedRun turns that cause into text.
 */
#include "FieldDivergence.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

double SquaredDiagonal(int rows, int columns, int planes) {
  return static_cast<double>(rows) * rows + static_cast<double>(columns) * columns +
         static_cast<double>(planes) * planes;
}

bool AnyNonFinite(std::initializer_list<Fvector3d***> fields, int rows, int columns, int planes) {
  bool found = false;
#pragma omp parallel for schedule(static) reduction(|| : found)
  for (int p = 0; p < planes; ++p)
    for (Fvector3d*** field : fields)
      for (int x = 0; x < rows; ++x)
        for (int y = 0; y < columns; ++y) {
          const Fvector3d& u = field[p][x][y];
          if (!std::isfinite(u.x) || !std::isfinite(u.y) || !std::isfinite(u.z)) found = true;
        }
  return found;
}

}  // namespace

Divergence FindDivergence(std::initializer_list<Fvector3d***> fields, int rows, int columns,
                          int planes) {
  // One comparison a voxel: a NaN fails it, and so does an infinite or
  // overflowing square; which of the two it was is sorted out afterwards.
  const float limit = static_cast<float>(SquaredDiagonal(rows, columns, planes));
  int outside = 0;
#pragma omp parallel for schedule(static) reduction(| : outside)
  for (int p = 0; p < planes; ++p)
    for (Fvector3d*** field : fields)
      for (int x = 0; x < rows; ++x) {
        const Fvector3d* row = field[p][x];
        int rowOutside = 0;
        for (int y = 0; y < columns; ++y) {
          const float squared = row[y].x * row[y].x + row[y].y * row[y].y + row[y].z * row[y].z;
          // The negated form matters: squared > limit would be false for NaN and let it through.
          rowOutside |= !(squared <= limit);
        }
        outside |= rowOutside;
      }
  if (outside == 0) return Divergence::kNone;
  // A finite component such as 1e20 overflows when squared in float and fails the first pass, yet
  // is reported as too long because the component itself is finite.
  return AnyNonFinite(fields, rows, columns, planes) ? Divergence::kNonFinite
                                                     : Divergence::kTooLong;
}

void EndDivergedRun(Divergence what, const DivergedRun& run, int rows, int columns, int planes) {
  char held[160];
  if (what == Divergence::kNonFinite)
    std::snprintf(held, sizeof held, "a field holds a value that is not a finite number");
  else
    std::snprintf(held, sizeof held,
                  "a displacement is longer than the diagonal of the %d x %d x %d grid (%.1f "
                  "voxels)",
                  rows, columns, planes, std::sqrt(SquaredDiagonal(rows, columns, planes)));
  // Flushed first so that buffered progress output comes before the error when both streams share
  // a destination.
  std::fflush(stdout);
  std::fprintf(stderr,
               "\nError: the registration diverged at level %d, iteration i=%d: %s; the step size "
               "is driven by %s.\n",
               run.level, run.iteration, held, run.settings.c_str());
  std::exit(1);
}
