/*
 * Program entry: passes its arguments on and returns kelv2_main's status.
 */
#include "kelv2.h"

int main(int argc, char** argv) { return kelv::kelv2_main(argc, argv); }
