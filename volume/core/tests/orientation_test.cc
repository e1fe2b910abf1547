// Voxel-to-world matrices, the left-right order and the axis reordering of volumes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/volaris.h"
#include "image_exception_capture.h"

using VOLARIS::volume;

namespace {

// NEWMAT indexes from 1. The identity supplies the last row and column, 0 0 0 1, so the result is
// an affine with scaling and no translation.
NEWMAT::Matrix diag4(double a, double b, double c) {
  NEWMAT::Matrix m = NEWMAT::IdentityMatrix(4);
  m(1, 1) = a;
  m(2, 2) = b;
  m(3, 3) = c;
  return m;
}

// Expects at least four rows of four values and doesn't check it. The indices shift from 0-based
// in r to 1-based in the matrix.
NEWMAT::Matrix rows(const std::vector<std::vector<double>>& r) {
  NEWMAT::Matrix m(4, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m(i + 1, j + 1) = r[i][j];
  return m;
}

// The ASSERT lines leave only this helper, so on a size mismatch no element is read but the
// calling test runs on. A tolerance of 0.0 demands exact equality.
void expect_matrix_near(const NEWMAT::Matrix& actual, const NEWMAT::Matrix& expected, double tol = 1e-5) {
  ASSERT_EQ(actual.Nrows(), expected.Nrows());
  ASSERT_EQ(actual.Ncols(), expected.Ncols());
  for (int i = 1; i <= actual.Nrows(); ++i)
    for (int j = 1; j <= actual.Ncols(); ++j) EXPECT_NEAR(actual(i, j), expected(i, j), tol) << "(" << i << "," << j << ")";
}

// Each voxel holds its linear index, so a value names where it came from.
volume<int> labelled(int nx, int ny, int nz) {
  volume<int> v(nx, ny, nz);
  int* p = v.nsfbegin();
  // Storage runs along x first, then y, then z: in a 10x10x10 volume voxel (9, 3, 4) holds 9 + 30
  // + 400 = 439.
  for (int i = 0; i < nx * ny * nz; ++i) p[i] = i;
  return v;
}

// Takes a snapshot of the whole buffer, whatever the region, so later changes to v don't reach it.
std::vector<int> voxels(const volume<int>& v) { return std::vector<int>(v.fbegin(), v.fend()); }

// ---- Matrices and the left-right order ----------------------------------------------------

TEST(Orientation, FreshVolume) {
  volume<float> v(4, 5, 6);
  v.setdims(2.0f, 3.0f, 4.0f);
  // Neither transform has a code yet, and without one the order reads -1.
  EXPECT_EQ(v.left_right_order(), -1);
  expect_matrix_near(v.niftivox2volarisvox_mat(), NEWMAT::IdentityMatrix(4), 0.0);
}

TEST(Orientation, VoxelToMillimetresPrefersTheCodedSform) {
  volume<float> v(4, 5, 6);
  v.setdims(2.0f, 3.0f, 4.0f);
  // With both codes at 0 the matrix falls back to the voxel sizes on the diagonal.
  expect_matrix_near(v.volarisvox2mm_mat(), diag4(2, 3, 4), 0.0);
  NEWMAT::Matrix q = diag4(-1, 1, 1);
  q(1, 4) = 0.1;
  v.set_qform(1, q);
  // The translation comes back as the float nearest to 0.1, so the expected value takes the same
  // trip through single precision.
  EXPECT_EQ(v.volarisvox2mm_mat()(1, 4), static_cast<double>(0.1f));
  // The qform is still coded here; the sform wins over it.
  v.set_sform(4, diag4(5, 5, 5));
  expect_matrix_near(v.volarisvox2mm_mat(), diag4(5, 5, 5), 0.0);
}

struct OrderCase {
  const char* name;
  int sformcode;
  NEWMAT::Matrix sform;
  int qformcode;
  NEWMAT::Matrix qform;
  int order;
};

// A coded matrix with a negative determinant gives -1, otherwise 1, and two coded matrices that
// disagree give 0. A matrix whose code is 0 has no say, which is why several cases pair it with
// the opposite sign.
TEST(Orientation, LeftRightOrderFollowsTheCodedDeterminants) {
  const std::vector<OrderCase> cases = {
      {"radiological sform", 1, diag4(-2, 2, 2), 0, diag4(2, 2, 2), -1},
      {"neurological sform", 1, diag4(2, 2, 2), 0, diag4(-2, 2, 2), 1},
      {"qform decides without sform", 0, diag4(-2, 2, 2), 2, diag4(2, 2, 2), 1},
      {"codes disagree", 1, diag4(2, 2, 2), 1, diag4(-2, 2, 2), 0},
      {"singular counts as neurological", 1, diag4(0, 2, 2), 0, diag4(2, 2, 2), 1},
  };
  for (const OrderCase& c : cases) {
    // A new volume per case keeps the codes of the previous case out. The transform setters work
    // on a const volume.
    const volume<short> v(2, 2, 2);
    v.set_sform(c.sformcode, c.sform);
    v.set_qform(c.qformcode, c.qform);
    EXPECT_EQ(v.left_right_order(), c.order) << c.name;
  }
}

TEST(Orientation, SwapMatrices) {
  volume<char> v(64, 64, 30);
  v.setdims(3.0f, 3.0f, 3.0f);
  // A reversed axis gets the offset (size - 1) * voxel size: (64 - 1) * 3 = 189.
  expect_matrix_near(v.swapmat(-1, 2, 3), rows({{-1, 0, 0, 189}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}), 0.0);
  expect_matrix_near(v.swapmat("y", "x", "z"), rows({{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}), 0.0);
  // An unknown axis name raises nothing here; it leaves its row at zero.
  expect_matrix_near(v.swapmat("a", "y", "z"), rows({{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}), 0.0);
  // The minus sign may stand before or after the letter. Row 1 reverses z, with offset (30 - 1) *
  // 3 = 87.
  expect_matrix_near(v.swapmat("z-", "-y", "x"), rows({{0, 0, -1, 87}, {0, -1, 0, 189}, {1, 0, 0, 0}, {0, 0, 0, 1}}), 0.0);
}

TEST(Orientation, NiftiVoxelsOfANeurologicalFileHeldRadiologically) {
  volume<float> v(10, 4, 3);
  v.setdims(2.0f, 2.0f, 2.0f);
  v.set_storedradiological(false);
  v.set_sform(1, diag4(-2, 2, 2));
  // Stored and held orders differ, so x is reversed. This matrix counts in voxels, not
  // millimetres, hence 10 - 1 = 9 and not 18.
  expect_matrix_near(v.niftivox2volarisvox_mat(), rows({{-1, 0, 0, 9}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}));
  // Stored neurologically and still neurological: nothing to undo.
  v.set_sform(1, diag4(2, 2, 2));
  expect_matrix_near(v.niftivox2volarisvox_mat(), NEWMAT::IdentityMatrix(4), 0.0);
}

// ---- Axis reordering ----------------------------------------------------------------------

TEST(SwapDimensions, ReflectingPermutationMovesVoxelsAndKeepsTheOrder) {
  volume<int> v = labelled(10, 20, 30);
  v.setdims(1.0f, 2.0f, 3.0f);
  NEWMAT::Matrix sform = diag4(1, 2, 3);
  sform(1, 4) = -5;
  v.set_sform(1, sform);
  // The swap works in place, so a full copy must be taken first to compare against.
  const volume<int> old = v;
  ASSERT_EQ(old.left_right_order(), 1);

  // Exchanging two axes is a reflection, which by itself would turn the left-right order over.
  v.swapdimensions(2, 1, 3);
  ASSERT_EQ(v.xsize(), 20);
  ASSERT_EQ(v.ysize(), 10);
  ASSERT_EQ(v.zsize(), 30);
  EXPECT_EQ(v.xdim(), 2.0f);
  EXPECT_EQ(v.ydim(), 1.0f);
  // The positions are in old coordinates; the new volume is read with x and y exchanged.
  for (const auto& p : std::vector<std::vector<int>>{{0, 0, 0}, {9, 19, 29}, {3, 7, 11}})
    EXPECT_EQ(v(p[1], p[0], p[2]), old(p[0], p[1], p[2]));
  EXPECT_EQ(v.left_right_order(), 1);
  // Read from the right: new voxel to new millimetres, back through the swap to old millimetres,
  // to the old voxel, then to the world. The swap matrix uses -2 and not 2, which makes its
  // determinant +1, so the order stays 1.
  const NEWMAT::Matrix expected = sform * old.sampling_mat().i() * old.swapmat(-2, 1, 3).i() * v.sampling_mat();
  expect_matrix_near(v.sform_mat(), expected);
  EXPECT_EQ(v.sform_code(), 1);
}

TEST(SwapDimensions, RotationKeepsEveryWorldPosition) {
  volume<int> v = labelled(4, 5, 6);
  v.setdims(1.0f, 2.0f, 3.0f);
  v.set_qform(2, diag4(1, 2, 3));
  const volume<int> old = v;
  // New x comes from old z, new y from old x and new z from old y. This cyclic change is a
  // rotation, so no axis has to be reversed to keep the order.
  v.swapdimensions("z", "x", "y");
  ASSERT_EQ(v.xsize(), 6);
  EXPECT_EQ(v(5, 3, 4), old(3, 4, 5));
  // New voxel (5, 3, 4) lies where old voxel (3, 4, 5) does.
  NEWMAT::ColumnVector p(4);
  // The trailing 1 lets the translation column take part in the product.
  p << 5 << 3 << 4 << 1;
  NEWMAT::ColumnVector q(4);
  q << 3 << 4 << 5 << 1;
  const NEWMAT::ColumnVector world = v.qform_mat() * p;
  const NEWMAT::ColumnVector expected = old.qform_mat() * q;
  for (int i = 1; i <= 4; ++i) EXPECT_NEAR(world(i), expected(i), 1e-5);
}

struct BadCodes {
  std::vector<int> codes;
  std::string message;
};

// Two different errors are told apart: a number outside 1 to 3 in size, and an axis named twice.
// The sign doesn't count for the second, so -2 and 2 clash.
TEST(SwapDimensions, BadCodesRaiseAndChangeNothing) {
  const std::vector<BadCodes> cases = {
      {{1, 2, 4}, "Invalid dimension numbers entered to swapdimensions"},
      {{0, 2, 3}, "Invalid dimension numbers entered to swapdimensions"},
      {{1, 1, 3}, "Dimension numbers were not a permutation in swapdimensions"},
      {{-2, 2, 3}, "Dimension numbers were not a permutation in swapdimensions"},
  };
  volume<int> v = labelled(2, 3, 4);
  const std::vector<int> before = voxels(v);
  for (const BadCodes& c : cases) {
    EXPECT_EQ(image_exception_line([&] { v.swapdimensions(c.codes[0], c.codes[1], c.codes[2]); }),
              image_exception_text(8, c.message));
    // Sizes and voxels must both be as before, so the codes have to be checked before anything is
    // moved.
    EXPECT_EQ(v.xsize(), 2);
    EXPECT_EQ(voxels(v), before);
  }
  EXPECT_EQ(image_exception_line([&] { v.swapdimensions("x", "y", "w"); }),
            image_exception_text(8, "Invalid dimension numbers entered to swapdimensions"));
  EXPECT_EQ(voxels(v), before);
}

TEST(SwapDimensions, LeftRightSwapMovesTheRegionAndUndoesItself) {
  volume<int> v = labelled(10, 10, 10);
  v.set_sform(1, diag4(2, 2, 2));
  v.setROIlimits(2, 0, 0, 4, 9, 9);
  v.activateROI();
  const std::vector<int> before = voxels(v);

  v.swapLRorder();
  // The box is mirrored along with the voxels: x from 2 to 4 in a width of 10 becomes 9 - 4 = 5 to
  // 9 - 2 = 7.
  EXPECT_EQ(v.limits(), (std::vector<int>{5, 0, 0, 7, 9, 9}));
  EXPECT_TRUE(v.usingROI());
  // This voxel lies outside the active region, yet it moved: the swap covers the whole volume.
  EXPECT_EQ(v(0, 3, 4), before[9 + 10 * 3 + 100 * 4]);
  EXPECT_EQ(v.left_right_order(), -1);

  v.swapLRorder();
  EXPECT_EQ(voxels(v), before);
  EXPECT_EQ(v.limits(), (std::vector<int>{2, 0, 0, 4, 9, 9}));
  EXPECT_EQ(v.left_right_order(), 1);
  expect_matrix_near(v.sform_mat(), diag4(2, 2, 2));
}

TEST(SwapDimensions, InactiveRegionBecomesTheWholeNewVolume) {
  volume<int> v = labelled(3, 4, 5);
  v.setROIlimits(0, 0, 0, 1, 1, 1);
  v.swapdimensions(3, 2, 1);
  EXPECT_FALSE(v.usingROI());
  // The inactive box isn't carried over; it is reset to the new sizes 5, 4, 3, given as inclusive
  // upper limits.
  EXPECT_EQ(v.ROIlimits(), (std::vector<int>{0, 0, 0, 4, 3, 2}));
}

TEST(SwapDimensions, RadiologicalAndNeurologicalConversions) {
  volume<int> v = labelled(4, 2, 2);
  v.set_sform(1, diag4(1, 1, 1));
  // The positive determinant reads as 1, so the rows are reversed and the first voxel now holds 3,
  // the end of the first row.
  v.makeradiological();
  EXPECT_EQ(v.left_right_order(), -1);
  EXPECT_EQ(v(0, 0, 0), 3);
  // The order is already -1, so neither this call nor setLRorder(-1) flips again.
  v.makeradiological();
  EXPECT_EQ(v(0, 0, 0), 3);
  v.setLRorder(-1);
  EXPECT_EQ(v(0, 0, 0), 3);
  v.makeneurological();
  EXPECT_EQ(v.left_right_order(), 1);
  EXPECT_EQ(v(0, 0, 0), 0);

  // Without a coded transform the order reads -1 whatever the voxels: every
  // neurological conversion flips again.
  volume<int> plain = labelled(4, 2, 2);
  plain.makeneurological();
  EXPECT_EQ(plain(0, 0, 0), 3);
  plain.makeneurological();
  EXPECT_EQ(plain(0, 0, 0), 0);
  plain.makeradiological();
  EXPECT_EQ(plain(0, 0, 0), 0);
}

// ---- Labels -----------------------------------------------------------------------------

TEST(LabelToCoord, InvertsTheStorageIndex) {
  const volume<float> v(10, 20, 30);
  EXPECT_EQ(v.labelToCoord(0), (std::vector<int>{0, 0, 0}));
  // 1234 = 4 + 10 * 3 + 200 * 6, where 200 is the size of one slice.
  EXPECT_EQ(v.labelToCoord(1234), (std::vector<int>{4, 3, 6}));
  EXPECT_EQ(v.labelToCoord(5999), (std::vector<int>{9, 19, 29}));
  for (const int size : {0, -3}) {
    const volume<float> empty(size, 20, 30);
    EXPECT_EQ(image_exception_line([&] { empty.labelToCoord(5); }),
              image_exception_text(8, "labelToCoord: volume has no voxels"));
  }
  // A zero size on y alone leaves no voxels, so the call raises and gives no position.
  const volume<float> flat(5, 0, 1);
  EXPECT_EQ(image_exception_line([&] { flat.labelToCoord(5); }),
            image_exception_text(8, "labelToCoord: volume has no voxels"));
}

}  // namespace
