// quillon-convert: the window's conversion for scripts and large batches.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/Dates.h"
#include "cli/Options.h"
#include "cli/Plan.h"
#include "cli/Progress.h"
#include "cli/Reasons.h"
#include "cli/Records.h"
#include "cli/Signals.h"
#include "cli/UsersLocale.h"
#include "cli/Watch.h"
#include "conversion/ConvertFile.h"
#include "conversion/EncodeBmp.h"
#include "platform/graphics/Jpeg.h"
#include "platform/sys/Cpus.h"
#include "platform/sys/Descriptors.h"
#include "platform/sys/DurabilityLedger.h"
#include "platform/sys/Errors.h"
#include "platform/sys/Heap.h"
#include "platform/sys/Parallel.h"
#include "platform/sys/ThreadPool.h"

namespace {

using cli::Job;

conversion::EncodeOptions encodeOptionsOf(const cli::Options& options) {
  conversion::EncodeOptions o;
  o.jpeg.quality = options.quality;
  o.jpeg.optimize = options.optimize;
  o.jpeg.progressive = options.progressive;
  o.jpeg.grayscale = options.grayscale;
  switch (options.sampling) {
    case cli::Options::Sampling::S420:
      o.jpeg.sampling = graphics::JpegSampling::Half;
      break;
    case cli::Options::Sampling::S422:
      o.jpeg.sampling = graphics::JpegSampling::HalfWide;
      break;
    case cli::Options::Sampling::S444:
      o.jpeg.sampling = graphics::JpegSampling::Full;
      break;
  }
  o.keepMetadata = options.keepMetadata;
  return o;
}
using cli::Outcome;
using cli::Result;

// Every folder above each target, made where missing; a failure shows as the file's own.
void makeFolders(const std::vector<Job>& jobs) {
  std::set<std::string> made;
  for (const Job& job : jobs) {
    const std::string folder = cli::FolderPartOf(job.target);
    if (!job.refusal.empty() || !made.insert(folder).second) continue;
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
      ::mkdir(folder.substr(0, slash).c_str(), 0777);
      if (slash == std::string::npos) break;
    }
  }
}

class Run {
 public:
  Run(const cli::Options& options, cli::Plan plan)
      : options_(options),
        encoding_(encodeOptionsOf(options)),
        plan_(std::move(plan)),
        records_(options_, plan_),
        progress_(options) {}

  int execute(const std::atomic<int>& stop) {
    records_.sayPathFailures();
    if (options_.dryRun) return cli::DryRun(options_, plan_);
    if (!options_.output.empty()) makeFolders(plan_.jobs);

    progress_.start();
    // A file alone is offered every CPU for its stripes, counted only if its picture is worth
    // them.
    const unsigned threads = options_.jobs != 0       ? options_.jobs
                             : plan_.jobs.size() == 1 ? sys::kEveryCpu
                                                      : sys::UsableCpus();
    // Files side by side may each write a message at once: the locale is taken before.
    if (std::min<std::size_t>(plan_.jobs.size(), threads) > 1) cli::TakeUsersLocale(false);
    // Files side by side, the main thread's among them; a thread the system will not give is
    // one fewer. Each file's outcome is its own, except a failure for want of memory while
    // others are under way: that file is converted again with fewer threads, down to one
    // alone, before it counts.
    sys::InOrder steps;
    steps.make = [&](const sys::Share& share) {
      if (stop.load(std::memory_order_relaxed) != 0) return;  // not started
      Result result = convertOne(plan_.jobs[share.index], share);
      finished(share.index, std::move(result));
    };
    try {
      sys::RunInOrder(plan_.jobs.size(), threads, steps);
    } catch (const std::bad_alloc&) {
      // No memory even to keep track of the files: those not done are reported not started.
    } catch (const sys::OutOfMemoryError&) {
    }
    finishProgress();
    // Every file written is on the disk before the report says so; one that is not, failed.
    records_.unconfirmed(ledger_.sync(threads));
    return records_.report(stop.load());
  }

 private:
  // One file's outcome. A failure for want of memory goes up unless the file was converted
  // alone, so that it is converted again with fewer threads; so does a stop asked of it.
  Result convertOne(const Job& job, const sys::Share& share) {
    try {
      try {
        return attempt(job, share.threads);
      } catch (const sys::OutOfMemoryError& e) {
        if (!share.alone) throw;
        return cli::Failure(job.source, e);
      } catch (const std::bad_alloc&) {
        if (!share.alone) throw;
        return {Outcome::Failed, false, job.source, "Out of memory"};
      }
    } catch (const sys::Stopped&) {
      throw;
    } catch (const sys::OutOfMemoryError&) {
      if (!share.alone) throw;
    } catch (const std::bad_alloc&) {
      if (!share.alone) throw;
    } catch (...) {
    }
    Result result;  // not even the message could be had
    result.outcome = Outcome::Failed;
    result.outOfMemory = true;
    return result;
  }

