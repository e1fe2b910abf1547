/*
 * Moves raw voxel volumes between files and memory and does the basic per-voxel work on them:
 * warping by a displacement field, converting between bytes and floats, normalising and
 * resampling. Volumes are indexed [plane][row][column], while a displacement's x, y and z run
 * along rows, columns and planes. The readers and writers go through read_rows and write_rows,
 * which end the process with status 1 on a shortfall, so callers get no error value to test. The
 * file-to-file functions at the end chain these pieces: read a volume, transform it into a second
 * one, write that.
 */
#include "common.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "RunInterruption.h"

namespace {

// A negative size counts as 0; converted directly to std::size_t it would become a huge number.
// For 4-byte floats, 2 x 3 x 4 voxels give 96 bytes.
template <typename T>
std::size_t volume_bytes(int rows, int columns, int planes) {
  const auto positive = [](int n) { return static_cast<std::size_t>(n > 0 ? n : 0); };
  return sizeof(T) * positive(rows) * positive(columns) * positive(planes);
}

}  // namespace

// Raw files: one read or write per row, every count checked, so a truncated
// input or a full disk ends the run instead of leaving a half-filled volume.
template <typename T>
void read_rows(FILE* f, const char* filename, T*** img, int rows, int columns, int planes,
               std::size_t already) {
  // `already` is what the caller has consumed as a header, so both numbers in the message refer to
  // the whole file: an 8-byte header before 96 bytes of voxels gives 104.
  const std::size_t expected = already + volume_bytes<T>(rows, columns, planes);
  std::size_t done = already;
  bool complete = true;
  {
    // Lives for the reads alone; the block closes before the outcome is examined.
    const BlockingInput reading;
    // Each row is read through its own pointer, so only the voxels within a row must be
    // contiguous. The first short row stops both loops.
    for (int p = 0; p < planes && complete; ++p) {
      for (int r = 0; r < rows && complete; ++r) {
        const std::size_t n = std::fread(img[p][r], sizeof(T), columns, f);
        // fread counts whole elements, so a torn one is left out: 10 bytes left for a row of three
        // 4-byte floats add 8 to `done`.
        done += n * sizeof(T);
        complete = n == static_cast<std::size_t>(columns);
      }
    }
  }
  // On success the file stays open and the caller closes it, unlike in write_rows.
  if (!complete) {
    std::fclose(f);
    // A read that a signal cut short ends the run by the signal.
    EndRunIfInterrupted();
    std::fprintf(stderr, "%s: file too short: expected %zu bytes, read %zu\n", filename, expected,
                 done);
    std::exit(1);
  }
}

// Takes over `f` and closes it on success and failure alike, so a caller must not close it again.
// When only the closing flush fails, the message shows equal counts, because `done` counts what
// fwrite accepted.
template <typename T>
void write_rows(FILE* f, const char* filename, T*** img, int rows, int columns, int planes,
                std::size_t already) {
  const std::size_t expected = already + volume_bytes<T>(rows, columns, planes);
  std::size_t done = already;
  bool ok = true;
  for (int p = 0; p < planes && ok; ++p) {
    for (int r = 0; r < rows && ok; ++r) {
      const std::size_t n = std::fwrite(img[p][r], sizeof(T), columns, f);
      done += n * sizeof(T);
      ok = n == static_cast<std::size_t>(columns);
    }
  }
  // A full disk often shows only when the buffer is flushed.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "%s: write failed: expected %zu bytes, wrote %zu\n", filename, expected,
                 done);
    std::exit(1);
  }
}

// The template bodies stand in this source file, so other files can link only against the element
// types instantiated here. The byte and int versions come from the use in read_raw and write_raw.
template void read_rows(FILE*, const char*, float***, int, int, int, std::size_t);
template void read_rows(FILE*, const char*, Fvector3d***, int, int, int, std::size_t);
template void write_rows(FILE*, const char*, float***, int, int, int, std::size_t);
template void write_rows(FILE*, const char*, Fvector3d***, int, int, int, std::size_t);

