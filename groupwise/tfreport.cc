/*
 * Hands the command line to runTfReport and returns its exit status.
 */
#include "ReportProgram.h"

int main(int argc, char ** argv)
{
  return groupwise::runTfReport(argc, argv);
}
