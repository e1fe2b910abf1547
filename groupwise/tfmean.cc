/*
 * Runs runTfMean with nearest-neighbour interpolation and returns its exit status.
 */
#include "MeanProgram.h"

int main(int argc, char ** argv)
{
  return groupwise::runTfMean(argc, argv, groupwise::Interpolation::NearestNeighbour);
}
