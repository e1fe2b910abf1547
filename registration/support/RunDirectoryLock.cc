#include "RunDirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

struct Hold {
  std::string path;  // absolute, so that a change of directory does not lose it
  int fd;
  dev_t device;
  ino_t inode;
  int count;  // runs of this process holding it; 0 once let go
};

bool SameFile(const struct stat& a, dev_t device, ino_t inode) {
  return a.st_dev == device && a.st_ino == inode;
}

// Removes the file while it is still ours, then lets the lock go: a run
// that opened the file before it was removed finds, once it holds the lock,
// that the name no longer leads to what it locked, and starts again.
void LetGo(Hold& hold) {
  struct stat now;
  if (stat(hold.path.c_str(), &now) == 0 && SameFile(now, hold.device, hold.inode))
    unlink(hold.path.c_str());
  close(hold.fd);
  hold.count = 0;
}

// The holds of this process; those still held when the process ends by exit
// are let go then.
struct Holds {
  std::vector<Hold> list;
  ~Holds() {
    for (Hold& hold : list)
      if (hold.count > 0) LetGo(hold);
  }
};

Holds& ProcessHolds() {
  static Holds holds;
  return holds;
}

[[noreturn]] void Fail(const std::string& path, int error) {
  std::fflush(stdout);
  std::fprintf(stderr, "\nError: cannot create the output directory's lock file %s: %s\n",
               path.c_str(), std::strerror(error));
  std::exit(1);
}

// A lock file there that this user may neither read nor write.
[[noreturn]] void FailClosed(const std::string& path, const std::string& prefix, int error,
                             const struct stat& file) {
  std::string owner = std::to_string(file.st_uid);
  if (const struct passwd* user = getpwuid(file.st_uid)) owner = user->pw_name;
  std::fflush(stdout);
  std::fprintf(stderr,
               "\nError: cannot open the output directory's lock file %s: %s (it belongs to user "
               "%s, mode %04o); remove it when no registration run uses %s.\n",
               path.c_str(), std::strerror(error), owner.c_str(),
               static_cast<unsigned>(file.st_mode & 07777), prefix.empty() ? "./" : prefix.c_str());
  std::exit(1);
}

// The lock file, made when there is none. The file of a killed run of
// another user may be closed to this one for writing; a lock needs only a
// descriptor, so one for reading (or for writing alone) serves as well.
int OpenLockFile(const std::string& absolute, const std::string& path,
                 const std::string& prefix) {
  const int fd = open(absolute.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  const int error = errno;
  struct stat file;
  if ((error != EACCES && error != EPERM) || stat(absolute.c_str(), &file) != 0)
    Fail(path, error);
  for (const int mode : {O_RDONLY, O_WRONLY}) {
    const int other = open(absolute.c_str(), mode | O_CLOEXEC);
    if (other >= 0) return other;
  }
  FailClosed(path, prefix, error, file);
}

}  // namespace

std::string RunDirectoryLock::FileOf(const std::string& prefix) { return prefix + ".tarvex.lock"; }

RunDirectoryLock::RunDirectoryLock(const std::string& prefix)
    : held_(-1), interrupted_([this] { Release(); }) {
  const std::string path = FileOf(prefix);
  std::error_code ignored;
  const std::string absolute = std::filesystem::absolute(path, ignored).string();
  Holds& holds = ProcessHolds();
  for (;;) {
    const int fd = OpenLockFile(absolute, path, prefix);
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
      const int error = errno;
      close(fd);
      Fail(path, error);
    }
    for (std::size_t h = 0; h < holds.list.size(); ++h) {
      Hold& hold = holds.list[h];
      if (hold.count > 0 && SameFile(opened, hold.device, hold.inode)) {
        close(fd);  // a second descriptor would not share the lock
        ++hold.count;
        held_ = static_cast<int>(h);
        return;
      }
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error != EWOULDBLOCK) {
        // A file system without locks: the run goes on unguarded.
        Hold unguarded{absolute, fd, opened.st_dev, opened.st_ino, 1};
        LetGo(unguarded);
        std::fprintf(stderr,
                     "Warning: cannot lock %s (%s); runs into this directory at the same "
                     "time are not detected.\n",
                     path.c_str(), std::strerror(error));
        return;
      }
      close(fd);
      std::fflush(stdout);
      std::fprintf(stderr,
                   "\nError: %s is in use by another registration run (%s is locked); start this "
                   "run when that one has ended, or give it another output directory.\n",
                   prefix.empty() ? "./" : prefix.c_str(), path.c_str());
      std::exit(1);
    }
    struct stat named;
    if (stat(absolute.c_str(), &named) == 0 && SameFile(named, opened.st_dev, opened.st_ino)) {
      holds.list.push_back({absolute, fd, opened.st_dev, opened.st_ino, 1});
      held_ = static_cast<int>(holds.list.size() - 1);
      return;
    }
    close(fd);  // removed by the run that held it: take the new one
  }
}

RunDirectoryLock::~RunDirectoryLock() { Release(); }

void RunDirectoryLock::Release() {
  if (held_ < 0) return;
  Hold& hold = ProcessHolds().list[held_];
  if (--hold.count == 0) LetGo(hold);
  held_ = -1;
}
