/*
 * Checks how two parameter sets, the engine's and the longitudinal one, are filled from a command
 * line and a "key = value" file, what is said about bad input, and which engine sets are accepted
 * for a run. The tests start from a complete file text, drop or change single keys in it, write it
 * to a fresh directory and have it read there. Reading happens either inside the test process,
 * where the fields can be inspected, or in a probe program started as a child, whose exit status
 * and two output streams are compared. Input that ends the process is tested through a child
 * process as well, since the reader exits instead of returning an error.
 */
#include "Tarvex_Def.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every engine key, each with a valid value that differs from its default
// where the default is not the only sensible value.
const char kCompleteEngineFile[] =
    "; engine parameters of a small run\n"
    "Deform_RATE_S = 0.1,0.2,0.3\n"
    "voxel_size_S = 1,1,2\n"
    "FeatureScale_S = 3,4,5\n"
    "search_resolution_S = 9,8,7\n"
    "iter_S = 4,3,2\n"
    "Affine_Degree = 0.3\n"
    "MatchingDegreeOfMdlOnImgEdge_S = 0.6,0.6,0.6\n"
    "PointSimilarity_S = 0.7,0.7,0.7\n"
    "EstimateTransformOrNot = no\n"
    "smoothFactor = 0.2\n"
    "OpenDeformationFieldFromLastScale = no\n"
    "SmoothingTimes = 2\n"
    "UsingForcesFromObject = yes\n"
    "Image_X_Size = 32\n"
    "Image_Y_Size = 24\n"
    "Image_Z_Size = 16\n"
    "ConfidenceOnLastDeformation = 0.25\n"
    "BigVN = no\n"
    "YoungBrain = no\n"
    "OutputTemporayResults = no\n"
    "DfmSmthTimes = 1\n"
    "DfmSmthCoeff = 0.8\n"
    "Soft_Correspondence = no\n"
    "AdditionalSmth = 3\n"
    "UsingTPSRegularization = no\n"
    "Block_X_Size = 40\n"
    "Block_Y_Size = 40\n"
    "Block_Z_Size = 40\n"
    "Over_X_Step = 32\n"
    "Over_Y_Step = 32\n"
    "Over_Z_Step = 32\n"
    "TPS_Lemda = 0.1\n"
    "TPS_Lemda2 = 1\n"
    "MaxTPSPoint = 1000\n"
    "Residual_Tolerance = 0.05\n"
    "TPS_Decomposition_Level = 1\n"
    "StartPercent = 0.02\n"
    "CannyGaussianSigma = 1.0\n"
    "PercentOfLowCannyEdge = 0.25\n"
    "MaxPercentOfAllowedDrivingVoxels = 0.65\n"
    "FullDirectionEdge = 0\n"
    "DeformUpdateRatio_S = 1,0.5,0.25\n"
    "InnerLoopNum = 2\n"
    "MAX_DEFORM_MAG = -0.5\n"
    "MEAN_DEFORM_MAG = -0.00001\n"
    "BRIEF_PatchSize = 7\n"
    "NeedPostProcessing = yes\n"
    "LabelImageInput = no\n"
    "PostIteration = 20\n"
    "KernelWidth_S = 2.5,1.5\n";

// SubjectNum is 3 and each list has three entries. The two belong together: a list with more
// entries than SubjectNum ends the run, so a test that raises the number of entries has to raise
// SubjectNum with it.
const char kCompleteLongitudinalFile[] =
    "SubjectNum = 3\n"
    "PairwiseRegParmFile = pair.txt\n"
    "LongitunialRegParmFile = long.txt\n"
    "Image_X_Size = 32\n"
    "Image_Y_Size = 24\n"
    "Image_Z_Size = 16\n"
    "IntensityImage_S = t1.img,t2.img,t3.img\n"
    "SegmentedImage_S = s1.img,s2.img,s3.img\n"
    "AtlasCbqFileName = atlas.img\n"
    "AtlasLabelFileName = atlas_label.img\n"
    "ImplicitTemplateFileName = template.img\n"
    "OutputImage_S = o1.img,o2.img,o3.img\n"
    "Iteration = 2\n";

// `content` less its lines that set one of `keys`.
std::string Without(const std::string& content, std::initializer_list<std::string> keys) {
  // Keys are matched as the start of a line followed by " =", so the texts passed in must be
  // written with exactly one blank before the equals sign. A key that is not there is passed over
  // silently, and the test would then run on unchanged content.
  std::istringstream in(content);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    bool drop = false;
    // The " =" keeps a key from taking a longer one with it: dropping "TPS_Lemda" leaves the line
    // of "TPS_Lemda2" alone. Asking rfind for position 0 makes this a test of the line's
    // beginning, not a search through it.
    for (const std::string& key : keys) drop = drop || line.rfind(key + " =", 0) == 0;
    // getline strips the line end, so it is put back. The result therefore ends in a line end
    // unless it is empty, which lets With append its line directly.
    if (!drop) out += line + "\n";
  }
  return out;
}

// `content` with the line of `key` replaced by "key = value".
std::string With(const std::string& content, const std::string& key, const std::string& value) {
  // The new line goes to the end of the text, not to the old place, and a key that was absent is
  // simply added. This works because the readers look values up by key: the order of lines in the
  // file does not change the order of their messages.
  return Without(content, {key}) + key + " = " + value + "\n";
}

// `content` as another editor may save it: a UTF-8 byte-order mark first,
// blanks around every value and list entry, and CR LF line ends.
std::string AsEditedElsewhere(const std::string& content) {
  // For example "iter_S = 4,3,2" comes out as "iter_S = 4 ,\t3 ,\t2 \t\r" before its line feed.
  // The mark stands directly before the first line, so a reader that did not skip it would misread
  // whatever that line holds.
  std::string out = "\xEF\xBB\xBF";
  for (char c : content) {
    if (c == ',')
      out += " ,\t";
    else if (c == '\n')
      out += " \t\r\n";
    else
      out += c;
  }
  return out;
}

// The file is read in binary so that line ends are compared as they are. A file that cannot be
// opened gives an empty string and no error of its own; a missing golden file therefore shows up
// as a failed comparison against an empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Golden(const char* name) { return ReadFile(std::string(GOLDEN_DIR) + "/" + name); }

// What a child process left behind: its exit code, already taken out of the wait status, and the
// full contents of its standard output and standard error, kept apart because several tests check
// which of the two a text went to.
struct ProcessResult {
  int status;
  std::string out;
  std::string err;
};

