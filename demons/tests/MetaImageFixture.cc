/*
 * Supplies test data and tools: it builds synthetic image pairs, writes and reads MetaImage files,
 * and runs a program while capturing its output. MetaVolume is the shared form, with axis 0
 * fastest and the components of a pixel side by side. makeVolume, offset and forEachIndex keep to
 * that layout, and the file functions store the data in the same order. File and scratch directory
 * failures throw, while process failures show up in the returned ProcessResult.
 */
#include "MetaImageFixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string join(const std::vector<double>& values) {
  std::ostringstream os;
  // Seventeen significant digits let a double survive the trip through text unchanged.
  os.precision(17);
  for (std::size_t i = 0; i < values.size(); ++i) os << (i ? " " : "") << values[i];
  return os.str();
}

// Reads blank-separated values up to the first word that is not a T. An empty text, as from an
// absent header key, gives an empty list.
template <typename T>
std::vector<T> parseList(const std::string& text) {
  std::istringstream is(text);
  std::vector<T> values;
  T value;
  while (is >> value) values.push_back(value);
  return values;
}

// Linear interpolation of a scalar identity-geometry volume at a continuous
// index; 0 outside.
float sampleLinear(const MetaVolume& v, const std::vector<double>& point) {
  const std::size_t d = v.dims();
  std::vector<std::size_t> base(d);
  std::vector<double> frac(d);
  for (std::size_t k = 0; k < d; ++k) {
    if (point[k] < 0.0 || point[k] > static_cast<double>(v.size[k] - 1)) return 0.0f;
    const double f = std::floor(point[k]);
    // Keeps base + 1 inside the volume. On an axis of size 10, point 9.0 gives base 8 and fraction
    // 1, so the full weight falls on pixel 9. Each axis needs at least 2 pixels.
    base[k] = std::min(static_cast<std::size_t>(f), v.size[k] - 2);
    frac[k] = point[k] - static_cast<double>(base[k]);
  }
  double sum = 0.0;
  std::vector<std::size_t> corner(d);
  // Bit k of c picks the upper neighbour on axis k, so c = 2 in 2-D is the corner one step up on
  // axis 1. The weights of the 2^d corners add up to 1.
  for (std::size_t c = 0; c < (std::size_t{1} << d); ++c) {
    double weight = 1.0;
    for (std::size_t k = 0; k < d; ++k) {
      const bool up = (c >> k) & 1u;
      corner[k] = base[k] + (up ? 1 : 0);
      weight *= up ? frac[k] : 1.0 - frac[k];
    }
    sum += weight * v.data[v.offset(corner)];
  }
  return static_cast<float>(sum);
}

// Visits every index of an image, axis 0 fastest.
template <typename F>
void forEachIndex(const std::vector<std::size_t>& size, F&& visit) {
  std::vector<std::size_t> index(size.size(), 0);
  while (true) {
    visit(index);
    // Counts like an odometer: an axis that reaches its size returns to 0 and carries into the
    // next. For size {3, 2}, (2, 0) is followed by (0, 1). A carry out of the last axis ends the
    // walk. Each size must be at least 1, since an index is visited before any bound is tested.
    std::size_t k = 0;
    while (k < size.size() && ++index[k] == size[k]) index[k++] = 0;
    if (k == size.size()) return;
  }
}

}  // namespace

std::size_t MetaVolume::pixels() const {
  std::size_t n = 1;
  for (const std::size_t s : size) n *= s;
  return n;
}

std::size_t MetaVolume::offset(const std::vector<std::size_t>& index) const {
  std::size_t linear = 0;
  // Works from the slowest axis down. For size {4, 3}, index (1, 2) gives 2, then 2 * 4 + 1 = 9.
  // The result counts pixels, so data with several components needs it multiplied by their number.
  for (std::size_t k = dims(); k-- > 0;) linear = linear * size[k] + index[k];
  return linear;
}

// Starts from unit spacing, zero origin, identity direction and zero data.
MetaVolume makeVolume(const std::vector<std::size_t>& size, int components) {
  MetaVolume v;
  v.size = size;
  v.spacing.assign(size.size(), 1.0);
  v.origin.assign(size.size(), 0.0);
  v.direction.assign(size.size() * size.size(), 0.0);
  for (std::size_t k = 0; k < size.size(); ++k) v.direction[k * size.size() + k] = 1.0;
  v.components = components;
  v.data.assign(v.pixels() * static_cast<std::size_t>(components), 0.0f);
  return v;
}

