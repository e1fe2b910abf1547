// phantom: writes deterministic synthetic volumes for tests, demos and
// benchmarks. Sizes are given as ROWS COLUMNS PLANES; volumes are raw files in
// the machine's byte order, plane by plane, row by row, column fastest, unless
// --format asks for an Analyze or NIfTI image file (the column is then its x axis).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "phantom.h"

namespace {

// Goes to stderr, followed by exit status 2, when the command is unknown or the number of
// positional arguments is wrong. Bad values get the one-line message of fail instead.
const char* const kUsage =
    "usage: phantom head  OUT ROWS COLUMNS PLANES [--type byte|short|float] [--voxel SX SY SZ]\n"
    "                     [--noise none|gaussian|rician] [--sigma S] [--seed N] [--format F]\n"
    "       phantom seg   OUT ROWS COLUMNS PLANES [--voxel SX SY SZ] [--seed N] [--format F]\n"
    "       phantom field OUT ROWS COLUMNS PLANES --max VOXELS [--seed N]\n"
    "       phantom warp  IN FIELD OUT ROWS COLUMNS PLANES [--labels] [--voxel SX SY SZ] [--format F]\n"
    "       phantom pair  DIR ROWS COLUMNS PLANES [--max VOXELS] [--voxel SX SY SZ]\n"
    "                     [--noise none|gaussian|rician] [--sigma S] [--seed N]\n"
    "       phantom brain DIR ROWS COLUMNS PLANES [--voxel SX SY SZ] [--semi A B C] [--shift X Y Z]\n"
    "                     [--sigma S] [--seed N] [--format F]\n"
    "       brain: head, support, prior (float) and brain (byte truth) for brain extraction;\n"
    "       --semi and --shift in mm along rows, columns, planes (default semi-axes 55 45 40)\n"
    "       F: raw (default), analyze, nifti or nifti_gz; image files take OUT's base name\n";

// Ends the program at once with status 2. Files that earlier steps finished writing stay on disk.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "phantom: %s\n", message.c_str());
  std::exit(2);
}

// Accepts text only when strtod consumes all of it, so "12x" fails because end stops at the x.
// errno is cleared first because strtod sets it only on a range error such as "1e999". Callers add
// their own range checks.
double number(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0) fail(std::string("bad ") + what + ": " + text);
  return v;
}

// The range tests come before the casts, so a value like 1e12 never reaches a conversion to int
// that cannot hold it. "8.5" fails because the cast gives 8, while "1e2" passes as 100.
int size(const std::string& text) {
  const double v = number(text, "size");
  if (v < 1 || v > 4096 || v != static_cast<int>(v)) fail("sizes are whole numbers 1 to 4096: " + text);
  return static_cast<int>(v);
}

// One set of options serves every command. parse does not know which command runs, so it accepts
// any option and each command reads only the fields it needs.
struct Options {
  std::vector<std::string> positional;
  phantom::Grid grid;
  phantom::HeadOptions head;
  std::string type = "byte";
  // Negative means --max was not given, which parse never stores from user input. The field
  // command then fails and pair falls back to 2 voxels.
  float max_displacement = -1;
  bool labels = false;
  phantom::Format format = phantom::Format::raw;
  phantom::BrainHeadOptions brain;
  // Tells an explicit "--sigma 0" from no option at all, since the brain command's own default is
  // not 0.
  bool sigma_given = false;
};

