#include "cli/Signals.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/sys/TemporaryFiles.h"
#include "platform/sys/ThreadPool.h"

namespace cli {

namespace {

std::atomic<int> stopSignal{0};
sigset_t watchedSignals;

void watch() {
  int sig = 0;
  if (::sigwait(&watchedSignals, &sig) != 0) return;
  stopSignal.store(sig);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  sys::RemoveTemporaryFilesNow();
  ::_exit(128 + sig);
}

}  // namespace

void WatchSignals() {
  sigemptyset(&watchedSignals);
  sigaddset(&watchedSignals, SIGINT);
  sigaddset(&watchedSignals, SIGTERM);
  sigaddset(&watchedSignals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &watchedSignals, nullptr);
  if (!sys::StartThreadOfItsOwn(watch)) ::pthread_sigmask(SIG_UNBLOCK, &watchedSignals, nullptr);
}

const std::atomic<int>& StopSignal() {
  return stopSignal;
}

}  // namespace cli
