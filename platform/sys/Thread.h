#pragma once
// The one place threads are started. A thread the system will not give (a process limit, no
// memory for its stack) is not an error: the caller goes on with fewer threads.
//
// Threads are kept: one whose body has finished waits for the next body instead of ending, for
// a couple of seconds, or until the process's end takes it down. A thread that ends gives its
// stack back, which interrupts every core the process runs on (the stack's pages leave each
// core's address cache); starting one maps a new stack under the lock of the memory map that
// the other threads' page faults take too. A kept thread does neither. So a body runs with
// what its thread kept from earlier bodies: its thread_local objects, and the signal mask of
// the thread that started it first.

#include <chrono>
#include <functional>
#include <optional>

namespace sys {

// A body running on a kept thread, as std::jthread is for a thread of its own: joined when it
// goes, or detached.
class Thread {
 public:
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // joins

  bool joinable() const noexcept { return worker_ != nullptr; }
  // Waits for the body to finish (its captures are gone by then).
  void join() noexcept;
  // Lets the body run on unwatched.
  void detach() noexcept;

  struct Worker;

 private:
  friend std::optional<Thread> TryStartThread(std::function<void()> body);
  explicit Thread(Worker* worker) noexcept : worker_(worker) {}
  Worker* worker_ = nullptr;
};

// Runs `body` on a kept thread that is free, or on a new one. Empty when there was none and no
// thread could be started. `body` must let no exception out: one that escapes ends the program.
std::optional<Thread> TryStartThread(std::function<void()> body);

// Starts threads until `count` are kept free for bodies to come (a thread started later finds
// them ready), without waiting: for a program that knows early how many it will run at once.
// A thread that will not start is simply not there.
void KeepThreadsReady(unsigned count);

// How long a free thread waits for another body before it ends: 2 s unless set (a test that
// watches a thread end sets less). A thread already waiting keeps the time it began with.
void SetThreadIdleEnd(std::chrono::milliseconds idle);

}  // namespace sys
