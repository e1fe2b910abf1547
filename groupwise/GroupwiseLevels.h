#ifndef VQX_GROUPWISE_GROUPWISELEVELS_H
#define VQX_GROUPWISE_GROUPWISELEVELS_H

// What the groupwise result tools share: the levels of a groupwise
// registration (an affine level, then B-spline levels of growing grid size),
// their directory and transform-file names, reading images and transform
// files, the resampling step, and turning toolkit errors into one line that
// names the file.

#include "ArgumentFiles.h"
#include "BSplineDeformableTransformOpt.h"
#include "CheckedImageFiles.h"

#include "itkAffineTransform.h"
#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkInterpolateImageFunction.h"
#include "itkResampleImageFilter.h"

#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace groupwise
{

using ImageType = itk::Image<unsigned short, 3>;
using ReaderType = itk::ImageFileReader<ImageType>;
using WriterType = itk::ImageFileWriter<ImageType>;
using TransformType = itk::Transform<double, 3, 3>;
using AffineType = itk::AffineTransform<double, 3>;
using BSplineType = itk::BSplineDeformableTransformOpt<double, 3, 3>;
using ResamplerType = itk::ResampleImageFilter<ImageType, ImageType, double>;
using InterpolatorType = itk::InterpolateImageFunction<ImageType, double>;

/** A failure that names the file it concerns; the message is one line. */
class FileError : public std::runtime_error
{
public:
  FileError(const std::string & path, const std::string & message);
};

/** Runs a program's work: toolkit and file errors become "error: <message>"
 * on the error stream and status 1; files already written stay. */
int runReportingErrors(const std::function<int()> & work);

/** The files a tool writes in a run of the settings, by path. */
using OutputList = std::function<std::vector<std::string>(const GroupwiseSettings &)>;

/** The frame of every result tool: the settings from the argument files, then
 * (errors reported as by runReportingErrors) an unusable level count refused, a
 * run whose outputs would overwrite its inputs refused, the types
 * registered, every image read, every affine file checked and the tool's own
 * work run on the settings and the image readers. */
int runGroupwiseTool(
  int argc, char ** argv, const OutputList & outputs,
  const std::function<int(const GroupwiseSettings &, const std::vector<ReaderType::Pointer> &)> & work);

/** Raises an error naming both files when one of the outputs (and the other
 * files an image name stands for, such as an Analyze pair's) is an image or
 * transform file the run reads, or another output, by any path. */
void refuseOutputsOverInputs(const GroupwiseSettings & settings, const std::vector<std::string> & outputs);

/** Number of levels (affine level included): K + 2 with "-useBsplineHigh" on,
 * else 2 with "-useBspline" on, else 1. May be zero or negative. */
long long levelCount(const GroupwiseSettings & settings);

/** The largest "-numberOfBsplineLevel" K that "-useBsplineHigh on" can use
 * with the initial grid size G: the largest K >= 0 for which the last
 * B-spline level's grid size, |G| * 2^K (|G| counted as at least 1), is at
 * most INT_MAX, the largest grid size a B-spline transform holds along an
 * axis. */
long long largestNumberOfBsplineLevels(int initialGridSize);

/** Raises an error naming "-numberOfBsplineLevel" when the settings leave
 * no level (a level count below one) or, with "-useBsplineHigh on", more
 * levels than largestNumberOfBsplineLevels allows. */
void refuseUnusableLevelCount(const GroupwiseSettings & settings);

/** Raises a FileError naming the first image that is smaller than image 0
 * along an axis, or has another voxel size, origin or axes (beyond the
 * tolerance of gridDifference): the mean and deviation filters combine the
 * images voxel by voxel over image 0's region. */
void refuseImagesOffTheFirstGrid(const GroupwiseSettings & settings, const std::vector<ReaderType::Pointer> & readers);

/** Grid size of B-spline level k >= 1: G * 2^(k-1). */
double levelGridSize(int initialGridSize, long long level);

/** "Affine/" for level 0, "Bspline_Grid_<g>/" for level k >= 1. */
std::string levelDirectoryName(long long level, int initialGridSize);

/** The directory of a level under the output directory. */
std::string levelDirectory(const GroupwiseSettings & settings, long long level);

/** The warped image of an image at a level: "Images/<name>" in the level's directory. */
std::string levelImagePath(const GroupwiseSettings & settings, long long level, const std::string & imageName);

/** Every level's warped images, which tfapply and tfmean write with
 * "-write3DImages on" (none without it). */
std::vector<std::string> warpedImageOutputs(const GroupwiseSettings & settings);

/** The path with its last three characters replaced by "txt". */
std::string withTxtEnding(const std::string & path);

/** Transform file of an image at a level:
 * withTxtEnding(outputDirectory + levelDirectory + "TransformFiles/" + imageName). */
std::string transformFileName(const std::string & outputDirectory, const std::string & levelDirectory,
                              const std::string & imageName);

/** Registers the affine and B-spline transform types with the transform
 * factory, and the text transform and Analyze plug-ins (once per process). */
void registerGroupwiseTypes();

/** Reads every image (input directory + name) as unsigned 16-bit volumes,
 * after checking its file (CheckedImageFiles): scalar, no infinite voxels, and
 * in a file of another voxel type none that the conversion would wrap (-1 or
 * less, 65536 or more). NaN voxels are read as 0, with a line saying how many.
 * A failure is a FileError naming the file. */
std::vector<ReaderType::Pointer> readImages(const GroupwiseSettings & settings);

/** The forward affine transform of an affine-level file; a singular matrix
 * is a FileError naming the file. */
AffineType::Pointer readAffineTransform(const std::string & path);

/** The inverse of a forward affine transform (read from path) about its
 * centre. */
AffineType::Pointer inverseAffineTransform(const AffineType & forward, const std::string & path);

/** The B-spline transform of a B-spline-level file, owning a copy of its
 * parameters, with the given bulk transform. */
BSplineType::Pointer readBSplineTransform(const std::string & path, const AffineType * bulk);

/** The transform file of an image at a level (0: the affine level). */
std::string imageTransformFile(const GroupwiseSettings & settings, long long level, const std::string & imageName);

/** The forward affine transform of an image: its file at the affine level. */
AffineType::Pointer readImageAffine(const GroupwiseSettings & settings, const std::string & imageName);

/** The B-spline transform of an image at B-spline level k >= 1: its file at
 * that level, with the given bulk transform. */
BSplineType::Pointer readImageBSpline(const GroupwiseSettings & settings, long long level,
                                      const std::string & imageName, const AffineType * bulk);

/** The resampling step: the image resampled onto its own grid through the
 * transform (output points mapped to input points), 0 outside. */
ResamplerType::Pointer makeResampler(const TransformType * transform, InterpolatorType * interpolator,
                                     const ImageType * input);

/** Creates a directory with its missing parents; a failure shows at the
 * first write into it. */
void makeDirectory(const std::string & path);

/** Runs one reading or writing step of the file at path; a toolkit error
 * becomes a FileError naming the file (the one at fault when the check of
 * CheckedImageFiles names another, such as a pair's data file). */
void namingFile(const std::string & path, const std::function<void()> & step);

/** Writes through the writer and checks what it wrote (CheckedImageFiles);
 * a failure is a FileError naming the file. */
template <typename TWriter>
void writeNamingFile(const itk::SmartPointer<TWriter> & writer, const std::string & path)
{
  namingFile(path, [&writer] { writeCheckedImage(writer.GetPointer()); });
}

/** Prints "Writing <path>", then writes as writeNamingFile does. */
template <typename TWriter>
void writeAnnounced(const itk::SmartPointer<TWriter> & writer, const std::string & path)
{
  std::cout << "Writing " << path << std::endl;
  writeNamingFile(writer, path);
}

/** Prints "Writing <path>" and writes the image in the format its name asks for. */
void writeImageAnnounced(const ImageType * image, const std::string & path);

/** A writer of the resampled image in the file format of its input, through
 * its reader's image IO: its data files are those imageFilesWritten names,
 * and its values are written unscaled. */
WriterType::Pointer makeWriter(const ImageType * image, ReaderType * formatOf, const std::string & path);

} // namespace groupwise

#endif
