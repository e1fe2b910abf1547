/*
 * Loads, creates, widens, prints and saves header-and-voxel pairs. The loader first brings the
 * header into native byte order, since its datatype, size and offset checks depend on that, and
 * then measures the voxel file before allocating and reading the block. Creation applies the same
 * datatype check and yields a zeroed block, while saving writes header and block as they stand in
 * memory. All three size the block through qvbDataBytes, and failed checks go through fail, which
 * does not return.
 */
#include "MyAnalyze3D.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// The header travels to and from disk as one run of sizeof(dsr) bytes, so its fields must sit at
// their file positions. These checks stop the build when a change to the record moves one of the
// pinned fields.
static_assert(offsetof(dsr, dim) == 40, "image dimension at byte 40");
static_assert(offsetof(dsr, pixdim) == 76, "pixdim at 76");
static_assert(offsetof(dsr, vox_offset) == 108, "vox_offset at 108");
static_assert(offsetof(dsr, descrip) == 148, "data history at byte 148");
static_assert(offsetof(dsr, views) == 316, "views at 316");

namespace {

// Being noreturn, it lets callers use a pointer or size right after its check without an else
// branch. std::exit does not destroy local objects, so open files and records are left to the end
// of the process.
[[noreturn]] void fail(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// Owns one stream and closes it when the scope ends. Copying is disabled because two copies would
// close the same stream twice.
struct File {
  FILE* f;
  explicit File(FILE* file) : f(file) {}
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes now and reports whether everything written reached the file.
  bool close() {
    // f is cleared before fclose because the stream is gone even when fclose fails; the destructor
    // then finds null and leaves it alone. Buffered bytes may meet a full disk only at this point.
    FILE* file = f;
    f = nullptr;
    return std::fclose(file) == 0;
  }
};

// Reverses in place from both ends: 01 02 03 04 becomes 04 03 02 01.
void swap_bytes(void* p, int width) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0, j = width - 1; i < j; ++i, --j) std::swap(b[i], b[j]);
}

void swap_units(unsigned char* data, std::int64_t bytes, int width) {
  // The bound leaves an incomplete unit at the end untouched instead of running past the block.
  for (std::int64_t i = 0; i + width <= bytes; i += width) swap_bytes(data + i, width);
}

bool empty_name(const char* name) { return name == nullptr || name[0] == '\0'; }

}  // namespace

AnalyzeStruct::~AnalyzeStruct() { std::free(data); }

// The loader, the saver and the creator refuse a code that gives 0 here. A new datatype therefore
// needs a case in this switch, and another in the loader's swap switch if its units are wider than
// a byte.
int VoxelBitSize(int datatype) {
  switch (datatype) {
    case DT_BINARY: return 1;
    case DT_UNSIGNED_CHAR: return 8;
    case DT_SIGNED_SHORT: return 16;
    case DT_SIGNED_INT: return 32;
    case DT_FLOAT: return 32;
    case DT_COMPLEX: return 64;
    case DT_DOUBLE: return 64;
    case DT_RGB: return 24;
    default: return 0;
  }
}