// Each test gets a fresh directory `work` to run in (also the current
// directory of the test process, so in-process lookups use short names too).
class ParmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/tarvexdef_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The work directory lies one level below the root so that the files Run captures output in,
    // placed in the root, do not appear among the files the program under test sees in its current
    // directory.
    work_ = root_ + "/work";
    std::filesystem::create_directory(work_);
    // The old directory has to be noted before the change on the next line, as TearDown goes back
    // to it.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(work_);
  }
  void TearDown() override {
    // Leaving comes before deleting. Otherwise the test process would stand in a directory that no
    // longer exists, and the next SetUp could not ask for its current directory.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(root_);
  }

  void Write(const std::string& name, const std::string& content) const {
    // The stream is a temporary, closed at the end of this statement, so the content is on file
    // before a reader or child process opens it. Binary mode keeps CR LF line ends as given. An
    // existing file of that name is replaced, which the tests with several cases rely on.
    std::ofstream(work_ + "/" + name, std::ios::binary) << content;
  }

  // Runs `path` in the work directory with `args` as its whole argument vector
  // (argv[0] included, so the name the program sees is chosen by the test).
  ProcessResult Run(const char* path, const std::vector<std::string>& args) const {
    // Output goes to files and not to pipes, so a child can write any amount while the parent
    // merely waits for it. A second run in the same test truncates both files first, and each
    // result carries its own copy of the text.
    const std::string outPath = root_ + "/stdout";
    const std::string errPath = root_ + "/stderr";
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which the caller keeps alive until the call
    // returns. The const_cast is there for execv's parameter type; execv does not change the
    // strings.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    // execv finds the end of the argument vector by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // The child leaves by _exit, not exit, so that it does not flush buffers or run exit handlers
    // copied from the test process. Code 126 means that the streams or the directory could not be
    // set up, 127 that the program could not be started. The tests expect 0 or 1, so neither can
    // pass for a result.
    if (pid == 0) {
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || chdir(work_.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
      execv(path, argv.data());
      _exit(127);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // An exit code exists only for a process that ended by exiting. This check reports a child
    // killed by a signal as such, before WEXITSTATUS below is taken from a status that holds no
    // code.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    return {WEXITSTATUS(status), ReadFile(outPath), ReadFile(errPath)};
  }

  // The first of `args` is argv[0], the name the probe believes it was started under, and not an
  // argument to it. PROBE_PATH alone decides which program runs.
  ProcessResult Probe(std::initializer_list<std::string> args) const { return Run(PROBE_PATH, args); }
  ProcessResult Probe4d(std::initializer_list<std::string> args) const {
    return Run(PROBE4D_PATH, args);
  }

  // Fills an engine set from p.txt holding `content`; returns the messages.
  std::string Obtain(Definition_of_TARVEX* parm, const std::string& content,
                     std::vector<const char*> options = {}) const {
    // Meant for content the reader accepts or merely complains about. Input that makes ObtainParm
    // exit would end the test process here, so such cases go through EXPECT_EXIT or Probe instead.
    Write("p.txt", content);
    // The names have fixed places: template, subject, result field and parameter file are argv[1]
    // to argv[4]. Options are appended behind them, from argv[5] on.
    std::vector<const char*> argv = {"pairmatch", "t.img", "s.img", "w.img", "p.txt"};
    argv.insert(argv.end(), options.begin(), options.end());
    ::testing::internal::CaptureStderr();
    // The last argument is the index of the parameter file in argv, here 4 for p.txt.
    parm->ObtainParm(static_cast<int>(argv.size()), argv.data(), 4);
    return ::testing::internal::GetCapturedStderr();
  }

  std::string Obtain4d(Definition_of_SingleSubject4DParm* parm, const std::string& content) const {
    Write("l.txt", content);
    const char* argv[] = {"serialparc", "l.txt"};
    ::testing::internal::CaptureStderr();
    // The longitudinal set takes a single name, so the parameter file is at index 1 and the count
    // is 2.
    parm->ObtainParm(2, argv, 1);
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  // The root is removed as a whole by TearDown, and with it the work directory and the captured
  // output.
  std::string root_;
  std::string work_;
  std::filesystem::path previous_;
};

// The message ends without a line end, so the reports of several missing keys run together in one
// line. Tests with more than one missing key concatenate the results of this function in the order
// the keys are read.
std::string NotFound(const char* file, const std::string& key) {
  return "Error reading parameter file " + std::string(file) + " - Variable " + key + " not found.";
}

// The bound the engine passes (the widest search its weight table holds).
constexpr int kLargestSearchRange = 97;

using params_engine = ParmTest;
using params_long = ParmTest;

// These are the values of a set before any file is read. They are not a fallback for missing keys:
// a number whose key is absent is set to 0, as MissingAndShortValues shows. List elements beyond
// the given values do keep them.
TEST(params_engine_defaults, SpotChecks) {
  const Definition_of_TARVEX parm;
  EXPECT_EQ(parm.Template_File, "TEMPLATE");
  EXPECT_EQ(parm.Subject_File, "SUBJECT");
  EXPECT_EQ(parm.DeformationField_File, "RESULT");
  EXPECT_EQ(parm.OutputDir, "./");
  EXPECT_EQ(parm.Image_X_Size, 256);
  EXPECT_EQ(parm.Image_Y_Size, 256);
  EXPECT_EQ(parm.Image_Z_Size, 124);
  // The array is copied into a vector so that its three elements are compared, and printed on
  // failure, in one go.
  EXPECT_EQ(std::vector<int>(parm.iter_S, parm.iter_S + 3), (std::vector<int>{50, 50, 50}));
  EXPECT_EQ(std::vector<int>(parm.FeatureScale_S, parm.FeatureScale_S + 3),
            (std::vector<int>{2, 3, 5}));
  EXPECT_FLOAT_EQ(parm.KernelWidth_S[0], 3.0f);
  EXPECT_FLOAT_EQ(parm.KernelWidth_S[1], 2.0f);
  EXPECT_FLOAT_EQ(parm.voxel_size_S[2], 1.5f);
  EXPECT_FLOAT_EQ(parm.StartPercent, 0.01f);
  EXPECT_FLOAT_EQ(parm.MAX_DEFORM_MAG, -0.5f);
  EXPECT_FLOAT_EQ(parm.MEAN_DEFORM_MAG, -0.00001f);
  EXPECT_EQ(parm.TargetLabelImage, "TargetLabelImage");
  EXPECT_EQ(parm.SourceLabelImage, "SourceLabelImage");
  EXPECT_EQ(parm.MaxTPSPoint, 1000);
  EXPECT_EQ(parm.PostIteration, 20);
}

TEST_F(params_engine, CompleteFileIsReadWithoutMessages) {
  Definition_of_TARVEX parm;
  EXPECT_EQ(Obtain(&parm, kCompleteEngineFile), "");
  EXPECT_EQ(parm.Template_File, "t.img");
  EXPECT_EQ(parm.Subject_File, "s.img");
  EXPECT_EQ(parm.DeformationField_File, "w.img");
  EXPECT_EQ(parm.ProgramName, "pairmatch");
  EXPECT_EQ(parm.OutputDir, "./");
  EXPECT_FLOAT_EQ(parm.Deform_RATE_S[2], 0.3f);
  EXPECT_EQ(parm.search_resolution_S[0], 9);
  EXPECT_EQ(parm.iter_S[2], 2);
  EXPECT_EQ(parm.Image_Y_Size, 24);
  EXPECT_TRUE(parm.UsingForcesFromObject);
  EXPECT_TRUE(parm.NeedPostProcessing);
  EXPECT_FLOAT_EQ(parm.DeformUpdateRatio_S[2], 0.25f);
  EXPECT_FLOAT_EQ(parm.KernelWidth_S[0], 2.5f);
  EXPECT_FLOAT_EQ(parm.KernelWidth_S[1], 1.5f);
  EXPECT_FLOAT_EQ(parm.StartPercent, 0.02f);
  EXPECT_EQ(parm.InnerLoopNum, 2);
}

// Three rules are held here. A missing number or flag becomes 0 or false, whatever its default. A
// missing list sets its first element to 0 and leaves the others at their defaults. A list shorter
// than its field fills from element 0 and leaves the rest alone. Changing one of them changes what
// existing incomplete parameter files mean.
TEST_F(params_engine, MissingAndShortValues) {
  struct Case {
    const char* what;
    std::string content;
    std::string messages;
    // Looks at the filled set after the messages have been compared.
    std::function<void(const Definition_of_TARVEX&)> check;
  };
  const std::vector<Case> cases = {
      {"missing size becomes 0", Without(kCompleteEngineFile, {"Image_Z_Size"}),
       NotFound("p.txt", "Image_Z_Size"),
       [](const Definition_of_TARVEX& p) { EXPECT_EQ(p.Image_Z_Size, 0); }},
      {"missing list zeroes element 0 only", Without(kCompleteEngineFile, {"iter_S"}),
       NotFound("p.txt", "iter_S"),
       [](const Definition_of_TARVEX& p) {
         // The default is 50,50,50. The missing key counts as one value of 0, which lands in
         // element 0 and touches nothing else.
         EXPECT_EQ(std::vector<int>(p.iter_S, p.iter_S + 3), (std::vector<int>{0, 50, 50}));
       }},
      {"one value fills element 0", With(kCompleteEngineFile, "iter_S", "30"), "",
       [](const Definition_of_TARVEX& p) {
         // The single value 30 replaces the first 50 only; it is not spread over the three levels.
         EXPECT_EQ(std::vector<int>(p.iter_S, p.iter_S + 3), (std::vector<int>{30, 50, 50}));
       }},
      {"three values", With(kCompleteEngineFile, "iter_S", "30,20,10"), "",
       [](const Definition_of_TARVEX& p) {
         EXPECT_EQ(std::vector<int>(p.iter_S, p.iter_S + 3), (std::vector<int>{30, 20, 10}));
       }},
      {"missing float becomes 0, not its default", Without(kCompleteEngineFile, {"StartPercent"}),
       NotFound("p.txt", "StartPercent"),
       [](const Definition_of_TARVEX& p) { EXPECT_EQ(p.StartPercent, 0.0f); }},
      {"missing bool becomes false", Without(kCompleteEngineFile, {"UsingForcesFromObject"}),
       NotFound("p.txt", "UsingForcesFromObject"),
       [](const Definition_of_TARVEX& p) { EXPECT_FALSE(p.UsingForcesFromObject); }},
      {"missing two-element list", Without(kCompleteEngineFile, {"KernelWidth_S"}),
       NotFound("p.txt", "KernelWidth_S"),
       [](const Definition_of_TARVEX& p) {
         // From the default 3,2 the first width becomes 0 and the second stays 2.
         // ValidateRunParameters later refuses a width of 0, so a forgotten KernelWidth_S does not
         // get as far as a run.
         EXPECT_EQ(p.KernelWidth_S[0], 0.0f);
         EXPECT_EQ(p.KernelWidth_S[1], 2.0f);
       }},
  };
  for (const Case& c : cases) {
    // A fresh set for each case, since elements that a file does not give keep whatever the set
    // held before.
    Definition_of_TARVEX parm;
    EXPECT_EQ(Obtain(&parm, c.content), c.messages) << c.what;
    c.check(parm);
  }
}

// Of the words tried, "yes", "True" and "1" switch a flag on. Note that "on" reads as false,
// without ending the run.
TEST_F(params_engine, BoolValues) {
  for (const char* yes : {"yes", "True", "1"}) {
    Definition_of_TARVEX parm;
    Obtain(&parm, With(kCompleteEngineFile, "BigVN", yes));
    EXPECT_TRUE(parm.BigVN) << yes;
  }
  for (const char* no : {"on", "no", "0"}) {
    Definition_of_TARVEX parm;
    // Set to true first, so that false afterwards must have come from the file and not from the
    // set's initial state.
    parm.BigVN = true;
    Obtain(&parm, With(kCompleteEngineFile, "BigVN", no));
    EXPECT_FALSE(parm.BigVN) << no;
  }
}

// The two label names are looked up only if LabelImageInput is true. Then a missing name is
// reported and becomes empty; otherwise the keys are ignored even where the file has them, nothing
// is reported, and the names keep their defaults.
TEST_F(params_engine, LabelKeysAreReadOnlyWithLabelInput) {
  Definition_of_TARVEX withLabels;
  EXPECT_EQ(Obtain(&withLabels, With(kCompleteEngineFile, "LabelImageInput", "yes") +
                                    "SourceLabelImage = src_label.img\n"),
            NotFound("p.txt", "TargetLabelImage"));
  EXPECT_EQ(withLabels.TargetLabelImage, "");
  EXPECT_EQ(withLabels.SourceLabelImage, "src_label.img");

  Definition_of_TARVEX withoutLabels;
  // The complete file says "LabelImageInput = no", so the added TargetLabelImage line must have no
  // effect: the default name stays and no message appears.
  EXPECT_EQ(Obtain(&withoutLabels, std::string(kCompleteEngineFile) + "TargetLabelImage = x.img\n"),
            "");
  EXPECT_EQ(withoutLabels.TargetLabelImage, "TargetLabelImage");
  EXPECT_EQ(withoutLabels.SourceLabelImage, "SourceLabelImage");
}

// Fixes both the set of keys and the order of the lookups, as the messages are compared as one
// string. A key added to the reader, or moved, has to be added or moved in this list too. The
// label names are absent because the missing LabelImageInput reads as false, so they are not
// looked up.
TEST_F(params_engine, FileWithoutKeysReportsEveryKeyInReadingOrder) {
  const char* const keys[] = {"Deform_RATE_S",
                              "voxel_size_S",
                              "FeatureScale_S",
                              "search_resolution_S",
                              "iter_S",
                              "Affine_Degree",
                              "MatchingDegreeOfMdlOnImgEdge_S",
                              "PointSimilarity_S",
                              "EstimateTransformOrNot",
                              "smoothFactor",
                              "OpenDeformationFieldFromLastScale",
                              "SmoothingTimes",
                              "UsingForcesFromObject",
                              "Image_X_Size",
                              "Image_Y_Size",
                              "Image_Z_Size",
                              "ConfidenceOnLastDeformation",
                              "BigVN",
                              "YoungBrain",
                              "OutputTemporayResults",
                              "DfmSmthTimes",
                              "DfmSmthCoeff",
                              "Soft_Correspondence",
                              "AdditionalSmth",
                              "UsingTPSRegularization",
                              "Block_X_Size",
                              "Block_Y_Size",
                              "Block_Z_Size",
                              "Over_X_Step",
                              "Over_Y_Step",
                              "Over_Z_Step",
                              "TPS_Lemda",
                              "TPS_Lemda2",
                              "MaxTPSPoint",
                              "Residual_Tolerance",
                              "TPS_Decomposition_Level",
                              "StartPercent",
                              "CannyGaussianSigma",
                              "PercentOfLowCannyEdge",
                              "MaxPercentOfAllowedDrivingVoxels",
                              "FullDirectionEdge",
                              "DeformUpdateRatio_S",
                              "InnerLoopNum",
                              "MAX_DEFORM_MAG",
                              "MEAN_DEFORM_MAG",
                              "BRIEF_PatchSize",
                              "NeedPostProcessing",
                              "LabelImageInput",
                              "PostIteration",
                              "KernelWidth_S"};
  ASSERT_EQ(std::size(keys), 50u);
  std::string expected;
  for (const char* key : keys) expected += NotFound("p.txt", key);
  Definition_of_TARVEX parm;
  EXPECT_EQ(Obtain(&parm, "; nothing here\n"), expected);
  // The default of 256 was overwritten by the 0 of a missing number, whereas the label name below
  // was not looked up and so kept its default.
  EXPECT_EQ(parm.Image_X_Size, 0);
  EXPECT_EQ(parm.TargetLabelImage, "TargetLabelImage");
}

// Too many values for a list, or a number beyond the range of int, end the process with status 1
// and are not cut down to fit. The limits are three values for the lists per level and two for
// KernelWidth_S. The number -2147483649 is one below the smallest 32-bit int, and "5,3000000000"
// shows that list entries after the first are range-checked as well.
TEST_F(params_engine, InputNoFieldCanHoldEndsTheRun) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"iter_S", "1,2,3,4", "\nError reading parameter file p\\.txt - Variable iter_S has more than 3 values\\.\n"},
      {"voxel_size_S", "1,1,1,1", "Variable voxel_size_S has more than 3 values\\.\n"},
      {"KernelWidth_S", "3,2,1", "Variable KernelWidth_S has more than 2 values\\.\n"},
      {"Image_X_Size", "99999999999", "\nError reading parameter file p\\.txt - Variable Image_X_Size is out of range\\.\n"},
      {"InnerLoopNum", "-2147483649", "Variable InnerLoopNum is out of range\\.\n"},
      {"iter_S", "5,3000000000", "Variable iter_S is out of range\\.\n"},
  };
  for (const Case& c : cases) {
    Write("p.txt", With(kCompleteEngineFile, c.key, c.value));
    const char* argv[] = {"pairmatch", "t", "s", "w", "p.txt"};
    // The messages are regular expressions searched for in standard error, hence the escaped dots.
    // Those that begin with a line feed also hold that the text starts on a new line.
    EXPECT_EXIT(Definition_of_TARVEX().ObtainParm(5, argv, 4), ::testing::ExitedWithCode(1),
                c.message)
        << c.key << " = " << c.value;
  }
}

