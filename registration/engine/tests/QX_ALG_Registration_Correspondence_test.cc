#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "GlobalAffine.h"
#include "Image3D.h"
#include "NeighbourhoodOffsets.h"
#include "PatchCorrelation.h"
#include "QX_ALG_Registration.h"
#include "phantom.h"

namespace {

using Record = Structure_Definition_of_SubVolumnParm;

// An engine with the per-level values a level loop would set.
std::unique_ptr<QX_ALG_Registration> MakeEngine(float smr = 0.3f, float t = 0.0f) {
  auto engine = std::make_unique<QX_ALG_Registration>(2);
  engine->SMR_THR = smr;
  engine->AttributeDiffThreshold = (1.0f - smr) * 255.0f;
  engine->ratio_iteration = t;
  engine->InvHoodSize = 1.0f / 124.0f;
  engine->KernelSigma[0] = 1.0f;
  engine->KernelSigma[1] = 2.0f;
  engine->KernelWeight[0] = 0.5f;
  engine->KernelWeight[1] = 0.5f;
  engine->DrivingVoxelStride = 1;
  engine->CurrentLevel = 0;
  return engine;
}

void FillUniform(ImgAttribute*** a, int X, int Y, int Z, float e0, float e1, float e2, float e3,
                 float e4) {
  for (int z = 0; z < Z; ++z)
    for (int x = 0; x < X; ++x)
      for (int y = 0; y < Y; ++y) {
        ImgAttribute& v = a[z][x][y];
        std::memset(&v, 0, sizeof v);
        v.Element[0] = e0;
        v.Element[1] = e1;
        v.Element[2] = e2;
        v.Element[3] = e3;
        v.Element[4] = e4;
      }
}

// A textured volume with attributes made by hand the way the attribute
// object makes them: intensity, cube mean and deviation over half-width 2
// (clamped), and a gradient-magnitude edge strength. `shift` moves the
// content along the rows.
struct Textured {
  int X, Y, Z;
  mvcd::Volume<ImgAttribute> attributes;
  Textured(int x, int y, int z, float shift) : X(x), Y(y), Z(z), attributes(x, y, z) {
    std::vector<float> I(static_cast<std::size_t>(X) * Y * Z);
    auto at = [&](int p, int r, int c) -> float& {
      return I[(static_cast<std::size_t>(p) * X + r) * Y + c];
    };
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r)
        for (int c = 0; c < Y; ++c) {
          const float xr = r - shift;
          at(p, r, c) = static_cast<float>(120 + 50 * std::sin(0.9 * xr + 0.4 * c) +
                                           40 * std::cos(0.7 * c - 0.5 * p) +
                                           30 * std::sin(0.6 * p + 0.8 * xr));
        }
    auto clamp = [](int v, int n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); };
    for (int p = 0; p < Z; ++p)
      for (int r = 0; r < X; ++r)
        for (int c = 0; c < Y; ++c) {
          float sum = 0, sum2 = 0;
          for (int dp = -2; dp <= 2; ++dp)
            for (int dr = -2; dr <= 2; ++dr)
              for (int dc = -2; dc <= 2; ++dc) {
                const float v = at(clamp(p + dp, Z), clamp(r + dr, X), clamp(c + dc, Y));
                sum += v;
                sum2 += v * v;
              }
          const float mean = sum / 125.0f;
          const float var = std::max(0.0f, sum2 / 125.0f - mean * mean);
          const float gx = at(p, clamp(r + 1, X), c) - at(p, clamp(r - 1, X), c);
          const float gy = at(p, r, clamp(c + 1, Y)) - at(p, r, clamp(c - 1, Y));
          const float gz = at(clamp(p + 1, Z), r, c) - at(clamp(p - 1, Z), r, c);
          ImgAttribute& a = attributes.v[p][r][c];
          a.Element[0] = std::sqrt(var);
          a.Element[1] = at(p, r, c);
          a.Element[2] = mean;
          a.Element[3] = 0;
          a.Element[4] = std::min(255.0f, 2.0f * std::sqrt(gx * gx + gy * gy + gz * gz));
        }
  }
};

// Every `step`-th voxel of the interior (margin voxels from each border).
std::vector<Ivector3d> Lattice(int X, int Y, int Z, int margin, int step) {
  std::vector<Ivector3d> list;
  for (int z = margin; z < Z - margin; z += step)
    for (int x = margin; x < X - margin; x += step)
      for (int y = margin; y < Y - margin; y += step) list.push_back(Ivector3d{x, y, z});
  return list;
}

struct FieldPair {
  mvcd::Volume<Fvector3d> field, increment;
  FieldPair(int X, int Y, int Z) : field(X, Y, Z), increment(X, Y, Z) {}
};

bool SameBits(const mvcd::Volume<Fvector3d>& a, const mvcd::Volume<Fvector3d>& b) {
  for (int z = 0; z < a.planes; ++z)
    for (int x = 0; x < a.rows; ++x)
      if (std::memcmp(a.v[z][x], b.v[z][x], sizeof(Fvector3d) * a.columns) != 0) return false;
  return true;
}

bool Finite(const mvcd::Volume<Fvector3d>& a) {
  for (int z = 0; z < a.planes; ++z)
    for (int x = 0; x < a.rows; ++x)
      for (int y = 0; y < a.columns; ++y) {
        const Fvector3d& v = a.v[z][x][y];
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) return false;
      }
  return true;
}

void Copy(const mvcd::Volume<Fvector3d>& from, mvcd::Volume<Fvector3d>& to) {
  for (int z = 0; z < from.planes; ++z)
    for (int x = 0; x < from.rows; ++x)
      std::memcpy(to.v[z][x], from.v[z][x], sizeof(Fvector3d) * from.columns);
}

// One call of the driver in one direction; the model's field is refined.
void Deform(QX_ALG_Registration& engine, std::vector<Ivector3d>& mdlVoxels, Textured& model,
            std::vector<Ivector3d>& objVoxels, Textured& object, FieldPair& out, int range,
            Definition_of_TARVEX& parm, float factor = 1.0f, int side = 0) {
  engine.HierarchicalDeform3D(mdlVoxels.data(), static_cast<int>(mdlVoxels.size()),
                              model.attributes.v, out.field.v, nullptr, out.increment.v,
                              objVoxels.data(), static_cast<int>(objVoxels.size()),
                              object.attributes.v, model.X, model.Y, model.Z, range, &parm, 1,
                              factor, side);
}