std::int64_t qvbDataBytes(const dsr& hdr) {
  // 64 bits: a 512 x 512 x 256 float volume already overflows 32.
  const std::int64_t bits = static_cast<std::int64_t>(hdr.dim[1]) * hdr.dim[2] *
                            hdr.dim[3] * VoxelBitSize(hdr.datatype);
  // Rounds up to whole bytes, which matters for one-bit voxels: 3 x 3 x 1 gives 9 bits, so 9 / 8 =
  // 1 plus 1 for the remainder, 2 bytes.
  return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

long qvbVoxelOffset(const dsr& hdr) {
  // The loader refuses offsets that are negative or not finite.
  return static_cast<long>(std::trunc(hdr.vox_offset));
}

void swap_short(void* p) { swap_bytes(p, 2); }
// Four bytes, whatever the width of the platform's long; the header's 32-bit integers and floats
// both go through it.
void swap_long(void* p) { swap_bytes(p, 4); }
void swap_double(void* p) { swap_bytes(p, 8); }

// k and d name the same record. Swapping is its own inverse, so a second call would undo the
// first.
void swap_hdr(dsr* h) {
  dsr& k = *h;
  swap_long(&k.sizeof_hdr);
  swap_long(&k.extents);
  swap_short(&k.session_error);
  dsr& d = *h;
  for (int16_t& v : d.dim) swap_short(&v);
  swap_short(&d.unused1);
  swap_short(&d.datatype);
  swap_short(&d.bitpix);
  swap_short(&d.dim_un0);
  for (float& v : d.pixdim) swap_long(&v);
  swap_long(&d.vox_offset);
  swap_long(&d.funused1);
  swap_long(&d.funused2);
  swap_long(&d.cal_max);
  swap_long(&d.cal_min);
  swap_long(&d.compressed);
  swap_long(&d.verified);
  swap_long(&d.glmax);
  swap_long(&d.glmin);
}

std::string qvbParseFileName(const char* name) {
  std::string s = name == nullptr ? std::string() : std::string(name);
  // Only one suffix is removed: "scan.hdr.img" becomes "scan.hdr". A name that is just ".img"
  // becomes empty, as does a null name.
  if (s.size() > 3) {
    const std::string tail = s.substr(s.size() - 4);
    if (tail == ".hdr" || tail == ".img") s.resize(s.size() - 4);
  }
  return s;
}

// Accepts the base name or either file of the pair; both files must open before anything is read.
AnalyzePtr qvbLoadAnalyze3D(const char* name) {
  if (empty_name(name)) fail("error: null filename.");
  const std::string base = qvbParseFileName(name);
  const std::string hdr_name = base + ".hdr";
  const std::string img_name = base + ".img";

  File hdr_file(std::fopen(hdr_name.c_str(), "rb"));
  if (hdr_file.f == nullptr) fail("error: cannot read image " + hdr_name);
  File img_file(std::fopen(img_name.c_str(), "rb"));
  if (img_file.f == nullptr) fail("error: cannot read image " + img_name);

  AnalyzePtr record = std::make_unique<AnalyzeStruct>();
  if (std::fread(&record->hdr, 1, sizeof(dsr), hdr_file.f) != sizeof(dsr))
    fail("error: " + hdr_name + ": header shorter than 348 bytes.");

  // A native header has dim[0] between 0 and 15; nothing else is consulted.
  if (static_cast<uint16_t>(record->hdr.dim[0]) > 15) {
    // In the other byte order a dim[0] of 4 reads as 0x0400 = 1024, well above 15. The unsigned
    // cast makes negative values large, so they lead here too.
    swap_hdr(&record->hdr);
    record->swapped = true;
  }
  const dsr& d = record->hdr;
  if (VoxelBitSize(d.datatype) == 0)
    fail("error: " + hdr_name + ": unknown datatype " + std::to_string(d.datatype) + ".");
  if (d.dim[1] < 1 || d.dim[2] < 1 || d.dim[3] < 1) fail("error: image size error.");

  // The sizes are now between 1 and 32767 and a voxel has at most 64 bits, so the bit count stays
  // below 2^51.
  const std::int64_t bytes = qvbDataBytes(record->hdr);
  // vox_offset is a float; the data start at its whole part.
  const double offset = std::isfinite(d.vox_offset) ? std::trunc(d.vox_offset) : -1.0;
  // An offset that is NaN or infinite has become -1, so the one sign test refuses it along with
  // the negative ones.
  if (offset < 0 || std::fseek(img_file.f, 0, SEEK_END) != 0) fail("image file error.");
  const long file_bytes = std::ftell(img_file.f);
  // Comparing in double keeps a huge offset from overflowing long; when fseek casts it, the offset
  // is known to lie within the file. With offset 352 and 1000 voxel bytes, a file of 1352 bytes or
  // more passes.
  if (file_bytes < 0 || static_cast<double>(file_bytes) - offset < static_cast<double>(bytes) ||
      std::fseek(img_file.f, static_cast<long>(offset), SEEK_SET) != 0)
    fail("image file error.");

  record->data = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(bytes), 1));
  if (record->data == nullptr) fail("error: out of memory.");
  if (std::fread(record->data, 1, static_cast<std::size_t>(bytes), img_file.f) !=
      static_cast<std::size_t>(bytes))
    fail("image file error.");

  if (record->swapped) {
    switch (d.datatype) {
      case DT_SIGNED_SHORT: swap_units(record->data, bytes, 2); break;
      case DT_SIGNED_INT:
      case DT_FLOAT:
      // A complex voxel is a pair of 4-byte floats. Swapping it as one 8-byte unit would also
      // exchange its two parts.
      case DT_COMPLEX: swap_units(record->data, bytes, 4); break;
      case DT_DOUBLE: swap_units(record->data, bytes, 8); break;
      default: break;  // bits, bytes and RGB triples have no byte order
    }
  }
  return record;
}

