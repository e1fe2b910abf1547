/*
 * Extracts the brain from one image: the support volume gives a start sphere, the forces of image
 * and prior evolve the surface, and the mask it encloses yields the chosen outputs.
 * kelv2single_main checks the four names and the options before extract reads a file. Short axes
 * get larger voxel sizes for the evolution, so image, mesh and mask share a working grid, and save
 * puts the input's sizes back at the end. The intensity limits and the centre stay fixed during
 * the steps, while l is passed by reference and carries the last measured spacing.
 */
#include "kelv2single.h"

#include <iostream>
#include <string>

#include "io/generalio.h"
#include "kelvtools.h"

namespace kelv {

using mesh::Mesh;
using VOLARIS::volume;

void step_of_computation(const volume<float>& image, Mesh& m, const volume<float>& prior, double bt,
                         int boost, double incfactor, int iteration, double& l, double t2, double tm,
                         double t, double E, double F, double cog_z, double radius, double gradient,
                         int depth1, int depth2) {
  // At other steps l keeps its last value, so the caller must hand in the same variable
  // throughout.
  if (measures_spacing(iteration)) l = mean_spacing(m);
  const StepSettings s{bt, boost, incfactor, E, F, cog_z, radius, gradient, depth1, depth2};
  // Targets go to _update_coord first; moving a vertex at once would let the later ones see a
  // half-moved surface.
  for (mesh::Mpoint* v : m._points)
    v->_update_coord = v->get_coord() + vertex_displacement(*v, image, prior, l, t2, tm, t, s);
  m.update();
}

namespace {

const char* const kNotEnough = "error: not enough arguments, use kelv -h for help";
const char* const kNamesFirst =
    "error : two first arguments should be input and output names, see kelv -h for help";

// The input's voxel sizes go back into a volume made on the working grid just
// before it is saved.
struct VoxelSizes {
  float x, y, z;
  template <class T>
  void apply(volume<T>& vol) const {
    vol.setdims(x, y, z);
  }
};

// Changes the sizes of vol itself, so work on it in the working grid has to be finished before it
// comes here.
template <class T>
bool save(volume<T>& vol, const std::string& name, const VoxelSizes& sizes) {
  sizes.apply(vol);
  return VOLARIS::save_volume(vol, name) >= 0;
}

// kelv2single_main fills this by position from argv[1] to argv[4], so the order of the members is
// the order of the arguments.
struct Names {
  std::string input, output, support, prior;
};

// The files the run reads and, with the options given, writes.
RunFiles run_files(const Names& names) {
  RunFiles files;
  auto reads = [&](const std::string& role, const std::string& name) {
    for (const std::string& f : files_read(name)) files.Reads(role, f);
  };
  auto writes = [&](const std::string& role, const std::string& name) {
    for (const std::string& f : files_written(name)) files.Writes(role, f);
  };
  reads("HEAD", names.input);
  reads("SUPPORT", names.support);
  reads("PRIOR", names.prior);
  const std::string& root = names.output;
  // These conditions mirror the saves in extract: an output added there needs its line here, or it
  // could overwrite an input unnoticed.
  if (!no_output.value()) writes("OUT", root);
  if (mask.value()) writes("OUT_mask", root + "_mask");
  if (outline.value()) writes("OUT_overlay", root + "_overlay");
  // The mesh is saved under just this name, so no image extensions are worked out.
  if (generate_mesh.value()) files.Writes("OUT_mesh.vtk", root + "_mesh.vtk");
  if (skull.value()) writes("OUT_skull", root + "_skull");
  return files;
}

// Everything after the options: reading, estimate, evolution and outputs.
int extract(const Names& names) {
  volume<float> image, support, prior;
  if (const int status = read_image(image, names.input)) return status;
  if (const int status = read_image(support, names.support)) return status;
  if (const int status = read_image(prior, names.prior)) return status;
  // Support and prior are looked up by the image's voxel indices, which needs equal grids.
  if (!same_grid(image, names.input, support, names.support) ||
      !same_grid(image, names.input, prior, names.prior))
    return 1;
  if (!voxel_volume_representable(image, names.input) || !voxel_volume_representable(support, names.support) ||
      !voxel_volume_representable(prior, names.prior))
    return 1;
  if (!same_left_right_reading({{"HEAD", names.input, &image},
                                {"SUPPORT", names.support, &support},
                                {"PRIOR", names.prior, &prior}}))
    return 1;
  if (!files_apart(run_files(names))) return 1;

  double cx, cy, cz;
  centre_from_option(image, cx, cy, cz);
  const float f = fractional_threshold.value();
  const double bt = global_threshold(f);

  // Axes shorter than 20 mm (a few slices) get 200 mm voxels while the surface
  // works on the image, so that the sphere is not squeezed through them.
  const VoxelSizes input{image.xdim(), image.ydim(), image.zdim()};
  // This too must come before the widening, because an axis is no longer short once its voxels are
  // enlarged.
  const std::string short_axis = widened_axis_cause(image);
  if (widens(image.xsize(), image.xdim())) image.setxdim(kWidenedVoxel);
  if (widens(image.ysize(), image.ydim())) image.setydim(kWidenedVoxel);
  if (widens(image.zsize(), image.zdim())) image.setzdim(kWidenedVoxel);
  if (!voxel_sizes_positive(image, names.input)) return 1;

  std::cout << "fractional_threshold=" << f << std::endl;
  std::cout << "initial surface" << std::endl;
  const kelv_parameters limits = intensity_parameters(image);
  if (!has_contrast(limits, names.input)) return 1;
  Mesh m;
  mesh::make_mesh_from_icosa(5, m);
  kelv_parameters p;
  const double r = radiusarg.value();
  try {
    // The start sphere is checked before the mesh is placed on it (and a median
    // sought inside it).
    const StartSphere start = start_sphere(image, support, r, cx, cy, cz, limits.t2, limits.t98);
    if (!start_radius_in_range(start.radius, enclosing_head_radius(image, start.centre),
                               r != 0 ? "-r" : "support volume " + names.support,
                               r != 0 ? "" : "from its voxels above 0", names.input))
      return 1;
    p = new_adjust_initial_mesh(image, m, support, r, cx, cy, cz);
  } catch (const EstimateError& e) {
    std::cerr << estimate_message(e.fault(), names.support, names.input, short_axis) << std::endl;
    return 1;
  }
  print_parameters(p);

  const double g = gradient_threshold.value();
  double l = 0;
  // The support has done its work with the start sphere; from here on the prior guides the
  // surface. Step 0 measures l before a force uses it.
  for (int j = 0; j < kSteps; ++j)
    step_of_computation(image, m, prior, bt, 2, incfactor(j), j, l, p.t2, p.tm, p.t, kE, kF,
                        p.cog_z, p.radius, g, kDepth1, kDepth2);

  if (verbose.value() && !generate_mesh.value())
    std::cout << "self-intersection total " << 0 << " (threshold=4000.0) " << std::endl;
  if (generate_mesh.value()) {
    // The finding is printed when asked for, and changes neither the other outputs nor the status.
    const bool intersecting = m.real_self_intersection();
    if (verbose.value() && intersecting) std::cout << "the mesh is self-intersecting " << std::endl;
  }
  std::cout << "self_intersection_threshold " << 4000 << std::endl;
  std::cout << "pass number " << 2 << std::endl;

  volume<short> outside;
  try {
    outside = make_mask_from_mesh(image, m);
    check_outlines_a_region(outside, m);
  } catch (const EnclosesNoVoxel& e) {
    std::cerr << "error: " << names.input << ": " << (short_axis.empty() ? e.what() : short_axis) << std::endl;
    return 1;
  } catch (const RunError& e) {
    std::cerr << "error: " << names.input << ": " << e.what() << std::endl;
    return 1;
  }
  // Done before brain_mask is formed, so that brain and mask leave out the same voxels. Overlay
  // and skull come from the image and the mesh, and are not affected.
  if (apply_thresholding.value()) mark_darker_voxels(outside, image, p.t);

  const std::string& root = names.output;
  volume<short> brain_mask = static_cast<short>(1) - outside;
  if (!no_output.value()) {
    volume<float> brain = product(image, brain_mask);
    if (!save(brain, root, input)) return -1;
  }
  if (mask.value() && !save(brain_mask, root + "_mask", input)) return -1;
  if (outline.value()) {
    // The mesh lies in the working grid's mm, so the drawing has to precede the return to the
    // input's sizes, which save makes.
    volume<float> overlay = draw_mesh_bis(image, m);
    if (!save(overlay, root + "_overlay", input)) return -1;
  }
  if (generate_mesh.value() && !m.save(root + "_mesh.vtk", 3)) return -1;
  if (skull.value()) {
    // Comes after the other outputs, as it switches the image's interpolation method.
    const volume<float> found = find_skull(image, m, p.t2, p.t, p.t98);
    volume<short> skull_image(found.xsize(), found.ysize(), found.zsize());
    VOLARIS::copybasicproperties(found, skull_image);
    short* out = skull_image.nsfbegin();
    // The values are 0 or 100, so the cast to short loses nothing. Both volumes have the same size
    // and are walked in the same order.
    for (const float* in = found.fbegin(); in != found.fend(); ++in) *out++ = static_cast<short>(*in);
    if (!save(skull_image, root + "_skull", input)) return -1;
  }
  return 0;
}

}  // namespace

int kelv2single_main(int argc, char** argv) {
  Utilities::OptionParser parser(title, examples);
  add_options(parser);
  // With fewer than four names, no argument at all gives the usage and status 1, a first argument
  // containing -h gives the usage and status 0, and anything else gives the error.
  if (argc < 5) {
    if (const std::optional<int> status = usage_request(parser, argc, argv, true)) return *status;
    std::cerr << kNotEnough << std::endl;
    return -1;
  }
  // Option parsing starts after the fourth argument, so an option among the first four would be
  // taken for a file name.
  for (int i = 1; i <= 4; ++i)
    if (argv[i][0] == '-') {
      std::cerr << kNamesFirst << std::endl;
      return -1;
    }
  if (const std::optional<int> status = parse_options(parser, argc, argv, 4)) return *status;
  if (!options_usable()) return 1;

  Names names{clean_name(argv[1]), clean_name(argv[2]), clean_name(argv[3]), clean_name(argv[4])};
  // The name is built from the cleaned input, so head.img gives head_brain.
  if (names.output == "default__default") names.output = names.input + "_brain";

  return run_extraction([&] { return extract(names); });
}

}  // namespace kelv
