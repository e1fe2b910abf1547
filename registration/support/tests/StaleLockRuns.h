// Runs of the registration programs that must go ahead: into an output
// directory holding the lock file a killed run of another user left (the run
// as a third user), as root under a process limit below its thread count,
// which binds no root, and as an ordinary user under a process limit that
// leaves just the most threads a run of 16 has at once; and the run that
// such a user starts under a lower limit, refused at its start. Shared by
// the process tests of every program that takes the output directory's
// lock.
#ifndef VQX_REGISTRATION_SUPPORT_TESTS_STALELOCKRUNS_H
#define VQX_REGISTRATION_SUPPORT_TESTS_STALELOCKRUNS_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestProcess.h"

// A user of this test process's own: no other process of it counts against
// its process limit, as those of a fixed user would that the same tests,
// run at once from another build tree, start.
inline std::string OwnUser() { return std::to_string(1000000 + getpid()); }

inline std::vector<std::string> AsOwnUser() {
  return {"/usr/bin/setpriv", "--reuid=" + OwnUser(), "--regid=" + OwnUser(), "--clear-groups"};
}

// The program run as that user under the process limit (ulimit -u)
// `processes`.
inline std::vector<std::string> AsOwnUserUnder(int processes) {
  std::vector<std::string> prefix = AsOwnUser();
  prefix.push_back("/usr/bin/prlimit");
  prefix.push_back("--nproc=" + std::to_string(processes));
  return prefix;
}

// What such a user running 16 threads under a limit of 20 is told: a run of
// N threads may have 2 N at once, beside the watcher of its interruptions.
inline const char kThreadPeakRefusal[] =
    "\nError: OMP_NUM_THREADS=16 asks for more threads than this process can start (at most "
    "9).\n";

struct StaleLockRun {
  const char* what;
  std::vector<std::string> prefix;  // what the program is started under
  mode_t out;                       // the output directory's mode
  bool staleLock;                   // a lock file of user 61001, mode 0644
  bool manyThreads;                 // 16 threads under a process limit
  bool lockLeft;                    // the other user's file stays (a sticky directory)

  // OMP_NUM_THREADS for the run, `few` where the case is not about threads.
  std::string Threads(const char* few) const {
    return std::string("OMP_NUM_THREADS=") + (manyThreads ? "16" : few);
  }
};

inline std::vector<StaleLockRun> StaleLockRuns() {
  const std::vector<std::string> asAnotherUser = {"/usr/bin/setpriv", "--reuid=61002",
                                                  "--regid=61002", "--clear-groups"};
  return {{"stale lock", asAnotherUser, 0777, true, false, false},
          {"stale lock in a sticky directory", asAnotherUser, 01777, true, false, true},
          {"root under ulimit -u 8 with 16 threads", {"/usr/bin/prlimit", "--nproc=8"}, 0755,
           false, true, false},
          {"an ordinary user under ulimit -u 33 with 16 threads", AsOwnUserUnder(33), 0777, false,
           true, false}};
}

// Gives the output directory the case's mode and, for a stale lock, the
// other user's lock file.
inline void PrepareOutputDirectory(const std::string& out, const StaleLockRun& c) {
  ASSERT_EQ(chmod(out.c_str(), c.out), 0);
  if (!c.staleLock) return;
  const std::string lock = out + "/.tarvex.lock";
  testproc::write_file(lock, "", 0);
  ASSERT_EQ(chown(lock.c_str(), 61001, 61001), 0);
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
}

#endif