void writeMeta(const std::string& path, const MetaVolume& v) {
  std::ofstream os(path, std::ios::binary);
  // Copied to double only because join takes doubles; whole sizes still print without a decimal
  // point.
  std::vector<double> sizes(v.size.begin(), v.size.end());
  os << "ObjectType = Image\n"
     << "NDims = " << v.dims() << "\n"
     << "BinaryData = True\n"
     << "BinaryDataByteOrderMSB = False\n"
     << "CompressedData = False\n"
     << "TransformMatrix = " << join(v.direction) << "\n"
     << "Offset = " << join(v.origin) << "\n"
     << "ElementSpacing = " << join(v.spacing) << "\n"
     << "DimSize = " << join(sizes) << "\n";
  if (v.components > 1) os << "ElementNumberOfChannels = " << v.components << "\n";
  // ElementDataFile has to be the last header line, because with LOCAL the pixel bytes begin right
  // after its line break.
  os << "ElementType = MET_FLOAT\n"
     << "ElementDataFile = LOCAL\n";
  // The bytes go out in host order, so they match the header's byte order entry on a little-endian
  // machine.
  os.write(reinterpret_cast<const char*>(v.data.data()),
           static_cast<std::streamsize>(v.data.size() * sizeof(float)));
  // Stream errors persist, so this one check also covers a file that could not be opened.
  if (!os) throw std::runtime_error("cannot write " + path);
}

namespace {

// Collects the key and value pairs and leaves the stream at the first byte after the
// ElementDataFile line, where readMeta continues for LOCAL data. A repeated key keeps its last
// value.
std::map<std::string, std::string> readHeader(std::ifstream& is, const std::string& path) {
  std::map<std::string, std::string> keys;
  std::string line;
  while (std::getline(is, line)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    // If nothing but blanks is found, the search gives npos, and npos + 1 wraps to 0, so the whole
    // string is erased.
    key.erase(key.find_last_not_of(" \t") + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    keys[key] = value;
    // Reading one more line here would consume pixel bytes.
    if (key == "ElementDataFile") return keys;
  }
  throw std::runtime_error("no ElementDataFile in " + path);
}

}  // namespace

std::string metaElementType(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  // A header without this key gives an empty string; a file that cannot be opened throws from
  // readHeader.
  return readHeader(is, path)["ElementType"];
}

MetaVolume readMeta(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  if (!is) throw std::runtime_error("cannot open " + path);
  auto keys = readHeader(is, path);
  if (keys["CompressedData"] == "True") throw std::runtime_error("compressed " + path);
  MetaVolume v;
  v.size = parseList<std::size_t>(keys["DimSize"]);
  v.spacing = parseList<double>(keys["ElementSpacing"]);
  v.origin = parseList<double>(keys["Offset"]);
  v.direction = parseList<double>(keys["TransformMatrix"]);
  // Scalar files leave the channel count out, as writeMeta does.
  v.components = keys.count("ElementNumberOfChannels") ? std::stoi(keys["ElementNumberOfChannels"]) : 1;
  const std::size_t count = v.pixels() * static_cast<std::size_t>(v.components);
  std::ifstream external;
  std::istream* data = &is;
  if (keys["ElementDataFile"] != "LOCAL") {
    const std::size_t slash = path.rfind('/');
    // The data file name is relative to the header's directory, not to the current one.
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    external.open(dir + keys["ElementDataFile"], std::ios::binary);
    data = &external;
  }
  v.data.resize(count);
  const std::string& type = keys["ElementType"];
  if (type == "MET_FLOAT") {
    data->read(reinterpret_cast<char*>(v.data.data()), static_cast<std::streamsize>(count * sizeof(float)));
  } else if (type == "MET_UCHAR") {
    std::vector<unsigned char> bytes(count);
    data->read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    // Byte values are stored as the same numbers in float, without rescaling.
    for (std::size_t i = 0; i < count; ++i) v.data[i] = bytes[i];
  } else {
    throw std::runtime_error("element type " + type + " in " + path);
  }
  // A read that ends early sets the fail state, as does an external file that did not open.
  if (!*data) throw std::runtime_error("short data in " + path);
  return v;
}

// Builds a fixed image, its probability map, a known displacement field and the moving image made
// from them, on a grid of n pixels per axis. It needs dims of 2 or 3, and n of at least 2 because
// last is a divisor.
RegistrationPair makeRegistrationPair(std::size_t dims, std::size_t n) {
  const std::vector<std::size_t> size(dims, n);
  RegistrationPair pair{makeVolume(size), makeVolume(size), makeVolume(size),
                        makeVolume(size, static_cast<int>(dims))};
  const double last = static_cast<double>(n - 1);
  const double centre = last / 2.0;
  forEachIndex(size, [&](const std::vector<std::size_t>& index) {
    std::vector<double> x(index.begin(), index.end());
    // Texture: overlapping waves of 12 to 24 pixels inside a soft ellipsoid.
    double r2 = 0.0;
    double texture = 0.0;
    for (std::size_t k = 0; k < dims; ++k) {
      const double t = (x[k] - centre) / (0.42 * last);
      r2 += t * t;
      texture += std::sin(2.0 * kPi * x[k] / (12.0 + 6.0 * static_cast<double>(k)) + 0.7 * static_cast<double>(k));
    }
    texture += std::cos(2.0 * kPi * (x[0] + x[1]) / 20.0);
    // A smooth step in r2: about 0.9997 at the centre, 0.5 where r2 is 1 and about 0.0003 where r2
    // is 2.
    const double envelope = 1.0 / (1.0 + std::exp((r2 - 1.0) * 8.0));
    const std::size_t at = pair.fixed.offset(index);
    // The texture lies within -3 to 3 in 2-D and -4 to 4 in 3-D, so the intensity before the
    // envelope is 25 to 175 or 0 to 200 and does not go negative.
    pair.fixed.data[at] = static_cast<float>(envelope * (100.0 + 25.0 * texture));
    pair.prob.data[at] = static_cast<float>(envelope);

    // Displacement: a bump that vanishes on the border, at most 3 pixels long.
    double bump = 1.0;
    for (std::size_t k = 0; k < dims; ++k) bump *= std::sin(kPi * x[k] / last);
    const double amplitude = dims == 2 ? 2.1 : 1.7;
    // The cosine makes the second component change sign across the middle of axis 0, so the field
    // is not a mere shift along one direction.
    double u[3] = {amplitude * bump, -amplitude * bump * std::cos(kPi * x[0] / last), 0.0};
    if (dims == 3) u[2] = 1.5 * bump * std::sin(kPi * x[1] / last);
    for (std::size_t k = 0; k < dims; ++k) pair.field.data[at * dims + k] = static_cast<float>(u[k]);
  });
  // The moving image samples the fixed one at the displaced points.
  forEachIndex(size, [&](const std::vector<std::size_t>& index) {
    // This needs a second pass, because interpolation reads neighbours in the fixed image that the
    // first pass may not have filled yet.
    const std::size_t at = pair.fixed.offset(index);
    std::vector<double> point(dims);
    for (std::size_t k = 0; k < dims; ++k)
      point[k] = static_cast<double>(index[k]) - pair.field.data[at * dims + k];
    // With a displacement of (2, 0), pixel (10, 10) takes the fixed value at (8, 10), so the
    // content moves by +2 on axis 0.
    pair.moving.data[at] = sampleLinear(pair.fixed, point);
  });
  return pair;
}

// Reverses the storage order along axes 0 and 1 while each sample keeps its physical position.
// Turning two axes leaves the sign of the direction's determinant unchanged.
MetaVolume flipAxes01(const MetaVolume& v) {
  MetaVolume flipped = v;
  const std::size_t d = v.dims();
  for (std::size_t k = 0; k < 2; ++k) {
    // The origin moves to the former last pixel: with origin 0, spacing 1 and size 64 it becomes
    // 63, and index 63 then lies at 0. Only the diagonal direction entry is used, so axes 0 and 1
    // must line up with the physical axes.
    flipped.origin[k] = v.origin[k] + v.direction[k * d + k] * v.spacing[k] * static_cast<double>(v.size[k] - 1);
    for (std::size_t r = 0; r < d; ++r) flipped.direction[r * d + k] = -v.direction[r * d + k];
  }
  const std::size_t c = static_cast<std::size_t>(v.components);
  forEachIndex(v.size, [&](const std::vector<std::size_t>& index) {
    std::vector<std::size_t> mirrored = index;
    mirrored[0] = v.size[0] - 1 - index[0];
    mirrored[1] = v.size[1] - 1 - index[1];
    for (std::size_t j = 0; j < c; ++j)
      flipped.data[flipped.offset(mirrored) * c + j] = v.data[v.offset(index) * c + j];
  });
  return flipped;
}

// Averages over all stored floats, so the components of a vector count separately. Both volumes
// must hold the same number of values.
double meanSquaredDifference(const MetaVolume& a, const MetaVolume& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    const double d = static_cast<double>(a.data[i]) - b.data[i];
    sum += d * d;
  }
  return sum / static_cast<double>(a.data.size());
}

