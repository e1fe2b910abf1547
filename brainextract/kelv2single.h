// kelv2single: brain extraction from one head image, guided by a support volume
// (the head region) and a prior volume (a bias of the intensity force).
#ifndef BRAINEXTRACT_KELV2SINGLE_H
#define BRAINEXTRACT_KELV2SINGLE_H

#include "core/volaris.h"
#include "mesh.h"

namespace kelv {

// One step of the surface evolution on a single image: every vertex's next
// position from the current positions, then all applied together. l (mean vertex
// spacing, mm) is measured again at the steps that measure it.
void step_of_computation(const VOLARIS::volume<float>& image, mesh::Mesh& m,
                         const VOLARIS::volume<float>& prior, double bt, int boost,
                         double incfactor, int iteration, double& l, double t2, double tm, double t,
                         double E, double F, double cog_z, double radius, double gradient,
                         int depth1, int depth2);

// The program: returns its exit status.
int kelv2single_main(int argc, char** argv);

}  // namespace kelv

#endif
