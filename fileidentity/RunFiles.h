// The files a program run reads and writes, gathered before it writes
// anything, so that a run never overwrites a file it was given and never
// writes two of its files into one. Every program family that writes files
// uses it: the registration engines (pairmatch, segmatch, serialparc,
// serialparc2), brain extraction (kelv2single, kelv2), densealign, the
// groupwise tools, vakreg and isovox.
//
// Files are compared by identity: by device and inode where the file exists,
// so that "t.img", "./t.img", "../here/t.img" and links to it are one file,
// and where it does not exist yet by the name the kernel will create: its
// directory resolved (links, and ".." after a link as the link's target's
// parent), then the last component, a dangling link by its target, link
// after link up to the kernel's 40. Files the run reads exist (the runs
// check their inputs first), so a file it writes can only be one of them
// when it exists already.
#ifndef VQX_FILEIDENTITY_RUNFILES_H
#define VQX_FILEIDENTITY_RUNFILES_H

#include <functional>
#include <string>
#include <vector>

class RunFiles {
 public:
  // `role` names the file in a refusal: the key or option that gave it, or
  // what it is ("the level file").
  void Reads(const std::string& role, const std::string& path);
  // A path given again with the same text and role is a file the run means
  // to write more than once (the attribute volumes every registration of a
  // run writes) and counts once; under another role it is a second file.
  void Writes(const std::string& role, const std::string& path);
  // Files written under `prefix` (a directory with its "/", or any text put
  // before the names, as the programs' output directories are) followed by
  // every name `named` accepts: the numbered files of the iterations, too
  // many to list one by one.
  void WritesNamed(const std::string& role, const std::string& prefix,
                   std::function<bool(const std::string& name)> named);

  // Whether `name` is `stem`, a non-negative decimal index as std::to_string
  // writes it, and ".img"; the index through `index`.
  static bool NumberedName(const std::string& name, const std::string& stem, long long* index);

  // A sentence naming both files when a file the run writes is a file it
  // reads or another file it writes (without a newline, so that each program
  // puts it in its own error line); empty when there is none.
  std::string FirstOverlap() const;
  // Ends the process with status 1 after "Error: " and FirstOverlap() on
  // standard error, the engines' form, when there is an overlap.
  void RefuseOverlaps() const;

 private:
  struct File {
    std::string role, path;
  };
  struct Family {
    std::string role, directory, start;  // start: what every name begins with
    std::function<bool(const std::string&)> named;
    bool Has(const std::string& name) const;
  };
  std::vector<File> reads_, writes_;
  std::vector<Family> families_;
};

#endif
