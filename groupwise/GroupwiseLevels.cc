/*
 * Checks the settings of a groupwise result tool, reads its images and transform files, and
 * supplies the resampling and writing steps. runGroupwiseTool is the frame: it refuses bad level
 * counts and clashing outputs, registers the types, reads images and affine files, then hands over
 * to the tool's own work. The checks and the readers build transform paths with the same
 * functions, so both mean the same files. Failures travel as exceptions, mostly a FileError naming
 * the file, and runReportingErrors turns them into one line and status 1.
 */
#include "GroupwiseLevels.h"

#include "AnalyzeImageIO.h"
#include "RunFiles.h"
#include "SameGrid.h"
#include "TransformTextIO.h"

#include "itkMetaImageIO.h"
#include "itkNiftiImageIO.h"
#include "itkTransformFactory.h"
#include "itkTransformFileReader.h"
#include "itksys/SystemTools.hxx"
#include "vnl/algo/vnl_determinant.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace groupwise
{

// Toolkit descriptions may span several lines, so the message passes through oneLine; the result
// reads "path: message".
FileError::FileError(const std::string & path, const std::string & message)
  : std::runtime_error(path + ": " + oneLine(message))
{}

int runReportingErrors(const std::function<int()> & work)
{
  try
  {
    return work();
  }
  catch (const itk::ExceptionObject & error)
  {
    // itk::ExceptionObject derives from std::exception, so its handler must come first; the other
    // would print what(), which adds the toolkit's source location to the description.
    std::cerr << "error: " << oneLine(error.GetDescription()) << std::endl;
  }
  catch (const std::exception & error)
  {
    std::cerr << "error: " << error.what() << std::endl;
  }
  return 1;
}

int runGroupwiseTool(
  int argc, char ** argv, const OutputList & outputs,
  const std::function<int(const GroupwiseSettings &, const std::vector<ReaderType::Pointer> &)> & work)
{
  GroupwiseSettings settings;
  int               status = 0;
  if (!readGroupwiseSettings(argc, argv, settings, status))
  {
    // No work is started: the status set while reading the settings becomes the program's.
    return status;
  }
  useSameGridToleranceInToolkitFilters();
  return runReportingErrors([&] {
    // Both refusals come before the costly reading of voxels. The types are registered before
    // readImages and readImageAffine, which find file formats and transform types through the
    // toolkit's factories.
    refuseUnusableLevelCount(settings);
    refuseOutputsOverInputs(settings, outputs(settings));
    registerGroupwiseTypes();
    const auto readers = readImages(settings);
    // Every level builds on the affine files: one that cannot serve (a
    // singular matrix) ends the run before its first output, whichever level
    // writes that.
    for (const std::string & name : settings.imageNames)
    {
      // The transform is discarded; the call is made for the exceptions it throws.
      readImageAffine(settings, name);
    }
    return work(settings, readers);
  });
}

// -useBsplineHigh outranks -useBspline. With K = 3 the count is 5: level 0 is affine and levels 1
// to 4 are B-spline. K is widened before the addition, so a K near INT_MAX does not overflow. K =
// -2 gives 0, which refuseUnusableLevelCount rejects.
long long levelCount(const GroupwiseSettings & settings)
{
  if (switchIsOn(settings.useBsplineHigh))
  {
    return static_cast<long long>(settings.numberOfBsplineLevels) + 2;
  }
  return switchIsOn(settings.useBspline) ? 2 : 1;
}

// Doubles the first grid size for as long as the next doubling still fits an int. For 5, 5 x 2^28
// = 1342177280 fits and 5 x 2^29 = 2684354560 does not, so the result is 28. The size is widened
// before its absolute value is taken, because the magnitude of INT_MIN does not fit an int.
long long largestNumberOfBsplineLevels(int initialGridSize)
{
  // An initial size of 0 never grows, yet the levels it names still need a
  // bound: it counts as 1.
  const long long first = std::max(std::llabs(static_cast<long long>(initialGridSize)), 1LL);
  long long       largest = 0;
  // The shift is done in 64 bits, so the first value above INT_MAX is still exact and ends the
  // loop.
  while ((first << (largest + 1)) <= INT_MAX)
  {
    ++largest;
  }
  return largest;
}

void refuseUnusableLevelCount(const GroupwiseSettings & settings)
{
  const std::string option = "-numberOfBsplineLevel " + std::to_string(settings.numberOfBsplineLevels);
  // This can hold only with -useBsplineHigh on, as levelCount otherwise returns 1 or 2; hence the
  // message speaks of that switch.
  if (levelCount(settings) < 1)
  {
    throw std::runtime_error(option + " leaves no level to process: with -useBsplineHigh on a run has that number + 2 "
                                      "levels (the affine level, then that number + 1 B-spline levels), so it needs "
                                      "-1 or more");
  }
  // Bounded before the overlap check lists a transform file for every image
  // at every level.
  const long long largest = largestNumberOfBsplineLevels(settings.initialGridSize);
  // Without -useBsplineHigh the number plays no part in the level count, so its size does not
  // matter. With it, the last level is K + 1 with grid size G x 2^K, so K itself is compared with
  // the limit.
  if (!switchIsOn(settings.useBsplineHigh) || settings.numberOfBsplineLevels <= largest)
  {
    return;
  }
  throw std::runtime_error(option + " asks for more B-spline levels than their grids can hold: with -useBsplineHigh "
                                    "on, B-spline level k has grid size -bsplineInitialGridSize x 2^(k-1), and a "
                                    "B-spline grid size is at most " + std::to_string(INT_MAX) +
                           ", so with -bsplineInitialGridSize " + std::to_string(settings.initialGridSize) +
                           " it can be at most " + std::to_string(largest));
}

// Transform files of every level are listed as inputs, so a tool is held to all of them, whichever
// levels its own work reads.
void refuseOutputsOverInputs(const GroupwiseSettings & settings, const std::vector<std::string> & outputs)
{
  RunFiles files;
  for (const std::string & name : settings.imageNames)
  {
    for (const std::string & file : imageFilesRead(settings.inputDirectory + name))
    {
      files.Reads("-f", file);
    }
    for (long long level = 0; level < levelCount(settings); ++level)
    {
      files.Reads("the transform file", imageTransformFile(settings, level, name));
    }
  }
  for (const std::string & output : outputs)
  {
    for (const std::string & file : imageFilesWritten(output))
    {
      files.Writes("the output", file);
    }
  }
  const std::string overlap = files.FirstOverlap();
  if (!overlap.empty())
  {
    throw std::runtime_error(overlap);
  }
}

// Image 0 is the reference, so there must be at least one reader. The readers must be in the order
// of imageNames and already updated, as sizes and geometry come from their outputs.
void refuseImagesOffTheFirstGrid(const GroupwiseSettings & settings, const std::vector<ReaderType::Pointer> & readers)
{
  const ImageType * first = readers[0]->GetOutput();
  const std::string firstPath = settings.inputDirectory + settings.imageNames[0];
  const std::string combined = "; the mean combines the images voxel by voxel on the first image's grid, so each needs ";
  const auto sizeText = [](const ImageType::SizeType & s) {
    return std::to_string(s[0]) + " x " + std::to_string(s[1]) + " x " + std::to_string(s[2]);
  };
  for (std::size_t i = 1; i < readers.size(); ++i)
  {
    const ImageType * image = readers[i]->GetOutput();
    const std::string path = settings.inputDirectory + settings.imageNames[i];
    const auto        size = image->GetLargestPossibleRegion().GetSize();
    const auto        firstSize = first->GetLargestPossibleRegion().GetSize();
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      // Only a smaller size is refused: against a first image of 10 x 10 x 8, an image of 12 x 10
      // x 8 passes and one of 9 x 10 x 8 fails on axis 1.
      if (size[axis] < firstSize[axis])
      {
        throw FileError(path, "is " + sizeText(size) + " voxels, smaller along axis " + std::to_string(axis + 1) +
                                " than the first image " + firstPath + " (" + sizeText(firstSize) + ")" + combined +
                                "at least its size");
      }
    }
    // This helper does not return: it throws, so the three checks below need no else.
    const auto differs = [&](const char * what, const auto & value, const auto & wanted) {
      std::ostringstream reason;
      // With the stream's default six digits, two slightly different values could print alike.
      reason.precision(kGridValueDigits);
      reason << "has the " << what << " " << value << " where the first image " << firstPath << " has " << wanted
             << combined << "its voxel size, origin and axes";
      throw FileError(path, reason.str());
    };
    // The mean filter demands the same of its inputs, with the same tolerance.
    const GridDifference difference = gridDifference<3>(image, first);
    if (difference == GridDifference::Spacing)
    {
      differs("voxel size", image->GetSpacing(), first->GetSpacing());
    }
    if (difference == GridDifference::Origin)
    {
      differs("origin", image->GetOrigin(), first->GetOrigin());
    }
    if (difference == GridDifference::Direction)
    {
      const auto rows = [](const ImageType::DirectionType & direction) {
        std::ostringstream text;
        text.precision(kGridValueDigits);
        for (unsigned int k = 0; k < 9; ++k)
        {
          // k walks the matrix row by row: k = 5 is row 1, column 2, counted from 0.
          text << (k > 0 ? " " : "") << direction(k / 3, k % 3);
        }
        return text.str();
      };
      differs("axes (row by row)", rows(image->GetDirection()), rows(first->GetDirection()));
    }
  }
}

