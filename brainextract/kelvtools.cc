/*
 * Supplies the option table, the checks on files and voxel values, the start sphere, the forces on
 * a vertex, and the drawing and filling that turn a surface into a mask. A run goes from
 * read_image through intensity_parameters and start_sphere to a placed mesh, calls
 * vertex_displacement per vertex and step, and ends in make_mask_from_mesh and
 * check_outlines_a_region. Options are global objects that parse_options fills and later functions
 * read directly. Points are in mm with voxel (0, 0, 0) centred on the origin, so a coordinate
 * divided by the voxel size is a voxel position.
 */
#include "kelvtools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <nifti1_io.h>
#include <zlib.h>

#include "io/generalio.h"
#include "io/vqxio.h"

namespace kelv {

using mesh::Mesh;
using mesh::Mpoint;
using mesh::Pt;
using mesh::Vec;
using VOLARIS::volume;

// ---- Option table ---------------------------------------------------------------

const std::string title = "KELV (Brain Extraction Tool) v2.1";
const std::string examples = "kelv2 <input_fileroot> <output_fileroot> [options]";

Utilities::Option<bool> outline("-o,--outline",
                                "generate brain surface outline overlaid onto original image",
                                Utilities::no_value, false, false);
Utilities::Option<bool> mask("-m,--mask", "generate binary brain mask", Utilities::no_value, false,
                             false);
Utilities::Option<bool> skull("-s,--skull", "generate approximate skull image", Utilities::no_value,
                              false, false);
Utilities::Option<bool> no_output("-n,--nooutput", "don't generate segmented brain image output",
                                  Utilities::no_value, false, false);
Utilities::Option<float> fractional_threshold(
    "-f",
    "~<f>\t\tfractional intensity threshold (0->1); default=0.5; smaller values give larger brain "
    "outline estimates",
    Utilities::one_value, false, 0.35f);
Utilities::Option<float> gradient_threshold(
    "-g",
    "~<g>\t\tvertical gradient in fractional intensity threshold (-1->1); default=0; positive "
    "values give larger brain outline at bottom, smaller at top",
    Utilities::one_value, false, 0.0f);
// 0 stands for an estimate from the head region, so it is not itself a radius that can be asked
// for.
Utilities::Option<float> radiusarg(
    "-r,--radius", "~<r>\thead radius (mm not voxels); initial surface sphere is set to half of this",
    Utilities::one_value, false, 0.0f);
// One option with three values, read by index; was_given tells a centre typed in from the default.
Utilities::Option<float> centerarg("-c",
                                   "~<x y z>\tcentre-of-gravity (voxels not mm) of initial mesh surface.",
                                   Utilities::three_values, false, 0.0f);
Utilities::Option<bool> apply_thresholding("-t,--threshold",
                                           "-apply thresholding to segmented brain image and mask",
                                           Utilities::no_value, false, false);
Utilities::Option<bool> generate_mesh("-e,--mesh", "generates brain surface as mesh in vtk format",
                                      Utilities::no_value, false, false);
Utilities::Option<bool> verbose("-v,--verbose", "switch on diagnostic messages", Utilities::no_value,
                                false, false);
Utilities::Option<bool> help("-h,--help", "displays this help, then exits", Utilities::no_value,
                             false, false);

// The parser is given the global objects themselves, so value() gives the parsed result anywhere
// once parse_options has run. An option missing from this list is not recognised.
void add_options(Utilities::OptionParser& parser) {
  for (Utilities::BaseOption* o : std::initializer_list<Utilities::BaseOption*>{
           &outline, &mask, &skull, &no_output, &fractional_threshold, &gradient_threshold,
           &radiusarg, &centerarg, &apply_thresholding, &generate_mesh, &verbose, &help})
    parser.add_option(*o);
}

// Fits std::set_new_handler. A handler that merely returned would make operator new try again and
// call it without end, so the program stops here.
void noMoreMemory() {
  std::cerr << "Unable to satisfy request for memory" << std::endl;
  std::abort();
}

// An empty result means that the run goes on; a status means that the usage has been printed and
// the program should end with it. With help_within, -h may stand anywhere in the first argument,
// as in my-head; otherwise it must be the whole argument.
std::optional<int> usage_request(const Utilities::OptionParser& parser, int argc, char** argv,
                                 bool help_within) {
  if (argc <= 1) {
    parser.usage();
    return 1;
  }
  const std::string first = argv[1];
  if (help_within ? first.find("-h") != std::string::npos
                  : first == "-h" || first == "--help") {
    parser.usage();
    return 0;
  }
  return std::nullopt;
}

// The first skip arguments are names and are passed over. A bad option gives status 1. The help
// flag is looked at after parsing, so it counts anywhere among the options and gives 0.
std::optional<int> parse_options(Utilities::OptionParser& parser, int argc, char** argv, int skip) {
  try {
    parser.parse_command_line(static_cast<unsigned int>(argc), argv, skip);
  } catch (const Utilities::X_OptionError& e) {
    parser.usage();
    std::cerr << std::endl << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
  if (help.value()) {
    parser.usage();
    return 0;
  }
  return std::nullopt;
}

namespace {

// A number as the console lines print it.
std::string text(double v) {
  // Default stream formatting keeps six significant digits and drops trailing zeros, so 15.0 comes
  // out as 15, where std::to_string would give 15.000000.
  std::ostringstream out;
  out << v;
  return out.str();
}

// The header's size of the file behind `hname` (its first four bytes, either byte
// order); 0 when they cannot be read.
std::int32_t header_size(const char* hname) {
  znzFile f = znzopen(hname, "rb", 1);
  if (znz_isnull(f)) return 0;
  unsigned char b[4] = {};
  const std::size_t got = znzread(b, 1, sizeof b, f);
  znzclose(f);
  if (got != sizeof b) return 0;
  std::int32_t n = 0;
  std::memcpy(&n, b, sizeof n);
  // In native order a file starts with 348 (Analyze, NIfTI-1) or 540 (NIfTI-2). Any other value is
  // swapped once, so the caller can compare with 540 whatever the byte order; a value that is
  // still neither is returned as it is.
  if (n != 348 && n != 540) nifti_swap_4bytes(1, &n);
  return n;
}

// The bytes the gzip-compressed file `name` decompresses to, counted up to
// `enough`; nothing when it does not decompress cleanly (the reading then says
// why). The trailer's length would be cheaper, but it is the last member's
// length only, modulo 2^32, so it proves no file short; counting stops at the
// voxels the reading decompresses anyway.
std::optional<std::uintmax_t> decompressed_bytes(const char* name, std::uintmax_t enough) {
  gzFile f = gzopen(name, "rb");
  if (f == nullptr) return std::nullopt;
  std::vector<char> chunk(1 << 16);
  // The count may overshoot by almost a chunk: for enough = 1000 a long file gives 65536, which
  // still answers whether enough bytes are there.
  std::uintmax_t count = 0;
  int got = 0;
  while (count < enough && (got = gzread(f, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0) count += got;
  // A stream cut short can end without a negative result from gzread, so the error state is asked
  // for as well, and that has to happen before gzclose frees it.
  int error = Z_OK;
  gzerror(f, &error);
  gzclose(f);
  if (got < 0 || error != Z_OK) return std::nullopt;
  return count;
}

// The byte of the image file where the reading starts the voxels. The image
// layer reads a single file whose offset lies inside its own 352 header bytes
// (or is not a number, or beyond an int) from byte 352; such an offset of a pair
// counts as 0, the least its image file can then need.
std::uintmax_t voxel_offset(const nifti_1_header& h, bool single_file) {
  const double stated = h.vox_offset;
  const double least = single_file ? 352 : 0;
  // Tested before the cast, since converting NaN or a value out of range to an integer is
  // undefined. A single file stating 400 gives 400, one stating 100 gives 352, and a pair stating
  // -16 gives 0.
  if (std::isfinite(stated) && stated >= least && stated <= std::numeric_limits<int>::max())
    return static_cast<std::uintmax_t>(stated);
  return static_cast<std::uintmax_t>(least);
}

// 0 when the header of `name` can give a volume the programs work with, or
// could not be read here (the reading itself then reports it); otherwise one
// line naming the file and why, and the program's status: -1 for a header the
// volume library would read as a 1 x 1 x 1 grid, a grid of 0 voxels or an
// allocation it cannot make, 1 for a voxel size the surface cannot work with.
int header_refusal(const std::string& name) {
  // The NIfTI library returns names and headers in memory from malloc, hence std::free as the
  // deleter here and below.
  std::unique_ptr<char, decltype(&std::free)> header_name(nifti_findhdrname(name.c_str()), &std::free);
  if (header_name == nullptr) return 0;
  auto refuse = [&](const std::string& reason, int status = -1) {
    std::cerr << "error: " << name << ": " << reason << std::endl;
    return status;
  };
  // Asked first, because the calls below take the header for a NIfTI-1 structure.
  if (header_size(header_name.get()) == 540)
    return refuse("a NIfTI-2 file; only Analyze 7.5 and NIfTI-1 files can be read");
  int swapped = 0;
  std::unique_ptr<nifti_1_header, decltype(&std::free)> h(nifti_read_header(header_name.get(), &swapped, 0),
                                                           &std::free);
  if (h == nullptr) return 0;
  if (h->dim[0] < 1 || h->dim[0] > 7)
    return refuse("the header gives " + std::to_string(h->dim[0]) +
                  " dimensions (dim[0]), where 1 to 7 are needed");
  // The volume is three-dimensional whatever dim[0] says, so a 2-D header must still hold at least
  // 1 in dim[3].
  const int axes = h->dim[0] < 3 ? 3 : h->dim[0];
  for (int a = 1; a <= axes; ++a)
    if (h->dim[a] < 1)
      return refuse("the header gives " + std::to_string(h->dim[a]) + " voxels along axis " + std::to_string(a));
  // Only the raw header still shows these sizes: the NIfTI library reads 0, NaN
  // and Inf on the declared axes as 1 mm. A negative size is a size: the image
  // layer reads its absolute value, and writes an Analyze pair's x size negated
  // to mark radiological storage.
  for (int a = 1; a <= std::min(3, static_cast<int>(h->dim[0])); ++a)
    if (h->pixdim[a] == 0 || !std::isfinite(h->pixdim[a]))
      return refuse("the voxel size along axis " + std::to_string(a) + " is " + text(h->pixdim[a]) +
                        " mm, where a finite size other than 0 is needed",
                    1);

  // Each dim is a short, so three of them multiply to at most about 3.5e13: far over an int, well
  // within 64 bits. A grid of 1290 cubed (2146689000) passes the test below, one of 1291 cubed
  // (2151685171) does not.
  const std::int64_t voxels = static_cast<std::int64_t>(h->dim[1]) * h->dim[2] * h->dim[3];
  const std::string grid =
      std::to_string(h->dim[1]) + " x " + std::to_string(h->dim[2]) + " x " + std::to_string(h->dim[3]);
  if (voxels > std::numeric_limits<int>::max())
    return refuse("the header gives " + grid + " voxels, more than a volume can hold");
  // The image file must hold the first volume's voxels after the data offset: a
  // header that promises more would only have the reading ask for memory in vain.
  int bytes_per_voxel = 0, swap_size = 0;
  nifti_datatype_sizes(h->datatype, &bytes_per_voxel, &swap_size);
  // Kind 1 is a single file, 2 a NIfTI pair and 0 an Analyze pair. Comparing four characters takes
  // in the terminator of the magic text.
  const int kind = std::strncmp(h->magic, "n+1", 4) == 0 ? 1 : std::strncmp(h->magic, "ni1", 4) == 0 ? 2 : 0;
  std::unique_ptr<char, decltype(&std::free)> image_name(nifti_findimgname(name.c_str(), kind), &std::free);
  // A data type without a known size, or a missing image file, is left for the reading to report.
  if (bytes_per_voxel == 0 || image_name == nullptr) return 0;
  const std::uintmax_t offset = voxel_offset(*h, kind == 1);
  const std::uintmax_t voxel_bytes =
      static_cast<std::uintmax_t>(voxels) * static_cast<std::uintmax_t>(bytes_per_voxel);
  // A 256 x 256 x 128 grid of 2-byte voxels that starts at byte 352 needs 16777568 bytes.
  const std::uintmax_t needed = offset + voxel_bytes;
  std::uintmax_t file_bytes = 0;
  if (nifti_is_gzfile(image_name.get())) {
    // Counting ends once needed is reached. When the refusal below is printed the count fell short
    // of that, so the figure it gives is the file's full length.
    const std::optional<std::uintmax_t> bytes = decompressed_bytes(image_name.get(), needed);
    if (!bytes) return 0;
    file_bytes = *bytes;
  } else {
    std::error_code error;
    // This overload reports through error instead of throwing; a file whose size cannot be had is
    // left to the reading.
    file_bytes = std::filesystem::file_size(image_name.get(), error);
    if (error) return 0;
  }
  if (needed > file_bytes)
    return refuse("the header gives " + grid + " voxels of " + std::to_string(bytes_per_voxel) + " bytes (" +
                  std::to_string(voxel_bytes) + " bytes" +
                  (offset > 0 ? " from byte " + std::to_string(offset) : std::string()) +
                  "), more than the image file " + image_name.get() + " holds (" + std::to_string(file_bytes) +
                  " bytes)");
  return 0;
}

}  // namespace

bool options_usable() {
  auto refuse = [](const char* option, const std::string& reason, const std::string& given) {
    std::cerr << "error: " << option << ": " << reason << ", got " << given << std::endl;
    return false;
  };
  const double f = fractional_threshold.value();
  // Written as a negated range so that NaN, for which each comparison is false, is refused too.
  // Both ends are allowed.
  if (!(f >= 0 && f <= 1)) return refuse("-f", "the fractional intensity threshold must lie from 0 to 1", text(f));
  const double g = gradient_threshold.value();
  if (!std::isfinite(g)) return refuse("-g", "the threshold gradient must be a finite number", text(g));
  const double r = radiusarg.value();
  if (!(r >= 0 && std::isfinite(r)))
    return refuse("-r", "the head radius must be a finite number of mm, 0 or more", text(r));
  if (centerarg.was_given()) {
    const double c[3] = {centerarg.value(0), centerarg.value(1), centerarg.value(2)};
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2]))
      return refuse("-c", "the centre must be three finite voxel coordinates",
                    text(c[0]) + " " + text(c[1]) + " " + text(c[2]));
  }
  return true;
}

// Sizes of 1e-13 mm on each axis multiply to 1e-39, under the smallest normal float of about
// 1.18e-38, and are refused. The product is taken in double, which still holds such values.
bool voxel_volume_representable(const volume<float>& vol, const std::string& name) {
  const double d[3] = {vol.xdim(), vol.ydim(), vol.zdim()};
  for (double v : d)
    if (!(v > 0 && std::isfinite(v))) return true;  // not a product to hold
  const double product = d[0] * d[1] * d[2];
  if (product >= std::numeric_limits<float>::min()) return true;
  std::cerr << "error: " << name << ": voxel sizes " << d[0] << " x " << d[1] << " x " << d[2]
            << " mm give a voxel volume of " << product
            << " mm^3, below single precision, in which the file's left-right order is decided" << std::endl;
  return false;
}

// NaN fails the comparison with 0 and so counts as bad. The message names the first bad axis,
// counted from 1.
bool voxel_sizes_positive(const volume<float>& vol, const std::string& name) {
  const double d[3] = {vol.xdim(), vol.ydim(), vol.zdim()};
  for (int a = 0; a < 3; ++a)
    if (!(d[a] > 0 && std::isfinite(d[a]))) {
      std::cerr << "error: " << name << ": the voxel size along axis " << a + 1 << " is " << d[a]
                << " mm, where a finite size other than 0 is needed" << std::endl;
      return false;
    }
  return true;
}

// Compares voxel counts alone; voxel sizes and transforms may differ.
bool same_grid(const volume<float>& image, const std::string& image_name, const volume<float>& other,
               const std::string& other_name) {
  if (other.xsize() == image.xsize() && other.ysize() == image.ysize() &&
      other.zsize() == image.zsize())
    return true;
  std::cerr << "error: " << other_name << ": grid " << other.xsize() << " x " << other.ysize() << " x "
            << other.zsize() << " differs from the grid " << image.xsize() << " x " << image.ysize()
            << " x " << image.zsize() << " of the image " << image_name << std::endl;
  return false;
}

// Returns 0 when vol is ready for use, and otherwise the status the program should end with. The
// header is judged before the volume library is asked to make room for the voxels.
int read_image(volume<float>& vol, const std::string& name) {
  if (const int status = header_refusal(name)) return status;
  short stored = 0;
  if (VOLARIS::read_volumeROI(vol, name, stored, true, 0, 0, 0, -1, -1, -1, true) < 0) return -1;
  // A NaN or Inf voxel poisons the robust limits, the centre or a vertex's force.
  const auto non_finite = std::count_if(vol.fbegin(), vol.fend(), [](float v) { return !std::isfinite(v); });
  if (non_finite > 0) {
    std::cerr << "error: " << name << ": the file holds non-finite voxel values (NaN or Inf), at " << non_finite
              << (non_finite == 1 ? " voxel" : " voxels") << std::endl;
    return 1;
  }
  return 0;
}

// Lists the files behind a name so that files_apart can compare them with the outputs. An empty
// list means that no header was found.
std::vector<std::string> files_read(const std::string& name) {
  // The image layer opens the base name; the NIfTI library's search then finds
  // the header, and the voxel file of the header's kind.
  const std::string base = VOLARIS::vqxbasename(name);
  std::unique_ptr<char, decltype(&std::free)> header(nifti_findhdrname(base.c_str()), &std::free);
  if (header == nullptr) return {};
  const int kind = VqxBaseFileType(VqxFileType(header.get()));
  std::unique_ptr<char, decltype(&std::free)> voxels(nifti_findimgname(base.c_str(), kind), &std::free);
  std::vector<std::string> files{header.get()};
  // In a single-file image, header and voxels are the same file, which is listed once.
  if (voxels != nullptr && files[0] != voxels.get()) files.push_back(voxels.get());
  return files;
}

// The names come from the image layer itself rather than from a list of extensions kept here, so
// they match what a save will use.
std::vector<std::string> files_written(const std::string& name) {
  // A save reduces the name to its base name twice (the saver, then the
  // opening) before the layer adds the output type's extensions.
  std::string base = VOLARIS::vqxbasename(name);
  VOLARIS::make_basename(base);
  std::unique_ptr<VQXIO, decltype(&VqxFree)> rec(VqxInit(), &VqxFree);
  char* header = nullptr;
  char* voxels = nullptr;
  VqxGetHdrImgNames(base.c_str(), rec.get(), &header, &voxels);
  std::unique_ptr<char, decltype(&std::free)> h(header, &std::free), v(voxels, &std::free);
  std::vector<std::string> files;
  if (h != nullptr) files.push_back(h.get());
  if (v != nullptr && (h == nullptr || files[0] != v.get())) files.push_back(v.get());
  return files;
}

// FirstOverlap gives the wording of the first clash, or an empty text when there is none.
bool files_apart(const RunFiles& files) {
  const std::string overlap = files.FirstOverlap();
  if (overlap.empty()) return true;
  std::cerr << "error: " << overlap << std::endl;
  return false;
}

// Looks for one volume read as stored and one flipped on reading; together they make the refusal,
// whatever their order. An uncoded head with a coded radiological prior passes, since neither is
// flipped.
bool same_left_right_reading(const std::vector<NamedVolume>& inputs) {
  const NamedVolume* uncoded = nullptr;
  const NamedVolume* flipped = nullptr;
  for (const NamedVolume& in : inputs) {
    const volume<float>& v = *in.vol;
    if (v.sform_code() == 0 && v.qform_code() == 0) {
      if (uncoded == nullptr) uncoded = &in;
    } else if (!v.is_storedradiological() && v.left_right_order() == -1) {
      // Stored neurologically and flipped on reading (an inconsistent pair of
      // transforms, order 0, is not flipped).
      if (flipped == nullptr) flipped = &in;
    }
  }
  if (uncoded == nullptr || flipped == nullptr) return true;
  std::cerr << "error: " << uncoded->role << " '" << uncoded->name
            << "' has no coded transform and is read as stored, but " << flipped->role << " '" << flipped->name
            << "' has a coded neurological transform and is read flipped left-right, so one would meet the "
               "other mirrored: store them alike, both without a coded transform (NIfTI qform_code and "
               "sform_code 0, or an Analyze pair without an origin) or both with the same one"
            << std::endl;
  return false;
}

// Leaves 0, 0, 0 without -c, which sphere_of takes as the request for an estimate. The result is
// in voxels of the volume in memory, whose x order can differ from the file's.
void centre_from_option(const volume<float>& image, double& cx, double& cy, double& cz) {
  cx = cy = cz = 0;
  if (!centerarg.was_given()) return;
  NEWMAT::ColumnVector c(4);
  // The fourth entry of 1 lets the translation part of the 4 x 4 matrix act. NEWMAT counts entries
  // from 1, hence c(1) to c(3) below.
  c << centerarg.value(0) << centerarg.value(1) << centerarg.value(2) << 1.0;
  c = image.niftivox2volarisvox_mat() * c;
  cx = c(1);
  cy = c(2);
  cz = c(3);
}

// The directory part is split off first, so that an extension in a folder name stays. Extensions
// are removed until none of the four is left: scans.img/head.img.hdr becomes scans.img/head. Names
// ending in .nii or .nii.gz pass unchanged.
std::string clean_name(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string dir = name.substr(0, start);
  std::string base = name.substr(start);
  auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  bool stripped = true;
  while (stripped) {
    stripped = false;
    for (const char* tail : {".hdr.gz", ".img.gz", ".hdr", ".img"}) {
      if (ends_with(base, tail)) {
        base.erase(base.size() - std::string(tail).size());
        stripped = true;
        // Starts the list again with the shortened name; the loop ends because each round removes
        // characters.
        break;
      }
    }
  }
  return dir + base;
}

// ---- Parameters and initial surface ----------------------------------------------

namespace {

// Short wording for what(), without names; estimate_message builds the line that is printed.
const char* fault_text(EstimateFault fault) {
  switch (fault) {
    case EstimateFault::empty_support: return "support volume has no voxel above 0";
    case EstimateFault::zero_weight: return "weighted centre is undefined (weight sum 0)";
    case EstimateFault::no_median: return "no voxel inside the initial sphere lies between thresh2 and thresh98";
  }
  return "";
}

// Weighted centre over the voxels that `takes_part(x, y, z, intensity)` selects.
template <class Selector>
Pt weighted_centre(const volume<float>& image, double t2, double t98, Selector takes_part) {
  const double xdim = image.xdim(), ydim = image.ydim(), zdim = image.zdim();
  double sx = 0, sy = 0, sz = 0, sw = 0;
  bool any = false;
  const float* p = image.fbegin();
  for (int z = 0; z < image.zsize(); ++z)
    for (int y = 0; y < image.ysize(); ++y)
      for (int x = 0; x < image.xsize(); ++x, ++p) {
        const double intensity = *p;
        if (!takes_part(x, y, z, intensity)) continue;
        any = true;
        // The weight is the brightness above t2, capped so that a few very bright voxels do not
        // draw the centre to them. For t2 = 10 and t98 = 110, an intensity of 60 weighs 50 and one
        // of 500 weighs 100; a selected voxel of 5 weighs -5.
        const double w = std::min(intensity - t2, t98 - t2);
        sx += w * x * xdim;
        sy += w * y * ydim;
        sz += w * z * zdim;
        sw += w;
      }
  // Two separate failures: nothing was selected, or the selected weights add up to 0 and the
  // division below has no result.
  if (!any) throw EstimateError(EstimateFault::empty_support);
  if (sw == 0) throw EstimateError(EstimateFault::zero_weight);
  return Pt(sx / sw, sy / sw, sz / sw);
}

// Takes the region's volume as that of a ball, so r is the cube root of 3V / (4 pi). With 1 mm
// voxels, 4188790 of them give a radius of 100 mm.
template <class Selector>
double region_radius(const volume<float>& image, Selector takes_part) {
  std::int64_t n = 0;
  const float* p = image.fbegin();
  for (int z = 0; z < image.zsize(); ++z)
    for (int y = 0; y < image.ysize(); ++y)
      for (int x = 0; x < image.xsize(); ++x, ++p)
        if (takes_part(x, y, z, *p)) ++n;
  if (n == 0) throw EstimateError(EstimateFault::empty_support);
  const double voxel = static_cast<double>(image.xdim()) * image.ydim() * image.zdim();
  return std::pow(voxel * static_cast<double>(n) * 0.75 / M_PI, 1.0 / 3.0);
}

// The centre (all-zero voxel position: estimate) and the radius (0: estimate),
// with `takes_part` choosing the head region.
template <class Selector>
StartSphere sphere_of(const volume<float>& image, double radius, double cx, double cy, double cz, double t2,
                      double t98, Selector takes_part) {
  StartSphere s;
  // The estimate needs all three to be 0: a position such as 0, 0, 40 is taken as given.
  if (cx == 0 && cy == 0 && cz == 0)
    s.centre = weighted_centre(image, t2, t98, takes_part);
  else
    s.centre = Pt(cx * image.xdim(), cy * image.ydim(), cz * image.zdim());
  // When both centre and radius are given, takes_part is not consulted, so an empty region raises
  // no fault then.
  s.radius = radius != 0 ? radius : region_radius(image, takes_part);
  return s;
}

// The start sphere, the placed mesh and the median.
template <class Selector>
kelv_parameters adjust(const volume<float>& image, Mesh& m, double radius, double cx, double cy,
                       double cz, Selector takes_part) {
  // The limits come first, because the centre's weights need them, and the median last, because it
  // needs centre and radius. The median is sought within p.radius, while the mesh is scaled by
  // half of that.
  kelv_parameters p = intensity_parameters(image);
  const StartSphere s = sphere_of(image, radius, cx, cy, cz, p.t2, p.t98, takes_part);
  p.radius = s.radius;
  p.cog_x = s.centre.X;
  p.cog_y = s.centre.Y;
  p.cog_z = s.centre.Z;
  m.translation(s.centre.X, s.centre.Y, s.centre.Z);
  m.rescale(p.radius * 0.5, s.centre);
  p.tm = median_intensity(image, s.centre, p.radius, p.t2, p.t98);
  return p;
}

}  // namespace

// Keeps the fault and the image's position beside the text, so that the catcher can build a
// message with file names.
EstimateError::EstimateError(EstimateFault fault, int image)
    : std::runtime_error(fault_text(fault)), fault_(fault), image_(image) {}

// A missing median in an image with an axis too short is put down to that axis, whose description
// replaces the usual text. The other two faults concern the support and name it.
std::string estimate_message(EstimateFault fault, const std::string& support_name,
                             const std::string& image_name, const std::string& short_axis) {
  if (fault == EstimateFault::no_median && !short_axis.empty()) return "error: " + image_name + ": " + short_axis;
  switch (fault) {
    case EstimateFault::empty_support:
      return "error: support volume " + support_name + " has no voxel above 0";
    case EstimateFault::zero_weight:
      return "error: weighted centre of " + support_name + " is undefined (weight sum 0)";
    case EstimateFault::no_median:
      return "error: no voxel of " + image_name +
             " inside the initial sphere lies strictly between thresh2 and thresh98";
  }
  return "";
}

// t lies a tenth of the way from t2 to t98: limits of 20 and 220 give 40. Centre, radius and tm
// are left to the functions that place the mesh.
kelv_parameters intensity_parameters(const volume<float>& image) {
  kelv_parameters p;
  p.min = image.min();
  p.max = image.max();
  p.t2 = image.robustmin();
  p.t98 = image.robustmax();
  p.t = p.t2 + 0.1 * (p.t98 - p.t2);
  return p;
}

// Has to hold before median_intensity, which looks strictly between the limits, and before
// find_skull, which divides by the gap between them. A NaN limit counts as no contrast as well.
bool has_contrast(const kelv_parameters& p, const std::string& head_name) {
  if (p.t98 > p.t2) return true;
  std::cerr << "error: " << head_name << ": the head has no contrast: "
            << (p.min == p.max ? "every voxel is " + text(p.min)
                               : "its robust intensity limits thresh2 and thresh98 are both " + text(p.t2))
            << std::endl;
  return false;
}

// support picks the voxels while image supplies their intensities and sizes, so both need the same
// grid. t2 and t98 matter when the centre is estimated.
StartSphere start_sphere(const volume<float>& image, const volume<float>& support, double radius, double cx,
                         double cy, double cz, double t2, double t98) {
  return sphere_of(image, radius, cx, cy, cz, t2, t98,
                   [&](int x, int y, int z, double) { return support(x, y, z) > 0; });
}

// Doubles the distance to the farthest corner voxel, since the start sphere has half the head
// radius. For 101 voxels of 1 mm per axis and a centre at 50, 50, 50 the corner is 86.6 mm away,
// and the result is 173.2 mm.
double enclosing_head_radius(const volume<float>& image, const Pt& centre) {
  // The farthest voxel centre lies at a corner, per axis at the first or the
  // last index, whichever is farther.
  const double c[3] = {centre.X, centre.Y, centre.Z};
  const double last[3] = {(image.xsize() - 1.0) * image.xdim(), (image.ysize() - 1.0) * image.ydim(),
                          (image.zsize() - 1.0) * image.zdim()};
  double sum = 0;
  for (int a = 0; a < 3; ++a) {
    const double d = std::max(std::fabs(c[a]), std::fabs(last[a] - c[a]));
    sum += d * d;
  }
  return 2 * std::sqrt(sum);
}

// Accepts a radius from kLeastHeadRadius up to but not including most. source and how serve the
// wording of the message, and how may be empty.
bool start_radius_in_range(double radius, double most, const std::string& source, const std::string& how,
                           const std::string& image_name) {
  // Tested first, because here the range is empty and there is no radius to advise.
  if (most <= kLeastHeadRadius) {
    std::cerr << "error: " << image_name << ": the volume is too small for the surface: a start sphere of "
              << kLeastHeadRadius / 2 << " mm, the least the surface can grow from, holds all of it" << std::endl;
    return false;
  }
  if (radius >= kLeastHeadRadius && radius < most) return true;
  const std::string why = radius < kLeastHeadRadius
                              ? "the surface's smoothing shrinks a start sphere below " + text(kLeastHeadRadius / 2) +
                                    " mm away before it can grow"
                              : "its start sphere of " + text(radius / 2) +
                                    " mm holds the whole volume, where no vertex sees the image";
  std::cerr << "error: " << source << ": a head radius of " << radius << " mm" << (how.empty() ? "" : " (" + how + ")")
            << " cannot work for " << image_name << ": " << why << "; the head radius must lie from "
            << kLeastHeadRadius << " mm to under " << most << " mm" << std::endl;
  return false;
}

// Collects the voxels strictly between t2 and t98 and strictly inside the ball, and takes a value
// from the lower side of their middle.
double median_intensity(const volume<float>& image, const Pt& centre, double radius, double t2,
                        double t98) {
  const double xdim = image.xdim(), ydim = image.ydim(), zdim = image.zdim();
  const double r2 = radius * radius;
  std::vector<float> values;
  const float* p = image.fbegin();
  for (int z = 0; z < image.zsize(); ++z)
    for (int y = 0; y < image.ysize(); ++y)
      for (int x = 0; x < image.xsize(); ++x, ++p) {
        const double intensity = *p;
        if (!(t2 < intensity && intensity < t98)) continue;
        const double dx = x * xdim - centre.X, dy = y * ydim - centre.Y, dz = z * zdim - centre.Z;
        if (dx * dx + dy * dy + dz * dz < r2) values.push_back(*p);
      }
  if (values.empty()) throw EstimateError(EstimateFault::no_median);
  const std::size_t a = values.size() / 2;
  // Counted from 0, ten values give k = 4, the fifth smallest, and five give k = 1, the second
  // smallest. For a single value a is 0, and a - 1 would wrap around.
  const std::size_t k = a == 0 ? 0 : a - 1;
  // Puts the k-th value in its sorted place without sorting the rest.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// Takes the head region from the support volume, where adjust_initial_mesh takes it from
// brightness.
kelv_parameters new_adjust_initial_mesh(const volume<float>& image, Mesh& m,
                                        const volume<float>& support, const double& radius,
                                        double cx, double cy, double cz) {
  return adjust(image, m, radius, cx, cy, cz,
                [&](int x, int y, int z, double) { return support(x, y, z) > 0; });
}

kelv_parameters adjust_initial_mesh(const volume<float>& image, Mesh& m, const double& radius,
                                    double cx, double cy, double cz) {
  // adjust works the limits out again for itself; they are needed here because the selector
  // compares with t.
  const kelv_parameters limits = intensity_parameters(image);
  return adjust(image, m, radius, cx, cy, cz,
                [&](int, int, int, double intensity) { return intensity > limits.t; });
}

void print_parameters(const kelv_parameters& p) {
  std::cout << "min " << p.min << " thresh2 " << p.t2 << " thresh " << p.t << " thresh98 " << p.t98
            << " max " << p.max << std::endl;
  std::cout << "c-of-g " << p.cog_x << " " << p.cog_y << " " << p.cog_z << " mm" << std::endl;
  std::cout << "radius " << p.radius << " mm" << std::endl;
  std::cout << "median within-brain intensity " << p.tm << std::endl;
}

// ---- Axes too short for the surface ----------------------------------------------

namespace {

// The fewest voxels of `voxel` mm that extend `extent` mm or more, as a voxel
// count times a voxel size in single precision. A header's voxel size may be
// so small that no int holds that count, and single precision no longer
// tells one count from the next: there the quotient itself is the count.
std::string voxels_for(float extent, float voxel) {
  // For an extent of 20 and voxels of 3 the quotient rounds up to 7; 7 x 3 reaches 20 and 6 x 3
  // does not, so neither loop below changes it. The loops matter when the single-precision product
  // falls on the other side of extent than the exact one.
  const double quotient = std::ceil(static_cast<double>(extent) / voxel);
  // Up to 2^24 a float holds each whole number. The negated test also sends an infinite quotient
  // this way, which no int could hold.
  if (!(quotient <= 1 << 24)) return text(quotient);
  int n = std::max(1, static_cast<int>(quotient));
  while (static_cast<float>(n) * voxel < extent) ++n;
  while (n > 1 && static_cast<float>(n - 1) * voxel >= extent) --n;
  return std::to_string(n);
}

// The first axis, of more than `least` voxels, whose voxel count and size
// `too_short` finds too short, described with its extent and what it needs
// (`needed` mm, and `alternative` when not empty); "" when none is.
template <class TooShort>
std::string short_axis(const volume<float>& image, int least, TooShort too_short, const std::string& why,
                       float needed, const std::string& alternative) {
  const int sizes[3] = {image.xsize(), image.ysize(), image.zsize()};
  const float dims[3] = {image.xdim(), image.ydim(), image.zdim()};
  for (int a = 0; a < 3; ++a) {
    // least = 1 exempts an axis of one voxel, and least = 0 exempts none.
    if (sizes[a] <= least || !too_short(sizes[a], dims[a])) continue;
    const bool one = sizes[a] == 1;
    const std::string voxel = text(dims[a]) + " mm";
    return "axis " + std::to_string(a + 1) + " is too short for the surface: its " + std::to_string(sizes[a]) +
           (one ? " voxel of " : " voxels of ") + voxel + (one ? " extends " : " extend ") +
           text(sizes[a] * dims[a]) + " mm, " + why + "; the axis needs at least " + text(needed) + " mm (" +
           voxels_for(needed, dims[a]) + " voxels of " + voxel + ")" + alternative;
  }
  return "";
}

}  // namespace

// To be called while the image still has its file's voxel sizes, since after the widening a short
// axis no longer shows.
std::string widened_axis_cause(const volume<float>& image) {
  return short_axis(image, 1, widens,
                    "and along an axis of more than one voxel shorter than " + text(kWidenBelow) +
                        " mm the surface works with " + text(kWidenedVoxel) +
                        " mm voxels, too coarse for it to close around a brain",
                    kWidenBelow, ", or a single voxel");
}

std::string search_axis_cause(const volume<float>& image) {
  // The samples at depths 1 and kDepth1 lie this far apart. Both must fall inside the volume, or
  // intensity_factor returns 0.
  const float span = kDepth1 - 1;
  return short_axis(image, 0, [span](int size, float voxel) { return size * voxel < span; },
                    "less than the " + text(span) + " mm between the first and the last sample of its inward "
                        "search (1 to " + std::to_string(kDepth1) + " mm inside), so no vertex facing along the "
                        "axis reads the image",
                    span, "");
}

// ---- Surface evolution -----------------------------------------------------------

namespace {

// A voxel coordinate truncated toward zero; -1 (outside every volume) for values
// an int cannot hold and for NaN.
int truncated(double c) {
  // Casting a double that an int cannot hold is undefined, so the range is tested first; NaN fails
  // both comparisons. Truncation sends values between -1 and 0 to index 0.
  return (c > -2147483648.0 && c < 2147483647.0) ? static_cast<int>(c) : -1;
}

double smallest_voxel(const volume<float>& image) {
  // The cap of 1 keeps the sampling step at 1 mm or less on coarse grids.
  return std::min({static_cast<double>(image.xdim()), static_cast<double>(image.ydim()),
                   static_cast<double>(image.zdim()), 1.0});
}

}  // namespace

// Stays at 1000 up to step 1125, then falls along a straight line that would reach 1 at step 1500.
// The branches meet, as the formula too gives 0.25 x 3996 + 1 = 1000 at step 1125.
double incfactor(int j) {
  if (j <= 1125) return 1000.0;
  return ((j / -1500.0) + 1.0) * 4.0 * 999.0 + 1.0;
}

// Maps 0 to 0 and 1 to 1 and lifts the values between: 0.5 becomes about 0.83.
double global_threshold(float f) { return std::pow(static_cast<double>(f), 0.275); }

// True at 0, 50, 100, 200, 300 and so on. Step 0 has to be among them, as the forces divide by the
// spacing.
bool measures_spacing(int iteration) { return iteration == 50 || iteration % 100 == 0; }

// Divides by the vertex count, so the mesh must not be empty.
double mean_spacing(const Mesh& m) {
  double sum = 0;
  for (const Mpoint* v : m._points) sum += v->medium_distance_of_neighbours();
  return sum / m.nvertices();
}

// Looks from P against n, from 1 mm to depth1 mm deep, and compares the darkest value found with a
// threshold between t2 and the brightest. The result is positive where the inside looks bright
// enough, which moves the surface along n, and negative where something dark is met.
double intensity_factor(const volume<float>& image, const Pt& P, const Vec& n, double lt, double t2,
                        double tm, double t, int depth1, int depth2) {
  const double xdim = image.xdim(), ydim = image.ydim(), zdim = image.zdim();
  const double d = smallest_voxel(image);
  // One mm along n, expressed in voxels on each axis.
  const Vec step(n.X / xdim, n.Y / ydim, n.Z / zdim);
  const Pt first = P + (-1.0) * n;
  // The added 0.5 makes the later truncation pick the nearest voxel.
  double cx = first.X / xdim + 0.5, cy = first.Y / ydim + 0.5, cz = first.Z / zdim + 0.5;
  const int x1 = truncated(cx), y1 = truncated(cy), z1 = truncated(cz);
  // The first sample is already 1 mm deep, so depth1 - 1 more reach depth1.
  const double reach = depth1 - 1;
  const int xf = truncated(cx - reach * step.X), yf = truncated(cy - reach * step.Y),
            zf = truncated(cz - reach * step.Z);
  // 0 means no intensity force; smoothing and prior still act on the vertex.
  if (!image.in_bounds(x1, y1, z1) || !image.in_bounds(xf, yf, zf)) return 0.0;

  const float* data = image.fbegin();
  const std::ptrdiff_t sx = image.xsize(), sxy = sx * image.ysize();
  auto at = [&](int x, int y, int z) -> double { return data[x + sx * y + sxy * z]; };
  const double i1 = at(x1, y1, z1);
  // Starting from tm and t keeps the darkest value from exceeding the median and the brightest
  // from falling below t.
  double imin = std::min({tm, i1, at(xf, yf, zf)});
  double imax = std::max(t, i1);
  // The samples between the first and the far one stay inside the volume.
  for (double g = 2; g < depth1; g += d) {
    cx -= d * step.X;
    cy -= d * step.Y;
    cz -= d * step.Z;
    const double v = at(static_cast<int>(cx), static_cast<int>(cy), static_cast<int>(cz));
    imin = std::min(imin, v);
    if (g < depth2) imax = std::max(imax, v);
  }
  // tm caps imax so that something brighter than the typical value does not raise the threshold,
  // and t2 keeps imin from sinking below the robust minimum.
  imax = std::min(tm, imax);
  imin = std::max(t2, imin);
  const double tl = (imax - t2) * lt + t2;
  // For t2 = 0, lt = 0.8 and imax = 100 the threshold tl is 80: a darkest value of 60 gives -0.4,
  // one of 90 gives 0.2. The second form avoids dividing by a gap of 0 or less.
  return imax - t2 > 0 ? 2 * (imin - tl) / (imax - t2) : 2 * (imin - tl);
}

// Adds up three moves: u1 within the surface, u2 along the normal for smoothing, and k * n from
// intensity and prior. The vertex comes in as const; the caller stores the new position.
Vec vertex_displacement(const Mpoint& v, const volume<float>& image, const volume<float>& prior,
                        double l, double t2, double tm, double t, const StepSettings& s) {
  const Pt& P = v.get_coord();
  const Vec n = v.local_normal();
  const Vec sv = v.difference_vector();
  const double sdotn = sv | n;
  // Splits sv into its part along the normal and the rest, st, which is perpendicular to it.
  const Vec sn = sdotn * n;
  const Vec st = sv - sn;
  const Vec u1 = 0.5 * st;

  // Estimates the curvature: with sn 0.2 mm long and l = 4 mm, r is 0.4 / 16 = 0.025 per mm, a
  // bend of 40 mm radius. l must not be 0.
  const double r = 2 * std::fabs(sn | n) / (l * l);
  // A weight between 0 and 1 that is 0.5 where r equals E; with a positive F, sharp bends are
  // smoothed strongly and gentle ones hardly.
  double ws = (1 + std::tanh(s.F * (r - s.E))) / 2;
  // Strengthens the smoothing where it points along n and not against it. With an incfactor of
  // 1000 a weight of 0.002 would become 2 and is capped at 1.
  if (s.boost > 0 && sdotn > 0) ws = std::min(ws * s.incfactor, 1.0);
  const Vec u2 = ws * sn;

  double lt = s.bt;
  // Shifts the threshold with height: for bt = 0.8 and a gradient of 0.3, a vertex one radius
  // above cog_z gets 1.1, clamped to 1, and one a radius below gets 0.5.
  if (s.gradient != 0) lt = std::clamp((P.Z - s.cog_z) * s.gradient / s.radius + s.bt, 0.0, 1.0);

  const double xdim = image.xdim(), ydim = image.ydim(), zdim = image.zdim();
  // Reads the prior at the voxel nearest to P, found with the image's voxel sizes.
  const double q = prior(truncated(P.X / xdim + 0.5), truncated(P.Y / ydim + 0.5),
                         truncated(P.Z / zdim + 0.5));
  const double fi = intensity_factor(image, P, n, lt, t2, tm, t, s.depth1, s.depth2);
  // A prior of 0.5 is neutral, 1 adds 0.5 along n and 0 takes 0.5 away. With q = 0.5, fi = -0.4
  // and l = 4 the move is 0.08 mm against n; the factor l ties the move to the vertex spacing.
  const double k = (q - 0.5 + fi) * (l * 0.05);
  return (u1 + u2) + k * n;
}

// ---- Mask, overlay and skull -----------------------------------------------------

namespace {

// Unlike smallest_voxel this has no cap of 1, so the drawing step follows the grid alone.
double smallest_dim(double xdim, double ydim, double zdim) { return std::min({xdim, ydim, zdim}); }

// The part [lo, hi] of the parameter range of p + s v, 0 <= s <= h, whose points
// lie within a voxel of the volume on every axis; false when there is none (or a
// coordinate is not finite). Keeps the sampling of far-away surfaces bounded.
template <class T>
bool clip_to_volume(const volume<T>& vol, const Pt& p, const Vec& v, double h, double& lo,
                    double& hi) {
  const double pos[3] = {p.X, p.Y, p.Z};
  const double dir[3] = {v.X, v.Y, v.Z};
  const double dims[3] = {vol.xdim(), vol.ydim(), vol.zdim()};
  const int sizes[3] = {vol.xsize(), vol.ysize(), vol.zsize()};
  lo = 0;
  hi = h;
  if (!std::isfinite(h)) return false;
  for (int a = 0; a < 3; ++a) {
    if (!std::isfinite(pos[a]) || !std::isfinite(dir[a])) return false;
    // Voxel 0 spans -0.5 to 0.5 voxels and the last one ends at size - 0.5; one more voxel on
    // either side gives these limits.
    const double low = -1.5 * dims[a], high = (sizes[a] + 0.5) * dims[a];
    // A line parallel to these two faces would divide by 0; it is in or out along its whole
    // length.
    if (dir[a] == 0) {
      if (pos[a] < low || pos[a] > high) return false;
      continue;
    }
    // Parameters at which the line crosses the two limits, in reverse order when dir is negative.
    // The range kept is the overlap over the three axes.
    double t1 = (low - pos[a]) / dir[a], t2 = (high - pos[a]) / dir[a];
    if (t1 > t2) std::swap(t1, t2);
    lo = std::max(lo, t1);
    hi = std::min(hi, t2);
  }
  return lo <= hi;
}

// Samples the segment from p2 to p1 every half of the smallest voxel size and
// writes `value` at the voxels that `to_index` finds inside.
template <class T, class ToIndex>
void draw(volume<T>& vol, const Pt& p1, const Pt& p2, T value, ToIndex to_index) {
  const double xdim = vol.xdim(), ydim = vol.ydim(), zdim = vol.zdim();
  const double half = 0.5 * smallest_dim(xdim, ydim, zdim);
  Vec v = p1 - p2;
  const double h = v.norm();
  // A segment of no length keeps v at 0 and draws the single point p2.
  if (h != 0) v.normalize();
  double lo, hi;
  if (!clip_to_volume(vol, p2, v, h, lo, hi)) return;
  T* data = vol.nsfbegin();
  const std::ptrdiff_t sx = vol.xsize(), sxy = sx * vol.ysize();
  // Starting at a whole multiple of half keeps the samples where they would be without the
  // clipping, so clipping does not change which voxels are drawn.
  for (double k = std::ceil(lo / half); k * half <= hi; ++k) {
    const Pt p = p2 + (k * half) * v;
    const int x = to_index(p.X / xdim + 0.5), y = to_index(p.Y / ydim + 0.5),
              z = to_index(p.Z / zdim + 0.5);
    if (vol.in_bounds(x, y, z)) data[x + sx * y + sxy * z] = value;
  }
}

int floored(double c) {
  // Rounds down where truncated rounds toward zero: -0.3 gives -1, outside the volume, instead of
  // voxel 0.
  const double f = std::floor(c);
  return (f > -2147483648.0 && f < 2147483647.0) ? static_cast<int>(f) : -1;
}

// Every face as a fan of segments from V2 to points along the edge V1 -> V0.
// Faces whose bounding box misses the volume draw nothing and are skipped.
template <class T, class DrawSegment>
void draw_faces(volume<T>& vol, const Mesh& m, DrawSegment segment) {
  const double half = 0.5 * smallest_dim(vol.xdim(), vol.ydim(), vol.zdim());
  const double dims[3] = {vol.xdim(), vol.ydim(), vol.zdim()};
  const int sizes[3] = {vol.xsize(), vol.ysize(), vol.zsize()};
  for (const mesh::Triangle* tri : m._triangles) {
    const Pt& v0 = tri->get_vertice(0)->get_coord();
    const Pt& v1 = tri->get_vertice(1)->get_coord();
    const Pt& v2 = tri->get_vertice(2)->get_coord();
    bool meets = true;
    for (int a = 0; a < 3; ++a) {
      auto c = [a](const Pt& p) { return a == 0 ? p.X : a == 1 ? p.Y : p.Z; };
      const double lo = std::min({c(v0), c(v1), c(v2)}), hi = std::max({c(v0), c(v1), c(v2)});
      // Same margin as in clip_to_volume, so a skipped face is one whose segments would be clipped
      // away.
      if (!(hi >= -1.5 * dims[a] && lo <= (sizes[a] + 0.5) * dims[a])) meets = false;
    }
    if (!meets) continue;
    Vec e = v0 - v1;
    const double h = e.norm();
    if (h != 0) e.normalize();
    // Segments start half the smallest voxel size apart and close up toward v2, so the fan is
    // nowhere wider than at this edge.
    for (double k = 0; k * half <= h; ++k) segment(vol, v1 + (k * half) * e, v2);
  }
}

bool inside_real(const volume<float>& image, double x, double y, double z) {
  // The upper ends are excluded, so truncating the coordinates gives valid indices.
  return x >= 0 && y >= 0 && z >= 0 && x < image.xsize() && y < image.ysize() && z < image.zsize();
}

}  // namespace

void draw_segment(volume<short>& vol, const Pt& p1, const Pt& p2) {
  // Walls are 0, and floored keeps points just below the first voxel from being drawn into it.
  draw<short>(vol, p1, p2, 0, floored);
}

void draw_segment_bis(volume<float>& vol, const Pt& p1, const Pt& p2, double value) {
  // Through truncated, a point whose index lies between -1 and 0 is drawn into voxel 0, unlike in
  // draw_segment.
  draw<float>(vol, p1, p2, static_cast<float>(value), truncated);
}

volume<short> draw_mesh(const volume<short>& vol, const Mesh& m) {
  volume<short> out(vol);
  draw_faces(out, m, [](volume<short>& v, const Pt& a, const Pt& b) { draw_segment(v, a, b); });
  return out;
}

volume<float> draw_mesh_bis(const volume<float>& image, const Mesh& m) {
  volume<float> out(image);
  // The image's own maximum makes the outline as bright as its brightest voxel.
  const double value = image.max();
  draw_faces(out, m,
             [value](volume<float>& v, const Pt& a, const Pt& b) { draw_segment_bis(v, a, b, value); });
  return out;
}

// Draws the surface as a wall of 0 in a volume of 1, then fills from the mean of the vertices,
// clearing the voxels connected to that seed through faces. The wall stops the fill because it is
// already 0, so the result is 0 on and within a closed surface and 1 beyond it. A surface that
// closes around nothing lets the fill run through the volume, which check_outlines_a_region looks
// for.
volume<short> make_mask_from_mesh(const volume<float>& image, const Mesh& m) {
  volume<short> blank(image.xsize(), image.ysize(), image.zsize());
  VOLARIS::copybasicproperties(image, blank);
  std::fill(blank.nsfbegin(), blank.nsfend(), static_cast<short>(1));
  volume<short> filled = draw_mesh(blank, m);

  Pt seed;
  for (const Mpoint* v : m._points) seed += v->get_coord();
  seed /= m.nvertices();
  const int x0 = truncated(seed.X / image.xdim()), y0 = truncated(seed.Y / image.ydim()),
            z0 = truncated(seed.Z / image.zdim());
  // An empty mesh has no centre. The test must come before filled is indexed with the seed.
  if (m.nvertices() == 0 || !filled.in_bounds(x0, y0, z0))
    throw RunError("surface centre lies outside the volume (see -c, -r, -f and -g)");

  // Voxels are cleared as they are pushed, so each enters the stack once; the
  // cleared set is the same as clearing them when they are popped.
  const int nx = filled.xsize(), ny = filled.ysize(), nz = filled.zsize();
  const std::ptrdiff_t sx = nx, sxy = sx * ny;
  short* data = filled.nsfbegin();
  std::vector<std::ptrdiff_t> stack;
  std::ptrdiff_t start = x0 + sx * y0 + sxy * z0;
  data[start] = 0;
  stack.push_back(start);
  while (!stack.empty()) {
    const std::ptrdiff_t i = stack.back();
    stack.pop_back();
    // Undoes the index x + sx * y + sxy * z: in a grid 10 wide and 20 high, 1234 gives z = 6, y =
    // 3 and x = 4.
    const int z = static_cast<int>(i / sxy);
    const int y = static_cast<int>((i - z * sxy) / sx);
    const int x = static_cast<int>(i - z * sxy - y * sx);
    auto visit = [&](bool inside, std::ptrdiff_t j) {
      // inside is tested first, so j is not used as an index when it lies beyond an edge.
      if (inside && data[j] == 1) {
        data[j] = 0;
        stack.push_back(j);
      }
    };
    // Without the test on x, i - 1 at x = 0 would be the last voxel of the row before.
    visit(x > 0, i - 1);
    visit(y > 0, i - sx);
    visit(z > 0, i - sxy);
    visit(x + 1 < nx, i + 1);
    visit(y + 1 < ny, i + sx);
    visit(z + 1 < nz, i + sxy);
  }
  return filled;
}

// Expects the mask as make_mask_from_mesh returns it: mark_darker_voxels can set voxels to 1,
// which would hide a fill that leaked. Throws RunError for a surface that has left the volume and
// EnclosesNoVoxel for one that closes around nothing.
void check_outlines_a_region(const volume<short>& outside, const Mesh& m) {
  const double dims[3] = {outside.xdim(), outside.ydim(), outside.zdim()};
  const int sizes[3] = {outside.xsize(), outside.ysize(), outside.zsize()};
  double lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    // Starting from infinities lets the first vertex set both ends.
    lo[a] = std::numeric_limits<double>::infinity();
    hi[a] = -lo[a];
  }
  int beyond = 0;
  Pt centre;
  for (const Mpoint* v : m._points) {
    const Pt& p = v->get_coord();
    const double c[3] = {p.X, p.Y, p.Z};
    // The volume's faces lie half a voxel beyond the outer voxel centres; a vertex on a lower face
    // counts as inside, one on an upper face does not.
    bool in = true;
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], c[a]);
      hi[a] = std::max(hi[a], c[a]);
      in = in && c[a] >= -0.5 * dims[a] && c[a] < (sizes[a] - 0.5) * dims[a];
    }
    beyond += !in;
    centre += p;
  }
  const int n = m.nvertices();
  // A brain outline may cross the volume's faces where the head does, most of
  // it even for a slab or a bar of a head; a surface mostly beyond every face
  // outlines the volume, not a brain.
  bool every_face = true;
  for (int a = 0; a < 3; ++a)
    every_face = every_face && lo[a] < -0.5 * dims[a] && hi[a] >= (sizes[a] - 0.5) * dims[a];
  // Both conditions are needed: a surface that crosses the six faces passes with 500 of 1000
  // vertices outside and is refused with 501.
  if (every_face && 2 * beyond > n)
    throw RunError(beyond == n ? std::string("the final surface encloses the whole volume, so it outlines no brain "
                                             "(see -r, -f, -g and the prior)")
                               : "the final surface has left the volume: " + std::to_string(beyond) + " of its " +
                                     std::to_string(n) +
                                     " vertices lie outside it, beyond every face (see -r, -f, -g and the prior)");
  // A single voxel left at 1 shows that the fill did not take the whole volume.
  if (std::find(outside.fbegin(), outside.fend(), static_cast<short>(1)) != outside.fend()) return;
  // Every voxel inside, from a surface inside the volume: it closes around
  // none, and the fill has leaked through it.
  centre /= n;
  double mean = 0;
  for (const Mpoint* v : m._points) mean += (v->get_coord() - centre).norm();
  mean /= n;
  throw EnclosesNoVoxel("the final surface, of mean radius " + text(mean) +
                        " mm, closes around no voxel: its mask would be the whole volume (see -f, -g and the prior)");
}

