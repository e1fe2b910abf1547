// Test data for the checked reads and writes of the toolkit programs: damaged
// copies of an intact single-file NIfTI-1 image and compressed copies of an
// intact MetaImage, each damaged one with the reason its refusal gives, 8-bit
// palette PNG images, and a file-size limit that cuts the files a program
// writes short.
#pragma once

#include <sys/resource.h>

#include <array>
#include <csignal>
#include <string>
#include <vector>

struct DamagedFile {
  std::string name;    // file name in the directory the copies were written to
  std::string reason;  // a part of the refusal's "<file>: <reason>" line
  std::string named{};  // the file that line names, when not name (a header's data file)

  const std::string& refusedFile() const { return named.empty() ? name : named; }
};

// Writes damaged copies of intact (a single-file ".nii" whose header is in
// the machine's byte order, every axis at least 2 voxels long) into
// directory: non-finite geometry under a set form code and a non-finite voxel
// size; dim[0] = 0, a NIfTI-2 header size and voxel offsets a single file
// cannot have; compressed copies cut short, with a bad check value, and with
// a header announcing more voxels than the stream holds.
std::vector<DamagedFile> writeDamagedNiftiCopies(const std::string& intact, const std::string& directory);

// Writes compressed copies of intact (a single-file ".mha" whose uncompressed
// voxels follow its "ElementDataFile = LOCAL" line) into directory: intact
// ones, "compressed.mha" (the stream after the header, with its
// CompressedDataSize) and "compressed.mhd" with its data file
// "compressed.zraw"; and damaged ones, returned: streams cut in the middle,
// in either layout, a whole stream of half the voxels, a stream after the
// header without its size, and a whole stream where HeaderSize = -1 puts the
// voxels, in either layout (the toolkit's reader reads each with status 0,
// its voxels whatever the buffer held, or fails to allocate).
std::vector<DamagedFile> writeCompressedMetaImageCopies(const std::string& intact, const std::string& directory);

// Writes copies of intact (as for writeCompressedMetaImageCopies) whose
// planes along the last axis lie in files of their own, "plane<k>.raw" from
// 0, into directory: intact ones, "listed.mhd" (a list) and "numbered.mhd" (a
// numbered pattern); and damaged ones, returned: a pattern the toolkit's
// reader cannot read safely (it crashed on "%s"), a pattern that skips the
// first plane, a list that names a missing file, a pattern one of whose
// files is a byte short (the toolkit's reader reads these three with status
// 0, their voxels whatever the buffer held), and a pattern over a last axis
// of two billion planes, of which only the first files exist (listing them
// all once hung the overlap check). The data file names start with "plane",
// "missing" and "short".
std::vector<DamagedFile> writeSplitMetaImageCopies(const std::string& intact, const std::string& directory);

// Writes a gzip-compressed copy of a file (the voxel file of a pair
// compressed alone, as other tools may leave it).
void writeGzippedCopy(const std::string& from, const std::string& to);

// Writes an 8-bit palette PNG of width x height voxels (rows from the top,
// each voxel an index into palette).
using PaletteColour = std::array<unsigned char, 3>;
void writePalettePng(const std::string& path, unsigned width, unsigned height,
                     const std::vector<unsigned char>& indices, const std::vector<PaletteColour>& palette);

// While it lives, files written by this process and the programs it starts
// stop growing at the given size: a write past it fails (EFBIG) as on a full
// disk, instead of ending the writer by a signal.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};
