#ifndef VQX_GROUPWISE_ARGUMENTFILES_H
#define VQX_GROUPWISE_ARGUMENTFILES_H

// Argument files of the groupwise result tools: whitespace-separated tokens,
// a key with a leading minus sign followed by its value, "-f" once per image.

#include <string>
#include <vector>

/** Reads one argument file into the given settings (overwriting, or appending
 * image names). Returns 0 when the file was read, 1 when it cannot be opened
 * (after printing "could not open file: <path>"). A key that is the last token
 * of the file leaves its setting unchanged. */
int getCommandLine(int argc, const char * path, std::vector<std::string> & imageNames, std::string & inputDirectory,
                   std::string & outputDirectory, int & initialGridSize, int & numberOfBsplineLevels,
                   std::string & useBspline, std::string & useBsplineHigh, std::string & writeDeformationFields,
                   std::string & write3DImages);

/** The settings of one run, with their defaults. */
struct GroupwiseSettings
{
  std::vector<std::string> imageNames;
  std::string inputDirectory;
  std::string outputDirectory;
  int initialGridSize = 4;
  int numberOfBsplineLevels = 0;
  std::string useBspline = "off";
  std::string useBsplineHigh = "off";
  std::string writeDeformationFields = "off";
  std::string write3DImages = "off";
};

/** A switch is on exactly when its text is "on". */
bool switchIsOn(const std::string & text);

/** The shared start-up: usage check, defaults, every argument file in order,
 * at least two image names. Returns true when the program goes on; otherwise
 * the messages are printed and exitStatus holds the status to end with. */
bool readGroupwiseSettings(int argc, char ** argv, GroupwiseSettings & settings, int & exitStatus);

#endif