  Result attempt(const Job& job, unsigned threads) {
    if (job.sameAs != Job::kNone) return {Outcome::Repeated, false, {}, {}};
    if (!job.refusal.empty()) return {Outcome::Failed, false, job.subject, job.refusal};
    if (options_.skipExisting && cli::JpegFileExists(job.target)) {
      return {Outcome::Skipped, false, {}, {}};
    }
    // A failure is about the source until the stream is complete, and about the target from
    // then on.
    const std::string* subject = &job.source;
    try {
      Stream stream(*this);
      conversion::EncodeFile(job.source, job.target, encoding_, stream.file(), threads);
      subject = &job.target;
      conversion::ReplaceTarget(stream.file(), ledger_);
    } catch (const sys::OutOfMemoryError&) {
      throw;  // converted again with fewer threads, or its own message
    } catch (const sys::Error& e) {
      return cli::Failure(*subject, e);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      return {Outcome::Failed, false, *subject, e.what()};
    }
    if (options_.keepDate) cli::KeepDate(job.source, job.target);
    return {Outcome::Converted, false, {}, {}};
  }

  // A stream buffer, kept from file to file by the run rather than by each thread (a
  // thread_local with a destructor ends the process when a thread first takes it without the
  // memory to note it), and so within reach of whichever thread runs short of memory.
  class Stream {
   public:
    explicit Stream(Run& run) : run_(run) {
      {
        std::lock_guard hold(run_.streamsLock_);
        if (!run_.streams_.empty()) {
          file_ = std::move(run_.streams_.back());
          run_.streams_.pop_back();
        }
      }
      if (!file_) file_ = std::make_unique<conversion::EncodedFile>();
    }
    ~Stream() {
      std::lock_guard hold(run_.streamsLock_);
      try {
        run_.streams_.push_back(std::move(file_));
      } catch (...) {  // not kept: freed here
      }
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    conversion::EncodedFile& file() { return *file_; }

   private:
    Run& run_;
    std::unique_ptr<conversion::EncodedFile> file_;
  };

  // Results are kept under the lock: the JSON lines of other workers read them.
  void finished(std::size_t i, Result&& result) noexcept {
    done_.fetch_add(1);
    std::lock_guard<std::mutex> lock(output_);
    const Result& r = records_.keep(i, std::move(result));
    if (r.outcome == Outcome::Failed) {
      progress_.clear();
      records_.sayFailure(i);
    }
    try {
      records_.printDone(false);
      progress_.show(done_.load(), plan_.jobs.size());
    } catch (...) {  // no memory for them now: the records come at the end
    }
  }

  void finishProgress() {
    std::lock_guard<std::mutex> lock(output_);
    progress_.clear();
  }

