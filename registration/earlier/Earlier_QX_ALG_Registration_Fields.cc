// Field regularisation of the earlier engine: the shared outlier filter and
// multi-kernel smoothing with this engine's settings, and the neighbour-mean,
// box, roughness-adaptive and B-spline smoothers kept beside them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "Alg_Bsplines.h"
#include "Earlier_QX_ALG_Registration.h"
#include "FieldRegularisation.h"

namespace earlier {

int QX_ALG_Registration::DetectandSmoothExtraneousValueinDeformFld(Fvector3d*** field, float T,
                                                                   int X, int Y, int Z) const {
  return FilterFieldOutliers(field, T, X, Y, Z, true);
}

void QX_ALG_Registration::MultipleKernelSmoothing(Fvector3d*** in, Fvector3d*** out,
                                                  const float* sigmas, const float* weights,
                                                  int K, int X, int Y, int Z) const {
  SmoothFieldMultiKernel(in, out, sigmas, weights, K, X, Y, Z);
}

}  // namespace earlier

// --- Smoothers the level loop does not call ---

namespace earlier {
namespace {

// The 3 x 3 x 3 cube as (row, column, plane) offsets: the centre, the planes
// -1 and +1 (rows outer, columns inner), then plane 0 rows -1 and +1, then
// the two column neighbours. With flatten the planes +-1 become plane 0.
std::vector<Ivector3d> CubeList(bool flatten) {
  // The list has 27 entries: the centre, 18 in the outer planes, 6 in the outer rows and 2 beside
  // the centre. Loops that want neighbours alone start at index 1. Flattening drops no entry, so
  // each of the nine in-plane offsets then occurs three times.
  std::vector<Ivector3d> list = {{0, 0, 0}};
  for (int p : {-1, 1})
    for (int r = -1; r <= 1; ++r)
      for (int c = -1; c <= 1; ++c) list.push_back({r, c, flatten ? 0 : p});
  for (int r : {-1, 1})
    for (int c = -1; c <= 1; ++c) list.push_back({r, c, 0});
  list.push_back({0, -1, 0});
  list.push_back({0, 1, 0});
  std::printf("total %d in the search area!\n", static_cast<int>(list.size()));
  return list;
}

bool VentricleEdge(unsigned char e) { return e == 100 || e == 180; }

// Keeps v + u inside [0, size - 1] on every axis.
void ClampPosition(Fvector3d& u, int x, int y, int z, int X, int Y, int Z) {
  // With size 10, v = 8 and c = 3.5, the position 11.5 is past 9 and c becomes 1. A NaN fails both
  // comparisons and stays.
  auto clamp = [](float& c, int v, int size) {
    if (v + c < 0) c = static_cast<float>(-v);
    else if (v + c >= size - 1) c = static_cast<float>(size - 1 - v);
  };
  clamp(u.x, x, X);
  clamp(u.y, y, Y);
  clamp(u.z, z, Z);
}

int ClampIndex(int v, int size) { return std::min(std::max(v, 0), size - 1); }

}  // namespace

// Moves each vector by the fraction f towards the mean of its up to 26 neighbours. The field is
// updated in place, so neighbours earlier in the scan already carry this pass's values; another
// loop order gives another result.
int QX_ALG_Registration::SmoothDeformationField(Fvector3d*** field, int X, int Y, int Z,
                                                ImgAttribute*** a,
                                                const Definition_of_TARVEX* parm) const {
  std::printf("\n\nsmoothing ...\n");
  const std::vector<Ivector3d> list = CubeList(false);
  const float f = parm->DfmSmthCoeff;
  int printed = std::printf("smoothing factor = %f\n", f);
  for (int pass = 0; pass < parm->DfmSmthTimes; ++pass) {
    std::printf("The %d-th time of smoothing deformation field, without edge-preserving!\n", pass);
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y) {
          Fvector3d m{0, 0, 0};
          int n = 0;
          for (std::size_t i = 1; i < list.size(); ++i) {
            const int nx = x + list[i].x, ny = y + list[i].y, nz = z + list[i].z;
            if (nx < 0 || nx >= X || ny < 0 || ny >= Y || nz < 0 || nz >= Z) continue;
            m.x += field[nz][nx][ny].x;
            m.y += field[nz][nx][ny].y;
            m.z += field[nz][nx][ny].z;
            ++n;
          }
          if (n > 0) m = Fvector3d{m.x / n, m.y / n, m.z / n};
          Fvector3d& u = field[z][x][y];
          Fvector3d d{(m.x - u.x) * f, (m.y - u.y) * f, (m.z - u.z) * f};
          // When SmoothingTimes is 2 or more, a step at a voxel labelled 100 or 180 is cut to
          // length 3 with its direction kept: d = (6, 0, 8) has length 10 and becomes (1.8, 0,
          // 2.4).
          if (parm->SmoothingTimes >= 2 && VentricleEdge(a[z][x][y].Edge)) {
            const float len = static_cast<float>(Fvector3dmag(d));
            if (len > 3) d = Fvector3d{d.x * 3 / len, d.y * 3 / len, d.z * 3 / len};
          }
          u = Fvector3d{u.x + d.x, u.y + d.y, u.z + d.z};
          ClampPosition(u, x, y, z, X, Y, Z);
        }
  }
  printed = std::printf("End\n");
  // This is printf's character count for the last line, 4 on success, and says nothing about the
  // field.
  return printed;
}

