// Reads every image of the fixture manifest with the NIfTI-1 library alone and
// compares sizes, voxel sizes, the repetition time of series, data type, voxels and
// (Analyze aside) transforms.
#include <nifti1_io.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "manifest.h"

namespace {

using clientcheck::near;

std::string check(const clientcheck::Expected& e) {
  // The second argument 1 loads the voxels along with the header; nim->data is compared further
  // down.
  nifti_image* nim = nifti_image_read(e.image.c_str(), 1);
  if (nim == nullptr) return "unreadable";
  std::string problem;
  const int dims[3] = {nim->nx, nim->ny, nim->nz};
  // Only magnitudes are compared, because a header may hold a negative voxel size to mark
  // orientation.
  const float spacing[3] = {std::fabs(nim->dx), std::fabs(nim->dy), std::fabs(nim->dz)};
  for (int i = 0; i < 3; ++i) {
    if (dims[i] != e.dims[i]) problem += " size";
    if (!near(spacing[i], e.spacing[i])) problem += " spacing";
  }
  if (nim->nt != e.nt) problem += " volumes";
  // A series must say that it has four dimensions, and its fourth pixdim counts as the repetition
  // time only if the header's time unit is seconds.
  if (e.nt > 1 && (nim->dim[0] != 4 || !near(nim->pixdim[4], e.tr) || nim->time_units != NIFTI_UNITS_SEC))
    problem += " repetition time";
  if (nim->datatype != e.datatype) problem += " datatype";
  // One complex voxel is two 4-byte floats.
  if (e.datatype == DT_COMPLEX64 && nim->nbyper != 8) problem += " bytes per voxel";
  const std::vector<char> raw = clientcheck::raw_bytes(e.raw);
  // The sizes are compared first, so memcmp runs only when both buffers hold raw.size() bytes.
  if (raw.size() != nim->nvox * static_cast<std::size_t>(nim->nbyper) ||
      std::memcmp(raw.data(), nim->data, raw.size()) != 0)
    problem += " voxels";
  if (e.transforms) {
    // Both codes must be set, since sform and qform are each held against the same manifest rows.
    if (nim->sform_code <= 0 || nim->qform_code <= 0) problem += " codes";
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c)
        if (!near(nim->sto_xyz.m[r][c], e.rows[r][c]) || !near(nim->qto_xyz.m[r][c], e.rows[r][c]))
          problem += " transform";
  }
  nifti_image_free(nim);
  return problem;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nifti_client MANIFEST\n");
    return 2;
  }
  return clientcheck::run_checks(clientcheck::read_manifest(argv[1]), check);
}
