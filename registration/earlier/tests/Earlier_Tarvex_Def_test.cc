// The command line of segmatch, as a process: usage, errors and refused
// values end with status 1 before any file is read; and the option reader
// itself for the values it stores.
#include "Earlier_Tarvex_Def.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestProcess.h"
#include "Tarvex_Def.h"

namespace {

std::string Usage(const std::string& name) {
  std::string u = "\n Usage: " + name + " Template_File Subject_Seg_File ";
  for (int i = 0; apcHelpInfo[i]; ++i)
    u += i == 2 ? "\t -fs <int>              : scale to calculate feature, i.e. 7\n"
                : apcHelpInfo[i];
  return u + "\n Version 2009/04/17\n\n";
}

std::string NotFinite(const std::string& value, const std::string& option) {
  return "\nError: invalid value " + value + " for option[" + option +
         "]: a setting must be a finite number.\n";
}

testproc::Result Segmatch(std::vector<std::string> args) {
  args.insert(args.begin(), PROG_PATH);
  return testproc::run(args);
}

TEST(segmatch_usage, TooFewNamesPrintsTheGoldenUsage) {
  const testproc::Result r = Segmatch({"a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Usage(PROG_PATH));
  // 36 help entries: the line holding -U and -C counts once.
  int entries = 0;
  while (apcHelpInfo[entries]) ++entries;
  EXPECT_EQ(entries, 36);
}

TEST(segmatch_usage, OptionErrors) {
  const struct {
    std::vector<std::string> args;
    std::string first;  // the line before the usage
  } cases[] = {
      {{"a", "b", "c", "-D"}, "\nError: missing argument for option[-D].\n"},
      {{"a", "b", "c", "-T", "1"}, "\nError: unknown option [1].\n"},
      {{"a", "b", "c", "-x"}, "\nError: unknown option [-x].\n"},
      {{"a", "b", "c", "-h"}, ""},
      {{"a", "b", "c", "-v", "0,1,1"},
       "\nError: invalid value 0 for option[-v]: a voxel size must be above 0.\n"},
      {{"a", "b", "c", "-X", "17,19,9"},
       "\nError: invalid value 9 for option[-X]: a size must be at least 12, so that level 0 "
       "(a quarter of it) keeps three voxels per axis.\n"},
      // A search range is bounded by the largest axis (256 by default) and by
      // the spreading sigmas the weight table holds; a feature scale by a
      // neighbourhood whose voxels an int can count.
      {{"a", "b", "c", "-r", "8,257,8"},
       "\nError: invalid value 257 for option[-r]: it reaches beyond the largest axis of the "
       "volume.\n"},
      {{"a", "b", "c", "-r", "8,8,98"},
       "\nError: invalid value 98 for option[-r]: a search range must be at most 97, the largest "
       "whose spreading sigma (2 x max(1, range div 2) + 3) has a row in the Gaussian weight "
       "table.\n"},
      {{"a", "b", "c", "-X", "1000,12,12", "-fs", "700"},
       "\nError: invalid value 700 for option[-fs]: its neighbourhood has more voxels than can be "
       "counted.\n"},
      {{"a", "b", "c", "-p", "0,1"},
       "\nError: invalid value 0 for option[-p]: a smoothing sigma must be above 0.\n"},
      {{"a", "b", "c", "-i", "5,0,5"},
       "\nError: invalid value 0 for option[-i]: the low and middle levels need an iteration, "
       "since the next level starts from their last one's fields.\n"},
      {{"a", "b", "c", "-fs", "300"},
       "\nError: invalid value 300 for option[-fs]: it reaches beyond the largest axis of the "
       "volume.\n"},
      {{"a", "b", "c", "-TPS", "-b", "3,40,40"},
       "\nError: invalid value 3 for option[-b]: a block needs at least four voxels per axis.\n"},
      {{"a", "b", "c", "-TPS", "-o", "32,32,2"},
       "\nError: invalid value 2 for option[-o]: a block step needs at least four voxels per "
       "axis.\n"},
      // Values no level can work with: NaN or infinite reals, a smoothing
      // kernel wider than the volume, more voxels than can be counted.
      {{"a", "b", "c", "-R", "nan,0.05,0.05"}, NotFinite("nan", "-R")},
      {{"a", "b", "c", "-c", "nan"}, NotFinite("nan", "-c")},
      {{"a", "b", "c", "-C", "nan"}, NotFinite("nan", "-C")},
      {{"a", "b", "c", "-t", "nan"}, NotFinite("nan", "-t")},
      {{"a", "b", "c", "-a", "nan"}, NotFinite("nan", "-a")},
      {{"a", "b", "c", "-A", "-inf"}, NotFinite("-inf", "-A")},
      {{"a", "b", "c", "-TPS", "-l", "nan"}, NotFinite("nan", "-l")},
      {{"a", "b", "c", "-p", "inf,1"}, NotFinite("inf", "-p")},
      {{"a", "b", "c", "-p", "1e30,1"},
       "\nError: invalid value 1e+30 for option[-p]: its smoothing kernel (3 sigma on either "
       "side) would reach past the whole volume.\n"},
      {{"a", "b", "c", "-X", "100000,100000,100000"},
       "\nError: invalid value 100000 x 100000 x 100000 for option[-X]: the volume has more "
       "voxels than can be counted.\n"},
      // Neighbourhoods scaled by a tiny voxel size would overflow.
      {{"a", "b", "c", "-v", "1e-30,1,1"},
       "\nError: invalid value 1e-30 for option[-v]: the neighbourhoods of radius 7 would reach "
       "beyond the largest axis of the volume.\n"},
      // One line for each refused option, naming its first refused value.
      {{"a", "b", "c", "-dr", "nan,inf,nan", "-v", "0,1,nan"},
       "\nError: invalid value 0 for option[-v]: a voxel size must be above 0.\n" +
           NotFinite("nan", "-dr")},
      {{"a", "b", std::string(300, 'w')},
       "\nError: argument too long [" + std::string(300, 'w') + "].\n"},
      // An empty name used to be opened as "" (": No such file or
      // directory"), or, for the result, to end after level 0 on the
      // directory itself. An empty -D is the current directory and runs.
      {{"", "b", "c"}, "\nError: the name of the template (argument 1) is empty.\n"},
      {{"a", "", "c"}, "\nError: the name of the subject (argument 2) is empty.\n"},
      {{"a", "b", "", "-D", "out/"},
       "\nError: the name of the result field (argument 3) is empty.\n"},
      {{"a", "b", "c", "-D", std::string(300, 'd')},
       "\nError: argument too long [" + std::string(300, 'd') + "].\n"},
  };
  for (const auto& c : cases) {
    const testproc::Result r = Segmatch(c.args);
    EXPECT_EQ(r.status, 1) << c.first;
    EXPECT_EQ(r.out, "") << c.first;
    EXPECT_EQ(r.err, c.first + Usage("segmatch")) << c.first;
  }
  // -b and -o are free without -TPS, and search ranges up to the largest
  // axis or the table's 97 are run.
  for (const std::vector<std::string>& accepted :
       {std::vector<std::string>{"-b", "3,3,3"}, {"-X", "100,100,100", "-r", "97,65,8"},
        {"-X", "64,64,40", "-r", "64,8,8"}}) {
    std::vector<std::string> args = {"missing", "b", "c"};
    args.insert(args.end(), accepted.begin(), accepted.end());
    EXPECT_EQ(Segmatch(args).err, "missing: No such file or directory\n") << accepted[0];
  }
}

// The option reader in process: a death test keeps the exits apart.
earlier::Definition_of_TARVEX Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/segmatch");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  earlier::Definition_of_TARVEX p;
  p.ObtainParm(static_cast<int>(argv.size()), argv.data(), 3);
  return p;
}

TEST(Definition_of_TARVEX, Defaults) {
  const earlier::Definition_of_TARVEX p = Parse({"t", "s", "r"});
  EXPECT_EQ(p.ProgramName, "segmatch");
  EXPECT_EQ(p.TemplateFileName, "t");
  EXPECT_EQ(p.OutputDirectory, "./");
  EXPECT_EQ(p.iter_S[2], 50);
  EXPECT_EQ(p.search_resolution_S[0], 12);
  EXPECT_EQ(p.search_resolution_S[2], 8);
  EXPECT_FLOAT_EQ(p.voxel_size_S[2], 1.5f);
  EXPECT_EQ(p.FeatureScale, 7);
  EXPECT_EQ(p.Block_X_Size, 40);
  EXPECT_FLOAT_EQ(p.TPS_Lemda, 0.1f);
  EXPECT_FLOAT_EQ(p.MAX_DEFORM_MAG, -0.5f);
  EXPECT_FALSE(p.BigVN);
}

TEST(Definition_of_TARVEX, ListsFillUpToTheFirstBadPiece) {
  earlier::Definition_of_TARVEX p = Parse({"t", "s", "r", "-dr", "0.5", "-i", "3,4"});
  EXPECT_FLOAT_EQ(p.DeformUpdateRatio_S[0], 0.5f);
  EXPECT_FLOAT_EQ(p.DeformUpdateRatio_S[1], 1.0f);
  EXPECT_EQ(p.iter_S[0], 3);
  EXPECT_EQ(p.iter_S[1], 4);
  EXPECT_EQ(p.iter_S[2], 50);
  p = Parse({"t", "s", "r", "-fs", "abc", "-T", "-B", "-Y", "-S", "-TPS", "-sc", "0.1,0.2",
             "-p", "0.7,3", "-MT", "m", "-i", "1,1,1", "-i", "2,2,2"});
  EXPECT_EQ(p.FeatureScale, 0);
  EXPECT_TRUE(p.OutputTemporayResults && p.BigVN && p.YoungBrain && p.Soft_Correspondence &&
              p.UsingTPSRegularization && p.TemplateMaskInput);
  EXPECT_EQ(p.TemplateMaskFileName, "m");
  EXPECT_FLOAT_EQ(p.MAX_DEFORM_MAG, 0.1f);
  EXPECT_FLOAT_EQ(p.MEAN_DEFORM_MAG, 0.2f);
  EXPECT_FLOAT_EQ(p.DfmSmthCoeff, 0.7f);
  EXPECT_EQ(p.DfmSmthTimes, 3);
  EXPECT_EQ(p.iter_S[0], 2);
}

TEST(Definition_of_TARVEX, BannerShowsTheSwitchedBlocks) {
  const testproc::Result r =
      Segmatch({"missing", "b", "c", "-B", "-Y", "-TPS", "-S", "-T", "-MS", "ms"});
  EXPECT_EQ(r.status, 1);
  for (const char* text :
       {"\n\n *************\n  big ventricle\n *************\n", "\n\n ... YoungBrain!\n\n",
        "TPS parameters: \n", "The max control point in block is 100\n",
        "Block_size = 40x40x40  Overlap_Step = 32x32x32   Lemda = 0.100000  Lemda2 = 1.000000\n",
        "Soft correspondence detection will be used.\n", "AdditionSmth = 3.000000\n",
        " The temperal dump directory is ./\n", "Subject mask is ms\n"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  EXPECT_EQ(r.out.find("Using the gaussian smoothing procedure."), std::string::npos);
}

}  // namespace
