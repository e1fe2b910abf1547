// The engine's attribute-weighted field smoothers, its B-spline
// re-parameterisation of a field, and its dumps of warped images, records
// and vectors. No level loop calls them; none changes an engine field.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Alg_Bsplines.h"
#include "GlobalAffine.h"
#include "Image3D.h"
#include "QX_ALG_Registration.h"
#include "common.h"

namespace {

// The comparison is exact, so a value such as 100.5 is no edge. Both in-place smoothers use it to
// slow down voxels on these labels.
bool VentricleEdge(float attribute0) { return attribute0 == 100 || attribute0 == 180; }

// Repeats the border: with size 10, index -2 becomes 0 and 12 becomes 9. The size must be at least
// 1.
int ClampIndex(int v, int size) { return std::min(std::max(v, 0), size - 1); }

// Sums `weight(neighbour) x displacement` over the 26-neighbourhood of
// (x, y, z) inside the volume; *total receives the sum of the weights.
template <typename Weight>
Fvector3d NeighbourSum(Fvector3d*** field, int x, int y, int z, int rows, int columns, int planes,
                       Weight weight, float* total) {
  // The field is read live. A caller that updates it during its scan gets new values from
  // neighbours already visited and old ones from the rest.
  Fvector3d sum{0, 0, 0};
  float w = 0;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy) {
        if (dz == 0 && dx == 0 && dy == 0) continue;
        const int nz = z + dz, nx = x + dx, ny = y + dy;
        // Neighbours outside the volume are skipped rather than clamped, so in a volume of at
        // least 2 voxels per axis a corner voxel sums 7 neighbours instead of 26. Dividing by
        // *total keeps the mean right there.
        if (nz < 0 || nz >= planes || nx < 0 || nx >= rows || ny < 0 || ny >= columns) continue;
        const float k = weight(nz, nx, ny);
        const Fvector3d& u = field[nz][nx][ny];
        sum.x += k * u.x;
        sum.y += k * u.y;
        sum.z += k * u.z;
        w += k;
      }
  *total = w;
  return sum;
}

// A zero total means nothing contributed, as in a volume of one voxel or a lattice node whose
// patch is all background. The result is then a zero displacement instead of a division by zero.
Fvector3d Mean(const Fvector3d& sum, float total) {
  if (total == 0) return Fvector3d{0, 0, 0};
  return Fvector3d{sum.x / total, sum.y / total, sum.z / total};
}

// With directory "out", stem "Res.img.sample", a = 2 and b = 5 the name is
// "out/Res.img.sample2.5".
std::string ResultName(const std::string& directory, const char* stem, int a, int b) {
  return directory + "/" + stem + std::to_string(a) + "." + std::to_string(b);
}

}  // namespace

// Moves each voxel halfway towards the plain mean of its neighbours, in place, so the result
// depends on the scan order. DfmSmthTimes sets the number of passes; SmoothingTimes only switches
// the limit at ventricle edges on. The return value is that of the last printf, 4 when it
// succeeds, and not a measure of the smoothing.
int QX_ALG_Registration::SmoothDeformationField(Fvector3d*** field, int rows, int columns,
                                                int planes, ImgAttribute*** attributes,
                                                const Definition_of_TARVEX* param) const {
  std::printf("\n\nsmoothing ...\n");
  std::printf("smoothing factor = %f\n", 0.5);
  for (int pass = 0; pass < param->DfmSmthTimes; ++pass) {
    std::printf("The %d-th time of smoothing deformation field, without edge-preserving!\n", pass);
    for (int z = 0; z < planes; ++z)
      for (int x = 0; x < rows; ++x)
        for (int y = 0; y < columns; ++y) {
          float total = 0;
          const Fvector3d m = Mean(NeighbourSum(
                                       field, x, y, z, rows, columns, planes,
                                       [](int, int, int) { return 1.0f; }, &total),
                                   total);
          Fvector3d& u = field[z][x][y];
          // Half the way to the mean: u.x = 2 and m.x = 6 give d.x = 2, so the new u.x is 4.
          Fvector3d d{(m.x - u.x) * 0.5f, (m.y - u.y) * 0.5f, (m.z - u.z) * 0.5f};
          // At ventricle edges one pass moves a voxel by at most 3 voxels.
          if (param->SmoothingTimes > 1 && VentricleEdge(attributes[z][x][y].Element[0])) {
            const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            // Shortens the step without turning it: a length of 6 gives scale 2, and halving each
            // component leaves a length of 3.
            if (length > 3) {
              const float scale = length / 3;
              d = Fvector3d{d.x / scale, d.y / scale, d.z / scale};
            }
          }
          u = Fvector3d{u.x + d.x, u.y + d.y, u.z + d.z};
          ClampDisplacedPosition(u, x, y, z, rows, columns, planes);
        }
  }
  return std::printf("End\n");
}

