#include "LabelPair.h"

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
  qvbReleaseAnalyze3D(header.get());
  return info;
}

void write_label_pair(const std::string& name, const LabelPairInfo& info, unsigned char*** v) {
  {
    AnalyzePtr out = qvbCreateAnalyze3D2(info.size, info.res, DT_UNSIGNED_CHAR);
    qvbSaveAnalyze3D(name.c_str(), out.get());
    qvbReleaseAnalyze3D(out.get());
  }
  const std::string voxels = name + ".img";
  // y fastest (dim[1]), rows x (dim[2]), slices z (dim[3]).
  if (!raw_write_volume(voxels, v, info.size.y, info.size.x, info.size.z)) {
    std::printf("error: cannot write %s\n", voxels.c_str());
    std::exit(1);
  }
}
