/*
 * Warps each input image by its transform at each level and averages the warped images voxel by
 * voxel. The output paths are collected by a separate function, which goes to runGroupwiseTool
 * beside the lambda that does the work, so a file written by one has to be listed by the other.
 * Inside a level the order is transforms, then one resampler per image connected to both its
 * writer and the mean filter, then the mean.
 */
#include "MeanProgram.h"

#include "GroupFunctors.h"
#include "GroupwiseLevels.h"

#include "itkLinearInterpolateImageFunction.h"
#include "itkNaryFunctorImageFilter.h"
#include "itkNearestNeighborInterpolateImageFunction.h"

namespace groupwise
{

namespace
{

InterpolatorType::Pointer makeInterpolator(Interpolation interpolation)
{
  if (interpolation == Interpolation::Linear)
  {
    // The result is built from the raw pointer before the temporary from New() dies, so the
    // interpolator always has an owner.
    return itk::LinearInterpolateImageFunction<ImageType, double>::New().GetPointer();
  }
  return itk::NearestNeighborInterpolateImageFunction<ImageType, double>::New().GetPointer();
}

std::string meanPath(const GroupwiseSettings & settings, long long level)
{
  return levelDirectory(settings, level) + "MeanImages/Mean.hdr";
}

std::vector<std::string> outputs(const GroupwiseSettings & settings)
{
  std::vector<std::string> paths = warpedImageOutputs(settings);
  // The switch is part of the loop condition: when it is off, no mean path is listed.
  for (long long level = 0; switchIsOn(settings.write3DImages) && level < levelCount(settings); ++level)
  {
    paths.push_back(meanPath(settings, level));
  }
  return paths;
}

} // namespace

int runTfMean(int argc, char ** argv, Interpolation interpolation)
{
  return runGroupwiseTool(argc, argv, outputs, [interpolation](const GroupwiseSettings & settings, const auto & readers) {
    refuseImagesOffTheFirstGrid(settings, readers);
    const auto &    names = settings.imageNames;
    const long long levels = levelCount(settings);
    const bool      write = switchIsOn(settings.write3DImages);

    for (long long level = 0; level < levels; ++level)
    {
      std::vector<TransformType::ConstPointer> transforms;
      for (const std::string & name : names)
      {
        // Read again at every level, since the B-spline reader takes it as an argument too.
        auto forward = readImageAffine(settings, name);
        if (level == 0)
        {
          transforms.emplace_back(forward.GetPointer());
        }
        else
        {
          transforms.emplace_back(readImageBSpline(settings, level, name, forward).GetPointer());
        }
      }

      const std::string directory = levelDirectory(settings, level);
      makeDirectory(directory);
      auto mean = itk::NaryFunctorImageFilter<ImageType, ImageType, MEAN>::New();
      // The resamplers feed the mean filter too, so they live for the level.
      std::vector<ResamplerType::Pointer> resamplers;
      for (std::size_t i = 0; i < names.size(); ++i)
      {
        resamplers.push_back(makeResampler(transforms[i], makeInterpolator(interpolation), readers[i]->GetOutput()));
        mean->SetInput(static_cast<unsigned int>(i), resamplers.back()->GetOutput());
        // Made even when nothing is written; the start-up tests expect Affine/Images to exist with
        // the switch off.
        makeDirectory(directory + "Images/");
        const std::string path = levelImagePath(settings, level, names[i]);
        auto              writer = makeWriter(resamplers.back()->GetOutput(), readers[i], path);
        if (write)
        {
          writeAnnounced(writer, path);
        }
      }

      makeDirectory(directory + "MeanImages/");
      if (write)
      {
        // The only place that asks for the mean's output, so with writing off it is not requested.
        writeImageAnnounced(mean->GetOutput(), meanPath(settings, level));
      }
    }
    return 0;
  });
}

} // namespace groupwise
