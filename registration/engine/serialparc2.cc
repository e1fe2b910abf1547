// serialparc2: the second form of serialparc (one field per time point kept
// through each iteration, fewer progress lines, the atlas label header
// expected beside the label volume).
//   serialparc2 PARAMS [-D dir]
#include "RunInterruption.h"
#include "ThreadWaiting.h"
#include "serialparc_Main.h"

int main(int argc, char** argv) {
  RefuseUnstartableThreadCounts(LongitudinalPeakThreads);
  WaitPassivelyUnlessChosen(argv);
  CatchRunInterruptions();
  return SerialparcMain(argc, argv, kSerialparc2);
}
