#include "OutsideCommand.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void RunOutsideCommand(const OutsideCommand& command) {
  const std::string& name = command.argv.at(0);
  std::vector<char*> argv;
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, name.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    std::fprintf(stderr, "\nError: cannot run %s: %s\n", name.c_str(), std::strerror(spawned));
    std::exit(1);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    std::fprintf(stderr, "\nError: cannot run %s: %s\n", name.c_str(), std::strerror(errno));
    std::exit(1);
  }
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

void RemoveLeftoverFile(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return;
  std::fprintf(stderr, "\nError: cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
  std::exit(1);
}
