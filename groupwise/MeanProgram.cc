#include "MeanProgram.h"

#include "GroupFunctors.h"
#include "GroupwiseLevels.h"

#include "itkLinearInterpolateImageFunction.h"
#include "itkNaryFunctorImageFilter.h"
#include "itkNearestNeighborInterpolateImageFunction.h"

#include <iostream>

namespace groupwise
{

namespace
{

InterpolatorType::Pointer makeInterpolator(Interpolation interpolation)
{
  if (interpolation == Interpolation::Linear)
  {
    return itk::LinearInterpolateImageFunction<ImageType, double>::New().GetPointer();
  }
  return itk::NearestNeighborInterpolateImageFunction<ImageType, double>::New().GetPointer();
}

} // namespace

int runTfMean(int argc, char ** argv, Interpolation interpolation)
{
  GroupwiseSettings settings;
  int               status = 0;
  if (!readGroupwiseSettings(argc, argv, settings, status))
  {
    return status;
  }
  return runReportingErrors([&] {
    registerGroupwiseTypes();
    const auto        readers = readImages(settings);
    const auto &      names = settings.imageNames;
    const long long   levels = levelCount(settings);
    const std::string affineDirectory = levelDirectoryName(0, settings.initialGridSize);
    const bool        write = switchIsOn(settings.write3DImages);

    for (long long level = 0; level < levels; ++level)
    {
      const std::string levelDirectory = levelDirectoryName(level, settings.initialGridSize);
      std::vector<TransformType::ConstPointer> transforms;
      for (const std::string & name : names)
      {
        auto forward = readAffineTransform(transformFileName(settings.outputDirectory, affineDirectory, name));
        if (level == 0)
        {
          transforms.emplace_back(forward.GetPointer());
        }
        else
        {
          transforms.emplace_back(
            readBSplineTransform(transformFileName(settings.outputDirectory, levelDirectory, name), forward)
              .GetPointer());
        }
      }

      const std::string directory = settings.outputDirectory + levelDirectory;
      makeDirectory(directory);
      auto mean = itk::NaryFunctorImageFilter<ImageType, ImageType, MEAN>::New();
      // The resamplers feed the mean filter too, so they live for the level.
      std::vector<ResamplerType::Pointer> resamplers;
      for (std::size_t i = 0; i < names.size(); ++i)
      {
        resamplers.push_back(makeResampler(transforms[i], makeInterpolator(interpolation), readers[i]->GetOutput()));
        mean->SetInput(static_cast<unsigned int>(i), resamplers.back()->GetOutput());
        makeDirectory(directory + "Images/");
        const std::string path = directory + "Images/" + names[i];
        auto              writer = makeWriter(resamplers.back()->GetOutput(), readers[i], path);
        if (write)
        {
          std::cout << "Writing " << path << std::endl;
          updateNamingFile(writer, path);
        }
      }

      makeDirectory(directory + "MeanImages/");
      const std::string meanPath = directory + "MeanImages/Mean.hdr";
      auto              meanWriter = WriterType::New();
      meanWriter->SetInput(mean->GetOutput());
      meanWriter->SetFileName(meanPath);
      if (write)
      {
        std::cout << "Writing " << meanPath << std::endl;
        updateNamingFile(meanWriter, meanPath);
      }
    }
    return 0;
  });
}

} // namespace groupwise
