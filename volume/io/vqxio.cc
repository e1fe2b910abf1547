/*
 * Reads and writes Analyze and NIfTI-1 images through the niftiio and znz libraries, with one
 * record tying together a file-type code, an open stream, a nifti_image header and the write
 * state. Opening a file fills the header, the accessors change it in memory, and VqxWriteHeader or
 * VqxClose puts it on disk. Sizes and seek positions are computed from the header, so dimensions
 * and data type have to be set before data are written. A buffer passed to the volume readers
 * stays the caller's, which borrowed_data records. Accessors end the program on a null record but
 * return early when the record has no header.
 */
#include "io/vqxio.h"

#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- Program-wide settings -----------------------------------------------------------

int VqxOverrideOutputType = -1;
// Holds 0 or 1. At 1, check_for_multiple_filenames still warns but no longer ends the program,
// even with VQXMULTIFILEQUIT set.
int VqxIgnoreMFQ = 0;

// Analyze 7.5 and NIfTI-1 headers have the same length, so raw headers of both kinds can be read
// and written as one block of this size.
constexpr int kAnalyzeHeaderBytes = 348;
// The 348 header bytes and the four-byte extension flag of a single file.
constexpr int kSingleFileDataOffset = 352;
// Byte offset of the five 16-bit origin values in an Analyze header. The offset is odd, so the
// values are moved with memcpy and not through a short pointer.
constexpr int kOriginByte = 253;
// Byte offset of the eight pixdim floats. Element 0 is not a voxel size; the x, y and z sizes
// start at byte 80.
constexpr int kPixdimByte = 76;
constexpr const char* kDescription = "VQX4.0";

// Callers count on this not returning: after a failed check they go on to use the pointer or index
// without another test.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "Error:: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

void require(const VQXIO* rec, const char* function) {
  if (rec == nullptr) fatal(std::string(function) + ": Null pointer passed for VQXIO");
}

void unrecognised_paren(int type) { std::fprintf(stderr, "Error: unrecognised file type (%d)\n", type); }
void unrecognised_colon(int type) { std::fprintf(stderr, "Error: unrecognised file type: %d\n", type); }

// Adding 100 to a code gives the compressed form of the same kind, so 101 is the compressed
// counterpart of 1. The codes 4 and 104 stand for MINC, which is recognised here but left out of
// is_openable_type because no MINC file can be opened.
bool is_known_type(int type) {
  switch (type) {
    case 0: case 1: case 2: case 4: case 100: case 101: case 102: case 104: return true;
    default: return false;
  }
}

bool is_openable_type(int type) {
  switch (type) {
    case 0: case 1: case 2: case 100: case 101: case 102: return true;
    default: return false;
  }
}

bool is_analyze(int type) { return type == 0 || type == 100; }

// The NIfTI kind (nifti_type) of a file-type code: its base type, -1 after the
// message for an unknown code.
int nifti_kind(int type) { return VqxBaseFileType(type); }

bool ends_with(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Uses malloc because the copies end up in the fname and iname fields, which the NIfTI library
// releases with free.
char* dup_string(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) fatal("out of memory");
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Sets the description to "VQX4.0": its characters and the terminator.
void set_description(nifti_image* nim) { std::memcpy(nim->descrip, kDescription, std::strlen(kDescription) + 1); }

// Whatever a file or a caller put in the last row is replaced by 0 0 0 1, so the result is an
// affine matrix that can be inverted and multiplied as one.
mat44 with_last_row(mat44 m) {
  m.m[3][0] = m.m[3][1] = m.m[3][2] = 0.0f;
  m.m[3][3] = 1.0f;
  return m;
}

mat44 diagonal(float x, float y, float z) {
  mat44 m;
  std::memset(&m, 0, sizeof(m));
  m.m[0][0] = x;
  m.m[1][1] = y;
  m.m[2][2] = z;
  m.m[3][3] = 1.0f;
  return m;
}

// Releases a NIfTI record, leaving a borrowed data buffer to its owner.
void release_nifti(VQXIO* rec) {
  if (rec->nifti_rec == nullptr) return;
  // nifti_image_free also frees the data pointer, so a caller's buffer has to be detached first.
  // The comparison with borrowed_data keeps data that the library itself allocated attached, so
  // that it is still freed.
  if (rec->borrowed_data != nullptr && rec->nifti_rec->data == rec->borrowed_data)
    rec->nifti_rec->data = nullptr;
  rec->borrowed_data = nullptr;
  nifti_image_free(rec->nifti_rec);
  rec->nifti_rec = nullptr;
}

// Bytes of one stored volume.
std::size_t volume_bytes(const nifti_image* nim) {
  // The factors are widened before they are multiplied, so a large volume does not overflow int.
  // Time steps are not counted: a 64x64x32 image with 2 bytes per voxel gives 262144, however many
  // volumes it has.
  return static_cast<std::size_t>(nim->nbyper) * static_cast<std::size_t>(nim->nx) *
         static_cast<std::size_t>(nim->ny) * static_cast<std::size_t>(nim->nz);
}

bool needs_swap(const nifti_image* nim) { return nim->byteorder != nifti_short_order(); }

// One Analyze origin value: the 0-based voxel index of the millimetre origin,
// snapped to an integer within 1e-3 (single-precision inverses give 44.99998 for
// 45), truncated toward zero and made 1-based, clamped to the 16-bit range.
short origin_value(float index) {
  double v = index;
  // A NaN would pass the range test below, as its comparisons are false, and converting it to
  // short is undefined. It is taken as index 0, which gives origin 1.
  if (std::isnan(v)) v = 0.0;
  const double nearest = std::nearbyint(v);
  if (std::fabs(v - nearest) < 1e-3) v = nearest;
  // With the snapping above, 44.99998 becomes 45 and gives 46, while 44.9 is too far from an
  // integer, is cut to 44 and gives 45.
  const double one_based = std::trunc(v) + 1.0;
  // The range is tested in double, before the cast, because converting an out-of-range floating
  // value to short is undefined.
  if (one_based > SHRT_MAX || one_based < SHRT_MIN) {
    std::fprintf(stderr, "WARNING:: Analyze origin %g clamped to the 16-bit range\n", one_based);
    return one_based > 0 ? SHRT_MAX : SHRT_MIN;
  }
  return static_cast<short>(one_based);
}

}  // namespace

// ---- File-type codes ---------------------------------------------------------------

const char* VqxFileTypeString(int type) {
  switch (type) {
    case 0: case 100: return "ANALYZE-7.5";
    case 1: case 101: return "NIFTI-1+";
    case 2: case 102: return "NIFTI-1";
    default: return "UNKNOWN";
  }
}

int VqxIsSingleFileType(int type) { return (type == 1 || type == 101 || type == 4 || type == 104) ? 1 : 0; }

int VqxIsCompressedFileType(int type) { return type >= 100 ? 1 : 0; }

// Prints a message for an unknown code and returns -1. For known codes the remainder removes the
// compression part: 102 gives 2 and 4 stays 4.
int VqxBaseFileType(int type) {
  if (is_known_type(type)) return type % 100;
  unrecognised_paren(type);
  return -1;
}

int VqxIsValidFileType(int type) {
  if (is_known_type(type)) return 1;
  unrecognised_colon(type);
  return 0;
}

// ---- Output type and program-wide settings ---------------------------------------

int VqxGetEnvOutputType() {
  // An override wins over the environment. With neither set, or with a value of VQXOUTPUTTYPE that
  // is not listed here, the result is 0, the uncompressed Analyze type.
  if (VqxOverrideOutputType >= 0) return VqxOverrideOutputType;
  const char* env = std::getenv("VQXOUTPUTTYPE");
  if (env == nullptr) return 0;
  const std::string s = env;
  if (s == "NIFTI") return 1;
  if (s == "NIFTI_GZ") return 101;
  if (s == "NIFTI_PAIR") return 2;
  if (s == "NIFTI_PAIR_GZ") return 102;
  return 0;
}

// The value -1 withdraws the override, so the environment decides again. An unknown code leaves
// the current setting alone and prints two messages, one from VqxIsValidFileType and one from
// here.
void VqxSetOverrideOutputType(int type) {
  if (type == -1 || VqxIsValidFileType(type)) {
    VqxOverrideOutputType = type;
    return;
  }
  std::fprintf(stderr, "Invalid file type (%d) requested - ignoring this\n", type);
}

int VqxGetOverrideOutputType() { return VqxOverrideOutputType; }

void VqxSetIgnoreMFQ(int flag) {
  assert((flag == 0) || (flag == 1));
  VqxIgnoreMFQ = flag;
}

int VqxGetIgnoreMFQ() { return VqxIgnoreMFQ; }

// ---- File type of a name and of a record -----------------------------------------