// Options and positional arguments may be mixed in any order after the command. Exits on any
// error, so callers get a complete result with the exact number of positionals they asked for.
Options parse(int argc, char** argv, std::size_t positional_count) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Returns the k-th argument after the current option without moving i. Each branch then adds
    // the number of values it used, and the loop's own step passes the option itself. Values are
    // not tested for leading dashes, so "--shift -1 0 0" works.
    auto value = [&](int k) -> std::string {
      if (i + k >= argc) fail("option " + a + " needs a value");
      return argv[i + k];
    };
    if (a == "--type") {
      o.type = value(1);
      if (o.type != "byte" && o.type != "short" && o.type != "float") fail("bad type: " + o.type);
      ++i;
    } else if (a == "--voxel") {
      for (int k = 0; k < 3; ++k) {
        o.grid.voxel[k] = static_cast<float>(number(value(k + 1), "voxel size"));
        // Tested after the conversion to float, so a tiny size that rounds to 0 is caught. The
        // negated form also rejects NaN, which strtod accepts.
        if (!(o.grid.voxel[k] > 0)) fail("voxel sizes must be positive");
      }
      i += 3;
    } else if (a == "--noise") {
      const std::string n = value(1);
      if (n == "none") o.head.noise = phantom::Noise::none;
      else if (n == "gaussian") o.head.noise = phantom::Noise::gaussian;
      else if (n == "rician") o.head.noise = phantom::Noise::rician;
      else fail("bad noise: " + n);
      ++i;
    } else if (a == "--sigma") {
      o.head.sigma = static_cast<float>(number(value(1), "sigma"));
      if (o.head.sigma < 0) fail("sigma must not be negative");
      o.sigma_given = true;
      ++i;
    } else if (a == "--seed") {
      const double s = number(value(1), "seed");
      // The upper bound is the largest uint32_t, as converting a larger double would be undefined.
      // A fraction is dropped: 1.9 becomes seed 1.
      if (s < 0 || s > 4294967295.0) fail("bad seed");
      o.head.seed = static_cast<uint32_t>(s);
      ++i;
    } else if (a == "--max") {
      o.max_displacement = static_cast<float>(number(value(1), "maximum displacement"));
      if (!(o.max_displacement >= 0)) fail("the maximum displacement must not be negative");
      ++i;
    } else if (a == "--format") {
      const std::string f = value(1);
      if (f == "raw") o.format = phantom::Format::raw;
      else if (f == "analyze") o.format = phantom::Format::analyze;
      else if (f == "nifti") o.format = phantom::Format::nifti;
      else if (f == "nifti_gz") o.format = phantom::Format::nifti_gz;
      else fail("bad format: " + f);
      ++i;
    } else if (a == "--semi" || a == "--shift") {
      double* axes = a == "--semi" ? o.brain.semi_axes : o.brain.shift;
      for (int k = 0; k < 3; ++k) axes[k] = number(value(k + 1), a == "--semi" ? "semi-axis" : "shift");
      // Checked once all three values are stored. Shifts may have either sign, so only the
      // semi-axes are tested.
      if (a == "--semi" && !(axes[0] > 0 && axes[1] > 0 && axes[2] > 0)) fail("semi-axes must be positive");
      i += 3;
    } else if (a == "--labels") {
      o.labels = true;
    } else if (a.rfind("--", 0) == 0) {
      // Only a double dash at the very start marks an option; a text such as "-x" counts as
      // positional.
      fail("unknown option " + a);
    } else {
      o.positional.push_back(a);
    }
  }
  if (o.positional.size() != positional_count) {
    std::fputs(kUsage, stderr);
    std::exit(2);
  }
  const std::size_t n = positional_count;
  // The sizes are the last three positionals whatever comes before them: indices 1 to 3 when four
  // are expected, 3 to 5 for warp with its six.
  o.grid.rows = size(o.positional[n - 3]);
  o.grid.columns = size(o.positional[n - 2]);
  o.grid.planes = size(o.positional[n - 1]);
  return o;
}

void write(const std::string& path, const void* data, std::size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail(path + ": " + std::strerror(errno));
  const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
  // fclose is called first, so the file is closed even after a short write. Its result matters
  // because buffered data may reach the disk, and fail, only then.
  if (std::fclose(f) != 0 || !ok) fail(path + ": write failed");
  std::printf("%s\n", path.c_str());
}

// Writes the elements as they lie in memory, without a header, so T must be a plain type with no
// pointers.
template <typename T>
void write(const std::string& path, const std::vector<T>& v) {
  write(path, v.data(), v.size() * sizeof(T));
}

