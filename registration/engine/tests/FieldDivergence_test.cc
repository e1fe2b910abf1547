/*
 * Checks the test that stops a registration whose fields have run away. FindDivergence classifies
 * a set of fields, EndDivergedRun prints the reason and ends the process, and RefuseDivergedFields
 * joins the two, returning normally when nothing is found. The ending calls run in death tests,
 * whose child process shares the scratch directory, so the files it removes are gone for the
 * parent too.
 */
#include "FieldDivergence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CoarserResultPair.h"
#include "TestProcess.h"

namespace {

using Field = mvcd::Volume<Fvector3d>;

// A 10 x 8 x 6 grid: diagonal sqrt(200) = 14.14 voxels.
constexpr int kRows = 10, kColumns = 8, kPlanes = 6;

TEST(FieldDivergence, NonFiniteValuesAndDisplacementsBeyondTheDiagonal) {
  struct Case {
    const char* what;
    Fvector3d value;  // put at one voxel of the second field
    Divergence found;
  };
  const float diagonal = std::sqrt(200.0f);
  // The limit applies to the vector's length, not to its components: (-10, 8, 5.99) has squared
  // length 199.88, just under 200. The square of 3e38 overflows a float to infinity, yet the value
  // itself is finite and must be reported as too long.
  const Case cases[] = {
      {"small", {1.5f, -2.0f, 0.5f}, Divergence::kNone},
      {"along the diagonal, just inside", {-10.0f, 8.0f, 5.99f}, Divergence::kNone},
      {"just beyond the diagonal", {0.0f, 0.0f, diagonal * 1.001f}, Divergence::kTooLong},
      {"finite, with an overflowing square", {3e38f, 0.0f, 0.0f}, Divergence::kTooLong},
      {"NaN", {0.0f, NAN, 0.0f}, Divergence::kNonFinite},
      {"infinite", {-INFINITY, 0.0f, 0.0f}, Divergence::kNonFinite},
  };
  for (const Case& c : cases) {
    Field a(kRows, kColumns, kPlanes), b(kRows, kColumns, kPlanes);
    a.v[2][3][4] = {1.0f, 1.0f, 1.0f};
    // The last voxel of the last field is used, so a scan that stops early in any dimension misses
    // it.
    b.v[kPlanes - 1][kRows - 1][kColumns - 1] = c.value;
    EXPECT_EQ(FindDivergence({a.v, b.v}, kRows, kColumns, kPlanes), c.found) << c.what;
    EXPECT_EQ(FindDivergence({a.v}, kRows, kColumns, kPlanes), Divergence::kNone) << c.what;
  }
  // NaN beside a long displacement is reported as NaN.
  Field a(kRows, kColumns, kPlanes);
  // The long displacement comes first in memory, so a search that returned at its first finding
  // would give the wrong answer.
  a.v[0][0][0] = {100.0f, 0.0f, 0.0f};
  a.v[5][9][7] = {NAN, 0.0f, 0.0f};
  EXPECT_EQ(FindDivergence({a.v}, kRows, kColumns, kPlanes), Divergence::kNonFinite);
}

TEST(FieldDivergence, TheRunEndsNamingWhereAndWhyAndLeavesNoPartialResult) {
  testproc::ScratchWorkingDir dir;
  for (const char* name : {"warp.img", "warp_inverse.img", "Forward-3.img"})
    testproc::write_file(name, "x", 1);
  const DivergedRun run{2, 7, "Deform_RATE_S[1] = 1000, smoothFactor = 0.1"};
  // The pair level 1 wrote under the result names goes with the run.
  const auto diverged = [&run] {
    // Still in scope when the process ends, so the pair has to be removed by the ending of the
    // run, not by leaving this block.
    const CoarserResultPair coarser("warp.img", "warp_inverse.img");
    EndDivergedRun(Divergence::kNonFinite, run, kRows, kColumns, kPlanes);
  };
  EXPECT_EXIT(diverged(),
              ::testing::ExitedWithCode(1),
              "^\nError: the registration diverged at level 2, iteration i=7: a field holds a "
              "value that is not a finite number; the step size is driven by Deform_RATE_S\\[1\\] "
              "= 1000, smoothFactor = 0.1.\n$");
  EXPECT_FALSE(testproc::exists("warp.img"));
  EXPECT_FALSE(testproc::exists("warp_inverse.img"));
  EXPECT_TRUE(testproc::exists("Forward-3.img"));

  Field f(kRows, kColumns, kPlanes);
  f.v[1][1][1] = {0.0f, 20.0f, 0.0f};
  EXPECT_EXIT(
      RefuseDivergedFields({f.v}, kRows, kColumns, kPlanes, [&] { return run; }),
      ::testing::ExitedWithCode(1),
      "a displacement is longer than the diagonal of the 10 x 8 x 6 grid \\(14.1 voxels\\)");
  // 14.0 is below 14.14, so this call must return; it runs in the test process itself, which an
  // exit would end.
  f.v[1][1][1] = {0.0f, 14.0f, 0.0f};
  RefuseDivergedFields({f.v}, kRows, kColumns, kPlanes, [&] { return run; });
}

}  // namespace