std::string IdentityPrint() {
  MatrixStruct* m = nullptr;
  CreateMatrix(&m, 4, 4);
  for (int i = 0; i < 4; ++i) m->mat[i][i] = 1.0;
  testing::internal::CaptureStdout();
  Mat_Print(m);
  FreeMatrix(m);
  return testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Settings record.

TEST(correspondence_record, ExtentsAndSettingsOfASearchRange) {
  const auto engine = MakeEngine(0.4f, 0.5f);
  Definition_of_TARVEX parm;
  parm.Level = 1;
  parm.Deform_RATE_S[1] = 0.2f;
  parm.MatchingDegreeOfMdlOnImgEdge_S[1] = 0.6f;
  parm.FeatureScale_S[1] = 3;
  parm.smoothFactor = 0.25f;
  parm.YoungBrain = true;
  Record r;
  engine->FillSubVolumnParm(8, 20, 21, 22, &parm, &r);
  const auto e8 = QX_ALG_Registration::SearchExtentOfRange(8);
  EXPECT_EQ(e8.half, 4);
  EXPECT_EQ(e8.nh, 11);
  EXPECT_EQ(e8.N1, 1331);
  EXPECT_EQ(r.Search_Radius, 4);
  EXPECT_EQ(r.Search_Step, 1);
  EXPECT_EQ(r.Step_of_NBR, 66);
  EXPECT_EQ(r.Deformation_Diffusiong_Weight, 11.0f);
  EXPECT_EQ(r.PointSimilarityThreshold, 0.4f);
  EXPECT_EQ(r.Image_X_Size, 20);
  EXPECT_EQ(r.Image_Y_Size, 21);
  EXPECT_EQ(r.Image_Z_Size, 22);
  EXPECT_TRUE(r.YoungBrain);
  EXPECT_FALSE(r.BigVN);
  EXPECT_EQ(r.smooth_Factor, 0.25f);
  EXPECT_EQ(r.Deform_Rate, 1.5f * 0.2f);
  EXPECT_EQ(r.MatchingDegree, 0.5f * 0.6f);
  EXPECT_EQ(r.FeatureScale, 3);

  engine->FillSubVolumnParm(12, 20, 21, 22, &parm, &r);
  EXPECT_EQ(QX_ALG_Registration::SearchExtentOfRange(12).N1, 3375);
  EXPECT_EQ(r.Search_Step, 2);
  EXPECT_EQ(r.Step_of_NBR, 168);
  for (int range : {0, 1, -5}) EXPECT_EQ(QX_ALG_Registration::SearchExtentOfRange(range).half, 1);

  // The x voxel size sets the radius of all three axes.
  parm.voxel_size_S[0] = 1.5f;
  engine->FillSubVolumnParm(8, 20, 21, 22, &parm, &r);
  EXPECT_EQ(r.Search_Radius, 2);
  engine->FillSubVolumnParm(2, 20, 21, 22, &parm, &r);
  EXPECT_EQ(r.Search_Radius, 0);
}

// ---------------------------------------------------------------------------
// Hard search. Model and object are white-noise textures of whole-number
// intensities, whose 5 x 5 x 5 patches hardly correlate (well below 0.5);
// Plant copies the model's patch around the driving voxel into the object at
// an offset (a perfect match), or a mix of it with the object's own texture
// (a weaker one). Attributes 0 and 2 are those of a wider cube: the hard
// search reads only whether they are 0 (outside the mask).
struct HardFixture {
  static constexpr int N = 21;
  mvcd::Volume<ImgAttribute> model{N, N, N}, object{N, N, N};
  mvcd::Volume<Fvector3d> field{N, N, N};
  const Ivector3d p{10, 10, 10};
  HardFixture() {
    Texture(model.v, 1);
    Texture(object.v, 2);
  }
  static void Texture(ImgAttribute*** a, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> intensity(0, 255);
    FillUniform(a, N, N, N, 40.0f, 0.0f, 90.0f, 0.0f, 0.0f);
    for (int z = 0; z < N; ++z)
      for (int x = 0; x < N; ++x)
        for (int y = 0; y < N; ++y) a[z][x][y].Element[1] = static_cast<float>(intensity(random));
  }
  // object = (1 - mix) model + mix object over the patch at p + offset.
  void Plant(Ivector3d offset, float mix = 0.0f) {
    for (int dz = -2; dz <= 2; ++dz)
      for (int dx = -2; dx <= 2; ++dx)
        for (int dy = -2; dy <= 2; ++dy) {
          float& o =
              object.v[p.z + offset.z + dz][p.x + offset.x + dx][p.y + offset.y + dy].Element[1];
          o = std::round((1 - mix) * model.v[p.z + dz][p.x + dx][p.y + dy].Element[1] + mix * o);
        }
  }
  float ScoreAt(Ivector3d offset) const {
    return HardPatchCorrelation(model.v, p, object.v,
                                Ivector3d{p.x + offset.x, p.y + offset.y, p.z + offset.z}, N, N, N);
  }
  Fvector3d Search(QX_ALG_Registration& engine, int range, Record* r) {
    Definition_of_TARVEX parm;
    engine.FillSubVolumnParm(range, N, N, N, &parm, r);
    Fvector3d d{9, 9, 9};
    engine.CorrespondenceDetection_Groupwise(model.v, field.v, object.v, nullptr, p, &d, nullptr, 0,
                                             r);
    return d;
  }
};

// A perfect match at the corner of the candidate grid is found (its score,
// 125/124, reported as 0.99); one just beyond is not.
TEST(correspondence_hard, TheGridReachesExactlyTheSearchRadius) {
  const auto engine = MakeEngine(0.5f);
  struct Case {
    int range, reach;
  };
  for (const Case& c : {Case{8, 4}, Case{12, 6}}) {
    HardFixture at, beyond;
    at.Plant(Ivector3d{c.reach, c.reach, c.reach});
    beyond.Plant(Ivector3d{c.reach + 1, c.reach + 1, c.reach + 1});
    Record r;
    const Fvector3d d = at.Search(*engine, c.range, &r);
    EXPECT_EQ(d.x, c.reach);
    EXPECT_EQ(d.y, c.reach);
    EXPECT_EQ(d.z, c.reach);
    EXPECT_GT(at.ScoreAt(Ivector3d{c.reach, c.reach, c.reach}), 1.0f);
    EXPECT_EQ(r.SubvolumnSimilarity, 0.99f) << "never above 0.99";
    beyond.Search(*engine, c.range, &r);
    EXPECT_EQ(r.SubvolumnSimilarity, 0.0f);
  }
}

// Of equally scored candidates the one that moves the voxel least wins
// whatever the loop order; of equally near ones, the first in loop order
// (smaller x offset, then y, then z).
TEST(correspondence_hard, OfEquallyScoredCandidatesTheNearestWins) {
  const auto engine = MakeEngine(0.5f);
  struct Case {
    Ivector3d a, b, winner;  // patches apart, so both are perfect matches
  };
  for (const Case& c : {Case{{1, -3, 0}, {-1, 2, 0}, {-1, 2, 0}},
                        Case{{2, 2, 0}, {2, -3, 0}, {2, 2, 0}},
                        Case{{-3, 0, 0}, {2, 0, 1}, {2, 0, 1}},
                        Case{{0, 0, 3}, {0, 0, -2}, {0, 0, -2}},
                        Case{{0, 3, 0}, {0, -3, 0}, {0, -3, 0}},
                        Case{{3, 0, 0}, {-3, 0, 0}, {-3, 0, 0}}}) {
    HardFixture f;
    f.Plant(c.a);
    f.Plant(c.b);
    ASSERT_EQ(f.ScoreAt(c.a), f.ScoreAt(c.b));
    Record r;
    const Fvector3d d = f.Search(*engine, 8, &r);
    EXPECT_EQ(d.x, c.winner.x);
    EXPECT_EQ(d.y, c.winner.y);
    EXPECT_EQ(d.z, c.winner.z);
    EXPECT_EQ(r.SubvolumnSimilarity, 0.99f);
  }
}

TEST(correspondence_hard, BigVentriclesAdmitContrastedCandidatesBelowTheThreshold) {
  const auto engine = MakeEngine(0.95f);
  HardFixture f;
  const Ivector3d stronger{3, 0, 0}, weaker{-3, 0, 0};
  f.Plant(stronger, 0.5f);
  f.Plant(weaker, 0.8f);
  ASSERT_GT(f.ScoreAt(stronger), f.ScoreAt(weaker));
  ASSERT_GT(f.ScoreAt(weaker), 0.0f);
  ASSERT_LT(f.ScoreAt(stronger), 0.95f);
  Record r;
  Fvector3d d = f.Search(*engine, 8, &r);
  EXPECT_EQ(d.x, 0.0f);
  EXPECT_EQ(r.SubvolumnSimilarity, 0.0f);

  // With BigVN, element 3 positive on both sides admits any score above 0.
  Definition_of_TARVEX parm;
  parm.BigVN = true;
  f.model.v[10][10][10].Element[3] = 5.0f;
  f.object.v[10][13][10].Element[3] = 5.0f;
  f.object.v[10][7][10].Element[3] = 5.0f;
  engine->FillSubVolumnParm(8, HardFixture::N, HardFixture::N, HardFixture::N, &parm, &r);
  engine->CorrespondenceDetection_Groupwise(f.model.v, f.field.v, f.object.v, nullptr, f.p, &d,
                                            nullptr, 0, &r);
  EXPECT_EQ(d.x, 3.0f);
  EXPECT_EQ(d.y, 0.0f);
  EXPECT_FLOAT_EQ(r.SubvolumnSimilarity, f.ScoreAt(stronger));
}

TEST(correspondence_hard, CandidatesAllOutsideGiveNothing) {
  const auto engine = MakeEngine(0.5f);
  HardFixture f;
  f.Plant(Ivector3d{0, 0, 0});
  f.field.v[10][10][10] = Fvector3d{100.0f, 0.0f, 0.0f};
  Record r;
  const Fvector3d d = f.Search(*engine, 8, &r);
  EXPECT_EQ(d.x, 0.0f);
  EXPECT_EQ(d.y, 0.0f);
  EXPECT_EQ(d.z, 0.0f);
  EXPECT_EQ(r.SubvolumnSimilarity, 0.0f);
  EXPECT_EQ(r.MinDist, 1e9f);
}

// A centre without spread (outside its mask, where attributes 0 and 2 stay
// 0) has no correlation: it neither wins nor admits a candidate.
TEST(correspondence_hard, CentresWithoutSpreadHaveNoCorrelation) {
  const auto engine = MakeEngine(0.5f);
  HardFixture f;
  f.Plant(Ivector3d{2, 0, 0}, 0.3f);
  f.Plant(Ivector3d{-3, 0, 0});
  f.object.v[10][7][10].Element[0] = 0.0f;  // the perfect match lies outside the object's mask
  Record r;
  Fvector3d d = f.Search(*engine, 8, &r);
  EXPECT_EQ(d.x, 2.0f);
  EXPECT_FLOAT_EQ(r.SubvolumnSimilarity, f.ScoreAt(Ivector3d{2, 0, 0}));

  f.model.v[10][10][10].Element[0] = 0.0f;
  d = f.Search(*engine, 8, &r);
  EXPECT_EQ(d.x, 0.0f);
  EXPECT_EQ(r.SubvolumnSimilarity, 0.0f);
}

// The hard search compares 5 x 5 x 5 patches at every level, each about its
// own mean and deviation: its scores depend neither on the feature scale of
// the level nor on the moments of the wider cube in attributes 0 and 2.
TEST(correspondence_hard, ScoresOfTheFivePatchAboutItsOwnMomentsAtAnyFeatureScale) {
  HardFixture f;
  const Ivector3d match{0, 2, 0};
  f.Plant(match, 0.4f);
  // The textbook correlation of the two patches, over 124.
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (int dz = -2; dz <= 2; ++dz)
    for (int dx = -2; dx <= 2; ++dx)
      for (int dy = -2; dy <= 2; ++dy) {
        const double a = f.model.v[10 + dz][10 + dx][10 + dy].Element[1];
        const double b = f.object.v[10 + dz][10 + dx][12 + dy].Element[1];
        sa += a;
        sb += b;
        saa += a * a;
        sbb += b * b;
        sab += a * b;
      }
  const double expected = (sab - sa * sb / 125) /
                          std::sqrt((saa - sa * sa / 125) * (sbb - sb * sb / 125)) * 125 / 124;
  ASSERT_GT(expected, 0.6);
  ASSERT_LT(expected, 0.99);
  for (int scale : {2, 3, 5}) {
    const auto engine = MakeEngine(0.5f);
    const int side = 2 * scale + 1;
    engine->InvHoodSize = 1.0f / static_cast<float>(side * side * side - 1);
    for (auto* a : {&f.model, &f.object})
      for (int z = 0; z < HardFixture::N; ++z)
        for (int x = 0; x < HardFixture::N; ++x)
          for (int y = 0; y < HardFixture::N; ++y) {
            a->v[z][x][y].Element[0] = 10.0f * scale + x;
            a->v[z][x][y].Element[2] = 30.0f * scale + y + z;
          }
    Record r;
    const Fvector3d d = f.Search(*engine, 8, &r);
    EXPECT_EQ(d.x, match.x) << "scale " << scale;
    EXPECT_EQ(d.y, match.y) << "scale " << scale;
    EXPECT_EQ(d.z, match.z) << "scale " << scale;
    EXPECT_NEAR(r.SubvolumnSimilarity, expected, 1e-5) << "scale " << scale;
  }
}

// Candidates lie at whole offsets from the displaced position p + u, rounded
// to voxels; the displacement reported takes p + u onto the voxel that
// matched, fractions of u included.
TEST(correspondence_hard, TheDisplacementReachesTheVoxelThatMatched) {
  const auto engine = MakeEngine(0.5f);
  struct Case {
    Fvector3d u;
    Ivector3d match;  // from p
  };
  for (const Case& c : {Case{{0.4f, 0.0f, 0.0f}, {1, 0, 0}},    // offset 1 reaches it
                        Case{{0.6f, 0.0f, 0.0f}, {1, 0, 0}},    // offset 0 reaches it
                        Case{{0.0f, -0.3f, 0.2f}, {0, 1, -1}},  // offsets 1 and -1
                        Case{{-1.45f, 2.0f, 0.0f}, {-2, 2, 0}}}) {
    HardFixture f;
    f.Plant(c.match);
    f.field.v[f.p.z][f.p.x][f.p.y] = c.u;
    Record r;
    const Fvector3d d = f.Search(*engine, 8, &r);
    EXPECT_FLOAT_EQ(d.x, c.match.x - c.u.x) << c.u.x << " " << c.u.y << " " << c.u.z;
    EXPECT_FLOAT_EQ(d.y, c.match.y - c.u.y) << c.u.x << " " << c.u.y << " " << c.u.z;
    EXPECT_FLOAT_EQ(d.z, c.match.z - c.u.z) << c.u.x << " " << c.u.y << " " << c.u.z;
    EXPECT_EQ(r.SubvolumnSimilarity, 0.99f);
  }
}

// A driving voxel whose candidates all lie outside is not spread.
TEST(correspondence_hard, ADrivingVoxelWithoutCandidatesIsNotWarped) {
  auto engine = MakeEngine(0.3f);
  Textured t(12, 12, 12, 0), s(12, 12, 12, 0);
  FieldPair out(12, 12, 12);
  out.field.v[6][6][6] = Fvector3d{40.0f, 0.0f, 0.0f};
  std::vector<Ivector3d> mdl = {{6, 6, 6}}, obj = {{6, 6, 6}};
  Definition_of_TARVEX parm;
  testing::internal::CaptureStdout();
  Deform(*engine, mdl, t, obj, s, out, 8, parm);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Totally 0 point warped. \n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Soft search: the model is uniform with local mean 50 and deviation 30 (50
// at the driving voxel); the object's deviation M sets the correlation at
// the driving voxel (2520 / (50 M), near enough) and keeps the consistency
// above 0.8 for M in (25, 100); elsewhere the correlation is about 1.68.
struct SoftFixture {
  static constexpr int N = 21;
  mvcd::Volume<ImgAttribute> model{N, N, N}, object{N, N, N};
  mvcd::Volume<Fvector3d> field{N, N, N};
  const Ivector3d p{10, 10, 10};
  std::vector<Ivector3d> list = ShellOrderedOffsets(11);
  SoftFixture() {
    FillUniform(model.v, N, N, N, 30.0f, 100.0f, 50.0f, 0.0f, 0.0f);
    FillUniform(object.v, N, N, N, 50.0f, 100.0f, 50.0f, 0.0f, 0.0f);
    model.v[10][10][10].Element[0] = 50.0f;
    object.v[10][11][10].Element[0] = 40.0f;  // offset (1, 0, 0)
    object.v[10][8][11].Element[0] = 35.0f;   // offset (-2, 1, 0)
  }
  Fvector3d Search(QX_ALG_Registration& engine, Record* r) {
    Definition_of_TARVEX parm;
    engine.FillSubVolumnParm(8, N, N, N, &parm, r);
    Fvector3d d{9, 9, 9};
    engine.CorrespondenceDetection_Groupwise_Soft(model.v, field.v, object.v, nullptr, p, &d,
                                                  list.data(), static_cast<int>(list.size()), r);
    return d;
  }
  float Score(QX_ALG_Registration& engine, Fvector3d d, Record* r) {
    return engine.SubVolumnMatching(model.v, object.v, p, d, list.data(),
                                    static_cast<int>(list.size()), field.v, r);
  }
};

TEST(correspondence_soft, WeightedMeanEarlyAndTheBestCandidateAtTheFinestLevel) {
  // Threshold 1.2: only the two candidates of lowered deviation pass.
  auto engine = MakeEngine(1.2f);
  engine->AttributeDiffThreshold = 100.0f;
  SoftFixture f;
  Record r;
  Definition_of_TARVEX parm;
  engine->FillSubVolumnParm(8, SoftFixture::N, SoftFixture::N, SoftFixture::N, &parm, &r);
  const Fvector3d one{1, 0, 0}, two{-2, 1, 0};
  const float U1 = f.Score(*engine, one, &r), U2 = f.Score(*engine, two, &r);
  ASSERT_GT(U1, 1.2f);
  ASSERT_GT(U2, 1.2f);
  ASSERT_NE(U1, U2);
  const Fvector3d best = U1 > U2 ? one : two;

  Fvector3d d = f.Search(*engine, &r);
  const float g1 = static_cast<float>(std::exp(-(1.0f / 3.0f) * (1.0f / 3.0f) / 32.0));
  const float g2 = static_cast<float>(std::exp(-1.0f * 1.0f / 32.0));
  const float w1 = U1 * g1, w2 = U2 * g2;
  EXPECT_FLOAT_EQ(d.x, (1.0f * w1 + -2.0f * w2) / (w1 + w2));
  EXPECT_FLOAT_EQ(d.y, (1.0f * w2) / (w1 + w2));
  EXPECT_EQ(d.z, 0.0f);
  EXPECT_FLOAT_EQ(r.SubvolumnSimilarity, std::min(0.99f, std::max(U1, U2)));

  // At the finest level the best candidate replaces the mean from iteration
  // 0, its score being above the point threshold; so it does late in a level.
  engine->CurrentLevel = 2;
  d = f.Search(*engine, &r);
  EXPECT_EQ(d.x, best.x);
  EXPECT_EQ(d.y, best.y);
  EXPECT_EQ(d.z, best.z);
  engine->CurrentLevel = 0;
  engine->ratio_iteration = 0.8f;
  d = f.Search(*engine, &r);
  EXPECT_EQ(d.x, best.x);
  EXPECT_EQ(d.y, best.y);
}

// As in the hard search, every candidate designates the voxel it was scored
// at: a fraction of u at the driving voxel moves the mean and the best
// candidate by that fraction.
TEST(correspondence_soft, CandidatesDesignateTheVoxelsTheyWereScoredAt) {
  auto engine = MakeEngine(1.2f);
  engine->AttributeDiffThreshold = 100.0f;
  SoftFixture f;
  Record r;
  for (int level : {0, 2}) {  // the weighted mean, then the best candidate
    engine->CurrentLevel = level;
    f.field.v[f.p.z][f.p.x][f.p.y] = Fvector3d{0.0f, 0.0f, 0.0f};
    const Fvector3d atZero = f.Search(*engine, &r);
    const Fvector3d u{0.4f, -0.25f, 0.0f};  // rounds onto the same candidates
    f.field.v[f.p.z][f.p.x][f.p.y] = u;
    const Fvector3d d = f.Search(*engine, &r);
    EXPECT_FLOAT_EQ(d.x, atZero.x - u.x) << level;
    EXPECT_FLOAT_EQ(d.y, atZero.y - u.y) << level;
    EXPECT_EQ(d.z, 0.0f) << level;
  }
}

TEST(correspondence_soft, EdgeStrengthGateSkipsDistantCandidates) {
  auto engine = MakeEngine(1.2f);
  engine->AttributeDiffThreshold = 10.0f;
  SoftFixture f;
  f.object.v[10][11][10].Element[4] = 10.9f;  // |(int)(0 - 10.9)| = 10: passes
  f.object.v[10][8][11].Element[4] = 11.0f;   // 11: skipped
  Record r;
  const Fvector3d d = f.Search(*engine, &r);
  EXPECT_EQ(d.x, 1.0f);
  EXPECT_EQ(d.y, 0.0f);
}

// ---------------------------------------------------------------------------
// Forces from the object side.

TEST(correspondence_forces, OneModelDrivingVoxelSamplesNothing) {
  auto engine = MakeEngine(0.3f);
  Textured t(10, 10, 10, 0), s(10, 10, 10, 1);
  FieldPair out(10, 10, 10);
  std::vector<Ivector3d> mdl = {{5, 5, 5}};
  std::vector<Ivector3d> obj = Lattice(10, 10, 10, 2, 2);
  Definition_of_TARVEX parm;
  Fvector3d force{7, 7, 7};
  testing::internal::CaptureStdout();
  engine->FindForceFromObject(obj.data(), static_cast<int>(obj.size()), s.attributes.v, 1,
                              mdl.data(), t.attributes.v, out.field.v, &force, 5, 10, 10, 10,
                              &parm);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "   TotalMatchingPoints=0 (0.000000)\n");
  EXPECT_EQ(force.x, 0.0f);
  EXPECT_EQ(force.y, 0.0f);
  EXPECT_EQ(force.z, 0.0f);
  // No object driving voxels either.
  testing::internal::CaptureStdout();
  engine->FindForceFromObject(nullptr, 0, s.attributes.v, 1, mdl.data(), t.attributes.v,
                              out.field.v, &force, 5, 10, 10, 10, &parm);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "   TotalMatchingPoints=0 (0.000000)\n");
}

TEST(correspondence_forces, FoundForcesPointAlongTheShift) {
  auto engine = MakeEngine(0.3f);
  Textured t(16, 16, 16, 0), s(16, 16, 16, 2);
  FieldPair out(16, 16, 16);
  // Each object driving voxel has its partner two rows up among the model's.
  std::vector<Ivector3d> mdl = Lattice(16, 16, 16, 3, 1), obj;
  for (const Ivector3d& p : mdl)
    if (p.x + 2 <= 12) obj.push_back(Ivector3d{p.x + 2, p.y, p.z});
  Definition_of_TARVEX parm;
  std::vector<Fvector3d> forces(mdl.size());
  testing::internal::CaptureStdout();
  engine->FindForceFromObject(obj.data(), static_cast<int>(obj.size()), s.attributes.v,
                              static_cast<int>(mdl.size()), mdl.data(), t.attributes.v,
                              out.field.v, forces.data(), 5, 16, 16, 16, &parm);
  const std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(line, "   TotalMatchingPoints=501 (62.625004)\n");
  // About 500 of the 800 object voxels are sampled (the single-precision
  // stepping reaches one more); nearly all find the model voxel
  // two rows up and push it down the rows.
  int with = 0, exact = 0;
  for (const Fvector3d& f : forces) {
    if (f.x == 0 && f.y == 0 && f.z == 0) continue;
    ++with;
    if (f.x == 2.0f && f.y == 0.0f && f.z == 0.0f) ++exact;
  }
  EXPECT_GT(with, 300);
  EXPECT_GT(exact, with * 9 / 10);
}

// Late in a level forces are computed but not used.
TEST(correspondence_forces, UnusedFromThreeQuartersOfTheLevelOn) {
  Textured t(16, 16, 16, 0), s(16, 16, 16, 2);
  std::vector<Ivector3d> mdl = Lattice(16, 16, 16, 3, 2), obj = Lattice(16, 16, 16, 3, 1);
  Definition_of_TARVEX plain, forced;
  forced.UsingForcesFromObject = true;
  for (float ratio : {0.75f, 0.9f}) {
    auto a = MakeEngine(0.3f, ratio), b = MakeEngine(0.3f, ratio);
    FieldPair fa(16, 16, 16), fb(16, 16, 16);
    testing::internal::CaptureStdout();
    Deform(*a, mdl, t, obj, s, fa, 8, plain);
    Deform(*b, mdl, t, obj, s, fb, 8, forced);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("TotalMatchingPoints"), std::string::npos);
    EXPECT_TRUE(SameBits(fa.field, fb.field)) << "ratio " << ratio;
    EXPECT_TRUE(SameBits(fa.increment, fb.increment));
  }
  // Early in the level they change the result.
  auto a = MakeEngine(0.3f, 0.0f), b = MakeEngine(0.3f, 0.0f);
  FieldPair fa(16, 16, 16), fb(16, 16, 16);
  testing::internal::CaptureStdout();
  Deform(*a, mdl, t, obj, s, fa, 8, plain);
  Deform(*b, mdl, t, obj, s, fb, 8, forced);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(SameBits(fa.field, fb.field));
}

