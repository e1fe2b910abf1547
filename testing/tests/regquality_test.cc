// regquality as a process: its figures on fields whose answers are known.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestProcess.h"
#include "phantom.h"

namespace {

// Reading stops at the first pair that does not parse as a name and a number, so figures after it
// are absent and a later at() throws, which fails the test. A repeated name keeps its last value.
std::map<std::string, double> Figures(const std::string& text) {
  std::map<std::string, double> figures;
  std::stringstream in(text);
  std::string name;
  double value;
  while (in >> name >> value) figures[name] = value;
  return figures;
}

// Writes the elements as raw bytes with no header, so T must be a type that can be copied byte for
// byte.
template <typename T>
void Put(const std::string& path, const std::vector<T>& v) {
  testproc::write_file(path, v.data(), v.size() * sizeof(T));
}

TEST(regquality, FiguresOfKnownFields) {
  testproc::TempDir dir;
  const phantom::Grid g(20, 18, 14);
  const auto templ = phantom::to_bytes(phantom::head(g, {}));
  const auto known = phantom::smooth_field(g, 1.5f, 3);
  Put(dir / "T.img", templ);
  // S is T warped by the known field, so that field is the right answer against which the endpoint
  // errors are measured.
  Put(dir / "S.img", phantom::warp(g, templ, known, false));
  Put(dir / "known.img", known);
  Put(dir / "zero.img", std::vector<Fvector3d>(g.count(), Fvector3d{0, 0, 0}));
  const std::vector<std::string> sizes = {"20", "18", "14"};

  // No motion: nothing changes, every Jacobian is 1, the error is |known|.
  std::vector<std::string> args = {REGQUALITY_PATH, dir / "T.img", dir / "S.img", dir / "zero.img",
                                   dir / "zero.img"};
  // The sizes follow the four paths, which leaves the backward field at args[4], the entry
  // replaced for the second run.
  args.insert(args.end(), sizes.begin(), sizes.end());
  args.insert(args.end(), {"--known", dir / "known.img"});
  testproc::Result r = testproc::run(args);
  // A fatal check, because the at() calls below would throw on the missing figures of a failed
  // run.
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = Figures(r.out);
  EXPECT_GT(f.at("mask_voxels"), 0);
  EXPECT_DOUBLE_EQ(f.at("ncc_after"), f.at("ncc_before"));
  EXPECT_DOUBLE_EQ(f.at("mse_after"), f.at("mse_before"));
  EXPECT_GT(f.at("mse_before"), 0);
  EXPECT_EQ(f.at("detj_positive_share"), 1.0);
  EXPECT_EQ(f.at("detj_min"), 1.0);
  EXPECT_EQ(f.at("inverse_consistency"), 0.0);
  // Keeps the test meaningful: a known field close to zero would make the comparison of the two
  // errors hold trivially.
  EXPECT_GT(f.at("endpoint_error_before"), 0.1);
  EXPECT_DOUBLE_EQ(f.at("endpoint_error"), f.at("endpoint_error_before"));

  // The known field as the backward field has no endpoint error.
  args[4] = dir / "known.img";
  r = testproc::run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  f = Figures(r.out);
  EXPECT_EQ(f.at("endpoint_error"), 0.0);
}

TEST(regquality, BadArgumentsAndShortFiles) {
  testproc::TempDir dir;
  // 511 bytes, one fewer than an 8 x 8 x 8 byte volume needs.
  const std::vector<unsigned char> bytes(8 * 8 * 8 - 1, 1);
  Put(dir / "short.img", bytes);
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"a", "b"}, "regquality: wrong number of arguments"},
      {{"a", "b", "c", "d", "8", "x", "8"}, "sizes are whole numbers"},
      {{"a", "b", "c", "d", "8", "8", "8", "--nope", "e"}, "unknown option --nope"},
      {{dir / "short.img", "b", "c", "d", "8", "8", "8"}, "short.img: file too short"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {REGQUALITY_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testproc::Result r = testproc::run(args);
    EXPECT_EQ(r.status, 1);
    // Only a part of the error text is compared, so the directory in front of "short.img" does not
    // matter.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
