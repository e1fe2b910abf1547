/*
 * Evaluates a B-spline displacement on top of a bulk transform, along with its derivatives with
 * respect to the coefficients. The grid has to be set first, through the fixed parameters or the
 * grid setters, because the accepted number of parameters follows from its size and a new region
 * drops the coefficients. The parameter setters then lay image views over the flat array, and
 * point mapping and derivatives read the grid and those views. Each evaluation turns the point
 * into a continuous grid index, tests it against the valid region, gets the support weights and
 * walks the support nodes. Points outside the valid region get the bulk mapping and zero
 * derivatives.
 */
#include "BSplineDeformableTransformOpt.h"

#include "itkIdentityTransform.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>

namespace itk
{

// Starts with an empty grid and no coefficients. The coefficient image pointers stay null, so
// TransformPoint falls back to the bulk transform until parameters or images are given. For order
// 3 the integer division makes m_Offset 1, the number of border nodes cut from each side of the
// valid region.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::BSplineDeformableTransformOpt()
  : Superclass(0)
  , m_Offset(VSplineOrder / 2)
  , m_SplineOrderOdd(VSplineOrder % 2 == 1)
  , m_WeightsFunction(WeightsFunctionType::New())
{
  this->m_FixedParameters.SetSize(NumberOfFixedParameters);
  this->m_FixedParameters.Fill(0.0);

  // The temporary smart pointer lives until the end of the statement, and by then the member holds
  // its own reference, so the identity transform is not freed.
  m_BulkTransform = IdentityTransform<TScalarType, NDimensions>::New().GetPointer();

  IndexType zeroIndex;
  zeroIndex.Fill(0);
  SizeType zeroSize;
  zeroSize.Fill(0);
  m_GridRegion.SetIndex(zeroIndex);
  m_GridRegion.SetSize(zeroSize);
  // With the region empty and the last index 0, the inside test asks for 0 <= index < 0, which no
  // point meets.
  m_ValidRegion = m_GridRegion;
  m_ValidRegionLast = zeroIndex;
  m_LastJacobianIndex = zeroIndex;
  m_GridSpacing.Fill(1.0);
  m_GridOrigin.Fill(0.0);
  m_SupportSize = m_WeightsFunction->GetSupportSize();

  // The image objects are created once and kept. Later calls swap the memory and the grid data
  // behind them, so these views need no allocation of pixels of their own.
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    m_WrappedImage[j] = ImageType::New();
    m_WrappedImage[j]->SetRegions(m_GridRegion);
    m_WrappedImage[j]->SetOrigin(m_GridOrigin);
    m_WrappedImage[j]->SetSpacing(m_GridSpacing);
    m_JacobianImage[j] = ImageType::New();
    m_JacobianImage[j]->SetRegions(m_GridRegion);
    m_JacobianImage[j]->SetOrigin(m_GridOrigin);
    m_JacobianImage[j]->SetSpacing(m_GridSpacing);
  }
}

// Throws and does not return, which lets methods with a return value end in a call to it. The file
// and line stored in the exception are those of this function, so the message itself has to tell
// which check failed.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::Fail(const std::string & message) const
{
  std::ostringstream text;
  text << "itk::ERROR: " << this->GetNameOfClass() << "(" << this << "): " << message;
  throw ExceptionObject(__FILE__, __LINE__, text.str().c_str(), ITK_LOCATION);
}

template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
SizeValueType
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::NumberOfNodes() const
{
  return m_GridRegion.GetNumberOfPixels();
}

// Derived from the grid, not from a stored array: a 10 x 10 x 10 grid gives 3 * 1000 = 3000. The
// count can therefore be non-zero while GetParameters still returns an empty array, for example
// right after the grid region was set.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
auto
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::GetNumberOfParameters() const
  -> NumberOfParametersType
{
  return NDimensions * NumberOfNodes();
}