// Each level doubles the grid: an initial size of 5 gives 5, 10 and 20 at levels 1, 2 and 3. The
// result is a double, so a size beyond the int range does not overflow.
double levelGridSize(int initialGridSize, long long level)
{
  return initialGridSize * std::pow(2.0, static_cast<double>(level - 1));
}

std::string levelDirectoryName(long long level, int initialGridSize)
{
  if (level == 0)
  {
    return "Affine/";
  }
  std::ostringstream name;
  // The size prints with the stream's default six significant digits: 40 gives "Bspline_Grid_40/",
  // but 1310720 (5 x 2^18) gives "Bspline_Grid_1.31072e+06/". Image and transform paths both use
  // this name, so another number format would no longer match existing trees.
  name << "Bspline_Grid_" << levelGridSize(initialGridSize, level) << "/";
  return name.str();
}

std::string levelDirectory(const GroupwiseSettings & settings, long long level)
{
  return settings.outputDirectory + levelDirectoryName(level, settings.initialGridSize);
}

std::string levelImagePath(const GroupwiseSettings & settings, long long level, const std::string & imageName)
{
  return levelDirectory(settings, level) + "Images/" + imageName;
}

std::vector<std::string> warpedImageOutputs(const GroupwiseSettings & settings)
{
  std::vector<std::string> paths;
  // The switch is tested in the loop condition, so the list stays empty when it is off. Paths are
  // ordered by level, then by image.
  for (long long level = 0; switchIsOn(settings.write3DImages) && level < levelCount(settings); ++level)
  {
    for (const std::string & name : settings.imageNames)
    {
      paths.push_back(levelImagePath(settings, level, name));
    }
  }
  return paths;
}