// The element count comes from the sizes on the command line. A shorter file is an error, while
// extra data after the last element is ignored.
template <typename T>
std::vector<T> read(const std::string& path, std::size_t count) {
  std::vector<T> v(count);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail(path + ": " + std::strerror(errno));
  const std::size_t got = std::fread(v.data(), sizeof(T), count, f);
  std::fclose(f);
  if (got != count)
    fail(path + ": file too short: expected " + std::to_string(count * sizeof(T)) + " bytes");
  return v;
}

// A volume as a raw file or, with --format, as an image file of the grid.
template <typename T>
void write_volume(const std::string& path, const Options& o, const std::vector<T>& v) {
  if (o.format == phantom::Format::raw) {
    write(path, v);
    return;
  }
  // The returned name is printed rather than path, because the image-file layer may add an
  // extension to it.
  const std::string name = phantom::write_image(path, o.format, o.grid, v);
  if (name.empty()) fail(path + ": could not write the image file");
  std::printf("%s\n", name.c_str());
}

void write_head(const std::string& path, const Options& o) {
  const std::vector<float> h = phantom::head(o.grid, o.head);
  // parse admits only three type names, so the last branch is "byte".
  if (o.type == "float") write_volume(path, o, h);
  else if (o.type == "short") write_volume(path, o, phantom::to_shorts(h));
  else write_volume(path, o, phantom::to_bytes(h));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "head") {
    const Options o = parse(argc, argv, 4);
    write_head(o.positional[0], o);
  } else if (command == "seg") {
    const Options o = parse(argc, argv, 4);
    write_volume(o.positional[0], o, phantom::segmentation(o.grid, o.head.seed));
  } else if (command == "field") {
    const Options o = parse(argc, argv, 4);
    if (o.max_displacement < 0) fail("field needs --max");
    write(o.positional[0], phantom::smooth_field(o.grid, o.max_displacement, o.head.seed));
  } else if (command == "warp") {
    const Options o = parse(argc, argv, 6);
    const auto volume = read<unsigned char>(o.positional[0], o.grid.count());
    const auto field = read<Fvector3d>(o.positional[1], o.grid.count());
    write_volume(o.positional[2], o, phantom::warp(o.grid, volume, field, o.labels));
  } else if (command == "pair") {
    const Options o = parse(argc, argv, 4);
    const std::string dir = o.positional[0];
    std::error_code ec;
    // A directory that already exists is not an error here. The error code form reports failure
    // through fail instead of an exception.
    std::filesystem::create_directories(dir, ec);
    if (ec) fail(dir + ": " + ec.message());
    const float max = o.max_displacement < 0 ? 2.0f : o.max_displacement;
    // The template is reduced to bytes before it is warped, so running the warp command on
    // template.img and field.img gives subject.img again.
    const auto templ = phantom::to_bytes(phantom::head(o.grid, o.head));
    const auto seg = phantom::segmentation(o.grid, o.head.seed);
    // The next seed keeps the field's random sequence apart from the head's. Being unsigned, the
    // largest seed wraps to 0.
    const auto field = phantom::smooth_field(o.grid, max, o.head.seed + 1);
    write(dir + "/template.img", templ);
    write(dir + "/template_seg.img", seg);
    write(dir + "/field.img", field);
    write(dir + "/subject.img", phantom::warp(o.grid, templ, field, false));
    // Labels take the nearest voxel, since blending grey 150 with white 250 could give 200, which
    // is no label.
    write(dir + "/subject_seg.img", phantom::warp(o.grid, seg, field, true));
  } else if (command == "brain") {
    Options o = parse(argc, argv, 4);
    const std::string dir = o.positional[0];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) fail(dir + ": " + ec.message());
    // The shared --sigma fills the head options, so it is copied over only when given; otherwise
    // the brain default stays. The seed needs no such flag because both defaults are 1.
    if (o.sigma_given) o.brain.sigma = o.head.sigma;
    o.brain.seed = o.head.seed;
    const phantom::BrainHead head = phantom::brain_head(o.grid, o.brain);
    write_volume(dir + "/head", o, head.image);
    write_volume(dir + "/support", o, head.support);
    write_volume(dir + "/prior", o, head.prior);
    write_volume(dir + "/brain", o, head.brain);
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return 0;
}
