#include "CheckedImageFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// A numbered data file pattern's single integer conversion ("slice%03d.raw"),
// checked before it is given to snprintf: flags, a width, a precision and one
// of d, i, u, o, x, X, with "%%" for a percent sign. Anything else is no
// pattern the toolkit reads safely (it hands "%s" an integer).
bool isNumberPattern(const std::string& pattern) {
  int conversions = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < pattern.size() && std::strchr("-+ 0#", pattern[j]) != nullptr) ++j;
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
    if (j < pattern.size() && pattern[j] == '.') ++j;
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
    if (j >= pattern.size() || std::strchr("diuoxX", pattern[j]) == nullptr) return false;
    ++conversions;
    i = j;
  }
  return conversions == 1;
}

// How a MetaImage header lays out its voxels, as the toolkit's reader takes
// it: the keys up to ElementDataFile, which ends the header (keys after it
// are not read), separated from their values by "=" or ":"; a boolean is
// true when its value starts with "T", "t" or "1".
struct MetaImageLayout {
  std::vector<std::string> dataFiles;  // the header itself for LOCAL
  std::uintmax_t filesNeeded = 1;      // a list's or a pattern's: one block of voxels each
  std::string unsafePattern;           // a data file pattern isNumberPattern refuses
  bool local = false;
  bool compressed = false;
  std::uintmax_t headerEnd = 0;       // where a LOCAL header's last line ends
  std::intmax_t headerSize = 0;       // HeaderSize: 0 unset, -1 the data ends the file
  std::uintmax_t compressedSize = 0;  // CompressedDataSize: 0 unset
};

bool readMetaImageLayout(const std::string& fileName, MetaImageLayout& layout) {
  std::ifstream in(fileName, std::ios::binary);
  const std::filesystem::path directory = std::filesystem::path(fileName).parent_path();
  const auto besideHeader = [&directory](const std::string& name) {
    const std::filesystem::path named(name);
    return named.is_absolute() ? name : (directory / named).string();
  };
  std::vector<std::uintmax_t> dimSize;
  std::size_t dimensions = 0;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t separator = line.find_first_of("=:");
    if (separator == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, separator));
    const std::string value = trimmed(line.substr(separator + 1));
    const auto number = [&value] { return std::strtoll(value.c_str(), nullptr, 10); };
    if (key == "NDims") {
      dimensions = static_cast<std::size_t>(std::max(0LL, number()));
    } else if (key == "DimSize") {
      dimSize.clear();
      for (const std::string& word : words(value))
        dimSize.push_back(static_cast<std::uintmax_t>(std::max(0LL, std::strtoll(word.c_str(), nullptr, 10))));
    } else if (key == "CompressedData") {
      layout.compressed = !value.empty() && (value[0] == 'T' || value[0] == 't' || value[0] == '1');
    } else if (key == "CompressedDataSize") {
      layout.compressedSize = static_cast<std::uintmax_t>(std::max(0LL, number()));
    } else if (key == "HeaderSize") {
      layout.headerSize = std::max(-1LL, number());
    } else if (key == "ElementDataFile") {
      dimSize.resize(std::max(dimensions, std::size_t{1}), 1);
      const std::vector<std::string> parts = words(value);
      if (value == "LOCAL" || value == "Local" || value == "local") {
        layout.local = true;
        layout.headerEnd = static_cast<std::uintmax_t>(in.tellg());
        layout.dataFiles.push_back(fileName);
      } else if (value.rfind("LIST", 0) == 0) {
        // One file name a line after the header, one file for each block of
        // the file dimension (the number after LIST, else all axes but the last).
        std::size_t fileDimensions = parts.size() > 1 ? std::strtoul(parts[1].c_str(), nullptr, 10) : 0;
        if (fileDimensions == 0 || fileDimensions > dimSize.size()) fileDimensions = dimSize.size() - 1;
        std::uintmax_t& files = layout.filesNeeded;
        for (std::size_t axis = fileDimensions; axis < dimSize.size(); ++axis) files *= dimSize[axis];
        for (std::string name; layout.dataFiles.size() < files && std::getline(in, name);) {
          name = trimmed(name);
          if (!name.empty()) layout.dataFiles.push_back(besideHeader(name));
        }
      } else if (value.find('%') != std::string::npos) {
        // "pattern first last step", one file a slice of the last axis.
        layout.filesNeeded = dimSize.back();
        if (!isNumberPattern(parts[0])) {
          layout.unsafePattern = parts[0];
          return true;
        }
        long long first = 1;
        long long last = static_cast<long long>(dimSize.back());
        long long step = 1;
        if (parts.size() > 1) first = std::strtoll(parts[1].c_str(), nullptr, 10);
        if (parts.size() > 2) last = std::strtoll(parts[2].c_str(), nullptr, 10);
        if (parts.size() > 3) step = std::strtoll(parts[3].c_str(), nullptr, 10);
        for (long long k = first; step > 0 && k <= last && layout.dataFiles.size() < dimSize.back(); k += step) {
          char name[4096];
          std::snprintf(name, sizeof name, parts[0].c_str(), static_cast<int>(k));
          layout.dataFiles.push_back(besideHeader(name));
          // A missing file ends the list: the image cannot be read, and the
          // names a header's last axis could still ask for (billions) need
          // not be made.
          std::error_code error;
          if (!std::filesystem::exists(layout.dataFiles.back(), error)) break;
        }
      } else {
        layout.dataFiles.push_back(besideHeader(value));
      }
      return true;
    }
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
  std::int16_t int16(std::size_t at) const { return decode<std::int16_t>(bytes_.data() + at); }
  std::int32_t int32(std::size_t at) const { return decode<std::int32_t>(bytes_.data() + at); }
  float float32(std::size_t at) const { return decode<float>(bytes_.data() + at); }

  // A value stored in the header's byte order (the voxels share it).
  template <typename T>
  T decode(const char* stored) const {
    unsigned char word[sizeof(T)];
    std::memcpy(word, stored, sizeof(T));
    if (swapped_) std::reverse(word, word + sizeof(T));
    T value;
    std::memcpy(&value, word, sizeof(T));
    return value;
  }

 private:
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

