/*
 * Hands the command line to densealignMain and returns its exit status.
 */
#include "DemonsRegistrationFunction.h"

int main(int argc, char** argv) { return densealignMain(argc, argv); }
