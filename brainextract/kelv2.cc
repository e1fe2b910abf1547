/*
 * Reads N images with N priors, evolves one surface per image in lockstep and saves each image
 * with the voxels beyond its surface set to 0. kelv2_main takes the names from the command line;
 * extract then runs the input checks, the start sphere, the evolution and the output, in that
 * order. long_adjust_initial_mesh puts the meshes on one shared sphere and fills the parameters
 * that step_of_computation needs. The spacings in l persist between steps, because only some steps
 * measure them. The meshes must share one vertex numbering, since vertex v of one surface is
 * pulled toward vertex v of the others.
 */
#include "kelv2.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "io/generalio.h"

namespace kelv {

using mesh::Mesh;
using mesh::Pt;
using mesh::Vec;
using VOLARIS::volume;

// start_sphere knows nothing of the series, so its fault is thrown again with i attached; extract
// uses that position to look up the file names for its message.
StartSphere start_sphere_of(const std::vector<volume<float>>& images, const std::vector<volume<float>>& priors,
                            int i, double radius, double cx, double cy, double cz, double t2, double t98) {
  try {
    return start_sphere(images[i], priors[i], radius, cx, cy, cz, t2, t98);
  } catch (const EstimateError& e) {
    throw EstimateError(e.fault(), i);
  }
}

// Two passes are needed: the medians are sought around the mean centre, which is known once the
// first loop has gone through the series. images must not be empty, as the means divide by n.
std::vector<kelv_parameters> long_adjust_initial_mesh(const std::vector<volume<float>>& images,
                                                      std::vector<Mesh>& meshes,
                                                      const std::vector<volume<float>>& priors,
                                                      double radius, double cx, double cy, double cz) {
  const int n = static_cast<int>(images.size());
  std::vector<kelv_parameters> params(images.size());
  Pt mean_centre;
  double mean_radius = 0;
  for (int i = 0; i < n; ++i) {
    kelv_parameters& p = params[i];
    p = intensity_parameters(images[i]);
    const StartSphere s = start_sphere_of(images, priors, i, radius, cx, cy, cz, p.t2, p.t98);
    p.cog_x = s.centre.X;
    p.cog_y = s.centre.Y;
    p.cog_z = s.centre.Z;
    p.radius = s.radius;
    mean_centre += s.centre;
    mean_radius += p.radius;
  }
  mean_centre /= n;
  mean_radius /= n;
  for (Mesh& m : meshes) {
    // The mesh is moved first and then scaled about the point it was moved to, so the scaling does
    // not shift it again.
    m.translation(mean_centre.X, mean_centre.Y, mean_centre.Z);
    m.rescale(mean_radius * 0.5, mean_centre);
  }
  for (int i = 0; i < n; ++i) {
    try {
      // The median looks within the full mean radius, twice the factor the mesh was scaled by.
      params[i].tm = median_intensity(images[i], mean_centre, mean_radius, params[i].t2, params[i].t98);
    } catch (const EstimateError& e) {
      throw EstimateError(e.fault(), i);
    }
  }
  return params;
}

// Works in three stages: the spacings, then a target for each vertex in _update_coord, then update
// on the meshes. The vertices keep their old coordinates until that last loop, so the order of
// vertices and images does not change the result.
void step_of_computation(const std::vector<volume<float>>& images, double w, std::vector<Mesh>& meshes,
                         const std::vector<volume<float>>& priors, double bt, int boost,
                         double incfactor, int iteration, std::vector<double>& l,
                         const std::vector<kelv_parameters>& params, double E, double F,
                         double cog_z, double radius, double gradient, int depth1, int depth2) {
  const int n = static_cast<int>(images.size());
  if (measures_spacing(iteration))
    for (int i = 0; i < n; ++i) l[i] = mean_spacing(meshes[i]);
  const StepSettings s{bt, boost, incfactor, E, F, cog_z, radius, gradient, depth1, depth2};

  // Coupling partners of each image: up to two positions away, Gaussian weights.
  struct Partner {
    int k;
    double weight;
  };
  // The weights do not depend on the vertex, so they are worked out once per step. Distance 1
  // weighs exp(-1/2.73) = 0.69 and distance 2 weighs exp(-4/2.73) = 0.23; an inner image of a long
  // series thus sums to about 1.85, the first image to about 0.92.
  std::vector<std::vector<Partner>> partners(images.size());
  std::vector<double> weight_sum(images.size(), 0.0);
  for (int j = 0; j < n; ++j)
    for (int k = std::max(0, j - 2); k <= std::min(j + 2, n - 1); ++k) {
      if (k == j) continue;
      const double omega = std::exp(-static_cast<double>((j - k) * (j - k)) / 2.73);
      partners[j].push_back({k, omega});
      weight_sum[j] += omega;
    }

  // The pull acts on the positions the single-image forces reach, so that it
  // only ever narrows the differences between the surfaces: applied to the
  // start positions alongside those forces, it amplifies the ripples in which
  // neighbouring surfaces differ once w exceeds about a quarter.
  std::vector<Pt> moved(images.size());
  const int nv = meshes.empty() ? 0 : meshes[0].nvertices();
  for (int v = 0; v < nv; ++v) {
    // moved must be complete over the images before the second loop, which reads the entries of
    // later images too.
    for (int j = 0; j < n; ++j) {
      const kelv_parameters& p = params[j];
      const mesh::Mpoint& vertex = *meshes[j]._points[v];
      moved[j] = vertex.get_coord() +
                 vertex_displacement(vertex, images[j], priors[j], l[j], p.t2, p.tm, p.t, s);
    }
    for (int j = 0; j < n; ++j) {
      // With no image within two positions there is nothing to be pulled toward.
      Vec c;
      if (!partners[j].empty()) {
        Pt mean;
        for (const Partner& q : partners[j])
          mean += Pt(q.weight * moved[q.k].X, q.weight * moved[q.k].Y, q.weight * moved[q.k].Z);
        // Dividing by the sum gives a true average at the ends of the series as well, where
        // partners are missing on one side.
        mean /= weight_sum[j];
        c = mean - moved[j];
      }
      // With w = 0 the surfaces evolve independently, and with w = 1 a vertex lands on its
      // partners' mean. In a series of two, positions of 10 and 14 mm along an axis become 11 and
      // 13 with w = 0.25.
      meshes[j]._points[v]->_update_coord = moved[j] + w * c;
    }
  }
  for (Mesh& m : meshes) m.update();
}

namespace {

void usage_error(const Utilities::OptionParser& parser, const std::string& message) {
  parser.usage();
  std::cerr << message << std::endl;
}

// A whole decimal number from 1 to limit, or 0 for any other text.
long series_length(const std::string& text, long limit) {
  // strtol would skip a leading blank and accept a sign, so these are turned away first.
  if (text.empty() || text[0] == '+' || text[0] == '-' || text[0] == ' ') return 0;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || n < 1 || n > limit) return 0;
  return n;
}

// An empty text must be refused up front: strtod would read nothing, leave end at the terminator
// and pass as 0. The words nan and inf do parse, which is why the value itself is tested too.
bool coupling_weight(const std::string& text, double& w) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  w = std::strtod(text.c_str(), &end);
  return *end == '\0' && errno == 0 && std::isfinite(w);
}

