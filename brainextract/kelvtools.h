// What the two brain extraction programs share: their option table, the record
// of per-image intensity and geometry parameters with the estimates that fill it
// and place the initial sphere, the forces that move one surface vertex, the
// drawing of a surface into voxel volumes (mask, outline overlay) and the skull
// search outward from the surface.
#ifndef BRAINEXTRACT_KELVTOOLS_H
#define BRAINEXTRACT_KELVTOOLS_H

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "RunFiles.h"
#include "core/volaris.h"
#include "io/options.h"
#include "mesh.h"

namespace VOLARIS {

// The scalar minus every voxel, as a new volume with the volume's properties.
template <class T>
volume<T> operator-(T value, const volume<T>& vol) {
  volume<T> result(vol);
  const T* in = vol.fbegin();
  T* out = result.nsfbegin();
  const T* end = vol.fend();
  while (in != end) *out++ = static_cast<T>(value - *in++);
  return result;
}

}  // namespace VOLARIS

namespace kelv {

// ---- Option table ---------------------------------------------------------------

extern const std::string title;
extern const std::string examples;

extern Utilities::Option<bool> outline;
extern Utilities::Option<bool> mask;
extern Utilities::Option<bool> skull;
extern Utilities::Option<bool> no_output;
extern Utilities::Option<float> fractional_threshold;
extern Utilities::Option<float> gradient_threshold;
extern Utilities::Option<float> radiusarg;
extern Utilities::Option<float> centerarg;
extern Utilities::Option<bool> apply_thresholding;
extern Utilities::Option<bool> generate_mesh;
extern Utilities::Option<bool> verbose;
extern Utilities::Option<bool> help;

// Registers the twelve options with the parser in table order.
void add_options(Utilities::OptionParser& parser);

// The new-handler of both programs: reports and aborts.
void noMoreMemory();

// The first look at a command line: with no arguments the usage and status 1,
// with -h or --help first (with `help_within`, a first argument holding "-h"
// anywhere, "--help" included) the usage and status 0; otherwise nothing.
std::optional<int> usage_request(const Utilities::OptionParser& parser, int argc, char** argv,
                                 bool help_within = false);

// Parses the options that follow the first `skip` arguments. Returns the exit
// status when the program ends here (a bad option, or -h), nothing when it goes on.
std::optional<int> parse_options(Utilities::OptionParser& parser, int argc, char** argv, int skip);

// Runs a program's extraction with noMoreMemory as the new-handler; a volume
// library exception (which the library has already reported) ends it with -1.
template <class Extract>
int run_extraction(Extract extract) {
  std::set_new_handler(noMoreMemory);
  try {
    return extract();
  } catch (const NEWMAT::BaseException&) {
    return -1;
  }
}

// A file root as the programs use it: trailing ".hdr" and ".img" (each possibly
// followed by ".gz") are stripped from the last path component, repeatedly.
std::string clean_name(const std::string& name);

// Reads an image file as floats: 0, or the program's status once the volume
// library, or one line naming the file, has said why not. The line comes, with
// status -1, for a header that cannot give a volume: a NIfTI-2 file, a dimension
// count outside 1 to 7, a size below 1 (which the library would read as 1), more
// voxels than a volume holds, or more voxel bytes after the data offset than the
// image file holds (decompressed, for a gzip-compressed one); and, with status
// 1, for a voxel size of the declared axes (up to 3) in the header that is 0,
// NaN or Inf, which the reading would turn into 1 mm, and for voxel values
// that are NaN or Inf. A negative voxel size is read as its absolute value:
// the image layer itself writes a radiological pair's x size negated.
int read_image(VOLARIS::volume<float>& vol, const std::string& name);

// The files a read of the image `name` opens (its header and voxel files, one
// file for a single NIfTI-1 file; none when no header is found), and those a
// save of it writes in the environment's output type.
std::vector<std::string> files_read(const std::string& name);
std::vector<std::string> files_written(const std::string& name);

// No file the run writes is one it reads or another it writes; false after one
// line naming both.
bool files_apart(const RunFiles& files);

// An input of a run, named by its role on the command line.
struct NamedVolume {
  std::string role, name;
  const VOLARIS::volume<float>* vol;
};

// The inputs that a run combines voxel by voxel are read in one left-right
// order. A file without a coded transform is read as it is stored, a file
// with a coded neurological transform is flipped along x: mixed, one would be
// the mirror image of the other. False after one line naming one of each.
bool same_left_right_reading(const std::vector<NamedVolume>& inputs);

// The option values the surface can work with: -f from 0 to 1, -r 0 (estimate)
// or more, -g and the three -c values finite; false after one line naming the
// first option that is not.
bool options_usable();

// When the voxel sizes of a volume read from `name` are positive, their product
// (the voxel volume) must reach the smallest normal single-precision number: the
// image-file layer decides the file's left-right order from the sign of that
// product in single precision, where a smaller one fades to 0 and reads as
// neurological. False after one line naming the file.
bool voxel_volume_representable(const VOLARIS::volume<float>& vol, const std::string& name);

// The voxel sizes the surface works with are positive finite numbers; false
// after one line naming the file.
bool voxel_sizes_positive(const VOLARIS::volume<float>& vol, const std::string& name);

// A support or prior volume lies on its image's grid; false after one line
// naming both files and both grids.
bool same_grid(const VOLARIS::volume<float>& image, const std::string& image_name,
               const VOLARIS::volume<float>& other, const std::string& other_name);

// The -c centre (voxels in the image's file order) in the image's working voxel
// order; 0 0 0 (estimate) when the option is not given.
void centre_from_option(const VOLARIS::volume<float>& image, double& cx, double& cy, double& cz);

// ---- Parameters and initial surface ----------------------------------------------

struct kelv_parameters {
  double min = 0;
  double max = 0;
  double t98 = 0;
  double t2 = 0;
  double t = 0;       // brain/background threshold
  double tm = 0;      // median intensity inside the initial sphere
  double radius = 0;  // mm
  double cog_x = 0;   // mm
  double cog_y = 0;
  double cog_z = 0;
};

// The estimates that some volumes cannot give.
enum class EstimateFault {
  empty_support,  // no support voxel above 0
  zero_weight,    // the centre's weights sum to 0
  no_median       // no voxel in the sphere lies strictly between t2 and t98
};

class EstimateError : public std::runtime_error {
 public:
  // image: the position of the image in a series (0 for a single image).
  explicit EstimateError(EstimateFault fault, int image = 0);
  EstimateFault fault() const { return fault_; }
  int image() const { return image_; }

