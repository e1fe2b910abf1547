// Reads every image of the fixture manifest with the toolkit's NIfTI reader alone and
// compares sizes, spacing, component type, voxels and, Analyze aside, origin and
// direction (the toolkit's LPS frame negates the first two world axes).
#include <itkNiftiImageIO.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../manifest.h"

namespace {

using clientcheck::near;

int nifti_code(itk::IOComponentEnum c) {
  switch (c) {
    case itk::IOComponentEnum::UCHAR: return 2;
    case itk::IOComponentEnum::SHORT: return 4;
    case itk::IOComponentEnum::INT: return 8;
    case itk::IOComponentEnum::FLOAT: return 16;
    case itk::IOComponentEnum::DOUBLE: return 64;
    default: return -1;
  }
}

std::string check(const clientcheck::Expected& e) {
  itk::NiftiImageIO::Pointer io = itk::NiftiImageIO::New();
  if (!io->CanReadFile(e.image.c_str())) return "not readable";
  io->SetFileName(e.image);
  io->ReadImageInformation();
  std::string problem;
  if (io->GetNumberOfDimensions() != 3) return "dimensions";
  for (unsigned i = 0; i < 3; ++i) {
    if (static_cast<int>(io->GetDimensions(i)) != e.dims[i]) problem += " size";
    // Analyze headers mark radiological storage with a negative x voxel size, which
    // the toolkit passes on as it stands.
    const double spacing = e.transforms ? io->GetSpacing(i) : std::fabs(io->GetSpacing(i));
    if (!near(spacing, e.spacing[i])) problem += " spacing";
  }
  if (nifti_code(io->GetComponentType()) != e.datatype) problem += " datatype";
  itk::ImageIORegion region(3);
  for (unsigned i = 0; i < 3; ++i) {
    region.SetIndex(i, 0);
    region.SetSize(i, io->GetDimensions(i));
  }
  io->SetIORegion(region);
  std::vector<char> buffer(io->GetImageSizeInBytes());
  io->Read(buffer.data());
  const std::vector<char> raw = clientcheck::raw_bytes(e.raw);
  if (raw != buffer) problem += " voxels";
  if (e.transforms) {
    const double sign[3] = {-1, -1, 1};
    for (unsigned i = 0; i < 3; ++i) {
      if (!near(io->GetOrigin(i), sign[i] * e.rows[i][3])) problem += " origin";
      for (unsigned j = 0; j < 3; ++j)
        if (!near(io->GetDirection(j)[i], sign[i] * e.rows[i][j] / e.spacing[j])) problem += " direction";
    }
  }
  return problem;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: itk_client MANIFEST\n");
    return 2;
  }
  // The toolkit warns that Analyze is deprecated on every such file.
  itk::Object::GlobalWarningDisplayOff();
  return clientcheck::run_checks(clientcheck::read_manifest(argv[1]),
                                 [](const clientcheck::Expected& e) -> std::string {
                                   try {
                                     return check(e);
                                   } catch (const itk::ExceptionObject& x) {
                                     return std::string(" ") + x.GetDescription();
                                   }
                                 });
}