// ---------------------------------------------------------------------------
// The driver.

// A 32^3 head phantom T and S, T moved by `move`, with the attributes of the
// coarsest level (or of the feature scale given) and their first driving
// voxels.
struct PhantomPair {
  static constexpr int N = 32;
  phantom::Grid grid;
  mvcd::Volume<unsigned char> T{N, N, N}, S{N, N, N};
  Definition_of_TARVEX parm;
  std::unique_ptr<Image3D> mdl, obj;
  template <typename Move>
  PhantomPair(const phantom::HeadOptions& options, Move move, int scale = 0) {
    grid.rows = grid.columns = grid.planes = N;
    const std::vector<unsigned char> head = phantom::to_bytes(phantom::head(grid, options));
    const std::vector<unsigned char> moved = move(grid, head);
    for (int z = 0; z < N; ++z)
      for (int x = 0; x < N; ++x)
        for (int y = 0; y < N; ++y) {
          T.v[z][x][y] = head[grid.index(z, x, y)];
          S.v[z][x][y] = moved[grid.index(z, x, y)];
        }
    mdl = std::make_unique<Image3D>(T.v, N, N, N, 1, 1, 1);
    obj = std::make_unique<Image3D>(S.v, N, N, N, 1, 1, 1);
    testing::internal::CaptureStdout();
    if (scale == 0) scale = parm.FeatureScale_S[0];
    mdl->ComputerFeature(scale, parm.CannyGaussianSigma);
    obj->ComputerFeature(scale, parm.CannyGaussianSigma);
    mdl->ChangeKeyPoint(Ivector3d{1, 1, 0}, 0.0f, 1.0f);
    obj->ChangeKeyPoint(Ivector3d{1, 1, 0}, 0.0f, 1.0f);
    testing::internal::GetCapturedStdout();
  }
};

