// serialparc: implicit template of one subject's time points, atlas
// alignment and parcellation of every time point.
//   serialparc PARAMS [-D dir]
#include "RunInterruption.h"
#include "ThreadWaiting.h"
#include "serialparc_Main.h"

int main(int argc, char** argv) {
  RefuseUnstartableThreadCounts(LongitudinalPeakThreads);
  WaitPassivelyUnlessChosen(argv);
  CatchRunInterruptions();
  return SerialparcMain(argc, argv, kSerialparc);
}
