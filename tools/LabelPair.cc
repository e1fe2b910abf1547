/*
 * Carries the label editors' volumes between disk and memory. label_pair_info takes the geometry
 * from a header, and save_label_pair later builds the result's header from it. The voxel reads and
 * writes take their extent from the shared x_size, y_size and z_size instead, so these must be set
 * before any volume call and must agree with the header.
 */
#include "LabelPair.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "RawVolume.h"

LabelPairInfo label_pair_info(const std::string& base) {
  AnalyzePtr header = qvbLoadAnalyze3D(base.c_str());
  if (header->hdr.datatype != DT_UNSIGNED_CHAR) {
    std::printf("error: %s.hdr: expected datatype 2 (unsigned char), got %d\n", base.c_str(),
                header->hdr.datatype);
    std::exit(1);
  }
  LabelPairInfo info{qvbGetAnalyze3DSize(header.get()), qvbGetAnalyze3DRes(header.get()),
                     qvbVoxelOffset(header->hdr)};
  // The sizes were copied into info, so the voxels that came with the header can go.
  qvbReleaseAnalyze3D(header.get());
  return info;
}

// Pass the name without a suffix: qvbSaveAnalyze3D would strip one, but the voxel write appends
// ".img" to the name as given.
void save_label_pair(const std::string& name, const LabelPairInfo& info, unsigned char*** v) {
  AnalyzePtr out = qvbCreateAnalyze3D2(info.size, info.res, DT_UNSIGNED_CHAR);
  qvbSaveAnalyze3D(name.c_str(), out.get());
  qvbReleaseAnalyze3D(out.get());
  labelpair::WriteImageUchar((name + ".img").c_str(), v);
}

namespace labelpair {

int x_size, y_size, z_size;

namespace {

template <typename T>
void read_volume(const char* name, T*** v, long offset) {
  std::size_t got = 0;
  switch (raw_read_volume(name, v, x_size, y_size, z_size, &got, offset)) {
    case RawRead::ok: return;
    case RawRead::cannot_open: std::printf("error: cannot open image file!\n"); break;
    case RawRead::short_file:
      // Casting the first factor makes the whole product 64 bits wide; 2048 x 2048 x 1024 would
      // already overflow int.
      report_short_file(name, static_cast<std::uint64_t>(x_size) * y_size * z_size * sizeof(T), got);
      break;
  }
  std::exit(1);
}

}  // namespace

void ReadImageUchar(const char* name, unsigned char*** v, long offset) { read_volume(name, v, offset); }

void ReadImageUshort(const char* name, unsigned short*** v) { read_volume(name, v, 0); }

void WriteImageUchar(const char* name, unsigned char*** v) {
  if (!raw_write_volume(name, v, x_size, y_size, z_size)) {
    std::printf("error: cannot write %s\n", name);
    std::exit(1);
  }
}

}  // namespace labelpair