std::string voxelTypeText(const itk::ImageIOBase* io) {
  std::ostringstream text;
  text << itk::ImageIOBase::GetPixelTypeAsString(io->GetPixelType()) << " voxels of ";
  if (io->GetNumberOfComponents() != 1) text << io->GetNumberOfComponents() << " ";
  text << itk::ImageIOBase::GetComponentTypeAsString(io->GetComponentType());
  if (io->GetNumberOfComponents() != 1) text << " components";
  return text.str();
}

// The index of a voxel by its number, the first axis fastest, as "[i, j, k]".
std::string voxelIndexText(const itk::ImageIOBase* io, std::uintmax_t voxel) {
  std::ostringstream text;
  text << "[";
  for (unsigned int axis = 0; axis < io->GetNumberOfDimensions(); ++axis) {
    const std::uintmax_t size = std::max<std::uintmax_t>(1, io->GetDimensions(axis));
    text << (axis > 0 ? ", " : "") << voxel % size;
    voxel /= size;
  }
  text << "]";
  return text.str();
}

std::uintmax_t voxelCount(const itk::ImageIOBase* io) {
  std::uintmax_t count = 1;
  for (unsigned int axis = 0; axis < io->GetNumberOfDimensions(); ++axis) count *= io->GetDimensions(axis);
  return std::max<std::uintmax_t>(1, count);
}

// Counts the NaN values of a scan and raises ImageFileFault at the first
// value the rule refuses.
class ValueScan {
 public:
  ValueScan(const std::string& fileName, const itk::ImageIOBase* io, VoxelValues accepted)
      : fileName_(fileName), io_(io), accepted_(accepted) {}