// The reference returned may be the caller's own array from SetParameters, the internal buffer, or
// the empty base array. Setting new parameters or a new grid region can change which one it is.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
auto
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::GetParameters() const -> const ParametersType &
{
  // Without parameters the base's (empty) array stands for "none".
  return m_InputParametersPointer ? *m_InputParametersPointer : this->m_Parameters;
}

// Guards the image views, which take their length from the grid and not from the array: a shorter
// array would be read past its end. The setters call it before they change anything, so a rejected
// array leaves the old coefficients in use.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::CheckParameterCount(
  const ParametersType & parameters) const
{
  if (parameters.Size() != GetNumberOfParameters())
  {
    std::ostringstream message;
    message << "Mismatched between parameters size " << parameters.Size() << " and region size " << NumberOfNodes();
    Fail(message.str());
  }
}

// Stores the address of the array, so the caller has to keep the array alive and at the same size
// for as long as this transform uses it.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::SetParameters(const ParametersType & parameters)
{
  CheckParameterCount(parameters);
  // When the argument is the internal buffer itself, as in SetParameters(GetParameters()) after a
  // by-value call, clearing it would destroy the values about to be wrapped.
  if (&parameters != &m_InternalParametersBuffer)
  {
    m_InternalParametersBuffer = ParametersType();
  }
  m_InputParametersPointer = &parameters;
  WrapAsImages();
  // Always modified: the caller may have changed the values behind the array.
  this->Modified();
}

template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::SetParametersByValue(
  const ParametersType & parameters)
{
  CheckParameterCount(parameters);
  if (&parameters != &m_InternalParametersBuffer)
  {
    // A fresh array: the buffer may be a view of the caller's storage.
    ParametersType copy(parameters.Size());
    std::copy(parameters.begin(), parameters.end(), copy.begin());
    m_InternalParametersBuffer = copy;
  }
  // Set after the buffer has its new contents, because WrapAsImages takes the data address from
  // this pointer and the assignment above may have moved the storage.
  m_InputParametersPointer = &m_InternalParametersBuffer;
  WrapAsImages();
  this->Modified();
}

// The range must hold exactly GetNumberOfParameters() values, which SetParametersByValue checks.
// The values are copied out before the internal buffer is replaced, so the range may lie inside
// the current parameters.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::CopyInParameters(
  const ParametersValueType * begin,
  const ParametersValueType * end)
{
  // The base would copy into its own (empty) array; copy into ours instead.
  ParametersType parameters(static_cast<SizeValueType>(end - begin));
  std::copy(begin, end, parameters.begin());
  SetParametersByValue(parameters);
}

// Adds factor * update to each coefficient: a value of 2.0 with update 4.0 and factor 0.5 becomes
// 4.0. The result goes into a new array, so an array that was passed to SetParameters is not
// written to. From then on the transform uses its own copy and no longer follows that array.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::UpdateTransformParameters(
  const DerivativeType & update,
  ScalarType             factor)
{
  if (!m_InputParametersPointer)
  {
    Fail("Cannot update parameters: parameters not set");
  }
  if (update.Size() != GetNumberOfParameters())
  {
    std::ostringstream message;
    message << "Mismatched between update size " << update.Size() << " and number of parameters "
            << GetNumberOfParameters();
    Fail(message.str());
  }
  ParametersType updated(GetParameters().Size());
  for (SizeValueType k = 0; k < updated.Size(); ++k)
  {
    updated[k] = GetParameters()[k] + factor * update[k];
  }
  SetParametersByValue(updated);
}