int VqxFileType(const char* name) {
  if (name == nullptr) return -1;
  const std::string s = name;
  // A name must have at least one character before its extension: ".nii" has length 4 and gives
  // -1, "a.nii" gives 1. The limit of 7 below does the same for the compressed endings. The file
  // itself is not looked at.
  if (s.size() <= 4) return -1;
  int result = -1;
  if (ends_with(s, ".nii")) result = 1;
  else if (ends_with(s, ".mnc")) result = 4;
  else if (ends_with(s, ".hdr") || ends_with(s, ".img")) result = 2;
  if (result == -1 && s.size() <= 7) return -1;
  if (s.size() > 7) {
    if (ends_with(s, ".mnc.gz")) result = 4;
    else if (ends_with(s, ".nii.gz")) result = 101;
    else if (ends_with(s, ".hdr.gz") || ends_with(s, ".img.gz")) result = 102;
  }
  // The endings .hdr and .img do not tell Analyze from a NIfTI pair, so the output type settles
  // it. With nothing configured that type is 0, and "a.img" gives 0; with NIFTI_PAIR it gives 2.
  if (result == 2 && VqxGetEnvOutputType() == 0) return 0;
  // The environment variable cannot produce 100, so a compressed pair is taken as Analyze only
  // under an override of 100.
  if (result == 102 && VqxGetEnvOutputType() == 100) return 100;
  return result;
}

// Sets the code on the record and brings the header in line with it. An unknown code prints a
// message and changes nothing.
void VqxSetFileType(VQXIO* rec, int type) {
  require(rec, "VqxSetFileType");
  if (is_openable_type(type)) {
    rec->file_type = type;
    if (rec->nifti_rec != nullptr) {
      // A header read from a file keeps the data offset it states; the offset is
      // recomputed for records being written or changing their kind, and for a
      // single file that states an offset inside its own header (0, negative or
      // not a number): its voxels can only start after the 352 header bytes.
      const int kind = type % 100;
      // Compared before the assignment below, which would otherwise hide the change and leave a
      // pair's data offset in a header that has become a single file.
      const bool changed = rec->nifti_rec->nifti_type != kind;
      rec->nifti_rec->nifti_type = kind;
      const bool inside_header = kind == 1 && rec->nifti_rec->iname_offset < kSingleFileDataOffset;
      if (changed || rec->write_flag == 1 || inside_header) nifti_set_iname_offset(rec->nifti_rec);
    }
  } else if (type == 4 || type == 104) {
    // MINC codes are kept on the record alone, since nifti_type has no value for them.
    rec->file_type = type;
  } else {
    unrecognised_colon(type);
  }
}

// Besides returning the code, this repairs the header: if its nifti_type differs from the record's
// kind, the record wins and the header is overwritten. A nonzero quiet drops the warning but not
// the repair. An unknown code gives -1.
int VqxGetFileType2(VQXIO* rec, int quiet) {
  if (rec == nullptr) fatal("VqxGetFileType: Null pointer passed for VQXIO");
  const int type = rec->file_type;
  if (is_openable_type(type)) {
    const int kind = type % 100;
    if (rec->nifti_rec != nullptr && rec->nifti_rec->nifti_type != kind) {
      if (quiet == 0) {
        std::fprintf(stderr, "Warning: nifti structure and vqx structure disagree on file type\n");
        std::fprintf(stderr, "nifti = %d and vqxio = %d\n", rec->nifti_rec->nifti_type, type);
      }
      rec->nifti_rec->nifti_type = kind;
    }
    return type;
  }
  if (type == 4 || type == 104) return type;
  unrecognised_colon(type);
  return -1;
}

int VqxGetFileType(VQXIO* rec) { return VqxGetFileType2(rec, 0); }

// Takes the kind from the header that was read and the compression from a file name: the header
// name for a single file, the image name for a pair. With nifti_type 1 and "a.nii.gz" the result
// is 101. Without a header, or for another kind, it is 0.
int VqxGetReadFileType(VQXIO* rec) {
  if (rec == nullptr) fatal("VqxReadGetFileType: Null pointer passed for VQXIO");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 0;
  switch (nim->nifti_type) {
    case 1: return VqxFileType(nim->fname) >= 100 ? 101 : 1;
    case 2: return VqxFileType(nim->iname) >= 100 ? 102 : 2;
    case 0: return VqxFileType(nim->iname) >= 100 ? 100 : 0;
    default: return 0;
  }
}

void VqxSetWriteMode(VQXIO* rec, int mode) {
  require(rec, "VqxSetWriteMode");
  rec->write_flag = mode;
}

int VqxGetWriteMode(VQXIO* rec) {
  require(rec, "VqxGetWriteMode");
  return rec->write_flag;
}

// ---- Names and existence ------------------------------------------------------------

char* VqxMakeBaseName(const char* name) {
  // The result is malloc'd and belongs to the caller. The library strips the NIfTI and Analyze
  // extensions, and .mnc is cut here, so "brain.mnc" becomes "brain".
  char* base = nifti_makebasename(name);
  if (base == nullptr) return nullptr;
  const std::size_t n = std::strlen(base);
  if (n > 4 && std::strcmp(base + n - 4, ".mnc") == 0) base[n - 4] = '\0';
  return base;
}

// On success both results are separate malloc'd strings owned by the caller, even when they hold
// the same single-file name, so each needs its own free. Both stay null when the type is unknown
// or no base name can be made.
void VqxGetHdrImgNames(const char* name, VQXIO* rec, char** hdr, char** img) {
  *hdr = nullptr;
  *img = nullptr;
  const int type = VqxGetFileType(rec);
  const char* hext = nullptr;
  const char* iext = nullptr;
  switch (type) {
    case 0: case 2: hext = ".hdr"; iext = ".img"; break;
    case 1: hext = iext = ".nii"; break;
    case 4: hext = iext = ".mnc"; break;
    case 100: case 102: hext = ".hdr.gz"; iext = ".img.gz"; break;
    case 101: hext = iext = ".nii.gz"; break;
    case 104: hext = iext = ".mnc.gz"; break;
    default:
      std::fprintf(stderr, "Error: Unrecognised filetype (%d)\n", type);
      return;
  }
  // The extension given by the caller is dropped and the record's type supplies the new one:
  // "brain.hdr" with type 101 yields "brain.nii.gz" for both names.
  char* base = VqxMakeBaseName(name);
  if (base == nullptr) return;
  const std::string b = base;
  std::free(base);
  *hdr = dup_string(b + hext);
  *img = dup_string(b + iext);
}

// The test is an attempt to open for reading, so a file without read permission counts as absent.
int vqx_fileexists(const char* name) {
  znzFile f = znzopen(name, "rb", 1);
  if (znz_isnull(f)) return 0;
  znzclose(f);
  return 1;
}

// Reports 1 only if a header and its image are both found. The extension of the header that was
// found gives the kind, which tells the library which image name to look for.
int VqxFileExists(const char* name) {
  char* hdr = nifti_findhdrname(name);
  if (hdr == nullptr) return 0;
  const int kind = VqxBaseFileType(VqxFileType(hdr));
  char* img = nifti_findimgname(name, kind);
  std::free(hdr);
  if (img == nullptr) return 0;
  std::free(img);
  return 1;
}

// ---- Records ------------------------------------------------------------------------

VQXIO* VqxInit() {
  // Zeroed memory matters for the stream: VqxSetInit does not touch it, and VqxFree closes any
  // stream that is not null.
  VQXIO* rec = static_cast<VQXIO*>(std::calloc(1, sizeof(VQXIO)));
  if (rec == nullptr) fatal("VqxInit: out of memory");
  VqxSetInit(rec);
  return rec;
}

// Meant for a record that owns nothing yet, as earlier pointers are overwritten and not released.
// nifti_rec is cleared before the last call because VqxSetFileType follows it when it is not null.
void VqxSetInit(VQXIO* rec) {
  rec->nifti_rec = nullptr;
  rec->minc_rec = nullptr;
  rec->borrowed_data = nullptr;
  rec->write_flag = 0;
  rec->header_written = 0;
  VqxSetFileType(rec, VqxGetEnvOutputType());
}

// Replaces the header of a record with a fresh one. An earlier header is released first, though a
// borrowed data buffer is left to its owner.
void VqxInitHeader(VQXIO* rec, short data_type, int nx, int ny, int nz, int nt, float dx, float dy,
                   float dz, float tr, int ndim) {
  require(rec, "VqxInitHeader");
  release_nifti(rec);
  rec->nifti_rec = nifti_simple_init_nim();
  if (rec->nifti_rec == nullptr) fatal("VqxInitHeader: out of memory");
  rec->nifti_rec->nifti_type = nifti_kind(rec->file_type);
  rec->minc_rec = nullptr;
  VqxSetDataType(rec, data_type);
  VqxSetDim(rec, nx, ny, nz, nt);
  VqxSetVoxDim(rec, dx, dy, dz, tr);
  VqxSetTimeUnits(rec, "s");
  // Has to follow VqxSetDim, which works out its own number of dimensions from the sizes and would
  // overwrite the one asked for.
  VqxSetDimensionality(rec, ndim);
}

