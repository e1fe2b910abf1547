#include "RunInterruption.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace {

// Written by the handlers on whichever thread takes a signal, read by the
// run's own code: atomics that need no lock, so that a handler never waits.
std::atomic<int> noted{0};
std::atomic<int> toPassOn{0};
// A signal passed on to the handlers' thread, noted where it arrived.
std::atomic<bool> passedOn{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The thread that installed the handlers: the one that reads the inputs.
pthread_t handlerThread;

// The latest live cleanup; each points to the one made before it. A plain
// pointer and a mutex that needs no destruction, so that nothing about the
// chain is torn down while exit runs its handlers.
InterruptionCleanup* latest = nullptr;
std::mutex chain;

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void Note(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const bool handlerThreadHere = pthread_equal(pthread_self(), handlerThread) != 0;
  if (handlerThreadHere && passedOn.exchange(false)) {
    // Noted on the thread that took it; arriving here it has done its part:
    // a blocked call of this thread has returned.
    errno = savedErrno;
    return;
  }
  noted.store(signal);
  // The terminal sends SIGINT to its whole foreground process group, a child
  // started in it included; a signal sent by a process carries that
  // process's code instead.
  if (signal != SIGINT || info == nullptr || info->si_code != SI_KERNEL) toPassOn.fetch_add(1);
  if (!handlerThreadHere) {
    passedOn.store(true);
    pthread_kill(handlerThread, signal);
  }
  errno = savedErrno;
}

// Ends the process by the noted signal, its default action restored.
[[noreturn]] void EndBySignal(int signal) {
  std::fflush(nullptr);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // the default action of all three is to end the process
}

}  // namespace

void CatchRunInterruptions() {
  InterruptionCleanup::WatchExit();
  handlerThread = pthread_self();
  for (const int signal : kSignals) {
    struct sigaction previous;
    if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_sigaction = Note;
    sigemptyset(&action.sa_mask);
    for (const int other : kSignals) sigaddset(&action.sa_mask, other);
    // No SA_RESTART: a call blocked on an input returns, failed, and the
    // failure ends the run. A console write or a wait cut short does no
    // harm: the run looks at the note soon after.
    action.sa_flags = SA_SIGINFO;
    sigaction(signal, &action, nullptr);
  }
}

int InterruptingSignal() { return noted.load(); }

int InterruptionsToPassOn() { return toPassOn.load(); }

void EndRunIfInterrupted() {
  const int signal = noted.load();
  if (signal == 0) return;
  InterruptionCleanup::UndoLive(false);
  EndBySignal(signal);
}

InterruptionCleanup::InterruptionCleanup(std::function<void()> undo, bool atFailedExit)
    : undo_(std::move(undo)), atFailedExit_(atFailedExit) {
  if (atFailedExit) WatchExit();
  const std::lock_guard<std::mutex> hold(chain);
  earlier_ = latest;
  latest = this;
}

InterruptionCleanup::~InterruptionCleanup() {
  const std::lock_guard<std::mutex> hold(chain);
  for (InterruptionCleanup** link = &latest; *link != nullptr; link = &(*link)->earlier_)
    if (*link == this) {
      *link = earlier_;
      return;
    }
}

void InterruptionCleanup::UndoLive(bool failedExitOnly) {
  const std::lock_guard<std::mutex> hold(chain);
  for (InterruptionCleanup* c = latest; c != nullptr; c = c->earlier_)
    if (c->undo_ && (c->atFailedExit_ || !failedExitOnly)) c->undo_();
}

void InterruptionCleanup::WatchExit() {
  static const bool watching = on_exit(AtExit, nullptr) == 0;
  (void)watching;
}

// Exit runs the handlers registered after this one first: those of the
// output directory's lock and of the working directory have done their
// part, and the objects they use may be gone.
void InterruptionCleanup::AtExit(int status, void*) {
  if (status == 0) return;
  UndoLive(true);
  // A call that a noted signal interrupted has failed, and the failure is
  // the signal's doing.
  if (const int signal = noted.load()) EndBySignal(signal);
}
