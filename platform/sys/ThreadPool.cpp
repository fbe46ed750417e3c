#include "platform/sys/ThreadPool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

namespace sys {

// One thread of the pool, and the body it is lent for. Guarded by the pool's lock.
struct Crew::Kept {
  std::condition_variable lent;
  const std::function<void()>* body = nullptr;
  Crew* crew = nullptr;
  Kept* nextFree = nullptr;
  bool end = false;  // free, and asked to end
  pthread_t id{};
  void* stack = nullptr;  // its stack, ours to give back once it has ended

  static void* serve(void* self) noexcept;
};

namespace {

using Kept = Crew::Kept;

struct Pool {
  std::mutex mutex;
  std::condition_variable returned;  // a lent thread ran its body
  std::condition_variable started;   // a new thread came to wait for its first body
  Kept* free = nullptr;              // the one freed last on top: its caches are the warmest
  unsigned threads = 0;
  unsigned waited = 0;  // threads that have come to wait once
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

// Below each stack, a page that no one may touch: an overflow faults there.
constexpr std::size_t kGuardBytes = 4096;

// A new thread for `k`, which holds its first body or none, on a stack of our own: the system
// keeps the stacks of ended threads it made itself for later threads, but gives back none of
// them, so a pool that ends its threads to make room would gain nothing.
bool start(Kept* k) noexcept {
  void* stack = ::mmap(nullptr, kGuardBytes + kThreadStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  pthread_attr_t attr;
  bool started = ::mprotect(stack, kGuardBytes, PROT_NONE) == 0 && ::pthread_attr_init(&attr) == 0;
  if (started) {
    started = ::pthread_attr_setstack(&attr, static_cast<char*>(stack) + kGuardBytes,
                                      kThreadStackBytes) == 0 &&
              ::pthread_create(&k->id, &attr, &Kept::serve, k) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) {
    ::munmap(stack, kGuardBytes + kThreadStackBytes);
    return false;
  }
  k->stack = stack;
  return true;
}

}  // namespace

bool ReserveMainThreadStack() noexcept {
  const char here = 0;
  const auto top = reinterpret_cast<std::uintptr_t>(&here);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (top < kThreadStackBytes + page) return false;
  const std::uintptr_t lowest = (top - kThreadStackBytes) & ~(page - 1);
  // The system writing there grows the stack down to it as a touch would, but answers EFAULT
  // when the growth cannot be had instead of ending the process. uname's answer, which fits in
  // a page, lies where no frame is yet; the frames that come later overwrite it.
  return ::uname(reinterpret_cast<utsname*>(lowest)) == 0;
}

void* Crew::Kept::serve(void* self) noexcept {
  auto* k = static_cast<Kept*>(self);
  Pool& p = *pool;
  std::unique_lock lock(p.mutex);
  ++p.waited;
  p.started.notify_all();
  for (;;) {
    k->lent.wait(lock, [&] { return k->body != nullptr || k->end; });
    if (k->body == nullptr) return nullptr;  // joined by EndFreeThreads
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
  waitForAll();
}

void Crew::waitForAll() noexcept {
  Pool& p = *pool;
  std::unique_lock lock(p.mutex);
  p.returned.wait(lock, [&] { return running_ == 0; });
}

void EndFreeThreads() noexcept {
  Pool& p = thePool();
  Kept* ending = nullptr;
  {
    std::lock_guard lock(p.mutex);
    ending = p.free;
    p.free = nullptr;
    for (Kept* k = ending; k != nullptr; k = k->nextFree) {
      k->end = true;
      --p.threads;
      k->lent.notify_one();
    }
  }
  while (ending != nullptr) {
    Kept* k = ending;
    ending = k->nextFree;
    ::pthread_join(k->id, nullptr);
    ::munmap(k->stack, kGuardBytes + kThreadStackBytes);
    delete k;
  }
}

void KeepThreads(unsigned count) noexcept {
  Pool& p = thePool();
  std::unique_lock lock(p.mutex);
  const unsigned before = p.threads;
  while (p.threads < count) {
    auto* k = new (std::nothrow) Kept;
    if (k == nullptr || !start(k)) {
      delete k;
      break;
    }
    ++p.threads;
    k->nextFree = p.free;
    p.free = k;
  }
  // A new thread is first queued on its starter's core, behind the starter, until the system
  // moves it: the first thread of a run waited there 4 ms for a core another sat idle beside.
  // Once it has run and waits, the body that wakes it finds it an idle core. Not for long,
  // though: a machine too busy to run it soon gives no idle core either.
  const unsigned target = p.waited + (p.threads - before);
  p.started.wait_for(lock, std::chrono::milliseconds(2), [&] { return p.waited >= target; });
}

unsigned KeptThreads() noexcept {
  Pool& p = thePool();
  std::lock_guard lock(p.mutex);
  return p.threads;
}

}  // namespace sys