void VqxInit4Write(VQXIO* rec, const char* name, int type) {
  if (rec == nullptr) fatal("VqxSetWriteMode: Null pointer passed for VQXIO");
  rec->write_flag = 1;
  // A negative type asks for the configured output type; VqxOpen passes -1 for this.
  if (type < 0) type = VqxGetEnvOutputType();
  if (is_openable_type(type)) {
    // The header starts at 1x1x1x3 voxels with zero voxel sizes. Writing and seeking take their
    // byte counts from it, so the real dimensions and data type must be set before the first
    // volume is written.
    VqxInitHeader(rec, 16, 1, 1, 1, 3, 0, 0, 0, 0, 4);
    // Needs the header made above and write_flag at 1, since both together make it work out the
    // data offset for the new file.
    VqxSetFileType(rec, type);
    char* hdr = nullptr;
    char* img = nullptr;
    VqxGetHdrImgNames(name, rec, &hdr, &img);
    // The header takes over the two new strings, so the old names are freed first and hdr and img
    // are not freed in this function.
    std::free(rec->nifti_rec->fname);
    std::free(rec->nifti_rec->iname);
    rec->nifti_rec->fname = hdr;
    rec->nifti_rec->iname = img;
    if (hdr == nullptr || img == nullptr) std::fprintf(stderr, "Error: cannot find filenames for %s\n", name);
    return;
  }
  // Returns without making a header. On a fresh record nifti_rec then stays null, which VqxXOpen
  // takes as a failed open.
  if (type == 4 || type == 104) {
    std::fprintf(stderr, "Warning:: Minc is not yet supported\n");
    return;
  }
  unrecognised_colon(type);
  std::fprintf(stderr, "Error: Failed to determine file type for writing in VqxOpen()\n");
  std::fflush(stderr);
  std::exit(1);
}

// Releases the record without writing anything; a pending header is written by VqxClose, which in
// turn does not free the record. znzclose sets the handle to null, so calling this after VqxClose
// does not close the stream twice.
void VqxFree(VQXIO* rec) {
  if (rec == nullptr) return;
  if (!znz_isnull(rec->stream)) znzclose(rec->stream);
  release_nifti(rec);
  std::free(rec);
}

// ---- Opening ------------------------------------------------------------------------

VQXIO* VqxXOpen(const char* name, const char* mode, int type) {
  // The type argument counts for writing alone; a file being read supplies its own. Any 'w' in the
  // mode selects writing. When the file cannot be opened, the record is freed and null is
  // returned.
  VQXIO* rec = VqxInit();
  std::string translated;
  for (const char* c = mode; *c != '\0'; ++c) {
    if (*c == 'w') rec->write_flag = 1;
    // Voxel data are binary, so 'b' and 't' are dropped and one 'b' is added at the end: "r", "rt"
    // and "rb" all become "rb".
    if (*c != 'b' && *c != 't') translated += *c;
  }
  translated += 'b';

  if (rec->write_flag == 1) {
    VqxInit4Write(rec, name, type);
    const int t = VqxGetFileType(rec);
    rec->header_written = 0;
    if (rec->nifti_rec == nullptr || rec->nifti_rec->iname == nullptr) {
      VqxFree(rec);
      return nullptr;
    }
    // The stream is always the file that holds the voxels. For a pair that is the image file, and
    // the header file is opened separately when it is written.
    rec->stream = znzopen(rec->nifti_rec->iname, translated.c_str(), t >= 100 ? 1 : 0);
    if (znz_isnull(rec->stream)) {
      std::fprintf(stderr, "Error: failed to open file %s\n", rec->nifti_rec->iname);
      VqxFree(rec);
      return nullptr;
    }
    // A single file is left at its start because the header must be written there first. For a
    // pair the image file is moved to its first volume.
    if (VqxIsSingleFileType(t)) return rec;
    VqxSeekVolume(rec, 0);
    return rec;
  }

  check_for_multiple_filenames(name);
  const int t = VqxFileType(name);
  if (t == 4 || t == 104) {
    std::fprintf(stderr, "Warning:: Minc is not yet supported\n");
    VqxFree(rec);
    return nullptr;
  }
  // A value of -1 is no error here: a name without an extension is passed on, and the library
  // searches for a matching file.
  if (t >= 0 && !is_openable_type(t)) unrecognised_paren(t);

  rec->stream = nifti_image_open(name, translated.c_str(), &rec->nifti_rec);
  if (znz_isnull(rec->stream) || rec->nifti_rec == nullptr) {
    std::fprintf(stderr, "Error: failed to open file %s\n", name);
    VqxFree(rec);
    return nullptr;
  }
  // Replaces the type that VqxInit took from the environment with the one found in the file.
  VqxSetFileType(rec, VqxGetReadFileType(rec));
  rec->write_flag = 0;

  const int ft = rec->file_type;
  if (ft == 1 || ft == 101) {
    // A result of 0 means that sform and qform are both coded but disagree on the sign. This is
    // reported and the file is opened all the same.
    if (VqxGetLeftRightOrder(rec) == 0) {
      std::fprintf(stderr, "ERROR: inconsistent left-right order stored in sform and qform in file %s\n", name);
      std::fprintf(stderr, "       Using sform instead of qform values\n\n");
    }
  } else if (is_analyze(ft)) {
    // The nifti_image has no field for the Analyze origin, so the header is read a second time as
    // raw bytes. The buffer starts zeroed: if the header cannot be opened, the origin is 0 0 0,
    // which VqxSetAnalyzeSform treats as not set.
    unsigned char raw[kAnalyzeHeaderBytes] = {};
    VqxReadRawHeader(raw, rec->nifti_rec->fname);
    // The swap has to come before the origin is copied out, or the shorts would be in the file's
    // byte order.
    if (needs_swap(rec->nifti_rec)) VqxSwapAnalyzeHeader(raw);
    short origin[5];
    std::memcpy(origin, raw + kOriginByte, sizeof(origin));
    nifti_image* nim = rec->nifti_rec;
    VqxSetAnalyzeSform(rec, origin, nim->pixdim[1], nim->pixdim[2], nim->pixdim[3]);
  } else if (!is_openable_type(ft)) {
    unrecognised_paren(ft);
  }

  nifti_image* nim = rec->nifti_rec;
  // The signs are removed only now, since the Analyze branch above still needs the signed sizes to
  // choose the x direction. dx and pixdim[1] hold the same value twice and are kept equal,
  // likewise for y and z.
  nim->dx = nim->pixdim[1] = std::fabs(nim->pixdim[1]);
  nim->dy = nim->pixdim[2] = std::fabs(nim->pixdim[2]);
  nim->dz = nim->pixdim[3] = std::fabs(nim->pixdim[3]);
  VqxSeekVolume(rec, 0);
  return rec;
}

VQXIO* VqxOpen(const char* name, const char* mode) { return VqxXOpen(name, mode, -1); }

// Returns 0 when nothing exists, or when there is exactly one header with one image, or exactly
// one single file. Everything else gives 1: "brain.nii" next to "brain.nii.gz" counts two single
// files, and a lone "brain.hdr" lacks its image.
int VqxCheckForMultipleFileNames(const char* name) {
  char* base = nifti_makebasename(name);
  if (base == nullptr) return 0;
  const std::string b = base;
  std::free(base);
  auto count = [&](std::initializer_list<const char*> exts) {
    int n = 0;
    for (const char* e : exts) n += vqx_fileexists((b + e).c_str());
    return n;
  };
  const int single = count({".nii", ".nii.gz", ".mnc", ".mnc.gz"});
  const int images = count({".img", ".img.gz"});
  const int headers = count({".hdr", ".hdr.gz"});
  if (headers == 1 && images == 1 && single == 0) return 0;
  if (headers == 0 && images == 0 && single == 1) return 0;
  if (headers == 0 && images == 0 && single == 0) return 0;
  return 1;
}

int check_for_multiple_filenames(const char* name) {
  if (VqxCheckForMultipleFileNames(name) == 0) return 0;
  char* base = nifti_makebasename(name);
  const std::string b = base != nullptr ? base : "";
  std::free(base);
  std::fprintf(stderr, "\n\n\nWARNING!!!! Multiple image files detected:\n");
  for (const char* e : {".nii", ".nii.gz", ".mnc", ".mnc.gz", ".img", ".img.gz", ".hdr", ".hdr.gz"}) {
    const std::string candidate = b + e;
    if (vqx_fileexists(candidate.c_str())) std::fprintf(stderr, "%s ", candidate.c_str());
  }
  std::fprintf(stderr, "\n\n");
  // The variable only has to exist; its value is not looked at.
  if (VqxIgnoreMFQ == 0 && std::getenv("VQXMULTIFILEQUIT") != nullptr) {
    std::fprintf(stderr, "STOPPING PROGRAM\n");
    std::fflush(stderr);
    std::exit(1);
  }
  return 1;
}

// ---- Headers ------------------------------------------------------------------------

VQXIO* VqxReadHeader(const char* name) {
  // Yields a record with a header but no open stream, so VqxReadVolumes or VqxSeekVolume on it
  // would end the program.
  VQXIO* rec = VqxInit();
  // The header name of the environment's output type; when no such file exists the
  // library searches the other extensions from it.
  char* hdr = nullptr;
  char* img = nullptr;
  VqxGetHdrImgNames(name, rec, &hdr, &img);
  std::free(img);
  // The second argument 0 tells the library to leave the voxel data on disk.
  if (hdr != nullptr) rec->nifti_rec = nifti_image_read(hdr, 0);
  std::free(hdr);
  if (rec->nifti_rec == nullptr) fatal("VqxReadHeader: error reading header information");
  VqxSetFileType(rec, VqxGetReadFileType(rec));
  return rec;
}

