/*
 * Produces image files with known defects, each paired with text that its refusal must contain,
 * and caps file growth while a test runs. The NIfTI and MetaImage writers read an intact file
 * whole into memory, derive their copies from those bytes and write them into a directory that
 * must already exist. Only the broken copies are returned; intact copies and side files have fixed
 * names the caller has to know. Compression goes through zlib, in gzip format for NIfTI and in
 * zlib format for MetaImage and PNG data.
 */
#include "DamagedImageFiles.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <zlib.h>

namespace {

// Binary mode and the stream-buffer iterators keep every byte, whitespace and line ends included;
// an empty file gives an empty string.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state too, so a missing directory also ends here.
  if (!out) throw std::runtime_error("cannot write " + path);
}

template <typename T>
void put(std::string& bytes, std::size_t at, T value) {
  // The type T decides how many bytes are replaced: an std::int16_t at 254 changes bytes 254 and
  // 255. They go in the machine's own order, at + sizeof value must not pass the end of the
  // string, and memcpy lets the offset be unaligned for T.
  std::memcpy(&bytes[at], &value, sizeof value);
}

std::string gzipped(const std::string& bytes) {
  z_stream stream{};
  // 16 + 15: a gzip wrapper around the largest window.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("cannot compress");
  // deflateBound allows for the gzip wrapper chosen above, so a single deflate call with Z_FINISH
  // has room for the whole stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  // total_out is read before deflateEnd, and the stream is ended before the status is tested, so
  // its memory is released on the error path too.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("cannot compress");
  return out;
}

std::string zlibCompressed(const std::string& bytes) {
  // length goes in as the capacity of out and comes back from compress2 as the size used, hence
  // the resize below.
  uLongf length = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("cannot compress");
  out.resize(length);
  return out;
}

}  // namespace

std::vector<DamagedFile> writeDamagedNiftiCopies(const std::string& intact, const std::string& directory) {
  const std::string whole = readBytes(intact);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<DamagedFile> written;
  const auto write = [&](const std::string& name, const std::string& bytes, const std::string& reason) {
    writeBytes(directory + "/" + name, bytes);
    written.push_back({name, reason});
  };
  // The changes are applied from left to right to a fresh copy of the intact bytes, so no defect
  // carries over from one file to the next.
  const auto patched = [&](auto&&... changes) {
    std::string bytes = whole;
    (changes(bytes), ...);
    return bytes;
  };
  // The parameter types fix the field width: a plain 1 given to set16 still replaces two bytes,
  // not the four of an int.
  const auto set16 = [](std::size_t at, std::int16_t value) { return [=](std::string& b) { put(b, at, value); }; };
  const auto setFloat = [](std::size_t at, float value) { return [=](std::string& b) { put(b, at, value); }; };

  // The offsets follow the NIfTI-1 header: sform_code is at 254, srow_x starts at 280 and srow_z
  // at 312, so srow_z[3] is at 312 + 3 * 4 = 324. The form code is patched along with the value
  // because the expected reason holds only while that code is set, whatever the intact file has
  // there.
  write("srow.nii", patched(set16(254, 1), setFloat(280, nan)), "srow_x[0] is nan while sform_code is set");
  write("srowz.nii", patched(set16(254, 2), setFloat(324, -inf)), "srow_z[3] is -inf while sform_code is set");
  write("quatern.nii", patched(set16(252, 1), setFloat(256, nan)), "quatern_b is nan while qform_code is set");
  // pixdim starts at 76, so its entry 1 is at 80.
  write("pixdim.nii", patched(setFloat(80, nan)), "pixdim[1] is nan; voxel sizes must be finite");
  write("dim0.nii", patched(set16(40, 0)), "dim[0] is 0; a header has 1 to 7 dimensions");
  // A header begins with its own size as a 32-bit integer, 348 in NIfTI-1 and 540 in NIfTI-2.
  write("nifti2.nii", patched([](std::string& b) { put(b, 0, std::int32_t{540}); }),
        "is a NIfTI-2 file; only NIfTI-1 and Analyze 7.5 files are read");
  // 348 is the least obvious case: it lies just past the header but still before the four
  // extension bytes that end at 352.
  for (const float offset : {0.0f, -1.0f, 348.0f, nan, inf}) {
    // NaN and infinity are handled before the cast, since converting either to int is undefined.
    // The same text names the file and completes the reason, as in offset-1.nii and offsetnan.nii.
    const std::string text = std::isnan(offset) ? "nan" : std::isinf(offset) ? "inf" : std::to_string(int(offset));
    write("offset" + text + ".nii", patched(setFloat(108, offset)),
          "vox_offset is " + text + "; a single-file NIfTI-1 holds its voxels at byte 352 or later");
  }

  const std::string compressed = gzipped(whole);
  write("cut.nii.gz", compressed.substr(0, compressed.size() / 2),
        "does not decompress in full (unexpected end of file)");
  std::string badCheck = compressed;
  // A gzip stream ends with a 4-byte CRC-32 and a 4-byte length, so size() - 8 is the first CRC
  // byte. XOR with a non-zero mask is certain to change it, while the compressed data before it
  // stays whole.
  badCheck[badCheck.size() - 8] = static_cast<char>(badCheck[badCheck.size() - 8] ^ 0x5a);
  write("crc.nii.gz", badCheck, "does not decompress in full (incorrect data check)");
  // Byte 44 holds dim[2]. With 5 rows the header then announces 500 while the voxels stay as they
  // were; the product fits 16 bits up to 327 rows.
  std::int16_t rows = 0;
  std::memcpy(&rows, &whole[44], sizeof rows);
  write("oversized.nii.gz", gzipped(patched(set16(44, static_cast<std::int16_t>(rows * 100)))),
        "decompresses to " + std::to_string(whole.size()) + " bytes where its header announces");
  return written;
}