  void add(double value, std::uintmax_t voxel) {
    if (std::isfinite(value)) return;
    const bool nan = std::isnan(value);
    if (nan) ++nanValues_;
    if (accepted_ == VoxelValues::Any || (nan && accepted_ == VoxelValues::FiniteOrNan)) return;
    std::ostringstream reason;
    reason << "voxel " << voxelIndexText(io_, voxel) << " holds " << value << ", not a finite value";
    throw ImageFileFault(fileName_, reason.str());
  }
  std::uintmax_t nanValues() const { return nanValues_; }

 private:
  const std::string& fileName_;
  const itk::ImageIOBase* io_;
  VoxelValues accepted_;
  std::uintmax_t nanValues_ = 0;
};

// The floating-point voxels of a NIfTI-1 or Analyze 7.5 image as stored: its
// reader would hand them over with every NaN and infinity made 0. Complex
// values lie as pairs; the components of a vector image one whole volume
// after the other.
void scanStoredNiftiVoxels(const std::string& fileName, const itk::ImageIOBase* io, ValueScan& scan) {
  std::string header;
  std::string data;
  if (!niftiFiles(fileName, header, data)) return;
  const FileStart start = readStart(header, 348);
  if (start.bytes.size() < 348) return;
  const HeaderNumbers h(start.bytes);
  std::size_t width = 0;
  bool complex = false;
  switch (h.int16(70)) {
    case 16: width = 4; break;
    case 32: width = 4; complex = true; break;
    case 64: width = 8; break;
    case 1792: width = 8; complex = true; break;
    default: return;  // integer voxels are finite, scaled or not
  }
  const VoxelLayout layout = voxelLayout(h);
  const std::unique_ptr<std::remove_pointer_t<gzFile>, int (*)(gzFile)> file(gzopen(data.c_str(), "rb"), gzclose_r);
  if (!file) throw ImageFileFault(data, std::string("cannot be opened (") + std::strerror(errno) + ")");
  if (gzseek(file.get(), static_cast<z_off_t>(layout.offset), SEEK_SET) < 0)
    throw ImageFileFault(data, "its voxels cannot be reached");
  const std::uintmax_t voxels = voxelCount(io);
  const std::uintmax_t elements = static_cast<std::uintmax_t>(layout.bytes) / width;
  constexpr std::size_t kChunk = 1u << 16;
  std::vector<char> buffer(kChunk * width);
  for (std::uintmax_t done = 0; done < elements;) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(kChunk, elements - done));
    const int read = gzread(file.get(), buffer.data(), static_cast<unsigned>(wanted * width));
    if (read <= 0) return;  // a short file is checkPixelDataLength's and checkImageFile's
    const std::size_t count = static_cast<std::size_t>(read) / width;
    for (std::size_t k = 0; k < count; ++k) {
      const char* stored = buffer.data() + k * width;
      const std::uintmax_t element = done + k;
      scan.add(width == 4 ? h.decode<float>(stored) : h.decode<double>(stored),
               complex ? element / 2 : element % voxels);
    }
    done += count;
    if (count < wanted) return;
  }
}

// A reader of io's kind for the whole image, its header read.
itk::ImageIOBase::Pointer wholeImageReader(const std::string& fileName, const itk::ImageIOBase* io) {
  const itk::LightObject::Pointer another = io->CreateAnother();
  itk::ImageIOBase::Pointer reader = dynamic_cast<itk::ImageIOBase*>(another.GetPointer());
  if (reader.IsNull()) return reader;
  reader->SetFileName(fileName);
  reader->ReadImageInformation();
  itk::ImageIORegion region(reader->GetNumberOfDimensions());
  for (unsigned int axis = 0; axis < reader->GetNumberOfDimensions(); ++axis) {
    region.SetIndex(axis, 0);
    region.SetSize(axis, reader->GetDimensions(axis));
  }
  reader->SetIORegion(region);
  return reader;
}

