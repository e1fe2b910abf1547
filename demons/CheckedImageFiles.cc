#include "CheckedImageFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <type_traits>
#include <vector>

#include <itkMetaImageIO.h>
#include <itkNiftiImageIO.h>
#include <zlib.h>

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

bool isCompressed(const std::string& fileName) { return endsWith(lowerCase(fileName), ".gz"); }

// The header and voxel files of a NIfTI-1 or Analyze 7.5 image: the file
// itself for ".nii" (or ".nii.gz"), else the ".hdr" and ".img" of a pair, each
// taken with ".gz" when only that one exists (as the toolkit finds them).
// False for other names.
bool niftiFiles(const std::string& fileName, std::string& header, std::string& data) {
  const std::string base = isCompressed(fileName) ? fileName.substr(0, fileName.size() - 3) : fileName;
  const std::string lower = lowerCase(base);
  if (endsWith(lower, ".nii")) {
    header = data = fileName;
    return true;
  }
  if (!endsWith(lower, ".hdr") && !endsWith(lower, ".img")) return false;
  const std::string stem = base.substr(0, base.size() - 4);
  const bool upper = base.back() == 'R' || base.back() == 'G';
  const auto found = [&](const char* plain, const char* capitals) {
    const std::string name = stem + (upper ? capitals : plain);
    std::error_code error;
    if (std::filesystem::exists(name, error)) return name;
    const std::string compressed = name + (upper ? ".GZ" : ".gz");
    return std::filesystem::exists(compressed, error) ? compressed : name;
  };
  header = found(".hdr", ".HDR");
  data = found(".img", ".IMG");
  return true;
}

// The first bytes of a file and the length of its contents. A compressed file
// is decompressed in full, as the toolkit's gzip reader would read it, and
// must end with its stream and a good check value.
struct FileStart {
  std::string bytes;
  std::uintmax_t length = 0;
};

FileStart readStart(const std::string& fileName, std::size_t keep) {
  FileStart start;
  if (!isCompressed(fileName)) {
    std::ifstream in(fileName, std::ios::binary);
    start.bytes.resize(keep);
    in.read(start.bytes.data(), static_cast<std::streamsize>(keep));
    start.bytes.resize(static_cast<std::size_t>(in.gcount()));
    start.length = fileLength(fileName);
    return start;
  }
  const std::unique_ptr<std::remove_pointer_t<gzFile>, int (*)(gzFile)> file(gzopen(fileName.c_str(), "rb"),
                                                                             gzclose_r);
  if (!file) throw ImageFileFault(fileName, std::string("cannot be opened (") + std::strerror(errno) + ")");
  constexpr unsigned kChunk = 1u << 17;
  gzbuffer(file.get(), kChunk);
  std::vector<char> buffer(kChunk);
  int read = 0;
  while ((read = gzread(file.get(), buffer.data(), kChunk)) > 0) {
    const std::size_t wanted = keep - std::min(keep, start.bytes.size());
    start.bytes.append(buffer.data(), std::min(wanted, static_cast<std::size_t>(read)));
    start.length += static_cast<std::uintmax_t>(read);
  }
  // Z_BUF_ERROR: the file ends inside its stream; the others: damaged data.
  int code = Z_OK;
  std::string message = gzerror(file.get(), &code);
  if (read >= 0 && code == Z_OK) return start;
  const std::string named = fileName + ": ";
  if (message.rfind(named, 0) == 0) message.erase(0, named.size());
  throw ImageFileFault(fileName, "does not decompress in full (" + message + ")");
}

// Bytes per voxel of the NIfTI-1 data types; 0 for a type not listed here.
std::uintmax_t bytesPerVoxel(int datatype) {
  switch (datatype) {
    case 2: case 256: return 1;
    case 4: case 512: return 2;
    case 128: return 3;
    case 8: case 16: case 768: case 2304: return 4;
    case 32: case 64: case 1024: case 1280: return 8;
    case 1536: case 1792: return 16;
    case 2048: return 32;
    default: return 0;
  }
}