// When -D is given more than once the last one counts, and its text is stored as given: "b" does
// not gain a slash.
TEST_F(params_engine, OutputDirectoryOption) {
  Definition_of_TARVEX one;
  Obtain(&one, kCompleteEngineFile, {"-D", "out/"});
  EXPECT_EQ(one.OutputDir, "out/");
  Definition_of_TARVEX two;
  Obtain(&two, kCompleteEngineFile, {"-D", "a", "-D", "b"});
  EXPECT_EQ(two.OutputDir, "b");
}

TEST_F(params_engine, NamesOfAnyLengthAreKeptWhole) {
  const std::string name(2000, 'n');
  // With its slash the directory has 3001 characters. The set must keep whole names far longer
  // than a usual path buffer.
  const std::string dir = std::string(3000, 'd') + "/";
  Write("p.txt", kCompleteEngineFile);
  const char* argv[] = {"pairmatch", name.c_str(), "s", name.c_str(), "p.txt", "-D", dir.c_str()};
  Definition_of_TARVEX parm;
  // Seven arguments: the program name, four file names, and -D with its value.
  parm.ObtainParm(7, argv, 4);
  EXPECT_EQ(parm.Template_File, name);
  EXPECT_EQ(parm.DeformationField_File, name);
  EXPECT_EQ(parm.OutputDir, dir);

  Definition_of_TARVEX copy;
  {
    // The source is changed and then destroyed at the end of this block, before the copy is looked
    // at. The copy must therefore own its strings and may not share them with the set it came
    // from.
    Definition_of_TARVEX source = parm;
    source.OutputDir = "changed";
    copy = source;
  }
  EXPECT_EQ(copy.Template_File, name);
  EXPECT_EQ(copy.OutputDir, "changed");
  EXPECT_EQ(copy.ProgramName, "pairmatch");
  EXPECT_EQ(copy.Image_X_Size, 32);
}

