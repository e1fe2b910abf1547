/*
 * Writes a list of voxels as a byte mask and reads the file back, checking size, voxel order and
 * marker value, then the exit when the path cannot be opened.
 */
#include "DrivingVoxels.h"

#include <gtest/gtest.h>

#include <vector>

#include "TestProcess.h"

namespace {

TEST(SaveDrivingVoxel, MarksListedVoxelsWith255) {
  testproc::TempDir dir;
  const Ivector3d points[] = {{1, 2, 0}, {0, 0, 2}, {3, 4, 1}, {1, 2, 0}};
  const std::string path = dir / "kp.img";
  SaveDrivingVoxel(path.c_str(), points, 4, 4, 5, 3);
  const std::vector<unsigned char> bytes = testproc::read_file(path);
  ASSERT_EQ(bytes.size(), 4u * 5 * 3);
  std::vector<unsigned char> expected(bytes.size(), 0);
  // Columns run fastest, then rows, then planes: (1, 2, 0) lands at (0 * 4 + 1) * 5 + 2 = 7. That
  // point is listed twice and still yields 255.
  auto at = [](int z, int x, int y) { return (z * 4 + x) * 5 + y; };
  expected[at(0, 1, 2)] = 255;
  expected[at(2, 0, 0)] = 255;
  expected[at(1, 3, 4)] = 255;
  EXPECT_EQ(bytes, expected);
}

TEST(SaveDrivingVoxelDeath, UnwritablePathEndsWithStatus1) {
  const Ivector3d p{0, 0, 0};
  EXPECT_EXIT(SaveDrivingVoxel("/nonexistent-dir/kp.img", &p, 1, 2, 2, 2),
              testing::ExitedWithCode(1), "nonexistent-dir/kp.img");
}

}  // namespace
