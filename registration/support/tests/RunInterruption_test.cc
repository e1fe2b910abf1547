#include "RunInterruption.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ParseParam.h"
#include "TestProcess.h"
#include "common.h"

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
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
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
          const InterruptionCleanup inner(
              [] {
                std::remove("unfinished");
                Append("order", "inner ");
              },
              true);
          raise(number);
          if (InterruptingSignal() != number || InterruptionsToPassOn() != 1) std::exit(3);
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

// No signal, no end; and a signal the process was started with ignored (a
// background job's SIGINT, SIGHUP under nohup) stays ignored.
TEST(RunInterruption, NothingNotedNothingEnds) {
  EndRunIfInterrupted();
  EXPECT_EQ(InterruptingSignal(), 0);
  for (const int number : {SIGINT, SIGHUP}) {
    EXPECT_EXIT(
        {
          signal(number, SIG_IGN);
          CatchRunInterruptions();
          raise(number);
          EndRunIfInterrupted();
          std::exit(InterruptingSignal() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << number;
  }
}

// Ctrl-C reaches the terminal's whole foreground process group, so a child
// in it has had that SIGINT; one that a process sent (kill) reached only
// this process. The kernel marks its own signals SI_KERNEL; a process may
// send itself a signal so marked.
TEST(RunInterruption, ASigintFromTheTerminalIsNotOneToPassOn) {
  EXPECT_EXIT(
      {
        CatchRunInterruptions();
        siginfo_t fromTerminal = {};
        fromTerminal.si_signo = SIGINT;
        fromTerminal.si_code = SI_KERNEL;
        if (syscall(SYS_rt_sigqueueinfo, getpid(), SIGINT, &fromTerminal) != 0) std::exit(5);
        if (InterruptingSignal() != SIGINT || InterruptionsToPassOn() != 0) std::exit(3);
        kill(getpid(), SIGINT);
        if (InterruptionsToPassOn() != 1) std::exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A run blocked reading an input that does not come gets the call back
// failed when a signal arrives, also when the kernel hands the signal to
// another thread, and the reading code ends the run by the signal after
// the cleanup: no message about the input. Each case has ten seconds
// before SIGALRM ends it.
TEST(RunInterruption, AReadBlockedOnAnInputEndsTheRunByTheSignal) {
  enum class Reader { kParameterFile, kVolumeOpen, kVolumeRead };
  struct Case {
    const char* what;
    Reader reader;
    bool otherThread;  // the signal is sent to another thread than the reader
  };
  const Case cases[] = {
      {"parameter file, no writer", Reader::kParameterFile, false},
      {"volume, no writer", Reader::kVolumeOpen, false},
      {"volume, a writer that stalls half-way", Reader::kVolumeRead, false},
      {"volume, no writer, signal on another thread", Reader::kVolumeOpen, true},
      {"volume, a writer that stalls, signal on another thread", Reader::kVolumeRead, true},
  };
  constexpr int kSide = 8;
  for (const Case& c : cases) {
    testproc::ScratchWorkingDir dir;
    ASSERT_EQ(mkfifo("input", 0600), 0);
    testproc::write_file("unfinished", "u", 1);
    const auto blocked = [&c] {
      alarm(10);
      CatchRunInterruptions();
      const InterruptionCleanup undo([] { std::remove("unfinished"); });
      if (c.reader == Reader::kVolumeRead) {
        // This process writes half the volume and holds the FIFO open.
        const int writer = open("input", O_RDWR);
        const std::vector<unsigned char> half(kSide * kSide * kSide / 2, 7);
        if (writer < 0 || write(writer, half.data(), half.size()) != ssize_t(half.size()))
          std::exit(6);
      }
      const pid_t process = getpid();
      std::thread sender([&c, process] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (c.otherThread)
          raise(SIGTERM);  // to this thread only
        else
          kill(process, SIGTERM);
        for (;;) pause();
      });
      sender.detach();
      if (c.reader == Reader::kParameterFile) {
        ReadParseParam("input", "Image_X_Size");
      } else {
        std::vector<unsigned char> planes(kSide * kSide * kSide);
        unsigned char** rows[kSide];
        unsigned char* row[kSide * kSide];
        for (int k = 0; k < kSide * kSide; ++k) row[k] = &planes[k * kSide];
        for (int p = 0; p < kSide; ++p) rows[p] = &row[p * kSide];
        ReadUCImg("input", rows, kSide, kSide, kSide);
      }
      std::exit(3);
    };
    EXPECT_EXIT(blocked(), ::testing::KilledBySignal(SIGTERM), "^$") << c.what;
    EXPECT_FALSE(fs::exists("unfinished")) << c.what;
  }
}

// A process that ends by exit with a failure status undoes what was made to
// be undone then: a run that fails leaves no result that looks finished.
// Other cleanups, and every cleanup at a status of 0, are left to their
// owners. After a noted signal, such a failure is the signal's doing.
TEST(RunInterruption, AFailedExitUndoesWhatWasMadeForIt) {
  struct Case {
    const char* what;
    int status;
    bool signalled;
    bool failedExitKept, plainKept;
  };
  const Case cases[] = {{"failure", 1, false, false, true},
                        {"success", 0, false, true, true},
                        {"failure after a signal", 1, true, false, true}};
  for (const Case& c : cases) {
    testproc::ScratchWorkingDir dir;
    testproc::write_file("failed-exit", "f", 1);
    testproc::write_file("plain", "p", 1);
    const auto exiting = [&c] {
      CatchRunInterruptions();
      const InterruptionCleanup plain([] { std::remove("plain"); });
      const InterruptionCleanup failedExit([] { std::remove("failed-exit"); }, true);
      if (c.signalled) raise(SIGTERM);
      std::exit(c.status);
    };
    if (c.signalled)
      EXPECT_EXIT(exiting(), ::testing::KilledBySignal(SIGTERM), "") << c.what;
    else
      EXPECT_EXIT(exiting(), ::testing::ExitedWithCode(c.status), "") << c.what;
    EXPECT_EQ(fs::exists("failed-exit"), c.failedExitKept) << c.what;
    EXPECT_EQ(fs::exists("plain"), c.plainKept) << c.what;
  }
}

}  // namespace