// One driver call from the pair's template to its subject; returns the
// driver's console text.
std::string Refine(QX_ALG_Registration& engine, const PhantomPair& pair, FieldPair& out,
                   int range) {
  const int N = PhantomPair::N;
  Definition_of_TARVEX parm = pair.parm;
  Image3D& mdl = *pair.mdl;
  Image3D& obj = *pair.obj;
  testing::internal::CaptureStdout();
  engine.HierarchicalDeform3D(mdl.DrivingVoxels, mdl.DrivingVoxelNum, mdl.Attributes, out.field.v,
                              nullptr, out.increment.v, obj.DrivingVoxels, obj.DrivingVoxelNum,
                              obj.Attributes, N, N, N, range, &parm, 1, 1.0f);
  return testing::internal::GetCapturedStdout();
}

// A move of the phantom by k rows.
auto ShiftRows(int k) {
  return [k](const phantom::Grid& grid, const std::vector<unsigned char>& head) {
    std::vector<unsigned char> moved(head.size());
    for (int z = 0; z < PhantomPair::N; ++z)
      for (int x = 0; x < PhantomPair::N; ++x)
        for (int y = 0; y < PhantomPair::N; ++y)
          moved[grid.index(z, x, y)] = x >= k ? head[grid.index(z, x - k, y)] : 0;
    return moved;
  };
}

