#pragma once
// Threads on stacks of our own. When a thread whose stack the C library made ends, the library
// hands the stack's pages back to the system, and the kernel then interrupts every other core
// the process runs on to flush its address translations; with many workers, or a thread a file,
// those interruptions cost the busy cores real time. A stack we make is left as it is when its
// thread ends, and serves the next thread.

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace sys {

// Memory for one thread's stack, with an inaccessible guard page below it; pages are only
// backed once used. Throws OutOfMemoryError when it cannot be had.
class ThreadStack {
 public:
  explicit ThreadStack(std::size_t bytes = std::size_t{2} << 20);
  ~ThreadStack();
  ThreadStack(const ThreadStack&) = delete;
  ThreadStack& operator=(const ThreadStack&) = delete;

 private:
  friend class Thread;
  void* base_ = nullptr;      // the whole mapping, guard page first
  std::size_t mapped_ = 0;
  std::size_t pageSize_ = 0;
};

// Runs `body` on a new thread using `stack`, which must outlive it and serve one thread at a
// time. An exception that leaves `body` ends the program, as with std::thread. Joined at the
// latest by the destructor.
class Thread {
 public:
  Thread(ThreadStack& stack, std::function<void()> body);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  void join();

 private:
  static void* run(void* self) noexcept;
  std::function<void()> body_;
  pthread_t id_{};
  bool joinable_ = false;
};

}  // namespace sys