namespace {

// An intact single-file MetaImage whose uncompressed voxels follow its
// "ElementDataFile = LOCAL" line: its header's lines but the data file and
// the compression keys, its voxels, and its last axis's size.
struct MetaImageParts {
  std::string keys;
  std::string voxels;
  // Stays 1 when no header line starts with "DimSize = ".
  std::size_t lastAxisSize = 1;
};

MetaImageParts metaImageParts(const std::string& intact) {
  const std::string whole = readBytes(intact);
  const std::string dataLine = "ElementDataFile = LOCAL\n";
  const std::size_t dataAt = whole.find(dataLine);
  if (dataAt == std::string::npos) throw std::runtime_error(intact + " holds no voxels after its header");
  MetaImageParts parts;
  std::size_t start = 0;
  // The last header line before the data line ends at dataAt - 1; the next newline found lies
  // beyond dataAt and stops the loop.
  for (std::size_t end; (end = whole.find('\n', start)) < dataAt; start = end + 1) {
    const std::string line = whole.substr(start, end - start + 1);
    // The prefix CompressedData also matches CompressedDataSize. Both are dropped because the
    // compressed copies add their own.
    if (line.rfind("CompressedData", 0) != 0 && line.rfind("ElementDataFile", 0) != 0) parts.keys += line;
    // For "DimSize = 4 5 6" the text after the last space is "6" and the newline, where std::stoul
    // stops reading.
    if (line.rfind("DimSize = ", 0) == 0) parts.lastAxisSize = std::stoul(line.substr(line.find_last_of(' ') + 1));
  }
  parts.voxels = whole.substr(dataAt + dataLine.size());
  return parts;
}

}  // namespace

