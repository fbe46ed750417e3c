#pragma once
// The process's threads for work side by side: a pool made on first use, that grows to as many
// threads as were ever wanted at once and keeps them until the process ends (or until work that
// ran short of memory ends the free ones to have their stacks' room). A thread that ends
// gives its stack back, which interrupts every core the process runs on (the stack's pages
// leave each core's address cache); one started in the midst of the others' work maps its stack
// under the lock of the memory map that their page faults take. A kept thread does neither.
//
// A thread the system will not give (a process limit, no memory for its stack) is not an
// error: the work goes on with fewer threads. A body runs with what its thread kept from
// earlier bodies: its thread_local objects, and the signal mask of the thread that started it.
// A child made by fork has none of its parent's threads and starts its own.
//
// Work side by side goes through the loops of Parallel.h, which lend these threads; nothing
// else takes them.

#include <cstddef>
#include <functional>

namespace sys {

// The stack a pool thread gets: four times what the conversion's deepest calls need (its tests
// pass on 128 KiB, not on 64), far less than the usual 8 MiB of address space, which a process
// under a limit on its address space would otherwise spend on stacks instead of pictures. The
// sanitizers' frames are larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kThreadStackBytes = 4u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kThreadStackBytes = 4u << 20;
#else
inline constexpr std::size_t kThreadStackBytes = 512u << 10;
#endif
#else
inline constexpr std::size_t kThreadStackBytes = 512u << 10;
#endif

// Gives the calling thread, a program's main thread, which works beside the pool's threads,
// the room for its stack that each of them has: kThreadStackBytes below its caller's frame,
// had now. The system grows a main thread's stack only as it is touched, and when work side by
// side has used up a limit on the address space, a growth that cannot be had ends the process
// (SIGSEGV) where an allocation would fail with "Out of memory" and the work would go on with
// fewer threads. Call at start-up, before any other thread runs. False when the room was not to
// be had (the stack then grows as it is touched, as before).
bool ReserveMainThreadStack() noexcept;

// Threads of the pool lent to run one body each, at once, beside the caller.
class Crew {
 public:
  // Lends up to `count` threads, starting new ones where none is free, each running `body`
  // once. A thread that cannot be had is one fewer.
  Crew(unsigned count, const std::function<void()>& body) noexcept;
  // Waits until every lent thread has run `body`; they are free again then.
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // How many threads were lent.
  unsigned size() const noexcept { return lent_; }
  // Waits until every lent thread has run `body` and is free again.
  void waitForAll() noexcept;

  struct Kept;

 private:
  friend struct Kept;
  unsigned lent_ = 0;
  unsigned running_ = 0;  // lent threads still running the body, under the pool's lock
};

// Starts threads now, without waiting for them, until the pool holds `count`: for a program
// that knows early how many it will want at once, so that its work finds them started.
void KeepThreads(unsigned count) noexcept;

// Ends the threads that are free now and gives their stacks back: for work that ran short of
// memory and goes on alone. The pool starts threads again as work wants them.
void EndFreeThreads() noexcept;

// How many threads the pool holds: for tests.
unsigned KeptThreads() noexcept;

}  // namespace sys
