#include "RunInterruption.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace {

namespace fs = std::filesystem;

void Append(const char* path, const char* text) { std::ofstream(path, std::ios::app) << text; }

std::string Text(const std::string& path) {
  const std::vector<unsigned char> bytes = testproc::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// The signal is only noted where it arrives; the run ends at its next check,
// after undoing what is still unfinished (the latest first), and by that
// signal, with the console's buffered lines written out.
TEST(RunInterruption, UndoesTheUnfinishedLatestFirstThenEndsByTheSignal) {
  for (const int number : {SIGTERM, SIGINT}) {
    testproc::ScratchWorkingDir dir;
    testproc::write_file("finished", "f", 1);
    testproc::write_file("unfinished", "u", 1);
    EXPECT_EXIT(
        {
          std::freopen("console.txt", "w", stdout);
          CatchRunInterruptions();
          const InterruptionCleanup outer([] { Append("order", "outer "); });
          {
            const InterruptionCleanup passed([] { std::remove("finished"); });
          }
          const InterruptionCleanup inner([] {
            std::remove("unfinished");
            Append("order", "inner ");
          });
          raise(number);
          if (InterruptingSignal() != number || InterruptionCount() != 1) std::exit(3);
          std::printf("a line still in the buffer\n");
          EndRunIfInterrupted();
          std::exit(4);
        },
        ::testing::KilledBySignal(number), "");
    EXPECT_TRUE(fs::exists("finished")) << number;
    EXPECT_FALSE(fs::exists("unfinished")) << number;
    EXPECT_EQ(Text("order"), "inner outer ") << number;
    EXPECT_EQ(Text("console.txt"), "a line still in the buffer\n") << number;
  }
}

// No signal, no end; and a background job's ignored SIGINT stays ignored.
TEST(RunInterruption, NothingNotedNothingEnds) {
  EndRunIfInterrupted();
  EXPECT_EQ(InterruptingSignal(), 0);
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_IGN);
        CatchRunInterruptions();
        raise(SIGINT);
        EndRunIfInterrupted();
        std::exit(InterruptingSignal() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
