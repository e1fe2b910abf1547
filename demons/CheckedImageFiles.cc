#include "CheckedImageFiles.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <itkMetaImageIO.h>
#include <itkNiftiImageIO.h>

namespace {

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

}  // namespace

ImageFileFault::ImageFileFault(const std::string& fileName, const std::string& reason)
    : itk::ExceptionObject(__FILE__, __LINE__, fileName + ": " + reason, "CheckedImageFiles"),
      fileName_(fileName),
      reason_(reason) {}

void checkPixelDataLength(const std::string& fileName, const itk::ImageIOBase* io) {
  std::string dataFile;
  std::uintmax_t offset = 0;
  bool known = false;
  if (dynamic_cast<const itk::MetaImageIO*>(io) != nullptr) known = metaImageData(fileName, dataFile, offset);
  else if (dynamic_cast<const itk::NiftiImageIO*>(io) != nullptr) known = niftiData(fileName, dataFile, offset);
  if (!known) return;
  const std::uintmax_t needed = offset + static_cast<std::uintmax_t>(io->GetImageSizeInBytes());
  const std::uintmax_t length = fileLength(dataFile);
  if (length < needed) {
    std::ostringstream reason;
    reason << "holds " << length << " bytes where its header announces " << needed;
    throw ImageFileFault(dataFile, reason.str());
  }
}

void checkWriteTarget(const std::string& fileName) {
  std::error_code error;
  if (std::filesystem::exists(fileName, error) && !std::filesystem::is_regular_file(fileName, error))
    throw ImageFileFault(fileName, "the image was not written (not a regular file)");
}

void checkWrittenImage(const std::string& fileName, const itk::ImageIOBase* writtenWith) {
  // Anything but a regular file cannot be read back.
  if (!std::filesystem::is_regular_file(fileName))
    throw ImageFileFault(fileName, "the image was not written (not a regular file)");
  const itk::LightObject::Pointer another = writtenWith->CreateAnother();
  auto* io = dynamic_cast<itk::ImageIOBase*>(another.GetPointer());
  if (io == nullptr) return;
  io->SetFileName(fileName);
  try {
    io->ReadImageInformation();
  } catch (const itk::ExceptionObject&) {
    throw ImageFileFault(fileName, "the image was not written (its header cannot be read back)");
  }
  if (io->GetImageSizeInPixels() != writtenWith->GetImageSizeInPixels())
    throw ImageFileFault(fileName, "the image was not written (its header does not read back)");
  try {
    checkPixelDataLength(fileName, io);
  } catch (const ImageFileFault& fault) {
    throw ImageFileFault(fault.fileName(), "the image was not written completely: it " + fault.reason());
  }
}
