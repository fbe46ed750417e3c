#include "platform/sys/Parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "platform/sys/Cpus.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Heap.h"
#include "platform/sys/ThreadPool.h"

namespace sys {

namespace {

bool forWantOfMemory(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OutOfMemoryError&) {
    return true;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

class Loop;

// The item a thread works on, and the one its loop runs in.
struct Scope {
  const Loop* loop;
  std::size_t index;
  const Scope* outer;
};
thread_local const Scope* current = nullptr;

class Loop {
 public:
  Loop(std::size_t count, unsigned threads, const InOrder& steps, bool retries)
      : steps_(steps),
        count_(count),
        retries_(retries),
        outer_(current),
        items_(OrOutOfMemory([&] { return std::make_unique<Item[]>(count); })),
        // Every CPU is counted for items side by side; one item alone takes them uncounted.
        threads_(std::max(count > 1 ? CountedThreads(threads) : threads, 1u)),
        width_(static_cast<unsigned>(std::min<std::size_t>(count, threads_))) {}

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void run() {
    {
      const std::function<void()> help = [this] { serve(false); };
      Crew crew(width_ - 1, help);
      crew_ = &crew;
      serve(true);
    }  // every helper has left
    if (failure_) std::rethrow_exception(failure_);
  }

  bool asked(std::size_t i) const noexcept {
    return items_[i].stop.load(std::memory_order_relaxed);
  }

 private:
  enum class State : std::uint8_t { Waiting, Making, Made, Taken };

  struct Item {
    State state = State::Waiting;
    bool retrying = false;    // its thread waits to make it again with fewer threads
    bool handedOver = false;  // to the calling thread, to make it alone
    bool alone = false;       // made last with nothing else under way or held
    unsigned threads = 1;     // its own, when it was made last
    unsigned width = 1;       // the loop's width and threads then
    unsigned shared = 1;
    std::atomic<bool> stop{false};
  };

  std::size_t end() const { return std::min(count_, stopAt_); }

  bool outerStopped() const noexcept {
    for (const Scope* s = outer_; s != nullptr; s = s->outer) {
      if (s->loop->asked(s->index)) return true;
    }
    return false;
  }

  // One thread's part: begins items until none is left to begin (the caller: until the loop is
  // over).
  void serve(bool caller) noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (outerStopped() && next_ < end()) fail(next_, std::make_exception_ptr(Stopped{}));
      if (caller) {
        if (const std::optional<std::size_t> k = handedOver()) {
          items_[*k].handedOver = false;
          if (waitToMakeAgain(*k, lock, true)) serveItem(*k, lock, true);
          continue;
        }
      }
      if (const std::optional<std::size_t> j = beginNext()) {
        serveItem(*j, lock, caller);
        continue;
      }
      if (caller ? over() : next_ >= end()) return;
      // Down to one after a failure for want of memory: the calling thread goes on alone.
      if (!caller && memoryFailed_ && width_ == 1) return;
      changed_.wait(lock);
    }
  }

  // After an item is made or taken: wakes the threads waiting, unless all they can be waiting
  // for is the loop's end and that has not come (a thread woken for nothing costs a core a
  // switch, for each item of a picture's stripes).
  void wake() {
    if (over() || retriers_ > 0 || next_ < end()) changed_.notify_all();
  }

  bool over() const { return taken_ >= end() && making_ == 0 && retriers_ == 0 && !taking_; }

  std::optional<std::size_t> beginNext() {
    while (next_ < end() && items_[next_].state != State::Waiting) ++next_;
    if (next_ >= end() || making_ >= width_) return std::nullopt;
    // An item made again goes before every later one; one before it, dropped while it failed,
    // must still be made first, or the item made again would wait for it for ever.
    if (retriers_ > 0 && next_ > firstRetrying()) return std::nullopt;
    const std::size_t ahead = next_ - taken_;
    // After a failure for want of memory, nothing is held beyond the items under way.
    if (ahead >= (memoryFailed_ ? width_ : steps_.mostAhead)) return std::nullopt;
    if (ahead > 0 && steps_.mayGoAhead && !steps_.mayGoAhead(ahead)) return std::nullopt;
    const std::size_t j = next_++;
    Item& it = items_[j];
    it.state = State::Making;
    it.width = width_;
    it.shared = threads_;
    // Fewer items left to begin than threads: each begun now takes its share of them.
    it.threads = static_cast<unsigned>(std::max<std::size_t>(1, threads_ / (count_ - j)));
    it.alone = width_ == 1 && it.threads == 1 && making_ == 0 && taken_ == j;
    return j;
  }