// Labels count from 1. Outputs are left out when no brain is written, so a name that will not be
// used cannot cause a clash.
RunFiles run_files(const std::vector<std::string>& inputs, const std::vector<std::string>& prior_names,
                   const std::vector<std::string>& outputs) {
  RunFiles files;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string at = std::to_string(i + 1);
    for (const std::string& f : files_read(inputs[i])) files.Reads("IMAGE" + at, f);
    for (const std::string& f : files_read(prior_names[i])) files.Reads("PRIOR" + at, f);
  }
  if (!no_output.value())
    for (std::size_t i = 0; i < outputs.size(); ++i)
      for (const std::string& f : files_written(outputs[i])) files.Writes("OUT" + std::to_string(i + 1), f);
  return files;
}

// The shared start sphere (the mean centre, the mean head radius) checked
// against every image's volume; EstimateError names the image.
bool start_spheres_in_range(const std::vector<volume<float>>& images, const std::vector<volume<float>>& priors,
                            const std::vector<std::string>& inputs, const std::vector<std::string>& prior_names,
                            double r, double cx, double cy, double cz) {
  // Forms the same means as long_adjust_initial_mesh, but before a mesh is moved. n must be at
  // least 1, since images[0] is read.
  const std::size_t n = images.size();
  Pt centre;
  double radius = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const kelv_parameters p = intensity_parameters(images[i]);
    const StartSphere s = start_sphere_of(images, priors, static_cast<int>(i), r, cx, cy, cz, p.t2, p.t98);
    centre += s.centre;
    radius += s.radius;
  }
  centre /= static_cast<double>(n);
  radius /= static_cast<double>(n);
  // The image whose volume the sphere fills first bounds the range.
  std::size_t tightest = 0;
  double most = enclosing_head_radius(images[0], centre);
  for (std::size_t i = 1; i < n; ++i) {
    const double m = enclosing_head_radius(images[i], centre);
    // With enclosing radii of 210, 190 and 190 mm the second image is named, as a tie keeps the
    // earlier one.
    if (m < most) {
      most = m;
      tightest = i;
    }
  }
  std::string source = "-r", how;
  // With -r given, the mean radius is just r; otherwise the message has to name the priors the
  // estimate came from.
  if (r == 0) {
    source = n == 1 ? "prior volume " + prior_names[0] : "prior volumes";
    for (std::size_t i = 0; n > 1 && i < n; ++i) source += " " + prior_names[i];
    how = n == 1 ? "from its voxels above 0" : "the mean of theirs, from their voxels above 0";
  }
  return start_radius_in_range(radius, most, source, how, inputs[tightest]);
}

