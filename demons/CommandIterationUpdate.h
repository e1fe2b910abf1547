// Observer of densealign's registration: after every demons iteration it
// measures the current field, prints one console line and appends one row to
// "metricvalues.csv"; after every pyramid level it prints a banner.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <itkCentralDifferenceImageFunction.h>
#include <itkCommand.h>
#include <itkDiffeomorphicDemonsRegistrationFilter.h>
#include <itkDisplacementFieldJacobianDeterminantFilter.h>
#include <itkFastSymmetricForcesDemonsRegistrationFilter.h>
#include <itkImage.h>
#include <itkImageRegionConstIteratorWithIndex.h>
#include <itkMatrix.h>
#include <itkMultiResolutionPDEDeformableRegistration.h>
#include <itkVector.h>
#include <itkWarpHarmonicEnergyCalculator.h>

// Statistics of a buffer of Jacobian determinants. NaN determinants take no
// part in the extremes and quantiles (they have no order); the ratio of
// non-positive determinants is taken over all pixels.
struct JacobianStatistics {
  double min;
  double max;
  double q002;  // 0.2 % quantile
  double q01;   // 1 % quantile
  double q99;   // 99 % quantile
  double q998;  // 99.8 % quantile
  double ratio; // share of determinants <= 0
};

// Reorders buffer in place: the non-NaN values first, then four successive
// partial sorts of them at the positions floor(p * count) for p = 0.002, 0.01,
// 0.99, 0.998. Without any non-NaN value everything but the ratio is NaN.
JacobianStatistics jacobianStatistics(float* buffer, std::size_t n);

// The metrics file's header line (without its end of line).
void writeMetricsHeader(std::ostream& os, bool withTrueField);

// The metrics file, in the working directory.
inline constexpr char kMetricsFileName[] = "metricvalues.csv";

// The metrics file could not be opened, or a line of it could not be written.
// The description is "metricvalues.csv (what it is, in the current directory
// <path>): <reason>".
class MetricsFileFault : public itk::ExceptionObject {
 public:
  explicit MetricsFileFault(const std::string& reason);
  const char* GetNameOfClass() const override { return "MetricsFileFault"; }
};

template <typename TPixel, unsigned int Dimension>
class CommandIterationUpdate : public itk::Command {
 public:
  ITK_DISALLOW_COPY_AND_MOVE(CommandIterationUpdate);

  using Self = CommandIterationUpdate;
  using Superclass = itk::Command;
  using Pointer = itk::SmartPointer<Self>;

  using ImageType = itk::Image<TPixel, Dimension>;
  using FieldType = itk::Image<itk::Vector<float, Dimension>, Dimension>;
  using JacobianImageType = itk::Image<float, Dimension>;
  using JacobianFilterType =
      itk::DisplacementFieldJacobianDeterminantFilter<FieldType, float, JacobianImageType>;
  using HarmonicEnergyType = itk::WarpHarmonicEnergyCalculator<FieldType>;
  using JacobianMatrix = itk::Matrix<double, Dimension, Dimension>;
  using JacobianFunctionType = itk::CentralDifferenceImageFunction<FieldType, float, JacobianMatrix>;
  using DiffeomorphicFilterType =
      itk::DiffeomorphicDemonsRegistrationFilter<ImageType, ImageType, FieldType>;
  using SymmetricFilterType =
      itk::FastSymmetricForcesDemonsRegistrationFilter<ImageType, ImageType, FieldType>;
  using DriverType = itk::MultiResolutionPDEDeformableRegistration<ImageType, ImageType, FieldType, float>;

  itkNewMacro(Self);

  void SetTrueField(const FieldType* field) {
    trueField = field;
    trueJacobianFunction = JacobianFunctionType::New();
    trueJacobianFunction->SetInputImage(field);
    fieldJacobianFunction = JacobianFunctionType::New();
  }

  void Execute(itk::Object* caller, const itk::EventObject& event) override {
    Execute(static_cast<const itk::Object*>(caller), event);
  }

  void Execute(const itk::Object* caller, const itk::EventObject& event) override {
    // The driver fires a kind of iteration event after each level, so the
    // test accepts derived events too.
    if (!itk::IterationEvent().CheckEvent(&event)) return;

    unsigned int iteration = 0;
    double metric = 0.0;
    const FieldType* field = nullptr;
    if (const auto* diffeomorphic = dynamic_cast<const DiffeomorphicFilterType*>(caller)) {
      iteration = diffeomorphic->GetElapsedIterations() - 1;
      metric = diffeomorphic->GetMetric();
      // The filter's field getter is not const; the field is only read.
      field = const_cast<DiffeomorphicFilterType*>(diffeomorphic)->GetDisplacementField();
    } else if (const auto* symmetric = dynamic_cast<const SymmetricFilterType*>(caller)) {
      iteration = symmetric->GetElapsedIterations() - 1;
      metric = symmetric->GetMetric();
      field = const_cast<SymmetricFilterType*>(symmetric)->GetDisplacementField();
    } else if (const auto* driver = dynamic_cast<const DriverType*>(caller)) {
      std::cout << "Finished Multi-resolution iteration :" << driver->GetCurrentLevel() - 1
                << std::endl
                << "==============================" << std::endl
                << std::endl;
      return;
    } else {
      return;
    }
    if (field == nullptr) return;
    Report(iteration, metric, field);
  }

