#pragma once
// The one place threads are started. A thread the system will not give (a process limit, no
// memory for its stack) is not an error: the caller goes on with fewer threads.

#include <functional>
#include <optional>
#include <thread>

namespace sys {

// Runs `body` on a new thread, joined when the returned object goes. Empty when no thread could
// be started. `body` must let no exception out: one that escapes ends the program.
std::optional<std::jthread> TryStartThread(std::function<void()> body);

}  // namespace sys
