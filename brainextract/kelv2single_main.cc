/*
 * Program entry: hands over to kelv2single_main and returns its status.
 */
#include "kelv2single.h"

int main(int argc, char** argv) { return kelv::kelv2single_main(argc, argv); }
