// isovox: resamples a raw 16-bit volume to a new grid and voxel size,
// centred on the intensity centroid of the input (or its geometric centre),
// by trilinear or nearest-neighbour interpolation; optionally a third volume
// with the same mapping ("<third>.iso").
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "RunFiles.h"
#include "mvcd.h"

namespace {

constexpr int YYES = 1;
int NearestInterpolation = 0;
int OperateSameTransformation = 0;
int UseSpaceCenterOfInputImage = 0;
std::string third_name;
// Module-level, so that an error exit leaves nothing unreachable.
short*** image;
short*** result;
short*** third;
short*** third_result;

struct Grid {
  int X, Y, Z;          // rows, columns (fastest in the file), slices
  float rx, ry, rz;     // voxel sizes
};

[[noreturn]] void show_usage() {
  std::printf(
      "USAGE: isovox <input_file> <output_file>\n"
      "\t -d <int,int>             : input image's dimensions at X and Y,  default:256,256\n"
      "\t -D <int,int,int>         : output image's dimensions at X,Y,Z,   default:256,256,  "
      "if( NearestInterpolation==YYES )124\n"
      "\t -r <float,float,float>   : input resolution,   default: -r1.0,1.0,1.0\n"
      "\t -R <float,float,float>   : output resolution,  default: -R1.0,1.0,1.0\n"
      "\t -N                       : using nearest neighbor interpolation, default: trilinear\n"
      "\t -O <third-image-name>    : using same transformation to transform this image; output "
      "is *.iso\n"
      "\t -c                       : using its space center for the input image\n"
      "\t \n"
      "\t \n"
      "\t Notice:  This program will put the image center to the space center (integer used, "
      "that is, only shifting) by default; otherwise, input '-c'.\n"
      "\t Example: isovox FV01_segmented.img FV01_segmented.img.iso -d256,256 -D256,256,124 "
      "-r0.9375,0.9375,1.5 -R0.9375,0.9375,0.9375 -N\n");
  std::exit(1);
}

[[noreturn]] void option_error(char option, const char* expected) {
  std::printf("error: -%c expects %s\n", option, expected);
  std::exit(1);
}

// "a,b[,c]" of positive whole numbers, nothing else.
void parse_ints(const char* text, int* values, int count, char option) {
  const char* expected = count == 2 ? "<int,int>" : "<int,int,int>";
  const char* p = text;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && *p++ != ',') option_error(option, expected);
    if (*p < '0' || *p > '9') option_error(option, expected);
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (v < 1 || v > 100000) option_error(option, expected);
    values[i] = static_cast<int>(v);
    p = end;
  }
  if (*p != '\0') option_error(option, expected);
}

// "a,b,c" of positive finite numbers, nothing else.
void parse_floats(const char* text, float* values, char option) {
  const char* expected = "<float,float,float>";
  const char* p = text;
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && *p++ != ',') option_error(option, expected);
    if (*p == '\0' || *p == ',' || std::isspace(static_cast<unsigned char>(*p)))
      option_error(option, expected);
    char* end = nullptr;
    const float v = std::strtof(p, &end);
    if (end == p || !(v > 0) || !std::isfinite(v)) option_error(option, expected);
    values[i] = v;
    p = end;
  }
  if (*p != '\0') option_error(option, expected);
}

// -d and -D: the rows and columns of a grid, with count 3 its slices too.
void parse_size(const char* text, Grid* grid, int count, char option) {
  int v[3];
  parse_ints(text, v, count, option);
  grid->X = v[0];
  grid->Y = v[1];
  if (count == 3) grid->Z = v[2];
}

// -r and -R: the voxel sizes of a grid.
void parse_resolution(const char* text, Grid* grid, char option) {
  float v[3];
  parse_floats(text, v, option);
  grid->rx = v[0];
  grid->ry = v[1];
  grid->rz = v[2];
}

// Opens a raw 16-bit volume of X x Y slices (`myopen`'s message and exit 1
// when it cannot) and takes its slice count from its size, the remainder
// ignored; a file that is no regular file or holds less than one slice ends
// the run with one line.
FILE* open_volume(const char* name, const Grid& g, int* slices) {
  FILE* f = myopen(name, "rb");
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::printf("error: %s: not a regular file\n", name);
    std::exit(1);
  }
  const long long z = static_cast<long long>(st.st_size) / (2LL * g.X * g.Y);
  if (z == 0) {
    std::printf("error: %s: smaller than one slice of %d x %d 16-bit values\n", name, g.X, g.Y);
    std::exit(1);
  }
  if (z > INT_MAX) {
    std::printf("error: %s: more than %d slices of %d x %d 16-bit values\n", name, INT_MAX, g.X, g.Y);
    std::exit(1);
  }
  *slices = static_cast<int>(z);
  return f;
}

void read_rows(FILE* f, const char* name, short*** v, int X, int Y, int Z) {
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      if (std::fread(v[z][x], sizeof(short), static_cast<std::size_t>(Y), f) !=
          static_cast<std::size_t>(Y)) {
        std::printf("error: %s: read failed\n", name);
        std::exit(1);
      }
}