// Takes the size, origin and spacing of all axes, in that order. A grid that keeps its region
// keeps its coefficients as well, while a changed size drops them, so the parameters have to be
// set again afterwards.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::SetFixedParameters(
  const FixedParametersType & parameters)
{
  if (parameters.Size() != NumberOfFixedParameters)
  {
    std::ostringstream message;
    message << "Mismatched between parameters size " << parameters.Size() << " and number of fixed parameters "
            << NumberOfFixedParameters;
    Fail(message.str());
  }

  // Validate everything before changing anything.
  SizeType size;
  unsigned long long nodes = 1;
  for (unsigned int axis = 0; axis < NDimensions; ++axis)
  {
    const double value = parameters[axis];
    // Written as a negated comparison so that NaN, for which every comparison is false, is
    // rejected too.
    if (!(value >= 1.0))
    {
      std::ostringstream message;
      message << "Grid size " << value << " of axis " << axis << " is below 1";
      Fail(message.str());
    }
    // The cast to int below is defined only when the truncated value fits. The limit is one above
    // INT_MAX, so 2147483647.5 still passes and is cut to 2147483647.
    if (value >= static_cast<double>(INT_MAX) + 1.0)
    {
      std::ostringstream message;
      message << "Grid size " << value << " of axis " << axis << " is too large";
      Fail(message.str());
    }
    // Fractions are cut off, so a size of 4.7 gives 4 nodes.
    size[axis] = static_cast<SizeValueType>(static_cast<int>(value));
    // Testing after each axis keeps the 64-bit product from overflowing. In three dimensions a
    // product that passes is at most 1431655765, and multiplying that by one more int-sized axis
    // and by 3 still fits.
    nodes *= size[axis];
    // The Jacobian matrix has NDimensions x (NDimensions x nodes) entries
    // and its column count is a 32-bit unsigned number.
    if (nodes * NDimensions > UINT_MAX)
    {
      Fail("Grid has too many nodes");
    }
  }
  SpacingType spacing;
  OriginType  origin;
  for (unsigned int axis = 0; axis < NDimensions; ++axis)
  {
    origin[axis] = parameters[NDimensions + axis];
    spacing[axis] = parameters[2 * NDimensions + axis];
    if (!std::isfinite(origin[axis]) || !std::isfinite(spacing[axis]) || !(spacing[axis] > 0.0))
    {
      std::ostringstream message;
      message << "Grid origin " << origin[axis] << " or spacing " << spacing[axis] << " of axis " << axis
              << " is not usable";
      Fail(message.str());
    }
  }

  // The fixed parameters carry a size but no start index, so the region begins at index zero and
  // the origin is the position of the first node.
  IndexType start;
  start.Fill(0);
  RegionType region;
  region.SetIndex(start);
  region.SetSize(size);

  // Origin and spacing were checked above, so the spacing setter cannot throw here and leave the
  // grid half changed.
  this->SetGridSpacing(spacing);
  this->SetGridOrigin(origin);
  this->SetGridRegion(region);
  this->Modified();
}

template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::CopyInFixedParameters(
  const FixedParametersValueType * begin,
  const FixedParametersValueType * end)
{
  FixedParametersType parameters(static_cast<SizeValueType>(end - begin));
  std::copy(begin, end, parameters.begin());
  SetFixedParameters(parameters);
}

// Rebuilds the array on each call, because the single grid setters do not update it. In three
// dimensions axis 1 fills slot 1 with its size, slot 4 with its origin and slot 7 with its
// spacing.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
auto
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::GetFixedParameters() const
  -> const FixedParametersType &
{
  const RegionType  region = this->GetGridRegion();
  const OriginType  origin = this->GetGridOrigin();
  const SpacingType spacing = this->GetGridSpacing();
  this->m_FixedParameters.SetSize(NumberOfFixedParameters);
  for (unsigned int axis = 0; axis < NDimensions; ++axis)
  {
    this->m_FixedParameters[axis] = static_cast<double>(region.GetSize()[axis]);
    this->m_FixedParameters[NDimensions + axis] = origin[axis];
    this->m_FixedParameters[2 * NDimensions + axis] = spacing[axis];
  }
  return this->m_FixedParameters;
}