// The floating-point voxels of any other format, read once more whole.
void scanReadVoxels(const std::string& fileName, const itk::ImageIOBase* io, ValueScan& scan) {
  const itk::ImageIOBase::Pointer reader = wholeImageReader(fileName, io);
  if (reader.IsNull()) return;
  const std::size_t components = std::max(1u, reader->GetNumberOfComponents());
  const auto read = [&](auto* values) {
    const std::size_t count = reader->GetImageSizeInComponents();
    reader->Read(values);
    for (std::size_t k = 0; k < count; ++k) scan.add(values[k], k / components);
  };
  if (reader->GetComponentType() == itk::IOComponentEnum::FLOAT) {
    std::vector<float> values(reader->GetImageSizeInComponents());
    read(values.data());
  } else if (reader->GetComponentType() == itk::IOComponentEnum::DOUBLE) {
    std::vector<double> values(reader->GetImageSizeInComponents());
    read(values.data());
  }
}

// Whether every voxel of an RGB image holds three equal components, read
// once more whole through a reader of io's kind.
bool holdsGreyValues(const std::string& fileName, const itk::ImageIOBase* io) {
  const itk::ImageIOBase::Pointer reader = wholeImageReader(fileName, io);
  if (reader.IsNull() || reader->GetPixelType() != itk::IOPixelEnum::RGB || reader->GetNumberOfComponents() != 3)
    return false;
  const std::size_t width = reader->GetComponentSize();
  std::vector<char> bytes(reader->GetImageSizeInBytes());
  reader->Read(bytes.data());
  for (std::size_t at = 0; at + 3 * width <= bytes.size(); at += 3 * width) {
    if (std::memcmp(&bytes[at], &bytes[at + width], width) != 0 ||
        std::memcmp(&bytes[at], &bytes[at + 2 * width], width) != 0)
      return false;
  }
  return true;
}

// Reads through the IO of the file's own format and hands over its NaN
// values as 0, for the readers that pass them on (nanAsZeroImageIO).
class NanAsZeroImageIO : public itk::ImageIOBase {
 public:
  using Self = NanAsZeroImageIO;
  using Pointer = itk::SmartPointer<Self>;

  static Pointer wrapping(itk::ImageIOBase* stored) {
    Pointer io = new Self(stored);
    io->UnRegister();  // the smart pointer holds the one reference
    return io;
  }
  const char* GetNameOfClass() const override { return "NanAsZeroImageIO"; }
  itk::ImageIOBase* stored() const { return stored_; }

  bool CanReadFile(const char* fileName) override { return stored_->CanReadFile(fileName); }

  void ReadImageInformation() override {
    stored_->SetFileName(GetFileName());
    stored_->ReadImageInformation();
    SetNumberOfDimensions(stored_->GetNumberOfDimensions());
    for (unsigned int axis = 0; axis < stored_->GetNumberOfDimensions(); ++axis) {
      SetDimensions(axis, stored_->GetDimensions(axis));
      SetSpacing(axis, stored_->GetSpacing(axis));
      SetOrigin(axis, stored_->GetOrigin(axis));
      SetDirection(axis, stored_->GetDirection(axis));
    }
    SetPixelType(stored_->GetPixelType());
    SetComponentType(stored_->GetComponentType());
    SetNumberOfComponents(stored_->GetNumberOfComponents());
    SetByteOrder(stored_->GetByteOrder());
    SetFileType(stored_->GetFileType());
    SetMetaDataDictionary(stored_->GetMetaDataDictionary());
    ComputeStrides();
  }

  void Read(void* buffer) override {
    stored_->SetIORegion(GetIORegion());
    stored_->Read(buffer);
    const std::size_t count = GetIORegion().GetNumberOfPixels() * std::max(1u, GetNumberOfComponents());
    const auto zero = [count](auto* values) {
      for (std::size_t k = 0; k < count; ++k)
        if (std::isnan(values[k])) values[k] = 0;
    };
    if (GetComponentType() == itk::IOComponentEnum::FLOAT) zero(static_cast<float*>(buffer));
    if (GetComponentType() == itk::IOComponentEnum::DOUBLE) zero(static_cast<double*>(buffer));
  }