// The numbers of a NIfTI-1 or Analyze 7.5 header (at least 348 bytes), in the
// header's byte order, which its first number (the header size) tells.
class HeaderNumbers {
 public:
  explicit HeaderNumbers(const std::string& bytes) : bytes_(bytes) {
    const std::int32_t size = int32(0);
    swapped_ = size != 348 && size != 540;
  }
  std::int16_t int16(std::size_t at) const { return read<std::int16_t>(at); }
  std::int32_t int32(std::size_t at) const { return read<std::int32_t>(at); }
  float float32(std::size_t at) const { return read<float>(at); }

 private:
  template <typename T>
  T read(std::size_t at) const {
    unsigned char word[sizeof(T)];
    std::memcpy(word, bytes_.data() + at, sizeof(T));
    if (swapped_) std::reverse(word, word + sizeof(T));
    T value;
    std::memcpy(&value, word, sizeof(T));
    return value;
  }
  const std::string& bytes_;
  bool swapped_ = false;
};

// Where a header puts its voxels in the voxel file, and the bytes they take
// by its dimensions and data type (0 for a data type bytesPerVoxel does not
// list, or dimensions checkHeader refuses).
struct VoxelLayout {
  double offset = 0.0;
  double bytes = 0.0;
};

VoxelLayout voxelLayout(const HeaderNumbers& h) {
  VoxelLayout layout;
  const float voxOffset = h.float32(108);
  layout.offset = std::isfinite(voxOffset) && voxOffset > 0.0f ? std::floor(voxOffset) : 0.0;
  const int dimensions = h.int16(40);
  if (dimensions < 1 || dimensions > 7) return layout;
  double voxels = 1.0;
  for (int k = 1; k <= dimensions; ++k) voxels *= std::max(0, static_cast<int>(h.int16(40 + 2 * k)));
  layout.bytes = voxels * static_cast<double>(bytesPerVoxel(h.int16(70)));
  return layout;
}

std::string numberText(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Raises ImageFileFault for a header the toolkit reads wrongly or dies on
// (checkImageFile).
void checkHeader(const std::string& header, const std::string& bytes, bool singleFile) {
  if (bytes.size() < 348) {
    throw ImageFileFault(header, "holds " + std::to_string(bytes.size()) +
                                     " bytes, fewer than the 348 of a NIfTI-1 or Analyze 7.5 header");
  }
  const HeaderNumbers h(bytes);
  if (h.int32(0) == 540)
    throw ImageFileFault(header, "is a NIfTI-2 file; only NIfTI-1 and Analyze 7.5 files are read");
  if (h.int32(0) != 348)
    throw ImageFileFault(header, "is not a NIfTI-1 or Analyze 7.5 file (its header size is not 348)");

  const int dimensions = h.int16(40);
  if (dimensions < 1 || dimensions > 7)
    throw ImageFileFault(header, "dim[0] is " + std::to_string(dimensions) + "; a header has 1 to 7 dimensions");
  for (int k = 1; k <= dimensions; ++k) {
    const int size = h.int16(40 + 2 * k);
    if (size < 1) {
      throw ImageFileFault(header, "dim[" + std::to_string(k) + "] is " + std::to_string(size) +
                                       "; every axis needs at least one voxel");
    }
    const float spacing = h.float32(76 + 4 * k);
    if (!std::isfinite(spacing)) {
      throw ImageFileFault(header, "pixdim[" + std::to_string(k) + "] is " + numberText(spacing) +
                                       "; voxel sizes must be finite");
    }
  }

  // The quaternion and the affine rows count only where their code is set.
  const std::string magic = bytes.substr(344, 4);
  const bool singleMagic = magic == std::string("n+1", 4);
  const bool nifti = singleMagic || magic == std::string("ni1", 4);
  const auto refuseNonFinite = [&](const char* code, const char* name, std::size_t at, int count) {
    for (int i = 0; i < count; ++i) {
      const float value = h.float32(at + 4 * static_cast<std::size_t>(i));
      if (std::isfinite(value)) continue;
      const std::string field = count > 1 ? std::string(name) + "[" + std::to_string(i) + "]" : std::string(name);
      throw ImageFileFault(header,
                           field + " is " + numberText(value) + " while " + code + " is set; it must be finite");
    }
  };
  if (nifti && h.int16(252) > 0) {
    const char* const names[] = {"quatern_b", "quatern_c", "quatern_d", "qoffset_x", "qoffset_y", "qoffset_z"};
    for (std::size_t i = 0; i < 6; ++i) refuseNonFinite("qform_code", names[i], 256 + 4 * i, 1);
  }
  if (nifti && h.int16(254) > 0) {
    refuseNonFinite("sform_code", "srow_x", 280, 4);
    refuseNonFinite("sform_code", "srow_y", 296, 4);
    refuseNonFinite("sform_code", "srow_z", 312, 4);
  }

  const float voxOffset = h.float32(108);
  if (singleFile && singleMagic && !(std::isfinite(voxOffset) && voxOffset >= 352.0f)) {
    throw ImageFileFault(header, "vox_offset is " + numberText(voxOffset) +
                                     "; a single-file NIfTI-1 holds its voxels at byte 352 or later");
  }
}

// Where the voxels of an uncompressed NIfTI-1 or Analyze 7.5 image lie (the
// ".nii" file itself or the ".img" of a pair) and how many bytes they take, by
// its header: the toolkit's own figure is that of the pixels it makes, which
// a scaled file gives as floats. Compressed files are checkImageFile's.
bool niftiData(const std::string& fileName, std::string& dataFile, VoxelLayout& layout) {
  std::string header;
  if (!niftiFiles(fileName, header, dataFile) || isCompressed(header) || isCompressed(dataFile)) return false;
  const FileStart start = readStart(header, 348);
  if (start.bytes.size() < 348) return false;
  layout = voxelLayout(HeaderNumbers(start.bytes));
  return layout.bytes > 0.0;
}

}  // namespace