// The hard search at the finest level's feature scale (attributes over
// 11 x 11 x 11 cubes) finds a shift of two rows at most driving voxels: its
// 5 x 5 x 5 patches are compared about their own moments. (About the wider
// cubes' moments, half the voxels found no match above the threshold.)
TEST(correspondence_hard, AShiftIsFoundAtTheFinestFeatureScale) {
  const PhantomPair pair({phantom::Noise::gaussian, 2.0f, 7}, ShiftRows(2), 5);
  Image3D& mdl = *pair.mdl;
  Image3D& obj = *pair.obj;
  ASSERT_GT(mdl.DrivingVoxelNum, 50);
  const auto engine = MakeEngine(pair.parm.PointSimilarity_S[2]);
  engine->InvHoodSize = 1.0f / 1330.0f;
  mvcd::Volume<Fvector3d> field(PhantomPair::N, PhantomPair::N, PhantomPair::N);
  Definition_of_TARVEX parm = pair.parm;
  parm.Level = 2;
  Record r;
  engine->FillSubVolumnParm(8, PhantomPair::N, PhantomPair::N, PhantomPair::N, &parm, &r);
  double mx = 0, my = 0, mz = 0;
  int found = 0;
  for (int k = 0; k < mdl.DrivingVoxelNum; ++k) {
    Fvector3d d;
    engine->CorrespondenceDetection_Groupwise(mdl.Attributes, field.v, obj.Attributes, nullptr,
                                              mdl.DrivingVoxels[k], &d, nullptr, 0, &r);
    if (r.SubvolumnSimilarity <= 0.0f) continue;
    ++found;
    mx += d.x;
    my += d.y;
    mz += d.z;
  }
  ASSERT_GT(found, 0);
  EXPECT_GT(found, mdl.DrivingVoxelNum * 3 / 4);
  EXPECT_NEAR(mx / found, 2.0, 0.1);
  EXPECT_NEAR(my / found, 0.0, 0.1);
  EXPECT_NEAR(mz / found, 0.0, 0.1);
}