// Runs the program in workDir and returns its merged output and exit status. The status keeps its
// initial value when the pipe or fork fails, or when a signal ends the child.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workDir) {
  ProcessResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // Standard output and error share one pipe, so the captured text contains both.
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    // Only the child changes directory. A relative program path is therefore looked up from
    // workDir.
    if (chdir(workDir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit avoids flushing stdio buffers and running exit handlers
    // inherited from the test process.
    _exit(127);
  }
  // While the parent holds a write end, the read loop would not see the end of the output.
  close(fds[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained; a child blocked on a full pipe would otherwise never
  // exit.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

ScratchDir::ScratchDir() {
  const std::string pattern = (std::filesystem::temp_directory_path() / "densealign_test_XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::filesystem::remove_all(path_, ignored);
}

bool fileExists(const std::string& path) {
  struct stat st;
  // True for directories too; a link counts only if its target exists.
  return stat(path.c_str(), &st) == 0;
}

// Returns the bytes unchanged, or an empty string when the file cannot be opened.
std::string readText(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  std::ostringstream os;
  os << is.rdbuf();
  return os.str();
}

// A final line break adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives three
// entries.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream is(text);
  std::string line;
  while (std::getline(is, line)) lines.push_back(line);
  return lines;
}

// Reads the number after the first occurrence of the label, skipping blanks between them. An
// absent label gives NaN, which fails ordinary comparisons; a label with no number after it gives
// 0.
double valueAfter(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}