std::string withTxtEnding(const std::string & path)
{
  // Existing transform trees are named by this rule: only the last three
  // characters change ("brain.nii.gz" gives "brain.niitxt").
  const std::size_t keep = path.size() >= 3 ? path.size() - 3 : 0;
  // A path shorter than three characters becomes just "txt". Names that differ only in their last
  // three characters, such as "brain.hdr" and "brain.img", share one transform file.
  return path.substr(0, keep) + "txt";
}

// levelDirectory is the bare name from levelDirectoryName; a path that already holds the output
// directory would repeat it. The parts are joined without separators, so both directories must end
// in a slash.
std::string transformFileName(const std::string & outputDirectory, const std::string & levelDirectory,
                              const std::string & imageName)
{
  return withTxtEnding(outputDirectory + levelDirectory + "TransformFiles/" + imageName);
}

void registerGroupwiseTypes()
{
  // The initializer of a function-local static runs once, even when several threads arrive
  // together, so repeated calls register nothing twice.
  static const bool registered = [] {
    itk::TransformFactory<AffineType>::RegisterTransform();
    itk::TransformFactory<BSplineType>::RegisterTransform();
    registerTransformTextIO();
    registerAnalyzeImageIO();
    return true;
  }();
  (void)registered;
}

namespace
{

// The tools hold voxels as unsigned 16-bit values, and the toolkit converts
// other values by truncating them toward zero: fractions down to -1 and up to
// 65536 (interpolation round-off) land in range, anything beyond wraps (-1
// becomes 65535, a background of -5.5 becomes 65531). A NaN voxel is read as
// 0.
void refuseValuesThatWrap(const std::string & path, const itk::ImageIOBase & io)
{
  // Every value of these two types fits an unsigned 16-bit voxel, which saves the extra read
  // below.
  const auto type = io.GetComponentType();
  if (type == itk::IOComponentEnum::UCHAR || type == itk::IOComponentEnum::USHORT)
  {
    return;
  }
  // The file is read as double because, once converted to unsigned short, a wrapped value looks
  // like any other.
  auto reader = itk::ImageFileReader<itk::Image<double, 3>>::New();
  reader->SetFileName(path);
  reader->Update();
  const auto *      values = reader->GetOutput()->GetBufferPointer();
  const std::size_t count = reader->GetOutput()->GetBufferedRegion().GetNumberOfPixels();
  double            lowest = 0.0;
  double            highest = 0.0;
  bool              any = false;
  for (std::size_t k = 0; k < count; ++k)
  {
    if (std::isnan(values[k]))
    {
      continue;
    }
    // The first value that is not NaN seeds both bounds, so an image of 70000 to 80000 is not
    // reported as starting at 0. With no such value both stay 0 and the image passes.
    lowest = any ? std::min(lowest, values[k]) : values[k];
    highest = any ? std::max(highest, values[k]) : values[k];
    any = true;
  }
  // Both bounds are exclusive: -0.9 truncates to 0 and 65535.9 to 65535, while -1 and 65536 are
  // refused.
  if (lowest > -1.0 && highest < 65536.0)
  {
    return;
  }
  std::ostringstream reason;
  reason << "holds values from " << lowest << " to " << highest
         << ", which the tools' unsigned 16-bit voxels cannot hold (-1 or less, or 65536 or more, would wrap): "
            "clamp or rescale the image into 0 to 65535 first (for example set its negative voxels to 0)";
  throw FileError(path, reason.str());
}

} // namespace

