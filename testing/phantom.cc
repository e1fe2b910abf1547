/*
 * Generates repeatable synthetic heads, label maps and displacement fields, warps volumes through
 * the library and writes them as image files. Anatomy classifies a voxel from the grid and seed
 * alone; head turns the class into an intensity and segmentation keeps it, so the two agree voxel
 * by voxel for equal arguments. brain_head is a separate model with sizes given in millimetres.
 * Random numbers come from a generator seeded per call and drawn in a fixed order, so reordering
 * draws or loops changes the output. Volumes stay flat vectors except inside warp, which copies
 * them into row-pointer volumes and back.
 */
#include "phantom.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common.h"
#include "io/vqxio.h"

namespace phantom {

double Random::uniform() {
  // 53 random bits from two draws, independent of the library's distributions.
  const uint64_t a = engine_() >> 5, b = engine_() >> 6;
  // 67108864 is 2^26, which lifts `a` above the 26 bits of `b`; dividing by 2^53 gives a value
  // from 0 up to but not including 1.
  return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) / 9007199254740992.0;
}

// Box-Muller transform: two uniforms give two independent normals, and the second is kept for the
// next call. Every other call therefore draws nothing from the engine, and the spare survives any
// uniform() calls in between.
double Random::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Zero is redrawn because log(0) would make the radius infinite.
  double u = 0;
  while (u <= 0) u = uniform();
  const double v = uniform();
  const double radius = std::sqrt(-2.0 * std::log(u));
  spare_ = radius * std::sin(2.0 * M_PI * v);
  has_spare_ = true;
  return radius * std::cos(2.0 * M_PI * v);
}

namespace {

// Head geometry: nested ellipsoids scaled to the volume's smallest extent in
// millimetres, so anisotropic voxels still give a round head.
struct Anatomy {
  double centre[3];  // mm
  double unit;       // mm: half the smallest extent
  // Entries 0 to 4 shape the boundary; entry 5 shifts the white-matter texture in head.
  double phase[6];   // texture of the white-matter boundary
  // Offset of both ventricles along the columns as a fraction of `unit`, between -0.02 and 0.02.
  double ventricle_shift;

  Anatomy(const Grid& g, uint32_t seed) {
    const int sizes[3] = {g.rows, g.columns, g.planes};
    unit = 1e30;
    for (int a = 0; a < 3; ++a) {
      // The centre lies midway between the first and last voxel centres, while `unit` uses the
      // full extent: 64 rows of 2 mm give a centre of 63 mm and a half extent of 64 mm.
      centre[a] = 0.5 * (sizes[a] - 1) * g.voxel[a];
      unit = std::min(unit, 0.5 * sizes[a] * g.voxel[a]);
    }
    // The product wraps modulo 2^32, and adding 17 keeps seed 0 from seeding the engine with 0.
    // The phases are drawn before the shift, and that order is part of what a seed means.
    Random rng(seed * 2654435761u + 17u);
    for (double& p : phase) p = rng.uniform() * 2.0 * M_PI;
    ventricle_shift = 0.04 * (rng.uniform() - 0.5);
  }

  // Normalised radius of a point inside an ellipsoid with semi-axes scaled by
  // the head's aspect (slightly longer front to back).
  double radius(int p, int r, int c, const Grid& g, double* dir) const {
    const double d[3] = {(r * g.voxel[0] - centre[0]) / (unit * 0.98),
                         (c * g.voxel[1] - centre[1]) / (unit * 0.90),
                         (p * g.voxel[2] - centre[2]) / (unit * 0.85)};
    const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // `dir` is the unit direction in the scaled space. At the exact centre it is set to zero,
    // which avoids 0 / 0.
    for (int a = 0; a < 3; ++a) dir[a] = rho > 0 ? d[a] / rho : 0;
    return rho;
  }

