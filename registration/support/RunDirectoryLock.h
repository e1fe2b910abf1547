// Keeps two registration runs from writing into one output directory at once.
//
// Runs that share an output directory write files of the same names (the
// level files, the fields the next level reads), so two of them at once
// read each other's fields and leave results of neither. A run holds an
// advisory lock on the file ".tarvex.lock" under its output prefix
// ("out/.tarvex.lock" for "-D out/"; the prefix "out/run1_" locks
// "out/run1_.tarvex.lock", as its files start with that text) for as long as
// it writes there; a second run finds it held and refuses to start.
//
// The lock is taken once per process and directory: a run that starts
// in-process runs into its own directory (the longitudinal programs) holds
// it for them. The file is removed when the last holder lets it go, also
// when the process ends by exit or by an interruption (RunInterruption), so
// nothing is left beside the results; a process that is killed leaves an
// unlocked file, which the next run takes over, whoever made it: a file
// this user may only read is locked through a descriptor for reading, and
// one it may not remove (another user's, in a sticky directory) is left
// where it is when the run ends.
#ifndef VQX_REGISTRATION_SUPPORT_RUNDIRECTORYLOCK_H
#define VQX_REGISTRATION_SUPPORT_RUNDIRECTORYLOCK_H

#include <string>

#include "RunInterruption.h"

class RunDirectoryLock {
 public:
  // Takes the lock of `prefix`, or ends the process with status 1 after
  // "\nError: <prefix> is in use by another registration run (<lock file>
  // is locked); start this run when that one has ended, or give it another
  // output directory.\n" on standard error; a lock file that cannot be
  // created, or one that exists and this user may neither read nor write,
  // is reported with the system's reason, status 1. On a file system
  // without locks the run goes on after a warning.
  explicit RunDirectoryLock(const std::string& prefix);
  ~RunDirectoryLock();
  RunDirectoryLock(const RunDirectoryLock&) = delete;
  RunDirectoryLock& operator=(const RunDirectoryLock&) = delete;

  // The lock file of `prefix`.
  static std::string FileOf(const std::string& prefix);

 private:
  // Lets this run's hold go (the file goes with the process's last one).
  void Release();

  int held_;  // the index of the process's hold; -1 when unguarded or let go
  InterruptionCleanup interrupted_;
};

#endif