  // Root mean squares, over the field's pixels, of the distance to the true
  // field and of the Frobenius distance between the two fields' Jacobians.
  void TrueFieldDistances(const FieldType* field, double& warpDistance,
                          double& jacobianDistance) const {
    fieldJacobianFunction->SetInputImage(field);
    const auto region = field->GetLargestPossibleRegion();
    itk::ImageRegionConstIteratorWithIndex<FieldType> fieldIt(field, region);
    itk::ImageRegionConstIteratorWithIndex<FieldType> trueIt(trueField, region);
    double sum1 = 0.0;
    double sum2 = 0.0;
    for (; !fieldIt.IsAtEnd(); ++fieldIt, ++trueIt) {
      sum1 += (fieldIt.Get() - trueIt.Get()).GetSquaredNorm();
      const JacobianMatrix trueJacobian = trueJacobianFunction->EvaluateAtIndex(trueIt.GetIndex());
      const JacobianMatrix fieldJacobian = fieldJacobianFunction->EvaluateAtIndex(fieldIt.GetIndex());
      const JacobianMatrix difference = fieldJacobian - trueJacobian;
      sum2 += difference.GetVnlMatrix().frobenius_norm() * difference.GetVnlMatrix().frobenius_norm();
    }
    const double n = static_cast<double>(region.GetNumberOfPixels());
    warpDistance = std::sqrt(sum1 / n);
    jacobianDistance = std::sqrt(sum2 / n);
  }

 protected:
  // Raises MetricsFileFault when the metrics file cannot be opened: a run
  // whose metrics are lost is not one the user asked for.
  CommandIterationUpdate()
      : metricsStream(kMetricsFileName, std::ios::out | std::ios::trunc),
        jacobianFilter(JacobianFilterType::New()),
        harmonicEnergyCalculator(HarmonicEnergyType::New()) {
    if (!metricsStream.is_open())
      throw MetricsFileFault(std::string("cannot be opened for writing (") + std::strerror(errno) + ")");
    jacobianFilter->SetUseImageSpacing(true);
    jacobianFilter->ReleaseDataFlagOn();
  }
  ~CommandIterationUpdate() override = default;

 private:
  void Report(unsigned int iteration, double metric, const FieldType* current) {
    // Measure a pipeline-free view of the field: handing the filter's own
    // output to another filter would make that filter update the demons
    // filter from inside its iteration.
    const typename FieldType::Pointer field = FieldType::New();
    field->Graft(current);

    std::cout << iteration << ": MSE " << metric << " - ";
    double warpDistance = 0.0;
    double jacobianDistance = 0.0;
    if (trueField.IsNotNull()) {
      TrueFieldDistances(field, warpDistance, jacobianDistance);
      std::cout << "d(.,true) " << warpDistance << " - " << "d(.,Jac(true)) " << jacobianDistance
                << " - ";
    }

    harmonicEnergyCalculator->SetImage(field);
    harmonicEnergyCalculator->Compute();
    const double harmonicEnergy = harmonicEnergyCalculator->GetHarmonicEnergy();
    std::cout << "harmo. " << harmonicEnergy << " - ";

    jacobianFilter->SetInput(field);
    jacobianFilter->UpdateLargestPossibleRegion();
    JacobianImageType* determinants = jacobianFilter->GetOutput();
    const JacobianStatistics stats = jacobianStatistics(
        determinants->GetBufferPointer(),
        static_cast<std::uint32_t>(determinants->GetLargestPossibleRegion().GetNumberOfPixels()));
    jacobianFilter->SetInput(nullptr);
    std::cout << "max|Jac| " << stats.max << " - " << "min|Jac| " << stats.min << " - "
              << "ratio(|Jac|<=0) " << stats.ratio << std::endl;

    if (!headerWritten) {
      writeMetricsHeader(metricsStream, trueField.IsNotNull());
      metricsStream << std::endl;
      headerWritten = true;
    }
    metricsStream << iteration << ", " << metric << ", " << harmonicEnergy << ", " << stats.min
                  << ", " << stats.q002 << ", " << stats.q01 << ", " << stats.q99 << ", "
                  << stats.q998 << ", " << stats.max << ", " << stats.ratio;
    if (trueField.IsNotNull()) metricsStream << ", " << warpDistance << ", " << jacobianDistance;
    metricsStream << std::endl;
    // Every line is flushed: a full disk shows at the line it stopped.
    if (!metricsStream)
      throw MetricsFileFault(std::string("a line could not be written (") + std::strerror(errno) + ")");
  }

  std::ofstream metricsStream;
  bool headerWritten = false;
  typename JacobianFilterType::Pointer jacobianFilter;
  typename HarmonicEnergyType::Pointer harmonicEnergyCalculator;
  typename FieldType::ConstPointer trueField;
  typename JacobianFunctionType::Pointer trueJacobianFunction;
  typename JacobianFunctionType::Pointer fieldJacobianFunction;
};
