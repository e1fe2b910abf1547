// regquality: quality figures of a registration run, for tests, the demo and
// the benchmarks.
//   regquality TEMPLATE SUBJECT FORWARD BACKWARD ROWS COLUMNS PLANES [--known FIELD]
// TEMPLATE and SUBJECT are raw byte volumes, FORWARD and BACKWARD the raw
// fields the engine wrote (FORWARD maps template voxels into the subject,
// BACKWARD subject voxels into the template), FIELD the known field the
// subject was made with (subject(p) = template(p + FIELD(p))). The mask is
// template > 0. Prints one "name value" line per figure:
//   mask_voxels          voxels in the mask
//   ncc_before/after     normalised cross-correlation of the template with
//                        the subject, before and after warping it by FORWARD
//   mse_before/after     their mean squared difference
//   detj_positive_share  share of voxels with det J(FORWARD) > 0 (the last
//                        row, column and plane have no forward difference)
//   detj_min             the smallest det J(FORWARD)
//   inverse_consistency  mean |FORWARD o BACKWARD| in voxels
//   endpoint_error_before  with --known: mean |FIELD|, the error of no motion
//   endpoint_error       with --known: mean |BACKWARD - FIELD| in voxels
// (means and correlations are taken over the mask).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Alg_Diffeomorphism.h"
#include "common.h"
#include "mvcd.h"

namespace {

const char kUsage[] =
    "usage: regquality TEMPLATE SUBJECT FORWARD BACKWARD ROWS COLUMNS PLANES [--known FIELD]\n";

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "regquality: %s\n%s", message.c_str(), kUsage);
  std::exit(1);
}

int Size(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < 1 || v > 4096)
    Fail(std::string("sizes are whole numbers 1 to 4096: ") + text);
  return static_cast<int>(v);
}

struct Similarity {
  double ncc, mse;
};

Similarity Compare(unsigned char*** a, unsigned char*** b, unsigned char*** mask, int R, int C,
                   int Z) {
  double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, sd = 0;
  for (int p = 0; p < Z; ++p)
    for (int i = 0; i < R; ++i)
      for (int k = 0; k < C; ++k) {
        if (mask[p][i][k] == 0) continue;
        const double x = a[p][i][k], y = b[p][i][k];
        n += 1;
        sa += x;
        sb += y;
        saa += x * x;
        sbb += y * y;
        sab += x * y;
        sd += (x - y) * (x - y);
      }
  if (n == 0) return {0, 0};
  const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  const double ncc = va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0;
  return {ncc, sd / n};
}

double Length(Fvector3d u) {
  return std::sqrt(double(u.x) * u.x + double(u.y) * u.y + double(u.z) * u.z);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 10) Fail("wrong number of arguments");
  std::string known;
  if (argc == 10) {
    if (std::strcmp(argv[8], "--known") != 0) Fail(std::string("unknown option ") + argv[8]);
    known = argv[9];
  }
  const int R = Size(argv[5]), C = Size(argv[6]), Z = Size(argv[7]);

  mvcd::Volume<unsigned char> templ(R, C, Z), subject(R, C, Z), warped(R, C, Z);
  mvcd::Volume<Fvector3d> forward(R, C, Z), backward(R, C, Z), composed(R, C, Z);
  ReadUCImg(argv[1], templ.v, R, C, Z);
  ReadUCImg(argv[2], subject.v, R, C, Z);
  ReadDeformationField(argv[3], forward.v, R, C, Z, false);
  ReadDeformationField(argv[4], backward.v, R, C, Z, false);

  long maskVoxels = 0;
  for (int p = 0; p < Z; ++p)
    for (int i = 0; i < R; ++i)
      for (int k = 0; k < C; ++k) maskVoxels += templ.v[p][i][k] > 0;

  const Similarity before = Compare(templ.v, subject.v, templ.v, R, C, Z);
  WarpIntensityImage(subject.v, warped.v, forward.v, R, C, Z);
  const Similarity after = Compare(templ.v, warped.v, templ.v, R, C, Z);

  const Alg_Diffeomorphism algebra;
  double positiveShare = 0, smallest = 0;
  {
    mvcd::Volume<float> J(R, C, Z);
    algebra.ComputeJacobi(forward.v, J.v, R, C, Z);
    long positive = 0, counted = 0;
    smallest = HUGE_VAL;
    for (int p = 0; p + 1 < Z; ++p)
      for (int i = 0; i + 1 < R; ++i)
        for (int k = 0; k + 1 < C; ++k) {
          const float j = J.v[p][i][k];
          ++counted;
          positive += j > 0;
          if (j < smallest) smallest = j;
        }
    if (counted > 0)
      positiveShare = static_cast<double>(positive) / counted;
    else
      smallest = 0;
  }

  algebra.C_Equals_A_Composite_B(forward.v, backward.v, composed.v, R, C, Z);
  double consistency = 0;
  for (int p = 0; p < Z; ++p)
    for (int i = 0; i < R; ++i)
      for (int k = 0; k < C; ++k)
        if (templ.v[p][i][k] > 0) consistency += Length(composed.v[p][i][k]);
  if (maskVoxels > 0) consistency /= maskVoxels;

  std::printf("mask_voxels %ld\n", maskVoxels);
  std::printf("ncc_before %.6f\nncc_after %.6f\n", before.ncc, after.ncc);
  std::printf("mse_before %.6f\nmse_after %.6f\n", before.mse, after.mse);
  std::printf("detj_positive_share %.6f\ndetj_min %.6f\n", positiveShare, smallest);
  std::printf("inverse_consistency %.6f\n", consistency);

  if (!known.empty()) {
    mvcd::Volume<Fvector3d> truth(R, C, Z);
    ReadDeformationField(known.c_str(), truth.v, R, C, Z, false);
    double unmoved = 0, error = 0;
    for (int p = 0; p < Z; ++p)
      for (int i = 0; i < R; ++i)
        for (int k = 0; k < C; ++k)
          if (templ.v[p][i][k] > 0) {
            const Fvector3d b = backward.v[p][i][k], t = truth.v[p][i][k];
            unmoved += Length(t);
            error += Length({b.x - t.x, b.y - t.y, b.z - t.z});
          }
    if (maskVoxels > 0) {
      unmoved /= maskVoxels;
      error /= maskVoxels;
    }
    std::printf("endpoint_error_before %.6f\nendpoint_error %.6f\n", unmoved, error);
  }
  return 0;
}