  // Folded white-matter boundary: a few angular waves.
  double white_boundary(const double* dir) const {
    // The three terms add up to at most 1 + 0.6 + 0.4 = 2 in size, so the boundary stays between
    // 0.50 and 0.74 and does not pass the radius where label() starts CSF.
    const double wave = std::sin(5 * dir[0] + phase[0]) * std::cos(4 * dir[1] + phase[1]) +
                        0.6 * std::sin(7 * dir[2] + phase[2]) * std::sin(6 * dir[0] + phase[3]) +
                        0.4 * std::cos(9 * dir[1] + phase[4] + 3 * dir[2]);
    return 0.62 + 0.06 * wave;
  }

  // Tests two ellipsoids, one on each side along the columns, with centres 0.12 of `unit` from the
  // shifted midline. A shift of 0.01 puts them at -0.11 and 0.13.
  bool in_ventricle(int p, int r, int c, const Grid& g) const {
    for (int side = -1; side <= 1; side += 2) {
      // Rows and planes are divided by their semi-axes here, but the column term stays in
      // fractions of `unit` so that the offsets can be subtracted; the test below divides it by
      // its semi-axis, 0.07.
      const double d[3] = {(r * g.voxel[0] - centre[0]) / (unit * 0.22),
                           (c * g.voxel[1] - centre[1]) / unit - side * 0.12 - ventricle_shift,
                           (p * g.voxel[2] - centre[2]) / (unit * 0.12)};
      if (d[0] * d[0] + (d[1] / 0.07) * (d[1] / 0.07) + d[2] * d[2] <= 1.0) return true;
    }
    return false;
  }

  // Tests run from the outside in, and the first match wins. Ventricles must precede the grey and
  // white test, which would otherwise claim their voxels. At rho = 0.60 a wave of -1 puts the
  // boundary at 0.56 and gives grey; a wave of 0.5 puts it at 0.65 and gives white. `rho_out` is
  // set for every label because head needs it to divide the background.
  Label label(int p, int r, int c, const Grid& g, double* rho_out) const {
    double dir[3];
    const double rho = radius(p, r, c, g, dir);
    *rho_out = rho;
    if (rho > 0.80) return kBackground;  // scalp, skull and air
    if (rho > 0.74) return kCsf;
    if (in_ventricle(p, r, c, g)) return kVentricle;
    if (rho > white_boundary(dir)) return kGrey;
    return kWhite;
  }
};

}  // namespace

std::vector<float> head(const Grid& grid, const HeadOptions& options) {
  const Anatomy anatomy(grid, options.seed);
  std::vector<float> out(grid.count(), 0.0f);
  for (int p = 0; p < grid.planes; ++p)
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 0; c < grid.columns; ++c) {
        double rho = 0;
        const Label l = anatomy.label(p, r, c, grid, &rho);
        double v = 0;
        switch (l) {
          case kWhite:
            // A gentle texture keeps the interior from being featureless.
            v = 160 + 8 * std::sin(0.9 * r + anatomy.phase[5]) * std::cos(0.7 * c + 0.5 * p);
            break;
          case kGrey: v = 105; break;
          case kVentricle: v = 25; break;
          case kCsf: v = 40; break;
          // Background starts above 0.80, so skull covers 0.80 to 0.86 and scalp 0.86 to 0.95; air
          // beyond keeps the initial 0.
          case kBackground:
            if (rho <= 0.86) v = 15;        // skull
            else if (rho <= 0.95) v = 90;   // scalp
            break;
        }
        out[grid.index(p, r, c)] = static_cast<float>(v);
      }
  // Noise is a second pass with its own generator, so changing it leaves the anatomy untouched.
  // Values are drawn in storage order, one normal per voxel for Gaussian noise and two otherwise.
  if (options.noise != Noise::none && options.sigma > 0) {
    Random rng(options.seed ^ 0x9e3779b9u);
    for (float& v : out) {
      const double n1 = rng.normal() * options.sigma;
      if (options.noise == Noise::gaussian) {
        v = static_cast<float>(v + n1);
      } else {
        const double n2 = rng.normal() * options.sigma;
        // Magnitude of a signal with noise in two channels (Rician). Air at 0 becomes sqrt(n1² +
        // n2²), never negative, whereas the Gaussian branch relies on the clamp below to cut
        // negative values to 0.
        v = static_cast<float>(std::sqrt((v + n1) * (v + n1) + n2 * n2));
      }
      v = std::clamp(v, 0.0f, 255.0f);
    }
  }
  return out;
}

