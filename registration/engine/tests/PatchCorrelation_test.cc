#include "PatchCorrelation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Attributes as the attribute object leaves them: whole-number intensities
// everywhere, local mean and deviation only inside a mask (zero outside).
struct Attributes {
  int X, Y, Z;
  mvcd::Volume<ImgAttribute> v;
  Attributes(int x, int y, int z, unsigned seed) : X(x), Y(y), Z(z), v(x, y, z) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> intensity(0.0f, 255.0f), spread(1.0f, 40.0f);
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r)
        for (int c = 0; c < Y; ++c) {
          ImgAttribute& a = v.v[p][r][c];
          std::memset(&a, 0, sizeof a);
          a.Element[1] = static_cast<float>(byte(random));
          if ((p * 7 + r * 3 + c) % 11 != 0) {  // about one voxel in eleven is outside
            a.Element[0] = spread(random);
            a.Element[2] = intensity(random);
          }
        }
  }
};

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(correspondence_patch, BoxScoresAreThoseOfTheHardPatchCorrelationBitForBit) {
  const Attributes mdl(13, 37, 9, 1), obj(13, 37, 9, 2);
  const PatchScorer scorer(mdl.v.v, obj.v.v, 13, 37, 9);
  struct Case {
    Ivector3d p, lo, hi;
  };
  // The whole volume (every border), interior runs of 1 to 33 columns (across
  // the scorer's chunks) and boxes touching one border only.
  std::vector<Case> cases = {{{6, 18, 4}, {0, 0, 0}, {12, 36, 8}},
                             {{0, 1, 0}, {2, 2, 2}, {10, 34, 6}},
                             {{12, 36, 8}, {0, 5, 3}, {3, 9, 5}},
                             {{5, 1, 7}, {9, 30, 2}, {12, 36, 6}}};
  for (int n = 1; n <= 33; n += 4) cases.push_back({{4, 20, 3}, {3, 2, 2}, {5, 1 + n, 4}});
  // Every width of the searches' boxes, with row counts that leave every
  // remainder of the scorer's groups of rows.
  for (int n = 1; n <= 18; ++n)
    cases.push_back({{6, 10, 4}, {1, 3, 3}, {1 + n % 9, 2 + n, 4}});
  for (const Case& c : cases) {
    const PatchScorer::Model model = scorer.ModelAt(c.p);
    std::vector<float> box(static_cast<std::size_t>(c.hi.x - c.lo.x + 1) *
                           (c.hi.y - c.lo.y + 1) * (c.hi.z - c.lo.z + 1));
    scorer.ScoreBox(model, c.lo, c.hi, box.data());
    std::size_t i = 0;
    int nonzero = 0;
    for (int z = c.lo.z; z <= c.hi.z; ++z)
      for (int x = c.lo.x; x <= c.hi.x; ++x)
        for (int y = c.lo.y; y <= c.hi.y; ++y, ++i) {
          const Ivector3d o{x, y, z};
          const float expected = HardPatchCorrelation(mdl.v.v, c.p, obj.v.v, o, 13, 37, 9);
          ASSERT_TRUE(SameBits(box[i], expected))
              << "p (" << c.p.x << "," << c.p.y << "," << c.p.z << ") o (" << x << "," << y << ","
              << z << "): " << box[i] << " vs " << expected;
          ASSERT_TRUE(SameBits(scorer.Score(model, o), expected));
          nonzero += expected != 0.0f;
        }
    EXPECT_GT(nonzero, 0);
  }
}

// A centre outside its mask (attribute 0 is 0) has no correlation, whether
// the patches are taken about the attributes' moments or their own.
TEST(correspondence_patch, CentresWithoutSpreadScoreZero) {
  using Score = float (*)(Attributes&, Attributes&);
  const Ivector3d centre{4, 4, 4};
  const Score scores[] = {
      [](Attributes& m, Attributes& o) {
        return PatchCorrelation(m.v.v, Ivector3d{4, 4, 4}, o.v.v, Ivector3d{4, 4, 4}, 2,
                                1.0f / 124, 9, 9, 9);
      },
      [](Attributes& m, Attributes& o) {
        return HardPatchCorrelation(m.v.v, Ivector3d{4, 4, 4}, o.v.v, Ivector3d{4, 4, 4}, 9, 9, 9);
      }};
  for (Score score : scores) {
    Attributes mdl(9, 9, 9, 3), obj(9, 9, 9, 4);
    mdl.v.v[centre.z][centre.x][centre.y].Element[0] = 5.0f;
    obj.v.v[centre.z][centre.x][centre.y].Element[0] = 5.0f;
    EXPECT_NE(score(mdl, obj), 0.0f);
    obj.v.v[centre.z][centre.x][centre.y].Element[0] = 0.0f;
    EXPECT_EQ(score(mdl, obj), 0.0f);
    obj.v.v[centre.z][centre.x][centre.y].Element[0] = 5.0f;
    mdl.v.v[centre.z][centre.x][centre.y].Element[0] = 0.0f;
    EXPECT_EQ(score(mdl, obj), 0.0f);
  }
}

// The hard patch's own moments: mean and deviation of the 5 x 5 x 5
// intensities, border voxels repeated where the patch leaves the volume;
// zero outside the mask.
TEST(correspondence_patch, MomentsOfTheHardPatch) {
  const Attributes a(7, 8, 6, 5);
  for (const Ivector3d c : {Ivector3d{3, 4, 3}, Ivector3d{0, 0, 0}, Ivector3d{6, 7, 5},
                            Ivector3d{1, 6, 4}}) {
    auto clamp = [](int v, int n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); };
    double sum = 0, squares = 0;
    for (int dz = -2; dz <= 2; ++dz)
      for (int dx = -2; dx <= 2; ++dx)
        for (int dy = -2; dy <= 2; ++dy) {
          const double v = a.v.v[clamp(c.z + dz, 6)][clamp(c.x + dx, 7)][clamp(c.y + dy, 8)]
                               .Element[1];
          sum += v;
          squares += v * v;
        }
    const double mean = sum / 125;
    const PatchMoments m = HardPatchMoments(a.v.v, c, 7, 8, 6);
    if (a.v.v[c.z][c.x][c.y].Element[0] == 0.0f) {
      EXPECT_EQ(m.mean, 0.0f);
      EXPECT_EQ(m.spread, 0.0f);
    } else {
      EXPECT_FLOAT_EQ(m.mean, static_cast<float>(mean));
      EXPECT_FLOAT_EQ(m.spread, static_cast<float>(std::sqrt(squares / 125 - mean * mean)));
    }
  }
}

}  // namespace