std::vector<DamagedFile> writeCompressedMetaImageCopies(const std::string& intact, const std::string& directory) {
  const MetaImageParts parts = metaImageParts(intact);
  const std::string& keys = parts.keys;
  const std::string& voxels = parts.voxels;
  const std::string stream = zlibCompressed(voxels);
  const std::string half = zlibCompressed(voxels.substr(0, voxels.size() / 2));
  // ElementDataFile has to come last: it ends a MetaImage header, and LOCAL voxels start right
  // after its newline. An empty size leaves the CompressedDataSize line out.
  const auto header = [&](const std::string& size, const std::string& dataFile, const std::string& more = "") {
    return keys + "CompressedData = True\n" + more + (size.empty() ? "" : "CompressedDataSize = " + size + "\n") +
           "ElementDataFile = " + dataFile + "\n";
  };
  const auto local = [&](const std::string& size, const std::string& data) { return header(size, "LOCAL") + data; };
  writeBytes(directory + "/compressed.mha", local(std::to_string(stream.size()), stream));
  writeBytes(directory + "/compressed.mhd", header("", "compressed.zraw"));
  writeBytes(directory + "/compressed.zraw", stream);

  std::vector<DamagedFile> written;
  const auto write = [&](const std::string& name, const std::string& bytes, const std::string& reason) {
    writeBytes(directory + "/" + name, bytes);
    written.push_back({name, reason, ""});
  };
  const std::string cut = stream.substr(0, stream.size() / 2);
  write("cut.mha", local(std::to_string(stream.size()), cut), "does not decompress in full (unexpected end of file)");
  // Here the stream is complete and its announced size is right; only the voxels inside are too
  // few, such as 120 bytes where 240 are needed.
  write("halfstream.mha", local(std::to_string(half.size()), half),
        "decompresses to " + std::to_string(voxels.size() / 2) + " bytes where its header announces " +
            std::to_string(voxels.size()));
  write("nosize.mha", local("", stream),
        "holds compressed voxels after its header without a CompressedDataSize, which the toolkit needs to find them");
  const std::string atEnd = "holds compressed voxels where HeaderSize = -1 puts them (at the end of the file), where "
                            "the toolkit reads only uncompressed voxels";
  write("atend.mha", header(std::to_string(stream.size()), "LOCAL", "HeaderSize = -1\n") + stream, atEnd);
  writeBytes(directory + "/atend.zraw", stream);
  write("atend.mhd", header("", "atend.zraw", "HeaderSize = -1\n"), atEnd);
  // The refusal is expected to name the data file, not the header, and write leaves named empty.
  written.back().named = "atend.zraw";
  writeBytes(directory + "/cut.zraw", cut);
  write("cut.mhd", header("", "cut.zraw"), "does not decompress in full (unexpected end of file)");
  written.back().named = "cut.zraw";  // beside the header
  return written;
}

std::vector<DamagedFile> writeSplitMetaImageCopies(const std::string& intact, const std::string& directory) {
  const MetaImageParts parts = metaImageParts(intact);
  const std::size_t planes = parts.lastAxisSize;
  // The last axis varies slowest, so each plane is one contiguous run: 240 voxel bytes in 6 planes
  // give 40 each, and plane 2 starts at byte 80.
  const std::size_t planeBytes = parts.voxels.size() / planes;
  std::string list = "ElementDataFile = LIST\n";
  for (std::size_t k = 0; k < planes; ++k) {
    const std::string name = "plane" + std::to_string(k) + ".raw";
    writeBytes(directory + "/" + name, parts.voxels.substr(k * planeBytes, planeBytes));
    list += name + "\n";
  }
  const std::string last = std::to_string(planes - 1);
  writeBytes(directory + "/listed.mhd", parts.keys + list);
  // The numbers after the pattern are the first, the last and the step.
  writeBytes(directory + "/numbered.mhd", parts.keys + "ElementDataFile = plane%d.raw 0 " + last + " 1\n");

  std::vector<DamagedFile> written;
  const auto write = [&](const std::string& name, const std::string& bytes, const std::string& reason,
                         const std::string& named = "") {
    writeBytes(directory + "/" + name, bytes);
    written.push_back({name, reason, named});
  };
  write("unsafe.mhd", parts.keys + "ElementDataFile = plane%s.raw 0 " + last + " 1\n",
        "names its data files by the pattern \"plane%s.raw\", which the toolkit reads only with one integer "
        "conversion such as %03d");
  // Starting at 1 skips plane 0: with 6 planes, 1 to 5 name five files, so last also serves as the
  // count in the reason.
  write("fewer.mhd", parts.keys + "ElementDataFile = plane%d.raw 1 " + last + " 1\n",
        "names " + last + " data files where its dimensions need " + std::to_string(planes));
  // The replaced name is 10 characters long, hence gap + 10. It is in the list only if there are
  // at least two planes.
  const std::size_t gap = list.find("plane1.raw");
  write("gap.mhd", parts.keys + list.substr(0, gap) + "missing.raw" + list.substr(gap + 10),
        "does not exist, though the header ", "missing.raw");
  // A last axis of two billion planes, of which the first files exist.
  std::string endless = parts.keys;
  const std::size_t dimSize = endless.find("DimSize = ");
  // Searches backwards from the end of the DimSize line for the last space; the last axis's size
  // starts just after it.
  const std::size_t lastSize = endless.find_last_of(' ', endless.find('\n', dimSize)) + 1;
  endless.replace(lastSize, endless.find('\n', dimSize) - lastSize, "2000000000");
  // The pattern has a first number but no last one. Files 0 to planes - 1 exist, so with 6 planes
  // the first one missing is plane6.raw.
  write("endless.mhd", endless + "ElementDataFile = plane%d.raw 0\n", "does not exist, though the header ",
        "plane" + std::to_string(planes) + ".raw");
  // The bytes come from the first plane, not the last; only the length, one byte short, bears on
  // the expected reason.
  writeBytes(directory + "/short" + last + ".raw", parts.voxels.substr(0, planeBytes - 1));
  for (std::size_t k = 0; k + 1 < planes; ++k)
    writeBytes(directory + "/short" + std::to_string(k) + ".raw", parts.voxels.substr(k * planeBytes, planeBytes));
  write("short.mhd", parts.keys + "ElementDataFile = short%d.raw 0 " + last + " 1\n",
        "holds " + std::to_string(planeBytes - 1) + " bytes where its header announces " + std::to_string(planeBytes),
        "short" + last + ".raw");
  return written;
}