std::vector<unsigned char> segmentation(const Grid& grid, uint32_t seed) {
  // Passing the seed given to head reproduces the same phases and shift, so these labels are the
  // ground truth for that image, noisy or not.
  const Anatomy anatomy(grid, seed);
  std::vector<unsigned char> out(grid.count(), 0);
  for (int p = 0; p < grid.planes; ++p)
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 0; c < grid.columns; ++c) {
        double rho = 0;
        out[grid.index(p, r, c)] = anatomy.label(p, r, c, grid, &rho);
      }
  return out;
}

BrainHead brain_head(const Grid& grid, const BrainHeadOptions& o) {
  BrainHead out;
  out.image.assign(grid.count(), 0.0f);
  out.support.assign(grid.count(), 0.0f);
  out.prior.assign(grid.count(), 0.0f);
  out.brain.assign(grid.count(), 0);
  const int sizes[3] = {grid.rows, grid.columns, grid.planes};
  double centre[3];
  // `shift` is added in millimetres, in row, column, plane order like the voxel sizes.
  for (int a = 0; a < 3; ++a) centre[a] = 0.5 * (sizes[a] - 1) * grid.voxel[a] + o.shift[a];
  // Inside the brain ellipsoid grown by `grow` mm on every semi-axis.
  auto inside = [&](const double* d, double grow) {
    double sum = 0;
    for (int a = 0; a < 3; ++a) {
      const double q = d[a] / (o.semi_axes[a] + grow);
      sum += q * q;
    }
    return sum <= 1.0;
  };
  Random rng(o.seed ^ 0x5bd1e995u);
  for (int p = 0; p < grid.planes; ++p)
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 0; c < grid.columns; ++c) {
        const double d[3] = {r * grid.voxel[0] - centre[0], c * grid.voxel[1] - centre[1],
                             p * grid.voxel[2] - centre[2]};
        const double outer = o.csf + o.skull + o.scalp;
        // Voxels outside the scalp keep zero in all four outputs and draw no noise, so changing a
        // thickness or semi-axis also changes which noise value later voxels receive.
        if (!inside(d, outer)) continue;
        const std::size_t i = grid.index(p, r, c);
        // Scalp is the default and the shells are tried from the innermost outwards. With csf 2,
        // skull 4 and scalp 5, a voxel on an axis 3 mm beyond the brain fails the tests at 0 and 2
        // and passes at 6, so it is skull.
        float v = o.scalp_value;
        if (inside(d, 0)) {
          v = o.brain_value;
          out.brain[i] = 1;
        } else if (inside(d, o.csf)) {
          v = o.csf_value;
        } else if (inside(d, o.csf + o.skull)) {
          v = o.skull_value;
        }
        out.image[i] = static_cast<float>(v + (o.sigma > 0 ? o.sigma * rng.normal() : 0.0));
        // Support and prior cover the whole head, scalp included, not just the brain.
        out.support[i] = 1.0f;
        out.prior[i] = 0.5f;
      }
  return out;
}

