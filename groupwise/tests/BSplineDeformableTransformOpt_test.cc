/*
 * Fixes the behaviour of the B-spline transform: its grid and valid region, the ownership of its
 * coefficients, mapping, Jacobians, error texts, threading, and reading through ITK's file
 * classes. Most tests start from a grid of 10 nodes per axis with constant x coefficients, where
 * the expected displacement is simply that constant. Points outside the valid region are the usual
 * counter-check, since they must get no displacement. Two tests depend on type registration: one
 * registers first, and the other needs a process where nothing has been registered.
 */
#include "BSplineDeformableTransformOpt.h"

#include "GroupwiseLevels.h"
#include "TestData.h"

#include "itkTransformFileReader.h"
#include "itkTransformFileWriter.h"
#include "itkTranslationTransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace
{

using Transform = itk::BSplineDeformableTransformOpt<double, 3, 3>;
using Point = Transform::InputPointType;

// The values are ordered as grid size, origin and spacing, three of each.
Transform::FixedParametersType fixedParameters(std::initializer_list<double> values)
{
  Transform::FixedParametersType parameters(static_cast<unsigned int>(values.size()));
  std::copy(values.begin(), values.end(), parameters.begin());
  return parameters;
}

// Returns a fixed text when nothing is thrown, so a search for the expected message fails instead
// of passing silently. Exceptions of other types are not caught.
std::string messageOf(const std::function<void()> & action)
{
  try
  {
    action();
  }
  catch (const itk::ExceptionObject & error)
  {
    return error.GetDescription();
  }
  return "no exception";
}

Point point(double x, double y, double z)
{
  Point p;
  p[0] = x;
  p[1] = y;
  p[2] = z;
  return p;
}

// Grid of 10 nodes per axis, origin 0, spacing 1, with the given x coefficients.
struct Grid10
{
  Transform::Pointer         transform = Transform::New();
  // SetParameters keeps a reference to this array and not a copy, so it lives beside the transform
  // and must not go away before it.
  Transform::ParametersType parameters;

  explicit Grid10(double xCoefficient)
  {
    // The grid has to be set first, because the number of parameters follows from it: 3 times
    // 1000.
    transform->SetFixedParameters(fixedParameters({ 10, 10, 10, 0, 0, 0, 1, 1, 1 }));
    parameters.SetSize(transform->GetNumberOfParameters());
    parameters.Fill(0.0);
    // Coefficients are stored one output axis after another, so the first 1000 of the 3000 move x,
    // and y and z stay at zero.
    for (unsigned int k = 0; k < 1000; ++k)
    {
      parameters[k] = xCoefficient;
    }
    transform->SetParameters(parameters);
  }
};

TEST(BSplineDeformableTransformOpt, GridFromFixedParameters)
{
  auto transform = Transform::New();
  transform->SetFixedParameters(fixedParameters({ 10, 12, 8, -50, -60, -40, 20, 20, 20 }));
  // 10 times 12 times 8 is 960 nodes, with three coefficients each.
  EXPECT_EQ(transform->GetNumberOfParameters(), 2880u);
  const auto valid = transform->GetValidRegion();
  // A cubic spline needs neighbours on both sides, so the valid region begins at node 1 and is two
  // nodes shorter than the grid on each axis.
  EXPECT_EQ(valid.GetIndex(), (Transform::IndexType{ { 1, 1, 1 } }));
  EXPECT_EQ(valid.GetSize(), (Transform::SizeType{ { 8, 10, 6 } }));
  EXPECT_EQ(transform->GetGridOrigin()[1], -60.0);
  EXPECT_EQ(transform->GetGridSpacing()[2], 20.0);

  // Last valid index (8, 10, 6): a point at u = 8 - eps on each axis is still
  // inside (its displacement counts), u = 8 on axis 0 is not.
  Transform::ParametersType parameters(2880);
  parameters.Fill(0.0);
  // The first 960 values are the x block, so an inside point moves by exactly 1 in x.
  for (unsigned int k = 0; k < 960; ++k)
    parameters[k] = 1.0;
  transform->SetParameters(parameters);
  // Turns a grid index into a physical point by origin plus spacing times index; (8, 5, 3) becomes
  // (110, 40, 20).
  auto atIndex = [](double u0, double u1, double u2) { return point(-50 + 20 * u0, -60 + 20 * u1, -40 + 20 * u2); };
  EXPECT_NEAR(transform->TransformPoint(atIndex(7.99, 9.99, 5.99))[0] - atIndex(7.99, 9.99, 5.99)[0], 1.0, 1e-12);
  // Each of the three points reaches the limit on one axis only, which shows that every axis is
  // checked. Exact equality holds because nothing is added outside.
  EXPECT_EQ(transform->TransformPoint(atIndex(8, 5, 3))[0], atIndex(8, 5, 3)[0]);
  EXPECT_EQ(transform->TransformPoint(atIndex(4, 10, 3))[0], atIndex(4, 10, 3)[0]);
  EXPECT_EQ(transform->TransformPoint(atIndex(4, 5, 6))[0], atIndex(4, 5, 6)[0]);
}

// A size of 9.9 gives 9 nodes and not 10.
TEST(BSplineDeformableTransformOpt, FractionalGridSizeIsTruncated)
{
  auto transform = Transform::New();
  transform->SetFixedParameters(fixedParameters({ 9.9, 9.9, 9.9, 0, 0, 0, 1, 1, 1 }));
  EXPECT_EQ(transform->GetGridRegion().GetSize(), (Transform::SizeType{ { 9, 9, 9 } }));
}

TEST(BSplineDeformableTransformOpt, WrongParameterCountsAreRejected)
{
  auto transform = Transform::New();
  transform->SetFixedParameters(fixedParameters({ 10, 12, 8, -50, -60, -40, 20, 20, 20 }));
  // One value fewer than the 2880 this grid needs. The message sets it against 960, the number of
  // nodes, and not against the full count.
  Transform::ParametersType parameters(2879);
  parameters.Fill(0.0);
  const std::string message = messageOf([&] { transform->SetParameters(parameters); });
  EXPECT_NE(message.find("itk::ERROR: BSplineDeformableTransformOpt("), std::string::npos) << message;
  EXPECT_NE(message.find("Mismatched between parameters size 2879 and region size 960"), std::string::npos)
    << message;
  EXPECT_NE(messageOf([&] { transform->SetParametersByValue(parameters); }).find("2879"), std::string::npos);
  // Neither of the refused calls left coefficients behind.
  EXPECT_EQ(transform->GetParameters().Size(), 0u);

  Transform::FixedParametersType eighteen(18);
  eighteen.Fill(1.0);
  EXPECT_NE(messageOf([&] { transform->SetFixedParameters(eighteen); })
              .find("Mismatched between parameters size 18 and number of fixed parameters 9"),
            std::string::npos);
  // The refused fixed parameters leave the earlier grid in place.
  EXPECT_EQ(transform->GetGridRegion().GetSize(), (Transform::SizeType{ { 10, 12, 8 } }));
}

// The bad size is on the middle axis, after a valid 5 on the first, so a setter that stored values
// while checking them would show up as a changed grid. 0.5 is refused too, as it would be cut down
// to zero nodes.
TEST(BSplineDeformableTransformOpt, GridSizesBelowOneAreRejectedWithoutChange)
{
  const struct
  {
    double      size;
    const char * text;
  } cases[] = { { 0, "Grid size 0 of axis 1 is below 1" },
                { -3, "Grid size -3 of axis 1 is below 1" },
                { 0.5, "Grid size 0.5 of axis 1 is below 1" } };
  for (const auto & c : cases)
  {
    auto transform = Transform::New();
    transform->SetFixedParameters(fixedParameters({ 10, 12, 8, -50, -60, -40, 20, 20, 20 }));
    const auto before = transform->GetMTime();
    const std::string message =
      messageOf([&] { transform->SetFixedParameters(fixedParameters({ 5, c.size, 5, 0, 0, 0, 1, 1, 1 })); });
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
    EXPECT_EQ(transform->GetGridRegion().GetSize(), (Transform::SizeType{ { 10, 12, 8 } }));
    EXPECT_EQ(transform->GetGridOrigin()[0], -50.0);
    // An unchanged time shows that filters depending on the transform are not made to run again by
    // a refused call.
    EXPECT_EQ(transform->GetMTime(), before);
  }
}

TEST(BSplineDeformableTransformOpt, FixedParametersRoundTrip)
{
  auto       transform = Transform::New();
  // -50.5 and 2.5 have exact binary forms, and they show that origin and spacing are not truncated
  // as the sizes are.
  const auto given = fixedParameters({ 10, 12, 8, -50.5, -60, -40, 20, 2.5, 20 });
  transform->SetFixedParameters(given);
  const auto returned = transform->GetFixedParameters();
  ASSERT_EQ(returned.Size(), 9u);
  for (unsigned int k = 0; k < 9; ++k)
  {
    EXPECT_EQ(returned[k], given[k]) << k;
  }
}

TEST(BSplineDeformableTransformOpt, ParametersByReferenceAndByValue)
{
  Grid10     grid(0.0);
  const auto p = point(4.3, 5, 5);
  EXPECT_EQ(grid.transform->TransformPoint(p)[0], 4.3);
  // Compares addresses: the transform must hand back the caller's own array.
  EXPECT_EQ(&grid.transform->GetParameters(), &grid.parameters);

  // By reference: a change of the caller's array shows at once.
  for (unsigned int k = 0; k < 1000; ++k)
    grid.parameters[k] = 2.0;
  // 4.3 plus the new coefficient 2, although SetParameters was not called again.
  EXPECT_NEAR(grid.transform->TransformPoint(p)[0], 6.3, 1e-12);

  // By value: the transform keeps its own copy.
  grid.transform->SetParametersByValue(grid.parameters);
  // A different address shows that the link to the caller's array is cut.
  EXPECT_NE(&grid.transform->GetParameters(), &grid.parameters);
  for (unsigned int k = 0; k < 1000; ++k)
    grid.parameters[k] = 5.0;
  // Still 6.3; with the link in place, the fives would have given 9.3.
  EXPECT_NEAR(grid.transform->TransformPoint(p)[0], 6.3, 1e-12);
}

TEST(BSplineDeformableTransformOpt, ModificationTimes)
{
  Grid10     grid(0.0);
  const auto afterParameters = grid.transform->GetMTime();
  grid.transform->SetGridRegion(grid.transform->GetGridRegion());
  // Setting a region equal to the present one is no change and must not advance the time.
  EXPECT_EQ(grid.transform->GetMTime(), afterParameters);
  grid.transform->SetParameters(grid.parameters);
  // Setting the same array does count as a change, because its contents may have been altered
  // through the reference since the last call.
  EXPECT_GT(grid.transform->GetMTime(), afterParameters);
}

TEST(BSplineDeformableTransformOpt, IdentityAndName)
{
  auto transform = Transform::New();
  EXPECT_STREQ(transform->GetNameOfClass(), "BSplineDeformableTransformOpt");
  // This string stands in transform files and selects the class when one is read, so changing it
  // would make existing files unreadable.
  EXPECT_EQ(transform->GetTransformTypeAsString(), "BSplineDeformableTransformOpt_double_3_3");
  EXPECT_FALSE(transform->IsLinear());
  EXPECT_EQ(transform->GetTransformCategory(), Transform::TransformCategoryEnum::BSpline);
  // A new transform already has its nine grid values but no coefficients.
  EXPECT_EQ(transform->GetFixedParameters().Size(), 9u);
  EXPECT_EQ(transform->GetParameters().Size(), 0u);
}

TEST(BSplineDeformableTransformOpt, MappingOnGridOfTen)
{
  Grid10 zero(0.0);
  // The last point lies outside the valid region on all three axes; the others lie inside. With
  // zero coefficients both paths must return the point itself.
  for (const auto & p : { point(4.3, 5, 5), point(1, 1, 1), point(7.9, 2.2, 6.6), point(0.2, 9.5, -3) })
  {
    const auto q = zero.transform->TransformPoint(p);
    for (unsigned int j = 0; j < 3; ++j)
      EXPECT_NEAR(q[j], p[j], 1e-12);
  }

  Grid10     ones(1.0);
  const auto q = ones.transform->TransformPoint(point(4.3, 5, 5));
  // The weights of a B-spline sum to 1, so equal coefficients of 1 move the point by exactly 1 in
  // x, whatever its place between the nodes.
  EXPECT_NEAR(q[0], 5.3, 1e-12);
  EXPECT_NEAR(q[1], 5.0, 1e-12);
  EXPECT_NEAR(q[2], 5.0, 1e-12);
  // Outside: below the valid index, or not below the last valid index 8.
  EXPECT_EQ(ones.transform->TransformPoint(point(0.7, 5, 5))[0], 0.7);
  EXPECT_EQ(ones.transform->TransformPoint(point(8.0, 5, 5))[0], 8.0);
}

TEST(BSplineDeformableTransformOpt, WeightsAtWholeIndexOne)
{
  Grid10                 grid(1.0);
  // Room for the 4 by 4 by 4 nodes that influence a point.
  Transform::WeightsType weights(64);
  Transform::OutputPointType out;
  grid.transform->TransformPoint(point(1, 1, 1), out, weights);
  // The cubic B-spline at a whole index: 1/6, 2/3 and 1/6 on the node and its neighbours, and
  // nothing on the fourth node.
  const double one[4] = { 1.0 / 6, 2.0 / 3, 1.0 / 6, 0.0 };
  for (unsigned int c = 0; c < 4; ++c)
    for (unsigned int b = 0; b < 4; ++b)
      for (unsigned int a = 0; a < 4; ++a)
        EXPECT_NEAR(weights[a + 4 * b + 16 * c], one[a] * one[b] * one[c], 1e-12);
  // x is 1 and the displacement adds 1.
  EXPECT_NEAR(out[0], 2.0, 1e-12);
}

TEST(BSplineDeformableTransformOpt, BulkTransformWithZeroCoefficients)
{
  Grid10 grid(0.0);
  auto   translation = itk::TranslationTransform<double, 3>::New();
  Transform::OutputVectorType offset;
  offset[0] = 5;
  offset[1] = 0;
  offset[2] = 0;
  translation->SetOffset(offset);
  grid.transform->SetBulkTransform(translation);
  // The second and third points are outside the valid region, where the bulk transform must still
  // act although the spline adds nothing.
  for (const auto & p : { point(4.3, 5, 5), point(0.5, 5, 5), point(30, -2, 4) })
  {
    const auto q = grid.transform->TransformPoint(p);
    EXPECT_NEAR(q[0], p[0] + 5, 1e-12);
    EXPECT_NEAR(q[1], p[1], 1e-12);
  }
}

TEST(BSplineDeformableTransformOpt, NoParametersGiveBulkPointAndNoJacobian)
{
  auto transform = Transform::New();
  transform->SetFixedParameters(fixedParameters({ 10, 10, 10, 0, 0, 0, 1, 1, 1 }));
  const bool display = itk::Object::GetGlobalWarningDisplay();
  // The message appears only while ITK's global warning display is on, so it is forced on here and
  // put back afterwards for the other tests.
  itk::Object::SetGlobalWarningDisplay(true);
  testing::internal::CaptureStderr();
  const auto q = transform->TransformPoint(point(4.3, 5, 5));
  const std::string warning = testing::internal::GetCapturedStderr();
  itk::Object::SetGlobalWarningDisplay(display);
  // Without coefficients or a bulk transform, the point comes back unchanged.
  EXPECT_EQ(q[0], 4.3);
  EXPECT_NE(warning.find("B-spline coefficients have not been set"), std::string::npos) << warning;
  // Mapping only warns, but a Jacobian without parameters is an exception.
  EXPECT_NE(messageOf([&] { transform->GetJacobian(point(4.3, 5, 5)); })
              .find("Cannot compute Jacobian: parameters not set"),
            std::string::npos);
}

TEST(BSplineDeformableTransformOpt, SparseJacobian)
{
  Grid10                              grid(1.0);
  // The caller provides both arrays, with one entry for each of the 64 nodes in the support.
  Transform::ParameterIndexArrayType indices(64);
  Transform::WeightsType             weights(64);
  // x at 0.5 lies below the first valid index 1, so the index and the weight of each entry must be
  // zero.
  grid.transform->GetJacobian(point(0.5, 5, 5), indices, weights);
  for (unsigned int k = 0; k < 64; ++k)
  {
    EXPECT_EQ(indices[k], 0u);
    EXPECT_EQ(weights[k], 0.0);
  }
  grid.transform->GetJacobian(point(1, 1, 1), indices, weights);
  // Support starts at node (0, 0, 0): node k = a + 4b + 16c has offset a + 10b + 100c.
  EXPECT_EQ(indices[0], 0u);
  EXPECT_EQ(indices[1], 1u);
  EXPECT_EQ(indices[4], 10u);
  // Entry 63 has a, b and c all 3, which gives offset 333, the far corner of the support.
  EXPECT_EQ(indices[63], 3u + 30u + 300u);
  // Entry 21 is 1 + 4 + 16, the middle node on each axis, with a weight of 8/27 or about 0.296.
  EXPECT_NEAR(weights[21], (2.0 / 3) * (2.0 / 3) * (2.0 / 3), 1e-12);
}

TEST(BSplineDeformableTransformOpt, DenseJacobianKeepsOnlyTheLastSupport)
{
  Grid10     grid(1.0);
  // Plain auto makes a copy, so the second call below cannot alter this matrix.
  const auto first = grid.transform->GetJacobian(point(1.5, 1.5, 1.5));
  double     sum = 0;
  for (unsigned int c = 0; c < first.cols(); ++c)
    sum += first(0, c);
  // Row 0 holds the derivatives of x, which are the 64 weights, and these add up to 1.
  EXPECT_NEAR(sum, 1.0, 1e-12);

  // 7.5 is supported by nodes 6 to 9 on each axis, while 1.5 used nodes 0 to 3. The supports do
  // not meet, so anything left from the first call would appear as a stray value.
  const auto & second = grid.transform->GetJacobian(point(7.5, 7.5, 7.5));
  ASSERT_EQ(second.rows(), 3u);
  ASSERT_EQ(second.cols(), 3000u);
  for (unsigned int j = 0; j < 3; ++j)
  {
    for (unsigned int c = 0; c < 3000; ++c)
    {
      const unsigned int node = c % 1000;
      // Takes the node number apart by tens: node 777 gives 7, 7 and 7.
      const unsigned int a = node % 10, b = (node / 10) % 10, d = node / 100;
      // Row j may hold values only in its own block of 1000 columns, and there only at the
      // supporting nodes.
      const bool inSecond = c / 1000 == j && a >= 6 && a <= 9 && b >= 6 && b <= 9 && d >= 6 && d <= 9;
      if (!inSecond)
      {
        ASSERT_EQ(second(j, c), 0.0) << j << " " << c;
      }
    }
  }
  // Column 1777 is node (7, 7, 7) in the y block, well inside the support, so the matrix is not
  // simply all zero.
  EXPECT_GT(second(1, 1000 + 7 + 70 + 700), 0.0);

  // The thread-safe form gives the same matrix.
  Transform::JacobianType computed;
  grid.transform->ComputeJacobianWithRespectToParameters(point(7.5, 7.5, 7.5), computed);
  ASSERT_EQ(computed.rows(), 3u);
  ASSERT_EQ(computed.cols(), 3000u);
  for (unsigned int j = 0; j < 3; ++j)
    for (unsigned int c = 0; c < 3000; ++c)
      ASSERT_EQ(computed(j, c), second(j, c));
}

// A deformation has no single linear part to apply to a vector, so each of these calls must throw.
TEST(BSplineDeformableTransformOpt, VectorsAreNotApplicable)
{
  auto                          transform = Transform::New();
  Transform::InputVectorType    vector{};
  Transform::InputVnlVectorType vnlVector(0.0);
  Transform::InputCovariantVectorType covariant{};
  EXPECT_NE(messageOf([&] { transform->TransformVector(vector); })
              .find("Method not applicable for deformable transform. "),
            std::string::npos);
  EXPECT_NE(messageOf([&] { transform->TransformVector(vnlVector); })
              .find("Method not applicable for deformable transform. "),
            std::string::npos);
  EXPECT_NE(messageOf([&] { transform->TransformCovariantVector(covariant); })
              .find("Method not applicable for deformable transfrom. "),
            std::string::npos);
}

TEST(BSplineDeformableTransformOpt, ChangingTheGridForgetsCoefficients)
{
  // Coefficients laid out for 10^3 nodes must not be read on a 20^3 grid.
  Grid10 grid(1.0);
  // The new grid needs 24000 values where the old array has 3000.
  grid.transform->SetFixedParameters(fixedParameters({ 20, 20, 20, 0, 0, 0, 1, 1, 1 }));
  EXPECT_EQ(grid.transform->GetParameters().Size(), 0u);
  const bool display = itk::Object::GetGlobalWarningDisplay();
  // Mapping without coefficients prints a warning, which this test does not need.
  itk::Object::SetGlobalWarningDisplay(false);
  // 15.5 is inside the valid region of the new grid, so an unmoved point means that no
  // coefficients were used, not that it fell outside.
  EXPECT_EQ(grid.transform->TransformPoint(point(15.5, 15.5, 15.5))[0], 15.5);
  itk::Object::SetGlobalWarningDisplay(display);
}

TEST(BSplineDeformableTransformOpt, CoefficientImages)
{
  Grid10             grid(0.0);
  Transform::Pointer other = Transform::New();
  Transform::ImagePointer images[3];
  for (auto & image : images)
  {
    image = Transform::ImageType::New();
    image->SetRegions(grid.transform->GetGridRegion());
    // Zero-filled, so only the image filled below contributes.
    image->Allocate(true);
  }
  // One image per output axis; this one moves y.
  images[1]->FillBuffer(3.0);
  other->SetCoefficientImage(images);
  // 5 plus the constant 3. The transform was given nothing but the images, whose origin and
  // spacing are ITK's defaults of 0 and 1.
  EXPECT_NEAR(other->TransformPoint(point(4.3, 5, 5))[1], 8.0, 1e-12);
  EXPECT_EQ(other->GetParameters().Size(), 0u);
  // Images are enough for mapping, but the Jacobian asks for a parameter array.
  EXPECT_NE(messageOf([&] { other->GetJacobian(point(4.3, 5, 5)); }).find("parameters not set"), std::string::npos);
}

TEST(BSplineDeformableTransformOpt, ConcurrentMappingMatchesSerial)
{
  Grid10 grid(0.0);
  // Values that differ from node to node, so mixing up the working data of two threads would
  // change the result.
  for (unsigned int k = 0; k < 3000; ++k)
    grid.parameters[k] = std::sin(0.37 * k);
  const int          count = 100000;
  std::vector<Point> points(count);
  // The factors spread the points over 0 to 10 on each axis, so some fall outside the valid region
  // and both paths run side by side.
  for (int k = 0; k < count; ++k)
    points[k] = point(std::fmod(k * 0.731, 10.0), std::fmod(k * 0.377, 10.0), std::fmod(k * 0.913, 10.0));
  std::vector<Point> serial(count), parallel(count);
  for (int k = 0; k < count; ++k)
    serial[k] = grid.transform->TransformPoint(points[k]);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
  {
    // t is captured by value because the loop changes it while the threads start.
    threads.emplace_back([&, t] {
      // Thread t takes points t, t + 8, t + 16 and so on, so no two threads write to the same
      // element and no lock is needed.
      for (int k = t; k < count; k += 8)
        parallel[k] = grid.transform->TransformPoint(points[k]);
    });
  }
  for (auto & thread : threads)
    thread.join();
  for (int k = 0; k < count; ++k)
    ASSERT_EQ(serial[k], parallel[k]) << k;
}

// The toolkit's reader creates our class from the type string once registered.
TEST(BSplineDeformableTransformOpt, ToolkitReadsWhatItWrites)
{
  // Has to come before the readers are used, since they create transforms by type name from what
  // is registered.
  groupwise::registerGroupwiseTypes();
  groupwise_test::ScratchDirectory scratch;
  auto                             transform = Transform::New();
  // Three different sizes and spacings, so axes swapped on the way through the file would be
  // noticed.
  transform->SetFixedParameters(fixedParameters({ 5, 6, 7, -1.5, 2, 3, 2, 2.5, 3 }));
  Transform::ParametersType parameters(transform->GetNumberOfParameters());
  for (unsigned int k = 0; k < parameters.Size(); ++k)
    parameters[k] = 0.001 * k - 0.3;
  transform->SetParameters(parameters);

  auto writer = itk::TransformFileWriterTemplate<double>::New();
  writer->SetInput(transform);
  writer->SetFileName(scratch.path() + "written.txt");
  writer->Update();

  // The second file is made as text and has an ending that ITK's own plug-in does not accept, so
  // it also tests reading under any name.
  groupwise_test::writeText(scratch.path() + "hand.niitxt", groupwise_test::bsplineFileText(5, -8, 4, 1.25));

  for (const std::string name : { "written.txt", "hand.niitxt" })
  {
    auto reader = itk::TransformFileReaderTemplate<double>::New();
    reader->SetFileName(scratch.path() + name);
    reader->Update();
    // The pointer is borrowed from the reader's list and is valid only while the reader lives.
    const auto * read = dynamic_cast<const Transform *>(reader->GetTransformList()->front().GetPointer());
    ASSERT_NE(read, nullptr) << name;
    if (name == "written.txt")
    {
      ASSERT_EQ(read->GetParameters().Size(), parameters.Size());
      // Exact comparison, so the file has to carry enough digits to restore each double.
      for (unsigned int k = 0; k < parameters.Size(); ++k)
        ASSERT_EQ(read->GetParameters()[k], parameters[k]);
      for (unsigned int k = 0; k < 9; ++k)
        EXPECT_EQ(read->GetFixedParameters()[k], transform->GetFixedParameters()[k]);
    }
    else
    {
      // 5 nodes per axis give 125, times three output axes.
      EXPECT_EQ(read->GetParameters().Size(), 375u);
      EXPECT_EQ(read->GetParameters()[0], 1.25);
      EXPECT_EQ(read->GetGridOrigin()[2], -8.0);
    }
  }
}

// Runs in a fresh process, before anything is registered.
TEST(BSplineDeformableTransformOptDeathTest, UnregisteredTypeIsAClearError)
{
  // This style starts the test program anew for the child, so types registered by earlier tests in
  // this process are absent there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      groupwise_test::ScratchDirectory scratch;
      groupwise_test::writeText(scratch.path() + "b.txt", groupwise_test::bsplineFileText(5, -8, 4, 1));
      auto reader = itk::TransformFileReaderTemplate<double>::New();
      reader->SetFileName(scratch.path() + "b.txt");
      try
      {
        reader->Update();
      }
      catch (const itk::ExceptionObject & error)
      {
        // The death test matches its pattern against the child's error stream, so the description
        // has to be printed there.
        std::cerr << error.GetDescription() << std::endl;
        // Code 3 marks the expected exception; a read that went through would end with 0 and fail
        // the test.
        std::exit(3);
      }
      std::exit(0);
    },
    testing::ExitedWithCode(3), "BSplineDeformableTransformOpt_double_3_3");
}

} // namespace
