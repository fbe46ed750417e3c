// quillon-convert: the window's conversion for scripts and large batches.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/Json.h"
#include "cli/Options.h"
#include "cli/Plan.h"
#include "conversion/ConvertFile.h"
#include "conversion/EncodeBmp.h"
#include "conversion/Report.h"
#include "platform/graphics/Jpeg.h"
#include "platform/sys/Errors.h"
#include "platform/sys/File.h"
#include "platform/sys/Heap.h"
#include "platform/sys/Thread.h"

namespace {

using Clock = std::chrono::steady_clock;
using cli::Job;

// One line on standard error: the program, the file the message is about, the message.
void say(const std::string& subject, const std::string& message) {
  std::fprintf(stderr, "quillon-convert: %s: %s\n", subject.c_str(), message.c_str());
  std::fflush(stderr);
}

// Why a source could not be opened, as the system tells it once more.
std::string openReason(const std::string& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return cli::ReasonOf(errno);
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (stated && S_ISDIR(st.st_mode)) return cli::ReasonOf(EISDIR);
  if (stated && !S_ISREG(st.st_mode)) return "not a regular file";
  return {};
}

// Why a target could not be created: what stands in its place, or its folder, or `err`.
std::string createReason(const std::string& target, int err) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return cli::ReasonOf(EISDIR);
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0) {
      return cli::ReasonOf(EACCES);
    }
  }
  if (::access(cli::FolderPartOf(target).c_str(), W_OK | X_OK) != 0) return cli::ReasonOf(errno);
  return err != 0 ? cli::ReasonOf(err) : std::string();
}

std::string withReason(const std::string& message, const std::string& reason) {
  return reason.empty() ? message : message + " (" + reason + ")";
}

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

// A count as the user's locale writes it: "12,345", "12.345", "12 345" or "12345".
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  const struct lconv* numbers = std::localeconv();
  const std::string separator = numbers->thousands_sep;
  const char* grouping = numbers->grouping;
  if (separator.empty() || grouping == nullptr || *grouping <= 0 || *grouping == CHAR_MAX) {
    return digits;
  }
  // Groups from the right; the last size given repeats.
  std::string out;
  std::size_t end = digits.size();
  int size = *grouping;
  while (end > static_cast<std::size_t>(size) && size > 0 && size != CHAR_MAX) {
    out.insert(0, separator + digits.substr(end - static_cast<std::size_t>(size),
                                            static_cast<std::size_t>(size)));
    end -= static_cast<std::size_t>(size);
    if (grouping[1] != '\0') size = *++grouping;
  }
  return digits.substr(0, end) + out;
}

