// The file digest that end-to-end tests compare outputs with: published
// 64-bit FNV-1a values, a file longer than one read buffer, a missing file.
#include <gtest/gtest.h>

#include <string>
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

}  // namespace
