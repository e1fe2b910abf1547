/*
 * Resamples every image once per level and, when the write switch is on, writes the results into
 * that level's directory. runGroupwiseTool calls the lambda with the settings and the image
 * readers; names, readers, forward and transforms all share one index, so their order must stay
 * the same.
 */
#include "ApplyProgram.h"

#include "GroupwiseLevels.h"

#include "itkNearestNeighborInterpolateImageFunction.h"

#include <iostream>

namespace groupwise
{

int runTfApply(int argc, char ** argv)
{
  return runGroupwiseTool(argc, argv, warpedImageOutputs, [](const GroupwiseSettings & settings, const auto & readers) {
    const auto &    names = settings.imageNames;
    const long long levels = levelCount(settings);
    const bool      write = switchIsOn(settings.write3DImages);

    // The affine files are the same at every level: read them once.
    std::vector<AffineType::Pointer> forward;
    for (long long level = 0; level < levels; ++level)
    {
      std::cout << "performing inverse transform ... " << std::endl;
      // True at level 0, after the first progress line; later levels reuse the affines as the bulk
      // of their B-splines.
      if (forward.empty())
      {
        for (const std::string & name : names)
        {
          forward.push_back(readImageAffine(settings, name));
        }
      }
      std::vector<TransformType::ConstPointer> transforms;
      // The whole level's transforms are gathered before its directory is made or an image is
      // written.
      for (std::size_t i = 0; i < names.size(); ++i)
      {
        // With three levels, level 0 takes the inverse affine and levels 1 and 2 take B-splines.
        if (level == 0)
        {
          transforms.emplace_back(inverseAffineTransform(*forward[i], imageTransformFile(settings, 0, names[i])).GetPointer());
        }
        else
        {
          transforms.emplace_back(readImageBSpline(settings, level, names[i], forward[i]).GetPointer());
        }
      }
      std::cout << "got inverse transform ... " << std::endl;

      const std::string directory = levelDirectory(settings, level);
      makeDirectory(directory);
      for (std::size_t i = 0; i < names.size(); ++i)
      {
        // Nearest neighbour copies an existing voxel value and never blends two, so no new
        // intensities arise between voxels.
        auto interpolator = itk::NearestNeighborInterpolateImageFunction<ImageType, double>::New();
        auto resampler = makeResampler(transforms[i], interpolator, readers[i]->GetOutput());
        makeDirectory(directory + "Images/");
        const std::string path = levelImagePath(settings, level, names[i]);
        auto              writer = makeWriter(resampler->GetOutput(), readers[i], path);
        // With the switch off the directories are still made, but no image is written.
        if (write)
        {
          writeAnnounced(writer, path);
        }
      }
    }
    return 0;
  });
}

} // namespace groupwise