// Returns the number of bytes read, 0 if the file cannot be opened, and callers compare it with
// 348. The target needs room for all 348 bytes, which arrive in the file's own byte order.
int VqxReadRawHeader(void* hdr, const char* name) {
  znzFile f = znzopen(name, "rb", 1);
  if (znz_isnull(f)) {
    std::fprintf(stderr, "Could not open header %s\n", name);
    return 0;
  }
  const std::size_t got = znzread(hdr, 1, kAnalyzeHeaderBytes, f);
  znzclose(f);
  if (got < static_cast<std::size_t>(kAnalyzeHeaderBytes)) std::fprintf(stderr, "Could not read header %s\n", name);
  return static_cast<int>(got);
}

// Swaps the numeric fields and leaves the text fields alone. Running it twice restores the
// original bytes, which VqxClose uses to edit a header in the other byte order. The last group,
// eight 4-byte values from byte 316, ends exactly at 348.
void VqxSwapAnalyzeHeader(void* hdr) {
  auto* b = static_cast<unsigned char*>(hdr);
  nifti_swap_4bytes(1, b + 0);
  nifti_swap_4bytes(1, b + 32);
  nifti_swap_2bytes(1, b + 36);
  nifti_swap_2bytes(8, b + 40);
  nifti_swap_2bytes(4, b + 68);
  nifti_swap_4bytes(18, b + 76);
  nifti_swap_2bytes(5, b + 253);
  nifti_swap_4bytes(8, b + 316);
}

void VqxSetAnalyzeSform(VQXIO* rec, const short origin[5], float dx, float dy, float dz) {
  require(rec, "VqxSetAnalyzeSform");
  nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return;
  const int type = rec->file_type;
  const bool analyze = is_analyze(type);
  // Cleared before the zero test below, so an Analyze file without an origin ends up with no sform
  // at all.
  if (analyze) nim->sform_code = 0;
  else if (!is_openable_type(type)) unrecognised_paren(type);
  if (origin[0] == 0 && origin[1] == 0 && origin[2] == 0) return;
  // Stored origins count voxels from 1, the matrix from 0.
  const float i = static_cast<float>(origin[0] - 1);
  const float j = static_cast<float>(origin[1] - 1);
  const float k = static_cast<float>(origin[2] - 1);
  // Flipping x makes the product of the sizes, and so the determinant of the diagonal matrix,
  // negative. This is the radiological order in which Analyze data are kept.
  if (dx * dy * dz > 0) dx = -dx;
  if (analyze || nim->sform_code == 0) {
    mat44 m = diagonal(dx, dy, dz);
    // The translation sends the origin voxel to 0 mm. For origin 46 64 37 and 2 mm voxels, i is 45
    // and dx is -2, so the three offsets are 90, -126 and -72.
    m.m[0][3] = -i * dx;
    m.m[1][3] = -j * dy;
    m.m[2][3] = -k * dz;
    nim->sto_xyz = m;
    nim->sform_code = NIFTI_XFORM_ALIGNED_ANAT;
  } else {
    // An existing sform keeps its rotation and scaling; just the translation is replaced, so that
    // voxel (i, j, k) lands on 0 mm.
    mat44& m = nim->sto_xyz;
    for (int r = 0; r < 3; ++r) m.m[r][3] = -(i * m.m[r][0] + j * m.m[r][1] + k * m.m[r][2]);
  }
  // The inverse is stored beside the matrix and VqxGetAnalyzeOrigin reads it, so it must be
  // renewed whenever sto_xyz changes.
  nim->sto_ijk = nifti_mat44_inverse(nim->sto_xyz);
}

// Returns 0 on success and -1 when the header did not reach the file whole. A record without a
// header counts as success, with nothing written.
int VqxWriteHeader(VQXIO* rec) {
  require(rec, "VqxWriteHeader");
  nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 0;
  // Set ahead of the write, so VqxClose does not try the header again even if this attempt fails.
  rec->header_written = 1;
  if (znz_isnull(rec->stream)) fatal("VqxWriteHeader: no file opened!");
  set_description(nim);

  mat44 q, s;
  const short qcode = VqxGetRigidXform(rec, &q);
  const short scode = VqxGetStdXform(rec, &s);
  // If one form is coded and the other is not, the coded one fills both. The two codes were read
  // before either setter runs, so at most one of these lines takes effect.
  if (scode != 0 && qcode == 0) VqxSetRigidXform(rec, scode, s);
  if (qcode != 0 && scode == 0) VqxSetStdXform(rec, qcode, q);

  const int type = VqxGetFileType(rec);
  if (VqxIsSingleFileType(type)) {
    // Option 2 writes the header into the stream that is already open and keeps it open, so the
    // voxels can follow in the same file.
    znzFile f = nifti_image_write_hdr_img2(nim, 2, "wb", rec->stream, nullptr);
    if (znz_isnull(f)) return -1;
    VqxSeekVolume(rec, 0);
    // The stream must now stand at the data offset; otherwise the voxels would be written to the
    // wrong place, so this counts as a failure.
    return znztell(rec->stream) == nim->iname_offset ? 0 : -1;
  }
  nifti_image_write_hdr_img(nim, 0, "wb");
  // The library reports no failure of its own: the header must read back whole.
  znzFile f = znzopen(nim->fname, "rb", 1);
  if (znz_isnull(f)) return -1;
  unsigned char raw[kAnalyzeHeaderBytes];
  const std::size_t got = znzread(raw, 1, sizeof(raw), f);
  znzclose(f);
  return got == sizeof(raw) ? 0 : -1;
}

// Gives dest the header fields of src while dest keeps its own file type, write mode, file names
// and data. A src without a header leaves dest unchanged.
void VqxCloneHeader(VQXIO* dest, const VQXIO* src) {
  if (dest == nullptr || src == nullptr) fatal("VqxCloneHeader: Null pointer passed for VQXIO");
  if (src->nifti_rec == nullptr) return;
  const int type = VqxGetFileType2(dest, 1);
  const int write_flag = dest->write_flag;
  nifti_image* copy = nifti_copy_nim_info(src->nifti_rec);
  if (copy == nullptr) fatal("VqxCloneHeader: out of memory");
  // The copy brings its own duplicates of the names of src. They are freed here because the names
  // of dest take their place.
  std::free(copy->fname);
  std::free(copy->iname);
  copy->fname = nullptr;
  copy->iname = nullptr;
  copy->data = nullptr;
  nifti_image* old = dest->nifti_rec;
  if (old != nullptr) {
    // The copy takes over the old record's names and data; the old record is then
    // released without them.
    copy->fname = old->fname;
    copy->iname = old->iname;
    copy->data = old->data;
    old->fname = nullptr;
    old->iname = nullptr;
    old->data = nullptr;
    nifti_image_free(old);
  } else {
    nifti_free_extensions(copy);
    dest->borrowed_data = nullptr;
  }
  dest->nifti_rec = copy;
  // Runs once the copy is in place, as the copied nifti_type and data offset describe the file of
  // src and have to be matched to the type of dest.
  VqxSetFileType(dest, type);
  dest->write_flag = write_flag;
}

// ---- Closing ------------------------------------------------------------------------

int VqxClose(VQXIO* rec) {
  // Closes the stream, writes the header if that is still to be done, and for Analyze output adds
  // the origin to the header file. Returns the result of closing the stream, or -1 when a header
  // step fails. The record stays allocated until VqxFree.
  if (rec == nullptr) return 0;
  int result = 0;
  if (!znz_isnull(rec->stream)) result = znzclose(rec->stream);
  nifti_image* nim = rec->nifti_rec;
  const int type = rec->file_type;

  if (nim != nullptr && rec->write_flag == 1 && rec->header_written == 0) {
    nim->nifti_type = nifti_kind(type);
    set_description(nim);
    // A compressed stream cannot be patched at its start once data have been written, so a late
    // header is refused for these types.
    if (type == 101 || type == 104) {
      std::fprintf(stderr, "Error:: header must be written before writing any other data.\n");
      return -1;
    }
    // The mode "r+b" overwrites the start of a single file and keeps the voxels behind it, where
    // "wb" would empty the file. The header of a pair is a file of its own and is created anew.
    // This relies on the data stream having been closed above.
    nifti_image_write_hdr_img(nim, 0, VqxIsSingleFileType(type) ? "r+b" : "wb");
    rec->header_written = 1;
  }

  if (rec->write_flag == 1 && nim != nullptr) {
    // The library does not write the Analyze origin, so the finished header is read back, changed
    // and written again.
    if (is_analyze(type)) {
      unsigned char raw[kAnalyzeHeaderBytes] = {};
      if (VqxReadRawHeader(raw, nim->fname) != kAnalyzeHeaderBytes) return -1;
      const bool swapped = needs_swap(nim);
      // The fields are edited in this machine's byte order, and the second swap below returns the
      // header to the order it was read in.
      if (swapped) VqxSwapAnalyzeHeader(raw);
      short origin[5];
      VqxGetAnalyzeOrigin(rec, origin);
      std::memcpy(raw + kOriginByte, origin, sizeof(origin));
      float pixdim[4];
      std::memcpy(pixdim, raw + kPixdimByte, sizeof(pixdim));
      // With an origin present, sizes such as 2 2 2 are stored as -2 2 2, so the sign in the file
      // shows the radiological x direction. Sizes whose product is already negative stay as they
      // are.
      if ((origin[0] != 0 || origin[1] != 0 || origin[2] != 0) && pixdim[1] * pixdim[2] * pixdim[3] > 0) {
        pixdim[1] = -pixdim[1];
        std::memcpy(raw + kPixdimByte, pixdim, sizeof(pixdim));
      }
      if (swapped) VqxSwapAnalyzeHeader(raw);
      znzFile f = znzopen(nim->fname, "wb", type == 100 ? 1 : 0);
      if (znz_isnull(f)) {
        std::fprintf(stderr, "Error:: Could not write origin data to header file %s.\n", nim->fname);
        return -1;
      }
      const std::size_t put = znzwrite(raw, 1, sizeof(raw), f);
      // Buffered output may fail as late as the close, so both the byte count and the result of
      // closing are checked.
      if (znzclose(f) != 0 || put != sizeof(raw)) return -1;
    } else if (!is_openable_type(type)) {
      unrecognised_paren(type);
    }
  }
  return result;
}

