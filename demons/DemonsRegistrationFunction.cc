#include "DemonsRegistrationFunction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <sstream>
#include <iostream>
#include <memory>
#include <vector>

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
#include <itkNiftiImageIO.h>
#include <itkTransformFileReader.h>
#include <itkTransformToDisplacementFieldFilter.h>
#include <itkWarpImageFilter.h>
#include <nifti1_io.h>

#include "CheckedImageFiles.h"
#include "CommandIterationUpdate.h"
#include "RunFiles.h"
#include "SameGrid.h"

namespace {

const char kUnexpectedError[] = "Unexpected error.";

// The diagnostics of a verbose run, in the working directory.
const char kWarpedGridFile[] = "WarpedGridImage.mha";
const char kForwardGridFile[] = "ForwardWarpedGridImage.mha";
const char kJacobianFile[] = "TransformJacobianDeteminant.mha";

[[noreturn]] void fail(const char* message) {
  std::cout << message << std::endl;
  throw DensealignFailure{};
}

// The program's own refusals are one line naming the file and the reason,
// under the step's message except where that would only be "Unexpected
// error.", which reads as a crash; the toolkit's errors keep the whole text
// it gives them.
[[noreturn]] void fail(const char* message, const itk::ExceptionObject& error) {
  const bool ownFault =
      dynamic_cast<const ImageFileFault*>(&error) != nullptr || dynamic_cast<const MetricsFileFault*>(&error) != nullptr;
  if (!ownFault || message != kUnexpectedError) std::cout << message << std::endl;
  if (ownFault)
    std::cout << error.GetDescription() << std::endl;
  else
    std::cout << error << std::endl;
  throw DensealignFailure{};
}

// A toolkit error while reading an input, as a line naming the file: its
// description without the "ITK ERROR: Class(0x...): " heading.
ImageFileFault namedReadFault(const std::string& fileName, const itk::ExceptionObject& error) {
  if (const auto* own = dynamic_cast<const ImageFileFault*>(&error)) return *own;
  std::string reason = oneLine(error.GetDescription());
  const std::string heading = "ITK ERROR: ";
  if (reason.rfind(heading, 0) == 0) reason.erase(0, heading.size());
  const std::size_t object = reason.find("(0x");
  const std::size_t close = reason.find("): ");
  if (object != std::string::npos && close != std::string::npos && object < close &&
      reason.find(' ') > object)
    reason.erase(0, close + 3);
  return ImageFileFault(fileName, reason);
}

// Runs a reader; a toolkit error ends the run with the message and a line
// naming the file.
template <typename TReader>
void readOrFail(TReader* reader, const char* message) {
  try {
    reader->Update();
  } catch (const itk::ExceptionObject& error) {
    fail(message, namedReadFault(reader->GetFileName(), error));
  }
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

// Reads the header of an image or field; a failure ends the run with the
// message and a line naming the file.
template <typename TReader>
void readInformation(TReader* reader, const char* message) {
  try {
    reader->UpdateOutputInformation();
  } catch (const itk::ExceptionObject& error) {
    fail(message, namedReadFault(reader->GetFileName(), error));
  }
}

// Reads a checked file's header (CheckedImageFiles); a failure ends the run
// with the message.
template <typename TReader>
void readCheckedHeader(TReader* reader, const char* message) {
  try {
    readCheckedInformation(reader);
  } catch (const itk::ExceptionObject& error) {
    fail(message, namedReadFault(reader->GetFileName(), error));
  }
}

// Components per pixel of an image or field type (all of them floats).
template <typename TImage>
constexpr unsigned int kComponents = sizeof(typename TImage::PixelType) / sizeof(float);

// A field file must hold displacement vectors of the dimension it is read
// in: the toolkit would fill a field's vectors from a scalar image's values,
// and read only the first components, or the first slice, of a larger one.
void refuseUnlessFieldShape(const itk::ImageIOBase* io, const std::string& fileName, unsigned int dimension,
                            const char* message) {
  if (io->GetNumberOfComponents() == dimension && io->GetNumberOfDimensions() == dimension) return;
  std::ostringstream reason;
  reason << "holds " << io->GetNumberOfComponents() << " value(s) per voxel in " << io->GetNumberOfDimensions()
         << " dimensions; a displacement field here holds " << dimension << " per voxel in " << dimension
         << " dimensions";
  fail(message, ImageFileFault(fileName, reason.str()));
}

// An image file must hold an image of the run's dimension: the toolkit
// reads the first plane or volume of a larger one and pads a smaller one,
// both without a word. Axes beyond the run's that hold one voxel each only
// store a plane (a one-slice volume in a 2-D run).
void refuseUnlessRunDimension(const itk::ImageIOBase* io, const std::string& fileName, unsigned int dimension,
                              const char* message) {
  unsigned int used = io->GetNumberOfDimensions();
  while (used > dimension && io->GetDimensions(used - 1) == 1) --used;
  if (used == dimension) return;
  std::ostringstream reason;
  reason << "holds a " << used << "-D image of ";
  for (unsigned int axis = 0; axis < io->GetNumberOfDimensions(); ++axis)
    reason << (axis > 0 ? " x " : "") << io->GetDimensions(axis);
  reason << " voxels; this run registers " << dimension << "-D images, as the fixed image is";
  fail(message, ImageFileFault(fileName, reason.str()));
}

// What a file must hold to be read as an input of the run: a field vectors
// of the run's dimension, an image one scalar per voxel in that dimension;
// with Values::Finite, no infinity (which the smoothing would spread over the
// whole field), nor a NaN in a field. A NaN voxel of an image marks a masked
// background and is read as 0.
enum class Values { Any, Finite };

// Refuses such voxels; returns the number of NaN voxels of an image.
template <typename TReader>
std::uintmax_t refuseUnusableVoxels(TReader* reader, unsigned int runDimension, Values values, const char* message) {
  using ImageType = typename TReader::OutputImageType;
  const itk::ImageIOBase* io = reader->GetImageIO();
  const std::string fileName = reader->GetFileName();
  constexpr bool field = kComponents<ImageType> > 1;
  const VoxelValues accepted = values == Values::Any ? VoxelValues::Any
                               : field               ? VoxelValues::Finite
                                                     : VoxelValues::FiniteOrNan;
  try {
    if constexpr (field) {
      refuseUnlessFieldShape(io, fileName, ImageType::ImageDimension, message);
      checkVoxelKind(fileName, io, VoxelKind::Vector);
    } else {
      checkVoxelKind(fileName, io, VoxelKind::Scalar);
      refuseUnlessRunDimension(io, fileName, runDimension, message);
    }
    return checkVoxelValues(fileName, io, accepted);
  } catch (const itk::ExceptionObject& error) {
    fail(message, namedReadFault(fileName, error));
  }
}

// Reads a checked input whole (refuseUnusableVoxels), its NaN voxels as 0
// with a line saying how many; with Values::Finite, values that overflow
// once scaled and converted to floats end the run too.
template <typename TReader>
void readUsableVoxels(TReader* reader, unsigned int runDimension, Values values, const char* message) {
  const std::uintmax_t nanVoxels = refuseUnusableVoxels(reader, runDimension, values, message);
  if (nanVoxels > 0) {
    std::cout << nanVoxelsLine(reader->GetFileName(), nanVoxels) << std::endl;
    reader->SetImageIO(nanAsZeroImageIO(reader->GetModifiableImageIO()));
  }
  readOrFail(reader, message);
  if (values != Values::Finite) return;
  try {
    checkFiniteValuesRead(reader->GetFileName(), reader->GetOutput());
  } catch (const ImageFileFault& fault) {
    fail(message, fault);
  }
}

// The toolkit's NIfTI reader reports a vector file whose third axis holds one
// plane, as a one-slice run writes its fields, as 2-D: of the origin it keeps
// the first two coordinates, of each in-plane axis the first two, scaled back
// to unit length. Padded back to 3-D the plane would lose its place along the
// third storage axis, and a plane tilted out of the storage's x-y plane would
// get the wrong axes (a singular direction when upright). This reader gives
// such a file its third axis back from the header's transform, turned into a
// grid as the toolkit does (normalised axes, x and y negated): the sform or
// the qform, whichever leaves what the toolkit kept of the one it chose.
class OnePlaneNiftiImageIO : public itk::NiftiImageIO {
 public:
  using Self = OnePlaneNiftiImageIO;
  using Superclass = itk::NiftiImageIO;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  void ReadImageInformation() override {
    Superclass::ReadImageInformation();
    if (GetNumberOfDimensions() != 2) return;
    const std::unique_ptr<nifti_image, void (*)(nifti_image*)> header(nifti_image_read(GetFileName(), 0),
                                                                       nifti_image_free);
    if (!header || header->nz != 1) return;

    std::vector<Placement> transforms;
    if (header->sform_code > 0) transforms.push_back(placement(header->sto_xyz));
    if (header->qform_code > 0) transforms.push_back(placement(header->qto_xyz));
    const auto chosen = std::find_if(transforms.begin(), transforms.end(),
                                     [this](const Placement& p) { return keepsReportedPlane(p); });
    // A header without a transform leaves the plane where the toolkit's
    // padding puts it.
    Placement placed{};
    if (chosen != transforms.end()) {
      placed = *chosen;
    } else {
      for (unsigned int row = 0; row < 3; ++row) {
        for (unsigned int axis = 0; axis < 3; ++axis)
          placed.axes[axis][row] = row < 2 && axis < 2 ? GetDirection(axis)[row] : row == axis;
        placed.origin[row] = row < 2 ? GetOrigin(row) : 0.0;
      }
    }

    const SizeValueType size[2] = {GetDimensions(0), GetDimensions(1)};
    const double spacing[2] = {GetSpacing(0), GetSpacing(1)};
    SetNumberOfDimensions(3);
    for (unsigned int axis = 0; axis < 3; ++axis) {
      SetDimensions(axis, axis < 2 ? size[axis] : 1);
      SetSpacing(axis, axis < 2 ? spacing[axis] : header->dz > 0.0f ? header->dz : 1.0);
      SetOrigin(axis, placed.origin[axis]);
      SetDirection(axis, std::vector<double>(placed.axes[axis].begin(), placed.axes[axis].end()));
    }
    ComputeStrides();
  }

 private:
  struct Placement {
    std::array<std::array<double, 3>, 3> axes;  // axes[axis][row]
    std::array<double, 3> origin;
  };

  static Placement placement(const mat44& transform) {
    Placement p{};
    const double sign[3] = {-1.0, -1.0, 1.0};
    for (unsigned int axis = 0; axis < 3; ++axis) {
      double norm = 0.0;
      for (unsigned int row = 0; row < 3; ++row)
        norm += static_cast<double>(transform.m[row][axis]) * transform.m[row][axis];
      for (unsigned int row = 0; row < 3; ++row)
        p.axes[axis][row] = sign[row] * transform.m[row][axis] / std::sqrt(norm);
      p.origin[axis] = sign[axis] * transform.m[axis][3];
    }
    return p;
  }

  bool keepsReportedPlane(const Placement& p) const {
    const auto near = [](double value, double reported) {
      return std::fabs(value - reported) <= 1e-5 * (1.0 + std::fabs(reported));
    };
    for (unsigned int axis = 0; axis < 2; ++axis) {
      const double length = std::hypot(p.axes[axis][0], p.axes[axis][1]);
      for (unsigned int row = 0; row < 2; ++row) {
        const double kept = length > 0.0 ? p.axes[axis][row] / length : 0.0;
        if (!near(kept, GetDirection(axis)[row])) return false;
      }
      if (!near(p.origin[axis], GetOrigin(axis))) return false;
    }
    return true;
  }
};

// Reads a file's header; a NIfTI file read as a 3-D field goes through
// OnePlaneNiftiImageIO, chosen before the toolkit pads a dropped plane into
// a direction it may refuse as singular.
template <typename TReader>
void readInputHeader(TReader* reader, const char* message) {
  using ImageType = typename TReader::OutputImageType;
  if constexpr (ImageType::ImageDimension == 3 && kComponents<ImageType> == 3) {
    const std::string fileName = reader->GetFileName();
    const auto chosen = itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::IOFileModeEnum::ReadMode);
    if (dynamic_cast<const itk::NiftiImageIO*>(chosen.GetPointer()) != nullptr)
      reader->SetImageIO(OnePlaneNiftiImageIO::New());
  }
  readCheckedHeader(reader, message);
}

// The fixed image's 3-D grid, from its header alone.
StoredGrid::ConstPointer storedGrid(const std::string& fileName) {
  const auto reader = itk::ImageFileReader<DemonsImage<3>>::New();
  reader->SetFileName(fileName);
  readInformation(reader.GetPointer(), "Could not read the fixed image information.");
  return reader->GetOutput();
}

template <typename TImage>
typename TImage::Pointer detached(TImage* image) {
  typename TImage::Pointer held = image;
  held->DisconnectPipeline();
  return held;
}

// The fixed image's in-plane axes: columns 0 and 1 of its 3-D direction. The
// 2-D images of a one-slice run live in the frame these span, with the fixed
// image's first voxel at its origin.
itk::Matrix<double, 3, 2> planeAxes(const StoredGrid* grid) {
  itk::Matrix<double, 3, 2> axes;
  for (unsigned int row = 0; row < 3; ++row)
    for (unsigned int column = 0; column < 2; ++column) axes(row, column) = grid->GetDirection()(row, column);
  return axes;
}

// Pixels between the 2-D run and its 3-D files: scalars stay as they are.
template <typename TPixel>
struct StoredPixel {
  using Type = TPixel;
  static TPixel flatten(const Type& pixel, const itk::Matrix<double, 3, 2>&) { return pixel; }
  static Type lift(const TPixel& pixel, const itk::Matrix<double, 3, 2>&) { return pixel; }
};

// Displacements are physical vectors: into the plane's frame by the transposed
// axes, and back into space by the axes.
template <>
struct StoredPixel<itk::Vector<float, 2>> {
  using Type = itk::Vector<float, 3>;
  static itk::Vector<float, 2> flatten(const Type& pixel, const itk::Matrix<double, 3, 2>& axes) {
    itk::Vector<float, 2> flat;
    for (unsigned int column = 0; column < 2; ++column)
      flat[column] = static_cast<float>(axes(0, column) * pixel[0] + axes(1, column) * pixel[1] +
                                        axes(2, column) * pixel[2]);
    return flat;
  }
  static Type lift(const itk::Vector<float, 2>& pixel, const itk::Matrix<double, 3, 2>& axes) {
    Type lifted;
    for (unsigned int row = 0; row < 3; ++row)
      lifted[row] = static_cast<float>(axes(row, 0) * pixel[0] + axes(row, 1) * pixel[1]);
    return lifted;
  }
};

// The first slice of a 3-D image as a 2-D image in the frame of the fixed
// image's plane (the fixed image itself gets origin 0 and an identity
// direction).
template <typename TPixel>
typename itk::Image<TPixel, 2>::Pointer inPlane(const itk::Image<typename StoredPixel<TPixel>::Type, 3>* image,
                                               const StoredGrid* grid) {
  const itk::Matrix<double, 3, 2> axes = planeAxes(grid);
  const auto flat = itk::Image<TPixel, 2>::New();
  const auto region = image->GetLargestPossibleRegion();
  typename itk::Image<TPixel, 2>::RegionType flatRegion;
  typename itk::Image<TPixel, 2>::PointType origin;
  typename itk::Image<TPixel, 2>::SpacingType spacing;
  typename itk::Image<TPixel, 2>::DirectionType direction;
  for (unsigned int axis = 0; axis < 2; ++axis) {
    flatRegion.SetIndex(axis, region.GetIndex(axis));
    flatRegion.SetSize(axis, region.GetSize(axis));
    spacing[axis] = image->GetSpacing()[axis];
    origin[axis] = 0.0;
    for (unsigned int row = 0; row < 3; ++row)
      origin[axis] += axes(row, axis) * (image->GetOrigin()[row] - grid->GetOrigin()[row]);
    for (unsigned int column = 0; column < 2; ++column) {
      direction(axis, column) = 0.0;
      for (unsigned int row = 0; row < 3; ++row)
        direction(axis, column) += axes(row, axis) * image->GetDirection()(row, column);
    }
  }
  flat->SetRegions(flatRegion);
  flat->SetOrigin(origin);
  flat->SetSpacing(spacing);
  flat->SetDirection(direction);
  flat->Allocate();
  const auto* from = image->GetBufferPointer();
  TPixel* to = flat->GetBufferPointer();
  const std::size_t count = flatRegion.GetNumberOfPixels();
  for (std::size_t i = 0; i < count; ++i) to[i] = StoredPixel<TPixel>::flatten(from[i], axes);
  return flat;
}

// A 2-D output of a one-slice run on the stored 3-D grid: the same pixels in
// the same order, with the grid's origin, spacing and direction.
template <typename TPixel>
typename itk::Image<typename StoredPixel<TPixel>::Type, 3>::Pointer
onStoredGrid(const itk::Image<TPixel, 2>* image, const StoredGrid* grid) {
  using LiftedType = itk::Image<typename StoredPixel<TPixel>::Type, 3>;
  const auto lifted = LiftedType::New();
  lifted->SetRegions(grid->GetLargestPossibleRegion());
  lifted->SetOrigin(grid->GetOrigin());
  lifted->SetSpacing(grid->GetSpacing());
  lifted->SetDirection(grid->GetDirection());
  lifted->Allocate();
  const itk::Matrix<double, 3, 2> axes = planeAxes(grid);
  const TPixel* from = image->GetBufferPointer();
  const std::size_t count = image->GetLargestPossibleRegion().GetNumberOfPixels();
  auto* to = lifted->GetBufferPointer();
  for (std::size_t i = 0; i < count; ++i) to[i] = StoredPixel<TPixel>::lift(from[i], axes);
  return lifted;
}

// Writes an image uncompressed, the format chosen by the name's extension; a
// 2-D output of a one-slice run goes on the stored grid.
template <typename TImage>
void writeImage(TImage* image, const std::string& fileName, const StoredGrid* storedAs) {
  if constexpr (TImage::ImageDimension == 2) {
    if (storedAs != nullptr) {
      try {
        image->Update();
      } catch (const itk::ExceptionObject& error) {
        fail(kUnexpectedError, error);
      }
      writeImage(onStoredGrid(image, storedAs).GetPointer(), fileName, nullptr);
      return;
    }
  }
  const auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(fileName);
  writer->SetUseCompression(false);
  try {
    writeCheckedImage(writer.GetPointer());
  } catch (const itk::ExceptionObject& error) {
    fail(kUnexpectedError, error);
  }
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
  updateOrFail(warper, kUnexpectedError);
  return detached(warper->GetOutput());
}

// Reads an input image or field whole, after refusing voxels the run cannot
// use (refuseUnusableVoxels). In a one-slice run a 3-D file (a field stored
// as one NIfTI plane among them) is read as such and placed in the fixed
// image's plane; a 2-D file is read as it is.
template <typename TImage>
typename TImage::Pointer readInput(const std::string& fileName, const char* message,
                                   const StoredGrid* storedAs, Values values) {
  constexpr unsigned int runDimension = TImage::ImageDimension;
  if constexpr (runDimension == 2) {
    if (storedAs != nullptr) {
      using PixelType = typename TImage::PixelType;
      const auto stored = itk::ImageFileReader<itk::Image<typename StoredPixel<PixelType>::Type, 3>>::New();
      stored->SetFileName(fileName);
      readInputHeader(stored.GetPointer(), message);
      if (stored->GetImageIO()->GetNumberOfDimensions() == 3) {
        readUsableVoxels(stored.GetPointer(), runDimension, values, message);
        return inPlane<PixelType>(stored->GetOutput(), storedAs);
      }
    }
  }
  const auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(fileName);
  readInputHeader(reader.GetPointer(), message);
  readUsableVoxels(reader.GetPointer(), runDimension, values, message);
  return detached(reader->GetOutput());
}

// The moving image must lie on the fixed image's grid (gridDifference), as
// the demons filter demands of its inputs (and otherwise ends with a page of
// text naming neither file); its size may differ. The refusal is the one
// line naming both files.
template <typename TImage>
void refuseUnlessOnFixedGrid(const TImage* moving, const std::string& movingFile, const TImage* fixed,
                             const std::string& fixedFile) {
  const char* what = "";
  std::ostringstream value;
  std::ostringstream wanted;
  value.precision(kGridValueDigits);
  wanted.precision(kGridValueDigits);
  switch (gridDifference<TImage::ImageDimension>(moving, fixed)) {
    case GridDifference::None: return;
    case GridDifference::Spacing:
      what = "spacing";
      value << moving->GetSpacing();
      wanted << fixed->GetSpacing();
      break;
    case GridDifference::Origin:
      what = "origin";
      value << moving->GetOrigin();
      wanted << fixed->GetOrigin();
      break;
    case GridDifference::Direction:
      what = "direction (row by row)";
      for (unsigned int k = 0; k < TImage::ImageDimension * TImage::ImageDimension; ++k) {
        value << (k > 0 ? " " : "") << moving->GetDirection().GetVnlMatrix().data_block()[k];
        wanted << (k > 0 ? " " : "") << fixed->GetDirection().GetVnlMatrix().data_block()[k];
      }
      break;
  }
  const std::string reason = std::string("lies on another grid than the fixed image ") + fixedFile + ": its " +
                             what + " is " + value.str() + ", the fixed image's " + wanted.str() +
                             "; MOVING must share FIXED's spacing, origin and axes (its size may differ): resample "
                             "it onto them first";
  std::cout << ImageFileFault(movingFile, reason).GetDescription() << std::endl;
  throw DensealignFailure{};
}

// The grid the probability map is warped onto: its own spacing, origin and
// direction over the result field's region (the fixed image's), so that each
// voxel takes the map's value at the point the field carries the voxel's own
// point to. A map on the moving image's grid thus lands on the fixed grid; a
// map kept at another resolution keeps it.
template <unsigned int D>
typename itk::ImageBase<D>::Pointer probabilityGrid(const DemonsImage<D>* prob, const DemonsField<D>* field) {
  const auto grid = itk::ImageBase<D>::New();
  grid->SetRegions(field->GetLargestPossibleRegion());
  grid->SetSpacing(prob->GetSpacing());
  grid->SetOrigin(prob->GetOrigin());
  grid->SetDirection(prob->GetDirection());
  return grid;
}

// The 3-D grid a one-slice run stores its warped probability map on (null
// in other runs): the probability file's own grid when it is a 3-D file of
// one slice, else (a 2-D file, read in the fixed image's plane) its plane
// placed in the fixed image's 3-D frame; over the warped map's region.
template <unsigned int D>
StoredGrid::ConstPointer probabilityStoredGrid(const std::string& probFile, const DemonsImage<D>* warped,
                                               const StoredGrid* storedAs) {
  if constexpr (D == 3) {
    return nullptr;
  } else {
    if (storedAs == nullptr) return nullptr;
    const auto grid = StoredGrid::New();
    StoredGrid::RegionType region;
    for (unsigned int axis = 0; axis < 2; ++axis) {
      region.SetIndex(axis, warped->GetLargestPossibleRegion().GetIndex(axis));
      region.SetSize(axis, warped->GetLargestPossibleRegion().GetSize(axis));
    }
    region.SetIndex(2, storedAs->GetLargestPossibleRegion().GetIndex(2));
    region.SetSize(2, 1);
    grid->SetRegions(region);
    const auto reader = itk::ImageFileReader<DemonsImage<3>>::New();
    reader->SetFileName(probFile);
    readInformation(reader.GetPointer(), "Could not read one of the input images.");
    if (reader->GetImageIO()->GetNumberOfDimensions() == 3) {
      grid->SetSpacing(reader->GetOutput()->GetSpacing());
      grid->SetOrigin(reader->GetOutput()->GetOrigin());
      grid->SetDirection(reader->GetOutput()->GetDirection());
      return grid;
    }
    const itk::Matrix<double, 3, 2> axes = planeAxes(storedAs);
    StoredGrid::SpacingType spacing = storedAs->GetSpacing();
    StoredGrid::PointType origin = storedAs->GetOrigin();
    StoredGrid::DirectionType direction = storedAs->GetDirection();
    for (unsigned int row = 0; row < 3; ++row) {
      for (unsigned int column = 0; column < 2; ++column) {
        origin[row] += axes(row, column) * warped->GetOrigin()[column];
        direction(row, column) =
            axes(row, 0) * warped->GetDirection()(0, column) + axes(row, 1) * warped->GetDirection()(1, column);
      }
    }
    for (unsigned int axis = 0; axis < 2; ++axis) spacing[axis] = warped->GetSpacing()[axis];
    grid->SetSpacing(spacing);
    grid->SetOrigin(origin);
    grid->SetDirection(direction);
    return grid;
  }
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

  if (smoothsWith(args.deformationFieldSigma)) {
    filter->SmoothDisplacementFieldOn();
    filter->SetStandardDeviations(args.deformationFieldSigma);
  } else {
    filter->SmoothDisplacementFieldOff();
  }
  if (smoothsWith(args.updateFieldSigma)) {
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
                      DemonsImage<D>* warpedMoving, DemonsField<D>* field, const StoredGrid* storedAs) {
  using ImageType = DemonsImage<D>;
  using FieldType = DemonsField<D>;
  using GridType = itk::Image<unsigned char, D>;

  const auto grid = makeGridImage<D>(registeredMoving);
  writeImage<GridType>(warpOntoGrid<GridType>(grid.GetPointer(), field, fixed), kWarpedGridFile, storedAs);

  const auto forwardGrid = itk::GridForwardWarpImageFilter<FieldType, GridType>::New();
  forwardGrid->SetInput(field);
  forwardGrid->SetForegroundValue(255);
  writeImage<GridType>(forwardGrid->GetOutput(), kForwardGridFile, storedAs);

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
  writeImage<ImageType>(jacobian->GetOutput(), kJacobianFile, storedAs);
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
void DemonsRegistrationFunction(arguments args, const StoredGrid* storedAs) {
  using ImageType = DemonsImage<D>;
  using FieldType = DemonsField<D>;
  const char* const unreadable = "Could not read one of the input images.";
  const typename ImageType::Pointer fixed =
      readInput<ImageType>(args.fixedImageFile, unreadable, storedAs, Values::Finite);
  const typename ImageType::Pointer moving =
      readInput<ImageType>(args.movingImageFile, unreadable, storedAs, Values::Finite);
  // The probability image is only carried: its values pass as read (a NaN
  // voxel as 0, like the images'), on whatever grid covers the moving image.
  const typename ImageType::Pointer prob = readInput<ImageType>(args.probImageFile, unreadable, storedAs, Values::Any);
  refuseUnlessOnFixedGrid(moving.GetPointer(), args.movingImageFile, fixed.GetPointer(), args.fixedImageFile);

  typename FieldType::Pointer initialField;
  if (!args.inputFieldFile.empty()) {
    initialField = readInput<FieldType>(args.inputFieldFile, "Could not read the input field.", storedAs, Values::Finite);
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
    try {
      iterationObserver = ObserverType::New();
    } catch (const itk::ExceptionObject& error) {
      fail(kUnexpectedError, error);
    }
    if (!args.trueFieldFile.empty()) {
      if (args.numberOfIterationsPerLevels.size() > 1)
        fail("You cannot compare the results with a true field in a multiresolution setting yet.");
      const auto trueField =
          readInput<FieldType>(args.trueFieldFile, "Could not read the true field.", storedAs, Values::Finite);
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
    try {
      levelObserver = ObserverType::New();
    } catch (const itk::ExceptionObject& error) {
      fail(kUnexpectedError, error);
    }
    driver->AddObserver(itk::IterationEvent(), levelObserver);
  }

  try {
    driver->UpdateLargestPossibleRegion();
  } catch (const itk::ExceptionObject& error) {
    fail(kUnexpectedError, error);
  }
  const typename FieldType::Pointer field = detached(driver->GetOutput());

  // The image as stored on disk is warped, not its histogram-matched copy
  // (the matching left the image it read untouched).
  const auto warpedMoving = warpOntoGrid<ImageType>(moving.GetPointer(), field.GetPointer(), fixed.GetPointer());
  writeImage<ImageType>(warpedMoving, args.outputImageFile, storedAs);

  const auto warpedProb = warpOntoGrid<ImageType>(prob.GetPointer(), field.GetPointer(),
                                                  probabilityGrid<D>(prob.GetPointer(), field.GetPointer()).GetPointer());
  writeImage<ImageType>(warpedProb, args.outputProbImageFile,
                        probabilityStoredGrid<D>(args.probImageFile, warpedProb.GetPointer(), storedAs).GetPointer());

  if (!args.outputFieldFile.empty()) writeImage<FieldType>(field, args.outputFieldFile, storedAs);

  if (args.algorithmVerbosity != 0)
    writeDiagnostics<D>(fixed, registeredMoving, warpedMoving, field, storedAs);
}

template void DemonsRegistrationFunction<2>(arguments, const StoredGrid*);
template void DemonsRegistrationFunction<3>(arguments, const StoredGrid*);
template DemonsField<2>::Pointer fieldFromTransform<2>(const itk::Transform<double, 2, 2>*,
                                                       const DemonsImage<2>*);
template DemonsField<3>::Pointer fieldFromTransform<3>(const itk::Transform<double, 3, 3>*,
                                                       const DemonsImage<3>*);

std::string runFileOverlap(const arguments& args) {
  RunFiles files;
  const auto reads = [&files](const char* role, const std::string& name) {
    if (name.empty()) return;
    for (const std::string& file : imageFilesRead(name)) files.Reads(role, file);
  };
  const auto writes = [&files](const char* role, const std::string& name) {
    if (name.empty()) return;
    for (const std::string& file : imageFilesWritten(name)) files.Writes(role, file);
  };
  reads("-f", args.fixedImageFile);
  reads("-m", args.movingImageFile);
  reads("-w", args.probImageFile);
  reads("-b", args.inputFieldFile);
  reads("-r", args.trueFieldFile);
  if (!args.inputTransformFile.empty()) files.Reads("-p", args.inputTransformFile);
  writes("-o", args.outputImageFile);
  writes("-u", args.outputProbImageFile);
  writes("-O", args.outputFieldFile);
  if (args.algorithmVerbosity != 0) {
    files.Writes("the -d metrics file", kMetricsFileName);
    for (const char* diagnostic : {kWarpedGridFile, kForwardGridFile, kJacobianFile})
      writes("the -d diagnostic image", diagnostic);
  }
  return files.FirstOverlap();
}

int densealignMain(int argc, char** argv) {
  arguments args;
  parseOpts(argc, argv, args);
  std::cout << "Starting demons registration with the following arguments:" << std::endl
            << args << std::endl
            << std::endl;
  // Nothing is written over a file the run reads or another it writes.
  const std::string overlap = runFileOverlap(args);
  if (!overlap.empty()) {
    std::cout << overlap << std::endl;
    return 1;
  }
  useSameGridToleranceInToolkitFilters();
  try {
    try {
      checkImageFile(args.fixedImageFile);
    } catch (const ImageFileFault& fault) {
      fail("Could not read the fixed image information.", fault);
    }
    const itk::ImageIOBase::Pointer io =
        itk::ImageIOFactory::CreateImageIO(args.fixedImageFile.c_str(), itk::IOFileModeEnum::ReadMode);
    if (io.IsNull()) fail("Could not read the fixed image information.");
    io->SetFileName(args.fixedImageFile);
    try {
      io->ReadImageInformation();
    } catch (const itk::ExceptionObject& error) {
      fail("Could not read the fixed image information.", namedReadFault(args.fixedImageFile, error));
    }
    switch (io->GetNumberOfDimensions()) {
      case 2: DemonsRegistrationFunction<2>(args, nullptr); break;
      case 3:
        // A 3-D registration of one slice smooths and differentiates across
        // the missing neighbours; the images are the 2-D images they hold.
        if (io->GetDimensions(2) == 1) DemonsRegistrationFunction<2>(args, storedGrid(args.fixedImageFile));
        else DemonsRegistrationFunction<3>(args, nullptr);
        break;
      default: {
        std::ostringstream reason;
        reason << "holds a " << io->GetNumberOfDimensions() << "-D image; densealign registers 2-D and 3-D images";
        fail("Unsuported dimension", ImageFileFault(args.fixedImageFile, reason.str()));
      }
    }
  } catch (const DensealignFailure&) {
    return 1;
  } catch (const itk::ExceptionObject& error) {
    std::cout << kUnexpectedError << std::endl << error << std::endl;
    return 1;
  } catch (const std::exception& error) {
    std::cout << kUnexpectedError << std::endl << error.what() << std::endl;
    return 1;
  }
  return 0;
}
