// Image files read and written through the toolkit, checked. Its readers fill
// the missing pixels of a truncated MetaImage, NIfTI-1 or Analyze 7.5 file with
// whatever the buffer held and report success, and several of its writers only
// print a failed write (a full disk, an unwritable device) on the error stream.
// Both toolkit programs, densealign and the groupwise tools, read and write
// through these helpers so that such a file ends the run instead.
#pragma once

#include <string>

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

// Raises ImageFileFault when the pixel data of an uncompressed MetaImage,
// NIfTI-1 or Analyze 7.5 file (the header read into io) is shorter than the
// header announces. Other formats and layouts pass unchecked.
void checkPixelDataLength(const std::string& fileName, const itk::ImageIOBase* io);

// Raises ImageFileFault unless the file just written with writtenWith is a
// regular file whose header reads back with the same number of pixels and
// whose pixel data is complete (as checkPixelDataLength sees it).
void checkWrittenImage(const std::string& fileName, const itk::ImageIOBase* writtenWith);

// Reads an image whole after checking that its file holds every pixel its
// header announces. Toolkit errors propagate as itk::ExceptionObject.
template <typename TReader>
void readCheckedImage(TReader* reader) {
  reader->UpdateOutputInformation();
  checkPixelDataLength(reader->GetFileName(), reader->GetImageIO());
  reader->Update();
}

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