// Smooths in place like SmoothDeformationField, but only where Element[1] is positive and with a
// step that depends on the ratio. SmoothingTimes has two roles here: it is the number of passes,
// and from 2 upwards it also turns on the special treatment of ventricle edges. The point list and
// its count are ignored.
void QX_ALG_Registration::SmoothDeformationFieldWithEdgePreserving(
    Ivector3d*, int, Fvector3d*** field, ImgAttribute*** attributes, int rows, int columns,
    int planes, float ratio, const Definition_of_TARVEX* param) const {
  std::printf("\nEdge preserving smoothing ...\n");
  // The step shrinks as the ratio grows: ratio 0 gives 0.75, ratio 1 gives 0.5.
  const float w = static_cast<float>(0.75 - 0.25 * ratio * ratio);
  std::printf("Hierarchical ratio in edge-preserving smoothing : %f\n", w);
  const bool edgeWeights = param->SmoothingTimes >= 2;
  // Edge neighbours count double, so voxels beside a ventricle edge follow the edge's displacement
  // more than that of other tissue.
  const auto weight = [&](int z, int x, int y) {
    return edgeWeights && VentricleEdge(attributes[z][x][y].Element[0]) ? 2.0f : 1.0f;
  };
  for (int pass = 0; pass < param->SmoothingTimes; ++pass) {
    std::printf("The %dth time ...\n", pass);
    for (int z = 0; z < planes; ++z)
      for (int x = 0; x < rows; ++x)
        for (int y = 0; y < columns; ++y) {
          // Background voxels keep their displacement, yet they still enter the means of
          // neighbouring brain voxels, since the weight does not look at Element[1].
          if (!(attributes[z][x][y].Element[1] > 0)) continue;
          float total = 0;
          const Fvector3d m =
              Mean(NeighbourSum(field, x, y, z, rows, columns, planes, weight, &total), total);
          // With edge treatment on, an edge voxel takes a hundredth of the normal step: w = 0.5
          // becomes 0.005. It stays almost fixed while its surroundings adapt to it.
          Fvector3d& u = field[z][x][y];
          if (param->SmoothingTimes <= 1 || !VentricleEdge(attributes[z][x][y].Element[0]))
            u = Fvector3d{u.x + (m.x - u.x) * w, u.y + (m.y - u.y) * w, u.z + (m.z - u.z) * w};
          else
            u = Fvector3d{u.x + (m.x - u.x) * w / 100, u.y + (m.y - u.y) * w / 100,
                          u.z + (m.z - u.z) * w / 100};
          ClampDisplacedPosition(u, x, y, z, rows, columns, planes);
        }
  }
  std::printf("End\n");
}

