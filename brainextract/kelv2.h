// kelv2: brain extraction from a series of N head images of one subject, their
// surfaces evolved together and each pulled toward the same vertex of its
// neighbours in the series. Each image has a prior that is also its support.
#ifndef BRAINEXTRACT_KELV2_H
#define BRAINEXTRACT_KELV2_H

#include <vector>

#include "core/volaris.h"
#include "kelvtools.h"
#include "mesh.h"

namespace kelv {

// The start sphere of image i from its prior (start_sphere); EstimateError names i.
StartSphere start_sphere_of(const std::vector<VOLARIS::volume<float>>& images,
                            const std::vector<VOLARIS::volume<float>>& priors, int i, double radius, double cx,
                            double cy, double cz, double t2, double t98);

// Per image: intensity parameters, centre (estimated from the prior when cx, cy,
// cz are all 0, else the voxel position in the image's own voxel sizes) and
// radius (estimated from the prior when 0). Every mesh is placed on the mean
// centre with half the mean radius; each median is taken inside that sphere.
// Raises EstimateError naming the image's position.
std::vector<kelv_parameters> long_adjust_initial_mesh(const std::vector<VOLARIS::volume<float>>& images,
                                                      std::vector<mesh::Mesh>& meshes,
                                                      const std::vector<VOLARIS::volume<float>>& priors,
                                                      double radius, double cx, double cy, double cz);

// One coupled step over all surfaces: each vertex moves by the single-image
// forces of its surface on its own image and prior, then by w times the pull from
// there toward the weighted mean of where the same vertex moved in the images up
// to two positions away (none without such an image). cog_z and radius are the
// means over the series.
void step_of_computation(const std::vector<VOLARIS::volume<float>>& images, double w,
                         std::vector<mesh::Mesh>& meshes,
                         const std::vector<VOLARIS::volume<float>>& priors, double bt, int boost,
                         double incfactor, int iteration, std::vector<double>& l,
                         const std::vector<kelv_parameters>& params, double E, double F,
                         double cog_z, double radius, double gradient, int depth1, int depth2);

// The program: returns its exit status.
int kelv2_main(int argc, char** argv);

}  // namespace kelv

#endif