TEST(correspondence_driver, ShiftOfTwoRowsIsRecoveredAlongTheRows) {
  const int N = PhantomPair::N;
  const phantom::HeadOptions noisy{phantom::Noise::gaussian, 4.0f, 7};
  const PhantomPair pair(noisy, ShiftRows(2));
  const Image3D& mdl = *pair.mdl;
  ASSERT_GT(mdl.DrivingVoxelNum, 10);

  auto engine = MakeEngine(pair.parm.PointSimilarity_S[0]);
  FieldPair out(N, N, N);
  const std::string log = Refine(*engine, pair, out, 8);
  int warped = -1;
  const std::size_t at = log.find("Totally ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(log.c_str() + at, "Totally %d point warped. \n", &warped), 1);
  EXPECT_GT(warped, 0);
  double mx = 0, my = 0, mz = 0;
  for (int k = 0; k < mdl.DrivingVoxelNum; ++k) {
    const Ivector3d p = mdl.DrivingVoxels[k];
    const Fvector3d& v = out.increment.v[p.z][p.x][p.y];
    mx += v.x;
    my += std::fabs(v.y);
    mz += std::fabs(v.z);
  }
  mx /= mdl.DrivingVoxelNum;
  my /= mdl.DrivingVoxelNum;
  mz /= mdl.DrivingVoxelNum;
  EXPECT_GT(mx, 0.3);
  EXPECT_LT(my, mx / 10);
  EXPECT_LT(mz, mx / 10);
  EXPECT_EQ(engine->HoodStep, 66);
}

// A field already within half a voxel of a one-row shift (0.6 rows
// everywhere): every position rounds onto its match, and the searches still
// take the field the remaining 0.4 rows towards it.
TEST(correspondence_driver, AFieldWithinHalfAVoxelOfTheShiftMovesOntoIt) {
  const int N = PhantomPair::N;
  const PhantomPair pair({phantom::Noise::gaussian, 2.0f, 7}, ShiftRows(1));
  const Image3D& mdl = *pair.mdl;
  ASSERT_GT(mdl.DrivingVoxelNum, 10);
  auto engine = MakeEngine(pair.parm.PointSimilarity_S[0]);
  FieldPair out(N, N, N);
  for (int z = 0; z < N; ++z)
    for (int x = 0; x < N; ++x)
      for (int y = 0; y < N; ++y) out.field.v[z][x][y] = Fvector3d{0.6f, 0.0f, 0.0f};
  Refine(*engine, pair, out, 4);
  double mx = 0;
  for (int k = 0; k < mdl.DrivingVoxelNum; ++k) {
    const Ivector3d p = mdl.DrivingVoxels[k];
    mx += out.increment.v[p.z][p.x][p.y].x;
  }
  mx /= mdl.DrivingVoxelNum;
  EXPECT_GT(mx, 0.1);
  EXPECT_LT(mx, 0.5);
}

// Many driving voxels with overlapping spreading cubes: the scores filled
// ahead of the loop go stale as the field moves, and the loop must still end
// exactly as the plain in-order loop (one thread) does.
TEST(correspondence_driver, DenseDrivingVoxelsGiveTheSameFieldAtAnyThreadCount) {
  const int N = PhantomPair::N;
  const phantom::HeadOptions noisy{phantom::Noise::rician, 4.0f, 3};
  auto smoothWarp = [](const phantom::Grid& grid, const std::vector<unsigned char>& head) {
    return phantom::warp(grid, head, phantom::smooth_field(grid, 2.5f, 4), false);
  };
  const PhantomPair pair(noisy, smoothWarp);
  Definition_of_TARVEX parm = pair.parm;
  Image3D& mdl = *pair.mdl;
  Image3D& obj = *pair.obj;
  ASSERT_GT(mdl.DrivingVoxelNum, 300);

  std::vector<std::unique_ptr<FieldPair>> results;
  std::vector<std::string> logs;
  for (int threads : {1, 2, 3, 16}) {
    omp_set_num_threads(threads);
    auto engine = MakeEngine(parm.PointSimilarity_S[0]);
    auto out = std::make_unique<FieldPair>(N, N, N);
    testing::internal::CaptureStdout();
    for (int range : {8, 6, 3})  // unit-step grids of 9, 7 and 3 offsets a side
      engine->HierarchicalDeform3D(mdl.DrivingVoxels, mdl.DrivingVoxelNum, mdl.Attributes,
                                   out->field.v, nullptr, out->increment.v, obj.DrivingVoxels,
                                   obj.DrivingVoxelNum, obj.Attributes, N, N, N, range, &parm, 1,
                                   1.0f);
    logs.push_back(testing::internal::GetCapturedStdout());
    results.push_back(std::move(out));
  }
  omp_set_num_threads(omp_get_num_procs());
  EXPECT_NE(logs[0].find("Totally "), std::string::npos);
  EXPECT_EQ(logs[0].find("Totally 0 point"), std::string::npos) << "nothing was warped";
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(logs[i], logs[0]) << i;
    EXPECT_TRUE(SameBits(results[i]->field, results[0]->field)) << i;
    EXPECT_TRUE(SameBits(results[i]->increment, results[0]->increment)) << i;
  }
}