// Needs m_InputParametersPointer set and its length already checked against the grid. With n =
// 1000 nodes the three coefficient images start at elements 0, 1000 and 2000 of the parameter
// array.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::WrapAsImages()
{
  const SizeValueType n = NumberOfNodes();
  // The image container takes a non-const pointer, hence the cast. The methods here only read the
  // coefficients through these images.
  auto *              data = const_cast<PixelType *>(m_InputParametersPointer->data_block());
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    // The false leaves ownership of the memory with the parameter array. With true the container
    // would free storage it did not allocate.
    m_WrappedImage[j]->GetPixelContainer()->SetImportPointer(data + j * n, n, false);
    m_WrappedImage[j]->GetPixelContainer()->Modified();
    m_CoefficientImage[j] = m_WrappedImage[j];
  }

  // Resizing may move the matrix storage, so this has to come before the Jacobian images are
  // pointed at it below.
  m_Jacobian.SetSize(NDimensions, static_cast<unsigned int>(NDimensions * n));
  m_Jacobian.Fill(0.0);
  m_LastJacobianIndex = m_ValidRegion.GetIndex();
  // The whole matrix has just been zeroed, so GetJacobian has no earlier entries to clear.
  m_JacobianDirty = false;
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    // Image j shows the part of row j that can be non-zero. Rows hold 3n values, so with n = 1000
    // the view for j = 1 starts at 1 * 3000 + 1 * 1000 = 4000.
    m_JacobianImage[j]->GetPixelContainer()->SetImportPointer(
      m_Jacobian.data_block() + j * (NDimensions * n) + j * n, n, false);
  }
}

// Brings the transform back to its state without coefficients: GetParameters returns the empty
// base array, TransformPoint gives the bulk mapping and the dense Jacobian methods throw. The
// image views are emptied too, since they would otherwise point into the storage released here.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::DisconnectCoefficients()
{
  m_InputParametersPointer = nullptr;
  m_InternalParametersBuffer = ParametersType();
  m_Jacobian.SetSize(0, 0);
  m_JacobianDirty = false;
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    m_CoefficientImage[j] = nullptr;
    m_WrappedImage[j]->GetPixelContainer()->SetImportPointer(nullptr, 0, false);
    m_JacobianImage[j]->GetPixelContainer()->SetImportPointer(nullptr, 0, false);
  }
}

// Sets the grid region and the valid region derived from it. An unchanged region returns early and
// keeps the coefficients; any other region drops them, so new ones must be set afterwards.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::SetGridRegion(const RegionType & region)
{
  if (region == m_GridRegion)
  {
    return;
  }
  // Coefficients laid out for the old grid would be read past their end.
  DisconnectCoefficients();
  m_GridRegion = region;
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    for (ImageType * image : { m_WrappedImage[j].GetPointer(), m_JacobianImage[j].GetPointer() })
    {
      image->SetLargestPossibleRegion(region);
      image->SetBufferedRegion(region);
      image->SetRequestedRegion(region);
    }
  }

  IndexType validIndex;
  SizeType  validSize;
  for (unsigned int axis = 0; axis < NDimensions; ++axis)
  {
    const auto size = static_cast<long long>(region.GetSize()[axis]);
    // Clamped at zero because an axis may have fewer nodes than the two borders take: size 1 with
    // offset 1 would give -1, which turns into a huge number once cast to the unsigned size type.
    const long long valid = std::max(size - 2 * static_cast<long long>(m_Offset), 0LL);
    validIndex[axis] = region.GetIndex()[axis] + static_cast<IndexValueType>(m_Offset);
    validSize[axis] = static_cast<SizeValueType>(valid);
    // For start 0, size 10 and offset 1 the valid axis begins at 1, has 8 nodes and ends at 8.
    // With 3 nodes, first and last are both 1 and no point is inside, so a cubic spline needs at
    // least 4 nodes per axis to have any effect.
    m_ValidRegionLast[axis] = validIndex[axis] + static_cast<IndexValueType>(valid) - 1;
  }
  m_ValidRegion.SetIndex(validIndex);
  m_ValidRegion.SetSize(validSize);
  this->Modified();
}