void qvbSaveAnalyze3D(const char* name, const AnalyzeStruct* record) {
  if (empty_name(name)) fail("null filename.");
  if (record == nullptr) fail("error: null image.");
  if (VoxelBitSize(record->hdr.datatype) == 0) fail("Unknow voxel type.");
  const std::int64_t bytes = qvbDataBytes(record->hdr);
  if (bytes > 0 && record->data == nullptr) fail("error: null image.");

  const std::string base = qvbParseFileName(name);
  const std::string hdr_name = base + ".hdr";
  const std::string img_name = base + ".img";
  // Opening with "wb" empties an existing file, so the checks of name, datatype and block come
  // first and a refused record leaves the old pair untouched.
  File hdr_file(std::fopen(hdr_name.c_str(), "wb"));
  if (hdr_file.f == nullptr) fail("error: cannot write " + hdr_name);
  File img_file(std::fopen(img_name.c_str(), "wb"));
  if (img_file.f == nullptr) fail("error: cannot write " + img_name);

  if (std::fwrite(&record->hdr, 1, sizeof(dsr), hdr_file.f) != sizeof(dsr) || !hdr_file.close())
    fail("error: cannot write " + hdr_name);
  // A negative count would become a huge length in the cast to size_t, so it is held at 0.
  const auto n = static_cast<std::size_t>(bytes > 0 ? bytes : 0);
  if (std::fwrite(record->data, 1, n, img_file.f) != n || !img_file.close())
    fail("error: cannot write " + img_name);
}

AnalyzePtr qvbCreateAnalyze3D2(qvbSize3D size, qvbRes3D res, int datatype) {
  // The header keeps sizes in 16 bits, so a value above 32767 would not survive the casts below.
  if (size.x < 1 || size.y < 1 || size.z < 1 || size.x > INT16_MAX || size.y > INT16_MAX ||
      size.z > INT16_MAX)
    fail("error: image size error.");
  const int bits = VoxelBitSize(datatype);
  if (bits == 0) fail("error: unknown image type.");

  AnalyzePtr record = std::make_unique<AnalyzeStruct>();
  dsr& h = record->hdr;
  h.sizeof_hdr = 348;
  h.extents = 16384;
  h.regular = 'r';
  // Declares four dimensions, the fourth of length 1. The value must stay within 0 to 15, or the
  // loader would take the pair for a swapped one.
  h.dim[0] = 4;
  h.dim[1] = static_cast<int16_t>(size.x);
  h.dim[2] = static_cast<int16_t>(size.y);
  h.dim[3] = static_cast<int16_t>(size.z);
  h.dim[4] = 1;
  std::memcpy(h.vox_units, "mm", 2);
  h.datatype = static_cast<int16_t>(datatype);
  // The loader does not consult bitpix; it sizes the block from datatype, so the two must be set
  // together.
  h.bitpix = static_cast<int16_t>(bits);
  h.pixdim[1] = res.x;
  h.pixdim[2] = res.y;
  h.pixdim[3] = res.z;

  const std::int64_t bytes = qvbDataBytes(h);
  record->data = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(bytes), 1));
  if (record->data == nullptr) fail("error: out of memory.");
  return record;
}

AnalyzePtr qvbCreateAnalyze3D(qvbSize3D size, int datatype) {
  return qvbCreateAnalyze3D2(size, qvbRes3D{1, 1, 1}, datatype);
}

// Frees the voxel block only. The record stays with its AnalyzePtr and its header can still be
// read; clearing data keeps the destructor or a second call from freeing the block again.
void qvbReleaseAnalyze3D(AnalyzeStruct* record) {
  if (record == nullptr) fail("error: null image");
  std::free(record->data);
  record->data = nullptr;
}

qvbSize3D qvbGetAnalyze3DSize(const AnalyzeStruct* record) {
  if (record == nullptr) fail("error: null image.");
  // dim[0] is the number of dimensions, so the sizes start at index 1.
  const int16_t* dim = record->hdr.dim;
  return {dim[1], dim[2], dim[3]};
}

qvbRes3D qvbGetAnalyze3DRes(const AnalyzeStruct* record) {
  if (record == nullptr) fail("error: null image.");
  const float* p = record->hdr.pixdim;
  return {p[1], p[2], p[3]};
}

