/*
 * Builds the inputs for the groupwise tests and runs programs on them. Voxel values follow a
 * formula, so a test can compute what any output voxel should hold without keeping a reference
 * image. writeStandardFixture combines the volume and text helpers into a directory tree under a
 * caller's root, and runProgram then starts an executable and collects its exit status and both
 * output streams. Paths are joined by plain concatenation, so directory strings must end in "/".
 */
#include "TestData.h"

#include "itkImageRegionIteratorWithIndex.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace groupwise_test
{

ScratchDirectory::ScratchDirectory()
{
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string and
  // holds the final name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "groupwise_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
  {
    throw std::runtime_error("cannot create a scratch directory");
  }
  m_Path = pattern + "/";
}

ScratchDirectory::~ScratchDirectory()
{
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_Path, ignored);
}

unsigned short textureValue(int k, int x, int y, int z)
{
  // Adding 1 keeps 0 out of the texture, so 0 can stand for "outside the input". For k = 1 at (10,
  // 20, 30) the sum is 370 + 2020 + 390 + 211 = 2991, giving 2992. Arguments must not be negative,
  // or the remainder could be too.
  return static_cast<unsigned short>((x * 37 + y * 101 + z * 13 + k * 211) % 4000 + 1);
}

ImageType::Pointer makeTexturedVolume(int k, int size)
{
  const auto side = static_cast<itk::SizeValueType>(size);
  return makeTexturedVolume(k, ImageType::SizeType{ { side, side, side } });
}

ImageType::Pointer makeTexturedVolume(int k, const ImageType::SizeType & size)
{
  auto                  image = ImageType::New();
  ImageType::RegionType region;
  region.SetSize(size);
  image->SetRegions(region);
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<ImageType> it(image, region); !it.IsAtEnd(); ++it)
  {
    const auto & index = it.GetIndex();
    it.Set(textureValue(k, static_cast<int>(index[0]), static_cast<int>(index[1]), static_cast<int>(index[2])));
  }
  return image;
}

void writeVolume(const ImageType * image, const std::string & path)
{
  auto writer = groupwise::WriterType::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writer->Update();
}

ImageType::Pointer readVolume(const std::string & path)
{
  auto reader = groupwise::ReaderType::New();
  reader->SetFileName(path);
  reader->Update();
  return reader->GetOutput();
}

void writeText(const std::string & path, const std::string & text)
{
  // Lets callers write into directories that do not exist yet, such as the TransformFiles
  // directories of the fixture.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream file(path);
  file << text;
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string readText(const std::string & path)
{
  std::ifstream      file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool fileExists(const std::string & path)
{
  return std::filesystem::exists(path);
}

std::string affineFileText(const std::vector<double> & matrix, const std::vector<double> & translation,
                           const std::vector<double> & centre)
{
  std::ostringstream text;
  // The parameters are the nine matrix entries followed by the three translations; the centre goes
  // into the fixed parameters.
  text << "#Insight Transform File V1.0\n#Transform 0\nTransform: AffineTransform_double_3_3\nParameters:";
  for (double v : matrix)
    text << ' ' << v;
  for (double v : translation)
    text << ' ' << v;
  text << "\nFixedParameters:";
  for (double v : centre)
    text << ' ' << v;
  text << '\n';
  return text.str();
}

std::string bsplineFileText(int nodes, double origin, double spacing, double xCoefficient)
{
  std::ostringstream text;
  text << "#Insight Transform File V1.0\n#Transform 0\nTransform: BSplineDeformableTransformOpt_double_3_3\n"
       << "Parameters:";
  // Coefficients per axis: 20 nodes give 8000, so 24000 numbers are written. All x coefficients
  // come first, which is why k < n selects them below.
  const long n = static_cast<long>(nodes) * nodes * nodes;
  for (long k = 0; k < 3 * n; ++k)
  {
    text << ' ' << (k < n ? xCoefficient : 0.0);
  }
  // Nine fixed parameters: grid size, origin and spacing, three values each.
  text << "\nFixedParameters: " << nodes << ' ' << nodes << ' ' << nodes << ' ' << origin << ' ' << origin << ' '
       << origin << ' ' << spacing << ' ' << spacing << ' ' << spacing << '\n';
  return text.str();
}

RunResult runProgram(const std::string & program, const std::vector<std::string> & arguments)
{
  // Output goes to files rather than pipes, so a talkative child cannot block on a full pipe while
  // the parent waits for it.
  char outName[] = "/tmp/groupwise_out_XXXXXX";
  char errName[] = "/tmp/groupwise_err_XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  if (outFd < 0 || errFd < 0)
  {
    throw std::runtime_error("cannot create capture files");
  }
  std::vector<std::string> words{ program };
  words.insert(words.end(), arguments.begin(), arguments.end());
  // argv points into the strings of words, so words must be complete before this and stay
  // unchanged until execv.
  std::vector<char *> argv;
  for (auto & word : words)
  {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0)
  {
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    execv(program.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  RunResult result;
  int       status = 0;
  // If fork fails or a signal ends the child, status keeps its initial -1.
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
  {
    result.status = WEXITSTATUS(status);
  }
  close(outFd);
  close(errFd);
  result.out = readText(outName);
  result.err = readText(errName);
  unlink(outName);
  unlink(errName);
  return result;
}

int countOf(const std::string & haystack, const std::string & text)
{
  int count = 0;
  // The search resumes after the whole match, so overlapping matches count once: "aa" occurs once
  // in "aaa". text must not be empty, because the step is its length.
  for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size()))
  {
    ++count;
  }
  return count;
}

void writeStandardFixture(const std::string & root, const std::string & parameters, double shift)
{
  // writeVolume creates no directories, so in/ has to exist before the loop.
  std::filesystem::create_directories(root + "in");
  std::string files = "-i " + root + "in/ -o " + root + "out/";
  for (int k = 0; k < 3; ++k)
  {
    const std::string name = "img" + std::to_string(k) + ".mha";
    writeVolume(makeTexturedVolume(k), root + "in/" + name);
    writeText(root + "out/Affine/TransformFiles/img" + std::to_string(k) + ".txt",
              affineFileText({ 1, 0, 0, 0, 1, 0, 0, 0, 1 }, { shift, 0, 0 }));
    // 20 nodes from -8 every 4 reach 68, so the grid extends past the 64-voxel volume on both
    // sides. Equal coefficients of 1 give a constant displacement of 1 there, because the cubic
    // B-spline weights add up to 1.
    writeText(root + "out/Bspline_Grid_4/TransformFiles/img" + std::to_string(k) + ".txt",
              bsplineFileText(20, -8, 4, 1));
    files += " -f " + name;
  }
  writeText(root + "files.init", files + "\n");
  writeText(root + "params.init", parameters + "\n");
}

} // namespace groupwise_test
