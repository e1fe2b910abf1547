// The longitudinal driver's pieces (ctest -R longitudinal): file names, the
// mean field of an iteration, the outside command lines and their runner,
// the parameter checks and Print4DParm.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "RunInterruption.h"
#include "TestProcess.h"
#include "serialparc_Main.h"

namespace {

namespace fs = std::filesystem;

TEST(longitudinal, TimePointNames) {
  EXPECT_EQ(TimePointName(1), "na01");
  EXPECT_EQ(TimePointName(9), "na09");
  EXPECT_EQ(TimePointName(10), "na10");
  EXPECT_EQ(TimePointName(123), "na123");
  EXPECT_EQ(TimePointFieldName(9), "na09_mirv_deform.img");
  EXPECT_EQ(TimePointFieldName(10), "na10_mirv_deform.img");
  EXPECT_EQ(TimePointDirectory("out/", 9), "out/na09");
  EXPECT_EQ(TimePointFieldPath("out/", 10), "out/na10/na10_mirv_deform.img");
  EXPECT_EQ(TimePointInverseFieldPath("out/", 10), "out/na10/na10_mirv_deform_inverse.img");
}

TEST(longitudinal, OutputDirIsAPlainPrefix) {
  EXPECT_EQ(TimePointDirectory("out", 1), "outna01");
  EXPECT_EQ(TimePointFieldPath("out", 1), "outna01/na01_mirv_deform.img");
  EXPECT_EQ(AtlasFieldPath("out"), "outatlas2mean_mirv_deform.img");
  EXPECT_EQ(AtlasInverseFieldPath("out"), "outatlas2mean_mirv_deform_inverse.img");
  EXPECT_EQ(ReplaceExtension("impl it's.img", ".hdr"), "impl it's.hdr");
}

// Three constant fields 1, 2 and 3 on a small grid.
struct Fields {
  static constexpr int X = 3, Y = 2, Z = 2;
  Fvector3d**** f = Fvector3dalloc4d(X, Y, Z, 3);
  Fvector3d*** M = Fvector3dalloc3d(X, Y, Z);
  Fields() {
    for (int t = 0; t < 3; ++t)
      for (int k = 0; k < Z; ++k)
        for (int i = 0; i < X; ++i)
          for (int j = 0; j < Y; ++j) {
            const float v = static_cast<float>(t + 1);
            f[t][k][i][j] = {v, -v, 0.5f * v};
          }
  }
  ~Fields() {
    Fvector3dfree4d(f, 3, Z, X);
    Fvector3dfree3d(M, Z, X);
  }
  // serialparc's way: fields added one by one, the first zero in iteration 1.
  void AddOneByOne(int n, int iteration) {
    ZeroField(M, X, Y, Z);
    for (int t = 0; t < n; ++t) {
      Fvector3d*** F = Fvector3dalloc3d(X, Y, Z);
      if (!(iteration == 1 && t == 0)) AddField(F, f[t], X, Y, Z);
      AddField(M, F, X, Y, Z);
      Fvector3dfree3d(F, Z, X);
    }
    DivideField(M, MeanFieldDivisor(n, iteration), X, Y, Z);
  }
  void ExpectEverywhere(float value) {
    for (int k = 0; k < Z; ++k)
      for (int i = 0; i < X; ++i)
        for (int j = 0; j < Y; ++j) {
          EXPECT_FLOAT_EQ(M[k][i][j].x, value);
          EXPECT_FLOAT_EQ(M[k][i][j].y, -value);
          EXPECT_FLOAT_EQ(M[k][i][j].z, 0.5f * value);
        }
  }
};

TEST(longitudinal, MeanField) {
  Fields s;
  s.AddOneByOne(3, 1);
  s.ExpectEverywhere(2.5f);
  s.AddOneByOne(3, 2);
  s.ExpectEverywhere(2.0f);
  // One time point: its first mean field is zero, not 0 / 0.
  s.AddOneByOne(1, 1);
  s.ExpectEverywhere(0.0f);
  EXPECT_EQ(MeanFieldDivisor(1, 1), 1);
  EXPECT_EQ(MeanFieldDivisor(3, 1), 2);
  EXPECT_EQ(MeanFieldDivisor(3, 2), 3);
}

TEST(longitudinal, MeanOfFieldsMatchesTheOneByOneSum) {
  Fields s;
  for (int t = 0; t < 3; ++t) s.f[t][1][2][1] = {0.1f * (t + 1), 1e7f / (t + 3), -0.3f};
  s.AddOneByOne(3, 2);
  Fvector3d*** one = Fvector3dalloc3d(Fields::X, Fields::Y, Fields::Z);
  AddField(one, s.M, Fields::X, Fields::Y, Fields::Z);
  MeanOfFields(s.f, 3, MeanFieldDivisor(3, 2), s.M, Fields::X, Fields::Y, Fields::Z);
  for (int k = 0; k < Fields::Z; ++k)
    for (int i = 0; i < Fields::X; ++i)
      for (int j = 0; j < Fields::Y; ++j) {
        EXPECT_EQ(s.M[k][i][j].x, one[k][i][j].x);
        EXPECT_EQ(s.M[k][i][j].y, one[k][i][j].y);
        EXPECT_EQ(s.M[k][i][j].z, one[k][i][j].z);
      }
  Fvector3dfree3d(one, Fields::Z, Fields::X);
}

// Fields linear in the position, so that sampling them between and beyond
// voxels is exact: B moves one row on, M half a column per row, A half a
// plane per column. Composed in the order B, M, A the plane displacement sees
// the column M moved to; A before M, or no M, would not.
TEST(longitudinal, TimePointToAtlasFieldAppliesTheTemplateUpdateBeforeTheAtlasField) {
  constexpr int X = 5, Y = 4, Z = 3;
  Fvector3d*** A = Fvector3dalloc3d(X, Y, Z);
  Fvector3d*** M = Fvector3dalloc3d(X, Y, Z);
  Fvector3d*** B = Fvector3dalloc3d(X, Y, Z);
  for (int k = 0; k < Z; ++k)
    for (int i = 0; i < X; ++i)
      for (int j = 0; j < Y; ++j) {
        B[k][i][j] = {1.0f, 0.0f, 0.0f};
        M[k][i][j] = {0.0f, 0.5f * i, 0.0f};
        A[k][i][j] = {0.0f, 0.0f, 0.5f * j};
      }
  TimePointToAtlasField(A, M, B, X, Y, Z);
  for (int k = 0; k < Z; ++k)
    for (int i = 0; i < X; ++i)
      for (int j = 0; j < Y; ++j) {
        // Row i + 1 of the template (beyond the last row extrapolated), then
        // column j + (i + 1) / 2 of the implicit template.
        const float column = j + 0.5f * (i + 1);
        EXPECT_FLOAT_EQ(B[k][i][j].x, 1.0f) << k << " " << i << " " << j;
        EXPECT_FLOAT_EQ(B[k][i][j].y, 0.5f * (i + 1)) << k << " " << i << " " << j;
        EXPECT_FLOAT_EQ(B[k][i][j].z, 0.5f * column) << k << " " << i << " " << j;
      }
  Fvector3dfree3d(A, Z, X);
  Fvector3dfree3d(M, Z, X);
  Fvector3dfree3d(B, Z, X);
}

TEST(longitudinal, VakregLinesQuoteNamesAndPassThemPlain) {
  const OutsideCommand c = VakregRegisterCommand(ReplaceExtension("impl it's.img", ".hdr"),
                                                 ReplaceExtension("atlas.img", ".hdr"));
  EXPECT_EQ(c.echoed,
            "vakreg -ref 'impl it'\\''s.hdr' -in 'atlas.hdr' -out temp_cbq.hdr -omat temp "
            "-searchrx -30 30 -searchry -30 30 -searchrz -30 30 -dof 12 -cost corratio -bins 256");
  ASSERT_EQ(c.argv.size(), 24u);
  EXPECT_EQ(c.argv[0], "vakreg");
  EXPECT_EQ(c.argv[2], "impl it's.hdr");
  EXPECT_EQ(c.argv[4], "atlas.hdr");

  const OutsideCommand a = VakregApplyCommand("t.hdr", "-lab.hdr");
  EXPECT_EQ(a.echoed,
            "vakreg -ref 't.hdr' -in './-lab.hdr' -out temp_label.hdr -init temp -applyxfm "
            "-interp nearestneighbour");
  EXPECT_EQ(a.argv[4], "./-lab.hdr");

  const OutsideCommand m = MakeaheaderCommand("/abs/-x.hdr", 48, 40, 32);
  EXPECT_EQ(m.argv, (std::vector<std::string>{"makeaheader", "/abs/-x.hdr", "0", "48", "40",
                                              "32", "1", "1", "1"}));
  EXPECT_EQ(ShellWord("a'b"), "'a'\\''b'");
  EXPECT_EQ(OperandName("-x"), "./-x");
  EXPECT_EQ(OperandName("x-"), "x-");
}

TEST(longitudinal, RunOutsideCommand) {
  RunOutsideCommand({{"true"}, "", "", ""});
  EXPECT_EXIT(RunOutsideCommand({{"false"}, "", "", ""}), testing::ExitedWithCode(1),
              "\nError: false failed with exit status 1.\n");
  EXPECT_EXIT(RunOutsideCommand({{"no-such-command-vqx"}, "", "", ""}),
              testing::ExitedWithCode(1),
              "\nError: cannot run no-such-command-vqx: No such file or directory\n");
  testproc::TempDir dir;
  // Arguments arrive as they are, one each.
  RunOutsideCommand({{"touch", dir / "a b'c"}, "", "", ""});
  EXPECT_TRUE(testproc::exists(dir / "a b'c"));
  // A given program and working directory.
  RunOutsideCommand({{"touch", "here"}, "", FindOnPath("touch"), dir.path()});
  EXPECT_TRUE(testproc::exists(dir / "here"));
}

// A SIGTERM, SIGINT or SIGHUP while a command runs reaches the command; the
// run waits for it and then ends by the same signal, also when the command
// took the signal as a request and ended well. A SIGINT that the terminal
// sent (Ctrl-C) reached the command with the rest of the foreground process
// group: it is not sent a second time, and the run ends by it once the
// command has ended. The kernel marks its own signals SI_KERNEL; a thread
// may send itself a signal so marked, and any thread may take the
// terminal's.
TEST(longitudinal, RunOutsideCommandPassesAnInterruptionOnAndEndsByIt) {
  struct Case {
    const char* what;
    int signal;
    bool fromTerminal;
    const char* got;  // what the command wrote
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, false, "passed on\n"},
                        {"SIGINT", SIGINT, false, "passed on\n"},
                        {"SIGHUP", SIGHUP, false, "passed on\n"},
                        {"SIGINT from the terminal", SIGINT, true, ""}};
  for (const Case& c : cases) {
    testproc::TempDir dir;
    const std::string script =
        "trap 'echo passed on > got; exit 0' TERM INT HUP; touch started; i=0; "
        "while [ $i -lt 40 ]; do sleep 0.05; i=$((i+1)); done";
    const auto interrupted = [&] {
      CatchRunInterruptions();
      std::thread sender([&] {
        while (!fs::exists(dir / "started"))
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (c.fromTerminal) {
          siginfo_t info = {};
          info.si_signo = c.signal;
          info.si_code = SI_KERNEL;
          syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), c.signal, &info);
        } else {
          kill(getpid(), c.signal);
        }
      });
      sender.detach();
      RunOutsideCommand({{"sh", "-c", script}, "", "", dir.path()});
      std::exit(3);
    };
    EXPECT_EXIT(interrupted(), testing::KilledBySignal(c.signal), "") << c.what;
    const auto got = testproc::read_file(dir / "got");
    EXPECT_EQ(std::string(got.begin(), got.end()), c.got) << c.what;
  }
}