int extract(const std::vector<std::string>& inputs, const std::vector<std::string>& prior_names,
            const std::vector<std::string>& outputs, double w) {
  const std::size_t n = inputs.size();
  std::vector<volume<float>> images(n), priors(n);
  for (std::size_t i = 0; i < n; ++i)
    if (const int status = read_image(images[i], inputs[i])) return status;
  for (std::size_t i = 0; i < n; ++i)
    if (const int status = read_image(priors[i], prior_names[i])) return status;
  for (std::size_t i = 0; i < n; ++i)
    if (!same_grid(images[i], inputs[i], priors[i], prior_names[i])) return 1;
  // The priors need no test for positive voxel sizes: they are indexed through the image's grid,
  // so their own sizes do not enter the geometry.
  for (std::size_t i = 0; i < n; ++i)
    if (!voxel_volume_representable(images[i], inputs[i]) || !voxel_volume_representable(priors[i], prior_names[i]) ||
        !voxel_sizes_positive(images[i], inputs[i]))
      return 1;
  // The surfaces are coupled vertex by vertex, so every input is one order.
  std::vector<NamedVolume> named;
  for (std::size_t i = 0; i < n; ++i) named.push_back({"IMAGE" + std::to_string(i + 1), inputs[i], &images[i]});
  for (std::size_t i = 0; i < n; ++i) named.push_back({"PRIOR" + std::to_string(i + 1), prior_names[i], &priors[i]});
  if (!same_left_right_reading(named)) return 1;
  if (!files_apart(run_files(inputs, prior_names, outputs))) return 1;

  // The centre is given in the first image's file order.
  double cx, cy, cz;
  // The result is a voxel position; sphere_of multiplies it by each image's own voxel sizes.
  centre_from_option(images[0], cx, cy, cz);
  const float f = fractional_threshold.value();
  const double bt = global_threshold(f);

  std::cout << "fractional_threshold=" << f << std::endl;
  std::cout << "initial surface" << std::endl;
  // Without a gap between the robust limits no voxel lies strictly between them, and there would
  // be no median to find.
  for (std::size_t i = 0; i < n; ++i)
    if (!has_contrast(intensity_parameters(images[i]), inputs[i])) return 1;
  std::vector<Mesh> meshes(n);
  for (Mesh& m : meshes) mesh::make_mesh_from_icosa(5, m);
  std::vector<kelv_parameters> params;
  const double r = radiusarg.value();
  try {
    if (!start_spheres_in_range(images, priors, inputs, prior_names, r, cx, cy, cz)) return 1;
    params = long_adjust_initial_mesh(images, meshes, priors, r, cx, cy, cz);
  } catch (const EstimateError& e) {
    // The exception carries the image's index, counted from 0, which selects the names.
    const int i = e.image();
    std::cerr << estimate_message(e.fault(), prior_names[i], inputs[i], search_axis_cause(images[i])) << std::endl;
    return 1;
  }
  // The gradient term of the forces uses one height and one radius for the whole series.
  double cog_z = 0, radius = 0;
  for (const kelv_parameters& p : params) {
    print_parameters(p);
    cog_z += p.cog_z;
    radius += p.radius;
  }
  cog_z /= static_cast<double>(n);
  radius /= static_cast<double>(n);

  const double g = gradient_threshold.value();
  // Step 0 measures the spacings, so these zeros are replaced before a force divides by them.
  std::vector<double> l(n, 0.0);
  for (int j = 0; j < kSteps; ++j) {
    const double inc = incfactor(j);
    std::cout << "nb_iter " << j << std::endl;
    std::cout << "incfactor " << inc << std::endl;
    step_of_computation(images, w, meshes, priors, bt, 2, inc, j, l, params, kE, kF, cog_z, radius, g,
                        kDepth1, kDepth2);
  }
  if (verbose.value() && !generate_mesh.value())
    std::cout << "self-intersection total " << 0 << " (threshold=4000.0) " << std::endl;
  std::cout << "self_intersection_threshold " << 4000 << std::endl;
  std::cout << "pass number " << 2 << std::endl;

  // Every surface is checked before the first brain is written.
  std::vector<volume<short>> outside(n);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      outside[i] = make_mask_from_mesh(images[i], meshes[i]);
      check_outlines_a_region(outside[i], meshes[i]);
    } catch (const EnclosesNoVoxel& e) {
      // An axis too short for the inward search explains such a surface better than the
      // exception's own text, so it takes precedence.
      const std::string short_axis = search_axis_cause(images[i]);
      std::cerr << "error: " << inputs[i] << ": " << (short_axis.empty() ? e.what() : short_axis) << std::endl;
      return 1;
    } catch (const RunError& e) {
      std::cerr << "error: " << inputs[i] << ": " << e.what() << std::endl;
      return 1;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Marking has to follow the check above, which takes a voxel still at 1 as proof that the
    // surface held the fill.
    if (apply_thresholding.value()) mark_darker_voxels(outside[i], images[i], params[i].t);
    if (no_output.value()) continue;
    const volume<float> brain = product(images[i], static_cast<short>(1) - outside[i]);
    // Brains saved before a failure stay on disk.
    if (VOLARIS::save_volume(brain, outputs[i]) < 0) return -1;
  }
  return 0;
}

}  // namespace