void QX_ALG_Registration::SmoothDeformationFieldWithEdgePreserving(
    const Ivector3d* /*points*/, int /*n*/, Fvector3d*** field, ImgAttribute*** a, int X, int Y,
    int Z, float r, const Definition_of_TARVEX* parm) const {
  std::printf("\nEdge preserving smoothing ...\n");
  const std::vector<Ivector3d> list = CubeList(false);
  // r = 0 gives 0.75 and r = 1 gives 0.5, so in that range a larger r moves vectors less per pass.
  const float h = 0.75f - 0.25f * r * r;
  std::printf("Hierarchical ratio in edge-preserving smoothing : %f\n", h);
  const int times = parm->SmoothingTimes;
  for (int pass = 0; pass < times; ++pass) {
    std::printf("The %dth time ...\n", pass);
    for (int z = 0; z < Z; ++z)
      for (int x = 0; x < X; ++x)
        for (int y = 0; y < Y; ++y) {
          // Background vectors are not changed, yet they still count as neighbours of tissue
          // voxels.
          if (a[z][x][y].Tissue == 0) continue;
          Fvector3d m{0, 0, 0};
          float w = 0;
          for (std::size_t i = 1; i < list.size(); ++i) {
            const int nx = x + list[i].x, ny = y + list[i].y, nz = z + list[i].z;
            if (nx < 0 || nx >= X || ny < 0 || ny >= Y || nz < 0 || nz >= Z) continue;
            // With more than one pass, labelled edges count double: 26 neighbours with 4 such
            // edges give w = 30.
            const float k = times > 1 && VentricleEdge(a[nz][nx][ny].Edge) ? 2.0f : 1.0f;
            m.x += k * field[nz][nx][ny].x;
            m.y += k * field[nz][nx][ny].y;
            m.z += k * field[nz][nx][ny].z;
            w += k;
          }
          if (w > 0) m = Fvector3d{m.x / w, m.y / w, m.z / w};
          // With two or more passes, labelled edge voxels move by a hundredth of the usual
          // fraction, 0.005 instead of 0.5 at r = 1. They nearly hold their place while their
          // double weight pulls the surroundings along.
          const float g = times < 2 || !VentricleEdge(a[z][x][y].Edge) ? h : h / 100;
          Fvector3d& u = field[z][x][y];
          u = Fvector3d{u.x + (m.x - u.x) * g, u.y + (m.y - u.y) * g, u.z + (m.z - u.z) * g};
          ClampPosition(u, x, y, z, X, Y, Z);
        }
  }
  std::printf("End\n");
}

