// The file digest that end-to-end tests compare outputs with: published
// 64-bit FNV-1a values, a file longer than one read buffer, a missing file.
// Running a program: the environment it gets, and no descriptors of a run
// another thread has in progress.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestProcess.h"

namespace {

TEST(TestProcess, DigestIsFnv1aOfTheFileBytes) {
  testproc::TempDir dir;
  struct Case {
    std::string bytes, digest;
  };
  const std::vector<Case> cases = {{"", "cbf29ce484222325"},
                                   {"a", "af63dc4c8601ec8c"},
                                   {"foobar", "85944171f73967e8"}};
  for (const Case& c : cases) {
    testproc::write_file(dir / "f", c.bytes.data(), c.bytes.size());
    EXPECT_EQ(testproc::digest(dir / "f"), c.digest) << '"' << c.bytes << '"';
  }
  // Bytes beyond the first read buffer count too.
  std::string large(200000, 'x');
  testproc::write_file(dir / "f", large.data(), large.size());
  const std::string whole = testproc::digest(dir / "f");
  large.back() = 'y';
  testproc::write_file(dir / "f", large.data(), large.size());
  EXPECT_NE(testproc::digest(dir / "f"), whole);
  EXPECT_EQ(testproc::digest(dir / "none"), "missing");
}

TEST(TestProcess, RunGivesTheEnvironmentAskedAndNoPipesOfOtherRuns) {
  const auto env = testproc::run({"/usr/bin/env"}, "", {"VQX_RUN=1", "HOME=/nowhere", "VQX_RUN=2"});
  ASSERT_EQ(env.status, 0) << env.err;
  // The entries by name; the last one given for a name holds.
  std::multimap<std::string, std::string> entries;
  std::istringstream lines(env.out);
  for (std::string line; std::getline(lines, line);)
    entries.emplace(line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
  ASSERT_EQ(entries.count("VQX_RUN"), 1u) << env.out;
  EXPECT_EQ(entries.find("VQX_RUN")->second, "2");
  ASSERT_EQ(entries.count("HOME"), 1u) << env.out;
  EXPECT_EQ(entries.find("HOME")->second, "/nowhere");
  EXPECT_EQ(entries.count("PATH"), 1u) << "inherited entries stay";

  // The descriptors a program finds open are the same whether or not
  // another run holds its pipes meanwhile.
  const std::vector<std::string> list = {"/bin/ls", "/proc/self/fd"};
  const auto alone = testproc::run(list);
  testproc::Result slow;
  std::thread other([&] { slow = testproc::run({"/bin/sleep", "1"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto beside = testproc::run(list);
  other.join();
  EXPECT_EQ(slow.status, 0);
  EXPECT_EQ(beside.out, alone.out);
}

}  // namespace
