// Test data for the checked reads and writes of the toolkit programs: damaged
// copies of an intact single-file NIfTI-1 image, each with the reason its
// refusal gives, and a file-size limit that cuts the files a program writes
// short.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

struct DamagedFile {
  std::string name;    // file name in the directory the copies were written to
  std::string reason;  // a part of the refusal's "<file>: <reason>" line
};

// Writes damaged copies of intact (a single-file ".nii" whose header is in
// the machine's byte order, every axis at least 2 voxels long) into
// directory: non-finite geometry under a set form code and a non-finite voxel
// size; dim[0] = 0, a NIfTI-2 header size and voxel offsets a single file
// cannot have; compressed copies cut short, with a bad check value, and with
// a header announcing more voxels than the stream holds.
std::vector<DamagedFile> writeDamagedNiftiCopies(const std::string& intact, const std::string& directory);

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