// Picks one of K Gaussian kernels for each inner tissue voxel: the rougher the field there, the
// narrower the kernel. Background and the volume's faces keep their input vectors. b must not be
// 0, or the centre entry of a kernel is 0/0.
void QX_ALG_Registration::SmoothDeformationFieldWithEdgePreserving_MaskImage(
    unsigned char*** mask, Fvector3d*** field, ImgAttribute*** a, int X, int Y, int Z,
    float roughness, int K, float b, int c, const Definition_of_TARVEX* parm) const {
  if (K < 1) return;
  c |= 1;
  const int half = c / 2;
  std::vector<std::vector<float>> kernels(K, std::vector<float>(std::size_t(c) * c * c));
  for (int i = 0; i < K; ++i) {
    const double s = (i + 1) * double(b);
    double sum = 0;
    std::size_t j = 0;
    for (int dz = -half; dz <= half; ++dz)
      for (int dx = -half; dx <= half; ++dx)
        for (int dy = -half; dy <= half; ++dy, ++j) {
          // The exponent has no factor 2, so s is not the standard deviation: at s = 1 a voxel at
          // distance 1 weighs exp(-1), about 0.37 of the centre.
          kernels[i][j] = static_cast<float>(std::exp(-(dx * dx + dy * dy + dz * dz) / (s * s)));
          sum += kernels[i][j];
        }
    for (float& k : kernels[i]) k = static_cast<float>(k / sum);
  }
  // Roughness and smoothing both read this copy, so the result does not depend on the order in
  // which field is overwritten.
  mvcd::Volume<Fvector3d> copy(X, Y, Z);
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x) std::copy(field[z][x], field[z][x] + Y, copy.v[z][x]);
  mvcd::Volume<float> q(X, Y, Z);
  for (int z = 1; z < Z - 1; ++z)
    for (int x = 1; x < X - 1; ++x)
      for (int y = 1; y < Y - 1; ++y) {
        if (a[z][x][y].Tissue == 0) continue;
        const Fvector3d& u = copy.v[z][x][y];
        const Fvector3d* n[6] = {&copy.v[z - 1][x][y], &copy.v[z + 1][x][y], &copy.v[z][x - 1][y],
                                 &copy.v[z][x + 1][y], &copy.v[z][x][y - 1], &copy.v[z][x][y + 1]};
        // Six times the vector minus its six neighbours, which is zero where the field is constant
        // or linear. A lone (1, 0, 0) among zeros gives l = (6, 0, 0) and, at roughness 0.5, q =
        // 36.
        Fvector3d l{6 * u.x, 6 * u.y, 6 * u.z};
        for (const Fvector3d* v : n) l = Fvector3d{l.x - v->x, l.y - v->y, l.z - v->z};
        q.v[z][x][y] = (l.x * l.x + l.y * l.y + l.z * l.z) * (roughness + 0.5f);
      }
  const int step = parm->Over_X_Step;
  const int o = (parm->Block_X_Size - step) / 2;
  for (int z = 1; z < Z - 1; ++z)
    for (int x = 1; x < X - 1; ++x)
      for (int y = 1; y < Y - 1; ++y) {
        if (a[z][x][y].Tissue == 0) continue;
        // Unbounded or NaN roughness selects the narrowest kernel.
        float rough = q.v[z][x][y];
        if (!(rough >= 0)) rough = static_cast<float>(K);
        // The bound must come before the casts below, since converting an infinite float to int is
        // undefined.
        rough = std::min(rough, static_cast<float>(K));
        // With K = 6, rough 0 picks kernel 5, the widest, and rough 2.7 picks kernel 3.
        int k = K - static_cast<int>(rough) - 1;
        // Masked voxels start from kernel 2 at most: with K = 6, rough 0 gives min(3, 2) = 2 and
        // rough 2.7 gives 1.
        if (mask[z][x][y] == 255) k = std::min(K - static_cast<int>(rough) - 3, 2);
        if (step > 0) {
          // Near block seams the kernel widens by up to three steps. With block 16 and step 12, o
          // is 2, so a remainder of 11, 0 or 1 counts as border.
          auto border = [&](int v) { return v % step < o || v % step > step - o; };
          if (border(z) || border(x) || border(y)) k += 3;
        }
        // k can leave the table at both ends: with K = 6, rough 6 gives -1, and kernel 3 at a seam
        // gives 6.
        k = std::min(std::max(k, 0), K - 1);
        Fvector3d s{0, 0, 0};
        std::size_t j = 0;
        for (int dz = -half; dz <= half; ++dz)
          for (int dx = -half; dx <= half; ++dx)
            for (int dy = -half; dy <= half; ++dy, ++j) {
              // Samples outside repeat the border voxel, so the weights used still sum to 1. These
              // loops must run in the order that filled kernels, since j links the two.
              const Fvector3d& v =
                  copy.v[ClampIndex(z + dz, Z)][ClampIndex(x + dx, X)][ClampIndex(y + dy, Y)];
              const float w = kernels[k][j];
              s = Fvector3d{s.x + w * v.x, s.y + w * v.y, s.z + w * v.z};
            }
        field[z][x][y] = s;
      }
}