  bool CanWriteFile(const char*) override { return false; }
  void WriteImageInformation() override { itkExceptionMacro("reads only"); }
  void Write(const void*) override { itkExceptionMacro("reads only"); }

 private:
  explicit NanAsZeroImageIO(itk::ImageIOBase* stored) : stored_(stored) {}
  itk::ImageIOBase::Pointer stored_;
};

// How many bytes a zlib or gzip stream yields (up to `wanted`), read from
// `offset` of a file for at most `available` bytes, as the toolkit's
// MetaImage reader decompresses it; `ended` tells whether the stream ended
// there, `message` what stopped it otherwise.
struct Inflated {
  std::uintmax_t bytes = 0;
  bool ended = false;
  std::string message;
};

Inflated inflated(const std::string& fileName, std::uintmax_t offset, std::uintmax_t available,
                  std::uintmax_t wanted) {
  Inflated result;
  std::ifstream in(fileName, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  z_stream stream{};
  // 15 + 32: the largest window, with a zlib or a gzip wrapper.
  if (!in || inflateInit2(&stream, 15 + 32) != Z_OK) {
    result.message = "unexpected end of file";
    return result;
  }
  constexpr std::size_t kChunk = 1u << 16;
  std::vector<char> input(kChunk);
  std::vector<unsigned char> output(kChunk);
  int status = Z_OK;
  while (result.bytes < wanted && status == Z_OK) {
    if (stream.avail_in == 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uintmax_t>(kChunk, available));
      in.read(input.data(), static_cast<std::streamsize>(take));
      const std::size_t got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      available -= got;
      stream.next_in = reinterpret_cast<Bytef*>(input.data());
      stream.avail_in = static_cast<uInt>(got);
    }
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(std::min<std::uintmax_t>(kChunk, wanted - result.bytes));
    status = inflate(&stream, Z_NO_FLUSH);
    result.bytes += static_cast<std::uintmax_t>(stream.next_out - output.data());
    if (status == Z_BUF_ERROR) status = Z_OK;  // no progress without more input
  }
  result.ended = status == Z_STREAM_END;
  if (status != Z_OK && status != Z_STREAM_END)
    result.message = stream.msg != nullptr ? stream.msg : "damaged data";
  else
    result.message = "unexpected end of file";
  inflateEnd(&stream);
  return result;
}

std::string bytesText(double bytes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(0) << bytes;
  return text.str();
}

// Raises ImageFileFault when a MetaImage's voxels (in one file) hold fewer
// than `needed` bytes where the toolkit reads them: after HeaderSize bytes,
// at the end for a HeaderSize of -1, else after the header (LOCAL) or from
// the start of the data file. A compressed stream is read from there for
// CompressedDataSize bytes; without that key the toolkit decompresses the
// whole file from its first byte. It finds no compressed stream at the end
// of a file: it reads none, and leaves the voxels whatever the buffer held
// (or fails to allocate without CompressedDataSize).
void checkMetaImageData(const MetaImageLayout& layout, std::uintmax_t needed) {
  const std::string& dataFile = layout.dataFiles[0];
  const std::uintmax_t length = fileLength(dataFile);
  const std::uintmax_t offset = layout.headerSize > 0 ? static_cast<std::uintmax_t>(layout.headerSize)
                                : layout.local       ? layout.headerEnd
                                                     : 0;
  if (!layout.compressed) {
    const std::uintmax_t wanted = layout.headerSize == -1 ? needed : offset + needed;
    if (length < wanted)
      throw ImageFileFault(dataFile, "holds " + std::to_string(length) + " bytes where its header announces " +
                                         bytesText(static_cast<double>(wanted)));
    return;
  }
  if (layout.headerSize == -1) {
    throw ImageFileFault(dataFile, "holds compressed voxels where HeaderSize = -1 puts them (at the end of the "
                                   "file), where the toolkit reads only uncompressed voxels");
  }
  if (layout.compressedSize == 0 && layout.local) {
    throw ImageFileFault(dataFile, "holds compressed voxels after its header without a CompressedDataSize, which "
                                   "the toolkit needs to find them");
  }
  const std::uintmax_t start = layout.compressedSize == 0 ? 0 : offset;
  const std::uintmax_t available = layout.compressedSize == 0 ? length : layout.compressedSize;
  const Inflated data = inflated(dataFile, start, available, needed);
  if (data.bytes >= needed) return;
  if (data.ended)
    throw ImageFileFault(dataFile, "decompresses to " + std::to_string(data.bytes) +
                                       " bytes where its header announces " + bytesText(static_cast<double>(needed)));
  throw ImageFileFault(dataFile, "does not decompress in full (" + data.message + ")");
}

