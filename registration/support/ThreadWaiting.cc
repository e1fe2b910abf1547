#include "ThreadWaiting.h"

#include <dirent.h>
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
#include <limits>
#include <string>
#include <vector>

#include "RunInterruption.h"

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

// What this file needs of a process's /proc status file.
struct ProcessStatus {
  long realUser = -1;
  long threads = 0;
  unsigned long long effectiveCapabilities = 0;
};

ProcessStatus ReadStatus(const std::string& path) {
  ProcessStatus status;
  std::ifstream in(path);
  std::string key;
  while (in >> key) {
    if (key == "Uid:")
      in >> status.realUser;
    else if (key == "Threads:")
      in >> status.threads;
    else if (key == "CapEff:")
      in >> std::hex >> status.effectiveCapabilities >> std::dec;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return status;
}

// How the user ids of this process's user namespace map onto those of the
// namespace that made it (/proc/self/uid_map: first id inside, first id
// outside, count, one range a line): the host's, for a container. The
// initial namespace maps every id onto itself; without the file this
// process is taken to be in it.
class UserMap {
 public:
  UserMap() {
    std::ifstream in("/proc/self/uid_map");
    for (Range r; in >> r.inside >> r.outside >> r.count;) ranges_.push_back(r);
    if (ranges_.empty()) ranges_.push_back(kIdentity);
  }

  bool Initial() const {
    return ranges_.size() == 1 && ranges_[0].inside == kIdentity.inside &&
           ranges_[0].outside == kIdentity.outside && ranges_[0].count == kIdentity.count;
  }

  // Whether `uid` of this namespace is user 0 outside it. In a namespace
  // made inside another one, that user 0 may itself be another user of the
  // host's, whom the limit binds: a thread of such a run that cannot start
  // ends it cleanly.
  bool IsRootOutside(uid_t uid) const {
    for (const Range& r : ranges_)
      if (uid >= r.inside && uid - r.inside < r.count) return r.outside + (uid - r.inside) == 0;
    return false;
  }

 private:
  struct Range {
    unsigned long long inside, outside, count;
  };
  static constexpr Range kIdentity = {0, 0, 4294967295ull};
  std::vector<Range> ranges_;
};

// What the user's process limit leaves this process. The limit counts the
// threads of every process of the real user, so those of the user's other
// processes are not this one's to start. The kernel lets user 0 of the
// initial user namespace go beyond it, and a process with CAP_SYS_RESOURCE
// or CAP_SYS_ADMIN in that namespace.
long ProcessLimitTerm() {
  const long limit = Limit(RLIMIT_NPROC);
  if (limit == LONG_MAX) return LONG_MAX;
  const UserMap users;
  if (users.IsRootOutside(getuid())) return LONG_MAX;
  constexpr unsigned long long kSysAdmin = 1ull << 21, kSysResource = 1ull << 24;
  if (users.Initial() &&
      (ReadStatus("/proc/self/status").effectiveCapabilities & (kSysAdmin | kSysResource)) != 0)
    return LONG_MAX;
  const std::string self = std::to_string(getpid());
  long others = 0;
  if (DIR* proc = opendir("/proc")) {
    while (const struct dirent* entry = readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || self == entry->d_name) continue;
      // A process that ends meanwhile reads as no user's.
      const ProcessStatus status = ReadStatus(std::string("/proc/") + entry->d_name + "/status");
      if (status.realUser == static_cast<long>(getuid())) others += status.threads;
    }
    closedir(proc);
  }
  return limit - others;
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
  long limit = std::min({ProcessLimitTerm(), SystemNumber("/proc/sys/kernel/threads-max"),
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

void RefuseUnstartableThreadCounts(ThreadPeak peak) {
  const char* text = std::getenv("OMP_NUM_THREADS");
  if (text == nullptr) return;
  const long cap = omp_get_thread_limit();
  const long limit = ThreadStartLimit();
  const std::vector<unsigned long long> counts = ThreadCounts(text);
  for (std::size_t level = 0; level < counts.size(); ++level) {
    const long count = static_cast<long>(std::min<unsigned long long>(counts[level], LONG_MAX));
    // The first value sets the teams the run starts, beside the watcher of
    // its interruptions; a nested team (the programs start none) would be
    // of a later value's size.
    const auto threads = [level, peak, cap](long n) {
      return level == 0 ? peak(n, cap) + kInterruptionWatcherThreads : std::min(n, cap);
    };
    if (threads(count) <= limit) continue;
    long most = 0, beyond = count;  // threads(most) fits, threads(beyond) does not
    while (beyond - most > 1) {
      const long middle = most + (beyond - most) / 2;
      (threads(middle) <= limit ? most : beyond) = middle;
    }
    std::fprintf(stderr,
                 "\nError: OMP_NUM_THREADS=%s asks for more threads than this process can "
                 "start (at most %ld).\n",
                 text, most);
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
