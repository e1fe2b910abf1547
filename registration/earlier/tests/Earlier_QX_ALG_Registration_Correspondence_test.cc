// Correspondence detection of the earlier engine on small fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Earlier_QX_ALG_Registration.h"

namespace {

using earlier::ImgAttribute;
using earlier::QX_ALG_Registration;
using earlier::Structure_Definition_of_SubVolumnParm;

const int N = 9;

struct Fixture {
  QX_ALG_Registration engine{5};
  mvcd::Volume<ImgAttribute> own{N, N, N}, other{N, N, N};
  mvcd::Volume<Fvector3d> ownField{N, N, N}, otherField{N, N, N};
  std::vector<Ivector3d> list;
  Structure_Definition_of_SubVolumnParm record;
  Fixture() {
    testing::internal::CaptureStdout();
    list = engine.NeighbourhoodList(3);
    testing::internal::GetCapturedStdout();
    record.Search_Radius = Ivector3d{1, 1, 1};
    record.Search_Step = 1;
    record.PointSimilarityThreshold = 0.5f;
    record.Step_of_NBR = 1;
    record.Image_X_Size = record.Image_Y_Size = record.Image_Z_Size = N;
    record.Deformation_Diffusiong_Weight = 5;
    record.MatchingDegreeOfMdlOnImgEdge = 0.6f;
  }
  void Fill(ImgAttribute a) {
    for (int z = 0; z < N; ++z)
      for (int x = 0; x < N; ++x)
        for (int y = 0; y < N; ++y) own.v[z][x][y] = other.v[z][x][y] = a;
  }
};

TEST(Correspondence, EqualScoresKeepTheFirstAndTheSimilarityIsCapped) {
  Fixture f;
  f.Fill(ImgAttribute{0, 150, 0, 0, 0});  // every sample scores 1
  Fvector3d d{9, 9, 9};
  f.engine.CorrespondenceDetection_Groupwise(f.own.v, f.ownField.v, f.other.v, f.otherField.v,
                                             Ivector3d{4, 4, 4}, &d, f.list.data(),
                                             static_cast<int>(f.list.size()), &f.record);
  EXPECT_EQ(d.x, -1.0f);
  EXPECT_EQ(d.y, -1.0f);
  EXPECT_EQ(d.z, -1.0f);
  EXPECT_FLOAT_EQ(f.record.SubvolumnSimilarity, 0.99f);
  EXPECT_EQ(f.record.MinDist, 1e9f);
}

TEST(Correspondence, BestShiftFollowsTheMatchingFeature) {
  Fixture f;
  f.Fill(ImgAttribute{0, 250, 0, 0, 0});
  // A distinct patch at (4, 4, 4) in the own image and one voxel further
  // along the columns in the other image.
  f.own.v[4][4][4] = ImgAttribute{255, 150, 90, 0, 40};
  f.other.v[4][4][5] = ImgAttribute{255, 150, 90, 0, 40};
  Fvector3d d{};
  f.engine.CorrespondenceDetection_Groupwise(f.own.v, f.ownField.v, f.other.v, f.otherField.v,
                                             Ivector3d{4, 4, 4}, &d, f.list.data(),
                                             static_cast<int>(f.list.size()), &f.record);
  EXPECT_EQ(d.x, 0.0f);
  EXPECT_EQ(d.y, 1.0f);
  EXPECT_EQ(d.z, 0.0f);
  // Without a candidate passing the point test nothing is found.
  f.record.PointSimilarityThreshold = 1.5f;
  f.engine.CorrespondenceDetection_Groupwise(f.own.v, f.ownField.v, f.other.v, f.otherField.v,
                                             Ivector3d{4, 4, 4}, &d, f.list.data(),
                                             static_cast<int>(f.list.size()), &f.record);
  EXPECT_EQ(d.y, 0.0f);
  EXPECT_EQ(f.record.SubvolumnSimilarity, 0.0f);
}

TEST(Correspondence, SoftSearchWithoutRadiusTriesTheZeroOffset) {
  Fixture f;
  f.Fill(ImgAttribute{0, 150, 0, 0, 0});
  f.record.Search_Radius = Ivector3d{0, 0, 0};
  Fvector3d d{5, 5, 5};
  f.engine.CorrespondenceDetection_Groupwise_Soft(f.own.v, f.ownField.v, f.other.v,
                                                  f.otherField.v, Ivector3d{4, 4, 4}, &d,
                                                  f.list.data(), static_cast<int>(f.list.size()),
                                                  &f.record);
  EXPECT_EQ(d.x, 0.0f);
  EXPECT_EQ(d.y, 0.0f);
  EXPECT_EQ(d.z, 0.0f);
  EXPECT_FLOAT_EQ(f.record.SubvolumnSimilarity, 0.99f);
}

TEST(Correspondence, SearchResolutionOneAndTheStartOffset) {
  Fixture f;
  f.Fill(ImgAttribute{0, 150, 0, 0, 0});
  earlier::Definition_of_TARVEX& parm = *f.engine.Parameters;
  parm.Level = 0;
  parm.ResolutionFactor = 4;
  f.engine.IterationRatio = 0.7f;  // no affine blend, no smoothing
  f.engine.KernelSigmas = {2.5f, 2, 1.8f, 1.6f, 1.2f};
  f.engine.KernelWeights = {0.1f, 0.1f, 0.1f, 0.2f, 0.5f};
  mvcd::Volume<Fvector3d> update(N, N, N);
  mvcd::Volume<unsigned char> mask(N, N, N);
  Ivector3d points[2] = {{4, 4, 4}, {5, 4, 4}};
  testing::internal::CaptureStdout();
  f.engine.HierarchicalDeform3D(points, 2, f.own.v, f.ownField.v, f.otherField.v, update.v,
                                points, 2, f.other.v, N, N, N, 1, &parm, nullptr, nullptr,
                                nullptr, 0, nullptr, 1, 1.0f, mask.v, earlier::kSubjectSide);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* line : {"Shift=1\n", "total 125 in the search area!\n",
                           "nbr num:125 with rad 5\n", "Subvolume num:68921 with rad 41\n",
                           "incre=1  max=2   searched Num=2    t=0\n",
                           "totally 0 points are filtered.\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  EXPECT_EQ(f.engine.DrivingPointOffset[earlier::kSubjectSide], 3);
  EXPECT_EQ(f.engine.DrivingPointOffset[earlier::kTemplateSide], 0);
}

TEST(Correspondence, OneFieldScoreSkipsFarNegativesAndDoesNotCapEdges) {
  Fixture f;
  const Ivector3d centre[1] = {{0, 0, 0}};
  float unused = 7;
  struct Case {
    ImgAttribute a;
    Ivector3d P;
    Fvector3d shift;
    const Ivector3d* list;
    int count;
    float expected;
  };
  const int n = static_cast<int>(f.list.size());
  const Case cases[] = {
      // Edge samples weigh 1.2 both ways: the uncapped score stays 1, the
      // capped groupwise score is 0.99 / 1.2.
      {{255, 150, 0, 0, 0}, {4, 4, 4}, {0, 0, 0}, f.list.data(), n, 1.0f},
      {{0, 150, 0, 0, 0}, {4, 4, 4}, {1, 0, 0}, f.list.data(), n, 1.0f},
      // A moved position below -0.5 is no sample; -0.4 rounds onto 0.
      {{0, 150, 0, 0, 0}, {0, 0, 0}, {-1, 0, 0}, centre, 1, 0.0f},
      {{0, 150, 0, 0, 0}, {0, 0, 0}, {-0.4f, 0, 0}, centre, 1, 1.0f},
      // Beyond the far border: counted nowhere.
      {{0, 150, 0, 0, 0}, {8, 8, 8}, {0, 0, 2}, centre, 1, 0.0f},
  };
  for (const Case& c : cases) {
    f.Fill(c.a);
    unused = 7;
    EXPECT_FLOAT_EQ(f.engine.SubVolumnMatching(f.own.v, f.other.v, c.P, c.shift, c.list, c.count,
                                               f.ownField.v, &unused, &f.record),
                    c.expected)
        << c.P.x << " " << c.shift.x;
    EXPECT_EQ(unused, 0.0f);
  }
  f.Fill(ImgAttribute{255, 150, 0, 0, 0});
  EXPECT_NEAR(f.engine.SubVolumnMatching_Groupwise(f.own.v, f.ownField.v, f.other.v,
                                                   f.otherField.v, Ivector3d{4, 4, 4},
                                                   Fvector3d{0, 0, 0}, f.list.data(), n,
                                                   &f.record),
              0.99f / 1.2f, 1e-5f);
}

// Object driving voxels carrying a distinct attribute one voxel away from
// the model's single driving voxel, which carries the same attribute.
struct ForceFixture {
  static const int V = 12;
  QX_ALG_Registration engine{5};
  mvcd::Volume<ImgAttribute> model{V, V, V}, object{V, V, V};
  mvcd::Volume<Fvector3d> field{V, V, V};
  const ImgAttribute spot{0, 150, 90, 0, 40};
  const Ivector3d modelPoint{5, 5, 5};
  std::vector<Ivector3d> objectPoints{{6, 5, 5}, {2, 2, 2}};
  ForceFixture() {
    for (int z = 0; z < V; ++z)
      for (int x = 0; x < V; ++x)
        for (int y = 0; y < V; ++y) model.v[z][x][y] = object.v[z][x][y] = {0, 250, 0, 0, 0};
    model.v[5][5][5] = spot;
    object.v[5][6][5] = spot;
    engine.SimilarityThreshold = 0.9f;
    engine.Parameters->Level = 0;
    engine.Parameters->MatchingDegreeOfMdlOnImgEdge = 0.6f;
  }
  std::string Run(std::vector<Fvector3d>* forces, int radius = 2) {
    forces->assign(objectPoints.size(), Fvector3d{9, 9, 9});
    testing::internal::CaptureStdout();
    engine.FindForceFromObject(&modelPoint, 1, model.v, static_cast<int>(objectPoints.size()),
                               objectPoints.data(), object.v, field.v, forces->data(), radius, V,
                               V, V, engine.Parameters);
    return testing::internal::GetCapturedStdout();
  }
};

TEST(Correspondence, ForcesFromTheObjectPullItsVoxelsOntoTheModel) {
  for (bool soft : {false, true}) {
    ForceFixture f;
    f.engine.Parameters->Soft_Correspondence = soft;
    std::vector<Fvector3d> forces;
    const std::string out = f.Run(&forces);
    for (const char* line :
         {"   nbr num:125 with rad 5 <- sampling step=6\n", "being image setting\n",
          " image setting\n", "   StepDesign=1.000000\n", "   incre=1\n",
          "################### START FINDING FORCE FROM SUBJECT\n",
          "   TotalMatchingPoints=1 (100.000000)\n", "   TotalMdlPntMatched=1 (50.000000)\n",
          "################## END OF FINDING FORCE FROM SUBJECT\n"})
      EXPECT_NE(out.find(line), std::string::npos) << soft << line;
    EXPECT_EQ(forces[0].x, -1.0f) << soft;
    EXPECT_EQ(forces[0].y, 0.0f) << soft;
    EXPECT_EQ(forces[0].z, 0.0f) << soft;
    EXPECT_EQ(forces[1].x, 0.0f) << soft;  // no similar model voxel in reach
  }
}

TEST(Correspondence, ForcesAveragePerObjectVoxelWithSoftCorrespondence) {
  for (bool soft : {false, true}) {
    ForceFixture f;
    f.engine.Parameters->Soft_Correspondence = soft;
    // A second object voxel with the model's attribute, on the other side.
    f.object.v[5][5][4] = f.spot;
    f.objectPoints[1] = Ivector3d{5, 4, 5};
    std::vector<Fvector3d> forces;
    const std::string out = f.Run(&forces);
    // The hard choice forces one object voxel, the soft one both.
    EXPECT_NE(out.find(soft ? "   TotalMdlPntMatched=2 (100.000000)\n"
                            : "   TotalMdlPntMatched=1 (50.000000)\n"),
              std::string::npos)
        << out;
    if (soft) {
      EXPECT_FLOAT_EQ(forces[0].x, -1.0f);
      EXPECT_FLOAT_EQ(forces[1].y, 1.0f);
    }
  }
}

TEST(Correspondence, ForcesWithoutASampleStayZero) {
  ForceFixture f;
  f.objectPoints.resize(1);  // half of one object voxel is no sample
  std::vector<Fvector3d> forces;
  const std::string out = f.Run(&forces);
  EXPECT_NE(out.find("   StepDesign=0.000000\n"), std::string::npos);
  EXPECT_NE(out.find("   TotalMatchingPoints=0 (0.000000)\n"), std::string::npos);
  EXPECT_EQ(forces[0].x, 0.0f);
  EXPECT_EQ(forces[0].y, 0.0f);
}

}  // namespace
