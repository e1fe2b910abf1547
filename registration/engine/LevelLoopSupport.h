// Pieces shared by the engine's level loops (the log-domain loop and the
// displacement-domain loop): the subsampling of the input volumes and the
// names of the files a level writes. Internal to the engine library.
#ifndef VQX_REGISTRATION_ENGINE_LEVELLOOPSUPPORT_H
#define VQX_REGISTRATION_ENGINE_LEVELLOOPSUPPORT_H

#include <algorithm>
#include <cstdio>
#include <string>

#include "FieldDivergence.h"
#include "RunFiles.h"
#include "SectionThreads.h"
#include "Tarvex_Def.h"
#include "mvcd.h"

namespace levelloop {

using FieldVolume = mvcd::Volume<Fvector3d>;
using ByteVolume = mvcd::Volume<unsigned char>;

// The sides of a level; with the level they make the random stream id of
// each side's attribute object, so the draws do not depend on which of the
// two sides runs first.
enum Side { kTemplateSide = 0, kSubjectSide = 1 };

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

// The volumes a run of these settings reads: the template, the subject and,
// with LabelImageInput, the two label volumes.
void AddRunInputs(const Definition_of_TARVEX& p, RunFiles* files);
// The files a run of these settings writes: the result pair, every level's
// velocity, forward and backward files (of its last iteration; of every
// iteration with OutputTemporayResults, which adds "WholeVelocity-Init", the
// driving-voxel files and the attribute volumes in the current directory)
// and, with LabelImageInput, the Dice log; and the lock file of its output
// directory (RunDirectoryLock).
void AddRunOutputs(const Definition_of_TARVEX& p, RunFiles* files);

// A run of these settings diverging in iteration i of its level p.Level:
// the keys that drive the step size there (the level's deformation rate
// and update ratio, smoothFactor, and from level 1 on the confidence in the
// previous level's field).
DivergedRun DivergedAt(const Definition_of_TARVEX& p, int i);

}  // namespace levelloop

#endif