TEST(correspondence_driver, IncrementIsTheScaledChangeOfTheField) {
  auto engine = MakeEngine(0.3f);
  Textured t(14, 14, 14, 0), s(14, 14, 14, 1);
  std::vector<Ivector3d> mdl = Lattice(14, 14, 14, 3, 3), obj = Lattice(14, 14, 14, 3, 3);
  Definition_of_TARVEX parm;
  FieldPair out(14, 14, 14);
  for (int z = 0; z < 14; ++z)
    for (int x = 0; x < 14; ++x)
      for (int y = 0; y < 14; ++y) out.field.v[z][x][y] = Fvector3d{0.25f, -0.5f, 0.125f};
  mvcd::Volume<Fvector3d> entry(14, 14, 14);
  Copy(out.field, entry);
  testing::internal::CaptureStdout();
  Deform(*engine, mdl, t, obj, s, out, 6, parm, 0.5f);
  testing::internal::GetCapturedStdout();
  for (int z = 0; z < 14; ++z)
    for (int x = 0; x < 14; ++x)
      for (int y = 0; y < 14; ++y) {
        const Fvector3d& u = out.field.v[z][x][y];
        const Fvector3d& w = entry.v[z][x][y];
        const Fvector3d& inc = out.increment.v[z][x][y];
        ASSERT_EQ(inc.x, (u.x - w.x) * 0.5f);
        ASSERT_EQ(inc.y, (u.y - w.y) * 0.5f);
        ASSERT_EQ(inc.z, (u.z - w.z) * 0.5f);
      }
}

// Too few or coplanar driving voxels carry no affine map: the identity is
// printed and the blend skipped; with none at all only the filter, the clamp
// and the smoothing change the field.
TEST(correspondence_driver, DegenerateDrivingVoxelsSkipTheAffineBlend) {
  Textured t(12, 12, 12, 0), s(12, 12, 12, 1);
  std::vector<Ivector3d> obj = Lattice(12, 12, 12, 2, 3);
  const std::vector<std::vector<Ivector3d>> cases = {
      {{4, 4, 4}, {6, 5, 4}, {5, 7, 6}},
      {{3, 3, 5}, {3, 8, 5}, {8, 3, 5}, {7, 7, 5}, {5, 5, 5}}};
  Definition_of_TARVEX parm;
  for (std::vector<Ivector3d> mdl : cases) {
    auto engine = MakeEngine(0.3f);
    FieldPair out(12, 12, 12);
    testing::internal::CaptureStdout();
    Deform(*engine, mdl, t, obj, s, out, 4, parm);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("point warped. \n" + IdentityPrint()), std::string::npos) << log;
    EXPECT_TRUE(Finite(out.field));
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_EQ(engine->AffineMatrix->mat[i][j], i == j ? 1.0 : 0.0);
  }

  // No driving voxels.
  auto engine = MakeEngine(0.3f);
  FieldPair out(12, 12, 12);
  phantom::Grid grid;
  grid.rows = grid.columns = grid.planes = 12;
  const std::vector<Fvector3d> f = phantom::smooth_field(grid, 3.0f, 5);
  mvcd::Volume<Fvector3d> expected(12, 12, 12), entry(12, 12, 12);
  for (int z = 0; z < 12; ++z)
    for (int x = 0; x < 12; ++x)
      for (int y = 0; y < 12; ++y) out.field.v[z][x][y] = f[grid.index(z, x, y)];
  out.field.v[5][5][5] = Fvector3d{20.0f, 0.0f, 0.0f};  // an outlier for the filter
  Copy(out.field, expected);
  Copy(out.field, entry);
  std::vector<Ivector3d> none;
  testing::internal::CaptureStdout();
  Deform(*engine, none, t, obj, s, out, 8, parm);
  engine->DetectandSmoothExtraneousValueinDeformFld(expected.v, 30.0f / parm.ResolutionFactor, 12,
                                                    12, 12);
  BlendAffineAndClamp(expected.v, entry.v, nullptr, 0.0f, 12, 12, 12);
  engine->MultipleKernelSmoothing(expected.v, expected.v, engine->KernelSigma,
                                  engine->KernelWeight, 2, 12, 12, 12);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Totally 0 point warped. \n"), std::string::npos);
  EXPECT_TRUE(SameBits(out.field, expected));
  EXPECT_TRUE(Finite(out.field));
  EXPECT_EQ(engine->DrivingVoxelStart, 0);
}

// Both directions at once on one engine, as the level loop runs them.
struct TwoDirections {
  static constexpr int N = 16;
  Textured t{N, N, N, 0}, s{N, N, N, 1.5f};
  std::vector<Ivector3d> tv = Lattice(N, N, N, 2, 2), sv = Lattice(N, N, N, 3, 2);
  Definition_of_TARVEX parm;
  TwoDirections() { parm.UsingForcesFromObject = true; }
  void Run(QX_ALG_Registration& engine, FieldPair& ts, FieldPair& st, int tn, int sn) {
#pragma omp parallel sections
    {
#pragma omp section
      engine.HierarchicalDeform3D(tv.data(), tn, t.attributes.v, ts.field.v, st.field.v,
                                  ts.increment.v, sv.data(), sn, s.attributes.v, N, N, N, 8,
                                  &parm, 1, 1.0f, 0);
#pragma omp section
      engine.HierarchicalDeform3D(sv.data(), sn, s.attributes.v, st.field.v, ts.field.v,
                                  st.increment.v, tv.data(), tn, t.attributes.v, N, N, N, 8,
                                  &parm, 1, 1.0f, 1);
    }
  }
};

TEST(correspondence_driver, BothDirectionsAreBitwiseTheSameAtAnyThreadCount) {
  TwoDirections d;
  std::vector<std::unique_ptr<FieldPair>> results;
  testing::internal::CaptureStdout();
  for (int threads : {1, 16, 16, 1, 16}) {
    omp_set_num_threads(threads);
    auto engine = MakeEngine(0.3f, 0.2f);
    auto ts = std::make_unique<FieldPair>(16, 16, 16), st = std::make_unique<FieldPair>(16, 16, 16);
    for (int iteration = 0; iteration < 2; ++iteration)
      d.Run(*engine, *ts, *st, static_cast<int>(d.tv.size()), static_cast<int>(d.sv.size()));
    results.push_back(std::move(ts));
    results.push_back(std::move(st));
  }
  omp_set_num_threads(omp_get_num_procs());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Finite(results[0]->field));
  for (std::size_t i = 2; i < results.size(); ++i) {
    EXPECT_TRUE(SameBits(results[i]->field, results[i % 2]->field)) << i;
    EXPECT_TRUE(SameBits(results[i]->increment, results[i % 2]->increment)) << i;
  }
}

// Each side rotates its own start: a changed count moves it to where the
// previous loop ended, an unchanged count brings it back to 0.
TEST(correspondence_driver, EachSideKeepsItsOwnStart) {
  TwoDirections d;
  struct Case {
    int t1, t2, s1, s2, tStart, sStart;
  };
  testing::internal::CaptureStdout();
  for (const Case& c : {Case{10, 12, 7, 9, 10, 7}, Case{10, 10, 7, 7, 0, 0}}) {
    auto engine = MakeEngine(0.3f);
    FieldPair ts(16, 16, 16), st(16, 16, 16);
    d.Run(*engine, ts, st, c.t1, c.s1);
    EXPECT_EQ(engine->DrivingVoxelStart, c.t1);
    EXPECT_EQ(engine->SubjectDrivingVoxelStart, c.s1);

    // The second calls, against each side run alone from the expected start.
    FieldPair tsAlone(16, 16, 16), stAlone(16, 16, 16);
    Copy(ts.field, tsAlone.field);
    Copy(st.field, stAlone.field);
    d.Run(*engine, ts, st, c.t2, c.s2);
    auto alone = MakeEngine(0.3f);
    alone->DrivingVoxelStart = c.tStart;
    alone->SubjectDrivingVoxelStart = c.sStart;
    alone->HierarchicalDeform3D(d.tv.data(), c.t2, d.t.attributes.v, tsAlone.field.v, nullptr,
                                tsAlone.increment.v, d.sv.data(), c.s2, d.s.attributes.v, 16, 16,
                                16, 8, &d.parm, 1, 1.0f, 0);
    alone->HierarchicalDeform3D(d.sv.data(), c.s2, d.s.attributes.v, stAlone.field.v, nullptr,
                                stAlone.increment.v, d.tv.data(), c.t2, d.t.attributes.v, 16, 16,
                                16, 8, &d.parm, 1, 1.0f, 1);
    EXPECT_TRUE(SameBits(ts.field, tsAlone.field));
    EXPECT_TRUE(SameBits(st.field, stAlone.field));
    EXPECT_EQ(engine->DrivingVoxelStart, c.t2);
    EXPECT_EQ(engine->SubjectDrivingVoxelStart, c.s2);
  }
  testing::internal::GetCapturedStdout();
}

