/*
 * Gathers a groupwise run's settings from text files of whitespace-separated keys and values.
 * readGroupwiseSettings passes each file named on the command line, in order, to getCommandLine,
 * which adds to one shared settings object: a later value replaces an earlier one, while image
 * names accumulate. The result is usable only when it returns true; otherwise exitStatus holds the
 * status to end with.
 */
#include "ArgumentFiles.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace
{

// Base-10 integer prefix of a token, as the C library reads it; no error:
// "8.5" gives 8, letters give 0. Out-of-range values are held at the int limits.
int integerPrefix(const std::string & token)
{
  // strtol itself stops at the limits of long, and the tests below narrow that to int: where long
  // has 64 bits, "3000000000" gives INT_MAX instead of a wrapped negative number.
  const long value = std::strtol(token.c_str(), nullptr, 10);
  if (value > INT_MAX)
  {
    return INT_MAX;
  }
  if (value < INT_MIN)
  {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

} // namespace

int getCommandLine(int /*argc*/, const char * path, std::vector<std::string> & imageNames,
                   std::string & inputDirectory, std::string & outputDirectory, int & initialGridSize,
                   int & numberOfBsplineLevels, std::string & useBspline, std::string & useBsplineHigh,
                   std::string & writeDeformationFields, std::string & write3DImages)
{
  std::ifstream file(path);
  if (!file)
  {
    std::cout << "could not open file: " << path << std::endl;
    return 1;
  }

  std::string token;
  std::string value;
  // The value of a key is the next token, whatever it looks like.
  auto readString = [&](std::string & setting) {
    // A key at the end of the file has no value and leaves the setting as it was. In "-i -o out",
    // "-o" becomes the input directory and "out" is then skipped as an unknown token.
    if (file >> value)
    {
      setting = value;
    }
  };
  auto readInteger = [&](int & setting) {
    if (file >> value)
    {
      setting = integerPrefix(value);
    }
  };
  while (file >> token)
  {
    if (token == "-i")
      readString(inputDirectory);
    else if (token == "-o")
      readString(outputDirectory);
    else if (token == "-bsplineInitialGridSize")
      readInteger(initialGridSize);
    else if (token == "-numberOfBsplineLevel")
      readInteger(numberOfBsplineLevels);
    else if (token == "-useBspline")
      readString(useBspline);
    else if (token == "-useBsplineHigh")
      readString(useBsplineHigh);
    else if (token == "-writeDeformationFields")
      readString(writeDeformationFields);
    else if (token == "-write3DImages")
      readString(write3DImages);
    else if (token == "-f")
    {
      // Each "-f" adds one name, in file order and without a check for duplicates.
      if (file >> value)
      {
        imageNames.push_back(value);
      }
    }
    // Any other token is skipped on its own.
  }
  return 0;
}

bool switchIsOn(const std::string & text)
{
  // Only the exact text "on" counts; "On", "1" and an empty setting are all off.
  return text == "on";
}

bool readGroupwiseSettings(int argc, char ** argv, GroupwiseSettings & settings, int & exitStatus)
{
  // The program name and two files make three; further files are accepted and read as well.
  if (argc < 3)
  {
    std::cerr << "Usage: " << std::endl;
    std::cerr << (argc > 0 ? argv[0] : "") << "  <filenames.init>  <parameters.init>" << std::endl;
    exitStatus = 1;
    return false;
  }

  // Cleared once, before the loop, so that nothing from the caller remains and all the files add
  // to the same settings.
  settings = GroupwiseSettings();
  for (int k = 1; k < argc; ++k)
  {
    if (getCommandLine(argc, argv[k], settings.imageNames, settings.inputDirectory, settings.outputDirectory,
                       settings.initialGridSize, settings.numberOfBsplineLevels, settings.useBspline,
                       settings.useBsplineHigh, settings.writeDeformationFields, settings.write3DImages) != 0)
    {
      std::cout << "Error reading parameter file " << std::endl;
      exitStatus = 1;
      return false;
    }
  }

  // Counted after the last file, since the names may be spread over several; the same name given
  // twice counts as two.
  if (settings.imageNames.size() < 2)
  {
    std::cout << "Not enough filenames" << std::endl;
    exitStatus = 1;
    return false;
  }
  exitStatus = 0;
  return true;
}
