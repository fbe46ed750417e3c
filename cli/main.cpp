// quillon-convert: the window's conversion for scripts and large batches.

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/Options.h"
#include "conversion/Batch.h"
#include "conversion/ConvertFile.h"
#include "platform/sys/Errors.h"
#include "platform/sys/File.h"
#include "platform/sys/FileName.h"
#include "platform/sys/Folder.h"
#include "platform/sys/Thread.h"

namespace {

using Clock = std::chrono::steady_clock;


enum class Outcome : std::uint8_t { Pending, Converted, Skipped, Failed };

struct Folder {
  std::string path;
  std::size_t first = 0, count = 0;  // its jobs
};

class Run {
 public:
  Run(const cli::Options& options, std::vector<std::string> jobs, std::vector<Folder> folders)
      : options_(options),
        jobs_(std::move(jobs)),
        folders_(std::move(folders)),
        outcomes_(jobs_.size(), Outcome::Pending),
        progress_(!options.quiet && ::isatty(STDERR_FILENO)) {}

  int execute(std::atomic<bool>& stop) {
    start_ = Clock::now();
    unsigned workers = options_.jobs;
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = workers;
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(jobs_.size(), 1)));
    // A thread to spare for each worker: each may read its file on a second one as it encodes.
    if (threads >= 2 * workers) readAhead_ = conversion::ReadAhead::On;
    if (workers <= 1) {
      work(stop);
    } else {
      // The main thread is a worker too; a thread the system will not give is one worker less.
      std::vector<std::jthread> pool;
      for (unsigned i = 1; i < workers; ++i) {
        auto t = sys::TryStartThread([&] { work(stop); });
        if (!t) break;
        pool.push_back(std::move(*t));
      }
      work(stop);
      pool.clear();  // joins
    }
    finishProgress();
    // Every file written is on the disk before the report says so.
    try {
      sys::SyncReplacedFiles();
    } catch (const sys::Error& e) {
      fail(e.what());
      syncFailed_ = true;
    }
    return report(stop.load());
  }

 private:
  void work(std::atomic<bool>& stop) {
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::size_t i = next_.fetch_add(1);
      if (i >= jobs_.size()) return;
      outcomes_[i] = convertOne(jobs_[i]);
      done_.fetch_add(1);
      showProgress(false);
    }
  }

  Outcome convertOne(const std::string& path) {
    const std::string target = sys::ChangeFileExt(path, ".jpg");
    struct stat st {};
    if (options_.skipExisting && ::lstat(target.c_str(), &st) == 0) return Outcome::Skipped;
    try {
      conversion::ConvertFile(path, readAhead_);
    } catch (const sys::Error& e) {
      fail(e.what());
      return Outcome::Failed;
    } catch (const std::bad_alloc&) {
      fail("Out of memory");
      return Outcome::Failed;
    }
    if (options_.keepDate) keepDate(path, target);
    return Outcome::Converted;
  }

  static void keepDate(const std::string& source, const std::string& target) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = st.st_mtim;
    ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  void fail(const std::string& message) {
    std::lock_guard<std::mutex> lock(output_);
    clearProgressLine();
    std::fprintf(stderr, "quillon-convert: %s\n", message.c_str());
    std::fflush(stderr);
  }

  void clearProgressLine() {
    if (progressShown_) {
      std::fputs("\r\033[K", stderr);
      progressShown_ = false;
    }
  }

  void showProgress(bool force) {
    if (!progress_) return;
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(output_);
    if (!force && now - lastProgress_ < std::chrono::milliseconds(100)) return;
    lastProgress_ = now;
    const std::size_t done = done_.load();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    const double percent =
        jobs_.empty() ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(jobs_.size());
    std::fprintf(stderr, "\r\033[K%zu/%zu files, %.0f%%, %.1f files/s", done, jobs_.size(), percent,
                 rate);
    std::fflush(stderr);
    progressShown_ = true;
  }

  void finishProgress() {
    if (!progress_) return;
    std::lock_guard<std::mutex> lock(output_);
    clearProgressLine();
  }

  int report(bool stopped) {
    std::size_t converted = 0, skipped = 0, failed = 0;
    for (Outcome o : outcomes_) {
      converted += o == Outcome::Converted;
      skipped += o == Outcome::Skipped;
      failed += o == Outcome::Failed;
    }
    // Each folder's report, as the window gives it for that folder.
    for (const Folder& folder : folders_) {
      std::int32_t count = 0;
      for (std::size_t i = folder.first; i < folder.first + folder.count; ++i) {
        count += outcomes_[i] == Outcome::Converted;
      }
      const std::string text = count == 0 ? conversion::kNoBmpFilesMessage
                                          : std::to_string(count) + " BMP files converted to JPG!";
      if (folders_.size() == 1) {
        std::printf("%s\n", text.c_str());
      } else {
        std::printf("%s: %s\n", folder.path.c_str(), text.c_str());
      }
    }
    std::fflush(stdout);
    const std::size_t notDone = jobs_.size() - converted - skipped - failed;
    if (!options_.quiet) {
      std::fprintf(stderr, "quillon-convert: %zu converted, %zu skipped, %zu failed\n", converted,
                   skipped, failed + notDone);
    }
    if (stopped) return 130;
    return failed + notDone > 0 || syncFailed_ ? 1 : 0;
  }

  const cli::Options& options_;
  std::vector<std::string> jobs_;
  conversion::ReadAhead readAhead_ = conversion::ReadAhead::Off;
  std::vector<Folder> folders_;
  std::vector<Outcome> outcomes_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> done_{0};
  std::mutex output_;
  bool progress_;
  bool progressShown_ = false;
  bool syncFailed_ = false;
  Clock::time_point start_, lastProgress_{};
};

// The folder's files as the window's list would show them with the mask "*.bmp".
std::vector<std::string> bmpFilesOf(const std::string& folder) {
  std::vector<std::string> names = sys::ListFolderFiles(folder, "*.bmp");
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  return names;
}

std::atomic<bool> stopRequested{false};

// Ctrl+C and friends: stop taking new files, let the ones in progress finish whole (their
// temporary files are renamed, or removed), and if that takes too long remove every temporary
// file and leave.
void watchSignals(sigset_t set) {
  int sig = 0;
  if (::sigwait(&set, &sig) != 0) return;
  stopRequested.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  sys::RemoveTemporaryFilesNow();
  ::_exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  sys::IgnoreFileSizeLimitSignal();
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
      std::fprintf(stderr, "quillon-convert: %s\nTry 'quillon-convert --help' for more information.\n",
                   error.c_str());
      return 2;
    case cli::ParseResult::Run:
      break;
  }

  std::vector<std::string> jobs;
  std::vector<Folder> folders;
  for (const std::string& path : options.paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      Folder folder{path, jobs.size(), 0};
      std::string prefix = path;
      if (prefix.back() != '/') prefix += '/';
      for (const std::string& name : bmpFilesOf(path)) jobs.push_back(prefix + name);
      folder.count = jobs.size() - folder.first;
      folders.push_back(folder);
    } else {
      jobs.push_back(path);
    }
  }

  // The workers share one heap that grows in large steps and keeps large blocks for reuse:
  // otherwise their first files contend on the kernel's lock of the memory map, which every
  // new arena, every mapping of a large block and every small heap step takes.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TOP_PAD, 16 << 20);

  // Signals go to one watcher thread; the workers never see them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(watchSignals, set).detach();

  Run run(options, std::move(jobs), std::move(folders));
  return run.execute(stopRequested);
}
