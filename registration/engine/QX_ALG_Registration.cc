// The engine object itself: construction, release, parameter intake and the
// parameter banner.
#include "QX_ALG_Registration.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "Image3D.h"

// Engine storage comes zeroed, and size is the whole object's, so a derived engine gets enough
// room too. The block must come from the malloc family, because operator delete returns it with
// std::free.
void* QX_ALG_Registration::operator new(std::size_t size) {
  return mvcd::zero_alloc(1, size, "registration engine");
}

void QX_ALG_Registration::operator delete(void* engine) { std::free(engine); }

// Allocates one KernelSigma and one KernelWeight entry per kernel but gives them no values here,
// so they must be filled before smoothing reads them. AffineMatrix stays null until a fit needs
// it.
QX_ALG_Registration::QX_ALG_Registration(int kernels) {
  // The parameter set goes through the allocation family too, so that running
  // out of memory here is reported like everywhere else.
  Parm = new (mvcd::zero_alloc(1, sizeof(Definition_of_TARVEX), "engine parameter set"))
      Definition_of_TARVEX;
  DrivingVoxelStart = 0;
  // Nothing on the main road draws from the process-wide generator; it is
  // seeded all the same so that any member that does is reproducible under
  // TARVEX_SEED.
  unsigned long long seed = 0;
  // srand takes an unsigned, so the upper half of the seed is folded into the lower half instead
  // of being cut off: 0x100000002 gives 2 ^ 1 = 3. The generator belongs to the process, so
  // constructing another engine restarts its sequence.
  if (TarvexSeed(&seed))
    std::srand(static_cast<unsigned>(seed ^ (seed >> 32)));
  else
    std::srand(static_cast<unsigned>(std::time(nullptr)));
  nKernels = kernels;
  KernelSigma = Falloc1d(nKernels);
  KernelWeight = Falloc1d(nKernels);
  // One over the 5 x 5 x 5 patch less one voxel, 125 - 1 = 124, the same factor as the hard
  // search's.
  InvHoodSize = 1.0f / 124.0f;
}

QX_ALG_Registration::~QX_ALG_Registration() {
  std::free(KernelSigma);
  std::free(KernelWeight);
  if (AffineMatrix != nullptr) FreeMatrix(AffineMatrix);
  // Parm was built by placement new in malloc-family storage, so its destructor is called by hand
  // to release what its members own, and only then is the block freed. A plain delete would not
  // match that allocation.
  Parm->~Definition_of_TARVEX();
  std::free(Parm);
}

// Defaults go in first so that whatever ObtainParm does not set still has a value; the reverse
// order would wipe out the command's settings. The result is true whenever the call returns.
bool QX_ALG_Registration::ParseCommand(int argc, char** argv, int index) {
  Parm->SetDefaultParm();
  Parm->ObtainParm(argc, argv, index);
  PrintParms(Parm);
  return true;
}

// Copies into the engine's existing set, so Parm keeps its address and pointers to it stay valid.
void QX_ALG_Registration::AssignParameter(const Definition_of_TARVEX* parm) { *Parm = *parm; }

// Prints the set it is given, which need not be the engine's own Parm. Triples ending in _S are
// indexed by level, coarsest first.
void QX_ALG_Registration::PrintParms(const Definition_of_TARVEX* parm) const {
  const Definition_of_TARVEX& p = *parm;
  std::printf("##################################################################\n");
  std::printf("#############Print Parameters ####################################\n");
  std::printf(" search_resolution = (%d %d %d)\n", p.search_resolution_S[0],
              p.search_resolution_S[1], p.search_resolution_S[2]);
  std::printf("iter = %d,%d,%d\n Deform_RATE=%f,%f,%f\n Affine_Degree=%f\n", p.iter_S[0],
              p.iter_S[1], p.iter_S[2], p.Deform_RATE_S[0], p.Deform_RATE_S[1],
              p.Deform_RATE_S[2], p.Affine_Degree);
  std::printf(" Pont similarity = %f, %f, %f\n", p.PointSimilarity_S[0], p.PointSimilarity_S[1],
              p.PointSimilarity_S[2]);
  std::printf(" Subvolume similarity = %f, %f, %f\n", p.MatchingDegreeOfMdlOnImgEdge_S[0],
              p.MatchingDegreeOfMdlOnImgEdge_S[1], p.MatchingDegreeOfMdlOnImgEdge_S[2]);
  std::printf(" smoothFactor=%f\n", p.smoothFactor);
  if (p.HasOriginalImage) {
    std::printf(" Warping result on orignal image will be saved!\n");
    std::printf(" The Original File is %s\n", p.OriginalImageFile.c_str());
  } else {
    std::printf(" No Original Image Inputed.\n");
  }
  if (p.BigVN) {
    std::printf("\n\n *************\n");
    std::printf("  big ventricle");
    std::printf("\n *************\n");
  }
  if (p.InitialUpdate) std::printf(" InitialUpdate=%d\n", static_cast<int>(p.InitialUpdate));
  std::printf(" Image size = (%d %d %d)\n", p.Image_X_Size, p.Image_Y_Size, p.Image_Z_Size);
  if (p.YoungBrain) std::printf("\n\n ... YoungBrain!\n\n");
  // OutputDir is named only when temporary results are on, yet the level loops write their fields
  // and the result pair there either way.
  if (p.OutputTemporayResults)
    std::printf(" The temperal dump directory is %s\n", p.OutputDir.c_str());
  else
    std::printf(" Will not output temporary warping results.\n");
  std::printf(" DfmSmthCoeff=%f, DfmSmthTimes=%d\n\n", p.DfmSmthCoeff, p.DfmSmthTimes);
  std::printf(" ConfidenceOnLastDeformation=%f\n", p.ConfidenceOnLastDeformation);
  if (p.Soft_Correspondence) {
    std::printf("Soft correspondence detection will be used.\n");
    std::printf("AdditionSmth = %f\n", p.AdditionalSmth);
  }
  if (p.UsingTPSRegularization) {
    std::printf("TPS parameters: \n");
    std::printf("The max control point in block is %d\n", p.MaxTPSPoint);
    std::printf("Block_size = %dx%dx%d  Overlap_Step = %dx%dx%d   Lemda = %f  Lemda2 = %f\n",
                p.Block_X_Size, p.Block_Y_Size, p.Block_Z_Size, p.Over_X_Step, p.Over_Y_Step,
                p.Over_Z_Step, p.TPS_Lemda, p.TPS_Lemda2);
    std::printf("TPS_Decomposition Level is %d  TPS_Tolorence is %f\n", p.TPS_Decomposition_Level,
                p.Residual_Tolerance);
  } else {
    std::printf("Using the gaussian smoothing procedure.\n");
  }
  if (p.HasTemplateMask) std::printf("Template mask is %s\n", p.TemplateMaskFile.c_str());
  if (p.HasSubjectMask) std::printf("Subject mask is %s\n", p.SubjectMaskFile.c_str());
  std::printf("Gaussian Smoothing Kernel Width is %f %f\n", p.KernelWidth_S[0], p.KernelWidth_S[1]);
}

float QX_ALG_Registration::GuassianWeight(float distance, float sigma) const {
  return GaussianWeightTable.Weight(distance, sigma);
}

// Copies elements 0 to 4 only; the second-difference elements from 5 up keep their old values in
// the destination. The source is passed by value, so it may be the destination itself.
void QX_ALG_Registration::AssignImageFeature(ImgAttribute* destination,
                                             ImgAttribute source) const {
  for (int i = 0; i < 5; ++i) destination->Element[i] = source.Element[i];
}
