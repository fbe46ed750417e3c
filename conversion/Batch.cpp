#include "conversion/Batch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "conversion/ConvertFile.h"
#include "platform/sys/Cpus.h"
#include "platform/sys/DurabilityLedger.h"
#include "platform/sys/Errors.h"
#include "platform/sys/FileName.h"
#include "platform/sys/Thread.h"

namespace conversion {

namespace {

// How far ahead of the first file not yet named the threads may go. A few files a thread
// always; more, up to a bound on the open unnamed files, while the streams held stay small:
// one slow file (a thread's first, or a large one) then does not stop the others.
constexpr std::size_t kFilesAheadPerThread = 2;
constexpr std::size_t kMostFilesAheadPerThread = 8;
constexpr std::size_t kMostFilesAhead = 256;
constexpr std::size_t kHeldBytes = 32u << 20;
// A stream buffer larger than this is given back once its file is named, so that a run of
// large pictures keeps no more of them than it holds at once.
constexpr std::size_t kKeptBufferBytes = 1u << 20;

// Whether a failure may be owed to the files held ahead (their memory) rather than to the file.
bool mayBeOwedToTheOthers(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const sys::OutOfMemoryError&) {
    return true;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Files encoded side by side, and written ahead into unnamed files no one can see; their
// targets are named strictly in list order, by whichever thread finishes the first file not
// yet named: it names that one and every later one that is ready, while the others go on.
//
// What one thread would do at each moment is kept:
// - a file's own failure (not a bitmap, cut short, ...) stops the run there: nothing more is
//   named, and the calling thread throws it once every thread has stopped;
// - a stream is used only when the file's name still leads to the file that was read (a name
//   that is a link to an earlier file's target is read by one thread as that file was
//   written); and a failure that the files held ahead may have caused (memory, a disk filling
//   up, open files) is not trusted. Then everything held is dropped, and the run goes on from
//   that file one file at a time, as one thread runs it.
class SideBySide {
 public:
  SideBySide(std::vector<const std::string*> names, unsigned threads, sys::DurabilityLedger& ledger)
      : ledger_(ledger),
        names_(std::move(names)),
        ahead_(std::min(names_.size(), threads * kFilesAheadPerThread)),
        window_(std::min({names_.size(), threads * kMostFilesAheadPerThread, kMostFilesAhead})),
        slots_(new Slot[window_]) {}

  ~SideBySide() { stopAll(); }

  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;

  // Converts every name or throws the first failure in list order; returns the count.
  std::int32_t run(unsigned threads) {
    // The calling thread is one of them; a thread the system will not give is one less. They
    // start work together once all are started: mapping a new thread's stack waits on the
    // same lock of the memory map as the first touch of the others' fresh buffers.
    workers_.reserve(threads - 1);  // before any starts: nothing below fails for memory
    for (unsigned i = 1; i < threads; ++i) {
      auto worker = sys::TryStartThread([this] { work(); });
      if (!worker) break;
      workers_.push_back(std::move(*worker));
    }
    {
      std::lock_guard lock(mutex_);
      started_ = true;
      threads_ = static_cast<unsigned>(workers_.size() + 1);
    }
    slotFreed_.notify_all();
    work();
    {
      std::unique_lock lock(mutex_);
      allWritten_.wait(lock, [&] { return written_ == names_.size() || failure_ || alone_; });
    }
    stopAll();
    if (failure_) std::rethrow_exception(failure_);
    slots_.reset();  // what was held ahead, streams and unnamed files
    std::int32_t converted = static_cast<std::int32_t>(written_);
    for (std::size_t i = written_; i < names_.size(); ++i) {
      ConvertFile(*names_[i], ledger_, ReadAhead::Off, threads);
      ++converted;
    }
    return converted;
  }

 private:
  struct Slot {
    std::unique_ptr<EncodedFile> file = std::make_unique<EncodedFile>();
    std::exception_ptr error;
    bool done = false;
  };

  // What naming the first file not yet named came to.
  enum class Named { Done, Failed, NotTrusted };

  Slot& slotOf(std::size_t i) { return slots_[i % window_]; }

  // Under the lock: whether the next file may be taken now.
  bool mayTakeNext() const {
    const std::size_t ahead = next_ - written_;
    return ahead < ahead_ || (ahead < window_ && heldBytes_ < kHeldBytes);
  }

  void stopAll() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    slotFreed_.notify_all();
    workers_.clear();  // joins
  }

  static void encode(const std::string& name, Slot& slot, unsigned threads) noexcept {
    slot.error = nullptr;
    try {
      EncodeFile(name, *slot.file, ReadAhead::Off, threads);
    } catch (...) {
      slot.error = std::current_exception();
    }
  }

  Named nameTarget(const std::string& name, Slot& slot) noexcept {
    // A name that leads elsewhere now, or to nothing that could be opened, is read again in
    // turn with nothing held.
    if (!StillLeadsTo(name, slot.file->source)) return Named::NotTrusted;
    if (slot.error) return mayBeOwedToTheOthers(slot.error) ? Named::NotTrusted : Named::Failed;
    try {
      ReplaceTarget(*slot.file, ledger_);
    } catch (...) {
      // Its checks come in turn, but the unnamed files ahead hold disk space and descriptors.
      return Named::NotTrusted;
    }
    return Named::Done;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // A file is taken when its slot is free, so a few files at most are held ahead.
      slotFreed_.wait(
          lock, [&] { return stop_ || (started_ && (next_ >= names_.size() || mayTakeNext())); });
      if (stop_ || next_ >= names_.size()) return;
      const std::size_t i = next_++;
      Slot& slot = slotOf(i);
      // At the tail, fewer files are left to start than there are threads: each file started
      // now takes its share of them to encode its picture as stripes (the same bytes).
      const auto stripeThreads =
          static_cast<unsigned>(std::max<std::size_t>(1, threads_ / (names_.size() - i)));
      lock.unlock();
      encode(*names_[i], slot, stripeThreads);
      if (!slot.error) PrepareTarget(*slot.file);
      lock.lock();
      slot.done = true;
      heldBytes_ += slot.file->jpeg.size();
      nameReady(lock);
    }
  }