// Smooths once with a Gaussian chosen per voxel: the rougher the field at a voxel, the narrower
// its kernel. It first builds the table of kernels, then the edge energies, then picks a row and
// convolves. Input comes from a copy of the field, so unlike in the two smoothers above the scan
// order does not matter.
void QX_ALG_Registration::SmoothDeformationFieldWithEdgePreserving_MaskImage(
    unsigned char*** mask, Fvector3d*** field, ImgAttribute*** attributes, int rows, int columns,
    int planes, float edgeWeight, int kernels, float sigmaStep, int width,
    const Definition_of_TARVEX* param) const {
  // These checks come before any work, so a refused call leaves the field as it was. They protect
  // the lookup of row K - 1, the symmetric offsets -r .. r, the division by sigma squared and the
  // modulo by Over_X_Step.
  const char* refusal = nullptr;
  if (kernels < 1)
    refusal = "the kernel count is below 1";
  else if (width < 1 || width % 2 == 0)
    refusal = "the kernel width is not an odd number of voxels";
  else if (!(sigmaStep != 0))
    refusal = "the sigma step is 0";
  else if (param->Over_X_Step < 1)
    refusal = "Over_X_Step is below 1";
  if (refusal != nullptr) {
    std::fprintf(stderr, "\nError: SmoothDeformationFieldWithEdgePreserving_MaskImage: %s.\n",
                 refusal);
    return;
  }
  const int K = kernels, r = (width - 1) / 2;
  // The copy must stay unchanged to the end: both the energies and the convolution read it while
  // the results go to the field.
  mvcd::Volume<Fvector3d> W(rows, columns, planes);
  for (int z = 0; z < planes; ++z)
    for (int x = 0; x < rows; ++x) std::copy(field[z][x], field[z][x] + columns, W.v[z][x]);

  // Row u: Gaussian weights of width (u + 1) sigmaStep over the cube of
  // offsets -r .. r, planes outermost, normalised to sum 1.
  std::vector<std::vector<float>> table(K);
  for (int u = 0; u < K; ++u) {
    // The exponent has no factor 2 in its divisor. With sigmaStep = 1, a face neighbour weighs
    // exp(-1) = 0.37 in row 0 and exp(-0.25) = 0.78 in row 1, relative to the centre, so higher
    // rows smooth more.
    const double sigma = (u + 1) * static_cast<double>(sigmaStep);
    std::vector<double> row;
    double sum = 0;
    for (int dz = -r; dz <= r; ++dz)
      for (int dx = -r; dx <= r; ++dx)
        for (int dy = -r; dy <= r; ++dy) {
          row.push_back(std::exp(-(dz * dz + dx * dx + dy * dy) / (sigma * sigma)));
          sum += row.back();
        }
    for (double v : row) table[u].push_back(static_cast<float>(v / sum));
  }

  // The margin of one voxel lets the Laplacian read all six face neighbours without bounds checks.
  // Voxels that fail this test keep their displacement, and E is read only where the same test let
  // it be written.
  const auto interior = [&](int z, int x, int y) {
    return z >= 1 && z <= planes - 2 && x >= 1 && x <= rows - 2 && y >= 1 && y <= columns - 2 &&
           attributes[z][x][y].Element[1] != 0;
  };
  // Edge energy: the squared Laplacian of the field, weighted.
  mvcd::Volume<float> E(rows, columns, planes);
  for (int z = 0; z < planes; ++z)
    for (int x = 0; x < rows; ++x)
      for (int y = 0; y < columns; ++y) {
        if (!interior(z, x, y)) continue;
        const Fvector3d& c = W.v[z][x][y];
        const Fvector3d* faces[6] = {&W.v[z - 1][x][y], &W.v[z + 1][x][y], &W.v[z][x - 1][y],
                                     &W.v[z][x + 1][y], &W.v[z][x][y - 1], &W.v[z][x][y + 1]};
        // Six times the centre minus the six faces is 0 for a constant or linear field. A lone
        // voxel displaced by 1 in x among zeros has L[0] = 6, hence energy 36 (edgeWeight + 0.5).
        float L[3] = {6 * c.x, 6 * c.y, 6 * c.z};
        for (const Fvector3d* f : faces) {
          L[0] -= f->x;
          L[1] -= f->y;
          L[2] -= f->z;
        }
        E.v[z][x][y] = (L[0] * L[0] + L[1] * L[1] + L[2] * L[2]) * (edgeWeight + 0.5f);
      }

  const int P = param->Over_X_Step;
  // Block_X_Size 12 and Over_X_Step 8 give band = 2, so indices with remainder 0, 1 or 7 modulo 8
  // lie in the band. The X sizes serve all three axes. A block no larger than the step leaves the
  // band empty.
  const int band = (param->Block_X_Size - param->Over_X_Step) >> 1;
  const auto inBand = [&](int i) { return i % P < band || i % P > P - band; };
  // Energies beyond K + 3 choose the same row as K + 3; clamping first keeps
  // the conversion to int defined.
  const float cap = static_cast<float>(K + 3);
  for (int z = 0; z < planes; ++z)
    for (int x = 0; x < rows; ++x)
      for (int y = 0; y < columns; ++y) {
        if (!interior(z, x, y)) continue;
        float e = E.v[z][x][y];
        // Written as a negation so that a NaN energy is also replaced by the cap; converting NaN
        // to int would be undefined.
        if (!(e <= cap)) e = cap;
        if (e < -cap) e = -cap;
        const int t = static_cast<int>(e);
        int u;
        // Higher energy lowers the row. With K = 10 and t = 1, a voxel masked 250 gets 10 - 1 - 3
        // = 6, limited to 2, while any other gets row 8. Voxels masked 250 are thus held to the
        // three narrowest kernels before the band is considered.
        if (mask[z][x][y] == 250) {
          u = K - t - 3;
          if (u >= 2) u = 2;
          if (u < 0) u = 0;
        } else {
          u = K - t - 1;
        }
        // Band voxels are smoothed more, by three rows, added once even if several axes are in the
        // band. In the example above 2 becomes 5, and 8 becomes 11, which the next line limits to
        // row 9.
        if (inBand(z) || inBand(x) || inBand(y)) u += 3;
        const std::vector<float>& weights = table[std::min(std::max(u, 0), K - 1)];
        // In double: the weights sum to 1 within float rounding, so a
        // constant field stays constant within it.
        double sum[3] = {0, 0, 0};
        // Runs through the weights in the order in which the table row was filled: planes, rows,
        // columns.
        int o = 0;
        for (int dz = -r; dz <= r; ++dz)
          for (int dx = -r; dx <= r; ++dx)
            for (int dy = -r; dy <= r; ++dy, ++o) {
              // Offsets beyond the border reuse the nearest voxel, so the full kernel applies
              // everywhere and needs no new normalisation.
              const Fvector3d& v = W.v[ClampIndex(z + dz, planes)][ClampIndex(x + dx, rows)]
                                      [ClampIndex(y + dy, columns)];
              sum[0] += static_cast<double>(weights[o]) * v.x;
              sum[1] += static_cast<double>(weights[o]) * v.y;
              sum[2] += static_cast<double>(weights[o]) * v.z;
            }
        field[z][x][y] = Fvector3d{static_cast<float>(sum[0]), static_cast<float>(sum[1]),
                                   static_cast<float>(sum[2])};
      }
}