  template <class Step>
  std::exception_ptr call(const Step& step, std::size_t j) noexcept {
    const Item& it = items_[j];
    const Share share{j, it.threads, it.alone};
    const Scope scope{this, j, outer_};
    const Scope* was = current;
    current = &scope;
    std::exception_ptr error;
    try {
      step(share);
    } catch (...) {
      error = std::current_exception();
    }
    current = was;
    return error;
  }

  // Makes item j, and whatever it leads to: the items it lets be taken, and the item made again
  // after a failure for want of memory.
  void serveItem(std::size_t j, std::unique_lock<std::mutex>& lock, bool caller) noexcept {
    for (;;) {
      Item& it = items_[j];
      ++making_;
      lock.unlock();
      std::exception_ptr error = call(steps_.make, j);
      lock.lock();
      --making_;
      std::optional<std::size_t> again;
      if (it.stop.load(std::memory_order_relaxed)) {
        it.stop.store(false, std::memory_order_relaxed);
        // Asked to stop: after a failure before it, its outcome does not matter; made again
        // with fewer threads before it, it is made again too, unless it is kept as it came.
        if (j >= stopAt_) {
          it.state = State::Waiting;
        } else if (error || steps_.drop) {
          if (!error) steps_.drop(j);
          it.state = State::Waiting;
          next_ = std::min(next_, j);
        } else {
          it.state = State::Made;
          again = takeReady(lock);
        }
      } else if (!error) {
        it.state = State::Made;
        again = takeReady(lock);
      } else if (retries_ && !it.alone && forWantOfMemory(error)) {
        again = j;
      } else {
        fail(j, error);
      }
      wake();
      if (!again) return;
      j = *again;
      noteMemoryFailure(j);
      if (!waitToMakeAgain(j, lock, caller)) return;
    }
  }

  // Takes the items made, from the first not taken, unless another thread is at it. Returns
  // an item to make again when taking it failed for want of memory.
  std::optional<std::size_t> takeReady(std::unique_lock<std::mutex>& lock) {
    if (taking_) return std::nullopt;
    taking_ = true;
    while (taken_ < end() && items_[taken_].state == State::Made) {
      const std::size_t t = taken_;
      if (steps_.take) {
        lock.unlock();
        std::exception_ptr error = call(steps_.take, t);
        lock.lock();
        if (error) {
          taking_ = false;
          changed_.notify_all();
          if (retries_ && !items_[t].alone && forWantOfMemory(error)) {
            items_[t].state = State::Making;
            return t;
          }
          fail(t, error);
          return std::nullopt;
        }
      }
      items_[t].state = State::Taken;
      ++taken_;
    }
    taking_ = false;
    wake();
    return std::nullopt;
  }

  // Item j failed: the first failure in order is the one that goes up; nothing after it is
  // begun, and what is under way after it is asked to stop.
  void fail(std::size_t j, std::exception_ptr error) {
    if (j >= stopAt_) return;
    stopAt_ = j;
    failure_ = std::move(error);
    for (std::size_t k = j + 1; k < count_; ++k) {
      if (items_[k].state == State::Making) items_[k].stop.store(true, std::memory_order_relaxed);
    }
    changed_.notify_all();
  }

  // Item j failed for want of memory: it is made again with fewer threads once fewer items are
  // under way, and alone once it is down to one. Everything after it is asked to stop and
  // dropped, to be made again after it.
  void noteMemoryFailure(std::size_t j) {
    Item& it = items_[j];
    memoryFailed_ = true;
    // Halved from the CPUs there are, where the item had every one.
    threads_ = CountedThreads(threads_);
    if (it.shared == kEveryCpu) it.shared = threads_;
    if (it.threads == kEveryCpu) it.threads = threads_;
    // Failures of items begun at once halve the threads once.
    width_ = std::min(width_, std::max(1u, it.width / 2));
    threads_ = std::min(threads_, std::max(1u, it.shared / 2));
    it.threads = std::max(1u, std::min(it.threads / 2, threads_));
    for (std::size_t k = j + 1; k < count_; ++k) {
      Item& later = items_[k];
      if (later.state == State::Making) {
        later.stop.store(true, std::memory_order_relaxed);
      } else if (later.state == State::Made && steps_.drop) {
        steps_.drop(k);
        later.state = State::Waiting;
      }
    }
    next_ = std::min(next_, j + 1);
    it.retrying = true;
    ++retriers_;
    changed_.notify_all();
  }

