#pragma once
// Ctrl+C and friends during a run.

#include <atomic>

namespace cli {

// SIGINT, SIGTERM and SIGHUP stop the run from now on: it takes no new files and lets the ones
// in progress finish whole (their temporary files are renamed, or removed). If that takes too
// long (two seconds), every temporary file is removed and the process leaves. Signal handlers
// do it, in whichever thread the signal meets; SIGALRM is theirs while the run lasts. A signal
// that was ignored when the program started (nohup) stays ignored.
void WatchSignals();

// The signal that stopped the run, or 0.
const std::atomic<int>& StopSignal();

}  // namespace cli