std::vector<Fvector3d> smooth_field(const Grid& grid, float max_displacement, uint32_t seed) {
  // A sum of Gaussian bumps with random centres and directions, then scaled so
  // that the largest displacement is exactly the one asked for.
  Random rng(seed * 747796405u + 2891336453u);
  struct Bump {
    double centre[3], vec[3], width;
  };
  std::vector<Bump> bumps(8);
  const int sizes[3] = {grid.rows, grid.columns, grid.planes};
  for (Bump& b : bumps) {
    for (int a = 0; a < 3; ++a) {
      // Positions are in voxels, not millimetres. Centres keep to the middle 60% of each axis: 101
      // rows give 20 to 80.
      b.centre[a] = (0.2 + 0.6 * rng.uniform()) * (sizes[a] - 1);
      b.vec[a] = rng.normal();
    }
    const int smallest = std::min({grid.rows, grid.columns, grid.planes});
    // The floor of 1 keeps the width positive, which the division in the Gaussian below needs.
    b.width = (0.15 + 0.15 * rng.uniform()) * std::max(smallest, 1);
  }
  std::vector<Fvector3d> field(grid.count(), Fvector3d{0, 0, 0});
  double largest = 0;
  for (int p = 0; p < grid.planes; ++p)
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 0; c < grid.columns; ++c) {
        const double pos[3] = {static_cast<double>(r), static_cast<double>(c),
                               static_cast<double>(p)};
        double d[3] = {0, 0, 0};
        for (const Bump& b : bumps) {
          double dist2 = 0;
          for (int a = 0; a < 3; ++a) dist2 += (pos[a] - b.centre[a]) * (pos[a] - b.centre[a]);
          const double w = std::exp(-dist2 / (2 * b.width * b.width));
          for (int a = 0; a < 3; ++a) d[a] += w * b.vec[a];
        }
        Fvector3d& f = field[grid.index(p, r, c)];
        f = Fvector3d{static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
        largest = std::max(largest, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
      }
  // The scale is known only after every voxel has been visited, hence the second pass. A largest
  // length of 2.5 with 4 requested gives 1.6; an all-zero field stays zero instead of dividing by
  // zero.
  const double scale = largest > 0 ? max_displacement / largest : 0.0;
  for (Fvector3d& f : field) {
    f.x = static_cast<float>(f.x * scale);
    f.y = static_cast<float>(f.y * scale);
    f.z = static_cast<float>(f.z * scale);
  }
  return field;
}

namespace {

// Copies one row of columns at a time, which relies on Grid::index placing the columns of a row
// next to each other. `flat` must hold g.count() elements.
template <typename T>
void to_volume(const Grid& g, const std::vector<T>& flat, T*** v) {
  for (int p = 0; p < g.planes; ++p)
    for (int r = 0; r < g.rows; ++r)
      std::copy_n(flat.begin() + g.index(p, r, 0), g.columns, v[p][r]);
}

template <typename T>
std::vector<T> from_volume(const Grid& g, T*** v) {
  std::vector<T> flat(g.count());
  for (int p = 0; p < g.planes; ++p)
    for (int r = 0; r < g.rows; ++r) std::copy_n(v[p][r], g.columns, flat.begin() + g.index(p, r, 0));
  return flat;
}

}  // namespace

std::vector<unsigned char> warp(const Grid& grid, const std::vector<unsigned char>& volume,
                                const std::vector<Fvector3d>& field, bool labels) {
  mvcd::Volume<unsigned char> source(grid.rows, grid.columns, grid.planes);
  mvcd::Volume<unsigned char> target(grid.rows, grid.columns, grid.planes);
  mvcd::Volume<Fvector3d> f(grid.rows, grid.columns, grid.planes);
  to_volume(grid, volume, source.v);
  to_volume(grid, field, f.v);
  if (labels)
    WarpSegmentImage(source.v, target.v, f.v, grid.rows, grid.columns, grid.planes);
  else
    WarpIntensityImage(source.v, target.v, f.v, grid.rows, grid.columns, grid.planes);
  return from_volume(grid, target.v);
}

std::vector<unsigned char> to_bytes(const std::vector<float>& v) {
  std::vector<unsigned char> out(v.size());
  std::transform(v.begin(), v.end(), out.begin(), [](float x) {
    // Rounding and clamping happen while the value is still a long, so 260.4 becomes 255 instead
    // of wrapping in the narrow cast.
    return static_cast<unsigned char>(std::clamp(std::lround(x), 0L, 255L));
  });
  return out;
}

std::vector<int16_t> to_shorts(const std::vector<float>& v) {
  // Scaled to a 12-bit scanner-like range.
  std::vector<int16_t> out(v.size());
  // The top intensity of head, 255, maps to 4080. There is no clamp here, so inputs must stay
  // below about 2047 to fit int16_t.
  std::transform(v.begin(), v.end(), out.begin(),
                 [](float x) { return static_cast<int16_t>(std::lround(x * 16.0f)); });
  return out;
}

// Each vector is the voxel's transformed position minus its own position, in voxels. Rotation and
// scaling act about the grid centre in index space; grid.voxel plays no part.
std::vector<Fvector3d> affine_field(const Grid& grid, const float degrees[3], float scale,
                                    const float shift[3]) {
  constexpr double kPi = 3.14159265358979323846;
  double R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int axis = 0; axis < 3; ++axis) {
    const double a = degrees[axis] * kPi / 180, c = std::cos(a), s = std::sin(a);
    // Axis 0 rotates in the column-plane plane, axis 1 in plane-row and axis 2 in row-column.
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    double G[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    G[u][u] = c;
    G[u][v] = -s;
    G[v][u] = s;
    G[v][v] = c;
    double N[3][3];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) {
        // Multiplying the new rotation on the left applies the axes in the order 0, 1, 2. The
        // product needs its own array because R is read until the last element is done.
        N[r][k] = 0;
        for (int m = 0; m < 3; ++m) N[r][k] += G[r][m] * R[m][k];
      }
    std::copy(&N[0][0], &N[0][0] + 9, &R[0][0]);
  }
  const double centre[3] = {0.5 * (grid.rows - 1), 0.5 * (grid.columns - 1),
                            0.5 * (grid.planes - 1)};
  std::vector<Fvector3d> field(grid.count());
  for (int p = 0; p < grid.planes; ++p)
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 0; c < grid.columns; ++c) {
        const double d[3] = {r - centre[0], c - centre[1], p - centre[2]};
        const double at[3] = {static_cast<double>(r), static_cast<double>(c),
                              static_cast<double>(p)};
        // With 65 rows the centre is 32; at row 42, scale 1.1 and no rotation or shift, the row
        // component is 32 + 11 - 42 = 1.
        double moved[3];
        for (int a = 0; a < 3; ++a)
          moved[a] = centre[a] + scale * (R[a][0] * d[0] + R[a][1] * d[1] + R[a][2] * d[2]) +
                     shift[a] - at[a];
        field[grid.index(p, r, c)] = {static_cast<float>(moved[0]), static_cast<float>(moved[1]),
                                      static_cast<float>(moved[2])};
      }
  return field;
}

