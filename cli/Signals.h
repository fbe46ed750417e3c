#pragma once
// Ctrl+C and friends during a run.

#include <atomic>

namespace cli {

// SIGINT, SIGTERM and SIGHUP go to one watcher thread from now on; threads started after this
// never see them (a thread takes the mask of the one that starts it). The watcher stops the run
// from taking new files, lets the ones in progress finish whole (their temporary files are
// renamed, or removed), and if that takes too long removes every temporary file and leaves.
// Without a thread for it the signals keep their usual effect.
void WatchSignals();

// The signal that stopped the run, or 0.
const std::atomic<int>& StopSignal();

}  // namespace cli
