#include "PatchCorrelation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Attributes as the attribute object leaves them: intensities everywhere,
// local mean and deviation only inside a mask (zero outside).
struct Attributes {
  int X, Y, Z;
  mvcd::Volume<ImgAttribute> v;
  Attributes(int x, int y, int z, unsigned seed) : X(x), Y(y), Z(z), v(x, y, z) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> intensity(0.0f, 255.0f), spread(1.0f, 40.0f);
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r)
        for (int c = 0; c < Y; ++c) {
          ImgAttribute& a = v.v[p][r][c];
          std::memset(&a, 0, sizeof a);
          a.Element[1] = intensity(random);
          if ((p * 7 + r * 3 + c) % 11 != 0) {  // about one voxel in eleven is outside
            a.Element[0] = spread(random);
            a.Element[2] = intensity(random);
          }
        }
  }
};

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(correspondence_patch, BoxScoresAreThoseOfThePatchCorrelationBitForBit) {
  const Attributes mdl(13, 37, 9, 1), obj(13, 37, 9, 2);
  const float factor = 1.0f / 124.0f;
  const PatchScorer scorer(mdl.v.v, obj.v.v, 13, 37, 9, factor);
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
          const float expected = PatchCorrelation(mdl.v.v, c.p, obj.v.v, o, 2, factor, 13, 37, 9);
          ASSERT_TRUE(SameBits(box[i], expected))
              << "p (" << c.p.x << "," << c.p.y << "," << c.p.z << ") o (" << x << "," << y << ","
              << z << "): " << box[i] << " vs " << expected;
          ASSERT_TRUE(SameBits(scorer.Score(model, o), expected));
          nonzero += expected != 0.0f;
        }
    EXPECT_GT(nonzero, 0);
  }
}

TEST(correspondence_patch, CentresWithoutSpreadScoreZero) {
  Attributes mdl(9, 9, 9, 3), obj(9, 9, 9, 4);
  mdl.v.v[4][4][4].Element[0] = 5.0f;
  obj.v.v[4][4][4].Element[0] = 5.0f;
  const Ivector3d centre{4, 4, 4};
  EXPECT_NE(PatchCorrelation(mdl.v.v, centre, obj.v.v, centre, 2, 1.0f / 124, 9, 9, 9), 0.0f);
  obj.v.v[4][4][4].Element[0] = 0.0f;
  EXPECT_EQ(PatchCorrelation(mdl.v.v, centre, obj.v.v, centre, 2, 1.0f / 124, 9, 9, 9), 0.0f);
  obj.v.v[4][4][4].Element[0] = 5.0f;
  mdl.v.v[4][4][4].Element[0] = 0.0f;
  EXPECT_EQ(PatchCorrelation(mdl.v.v, centre, obj.v.v, centre, 2, 1.0f / 124, 9, 9, 9), 0.0f);
}

}  // namespace
