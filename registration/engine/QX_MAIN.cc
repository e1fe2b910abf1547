// pairmatch: registers a subject volume to a template volume over three
// resolution levels and writes the forward and inverse deformation fields.
//   pairmatch TEMPLATE SUBJECT FIELD PARAMS [-D dir]
#include "QX_ALG_Registration.h"
#include "RunInterruption.h"
#include "SectionThreads.h"
#include "ThreadWaiting.h"

int main(int argc, char** argv) {
  RefuseUnstartableThreadCounts(SectionThreads::PeakThreads);
  WaitPassivelyUnlessChosen(argv);
  CatchRunInterruptions();
  return QX_ALG_Registration::RunPairwiseProgram(argc, argv,
                                                 &QX_ALG_Registration::TARVEX_CORE_LogD);
}
