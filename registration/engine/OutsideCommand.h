// Outside commands of the longitudinal programs, run without a shell: the
// command is found on PATH and receives its arguments as a vector, so names
// with blanks or quotes reach it unchanged. Every failure ends the process
// with status 1 after one message on standard error.
#ifndef VQX_REGISTRATION_ENGINE_OUTSIDECOMMAND_H
#define VQX_REGISTRATION_ENGINE_OUTSIDECOMMAND_H

#include <string>
#include <vector>

// One command: the vector it receives and the line printed for it, composed
// as a shell would take it (names quoted with ShellWord). `program` is the
// file run, argv[0] looked up on PATH when it is empty; `directory` is the
// working directory of the command, the caller's when it is empty.
struct OutsideCommand {
  std::vector<std::string> argv;
  std::string echoed;
  std::string program;
  std::string directory;
};

// `text` as one shell word taken literally: in single quotes, each single
// quote inside written '\''.
std::string ShellWord(const std::string& text);

// A relative name starting with "-" gets "./" in front, so that no command
// takes it for an option; other names are returned as they are.
std::string OperandName(const std::string& name);

// The file that running `name` would start: `name` itself when it holds a
// "/", else the first executable regular file of that name in the
// directories of PATH (the system's default path when PATH is not set), made
// absolute so that it stays valid in another working directory. A command
// that cannot be found gives "\nError: cannot run %s: %s\n" and ends the
// process with status 1.
std::string FindOnPath(const std::string& name);

// Runs the command with the vector and waits for it. Standard output is
// flushed first so that the console keeps its order. A SIGTERM, SIGINT or
// SIGHUP noted while it runs (RunInterruption) is passed on to it, except a
// SIGINT from the terminal, which the command, in the same process group,
// had already; once it has ended, or before it starts when the signal came
// earlier, the run ends by that signal (EndRunIfInterrupted). A command
// that cannot be started gives "\nError: cannot run %s: %s\n", one that
// ends with a non-zero status (or by a signal, 128 + its number)
// "\nError: %s failed with exit status %d.\n" (both with argv[0]); both end
// the process with status 1.
void RunOutsideCommand(const OutsideCommand& command);

// mkdir(2) with mode 0777; an existing directory is accepted. Any other
// failure gives "\nError: cannot create directory %s: %s\n" and status 1.
void MakeDirectory(const std::string& path);

#endif
