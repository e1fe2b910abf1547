#include "ThreadWaiting.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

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

// The user's process limit is one of the bounds.
TEST(ThreadWaiting, LimitFollowsTheProcessLimit) {
  const auto limited = [] {
    const struct rlimit limit = {50, 50};
    setrlimit(RLIMIT_NPROC, &limit);
    std::exit(ThreadStartLimit() == 50 ? 0 : 1);
  };
  EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
