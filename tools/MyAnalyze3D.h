// One three-dimensional volume as an Analyze 7.5 pair: a 348-byte header file
// (base name + ".hdr") and a voxel file (base name + ".img").
//
// Every failure prints one line on standard output and ends the process with
// status 1; no operation returns an error. Headers and voxel blocks are held
// in the machine's byte order; a pair written on a machine of the other byte
// order is recognised by dim[0] and swapped on load.
#ifndef VQX_TOOLS_MYANALYZE3D_H
#define VQX_TOOLS_MYANALYZE3D_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "AnalyzeHeader.h"

// The 348-byte header record (header key at 0, image dimension at 40,
// data history at 148), shared with the outside commands' header unit.
using dsr = AnalyzeHeader;

// A header and the voxel block it describes. The record owns the block:
// qvbReleaseAnalyze3D frees it early, the destructor frees what is left.
struct AnalyzeStruct {
  dsr hdr{};
  unsigned char* data = nullptr;
  // The pair was written in the other byte order (header and data were
  // swapped on load).
  bool swapped = false;

  AnalyzeStruct() = default;
  ~AnalyzeStruct();
  AnalyzeStruct(const AnalyzeStruct&) = delete;
  AnalyzeStruct& operator=(const AnalyzeStruct&) = delete;
};
using AnalyzePtr = std::unique_ptr<AnalyzeStruct>;

// x = dim[1] (fastest in the voxel file), y = dim[2], z = dim[3].
struct qvbSize3D {
  int x, y, z;
};
// x, y, z = pixdim[1], pixdim[2], pixdim[3].
struct qvbRes3D {
  float x, y, z;
};

// Analyze datatype codes.
enum : int {
  DT_BINARY = 1,
  DT_UNSIGNED_CHAR = 2,
  DT_SIGNED_SHORT = 4,
  DT_SIGNED_INT = 8,
  DT_FLOAT = 16,
  DT_COMPLEX = 32,
  DT_DOUBLE = 64,
  DT_RGB = 128
};

AnalyzePtr qvbLoadAnalyze3D(const char* name);
void qvbSaveAnalyze3D(const char* name, const AnalyzeStruct* record);
AnalyzePtr qvbCreateAnalyze3D2(qvbSize3D size, qvbRes3D res, int datatype);
AnalyzePtr qvbCreateAnalyze3D(qvbSize3D size, int datatype);
void qvbReleaseAnalyze3D(AnalyzeStruct* record);
qvbSize3D qvbGetAnalyze3DSize(const AnalyzeStruct* record);
qvbRes3D qvbGetAnalyze3DRes(const AnalyzeStruct* record);
// The name without a trailing ".hdr" or ".img" (letter case matters).
std::string qvbParseFileName(const char* name);
void qvbAnalyzeStructWiden16(const AnalyzeStruct* source, AnalyzeStruct* target);

// Bits per voxel of a datatype code; 0 for an unknown code.
int VoxelBitSize(int datatype);
// Bytes of the voxel block of a header, from its dims and datatype.
std::int64_t qvbDataBytes(const dsr& hdr);
// The byte of the voxel file where the voxels of a loaded header start
// (vox_offset without its fraction).
long qvbVoxelOffset(const dsr& hdr);

void swap_hdr(dsr* hdr);
void swap_short(void* p);
void swap_long(void* p);
void swap_double(void* p);

void ShowHdr(const dsr* hdr);

#endif