ImageFileFault::ImageFileFault(const std::string& fileName, const std::string& reason)
    : itk::ExceptionObject(__FILE__, __LINE__, fileName + ": " + reason, "CheckedImageFiles"),
      fileName_(fileName),
      reason_(reason) {}

void checkImageFile(const std::string& fileName) {
  std::string header;
  std::string data;
  std::error_code error;
  if (!niftiFiles(fileName, header, data) || !std::filesystem::exists(header, error)) return;
  const FileStart start = readStart(header, 348);
  checkHeader(header, start.bytes, header == data);
  // The toolkit reads a compressed file without noticing where it ends: the
  // voxels must all be there before it allocates room for them.
  const VoxelLayout layout = voxelLayout(HeaderNumbers(start.bytes));
  if (!isCompressed(data) || layout.bytes == 0.0) return;
  const std::uintmax_t length = header == data ? start.length : readStart(data, 0).length;
  const double needed = layout.offset + layout.bytes;
  if (static_cast<double>(length) < needed) {
    std::ostringstream reason;
    reason << "decompresses to " << length << " bytes where its header announces " << std::fixed
           << std::setprecision(0) << needed;
    throw ImageFileFault(data, reason.str());
  }
}

void checkPixelDataLength(const std::string& fileName, const itk::ImageIOBase* io) {
  std::string dataFile;
  double needed = 0.0;
  if (dynamic_cast<const itk::MetaImageIO*>(io) != nullptr) {
    std::uintmax_t offset = 0;
    if (!metaImageData(fileName, dataFile, offset)) return;
    needed = static_cast<double>(offset) + static_cast<double>(io->GetImageSizeInBytes());
  } else if (dynamic_cast<const itk::NiftiImageIO*>(io) != nullptr) {
    VoxelLayout layout;
    if (!niftiData(fileName, dataFile, layout)) return;
    needed = layout.offset + layout.bytes;
  } else {
    return;
  }
  const std::uintmax_t length = fileLength(dataFile);
  if (static_cast<double>(length) < needed) {
    std::ostringstream reason;
    reason << "holds " << length << " bytes where its header announces " << std::fixed << std::setprecision(0)
           << needed;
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
  // A compressed file cut short by a full disk is written without an error.
  try {
    checkImageFile(fileName);
    checkPixelDataLength(fileName, io);
  } catch (const ImageFileFault& fault) {
    throw ImageFileFault(fault.fileName(), "the image was not written completely: it " + fault.reason());
  }
}