// The name is what follows the last slash or backslash, and is empty if nothing follows it. A
// separator in the very first position counts only when the caller asks for it, so "/pairmatch"
// stays whole in one case and loses its slash in the other.
TEST(params_engine_name, ProgramBaseName) {
  struct Case {
    const char* invokedAs;
    // Whether a separator at index 0 is recognised.
    bool examineFirst;
    const char* name;
  };
  const Case cases[] = {
      {"/usr/local/bin/pairmatch", false, "pairmatch"},
      {"/pairmatch", false, "/pairmatch"},
      {"/pairmatch", true, "pairmatch"},
      {"./bin/probe", false, "probe"},
      {"pairmatch", false, "pairmatch"},
      {"C:\\tools\\pairmatch", false, "pairmatch"},
      {"dir/", false, ""},
      {"", false, ""},
      {"", true, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgramBaseName(c.invokedAs, c.examineFirst), c.name) << c.invokedAs;
}

TEST(params_engine_help, TextShape) {
  // The help text is an array of lines ended by a null pointer. A new line of help must go before
  // that pointer and changes the count expected below.
  int lines = 0;
  while (apcHelpInfo[lines]) ++lines;
  EXPECT_EQ(lines, 36);
  EXPECT_STREQ(acVersion, "\n Version 2009/04/17\n\n");
  ::testing::internal::CaptureStderr();
  // PrintHelpAndVersion stops at the null pointer too, so a list handed to it must end with one.
  // The version text comes after the last line.
  const char* const shortList[] = {"a\n", "b\n", nullptr};
  PrintHelpAndVersion(shortList);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "a\nb\n\n Version 2009/04/17\n\n");
}