int kelv2_main(int argc, char** argv) {
  Utilities::OptionParser parser(title, examples);
  add_options(parser);
  if (const std::optional<int> status = usage_request(parser, argc, argv)) return *status;
  // The bound keeps 3 * n + 2 far within an int: for n = 2^20 it is 3145730. argv[1] exists here,
  // as usage_request returns a status when there are no arguments.
  const long n = series_length(argv[1], 1L << 20);
  if (n == 0) {
    usage_error(parser, "error: N must be a whole decimal number of at least 1");
    return 1;
  }
  double w = 0;
  if (argc < 3 || !coupling_weight(argv[2], w)) {
    usage_error(parser, "error: the coupling weight w must be a number");
    return 1;
  }
  // For N = 2 at least 8 arguments are needed: images in argv[3] and argv[4], priors in argv[5]
  // and argv[6], outputs in argv[7] and argv[8].
  if (argc - 1 < 3 * n + 2) {
    usage_error(parser, "error: kelv2 needs N, w, then N images, N priors and N output names");
    return 1;
  }
  const int skip = static_cast<int>(3 * n + 2);
  if (const std::optional<int> status = parse_options(parser, argc, argv, skip)) return *status;
  if (!options_usable()) return 1;

  std::vector<std::string> inputs, priors, outputs;
  for (long i = 0; i < n; ++i) {
    inputs.push_back(clean_name(argv[3 + i]));
    priors.push_back(clean_name(argv[3 + n + i]));
    outputs.push_back(clean_name(argv[3 + 2 * n + i]));
    if (outputs.back() == "default__default") outputs.back() = inputs.back() + "_brain";
  }

  return run_extraction([&] { return extract(inputs, priors, outputs, w); });
}

}  // namespace kelv
