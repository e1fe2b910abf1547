#include "CoarserResultPair.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <optional>

#include "RunInterruption.h"
#include "TestProcess.h"

namespace {

// The pair goes when the run ends before its finest level has written its
// own, however it ends; once the finest level has, it stays.
TEST(CoarserResultPair, RemovedWhenTheRunEndsUnfinished) {
  struct Case {
    const char* what;
    bool finished;  // the finest level wrote its pair before the end
    int signal;     // the run ends by it; 0: by exit with `status`
    int status;
    bool kept;
  };
  const Case cases[] = {{"signal", false, SIGHUP, 0, false},
                        {"failure", false, 0, 1, false},
                        {"failure once finished", true, 0, 1, true},
                        {"success", true, 0, 0, true}};
  for (const Case& c : cases) {
    testproc::ScratchWorkingDir dir;
    for (const char* name : {"warp.img", "warp_inverse.img"}) testproc::write_file(name, "x", 1);
    const auto run = [&c] {
      CatchRunInterruptions();
      std::optional<CoarserResultPair> coarser(std::in_place, "warp.img", "warp_inverse.img");
      if (c.finished) coarser.reset();
      if (c.signal != 0) {
        raise(c.signal);
        EndRunIfInterrupted();
      }
      std::exit(c.status);
    };
    if (c.signal != 0)
      EXPECT_EXIT(run(), ::testing::KilledBySignal(c.signal), "") << c.what;
    else
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(c.status), "") << c.what;
    for (const char* name : {"warp.img", "warp_inverse.img"})
      EXPECT_EQ(testproc::exists(name), c.kept) << c.what << ": " << name;
  }
}

}  // namespace
