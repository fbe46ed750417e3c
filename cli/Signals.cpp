#include "cli/Signals.h"

#include <unistd.h>

#include <csignal>

#include "platform/sys/TemporaryFiles.h"

namespace cli {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "read and written by signal handlers");
std::atomic<int> stopSignal{0};

// How long the files in progress get to finish whole after a stop: alarm() counts in seconds.
constexpr unsigned kGraceSeconds = 2;

// The first of the signals stops the run; any later one waits with it.
void onStop(int sig) {
  int none = 0;
  if (stopSignal.compare_exchange_strong(none, sig)) ::alarm(kGraceSeconds);
}

// The grace is over: what is still being written goes, and the process with it.
void onGraceOver(int sig) {
  const int stop = stopSignal.load();
  if (stop == 0) {  // an alarm from someone else: what it would have done without us
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  sys::RemoveTemporaryFilesNow();
  ::_exit(128 + stop);
}

void handle(int sig, void (*handler)(int)) {
  struct sigaction action {
  }, before{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  // A signal ignored when we start stays ignored: nohup's SIGHUP, a background job's SIGINT.
  if (::sigaction(sig, &action, &before) == 0 && before.sa_handler == SIG_IGN) {
    ::sigaction(sig, &before, nullptr);
  }
}

}  // namespace

void WatchSignals() {
  // Handlers rather than a thread that waits for the signals: a thread costs each start of the
  // converter its making, and its end another wait for a core before the process is gone.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) handle(sig, onStop);
  handle(SIGALRM, onGraceOver);
}

const std::atomic<int>& StopSignal() {
  return stopSignal;
}

}  // namespace cli
