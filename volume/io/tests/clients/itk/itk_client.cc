// Reads every image of the fixture manifest with the toolkit's NIfTI reader alone and
// compares sizes, spacing, component type, voxels and, Analyze aside, origin and
// direction (the toolkit's LPS frame negates the first two world axes). Series are
// read as float images of four dimensions, whose fourth spacing is the repetition
// time, and complex files as images of complex voxels.
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkNiftiImageIO.h>

#include <cmath>
#include <complex>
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

// Origin and direction of the three spatial axes against the manifest's rows.
template <class Origin, class Direction>
std::string check_frame(const Origin& origin, const Direction& direction, const clientcheck::Expected& e) {
  std::string problem;
  const double sign[3] = {-1, -1, 1};
  for (unsigned i = 0; i < 3; ++i) {
    if (!near(origin[i], sign[i] * e.rows[i][3])) problem += " origin";
    for (unsigned j = 0; j < 3; ++j)
      if (!near(direction[i][j], sign[i] * e.rows[i][j] / e.spacing[j])) problem += " direction";
  }
  return problem;
}

template <class Image>
typename Image::Pointer read_typed(const std::string& name) {
  auto reader = itk::ImageFileReader<Image>::New();
  reader->SetImageIO(itk::NiftiImageIO::New());
  reader->SetFileName(name);
  reader->Update();
  return reader->GetOutput();
}

// Sizes, spacing (the repetition time fourth) and frame of a typed image.
template <class Image>
std::string check_typed_geometry(const Image& image, const clientcheck::Expected& e) {
  const int dims[4] = {e.dims[0], e.dims[1], e.dims[2], e.nt};
  const double spacing[4] = {e.spacing[0], e.spacing[1], e.spacing[2], e.tr};
  const auto size = image.GetLargestPossibleRegion().GetSize();
  std::string problem;
  for (unsigned i = 0; i < Image::ImageDimension; ++i) {
    if (static_cast<int>(size[i]) != dims[i]) problem += " size";
    if (!near(image.GetSpacing()[i], spacing[i])) problem += " spacing";
  }
  return problem + check_frame(image.GetOrigin(), image.GetDirection(), e);
}

std::string check_series(const clientcheck::Expected& e) {
  const auto image = read_typed<itk::Image<float, 4>>(e.image);
  std::string problem = check_typed_geometry(*image, e);
  const std::vector<char> raw = clientcheck::raw_bytes(e.raw);
  const std::size_t bytes = image->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(float);
  if (raw.size() != bytes || std::memcmp(raw.data(), image->GetBufferPointer(), bytes) != 0) problem += " voxels";
  return problem;
}

std::string check_complex(const clientcheck::Expected& e) {
  const auto image = read_typed<itk::Image<std::complex<float>, 3>>(e.image);
  std::string problem = check_typed_geometry(*image, e);
  const std::vector<char> raw = clientcheck::raw_bytes(e.raw);
  const std::size_t n = image->GetLargestPossibleRegion().GetNumberOfPixels();
  if (raw.size() != n * 2 * sizeof(float)) return problem + " voxels";
  std::vector<float> pairs(2 * n);
  std::memcpy(pairs.data(), raw.data(), raw.size());
  const std::complex<float>* v = image->GetBufferPointer();
  for (std::size_t i = 0; i < n; ++i)
    if (v[i] != std::complex<float>(pairs[2 * i], pairs[2 * i + 1])) return problem + " voxels";
  return problem;
}

std::string check(const clientcheck::Expected& e) {
  if (e.datatype == 32) return check_complex(e);
  if (e.nt > 1) return check_series(e);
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
    double origin[3], direction[3][3];
    for (unsigned i = 0; i < 3; ++i) {
      origin[i] = io->GetOrigin(i);
      for (unsigned j = 0; j < 3; ++j) direction[i][j] = io->GetDirection(j)[i];
    }
    problem += check_frame(origin, direction, e);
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
