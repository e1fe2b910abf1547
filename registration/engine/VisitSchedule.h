// Parallel driving loops with the outcome of the plain in-order loop.
//
// Both engines visit their driving voxels in list order; a visit reads the
// deformation field near its voxel and may change the field near its voxel,
// in place, so later visits see what earlier ones did. Two visits whose
// voxels lie far enough apart touch disjoint parts of the field: they may run
// in either order, or at once, and leave the same bits. VisitSchedule finds,
// for every visit, the earlier visits it has to follow, and runs the visits
// on a team of threads so that each starts only after those have finished.
#ifndef VQX_REGISTRATION_ENGINE_VISITSCHEDULE_H
#define VQX_REGISTRATION_ENGINE_VISITSCHEDULE_H

#include <functional>
#include <vector>

#include "mvcd.h"

class VisitSchedule {
 public:
  // points[i] is the voxel of visit i, in loop order. Visits i and j depend
  // on each other when their voxels differ by at most `reach` along every
  // axis: a visit that reads the field up to r voxels from its own and writes
  // it up to w voxels away has reach r + w.
  VisitSchedule(const std::vector<Ivector3d>& points, int reach);

  int Size() const { return static_cast<int>(points_.size()); }
  bool Dependent(int i, int j) const;
  // The earlier visits that visit j waits for directly: the latest earlier
  // visit in its own cell of side reach + 1 and in each of the 26 around it.
  // Any two visits of one cell depend on each other, so through these waits
  // visit j follows every earlier visit it depends on (and perhaps a few
  // more).
  std::vector<int> Waits(int j) const;

  // Calls visit(i) for every visit, on `threads` threads (in list order on
  // the calling thread when threads <= 1), each call only after the calls of
  // the earlier visits it depends on have returned. Among the visits that
  // may start, the earliest in the list goes first.
  void Run(int threads, const std::function<void(int)>& visit) const;

 private:
  std::vector<Ivector3d> points_;
  int reach_;
  // Waits and successors of every visit, each list in one array.
  std::vector<int> waitStart_, waits_;
  std::vector<int> nextStart_, next_;
};

#endif