// Fills a block that the caller has created beforehand with the same three sizes; the target's
// header is checked but not changed.
void qvbAnalyzeStructWiden16(const AnalyzeStruct* source, AnalyzeStruct* target) {
  if (source == nullptr || target == nullptr || source->data == nullptr || target->data == nullptr)
    fail("error: null image.");
  if (source->hdr.datatype != DT_UNSIGNED_CHAR || target->hdr.datatype != DT_SIGNED_SHORT)
    fail("error: image type mismatch.");
  const int16_t* a = source->hdr.dim;
  const int16_t* b = target->hdr.dim;
  if (a[1] != b[1] || a[2] != b[2] || a[3] != b[3]) fail("error: image dimention mismatch.");
  const std::int64_t n = static_cast<std::int64_t>(a[1]) * a[2] * a[3];
  for (std::int64_t i = 0; i < n; ++i) {
    // The source bytes are unsigned, so 200 stays 200, and the range 0 to 255 fits a signed short.
    // memcpy stores the value without treating the byte block as an array of shorts.
    const auto v = static_cast<uint16_t>(source->data[i]);
    std::memcpy(target->data + 2 * i, &v, 2);
  }
}

namespace {

// Text fields need not be terminated within their width.
std::string text(const char* field, std::size_t width) {
  // strnlen stops at the first zero byte or at the width, so a completely filled field is not read
  // past its end.
  return std::string(field, strnlen(field, width));
}

}  // namespace

// k, d and s are three names for one record. Values are printed as they stand in memory, so a
// header that was not brought into native order shows its numbers unswapped.
void ShowHdr(const dsr* h) {
  const dsr& k = *h;
  const dsr& d = *h;
  const dsr& s = *h;
  std::printf("sizeof_hdr: <%d> \n", k.sizeof_hdr);
  std::printf("data_type: <%s> \n", text(k.data_type, sizeof k.data_type).c_str());
  std::printf("db_name: <%s> \n", text(k.db_name, sizeof k.db_name).c_str());
  std::printf("extents: <%d> \n", k.extents);
  std::printf("session_error: <%d> \n", k.session_error);
  std::printf("regular: <%c> \n", k.regular);
  std::printf("hkey_un0: <%c> \n", k.hkey_un0);
  for (int i = 0; i < 8; ++i) std::printf("dim[%d]: <%d> \n", i, d.dim[i]);
  std::printf("vox_units: <%s> \n", text(d.vox_units, sizeof d.vox_units).c_str());
  std::printf("cal_units: <%s> \n", text(d.cal_units, sizeof d.cal_units).c_str());
  std::printf("unused1: <%d> \n", d.unused1);
  std::printf("datatype: <%d> \n", d.datatype);
  std::printf("bitpix: <%d> \n", d.bitpix);
  for (int i = 0; i < 8; ++i) std::printf("pixdim[%d]: <%6.4f> \n", i, d.pixdim[i]);
  std::printf("vox_offset: <%6.4f> \n", d.vox_offset);
  std::printf("funused1: <%6.4f> \n", d.funused1);
  std::printf("funused2: <%6.4f> \n", d.funused2);
  std::printf("funused3: <%6.4f> \n", d.funused3);
  std::printf("cal_max: <%6.4f> \n", d.cal_max);
  std::printf("cal_min: <%6.4f> \n", d.cal_min);
  std::printf("compressed: <%6.4f> \n", d.compressed);
  std::printf("verified: <%6.4f> \n", d.verified);
  std::printf("glmax: <%d> \n", d.glmax);
  std::printf("glmin: <%d> \n", d.glmin);
  std::printf("descrip: <%s> \n", text(s.descrip, sizeof s.descrip).c_str());
  std::printf("aux_file: <%s> \n", text(s.aux_file, sizeof s.aux_file).c_str());
  std::printf("orient: <%d> \n", s.orient);
  std::printf("originator: <%s> \n", text(s.originator, sizeof s.originator).c_str());
  std::printf("generated: <%s> \n", text(s.generated, sizeof s.generated).c_str());
  std::printf("scannum: <%s> \n", text(s.scannum, sizeof s.scannum).c_str());
  std::printf("patient_id: <%s> \n", text(s.patient_id, sizeof s.patient_id).c_str());
  std::printf("exp_date: <%s> \n", text(s.exp_date, sizeof s.exp_date).c_str());
  std::printf("exp_time: <%s> \n", text(s.exp_time, sizeof s.exp_time).c_str());
  std::printf("hist_un0: <%s> \n", text(s.hist_un0, sizeof s.hist_un0).c_str());
  std::printf("views: <%d> \n", s.views);
  std::printf("vols_added: <%d> \n", s.vols_added);
  std::printf("start_field:<%d> \n", s.start_field);
  std::printf("field_skip: <%d> \n", s.field_skip);
  std::printf("omax: <%d> \n", s.omax);
  std::printf("omin: <%d> \n", s.omin);
  std::printf("smax: <%d> \n", s.smax);
  std::printf("smin: <%d> \n", s.smin);
}
