#include "ThreadWaiting.h"

#include <limits.h>
#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The number in a /proc/sys file, or LONG_MAX when it cannot be read.
long SystemNumber(const char* path) {
  std::ifstream in(path);
  long value = 0;
  return in >> value && value > 0 ? value : LONG_MAX;
}

long Limit(int resource) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(LONG_MAX))
    return LONG_MAX;
  return static_cast<long>(limit.rlim_cur);
}

// The counts of a value as the runtime reads it: positive decimal numbers
// separated by commas, blanks allowed around them; empty when it is not one.
std::vector<unsigned long long> ThreadCounts(const char* text) {
  std::vector<unsigned long long> counts;
  const char* c = text;
  for (;;) {
    while (*c == ' ' || *c == '\t') ++c;
    if (*c < '0' || *c > '9') return {};
    errno = 0;
    char* end = nullptr;
    const unsigned long long count = std::strtoull(c, &end, 10);
    if (errno != 0 || count == 0) return {};
    counts.push_back(count);
    c = end;
    while (*c == ' ' || *c == '\t') ++c;
    if (*c == '\0') return counts;
    if (*c != ',') return {};
    ++c;
  }
}

}  // namespace

long ThreadStartLimit() {
  long limit = std::min({Limit(RLIMIT_NPROC), SystemNumber("/proc/sys/kernel/threads-max"),
                         SystemNumber("/proc/sys/vm/max_map_count") / 2});
  long stack = Limit(RLIMIT_STACK);
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) == 0) {
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&defaults, &size) == 0 && size > 0)
      stack = std::min(stack, static_cast<long>(std::min<std::size_t>(size, LONG_MAX)));
    pthread_attr_destroy(&defaults);
  }
  if (stack != LONG_MAX) limit = std::min(limit, stack / 256);
  return std::max(1L, limit);
}

void RefuseUnstartableThreadCounts() {
  const char* text = std::getenv("OMP_NUM_THREADS");
  if (text == nullptr) return;
  const unsigned long long cap = static_cast<unsigned long long>(omp_get_thread_limit());
  const long limit = ThreadStartLimit();
  for (unsigned long long count : ThreadCounts(text))
    if (std::min(count, cap) > static_cast<unsigned long long>(limit)) {
      std::fprintf(stderr,
                   "\nError: OMP_NUM_THREADS=%s asks for more threads than this process can "
                   "start (at most %ld).\n",
                   text, limit);
      std::exit(1);
    }
}

void WaitPassivelyUnlessChosen(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return;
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
