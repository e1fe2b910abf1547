// Raw volume and deformation-field files, pull-back warps, byte/float
// conversions and normalisation, shared by the registration engines.
//
// Raw files have no header and hold the voxels plane by plane, row by row, the
// column fastest, in the machine's byte order. Size triples are always
// (rows, columns, planes); voxels are [plane][row][column]. A short file or a
// failed write ends the process with status 1 after naming the file and the
// expected and actual byte counts; a longer file is read as its prefix.
#ifndef VQX_REGISTRATION_SUPPORT_COMMON_H
#define VQX_REGISTRATION_SUPPORT_COMMON_H

#include "mvcd.h"

// Ends the process with status 1 unless `filename` can be opened for reading
// and holds at least rows x columns x planes voxels of `voxelBytes` bytes, so
// that a run refuses a mis-sized input before it allocates volumes of the
// declared size. Messages: "<file>: <system reason>", "<file>: file too
// short: expected N bytes, got M".
void CheckRawVolumeFile(const char* filename, int rows, int columns, int planes,
                        std::size_t voxelBytes);

// The checked row I/O under every raw read and write, for files that carry
// `already` bytes of their own header before the voxels: read_rows reads
// the voxels from the open file and leaves it open; write_rows writes them
// and closes the file. A short read or a failed write (closing included)
// prints the messages above, counting the header in both byte counts, and
// ends the process with status 1. Provided for float and Fvector3d voxels.
template <typename T>
void read_rows(FILE* f, const char* filename, T*** img, int rows, int columns, int planes,
               std::size_t already);
template <typename T>
void write_rows(FILE* f, const char* filename, T*** img, int rows, int columns, int planes,
                std::size_t already);

void ReadUCImg(const char* filename, unsigned char*** img, int rows, int columns, int planes);
void WriteUCImg(const char* filename, unsigned char*** img, int rows, int columns, int planes);
void ReadFloatImg(const char* filename, float*** img, int rows, int columns, int planes);
void WriteFloatImg(const char* filename, float*** img, int rows, int columns, int planes);
void ReadIntImg(const char* filename, int*** img, int rows, int columns, int planes);
void WriteIntImg(const char* filename, int*** img, int rows, int columns, int planes);

// Fields are three floats per voxel (row, column, plane displacement in
// voxels). With header true the file starts with two ints: columns, planes.
void ReadDeformationField(const char* filename, Fvector3d*** field, int rows, int columns,
                          int planes, bool header);
void WriteDeformationField(const char* filename, Fvector3d*** field, int rows, int columns,
                           int planes, bool header);

// How a position's cell index is taken: truncated toward zero (a position in
// (-1, 0) lies in cell 0 and extrapolates from its first two voxels) or the
// floor (such a position lies outside).
enum class CellRule { kTruncation, kFloor };

// Trilinear intensity at (x along rows, y along columns, z along planes);
// the last index of an axis is read by the nearest rule, outside is 0.
int InterpolatedIntensity(float x, float y, float z, unsigned char*** img, int rows, int columns,
                          int planes, CellRule rule = CellRule::kTruncation);
// target(p) = source(p + field(p)), trilinear resp. nearest voxel.
void WarpIntensityImage(unsigned char*** source, unsigned char*** target, Fvector3d*** field,
                        int rows, int columns, int planes);
void WarpSegmentImage(unsigned char*** source, unsigned char*** target, Fvector3d*** field,
                      int rows, int columns, int planes);

void UCImg2FImg(unsigned char*** bytes, float*** floats, int rows, int columns, int planes,
                int normalise, bool print_range = false);
void FImg2UCImg(float*** floats, unsigned char*** bytes, int rows, int columns, int planes,
                int scale);
// Min-max normalisation to [0, 1]; a constant volume is left as it is after
// "normalization terminated.". With print_range the range is printed first.
void NormalizeFImg(float*** img, int rows, int columns, int planes, bool print_range = false);
float NormalizeVector(float* values, int n);
float FindMaxInQueue(const float* values, int* index, int n);
// Offsets (i/sx, j/sy, k/sz) of the integer sphere of radius r; the array
// holds (2r + 1)^3 entries.
void calculate_hood_special(Fvector3d* offsets, int r, int* count, float sx, float sy, float sz);

// Whole-file utilities over raw volumes.
void EnlargeImage(const char* source, const char* target, int s1, int s2, int s3, int t1, int t2,
                  int t3);
void ConvertUCImg2FImg(const char* source, const char* target, int rows, int columns, int planes);
void ConvertFImg2UCImg(const char* source, const char* target, int rows, int columns, int planes);
void DownSampleImage(const char* source, const char* target, int rows, int columns, int planes,
                     int factor);
void NearestUpSampleImage(const char* source, const char* target, int rows, int columns,
                          int planes, int factor);

#endif
