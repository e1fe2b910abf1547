#include "RunInterruption.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace {

volatile sig_atomic_t noted = 0;
volatile sig_atomic_t count = 0;

// The latest live cleanup; each points to the one made before it. A plain
// pointer, so that nothing about it is torn down at exit.
InterruptionCleanup* latest = nullptr;

extern "C" void Note(int signal) {
  noted = signal;
  count = count + 1;
}

}  // namespace

void CatchRunInterruptions() {
  for (const int signal : {SIGTERM, SIGINT}) {
    struct sigaction previous;
    if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = Note;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    // Console writes and waits go on as if nothing had happened; the run
    // looks at the note itself.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
  }
}

int InterruptingSignal() { return noted; }

int InterruptionCount() { return count; }

void EndRunIfInterrupted() {
  const int signal = noted;
  if (signal == 0) return;
  for (InterruptionCleanup* c = latest; c != nullptr; c = c->earlier_)
    if (c->undo_) c->undo_();
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // the default action of both is to end the process
}

InterruptionCleanup::InterruptionCleanup(std::function<void()> undo)
    : undo_(std::move(undo)), earlier_(latest) {
  latest = this;
}

InterruptionCleanup::~InterruptionCleanup() {
  for (InterruptionCleanup** link = &latest; *link != nullptr; link = &(*link)->earlier_)
    if (*link == this) {
      *link = earlier_;
      return;
    }
}
