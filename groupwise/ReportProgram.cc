/*
 * Resamples the images at an identity level and at each registration level, and writes volumes,
 * slice pictures, warped grids, means and deviations. One class builds the per-level paths for
 * both the list of outputs and the writers, and the two loops run under the same switches. Within
 * a level, each resampler first delivers its image, then a grid, and then gets its image back
 * before the mean and deviation filters read from it. The inverse affine files are a side effect
 * of building the transforms of level 0.
 */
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

// One below the affine level 0, so a loop that starts here and counts up passes through the
// identity level first and then the real ones.
constexpr long long IdentityLevel = -1;

// Where tfreport writes at one level. The overlap check and the writers take
// every path from here, so the check knows each file a writer makes.
class ReportLevel
{
public:
  // The identity level has no directory of its own in levelDirectory's numbering, so it is caught
  // here; the path getters then work alike for each level.
  ReportLevel(const GroupwiseSettings & settings, long long level)
    : m_Directory(level == IdentityLevel ? settings.outputDirectory + "InputImage/" : levelDirectory(settings, level))
  {}

  const std::string & directory() const { return m_Directory; }

  std::string imagesDirectory() const { return m_Directory + "Images/"; }
  std::string image(const std::string & name) const { return imagesDirectory() + name; }
  std::string slicesDirectory() const { return m_Directory + "Slices/"; }
  std::string slice(std::size_t i) const { return picture(slicesDirectory(), i); }

  std::string deformationImagesDirectory() const { return m_Directory + "DeformationImage/"; }
  std::string deformationImage(const std::string & name) const { return deformationImagesDirectory() + name; }
  std::string deformationSlicesDirectory() const { return m_Directory + "DeformationSlices/"; }
  std::string deformationSlice(std::size_t i) const { return picture(deformationSlicesDirectory(), i); }

  std::string meanDirectory() const { return m_Directory + "MeanImages/"; }
  std::string mean() const { return meanDirectory() + "Mean.mhd"; }
  std::string meanSlice() const { return meanDirectory() + "MeanSlice.jpg"; }
  std::string deviationDirectory() const { return m_Directory + "STDImages/"; }
  std::string deviation() const { return deviationDirectory() + "STD.mhd"; }
  std::string deviationSlice() const { return deviationDirectory() + "STDSlice.jpg"; }

private:
  // Pictures are numbered by the image's place in the list, from 0.
  static std::string picture(const std::string & directory, std::size_t i)
  {
    // Image 2 at the identity level gives InputImage/Slices/2.jpg under the output directory.
    // Numbers keep the pictures apart and free of the image's own file ending.
    return directory + std::to_string(i) + ".jpg";
  }

  std::string m_Directory;
};

std::string inverseTransformDirectory(const GroupwiseSettings & settings)
{
  return settings.outputDirectory + "Affine/inv_TransformFiles/";
}

std::string inverseTransformPath(const GroupwiseSettings & settings, const std::string & name)
{
  return withTxtEnding(inverseTransformDirectory(settings) + name);
}

// Mirrors the conditions in runTfReport and levelTransforms. A file added there needs its path
// added here under the same switch, or the overlap check will not know of it.
std::vector<std::string> outputs(const GroupwiseSettings & settings)
{
  const bool               write = switchIsOn(settings.write3DImages);
  std::vector<std::string> paths;
  for (long long level = IdentityLevel; level < levelCount(settings); ++level)
  {
    const ReportLevel files(settings, level);
    for (std::size_t i = 0; i < settings.imageNames.size(); ++i)
    {
      const std::string & name = settings.imageNames[i];
      if (write)
      {
        paths.push_back(files.image(name));
      }
      paths.push_back(files.slice(i));
      if (level == IdentityLevel)
      {
        // The identity level has neither warped grids nor inverse affine files, so only the image
        // and its slice are listed.
        continue;
      }
      if (switchIsOn(settings.writeDeformationFields))
      {
        paths.push_back(files.deformationImage(name));
      }
      // Deformation slices do not depend on writeDeformationFields; that switch governs the 3D
      // grid volumes only.
      paths.push_back(files.deformationSlice(i));
      if (level == 0)
      {
        // Listed whatever the switches say, because levelTransforms writes these files at level 0
        // unconditionally.
        paths.push_back(inverseTransformPath(settings, name));
      }
    }
    if (write)
    {
      paths.push_back(files.mean());
      paths.push_back(files.deviation());
    }
    paths.push_back(files.meanSlice());
    paths.push_back(files.deviationSlice());
  }
  return paths;
}

