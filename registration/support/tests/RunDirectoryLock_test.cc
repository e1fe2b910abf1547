#include "RunDirectoryLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TestProcess.h"

namespace {

namespace fs = std::filesystem;

// The lock as another process holds it: a descriptor of its own, locked.
struct OtherHolder {
  int fd;
  explicit OtherHolder(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_CREAT, 0666)) {
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~OtherHolder() { close(fd); }
};

TEST(RunDirectoryLock, OneHoldPerProcessRemovedWhenTheLastRunEnds) {
  testproc::ScratchWorkingDir dir;
  fs::create_directory("out");
  EXPECT_EQ(RunDirectoryLock::FileOf("out/"), "out/.tarvex.lock");
  EXPECT_EQ(RunDirectoryLock::FileOf("out/run1_"), "out/run1_.tarvex.lock");
  {
    const RunDirectoryLock outer("out/");
    EXPECT_TRUE(fs::exists("out/.tarvex.lock"));
    {
      // An in-process run into the same directory, under another spelling.
      const RunDirectoryLock inner("./out/");
      const RunDirectoryLock sub("out/run1_");
      EXPECT_TRUE(fs::exists("out/run1_.tarvex.lock"));
    }
    EXPECT_FALSE(fs::exists("out/run1_.tarvex.lock"));
    EXPECT_TRUE(fs::exists("out/.tarvex.lock"));
    // Still held: another process is turned away.
    const int fd = open("out/.tarvex.lock", O_RDWR);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
  }
  EXPECT_TRUE(fs::is_empty("out"));

  // A file left by a killed run is taken over, and removed after.
  testproc::write_file("out/.tarvex.lock", "", 0);
  { const RunDirectoryLock again("out/"); }
  EXPECT_TRUE(fs::is_empty("out"));
}

TEST(RunDirectoryLock, HeldByAnotherRunOrNotCreatable) {
  testproc::ScratchWorkingDir dir;
  fs::create_directory("out");
  const OtherHolder other("out/.tarvex.lock");
  EXPECT_EXIT(RunDirectoryLock("out/"), ::testing::ExitedWithCode(1),
              "^\nError: out/ is in use by another registration run \\(out/.tarvex.lock is "
              "locked\\); start this run when that one has ended, or give it another output "
              "directory.\n$");
}

TEST(RunDirectoryLock, LetGoWhenTheProcessEndsByExit) {
  testproc::ScratchWorkingDir dir;
  // Held, never released by its owner, when the process exits.
  EXPECT_EXIT(
      {
        new RunDirectoryLock("");
        std::exit(fs::exists(".tarvex.lock") ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_FALSE(fs::exists(".tarvex.lock"));
  EXPECT_EXIT(RunDirectoryLock("missing/"), ::testing::ExitedWithCode(1),
              "^\nError: cannot create the output directory's lock file missing/.tarvex.lock: No "
              "such file or directory\n$");
}

}  // namespace