// Search ranges up to 60, tiny volumes and a voxel size that leaves no
// search radius stay inside their arrays and produce no NaN.
TEST(correspondence_driver, WideRangesTinyVolumesAndZeroRadiusStayFinite) {
  struct Case {
    int X, Y, Z, range;
    bool soft;
    float voxel;
  };
  testing::internal::CaptureStdout();
  for (const Case& c : {Case{12, 11, 10, 50, false, 1}, Case{12, 11, 10, 60, true, 1},
                        Case{12, 11, 10, 40, true, 1}, Case{1, 1, 1, 8, false, 1},
                        Case{1, 5, 3, 8, true, 1}, Case{2, 2, 2, 0, false, 1},
                        Case{12, 12, 12, 2, true, 1.5f}}) {
    Textured t(c.X, c.Y, c.Z, 0), s(c.X, c.Y, c.Z, 1);
    std::vector<Ivector3d> mdl = Lattice(c.X, c.Y, c.Z, 0, 3), obj = Lattice(c.X, c.Y, c.Z, 0, 2);
    Definition_of_TARVEX parm;
    parm.Soft_Correspondence = c.soft;
    parm.UsingForcesFromObject = true;
    parm.voxel_size_S[0] = c.voxel;
    auto engine = MakeEngine(0.3f);
    FieldPair out(c.X, c.Y, c.Z);
    Deform(*engine, mdl, t, obj, s, out, c.range, parm);
    EXPECT_TRUE(Finite(out.field)) << c.X << "x" << c.Y << "x" << c.Z << " range " << c.range;
    EXPECT_TRUE(Finite(out.increment));
  }
  testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Members no program calls.

TEST(correspondence_uncalled, BallListCounts) {
  const auto engine = MakeEngine();
  std::vector<Fvector3d> lists[10];
  int counts[10];
  engine->calculate_hood(lists, counts, 1, 1, 1);
  const int expected[10] = {7, 33, 123, 257, 515, 925, 1419, 2109, 3071, 4169};
  for (int r = 0; r < 10; ++r) {
    EXPECT_EQ(counts[r], expected[r]);
    EXPECT_EQ(static_cast<int>(lists[r].size()), expected[r]);
  }
  EXPECT_EQ(lists[0][0].x, -1.0f);
  engine->calculate_hood(lists, counts, 2, 1, 1);
  EXPECT_EQ(lists[0][0].x, -0.5f);
}

TEST(correspondence_uncalled, ProductSimilarityAndPreSelection) {
  auto engine = MakeEngine();
  engine->AttributeDiffThreshold = 50.0f;
  ImgAttribute A{}, B{};
  const float a[5] = {10, 20, 30, 40, 50}, b[5] = {12.5f, 17, 30.9f, 45, 60};
  for (int k = 0; k < 5; ++k) {
    A.Element[k] = a[k];
    B.Element[k] = b[k];
  }
  // Differences 2, 3, 0, 5, 10 (truncated), taken in the order 4, 2, 3, 0, 1.
  float expected = 1.0f;
  for (int d : {10, 0, 5, 2, 3}) expected = static_cast<float>(expected * ((255.0 - d) / 255.0));
  EXPECT_EQ(engine->SimilarityBetweenTwoGMIs(A, B), expected);
  EXPECT_NEAR(expected, 0.92356f, 1e-5);
  B.Element[4] = 100.0f;  // difference 50 reaches the threshold
  EXPECT_EQ(engine->SimilarityBetweenTwoGMIs(A, B), 0.0f);
  EXPECT_EQ(engine->PreSelection(A, A), 1.0f);
  EXPECT_LT(engine->PreSelection(A, B), 1.0f);
}

TEST(correspondence_uncalled, NormalisedCorrelationOfWideCubes) {
  auto engine = MakeEngine();
  Textured t(12, 12, 12, 0);
  mvcd::Volume<Fvector3d> field(12, 12, 12), other(12, 12, 12);
  Record r;
  Definition_of_TARVEX parm;
  engine->FillSubVolumnParm(8, 12, 12, 12, &parm, &r);
  const Ivector3d p{6, 6, 6};
  const Fvector3d zero{0, 0, 0};
  EXPECT_EQ(engine->SubVolumnMatching_Groupwise_NCC(t.attributes.v, field.v, t.attributes.v,
                                                    other.v, p, zero, -1, &r),
            0.0f);
  // r = 8 covers 17^3 values (beyond the 4096 of a fixed list).
  EXPECT_GT(engine->SubVolumnMatching_Groupwise_NCC(t.attributes.v, field.v, t.attributes.v,
                                                    other.v, p, zero, 8, &r),
            0.99f);
  EXPECT_GT(engine->SubVolumnMatching_Groupwise_NCC(t.attributes.v, field.v, t.attributes.v,
                                                    other.v, p, zero, 2, &r),
            0.99f);
}

TEST(correspondence_uncalled, GroupwiseScoreAndRefinement) {
  auto engine = MakeEngine(0.3f);
  const int N = 9;
  mvcd::Volume<ImgAttribute> a(N, N, N);
  mvcd::Volume<Fvector3d> field(N, N, N), other(N, N, N);
  FillUniform(a.v, N, N, N, 0.0f, 100.0f, 50.0f, 0.0f, 0.0f);
  Record r;
  Definition_of_TARVEX parm;
  engine->FillSubVolumnParm(4, N, N, N, &parm, &r);
  std::vector<Ivector3d> list = ShellOrderedOffsets(7);
  // Identical uniform attributes score 1 everywhere.
  EXPECT_EQ(engine->SubVolumnMatching_Groupwise(a.v, field.v, a.v, other.v, Ivector3d{4, 4, 4},
                                                Fvector3d{0, 0, 0},
                                                list.data(),
                                                static_cast<int>(list.size()), &r),
            1.0f);
  // The centre and the first neighbour score 1: the step goes half-way to it.
  Fvector3d d{0, 0, 0};
  r.SubvolumnSimilarity = 5;
  engine->RefineCorrespondence(a.v, field.v, a.v, other.v, Ivector3d{4, 4, 4}, &d, nullptr, 0, &r);
  EXPECT_EQ(d.x, -0.5f);
  EXPECT_EQ(d.y, -0.5f);
  EXPECT_EQ(d.z, -0.5f);
  EXPECT_EQ(r.SubvolumnSimilarity, 0.0f);
}

}  // namespace
