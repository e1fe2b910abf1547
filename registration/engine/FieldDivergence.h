// The test that ends a registration run whose fields have run away. Rates
// far above their usual values (a deformation rate, smoothing factor,
// update ratio or confidence in the hundreds), and in the earlier engine a
// search range near the size of the volume, make each iteration's steps
// grow without bound: the fields turn into infinities and NaN, or carry
// displacements reaching far outside the volume. Such fields are no
// registration result and poison everything computed from them, so a level
// loop checks its fields after every update, before it writes any of them.
// Shared by both engines.
#ifndef VQX_REGISTRATION_ENGINE_FIELDDIVERGENCE_H
#define VQX_REGISTRATION_ENGINE_FIELDDIVERGENCE_H

#include <initializer_list>
#include <string>

#include "mvcd.h"

enum class Divergence {
  kNone,
  // A component is NaN or infinite.
  kNonFinite,
  // A displacement is longer than the diagonal of the grid: no voxel of the
  // volume lies that far from any other.
  kTooLong,
};

// What the fields (each rows x columns x planes, in voxels of that grid)
// hold: kNonFinite when any field has a non-finite component, else kTooLong
// when any displacement is longer than the grid's diagonal, else kNone. One
// pass over the fields in parallel over planes; a second only when the first
// found something.
Divergence FindDivergence(std::initializer_list<Fvector3d***> fields, int rows, int columns,
                          int planes);

// Where a run diverged and what drives its steps there.
struct DivergedRun {
  int level;      // as the level banner numbers it, 1 to 3
  int iteration;  // as the iteration banner numbers it, from 0
  // The settings that drive the step size, as the program names them
  // ("Deform_RATE_S[1] = 1000, smoothFactor = 0.1, ...").
  std::string settings;
};

// Prints "\nError: the registration diverged at level %d, iteration i=%d:
// <what the fields hold>; the step size is driven by <settings>.\n" on
// standard error and ends the process with status 1; the result pair that
// earlier levels of the run wrote goes with it (CoarserResultPair).
[[noreturn]] void EndDivergedRun(Divergence what, const DivergedRun& run, int rows, int columns,
                                 int planes);

// Ends the run as EndDivergedRun does when FindDivergence finds anything;
// `describe` makes the DivergedRun only then.
template <typename Describe>
void RefuseDivergedFields(std::initializer_list<Fvector3d***> fields, int rows, int columns,
                          int planes, Describe describe) {
  const Divergence what = FindDivergence(fields, rows, columns, planes);
  if (what != Divergence::kNone) EndDivergedRun(what, describe(), rows, columns, planes);
}

#endif
