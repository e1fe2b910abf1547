// Analyze 7.5 headers of raw byte volumes: the 348-byte record, and the
// header/image pairs X.hdr + X.img that the outside commands of the
// longitudinal programs exchange.
//
// The suite's raw layout stores a volume plane by plane, row by row, the
// column fastest, so a header describes it with dim[1] = columns,
// dim[2] = rows, dim[3] = planes and pixdim[1..3] = the column, row and plane
// voxel sizes. Headers are written in the machine's byte order; headers of
// the other byte order are read too.
#ifndef VQX_REGISTRATION_COMMANDS_ANALYZEHEADER_H
#define VQX_REGISTRATION_COMMANDS_ANALYZEHEADER_H

#include <cstdint>
#include <string>
#include <vector>

// The 348-byte record, fields in file order; the small tools' Analyze
// library holds its headers in the same record.
struct AnalyzeHeader {
  // header_key
  int32_t sizeof_hdr;
  char data_type[10];
  char db_name[18];
  int32_t extents;
  int16_t session_error;
  char regular;
  char hkey_un0;
  // image_dimension
  int16_t dim[8];
  char vox_units[4];
  char cal_units[8];
  int16_t unused1;
  int16_t datatype;
  int16_t bitpix;
  int16_t dim_un0;
  float pixdim[8];
  float vox_offset;
  float funused1, funused2, funused3;
  float cal_max, cal_min;
  float compressed;
  float verified;
  int32_t glmax, glmin;
  // data_history
  char descrip[80];
  char aux_file[24];
  char orient;
  char originator[10];
  char generated[10];
  char scannum[10];
  char patient_id[10];
  char exp_date[10];
  char exp_time[10];
  char hist_un0[3];
  int32_t views, vols_added, start_field, field_skip;
  int32_t omax, omin, smax, smin;
};
static_assert(sizeof(AnalyzeHeader) == 348, "the Analyze 7.5 header is 348 bytes");

// The only voxel type of the pairs: unsigned 8-bit.
constexpr int16_t kAnalyzeUnsignedChar = 2;

// A byte volume of a pair: sizes and voxel sizes in the file's axis order
// (columns, rows, planes), voxels with the first axis fastest.
struct ByteVolume {
  int size[3] = {0, 0, 0};
  float spacing[3] = {1, 1, 1};
  std::vector<unsigned char> voxels;
  std::size_t count() const {
    return static_cast<std::size_t>(size[0]) * size[1] * size[2];
  }
};

// The header of a raw byte volume of rows x columns x planes voxels (the
// suite's size order) with the given voxel sizes along rows, columns, planes.
AnalyzeHeader ByteVolumeHeader(int rows, int columns, int planes, float rowSize,
                               float columnSize, float planeSize);
AnalyzeHeader ByteVolumeHeader(const ByteVolume& volume);

// X.hdr gives X.img; an empty text for a name not ending in ".hdr".
std::string AnalyzeImagePath(const std::string& headerPath);

// Each returns false and sets *error to a one-line reason on failure. A
// header that fails to be written completely is removed.
bool WriteAnalyzeHeader(const std::string& path, const AnalyzeHeader& header,
                        std::string* error);
// Reads a header of either byte order and returns it in the machine's order.
bool ReadAnalyzeHeader(const std::string& path, AnalyzeHeader* header, std::string* error);

// Reads the pair of `headerPath`: a three-dimensional unsigned 8-bit volume
// whose image file holds exactly its voxels after vox_offset bytes.
bool ReadByteVolumePair(const std::string& headerPath, ByteVolume* volume, std::string* error);
// Writes the image file, then the header, of the pair of `headerPath`.
bool WriteByteVolumePair(const std::string& headerPath, const ByteVolume& volume,
                         std::string* error);

#endif