// Keeps the coefficients, unlike a new region: the same values then belong to nodes that lie
// closer together or further apart. Spacing must be positive and finite because ContinuousIndexOf
// divides by it, and it is checked before anything is stored.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::SetGridSpacing(const SpacingType & spacing)
{
  if (spacing == m_GridSpacing)
  {
    return;
  }
  for (unsigned int axis = 0; axis < NDimensions; ++axis)
  {
    if (!std::isfinite(spacing[axis]) || !(spacing[axis] > 0.0))
    {
      std::ostringstream message;
      message << "Grid spacing " << spacing[axis] << " of axis " << axis << " is not usable";
      Fail(message.str());
    }
  }
  m_GridSpacing = spacing;
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    m_WrappedImage[j]->SetSpacing(spacing);
    m_JacobianImage[j]->SetSpacing(spacing);
  }
  this->Modified();
}

// Moves the grid without touching the coefficients, so the same displacement field is shifted in
// space.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::SetGridOrigin(const OriginType & origin)
{
  if (origin == m_GridOrigin)
  {
    return;
  }
  m_GridOrigin = origin;
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    m_WrappedImage[j]->SetOrigin(origin);
    m_JacobianImage[j]->SetOrigin(origin);
  }
  this->Modified();
}

// Uses the given images directly as coefficients and takes the grid from the first one. A null
// first image leaves the transform as it was. The images are shared, not copied, and have to hold
// one value per node of the common region, because evaluation reads their buffers by node offset.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::SetCoefficientImage(ImagePointer images[])
{
  if (!images[0])
  {
    return;
  }
  const RegionType region = images[0]->GetBufferedRegion();
  for (unsigned int j = 1; j < NDimensions; ++j)
  {
    if (!images[j] || images[j]->GetBufferedRegion() != region)
    {
      Fail("Coefficient images must all be set and share one region");
    }
  }
  this->SetGridRegion(region);
  this->SetGridSpacing(images[0]->GetSpacing());
  this->SetGridOrigin(images[0]->GetOrigin());
  // Given images replace any parameters: nothing is left to return or to
  // differentiate against.
  DisconnectCoefficients();
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    m_CoefficientImage[j] = images[j];
  }
}

// The transform is shared, not copied. Null is accepted and makes TransformPoint start from the
// unchanged input point.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::SetBulkTransform(
  const BulkTransformType * transform)
{
  if (m_BulkTransform.GetPointer() == transform)
  {
    return;
  }
  m_BulkTransform = transform;
  this->Modified();
}

template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::SetWeightsFunction(
  WeightsFunctionType * function)
{
  if (function == nullptr)
  {
    Fail("Weights function must not be null");
  }
  if (m_WeightsFunction.GetPointer() == function)
  {
    return;
  }
  // The support size is stored next to the function and has to change with it, because
  // ForEachSupportNode takes the number of weights from the function and the shape of the block
  // from this member.
  m_WeightsFunction = function;
  m_SupportSize = function->GetSupportSize();
  this->Modified();
}

// Turns a physical point into grid coordinates, where whole numbers are nodes. With origin -10 and
// spacing 5, the coordinate 7.5 becomes 3.5. Each axis is handled on its own, as the grid has no
// direction.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
auto
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::ContinuousIndexOf(
  const InputPointType & point) const -> ContinuousIndexType
{
  ContinuousIndexType index;
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    index[j] = (point[j] - m_GridOrigin[j]) / m_GridSpacing[j];
  }
  return index;
}

// Tells whether the full support of the point lies on the grid. With 10 nodes on an axis a cubic
// spline accepts 1 <= index < 8: index 7.9 uses nodes 6 to 9, while 8.0 would use 7 to 10 and node
// 10 does not exist. The upper bound is therefore exclusive. The negated test also turns NaN away.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
bool
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::InsideValidRegion(
  const ContinuousIndexType & index) const
{
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    if (!(index[j] >= static_cast<double>(m_ValidRegion.GetIndex()[j]) &&
          index[j] < static_cast<double>(m_ValidRegionLast[j])))
    {
      return false;
    }
  }
  return true;
}

