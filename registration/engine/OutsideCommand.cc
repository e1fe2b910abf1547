#include "OutsideCommand.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "RunInterruption.h"

extern char** environ;

std::string ShellWord(const std::string& text) {
  std::string word = "'";
  for (char c : text) {
    if (c == '\'')
      word += "'\\''";
    else
      word += c;
  }
  return word + "'";
}

std::string OperandName(const std::string& name) {
  return (!name.empty() && name[0] == '-') ? "./" + name : name;
}

namespace {

[[noreturn]] void CannotRun(const std::string& name, int error) {
  std::fprintf(stderr, "\nError: cannot run %s: %s\n", name.c_str(), std::strerror(error));
  std::exit(1);
}

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* here = getcwd(nullptr, 0);
  if (here == nullptr) return path;
  const std::string absolute = std::string(here) + "/" + path;
  std::free(here);
  return absolute;
}

// Waits for the child and returns its status, passing on to it each
// signal this process notes meanwhile that the child has not had from the
// terminal already. The handlers only note a signal, so the wait looks at
// the note every few milliseconds rather than hoping to be woken. None had
// been noted when the child was started.
int WaitPassingOnInterruptions(pid_t child, const std::string& name) {
  int passedOn = 0;
  for (;;) {
    int status = 0;
    const pid_t waited = waitpid(child, &status, WNOHANG);
    if (waited == child) return status;
    if (waited < 0 && errno != EINTR) CannotRun(name, errno);
    const int noted = InterruptionsToPassOn();
    if (noted != passedOn) {
      kill(child, InterruptingSignal());
      passedOn = noted;
    }
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

std::string FindOnPath(const std::string& name) {
  if (name.empty()) CannotRun(name, ENOENT);
  if (name.find('/') != std::string::npos) {
    if (!IsExecutableFile(name)) CannotRun(name, access(name.c_str(), F_OK) == 0 ? EACCES : ENOENT);
    return Absolute(name);
  }
  std::string path;
  if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    path.resize(confstr(_CS_PATH, nullptr, 0));
    confstr(_CS_PATH, path.data(), path.size());
    path.resize(std::strlen(path.c_str()));
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string directory = path.substr(start, colon == std::string::npos ? colon : colon - start);
    if (directory.empty()) directory = ".";  // an empty entry is the working directory
    const std::string candidate = directory + "/" + name;
    if (IsExecutableFile(candidate)) return Absolute(candidate);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  CannotRun(name, ENOENT);
}

void RunOutsideCommand(const OutsideCommand& command) {
  const std::string& name = command.argv.at(0);
  const std::string program = command.program.empty() ? FindOnPath(name) : command.program;
  std::vector<char*> argv;
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  // Looked at last before the start: a flush into a full pipe may wait long,
  // and a Ctrl-C noted until now reached no command (the command would run
  // to its end before the run does).
  EndRunIfInterrupted();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!command.directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, command.directory.c_str());
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) CannotRun(name, spawned);
  const int status = WaitPassingOnInterruptions(child, name);
  // A command ended by the signal passed on to it did not fail: the run ends
  // by that signal.
  EndRunIfInterrupted();
  int code = 0;
  if (WIFEXITED(status))
    code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    code = 128 + WTERMSIG(status);
  if (code != 0) {
    std::fprintf(stderr, "\nError: %s failed with exit status %d.\n", name.c_str(), code);
    std::exit(1);
  }
}

void MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return;
  const int error = errno;
  struct stat info;
  if (error == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  std::fprintf(stderr, "\nError: cannot create directory %s: %s\n", path.c_str(),
               std::strerror(error));
  std::exit(1);
}
