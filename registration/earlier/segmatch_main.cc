// segmatch: registers a tissue-segmented subject to a tissue-segmented
// template with the earlier engine, every setting given as an option.
#include <cstdio>

#include "Earlier_QX_ALG_Registration.h"
#include "RunInterruption.h"
#include "SectionThreads.h"
#include "ThreadWaiting.h"

int main(int argc, char** argv) {
  RefuseUnstartableThreadCounts(SectionThreads::PeakThreads);
  WaitPassivelyUnlessChosen(argv);
  CatchRunInterruptions();
  auto* engine = new earlier::QX_ALG_Registration(5);
  engine->ParseCommand(argc, argv, 3);
  engine->DoMethod();
  EndRunIfInterrupted();
  std::printf("Successfully complete the TARVEX algorithm for registration. \n");
  delete engine;
  return 0;
}