// Raises ImageFileFault when a MetaImage header names its data files by a
// pattern the toolkit cannot read safely, or when the uncompressed voxels it
// spreads over files (a list or a numbered pattern, one equal block each)
// miss a file or a file holds less than its block: the toolkit's reader
// fills the rest with whatever the buffer held. Compressed blocks and blocks
// after a HeaderSize are left to the toolkit.
void checkMetaImageDataFiles(const std::string& header, const MetaImageLayout& layout, std::uintmax_t needed) {
  if (!layout.unsafePattern.empty()) {
    throw ImageFileFault(header, "names its data files by the pattern \"" + layout.unsafePattern +
                                     "\", which the toolkit reads only with one integer conversion such as %03d");
  }
  if (layout.dataFiles.size() == 1 && layout.filesNeeded == 1) {
    checkMetaImageData(layout, needed);
    return;
  }
  if (layout.compressed || layout.headerSize != 0) return;
  const std::uintmax_t block = needed / std::max<std::uintmax_t>(1, layout.filesNeeded);
  for (const std::string& dataFile : layout.dataFiles) {
    std::error_code error;
    if (!std::filesystem::exists(dataFile, error))
      throw ImageFileFault(dataFile, "does not exist, though the header " + header + " names it as a data file");
    const std::uintmax_t length = fileLength(dataFile);
    if (length < block)
      throw ImageFileFault(dataFile, "holds " + std::to_string(length) + " bytes where its header announces " +
                                         std::to_string(block));
  }
  if (layout.dataFiles.size() < layout.filesNeeded) {
    throw ImageFileFault(header, "names " + std::to_string(layout.dataFiles.size()) + " data files where its "
                                     "dimensions need " + std::to_string(layout.filesNeeded));
  }
}

