#include "ThreadWaiting.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A program whose run has one thread for each one asked for, and one whose
// two-sided steps run a team of half the threads beside the whole team.
long OneEach(long threads, long cap) { return std::min(threads, cap); }
long HalfBeside(long threads, long cap) {
  return std::min(threads, cap) + std::min(threads / 2, cap);
}

// OMP_NUM_THREADS as the runtime saw it is not changed by setenv; the check
// reads the variable itself. Beside the run's peak, the watcher of its
// interruptions takes one thread.
TEST(ThreadWaiting, ThreadCountsBeyondWhatTheProcessCanStartAreRefused) {
  const long limit = ThreadStartLimit();
  ASSERT_GE(limit, 4);
  const std::string beyond = std::to_string(limit + 1);
  // n + n / 2 + 1 <= limit up to n = (2 (limit - 1) + 1) / 3.
  const long halfBesideMost = (2 * limit - 1) / 3;
  struct Case {
    std::string value;
    ThreadPeak peak;
    long most;  // the line's "at most"; 0: not refused
  };
  const Case cases[] = {{"4", OneEach, 0},
                        {std::to_string(limit - 1), OneEach, 0},
                        {std::to_string(limit), OneEach, limit - 1},
                        {beyond, OneEach, limit - 1},
                        {"100000000", OneEach, limit - 1},
                        // A nested level: a team of its own, no watcher.
                        {" 2 , " + beyond + " ", OneEach, limit},
                        {"abc", OneEach, 0},                       // the runtime ignores it
                        {"2,", OneEach, 0},
                        {"", OneEach, 0},
                        // The peak of the first value counts, not the value.
                        {std::to_string(halfBesideMost), HalfBeside, 0},
                        {std::to_string(halfBesideMost + 1), HalfBeside, halfBesideMost},
                        {std::to_string(limit), HalfBeside, halfBesideMost},
                        // A nested value starts no half-size team beside it.
                        {"2," + std::to_string(limit), HalfBeside, 0}};
  for (const Case& c : cases) {
    setenv("OMP_NUM_THREADS", c.value.c_str(), 1);
    if (c.most > 0) {
      EXPECT_EXIT(RefuseUnstartableThreadCounts(c.peak), ::testing::ExitedWithCode(1),
                  "^\nError: OMP_NUM_THREADS=" + c.value +
                      " asks for more threads than this process can start \\(at most " +
                      std::to_string(c.most) + "\\).\n$")
          << c.value;
    } else {
      RefuseUnstartableThreadCounts(c.peak);
    }
  }
  unsetenv("OMP_NUM_THREADS");
  RefuseUnstartableThreadCounts(HalfBeside);
}

void Put(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::exit(9);
  close(fd);
}

// The user's process limit counts the threads of all of the user's
// processes, and it does not bind real user 0 or a process with
// CAP_SYS_RESOURCE or CAP_SYS_ADMIN, unless they are those of a user
// namespace of their own (a container's root): the kernel counts such a
// root as the user it is outside.
TEST(ThreadWaiting, ProcessLimitLeavesWhatTheUsersOtherProcessesDoNotUse) {
  if (geteuid() != 0) GTEST_SKIP() << "other users and capabilities need root";
  const long otherTerms = ThreadStartLimit();  // root: the process limit does not bind
  ASSERT_GT(otherTerms, 50);

  // Root under `ulimit -u 8` starts 16 threads.
  const auto rootUnderEight = [otherTerms] {
    const struct rlimit eight = {8, 8};
    setrlimit(RLIMIT_NPROC, &eight);
    setenv("OMP_NUM_THREADS", "16", 1);
    RefuseUnstartableThreadCounts(HalfBeside);
    std::exit(ThreadStartLimit() == otherTerms ? 0 : 1);
  };
  EXPECT_EXIT(rootUnderEight(), ::testing::ExitedWithCode(0), "");

  // A user of its own, limited to 50, with two processes of one thread each
  // besides this one; with a capability the limit does not bind. The user
  // is this test process's alone: the same test run at the same time (from
  // another build tree) would count towards a shared user's limit.
  const uid_t kUser = static_cast<uid_t>(1000000 + getpid());
  struct Case {
    const char* what;
    int capability;     // kept in the effective set; -1: none
    bool ownNamespace;  // as user 0, with every capability, of a namespace of its own
    long expected;
  };
  const Case cases[] = {{"plain user", -1, false, 48},
                        {"CAP_SYS_RESOURCE", CAP_SYS_RESOURCE, false, otherTerms},
                        {"CAP_SYS_ADMIN", CAP_SYS_ADMIN, false, otherTerms},
                        {"root of a user namespace of its own", -1, true, 48}};
  for (const Case& c : cases) {
    if (c.capability >= 0 && prctl(PR_CAPBSET_READ, c.capability) != 1) {
      std::printf("%s is not in this system's bounding set: not tried\n", c.what);
      continue;
    }
    const auto asTheUser = [&c, kUser] {
      const struct rlimit fifty = {50, 50};
      setrlimit(RLIMIT_NPROC, &fifty);
      prctl(PR_SET_KEEPCAPS, 1);
      if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
          setresuid(kUser, kUser, kUser) != 0)
        std::exit(5);
      __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      if (c.capability >= 0) {
        data[0].effective = data[0].permitted = 1u << c.capability;
      }
      if (syscall(SYS_capset, &header, data) != 0) std::exit(6);
      if (c.ownNamespace) {
        // The files of a process that changed its user belong to root
        // unless it is dumpable again.
        prctl(PR_SET_DUMPABLE, 1);
        if (unshare(CLONE_NEWUSER) != 0) std::exit(10);
        const std::string map = "0 " + std::to_string(kUser) + " 1";
        Put("/proc/self/uid_map", map);
        Put("/proc/self/setgroups", "deny");
        Put("/proc/self/gid_map", map);
        if (getuid() != 0) std::exit(11);
      }
      if (c.capability < 0 && ThreadStartLimit() != 50) std::exit(7);
      int gate[2];
      if (pipe(gate) != 0) std::exit(8);
      for (int k = 0; k < 2; ++k)
        if (fork() == 0) {
          close(gate[1]);
          char byte;
          (void)!read(gate[0], &byte, 1);
          _exit(0);
        }
      const long limit = ThreadStartLimit();
      close(gate[1]);
      while (wait(nullptr) > 0) {
      }
      std::exit(limit == c.expected ? 0 : 1);
    };
    EXPECT_EXIT(asTheUser(), ::testing::ExitedWithCode(0), "") << c.what;
  }
}

}  // namespace
