// Matrices between voxel grids and axis orientation codes.
#include "functions/voxelmatrix.h"

#include <gtest/gtest.h>

#include "function_fixtures.h"

using VOLARIS::volume;

namespace {

template <class T>
class VoxelMatrix : public testing::Test {};
TYPED_TEST_SUITE(VoxelMatrix, VoxelTypes);

TYPED_TEST(VoxelMatrix, BetweenRadiologicalVolumes) {
  volume<TypeParam> coarse(4, 4, 4), fine(8, 8, 8), same(4, 4, 4);
  coarse.setdims(2, 2, 2);
  same.setdims(2, 2, 2);
  const NEWMAT::Matrix identity = NEWMAT::IdentityMatrix(4);
  // Voxels of 2 mm map to voxels of 1 mm, so index 1 in coarse is index 2 in fine.
  expect_matrix_near(VOLARIS::VolarisVox2VolarisVoxMatrix(identity, coarse, fine), diag4(2, 2, 2));
  expect_matrix_near(VOLARIS::VolarisVox2VolarisVoxMatrix(identity, coarse, same), identity);
  // A translation of 3 mm is 1.5 voxels of the second volume.
  NEWMAT::Matrix expected = diag4(2, 2, 2);
  // The second volume in this call is fine, whose voxels are 1 mm wide, so the offset is 3 of its
  // indices.
  expected(1, 4) = 3;
  expect_matrix_near(VOLARIS::VolarisVox2VolarisVoxMatrix(translation(3, 0, 0), coarse, fine), expected);
}

TYPED_TEST(VoxelMatrix, NeurologicalVolumesCountXFromTheFarEnd) {
  volume<TypeParam> neuro(10, 4, 4), radio(10, 4, 4);
  // The coded sform with a positive determinant makes the order 1; a volume without coded
  // transforms counts as -1.
  neuro.set_sform(1, NEWMAT::IdentityMatrix(4));
  ASSERT_EQ(neuro.left_right_order(), 1);
  ASSERT_EQ(radio.left_right_order(), -1);
  NEWMAT::Matrix expected = diag4(-1, 1, 1);
  // With 10 voxels along x the mapping is 9 - x, so 0 and 9 change places. It is its own inverse,
  // hence the same matrix in both directions, and between two such volumes the flips cancel.
  expected(1, 4) = 9;
  const NEWMAT::Matrix identity = NEWMAT::IdentityMatrix(4);
  expect_matrix_near(VOLARIS::VolarisVox2VolarisVoxMatrix(identity, neuro, radio), expected);
  expect_matrix_near(VOLARIS::VolarisVox2VolarisVoxMatrix(identity, radio, neuro), expected);
  expect_matrix_near(VOLARIS::VolarisVox2VolarisVoxMatrix(identity, neuro, neuro), identity);
}

TYPED_TEST(VoxelMatrix, AxisOrientations) {
  const struct {
    int sformcode;
    NEWMAT::Matrix sform;
    int qformcode;
    NEWMAT::Matrix qform;
    int i, j, k;
  } cases[] = {
      {0, NEWMAT::IdentityMatrix(4), 0, NEWMAT::IdentityMatrix(4), 2, 3, 5},
      {1, NEWMAT::IdentityMatrix(4), 0, NEWMAT::IdentityMatrix(4), 1, 3, 5},
      {0, NEWMAT::IdentityMatrix(4), 1, diag4(1, -1, -1), 1, 4, 6},
      {2, diag4(-2, 2, -2), 1, NEWMAT::IdentityMatrix(4), 2, 3, 6},
  };
  for (const auto& c : cases) {
    volume<TypeParam> v(2, 2, 2);
    v.set_sform(c.sformcode, c.sform);
    v.set_qform(c.qformcode, c.qform);
    int i = 0, j = 0, k = 0;
    VOLARIS::get_axis_orientations(v, i, j, k);
    EXPECT_EQ(i, c.i);
    EXPECT_EQ(j, c.j);
    EXPECT_EQ(k, c.k);
  }
}

}  // namespace
