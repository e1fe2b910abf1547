/*
 * Hands the command line to runTfApply and returns its exit status.
 */
#include "ApplyProgram.h"

int main(int argc, char ** argv)
{
  return groupwise::runTfApply(argc, argv);
}
