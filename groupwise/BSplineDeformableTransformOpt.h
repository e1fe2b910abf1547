#ifndef VQX_GROUPWISE_BSPLINEDEFORMABLETRANSFORMOPT_H
#define VQX_GROUPWISE_BSPLINEDEFORMABLETRANSFORMOPT_H

// Cubic B-spline deformable transform with nine fixed parameters (grid size,
// origin, spacing; the grid has no direction). A point x maps to
// bulk(x) + sum over its 4x4x4 support of weight_k(x) * coefficient_k.
// The coefficients are the parameter array itself, viewed as three images
// without copying: SetParameters keeps a reference to the caller's array,
// SetParametersByValue keeps its own copy.
//
// The class is instantiated for <double, 3, 3> only (in its source file).

#include "itkArray2D.h"
#include "itkBSplineInterpolationWeightFunction.h"
#include "itkImage.h"
#include "itkImageRegion.h"
#include "itkTransform.h"

namespace itk
{

template <typename TScalarType = double, unsigned int NDimensions = 3, unsigned int VSplineOrder = 3>
class BSplineDeformableTransformOpt : public Transform<TScalarType, NDimensions, NDimensions>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(BSplineDeformableTransformOpt);

  using Self = BSplineDeformableTransformOpt;
  using Superclass = Transform<TScalarType, NDimensions, NDimensions>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(BSplineDeformableTransformOpt, Transform);

  static constexpr unsigned int SpaceDimension = NDimensions;
  static constexpr unsigned int SplineOrder = VSplineOrder;

  using ScalarType = TScalarType;
  using ParametersType = typename Superclass::ParametersType;
  using FixedParametersType = typename Superclass::FixedParametersType;
  using NumberOfParametersType = typename Superclass::NumberOfParametersType;
  using ParametersValueType = typename Superclass::ParametersValueType;
  using FixedParametersValueType = typename Superclass::FixedParametersValueType;
  using DerivativeType = typename Superclass::DerivativeType;
  using JacobianType = Array2D<double>;
  using InputPointType = typename Superclass::InputPointType;
  using OutputPointType = typename Superclass::OutputPointType;
  using InputVectorType = typename Superclass::InputVectorType;
  using OutputVectorType = typename Superclass::OutputVectorType;
  using InputVnlVectorType = typename Superclass::InputVnlVectorType;
  using OutputVnlVectorType = typename Superclass::OutputVnlVectorType;
  using InputCovariantVectorType = typename Superclass::InputCovariantVectorType;
  using OutputCovariantVectorType = typename Superclass::OutputCovariantVectorType;
  using TransformCategoryEnum = typename Superclass::TransformCategoryEnum;

  using PixelType = double;
  using ImageType = Image<PixelType, NDimensions>;
  using ImagePointer = typename ImageType::Pointer;
  using RegionType = ImageRegion<NDimensions>;
  using IndexType = typename RegionType::IndexType;
  using SizeType = typename RegionType::SizeType;
  using SpacingType = typename ImageType::SpacingType;
  using OriginType = typename ImageType::PointType;

  using BulkTransformType = Transform<TScalarType, NDimensions, NDimensions>;
  using BulkTransformPointer = typename BulkTransformType::ConstPointer;

  using WeightsFunctionType = BSplineInterpolationWeightFunction<ScalarType, NDimensions, VSplineOrder>;
  using WeightsType = typename WeightsFunctionType::WeightsType;
  using ContinuousIndexType = typename WeightsFunctionType::ContinuousIndexType;
  using ParameterIndexArrayType = Array<unsigned long>;

  /** Number of fixed parameters: grid size, origin and spacing per axis. */
  static constexpr unsigned int NumberOfFixedParameters = 3 * NDimensions;

  // Parameters: 3N coefficients (all x components, then y, then z).
  NumberOfParametersType GetNumberOfParameters() const override;
  const ParametersType & GetParameters() const override;
  void SetParameters(const ParametersType & parameters) override;
  void SetParametersByValue(const ParametersType & parameters) override;
  void CopyInParameters(const ParametersValueType * begin, const ParametersValueType * end) override;
  void UpdateTransformParameters(const DerivativeType & update, ScalarType factor = 1.0) override;

  // Fixed parameters: grid size (3), grid origin (3), grid spacing (3).
  void SetFixedParameters(const FixedParametersType & parameters) override;
  const FixedParametersType & GetFixedParameters() const override;
  void CopyInFixedParameters(const FixedParametersValueType * begin, const FixedParametersValueType * end) override;

