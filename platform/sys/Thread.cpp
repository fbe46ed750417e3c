#include "platform/sys/Thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace sys {

// One kept thread and the body it is given. Everything but nextIdle is guarded by `mutex`.
struct Thread::Worker {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> body;
  bool given = false;     // a body waits to run
  bool finished = false;  // the body given last has run
  bool released = false;  // and nobody will join it: the thread is free once it has run
  bool ahead = false;     // started by KeepThreadsReady and not yet free
  Worker* nextIdle = nullptr;
};

namespace {

using Worker = Thread::Worker;

// The free threads, the one freed last on top: its stack and caches are the warmest.
struct Kept {
  std::mutex mutex;
  std::condition_variable freed;
  Worker* idle = nullptr;
  unsigned ready = 0;  // free, or started ahead and about to be
};
// Made once and never destroyed: the threads it holds end with the process.
alignas(Kept) unsigned char keptSpace[sizeof(Kept)];
Kept& kept = *new (keptSpace) Kept;

// A child made by fork has none of its parent's threads: it starts its own.
void forgetThreadsInChild() {
  new (keptSpace) Kept;
}

void watchForks() {
  static const bool watched = [] {
    ::pthread_atfork(nullptr, nullptr, forgetThreadsInChild);
    return true;
  }();
  (void)watched;
}

void makeFree(Worker* w) noexcept {
  std::lock_guard lock(kept.mutex);
  w->nextIdle = kept.idle;
  kept.idle = w;
  // One started ahead was counted as ready from the start.
  if (w->ahead) {
    w->ahead = false;
  } else {
    ++kept.ready;
  }
  kept.freed.notify_one();
}

// A free thread; one started ahead is waited for, being nearer than a new one.
Worker* takeFree() noexcept {
  std::unique_lock lock(kept.mutex);
  kept.freed.wait(lock, [] { return kept.idle != nullptr || kept.ready == 0; });
  Worker* w = kept.idle;
  if (w != nullptr) {
    kept.idle = w->nextIdle;
    w->nextIdle = nullptr;
    // The last one to come: those still waiting start their own.
    if (--kept.ready == 0) kept.freed.notify_all();
  }
  return w;
}

// A free thread with nothing to do for this long ends, and what its bodies left in its
// thread_local objects goes with it: a window that converted a folder does not keep every
// thread's buffers. A program between its files, or its pictures' stripes, waits far less.
std::atomic<std::chrono::milliseconds::rep> idleEndMs{2000};

// Takes a free thread out of the free list to end it; false when it is not there (it was taken
// just now, or its body has run and waits to be joined).
bool takeToEnd(Worker* w) noexcept {
  std::lock_guard lock(kept.mutex);
  for (Worker** p = &kept.idle; *p != nullptr; p = &(*p)->nextIdle) {
    if (*p == w) {
      *p = w->nextIdle;
      --kept.ready;
      kept.freed.notify_all();  // one waiting for a free thread may now start its own
      return true;
    }
  }
  return false;
}

void serve(Worker* w) {
  std::unique_lock lock(w->mutex);
  for (;;) {
    const std::chrono::milliseconds idleEnd(idleEndMs.load(std::memory_order_relaxed));
    if (!w->changed.wait_for(lock, idleEnd, [&] { return w->given; })) {
      lock.unlock();
      if (takeToEnd(w)) {
        delete w;  // nothing refers to it any more
        return;
      }
      lock.lock();
      continue;
    }
    std::function<void()> body = std::move(w->body);
    w->body = nullptr;
    lock.unlock();
    body();
    body = nullptr;  // its captures go before anyone learns that it ran
    lock.lock();
    w->given = false;
    w->finished = true;
    if (w->released) {
      lock.unlock();
      makeFree(w);
      lock.lock();
    } else {
      w->changed.notify_all();
    }
  }
}

// A new thread for a worker that holds its first body.
bool startWorker(Worker* w) noexcept {
  try {
    std::thread(serve, w).detach();
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

// Starts `count` threads that become free once started, as a tree: each starts up to two more,
// so that the starts, one after another on each thread, are few on any path.
void startAhead(unsigned count) noexcept {
  if (count == 0) return;
  auto* w = new (std::nothrow) Worker;
  bool started = false;
  if (w != nullptr) {
    try {
      w->body = [count] {
        const unsigned rest = count - 1;
        startAhead(rest - rest / 2);
        startAhead(rest / 2);
      };
      w->given = true;
      w->released = true;
      w->ahead = true;
      started = startWorker(w);
    } catch (const std::bad_alloc&) {
    }
    if (!started) delete w;
  }
  if (!started) {
    std::lock_guard lock(kept.mutex);
    kept.ready -= count;  // the thread and the ones it would have started
    kept.freed.notify_all();
  }
}

}  // namespace

Thread::Thread(Thread&& other) noexcept : worker_(std::exchange(other.worker_, nullptr)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    worker_ = std::exchange(other.worker_, nullptr);
  }
  return *this;
}

Thread::~Thread() {
  join();
}

void Thread::join() noexcept {
  Worker* w = std::exchange(worker_, nullptr);
  if (w == nullptr) return;
  {
    std::unique_lock lock(w->mutex);
    w->changed.wait(lock, [&] { return w->finished; });
    w->released = true;
  }
  makeFree(w);
}

void Thread::detach() noexcept {
  Worker* w = std::exchange(worker_, nullptr);
  if (w == nullptr) return;
  bool finished = false;
  {
    std::lock_guard lock(w->mutex);
    w->released = true;
    finished = w->finished;
  }
  if (finished) makeFree(w);
}

std::optional<Thread> TryStartThread(std::function<void()> body) {
  watchForks();
  if (Worker* w = takeFree()) {
    {
      std::lock_guard lock(w->mutex);
      w->body = std::move(body);
      w->given = true;
      w->finished = false;
      w->released = false;
    }
    w->changed.notify_all();
    return Thread(w);
  }
  auto* w = new (std::nothrow) Worker;
  if (w == nullptr) return std::nullopt;
  w->body = std::move(body);
  w->given = true;
  if (!startWorker(w)) {
    delete w;
    return std::nullopt;
  }
  return Thread(w);
}

void SetThreadIdleEnd(std::chrono::milliseconds idle) {
  idleEndMs.store(idle.count(), std::memory_order_relaxed);
}

void KeepThreadsReady(unsigned count) {
  watchForks();
  unsigned more = 0;
  {
    std::lock_guard lock(kept.mutex);
    if (kept.ready >= count) return;
    more = count - kept.ready;
    kept.ready = count;
  }
  startAhead(more);
}

}  // namespace sys
