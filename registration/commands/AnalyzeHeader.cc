/*
 * Reads and writes 8-bit volumes as Analyze pairs, a .hdr file with the fixed-size header and an
 * .img file with the bare voxels. The image path is derived from the header path. Reading settles
 * the header's byte order first, then checks type, dimensions and offset, and loads the voxels
 * only once the image file has exactly the length the header implies. Writing stores the image
 * before the header. Failures return false with a message in error.
 */
#include "AnalyzeHeader.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Drops the result of fclose, which is enough for reading; the writers release the handle and
// check fclose themselves.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Must be called before anything else can change errno, such as the std::remove calls below.
std::string Reason(const std::string& path) { return path + ": " + std::strerror(errno); }

template <typename T>
void Swap(T* value) {
  // Reverses the bytes in place: 348 is 0x0000015C and becomes 0x5C010000. Applying it twice
  // restores the value.
  unsigned char* b = reinterpret_cast<unsigned char*>(value);
  for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
}

// Swaps field by field, because each number must be reversed within its own width. A multi-byte
// field left out here would keep the file's byte order.
void SwapHeader(AnalyzeHeader* h) {
  Swap(&h->sizeof_hdr);
  Swap(&h->extents);
  Swap(&h->session_error);
  for (int16_t& d : h->dim) Swap(&d);
  Swap(&h->unused1);
  Swap(&h->datatype);
  Swap(&h->bitpix);
  Swap(&h->dim_un0);
  for (float& p : h->pixdim) Swap(&p);
  for (float* f : {&h->vox_offset, &h->funused1, &h->funused2, &h->funused3, &h->cal_max,
                   &h->cal_min, &h->compressed, &h->verified})
    Swap(f);
  for (int32_t* i : {&h->glmax, &h->glmin, &h->views, &h->vols_added, &h->start_field,
                     &h->field_skip, &h->omax, &h->omin, &h->smax, &h->smin})
    Swap(i);
}

bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  // The length test comes first so that the subtraction cannot wrap around for a short text.
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

AnalyzeHeader ByteVolumeHeader(int rows, int columns, int planes, float rowSize,
                               float columnSize, float planeSize) {
  AnalyzeHeader h;
  // Fields not set below are written to disk as well, so they must be zero rather than leftover
  // memory.
  std::memset(&h, 0, sizeof h);
  h.sizeof_hdr = static_cast<int32_t>(sizeof h);
  h.extents = 16384;
  h.regular = 'r';
  // Three dimensions: a header saying four (with one volume) is a 4-D image
  // to other readers.
  h.dim[0] = 3;
  // Columns go first because dim[1] is the fastest-varying axis. The casts to 16 bits need values
  // up to 32767, which WriteByteVolumePair checks before it comes here.
  h.dim[1] = static_cast<int16_t>(columns);
  h.dim[2] = static_cast<int16_t>(rows);
  h.dim[3] = static_cast<int16_t>(planes);
  h.dim[4] = 1;
  h.datatype = kAnalyzeUnsignedChar;
  h.bitpix = 8;
  h.pixdim[1] = columnSize;
  h.pixdim[2] = rowSize;
  h.pixdim[3] = planeSize;
  h.vox_offset = 0;
  h.glmax = 255;
  h.glmin = 0;
  return h;
}

AnalyzeHeader ByteVolumeHeader(const ByteVolume& v) {
  // Rows come from size[1] and columns from size[0], so dim[1] ends up as size[0]. A volume sized
  // 256, 128, 64 is passed as 128 rows and 256 columns.
  return ByteVolumeHeader(v.size[1], v.size[0], v.size[2], v.spacing[1], v.spacing[0],
                          v.spacing[2]);
}

// Turns "scan.hdr" into "scan.img". The match is case-sensitive, and an empty result tells the
// callers that the name is unsuitable.
std::string AnalyzeImagePath(const std::string& headerPath) {
  if (!EndsWith(headerPath, ".hdr")) return std::string();
  return headerPath.substr(0, headerPath.size() - 4) + ".img";
}

bool WriteAnalyzeHeader(const std::string& path, const AnalyzeHeader& header,
                        std::string* error) {
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    *error = Reason(path);
    return false;
  }
  const bool written = std::fwrite(&header, sizeof header, 1, f.get()) == 1;
  std::FILE* raw = f.release();
  // Buffered data may reach the disk only in fclose, so its result counts as part of the write. It
  // stands first in the test so that the file is closed even when fwrite failed, and before the
  // partial file is removed.
  if (std::fclose(raw) != 0 || !written) {
    *error = Reason(path);
    std::remove(path.c_str());
    return false;
  }
  return true;
}

