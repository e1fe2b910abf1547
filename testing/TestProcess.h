// Support for end-to-end tests: a scratch directory that removes itself and a
// way to run a program with an argument vector and collect what it printed.
#ifndef VQX_TESTING_TESTPROCESS_H
#define VQX_TESTING_TESTPROCESS_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testproc {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A scratch directory that is the working directory for its lifetime; the
// previous one is restored after. For in-process tests of code that writes
// relative names.
class ScratchWorkingDir {
 public:
  ScratchWorkingDir();
  ~ScratchWorkingDir();
  ScratchWorkingDir(const ScratchWorkingDir&) = delete;
  ScratchWorkingDir& operator=(const ScratchWorkingDir&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_;
};

struct Result {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out, err;
};

// Runs argv[0] with the given arguments (no shell), in `cwd` when not empty,
// with `env` entries ("NAME=value") added to the environment.
Result run(const std::vector<std::string>& argv, const std::string& cwd = "",
           const std::vector<std::string>& env = {});

// run(), with `watch` on a thread of its own from the start of the program
// until its output has ended, told the program's pid and whether its output
// has ended. The program is reaped only after `watch` has returned, so the
// pid names it for as long as `watch` may signal it.
Result run_watched(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::string>& env,
                   const std::function<void(pid_t, const std::atomic<bool>&)>& watch);

// run(), sending the program `signal` once the file `trigger` (relative to
// `cwd`) exists; the program may end before that, unsignalled.
Result run_interrupted(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::vector<std::string>& env, const std::string& trigger,
                       int signal);

// Replaces `path` with a FIFO that no one writes, at once: a program that
// opens it meanwhile finds the one or the other.
void make_fifo(const std::string& path);

// Whether the main thread of process `pid` is blocked in an open or a read
// (of a FIFO no one writes, say), as /proc/<pid>/syscall shows it.
bool blocked_reading(pid_t pid);

// run(), sending the program `signal` once its main thread has stayed
// blocked in an open or a read for 100 ms, after the file `trigger`
// (relative to `cwd`; none when empty) exists and `prepare` (when given) has
// run. A program not so blocked within a minute, or still running ten
// seconds after the signal, is killed (SIGKILL): a run that the signal does
// not end fails rather than hangs.
Result run_interrupted_when_blocked(const std::vector<std::string>& argv, const std::string& cwd,
                                    const std::vector<std::string>& env,
                                    const std::string& trigger,
                                    const std::function<void()>& prepare, int signal);

std::vector<unsigned char> read_file(const std::string& path);
void write_file(const std::string& path, const void* data, std::size_t bytes);
bool exists(const std::string& path);
// The 64-bit FNV-1a digest of a file's bytes as 16 hex digits ("missing" when
// the file cannot be read): outputs compared with values recorded earlier.
std::string digest(const std::string& path);
// The digest of each named file under `dir`, by name.
template <typename Names>
std::map<std::string, std::string> digests(const std::string& dir, const Names& names) {
  std::map<std::string, std::string> out;
  for (const std::string& name : names) out[name] = digest(dir + "/" + name);
  return out;
}
// Digests as the entries of a C++ table ({"name", "digest"}, ...), for a test
// to print when a deliberate change moves the bytes it recorded.
std::string digest_table(const std::map<std::string, std::string>& digests);

// True in the sanitizer build, where end-to-end flows run on smaller data so
// that they stay quick.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace testproc

#endif
