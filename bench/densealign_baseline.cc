// The yardstick of densealign's speed: the toolkit's multi-resolution
// diffeomorphic demons registration alone, on densealign's default settings
// (schedule 15x10x5, field sigma 1.5, no update smoothing, step length 2,
// symmetrized gradient) and nothing around it: the two images are read, the
// pyramid registration runs, and the program ends without writing anything.
//
//   densealign_baseline fixed moving [NxNxN]
//
// Prints the seconds spent reading and registering. The toolkit's thread count
// comes from ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS, as for densealign.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <itkDiffeomorphicDemonsRegistrationFilter.h>
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkMultiResolutionPDEDeformableRegistration.h>
#include <itkVector.h>

namespace {

using ImageType = itk::Image<float, 3>;
using FieldType = itk::Image<itk::Vector<float, 3>, 3>;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ImageType::Pointer read(const std::string& fileName) {
  const auto reader = itk::ImageFileReader<ImageType>::New();
  reader->SetFileName(fileName);
  reader->Update();
  ImageType::Pointer image = reader->GetOutput();
  image->DisconnectPipeline();
  return image;
}

std::vector<unsigned int> schedule(const std::string& text) {
  std::vector<unsigned int> counts;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, 'x')) counts.push_back(static_cast<unsigned int>(std::stoul(piece)));
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " fixed moving [15x10x5]" << std::endl;
    return 1;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    const ImageType::Pointer fixed = read(argv[1]);
    const ImageType::Pointer moving = read(argv[2]);
    const double readSeconds = secondsSince(start);

    using FilterType = itk::DiffeomorphicDemonsRegistrationFilter<ImageType, ImageType, FieldType>;
    const auto filter = FilterType::New();
    filter->SetMaximumUpdateStepLength(2.0);
    filter->SetUseGradientType(itk::ESMDemonsRegistrationFunctionEnums::Gradient::Symmetric);
    filter->SmoothDisplacementFieldOn();
    filter->SetStandardDeviations(1.5);
    filter->SmoothUpdateFieldOff();

    using DriverType = itk::MultiResolutionPDEDeformableRegistration<ImageType, ImageType, FieldType, float>;
    const auto driver = DriverType::New();
    driver->SetRegistrationFilter(filter);
    std::vector<unsigned int> iterations = schedule(argc > 3 ? argv[3] : "15x10x5");
    driver->SetNumberOfLevels(static_cast<unsigned int>(iterations.size()));
    driver->SetNumberOfIterations(iterations.data());
    driver->SetFixedImage(fixed);
    driver->SetMovingImage(moving);
    const auto registrationStart = std::chrono::steady_clock::now();
    driver->UpdateLargestPossibleRegion();
    const double registrationSeconds = secondsSince(registrationStart);

    std::cout << "read " << readSeconds << " s, registration " << registrationSeconds << " s, threads "
              << itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() << std::endl;
  } catch (const itk::ExceptionObject& error) {
    std::cerr << error << std::endl;
    return 1;
  }
  return 0;
}
