#include "conversion/Batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>

#include "conversion/ConvertFile.h"
#include "platform/graphics/BmpReader.h"
#include "platform/sys/Cpus.h"
#include "platform/sys/DurabilityLedger.h"
#include "platform/sys/Errors.h"
#include "platform/sys/FileName.h"
#include "platform/sys/Parallel.h"

namespace conversion {

namespace {

// How far ahead of the first file not yet written the threads may go. A few files a thread
// always; more, up to a bound, while the streams held stay small: one slow file (a thread's
// first, or a large one) then does not stop the others.
constexpr std::size_t kFilesAheadPerThread = 2;
constexpr std::size_t kMostFilesAheadPerThread = 8;
constexpr std::size_t kMostFilesAhead = 256;
constexpr std::size_t kHeldBytes = 32u << 20;
// A stream buffer larger than this is given back once its file is written, so that a run of
// large pictures keeps no more of them than it holds at once.
constexpr std::size_t kKeptBufferBytes = 1u << 20;

// Whether `name` is a symbolic link: what it leads to may be a target that a file before it
// writes, so what it gave when read ahead is not what one file after another would read.
bool exists(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

bool isLink(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Files encoded side by side, their streams held in memory, and their targets written one
// after another in list order by the engine's ordered sink: the targets' dates follow the
// list, and nothing is written after a failure. Only a stream that replaces an old target is
// written ahead, into an unnamed file, to have its flush done side by side; it takes its date
// when it takes its name.
//
// What one thread would do at each moment is kept:
// - a file's own failure (not a bitmap, cut short, ...) stops the run there, and stops the
//   files after it that are under way;
// - a stream is used only when the file's name still leads to the file that was read; else
//   (a name that is a link to an earlier file's target, or a file changed since) the file is
//   read again in its turn, as one thread reads it then. A failure of a name that is a link is
//   checked the same way before it counts.
class SideBySide {
 public:
  SideBySide(const std::vector<const std::string*>& names, unsigned threads,
             sys::DurabilityLedger& ledger)
      : names_(names),
        ledger_(ledger),
        ahead_(std::min(names.size(), threads * kFilesAheadPerThread)),
        window_(std::min({names.size(), threads * kMostFilesAheadPerThread, kMostFilesAhead})),
        slots_(sys::OrOutOfMemory([&] { return std::make_unique<Slot[]>(window_); })) {}

  // Converts every name or throws the first failure in list order; returns the count.
  std::int32_t run(unsigned threads) {
    sys::InOrder steps;
    steps.make = [this](const sys::Share& share) { make(share); };
    steps.take = [this](const sys::Share& share) { take(share); };
    steps.drop = [this](std::size_t i) { forget(slotOf(i)); };
    steps.release = [] { graphics::ReleaseSpareReaderBuffers(); };
    steps.mostAhead = window_;
    steps.mayGoAhead = [this](std::size_t ahead) {
      return ahead < ahead_ || heldBytes_.load(std::memory_order_relaxed) < kHeldBytes;
    };
    sys::RunInOrder(names_.size(), threads, steps);
    return static_cast<std::int32_t>(names_.size());
  }

 private:
  struct Slot {
    std::unique_ptr<EncodedFile> file;
    std::exception_ptr error;  // of a name that is a link, checked in its turn
    std::size_t bytes = 0;     // of the stream held
  };

  Slot& slotOf(std::size_t i) { return slots_[i % window_]; }

  void make(const sys::Share& share) {
    Slot& slot = slotOf(share.index);
    const std::string& name = *names_[share.index];
    if (!slot.file) slot.file = sys::OrOutOfMemory([] { return std::make_unique<EncodedFile>(); });
    slot.error = nullptr;
    try {
      EncodeFile(name, *slot.file, share.threads);
    } catch (const sys::Stopped&) {
      throw;
    } catch (const sys::OutOfMemoryError&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      if (!isLink(name)) throw;
      slot.error = std::current_exception();
    }
    slot.bytes = slot.file->jpeg.size();
    heldBytes_ += slot.bytes;
    // A file that replaces one must be on the disk before it takes the name: that flush is
    // done here, side by side, rather than in turn. The file takes its date with its name.
    if (!slot.error && exists(slot.file->target)) PrepareTarget(*slot.file);
  }

  void take(const sys::Share& share) {
    Slot& slot = slotOf(share.index);
    const std::string& name = *names_[share.index];
    heldBytes_ -= slot.bytes;
    slot.bytes = 0;
    if (slot.error || !StillLeadsTo(name, slot.file->source)) {
      slot.error = nullptr;
      EncodeFile(name, *slot.file, share.threads);
    }
    ReplaceTarget(*slot.file, ledger_);
    if (slot.file->jpeg.capacity() > kKeptBufferBytes) slot.file.reset();
  }

  void forget(Slot& slot) noexcept {
    heldBytes_ -= slot.bytes;
    slot.bytes = 0;
    slot.error = nullptr;
    slot.file.reset();
  }

  const std::vector<const std::string*>& names_;
  sys::DurabilityLedger& ledger_;  // the batch's
  const std::size_t ahead_;        // files always allowed ahead
  const std::size_t window_;       // files ever allowed ahead, and the slots for them
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::size_t> heldBytes_{0};  // of the streams made and not yet written
};

}  // namespace

std::string ConvertBmpFiles(const std::vector<std::string>& names, unsigned threads) {
  if (threads == 0) threads = sys::UsableCpus();
  std::vector<const std::string*> bmps;
  for (const std::string& name : names) {
    if (sys::HasExtension(name, ".bmp")) bmps.push_back(&name);
  }
  // The window stays open after its batch: it keeps none of the readers' buffers of its threads.
  struct ReleaseReaderBuffers {
    ~ReleaseReaderBuffers() { graphics::ReleaseSpareReaderBuffers(); }
  } releaseReaderBuffers;
  std::int32_t converted = 0;
  sys::DurabilityLedger ledger;
  try {
    if (!bmps.empty()) converted = SideBySide(bmps, threads, ledger).run(threads);
  } catch (...) {
    // The files written before the failure stay, so they are made durable too; the failure
    // is what the user is told of.
    try {
      ledger.sync(threads);
    } catch (...) {  // no memory to say what failed: the first failure is still told
    }
    throw;
  }
  // A file whose flush failed is not converted: the run fails with the system's message.
  ledger.syncOrThrow(threads);
  return BatchReport(static_cast<std::uint64_t>(converted));
}

}  // namespace conversion
