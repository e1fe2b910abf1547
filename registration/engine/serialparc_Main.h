// The longitudinal programs serialparc and serialparc2: from the time points
// of one subject they build an implicit template by repeated in-process
// pairwise runs, align an atlas to it affinely through the outside commands
// makeaheader and vakreg, register the aligned atlas to the template and carry
// the atlas labels onto every time point.
//
// Both programs are one driver; serialparc2 is the driver in another form.
// The working files ("Template.img", the copies and headers the outside
// commands read, and what they write: "temp", "temp_cbq.*", "temp_label.*")
// lie in a fresh directory of the run's own under the output directory
// ("<OutputDir><program>-work.XXXXXX"), removed when the run ends; the
// outside commands run there. Runs with different output directories do not
// meet.
#ifndef VQX_REGISTRATION_ENGINE_SERIALPARC_MAIN_H
#define VQX_REGISTRATION_ENGINE_SERIALPARC_MAIN_H

#include <string>
#include <vector>

#include "OutsideCommand.h"
#include "Tarvex_Def.h"
#include "mvcd.h"

// What sets serialparc2 apart from serialparc.
struct LongitudinalForm {
  // Keeps all fields of an iteration at once, one slot per time point.
  bool FieldPerTimePoint;
  // Prints "%s read.", "Reverse deformation field." and the
  // "################ iter = %d" line.
  bool PrintFieldProgress;
  // Runs makeaheader for the atlas label volume (serialparc2 expects its
  // header beside it).
  bool MakeLabelHeader;
  // Releases the inverse of the mean field at the end of the program rather
  // than after the iterations. The last mean field itself is kept by both:
  // the parcellation needs it.
  bool ReleaseInverseAtEnd;
};
inline constexpr LongitudinalForm kSerialparc{false, true, true, false};
inline constexpr LongitudinalForm kSerialparc2{true, false, false, true};

// The whole program: command line "program Parm_File [-D dir]". Returns 0;
// every failure ends the process with status 1 after a message. Before
// anything is allocated, written or run, both engine parameter files, the
// sizes of the input volumes, the outside commands (found on PATH), the
// directories of the results, every file the run and its registrations
// write (none may be a file the run reads, or another it writes) and, for
// serialparc2, the grid of the atlas label header (that of the atlas
// intensity header it writes) are checked; then the run holds its output
// directory (RunDirectoryLock) until it ends, and each registration holds
// its own.
int SerialparcMain(int argc, const char* const* argv, const LongitudinalForm& form);

// The most threads of the user a run has at once (ThreadPeak): those of
// its registrations, or, while vakreg (two threads) runs, the program's
// idle ones beside vakreg's.
long LongitudinalPeakThreads(long threads, long cap);

// Prints the longitudinal parameter set.
void Print4DParm(const Definition_of_SingleSubject4DParm* parm);

// Refuses, right after the parameter file is read, what no run can use:
// `Iteration` below 1, sizes below 4 or with more voxels than an int counts,
// a list whose entries are not `SubjectNum`, an empty name of a file the run
// opens (an entry of `IntensityImage_S` or `OutputImage_S`, an engine
// parameter file, the implicit template or an atlas), implicit-template and
// atlas names not ending in ".img", two of them with one file name, or one
// named like a file the alignment writes. Each as "\nError reading parameter file
// %s - ...\n" on standard error; then status 1.
void ValidateLongitudinalParameters(const Definition_of_SingleSubject4DParm& parm,
                                    const char* parmFile);

// --- Names of the program's files (k counts time points from 1) ---

// "na09" for k = 9, "na10" for k = 10.
std::string TimePointName(int k);
// The directory of time point k's runs: `outputDir` followed by its name.
std::string TimePointDirectory(const std::string& outputDir, int k);
// "na09_mirv_deform.img": the forward field of time point k's runs.
std::string TimePointFieldName(int k);
// The field in its directory, and its backward field ("_inverse.img").
std::string TimePointFieldPath(const std::string& outputDir, int k);
std::string TimePointInverseFieldPath(const std::string& outputDir, int k);
// `outputDir` followed by "atlas2mean_mirv_deform.img", and its inverse.
std::string AtlasFieldPath(const std::string& outputDir);
std::string AtlasInverseFieldPath(const std::string& outputDir);
// The part of `path` after its last "/".
std::string FileNameOf(const std::string& path);
// The name less its last four characters followed by `extension`.
std::string ReplaceExtension(const std::string& name, const char* extension);

// --- Mean field of an iteration ---

// The count the summed fields are divided by: the number of time points,
// less one in iteration 1 (whose first field is replaced by zero), at least 1.
int MeanFieldDivisor(int subjectNum, int iteration);
// M = 0.
void ZeroField(Fvector3d*** M, int X, int Y, int Z);
// M += F, component by component.
void AddField(Fvector3d*** M, Fvector3d*** F, int X, int Y, int Z);
// M /= count, component by component (float division).
void DivideField(Fvector3d*** M, int count, int X, int Y, int Z);
// M = the sum of the n fields in order, voxel by voxel, divided by count.
void MeanOfFields(Fvector3d**** fields, int n, int count, Fvector3d*** M, int X, int Y, int Z);

// --- Parcellation ---

// Turns B, time point k's backward field of the last iteration (from the
// time point into the template that iteration registered to), into the field
// from the time point into the aligned atlas: first B, then the last mean
// field M (from that template into the implicit template, which is that
// template warped by M's inverse), then A, the atlas run's backward field
// (from the implicit template into the aligned atlas). B is overwritten.
void TimePointToAtlasField(Fvector3d*** A, Fvector3d*** M, Fvector3d*** B, int X, int Y, int Z);

// --- Outside commands ---

OutsideCommand MakeaheaderCommand(const std::string& header, int X, int Y, int Z);
// The twelve-parameter registration of the atlas onto the template.
OutsideCommand VakregRegisterCommand(const std::string& templateHeader,
                                     const std::string& atlasHeader);
// The matrix "temp" applied to the atlas labels, nearest neighbour.
OutsideCommand VakregApplyCommand(const std::string& templateHeader,
                                  const std::string& labelHeader);

// One complete pairwise run in-process with the seven texts of its command
// line ("pairmatch", template, subject, field name, engine parameter file,
// "-D", directory) and the longitudinal set's image size, after the checks
// pairmatch makes.
void RunPairwiseRegistration(const std::vector<std::string>& args,
                             const Definition_of_SingleSubject4DParm& parm);

#endif
