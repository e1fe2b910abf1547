// The settings of one correspondence-detection call, filled by the driver and
// handed to the searches, which write back the similarity they found.
#ifndef VQX_REGISTRATION_ENGINE_SUBVOLUMNPARM_H
#define VQX_REGISTRATION_ENGINE_SUBVOLUMNPARM_H

struct Structure_Definition_of_SubVolumnParm {
  int Search_Radius = 0;       // half-width of the candidate grid, all three axes
  int Search_Step = 1;         // spacing of the candidate grid
  float PointSimilarityThreshold = 0;
  bool BigVN = false;
  int Step_of_NBR = 1;         // sampling step through the search neighbourhood list
  int Image_X_Size = 0, Image_Y_Size = 0, Image_Z_Size = 0;
  float Deformation_Diffusiong_Weight = 0;  // sigma of the spreading weights
  bool YoungBrain = false;
  float SubvolumnSimilarity = 0;            // written by the searches
  float MinDist = 0;                        // written by the searches, not read
  float smooth_Factor = 0;
  float Deform_Rate = 0;
  float MatchingDegree = 0;
  int FeatureScale = 0;        // half-width of the correlation patches
};

#endif