TEST_F(params_engine, UsageExits) {
  EXPECT_EXIT(Definition_of_TARVEX::PrintUsage("pm"), ::testing::ExitedWithCode(1),
              "^\n Usage: pm Template_File Subject_File DeformationField_File Param_File\n\n"
              "\\[Options\\]\n");
  const char* argv[] = {"pm", "t", "s", "w", "p.txt"};
  // A count of 4 covers argv[0] to argv[3] only. The parameter file counts as not given although
  // the array holds it, and the usage text is printed before anything is read.
  EXPECT_EXIT(Definition_of_TARVEX().ObtainParm(4, argv, 4), ::testing::ExitedWithCode(1),
              "^\n Usage: pm Template_File");
  // The four names are at fixed places: a smaller index does not let argv[4] go unchecked.
  EXPECT_EXIT(Definition_of_TARVEX().ObtainParm(4, argv, 2), ::testing::ExitedWithCode(1),
              "^\n Usage: pm Template_File");
}

// Command lines run as processes; output compared byte for byte.

TEST_F(params_engine, TrailingOptionWithoutValue) {
  // Two keys are left out on purpose: the comparison with the golden text covers the whole of
  // standard error, so anything the reader says about them is held in place along with the option
  // error.
  Write("p.txt", Without(kCompleteEngineFile, {"YoungBrain", "PostIteration"}));
  const ProcessResult r = Probe({"probe", "t", "s", "w", "p.txt", "-D"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Golden("pairmatch_missing_D.stderr"));
}

TEST_F(params_engine, UnknownOptionAndStrayWord) {
  Write("p.txt", Without(kCompleteEngineFile, {"YoungBrain", "PostIteration"}));
  const ProcessResult option = Probe({"probe", "t", "s", "w", "p.txt", "-X", "3"});
  EXPECT_EQ(option.status, 1);
  EXPECT_EQ(option.out, "");
  EXPECT_EQ(option.err, Golden("pairmatch_unknown_X.stderr"));
  const ProcessResult word = Probe({"probe", "t", "s", "w", "p.txt", "out/"});
  EXPECT_EQ(word.status, 1);
  EXPECT_EQ(word.err, Golden("pairmatch_stray_word.stderr"));
  // A valid "-D" pair before the bad word does not save it.
  const ProcessResult late = Probe({"probe", "t", "s", "w", "p.txt", "-D", "o/", "-d", "x"});
  EXPECT_EQ(late.status, 1);
  // Options are told apart by case, so "-d" is unknown even though "-D" is valid. The text is
  // searched for, not compared as a whole, because this parameter file lacks two keys.
  EXPECT_NE(late.err.find("\nError: unknown option [-d].\n\n Usage: probe "), std::string::npos);
}

// An empty name is refused by its place before the parameter file is read,
// so an empty Param_File is not reported as a file that cannot be found.
TEST_F(params_engine, EmptyNamesAreRefusedByTheirPlace) {
  Write("p.txt", kCompleteEngineFile);
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"probe", "", "s", "w", "p.txt"},
       "\nError: Template_File (argument 1) is empty: it must name the template volume.\n"},
      {{"probe", "t", "", "w", "p.txt"},
       "\nError: Subject_File (argument 2) is empty: it must name the subject volume.\n"},
      {{"probe", "t", "s", "", "p.txt", "-D", "out/"},
       "\nError: DeformationField_File (argument 3) is empty: it must name the result field.\n"},
      {{"probe", "t", "s", "w", ""},
       "\nError: Param_File (argument 4) is empty: it must name the engine parameter file.\n"},
  };
  for (const auto& c : cases) {
    // Run is called directly because Probe takes an initializer list, while the arguments of a
    // case are stored in a vector.
    const ProcessResult r = Run(PROBE_PATH, c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, c.message);
  }
  // An empty -D is the empty prefix: the current directory.
  const ProcessResult here = Probe({"probe", "t", "s", "w", "p.txt", "-D", ""});
  EXPECT_EQ(here.status, 0) << here.err;
  EXPECT_EQ(here.err, "");
}

