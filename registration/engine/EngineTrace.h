// Diagnostics of the log-domain level loop for tests and benchmarks; off
// unless the environment asks for them, and then only on standard error.
//
//   VQX_ENGINE_TRACE=1          per level and iteration, what each step of
//                               correspondence detection and of the level
//                               loop does to the fields
//   VQX_ENGINE_TRACE_KNOWN=FILE also the error against the field the subject
//                               was made with: a raw full-size field with
//                               subject(p) = template(p + FILE(p)), which is
//                               the backward field the run should find
//
// Lines (all values in voxels of the level grid; "drv" over the side's
// driving voxels, "all" over the voxels of the model with intensity > 0):
//   trace L<l> i<i> <T|S> search  n= matched= warped= d_mean= d_max= err_before= err_after=
//       the searches of one side: driving voxels, those with a match above the
//       similarity threshold, those spread; the length of the displacements
//       spread; and the error of the model field at the spread voxels before
//       and after adding their displacement, at the time of their search
//   trace L<l> i<i> <T|S> <step> change_drv= change_all= change_max= err_drv= err_all=
//       the model field after a step (spread, outliers, affine, smooth) and
//       the scaled increment (update): its change since the call began and
//       its error
//   trace L<l> i<i> level <step> v_all= v_change= fwd_err= bwd_err=
//       the level's velocity after a step (open, combine, smooth, exp) with
//       its change since the iteration began, and the errors of the forward
//       and backward fields over the template's voxels > 0 (at the finest
//       level, bwd_err is regquality's endpoint error)
// The hooks cost one test of a flag when the trace is off.
#ifndef VQX_REGISTRATION_ENGINE_ENGINETRACE_H
#define VQX_REGISTRATION_ENGINE_ENGINETRACE_H

#include <vector>

#include "Tarvex_Def.h"
#include "matrixQORV.h"
#include "mvcd.h"

namespace enginetrace {

// True when VQX_ENGINE_TRACE is set and not "0" (read once).
bool On();

// The level loop announces its level (before any parallel section) with the
// level's grid and subsampled template; the known field, when given, is
// brought to this grid for both sides.
void BeginLevel(const Definition_of_TARVEX& param, int R, int C, int Z, unsigned char*** templ);
// The iteration about to run and its velocity at the start.
void BeginIteration(int i, Fvector3d*** v);
// One "level" line for the fields after `step`; forward and backward may be
// null when they have not been recomputed.
void LevelFields(const char* step, Fvector3d*** v, Fvector3d*** forward, Fvector3d*** backward);

// One side's driver call: side 0 refines the forward field (template to
// subject), side 1 the backward field.
class SideTrace {
 public:
  SideTrace(int side, const Ivector3d* drivingVoxels, int n, ImgAttribute*** model,
            Fvector3d*** entry, int X, int Y, int Z);
  // One search: p's field value at that time, the displacement found and
  // whether it was matched (above the similarity threshold) and spread.
  void Searched(Ivector3d p, Fvector3d u, Fvector3d d, bool matched, bool spread);
  void PrintSearches() const;
  // The model field after a step.
  void Step(const char* name, Fvector3d*** u) const;
  // The scaled increment of the call, counted from the entry field.
  void Update(Fvector3d*** increment) const;

 private:
  void Print(const char* name, Fvector3d*** u, bool increment) const;
  const Fvector3d* Truth(Ivector3d p) const;

  int side_;
  const Ivector3d* driving_;
  int n_;
  ImgAttribute*** model_;
  Fvector3d*** entry_;
  int X_, Y_, Z_;
  int matched_ = 0, spread_ = 0, moved_ = 0;
  double dSum_ = 0, dMax_ = 0, errBefore_ = 0, errAfter_ = 0, cosSum_ = 0;
};

}  // namespace enginetrace

#endif
