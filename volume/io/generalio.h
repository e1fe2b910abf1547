// Reading and saving VOLARIS::volume<T> and VOLARIS::volume4D<T> (T = char, short,
// int, float, double) and complex images (pairs of float volumes or series)
// through the image-file layer, with the file-name and data-type helpers the
// readers and savers share. Failures are image exceptions (imthrow): 3 and 5 for
// complex parts that do not pair up, 22 for a file that cannot be read, 23 for one
// that cannot be written, 99 for memory.
#ifndef VQX_VOLUME_IO_GENERALIO_H
#define VQX_VOLUME_IO_GENERALIO_H

#include <cstddef>
#include <memory>
#include <string>

#include "core/volaris.h"
#include "io/vqxio.h"

namespace VOLARIS {

template <class T>
class volume4D;
class complexvolume;

// Releases a record (closing a stream still open) when it leaves scope.
struct VqxRecordDeleter {
  void operator()(VQXIO* rec) const { VqxFree(rec); }
};
using VqxRecord = std::unique_ptr<VQXIO, VqxRecordDeleter>;

// ---- Names --------------------------------------------------------------------------

// The name less a known image extension.
std::string vqxbasename(const std::string& name);
// Replaces name by its base name; -1 (name unchanged) when none can be made.
int make_basename(std::string& name);
// Keeps the directory part of name with its final '/', "" when name has none;
// -1 for an empty name.
int find_pathname(std::string& name);
bool vqx_imageexists(const std::string& name);

// ---- Data-type codes ----------------------------------------------------------------

// The NIfTI-1 code of each voxel type; the argument is not examined.
short dtype(const char*);
short dtype(const short*);
short dtype(const int*);
short dtype(const float*);
short dtype(const double*);
template <class T>
short dtype(const volume<T>&) {
  return dtype(static_cast<const T*>(nullptr));
}
template <class T>
short dtype(const volume4D<T>&) {
  return dtype(static_cast<const T*>(nullptr));
}
// The stored code of an image file (16 when it is intensity-scaled); -1 for an
// empty name; ends the process when the file cannot be opened.
short dtype(const std::string& filename);
// The code of the voxel type that best holds a stored type; -1 after a message for
// complex and unsupported types.
short closestTemplatedType(short code);

// ---- Opening and file queries -------------------------------------------------------

// Opens the base name of name; null for an empty base name, or after
// "ERROR: Could not open image <base>" when the layer refuses.
VQXIO* NewVqxOpen(const std::string& name, const std::string& mode, int type);
VQXIO* NewVqxOpen(const std::string& name, const std::string& mode);
// The record of name opened for reading; ends the process when it cannot be opened.
VQXIO* check_filename(const std::string& name);
// The file type of an existing image; -1 for an empty name; ends the process when it
// cannot be opened.
short vqxFileType(const std::string& name);
void WriteClonedHeader(VQXIO* dest, const VQXIO* src);

// ---- Reading ------------------------------------------------------------------------

// Reads the volume at the file's position into buffer (room for one volume),
// converted to T with the header's scaling. 0, or -1 after a message for a short
// read or an unsupported stored type (the buffer is then not to be trusted).
template <class T>
int VqxReadBuffer(VQXIO* file, T* buffer);

// Copies voxel sizes, transforms, stored-radiological flag, intent, display range
// and auxiliary file name from an open file into vol.
template <class T>
void set_volume_properties(VQXIO* file, volume<T>& vol);

// Reads the first volume of a file, optionally in radiological order and cut to a
// box (negative last indices mean the last index). 0 on success; a failure leaves
// vol unchanged.
template <class T>
int read_volumeROI(volume<T>& vol, const std::string& filename, short& stored_type, bool read_data, int x0,
                   int y0, int z0, int x1, int y1, int z1, bool to_radiological = true);

// Reads volumes t0..t1 of a file (negative t1: the last; a header t of 0 counts as
// one volume), each cut to a box of the stored grid, then optionally turns the
// series radiological. The series is emptied first and stays empty when the file
// cannot be opened or read.
template <class T>
int read_volume4DROI(volume4D<T>& vol, const std::string& filename, short& stored_type, bool read_data, int x0,
                     int y0, int z0, int t0, int x1, int y1, int z1, int t1, bool to_radiological = true);

// ---- Saving -------------------------------------------------------------------------

// Writes the volume's sizes, type, voxel sizes, transforms, intent, scaling,
// display range and auxiliary file name into a write record. Always 0.
template <class T>
int set_vqx_hdr(const volume<T>& vol, VQXIO* file, int t, float tr, float slope);

// Saves in the given file type (negative: the environment's). A volume read from a
// neurologically stored file is written neurologically unless keep_orientation; the
// caller's volume leaves in the order it came in, also when the save fails.
template <class T>
int save_basic_volume(const volume<T>& vol, const std::string& filename, int filetype, bool keep_orientation);

// save_basic_volume on the base name, in the environment's output type.
template <class T>
int save_volume(const volume<T>& vol, const std::string& filename);

// Saves a series as one four-dimensional file whose header comes from the first
// volume, the series' repetition time fourth; the orientation rule of
// save_basic_volume follows the first volume. -1 for a series without volumes; a
// first volume without voxels gives a header without data.
template <class T>
int save_basic_volume4D(const volume4D<T>& vol, const std::string& filename, int filetype, bool keep_orientation);

// ---- Complex images -----------------------------------------------------------------
// Files of data type 32: (real, imaginary) float pairs. A file of a real type reads
// as its values converted to float with a zero imaginary part. The readers end the
// process with "Cannot open volume <base> for reading!" when the file cannot be
// opened; the savers give -1 for an empty name or a failed open and raise 23 for a
// failed write, with the parts back in the order they came in either way.

// Reads the volume at the file's position into two arrays of one volume each. 0, or
// -1 after a message for a short read or an unsupported stored type.
int VqxReadComplexBuffer(VQXIO* file, float* re, float* im);
// Writes one volume of pairs at the file's position; the bytes written.
std::size_t VqxWriteComplexVolume(VQXIO* file, const float* re, const float* im);

// Only voxel sizes, the repetition time and the stored-radiological flag come from
// the header (for series, the flag of each first volume only): the parts carry no
// transforms. read false gives the sizes and zero voxels.
int read_complexvolume(volume<float>& re, volume<float>& im, const std::string& filename, bool read = true);
int read_complexvolume(complexvolume& vol, const std::string& filename);
int load_complexvolume(volume<float>& re, volume<float>& im, const std::string& filename);
int load_complexvolume(complexvolume& vol, const std::string& filename);
int read_complexvolume4D(volume4D<float>& re, volume4D<float>& im, const std::string& filename,
                         bool read = true);
int load_complexvolume4D(volume4D<float>& re, volume4D<float>& im, const std::string& filename);

// The header comes from the real part. Parts of different sizes raise image
// exception 3, an imaginary series shorter than the real one 5, before anything is
// flipped or opened.
int save_complexvolume(const volume<float>& re, const volume<float>& im, const std::string& filename);
int save_complexvolume(const complexvolume& vol, const std::string& filename);
int write_complexvolume(const volume<float>& re, const volume<float>& im, const std::string& filename);
int write_complexvolume(const complexvolume& vol, const std::string& filename);
int save_complexvolume4D(const volume4D<float>& re, const volume4D<float>& im, const std::string& filename);
int write_complexvolume4D(const volume4D<float>& re, const volume4D<float>& im, const std::string& filename);

}  // namespace VOLARIS

#endif
