#include "ThreadWaiting.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

void WaitPassivelyUnlessChosen(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr)
    return;
  if (argv == nullptr || argv[0] == nullptr) return;
  // The program file itself, by its own name, so that the restarted process
  // keeps the program's name in process lists.
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof self - 1)) return;  // none, or cut short
  self[length] = '\0';
  if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
  execv(self, argv);
  // No restart: the programs the run starts keep the default too.
  unsetenv("OMP_WAIT_POLICY");
}