// ---- Header fields ----------------------------------------------------------------

void VqxGetDim(VQXIO* rec, int* x, int* y, int* z, int* t) {
  require(rec, "VqxGetDim");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return;
  *x = nim->nx;
  *y = nim->ny;
  *z = nim->nz;
  *t = nim->nt;
}

// Stores the sizes in the named fields and in dim[], which must agree because the library uses
// both. Sizes below 1 become 1, so voxel counts cannot drop to zero.
void VqxSetDim(VQXIO* rec, int x, int y, int z, int t) {
  require(rec, "VqxSetDim");
  nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return;
  int n = 0;
  // The highest axis with more than one element sets the number of dimensions: 64 64 32 1 gives 3,
  // 1 1 1 3 gives 4, and 1 1 1 1 gives 0.
  if (t > 1) n = 4;
  else if (z > 1) n = 3;
  else if (y > 1) n = 2;
  else if (x > 1) n = 1;
  nim->nx = x < 1 ? 1 : x;
  nim->ny = y < 1 ? 1 : y;
  nim->nz = z < 1 ? 1 : z;
  nim->nt = t < 1 ? 1 : t;
  nim->nu = nim->nv = nim->nw = 1;
  nim->ndim = nim->dim[0] = n;
  nim->dim[1] = nim->nx;
  nim->dim[2] = nim->ny;
  nim->dim[3] = nim->nz;
  nim->dim[4] = nim->nt;
  nim->dim[5] = nim->dim[6] = nim->dim[7] = 1;
  nim->nvox = static_cast<std::size_t>(nim->nx) * static_cast<std::size_t>(nim->ny) *
              static_cast<std::size_t>(nim->nz) * static_cast<std::size_t>(nim->nt);
}

void VqxGetDimensionality(VQXIO* rec, int* n) {
  require(rec, "VqxGetDimensionality");
  if (rec->nifti_rec != nullptr) *n = rec->nifti_rec->ndim;
}

// Overrides the count worked out by VqxSetDim, for instance to store a single volume as 4D. The
// sizes themselves do not change.
void VqxSetDimensionality(VQXIO* rec, int n) {
  require(rec, "VqxSetDimensionality");
  if (rec->nifti_rec == nullptr) return;
  rec->nifti_rec->ndim = n;
  rec->nifti_rec->dim[0] = n;
}

std::size_t VqxGetVolSize(VQXIO* rec) {
  require(rec, "VqxGetVolSize");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 0;
  return static_cast<std::size_t>(nim->nx) * static_cast<std::size_t>(nim->ny) * static_cast<std::size_t>(nim->nz);
}

void VqxGetVoxDim(VQXIO* rec, float* x, float* y, float* z, float* tr) {
  require(rec, "VqxGetVoxDim");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return;
  *x = std::fabs(nim->dx);
  *y = std::fabs(nim->dy);
  *z = std::fabs(nim->dz);
  *tr = std::fabs(nim->dt);
  // Results are in millimetres and seconds whatever unit is stored: 500 microns come out as 0.5
  // and 2000 ms as 2. Other unit codes, such as Hz, are passed on unscaled.
  if (nim->xyz_units == NIFTI_UNITS_METER) {
    *x *= 1000.0f;
    *y *= 1000.0f;
    *z *= 1000.0f;
  } else if (nim->xyz_units == NIFTI_UNITS_MICRON) {
    *x /= 1000.0f;
    *y /= 1000.0f;
    *z /= 1000.0f;
  }
  if (nim->time_units == NIFTI_UNITS_MSEC) *tr /= 1000.0f;
  else if (nim->time_units == NIFTI_UNITS_USEC) *tr /= 1000000.0f;
}

// Also resets the units to millimetres and seconds, so VqxSetVoxUnits and VqxSetTimeUnits have to
// be called afterwards if other units are wanted.
void VqxSetVoxDim(VQXIO* rec, float x, float y, float z, float tr) {
  require(rec, "VqxSetVoxDim");
  nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return;
  nim->dx = nim->pixdim[1] = std::fabs(x);
  nim->dy = nim->pixdim[2] = std::fabs(y);
  nim->dz = nim->pixdim[3] = std::fabs(z);
  nim->dt = nim->pixdim[4] = std::fabs(tr);
  nim->xyz_units = NIFTI_UNITS_MM;
  nim->time_units = NIFTI_UNITS_SEC;
}

// Returns the bits per voxel, for example 32 for a 4-byte type, and stores the type code through
// the pointer. Without a header it returns 256 and leaves the pointer's target as it was.
int VqxGetDataType(VQXIO* rec, short* type) {
  require(rec, "VqxGetDataType");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 256;
  *type = static_cast<short>(nim->datatype);
  int nbyper = 0;
  int swapsize = 0;
  nifti_datatype_sizes(nim->datatype, &nbyper, &swapsize);
  return 8 * nbyper;
}

void VqxSetDataType(VQXIO* rec, short type) {
  require(rec, "VqxSetDataType");
  nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return;
  nim->datatype = type;
  int swapsize = 0;
  // The bytes per voxel have to change together with the type, since volume sizes and seek
  // positions are computed from them.
  nifti_datatype_sizes(type, &nim->nbyper, &swapsize);
}

int VqxGetIntensityScaling(VQXIO* rec, float* slope, float* intercept) {
  require(rec, "VqxGetIntensityScaling");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 0;
  *slope = nim->scl_slope;
  *intercept = nim->scl_inter;
  // A slope of zero means that the file states no scaling, so the caller gets the neutral pair 1
  // and 0 with the result 0.
  if (std::fabs(static_cast<double>(*slope)) < 1e-30) {
    *slope = 1.0f;
    *intercept = 0.0f;
    return 0;
  }
  // The result is 1 when the values really need scaling: slope 1 with intercept 0 gives 0, slope 1
  // with intercept 5 gives 1.
  return (std::fabs(static_cast<double>(*slope) - 1.0) > 1e-30 || std::fabs(static_cast<double>(*intercept)) > 1e-30)
             ? 1
             : 0;
}

void VqxSetIntensityScaling(VQXIO* rec, float slope, float intercept) {
  require(rec, "VqxSetIntensityScaling");
  if (rec->nifti_rec == nullptr) return;
  rec->nifti_rec->scl_slope = slope;
  rec->nifti_rec->scl_inter = intercept;
}

void VqxGetCalMinMax(VQXIO* rec, float* min, float* max) {
  require(rec, "VqxGetCalMinMax");
  if (rec->nifti_rec == nullptr) return;
  *min = rec->nifti_rec->cal_min;
  *max = rec->nifti_rec->cal_max;
}

void VqxSetCalMinMax(VQXIO* rec, float min, float max) {
  require(rec, "VqxSetCalMinMax");
  if (rec->nifti_rec == nullptr) return;
  rec->nifti_rec->cal_min = min;
  rec->nifti_rec->cal_max = max;
}

int VqxGetIntent(VQXIO* rec, short* code, float* p1, float* p2, float* p3) {
  require(rec, "VqxGetIntent");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 0;
  *code = static_cast<short>(nim->intent_code);
  *p1 = nim->intent_p1;
  *p2 = nim->intent_p2;
  *p3 = nim->intent_p3;
  return *code;
}

void VqxSetIntent(VQXIO* rec, short code, float p1, float p2, float p3) {
  require(rec, "VqxSetIntent");
  nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return;
  nim->intent_code = code;
  nim->intent_p1 = p1;
  nim->intent_p2 = p2;
  nim->intent_p3 = p3;
}

namespace {

// Cuts the text to fit and always terminates it: "mm" needs a size of 3, and a size of 2 leaves
// "m".
void copy_text(char* out, std::size_t size, const char* text) {
  if (out == nullptr || size == 0) return;
  std::snprintf(out, size, "%s", text);
}

}  // namespace

void VqxGetTimeUnits(VQXIO* rec, char* units, std::size_t size) {
  require(rec, "VqxGetTimeUnits");
  if (rec->nifti_rec == nullptr) return;
  copy_text(units, size, nifti_units_string(rec->nifti_rec->time_units));
}

void VqxGetVoxUnits(VQXIO* rec, char* units, std::size_t size) {
  require(rec, "VqxGetVoxUnits");
  if (rec->nifti_rec == nullptr) return;
  copy_text(units, size, nifti_units_string(rec->nifti_rec->xyz_units));
}