void QX_ALG_Registration::SmoothDeformationField_FastImplementation(Fvector3d*** field, int X,
                                                                    int Y, int Z) const {
  std::printf("smoothing ...\n");
  SmoothFieldWindowMeans(field, X, Y, Z);
  std::printf("End\n");
}

void QX_ALG_Registration::BsplineParameterization(Fvector3d*** field, ImgAttribute*** a,
                                                  ImgAttribute*** /*unused*/, int X, int Y,
                                                  int Z, const Definition_of_TARVEX* /*parm*/)
    const {
  const std::vector<Ivector3d> list = CubeList(true);
  // Rounded up: X = 10 gives gx = 3, with nodes at rows 0, 4 and 8 under indices 1 to 3. The loops
  // do not write index 0 or the two indices beyond gx.
  const int gx = (X + 3) / 4, gy = (Y + 3) / 4, gz = (Z + 3) / 4;
  mvcd::Volume<Fvector3d> lattice(gx + 3, gy + 3, gz + 3);
  for (int k = 1; k <= gz; ++k)
    for (int l = 1; l <= gx; ++l)
      for (int e = 1; e <= gy; ++e) {
        const int mx = std::min(4 * l - 4, X - 1), my = 4 * e - 4, mz = std::min(4 * k - 4, Z - 1);
        Fvector3d s{0, 0, 0};
        float w = 0;
        // The threefold offsets of the flattened list cancel in s / w, so a node gets the mean
        // over the 3 x 3 square in its own plane, with edge voxels counted twice and background
        // left out.
        for (const Ivector3d& o : list) {
          const int nx = ClampIndex(mx + o.x, X), ny = ClampIndex(my + o.y, Y),
                    nz = ClampIndex(mz + o.z, Z);
          const ImgAttribute& r = a[nz][nx][ny];
          if (r.Tissue == 0) continue;
          const float k2 = r.Edge != 0 ? 2.0f : 1.0f;
          const Fvector3d& v = field[nz][nx][ny];
          s = Fvector3d{s.x + k2 * v.x, s.y + k2 * v.y, s.z + k2 * v.z};
          w += k2;
        }
        // A node with no tissue around it gets a zero displacement instead of 0/0.
        lattice.v[k][l][e] = w > 0 ? Fvector3d{s.x / w, s.y / w, s.z / w} : Fvector3d{0, 0, 0};
      }
  Alg_Bsplines splines;
  splines.InterpolateDeformationFieldwithBSplines(field, lattice.v, 4, 3, X, Y, Z);
}

}  // namespace earlier