// Checks the size without reading voxels or allocating a volume. A longer file passes; only a
// shorter one is refused.
void CheckRawVolumeFile(const char* filename, int rows, int columns, int planes,
                        std::size_t voxelBytes) {
  FILE* f = myopen(filename, "rb");
  struct stat s;
  int error = 0;
  {
    const BlockingInput lookingAtTheSize;
    // Opening a directory for reading can succeed, so it is turned into an error here. The code is
    // kept in `error` because the fclose that follows may overwrite errno.
    error = fstat(fileno(f), &s) != 0 ? errno : S_ISDIR(s.st_mode) ? EISDIR : 0;
  }
  std::fclose(f);
  if (error != 0) {
    std::fprintf(stderr, "%s: %s\n", filename, std::strerror(error));
    std::exit(1);
  }
  // In long double: sizes from a command line may not make a std::size_t.
  const auto positive = [](int n) { return static_cast<long double>(n > 0 ? n : 0); };
  // Three sizes of 2147483647 make about 9.9e27 voxels, while a 64-bit std::size_t wraps at about
  // 1.8e19 and could let a short file pass.
  const long double expected = static_cast<long double>(voxelBytes) * positive(rows) *
                               positive(columns) * positive(planes);
  if (static_cast<long double>(s.st_size) < expected) {
    std::fprintf(stderr, "%s: file too short: expected %.0Lf bytes, got %lld\n", filename, expected,
                 static_cast<long long>(s.st_size));
    std::exit(1);
  }
}

namespace {

// The file holds columns fastest, then rows, then planes, in the machine's own byte order. With 2
// rows and 3 columns, voxel [1][0][2] is element (1 * 2 + 0) * 3 + 2 = 8. Bytes beyond the volume
// are not read.
template <typename T>
void read_raw(const char* filename, T*** img, int rows, int columns, int planes) {
  FILE* f = myopen(filename, "rb");
  read_rows(f, filename, img, rows, columns, planes, 0);
  std::fclose(f);
}

template <typename T>
void write_raw(const char* filename, T*** img, int rows, int columns, int planes) {
  // No fclose here, since write_rows closes the file.
  write_rows(myopen(filename, "wb"), filename, img, rows, columns, planes, 0);
}

// A position whose truncated index can lie on the grid: (-1, size). Testing
// this before the integer conversion keeps huge or NaN displacements defined.
bool within_truncation_range(float v, int size) { return v > -1.0f && v < size; }

// Indices reached by adding one half and truncating toward zero.
bool rounded_index(float v, int size, int* index) {
  // The sum is made in double because float would round it: 0.49999997f + 0.5f becomes 1.0f and
  // would select voxel 1 instead of 0.
  const double shifted = static_cast<double>(v) + 0.5;
  // Written as a negated range so that NaN is refused before the integer conversion; `*index` is
  // then left untouched. Truncation toward zero takes positions down to just above -1.5 to index
  // 0: -1.2 gives -0.7, then 0. At the other end, with size 10, 9.4 gives 9 and 9.5 is refused.
  if (!(shifted > -1.0 && shifted < size)) return false;
  *index = static_cast<int>(shifted);
  // Still needed for a size of 0, where a shifted value of -0.5 passes the first test and
  // truncates to 0.
  return *index >= 0 && *index < size;
}

// The negated test sends NaN to 0 as well. Fractions are cut, not rounded: 254.9 gives 254.
unsigned char clamp_byte(double v) {
  if (!(v > 0.0)) return 0;
  if (v > 255.0) return 255;
  return static_cast<unsigned char>(v);
}

}  // namespace

void ReadUCImg(const char* filename, unsigned char*** img, int rows, int columns, int planes) {
  read_raw(filename, img, rows, columns, planes);
}
void WriteUCImg(const char* filename, unsigned char*** img, int rows, int columns, int planes) {
  write_raw(filename, img, rows, columns, planes);
}
void ReadFloatImg(const char* filename, float*** img, int rows, int columns, int planes) {
  read_raw(filename, img, rows, columns, planes);
}
void WriteFloatImg(const char* filename, float*** img, int rows, int columns, int planes) {
  write_raw(filename, img, rows, columns, planes);
}
void ReadIntImg(const char* filename, int*** img, int rows, int columns, int planes) {
  read_raw(filename, img, rows, columns, planes);
}
void WriteIntImg(const char* filename, int*** img, int rows, int columns, int planes) {
  write_raw(filename, img, rows, columns, planes);
}