// Changes the label and leaves the stored numbers alone, so a repetition time of 2 relabelled as
// "ms" is read back by VqxGetVoxDim as 0.002 seconds. Null and unknown names store 0, as they do
// in VqxSetVoxUnits.
void VqxSetTimeUnits(VQXIO* rec, const char* units) {
  require(rec, "VqxSetTimeUnits");
  if (rec->nifti_rec == nullptr) return;
  const std::string u = units != nullptr ? units : "";
  int code = 0;
  if (u == "Hz") code = NIFTI_UNITS_HZ;
  else if (u == "ppm") code = NIFTI_UNITS_PPM;
  else if (u == "rad/s") code = NIFTI_UNITS_RADS;
  else if (u == "s") code = NIFTI_UNITS_SEC;
  else if (u == "ms" || u == "us") {
    std::fprintf(stderr, "Warning::Setting time units to msec is not fully recommended in vqxio\n");
    code = (u == "ms") ? NIFTI_UNITS_MSEC : NIFTI_UNITS_USEC;
  }
  rec->nifti_rec->time_units = code;
}

void VqxSetVoxUnits(VQXIO* rec, const char* units) {
  require(rec, "VqxSetVoxUnits");
  if (rec->nifti_rec == nullptr) return;
  const std::string u = units != nullptr ? units : "";
  int code = 0;
  if (u == "m") code = NIFTI_UNITS_METER;
  else if (u == "mm") code = NIFTI_UNITS_MM;
  else if (u == "um") code = NIFTI_UNITS_MICRON;
  rec->nifti_rec->xyz_units = code;
}

void VqxGetAuxFile(VQXIO* rec, char aux[24]) {
  require(rec, "VqxGetAuxFile");
  if (rec->nifti_rec == nullptr) return;
  std::memcpy(aux, rec->nifti_rec->aux_file, 24);
  // The field may fill all 24 bytes without a terminator, so the last byte is forced to zero.
  aux[23] = '\0';
}

void VqxSetAuxFile(VQXIO* rec, const char* aux) {
  require(rec, "VqxSetAuxFile");
  if (rec->nifti_rec == nullptr) return;
  char* field = rec->nifti_rec->aux_file;
  // Clearing the field first removes the tail of a longer earlier name and supplies the
  // terminator, as at most 23 characters are copied.
  std::memset(field, 0, 24);
  if (aux != nullptr) std::memcpy(field, aux, strnlen(aux, 23));
}

// ---- Transforms ---------------------------------------------------------------------

short VqxGetStdXform(VQXIO* rec, mat44* m) {
  require(rec, "VqxGetStdXform");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 0;
  // Without a coded sform the caller gets a plain scaling with x negated, which has a negative
  // determinant. The returned code 0 tells it apart from a stored matrix.
  if (nim->sform_code == 0) {
    float x = 0, y = 0, z = 0, t = 0;
    VqxGetVoxDim(rec, &x, &y, &z, &t);
    *m = diagonal(-x, y, z);
  } else {
    *m = with_last_row(nim->sto_xyz);
  }
  return static_cast<short>(nim->sform_code);
}

void VqxSetStdXform(VQXIO* rec, short code, mat44 m) {
  require(rec, "VqxSetStdXform");
  nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return;
  nim->sform_code = code;
  nim->sto_xyz = with_last_row(m);
  nim->sto_ijk = nifti_mat44_inverse(nim->sto_xyz);
}

short VqxGetRigidXform(VQXIO* rec, mat44* m) {
  require(rec, "VqxGetRigidXform");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 0;
  // The fallback here keeps x positive, unlike that of VqxGetStdXform: voxels of 3 3 4 mm give a
  // diagonal of 3, 3, 4.
  if (nim->qform_code == 0) {
    float x = 0, y = 0, z = 0, t = 0;
    VqxGetVoxDim(rec, &x, &y, &z, &t);
    *m = diagonal(x, y, z);
  } else {
    *m = with_last_row(nim->qto_xyz);
  }
  return static_cast<short>(nim->qform_code);
}

void VqxSetRigidXform(VQXIO* rec, short code, mat44 m) {
  require(rec, "VqxSetRigidXform");
  nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return;
  nim->qform_code = code;
  nim->qto_xyz = with_last_row(m);
  float dx = 0, dy = 0, dz = 0;
  // A NIfTI file stores the qform as a quaternion, offsets and qfac, so the matrix is broken down
  // into them. The voxel sizes found on the way go to local variables and are dropped; pixdim
  // stays as VqxSetVoxDim left it.
  nifti_mat44_to_quatern(nim->qto_xyz, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x,
                         &nim->qoffset_y, &nim->qoffset_z, &dx, &dy, &dz, &nim->qfac);
  nim->qto_ijk = nifti_mat44_inverse(nim->qto_xyz);
}

short VqxGetVox2mmMatrix(VQXIO* rec, mat44* m) {
  require(rec, "VqxGetVox2mmMatrix");
  if (rec->nifti_rec == nullptr) return 0;
  mat44 s, q;
  const short scode = VqxGetStdXform(rec, &s);
  const short qcode = VqxGetRigidXform(rec, &q);
  float x = 0, y = 0, z = 0, t = 0;
  VqxGetVoxDim(rec, &x, &y, &z, &t);
  return VqxGetVox2mmMatrix2(m, scode, qcode, s, q, x, y, z);
}

// Returns -1 for radiological order, 1 for neurological and 0 when two coded forms contradict each
// other. A record without a header gives -1.
int VqxGetLeftRightOrder(VQXIO* rec) {
  require(rec, "VqxGetLeftRightOrder");
  if (rec->nifti_rec == nullptr) return -1;
  mat44 s, q;
  const short scode = VqxGetStdXform(rec, &s);
  const short qcode = VqxGetRigidXform(rec, &q);
  return VqxGetLeftRightOrder2(scode, qcode, s, q);
}

void VqxGetAnalyzeOrigin(VQXIO* rec, short origin[5]) {
  require(rec, "VqxGetAnalyzeOrigin");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return;
  for (int n = 0; n < 5; ++n) origin[n] = 0;
  // The last column of a millimetre-to-voxel matrix is the voxel at 0 mm. The qform is handled
  // first so that a coded sform overwrites it. With the 2 mm example in VqxSetAnalyzeSform, 45 is
  // found for x and 46 is returned, the same origin that went in.
  if (nim->qform_code != 0)
    for (int r = 0; r < 3; ++r) origin[r] = origin_value(nim->qto_ijk.m[r][3]);
  if (nim->sform_code != 0)
    for (int r = 0; r < 3; ++r) origin[r] = origin_value(nim->sto_ijk.m[r][3]);
}

void VqxGetMMCoord(mat44 m, float i, float j, float k, float* x, float* y, float* z) {
  *x = m.m[0][0] * i + m.m[0][1] * j + m.m[0][2] * k + m.m[0][3];
  *y = m.m[1][0] * i + m.m[1][1] * j + m.m[1][2] * k + m.m[1][3];
  *z = m.m[2][0] * i + m.m[2][1] * j + m.m[2][2] * k + m.m[2][3];
}

// Inverts the matrix on each call, so a loop over many points is cheaper with one inverse passed
// to VqxGetMMCoord.
void VqxGetVoxCoord(mat44 m, float x, float y, float z, float* i, float* j, float* k) {
  VqxGetMMCoord(nifti_mat44_inverse(m), x, y, z, i, j, k);
}

// ---- Image data ---------------------------------------------------------------------

long VqxSeekVolume(VQXIO* rec, std::size_t vol) {
  require(rec, "VqxSeekVolume");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 0;
  if (znz_isnull(rec->stream)) fatal("VqxSeekVolume: Null file pointer");
  // Counted from the start of the file, whatever the current position: volume 2 with 262144 bytes
  // per volume and a data offset of 352 starts at byte 524640.
  const std::size_t offset = vol * volume_bytes(nim) + static_cast<std::size_t>(nim->iname_offset);
  return static_cast<long>(znzseek(rec->stream, static_cast<znz_off_t>(offset), SEEK_SET));
}

// Reads from the current position, so repeated calls walk through the volumes and VqxSeekVolume
// chooses another start. Returns the bytes obtained, which is less than asked for at the end of
// the file.
std::size_t VqxReadVolumeBytes(VQXIO* rec, void* buffer, std::size_t nvols) {
  require(rec, "VqxReadVolumes");
  nifti_image* nim = rec->nifti_rec;
  if (znz_isnull(rec->stream)) fatal("VqxReadVolumes: Null file pointer");
  if (nim == nullptr) return 0;
  const std::size_t n = nvols * volume_bytes(nim);
  // Read and swapped here rather than by the library, whose short read reports no
  // byte count.
  std::size_t got = n > 0 ? znzread(buffer, 1, n, rec->stream) : 0;
  if (got > n) got = 0;  // a stream error comes back as (size_t)-1
  // Swaps just the elements that were read and leaves the rest of the buffer alone. Types with a
  // swap size of 1 need no swapping.
  if (needs_swap(nim) && nim->swapsize > 1)
    nifti_swap_Nbytes(got / static_cast<std::size_t>(nim->swapsize), nim->swapsize, buffer);
  // Data that the library allocated are freed before the pointer is replaced, but an earlier
  // caller's buffer is not. The new buffer is only borrowed, so it has to stay valid while the
  // header points to it.
  if (nim->data != nullptr && nim->data != rec->borrowed_data) std::free(nim->data);
  nim->data = buffer;
  rec->borrowed_data = buffer;
  return got;
}

