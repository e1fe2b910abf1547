#include "RunInterruption.h"

#include <pthread.h>
#include <semaphore.h>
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

// Where that thread is: at work, inside a marked input call, or inside one
// that the watcher has taken over. The thread and the watcher each leave
// kInInput only by a compare-and-swap, so that one of them alone goes on.
enum InputState : int { kAtWork, kInInput, kTaken };
std::atomic<int> inputState{kAtWork};
// Whether the watcher runs in this process (a child that fork made has none).
std::atomic<bool> watcherRuns{false};

// Posted by the handlers for each signal they note (sem_post is safe in a
// handler); the watcher waits on it.
sem_t noteForWatcher;

// The latest live cleanup; each points to the one made before it. A plain
// pointer and a mutex that needs no destruction, so that nothing about the
// chain is torn down while exit runs its handlers.
InterruptionCleanup* latest = nullptr;
std::mutex chain;

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kSignals) sigaddset(&set, signal);
  return set;
}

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
  sem_post(&noteForWatcher);
  errno = savedErrno;
}

// Ends the process by `signal`, its default action restored.
[[noreturn]] void RaiseWithDefaultAction(int signal) {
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

// Ends the process by the noted signal, every output stream flushed.
[[noreturn]] void EndBySignal(int signal) {
  std::fflush(nullptr);
  RaiseWithDefaultAction(signal);
}

// A child that fork made has no watcher: it starts one of its own when it
// installs the handlers.
void ForkedChildHasNoWatcher() {
  watcherRuns.store(false);
  inputState.store(kAtWork);
}

// Starts `watch` on a thread of its own, with the signal mask of the
// calling thread, which leaves the three signals to it. A thread that
// cannot start leaves the run as it is without one.
void StartWatcher(void* (*watch)(void*)) {
  if (watcherRuns.load()) return;
  static const bool forksWatched = pthread_atfork(nullptr, nullptr, ForkedChildHasNoWatcher) == 0;
  (void)forksWatched;
  sem_init(&noteForWatcher, 0, 0);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t watcher;
  watcherRuns.store(pthread_create(&watcher, &attributes, watch, nullptr) == 0);
  pthread_attr_destroy(&attributes);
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
    action.sa_mask = HandledSignals();
    // No SA_RESTART: a call blocked on an input that no marked call covers,
    // or in a run without a watcher, returns, failed, and the failure ends
    // the run. A console write or a wait cut short does no harm: the run
    // looks at the note soon after.
    action.sa_flags = SA_SIGINFO;
    sigaction(signal, &action, nullptr);
  }
  StartWatcher(BlockingInput::Watch);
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

BlockingInput::BlockingInput()
    : marked_(watcherRuns.load() && pthread_equal(pthread_self(), handlerThread) != 0) {
  if (!marked_) return;
  const sigset_t handled = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &handled, &unmarked_);
  inputState.store(kInInput);
  // A signal noted before the mark may have found the watcher looking
  // already, and the call may wait for good: the run ends here, unless the
  // watcher has taken the call over meanwhile.
  if (noted.load() != 0) {
    Leave();
    EndRunIfInterrupted();
  }
}

BlockingInput::~BlockingInput() {
  if (marked_) Leave();
}

void BlockingInput::Leave() {
  marked_ = false;
  int inInput = kInInput;
  if (!inputState.compare_exchange_strong(inInput, kAtWork)) {
    // The watcher has taken the call over: it undoes what the run left
    // unfinished and ends the process, while this thread touches nothing.
    for (;;) pause();
  }
  // The caller reads the errno of the call it marked.
  const int savedErrno = errno;
  pthread_sigmask(SIG_SETMASK, &unmarked_, nullptr);
  errno = savedErrno;
}

// Only the console is flushed: flushing every stream would wait for the lock
// of the stream that the handlers' thread holds while its read waits, and
// no other stream is open for writing during a marked call.
void* BlockingInput::Watch(void*) {
  for (;;) {
    while (sem_wait(&noteForWatcher) != 0) {
    }
    const int signal = noted.load();
    int inInput = kInInput;
    if (signal == 0 || !inputState.compare_exchange_strong(inInput, kTaken)) continue;
    InterruptionCleanup::UndoLive(false);
    std::fflush(stdout);
    std::fflush(stderr);
    RaiseWithDefaultAction(signal);
  }
}
