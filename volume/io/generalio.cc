/*
 * Moves volumes, series and complex pairs between image files and memory. A read opens the file,
 * checks the size, brings one stored volume at a time to the wanted voxel type with the header's
 * scaling applied, copies the header's properties, and then turns the result radiological and cuts
 * it to a box where asked. A save runs the other way: sizes are checked, the caller's own volume
 * may be flipped for the duration of the write, the header is filled from it, and the voxels
 * follow. Volumes of a series pass through the open record in time order, because each read or
 * write continues at the file's current position. Failed voxel transfers raise image exceptions,
 * 22 for reads and 23 for saves, while the file queries and complex reads end the process when the
 * image cannot be opened.
 */
#include "io/generalio.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <type_traits>

#include "functions/complexvolume.h"
#include "series/volaris4D.h"

namespace VOLARIS {

// ---- Names --------------------------------------------------------------------------

std::string vqxbasename(const std::string& name) {
  // The returned text has to be released with free, so it is copied into a string first. Where no
  // base name can be made the name comes back unchanged, whereas make_basename reports -1 and
  // leaves its argument alone.
  char* base = VqxMakeBaseName(name.c_str());
  if (base == nullptr) return name;
  std::string out = base;
  std::free(base);
  return out;
}

int make_basename(std::string& name) {
  char* base = VqxMakeBaseName(name.c_str());
  if (base == nullptr) return -1;
  name = base;
  std::free(base);
  return 0;
}

// Keeps everything up to and including the last slash, so a file name can be appended directly:
// "a/b/img" becomes "a/b/". A name without a slash becomes empty and still returns 0; only an
// empty name gives -1.
int find_pathname(std::string& name) {
  NEWMAT::Tracer tr("find_pathname");
  if (name.empty()) return -1;
  const std::size_t slash = name.rfind('/');
  name = (slash == std::string::npos) ? std::string() : name.substr(0, slash + 1);
  return 0;
}

bool vqx_imageexists(const std::string& name) { return VqxFileExists(name.c_str()) != 0; }

// ---- Data-type codes ----------------------------------------------------------------

short dtype(const char*) { return DT_UINT8; }
// The pointer only selects the overload by voxel type and is never read, so a null pointer of the
// right type will do.
short dtype(const short*) { return DT_SIGNED_SHORT; }
short dtype(const int*) { return DT_SIGNED_INT; }
short dtype(const float*) { return DT_FLOAT; }
short dtype(const double*) { return DT_DOUBLE; }

namespace {

// Opens an existing image by its base name for a file query or a complex read, or
// ends the process.
VqxRecord open_or_exit(const std::string& name) {
  // A name without a base name is tried as it stands; free accepts the null pointer left in that
  // case.
  char* base = VqxMakeBaseName(name.c_str());
  const std::string b = base != nullptr ? base : name;
  std::free(base);
  VqxRecord rec(VqxOpen(b.c_str(), "rb"));
  if (!rec) {
    std::cerr << "Cannot open volume " << b << " for reading!\n";
    std::exit(1);
  }
  return rec;
}

}  // namespace

// An image with intensity scaling is reported as float whatever its stored type, since its real
// values need not be whole: a stored 3 with slope 0.5 means 1.5. An empty name gives -1.
short dtype(const std::string& filename) {
  NEWMAT::Tracer tr("dtype");
  if (filename.empty()) return -1;
  VqxRecord rec = open_or_exit(filename);
  short type = 0;
  VqxGetDataType(rec.get(), &type);
  float slope = 1.0f, intercept = 0.0f;
  VqxGetIntensityScaling(rec.get(), &slope, &intercept);
  if (slope != 1.0f || intercept != 0.0f) type = DT_FLOAT;
  VqxClose(rec.get());
  return type;
}

// Picks a voxel type whose range covers the stored one where the five types allow it. Unsigned
// 16-bit reaches 65535, too much for a short, so it goes to int; unsigned 32-bit and the 64-bit
// integers go beyond int and become float, which holds whole numbers exactly only up to 16777216.
short closestTemplatedType(short code) {
  switch (code) {
    case DT_UINT8: case DT_INT8: return DT_UINT8;
    case DT_INT16: return DT_INT16;
    case DT_INT32: case DT_UINT16: return DT_INT32;
    case DT_FLOAT32: case DT_UINT32: case DT_INT64: case DT_UINT64: return DT_FLOAT32;
    case DT_FLOAT64: return DT_FLOAT64;
    case DT_COMPLEX64:
      std::cerr << "COMPLEX not supported as an independent type" << std::endl;
      return -1;
    default:
      // 128-bit floats included: no voxel type holds them.
      std::cerr << "Datatype " << code << " is NOT supported - please check your image" << std::endl;
      return -1;
  }
}

// ---- Opening and file queries -------------------------------------------------------

VQXIO* NewVqxOpen(const std::string& name, const std::string& mode, int type) {
  // Opens by base name, whatever extension the caller gave. The result is null without a message
  // when no base name can be made, and null after a message when the open itself fails; the caller
  // has to test it.
  std::string base = name;
  if (make_basename(base) != 0 || base.empty()) return nullptr;
  VQXIO* rec = VqxXOpen(base.c_str(), mode.c_str(), type);
  if (rec == nullptr) std::cerr << "ERROR: Could not open image " << base << std::endl;
  return rec;
}

VQXIO* NewVqxOpen(const std::string& name, const std::string& mode) { return NewVqxOpen(name, mode, -1); }

// Unlike NewVqxOpen this takes the name as given, without reducing it to a base name, and does not
// return when the open fails.
VQXIO* check_filename(const std::string& name) {
  VQXIO* rec = VqxOpen(name.c_str(), "r");
  if (rec == nullptr) {
    std::cerr << "ERROR: Cannot open volume " << name << " for reading!\n";
    std::exit(1);
  }
  return rec;
}

short vqxFileType(const std::string& name) {
  NEWMAT::Tracer tr("vqxFileType");
  if (name.empty()) return -1;
  VqxRecord rec = open_or_exit(name);
  const short type = static_cast<short>(VqxGetFileType(rec.get()));
  VqxClose(rec.get());
  return type;
}

// The scaling is reset after the clone, which would otherwise bring the source's along. Voxels
// read by VqxReadBuffer already have it applied: a stored 10 with slope 2 is 20 in memory, and
// saved under the same slope it would read back as 40.
void WriteClonedHeader(VQXIO* dest, const VQXIO* src) {
  VqxCloneHeader(dest, src);
  VqxSetIntensityScaling(dest, 1.0f, 0.0f);
}

// ---- Reading ------------------------------------------------------------------------

namespace {

// The stored type whose bytes can go into a T array as they are; VqxReadBuffer compares it with
// the file's code to choose the direct route. The last branch stands for double, so a new voxel
// type needs a branch of its own before it.
template <class T>
constexpr short own_code() {
  if constexpr (std::is_same_v<T, char>) return DT_UINT8;
  else if constexpr (std::is_same_v<T, short>) return DT_INT16;
  else if constexpr (std::is_same_v<T, int>) return DT_INT32;
  else if constexpr (std::is_same_v<T, float>) return DT_FLOAT32;
  else return DT_FLOAT64;
}

// A computed value as T: integer voxel types truncate toward zero through a 32-bit
// integer, saturating out-of-range values (NaN gives 0), and char and short keep the
// low bits of that integer.
template <class T, class V>
T to_voxel(V v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<V>) {
    // For example, 3.9 gives 3 and -2.5 gives -2. For a short, 70000.0 becomes the integer 70000
    // and then 70000 - 65536 = 4464, while 1e12 saturates to 2147483647, whose low 16 bits are -1.
    return static_cast<T>(NUMARIS::saturating_cast<std::int32_t>(v));
  } else {
    return static_cast<T>(v);
  }
}

// Without scaling the values go straight to T, so an int such as 16777217 survives exactly;
// sending it through float would make it 16777216. Scaled values are computed in single precision,
// or in double when the stored type is double: a stored 5 with slope 0.5 and intercept 1 gives
// 3.5, and 3 in an integer volume.
template <class T, class S>
void convert(const void* in, T* out, std::size_t n, bool scaled, float slope, float intercept) {
  const S* v = static_cast<const S*>(in);
  if (!scaled) {
    for (std::size_t i = 0; i < n; ++i) out[i] = to_voxel<T>(v[i]);
  } else if constexpr (std::is_same_v<S, double>) {
    const double a = slope, b = intercept;
    for (std::size_t i = 0; i < n; ++i) out[i] = to_voxel<T>(v[i] * a + b);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = to_voxel<T>(static_cast<float>(v[i]) * slope + intercept);
  }
}

// Turns the run-time type code into the compile-time source type of convert. An unlisted code
// returns false and leaves the output untouched.
template <class T>
bool convert_stored(short code, const void* in, T* out, std::size_t n, bool scaled, float slope, float intercept) {
  switch (code) {
    case DT_UINT8: convert<T, std::uint8_t>(in, out, n, scaled, slope, intercept); return true;
    case DT_INT16: convert<T, std::int16_t>(in, out, n, scaled, slope, intercept); return true;
    case DT_INT32: convert<T, std::int32_t>(in, out, n, scaled, slope, intercept); return true;
    case DT_FLOAT32: convert<T, float>(in, out, n, scaled, slope, intercept); return true;
    case DT_FLOAT64: convert<T, double>(in, out, n, scaled, slope, intercept); return true;
    case DT_INT8: convert<T, std::int8_t>(in, out, n, scaled, slope, intercept); return true;
    case DT_UINT16: convert<T, std::uint16_t>(in, out, n, scaled, slope, intercept); return true;
    case DT_UINT32: convert<T, std::uint32_t>(in, out, n, scaled, slope, intercept); return true;
    case DT_INT64: convert<T, std::int64_t>(in, out, n, scaled, slope, intercept); return true;
    case DT_UINT64: convert<T, std::uint64_t>(in, out, n, scaled, slope, intercept); return true;
    default: return false;
  }
}

// This list has to match the cases of convert_stored. VqxReadBuffer asks here before it reads
// anything and then ignores the result of convert_stored, so a code listed only here would leave
// the caller's buffer unfilled without an error.
bool supported_stored_type(short code) {
  switch (code) {
    case DT_UINT8: case DT_INT16: case DT_INT32: case DT_FLOAT32: case DT_FLOAT64:
    case DT_INT8: case DT_UINT16: case DT_UINT32: case DT_INT64: case DT_UINT64: return true;
    default: return false;
  }
}

// Reads one volume of `bytes` bytes; false after the short-read line.
bool read_whole_volume(VQXIO* file, void* buffer, std::size_t bytes) {
  const std::size_t got = VqxReadVolumeBytes(file, buffer, 1);
  if (got == bytes) return true;
  // The image name may be null, and streaming a null character pointer is undefined, hence the
  // empty text in its place.
  std::cerr << "Vqxread: short read of " << (file->nifti_rec->iname != nullptr ? file->nifti_rec->iname : "")
            << ": expected " << bytes << " bytes, got " << got << std::endl;
  return false;
}

// Reads one volume into a scratch buffer of the caller's, which goes away before the
// record does: the record must not keep pointing at it.
bool read_scratch_volume(VQXIO* file, void* scratch, std::size_t bytes) {
  const bool ok = read_whole_volume(file, scratch, bytes);
  file->nifti_rec->data = nullptr;
  file->borrowed_data = nullptr;
  return ok;
}

// Voxels of one volume of an open file; image exception 99 above INT_MAX.
std::size_t voxel_count(VQXIO* file) {
  int x = 0, y = 0, z = 0, t = 0;
  VqxGetDim(file, &x, &y, &z, &t);
  // The first factor is widened so that the product is formed in 64 bits: 2048 x 2048 x 512 is
  // 2147483648, one above INT_MAX, and would overflow an int. The number of time points is not
  // part of the count.
  const std::int64_t n = static_cast<std::int64_t>(x) * y * z;
  if (x < 0 || y < 0 || z < 0 || n > INT_MAX) imthrow("Out of memory", 99);
  return static_cast<std::size_t>(n);
}

// NEWMAT matrices count rows and columns from 1, the mat44 array from 0.
NEWMAT::Matrix to_newmat(const mat44& m) {
  NEWMAT::Matrix r(4, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r(i + 1, j + 1) = m.m[i][j];
  return r;
}

// Clamps a box on one axis of size n; true when it covers the whole axis.
bool clamp_axis(int& lo, int& hi, int n) {
  // A negative upper limit means the end of the axis. For n = 10, (-1, -1) becomes (0, 9) and is
  // whole, (2, 20) becomes (2, 9), (12, 20) becomes (9, 9), and a reversed (5, 3) collapses to (3,
  // 3).
  int upper = hi >= 0 ? hi : n - 1;
  upper = std::min(upper, n - 1);
  int lower = std::max(lo, 0);
  lower = std::min(lower, upper);
  lo = lower;
  hi = upper;
  return lower == 0 && upper == n - 1;
}

}  // namespace

// Reads the volume at the file's current position into a buffer with room for voxel_count(file)
// elements of T. Returns 0, or -1 after a message for a short read or a stored type it cannot
// convert; running out of memory raises image exception 99 instead.
template <class T>
int VqxReadBuffer(VQXIO* file, T* buffer) {
  const std::size_t n = voxel_count(file);
  short code = 0;
  VqxGetDataType(file, &code);
  float slope = 1.0f, intercept = 0.0f;
  const bool scaled = VqxGetIntensityScaling(file, &slope, &intercept) != 0;

  // With the same type and no scaling the file's bytes are already the wanted voxels, so they go
  // into the caller's buffer without a scratch array.
  if (code == own_code<T>() && !scaled) return read_whole_volume(file, buffer, n * sizeof(T)) ? 0 : -1;
  if (!supported_stored_type(code)) {
    std::cerr << "Vqxread: DT " << code << " not supported" << std::endl;
    return -1;
  }
  // The scratch size follows the stored type and not T: 1000 voxels stored as short need 2000
  // bytes even when they are read into doubles.
  const std::size_t bytes = n * static_cast<std::size_t>(file->nifti_rec->nbyper);
  std::unique_ptr<unsigned char[]> stored(new (std::nothrow) unsigned char[bytes > 0 ? bytes : 1]);
  if (!stored) imthrow("Out of memory for size " + NUMARIS::num2str(static_cast<unsigned long>(n)), 99);
  if (!read_scratch_volume(file, stored.get(), bytes)) return -1;
  convert_stored<T>(code, stored.get(), buffer, n, scaled, slope, intercept);
  return 0;
}

namespace {

// An array of n voxels for a volume to own, zero-filled when asked; image exception
// 99 when it cannot be had.
template <class T>
std::unique_ptr<T[]> new_voxels(std::size_t n, bool zero) {
  // A plain new would throw bad_alloc; the nothrow form gives null, which can be turned into the
  // image exception. At least one element is allocated, so a volume without voxels also gets an
  // array. Unless zero is asked for, the elements of these types are uninitialised and must be
  // filled by the caller.
  std::unique_ptr<T[]> data(new (std::nothrow) T[n > 0 ? n : 1]);
  if (!data) imthrow("Out of memory", 99);
  if (zero) std::fill(data.get(), data.get() + n, T(0));
  return data;
}

// The volume at the file's position as a new array of n voxels of T, zero-filled
// when not read; null after the short-read or DT line.
template <class T>
std::unique_ptr<T[]> read_voxels(VQXIO* file, std::size_t n, bool read_data) {
  std::unique_ptr<T[]> data = new_voxels<T>(n, !read_data);
  if (read_data && VqxReadBuffer(file, data.get()) != 0) data.reset();
  return data;
}

}  // namespace

// Copies the header's properties and leaves the voxels alone. It has to run before any flip or
// cut, since those work from the transforms and the left-right order set here. The time step is
// read with the voxel sizes but not stored; the series reader sets it on the series.
template <class T>
void set_volume_properties(VQXIO* file, volume<T>& vol) {
  float dx = 1, dy = 1, dz = 1, dt = 1;
  VqxGetVoxDim(file, &dx, &dy, &dz, &dt);
  vol.setdims(dx, dy, dz);
  mat44 s, q;
  const short scode = VqxGetStdXform(file, &s);
  const short qcode = VqxGetRigidXform(file, &q);
  vol.set_sform(scode, to_newmat(s));
  vol.set_qform(qcode, to_newmat(q));
  vol.set_storedradiological(VqxGetLeftRightOrder(file) == -1);
  short icode = 0;
  float p1 = 0, p2 = 0, p3 = 0;
  VqxGetIntent(file, &icode, &p1, &p2, &p3);
  vol.set_intent(icode, p1, p2, p3);
  float cmin = 0, cmax = 0;
  VqxGetCalMinMax(file, &cmin, &cmax);
  // The maximum comes first in this call, the minimum first in the header calls.
  vol.setDisplayMaximumMinimum(cmax, cmin);
  char aux[24] = {};
  VqxGetAuxFile(file, aux);
  vol.setAuxFile(aux);
}

template <class T>
int read_volumeROI(volume<T>& vol, const std::string& filename, short& stored_type, bool read_data, int x0, int y0,
                   int z0, int x1, int y1, int z1, bool to_radiological) {
  NEWMAT::Tracer tr("read_volumeROI");
  VqxRecord file(NewVqxOpen(filename, "r"));
  if (!file) imthrow("Failed to read volume " + filename, 22);

  int x = 0, y = 0, z = 0, t = 0;
  VqxGetDim(file.get(), &x, &y, &z, &t);
  // The voxels are read into an array of their own before the target is touched, so a failed read
  // leaves the caller's volume as it was.
  std::unique_ptr<T[]> data = read_voxels<T>(file.get(), voxel_count(file.get()), read_data);
  if (!data) imthrow("Failed to read volume " + filename, 22);

  // Nothing below fails on a sound file: the target changes from here on.
  vol.reinitialize(x, y, z, data.release(), true);
  VqxGetDataType(file.get(), &stored_type);
  set_volume_properties(file.get(), vol);
  VqxClose(file.get());
  file.reset();

  // The turn comes before the cut, so the box's x limits count along the axis of the turned
  // volume. The series reader cuts first, and there they count along the stored axis.
  if (to_radiological && !vol.is_storedradiological()) vol.makeradiological();

  // The single & is deliberate in effect: each call also corrects its pair of limits, and && would
  // stop at the first axis that is not whole and leave the remaining limits unclamped for the cut
  // below.
  const bool whole = clamp_axis(x0, x1, x) & clamp_axis(y0, y1, y) & clamp_axis(z0, z1, z);
  if (!whole) {
    vol.setROIlimits(x0, y0, z0, x1, y1, z1);
    vol.activateROI();
    vol = vol.ROI();
  }
  return 0;
}

template <class T>
int read_volume4DROI(volume4D<T>& vol, const std::string& filename, short& stored_type, bool read_data, int x0,
                     int y0, int z0, int t0, int x1, int y1, int z1, int t1, bool to_radiological) {
  NEWMAT::Tracer tr("read_volume4DROI");
  // The target is emptied before the file is even opened, so unlike the single-volume read, a
  // failure here leaves an empty series and not the old one.
  vol.destroy();
  VqxRecord file(NewVqxOpen(filename, "r"));
  if (!file) imthrow("Failed to read volume " + filename, 22);

  int x = 0, y = 0, z = 0, t = 0;
  VqxGetDim(file.get(), &x, &y, &z, &t);
  const std::size_t n = voxel_count(file.get());
  if (t <= 0) t = 1;
  const bool whole = clamp_axis(x0, x1, x) & clamp_axis(y0, y1, y) & clamp_axis(z0, z1, z);
  // The time range follows the same rule as clamp_axis. With 10 volumes, (3, -1) reads 3 to 9 and
  // (12, 20) reads only volume 9. Skipped volumes are passed over by one seek, after which the
  // loop reads on from there.
  int upper = t1 >= 0 ? t1 : t - 1;
  upper = std::min(upper, t - 1);
  const int first = std::min(std::max(t0, 0), upper);
  if (first > 0) VqxSeekVolume(file.get(), static_cast<std::size_t>(first));

  // Every slot of the series starts as a copy of this zero volume of the box's size.
  volume<T> blank(x1 - x0 + 1, y1 - y0 + 1, z1 - z0 + 1);
  blank = T(0);
  // Volumes already read are dropped before the exception leaves, so the caller never sees a
  // partly filled series.
  auto fail = [&] {
    vol.destroy();
    imthrow("Failed to read volume " + filename, 22);
  };
  for (int ti = first, j = 0; ti <= upper; ++ti, ++j) {
    vol.addvolume(blank);
    volume<T>& slot = vol[j];
    if (whole) {
      // Read straight into the slot: no second array, no copy.
      if (read_data && VqxReadBuffer(file.get(), slot.nsfbegin()) != 0) fail();
      set_volume_properties(file.get(), slot);
      continue;
    }
    // For a partial box the whole stored volume is read first and then cut, so one full grid is
    // held in memory at a time besides the series itself.
    std::unique_ptr<T[]> data = read_voxels<T>(file.get(), n, read_data);
    if (!data) fail();
    volume<T> grid(x, y, z, data.release(), true);
    // The header first: the cut then moves the coded transforms to the box's corner.
    set_volume_properties(file.get(), grid);
    grid.setROIlimits(x0, y0, z0, x1, y1, z1);
    grid.activateROI();
    slot = grid.ROI();
    make_consistent_params(vol, j);
  }
  vol.setROIlimits(vol.limits());

  float dx = 1, dy = 1, dz = 1, dt = 1;
  VqxGetVoxDim(file.get(), &dx, &dy, &dz, &dt);
  vol.setdims(dx, dy, dz, dt);
  VqxGetDataType(file.get(), &stored_type);
  VqxClose(file.get());
  file.reset();

  // The first volume's stored order decides for the whole series; the size test protects the
  // access to it.
  if (to_radiological && vol.tsize() > 0 && !vol[0].is_storedradiological()) vol.makeradiological();
  return 0;
}

// ---- Saving -------------------------------------------------------------------------

template <class T>
int set_vqx_hdr(const volume<T>& vol, VQXIO* file, int t, float tr, float slope) {
  NEWMAT::Tracer trace("set_vqx_hdr");
  const bool empty = vol.xsize() <= 0 || vol.ysize() <= 0 || vol.zsize() <= 0;
  // A volume without voxels is written as one voxel, which is all the saver has.
  if (empty) VqxSetDim(file, 1, 1, 1, t);
  else VqxSetDim(file, vol.xsize(), vol.ysize(), vol.zsize(), t);
  VqxSetDataType(file, dtype(vol));
  VqxSetVoxDim(file, vol.xdim(), vol.ydim(), vol.zdim(), tr);
  VqxSetStdXform(file, static_cast<short>(vol.sform_code()), newmat2mat44(vol.sform_mat()));
  VqxSetRigidXform(file, static_cast<short>(vol.qform_code()), newmat2mat44(vol.qform_mat()));
  VqxSetIntent(file, static_cast<short>(vol.intent_code()), vol.intent_param(1), vol.intent_param(2),
               vol.intent_param(3));
  VqxSetIntensityScaling(file, slope, 0.0f);
  VqxSetCalMinMax(file, vol.getDisplayMinimum(), vol.getDisplayMaximum());
  // The read side takes this text into a 24-character array, so 23 characters leave room for the
  // closing null.
  VqxSetAuxFile(file, vol.getAuxFile().substr(0, 23).c_str());
  return 0;
}

namespace {

// Undoes the saver's own flip of the caller's volume or series when the save ends,
// however it ends. swapLRorder reverses exactly what makeneurological did, also for
// a volume whose transforms carry no code.
template <class V>
class FlipGuard {
 public:
  explicit FlipGuard(V& vol) : vol_(vol) {}
  // A copy of the guard would carry the flag along and swap the volume back a second time, leaving
  // it flipped.
  FlipGuard(const FlipGuard&) = delete;
  FlipGuard& operator=(const FlipGuard&) = delete;
  ~FlipGuard() {
    if (flipped_) vol_.swapLRorder();
  }
  // Turns the volume neurological when it is radiological now.
  void flip() {
    // This looks at the order the volume has now, not at the order it was stored in. A volume that
    // is already neurological is left alone, and the destructor then has nothing to undo.
    if (vol_.left_right_order() != -1) return;
    vol_.makeneurological();
    flipped_ = true;
  }