// A Ctrl-C that comes while the console is flushed before a command starts
// (its pipe full: a pager not read on) reached no command, so none is
// started: the run ends by it there rather than after the whole command.
TEST(longitudinal, ACtrlCBeforeTheCommandStartsEndsTheRunWithoutIt) {
  testproc::TempDir dir;
  const auto interrupted = [&] {
    CatchRunInterruptions();
    int console[2];
    if (pipe(console) != 0 || fcntl(console[1], F_SETFL, O_NONBLOCK) != 0) std::exit(5);
    const char fill[4096] = {};
    while (write(console[1], fill, sizeof fill) > 0) {
    }
    fcntl(console[1], F_SETFL, 0);
    dup2(console[1], STDOUT_FILENO);
    std::printf("a line the full pipe holds back");
    const pid_t process = getpid();
    std::thread terminal([process, reader = console[0]] {
      // The run is blocked writing to the console by then. The terminal's
      // signal may reach any thread; only a thread's own may be so marked.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      siginfo_t info = {};
      info.si_signo = SIGINT;
      info.si_code = SI_KERNEL;
      syscall(SYS_rt_tgsigqueueinfo, process, gettid(), SIGINT, &info);
      // The pager is read on: the run's last flush gets through.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      char drained[4096];
      while (read(reader, drained, sizeof drained) > 0) {
      }
    });
    terminal.detach();
    RunOutsideCommand({{"sh", "-c", "touch started; sleep 1"}, "", "", dir.path()});
    std::exit(3);
  };
  EXPECT_EXIT(interrupted(), testing::KilledBySignal(SIGINT), "");
  EXPECT_FALSE(testproc::exists(dir / "started"));
}