// The checks on each file run before Update converts its voxels, and the first failure ends the
// whole read. The readers keep the order of imageNames, which refuseImagesOffTheFirstGrid needs to
// name the right file.
std::vector<ReaderType::Pointer> readImages(const GroupwiseSettings & settings)
{
  std::vector<ReaderType::Pointer> readers;
  for (const std::string & name : settings.imageNames)
  {
    const std::string path = settings.inputDirectory + name;
    auto              reader = ReaderType::New();
    reader->SetFileName(path);
    namingFile(path, [&reader, &path] {
      readCheckedInformation(reader.GetPointer());
      checkVoxelKind(path, reader->GetImageIO(), VoxelKind::Scalar);
      const std::uintmax_t nanVoxels = checkVoxelValues(path, reader->GetImageIO(), VoxelValues::FiniteOrNan);
      refuseValuesThatWrap(path, *reader->GetImageIO());
      if (nanVoxels > 0)
      {
        std::cout << nanVoxelsLine(path, nanVoxels) << std::endl;
        // This must be in place before Update, since converting a NaN to an integer has no defined
        // result in C++.
        reader->SetImageIO(nanAsZeroImageIO(reader->GetModifiableImageIO()));
      }
      reader->Update();
    });
    readers.push_back(reader);
  }
  return readers;
}

namespace
{

// The first transform of a transform file.
itk::TransformBaseTemplate<double>::Pointer readFirstTransform(const std::string & path)
{
  auto reader = itk::TransformFileReaderTemplate<double>::New();
  reader->SetFileName(path);
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & error)
  {
    throw FileError(path, error.GetDescription());
  }
  const auto * transforms = reader->GetTransformList();
  if (transforms == nullptr || transforms->empty())
  {
    throw FileError(path, "no transform in file");
  }
  // The list belongs to the reader, but its entries are smart pointers, so the transform outlives
  // the reader. Further transforms in the file are ignored.
  return transforms->front();
}

} // namespace

AffineType::Pointer readAffineTransform(const std::string & path)
{
  const auto read = readFirstTransform(path);
  // The 12 parameters are nine matrix entries and three translations; the 3 fixed ones are the
  // centre. Only the counts are tested, not the transform type named in the file.
  if (read->GetNumberOfParameters() != 12 || read->GetFixedParameters().Size() != 3)
  {
    throw FileError(path, "expected 12 parameters and 3 fixed parameters");
  }
  auto affine = AffineType::New();
  try
  {
    affine->SetFixedParameters(read->GetFixedParameters());
    affine->SetParameters(read->GetParameters());
  }
  catch (const itk::ExceptionObject & error)
  {
    throw FileError(path, error.GetDescription());
  }
  // A singular matrix folds the image onto a plane, a line or a point and has
  // no inverse: no level's result would be the registration's.
  if (vnl_determinant(affine->GetMatrix().GetVnlMatrix().as_ref()) == 0.0)
  {
    throw FileError(path, "its affine matrix is singular (determinant 0); a registration's affine transform has an "
                          "inverse");
  }
  return affine;
}

// The path serves only the error message. GetInverse reports a singular matrix by returning false,
// which becomes an exception here, so the caller does not receive an unfilled transform.
AffineType::Pointer inverseAffineTransform(const AffineType & forward, const std::string & path)
{
  auto inverse = AffineType::New();
  inverse->SetCenter(forward.GetCenter());
  if (!forward.GetInverse(inverse))
  {
    throw FileError(path, "its affine matrix has no inverse");
  }
  return inverse;
}

