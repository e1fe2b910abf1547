#include "RunFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace {

namespace fs = std::filesystem;

// In a scratch working directory: t.img and s.img, a directory out/ with
// Forward-4.img (a level file of no run here), a symbolic link to t.img, a hard link to s.img and
// out/sub as a symbolic link to out. Links whose targets do not exist yet:
// dang.img to out/new.img, chain.img to dang.img, out/inner/up.img to
// ../new.img (from its own directory), lev.img to a level file, and the loop
// loop1.img, loop2.img; inlink is a link to out/inner, so inlink/.. is out.
struct Scratch {
  testproc::ScratchWorkingDir dir;
  Scratch() {
    fs::create_directories("out/inner");
    for (const char* name : {"t.img", "s.img", "out/Forward-4.img"})
      testproc::write_file(name, "x", 1);
    fs::create_symlink("t.img", "tlink.img");
    fs::create_hard_link("s.img", "out/shard.img");
    fs::create_directory_symlink("out", "outlink");
    fs::create_directory_symlink("out/inner", "inlink");
    fs::create_symlink("out/new.img", "dang.img");
    fs::create_symlink("dang.img", "chain.img");
    fs::create_symlink("../new.img", "out/inner/up.img");
    fs::create_symlink("out/Forward-1.img", "lev.img");
    fs::create_symlink("loop2.img", "loop1.img");
    fs::create_symlink("loop1.img", "loop2.img");
  }
};

// The level files of a run with two iterations a level: "<prefix>Forward-1.img".
bool LastIteration(const std::string& name) {
  long long i = 0;
  return RunFiles::NumberedName(name, "Forward-", &i) && i == 1;
}

TEST(RunFiles, FilesAreComparedByIdentity) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::string overlap;          // the expected line, or empty
    std::string prefix = "out/";  // of the level files
    bool oneRole = false;         // every write as "W" instead of W0, W1, ...
  };
  const std::vector<Case> cases = {
      {"distinct files", {"out/w.img", "out/w_inverse.img"}, ""},
      {"the same text again in one role is one file", {"out/w.img", "out/w.img"}, "", "out/", true},
      {"the same text in two roles",
       {"out/w.img", "out/w.img"},
       "W0 'out/w.img' and W1 'out/w.img' are the same file: the run would write one "
       "over the other."},
      {"the template as written",
       {"t.img"},
       "W0 't.img' is the same file as the template 't.img', which the run reads: the "
       "run would overwrite it."},
      {"another path to the template",
       {"out/../t.img"},
       "W0 'out/../t.img' is the same file as the template 't.img', which the run reads: "
       "the run would overwrite it."},
      {"a symbolic link to the template",
       {"tlink.img"},
       "W0 'tlink.img' is the same file as the template 't.img', which the run reads: "
       "the run would overwrite it."},
      {"a hard link to the subject",
       {"out/shard.img"},
       "W0 'out/shard.img' is the same file as the subject 's.img', which the run "
       "reads: the run would overwrite it."},
      {"a file yet to be made, named twice",
       {"out/new.img", "./outlink/new.img"},
       "W0 'out/new.img' and W1 './outlink/new.img' are the same file: the run would "
       "write one over the other."},
      {"a result named like a level file",
       {"outlink/Forward-1.img"},
       "W0 'outlink/Forward-1.img' and the level file 'out/Forward-1.img' are the same "
       "file: the run would write one over the other."},
      {"a level file of another iteration", {"out/Forward-2.img"}, ""},
      // Names that do not exist yet, compared as the system opens them.
      {"'..' after a directory link is the link target's parent",
       {"inlink/../new.img", "out/new.img"},
       "W0 'inlink/../new.img' and W1 'out/new.img' are the same file: the run would write one "
       "over the other."},
      {"'..' after a directory link is not the link's own directory",
       {"inlink/../new.img", "new.img"},
       ""},
      {"a dangling link and its target",
       {"dang.img", "out/new.img"},
       "W0 'dang.img' and W1 'out/new.img' are the same file: the run would write one over the "
       "other."},
      {"a link to a dangling link",
       {"./out/new.img", "chain.img"},
       "W0 './out/new.img' and W1 'chain.img' are the same file: the run would write one over "
       "the other."},
      {"a dangling link's target from the link's directory",
       {"inlink/up.img", "out/new.img"},
       "W0 'inlink/up.img' and W1 'out/new.img' are the same file: the run would write one over "
       "the other."},
      {"a dangling link to a level file",
       {"lev.img"},
       "W0 'lev.img' and the level file 'out/Forward-1.img' are the same file: the run would "
       "write one over the other."},
      {"a link loop ends, in the name or its directory",
       {"loop1.img", "loop2.img", "loop1.img/new.img", "out/new.img"},
       ""},
      {"a level file under another prefix", {"out/Forward-1.img"}, "", "out/run_"},
  };
  for (const Case& c : cases) {
    Scratch s;
    RunFiles files;
    files.Reads("the template", "t.img");
    files.Reads("the subject", "s.img");
    for (std::size_t i = 0; i < c.writes.size(); ++i)
      files.Writes(c.oneRole ? "W" : "W" + std::to_string(i), c.writes[i]);
    files.WritesNamed("the level file", c.prefix, LastIteration);
    EXPECT_EQ(files.FirstOverlap(), c.overlap) << c.what;
  }
}

