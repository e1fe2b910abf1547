// Pieces shared by the engine's level loops (the log-domain loop and the
// displacement-domain loop): the thread split of their two-sided steps, the
// subsampling of the input volumes and the names of the files a level
// writes. Internal to the engine library.
#ifndef VQX_REGISTRATION_ENGINE_LEVELLOOPSUPPORT_H
#define VQX_REGISTRATION_ENGINE_LEVELLOOPSUPPORT_H

#include <omp.h>

#include <algorithm>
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
        inner_(std::max(1, omp_get_max_threads() / 2)) {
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

 private:
  int previousLevels_;
  int outer_;
  int inner_;
};

// level[p][i][k] = full[(int)(p f)][(int)(i f)][(int)(k f)]: every f-th voxel
// from voxel 0 on, no averaging.
void Subsample(unsigned char*** full, unsigned char*** level, int rows, int columns, int planes,
               float f);

// directory + stem + index + ".img".
std::string Indexed(const std::string& directory, const char* stem, int index);

// The directory part of a path ("." when it has none).
std::string DirectoryOf(const std::string& path);

bool IsDirectory(const std::string& path);

// OutputDir + DeformationField_File.
std::string ResultPath(const Definition_of_TARVEX& p);

// OutputDir + Subject_File + "-dice.txt".
std::string DiceLogPath(const Definition_of_TARVEX& p);

}  // namespace levelloop

#endif