BSplineType::Pointer readBSplineTransform(const std::string & path, const AffineType * bulk)
{
  const auto read = readFirstTransform(path);
  auto       bspline = BSplineType::New();
  try
  {
    // The fixed parameters describe the control-point grid, which determines how many coefficients
    // belong to it, so they go first. The coefficients are copied by value because this function
    // gives up its hold on the transform read when it returns.
    bspline->SetFixedParameters(read->GetFixedParameters());
    bspline->SetParametersByValue(read->GetParameters());
  }
  catch (const itk::ExceptionObject & error)
  {
    throw FileError(path, error.GetDescription());
  }
  bspline->SetBulkTransform(bulk);
  return bspline;
}

std::string imageTransformFile(const GroupwiseSettings & settings, long long level, const std::string & imageName)
{
  return transformFileName(settings.outputDirectory, levelDirectoryName(level, settings.initialGridSize), imageName);
}

AffineType::Pointer readImageAffine(const GroupwiseSettings & settings, const std::string & imageName)
{
  // Level 0 ignores the initial grid size, so the affine path is the same for every grid setting.
  return readAffineTransform(imageTransformFile(settings, 0, imageName));
}

BSplineType::Pointer readImageBSpline(const GroupwiseSettings & settings, long long level,
                                      const std::string & imageName, const AffineType * bulk)
{
  return readBSplineTransform(imageTransformFile(settings, level, imageName), bulk);
}

// The output grid is copied from the input during this call, so the input's information must
// already be up to date, as it is after readImages. No voxel is resampled until the filter is
// updated.
ResamplerType::Pointer makeResampler(const TransformType * transform, InterpolatorType * interpolator,
                                     const ImageType * input)
{
  auto resampler = ResamplerType::New();
  resampler->SetTransform(transform);
  resampler->SetInterpolator(interpolator);
  resampler->SetInput(input);
  const auto region = input->GetLargestPossibleRegion();
  resampler->SetSize(region.GetSize());
  // Without the start index, an input region that does not begin at 0 would be resampled over the
  // wrong part of the grid.
  resampler->SetOutputStartIndex(region.GetIndex());
  resampler->SetOutputOrigin(input->GetOrigin());
  resampler->SetOutputSpacing(input->GetSpacing());
  resampler->SetOutputDirection(input->GetDirection());
  resampler->SetDefaultPixelValue(0);
  return resampler;
}

void makeDirectory(const std::string & path)
{
  if (!itksys::SystemTools::MakeDirectory(path))
  {
    throw FileError(path, "cannot create the directory");
  }
}

// A FileError thrown by the step, as refuseValuesThatWrap does, matches neither handler and passes
// through with its own path instead of being wrapped twice.
void namingFile(const std::string & path, const std::function<void()> & step)
{
  try
  {
    step();
  }
  catch (const ImageFileFault & fault)
  {
    throw FileError(fault.fileName(), fault.reason());
  }
  catch (const itk::ExceptionObject & error)
  {
    throw FileError(path, error.GetDescription());
  }
}

// No image IO is set, so the toolkit picks the format from the path; makeWriter keeps the input's
// format instead.
void writeImageAnnounced(const ImageType * image, const std::string & path)
{
  auto writer = WriterType::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writeAnnounced(writer, path);
}

// The format object comes from the reader and is changed in place, so the reader should have
// finished its Update before this call. Nothing is written here; the caller runs the writer.
WriterType::Pointer makeWriter(const ImageType * image, ReaderType * formatOf, const std::string & path)
{
  auto writer = WriterType::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  // The input's image IO keeps what it read, which must not reach the
  // output: a MetaImage header's data file (a list, a numbered pattern, the
  // input's own voxels by an absolute path) and a NIfTI header's scaling,
  // which the values read already carry.
  itk::ImageIOBase * format = storedFormatImageIO(formatOf->GetModifiableImageIO());
  // For a format other than MetaImage or NIfTI both casts give null, and it reaches the writer
  // unchanged.
  if (auto * meta = dynamic_cast<itk::MetaImageIO *>(format))
  {
    meta->GetMetaImagePointer()->ElementDataFileName("");
  }
  // For example, a stored 10 with slope 2 was read as 20; written as 20 under a kept slope of 2,
  // it would read back as 40.
  if (auto * nifti = dynamic_cast<itk::NiftiImageIO *>(format))
  {
    nifti->SetRescaleSlope(1.0);
    nifti->SetRescaleIntercept(0.0);
  }
  writer->SetImageIO(format);
  return writer;
}

} // namespace groupwise
