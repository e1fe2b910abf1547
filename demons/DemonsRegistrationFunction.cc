#include "DemonsRegistrationFunction.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <vector>

#include <itkCastImageFilter.h>
#include <itkDiffeomorphicDemonsRegistrationFilter.h>
#include <itkDisplacementFieldJacobianDeterminantFilter.h>
#include <itkFastSymmetricForcesDemonsRegistrationFilter.h>
#include <itkGridForwardWarpImageFilter.h>
#include <itkHistogramMatchingImageFilter.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageIOFactory.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIteratorWithIndex.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkMinimumMaximumImageCalculator.h>
#include <itkMultiResolutionPDEDeformableRegistration.h>
#include <itkNearestNeighborExtrapolateImageFunction.h>
#include <itkTransformFileReader.h>
#include <itkTransformToDisplacementFieldFilter.h>
#include <itkWarpImageFilter.h>

#include "CommandIterationUpdate.h"

namespace {

[[noreturn]] void fail(const char* message) {
  std::cout << message << std::endl;
  throw DensealignFailure{};
}

[[noreturn]] void fail(const char* message, const itk::ExceptionObject& error) {
  std::cout << message << std::endl << error << std::endl;
  throw DensealignFailure{};
}

// Runs one pipeline step; a toolkit error ends the run with the message.
template <typename TProcess>
void updateOrFail(const TProcess& process, const char* message) {
  try {
    process->Update();
  } catch (const itk::ExceptionObject& error) {
    fail(message, error);
  }
}

std::uintmax_t fileLength(const std::string& fileName) {
  std::error_code error;
  const std::uintmax_t length = std::filesystem::file_size(fileName, error);
  return error ? 0 : length;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Where the pixels of an uncompressed MetaImage lie: the file named by its
// ElementDataFile key, or the same file right after the header for LOCAL.
// False when the layout is one the check does not follow (compressed data,
// file lists, explicit header sizes).
bool metaImageData(const std::string& fileName, std::string& dataFile, std::uintmax_t& offset) {
  std::ifstream in(fileName, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    key.erase(key.find_last_not_of(" \t") + 1);
    key.erase(0, key.find_first_not_of(" \t"));
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    if (key == "CompressedData" && lowerCase(value) == "true") return false;
    if (key == "HeaderSize") return false;
    if (key != "ElementDataFile") continue;
    if (value == "LOCAL") {
      dataFile = fileName;
      offset = static_cast<std::uintmax_t>(in.tellg());
      return true;
    }
    if (value.find_first_of(" %") != std::string::npos || value.rfind("LIST", 0) == 0) return false;
    const std::filesystem::path named(value);
    dataFile = named.is_absolute() ? value : (std::filesystem::path(fileName).parent_path() / named).string();
    offset = 0;
    return true;
  }
  return false;
}

// Where the pixels of an uncompressed NIfTI-1 or Analyze 7.5 image lie: at the
// header's vox_offset in the ".nii" file itself or in the ".img" of a pair.
bool niftiData(const std::string& fileName, std::string& dataFile, std::uintmax_t& offset) {
  const std::string lower = lowerCase(fileName);
  std::string header = fileName;
  if (endsWith(lower, ".nii")) {
    dataFile = fileName;
  } else if (endsWith(lower, ".hdr") || endsWith(lower, ".img")) {
    const std::string stem = fileName.substr(0, fileName.size() - 4);
    const bool upper = fileName.back() == 'R' || fileName.back() == 'G';
    header = stem + (upper ? ".HDR" : ".hdr");
    dataFile = stem + (upper ? ".IMG" : ".img");
  } else {
    return false;
  }
  std::ifstream in(header, std::ios::binary);
  unsigned char bytes[112];
  if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return false;
  // sizeof_hdr (348) tells the byte order of the header's numbers.
  std::int32_t size;
  std::memcpy(&size, bytes, 4);
  const bool swapped = size != 348;
  unsigned char word[4] = {bytes[108], bytes[109], bytes[110], bytes[111]};
  if (swapped) {
    std::swap(word[0], word[3]);
    std::swap(word[1], word[2]);
  }
  float voxOffset;
  std::memcpy(&voxOffset, word, 4);
  if (!(voxOffset >= 0.0f)) return false;
  offset = static_cast<std::uintmax_t>(voxOffset);
  return true;
}

// Readers of these formats fill a truncated file's missing pixels with
// whatever the buffer held and report success; a file shorter than its header
// announces is refused here instead.
void checkPixelDataLength(const std::string& fileName, const itk::ImageIOBase* io) {
  std::string dataFile;
  std::uintmax_t offset = 0;
  const std::string kind = io->GetNameOfClass();
  bool known = false;
  if (kind == "MetaImageIO") known = metaImageData(fileName, dataFile, offset);
  else if (kind == "NiftiImageIO") known = niftiData(fileName, dataFile, offset);
  if (!known) return;
  const std::uintmax_t needed = offset + static_cast<std::uintmax_t>(io->GetImageSizeInBytes());
  const std::uintmax_t length = fileLength(dataFile);
  if (length < needed) {
    std::ostringstream description;
    description << dataFile << " holds " << length << " bytes where its header announces " << needed;
    throw itk::ExceptionObject(__FILE__, __LINE__, description.str(), "checkPixelDataLength");
  }
}

// Reads an image or field whole after checking that its file holds all the
// pixels its header announces; a failure ends the run with the message.
template <typename TReader>
void readWhole(TReader* reader, const char* message) {
  try {
    reader->UpdateOutputInformation();
    checkPixelDataLength(reader->GetFileName(), reader->GetImageIO());
    reader->Update();
  } catch (const itk::ExceptionObject& error) {
    fail(message, error);
  }
}

template <typename TImage>
typename TImage::Pointer detached(TImage* image) {
  typename TImage::Pointer held = image;
  held->DisconnectPipeline();
  return held;
}

// Writes an image uncompressed, the format chosen by the name's extension.
template <typename TImage>
void writeImage(const TImage* image, const std::string& fileName) {
  const auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(fileName);
  writer->SetUseCompression(false);
  updateOrFail(writer, "Unexpected error.");
}

// Scalar outputs pass a float-to-float cast so that their files hold floats.
template <unsigned int D>
void writeFloatImage(DemonsImage<D>* image, const std::string& fileName) {
  using CastType = itk::CastImageFilter<DemonsImage<D>, DemonsImage<D>>;
  const auto caster = CastType::New();
  caster->SetInput(image);
  updateOrFail(caster, "Unexpected error.");
  writeImage(caster->GetOutput(), fileName);
}

// Warps an image onto the fixed image's grid with the result field (linear
// interpolation, 0 outside the input).
template <typename TImage, typename TField, typename TReference>
typename TImage::Pointer warpOntoGrid(const TImage* input, TField* field,
                                      const TReference* reference) {
  using WarperType = itk::WarpImageFilter<TImage, TImage, TField>;
  const auto warper = WarperType::New();
  warper->SetInput(input);
  warper->SetOutputParametersFromImage(reference);
  warper->SetDisplacementField(field);
  updateOrFail(warper, "Unexpected error.");
  return detached(warper->GetOutput());
}

template <unsigned int D>
typename DemonsField<D>::Pointer readField(const std::string& fileName, const char* message) {
  const auto reader = itk::ImageFileReader<DemonsField<D>>::New();
  reader->SetFileName(fileName);
  readWhole(reader.GetPointer(), message);
  return detached(reader->GetOutput());
}

template <unsigned int D>
typename DemonsField<D>::Pointer initialFieldFromTransformFile(const std::string& fileName,
                                                              const DemonsImage<D>* fixed) {
  const auto reader = itk::TransformFileReaderTemplate<double>::New();
  reader->SetFileName(fileName);
  updateOrFail(reader, "Could not read the input transform.");
  const auto* transforms = reader->GetTransformList();
  if (transforms->empty()) fail("Could not read the input transform.");
  if (transforms->size() > 1) fail("The input transform file contains more than one transform.");
  if (transforms->front().IsNull()) fail("Could not read the input transform.");
  const auto* transform =
      dynamic_cast<const itk::Transform<double, D, D>*>(transforms->front().GetPointer());
  if (transform == nullptr) fail("Could not cast input transform to a usable transform.");
  try {
    return fieldFromTransform<D>(transform, fixed);
  } catch (const itk::ExceptionObject& error) {
    fail("Could not generate the input field.", error);
  }
}

template <unsigned int D>
typename itk::PDEDeformableRegistrationFilter<DemonsImage<D>, DemonsImage<D>, DemonsField<D>>::Pointer
makeDemonsFilter(const arguments& args) {
  using ImageType = DemonsImage<D>;
  using FieldType = DemonsField<D>;
  using DiffeomorphicType = itk::DiffeomorphicDemonsRegistrationFilter<ImageType, ImageType, FieldType>;
  using SymmetricType = itk::FastSymmetricForcesDemonsRegistrationFilter<ImageType, ImageType, FieldType>;
  // The parser has bounded the gradient type to 0..3, the enumeration's values.
  const auto gradient = static_cast<itk::ESMDemonsRegistrationFunctionEnums::Gradient>(args.gradientType);
  const double stepLength = args.maximumUpdateStepLength;

  typename itk::PDEDeformableRegistrationFilter<ImageType, ImageType, FieldType>::Pointer filter;
  if (args.updateRule == 0 || args.updateRule == 2) {
    const auto diffeomorphic = DiffeomorphicType::New();
    diffeomorphic->SetMaximumUpdateStepLength(stepLength);
    diffeomorphic->SetUseGradientType(gradient);
    if (args.updateRule == 2) diffeomorphic->UseFirstOrderExpOn();
    filter = diffeomorphic;
  } else if (args.updateRule == 1) {
    const auto symmetric = SymmetricType::New();
    symmetric->SetMaximumUpdateStepLength(stepLength);
    symmetric->SetUseGradientType(gradient);
    filter = symmetric;
  } else {
    fail("Unsupported update rule.");
  }

  // A float sigma compares above the double 0.1 at 0.1 itself.
  if (static_cast<double>(args.deformationFieldSigma) > 0.1) {
    filter->SmoothDisplacementFieldOn();
    filter->SetStandardDeviations(args.deformationFieldSigma);
  } else {
    filter->SmoothDisplacementFieldOff();
  }
  if (static_cast<double>(args.updateFieldSigma) > 0.1) {
    filter->SmoothUpdateFieldOn();
    filter->SetUpdateFieldStandardDeviations(args.updateFieldSigma);
  } else {
    filter->SmoothUpdateFieldOff();
  }
  return filter;
}

// Grid lines every 8 pixels across index axes 0 and 1, on the grid of the
// registered moving image (its direction included, so the lines lie where the
// image lies).
template <unsigned int D>
typename itk::Image<unsigned char, D>::Pointer makeGridImage(const DemonsImage<D>* moving) {
  using GridType = itk::Image<unsigned char, D>;
  const auto grid = GridType::New();
  grid->SetRegions(moving->GetRequestedRegion());
  grid->SetOrigin(moving->GetOrigin());
  grid->SetSpacing(moving->GetSpacing());
  grid->SetDirection(moving->GetDirection());
  grid->Allocate(true);
  itk::ImageRegionIteratorWithIndex<GridType> it(grid, grid->GetRequestedRegion());
  for (; !it.IsAtEnd(); ++it) {
    const auto index = it.GetIndex();
    if (index[0] % 8 == 0 || index[1] % 8 == 0) it.Set(255);
  }
  return grid;
}

template <unsigned int D>
void writeDiagnostics(const DemonsImage<D>* fixed, const DemonsImage<D>* registeredMoving,
                      DemonsImage<D>* warpedMoving, DemonsField<D>* field) {
  using ImageType = DemonsImage<D>;
  using FieldType = DemonsField<D>;
  using GridType = itk::Image<unsigned char, D>;

  const auto grid = makeGridImage<D>(registeredMoving);
  writeImage<GridType>(warpOntoGrid<GridType>(grid.GetPointer(), field, fixed), "WarpedGridImage.mha");

  const auto forwardGrid = itk::GridForwardWarpImageFilter<FieldType, GridType>::New();
  forwardGrid->SetInput(field);
  forwardGrid->SetForegroundValue(255);
  writeImage<GridType>(forwardGrid->GetOutput(), "ForwardWarpedGridImage.mha");

  const auto region = fixed->GetRequestedRegion();
  itk::ImageRegionConstIterator<ImageType> fixedIt(fixed, region);
  itk::ImageRegionConstIterator<ImageType> warpedIt(warpedMoving, region);
  double sum = 0.0;
  for (; !fixedIt.IsAtEnd(); ++fixedIt, ++warpedIt) {
    const float difference = fixedIt.Get() - warpedIt.Get();
    sum += difference * difference;
  }
  std::cout << "MSE fixed image vs. warped moving image: "
            << sum / static_cast<double>(region.GetNumberOfPixels()) << std::endl;

  using JacobianType = itk::DisplacementFieldJacobianDeterminantFilter<FieldType, float, ImageType>;
  const auto jacobian = JacobianType::New();
  jacobian->SetInput(field);
  jacobian->SetUseImageSpacing(true);
  writeFloatImage<D>(jacobian->GetOutput(), "TransformJacobianDeteminant.mha");
  const auto extremes = itk::MinimumMaximumImageCalculator<ImageType>::New();
  extremes->SetImage(jacobian->GetOutput());
  extremes->Compute();
  std::cout << "Minimum of the determinant of the Jacobian of the warp: " << extremes->GetMinimum()
            << std::endl
            << "Maximum of the determinant of the Jacobian of the warp: " << extremes->GetMaximum()
            << std::endl;
}

}  // namespace

template <unsigned int D>
typename DemonsField<D>::Pointer fieldFromTransform(const itk::Transform<double, D, D>* transform,
                                                    const DemonsImage<D>* fixed) {
  using SourceType = itk::TransformToDisplacementFieldFilter<DemonsField<D>, double>;
  const auto source = SourceType::New();
  source->SetTransform(transform);
  const auto region = fixed->GetRequestedRegion();
  source->SetSize(region.GetSize());
  source->SetOutputStartIndex(region.GetIndex());
  source->SetOutputSpacing(fixed->GetSpacing());
  source->SetOutputOrigin(fixed->GetOrigin());
  // Without the direction the field would be sampled at the wrong physical
  // points of any oblique or flipped fixed image.
  source->SetOutputDirection(fixed->GetDirection());
  source->Update();
  return detached(source->GetOutput());
}

template <unsigned int D>
void DemonsRegistrationFunction(arguments args) {
  using ImageType = DemonsImage<D>;
  using FieldType = DemonsField<D>;
  using ReaderType = itk::ImageFileReader<ImageType>;

  const auto fixedReader = ReaderType::New();
  const auto movingReader = ReaderType::New();
  const auto probReader = ReaderType::New();
  fixedReader->SetFileName(args.fixedImageFile);
  movingReader->SetFileName(args.movingImageFile);
  probReader->SetFileName(args.probImageFile);
  const char* const unreadable = "Could not read one of the input images.";
  readWhole(fixedReader.GetPointer(), unreadable);
  readWhole(movingReader.GetPointer(), unreadable);
  readWhole(probReader.GetPointer(), unreadable);
  const typename ImageType::Pointer fixed = detached(fixedReader->GetOutput());
  const typename ImageType::Pointer moving = detached(movingReader->GetOutput());
  const typename ImageType::Pointer prob = detached(probReader->GetOutput());

  typename FieldType::Pointer initialField;
  if (!args.inputFieldFile.empty()) {
    initialField = readField<D>(args.inputFieldFile, "Could not read the input field.");
  } else if (!args.inputTransformFile.empty()) {
    initialField = initialFieldFromTransformFile<D>(args.inputTransformFile, fixed);
  }

  typename ImageType::Pointer registeredMoving = moving;
  if (args.useHistogramMatching) {
    using MatchingType = itk::HistogramMatchingImageFilter<ImageType, ImageType, float>;
    const auto matcher = MatchingType::New();
    matcher->SetInput(moving);
    matcher->SetReferenceImage(fixed);
    matcher->SetNumberOfHistogramLevels(1024);
    matcher->SetNumberOfMatchPoints(7);
    matcher->ThresholdAtMeanIntensityOn();
    updateOrFail(matcher, "Could not match the input images.");
    registeredMoving = detached(matcher->GetOutput());
  }

  const auto filter = makeDemonsFilter<D>(args);

  using ObserverType = CommandIterationUpdate<float, D>;
  typename ObserverType::Pointer iterationObserver;
  if (args.algorithmVerbosity != 0) {
    iterationObserver = ObserverType::New();
    if (!args.trueFieldFile.empty()) {
      if (args.numberOfIterationsPerLevels.size() > 1)
        fail("You cannot compare the results with a true field in a multiresolution setting yet.");
      const auto trueField = readField<D>(args.trueFieldFile, "Could not read the true field.");
      // The comparison walks both fields pixel by pixel over the result's grid.
      if (trueField->GetLargestPossibleRegion() != fixed->GetLargestPossibleRegion()) {
        std::cout << "Could not read the true field." << std::endl
                  << "Its size differs from the fixed image's." << std::endl;
        throw DensealignFailure{};
      }
      iterationObserver->SetTrueField(trueField);
    }
    filter->AddObserver(itk::IterationEvent(), iterationObserver);
  }

  using DriverType = itk::MultiResolutionPDEDeformableRegistration<ImageType, ImageType, FieldType, float>;
  const auto driver = DriverType::New();
  // Coarse fields are expanded linearly inside and by their nearest value
  // outside (the resampler takes a scalar-style interpolator and extrapolator
  // pair; both handle vector pixels).
  const auto expander = driver->GetModifiableFieldExpander();
  expander->SetInterpolator(itk::LinearInterpolateImageFunction<FieldType, double>::New());
  expander->SetExtrapolator(itk::NearestNeighborExtrapolateImageFunction<FieldType, double>::New());
  driver->SetRegistrationFilter(filter);
  std::vector<unsigned int> iterations(args.numberOfIterationsPerLevels.begin(),
                                             args.numberOfIterationsPerLevels.end());
  driver->SetNumberOfLevels(static_cast<unsigned int>(iterations.size()));
  driver->SetNumberOfIterations(iterations.data());
  driver->SetFixedImage(fixed);
  driver->SetMovingImage(registeredMoving);
  if (initialField) driver->SetArbitraryInitialDisplacementField(initialField);

  typename ObserverType::Pointer levelObserver;
  if (args.algorithmVerbosity != 0) {
    levelObserver = ObserverType::New();
    driver->AddObserver(itk::IterationEvent(), levelObserver);
  }

  try {
    driver->UpdateLargestPossibleRegion();
  } catch (const itk::ExceptionObject& error) {
    fail("Unexpected error.", error);
  }
  const typename FieldType::Pointer field = detached(driver->GetOutput());

  // The image as stored on disk is warped, not its histogram-matched copy.
  const auto movingAgain = ReaderType::New();
  movingAgain->SetFileName(args.movingImageFile);
  readWhole(movingAgain.GetPointer(), "Unexpected error.");
  const auto warpedMoving = warpOntoGrid<ImageType>(movingAgain->GetOutput(), field.GetPointer(), fixed.GetPointer());
  writeFloatImage<D>(warpedMoving, args.outputImageFile);

  // The probability image belongs on the fixed grid, like the moving image.
  const auto warpedProb = warpOntoGrid<ImageType>(prob.GetPointer(), field.GetPointer(), fixed.GetPointer());
  writeFloatImage<D>(warpedProb, args.outputProbImageFile);

  if (!args.outputFieldFile.empty()) writeImage<FieldType>(field, args.outputFieldFile);

  if (args.algorithmVerbosity != 0) writeDiagnostics<D>(fixed, registeredMoving, warpedMoving, field);
}

template void DemonsRegistrationFunction<2>(arguments);
template void DemonsRegistrationFunction<3>(arguments);
template DemonsField<2>::Pointer fieldFromTransform<2>(const itk::Transform<double, 2, 2>*,
                                                       const DemonsImage<2>*);
template DemonsField<3>::Pointer fieldFromTransform<3>(const itk::Transform<double, 3, 3>*,
                                                       const DemonsImage<3>*);

int densealignMain(int argc, char** argv) {
  arguments args;
  parseOpts(argc, argv, args);
  std::cout << "Starting demons registration with the following arguments:" << std::endl
            << args << std::endl
            << std::endl;
  try {
    const itk::ImageIOBase::Pointer io =
        itk::ImageIOFactory::CreateImageIO(args.fixedImageFile.c_str(), itk::IOFileModeEnum::ReadMode);
    if (io.IsNull()) fail("Could not read the fixed image information.");
    io->SetFileName(args.fixedImageFile);
    try {
      io->ReadImageInformation();
    } catch (const itk::ExceptionObject& error) {
      fail("Could not read the fixed image information.", error);
    }
    switch (io->GetNumberOfDimensions()) {
      case 2: DemonsRegistrationFunction<2>(args); break;
      case 3: DemonsRegistrationFunction<3>(args); break;
      default: fail("Unsuported dimension");
    }
  } catch (const DensealignFailure&) {
    return 1;
  } catch (const itk::ExceptionObject& error) {
    std::cout << "Unexpected error." << std::endl << error << std::endl;
    return 1;
  } catch (const std::exception& error) {
    std::cout << "Unexpected error." << std::endl << error.what() << std::endl;
    return 1;
  }
  return 0;
}
