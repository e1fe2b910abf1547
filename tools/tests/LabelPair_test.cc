// The label editors' raw volume writer and readers at the module's size.
#include "LabelPair.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "TestProcess.h"
#include "mvcd.h"

namespace {

using testproc::TempDir;

// The sizes are globals of the labelpair module, set before each test to match the 3, 4, 2 volumes
// built below.
class LabelPairVolumes : public ::testing::Test {
 protected:
  // 4 columns (y), 3 rows (x), 2 slices (z).
  void SetUp() override {
    labelpair::y_size = 4;
    labelpair::x_size = 3;
    labelpair::z_size = 2;
  }
};

TEST_F(LabelPairVolumes, WriteImageUcharWritesEveryRowInFileOrder) {
  TempDir dir;
  mvcd::Volume<unsigned char> v(3, 4, 2);
  std::vector<unsigned char> expected;
  for (int z = 0; z < 2; ++z)
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 4; ++y) {
        // Gives each voxel a distinct value, at most 123, so a swapped axis shows up in the
        // comparison.
        v.v[z][x][y] = static_cast<unsigned char>(100 * z + 10 * x + y);
        expected.push_back(v.v[z][x][y]);
      }
  labelpair::WriteImageUchar((dir / "v.raw").c_str(), v.v);
  EXPECT_EQ(testproc::read_file(dir / "v.raw"), expected);

  // Read back from an offset, as a segmentation whose voxels follow others.
  std::vector<unsigned char> shifted(7, 0xFF);
  // The seven leading 0xFF bytes match no voxel value, so a reader that ignored the offset would
  // fail.
  shifted.insert(shifted.end(), expected.begin(), expected.end());
  testproc::write_file(dir / "s.img", shifted.data(), shifted.size());
  mvcd::Volume<unsigned char> back(3, 4, 2);
  labelpair::ReadImageUchar((dir / "s.img").c_str(), back.v, 7);
  for (int z = 0; z < 2; ++z)
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 4; ++y) EXPECT_EQ(back.v[z][x][y], v.v[z][x][y]);
}

TEST_F(LabelPairVolumes, WriteImageUcharEndsTheProcessWhenItCannotWrite) {
  TempDir dir;
  mvcd::Volume<unsigned char> v(3, 4, 2);
  const std::string target = dir.path();  // a directory
  // The exit check matches standard error only, so the child points stdout there; flushing first
  // keeps earlier buffered output out of the exact match. A directory cannot be opened for
  // writing, which forces the failure.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(2, 1);
        labelpair::WriteImageUchar(target.c_str(), v.v);
      },
      testing::ExitedWithCode(1), "^error: cannot write " + target + "\n$");
}

}  // namespace