  // Point mapping.
  using Superclass::TransformPoint;
  OutputPointType TransformPoint(const InputPointType & point) const override;
  /** Writes the mapped point into outputPoint and, for an inside point, the
   * support weights into weights (which must hold 64 entries). */
  void TransformPoint(const InputPointType & inputPoint, OutputPointType & outputPoint, WeightsType & weights) const;

  using Superclass::TransformVector;
  using Superclass::TransformCovariantVector;
  OutputVectorType TransformVector(const InputVectorType &) const override;
  OutputVnlVectorType TransformVector(const InputVnlVectorType &) const override;
  OutputCovariantVectorType TransformCovariantVector(const InputCovariantVectorType &) const override;

  /** Dense Jacobian with respect to the parameters (3 x 3N), held by the
   * transform and overwritten by the next call; not thread-safe. */
  const JacobianType & GetJacobian(const InputPointType & point) const;
  /** Sparse Jacobian: the support weights and, per weight, the index of the
   * node's x parameter (y and z follow at +N and +2N). */
  void GetJacobian(const InputPointType & point, ParameterIndexArrayType & indices, WeightsType & weights);
  /** Thread-safe dense Jacobian into the caller's matrix. */
  void ComputeJacobianWithRespectToParameters(const InputPointType & point, JacobianType & jacobian) const override;

  TransformCategoryEnum GetTransformCategory() const override { return TransformCategoryEnum::BSpline; }
  bool IsLinear() const override { return false; }

  // Grid.
  virtual void SetGridRegion(const RegionType & region);
  virtual RegionType GetGridRegion() { return m_GridRegion; }
  virtual RegionType GetGridRegion() const { return m_GridRegion; }
  virtual void SetGridSpacing(const SpacingType & spacing);
  virtual SpacingType GetGridSpacing() { return m_GridSpacing; }
  virtual SpacingType GetGridSpacing() const { return m_GridSpacing; }
  virtual void SetGridOrigin(const OriginType & origin);
  virtual OriginType GetGridOrigin() { return m_GridOrigin; }
  virtual OriginType GetGridOrigin() const { return m_GridOrigin; }
  virtual RegionType GetValidRegion() const { return m_ValidRegion; }

  // Coefficient images: the wrapped parameters, or images given directly.
  virtual ImagePointer * GetCoefficientImage() { return m_CoefficientImage; }
  virtual void SetCoefficientImage(ImagePointer images[]);

  virtual void SetBulkTransform(const BulkTransformType * transform);
  virtual const BulkTransformType * GetBulkTransform() const { return m_BulkTransform.GetPointer(); }

  virtual void SetWeightsFunction(WeightsFunctionType * function);
  virtual WeightsFunctionType * GetWeightsFunction() { return m_WeightsFunction.GetPointer(); }

protected:
  BSplineDeformableTransformOpt();
  ~BSplineDeformableTransformOpt() override = default;
  void PrintSelf(std::ostream & os, Indent indent) const override;
  typename LightObject::Pointer InternalClone() const override;

private:
  /** Points the wrapped and Jacobian images at the current parameter storage
   * and the Jacobian matrix, and clears the matrix. */
  void WrapAsImages();
  /** Forgets the parameters or given coefficient images (the grid stays). */
  void DisconnectCoefficients();
  SizeValueType NumberOfNodes() const;
  /** Element offset of a grid node in a buffer laid out over the grid region. */
  SizeValueType NodeOffset(const IndexType & node) const;
  /** Calls visit(k, offset) for the support nodes from start, in raster order. */
  template <typename TVisit>
  void ForEachSupportNode(const IndexType & start, TVisit && visit) const;
  ContinuousIndexType ContinuousIndexOf(const InputPointType & point) const;
  bool InsideValidRegion(const ContinuousIndexType & index) const;
  void CheckParameterCount(const ParametersType & parameters) const;
  [[noreturn]] void Fail(const std::string & message) const;

  BulkTransformPointer m_BulkTransform;
  RegionType m_GridRegion;
  SpacingType m_GridSpacing;
  OriginType m_GridOrigin;
  RegionType m_ValidRegion;
  SizeValueType m_Offset;
  bool m_SplineOrderOdd;
  SizeType m_SupportSize;
  IndexType m_ValidRegionLast;
  ImagePointer m_WrappedImage[NDimensions];
  ImagePointer m_CoefficientImage[NDimensions];
  ImagePointer m_JacobianImage[NDimensions];
  mutable IndexType m_LastJacobianIndex;
  mutable bool m_JacobianDirty{ false };
  const ParametersType * m_InputParametersPointer{ nullptr };
  ParametersType m_InternalParametersBuffer;
  typename WeightsFunctionType::Pointer m_WeightsFunction;
  mutable JacobianType m_Jacobian;
};

extern template class BSplineDeformableTransformOpt<double, 3, 3>;

} // namespace itk

#endif