  const cli::Options& options_;
  const conversion::EncodeOptions encoding_;
  cli::Plan plan_;
  std::atomic<std::size_t> done_{0};
  std::mutex output_;  // guards the records and the progress line while the workers run
  std::mutex streamsLock_;
  std::vector<std::unique_ptr<conversion::EncodedFile>> streams_;  // not in use now
  cli::Records records_;
  cli::ProgressLine progress_;
  sys::DurabilityLedger ledger_;  // what the run wrote, made durable at its end
};

// `-`: one BMP file from standard input, its JPEG file to standard output.
int convertStandardInput(const cli::Options& options, unsigned threads) {
  if (::isatty(STDOUT_FILENO)) {
    cli::Say("standard output", "is a terminal: no JPEG file written to it");
    return 1;
  }
  std::vector<std::uint8_t> bytes;
  graphics::JpegBuffer jpeg;
  try {
    std::uint8_t chunk[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const sys::StreamReadError e({errno});
        cli::Say("standard input", cli::Failure("", e).message);
        return 1;
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // The one picture gets every thread the run may use.
    conversion::EncodeBmp(bytes, jpeg, encodeOptionsOf(options), threads);
  } catch (const sys::Error& e) {
    cli::Say("standard input", cli::Failure("", e).message);
    return 1;
  } catch (const std::bad_alloc&) {
    cli::Say("standard input", "Out of memory");
    return 1;
  }
  bytes = {};
  for (std::size_t done = 0; done < jpeg.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, jpeg.data() + done, jpeg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const sys::StreamWriteError e({n < 0 ? errno : 0});
      cli::Say("standard output", cli::Failure("", e).message);
      return 1;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A run of up to this many files keeps no more open than the table of open files holds from
// the start.
constexpr std::size_t kFewFiles = 32;

// Whether a folder is among the paths, as `statuses` found them.
bool namesAFolder(const std::vector<cli::PathStatus>& statuses) {
  return std::any_of(statuses.begin(), statuses.end(),
                     [](const cli::PathStatus& s) { return s.folder(); });
}

// The smallest file that may hold a picture worth stripes: two stripes of 96 Ki pixels at one
// byte a pixel. Smaller pictures of fewer bits a pixel, or run-length ones, start their
// threads as they need them.
constexpr off_t kStripesWorthBytes = 192 * 1024;

// How many threads the run will keep busy at once, guessed from its paths before it is
// planned: a folder may hold a file for every thread, a file large enough for stripes takes
// them all, and a small file one. Never more than -j asks, nor than the cores, which would not
// run them at once; those are counted only once a second thread is wanted.
unsigned threadsWanted(const cli::Options& options, const std::vector<cli::PathStatus>& statuses) {
  if (options.jobs == 1) return 1;
  unsigned most = options.jobs;  // 0 until the cores are counted
  bool counted = false;
  const auto cores = [&] {
    if (!counted) most = most == 0 ? sys::UsableCpus() : std::min(most, sys::UsableCpus());
    counted = true;
    return most;
  };
  unsigned wanted = 0;
  for (const cli::PathStatus& status : statuses) {
    if (wanted >= 1 && wanted >= cores()) break;
    if (!status.found) continue;
    const struct stat& st = status.st;
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size >= kStripesWorthBytes)) {
      return cores();
    }
    ++wanted;
  }
  return wanted <= 1 ? 1 : std::min(wanted, cores());
}

int run(int argc, char** argv) {
  cli::Options options;
  std::string error;
  switch (cli::ParseOptions(argc, argv, options, error)) {
    case cli::ParseResult::Help:
      std::fputs(cli::kUsage, stdout);
      return 0;
    case cli::ParseResult::Version:
      std::printf("quillon-convert %s\n", cli::kVersion);
      return 0;
    case cli::ParseResult::Error:
      if (!error.empty()) std::fprintf(stderr, "quillon-convert: %s\n", error.c_str());
      std::fputs("Try 'quillon-convert --help' for more information.\n", stderr);
      return 2;
    case cli::ParseResult::Run:
      break;
  }
  const auto threads = [&options] { return options.jobs != 0 ? options.jobs : sys::UsableCpus(); };
  if (options.paths.front() == "-") {
    cli::TakeUsersLocale();
    // The one picture is offered every CPU, counted only if it is worth stripes.
    return convertStandardInput(options, options.jobs != 0 ? options.jobs : sys::kEveryCpu);
  }
  // Before any thread allocates: the arena a thread first takes is the one it keeps.
  sys::SetUpHeapForWorkers();
  // Each path is looked at once, for all that ask before the run.
  const std::vector<cli::PathStatus> statuses =
      options.watch ? std::vector<cli::PathStatus>{} : cli::StatusOfPaths(options);
  // A batch keeps many files open at once, a watch too.
  const bool folder = options.watch || namesAFolder(statuses);
  if (folder || options.paths.size() > kFewFiles) sys::MakeRoomForOpenFiles();
  if (options.watch) {
    cli::TakeUsersLocale();
    return cli::Watch(options, encodeOptionsOf(options), threads());
  }

  // From here on a signal stops the run, leaving no temporary file behind.
  cli::WatchSignals();
  // The threads the run will want besides this one are started at once, while it plans, so
  // that a picture encoded as stripes finds them ready: a thread started in the midst of the
  // others' work waits for the memory map's lock that their page faults take.
  if (!options.dryRun) sys::KeepThreads(threadsWanted(options, statuses) - 1);
  // A folder's names are put in the user's order as it is listed; a run of files takes the
  // parts of the locale as it needs them, or all of them before its files go side by side.
  if (folder) cli::TakeUsersLocale();

  cli::Plan plan = cli::MakePlan(options, statuses);

  Run conversion(options, std::move(plan));
  return conversion.execute(cli::StopSignal());
}

}  // namespace

int main(int argc, char** argv) {
  // First, while the address space has room: the stacks of every thread but this one are had
  // whole when the thread starts.
  sys::ReserveMainThreadStack();
  sys::IgnoreFileSizeLimitSignal();
  // Nothing may end the program before its report: what escapes is one line and exit status 1.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("quillon-convert: Out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillon-convert: %s\n", e.what());
  }
  return 1;
}