// The first axis varies fastest, as in an ITK image buffer. On a 10 x 8 x 6 grid starting at zero,
// node (2, 3, 1) is at 2 + 3 * 10 + 1 * 80 = 112. The node must lie in the grid region, since no
// bounds are checked here.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
SizeValueType
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::NodeOffset(const IndexType & node) const
{
  SizeValueType offset = 0;
  SizeValueType stride = 1;
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    offset += static_cast<SizeValueType>(node[j] - m_GridRegion.GetIndex()[j]) * stride;
    stride *= m_GridRegion.GetSize()[j];
  }
  return offset;
}

// The number k passed to the visitor is also the position of the node's weight, so this order has
// to match the one in which the weights function fills its array. Callers test InsideValidRegion
// first, which keeps the whole block on the grid.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
template <typename TVisit>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::ForEachSupportNode(const IndexType & start,
                                                                                          TVisit &&         visit) const
{
  // Raster order over the support block, first axis fastest.
  IndexType          node = start;
  const unsigned int count = m_WeightsFunction->GetNumberOfWeights();
  for (unsigned int k = 0; k < count; ++k)
  {
    visit(k, NodeOffset(node));
    for (unsigned int d = 0; d < NDimensions; ++d)
    {
      // Counts like an odometer: an axis that reaches its end goes back to its start and carries
      // into the next one. From start (5, 5, 5) with 4 nodes per axis, k = 3 is (8, 5, 5) and k =
      // 4 is (5, 6, 5).
      if (++node[d] < start[d] + static_cast<IndexValueType>(m_SupportSize[d]))
      {
        break;
      }
      node[d] = start[d];
    }
  }
}

template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
auto
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::TransformPoint(
  const InputPointType & point) const -> OutputPointType
{
  WeightsType     weights(m_WeightsFunction->GetNumberOfWeights());
  OutputPointType outputPoint;
  TransformPoint(point, outputPoint, weights);
  return outputPoint;
}

template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::TransformPoint(const InputPointType & point,
                                                                                      OutputPointType & outputPoint,
                                                                                      WeightsType &     weights) const
{
  // Computed into a local before outputPoint is written, so the input and output may be the same
  // object.
  const OutputPointType bulkPoint = m_BulkTransform ? m_BulkTransform->TransformPoint(point) : point;

  if (!m_CoefficientImage[0])
  {
    itkWarningMacro(<< "B-spline coefficients have not been set");
    outputPoint = bulkPoint;
    return;
  }

  // The displacement is evaluated at the point itself, not at the bulk-mapped point.
  const ContinuousIndexType index = ContinuousIndexOf(point);
  // The weights are left as they were on this path and on the one without coefficients, so a
  // caller must not read them as belonging to this point.
  if (!InsideValidRegion(index))
  {
    outputPoint = bulkPoint;
    return;
  }

  if (weights.Size() != m_WeightsFunction->GetNumberOfWeights())
  {
    weights.SetSize(m_WeightsFunction->GetNumberOfWeights());
  }
  IndexType supportIndex;
  m_WeightsFunction->Evaluate(index, weights, supportIndex);

  const PixelType * coefficients[NDimensions];
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    coefficients[j] = m_CoefficientImage[j]->GetBufferPointer();
  }
  // Sums weight times coefficient per component. B-spline weights add up to 1, so if every x
  // coefficient in the support is 2.0, the point moves by 2.0 in x beyond the bulk mapping.
  double displacement[NDimensions] = {};
  ForEachSupportNode(supportIndex, [&](unsigned int k, SizeValueType offset) {
    for (unsigned int j = 0; j < NDimensions; ++j)
    {
      displacement[j] += weights[k] * coefficients[j][offset];
    }
  });
  for (unsigned int j = 0; j < NDimensions; ++j)
  {
    outputPoint[j] = displacement[j] + bulkPoint[j];
  }
}

// Throws, as do the two methods after it: the displacement changes from place to place, and a
// vector without a position does not say where to evaluate it.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
auto
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::TransformVector(const InputVectorType &) const
  -> OutputVectorType
{
  Fail("Method not applicable for deformable transform. ");
}