 private:
  V& vol_;
  bool flipped_ = false;
};

// The header keeps sizes as 16-bit values: larger ones are refused before any file
// is made.
void require_header_sizes(const std::string& filename, int x, int y, int z, int t) {
  if (x > SHRT_MAX || y > SHRT_MAX || z > SHRT_MAX || t > SHRT_MAX)
    imthrow("Failed to write volume " + filename + ": size above 32767", 23);
}

// What a save writes for voxel (0, 0, 0): the buffer, or for a volume without voxels
// its out-of-range value there (the header raises its sizes to one voxel).
template <class T>
const T* first_voxel(const volume<T>& vol) {
  const bool empty = vol.xsize() <= 0 || vol.ysize() <= 0 || vol.zsize() <= 0;
  return empty ? &vol.extrapolate(0, 0, 0) : vol.fbegin();
}

}  // namespace

template <class T>
int save_basic_volume(const volume<T>& vol, const std::string& filename, int filetype, bool keep_orientation) {
  NEWMAT::Tracer tr("save_basic_volume");
  // The size test comes before the flip and the open, so a refused save neither changes the volume
  // nor creates a file.
  require_header_sizes(filename, vol.xsize(), vol.ysize(), vol.zsize(), 1);

  // The savers flip the caller's volume for the write and back afterwards.
  FlipGuard<volume<T>> guard(const_cast<volume<T>&>(vol));
  // Only a volume that was stored neurological is turned back for the file. The const is cast
  // away, so during the save the caller's own voxels may be flipped, and nothing else may use the
  // volume meanwhile. The guard is declared before the file and so outlives it, undoing the flip
  // on exceptions too.
  if (!keep_orientation && !vol.is_storedradiological()) guard.flip();

  VqxRecord file(NewVqxOpen(filename, "wb", filetype));
  if (!file) imthrow("Failed to open volume " + filename + " for writing", 23);
  set_vqx_hdr(vol, file.get(), 1, 1.0f, 1.0f);

  const std::size_t expected = VqxGetVolSize(file.get()) * sizeof(T);
  const std::size_t written = VqxWriteAllVolumes(file.get(), first_voxel(vol));
  // The explicit close gives a result that can be tested, which a destructor could not: buffered
  // data may fail to reach the disk only at this point, even when the write reported the full byte
  // count.
  const int closed = VqxClose(file.get());
  if (written != expected || closed != 0) imthrow("Failed to write volume " + filename, 23);
  return 0;
}

template <class T>
int save_basic_volume4D(const volume4D<T>& vol, const std::string& filename, int filetype, bool keep_orientation) {
  NEWMAT::Tracer tr("save_basic_volume4D");
  // An empty series is reported by -1 and not by an exception, before vol[0] is used.
  if (vol.tsize() < 1) return -1;
  require_header_sizes(filename, vol.xsize(), vol.ysize(), vol.zsize(), vol.tsize());
  const volume<T>& head = vol[0];

  FlipGuard<volume4D<T>> guard(const_cast<volume4D<T>&>(vol));
  if (!keep_orientation && !head.is_storedradiological()) guard.flip();

  VqxRecord file(NewVqxOpen(filename, "wb", filetype));
  if (!file) imthrow("Failed to open volume " + filename + " for writing", 23);
  set_vqx_hdr(head, file.get(), vol.tsize(), vol.tdim(), 1.0f);
  bool ok = VqxWriteHeader(file.get()) == 0;
  // When the volumes have no voxels, only the header is written. Otherwise each volume must write
  // its full byte count, and the loop stops at the first that falls short.
  if (head.nvoxels() != 0) {
    const std::size_t expected = VqxGetVolSize(file.get()) * sizeof(T);
    for (int t = 0; ok && t < vol.tsize(); ++t) ok = VqxWriteVolumes(file.get(), first_voxel(vol[t]), 1) == expected;
  }
  // The close stands before "&& ok" so that it runs after a failed write as well; in the other
  // order it would be skipped.
  ok = VqxClose(file.get()) == 0 && ok;
  if (!ok) imthrow("Failed to write volume " + filename, 23);
  return 0;
}

template <class T>
int save_volume(const volume<T>& vol, const std::string& filename) {
  return save_basic_volume(vol, vqxbasename(filename), -1, false);
}

// ---- Complex images -----------------------------------------------------------------

int VqxReadComplexBuffer(VQXIO* file, float* re, float* im) {
  // Both arrays need room for one volume. A file that is not complex is read as an ordinary float
  // volume, scaling included, and its imaginary part is filled with zeros, so callers need not ask
  // which kind they have.
  const std::size_t n = voxel_count(file);
  short code = 0;
  VqxGetDataType(file, &code);
  if (code != DT_COMPLEX64) {
    if (VqxReadBuffer(file, re) != 0) return -1;
    std::fill(im, im + n, 0.0f);
    return 0;
  }
  const std::unique_ptr<float[]> pairs = new_voxels<float>(2 * n, false);
  if (!read_scratch_volume(file, pairs.get(), 2 * n * sizeof(float))) return -1;
  // Real and imaginary values alternate in the file: the stored floats 1, 2, 3, 4 give the real
  // parts 1, 3 and the imaginary parts 2, 4.
  for (std::size_t i = 0; i < n; ++i) {
    re[i] = pairs[2 * i];
    im[i] = pairs[2 * i + 1];
  }
  return 0;
}

// Interleaves the parts in the order VqxReadComplexBuffer takes them apart. The voxel count comes
// from the file's header, so the sizes must be set before the call and both arrays must be that
// long.
std::size_t VqxWriteComplexVolume(VQXIO* file, const float* re, const float* im) {
  const std::size_t n = voxel_count(file);
  const std::unique_ptr<float[]> pairs = new_voxels<float>(2 * n, false);
  for (std::size_t i = 0; i < n; ++i) {
    pairs[2 * i] = re[i];
    pairs[2 * i + 1] = im[i];
  }
  return VqxWriteVolumes(file, pairs.get(), 1);
}

namespace {

// The two arrays of one volume of a complex read, zero-filled unless read.
struct ComplexArrays {
  std::unique_ptr<float[]> re, im;
};

ComplexArrays read_complex_arrays(VQXIO* file, std::size_t n, bool read, const std::string& filename) {
  // Both arrays exist before any voxel is read, and they free themselves if the read throws, so
  // the caller's volumes stay untouched on failure.
  ComplexArrays a{new_voxels<float>(n, !read), new_voxels<float>(n, !read)};
  if (read && VqxReadComplexBuffer(file, a.re.get(), a.im.get()) != 0)
    imthrow("Failed to read volume " + filename, 22);
  return a;
}

// Checks the two parts of a complex save before anything is touched.
void require_same_sizes(const char* saver, int rx, int ry, int rz, int ix, int iy, int iz) {
  if (rx != ix || ry != iy || rz != iz)
    imthrow(std::string(saver) + ": real and imaginary parts have different sizes", 3);
}

// Opens a complex file for writing in the output type; null after the layer's
// message.
VqxRecord open_complex_for_writing(const std::string& base, const volume<float>& head, int t, float tr) {
  VqxRecord file(VqxOpen(base.c_str(), "w"));
  if (!file) return file;
  set_vqx_hdr(head, file.get(), t, tr, 1.0f);
  // This must follow set_vqx_hdr, which has just entered the float type of the real part, and come
  // before the header is written. Otherwise the header would announce one float per voxel where
  // two are stored.
  VqxSetDataType(file.get(), DT_COMPLEX64);
  return file;
}

}  // namespace

int read_complexvolume(volume<float>& re, volume<float>& im, const std::string& filename, bool read) {
  NEWMAT::Tracer tr("read_complexvolume");
  if (filename.empty()) return -1;
  VqxRecord file = open_or_exit(filename);
  int x = 0, y = 0, z = 0, t = 0;
  VqxGetDim(file.get(), &x, &y, &z, &t);
  ComplexArrays a = read_complex_arrays(file.get(), voxel_count(file.get()), read, filename);

  re.reinitialize(x, y, z, a.re.release(), true);
  im.reinitialize(x, y, z, a.im.release(), true);
  float dx = 1, dy = 1, dz = 1, dt = 1;
  VqxGetVoxDim(file.get(), &dx, &dy, &dz, &dt);
  re.setdims(dx, dy, dz);
  im.setdims(dx, dy, dz);
  // Here only the voxel sizes and the left-right order are taken from the header, and both parts
  // get the same ones. They are turned together, so their voxels keep matching by index.
  const bool radiological = VqxGetLeftRightOrder(file.get()) == -1;
  re.set_storedradiological(radiological);
  im.set_storedradiological(radiological);
  if (!radiological) {
    re.makeradiological();
    im.makeradiological();
  }
  VqxClose(file.get());
  return 0;
}

int read_complexvolume(complexvolume& vol, const std::string& filename) {
  return read_complexvolume(vol.re(), vol.im(), filename, true);
}

int load_complexvolume(volume<float>& re, volume<float>& im, const std::string& filename) {
  return read_complexvolume(re, im, filename, true);
}

int load_complexvolume(complexvolume& vol, const std::string& filename) {
  return read_complexvolume(vol.re(), vol.im(), filename, true);
}

int read_complexvolume4D(volume4D<float>& re, volume4D<float>& im, const std::string& filename, bool read) {
  NEWMAT::Tracer tr("read_complexvolume4D");
  if (filename.empty()) return -1;
  VqxRecord file = open_or_exit(filename);
  int x = 0, y = 0, z = 0, t = 0;
  VqxGetDim(file.get(), &x, &y, &z, &t);
  voxel_count(file.get());  // refuses an oversized header before anything is allocated
  if (t <= 0) t = 1;

  // The old contents are dropped only once the file is open and its size accepted; from here a
  // failure leaves both series empty.
  re.destroy();
  im.destroy();
  volume<float> blank(x, y, z);
  blank = 0.0f;
  for (int j = 0; j < t; ++j) {
    re.addvolume(blank);
    im.addvolume(blank);
    // One call fills both parts, since a stored volume holds them interleaved; calling it once per
    // time point keeps the file's position in step with j.
    if (read && VqxReadComplexBuffer(file.get(), re[j].nsfbegin(), im[j].nsfbegin()) != 0) {
      re.destroy();
      im.destroy();
      imthrow("Failed to read volume " + filename, 22);
    }
  }
  float dx = 1, dy = 1, dz = 1, dt = 1;
  VqxGetVoxDim(file.get(), &dx, &dy, &dz, &dt);
  re.setdims(dx, dy, dz, dt);
  im.setdims(dx, dy, dz, dt);
  const bool radiological = VqxGetLeftRightOrder(file.get()) == -1;
  re[0].set_storedradiological(radiological);
  im[0].set_storedradiological(radiological);
  if (!radiological) {
    re.makeradiological();
    im.makeradiological();
  }
  VqxClose(file.get());
  return 0;
}

int load_complexvolume4D(volume4D<float>& re, volume4D<float>& im, const std::string& filename) {
  return read_complexvolume4D(re, im, filename, true);
}

int save_complexvolume(const volume<float>& re, const volume<float>& im, const std::string& filename) {
  NEWMAT::Tracer tr("save_complexvolume");
  std::string base = filename;
  // A name without a base and a file that cannot be opened give -1, while unequal sizes and failed
  // writes raise exceptions, so callers have both to handle.
  if (make_basename(base) != 0 || base.empty()) return -1;
  require_same_sizes("save_complexvolume", re.xsize(), re.ysize(), re.zsize(), im.xsize(), im.ysize(),
                     im.zsize());
  require_header_sizes(filename, re.xsize(), re.ysize(), re.zsize(), 1);

  FlipGuard<volume<float>> re_guard(const_cast<volume<float>&>(re));
  FlipGuard<volume<float>> im_guard(const_cast<volume<float>&>(im));
  // Each part is turned according to its own stored order and has its own guard, which restores it
  // separately.
  if (!re.is_storedradiological()) re_guard.flip();
  if (!im.is_storedradiological()) im_guard.flip();

  VqxRecord file = open_complex_for_writing(base, re, 1, 1.0f);
  if (!file) return -1;
  // Two floats are stored per voxel, hence the factor 2: a volume of 1000 voxels must report 8000
  // bytes written.
  const std::size_t expected = VqxGetVolSize(file.get()) * 2 * sizeof(float);
  bool ok = VqxWriteHeader(file.get()) == 0;
  ok = ok && VqxWriteComplexVolume(file.get(), first_voxel(re), first_voxel(im)) == expected;
  ok = VqxClose(file.get()) == 0 && ok;
  if (!ok) imthrow("Failed to write volume " + filename, 23);
  return 0;
}

int save_complexvolume(const complexvolume& vol, const std::string& filename) {
  return save_complexvolume(vol.re(), vol.im(), filename);
}

int write_complexvolume(const volume<float>& re, const volume<float>& im, const std::string& filename) {
  return save_complexvolume(re, im, filename);
}

int write_complexvolume(const complexvolume& vol, const std::string& filename) {
  return save_complexvolume(vol.re(), vol.im(), filename);
}

int save_complexvolume4D(const volume4D<float>& re, const volume4D<float>& im, const std::string& filename) {
  NEWMAT::Tracer tr("save_complexvolume4D");
  if (re.tsize() < 1) return -1;
  std::string base = filename;
  if (make_basename(base) != 0 || base.empty()) return -1;
  // The imaginary series may be longer than the real one, whose length sets the number of volumes
  // written; the surplus is left out. A shorter one would be indexed past its end in the loop
  // below, so it is refused here.
  if (im.tsize() < re.tsize()) imthrow("Out of Bounds (time index)", 5);
  require_same_sizes("save_complexvolume4D", re.xsize(), re.ysize(), re.zsize(), im.xsize(), im.ysize(),
                     im.zsize());
  require_header_sizes(filename, re.xsize(), re.ysize(), re.zsize(), re.tsize());

  FlipGuard<volume4D<float>> re_guard(const_cast<volume4D<float>&>(re));
  FlipGuard<volume4D<float>> im_guard(const_cast<volume4D<float>&>(im));
  if (!re[0].is_storedradiological()) re_guard.flip();
  if (!im[0].is_storedradiological()) im_guard.flip();

  VqxRecord file = open_complex_for_writing(base, re[0], re.tsize(), re.tdim());
  if (!file) return -1;
  const std::size_t expected = VqxGetVolSize(file.get()) * 2 * sizeof(float);
  bool ok = VqxWriteHeader(file.get()) == 0;
  for (int t = 0; ok && t < re.tsize(); ++t)
    ok = VqxWriteComplexVolume(file.get(), first_voxel(re[t]), first_voxel(im[t])) == expected;
  ok = VqxClose(file.get()) == 0 && ok;
  if (!ok) imthrow("Failed to write volume " + filename, 23);
  return 0;
}

int write_complexvolume4D(const volume4D<float>& re, const volume4D<float>& im, const std::string& filename) {
  return save_complexvolume4D(re, im, filename);
}

// The templates are defined in this source file, so other sources can link only against the voxel
// types listed below. A further type needs a line there, a dtype overload and a branch in
// own_code.
#define VQX_GENERALIO_INSTANTIATE(T)                                                                        \
  template int VqxReadBuffer<T>(VQXIO*, T*);                                                                \
  template void set_volume_properties<T>(VQXIO*, volume<T>&);                                               \
  template int read_volumeROI<T>(volume<T>&, const std::string&, short&, bool, int, int, int, int, int, int, \
                                 bool);                                                                     \
  template int set_vqx_hdr<T>(const volume<T>&, VQXIO*, int, float, float);                                 \
  template int save_basic_volume<T>(const volume<T>&, const std::string&, int, bool);                       \
  template int save_volume<T>(const volume<T>&, const std::string&);                                        \
  template int read_volume4DROI<T>(volume4D<T>&, const std::string&, short&, bool, int, int, int, int, int, int, \
                                   int, int, bool);                                                         \
  template int save_basic_volume4D<T>(const volume4D<T>&, const std::string&, int, bool);

VQX_GENERALIO_INSTANTIATE(char)
VQX_GENERALIO_INSTANTIATE(short)
VQX_GENERALIO_INSTANTIATE(int)
VQX_GENERALIO_INSTANTIATE(float)
VQX_GENERALIO_INSTANTIATE(double)

#undef VQX_GENERALIO_INSTANTIATE

}  // namespace VOLARIS
