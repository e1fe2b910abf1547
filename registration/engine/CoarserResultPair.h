// The result pair a coarser level leaves under a run's result names.
//
// Every level of a run writes the run's two result fields over those of
// the level before, so from the end of the coarsest level until the finest
// has written its own, the files under the result names hold a coarser
// level's quarter- or half-size fields: no registration result, though they
// look like one. They are removed when the run ends before that: by a
// signal (RunInterruption), by fields that ran away (FieldDivergence) or by
// any other failure that ends the process. Shared by both engines.
#ifndef VQX_REGISTRATION_ENGINE_COARSERRESULTPAIR_H
#define VQX_REGISTRATION_ENGINE_COARSERRESULTPAIR_H

#include <string>

#include "RunInterruption.h"

class CoarserResultPair {
 public:
  // The files `result` and `inverse` are a coarser level's for as long as
  // this object lives; the destructor leaves them to the run.
  CoarserResultPair(const std::string& result, const std::string& inverse);

 private:
  InterruptionCleanup removal_;
};

#endif
