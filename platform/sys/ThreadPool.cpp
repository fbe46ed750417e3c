#include "platform/sys/ThreadPool.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>

namespace sys {

// One thread of the pool, and the body it is lent for. Guarded by the pool's lock.
struct Crew::Kept {
  std::condition_variable lent;
  const std::function<void()>* body = nullptr;
  Crew* crew = nullptr;
  Kept* nextFree = nullptr;

  static void* serve(void* self) noexcept;
};

namespace {

using Kept = Crew::Kept;

struct Pool {
  std::mutex mutex;
  std::condition_variable returned;  // a lent thread ran its body
  Kept* free = nullptr;              // the one freed last on top: its caches are the warmest
  unsigned threads = 0;
};
// Made once and never destroyed: its threads end with the process.
alignas(Pool) unsigned char poolSpace[sizeof(Pool)];
Pool* pool = nullptr;

// A child made by fork has none of its parent's threads: it makes a pool of its own.
void forgetThreadsInChild() {
  pool = new (poolSpace) Pool;
}

Pool& thePool() {
  static const bool made = [] {
    pool = new (poolSpace) Pool;
    ::pthread_atfork(nullptr, nullptr, forgetThreadsInChild);
    return true;
  }();
  (void)made;
  return *pool;
}

// A detached thread running routine(argument); false when the system will not give one.
bool startDetached(void* (*routine)(void*), void* argument) noexcept {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, kThreadStackBytes);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const bool started = ::pthread_create(&id, &attr, routine, argument) == 0;
  ::pthread_attr_destroy(&attr);
  return started;
}

// A new thread for `k`, which holds its first body or none.
bool start(Kept* k) noexcept {
  return startDetached(&Kept::serve, k);
}

}  // namespace

void* Crew::Kept::serve(void* self) noexcept {
  auto* k = static_cast<Kept*>(self);
  Pool& p = *pool;
  std::unique_lock lock(p.mutex);
  for (;;) {
    k->lent.wait(lock, [&] { return k->body != nullptr; });
    const std::function<void()>* body = k->body;
    lock.unlock();
    (*body)();
    lock.lock();
    Crew* crew = k->crew;
    k->body = nullptr;
    k->crew = nullptr;
    k->nextFree = p.free;
    p.free = k;
    if (--crew->running_ == 0) p.returned.notify_all();
  }
}

Crew::Crew(unsigned count, const std::function<void()>& body) noexcept {
  Pool& p = thePool();
  std::unique_lock lock(p.mutex);
  for (; lent_ < count; ++lent_) {
    Kept* k = p.free;
    if (k != nullptr) {
      p.free = k->nextFree;
      k->nextFree = nullptr;
      k->body = &body;
      k->crew = this;
      ++running_;
      k->lent.notify_one();
      continue;
    }
    k = new (std::nothrow) Kept;
    if (k == nullptr) break;
    k->body = &body;
    k->crew = this;
    ++running_;
    // It waits for the lock to take its body, as a free one does.
    if (!start(k)) {
      --running_;
      delete k;
      break;
    }
    ++p.threads;
  }
}

Crew::~Crew() {
  Pool& p = *pool;
  std::unique_lock lock(p.mutex);
  p.returned.wait(lock, [&] { return running_ == 0; });
}

void KeepThreads(unsigned count) noexcept {
  Pool& p = thePool();
  std::lock_guard lock(p.mutex);
  while (p.threads < count) {
    auto* k = new (std::nothrow) Kept;
    if (k == nullptr || !start(k)) {
      delete k;
      return;
    }
    ++p.threads;
    k->nextFree = p.free;
    p.free = k;
  }
}

unsigned KeptThreads() noexcept {
  Pool& p = thePool();
  std::lock_guard lock(p.mutex);
  return p.threads;
}

}  // namespace sys