TEST(longitudinal, FindOnPath) {
  testproc::TempDir dir;
  testproc::write_file(dir / "plain", "x", 1);
  testproc::write_file(dir / "tool", "#!/bin/sh\n", 10);
  ASSERT_EQ(chmod((dir / "tool").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "sub/tool").c_str(), 0755), 0);  // a directory is no command
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir / "sub" + ":" + dir.path() + ":/bin").c_str(), 1);
  EXPECT_EQ(FindOnPath("tool"), dir / "tool");
  EXPECT_EQ(FindOnPath(dir / "tool"), dir / "tool");
  EXPECT_EXIT(FindOnPath("plain"), testing::ExitedWithCode(1),
              "\nError: cannot run plain: No such file or directory\n");
  EXPECT_EXIT(FindOnPath(dir / "plain"), testing::ExitedWithCode(1),
              "cannot run .*plain: Permission denied");
  // Relative entries are made absolute, so that the command can run elsewhere.
  const std::string here = fs::current_path().string();
  fs::current_path(dir.path());
  setenv("PATH", ":/nonexistent", 1);
  EXPECT_EQ(FindOnPath("tool"), fs::current_path().string() + "/./tool");
  fs::current_path(here);
  setenv("PATH", path.c_str(), 1);
}

TEST(longitudinal, MakeDirectory) {
  testproc::TempDir dir;
  MakeDirectory(dir / "na01");
  MakeDirectory(dir / "na01");  // a second run finds it
  struct stat info;
  ASSERT_EQ(stat((dir / "na01").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  testproc::write_file(dir / "file", "x", 1);
  EXPECT_EXIT(MakeDirectory(dir / "file"), testing::ExitedWithCode(1),
              "cannot create directory .*file: File exists");
  EXPECT_EXIT(MakeDirectory(dir / "none/na01"), testing::ExitedWithCode(1),
              "cannot create directory .*none/na01: No such file or directory");
}

Definition_of_SingleSubject4DParm ValidSet() {
  Definition_of_SingleSubject4DParm p;
  p.SubjectNum = 1;
  p.Image_X_Size = p.Image_Y_Size = p.Image_Z_Size = 8;
  p.Iteration = 1;
  p.ImplicitTemplateFileName = "t.img";
  p.AtlasCbqFileName = "a.img";
  p.AtlasLabelFileName = "l.img";
  p.IntensityImage_S = {"i.img"};
  p.SegmentedImage_S = {"s.img"};
  p.OutputImage_S = {"o.img"};
  p.PairwiseRegParmFile = "pair.txt";
  p.LongitunialRegParmFile = "long.txt";
  return p;
}

TEST(longitudinal, ParameterChecks) {
  ValidateLongitudinalParameters(ValidSet(), "p.txt");
  auto with = [](auto change) {
    Definition_of_SingleSubject4DParm p = ValidSet();
    change(p);
    return p;
  };
  EXPECT_EXIT(ValidateLongitudinalParameters(with([](auto& p) { p.Iteration = 0; }), "p.txt"),
              testing::ExitedWithCode(1),
              "\nError reading parameter file p.txt - Iteration must be at least 1.\n");
  EXPECT_EXIT(
      ValidateLongitudinalParameters(with([](auto& p) { p.ImplicitTemplateFileName = "t"; }),
                                     "p.txt"),
      testing::ExitedWithCode(1),
      "\nError reading parameter file p.txt - ImplicitTemplateFileName must end in \".img\".\n");
  EXPECT_EXIT(ValidateLongitudinalParameters(
                  with([](auto& p) { p.AtlasLabelFileName = "label.hdr"; }), "p.txt"),
              testing::ExitedWithCode(1), "AtlasLabelFileName must end in \".img\"");
  EXPECT_EXIT(
      ValidateLongitudinalParameters(with([](auto& p) { p.Image_Z_Size = 0; }), "p.txt"),
      testing::ExitedWithCode(1), "Image_Z_Size must be at least 4");
  EXPECT_EXIT(ValidateLongitudinalParameters(with([](auto& p) { p.SegmentedImage_S.clear(); }),
                                             "p.txt"),
              testing::ExitedWithCode(1),
              "\nError reading parameter file p.txt - SegmentedImage_S has 0 entries, "
              "SubjectNum is 1.\n");
  EXPECT_EXIT(ValidateLongitudinalParameters(
                  with([](auto& p) { p.AtlasLabelFileName = "labels/a.img"; }), "p.txt"),
              testing::ExitedWithCode(1),
              "AtlasCbqFileName and AtlasLabelFileName must have different file names");
  EXPECT_EXIT(ValidateLongitudinalParameters(
                  with([](auto& p) { p.ImplicitTemplateFileName = "out/temp_label.img"; }),
                  "p.txt"),
              testing::ExitedWithCode(1),
              "ImplicitTemplateFileName must not be named temp_label.img");
  // Names in other directories, and the working template's own name, are
  // apart enough.
  ValidateLongitudinalParameters(with([](auto& p) { p.ImplicitTemplateFileName = "Template.img"; }),
                                 "p.txt");
}

// A name the run opens may not be empty: the refusal names the key (and the
// entry). SegmentedImage_S names files no part of the run opens.
TEST(longitudinal, EmptyNamesOfFilesTheRunOpens) {
  const std::string entry =
      " is empty: every entry must name a file (a value ends with its line, and a lone CR ends a "
      "line).\n";
  const struct {
    std::function<void(Definition_of_SingleSubject4DParm&)> change;
    std::string message;
  } cases[] = {
      {[](auto& p) { p.IntensityImage_S[0].clear(); }, "IntensityImage_S[0]" + entry},
      {[](auto& p) { p.OutputImage_S[0].clear(); }, "OutputImage_S[0]" + entry},
      {[](auto& p) { p.PairwiseRegParmFile.clear(); },
       "PairwiseRegParmFile is empty: it must name an engine parameter file.\n"},
      {[](auto& p) { p.LongitunialRegParmFile.clear(); },
       "LongitunialRegParmFile is empty: it must name an engine parameter file.\n"},
      {[](auto& p) { p.AtlasCbqFileName.clear(); },
       "AtlasCbqFileName is empty: it must name a file.\n"},
  };
  for (const auto& c : cases) {
    Definition_of_SingleSubject4DParm p = ValidSet();
    c.change(p);
    // The whole message, taken literally.
    std::string pattern = "^";
    for (char ch : "\nError reading parameter file p.txt - " + c.message) {
      if (std::strchr("\\^$.|?*+()[]{}", ch)) pattern += '\\';
      pattern += ch;
    }
    EXPECT_EXIT(ValidateLongitudinalParameters(p, "p.txt"), testing::ExitedWithCode(1),
                pattern + "$")
        << c.message;
  }
  Definition_of_SingleSubject4DParm p = ValidSet();
  p.SegmentedImage_S[0].clear();
  ValidateLongitudinalParameters(p, "p.txt");
}

TEST(longitudinal, Print4DParm) {
  Definition_of_SingleSubject4DParm p = ValidSet();
  p.SubjectNum = 2;
  p.IntensityImage_S = {"i1.img", "i2.img"};
  p.SegmentedImage_S = {"s1.img", "s2.img"};
  p.OutputImage_S = {"o1.img"};  // a missing entry prints empty
  p.PairwiseRegParmFile = "pair.txt";
  p.OutputDir = "out/";
  testing::internal::CaptureStdout();
  Print4DParm(&p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Image Size=8x8x8\n"
            "Time points = 2"
            "Segment image 1: s1.img\nIntensy image 1: i1.img\nParcellation image 1: o1.img\n"
            "Segment image 2: s2.img\nIntensy image 2: i2.img\nParcellation image 2: \n"
            "Atlas image: a.img\nAtlas label: l.img\nOuput Implicit Image: t.img\n"
            "itartions: 1\nParameter File: pair.txt\nOutput Dir: out/\n");
}

}  // namespace