template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
auto
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::TransformVector(
  const InputVnlVectorType &) const -> OutputVnlVectorType
{
  Fail("Method not applicable for deformable transform. ");
}

template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
auto
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::TransformCovariantVector(
  const InputCovariantVectorType &) const -> OutputCovariantVectorType
{
  Fail("Method not applicable for deformable transfrom. ");
}

// Row j of the result holds the derivatives of output component j, and these are the support
// weights in column block j, because the displacement is linear in the coefficients. The bulk
// transform does not depend on them and adds nothing. A point outside the valid region gives an
// all-zero matrix.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
auto
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::GetJacobian(const InputPointType & point) const
  -> const JacobianType &
{
  if (!m_InputParametersPointer)
  {
    Fail("Cannot compute Jacobian: parameters not set");
  }
  const SizeValueType n = NumberOfNodes();

  // Only the entries of the previous call are non-zero.
  if (m_JacobianDirty)
  {
    // Resets 64 nodes times 3 rows, or 192 entries, for a cubic spline, instead of the 9000
    // entries of a matrix for 1000 nodes. It has to run before m_LastJacobianIndex is overwritten,
    // or the old entries would stay in the matrix.
    ForEachSupportNode(m_LastJacobianIndex, [&](unsigned int, SizeValueType offset) {
      for (unsigned int j = 0; j < NDimensions; ++j)
      {
        m_Jacobian(j, j * n + offset) = 0.0;
      }
    });
    m_JacobianDirty = false;
  }

  const ContinuousIndexType index = ContinuousIndexOf(point);
  if (!InsideValidRegion(index))
  {
    return m_Jacobian;
  }
  WeightsType weights(m_WeightsFunction->GetNumberOfWeights());
  IndexType   supportIndex;
  m_WeightsFunction->Evaluate(index, weights, supportIndex);
  // Remembers which block is filled so that the next call can clear it. Any new code that writes
  // to m_Jacobian elsewhere would break this scheme.
  m_LastJacobianIndex = supportIndex;
  m_JacobianDirty = true;
  ForEachSupportNode(supportIndex, [&](unsigned int k, SizeValueType offset) {
    for (unsigned int j = 0; j < NDimensions; ++j)
    {
      m_Jacobian(j, j * n + offset) = weights[k];
    }
  });
  return m_Jacobian;
}

// Works like GetJacobian but keeps no record between calls. It touches only locals and the
// caller's matrix, so it has to size and zero that matrix in full each time.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::ComputeJacobianWithRespectToParameters(
  const InputPointType & point,
  JacobianType &         jacobian) const
{
  if (!m_InputParametersPointer)
  {
    Fail("Cannot compute Jacobian: parameters not set");
  }
  const SizeValueType n = NumberOfNodes();
  jacobian.SetSize(NDimensions, static_cast<unsigned int>(NDimensions * n));
  jacobian.Fill(0.0);

  const ContinuousIndexType index = ContinuousIndexOf(point);
  if (!InsideValidRegion(index))
  {
    return;
  }
  WeightsType weights(m_WeightsFunction->GetNumberOfWeights());
  IndexType   supportIndex;
  m_WeightsFunction->Evaluate(index, weights, supportIndex);
  ForEachSupportNode(supportIndex, [&](unsigned int k, SizeValueType offset) {
    for (unsigned int j = 0; j < NDimensions; ++j)
    {
      jacobian(j, j * n + offset) = weights[k];
    }
  });
}