void writeGzippedCopy(const std::string& from, const std::string& to) { writeBytes(to, gzipped(readBytes(from))); }

void writePalettePng(const std::string& path, unsigned width, unsigned height,
                     const std::vector<unsigned char>& indices, const std::vector<PaletteColour>& palette) {
  // PNG stores its integers with the high byte first: 640 becomes 00 00 02 80.
  const auto bigEndian = [](std::uint32_t value) {
    const char bytes[] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                          static_cast<char>(value)};
    return std::string(bytes, 4);
  };
  // The length field counts the data alone, while the CRC covers the type and the data.
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string typed = type + data;
    const uLong check = crc32(0L, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    return bigEndian(static_cast<std::uint32_t>(data.size())) + typed + bigEndian(static_cast<std::uint32_t>(check));
  };
  // Bit depth 8, colour type 3 (palette), default compression, filter and
  // no interlace.
  const std::string header = bigEndian(width) + bigEndian(height) + std::string("\x08\x03\x00\x00\x00", 5);
  std::string colours;
  for (const PaletteColour& colour : palette) colours.append(colour.begin(), colour.end());
  // Every row is led by a filter byte, so 3 x 2 voxels take 8 bytes. indices must hold at least
  // width * height entries.
  std::string rows;
  for (unsigned row = 0; row < height; ++row) {
    rows += '\0';  // no filter
    rows.append(indices.begin() + static_cast<std::ptrdiff_t>(row) * width,
                indices.begin() + static_cast<std::ptrdiff_t>(row + 1) * width);
  }
  // PLTE must precede IDAT, whose data is a zlib stream, not a gzip one.
  writeBytes(path, std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("PLTE", colours) +
                       chunk("IDAT", zlibCompressed(rows)) + chunk("IEND", ""));
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  if (getrlimit(RLIMIT_FSIZE, &previous_) != 0) throw std::runtime_error("cannot read the file-size limit");
  rlimit limited = previous_;
  // Only the soft limit is changed, because an unprivileged process can raise it again only up to
  // the hard limit, and the destructor has to do that. A value above the hard limit makes
  // setrlimit fail.
  limited.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("cannot set the file-size limit");
  // An ignored signal stays ignored across exec and the limit is inherited, so started programs
  // get the failed write as well.
  previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
}

// Limit and handler belong to the whole process, so overlapping objects must end in reverse order
// of their creation, as nested scopes do.
FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &previous_);
  std::signal(SIGXFSZ, previousHandler_);
}
