#include "RunDirectoryLock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// A run's lock file left in its output directory by a killed run of another
// user, as the run of this user meets it.
TEST(RunDirectoryLock, AnotherUsersLockFile) {
  if (geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
  constexpr uid_t kOwner = 61001, kRunner = 61002;
  struct Case {
    const char* what;
    mode_t directory;  // of out/, owned by root
    int file;          // mode of the lock file kOwner left; -1: none
    bool held;         // by a run that still goes on
    int status;
    const char* message;
    bool left;  // the file is there after the run
  };
  const Case cases[] = {
      {"readable only", 0777, 0644, false, 0, "", false},
      {"writable only", 0777, 0222, false, 0, "", false},
      // The run may not remove it; it leaves the file and succeeds.
      {"in a sticky directory", 01777, 0644, false, 0, "", true},
      {"held by a run", 0777, 0644, true, 1,
       "^\nError: out/ is in use by another registration run \\(out/.tarvex.lock is locked\\); "
       "start this run when that one has ended, or give it another output directory.\n$",
       true},
      {"closed to this user", 0777, 0, false, 1,
       "^\nError: cannot open the output directory's lock file out/.tarvex.lock: Permission "
       "denied \\(it belongs to user 61001, mode 0000\\); remove it when no registration run "
       "uses out/.\n$",
       true},
      {"none, in a directory closed to this user", 0755, -1, false, 1,
       "^\nError: cannot create the output directory's lock file out/.tarvex.lock: Permission "
       "denied\n$",
       false},
  };
  for (const Case& c : cases) {
    testproc::ScratchWorkingDir dir;
    ASSERT_EQ(chmod(".", 0755), 0);
    fs::create_directory("out");
    ASSERT_EQ(chmod("out", c.directory), 0);
    int held = -1;
    if (c.file >= 0) {
      held = open("out/.tarvex.lock", O_RDWR | O_CREAT, 0600);
      ASSERT_GE(held, 0);
      ASSERT_EQ(fchown(held, kOwner, kOwner), 0);
      ASSERT_EQ(fchmod(held, static_cast<mode_t>(c.file)), 0);
      if (c.held) {
        EXPECT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
      }
    }
    EXPECT_EXIT(
        {
          if (setgroups(0, nullptr) != 0 || setresgid(kRunner, kRunner, kRunner) != 0 ||
              setresuid(kRunner, kRunner, kRunner) != 0)
            std::exit(5);
          {
            const RunDirectoryLock lock("out/");
            if (!fs::exists("out/.tarvex.lock")) std::exit(6);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(c.status), c.message)
        << c.what;
    if (held >= 0) close(held);
    EXPECT_EQ(fs::exists("out/.tarvex.lock"), c.left) << c.what;
  }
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