  // With the lock held: unless another thread is at it, names the files that are ready from
  // the first not yet named, in order. A file another thread makes ready meanwhile is seen
  // here before the naming ends.
  void nameReady(std::unique_lock<std::mutex>& lock) {
    if (naming_) return;
    naming_ = true;
    while (!stop_ && written_ < names_.size() && slotOf(written_).done) {
      Slot& head = slotOf(written_);
      const std::string& text = *names_[written_];
      lock.unlock();
      const Named named = nameTarget(text, head);
      lock.lock();
      if (named != Named::Done) {
        // naming_ stays set: nothing more is named by the workers
        if (named == Named::Failed) failure_ = head.error;
        alone_ = named == Named::NotTrusted;
        stop_ = true;
        slotFreed_.notify_all();
        allWritten_.notify_all();
        return;
      }
      head.done = false;
      heldBytes_ -= head.file->jpeg.size();
      if (head.file->jpeg.capacity() > kKeptBufferBytes) {
        try {
          head.file = std::make_unique<EncodedFile>();
        } catch (const std::bad_alloc&) {
          // then the large buffer stays
        }
      }
      ++written_;
      slotFreed_.notify_one();
    }
    naming_ = false;
    if (written_ == names_.size()) allWritten_.notify_all();
  }

  sys::DurabilityLedger& ledger_;  // the batch's
  const std::vector<const std::string*> names_;
  const std::size_t ahead_;   // files always allowed ahead
  const std::size_t window_;  // files ever allowed ahead, and the slots for them
  std::unique_ptr<Slot[]> slots_;
  std::mutex mutex_;
  std::condition_variable slotFreed_, allWritten_;
  std::size_t next_ = 0;       // the next file to encode
  std::size_t written_ = 0;    // files whose targets are named
  std::size_t heldBytes_ = 0;  // of the streams ready and not yet named
  bool started_ = false;       // every worker is started
  unsigned threads_ = 1;       // the workers started, the calling thread included
  bool naming_ = false;        // a thread is naming targets
  bool stop_ = false;
  bool alone_ = false;  // the rest goes one file at a time, from written_
  std::exception_ptr failure_;
  std::vector<sys::Thread> workers_;
};

}  // namespace

std::string ConvertBmpFiles(const std::vector<std::string>& names, unsigned threads) {
  if (threads == 0) threads = sys::UsableCpus();
  std::vector<const std::string*> bmps;
  for (const std::string& name : names) {
    if (sys::HasExtension(name, ".bmp")) bmps.push_back(&name);
  }
  // One file alone takes every thread, to encode its picture as stripes.
  const unsigned cores = threads;
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, bmps.size()));
  std::int32_t converted = 0;
  sys::DurabilityLedger ledger;
  try {
    if (threads <= 1) {
      for (const std::string* name : bmps) {
        ConvertFile(*name, ledger, ReadAhead::Off, cores);
        ++converted;
      }
    } else {
      SideBySide batch(std::move(bmps), threads, ledger);
      converted = batch.run(threads);
    }
  } catch (...) {
    // The files written before the failure stay, so they are made durable too; the failure
    // is what the user is told of.
    try {
      ledger.sync();
    } catch (...) {  // no memory to say what failed: the first failure is still told
    }
    throw;
  }
  // A file whose flush failed is not converted: the run fails with the system's message.
  ledger.syncOrThrow();
  return BatchReport(static_cast<std::uint64_t>(converted));
}

}  // namespace conversion
