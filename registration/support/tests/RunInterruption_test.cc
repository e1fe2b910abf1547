#include "RunInterruption.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ParseParam.h"
#include "StalledFileSystem.h"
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

enum class Reader { kParameterFile, kVolumeOpen, kVolumeRead };
constexpr int kSide = 8;  // of the volumes read

// Reads `path` as the run reads a parameter file or a volume.
void ReadAsTheRunDoes(Reader reader, const char* path) {
  if (reader == Reader::kParameterFile) {
    ReadParseParam(path, "Image_X_Size");
    return;
  }
  std::vector<unsigned char> planes(kSide * kSide * kSide);
  unsigned char** rows[kSide];
  unsigned char* row[kSide * kSide];
  for (int k = 0; k < kSide * kSide; ++k) row[k] = &planes[k * kSide];
  for (int p = 0; p < kSide; ++p) rows[p] = &row[p * kSide];
  ReadUCImg(path, rows, kSide, kSide, kSide);
}

enum class SignalTo { kProcess, kSenderAlone, kNobody };

// Starts a thread that, `milliseconds` later, sends SIGTERM to the process,
// or to itself alone (a thread other than the reader's), or to no one, then
// runs `then` and waits to be ended with the process.
void SendSigtermLater(int milliseconds, SignalTo to, std::function<void()> then = nullptr) {
  const pid_t process = getpid();
  std::thread([milliseconds, to, then, process] {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    if (to == SignalTo::kSenderAlone)
      raise(SIGTERM);
    else if (to == SignalTo::kProcess)
      kill(process, SIGTERM);
    if (then) then();
    for (;;) pause();
  }).detach();
}

// A run blocked reading an input that does not come ends by the signal
// after the cleanup, with no message about the input, also when the kernel
// hands the signal to another thread. Each case has ten seconds before
// SIGALRM ends it.
TEST(RunInterruption, AReadBlockedOnAnInputEndsTheRunByTheSignal) {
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
      SendSigtermLater(200, c.otherThread ? SignalTo::kSenderAlone : SignalTo::kProcess);
      ReadAsTheRunDoes(c.reader, "input");
      std::exit(3);
    };
    EXPECT_EXIT(blocked(), ::testing::KilledBySignal(SIGTERM), "^$") << c.what;
    EXPECT_FALSE(fs::exists("unfinished")) << c.what;
  }
}

// The readers of parameter files and volumes, waiting for data from a
// server that has stopped answering (a wait no handled signal cuts short),
// end by the signal after the cleanup. Needs /dev/fuse and the right to
// mount.
TEST(RunInterruption, AReaderWaitingOnAStalledServerEndsByTheSignal) {
  for (const Reader reader : {Reader::kParameterFile, Reader::kVolumeRead}) {
    testproc::ScratchWorkingDir dir;
    fs::create_directory("stalled");
    const StalledFileSystem stalled(dir.path() + "/stalled", "input", kSide * kSide * kSide);
    if (!stalled.Mounted()) GTEST_SKIP() << "no FUSE file system can be mounted here";
    testproc::write_file("unfinished", "u", 1);
    const auto waiting = [reader] {
      alarm(10);
      CatchRunInterruptions();
      const InterruptionCleanup undo([] { std::remove("unfinished"); });
      SendSigtermLater(300, SignalTo::kProcess);
      ReadAsTheRunDoes(reader, "stalled/input");
      std::exit(3);
    };
    const char* what = reader == Reader::kParameterFile ? "parameter file" : "volume";
    EXPECT_EXIT(waiting(), ::testing::KilledBySignal(SIGTERM), "^$") << what;
    EXPECT_FALSE(fs::exists("unfinished")) << what;
  }
}