// The transforms of one level, one per image (output points to input points).
std::vector<TransformType::ConstPointer> levelTransforms(const GroupwiseSettings & settings, long long level)
{
  // Filled in the order of imageNames, so transforms[i] belongs to readers[i] in the caller.
  std::vector<TransformType::ConstPointer> transforms;
  for (const std::string & name : settings.imageNames)
  {
    if (level == IdentityLevel)
    {
      transforms.emplace_back(itk::IdentityTransform<double, 3>::New().GetPointer());
      continue;
    }
    // Needed at every real level: inverted at level 0, and handed to the B-spline reader after
    // that.
    auto forward = readImageAffine(settings, name);
    if (level == 0)
    {
      // The affine level resamples with the inverse here, whereas runTfMean uses the forward
      // affine at the same level.
      auto inverse = inverseAffineTransform(*forward, imageTransformFile(settings, 0, name));
      // Has to come before the write, since opening an output stream does not create directories.
      makeDirectory(inverseTransformDirectory(settings));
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
      const ReportLevel files(settings, level);
      makeDirectory(files.directory());
      auto               mean = itk::NaryFunctorImageFilter<ImageType, ImageType, MEAN>::New();
      auto               deviation = itk::NaryFunctorImageFilter<ImageType, ImageType, VARIANCE>::New();
      // Filled by the first image that needs it and shared by the rest of the level; it stays null
      // at the identity level.
      ImageType::Pointer grid;

      // The resamplers feed the mean and deviation filters, so they live for the level.
      std::vector<ResamplerType::Pointer> resamplers;
      for (std::size_t i = 0; i < names.size(); ++i)
      {
        const ImageType * input = readers[i]->GetOutput();
        auto interpolator = itk::NearestNeighborInterpolateImageFunction<ImageType, double>::New();
        resamplers.push_back(makeResampler(transforms[i], interpolator, input));
        // A plain pointer is enough: the vector owns the filter, and growing the vector moves only
        // the smart pointers, not the filter they point to.
        ResamplerType * resampler = resamplers.back();
        mean->SetInput(static_cast<unsigned int>(i), resampler->GetOutput());
        deviation->SetInput(static_cast<unsigned int>(i), resampler->GetOutput());

        const std::string imagePath = files.image(names[i]);
        // Also used further down for the warped grid. The resampler keeps the same output object
        // when its input changes, so only the file name has to be replaced.
        auto              writer = makeWriter(resampler->GetOutput(), readers[i], imagePath);
        makeDirectory(files.imagesDirectory());
        if (write)
        {
          writeAnnounced(writer, imagePath);
        }

        const auto slice = sliceRegion(input);
        makeDirectory(files.slicesDirectory());
        // Must run while the image is still the resampler's input; after the swap below, the same
        // output would show the grid.
        writeSlicePicture(resampler->GetOutput(), slice, files.slice(i));

        if (level == IdentityLevel)
        {
          continue;
        }
        // The grid warped by this image's transform, then the image again so
        // that the mean and deviation are those of the resampled images.
        if (!grid)
        {
          // Built on the first image's grid, which serves every image because
          // refuseImagesOffTheFirstGrid ran before the levels began.
          grid = makeGridVolume(readers[0]->GetOutput());
        }
        // Changing the input marks the filter as modified, so the next request for its output
        // resamples again instead of reusing the image.
        resampler->SetInput(grid);
        if (writeDeformation)
        {
          makeDirectory(files.deformationImagesDirectory());
          const std::string deformationPath = files.deformationImage(names[i]);
          writer->SetFileName(deformationPath);
          writeNamingFile(writer, deformationPath);
        }
        makeDirectory(files.deformationSlicesDirectory());
        writeSlicePicture(resampler->GetOutput(), slice, files.deformationSlice(i));
        resampler->SetInput(input);
      }

      makeDirectory(files.meanDirectory());
      makeDirectory(files.deviationDirectory());
      // The mean and deviation belong to no single image, so their slice position comes from the
      // first one.
      const auto reference = sliceRegion(readers[0]->GetOutput());

      if (write)
      {
        // Reading the mean makes the resamplers run once more at the real levels, because their
        // inputs were swapped in the loop above.
        writeImageAnnounced(mean->GetOutput(), files.mean());
      }
      // The pictures are written with write3DImages off as well; the switch covers the 3D volumes
      // only.
      writeSlicePicture(mean->GetOutput(), reference, files.meanSlice());

      if (write)
      {
        writeImageAnnounced(deviation->GetOutput(), files.deviation());
      }
      writeSlicePicture(deviation->GetOutput(), reference, files.deviationSlice());
    }
    return 0;
  });
}

} // namespace groupwise
