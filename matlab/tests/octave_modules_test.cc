// Runs the Octave check scripts beside this file against the built modules.
// A script prints "<name>: all checks passed" at its end and calls exit(1) on
// a failed check; the host's own chatter on stderr at exit is not judged.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct OctaveRun {
  int status = -1;
  std::string output;
};

OctaveRun runOctave(const std::string& script) {
  const std::string eval = std::string("addpath('") + MODULE_DIR + "'); addpath('" + SCRIPT_DIR +
                           "'); " + script;
  std::vector<std::string> argv = {OCTAVE_CLI, "--norc", "--no-history", "--quiet", "--eval",
                                   eval};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  OctaveRun run;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return run;
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, got);
  close(pipeEnds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

class OctaveScript : public testing::TestWithParam<const char*> {};

TEST_P(OctaveScript, Passes) {
  const std::string name = GetParam();
  const OctaveRun run = runOctave(name);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(name + ": all checks passed"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Modules, OctaveScript,
                         testing::Values("bandredist_check", "bandredist_errors_check",
                                         "riciandenoise_check", "riciandenoise_errors_check"));

}  // namespace
