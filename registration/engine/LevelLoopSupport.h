// Pieces shared by the engine's level loops (the log-domain loop and the
// displacement-domain loop): the thread split of their two-sided steps, the
// subsampling of the input volumes and the names of the files a level
// writes. Internal to the engine library.
#ifndef VQX_REGISTRATION_ENGINE_LEVELLOOPSUPPORT_H
#define VQX_REGISTRATION_ENGINE_LEVELLOOPSUPPORT_H

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "Tarvex_Def.h"
#include "mvcd.h"

namespace levelloop {

using FieldVolume = mvcd::Volume<Fvector3d>;
using ByteVolume = mvcd::Volume<unsigned char>;

// The sides of a level; with the level they make the random stream id of
// each side's attribute object, so the draws do not depend on which of the
// two parallel sections runs first.
enum Side { kTemplateSide = 0, kSubjectSide = 1 };

// The level loop runs the two sides of each step as two parallel sections and
// the inner loops of each side with about half of the threads, so that the
// whole machine is busy. Every inner loop gives bitwise the same result at
// any thread count, so the files do not depend on this split.
class SectionThreads {
 public:
  SectionThreads()
      : previousLevels_(omp_get_max_active_levels()),
        outer_(omp_get_max_threads() >= 2 ? 2 : 1),
        inner_(std::max(1, omp_get_max_threads() / 2)),
        fourOuter_(std::min(4, omp_get_max_threads())),
        fourInner_(std::max(1, omp_get_max_threads() / 4)) {
    omp_set_max_active_levels(std::max(previousLevels_, 2));
  }
  ~SectionThreads() { omp_set_max_active_levels(previousLevels_); }
  SectionThreads(const SectionThreads&) = delete;
  SectionThreads& operator=(const SectionThreads&) = delete;

  // Runs the template side and the subject side of a step as two parallel
  // sections.
  template <typename TemplateSide, typename SubjectSide>
  void BothSides(TemplateSide templateSide, SubjectSide subjectSide) const {
#pragma omp parallel sections num_threads(outer_)
    {
#pragma omp section
      {
        omp_set_num_threads(inner_);
        templateSide();
      }
#pragma omp section
      {
        omp_set_num_threads(inner_);
        subjectSide();
      }
    }
  }

  // Runs task(0) ... task(3) as a static four-way loop, each with about a
  // quarter of the threads for its inner loops.
  template <typename Task>
  void FourWays(Task task) const {
#pragma omp parallel for schedule(static) num_threads(fourOuter_)
    for (int k = 0; k < 4; ++k) {
      omp_set_num_threads(fourInner_);
      task(k);
    }
  }

 private:
  int previousLevels_;
  int outer_;
  int inner_;
  int fourOuter_;
  int fourInner_;
};

// level[p][i][k] = full[(int)(p f)][(int)(i f)][(int)(k f)]: every f-th voxel
// from voxel 0 on, no averaging.
void Subsample(unsigned char*** full, unsigned char*** level, int rows, int columns, int planes,
               float f);

// The grid of a level and the volumes read onto it. The grid of factor f is
// rows = (int)(Image_X_Size / f) and so on, printed first. The template and
// the subject are read at full size, with their banners, and subsampled; with
// LabelImageInput the two label volumes too (no banner), and a volume for
// warped labels is made (the three are empty otherwise). A missing or short
// file ends the process.
struct LevelInputs {
  LevelInputs(const Definition_of_TARVEX& p, float f);
  int rows, columns, planes;
  ByteVolume templ, subject, templateLabels, subjectLabels, warpedLabels;
};

// The search range of an iteration at ratio r: (int)(range exp(-r^2 / 0.72))
// in double precision, a value below 2 becoming 1.
int SearchRange(double range, float r);

// The banner of iteration i at level 0 (LOW), 1 (MID) or 2 (HIGH); none for
// another level.
void PrintIterationBanner(int level, int i, int resolution, float r);

// One line of the Dice log for iteration i with ratio d ("  Interpolation"
// when d beats *best, which then becomes d), then "target ratio = %f\n".
void LogDice(FILE* log, int i, float d, float* best);

// Closes the Dice log (when open); a failed close ends the process.
void CloseDiceLog(FILE* log, const Definition_of_TARVEX& p);

// directory + stem + index + ".img".
std::string Indexed(const std::string& directory, const char* stem, int index);

// The directory part of a path ("." when it has none).
std::string DirectoryOf(const std::string& path);

bool IsDirectory(const std::string& path);

// OutputDir + DeformationField_File.
std::string ResultPath(const Definition_of_TARVEX& p);

// The inverse result name: `result` less its last four characters (normally
// ".img") followed by "_inverse.img".
std::string InverseResultPath(const std::string& result);

// OutputDir + Subject_File + "-dice.txt".
std::string DiceLogPath(const Definition_of_TARVEX& p);

}  // namespace levelloop

#endif