// `header` must match how the file was written: if a header is present but not announced, its 8
// bytes are taken as the first displacements. The two header values are only printed; the shape
// read comes from the arguments.
void ReadDeformationField(const char* filename, Fvector3d*** field, int rows, int columns,
                          int planes, bool header) {
  FILE* f = myopen(filename, "rb");
  std::size_t already = 0;
  if (header) {
    int sizes[2] = {0, 0};
    bool complete = false;
    {
      const BlockingInput reading;
      complete = std::fread(sizes, sizeof(int), 2, f) == 2;
    }
    if (!complete) {
      std::fclose(f);
      EndRunIfInterrupted();
      std::fprintf(stderr, "%s: file too short: expected a header of %zu bytes\n", filename,
                   sizeof sizes);
      std::exit(1);
    }
    std::printf("image_size=%d ", sizes[0]);
    std::printf("z_size=%d\n", sizes[1]);
    already = sizeof sizes;
  }
  read_rows(f, filename, field, rows, columns, planes, already);
  std::fclose(f);
}

// The header holds columns and planes, in that order, and does not record the rows. It is counted
// in `already`, so a failure message covers the whole file.
void WriteDeformationField(const char* filename, Fvector3d*** field, int rows, int columns,
                           int planes, bool header) {
  FILE* f = myopen(filename, "wb");
  std::size_t already = 0;
  if (header) {
    const int sizes[2] = {columns, planes};
    if (std::fwrite(sizes, sizeof(int), 2, f) != 2) {
      std::fclose(f);
      std::fprintf(stderr, "%s: write failed: expected %zu bytes, wrote 0\n", filename,
                   sizeof sizes);
      std::exit(1);
    }
    already = sizeof sizes;
  }
  write_rows(f, filename, field, rows, columns, planes, already);
}

// Trilinear interpolation at row x, column y and plane z, cut to a whole value from 0 to 255.
// Positions off the grid, NaN included, give 0.
int InterpolatedIntensity(float x, float y, float z, unsigned char*** img, int rows, int columns,
                          int planes, CellRule rule) {
  if (!within_truncation_range(x, rows) || !within_truncation_range(y, columns) ||
      !within_truncation_range(z, planes))
    return 0;
  // Past this test the floor and the truncation differ only in (-1, 0).
  if (rule == CellRule::kFloor && (x < 0.0f || y < 0.0f || z < 0.0f)) return 0;
  const int i = static_cast<int>(x), j = static_cast<int>(y), k = static_cast<int>(z);
  // Interpolation also reads voxel index + 1 on each axis, so the cell must start at least one
  // voxel before the last.
  const bool inner_i = i <= rows - 2, inner_j = j <= columns - 2, inner_k = k <= planes - 2;
  if (inner_i && inner_j && inner_k) {
    // For a position in (-1, 0) the index is 0 and the fraction negative. With x = -0.25 between
    // values 100 and 200, the result is 100 * 1.25 - 200 * 0.25 = 75.
    const float fx = x - i, fy = y - j, fz = z - k;
    unsigned char** p0 = img[k];
    unsigned char** p1 = img[k + 1];
    // Each factor of the divisor adds a weight to its complement, so it is 1 apart from rounding.
    // Removing it could change the last bit of v, and the cut to a byte could turn that into a
    // step of one.
    const float v =
        (((p0[i][j] * (1 - fy) + p0[i][j + 1] * fy) * (1 - fx) +
          (p0[i + 1][j] * (1 - fy) + p0[i + 1][j + 1] * fy) * fx) *
             (1 - fz) +
         ((p1[i][j] * (1 - fy) + p1[i][j + 1] * fy) * (1 - fx) +
          (p1[i + 1][j] * (1 - fy) + p1[i + 1][j + 1] * fy) * fx) *
             fz) /
        ((fz + (1 - fz)) * ((1 - fx) + fx) * (fy + (1 - fy)));
    // Positions in (-1, 0) extrapolate from the first two voxels and may go
    // negative; a byte volume cannot hold that, so the result is clamped.
    return clamp_byte(v);
  }
  // On exactly one last face the voxel at the truncated index is returned without interpolation;
  // where two or three last faces meet the result is 0. In a 10 x 10 x 10 volume, (9, 4.7, 3.2)
  // returns img[3][9][4] and (9, 9, 3) returns 0.
  const int on_last = (i == rows - 1) + (j == columns - 1) + (k == planes - 1);
  if (on_last == 1) return img[k][i][j];
  return 0;
}