// Level files that exist already are found by listing their directory, so
// an input reached through another name is found too.
TEST(RunFiles, ExistingLevelFilesAgainstTheInputs) {
  Scratch s;
  fs::create_hard_link("t.img", "out/run_Forward-1.img");
  RunFiles files;
  files.Reads("the template", "./t.img");
  files.WritesNamed("the level file", "outlink/run_", LastIteration);
  EXPECT_EQ(files.FirstOverlap(),
            "the level file 'outlink/run_Forward-1.img' is the same file as the "
            "template './t.img', which the run reads: the run would overwrite it.");

  RunFiles other;
  other.Reads("the template", "t.img");
  other.WritesNamed("the level file", "outlink/", LastIteration);  // names without "run_"
  EXPECT_EQ(other.FirstOverlap(), "");
  EXPECT_EXIT(files.RefuseOverlaps(), ::testing::ExitedWithCode(1),
              "^\nError: the level file .* the run would overwrite it.\n$");
}

// A result that reaches a level file through a link, or a level file that
// reaches a result, is one file with it.
TEST(RunFiles, ExistingLevelFilesAgainstTheOutputs) {
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a result linked to a level file",
       [] {
         testproc::write_file("out/Forward-1.img", "x", 1);
         fs::create_symlink("out/Forward-1.img", "res.img");
       }},
      {"a result with a hard link among the level files",
       [] {
         testproc::write_file("res.img", "x", 1);
         fs::create_hard_link("res.img", "out/Forward-1.img");
       }},
      {"a level file linked to a result yet to be made",
       [] { fs::create_symlink("../res.img", "out/Forward-1.img"); }},
  };
  for (const auto& c : cases) {
    Scratch s;
    c.make();
    RunFiles files;
    files.Reads("the template", "t.img");
    files.Writes("W", "res.img");
    files.WritesNamed("the level file", "out/", LastIteration);
    EXPECT_EQ(files.FirstOverlap(),
              "W 'res.img' and the level file 'out/Forward-1.img' are the same file: the run "
              "would write one over the other.")
        << c.what;
  }
}

TEST(RunFiles, NumberedNames) {
  struct Case {
    const char* name;
    bool numbered;
    long long index;
  };
  const Case cases[] = {{"Forward-0.img", true, 0},
                        {"Forward-49.img", true, 49},
                        {"Forward-049.img", false, 0},
                        {"Forward-.img", false, 0},
                        {"Forward--1.img", false, 0},
                        {"Forward-1.img.img", false, 0},
                        {"Forward-1.hdr", false, 0},
                        {"Backward-1.img", false, 0},
                        {"Forward-99999999999999999999.img", false, 0}};
  for (const Case& c : cases) {
    long long index = -7;
    EXPECT_EQ(RunFiles::NumberedName(c.name, "Forward-", &index), c.numbered) << c.name;
    if (c.numbered) {
      EXPECT_EQ(index, c.index) << c.name;
    }
  }
}

}  // namespace