 private:
  EstimateFault fault_;
  int image_;
};

// The one-line report of a fault: the support name for the support faults, the
// image name for the median, or for the median `short_axis` (the cause that
// widened_axis_cause or search_axis_cause gives) when it is not empty.
std::string estimate_message(EstimateFault fault, const std::string& support_name,
                             const std::string& image_name, const std::string& short_axis = "");

// A run that cannot go on; the message is the reason, which the programs print
// after the name of the image.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A final surface that closes around no voxel: its fill has leaked through it.
class EnclosesNoVoxel : public RunError {
 public:
  using RunError::RunError;
};

// min, max, the robust limits t2 and t98 and t = t2 + 0.1 (t98 - t2) of an image.
kelv_parameters intensity_parameters(const VOLARIS::volume<float>& image);

// The head has contrast: its robust limits t2 and t98 differ. Otherwise no
// voxel lies strictly between them and no median, nor a weighted centre,
// exists; false after one line naming the head.
bool has_contrast(const kelv_parameters& p, const std::string& head_name);

// The floor(n/2)-th smallest (counting from 1; the only one for n = 1) of the
// intensities strictly between t2 and t98 at positions strictly inside the
// sphere. Raises EstimateError when there is none.
double median_intensity(const VOLARIS::volume<float>& image, const mesh::Pt& centre, double radius,
                        double t2, double t98);

// The centre (mm) and head radius (mm) the initial sphere is placed with: the
// given ones (voxel position cx, cy, cz not all 0; a radius other than 0) or
// the estimates from the voxels whose support value is above 0: the centre of
// gravity weighted by min(I - t2, t98 - t2), and the radius of a sphere of
// their volume in the image's voxel sizes. Raises EstimateError (an empty
// support, or a centre of no weight).
struct StartSphere {
  mesh::Pt centre;
  double radius = 0;
};
StartSphere start_sphere(const VOLARIS::volume<float>& image, const VOLARIS::volume<float>& support,
                         double radius, double cx, double cy, double cz, double t2, double t98);

// The smoothing weight of the surface rises from weak to strong between local
// curvature radii of 10 mm and 3.33 mm, whatever the mesh's size, so a small
// start sphere is smoothed away before the intensity force can grow it. At the
// default threshold, on heads of 0.5 to 3 mm voxels, spheres up to 5.8 mm
// collapsed and one of 6 mm grew; noise raised that to 7 mm. 7.5 mm keeps a
// margin without refusing the starts that grow.
inline constexpr double kLeastHeadRadius = 15;  // mm
// The head radius from which a start sphere at `centre` holds every voxel of
// the image: twice the distance to its farthest corner voxel. No vertex of
// such a sphere sees the image.
double enclosing_head_radius(const VOLARIS::volume<float>& image, const mesh::Pt& centre);
// A head radius from kLeastHeadRadius to below `most` (an enclosing_head_radius);
// otherwise false after one line naming `source` (the option or the volume the
// radius comes from; `how`, when not empty, says how it gave it), `image_name`
// and that range.
bool start_radius_in_range(double radius, double most, const std::string& source, const std::string& how,
                           const std::string& image_name);

// Fills the record from the image, the support and the given radius and centre
// (mm; 0 and voxel position 0 0 0 mean "estimate") and places the unit sphere m:
// a sphere of half the radius around the centre.
kelv_parameters new_adjust_initial_mesh(const VOLARIS::volume<float>& image, mesh::Mesh& m,
                                        const VOLARIS::volume<float>& support, const double& radius,
                                        double cx, double cy, double cz);
// The same estimate with the voxels brighter than t in place of the support.
kelv_parameters adjust_initial_mesh(const VOLARIS::volume<float>& image, mesh::Mesh& m,
                                    const double& radius, double cx, double cy, double cz);

// The four console lines that report an image's parameters.
void print_parameters(const kelv_parameters& p);

// ---- Axes too short for the surface ----------------------------------------------

// kelv2single works on an axis of the head shorter than kWidenBelow (its
// voxel count times its voxel size, in single precision) with voxels of
// kWidenedVoxel, so that the sphere is not squeezed through a few slices.
inline constexpr float kWidenBelow = 20;     // mm
inline constexpr float kWidenedVoxel = 200;  // mm
inline bool widens(int size, float voxel) { return size * voxel < kWidenBelow; }

// The inward search of a vertex reads the image from 1 mm to kDepth1 mm
// inside the surface, and only when both ends lie in the image; kDepth2 bounds
// the samples that may raise the brain's local intensity.
inline constexpr int kDepth1 = 7;  // mm
inline constexpr int kDepth2 = 3;  // mm

// The cause to report, in place of the fault, when a run finds no median in
// its start sphere or ends with a surface that closes around no voxel on an
// image with an axis too short for the run's working grid: the axis, its
// extent and what it needs; "" when no axis is too short. Such an axis is
// named only once the run has failed, since some heads get through: in
// kelv2single's working grid, 2 and 3 widened planes of a large head did.
//
// kelv2single (the image as read, before its axes are widened): an axis of
// more than one voxel that is widened, across whose coarse planes the surface
// rarely closes.
std::string widened_axis_cause(const VOLARIS::volume<float>& image);
// kelv2 (the grid as read): an axis shorter than the span of the inward
// search, kDepth1 - 1 mm, along which no vertex facing that way reads the
// image, so that the surface collapses.
std::string search_axis_cause(const VOLARIS::volume<float>& image);

// ---- Surface evolution -----------------------------------------------------------

// The settings that every vertex of a step shares.
struct StepSettings {
  double bt = 0;         // global fractional threshold f^0.275
  int boost = 0;         // > 0: smoothing boost in dents
  double incfactor = 0;  // smoothing boost factor of this step
  double E = 0, F = 0;   // curvature constants
  double cog_z = 0;      // mm
  double radius = 0;     // mm
  double gradient = 0;   // vertical change of the local threshold
  int depth1 = 0, depth2 = 0;  // inward search depths, mm
};

inline constexpr int kSteps = 1500;
inline constexpr double kE = 0.20015015015015014;
inline constexpr double kF = 29.955022488755624;

// Smoothing boost of step j of the schedule.
double incfactor(int j);
// Global fractional threshold of an -f value.
double global_threshold(float f);
// Whether step `iteration` measures the mean vertex spacing (0, 50, 100, 200, ...).
bool measures_spacing(int iteration);
// Mean over the vertices of each one's mean distance to its neighbours.
double mean_spacing(const mesh::Mesh& m);

// Intensity factor fi of a vertex at P with outward unit normal n, from the
// inward search ray in the image; 0 when the ray leaves the image.
double intensity_factor(const VOLARIS::volume<float>& image, const mesh::Pt& P, const mesh::Vec& n,
                        double lt, double t2, double tm, double t, int depth1, int depth2);
// The displacement (u1 + u2) + u3 of one vertex in one step.
mesh::Vec vertex_displacement(const mesh::Mpoint& v, const VOLARIS::volume<float>& image,
                              const VOLARIS::volume<float>& prior, double l, double t2, double tm,
                              double t, const StepSettings& s);

// ---- Mask, overlay and skull -----------------------------------------------------

void draw_segment(VOLARIS::volume<short>& vol, const mesh::Pt& p1, const mesh::Pt& p2);
void draw_segment_bis(VOLARIS::volume<float>& vol, const mesh::Pt& p1, const mesh::Pt& p2,
                      double value);
// A copy of vol with every face of m drawn at 0.
VOLARIS::volume<short> draw_mesh(const VOLARIS::volume<short>& vol, const mesh::Mesh& m);
// A copy of the image with every face drawn at the image's maximum.
VOLARIS::volume<float> draw_mesh_bis(const VOLARIS::volume<float>& image, const mesh::Mesh& m);
// 1 outside the surface, 0 on and inside it; RunError when the surface centre
// lies outside the volume.
VOLARIS::volume<short> make_mask_from_mesh(const VOLARIS::volume<float>& image, const mesh::Mesh& m);
// The final surface outlines a region of the volume: RunError when it
// encloses the whole volume, has left it (more than half of its vertices lie
// outside the volume, and it reaches beyond every face: a head cut by some
// faces crosses those only), or EnclosesNoVoxel when it closes around no
// voxel, so that its mask `outside` holds no voxel outside (a surface shrunk
// below the voxels, whose fill leaks).
void check_outlines_a_region(const VOLARIS::volume<short>& outside, const mesh::Mesh& m);
// Marks every voxel of the image darker than t as outside (the -t option).
void mark_darker_voxels(VOLARIS::volume<short>& outside, const VOLARIS::volume<float>& image,
                        double t);
// The image times a short volume of the same size, voxel by voxel.
VOLARIS::volume<float> product(const VOLARIS::volume<float>& image,
                               const VOLARIS::volume<short>& factor);
// The image times (1 - mask).
VOLARIS::volume<float> inside_mesh(const VOLARIS::volume<float>& image, const mesh::Mesh& m);
// 100 at the voxels found as the skull's outer edge, 0 elsewhere.
VOLARIS::volume<float> find_skull(VOLARIS::volume<float>& image, const mesh::Mesh& m, double t2,
                                  double t, double t98);

}  // namespace kelv

#endif
