// How a registration run ends on SIGTERM, SIGINT or SIGHUP, and what a run
// that fails leaves.
//
// A run killed wherever the signal finds it leaves what it has written so
// far: the half-size result pair of a coarser level under the names of the
// results, where it looks like a finished registration, and the working
// directory of the longitudinal programs. So the handlers only note the
// signal, and the run looks at the note at points where no file is
// half-written and no other thread is at work (between levels and
// iterations, around outside commands). There it undoes what it has left
// unfinished and ends by the same signal with its default action, so that
// whoever sent it sees the process end as asked. SIGHUP, which a closed
// terminal or a dropped remote session sends, is taken as SIGTERM is.
//
// A run may wait long for an input without reaching such a point: a FIFO or
// a pipe without a writer, or a network or FUSE file system whose server
// has stopped answering. The kernel holds a read of the latter in a wait
// that no handled signal cuts short, only one that ends the process. So
// the calls that open or read an input are marked (BlockingInput), and a
// signal noted while the thread that installed the handlers is inside one
// ends the run from a thread of its own, the watcher: it takes the marked
// call over, undoes what is unfinished as the run would, and ends the
// process by the signal, which ends the wait too. The reading thread, should
// its call return after that, writes nothing more: it waits to be ended.
// Outside a marked call the watcher leaves the run to its next check. A run
// whose watcher cannot be started goes on without it, as it would have
// before: the handlers do not restart an interrupted call, so a read of a
// FIFO or a pipe gets the call back failed and the reading code ends the
// run as a check does, while a wait on a server that stopped answering
// outlasts the signal.
//
// A signal that the kernel hands to another thread (any thread that does
// not block it may take a signal sent to the process) is passed on to the
// thread that installed the handlers, which reads the inputs. Any other
// failure after a signal was noted, on any thread, ends the process by that
// signal too.
#ifndef VQX_REGISTRATION_SUPPORT_RUNINTERRUPTION_H
#define VQX_REGISTRATION_SUPPORT_RUNINTERRUPTION_H

#include <signal.h>

#include <functional>

// Installs the handlers of SIGTERM, SIGINT and SIGHUP for the calling
// thread and starts the watcher, once per process. A signal the process was
// started with ignored (SIGINT of a job a shell started in the background,
// SIGHUP under nohup) stays ignored. Call it in main, first after any
// restart of the program.
void CatchRunInterruptions();

// The threads CatchRunInterruptions adds to a run: the watcher.
inline constexpr long kInterruptionWatcherThreads = 1;

// The last signal noted, 0 while none has been.
int InterruptingSignal();

// How many of the noted signals a child started in this process's process
// group has not had already, so that a caller passing them on to the child
// passes each once: a SIGINT that the terminal sent (Ctrl-C) went to the
// whole foreground process group, the child included, and is not counted.
int InterruptionsToPassOn();

// When a signal has been noted: runs the undo actions of the live
// InterruptionCleanup objects, the latest first, flushes the output
// streams and ends the process by that signal. Returns at once otherwise.
void EndRunIfInterrupted();

// What an interrupted run must undo, for as long as this object lives. The
// destructor only withdraws it: a run that gets past its unfinished state
// keeps what it wrote.
//
// With `atFailedExit`, the undo action also runs when the process ends by
// exit with a status other than 0 while the object lives: after a refusal,
// a failed read or write, a diverged run, or a thread the OpenMP runtime
// could not start (the runtime then ends the process with status 1). It
// must then need nothing but what it holds, as exit may have destroyed the
// program's static objects before.
class InterruptionCleanup {
 public:
  explicit InterruptionCleanup(std::function<void()> undo, bool atFailedExit = false);
  ~InterruptionCleanup();
  InterruptionCleanup(const InterruptionCleanup&) = delete;
  InterruptionCleanup& operator=(const InterruptionCleanup&) = delete;

 private:
  friend void CatchRunInterruptions();
  friend void EndRunIfInterrupted();
  friend class BlockingInput;
  // Runs the undo actions of the live objects, the latest first; with
  // `failedExitOnly`, only those made with atFailedExit.
  static void UndoLive(bool failedExitOnly);
  // Has AtExit run when the process ends by exit (registered once).
  static void WatchExit();
  static void AtExit(int status, void*);

  std::function<void()> undo_;
  bool atFailedExit_;
  InterruptionCleanup* earlier_;  // the one made before this, still alive
};

// Marks, for as long as it lives, a call that may wait on an input the run
// reads (an open, a read, a look at its size) on the thread that installed
// the handlers; elsewhere, or without a watcher, it does nothing. While it
// lives the three signals are blocked on that thread, so that the kernel
// hands them to a thread that takes them at once rather than to one that a
// wait in the kernel may keep from them. A signal noted already when the
// mark is made ends the run there. Marks do not nest, and hold nothing but
// the call: no write, no exit.
class BlockingInput {
 public:
  BlockingInput();
  ~BlockingInput();
  BlockingInput(const BlockingInput&) = delete;
  BlockingInput& operator=(const BlockingInput&) = delete;

 private:
  friend void CatchRunInterruptions();
  // Ends the mark; waits to be ended when the watcher has taken it over.
  void Leave();
  // The watcher: when a noted signal finds the handlers' thread inside a
  // marked call, takes the call over, runs the undo actions of the live
  // InterruptionCleanup objects, flushes the console and ends the process
  // by the signal.
  static void* Watch(void*);

  bool marked_;
  sigset_t unmarked_;  // the thread's signal mask before the mark
};

#endif