  // Waits until item j, which failed for want of memory, may be made again by this thread.
  // Alone, it is made on the calling thread, as one item after another would be: its heap and
  // what it keeps from earlier items are that thread's. False when it is not to be made again
  // here: a failure before it, an item before it made again first, or handed to the caller.
  bool waitToMakeAgain(std::size_t j, std::unique_lock<std::mutex>& lock, bool caller) {
    Item& it = items_[j];
    bool go = false;
    bool ended = false;  // the free threads, with nothing begun or waited for since
    for (;;) {
      if (it.stop.load(std::memory_order_relaxed) || j >= stopAt_) break;
      const bool alone = width_ == 1 && it.threads == 1;
      if (alone && !caller) {
        it.handedOver = true;
        changed_.notify_all();
        return false;
      }
      if (firstRetrying() == j && making_ < width_ &&
          (!alone || (making_ == 0 && taken_ == j && !taking_))) {
        if (alone && !ended) {
          // The other threads' stacks are room it may need: they leave, and end. So is the
          // room the heap's large steps would ask past each block, and what the steps keep
          // for speed, which one thread alone would not hold. Each time an item is made
          // alone: the items made with threads since the last one started threads again.
          ended = true;
          lock.unlock();
          crew_->waitForAll();
          EndFreeThreads();
          if (steps_.release) steps_.release();
          GrowHeapByWhatIsAsked();
          lock.lock();
          continue;
        }
        it.alone = alone;
        it.width = width_;
        it.shared = threads_;
        go = true;
        break;
      }
      // An item before it waits to be begun (dropped after a failure for want of memory while
      // this one waited): with the other threads gone, no one but this thread may be left to
      // make it.
      if (const std::optional<std::size_t> k = beginNext()) {
        serveItem(*k, lock, caller);
        ended = false;
        continue;
      }
      changed_.wait(lock);
      ended = false;
    }
    it.retrying = false;
    --retriers_;
    if (!go) {
      it.stop.store(false, std::memory_order_relaxed);
      it.state = State::Waiting;
      next_ = std::min(next_, j);
    }
    changed_.notify_all();
    return go;
  }

  std::optional<std::size_t> handedOver() const {
    for (std::size_t k = taken_; k < count_; ++k) {
      if (items_[k].handedOver) return k;
    }
    return std::nullopt;
  }

  std::size_t firstRetrying() const {
    for (std::size_t k = taken_; k < count_; ++k) {
      if (items_[k].retrying) return k;
    }
    return count_;
  }

  const InOrder& steps_;
  const std::size_t count_;
  const bool retries_;
  const Scope* const outer_;
  const std::unique_ptr<Item[]> items_;
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned threads_;       // shared among the items
  unsigned width_;         // items made at once at most
  std::size_t next_ = 0;   // no item before it waits to be begun
  std::size_t taken_ = 0;  // every item before it is taken
  std::size_t stopAt_ = ~std::size_t{0};
  unsigned making_ = 0;  // threads making an item
  unsigned retriers_ = 0;
  bool taking_ = false;
  bool memoryFailed_ = false;
  Crew* crew_ = nullptr;  // the threads lent to the loop
  std::exception_ptr failure_;
};

}  // namespace

bool StopRequested() noexcept {
  for (const Scope* s = current; s != nullptr; s = s->outer) {
    if (s->loop->asked(s->index)) return true;
  }
  return false;
}

void ThrowIfStopped() {
  if (StopRequested()) throw Stopped{};
}

void ParallelFor(std::size_t count, unsigned threads,
                 const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  InOrder steps;
  steps.make = [&](const Share& share) { body(share.index); };
  Loop(count, threads, steps, false).run();
}

void ParallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body,
                 const std::function<void(std::size_t)>& inOrder) {
  if (count == 0) return;
  InOrder steps;
  steps.make = [&](const Share& share) { body(share.index); };
  steps.take = [&](const Share& share) { inOrder(share.index); };
  Loop(count, threads, steps, false).run();
}

void RunInOrder(std::size_t count, unsigned threads, const InOrder& steps) {
  if (count == 0) return;
  Loop(count, threads, steps, true).run();
}

}  // namespace sys