namespace {

// Returns the image file name held by the record, or an empty string when any step fails. `data`
// must hold grid.count() elements of the type that `datatype` names.
std::string write_image(const std::string& path, Format format, const Grid& grid, const void* data,
                        short datatype) {
  const int type = format == Format::analyze ? VQX_TYPE_ANALYZE
                   : format == Format::nifti ? VQX_TYPE_NIFTI
                                             : VQX_TYPE_NIFTI_GZ;
  char* base = VqxMakeBaseName(path.c_str());
  if (base == nullptr) return "";
  VQXIO* rec = VqxXOpen(base, "w", type);
  std::free(base);
  if (rec == nullptr) return "";
  // Columns go first because they vary fastest in the flat data; the voxel sizes below swap
  // entries 0 and 1 to match.
  VqxSetDim(rec, grid.columns, grid.rows, grid.planes, 1);
  VqxSetDataType(rec, datatype);
  VqxSetVoxDim(rec, grid.voxel[1], grid.voxel[0], grid.voxel[2], 1.0f);
  const std::size_t expected = grid.count() * static_cast<std::size_t>(rec->nifti_rec->nbyper);
  const bool written = VqxWriteAllVolumes(rec, data) == expected;
  // Closing is a statement of its own so that it happens even after a short write; the name is
  // then copied out before VqxFree releases the record.
  const bool closed = VqxClose(rec) == 0;
  const std::string name = rec->nifti_rec->iname;
  VqxFree(rec);
  return written && closed ? name : "";
}

}  // namespace

// The overloads exist to pair each element type with its matching type code, since the pointer
// passed on is untyped.
std::string write_image(const std::string& path, Format format, const Grid& grid,
                        const std::vector<unsigned char>& v) {
  return write_image(path, format, grid, v.data(), DT_UINT8);
}

std::string write_image(const std::string& path, Format format, const Grid& grid,
                        const std::vector<int16_t>& v) {
  return write_image(path, format, grid, v.data(), DT_INT16);
}

std::string write_image(const std::string& path, Format format, const Grid& grid,
                        const std::vector<float>& v) {
  return write_image(path, format, grid, v.data(), DT_FLOAT32);
}

}  // namespace phantom