// Bytes a volume of the allocation family takes: the voxels, a pointer and
// the allocator's own bookkeeping per row, a pointer per slice.
double volume_bytes(double X, double Y, double Z) {
  return Z * X * (2 * Y + 16 + 8) + Z * (8 + 16);
}

void write_rows(const char* name, short*** v, int X, int Y, int Z) {
  FILE* f = myopen(name, "w");
  bool ok = true;
  for (int z = 0; z < Z && ok; ++z)
    for (int x = 0; x < X && ok; ++x)
      ok = std::fwrite(v[z][x], sizeof(short), static_cast<std::size_t>(Y), f) ==
           static_cast<std::size_t>(Y);
  if (std::fclose(f) != 0 || !ok) {
    std::printf("error: cannot write %s\n", name);
    std::exit(1);
  }
}

struct Mapping {
  int cx, cy, cz;
  float sx, sy, sz;
};

// Resamples `in` (X x Y x Z) into `out` (the output grid). With `truncate`
// the trilinear indices are the positions truncated toward zero rather than
// floored, so that a position between -1 and 0 counts as index 0 and is
// extrapolated from the first two voxels.
void resample(short*** in, int X, int Y, int Z, short*** out, const Grid& o, const Mapping& m,
              bool truncate) {
  std::printf(NearestInterpolation == YYES ? "Nearest interpolation!\n" : "linear interpolation!\n");
  for (int z = 0; z < o.Z; ++z)
    for (int x = 0; x < o.X; ++x)
      for (int y = 0; y < o.Y; ++y) {
        const float u = m.cx + static_cast<float>(x - o.X / 2) / m.sx;
        const float v = m.cy + static_cast<float>(y - o.Y / 2) / m.sy;
        const float w = m.cz + static_cast<float>(z - o.Z / 2) / m.sz;
        out[z][x][y] = 0;
        if (NearestInterpolation == YYES) {
          // Truncation toward zero of position + 0.5.
          const double ni = std::trunc(u + 0.5), nj = std::trunc(v + 0.5), nk = std::trunc(w + 0.5);
          if (nk >= 0 && nk < Z && ni >= 0 && ni < X && nj >= 0 && nj < Y)
            out[z][x][y] = in[static_cast<int>(nk)][static_cast<int>(ni)][static_cast<int>(nj)];
          continue;
        }
        const double fi = truncate ? std::trunc(u) : std::floor(u);
        const double fj = truncate ? std::trunc(v) : std::floor(v);
        const double fk = truncate ? std::trunc(w) : std::floor(w);
        if (fi < 0 || fi > X - 1 || fj < 0 || fj > Y - 1 || fk < 0 || fk > Z - 1) continue;
        const int i = static_cast<int>(fi), j = static_cast<int>(fj), k = static_cast<int>(fk);
        const bool in_i = i < X - 1, in_j = j < Y - 1, in_k = k < Z - 1;
        if (in_i && in_j && in_k) {
          const float a = u - i, b = v - j, c = w - k;
          auto B = [&](int s) {
            return (1 - a) * (1 - b) * in[s][i][j] + a * (1 - b) * in[s][i + 1][j] +
                   (1 - a) * b * in[s][i][j + 1] + a * b * in[s][i + 1][j + 1];
          };
          const float mm = a * b + (1 - a) * (1 - b) + a * (1 - b) + (1 - a) * b;
          const float n = mm * c + mm * (1 - c);
          const float value = ((1 - c) * B(k) + c * B(k + 1)) / n;
          out[z][x][y] = static_cast<short>(static_cast<int>(value));
        }
        // On the last row, column or slice (exactly one of them) the floor
        // voxel is copied.
        const int on_last = (i == X - 1) + (j == Y - 1) + (k == Z - 1);
        if (on_last == 1) out[z][x][y] = in[k][i][j];
      }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) show_usage();
  const char* input = argv[1];
  const char* output = argv[2];
  Grid in{256, 256, 0, 1.0f, 1.0f, 1.0f};
  Grid out{256, 256, 124, 1.0f, 1.0f, 1.0f};

  // Options follow the two names; getopt sees the output name as its
  // program name and starts at the third argument.
  int c;
  while ((c = getopt(argc - 2, argv + 2, "d:D:r:R:NO:c")) != -1) {
    switch (c) {
      case 'd': parse_size(optarg, &in, 2, 'd'); break;
      case 'D': parse_size(optarg, &out, 3, 'D'); break;
      case 'r': parse_resolution(optarg, &in, 'r'); break;
      case 'R': parse_resolution(optarg, &out, 'R'); break;
      case 'N': NearestInterpolation = YYES; break;
      case 'O':
        OperateSameTransformation = YYES;
        third_name = optarg;
        break;
      case 'c': UseSpaceCenterOfInputImage = YYES; break;
      default: break;  // getopt has reported it
    }
  }

  // The scales divide the output positions.
  const float ratios[3] = {in.rx / out.rx, in.ry / out.ry, in.rz / out.rz};
  for (int a = 0; a < 3; ++a)
    if (!(ratios[a] > 0) || !std::isfinite(ratios[a])) {
      std::printf("error: -r %g,%g,%g and -R %g,%g,%g: the %c voxel size ratio %g is 0 or not finite\n",
                  in.rx, in.ry, in.rz, out.rx, out.ry, out.rz, "xyz"[a], ratios[a]);
      return 1;
    }

  // Every input is checked, and the memory of every volume weighed, before
  // anything is allocated or written.
  FILE* fin = open_volume(input, in, &in.Z);
  FILE* f3 = nullptr;
  int third_Z = 0;
  if (OperateSameTransformation == YYES) f3 = open_volume(third_name.c_str(), in, &third_Z);
  const std::string third_output = third_name + ".iso";
  {
    // Neither result may land on a volume the run reads or on the other
    // result, by whatever path or link it is named.
    RunFiles files;
    files.Reads("the input", input);
    files.Writes("the output", output);
    if (f3 != nullptr) {
      files.Reads("the -O volume", third_name);
      files.Writes("the -O result", third_output);
    }
    const std::string overlap = files.FirstOverlap();
    if (!overlap.empty()) {
      std::printf("error: %s\n", overlap.c_str());
      return 1;
    }
  }
  double bytes = volume_bytes(in.X, in.Y, in.Z) + volume_bytes(out.X, out.Y, out.Z);
  if (f3 != nullptr) bytes += volume_bytes(in.X, in.Y, third_Z) + volume_bytes(out.X, out.Y, out.Z);
  const double memory =
      static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
  if (bytes > memory) {
    std::printf("error: the volumes (output %d x %d x %d) need %.0f bytes, more than the %.0f bytes "
                "of memory of this machine\n",
                out.X, out.Y, out.Z, bytes, memory);
    return 1;
  }
  std::printf("Input image size: (%d,%d,%d);    ", in.X, in.Y, in.Z);
  std::printf("Resolution: (%f,%f,%f)\n", in.rx, in.ry, in.rz);
  std::printf("Output image size: (%d,%d,%d);   ", out.X, out.Y, out.Z);
  std::printf("Resolution: (%f,%f,%f)\n", out.rx, out.ry, out.rz);
  std::printf("UseSpaceCenterOfInputImage = %d\n", UseSpaceCenterOfInputImage);

  image = Salloc3d(in.X, in.Y, in.Z);
  result = Salloc3d(out.X, out.Y, out.Z);
  read_rows(fin, input, image, in.X, in.Y, in.Z);
  std::fclose(fin);

  if (OperateSameTransformation == YYES) {
    std::printf("%s!\n", third_name.c_str());
    third = Salloc3d(in.X, in.Y, third_Z);
    read_rows(f3, third_name.c_str(), third, in.X, in.Y, third_Z);
    std::fclose(f3);
    third_result = Salloc3d(out.X, out.Y, out.Z);
  }

  Mapping m{};
  if (UseSpaceCenterOfInputImage == YYES) {
    m.cx = in.X / 2;
    m.cy = in.Y / 2;
    m.cz = in.Z / 2;
  } else {
    // Whole-number sums: single-precision sums stop growing once they pass
    // 2^24 voxels (a 512 x 512 x 300 head put the centre at the corner) and
    // drift well before, and 64-bit integers hold the sums of any volume
    // that fits in memory exactly.
    std::int64_t sx = 0, sy = 0, sz = 0, total = 0;
    for (int z = 0; z < in.Z; ++z)
      for (int x = 0; x < in.X; ++x)
        for (int y = 0; y < in.Y; ++y)
          if (image[z][x][y] > 10) {
            sx += x;
            sy += y;
            sz += z;
            total += 1;
          }
    std::printf("sum=(%f,%f,%f) total=%f\n", static_cast<double>(sx), static_cast<double>(sy),
                static_cast<double>(sz), static_cast<double>(total));
    if (total > 0) {
      m.cx = static_cast<int>(sx / total);
      m.cy = static_cast<int>(sy / total);
      m.cz = static_cast<int>(sz / total);
    } else {
      std::printf("warning: no voxel above 10; using the geometric center\n");
      m.cx = in.X / 2;
      m.cy = in.Y / 2;
      m.cz = in.Z / 2;
    }
  }
  std::printf("\nInput image: center.x=%d center.y=%d center.z=%d\n", m.cx, m.cy, m.cz);
  m.sx = ratios[0];
  m.sy = ratios[1];
  m.sz = ratios[2];

  resample(image, in.X, in.Y, in.Z, result, out, m, false);
  std::printf("Write sampled file!\n");
  write_rows(output, result, out.X, out.Y, out.Z);

  if (OperateSameTransformation == YYES) {
    resample(third, in.X, in.Y, third_Z, third_result, out, m, true);
    std::printf("Write sampled file!\n");
    std::printf("%s\n", third_output.c_str());
    write_rows(third_output.c_str(), third_result, out.X, out.Y, out.Z);
    Sfree3d(third, third_Z, in.X);
    Sfree3d(third_result, out.Z, out.X);
  }
  Sfree3d(image, in.Z, in.X);
  Sfree3d(result, out.Z, out.X);
  return 0;
}