// Two pointers walk both volumes in storage order, so the sizes must agree. A voxel equal to t
// stays as it was, and one already at 1 is not cleared.
void mark_darker_voxels(volume<short>& outside, const volume<float>& image, double t) {
  short* out = outside.nsfbegin();
  for (const float* in = image.fbegin(); in != image.fend(); ++in, ++out)
    if (t > *in) *out = 1;
}

// Starts from a copy of image, so the result keeps its voxel sizes and other properties. With 1 -
// outside as the factor, voxels beyond the surface become 0.
volume<float> product(const volume<float>& image, const volume<short>& factor) {
  if (image.xsize() != factor.xsize() || image.ysize() != factor.ysize() ||
      image.zsize() != factor.zsize())
    VOLARIS::imthrow("Attempted to multiply images/ROIs of different sizes", 3);
  volume<float> out(image);
  float* o = out.nsfbegin();
  const short* f = factor.fbegin();
  for (float* end = out.nsfend(); o != end; ++o, ++f) *o *= static_cast<float>(*f);
  return out;
}

volume<float> inside_mesh(const volume<float>& image, const Mesh& m) {
  return product(image, static_cast<short>(1) - make_mask_from_mesh(image, m));
}

// For each voxel on the drawn surface, searches up to 30 mm along the normal for the brightest
// point, then for the darkest point before it, then for the largest early rise between the two,
// and sets the voxel there to 100. Other voxels stay 0. The image is not const because its
// interpolation method is switched, and it stays switched afterwards.
volume<float> find_skull(volume<float>& image, const Mesh& m, double t2, double t, double t98) {
  volume<float> result(image);
  std::fill(result.nsfbegin(), result.nsfend(), 0.0f);
  volume<short> blank(image.xsize(), image.ysize(), image.zsize());
  VOLARIS::copybasicproperties(image, blank);
  std::fill(blank.nsfbegin(), blank.nsfend(), static_cast<short>(1));
  const volume<short> surface = draw_mesh(blank, m);
  const double xdim = image.xdim(), ydim = image.ydim(), zdim = image.zdim();
  const double d = smallest_dim(xdim, ydim, zdim);
  const double half = 0.5 * d;
  image.setinterpolationmethod(VOLARIS::trilinearinterp);
  // Must not be 0, since brightness is divided by it below; the caller rules that out with
  // has_contrast.
  const double range = t98 - t2;

  for (const Mpoint* v : m._points) {
    const Pt& P = v->get_coord();
    const Vec n = v->local_normal();
    // One mm along the normal in voxels, so s below counts mm while the points are voxel
    // positions.
    const Vec nv(n.X / xdim, n.Y / ydim, n.Z / zdim);
    double e = 0;
    for (const Mpoint* nb : v->_neighbours) e = std::max(e, (nb->get_coord() - P).norm());
    // Half the longest edge, rounded up to whole mm, sets the box searched around the vertex.
    const double r = std::ceil(e / 2);
    const int zlo = floored(P.Z / zdim - r / zdim), zhi = floored(r / zdim + P.Z / zdim);
    const int ylo = floored(P.Y / ydim - r / ydim), yhi = floored(r / ydim + P.Y / ydim);
    const int xlo = floored(P.X / xdim - r / xdim), xhi = floored(r / xdim + P.X / xdim);
    for (int z = zlo; z <= zhi; ++z)
      for (int y = ylo; y <= yhi; ++y)
        for (int x = xlo; x <= xhi; ++x) {
          if (surface(x, y, z) != 0) continue;
          const Pt Q(x * xdim, y * ydim, z * zdim);
          double nearest = 10000;
          for (const Mpoint* nb : v->_neighbours) nearest = std::min(nearest, (Q - *nb).norm());
          // Leaves a voxel to a neighbouring vertex that lies nearer, which avoids repeating the
          // search; at equal distance both vertices take it.
          if ((Q - P).norm() > nearest) continue;

          auto point = [&](double s, double& px, double& py, double& pz) {
            px = x + s * nv.X;
            py = y + s * nv.Y;
            pz = z + s * nv.Z;
          };
          double px, py, pz;
          // Brightest point above t along the outward normal.
          double imax = 0, smax = 0;
          bool bright = false;
          for (double s = 0; s < 30; s += half) {
            point(s, px, py, pz);
            const double val = image.interpolate(static_cast<float>(px), static_cast<float>(py),
                                                 static_cast<float>(pz));
            // The strict comparison keeps the nearest of equally bright points.
            if (val > t && (!bright || val > imax)) {
              imax = val;
              smax = s;
              bright = true;
            }
          }
          if (!bright) continue;
          // Darkest point before it, farther points preferred among equals.
          double best = -3;
          if (smax > -3) {
            double score = -1000000;
            for (double s = -3; s < smax; s += half) {
              point(s, px, py, pz);
              if (!inside_real(image, px, py, pz)) continue;
              const double val = image.interpolate(static_cast<float>(px), static_cast<float>(py),
                                                   static_cast<float>(pz));
              // Trades distance against darkness: with a range of 100, a point 3 mm farther out
              // gains 0.1 and so wins over one that is less than 10 units darker.
              const double sc = s / 30 - val / range;
              if (sc > score) {
                score = sc;
                best = s;
              }
            }
          }
          // The largest first rise after the darkest point is the skull's outer edge.
          double f = 0, rise = 0, sg = 0;
          bool found = false;
          point(best, px, py, pz);
          // f holds the value before the current sample; it starts at the darkest point, or stays
          // 0 when that lies outside the volume.
          if (inside_real(image, px, py, pz))
            f = image.interpolate(static_cast<float>(px), static_cast<float>(py),
                                  static_cast<float>(pz));
          for (double s = best + d; s < smax; s += half) {
            point(s, px, py, pz);
            if (!inside_real(image, px, py, pz)) continue;
            const double h = image.interpolate(static_cast<float>(px), static_cast<float>(py),
                                               static_cast<float>(pz));
            // Values of 10, 12, 30 and 35 rise by 2, 18 and 5: the last rise is smaller than the
            // largest so far, so the walk stops and sg stays at the sample of 30. Level or falling
            // samples are passed over.
            if (h - f > 0) {
              if (h - f > rise) {
                rise = h - f;
                sg = s;
                found = true;
              } else {
                break;
              }
            }
            f = h;
          }
          // No rise before the bright point means that there is no edge to mark.
          if (!found) continue;
          point(sg, px, py, pz);
          if (inside_real(image, px, py, pz))
            result.value(static_cast<int>(px), static_cast<int>(py), static_cast<int>(pz)) = 100.0f;
        }
  }
  return result;
}

}  // namespace kelv