// "1:05" or "2:03:04".
std::string clockText(double seconds) {
  const auto s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

enum class Outcome : std::uint8_t { Pending, Converted, Skipped, Failed, Repeated };

struct Result {
  Outcome outcome = Outcome::Pending;
  bool outOfMemory = false;  // even the message could not be made
  std::string subject, message;
};

class Run {
 public:
  Run(const cli::Options& options, cli::Plan plan)
      : options_(options),
        plan_(std::move(plan)),
        results_(plan_.jobs.size()),
        progress_(showsProgress(options)) {}

  int execute(const std::atomic<int>& stop) {
    for (const cli::PathFailure& failure : plan_.failures) {
      say(failure.path, failure.message);
      if (options_.json) {
        std::puts(
            cli::JsonLine(
                {{"source", failure.path}, {"status", "failed"}, {"message", failure.message}})
                .c_str());
      }
    }
    if (options_.dryRun) return dryRun();
    if (!options_.output.empty()) makeFolders(plan_.jobs);

    start_ = Clock::now();
    unsigned workers = options_.jobs;
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = workers;
    threads_ = threads;
    workers = static_cast<unsigned>(
        std::min<std::size_t>(workers, std::max<std::size_t>(plan_.jobs.size(), 1)));
    // A thread to spare for each worker: each may read its file on a second one as it encodes.
    if (threads >= 2 * workers) readAhead_ = conversion::ReadAhead::On;
    {
      // The main thread is a worker too; a thread the system will not give is one worker less.
      std::vector<sys::Thread> pool;
      try {
        pool.reserve(workers - 1);  // so that keeping a started thread cannot fail
      } catch (const std::bad_alloc&) {
        workers = 1;
      }
      for (unsigned i = 1; i < workers; ++i) {
        auto t = sys::TryStartThread([&] { work(stop); });
        if (!t) break;
        pool.push_back(std::move(*t));
      }
      work(stop);
    }  // joins
    finishProgress();
    // Every file written is on the disk before the report says so.
    try {
      sys::SyncReplacedFiles();
    } catch (const sys::Error& e) {
      std::fprintf(stderr, "quillon-convert: %s\n", e.what());
      syncFailed_ = true;
    }
    return report(stop.load());
  }

 private:
  static bool showsProgress(const cli::Options& options) {
    const char* term = std::getenv("TERM");
    return !options.quiet && !options.dryRun && ::isatty(STDERR_FILENO) &&
           !(term != nullptr && std::strcmp(term, "dumb") == 0);
  }

  // Takes the next file until there is none or the run is stopped. Lets nothing out.
  void work(const std::atomic<int>& stop) noexcept {
    for (;;) {
      if (stop.load(std::memory_order_relaxed) != 0) return;
      const std::size_t i = next_.fetch_add(1);
      if (i >= plan_.jobs.size()) return;
      Result result;
      convertOne(plan_.jobs[i], threadsFor(i), result);
      finished(i, std::move(result));
    }
  }

  // Cores no other file will take: with fewer files left to start than threads, each file
  // started now gets its share of the threads to encode its picture as stripes (one large file
  // gets them all, the last files of a batch what the finished workers leave).
  unsigned threadsFor(std::size_t i) const {
    const std::size_t left = plan_.jobs.size() - i;
    return static_cast<unsigned>(std::max<std::size_t>(1, threads_ / left));
  }

  void convertOne(const Job& job, unsigned threads, Result& result) noexcept {
    try {
      result = attempt(job, threads);
    } catch (...) {  // not even the message could be had
      result.outcome = Outcome::Failed;
      result.outOfMemory = true;
    }
  }

  Result attempt(const Job& job, unsigned threads) {
    if (job.sameAs != Job::kNone) return {Outcome::Repeated, false, {}, {}};
    if (!job.refusal.empty()) return {Outcome::Failed, false, job.subject, job.refusal};
    struct stat st {};
    if (options_.skipExisting && ::lstat(job.target.c_str(), &st) == 0) {
      return {Outcome::Skipped, false, {}, {}};
    }
    errno = 0;  // what the system says of a failure, where it said something
    try {
      conversion::ConvertFile(job.source, job.target, options_.quality, readAhead_, threads);
    } catch (const sys::Error& e) {
      return described(e, job, errno);
    } catch (const std::bad_alloc&) {
      return {Outcome::Failed, false, job.source, "Out of memory"};
    } catch (const std::exception& e) {
      return {Outcome::Failed, false, job.source, e.what()};
    }
    if (options_.keepDate) keepDate(job.source, job.target);
    return {Outcome::Converted, false, {}, {}};
  }

  // The conversion's own message, about the file it concerns, with the system's reason.
  static Result described(const sys::Error& e, const Job& job, int err) {
    Result r{Outcome::Failed, false, job.source, e.what()};
    if (dynamic_cast<const sys::FileOpenError*>(&e) != nullptr) {
      r.message = withReason(r.message, openReason(job.source));
    } else if (dynamic_cast<const sys::FileCreateError*>(&e) != nullptr) {
      r.subject = job.target;
      r.message = withReason(r.message, createReason(job.target, err));
    } else if (dynamic_cast<const sys::StreamWriteError*>(&e) != nullptr) {
      r.subject = job.target;
      r.message = withReason(r.message, err != 0 ? cli::ReasonOf(err) : std::string());
    } else if (dynamic_cast<const sys::StreamReadError*>(&e) != nullptr && err != 0) {
      r.message = withReason(r.message, cli::ReasonOf(err));
    }
    return r;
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

  // Results are kept under the lock: the JSON lines of other workers read them.
  void finished(std::size_t i, Result&& result) noexcept {
    done_.fetch_add(1);
    std::lock_guard<std::mutex> lock(output_);
    results_[i] = std::move(result);
    const Result& r = results_[i];
    if (r.outcome == Outcome::Failed) {
      clearProgressLine();
      if (r.outOfMemory) {
        std::fprintf(stderr, "quillon-convert: %s: Out of memory\n", plan_.jobs[i].source.c_str());
      } else {
        say(r.subject, r.message);
      }
    }
    try {
      printRecords(false);
      showProgress();
    } catch (...) {  // no memory for them now: the records come at the end
    }
  }

  // The JSON lines of the files done, in the order of the files: those of every file up to
  // the first not done yet, or of all at the end, files never started among them.
  void printRecords(bool all) {
    if (!options_.json) return;
    for (; printed_ < plan_.jobs.size(); ++printed_) {
      const Result& r = results_[printed_];
      if (r.outcome == Outcome::Pending && !all) break;
      if (r.outcome == Outcome::Repeated) continue;
      const Job& job = plan_.jobs[printed_];
      const char* status = r.outcome == Outcome::Converted ? "converted"
                           : r.outcome == Outcome::Skipped ? "skipped"
                           : r.outcome == Outcome::Failed  ? "failed"
                                                           : "not started";
      std::vector<std::pair<std::string_view, std::string_view>> fields = {
          {"source", job.source}, {"target", job.target}, {"status", status}};
      if (r.outcome == Outcome::Failed) {
        fields.emplace_back("message", r.outOfMemory ? std::string_view("Out of memory")
                                                     : std::string_view(r.message));
      }
      std::puts(cli::JsonLine(fields).c_str());
    }
    std::fflush(stdout);
  }

  void clearProgressLine() {
    if (progressShown_) {
      std::fputs("\r\033[K", stderr);
      progressShown_ = false;
    }
  }

  // "12/300 files, 4%, 3.2 files/s, 1:30 left", numbers as the user's locale writes them.
  void showProgress() {
    if (!progress_) return;
    const auto now = Clock::now();
    if (now - lastProgress_ < std::chrono::milliseconds(100)) return;
    lastProgress_ = now;
    const std::size_t done = done_.load(), total = plan_.jobs.size();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / total;
    char left[48] = "";
    if (rate > 0 && done < total) {
      std::snprintf(left, sizeof left, ", %s left",
                    clockText(static_cast<double>(total - done) / rate).c_str());
    }
    std::fprintf(stderr, "\r\033[K%s/%s files, %.0f%%, %.1f files/s%s", grouped(done).c_str(),
                 grouped(total).c_str(), percent, rate, left);
    std::fflush(stderr);
    progressShown_ = true;
  }

  void finishProgress() {
    std::lock_guard<std::mutex> lock(output_);
    clearProgressLine();
  }

  struct Counts {
    std::size_t converted = 0, skipped = 0, failed = 0, notStarted = 0;
    void add(Outcome o) {
      converted += o == Outcome::Converted;
      skipped += o == Outcome::Skipped;
      failed += o == Outcome::Failed;
      notStarted += o == Outcome::Pending;
    }
  };

  Outcome outcomeOf(std::size_t i) const {
    const std::size_t same = plan_.jobs[i].sameAs;
    return same == Job::kNone ? results_[i].outcome : results_[same].outcome;
  }

  int report(int signal) {
    printRecords(true);
    // Each folder's report: the window's for that folder, and what else became of its files.
    std::size_t folders = 0;
    for (const cli::Group& group : plan_.groups) folders += group.folder && !group.unreadable;
    for (const cli::Group& group : plan_.groups) {
      if (!group.folder || group.unreadable || options_.json) continue;
      Counts c;
      for (std::size_t i = group.first; i < group.first + group.count; ++i) c.add(outcomeOf(i));
      std::string text = group.count == 0 ? conversion::kNoBmpFilesMessage
                                          : conversion::ConvertedReport(c.converted);
      std::string others;
      for (const auto& [n, what] : {std::pair{c.skipped, " skipped"},
                                    {c.failed, " failed"},
                                    {c.notStarted, " not started"}}) {
        if (n == 0) continue;
        others += (others.empty() ? "" : ", ") + std::to_string(n) + what;
      }
      if (!others.empty()) text += " (" + others + ")";
      if (folders == 1) {
        std::printf("%s\n", text.c_str());
      } else {
        std::printf("%s: %s\n", group.path.c_str(), text.c_str());
      }
    }
    std::fflush(stdout);
    Counts all;
    for (std::size_t i = 0; i < plan_.jobs.size(); ++i) {
      if (results_[i].outcome != Outcome::Repeated && plan_.jobs[i].sameAs == Job::kNone) {
        all.add(results_[i].outcome);
      }
    }
    if (!options_.quiet) {
      std::fprintf(stderr, "quillon-convert: %s converted, %s skipped, %s failed",
                   grouped(all.converted).c_str(), grouped(all.skipped).c_str(),
                   grouped(all.failed).c_str());
      if (all.notStarted > 0) {
        std::fprintf(stderr, ", %s not started", grouped(all.notStarted).c_str());
      }
      std::fputs("\n", stderr);
    }
    if (signal != 0) return 128 + signal;
    return all.failed + all.notStarted + plan_.failures.size() > 0 || syncFailed_ ? 1 : 0;
  }

  // What a run would do, with nothing written: "SOURCE -> TARGET" a file.
  int dryRun() {
    Counts c;
    for (std::size_t i = 0; i < plan_.jobs.size(); ++i) {
      const Job& job = plan_.jobs[i];
      if (job.sameAs != Job::kNone) continue;
      struct stat st {};
      const char* status = "would convert";
      if (!job.refusal.empty()) {
        say(job.subject, job.refusal);
        status = "failed";
        ++c.failed;
      } else if (options_.skipExisting && ::lstat(job.target.c_str(), &st) == 0) {
        status = "skipped";
        ++c.skipped;
      } else {
        ++c.converted;
      }
      if (options_.json) {
        std::vector<std::pair<std::string_view, std::string_view>> fields = {
            {"source", job.source}, {"target", job.target}, {"status", status}};
        if (!job.refusal.empty()) fields.emplace_back("message", job.refusal);
        std::puts(cli::JsonLine(fields).c_str());
      } else if (job.refusal.empty()) {
        const bool skipped = std::strcmp(status, "skipped") == 0;
        std::printf("%s -> %s%s\n", job.source.c_str(), job.target.c_str(),
                    skipped ? " (skipped: it exists)" : "");
      }
    }
    std::fflush(stdout);
    if (!options_.quiet) {
      std::fprintf(stderr, "quillon-convert: dry run: %s to convert, %s to skip, %s failed\n",
                   grouped(c.converted).c_str(), grouped(c.skipped).c_str(),
                   grouped(c.failed).c_str());
    }
    return c.failed + plan_.failures.size() > 0 ? 1 : 0;
  }

  const cli::Options& options_;
  cli::Plan plan_;
  std::vector<Result> results_;
  conversion::ReadAhead readAhead_ = conversion::ReadAhead::Off;
  unsigned threads_ = 1;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> done_{0};
  std::mutex output_;  // guards results_ while the workers run, and everything below
  std::size_t printed_ = 0;
  bool progress_;
  bool progressShown_ = false;
  bool syncFailed_ = false;
  Clock::time_point start_, lastProgress_{};
};

// `-`: one BMP file from standard input, its JPEG file to standard output.
int convertStandardInput(const cli::Options& options, unsigned threads) {
  if (::isatty(STDOUT_FILENO)) {
    say("standard output", "is a terminal: no JPEG file written to it");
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
        say("standard input", withReason(sys::StreamReadError().what(), cli::ReasonOf(errno)));
        return 1;
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // The one picture gets every thread the run may use.
    conversion::EncodeBmp(bytes, jpeg, conversion::ReadAhead::Off, options.quality, threads);
  } catch (const sys::Error& e) {
    say("standard input", e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    say("standard input", "Out of memory");
    return 1;
  }
  bytes = {};
  for (std::size_t done = 0; done < jpeg.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, jpeg.data() + done, jpeg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      say("standard output", withReason(sys::StreamWriteError().what(), cli::ReasonOf(errno)));
      return 1;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::atomic<int> stopSignal{0};
sigset_t watchedSignals;

// Ctrl+C and friends: stop taking new files, let the ones in progress finish whole (their
// temporary files are renamed, or removed), and if that takes too long remove every temporary
// file and leave.
void watchSignals() {
  int sig = 0;
  if (::sigwait(&watchedSignals, &sig) != 0) return;
  stopSignal.store(sig);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  sys::RemoveTemporaryFilesNow();
  ::_exit(128 + sig);
}

// The parts of the user's locale the converter uses: the system's messages and the character
// set they are written in, the digits' grouping, and the order of names. Each part is a file
// of its own to load: all twelve took 0.45 ms of every start here.
void takeUsersLocale() {
  for (const int part : {LC_CTYPE, LC_MESSAGES, LC_NUMERIC, LC_COLLATE}) std::setlocale(part, "");
}

// The smallest file that may hold a picture worth stripes: two stripes of 96 Ki pixels at one
// byte a pixel. Smaller pictures of fewer bits a pixel, or run-length ones, start their
// threads as they need them.
constexpr off_t kStripesWorthBytes = 192 * 1024;

// How many threads the run will keep busy at once, guessed from its paths before it is
// planned: a folder may hold a file for every thread, a file large enough for stripes takes
// them all, and a small file one. Never more than the cores, which would not run them at once.
unsigned threadsWanted(const cli::Options& options, unsigned threads) {
  const unsigned most = std::min(threads, std::max(1u, std::thread::hardware_concurrency()));
  unsigned wanted = 0;
  for (const std::string& path : options.paths) {
    if (wanted >= most) break;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size >= kStripesWorthBytes)) {
      return most;
    }
    ++wanted;
  }
  return std::max(1u, std::min(wanted, most));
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
  const unsigned threads =
      options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  if (options.paths.front() == "-") {
    takeUsersLocale();
    return convertStandardInput(options, threads);
  }
  // Before any thread allocates: the arena a thread first takes is the one it keeps.
  sys::ShareOneHeapAmongWorkers();

  // Signals go to one watcher thread; the workers never see them (a thread takes the mask of
  // the one that starts it). Without a thread for it they keep their usual effect.
  sigemptyset(&watchedSignals);
  sigaddset(&watchedSignals, SIGINT);
  sigaddset(&watchedSignals, SIGTERM);
  sigaddset(&watchedSignals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &watchedSignals, nullptr);
  if (auto watcher = sys::TryStartThread(watchSignals)) {
    watcher->detach();
  } else {
    ::pthread_sigmask(SIG_UNBLOCK, &watchedSignals, nullptr);
  }
  // The threads the run will want besides this one are started at once, while it sets its
  // locale and plans, so that a picture encoded as stripes finds them ready: a thread started
  // in the midst of the others' work waits for the memory map's lock that their page faults
  // take.
  if (!options.dryRun) sys::KeepThreadsReady(threadsWanted(options, threads) - 1);
  takeUsersLocale();

  cli::Plan plan = cli::MakePlan(options);

  Run conversion(options, std::move(plan));
  return conversion.execute(stopSignal);
}

}  // namespace

int main(int argc, char** argv) {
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