// Pulls values backward: the displacement stored at a target voxel points to the place in `source`
// to sample. The two volumes must be distinct, because source voxels are still read after target
// voxels have been written.
void WarpIntensityImage(unsigned char*** source, unsigned char*** target, Fvector3d*** field,
                        int rows, int columns, int planes) {
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        const Fvector3d& d = field[p][r][c];
        target[p][r][c] = static_cast<unsigned char>(
            InterpolatedIntensity(r + d.x, c + d.y, p + d.z, source, rows, columns, planes));
      }
}

// Takes the nearest voxel instead of interpolating, since a blend of labels 10 and 250 would
// produce 130, a label neither voxel has. Positions off the grid become 0. `source` and `target`
// must be distinct here too.
void WarpSegmentImage(unsigned char*** source, unsigned char*** target, Fvector3d*** field,
                      int rows, int columns, int planes) {
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        const Fvector3d& d = field[p][r][c];
        int i = 0, j = 0, k = 0;
        const bool inside = rounded_index(r + d.x, rows, &i) &&
                            rounded_index(c + d.y, columns, &j) &&
                            rounded_index(p + d.z, planes, &k);
        target[p][r][c] = inside ? source[k][i][j] : 0;
      }
}

// Maps the smallest value to 0 and the largest to 1 in place: over a range of 10 to 60, 35 becomes
// 0.5. NaN fails both comparisons, so it does not affect the range and stays NaN.
void NormalizeFImg(float*** img, int rows, int columns, int planes, bool print_range) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        const float v = img[p][r][c];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
  const float span = hi - lo;
  if (print_range) std::printf("maximum=%f   minimum=%f   span=%f\n", hi, lo, span);
  // A constant volume would divide by zero, so it keeps its values: all 7 stays 7, not 0 or 1.
  if (span == 0) {
    std::printf("normalization terminated.\n");
    return;
  }
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) img[p][r][c] = (img[p][r][c] - lo) / span;
}

// Any `normalise` other than 1 keeps the byte values, which a float holds exactly.
void UCImg2FImg(unsigned char*** bytes, float*** floats, int rows, int columns, int planes,
                int normalise, bool print_range) {
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) floats[p][r][c] = bytes[p][r][c];
  if (normalise == 1) NormalizeFImg(floats, rows, columns, planes, print_range);
}

// With `scale` 1 the input is expected in 0 to 1, and 0.5 gives 127.5, stored as 127. Otherwise
// values are taken as they are. Both ways clamp to 0 to 255.
void FImg2UCImg(float*** floats, unsigned char*** bytes, int rows, int columns, int planes,
                int scale) {
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        const double v = scale == 1 ? floats[p][r][c] * 255.0 : floats[p][r][c];
        bytes[p][r][c] = clamp_byte(v);
      }
}

// Scales the values to a sum of 1 and returns the sum they had: {1, 3} becomes {0.25, 0.75} and 4
// is returned. With n below 1 nothing is touched.
float NormalizeVector(float* values, int n) {
  if (n < 1) return 0;
  float sum = 0;
  for (int i = 0; i < n; ++i) sum += values[i];
  for (int i = 0; i < n; ++i) values[i] /= sum;
  return sum;
}

// The strict comparison keeps the first of equal maxima: {3, 7, 7} gives index 1. `values` needs
// at least one element, because the first is read whatever n is.
float FindMaxInQueue(const float* values, int* index, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (values[i] > values[best]) best = i;
  *index = best;
  return values[best];
}

// Lists the grid points within radius r, then divides each axis by its factor. The ball is tested
// before the division, so the count depends on r alone: 7 points for r = 1 and 33 for r = 2.
// `offsets` must have room for them; (2r + 1) cubed is enough.
void calculate_hood_special(Fvector3d* offsets, int r, int* count, float sx, float sy, float sz) {
  int n = 0;
  for (int i = -r; i <= r; ++i)
    for (int j = -r; j <= r; ++j)
      for (int k = -r; k <= r; ++k)
        if (i * i + j * j + k * k <= r * r) offsets[n++] = Fvector3d{i / sx, j / sy, k / sz};
  *count = n;
}

