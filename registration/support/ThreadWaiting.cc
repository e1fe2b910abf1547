#include "ThreadWaiting.h"

#include <unistd.h>

#include <cstdlib>

void WaitPassivelyUnlessChosen(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr)
    return;
  if (argv == nullptr || argv[0] == nullptr) return;
  if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
  execv("/proc/self/exe", argv);
  // No restart (no /proc, say): the programs the run starts keep the default too.
  unsetenv("OMP_WAIT_POLICY");
}