TEST_F(params_engine, TooFewNamesNameTheProgramAsInvoked) {
  const ProcessResult r = Probe({"./bin/probe", "t", "s", "w"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Golden("pairmatch_too_few.stderr"));
}

// After an option error the usage line gives the base name of the program, not the path it was
// invoked by.
TEST_F(params_engine, OptionErrorUsageNamesTheBaseName) {
  Write("p.txt", kCompleteEngineFile);
  const ProcessResult nested = Probe({"/usr/local/bin/pairmatch", "t", "s", "w", "p.txt", "-Q"});
  EXPECT_EQ(nested.status, 1);
  // Searching from position 0 and expecting 0 means that standard error must begin with this text;
  // what follows the usage line is left open.
  EXPECT_EQ(nested.err.rfind("\nError: unknown option [-Q].\n\n Usage: pairmatch Template_File", 0),
            0u);
  // The slash is kept here: a separator in first position is not looked at, as in the "/pairmatch"
  // case of ProgramBaseName with false.
  const ProcessResult root = Probe({"/pairmatch", "t", "s", "w", "p.txt", "-Q"});
  EXPECT_EQ(root.err.rfind("\nError: unknown option [-Q].\n\n Usage: /pairmatch Template_File", 0),
            0u);
}

TEST_F(params_engine, ProbePrintsTheFilledSet) {
  Write("p.txt", kCompleteEngineFile);
  // The probe prints one "name = value" line for each field checked below, with quotes around
  // strings and commas between list elements. The repeated -D shows the last value winning across
  // a process as well.
  const ProcessResult r =
      Probe({"/usr/local/bin/pairmatch", "t.img", "s.img", "w.img", "p.txt", "-D", "a", "-D", "out/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* line : {"Template_File = \"t.img\"\n", "ProgramName = \"pairmatch\"\n",
                           "OutputDir = \"out/\"\n", "iter_S = 4,3,2\n", "KernelWidth_S = 2.5,1.5\n",
                           "Image_X_Size = 32\n", "TargetLabelImage = \"TargetLabelImage\"\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
}

// The line ends, the mark and the blanks are no part of any value: both
// sets come out as from the plain files.
TEST_F(params_engine, FilesOfOtherEditorsFillTheSameSets) {
  // Label input is switched on so that string values are read too. "t lab.img" has a blank inside,
  // which must survive while the blanks around the value are stripped.
  const std::string engine = With(kCompleteEngineFile, "LabelImageInput", "yes") +
                             "TargetLabelImage = t lab.img\nSourceLabelImage = s_lab.img\n";
  Write("p.txt", engine);
  const ProcessResult plain = Probe({"probe", "t.img", "s.img", "w.img", "p.txt"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  Write("p.txt", AsEditedElsewhere(engine));
  const ProcessResult edited = Probe({"probe", "t.img", "s.img", "w.img", "p.txt"});
  EXPECT_EQ(edited.status, 0);
  EXPECT_EQ(edited.err, "");
  // Comparing the two whole outputs covers each field the probe prints, not just the label name
  // checked next.
  EXPECT_EQ(edited.out, plain.out);
  EXPECT_NE(edited.out.find("TargetLabelImage = \"t lab.img\"\n"), std::string::npos);

  Write("l.txt", kCompleteLongitudinalFile);
  const ProcessResult plain4d = Probe4d({"probe4d", "l.txt"});
  ASSERT_EQ(plain4d.status, 0) << plain4d.err;
  Write("l.txt", AsEditedElsewhere(kCompleteLongitudinalFile));
  const ProcessResult edited4d = Probe4d({"probe4d", "l.txt"});
  EXPECT_EQ(edited4d.status, 0);
  EXPECT_EQ(edited4d.err, "");
  EXPECT_EQ(edited4d.out, plain4d.out);
  EXPECT_NE(edited4d.out.find("OutputImage_S = \"o1.img\" \"o2.img\" \"o3.img\"\n"),
            std::string::npos)
      << edited4d.out;
}

// The fresh work directory holds no p.txt, since nothing was written in this test.
TEST_F(params_engine, MissingParameterFile) {
  const ProcessResult r = Probe({"probe", "t", "s", "w", "p.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "\nError: Could not find file p.txt");
}

// Each case takes the defaults, which PreRunCheckPassesUsableSets shows to be usable, and spoils
// them in one respect. The refusal can then only concern the value named in the message.
TEST_F(params_engine, PreRunCheck) {
  struct Case {
    const char* what;
    // Makes one value of a default set unusable; where the limit depends on the volume, the volume
    // is shrunk or reshaped as well.
    std::function<void(Definition_of_TARVEX&)> spoil;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"rows", [](Definition_of_TARVEX& p) { p.Image_X_Size = 3; }, "Image_X_Size = 3"},
      {"columns", [](Definition_of_TARVEX& p) { p.Image_Y_Size = 3; }, "Image_Y_Size = 3"},
      {"planes", [](Definition_of_TARVEX& p) { p.Image_Z_Size = 0; }, "Image_Z_Size = 0"},
      {"first kernel", [](Definition_of_TARVEX& p) { p.KernelWidth_S[0] = 0; }, "KernelWidth_S\\[0\\] = 0"},
      {"second kernel", [](Definition_of_TARVEX& p) { p.KernelWidth_S[1] = -1; }, "KernelWidth_S\\[1\\] = -1"},
      {"field sigma", [](Definition_of_TARVEX& p) { p.DfmSmthCoeff = 0; }, "DfmSmthCoeff = 0"},
      {"edge sigma", [](Definition_of_TARVEX& p) { p.CannyGaussianSigma = 0; }, "CannyGaussianSigma = 0"},
      {"NaN sigma", [](Definition_of_TARVEX& p) { p.CannyGaussianSigma = NAN; }, "CannyGaussianSigma = -?nan"},
      {"level 0 iterations", [](Definition_of_TARVEX& p) { p.iter_S[0] = 0; }, "iter_S\\[0\\] = 0"},
      {"level 1 iterations", [](Definition_of_TARVEX& p) { p.iter_S[1] = 0; }, "iter_S\\[1\\] = 0"},
      {"level 2 iterations", [](Definition_of_TARVEX& p) { p.iter_S[2] = -3; },
       "iter_S\\[2\\] = -3"},
      {"inner loops", [](Definition_of_TARVEX& p) { p.InnerLoopNum = 0; }, "InnerLoopNum = 0"},
      {"voxel size", [](Definition_of_TARVEX& p) { p.voxel_size_S[1] = 0; }, "voxel_size_S\\[1\\] = 0"},
      {"feature scale", [](Definition_of_TARVEX& p) { p.FeatureScale_S[2] = 0; }, "FeatureScale_S\\[2\\] = 0"},
      {"infinite voxel size", [](Definition_of_TARVEX& p) { p.voxel_size_S[0] = INFINITY; },
       "voxel_size_S\\[0\\] = inf"},
      {"NaN start percent", [](Definition_of_TARVEX& p) { p.StartPercent = NAN; },
       "StartPercent = -?nan"},
      {"kernel past the volume",
       [](Definition_of_TARVEX& p) {
         // All three sides are 30, so the 31 voxels the kernel needs on either side are one too
         // many along any axis.
         p.Image_X_Size = p.Image_Y_Size = p.Image_Z_Size = 30;
         p.KernelWidth_S[1] = 10.2f;  // 63 taps: 31 on either side
       },
       "KernelWidth_S\\[1\\] = 10.2"},
      {"search past the volume",
       [](Definition_of_TARVEX& p) { p.Image_X_Size = p.Image_Y_Size = p.Image_Z_Size = 11; },
       "search_resolution_S\\[0\\] = 12"},
      // Within the 256 voxels of the default size.
      {"search wider than the weight table",
       [](Definition_of_TARVEX& p) { p.search_resolution_S[1] = kLargestSearchRange + 1; },
       "search_resolution_S\\[1\\] = 98"},
      // Within a long axis, but its neighbourhood cube has more than 2^31 voxels.
      {"uncountable neighbourhood",
       [](Definition_of_TARVEX& p) {
         // A cube reaching 700 voxels to either side of its centre is 1401 wide, and 1401 cubed is
         // 2749884201, above 2^31 = 2147483648. The long Z axis keeps the scale within the volume,
         // and the other scales and search ranges are made small, so that the size of the cube is
         // the sole reason for refusal.
         p.Image_X_Size = p.Image_Y_Size = 4;
         p.Image_Z_Size = 100000;
         p.FeatureScale_S[0] = p.FeatureScale_S[1] = 1;
         p.search_resolution_S[0] = p.search_resolution_S[1] = p.search_resolution_S[2] = 4;
         p.FeatureScale_S[2] = 700;
       },
       "FeatureScale_S\\[2\\] = 700"},
  };
  for (const Case& c : cases) {
    Definition_of_TARVEX parm;
    c.spoil(parm);
    // The pattern is anchored at both ends and allows a single line of reason, so a second
    // complaint about the same set would make the case fail. A NaN may be printed with a minus
    // sign, which is why those patterns accept one.
    EXPECT_EXIT(ValidateRunParameters(parm, kLargestSearchRange), ::testing::ExitedWithCode(1),
                std::string("^\nError: ") + c.message + " is not usable for a run: [^\n]+\\.\n$")
        << c.what;
  }
}

// The check collects its complaints before it exits, so a user sees them together and not one per
// attempt. The pattern also holds their order. The zeros come from reading a file without keys,
// which leaves 0 in the numbers and in the first element of each list.
TEST_F(params_engine, PreRunCheckNamesEveryRefusedValue) {
  Definition_of_TARVEX parm;
  Obtain(&parm, "; empty\n");
  EXPECT_EXIT(ValidateRunParameters(parm, kLargestSearchRange), ::testing::ExitedWithCode(1),
              "Image_X_Size = 0.*Image_Y_Size = 0.*Image_Z_Size = 0.*KernelWidth_S\\[0\\] = 0.*"
              "DfmSmthCoeff = 0.*CannyGaussianSigma = 0.*iter_S\\[0\\] = 0.*InnerLoopNum = 0.*"
              "voxel_size_S\\[0\\] = 0.*FeatureScale_S\\[0\\] = 0");
}

TEST_F(params_engine, PreRunCheckPassesUsableSets) {
  const Definition_of_TARVEX defaults;
  // For a usable set the function simply returns. A refusal would exit, and end the test process
  // right here.
  ValidateRunParameters(defaults, kLargestSearchRange);
  Definition_of_TARVEX complete;
  Obtain(&complete, kCompleteEngineFile);
  ValidateRunParameters(complete, kLargestSearchRange);
  // Zero passes at this level alone: levels 0 and 1 need at least one iteration, and a negative
  // count such as -3 is refused here too.
  complete.iter_S[2] = 0;  // the finest level may be skipped
  ValidateRunParameters(complete, kLargestSearchRange);
  // The widest search the weight table holds.
  complete.Image_X_Size = 128;
  // The volume is now 128 by 24 by 16. A range of 97 exceeds two of its axes and still passes, so
  // it is the longest axis that bounds a search, besides the limit of the weight table.
  complete.search_resolution_S[0] = kLargestSearchRange;
  ValidateRunParameters(complete, kLargestSearchRange);
  // Four is the smallest size tried that passes; PreRunCheck shows 3 refused for X and for Y.
  complete.Image_X_Size = complete.Image_Y_Size = complete.Image_Z_Size = 4;
  // Scales, ranges and kernels as wide as the volume.
  for (int i = 0; i < 3; ++i) complete.FeatureScale_S[i] = complete.search_resolution_S[i] = 4;
  // Three times 4/3 is 4, exactly the side of the volume. Being as wide as the volume is still
  // allowed; only going past it is refused.
  complete.KernelWidth_S[0] = complete.KernelWidth_S[1] = complete.DfmSmthCoeff = 4.0f / 3.0f;
  ValidateRunParameters(complete, kLargestSearchRange);
}

// Longitudinal set.

TEST_F(params_long, NoArgument) {
  // Unlike the engine set, this one prints its usage on standard output and leaves standard error
  // empty, although the exit status is 1.
  const ProcessResult r = Probe4d({"./bin/probe4d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Golden("long_no_argument.stdout"));
  EXPECT_EQ(r.err, "");
}

TEST_F(params_long, UnknownOptionAfterMissingKeys) {
  // Two streams are compared with two golden files because the errors and the usage text part ways
  // here: messages go to standard error, usage to standard output.
  Write("l.txt", Without(kCompleteLongitudinalFile, {"SegmentedImage_S", "Iteration"}));
  const ProcessResult r = Probe4d({"/opt/probe4d", "l.txt", "-X"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Golden("long_unknown_X.stdout"));
  EXPECT_EQ(r.err, Golden("long_unknown_X.stderr"));
}

TEST_F(params_long, TrailingOptionWithoutValue) {
  Write("l.txt", kCompleteLongitudinalFile);
  // The first -D has its value and the second has none. One complete pair does not excuse a later
  // incomplete one.
  const ProcessResult r = Probe4d({"probe4d", "l.txt", "-D", "a/", "-D"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Usage: probe4d Parm.img \nOptional: -D output_dir\n");
  EXPECT_EQ(r.err, "\nError: missing argument for option[-D].\n");
}

// The rules are those of the engine set: the last -D wins, "./" stands in when none is given, and
// no slash is added to "out".
TEST_F(params_long, OutputDirectory) {
  Write("l.txt", kCompleteLongitudinalFile);
  const ProcessResult two = Probe4d({"probe4d", "l.txt", "-D", "a/", "-D", "b/"});
  EXPECT_EQ(two.status, 0);
  EXPECT_EQ(two.err, "");
  EXPECT_NE(two.out.find("OutputDir = \"b/\"\n"), std::string::npos);
  const ProcessResult none = Probe4d({"probe4d", "l.txt"});
  EXPECT_NE(none.out.find("OutputDir = \"./\"\n"), std::string::npos);
  const ProcessResult plain = Probe4d({"probe4d", "l.txt", "-D", "out"});
  EXPECT_NE(plain.out.find("OutputDir = \"out\"\n"), std::string::npos);
}

TEST_F(params_long, CompleteFile) {
  Definition_of_SingleSubject4DParm parm;
  EXPECT_EQ(Obtain4d(&parm, kCompleteLongitudinalFile), "");
  EXPECT_EQ(parm.ProgramName, "serialparc");
  EXPECT_EQ(parm.SubjectNum, 3);
  EXPECT_EQ(parm.PairwiseRegParmFile, "pair.txt");
  EXPECT_EQ(parm.LongitunialRegParmFile, "long.txt");
  EXPECT_EQ(parm.Image_X_Size, 32);
  EXPECT_EQ(parm.Image_Z_Size, 16);
  EXPECT_EQ(parm.IntensityImage_S, (std::vector<std::string>{"t1.img", "t2.img", "t3.img"}));
  EXPECT_EQ(parm.SegmentedImage_S, (std::vector<std::string>{"s1.img", "s2.img", "s3.img"}));
  EXPECT_EQ(parm.OutputImage_S, (std::vector<std::string>{"o1.img", "o2.img", "o3.img"}));
  EXPECT_EQ(parm.AtlasCbqFileName, "atlas.img");
  EXPECT_EQ(parm.AtlasLabelFileName, "atlas_label.img");
  EXPECT_EQ(parm.ImplicitTemplateFileName, "template.img");
  EXPECT_EQ(parm.OutputDir, "./");
  EXPECT_EQ(parm.Iteration, 2);
}

// SubjectNum stays 3 while IntensityImage_S gets two entries. A list that is too short is accepted
// here without a message and is not padded, so code that uses the lists must check their length
// against SubjectNum itself.
TEST_F(params_long, ListsAndMissingKeys) {
  Definition_of_SingleSubject4DParm parm;
  const std::string content =
      With(Without(kCompleteLongitudinalFile, {"Iteration", "OutputImage_S"}), "IntensityImage_S",
           "a.img, b.img");
  // OutputImage_S is looked up before Iteration, which is the order of the two messages.
  EXPECT_EQ(Obtain4d(&parm, content), NotFound("l.txt", "OutputImage_S") + NotFound("l.txt", "Iteration"));
  // Lists hold the entries their values give, without the blanks around
  // them; the programs refuse the rest.
  EXPECT_EQ(parm.IntensityImage_S, (std::vector<std::string>{"a.img", "b.img"}));
  // A missing list does not come out empty: it holds one empty string, so its size is 1. A check
  // for an empty vector would not notice the missing key.
  EXPECT_EQ(parm.OutputImage_S, (std::vector<std::string>{""}));
  EXPECT_EQ(parm.Iteration, 0);
}

TEST_F(params_long, TwelveTimePoints) {
  // The lists are not limited to the three time points of the sample file; SubjectNum sets their
  // limit.
  std::string images, segments, outputs;
  for (int k = 1; k <= 12; ++k) {
    // The first entry gets no comma before it, so twelve names are joined by eleven commas and no
    // empty entry arises.
    const std::string sep = k == 1 ? "" : ",";
    images += sep + "tp" + std::to_string(k) + ".img";
    segments += sep + "seg" + std::to_string(k) + ".img";
    outputs += sep + "out" + std::to_string(k) + ".img";
  }
  std::string content = With(kCompleteLongitudinalFile, "SubjectNum", "12");
  content = With(content, "IntensityImage_S", images);
  content = With(content, "SegmentedImage_S", segments);
  content = With(content, "OutputImage_S", outputs);
  Definition_of_SingleSubject4DParm parm;
  EXPECT_EQ(Obtain4d(&parm, content), "");
  ASSERT_EQ(parm.IntensityImage_S.size(), 12u);
  ASSERT_EQ(parm.SegmentedImage_S.size(), 12u);
  ASSERT_EQ(parm.OutputImage_S.size(), 12u);
  // Indexes start at 0 while the names count from 1, so element 11 is tp12.img and element 6 is
  // out7.img.
  EXPECT_EQ(parm.IntensityImage_S[11], "tp12.img");
  EXPECT_EQ(parm.SegmentedImage_S[0], "seg1.img");
  EXPECT_EQ(parm.OutputImage_S[6], "out7.img");
}

// SubjectNum limits the length of the lists, so four entries are refused with its value of 3, and
// the value itself must be at least 1. A missing SubjectNum reads as 0 and therefore brings two
// messages, first that it was not found and then that it is too small. The Iteration value
// 4294967296 is 2^32, which would become 0 if it were cut to 32 bits, and must be reported
// instead.
TEST_F(params_long, InputTheSetCannotHoldEndsTheRun) {
  struct Case {
    std::string content;
    const char* message;
  };
  const std::vector<Case> cases = {
      {With(kCompleteLongitudinalFile, "IntensityImage_S", "a,b,c,d"),
       "^\nError reading parameter file l\\.txt - Variable IntensityImage_S has more than 3 entries\\.\n$"},
      {With(kCompleteLongitudinalFile, "OutputImage_S", "a,b,c,d"),
       "Variable OutputImage_S has more than 3 entries\\.\n$"},
      {With(kCompleteLongitudinalFile, "SubjectNum", "0"),
       "^\nError reading parameter file l\\.txt - SubjectNum must be at least 1\\.\n$"},
      {With(kCompleteLongitudinalFile, "SubjectNum", "-4"), "SubjectNum must be at least 1\\.\n$"},
      {Without(kCompleteLongitudinalFile, {"SubjectNum"}),
       "^Error reading parameter file l\\.txt - Variable SubjectNum not found\\.\n"
       "Error reading parameter file l\\.txt - SubjectNum must be at least 1\\.\n$"},
      {With(kCompleteLongitudinalFile, "Iteration", "4294967296"),
       "Variable Iteration is out of range\\.\n$"},
  };
  for (const Case& c : cases) {
    Write("l.txt", c.content);
    const char* argv[] = {"serialparc", "l.txt"};
    EXPECT_EXIT(Definition_of_SingleSubject4DParm().ObtainParm(2, argv, 1),
                ::testing::ExitedWithCode(1), c.message)
        << c.message;
  }
}

TEST_F(params_long, MissingParameterFile) {
  const ProcessResult r = Probe4d({"probe4d", "l.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "\nError: Could not find file l.txt");
  // An empty name used to be reported as a file of no name that cannot be
  // found.
  const ProcessResult empty = Probe4d({"probe4d", "", "-D", "out/"});
  // The empty name is refused by its place in the command line, ahead of any attempt to open it,
  // and the valid -D behind it makes no difference.
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err,
            "\nError: Parm_File (argument 1) is empty: it must name the longitudinal parameter "
            "file.\n");
}

// EXPECT_EXIT looks at standard error only, while this usage text goes to standard output, so the
// child joins the two before calling. The pattern is anchored at both ends: nothing may be printed
// besides these two lines.
TEST(params_long_usage, PrintUsageGoesToStandardOutput) {
  // Standard output is sent to the captured standard error to see it.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Definition_of_SingleSubject4DParm::PrintUsage("sp");
      },
      ::testing::ExitedWithCode(1), "^Usage: sp Parm\\.img \nOptional: -D output_dir\n$");
}

}  // namespace
