// Image files read and written through the toolkit, checked. Its readers fill
// the missing pixels of a truncated MetaImage, NIfTI-1 or Analyze 7.5 file with
// whatever the buffer held and report success (a compressed one too, and with a
// bad check value; a compressed MetaImage stream that ends early can hang its
// reader), end the process on a non-finite affine row, and read a single-file
// NIfTI-1 with a small voxel offset from the wrong byte; several of its writers
// only print a failed write (a full disk, an unwritable device) on the error
// stream. Both toolkit program families, densealign (demons/) and the
// groupwise tools (groupwise/), read and write through these helpers so that
// such a file ends the run, with one line naming it.
#pragma once

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <itkDefaultConvertPixelTraits.h>
#include <itkImageIOBase.h>
#include <itkMacro.h>

// A file the toolkit read or wrote without complaint that does not hold the
// image. The description is "<file>: <reason>".
class ImageFileFault : public itk::ExceptionObject {
 public:
  ImageFileFault(const std::string& fileName, const std::string& reason);
  const char* GetNameOfClass() const override { return "ImageFileFault"; }
  const std::string& fileName() const { return fileName_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string fileName_;
  std::string reason_;
};

// Raises ImageFileFault when a NIfTI-1 or Analyze 7.5 file (named ".nii",
// ".hdr" or ".img", each also with ".gz") is one the toolkit would read wrongly
// or die on: a compressed header or voxel file that does not decompress in
// full with a good check value, or holds fewer voxel bytes than its header
// announces; a NIfTI-2 or unknown header; dim[0] outside 1..7 or an axis
// without voxels; a voxel size that is not finite, or a non-finite quaternion,
// offset or affine row where the header's codes put them to use; a
// single-file NIfTI-1 whose voxels would start before byte 352. Runs on the
// file's bytes alone, before the toolkit opens it; other formats, and files
// that do not exist, are left to the toolkit.
void checkImageFile(const std::string& fileName);

// Raises ImageFileFault when the pixel data of a MetaImage (compressed or
// not, in its own file or after its header; uncompressed, spread over a list
// or a numbered pattern of files, whose pattern must be one the toolkit reads
// safely), or of an uncompressed NIfTI-1 or Analyze 7.5 file (the header read
// into io), holds fewer bytes than the header announces; a compressed
// MetaImage stream must also decompress that far. Other formats pass
// unchecked.
void checkPixelDataLength(const std::string& fileName, const itk::ImageIOBase* io);

// Raises ImageFileFault unless the file just written with writtenWith is a
// regular file whose header reads back with the same number of pixels and
// whose pixel data is complete (as checkImageFile and checkPixelDataLength
// see it).
void checkWrittenImage(const std::string& fileName, const itk::ImageIOBase* writtenWith);

// Reads an image's header after checking its file (checkImageFile), then
// checks that the file holds every pixel the header announces. Toolkit errors
// propagate as itk::ExceptionObject.
template <typename TReader>
void readCheckedInformation(TReader* reader) {
  checkImageFile(reader->GetFileName());
  reader->UpdateOutputInformation();
  checkPixelDataLength(reader->GetFileName(), reader->GetImageIO());
}

// What a voxel of an image must be for the program reading it: one scalar,
// or a vector of displacement components (how many is the caller's check).
enum class VoxelKind { Scalar, Vector };

// Raises ImageFileFault, naming the voxel type ("complex voxels of 2 float
// components"), unless the image (its header read into io) holds voxels of the
// wanted kind: the toolkit reads complex, RGB, vector and other compound
// voxels into a scalar image as zeros or as a mix of their components. An RGB
// image whose three components are equal in every voxel (a grey palette PNG
// reads so) is a scalar image: the toolkit reads its grey values exactly.
void checkVoxelKind(const std::string& fileName, const itk::ImageIOBase* io, VoxelKind wanted);

// Which floating-point values an image may hold as stored: Finite refuses NaN
// and infinities, FiniteOrNan refuses infinities (a NaN marks a masked
// voxel, which is read as 0), Any refuses nothing.
enum class VoxelValues { Finite, FiniteOrNan, Any };

// Raises ImageFileFault, naming the first voxel whose value the rule refuses,
// when an image of floating-point voxels (its header read into io) holds one;
// returns the number of NaN values it holds (its NaN voxels, in a scalar
// image). The toolkit's NIfTI-1 and Analyze 7.5 reader turns NaN and
// infinities into 0, so those files are scanned as stored; other formats are
// read once more through a reader of io's kind. Other voxel types pass
// unread.
std::uintmax_t checkVoxelValues(const std::string& fileName, const itk::ImageIOBase* io, VoxelValues accepted);

// "<file>: <count> voxels held NaN; they are read as 0": what a program
// prints when it reads an image whose NaN voxels it takes as 0.
std::string nanVoxelsLine(const std::string& fileName, std::uintmax_t count);

// The image IO that reads a file as io does (its header already read by io),
// with every NaN voxel read as 0: io itself for NIfTI-1 and Analyze 7.5,
// whose reader does so already; for other formats an IO that reads through
// io and sets the NaN values it hands over to 0. It only reads.
itk::ImageIOBase::Pointer nanAsZeroImageIO(itk::ImageIOBase* io);

// The IO of the file's own format behind a reader's IO: the one
// nanAsZeroImageIO reads through, or io itself.
itk::ImageIOBase* storedFormatImageIO(itk::ImageIOBase* io);

// Raises ImageFileFault naming the first voxel of an image as read (after
// the header's scaling and the conversion into the image's voxel type) that
// holds a NaN or an infinity: a value finite as stored (a float64 voxel of
// 1e300, a 16-bit voxel under a slope of 1e38) can overflow a 32-bit float.
template <typename TImage>
void checkFiniteValuesRead(const std::string& fileName, const TImage* image) {
  using Traits = itk::DefaultConvertPixelTraits<typename TImage::PixelType>;
  const auto* pixels = image->GetBufferPointer();
  const std::size_t count = image->GetBufferedRegion().GetNumberOfPixels();
  for (std::size_t i = 0; i < count; ++i) {
    for (unsigned int k = 0; k < Traits::GetNumberOfComponents(pixels[i]); ++k) {
      const double value = Traits::GetNthComponent(static_cast<int>(k), pixels[i]);
      if (std::isfinite(value)) continue;
      std::ostringstream reason;
      reason << "voxel " << image->ComputeIndex(static_cast<typename TImage::OffsetValueType>(i)) << " holds "
             << value << ", not a finite value, once scaled and read as a 32-bit float";
      throw ImageFileFault(fileName, reason.str());
    }
  }
}

// The files an image name stands for: the name and, for an Analyze 7.5 or
// NIfTI-1 pair, the other file of the pair (compressed as the name is, and
// for imageFilesRead also as the reader finds it where only the compressed or
// the plain file exists); for
// a MetaImage header, its data files: those an existing header names, as the
// toolkit's reader finds them (one file, compressed or not, a list, or a
// numbered pattern up to its first missing file, which leaves the image
// unreadable) (imageFilesRead), or the ".raw" beside it that the
// toolkit's writer makes without compression (imageFilesWritten).
std::vector<std::string> imageFilesRead(const std::string& fileName);
std::vector<std::string> imageFilesWritten(const std::string& fileName);

// A toolkit error's description on one line (its line breaks and runs of
// blanks made single blanks).
std::string oneLine(const std::string& text);

// Raises ImageFileFault when fileName exists but is not a regular file: the
// toolkit's writers report a failed write to a device on the error stream at
// best, and some end the process.
void checkWriteTarget(const std::string& fileName);

// Runs an image writer, then checks what it wrote. Toolkit errors propagate
// as itk::ExceptionObject.
template <typename TWriter>
void writeCheckedImage(TWriter* writer) {
  checkWriteTarget(writer->GetFileName());
  writer->Update();
  checkWrittenImage(writer->GetFileName(), writer->GetImageIO());
}
