// Correspondence detection of the earlier engine on small fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Earlier_QX_ALG_Registration.h"

namespace {

using earlier::ImgAttribute;
using earlier::QX_ALG_Registration;
using earlier::Structure_Definition_of_SubVolumnParm;

// A side of 9 leaves room around the point (4, 4, 4): shifts of 1 plus patch offsets of 1 stay
// within indices 2 to 6.
const int N = 9;

// Two attribute images with their deformation fields, and the record that goes in and out of the
// search: it carries the settings, and the tests read SubvolumnSimilarity and MinDist from it
// after the call. A second search on the same fixture therefore starts with the results of the
// first.
struct Fixture {
  QX_ALG_Registration engine{5};
  mvcd::Volume<ImgAttribute> own{N, N, N}, other{N, N, N};
  mvcd::Volume<Fvector3d> ownField{N, N, N}, otherField{N, N, N};
  std::vector<Ivector3d> list;
  Structure_Definition_of_SubVolumnParm record;
  Fixture() {
    testing::internal::CaptureStdout();
    // Width 3 gives the 27 offsets of the patch compared at each shift. The list prints its size,
    // so the output is captured and dropped.
    list = engine.NeighbourhoodList(3);
    testing::internal::GetCapturedStdout();
    // Radius 1 with step 1 allows the shifts -1, 0 and 1 on each axis, 27 candidates in all.
    record.Search_Radius = Ivector3d{1, 1, 1};
    record.Search_Step = 1;
    record.PointSimilarityThreshold = 0.5f;
    record.Step_of_NBR = 1;
    record.Image_X_Size = record.Image_Y_Size = record.Image_Z_Size = N;
    record.Deformation_Diffusiong_Weight = 5;
    record.MatchingDegreeOfMdlOnImgEdge = 0.6f;
  }
  // Both images get the same value, so every shift matches equally well until a test changes
  // single voxels.
  void Fill(ImgAttribute a) {
    for (int z = 0; z < N; ++z)
      for (int x = 0; x < N; ++x)
        for (int y = 0; y < N; ++y) own.v[z][x][y] = other.v[z][x][y] = a;
  }
};

TEST(Correspondence, EqualScoresKeepTheFirstAndTheSimilarityIsCapped) {
  Fixture f;
  f.Fill(ImgAttribute{0, 150, 0, 0, 0});  // every sample scores 1
  // The start value 9 lies outside the search range, so the checks prove that all three components
  // were written.
  Fvector3d d{9, 9, 9};
  f.engine.CorrespondenceDetection_Groupwise(f.own.v, f.ownField.v, f.other.v, f.otherField.v,
                                             Ivector3d{4, 4, 4}, &d, f.list.data(),
                                             static_cast<int>(f.list.size()), &f.record);
  // All 27 shifts tie, and the result is the lowest corner. A later equal score must not replace
  // an earlier one, or the answer would depend on the end of the scan.
  EXPECT_EQ(d.x, -1.0f);
  EXPECT_EQ(d.y, -1.0f);
  EXPECT_EQ(d.z, -1.0f);
  // The perfect score of 1 is stored as 0.99.
  EXPECT_FLOAT_EQ(f.record.SubvolumnSimilarity, 0.99f);
  EXPECT_EQ(f.record.MinDist, 1e9f);
}

TEST(Correspondence, BestShiftFollowsTheMatchingFeature) {
  Fixture f;
  f.Fill(ImgAttribute{0, 250, 0, 0, 0});
  // A distinct patch at (4, 4, 4) in the own image and one voxel further
  // along the columns in the other image.
  f.own.v[4][4][4] = ImgAttribute{255, 150, 90, 0, 40};
  // The last index is y, so the match lies at shift (0, 1, 0). There all 27 sample pairs are
  // equal. At shift 0 the centre pair has Edge 255 against 0, which scores 0.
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
  // A zero radius leaves one candidate. The search must still evaluate it: the shift changes from
  // 5 to 0, and the similarity reaches the same cap of 0.99.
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
  // A reference to the engine's own settings, so the changes here also reach code that reads
  // Parameters directly, and the pointer passed below is that same object.
  earlier::Definition_of_TARVEX& parm = *f.engine.Parameters;
  parm.Level = 0;
  parm.ResolutionFactor = 4;
  f.engine.IterationRatio = 0.7f;  // no affine blend, no smoothing
  f.engine.KernelSigmas = {2.5f, 2, 1.8f, 1.6f, 1.2f};
  // The five weights belong to the five sigmas above and add up to 1.
  f.engine.KernelWeights = {0.1f, 0.1f, 0.1f, 0.2f, 0.5f};
  mvcd::Volume<Fvector3d> update(N, N, N);
  mvcd::Volume<unsigned char> mask(N, N, N);
  Ivector3d points[2] = {{4, 4, 4}, {5, 4, 4}};
  testing::internal::CaptureStdout();
  f.engine.HierarchicalDeform3D(points, 2, f.own.v, f.ownField.v, f.otherField.v, update.v,
                                points, 2, f.other.v, N, N, N, 1, &parm, nullptr, nullptr,
                                nullptr, 0, nullptr, 1, 1.0f, mask.v, earlier::kSubjectSide);
  const std::string out = testing::internal::GetCapturedStdout();
  // The sizes are cubes of the printed radii: 125 is 5 cubed and 68921 is 41 cubed. Searched Num=2
  // means that both driving points were visited.
  for (const char* line : {"Shift=1\n", "total 125 in the search area!\n",
                           "nbr num:125 with rad 5\n", "Subvolume num:68921 with rad 41\n",
                           "incre=1  max=2   searched Num=2    t=0\n",
                           "totally 0 points are filtered.\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // The offset is kept per side. The call was made for the subject, so only that entry has moved
  // on.
  EXPECT_EQ(f.engine.DrivingPointOffset[earlier::kSubjectSide], 3);
  EXPECT_EQ(f.engine.DrivingPointOffset[earlier::kTemplateSide], 0);
}

}  // namespace
