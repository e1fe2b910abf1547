#include "GroupwiseLevels.h"

#include "AnalyzeImageIO.h"
#include "TransformTextIO.h"

#include "itkTransformFactory.h"
#include "itkTransformFileReader.h"
#include "itksys/SystemTools.hxx"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

namespace groupwise
{

FileError::FileError(const std::string & path, const std::string & message)
  : std::runtime_error(path + ": " + oneLine(message))
{}

std::string oneLine(const std::string & text)
{
  std::string result;
  bool        pendingSpace = false;
  for (const char c : text)
  {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ')
    {
      pendingSpace = !result.empty();
      continue;
    }
    if (pendingSpace)
    {
      result += ' ';
      pendingSpace = false;
    }
    result += c;
  }
  return result;
}

int runReportingErrors(const std::function<int()> & work)
{
  try
  {
    return work();
  }
  catch (const itk::ExceptionObject & error)
  {
    std::cerr << "error: " << oneLine(error.GetDescription()) << std::endl;
  }
  catch (const std::exception & error)
  {
    std::cerr << "error: " << error.what() << std::endl;
  }
  return 1;
}

int runGroupwiseTool(
  int argc, char ** argv,
  const std::function<int(const GroupwiseSettings &, const std::vector<ReaderType::Pointer> &)> & work)
{
  GroupwiseSettings settings;
  int               status = 0;
  if (!readGroupwiseSettings(argc, argv, settings, status))
  {
    return status;
  }
  return runReportingErrors([&] {
    registerGroupwiseTypes();
    const auto readers = readImages(settings);
    return work(settings, readers);
  });
}

long long levelCount(const GroupwiseSettings & settings)
{
  if (switchIsOn(settings.useBsplineHigh))
  {
    return static_cast<long long>(settings.numberOfBsplineLevels) + 2;
  }
  return switchIsOn(settings.useBspline) ? 2 : 1;
}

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
  name << "Bspline_Grid_" << levelGridSize(initialGridSize, level) << "/";
  return name.str();
}

std::string withTxtEnding(const std::string & path)
{
  // Existing transform trees are named by this rule: only the last three
  // characters change ("brain.nii.gz" gives "brain.niitxt").
  const std::size_t keep = path.size() >= 3 ? path.size() - 3 : 0;
  return path.substr(0, keep) + "txt";
}

std::string transformFileName(const std::string & outputDirectory, const std::string & levelDirectory,
                              const std::string & imageName)
{
  return withTxtEnding(outputDirectory + levelDirectory + "TransformFiles/" + imageName);
}

void registerGroupwiseTypes()
{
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
// other values by wrapping them (a background of -5.5 becomes 65531): a file
// of another type must hold values from 0 to 65535 only.
void refuseValuesOutsideUnsigned16(const std::string & path, const itk::ImageIOBase & io)
{
  const auto type = io.GetComponentType();
  if (type == itk::IOComponentEnum::UCHAR || type == itk::IOComponentEnum::USHORT)
  {
    return;
  }
  auto reader = itk::ImageFileReader<itk::Image<double, 3>>::New();
  reader->SetFileName(path);
  reader->Update();
  const auto *      values = reader->GetOutput()->GetBufferPointer();
  const std::size_t count = reader->GetOutput()->GetBufferedRegion().GetNumberOfPixels();
  double            lowest = 0.0;
  double            highest = 0.0;
  for (std::size_t i = 0; i < count; ++i)
  {
    if (!std::isfinite(values[i]))
    {
      std::ostringstream reason;
      reason << "holds " << values[i] << "; the tools' unsigned 16-bit voxels hold values from 0 to 65535";
      throw FileError(path, reason.str());
    }
    lowest = i == 0 ? values[i] : std::min(lowest, values[i]);
    highest = i == 0 ? values[i] : std::max(highest, values[i]);
  }
  if (lowest < 0.0 || highest > 65535.0)
  {
    std::ostringstream reason;
    reason << "holds values from " << lowest << " to " << highest
           << ", outside the 0 to 65535 of the tools' unsigned 16-bit voxels";
    throw FileError(path, reason.str());
  }
}

} // namespace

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
      refuseValuesOutsideUnsigned16(path, *reader->GetImageIO());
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
  return transforms->front();
}

} // namespace

AffineType::Pointer readAffineTransform(const std::string & path)
{
  const auto read = readFirstTransform(path);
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
  return affine;
}

AffineType::Pointer inverseAffineTransform(const AffineType & forward, const std::string & imageName)
{
  auto inverse = AffineType::New();
  inverse->SetCenter(forward.GetCenter());
  if (!forward.GetInverse(inverse))
  {
    std::cerr << "warning: affine transform of " << imageName << " is singular; identity used" << std::endl;
  }
  return inverse;
}

BSplineType::Pointer readBSplineTransform(const std::string & path, const AffineType * bulk)
{
  const auto read = readFirstTransform(path);
  auto       bspline = BSplineType::New();
  try
  {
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

AffineType::Pointer readImageAffine(const GroupwiseSettings & settings, const std::string & imageName)
{
  return readAffineTransform(
    transformFileName(settings.outputDirectory, levelDirectoryName(0, settings.initialGridSize), imageName));
}

BSplineType::Pointer readImageBSpline(const GroupwiseSettings & settings, long long level,
                                      const std::string & imageName, const AffineType * bulk)
{
  return readBSplineTransform(
    transformFileName(settings.outputDirectory, levelDirectoryName(level, settings.initialGridSize), imageName), bulk);
}

ResamplerType::Pointer makeResampler(const TransformType * transform, InterpolatorType * interpolator,
                                     const ImageType * input)
{
  auto resampler = ResamplerType::New();
  resampler->SetTransform(transform);
  resampler->SetInterpolator(interpolator);
  resampler->SetInput(input);
  const auto region = input->GetLargestPossibleRegion();
  resampler->SetSize(region.GetSize());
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

void writeImageAnnounced(const ImageType * image, const std::string & path)
{
  auto writer = WriterType::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writeAnnounced(writer, path);
}

WriterType::Pointer makeWriter(const ImageType * image, ReaderType * formatOf, const std::string & path)
{
  auto writer = WriterType::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writer->SetImageIO(formatOf->GetModifiableImageIO());
  return writer;
}

} // namespace groupwise