// Counts whole volumes: 600000 bytes at 262144 per volume give 2, and the partial third is not
// reported.
std::size_t VqxReadVolumes(VQXIO* rec, void* buffer, std::size_t nvols) {
  const std::size_t got = VqxReadVolumeBytes(rec, buffer, nvols);
  const std::size_t per_volume = rec->nifti_rec != nullptr ? volume_bytes(rec->nifti_rec) : 0;
  return per_volume > 0 ? got / per_volume : 0;
}

void* VqxReadAllVolumes(VQXIO* rec, const char* name) {
  // The returned data belong to the record and go away with VqxFree, so the caller must not free
  // them. Failing to read the header or the data ends the program.
  require(rec, "VqxReadAllVolumes");
  const int t = VqxFileType(name);
  if (t == 4 || t == 104) {
    std::fprintf(stderr, "Warning:: Minc is not yet supported\n");
    return nullptr;
  }
  if (t >= 0 && !is_openable_type(t)) unrecognised_paren(t);
  rec->minc_rec = nullptr;
  // Runs while the old header is still attached, because closing a record in write mode may have
  // to write that header.
  if (!znz_isnull(rec->stream)) VqxClose(rec);
  // The data are loaded after the type is set, so that they are read from the
  // data offset the type gives.
  nifti_image* nim = nifti_image_read(name, 0);
  if (nim == nullptr) fatal("VqxReadAllVolumes: error reading NIfTI image");
  release_nifti(rec);
  rec->nifti_rec = nim;
  rec->write_flag = 0;
  VqxSetFileType(rec, nim->nifti_type);
  if (nifti_image_load(nim) != 0) fatal("VqxReadAllVolumes: error reading NIfTI image");
  return nim->data;
}

namespace {

// Reads `count` blocks of `block` bytes, skipping `first_skip` bytes before the
// first and `gap` between blocks, relative to the current position, and returns to
// that position. False on a short read.
bool read_series(VQXIO* rec, void* buffer, std::size_t first_skip, std::size_t block, std::size_t gap,
                 std::size_t count) {
  const nifti_image* nim = rec->nifti_rec;
  const znz_off_t start = znztell(rec->stream);
  auto* out = static_cast<unsigned char*>(buffer);
  bool ok = znzseek(rec->stream, static_cast<znz_off_t>(first_skip), SEEK_CUR) >= 0;
  for (std::size_t n = 0; ok && n < count; ++n) {
    // The gap is skipped before each block but the first, so there is no seek past the data after
    // the last one.
    if (n > 0) ok = znzseek(rec->stream, static_cast<znz_off_t>(gap), SEEK_CUR) >= 0;
    if (ok) ok = znzread(out, 1, block, rec->stream) == block;
    if (ok && needs_swap(nim) && nim->swapsize > 1)
      nifti_swap_Nbytes(block / static_cast<std::size_t>(nim->swapsize), nim->swapsize, out);
    out += block;
  }
  // The position is restored after a failure too, so the next series read starts from the same
  // place.
  znzseek(rec->stream, start, SEEK_SET);
  return ok;
}

}  // namespace

// Collects one voxel from nvols successive volumes, in the stored data type and without scaling.
// The offset counts from the current position, so the stream has to stand at the start of a
// volume.
std::size_t VqxReadTimeSeries(VQXIO* rec, void* buffer, int x, int y, int z, std::size_t nvols) {
  require(rec, "VqxReadTimeSeries");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 0;
  if (znz_isnull(rec->stream)) fatal("VqxReadTimeSeries: Null file pointer");
  if (x < 0 || x >= nim->nx || y < 0 || y >= nim->ny || z < 0 || z >= nim->nz)
    fatal("VqxReadTimeSeries: voxel outside valid range");
  const std::size_t w = static_cast<std::size_t>(nim->nbyper);
  const std::size_t nx = nim->nx, ny = nim->ny;
  // For a 64x64 slice and voxel x 3, y 2, z 1 this is (1 * 64 + 2) * 64 + 3 = 4227 voxels, or 8454
  // bytes at 2 bytes each.
  const std::size_t skip = ((static_cast<std::size_t>(z) * ny + static_cast<std::size_t>(y)) * nx +
                            static_cast<std::size_t>(x)) * w;
  if (!read_series(rec, buffer, skip, w, volume_bytes(nim) - w, nvols))
    fatal("VqxReadTimeSeries: failed to read values");
  return nvols;
}

std::size_t VqxReadRowSeries(VQXIO* rec, void* buffer, int row, int slice, std::size_t nvols) {
  require(rec, "VqxReadRowSeries");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 0;
  if (znz_isnull(rec->stream)) fatal("VqxReadRowSeries: Null file pointer");
  if (slice < 0 || slice >= nim->nz) fatal("VqxReadRowSeries: slice outside valid range");
  if (row < 0 || row >= nim->ny) fatal("VqxReadRowSeries: row outside valid range");
  short type = 0;
  const std::size_t bits = static_cast<std::size_t>(VqxGetDataType(rec, &type));
  // r is the bytes in a row and s the bytes in a slice. With 64 columns and 64 rows of 16 bits
  // they are 128 and 8192, so row 5 of slice 2 starts 17024 bytes into the volume.
  const std::size_t r = bits * static_cast<std::size_t>(nim->nx) / 8;
  const std::size_t s = r * static_cast<std::size_t>(nim->ny);
  const std::size_t skip = s * static_cast<std::size_t>(slice) + r * static_cast<std::size_t>(row);
  if (!read_series(rec, buffer, skip, r, s * static_cast<std::size_t>(nim->nz) - r, nvols))
    fatal("VqxReadRowSeries: failed to read values");
  return nvols;
}

std::size_t VqxReadSliceSeries(VQXIO* rec, void* buffer, int slice, std::size_t nvols) {
  require(rec, "VqxReadSliceSeries");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 0;
  if (znz_isnull(rec->stream)) fatal("VqxReadSliceSeries: Null file pointer");
  if (slice < 0 || slice >= nim->nz) fatal("VqxReadSliceSeries: slice outside valid range");
  short type = 0;
  const std::size_t bits = static_cast<std::size_t>(VqxGetDataType(rec, &type));
  const std::size_t s = (bits / 8) * static_cast<std::size_t>(nim->nx) * static_cast<std::size_t>(nim->ny);
  // The gap is the volume less one slice; for an image with one slice it is 0 and the blocks
  // follow each other directly.
  if (!read_series(rec, buffer, s * static_cast<std::size_t>(slice), s, s * static_cast<std::size_t>(nim->nz) - s,
                   nvols))
    fatal("VqxReadSliceSeries: failed to read values");
  return nvols;
}

// Returns the number of bytes written, not volumes, and 0 when the header cannot be written or
// there is nothing to write. Data go to the current position in the byte order of the buffer.
std::size_t VqxWriteVolumes(VQXIO* rec, const void* buffer, std::size_t nvols) {
  require(rec, "VqxWriteVolumes");
  const int type = rec->file_type;
  if (rec->header_written == 0 && (type == 1 || type == 101)) {
    // A single file holds the header in front of the data, so it goes first.
    if (rec->nifti_rec != nullptr && VqxWriteHeader(rec) != 0) return 0;
  }
  if (rec->header_written == 0 && type == 104)
    fatal("VqxWriteVolumes: header must be written before data for single compressed file types");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr) return 0;
  if (znz_isnull(rec->stream)) fatal("VqxWriteVolumes: Null file pointer");
  const std::size_t n = nvols * volume_bytes(nim);
  if (n == 0) return 0;
  if (is_analyze(type) && VqxGetLeftRightOrder(rec) == 1) {
    // Analyze files hold radiological data: neurological rows are written x-reversed.
    const std::size_t b = static_cast<std::size_t>(nim->nbyper);
    const std::size_t nx = static_cast<std::size_t>(nim->nx);
    // Counts the rows of all slices and volumes together, so one loop covers the whole buffer.
    const std::size_t rows = n / (nx * b);
    // The reversal goes into a copy because the caller's buffer is const. Voxels move whole: with
    // 4 columns, column 0 goes to 3 and column 1 to 2.
    std::vector<unsigned char> reversed(n, 0);
    const auto* in = static_cast<const unsigned char*>(buffer);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t x = 0; x < nx; ++x)
        std::memcpy(&reversed[(r * nx + (nx - 1 - x)) * b], in + (r * nx + x) * b, b);
    return nifti_write_buffer(rec->stream, reversed.data(), n);
  }
  if (!is_openable_type(type)) unrecognised_paren(type);
  return nifti_write_buffer(rec->stream, buffer, n);
}