// Reduces the field to a lattice with one node per 4 voxels along each axis, each node being a
// weighted mean of the brain displacements around it, and hands the lattice with the field to the
// B-spline interpolation. The second attribute volume and the parameters are ignored.
void QX_ALG_Registration::BsplineParameterization(Fvector3d*** field, ImgAttribute*** attributes,
                                                  ImgAttribute***, int rows, int columns,
                                                  int planes, const Definition_of_TARVEX*) const {
  mvcd::Volume<unsigned char> M(rows, columns, planes);
  for (int z = 0; z < planes; ++z)
    for (int x = 0; x < rows; ++x)
      for (int y = 0; y < columns; ++y)
        M.v[z][x][y] = AttributeByte(attributes[z][x][y].Element[1]);
  // Rounds up, so a partial cell gets its own node: 10 rows give 3 nodes, at rows 0, 4 and 8.
  // Nodes are stored from index 1, which leaves one lattice entry before them and two after them
  // on each axis.
  const int gx = (rows + 3) / 4, gy = (columns + 3) / 4, gz = (planes + 3) / 4;
  mvcd::Volume<Fvector3d> lattice(gx + 3, gy + 3, gz + 3);
  for (int n = 1; n <= gz; ++n)
    for (int l = 1; l <= gx; ++l)
      for (int e = 1; e <= gy; ++e) {
        const int pc = std::min(4 * (n - 1), planes - 1);
        const int rc = std::min(4 * (l - 1), rows - 1);
        const int cc = std::min(4 * (e - 1), columns - 1);
        Fvector3d sum{0, 0, 0};
        float total = 0;
        for (int dr = -1; dr <= 1; ++dr)
          for (int dc = -1; dc <= 1; ++dc) {
            // The patch is 3 x 3 within a single plane. Clamping repeats border voxels: at row 0,
            // column 0 the corner voxel is counted four times.
            const int rr = ClampIndex(rc + dr, rows), cr = ClampIndex(cc + dc, columns);
            if (M.v[pc][rr][cr] == 0) continue;
            // Voxels with a positive edge label count double, so a node near an edge leans towards
            // the edge's displacement.
            const float k = attributes[pc][rr][cr].Element[0] > 0 ? 2.0f : 1.0f;
            const Fvector3d& u = field[pc][rr][cr];
            sum.x += k * u.x;
            sum.y += k * u.y;
            sum.z += k * u.z;
            total += k;
          }
        lattice.v[n][l][e] = Mean(sum, total);
      }
  Alg_Bsplines splines;
  // The 4 must match the node spacing used to fill the lattice above.
  splines.InterpolateDeformationFieldwithBSplines(field, lattice.v, 4, 3, rows, columns, planes);
}

