/*
 * Checks fieldFromTransform on a rotated, shifted grid with unequal spacing. The test recomputes
 * T(x) - x at each pixel's physical point and compares it with the field. It also measures how far
 * the field is from one sampled without the rotation, which shows that the grid can tell the two
 * apart.
 */
#include "DemonsRegistrationFunction.h"

#include <gtest/gtest.h>

#include <cmath>

#include <itkAffineTransform.h>
#include <itkImageRegionConstIteratorWithIndex.h>

namespace {

using Image3 = DemonsImage<3>;
using Field3 = DemonsField<3>;

// A fixed image grid rotated 30 degrees about z, with an origin away from 0.
Image3::Pointer obliqueFixedImage() {
  const auto image = Image3::New();
  // A start index other than zero makes the region comparison in the test cover the index as well
  // as the size.
  Image3::IndexType start = {{2, -1, 0}};
  Image3::SizeType size = {{7, 6, 5}};
  image->SetRegions(Image3::RegionType(start, size));
  Image3::SpacingType spacing;
  spacing[0] = 1.5;
  spacing[1] = 1.0;
  spacing[2] = 2.0;
  image->SetSpacing(spacing);
  Image3::PointType origin;
  origin[0] = 10.0;
  origin[1] = -5.0;
  origin[2] = 3.0;
  image->SetOrigin(origin);
  const double angle = 30.0 * std::acos(-1.0) / 180.0;
  Image3::DirectionType direction;
  direction.SetIdentity();
  direction(0, 0) = std::cos(angle);
  direction(0, 1) = -std::sin(angle);
  direction(1, 0) = std::sin(angle);
  direction(1, 1) = std::cos(angle);
  image->SetDirection(direction);
  image->Allocate(true);
  return image;
}

TEST(FieldFromTransform, DisplacementAtEachPhysicalPointOfTheFixedGrid) {
  const auto fixed = obliqueFixedImage();
  using Affine = itk::AffineTransform<double, 3>;
  const auto affine = Affine::New();
  Affine::MatrixType matrix;
  matrix.SetIdentity();
  // With centre 0, the displacement is 0.1 x + (2, 0, 0): at (10, -5, 3) it is (3, -0.5, 0.3).
  matrix *= 1.1;
  affine->SetMatrix(matrix);
  Affine::OutputVectorType translation;
  translation[0] = 2.0;
  translation[1] = 0.0;
  translation[2] = 0.0;
  affine->SetTranslation(translation);

  const Field3::Pointer field = fieldFromTransform<3>(affine.GetPointer(), fixed.GetPointer());
  // The loop below uses the field's indices on the fixed grid, so a different region must stop the
  // test here.
  ASSERT_EQ(field->GetLargestPossibleRegion(), fixed->GetLargestPossibleRegion());

  // The same grid without its direction samples other points: the check below
  // would fail for a field built without the direction.
  const auto unrotated = Image3::New();
  unrotated->CopyInformation(fixed);
  Image3::DirectionType identity;
  identity.SetIdentity();
  unrotated->SetDirection(identity);

  double worstWithoutDirection = 0.0;
  itk::ImageRegionConstIteratorWithIndex<Field3> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it) {
    Image3::PointType x;
    fixed->TransformIndexToPhysicalPoint(it.GetIndex(), x);
    const auto expected = affine->TransformPoint(x) - x;
    Image3::PointType xWithout;
    unrotated->TransformIndexToPhysicalPoint(it.GetIndex(), xWithout);
    const auto expectedWithout = affine->TransformPoint(xWithout) - xWithout;
    for (unsigned int k = 0; k < 3; ++k) {
      // The field stores floats while the expected value is in double, hence a tolerance.
      EXPECT_NEAR(it.Get()[k], expected[k], 1e-4) << it.GetIndex() << " component " << k;
      worstWithoutDirection = std::max(worstWithoutDirection, std::fabs(it.Get()[k] - expectedWithout[k]));
    }
  }
  // At index (8, 4, 0) the rotation moves the point by about 5.46 in y, which changes the
  // displacement by about 0.55, well above this bound.
  EXPECT_GT(worstWithoutDirection, 0.1);
}

}  // namespace