// Needs coefficient images only, so unlike the dense versions it also works when images were given
// in place of parameters.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::GetJacobian(const InputPointType &    point,
                                                                                   ParameterIndexArrayType & indices,
                                                                                   WeightsType &             weights)
{
  const unsigned int count = m_WeightsFunction->GetNumberOfWeights();
  if (indices.Size() != count)
  {
    indices.SetSize(count);
  }
  if (weights.Size() != count)
  {
    weights.SetSize(count);
  }

  const ContinuousIndexType index = ContinuousIndexOf(point);
  if (!m_CoefficientImage[0] || !InsideValidRegion(index))
  {
    // Index 0 is a real parameter, but with all weights zero a caller that accumulates weight
    // times value adds nothing to it.
    indices.Fill(0);
    weights.Fill(0.0);
    return;
  }
  IndexType supportIndex;
  m_WeightsFunction->Evaluate(index, weights, supportIndex);
  // Coefficient image 0 is buffered over the grid region, so a node's element
  // position in it is its offset in the grid.
  ForEachSupportNode(supportIndex, [&](unsigned int k, SizeValueType offset) { indices[k] = offset; });
}

// Builds a new transform with the same grid and coefficients. The bulk transform is shared with
// the original. Given coefficient images are shared as well, while parameters are copied.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
typename LightObject::Pointer
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::InternalClone() const
{
  typename LightObject::Pointer object = this->CreateAnother();
  auto *                        clone = dynamic_cast<Self *>(object.GetPointer());
  if (clone == nullptr)
  {
    Fail("Cannot clone the transform");
  }
  clone->SetGridSpacing(m_GridSpacing);
  clone->SetGridOrigin(m_GridOrigin);
  // The grid has to be in place before the coefficients: the parameter count is checked against
  // it, and setting a new region later would drop them.
  clone->SetGridRegion(m_GridRegion);
  clone->SetBulkTransform(m_BulkTransform);
  // The clone owns its coefficients: a reference would outlive this transform's.
  if (m_InputParametersPointer)
  {
    clone->SetParametersByValue(*m_InputParametersPointer);
  }
  else if (m_CoefficientImage[0])
  {
    // This method is const, so the member array cannot be passed as the non-const array that
    // SetCoefficientImage takes. Copying the smart pointers gets around that without copying any
    // pixels.
    ImagePointer images[NDimensions];
    std::copy(m_CoefficientImage, m_CoefficientImage + NDimensions, images);
    clone->SetCoefficientImage(images);
  }
  return object;
}

// Prints the images, parameter array and functions as addresses, so the output shows what is set
// and shared but not the coefficient values. The bulk transform may be null, hence the test before
// its class name is asked for.
template <typename TScalarType, unsigned int NDimensions, unsigned int VSplineOrder>
void
BSplineDeformableTransformOpt<TScalarType, NDimensions, VSplineOrder>::PrintSelf(std::ostream & os,
                                                                                 Indent         indent) const
{
  Object::PrintSelf(os, indent);
  auto printImages = [&](const char * label, const ImagePointer * images) {
    os << indent << label << "[ ";
    for (unsigned int j = 0; j < NDimensions; ++j)
    {
      os << images[j].GetPointer() << (j + 1 < NDimensions ? ", " : " ]");
    }
    os << std::endl;
  };
  os << indent << "GridRegion: " << m_GridRegion << std::endl;
  os << indent << "GridOrigin: " << m_GridOrigin << std::endl;
  os << indent << "GridSpacing: " << m_GridSpacing << std::endl;
  printImages("CoefficientImage: ", m_CoefficientImage);
  printImages("WrappedImage: ", m_WrappedImage);
  os << indent << "InputParametersPointer: " << m_InputParametersPointer << std::endl;
  os << indent << "ValidRegion: " << m_ValidRegion << std::endl;
  os << indent << "LastJacobianIndex: " << m_LastJacobianIndex << std::endl;
  os << indent << "BulkTransform: " << m_BulkTransform.GetPointer() << std::endl;
  os << indent << "WeightsFunction: " << m_WeightsFunction.GetPointer() << std::endl;
  if (m_BulkTransform)
  {
    os << indent << "BulkTransformType: " << m_BulkTransform->GetNameOfClass() << std::endl;
  }
}

// Pairs with the extern template declaration in the header. The member bodies are in this source
// file, so another set of template arguments needs its own line here, or its users will fail to
// link.
template class BSplineDeformableTransformOpt<double, 3, 3>;

} // namespace itk
