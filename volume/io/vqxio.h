// The image-file layer: plain functions over one open-image record (VQXIO) that
// read and write Analyze 7.5 pairs, NIfTI-1 single files and NIfTI-1 pairs, plain
// or gzip-compressed, through the NIfTI-1 C library and its znz streams.
//
// Every message goes to the error stream. A fatal report prints "Error:: <msg>",
// flushes and ends the process with status 1; every other message is a warning
// after which the function returns the value documented here. Nothing throws.
// The layer is for one thread: its two program-wide settings are plain values.
#ifndef VQX_VOLUME_IO_VQXIO_H
#define VQX_VOLUME_IO_VQXIO_H

#include <nifti1_io.h>
#include <znzlib.h>

#include <cstddef>

#include "io/vqxxform.h"

// File-type codes: the base types, +100 for the gzip-compressed forms.
enum {
  VQX_TYPE_ANALYZE = 0,
  VQX_TYPE_NIFTI = 1,
  VQX_TYPE_NIFTI_PAIR = 2,
  VQX_TYPE_MINC = 4,
  VQX_TYPE_ANALYZE_GZ = 100,
  VQX_TYPE_NIFTI_GZ = 101,
  VQX_TYPE_NIFTI_PAIR_GZ = 102,
  VQX_TYPE_MINC_GZ = 104
};

// The open-image record. Created zero-filled by VqxInit, VqxXOpen and
// VqxReadHeader; closed with VqxClose and released with VqxFree.
struct VQXIO {
  znzFile stream;           // the open image stream (the one file of a single file)
  nifti_image* nifti_rec;   // header fields, file names, data offset, whole-image data
  void* minc_rec;           // never attached: MINC files are refused
  int file_type;            // one of the file-type codes
  int write_flag;           // 1 when opened for writing
  int header_written;       // 1 once VqxWriteHeader has written the header
  void* borrowed_data;      // a caller's buffer recorded as nifti_rec->data by VqxReadVolumes
};

// ---- File-type codes ---------------------------------------------------------------

const char* VqxFileTypeString(int type);
int VqxIsSingleFileType(int type);
int VqxIsCompressedFileType(int type);
// -1 after "Error: unrecognised file type (<code>)" for an unknown code.
int VqxBaseFileType(int type);
// 0 after "Error: unrecognised file type: <code>" for an unknown code.
int VqxIsValidFileType(int type);

// ---- Output type and program-wide settings ---------------------------------------

// The override when set, else VQXOUTPUTTYPE (read on every call): NIFTI 1,
// NIFTI_GZ 101, NIFTI_PAIR 2, NIFTI_PAIR_GZ 102, anything else or unset 0.
int VqxGetEnvOutputType();
void VqxSetOverrideOutputType(int type);
int VqxGetOverrideOutputType();
void VqxSetIgnoreMFQ(int flag);
int VqxGetIgnoreMFQ();

// ---- File type of a name and of a record -----------------------------------------

int VqxFileType(const char* name);
void VqxSetFileType(VQXIO* rec, int type);
int VqxGetFileType2(VQXIO* rec, int quiet);
int VqxGetFileType(VQXIO* rec);
int VqxGetReadFileType(VQXIO* rec);
void VqxSetWriteMode(VQXIO* rec, int mode);
int VqxGetWriteMode(VQXIO* rec);

// ---- Names and existence ------------------------------------------------------------

// A new text (release with free): the name less one image extension, and less a
// trailing ".mnc" when longer than four characters.
char* VqxMakeBaseName(const char* name);
// Two new texts (release with free): base name + the header and image extensions of
// the record's type; both null after "Error: Unrecognised filetype (<code>)".
void VqxGetHdrImgNames(const char* name, VQXIO* rec, char** hdr, char** img);
int vqx_fileexists(const char* name);
int VqxFileExists(const char* name);

// ---- Records, opening, headers, closing -------------------------------------------

VQXIO* VqxInit();
void VqxSetInit(VQXIO* rec);
void VqxInitHeader(VQXIO* rec, short data_type, int nx, int ny, int nz, int nt, float dx, float dy,
                   float dz, float tr, int ndim);
void VqxInit4Write(VQXIO* rec, const char* name, int type);
// Opens for reading or writing (any 'w' in mode); type is the output type to write,
// -1 for the environment's. Null after a message when the open fails.
VQXIO* VqxXOpen(const char* name, const char* mode, int type);
VQXIO* VqxOpen(const char* name, const char* mode);
int VqxCheckForMultipleFileNames(const char* name);
int check_for_multiple_filenames(const char* name);
VQXIO* VqxReadHeader(const char* name);
int VqxReadRawHeader(void* hdr, const char* name);
void VqxSwapAnalyzeHeader(void* hdr);
void VqxSetAnalyzeSform(VQXIO* rec, const short origin[5], float dx, float dy, float dz);
// 0, or -1 when the library could not write the header.
int VqxWriteHeader(VQXIO* rec);
void VqxCloneHeader(VQXIO* dest, const VQXIO* src);
// Closes the stream, writes a header still due and the Analyze origin. The result
// of closing the stream, or -1 when a header or the origin could not be written.
int VqxClose(VQXIO* rec);
// Releases a record with its NIfTI record (a borrowed data buffer stays its
// owner's); closes a stream still open. A null record is ignored.
void VqxFree(VQXIO* rec);