// Warps Element[1], converted to bytes, as a segmented image and writes it under a name made from
// a and b. Here b is the iteration counted from 0, as the test against iter_S[2] - 1 shows.
void QX_ALG_Registration::SaveCurrentWarpingResultOnSegmentedObj(
    ImgAttribute*** attributes, Fvector3d*** field, int rows, int columns, int planes, int a, int b,
    const Definition_of_TARVEX* param) const {
  mvcd::Volume<unsigned char> intensity(rows, columns, planes), warped(rows, columns, planes);
  for (int z = 0; z < planes; ++z)
    for (int x = 0; x < rows; ++x)
      for (int y = 0; y < columns; ++y)
        intensity.v[z][x][y] = AttributeByte(attributes[z][x][y].Element[1]);
  WarpSegmentImage(intensity.v, warped.v, field, rows, columns, planes);
  WriteUCImg(ResultName(param->OutputDir, "Res.img.sample", a, b).c_str(), warped.v, rows, columns,
             planes);
  // At the last iteration of the finest level the result also goes to the
  // field's name, in the working directory.
  if (param->Level == 2 && b == param->iter_S[2] - 1)
    WriteUCImg(param->DeformationField_File.c_str(), warped.v, rows, columns, planes);
}

void QX_ALG_Registration::SaveCurrentWarpingResultOnOriginalObjImg(
    unsigned char*** volume, Fvector3d*** field, int rows, int columns, int planes, int a, int b,
    const Definition_of_TARVEX* param) const {
  mvcd::Volume<unsigned char> warped(rows, columns, planes);
  for (int z = 0; z < planes; ++z)
    for (int x = 0; x < rows; ++x)
      for (int y = 0; y < columns; ++y) {
        // The displacement leads from a voxel of the result to the place in the volume where its
        // intensity is sampled, so every output voxel gets a value. The cast to a byte drops the
        // fraction.
        const Fvector3d& u = field[z][x][y];
        warped.v[z][x][y] = static_cast<unsigned char>(
            InterpolatedIntensity(x + u.x, y + u.y, z + u.z, volume, rows, columns, planes));
      }
  WriteUCImg(ResultName(param->OutputDir, "Warped.OriginalImg.sample", a, b).c_str(), warped.v,
             rows, columns, planes);
}

void QX_ALG_Registration::PrintSubVolumnParm(
    const Structure_Definition_of_SubVolumnParm* parm) const {
  std::printf("the image size is %dx%dx%d\n", parm->Image_X_Size, parm->Image_Y_Size,
              parm->Image_Z_Size);
  std::printf("Search_Radius = %d\n", parm->Search_Radius);
  std::printf("Search_Step = %d\n", parm->Search_Step);
  std::printf("Point Similairty Threshold = %f\n", parm->PointSimilarityThreshold);
  std::printf("Step_of_NBR = %d\n", parm->Step_of_NBR);
  std::printf("Deformation_Diffusiong_Weight = %f\n", parm->Deformation_Diffusiong_Weight);
  std::printf("Subvolumn similarity = %f   MinDist = %f\n", parm->SubvolumnSimilarity,
              parm->MinDist);
  std::printf("smooth_Factor = %f\n", parm->smooth_Factor);
  std::printf("Deform_Rate = %f\n", parm->Deform_Rate);
  // The two flags appear only when set; a missing line means the flag is 0.
  if (parm->YoungBrain) std::printf("Young Brain\n");
  if (parm->BigVN) std::printf("Is big ventricel.\n");
}

// The name is fixed and relative to the working directory, and mode "wt" replaces the contents, so
// each call overwrites the previous dump. A count of 0 leaves an empty file.
void QX_ALG_Registration::DumpObjectForce(const Fvector3d* vectors, int count) const {
  const char* name = "objforce_tarvex.txt";
  FILE* file = myopen(name, "wt");
  bool written = true;
  for (int i = 0; i < count && written; ++i)
    written =
        std::fprintf(file, "%d: (%f %f %f)\n", i, vectors[i].x, vectors[i].y, vectors[i].z) > 0;
  // Buffered output may fail only when it is flushed, so the result of fclose counts too. It
  // stands first in the condition so that the file is closed even after a failed fprintf. Either
  // failure ends the whole program.
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "%s: write failed\n", name);
    std::exit(1);
  }
}