// The other file of an Analyze 7.5 or NIfTI-1 pair name, compressed as the
// name is; empty for other names.
std::string pairCompanion(const std::string& fileName) {
  const bool compressed = isCompressed(fileName);
  const std::string base = compressed ? fileName.substr(0, fileName.size() - 3) : fileName;
  const std::string lower = lowerCase(base);
  if (!endsWith(lower, ".hdr") && !endsWith(lower, ".img")) return "";
  const bool upper = base.back() == 'R' || base.back() == 'G';
  const char* other = endsWith(lower, ".hdr") ? (upper ? ".IMG" : ".img") : (upper ? ".HDR" : ".hdr");
  return base.substr(0, base.size() - 4) + other + fileName.substr(base.size());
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
  if (dynamic_cast<const itk::MetaImageIO*>(io) != nullptr) {
    MetaImageLayout layout;
    if (readMetaImageLayout(fileName, layout)) checkMetaImageDataFiles(fileName, layout, io->GetImageSizeInBytes());
    return;
  }
  std::string dataFile;
  VoxelLayout layout;
  if (dynamic_cast<const itk::NiftiImageIO*>(io) == nullptr || !niftiData(fileName, dataFile, layout)) return;
  const double needed = layout.offset + layout.bytes;
  const std::uintmax_t length = fileLength(dataFile);
  if (static_cast<double>(length) < needed)
    throw ImageFileFault(dataFile, "holds " + std::to_string(length) + " bytes where its header announces " +
                                       bytesText(needed));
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

void checkVoxelKind(const std::string& fileName, const itk::ImageIOBase* io, VoxelKind wanted) {
  using Pixel = itk::IOPixelEnum;
  const Pixel pixel = io->GetPixelType();
  if (wanted == VoxelKind::Scalar) {
    if (pixel == Pixel::SCALAR && io->GetNumberOfComponents() == 1) return;
    if (pixel == Pixel::RGB && io->GetNumberOfComponents() == 3 && holdsGreyValues(fileName, io)) return;
    throw ImageFileFault(fileName, "holds " + voxelTypeText(io) + "; only images of one scalar value per voxel are read");
  }
  switch (pixel) {
    case Pixel::VECTOR:
    case Pixel::COVARIANTVECTOR:
    case Pixel::POINT:
    case Pixel::OFFSET:
    case Pixel::FIXEDARRAY:
    case Pixel::VARIABLELENGTHVECTOR: return;
    default:
      throw ImageFileFault(fileName, "holds " + voxelTypeText(io) + "; a displacement field holds vector voxels");
  }
}

std::uintmax_t checkVoxelValues(const std::string& fileName, const itk::ImageIOBase* io, VoxelValues accepted) {
  const auto type = io->GetComponentType();
  if (type != itk::IOComponentEnum::FLOAT && type != itk::IOComponentEnum::DOUBLE) return 0;
  ValueScan scan(fileName, io, accepted);
  if (dynamic_cast<const itk::NiftiImageIO*>(io) != nullptr)
    scanStoredNiftiVoxels(fileName, io, scan);
  else
    scanReadVoxels(fileName, io, scan);
  return scan.nanValues();
}

std::string nanVoxelsLine(const std::string& fileName, std::uintmax_t count) {
  return fileName + ": " + std::to_string(count) + (count == 1 ? " voxel held NaN; it is" : " voxels held NaN; they are") +
         " read as 0";
}

itk::ImageIOBase::Pointer nanAsZeroImageIO(itk::ImageIOBase* io) {
  if (dynamic_cast<const itk::NiftiImageIO*>(io) != nullptr) return io;
  return NanAsZeroImageIO::wrapping(io).GetPointer();
}

itk::ImageIOBase* storedFormatImageIO(itk::ImageIOBase* io) {
  const auto* wrapper = dynamic_cast<const NanAsZeroImageIO*>(io);
  return wrapper != nullptr ? wrapper->stored() : io;
}

std::vector<std::string> imageFilesRead(const std::string& fileName) {
  std::vector<std::string> files{fileName};
  const auto add = [&files](const std::string& file) {
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  };
  const std::string companion = pairCompanion(fileName);
  if (!companion.empty()) files.push_back(companion);
  // The reader takes a pair's other file compressed where only that exists
  // ("a.hdr" with "a.img.gz").
  std::string header;
  std::string data;
  if (niftiFiles(fileName, header, data)) {
    add(header);
    add(data);
  }
  const std::string lower = lowerCase(fileName);
  MetaImageLayout layout;
  if ((endsWith(lower, ".mhd") || endsWith(lower, ".mha")) && readMetaImageLayout(fileName, layout)) {
    for (const std::string& dataFile : layout.dataFiles)
      if (dataFile != fileName) files.push_back(dataFile);
  }
  return files;
}

std::vector<std::string> imageFilesWritten(const std::string& fileName) {
  std::vector<std::string> files{fileName};
  const std::string companion = pairCompanion(fileName);
  if (!companion.empty()) files.push_back(companion);
  if (endsWith(lowerCase(fileName), ".mhd")) files.push_back(fileName.substr(0, fileName.size() - 4) + ".raw");
  return files;
}

std::string oneLine(const std::string& text) {
  std::string result;
  bool pendingSpace = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      pendingSpace = !result.empty();
      continue;
    }
    if (pendingSpace) {
      result += ' ';
      pendingSpace = false;
    }
    result += c;
  }
  return result;
}