// ---- Header fields ----------------------------------------------------------------

void VqxGetDim(VQXIO* rec, int* x, int* y, int* z, int* t);
void VqxSetDim(VQXIO* rec, int x, int y, int z, int t);
void VqxGetDimensionality(VQXIO* rec, int* n);
void VqxSetDimensionality(VQXIO* rec, int n);
// Voxels of one volume (nx*ny*nz), 0 without a NIfTI record.
std::size_t VqxGetVolSize(VQXIO* rec);
void VqxGetVoxDim(VQXIO* rec, float* x, float* y, float* z, float* tr);
void VqxSetVoxDim(VQXIO* rec, float x, float y, float z, float tr);
// Bits per voxel of the stored type; 256 without a NIfTI record.
int VqxGetDataType(VQXIO* rec, short* type);
void VqxSetDataType(VQXIO* rec, short type);
int VqxGetIntensityScaling(VQXIO* rec, float* slope, float* intercept);
void VqxSetIntensityScaling(VQXIO* rec, float slope, float intercept);
void VqxGetCalMinMax(VQXIO* rec, float* min, float* max);
void VqxSetCalMinMax(VQXIO* rec, float min, float max);
int VqxGetIntent(VQXIO* rec, short* code, float* p1, float* p2, float* p3);
void VqxSetIntent(VQXIO* rec, short code, float p1, float p2, float p3);
// The unit text, cut to fit `size` bytes with its terminator.
void VqxGetTimeUnits(VQXIO* rec, char* units, std::size_t size);
void VqxGetVoxUnits(VQXIO* rec, char* units, std::size_t size);
void VqxSetTimeUnits(VQXIO* rec, const char* units);
void VqxSetVoxUnits(VQXIO* rec, const char* units);
// At most 23 characters and the terminator, both ways.
void VqxGetAuxFile(VQXIO* rec, char aux[24]);
void VqxSetAuxFile(VQXIO* rec, const char* aux);

// ---- Transforms ---------------------------------------------------------------------

short VqxGetStdXform(VQXIO* rec, mat44* m);
void VqxSetStdXform(VQXIO* rec, short code, mat44 m);
short VqxGetRigidXform(VQXIO* rec, mat44* m);
void VqxSetRigidXform(VQXIO* rec, short code, mat44 m);
short VqxGetVox2mmMatrix(VQXIO* rec, mat44* m);
int VqxGetLeftRightOrder(VQXIO* rec);
// The 1-based voxel of millimetre (0,0,0) under the sform, else the qform, else 0.
void VqxGetAnalyzeOrigin(VQXIO* rec, short origin[5]);
void VqxGetMMCoord(mat44 m, float i, float j, float k, float* x, float* y, float* z);
void VqxGetVoxCoord(mat44 m, float x, float y, float z, float* i, float* j, float* k);

// ---- Image data ---------------------------------------------------------------------

long VqxSeekVolume(VQXIO* rec, std::size_t vol);
// Reads nvols volumes at the stream's position in the machine's byte order and
// records the buffer (still the caller's) as the record's data. The bytes read.
std::size_t VqxReadVolumeBytes(VQXIO* rec, void* buffer, std::size_t nvols);
// The same, as whole volumes read.
std::size_t VqxReadVolumes(VQXIO* rec, void* buffer, std::size_t nvols);
void* VqxReadAllVolumes(VQXIO* rec, const char* name);
std::size_t VqxReadTimeSeries(VQXIO* rec, void* buffer, int x, int y, int z, std::size_t nvols);
std::size_t VqxReadRowSeries(VQXIO* rec, void* buffer, int row, int slice, std::size_t nvols);
std::size_t VqxReadSliceSeries(VQXIO* rec, void* buffer, int slice, std::size_t nvols);
// The bytes written. A single file whose header is still due gets it first.
std::size_t VqxWriteVolumes(VQXIO* rec, const void* buffer, std::size_t nvols);
std::size_t VqxWriteAllVolumes(VQXIO* rec, const void* buffer);
std::size_t VqxReadCplxVolumes(VQXIO* rec, void* buffer, std::size_t nvols);
std::size_t VqxWriteCplxVolumes(VQXIO* rec, const void* buffer, std::size_t nvols);

// Scaled double arrays [t][z][y][x] and [z][y][x], one block each (free_d4matrix,
// free_d3matrix release them); null for an unsupported stored type.
double**** VqxGetBufferAsScaledDouble(VQXIO* rec);
double*** VqxGetVolumeAsScaledDouble(VQXIO* rec, int vol);
int convertBufferToScaledDouble(double* out, const void* in, long n, float slope, float intercept,
                                int type);
double*** d3matrix(int zh, int yh, int xh);
double**** d4matrix(int th, int zh, int yh, int xh);
void free_d3matrix(double*** m);
void free_d4matrix(double**** m);

#endif