// A read as one of a hard-mounted network file system behaves while its
// server does not answer: a signal with a handler does not cut it short.
ssize_t ReadOutlastingSignals(int fd, void* buffer, std::size_t bytes) {
  for (;;) {
    const ssize_t n = read(fd, buffer, bytes);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// A run inside a marked input call that a signal does not cut short ends at
// once by that signal, from the watcher, with what it left unfinished
// undone and its console written out, whichever thread the signal reached
// and also when it came just before the call. Should the call return while
// the watcher is at work, the run writes nothing more. Each case has ten
// seconds before SIGALRM ends it.
TEST(RunInterruption, AMarkedCallThatOutlastsTheSignalEndsTheRunByIt) {
  enum class Sender { kProcess, kAnotherThread, kBeforeTheCall, kProcessThenData };
  struct Case {
    const char* what;
    Sender sender;
  };
  const Case cases[] = {{"signal to the process", Sender::kProcess},
                        {"signal to another thread", Sender::kAnotherThread},
                        {"signal just before the call", Sender::kBeforeTheCall},
                        {"the call returns while the watcher undoes", Sender::kProcessThenData}};
  for (const Case& c : cases) {
    testproc::ScratchWorkingDir dir;
    ASSERT_EQ(mkfifo("input", 0600), 0);
    testproc::write_file("unfinished", "u", 1);
    const auto blocked = [&c] {
      alarm(10);
      std::freopen("console.txt", "w", stdout);
      CatchRunInterruptions();
      // Slow enough for the call to return meanwhile.
      static std::atomic<bool> undoing{false};
      const InterruptionCleanup undo([] {
        undoing = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::remove("unfinished");
      });
      std::printf("a line still in the buffer\n");
      // Held open for writing by this process: a read waits for data.
      const int fd = open("input", O_RDWR);
      if (fd < 0) std::exit(6);
      if (c.sender == Sender::kBeforeTheCall) {
        raise(SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      const SignalTo to = c.sender == Sender::kAnotherThread   ? SignalTo::kSenderAlone
                          : c.sender == Sender::kBeforeTheCall ? SignalTo::kNobody
                                                               : SignalTo::kProcess;
      SendSigtermLater(200, to, [&c, fd] {
        if (c.sender != Sender::kProcessThenData) return;
        while (!undoing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        (void)!write(fd, "d", 1);
      });
      char byte = 0;
      {
        const BlockingInput reading;
        ReadOutlastingSignals(fd, &byte, 1);
      }
      testproc::write_file("written", &byte, 1);
      std::exit(3);
    };
    EXPECT_EXIT(blocked(), ::testing::KilledBySignal(SIGTERM), "^$") << c.what;
    EXPECT_FALSE(fs::exists("unfinished")) << c.what;
    EXPECT_FALSE(fs::exists("written")) << c.what;
    EXPECT_EQ(Text("console.txt"), "a line still in the buffer\n") << c.what;
  }
}

// The threads of a process that its user's process limit (ulimit -u) holds
// to two, the reader and the thread that sends the signal, leave no room
// for the watcher: the run goes on without it, and a read of a FIFO no one
// writes, cut short by the signal, still ends it by the signal.
TEST(RunInterruption, ARunWhoseWatcherCannotStartGoesOnWithoutIt) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's process limit needs root";
  testproc::ScratchWorkingDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(mkfifo("input", 0600), 0);
  ASSERT_EQ(chmod("input", 0666), 0);
  testproc::write_file("unfinished", "u", 1);
  const auto withoutWatcher = [] {
    alarm(10);
    SendSigtermLater(300, SignalTo::kProcess);
    // A user of this test process's own, whom no other process counts for.
    const uid_t user = static_cast<uid_t>(1000000 + getpid());
    const struct rlimit two = {2, 2};
    if (setrlimit(RLIMIT_NPROC, &two) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
      std::exit(5);
    CatchRunInterruptions();
    std::ifstream status("/proc/self/status");
    std::string key;
    long threads = 0;
    while (status >> key)
      if (key == "Threads:") status >> threads;
    if (threads != 2) std::exit(6);
    const InterruptionCleanup undo([] { std::remove("unfinished"); });
    ReadAsTheRunDoes(Reader::kVolumeOpen, "input");
    std::exit(3);
  };
  EXPECT_EXIT(withoutWatcher(), ::testing::KilledBySignal(SIGTERM), "^$");
  EXPECT_FALSE(fs::exists("unfinished"));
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
