// How a registration run ends on SIGTERM or SIGINT.
//
// A run killed wherever the signal finds it leaves what it has written so
// far: the half-size result pair of a coarser level under the names of the
// results, where it looks like a finished registration, and the working
// directory of the longitudinal programs. So the handlers only note the
// signal, and the run looks at the note at points where no file is
// half-written and no other thread is at work (between levels and
// iterations, around outside commands). There it undoes what it has left
// unfinished and ends by the same signal with its default action, so that
// whoever sent it sees the process end as asked.
//
// The undo actions and the checks belong to the main thread.
#ifndef VQX_REGISTRATION_SUPPORT_RUNINTERRUPTION_H
#define VQX_REGISTRATION_SUPPORT_RUNINTERRUPTION_H

#include <functional>

// Installs the handlers of SIGTERM and SIGINT. A signal the process was
// started with ignored (SIGINT of a job a shell started in the background)
// stays ignored. Call it in main, after any restart of the program.
void CatchRunInterruptions();

// The last signal noted, 0 while none has been.
int InterruptingSignal();

// How many signals have been noted, so that a caller passing them on to a
// child passes each once.
int InterruptionCount();

// When a signal has been noted: runs the undo actions of the live
// InterruptionCleanup objects, the latest first, flushes the console and
// ends the process by that signal. Returns at once otherwise.
void EndRunIfInterrupted();

// What an interrupted run must undo, for as long as this object lives. The
// destructor only withdraws it: a run that gets past its unfinished state
// keeps what it wrote.
class InterruptionCleanup {
 public:
  explicit InterruptionCleanup(std::function<void()> undo);
  ~InterruptionCleanup();
  InterruptionCleanup(const InterruptionCleanup&) = delete;
  InterruptionCleanup& operator=(const InterruptionCleanup&) = delete;

 private:
  friend void EndRunIfInterrupted();
  std::function<void()> undo_;
  InterruptionCleanup* earlier_;  // the one made before this, still alive
};

#endif