bool ReadAnalyzeHeader(const std::string& path, AnalyzeHeader* header, std::string* error) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    *error = Reason(path);
    return false;
  }
  if (std::fread(header, sizeof *header, 1, f.get()) != 1) {
    *error = path + ": not an Analyze header (shorter than 348 bytes)";
    return false;
  }
  // The size field doubles as a byte-order mark: if it is not 348 as read, the header is swapped
  // and tested once more.
  if (header->sizeof_hdr != 348) {
    SwapHeader(header);
    if (header->sizeof_hdr != 348) {
      *error = path + ": not an Analyze header (sizeof_hdr is not 348)";
      return false;
    }
  }
  return true;
}

bool ReadByteVolumePair(const std::string& headerPath, ByteVolume* volume, std::string* error) {
  const std::string imagePath = AnalyzeImagePath(headerPath);
  if (imagePath.empty()) {
    *error = headerPath + ": a header name must end in .hdr";
    return false;
  }
  AnalyzeHeader h;
  if (!ReadAnalyzeHeader(headerPath, &h, error)) return false;
  if (h.datatype != kAnalyzeUnsignedChar || h.bitpix != 8) {
    *error = headerPath + ": only unsigned 8-bit volumes are supported (datatype " +
             std::to_string(h.datatype) + ", bitpix " + std::to_string(h.bitpix) + ")";
    return false;
  }
  // The upper limit of 7 also bounds the index in the loop below.
  if (h.dim[0] < 3 || h.dim[0] > 7 || h.dim[1] < 1 || h.dim[2] < 1 || h.dim[3] < 1) {
    *error = headerPath + ": not a three-dimensional volume";
    return false;
  }
  // Further dimensions of 0 or 1 add no data and are accepted.
  for (int d = 4; d <= h.dim[0]; ++d)
    if (h.dim[d] > 1) {
      *error = headerPath + ": more than one volume in the file";
      return false;
    }
  for (int a = 0; a < 3; ++a) {
    volume->size[a] = h.dim[a + 1];
    const float s = std::fabs(h.pixdim[a + 1]);
    // The sign is dropped, so -2.5 becomes 2.5, while zero, NaN and infinity fall back to 1.
    volume->spacing[a] = (std::isfinite(s) && s > 0) ? s : 1.0f;
  }
  // The negated comparison also rejects NaN, and the upper limit keeps the cast to long within
  // range.
  if (!(h.vox_offset >= 0) || h.vox_offset != std::floor(h.vox_offset) || h.vox_offset > 1e9f) {
    *error = headerPath + ": unusable vox_offset";
    return false;
  }
  const long offset = static_cast<long>(h.vox_offset);

  File f(std::fopen(imagePath.c_str(), "rb"));
  if (!f) {
    *error = Reason(imagePath);
    return false;
  }
  const std::size_t count = volume->count();
  if (std::fseek(f.get(), 0, SEEK_END) != 0) {
    *error = Reason(imagePath);
    return false;
  }
  const long bytes = std::ftell(f.get());
  // Comparing lengths before the voxels are allocated keeps a header with huge dimensions from
  // claiming memory its image cannot fill. With offset 0 and a count of 500, the file must hold
  // exactly 500 bytes.
  if (bytes < 0 || static_cast<std::size_t>(bytes) != offset + count) {
    *error = imagePath + ": holds " + std::to_string(bytes) + " bytes, the header describes " +
             std::to_string(offset + count);
    return false;
  }
  volume->voxels.assign(count, 0);
  if (std::fseek(f.get(), offset, SEEK_SET) != 0 ||
      std::fread(volume->voxels.data(), 1, count, f.get()) != count) {
    *error = Reason(imagePath);
    return false;
  }
  return true;
}

bool WriteByteVolumePair(const std::string& headerPath, const ByteVolume& volume,
                         std::string* error) {
  const std::string imagePath = AnalyzeImagePath(headerPath);
  if (imagePath.empty()) {
    *error = headerPath + ": a header name must end in .hdr";
    return false;
  }
  // The write below takes count() bytes from the vector, so a shorter one would be read past its
  // end.
  if (volume.voxels.size() != volume.count()) {
    *error = headerPath + ": voxel count does not match the sizes";
    return false;
  }
  // The header stores sizes as signed 16-bit numbers.
  for (int a = 0; a < 3; ++a)
    if (volume.size[a] < 1 || volume.size[a] > 32767) {
      *error = headerPath + ": sizes must lie between 1 and 32767";
      return false;
    }
  File f(std::fopen(imagePath.c_str(), "wb"));
  if (!f) {
    *error = Reason(imagePath);
    return false;
  }
  const bool written =
      std::fwrite(volume.voxels.data(), 1, volume.count(), f.get()) == volume.count();
  if (std::fclose(f.release()) != 0 || !written) {
    *error = Reason(imagePath);
    std::remove(imagePath.c_str());
    return false;
  }
  // Runs only after the image is complete, so a failed image write leaves no new header behind.
  return WriteAnalyzeHeader(headerPath, ByteVolumeHeader(volume), error);
}
