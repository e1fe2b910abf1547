// Runs the Octave check scripts beside this file against the built modules.
// A script prints "<name>: all checks passed" at its end and calls exit(1) on
// a failed check; the host's own chatter on stderr at exit is not judged.
#include <string>

#include <gtest/gtest.h>

#include "TestProcess.h"

namespace {

struct OctaveRun {
  int status = -1;
  std::string output;
};

// Runs a check script in the Octave CLI; its output is stdout followed by stderr.
OctaveRun runOctave(const std::string& script) {
  const std::string eval = std::string("addpath('") + MODULE_DIR + "'); addpath('" + SCRIPT_DIR +
                           "'); " + script;
  const testproc::Result r =
      testproc::run({OCTAVE_CLI, "--norc", "--no-history", "--quiet", "--eval", eval});
  return {r.status, r.out + r.err};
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
                                         "riciandenoise_check", "riciandenoise_errors_check",
                                         "help_check"));

}  // namespace