// Writes the header first, which also marks it as written, so VqxWriteVolumes does not send it a
// second time. The number of volumes comes from the header, so the buffer must hold nt of them.
std::size_t VqxWriteAllVolumes(VQXIO* rec, const void* buffer) {
  require(rec, "VqxWriteAllVolumes");
  if (VqxWriteHeader(rec) != 0) return 0;
  const std::size_t nt = rec->nifti_rec != nullptr ? static_cast<std::size_t>(rec->nifti_rec->nt) : 1;
  return VqxWriteVolumes(rec, buffer, nt);
}

std::size_t VqxReadCplxVolumes(VQXIO* rec, void* /*buffer*/, std::size_t /*nvols*/) {
  require(rec, "VqxReadCplxVolumes");
  std::fprintf(stderr, "Warning:: VqxReadCplxVolumes is not yet supported\n");
  return 0;
}

std::size_t VqxWriteCplxVolumes(VQXIO* rec, const void* /*buffer*/, std::size_t /*nvols*/) {
  require(rec, "VqxWriteCplxVolumes");
  std::fprintf(stderr, "Warning:: VqxWriteCplxVolumes is not yet supported\n");
  return 0;
}

// ---- Scaled double arrays -------------------------------------------------------------

namespace {

template <class S>
void scale_single(double* out, const void* in, long n, float slope, float intercept) {
  const S* v = static_cast<const S*>(in);
  // Scales in float and widens afterwards, so an int32 of 16777217 with slope 1 comes out as
  // 16777216. Only DT_FLOAT64 input is scaled in double.
  for (long i = 0; i < n; ++i) out[i] = static_cast<double>(static_cast<float>(v[i]) * slope + intercept);
}

void scaling_of(const nifti_image* nim, float& slope, float& intercept) {
  slope = nim->scl_slope;
  intercept = nim->scl_inter;
  // Zero marks missing scaling; used as a factor, it would turn every voxel into the intercept.
  if (slope == 0.0f) {
    slope = 1.0f;
    intercept = 0.0f;
  }
}

// Turns a size into the highest index, which is what d3matrix and d4matrix take. A size of 0 still
// gives index 0, so each axis has at least one element.
int upper(int size) { return size > 0 ? size - 1 : 0; }

}  // namespace

// Returns 0 on success, also for an empty input, and -1 for a type not listed, in which case out
// is left unwritten.
int convertBufferToScaledDouble(double* out, const void* in, long n, float slope, float intercept, int type) {
  if (n <= 0) return 0;
  switch (type) {
    case DT_UINT8: scale_single<std::uint8_t>(out, in, n, slope, intercept); return 0;
    case DT_INT16: scale_single<std::int16_t>(out, in, n, slope, intercept); return 0;
    case DT_INT32: scale_single<std::int32_t>(out, in, n, slope, intercept); return 0;
    case DT_FLOAT32: scale_single<float>(out, in, n, slope, intercept); return 0;
    case DT_INT8: scale_single<std::int8_t>(out, in, n, slope, intercept); return 0;
    case DT_UINT16: scale_single<std::uint16_t>(out, in, n, slope, intercept); return 0;
    case DT_UINT32: scale_single<std::uint32_t>(out, in, n, slope, intercept); return 0;
    case DT_INT64: scale_single<std::int64_t>(out, in, n, slope, intercept); return 0;
    case DT_UINT64: scale_single<std::uint64_t>(out, in, n, slope, intercept); return 0;
    case DT_FLOAT64: {
      const double* v = static_cast<const double*>(in);
      for (long i = 0; i < n; ++i) out[i] = v[i] * static_cast<double>(slope) + static_cast<double>(intercept);
      return 0;
    }
    default:
      std::fprintf(stderr, "\nWarning, cannot support %s yet.\n", nifti_datatype_string(type));
      return -1;
  }
}

// The arguments are the highest indices, so d3matrix(1, 2, 3) holds 2x3x4 = 24 doubles. The values
// lie in one block behind two pointer tables, which lets m[0][0] be used as a flat array with x
// running fastest.
double*** d3matrix(int zh, int yh, int xh) {
  const std::size_t nz = static_cast<std::size_t>(zh) + 1, ny = static_cast<std::size_t>(yh) + 1,
                    nx = static_cast<std::size_t>(xh) + 1;
  auto** slices = static_cast<double***>(std::malloc(nz * sizeof(double**)));
  auto** rows = static_cast<double**>(std::malloc(nz * ny * sizeof(double*)));
  auto* block = static_cast<double*>(std::malloc(nz * ny * nx * sizeof(double)));
  if (slices == nullptr || rows == nullptr || block == nullptr) fatal("d3matrix: allocation failure");
  // In the 2x3x4 example, row 5 starts at element 20, and the loop below points slice 1 at row 3.
  for (std::size_t r = 0; r < nz * ny; ++r) rows[r] = block + r * nx;
  for (std::size_t p = 0; p < nz; ++p) slices[p] = rows + p * ny;
  return slices;
}

// The layout of d3matrix with one more table for the volumes, so m[0][0][0] is the flat array of
// all values.
double**** d4matrix(int th, int zh, int yh, int xh) {
  const std::size_t nt = static_cast<std::size_t>(th) + 1, nz = static_cast<std::size_t>(zh) + 1,
                    ny = static_cast<std::size_t>(yh) + 1, nx = static_cast<std::size_t>(xh) + 1;
  auto*** volumes = static_cast<double****>(std::malloc(nt * sizeof(double***)));
  auto** slices = static_cast<double***>(std::malloc(nt * nz * sizeof(double**)));
  auto** rows = static_cast<double**>(std::malloc(nt * nz * ny * sizeof(double*)));
  auto* block = static_cast<double*>(std::malloc(nt * nz * ny * nx * sizeof(double)));
  if (volumes == nullptr || slices == nullptr || rows == nullptr || block == nullptr)
    fatal("d4matrix: allocation failure");
  for (std::size_t r = 0; r < nt * nz * ny; ++r) rows[r] = block + r * nx;
  for (std::size_t p = 0; p < nt * nz; ++p) slices[p] = rows + p * ny;
  for (std::size_t v = 0; v < nt; ++v) volumes[v] = slices + v * nz;
  return volumes;
}

void free_d3matrix(double*** m) {
  if (m == nullptr) return;
  // The block is freed first because its address is found through the two pointer tables, which
  // must still exist at that point.
  std::free(m[0][0]);
  std::free(m[0]);
  std::free(m);
}

void free_d4matrix(double**** m) {
  if (m == nullptr) return;
  std::free(m[0][0][0]);
  std::free(m[0][0]);
  std::free(m[0]);
  std::free(m);
}

double**** VqxGetBufferAsScaledDouble(VQXIO* rec) {
  require(rec, "VqxGetBufferAsScaledDouble");
  const nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr || nim->dim[0] < 1 || nim->dim[0] > 4)
    fatal("VqxGetBufferAsScaledDouble: Incorrect dataset dimension, 1-4D needed");
  const int xh = upper(nim->nx), yh = upper(nim->ny), zh = upper(nim->nz), th = upper(nim->nt);
  float slope = 1, intercept = 0;
  scaling_of(nim, slope, intercept);
  double**** a = d4matrix(th, zh, yh, xh);
  const long n = static_cast<long>(xh + 1) * (yh + 1) * (zh + 1) * (th + 1);
  // Works on data already in memory, so the volumes must have been read before; otherwise the
  // result is null. The voxels are stored with x fastest and time slowest, which matches the
  // block, so one pass fills the array read as a[t][z][y][x]. The caller releases it with
  // free_d4matrix.
  if (nim->data == nullptr || convertBufferToScaledDouble(a[0][0][0], nim->data, n, slope, intercept, nim->datatype) != 0) {
    free_d4matrix(a);
    return nullptr;
  }
  return a;
}

double*** VqxGetVolumeAsScaledDouble(VQXIO* rec, int vol) {
  require(rec, "VqxGetVolumeAsScaledDouble");
  nifti_image* nim = rec->nifti_rec;
  if (nim == nullptr || nim->dim[0] < 3 || nim->dim[0] > 4)
    fatal("VqxGetVolumeAsScaledDouble: Incorrect dataset dimension, 3D-4D needed");
  const int xh = upper(nim->nx), yh = upper(nim->ny), zh = upper(nim->nz);
  float slope = 1, intercept = 0;
  scaling_of(nim, slope, intercept);
  double*** a = d3matrix(zh, yh, xh);
  // A -1 keeps the whole axis and a number picks one position, so this selects volume vol on the
  // fourth axis with x, y and z complete.
  const int dims[8] = {0, -1, -1, -1, vol, -1, -1, -1};
  void* buffer = nullptr;
  // Reads from the image file itself, so neither loaded data nor the record's stream is used.
  // Starting from a null pointer lets the library allocate the buffer, which is then freed here on
  // both paths.
  if (nifti_read_collapsed_image(nim, dims, &buffer) < 1) {
    std::fprintf(stderr, "ERROR:: read of disk buffer for volume %d from %s failed.\n", vol,
                 nim->iname != nullptr ? nim->iname : "");
    std::free(buffer);
    free_d3matrix(a);
    return nullptr;
  }
  const long n = static_cast<long>(xh + 1) * (yh + 1) * (zh + 1);
  const int status = convertBufferToScaledDouble(a[0][0], buffer, n, slope, intercept, nim->datatype);
  std::free(buffer);
  if (status != 0) {
    free_d3matrix(a);
    return nullptr;
  }
  return a;
}