namespace {

// Guards the divisions by the factor in both resamplers, and runs before they open a file.
void require_factor(int factor, const char* what) {
  if (factor < 1) {
    std::fprintf(stderr, "%s: the factor must be at least 1, not %d\n", what, factor);
    std::exit(1);
  }
}

}  // namespace

// Copies the overlap of both sizes from the first voxel on, without resampling. Going from 4 to 6
// columns fills the first 4; going from 6 to 4 drops the last 2.
void EnlargeImage(const char* source, const char* target, int s1, int s2, int s3, int t1, int t2,
                  int t3) {
  std::printf("Read...\n");
  mvcd::Volume<unsigned char> in(s1, s2, s3);
  ReadUCImg(source, in.v, s1, s2, s3);
  std::printf("Enlarging...\n");
  mvcd::Volume<unsigned char> out(t1, t2, t3);
  for (int p = 0; p < s3 && p < t3; ++p)
    for (int r = 0; r < s1 && r < t1; ++r)
      for (int c = 0; c < s2 && c < t2; ++c) out.v[p][r][c] = in.v[p][r][c];
  std::printf("Writing...\n");
  WriteUCImg(target, out.v, t1, t2, t3);
}

void ConvertUCImg2FImg(const char* source, const char* target, int rows, int columns, int planes) {
  mvcd::Volume<unsigned char> in(rows, columns, planes);
  mvcd::Volume<float> out(rows, columns, planes);
  ReadUCImg(source, in.v, rows, columns, planes);
  UCImg2FImg(in.v, out.v, rows, columns, planes, 0);
  WriteFloatImg(target, out.v, rows, columns, planes);
}

// No scaling to 255 takes place: 99.9 becomes 99, -3 becomes 0 and 300 becomes 255.
void ConvertFImg2UCImg(const char* source, const char* target, int rows, int columns, int planes) {
  mvcd::Volume<float> in(rows, columns, planes);
  mvcd::Volume<unsigned char> out(rows, columns, planes);
  ReadFloatImg(source, in.v, rows, columns, planes);
  FImg2UCImg(in.v, out.v, rows, columns, planes, 0);
  WriteUCImg(target, out.v, rows, columns, planes);
}

// Keeps one voxel in `factor` along each axis, without averaging. The division drops the
// remainder, so source indices stay in range: 10 columns with factor 3 give 3, taken from columns
// 0, 3 and 6.
void DownSampleImage(const char* source, const char* target, int rows, int columns, int planes,
                     int factor) {
  require_factor(factor, "DownSampleImage");
  mvcd::Volume<unsigned char> in(rows, columns, planes);
  ReadUCImg(source, in.v, rows, columns, planes);
  mvcd::Volume<unsigned char> out(rows / factor, columns / factor, planes / factor);
  for (int p = 0; p < out.planes; ++p)
    for (int r = 0; r < out.rows; ++r)
      for (int c = 0; c < out.columns; ++c)
        out.v[p][r][c] = in.v[p * factor][r * factor][c * factor];
  WriteUCImg(target, out.v, out.rows, out.columns, out.planes);
}

// Repeats each voxel `factor` times along each axis: 3 columns with factor 2 become 6, taken from
// columns 0, 0, 1, 1, 2 and 2. The enlarged sizes must fit an int.
void NearestUpSampleImage(const char* source, const char* target, int rows, int columns,
                          int planes, int factor) {
  require_factor(factor, "NearestUpSampleImage");
  mvcd::Volume<unsigned char> in(rows, columns, planes);
  ReadUCImg(source, in.v, rows, columns, planes);
  mvcd::Volume<unsigned char> out(rows * factor, columns * factor, planes * factor);
  for (int p = 0; p < out.planes; ++p)
    for (int r = 0; r < out.rows; ++r)
      for (int c = 0; c < out.columns; ++c)
        out.v[p][r][c] = in.v[p / factor][r / factor][c / factor];
  WriteUCImg(target, out.v, out.rows, out.columns, out.planes);
}
