#include "ReportProgram.h"

#include "GroupFunctors.h"
#include "GroupwiseLevels.h"
#include "SlicePictures.h"
#include "TransformTextIO.h"

#include "itkIdentityTransform.h"
#include "itkNaryFunctorImageFilter.h"
#include "itkNearestNeighborInterpolateImageFunction.h"

namespace groupwise
{

namespace
{

constexpr long long IdentityLevel = -1;

std::string reportDirectory(const GroupwiseSettings & settings, long long level)
{
  return level == IdentityLevel ? settings.outputDirectory + "InputImage/" : levelDirectory(settings, level);
}

std::string inverseTransformPath(const GroupwiseSettings & settings, const std::string & name)
{
  return withTxtEnding(settings.outputDirectory + "Affine/inv_TransformFiles/" + name);
}

std::vector<std::string> outputs(const GroupwiseSettings & settings)
{
  const bool               write = switchIsOn(settings.write3DImages);
  std::vector<std::string> paths;
  for (long long level = IdentityLevel; level < levelCount(settings); ++level)
  {
    const std::string directory = reportDirectory(settings, level);
    for (std::size_t i = 0; i < settings.imageNames.size(); ++i)
    {
      const std::string & name = settings.imageNames[i];
      if (write)
      {
        paths.push_back(directory + "Images/" + name);
      }
      paths.push_back(directory + "Slices/" + std::to_string(i) + ".jpg");
      if (level == IdentityLevel)
      {
        continue;
      }
      if (switchIsOn(settings.writeDeformationFields))
      {
        paths.push_back(directory + "DeformationImage/" + name);
      }
      paths.push_back(directory + "DeformationSlices/" + std::to_string(i) + ".jpg");
      if (level == 0)
      {
        paths.push_back(inverseTransformPath(settings, name));
      }
    }
    if (write)
    {
      paths.push_back(directory + "MeanImages/Mean.mhd");
      paths.push_back(directory + "STDImages/STD.mhd");
    }
    paths.push_back(directory + "MeanImages/MeanSlice.jpg");
    paths.push_back(directory + "STDImages/STDSlice.jpg");
  }
  return paths;
}

// The transforms of one level, one per image (output points to input points).
std::vector<TransformType::ConstPointer> levelTransforms(const GroupwiseSettings & settings, long long level)
{
  std::vector<TransformType::ConstPointer> transforms;
  for (const std::string & name : settings.imageNames)
  {
    if (level == IdentityLevel)
    {
      transforms.emplace_back(itk::IdentityTransform<double, 3>::New().GetPointer());
      continue;
    }
    auto forward = readImageAffine(settings, name);
    if (level == 0)
    {
      auto inverse = inverseAffineTransform(*forward, imageTransformFile(settings, 0, name));
      makeDirectory(settings.outputDirectory + "Affine/inv_TransformFiles/");
      const std::string path = inverseTransformPath(settings, name);
      namingFile(path, [&] { writeAffineTransformFile(*inverse, path); });
      transforms.emplace_back(inverse.GetPointer());
    }
    else
    {
      transforms.emplace_back(readImageBSpline(settings, level, name, forward).GetPointer());
    }
  }
  return transforms;
}

} // namespace

int runTfReport(int argc, char ** argv)
{
  return runGroupwiseTool(argc, argv, outputs, [](const GroupwiseSettings & settings, const auto & readers) {
    refuseImagesOffTheFirstGrid(settings, readers);
    const auto &    names = settings.imageNames;
    const long long levels = levelCount(settings);
    const bool      write = switchIsOn(settings.write3DImages);
    const bool      writeDeformation = switchIsOn(settings.writeDeformationFields);

    for (long long level = IdentityLevel; level < levels; ++level)
    {
      const auto        transforms = levelTransforms(settings, level);
      const std::string directory = reportDirectory(settings, level);
      makeDirectory(directory);
      auto               mean = itk::NaryFunctorImageFilter<ImageType, ImageType, MEAN>::New();
      auto               deviation = itk::NaryFunctorImageFilter<ImageType, ImageType, VARIANCE>::New();
      ImageType::Pointer grid;

      // The resamplers feed the mean and deviation filters, so they live for the level.
      std::vector<ResamplerType::Pointer> resamplers;
      for (std::size_t i = 0; i < names.size(); ++i)
      {
        const ImageType * input = readers[i]->GetOutput();
        auto interpolator = itk::NearestNeighborInterpolateImageFunction<ImageType, double>::New();
        resamplers.push_back(makeResampler(transforms[i], interpolator, input));
        ResamplerType * resampler = resamplers.back();
        mean->SetInput(static_cast<unsigned int>(i), resampler->GetOutput());
        deviation->SetInput(static_cast<unsigned int>(i), resampler->GetOutput());

        const std::string imagePath = directory + "Images/" + names[i];
        auto              writer = makeWriter(resampler->GetOutput(), readers[i], imagePath);
        makeDirectory(directory + "Images/");
        if (write)
        {
          writeAnnounced(writer, imagePath);
        }

        const auto slice = sliceRegion(input);
        makeDirectory(directory + "Slices/");
        writeSlicePicture(resampler->GetOutput(), slice, directory + "Slices/" + std::to_string(i) + ".jpg");

        if (level == IdentityLevel)
        {
          continue;
        }
        // The grid warped by this image's transform, then the image again so
        // that the mean and deviation are those of the resampled images.
        if (!grid)
        {
          grid = makeGridVolume(readers[0]->GetOutput());
        }
        resampler->SetInput(grid);
        if (writeDeformation)
        {
          makeDirectory(directory + "DeformationImage/");
          const std::string deformationPath = directory + "DeformationImage/" + names[i];
          writer->SetFileName(deformationPath);
          writeNamingFile(writer, deformationPath);
        }
        makeDirectory(directory + "DeformationSlices/");
        writeSlicePicture(resampler->GetOutput(), slice,
                          directory + "DeformationSlices/" + std::to_string(i) + ".jpg");
        resampler->SetInput(input);
      }

      makeDirectory(directory + "MeanImages/");
      makeDirectory(directory + "STDImages/");
      const auto reference = sliceRegion(readers[0]->GetOutput());

      if (write)
      {
        writeImageAnnounced(mean->GetOutput(), directory + "MeanImages/Mean.mhd");
      }
      writeSlicePicture(mean->GetOutput(), reference, directory + "MeanImages/MeanSlice.jpg");

      if (write)
      {
        writeImageAnnounced(deviation->GetOutput(), directory + "STDImages/STD.mhd");
      }
      writeSlicePicture(deviation->GetOutput(), reference, directory + "STDImages/STDSlice.jpg");
    }
    return 0;
  });
}

} // namespace groupwise
