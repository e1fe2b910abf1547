#include "ThreadWaiting.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// OMP_NUM_THREADS as the runtime saw it is not changed by setenv; the check
// reads the variable itself.
TEST(ThreadWaiting, ThreadCountsBeyondWhatTheProcessCanStartAreRefused) {
  const long limit = ThreadStartLimit();
  ASSERT_GE(limit, 1);
  const std::string beyond = std::to_string(limit + 1);
  struct Case {
    std::string value;
    bool refused;
  };
  const Case cases[] = {{"4", false},
                        {std::to_string(limit), false},
                        {beyond, true},
                        {"100000000", true},
                        {" 2 , " + beyond + " ", true},  // a nested level
                        {"abc", false},                  // the runtime ignores it
                        {"2,", false},
                        {"", false}};
  for (const Case& c : cases) {
    setenv("OMP_NUM_THREADS", c.value.c_str(), 1);
    if (c.refused) {
      EXPECT_EXIT(RefuseUnstartableThreadCounts(), ::testing::ExitedWithCode(1),
                  "^\nError: OMP_NUM_THREADS=" + c.value +
                      " asks for more threads than this process can start \\(at most " +
                      std::to_string(limit) + "\\).\n$")
          << c.value;
    } else {
      RefuseUnstartableThreadCounts();
    }
  }
  unsetenv("OMP_NUM_THREADS");
  RefuseUnstartableThreadCounts();
}

// The user's process limit counts the threads of all of the user's
// processes, and it does not bind real user 0 or a process with
// CAP_SYS_RESOURCE or CAP_SYS_ADMIN.
TEST(ThreadWaiting, ProcessLimitLeavesWhatTheUsersOtherProcessesDoNotUse) {
  if (geteuid() != 0) GTEST_SKIP() << "other users and capabilities need root";
  const long otherTerms = ThreadStartLimit();  // root: the process limit does not bind
  ASSERT_GT(otherTerms, 50);

  // Root under `ulimit -u 8` starts 16 threads.
  const auto rootUnderEight = [otherTerms] {
    const struct rlimit eight = {8, 8};
    setrlimit(RLIMIT_NPROC, &eight);
    setenv("OMP_NUM_THREADS", "16", 1);
    RefuseUnstartableThreadCounts();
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
    int capability;  // kept in the effective set; -1: none
    long expected;
  };
  const Case cases[] = {{"plain user", -1, 48},
                        {"CAP_SYS_RESOURCE", CAP_SYS_RESOURCE, otherTerms},
                        {"CAP_SYS_ADMIN", CAP_SYS_ADMIN, otherTerms}};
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
