#include "cli/Watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/Dates.h"
#include "cli/Json.h"
#include "cli/Plan.h"
#include "cli/Progress.h"
#include "cli/Reasons.h"
#include "cli/Records.h"
#include "conversion/ConvertFile.h"
#include "conversion/Report.h"
#include "platform/sys/Errors.h"
#include "platform/sys/FileName.h"
#include "platform/sys/Folder.h"
#include "platform/sys/Parallel.h"

namespace cli {

namespace {

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A file is complete once closed after writing, or renamed in whole.
constexpr std::uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MOVED_TO;
// With -r, folders that come and go.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO;

// Whether some process has `path` open for writing: the system grants a read lease only when
// none has. A file whose writers cannot be known this way (not ours, a file system without
// leases) counts as complete, as it would for a run. What is no plain file is never opened.
bool beingWritten(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool writing = false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    writing = errno == EAGAIN;
  }
  ::close(fd);
  return writing;
}

// A folder that came into the tree and left it again (removed, renamed, or put in place of by
// a file) before it was looked at: nothing that arrived, nothing that failed. A renamed one is
// seen again under its new name.
bool goneAgain(int err) {
  return err == ENOENT || err == ENOTDIR;
}

// How long a file that has arrived but is still open for writing waits before it is looked at
// again. The system reports a close a moment before it stops counting the writer, so even a
// file closed by its only writer may need a second look.
constexpr int kLookAgainMs = 20;

// One watched folder: where it is, where it lies below its PATH ("" or "sub/"), and that PATH.
struct Watched {
  std::string folder, relative;
  std::size_t group = 0;
};

struct FolderCounts {
  std::string path;
  std::size_t converted = 0, skipped = 0, failed = 0;
};

class Watcher {
 public:
  Watcher(const Options& options, const conversion::EncodeOptions& encoding, unsigned threads)
      : options_(options), encoding_(encoding), threads_(threads) {}

  ~Watcher() {
    if (inotify_ >= 0) ::close(inotify_);
    if (signals_ >= 0) ::close(signals_);
  }

  int run() {
    // The signals that end the watch come through a descriptor, so that the wait for the next
    // file sees them; the threads that encode stripes start later and inherit the mask. One
    // ignored when the watch starts (nohup's SIGHUP) stays ignored: blocked, it would come.
    sigset_t ending;
    sigemptyset(&ending);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
      sigaddset(&ending, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    signals_ = ::signalfd(-1, &ending, SFD_CLOEXEC);
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (signals_ < 0 || inotify_ < 0) {
      Say("--watch", WithReason("Cannot watch folders", ReasonOf(errno)));
      return 1;
    }
    for (const std::string& path : options_.paths) {
      struct stat st {};
      const int err = ::stat(path.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
      if (err != 0) {
        pathFailed(path, WithReason("Cannot open folder " + path, ReasonOf(err)));
        continue;
      }
      groups_.push_back({path});
      watchTree(path, "", groups_.size() - 1, false, true);
    }
    if (!watches_.empty()) loop();
    return finish();
  }

 private:
  void pathFailed(const std::string& path, const std::string& message) {
    ++pathFailures_;
    Say(path, message);
    if (options_.json) {
      std::puts(JsonLine({{"source", path}, {"status", "failed"}, {"message", message}}).c_str());
      std::fflush(stdout);
    }
  }

  // Watches `folder` and, with -r, the folders below it. With `convert`, the BMP files already
  // in them are converted as well (a folder moved in brings its files with it, and one just
  // made may hold files written whole before its watch began), those no process is still
  // writing: a file still open brings its close, now that the folder is watched. `top`: a PATH
  // of the command line, which keeps the place it was first given.
  void watchTree(const std::string& folder, const std::string& relative, std::size_t group,
                 bool convert, bool top) {
    std::uint32_t mask = kFileEvents | IN_ONLYDIR;
    if (options_.recursive) mask |= kFolderEvents;
    if (!top) mask |= IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(inotify_, folder.c_str(), mask);
    if (wd < 0) {
      const int err = errno;
      if (!top && goneAgain(err)) return;
      if (top) groups_.pop_back();
      // ENOSPC here is no full disk: the system's count of watches is used up.
      pathFailed(folder, WithReason("Cannot watch folder " + folder,
                                    err == ENOSPC ? "too many folders watched: see "
                                                    "/proc/sys/fs/inotify/max_user_watches"
                                                  : ReasonOf(err)));
      return;
    }
    // The same folder again (given twice, or a folder moved within the tree, which keeps its
    // watch): a PATH keeps its first place, a moved folder takes its new one.
    if (top && watches_.count(wd) != 0) {
      groups_.pop_back();
      return;
    }
    watches_[wd] = {folder, relative, group};
    if (!convert && !options_.recursive) return;
    sys::FolderEntries entries;
    if (const int err = sys::ReadFolderEntries(folder, entries); err != 0) {
      if (convert && (top || !goneAgain(err))) {
        pathFailed(folder, WithReason("Cannot open folder " + folder, ReasonOf(err)));
      }
      return;
    }
    if (convert) {
      std::vector<std::string> names;
      for (std::string& name : entries.files) {
        if (sys::HasExtension(name, ".bmp")) names.push_back(std::move(name));
      }
      sys::SortFileNames(names);
      for (const std::string& name : names) arrived(join(folder, name), relative + name, group);
    }
    if (!options_.recursive) return;
    sys::SortFileNames(entries.subfolders);
    for (const std::string& sub : entries.subfolders) {
      watchTree(join(folder, sub), relative + sub + "/", group, convert, false);
    }
  }

  // Forgets the watches of `folder` and of every folder below it: it has left the tree.
  void forgetTree(const std::string& folder) {
    const std::string below = folder + "/";
    std::erase_if(waiting_, [&](const Arrived& a) { return a.source.starts_with(below); });
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second.folder == folder || it->second.folder.starts_with(below)) {
        ::inotify_rm_watch(inotify_, it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void loop() {
    for (;;) {
      pollfd fds[] = {{signals_, POLLIN, 0}, {inotify_, POLLIN, 0}};
      if (::poll(fds, 2, waiting_.empty() ? -1 : kLookAgainMs) < 0) {
        if (errno == EINTR) continue;
        Say("--watch", WithReason("Cannot wait for files", ReasonOf(errno)));
        lostEvents_ = true;
        return;
      }
      if (fds[0].revents != 0) return;  // asked to end: the file in hand is done
      // Events, or the time to look again at the files still being written.
      if (!convertArrived()) return;
      if (watches_.empty()) return;  // every folder is gone
    }
  }

  // Takes every event waiting now. Returns false when they can no longer be read.
  bool readEvents() {
    for (;;) {
      const ssize_t n = ::read(inotify_, events_, sizeof events_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) {
        Say("--watch", WithReason("Cannot read the folders' events", ReasonOf(errno)));
        lostEvents_ = true;
        return false;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events_ + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        onEvent(*event);
      }
    }
  }

  bool signalPending() const {
    pollfd fd = {signals_, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }

  void onEvent(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      if (!lostEvents_) {
        Say("--watch", "Too many files at once: some may not have been converted");
      }
      lostEvents_ = true;
      return;
    }
    const auto found = watches_.find(event.wd);
    if (found == watches_.end()) return;
    if ((event.mask & IN_IGNORED) != 0) {
      // The folder was removed, or its file system unmounted.
      if (found->second.relative.empty()) {
        pathFailed(found->second.folder, "The folder is gone: no longer watched");
      }
      watches_.erase(found);
      return;
    }
    if (event.len == 0) return;
    const std::string name = event.name;              // the kernel pads it with zeros
    if (name.empty() || name.front() == '.') return;  // hidden, as a run leaves it
    const Watched where = found->second;              // onEvent may change the map
    const std::string path = join(where.folder, name);
    if ((event.mask & IN_ISDIR) != 0) {
      if (!options_.recursive) return;
      if ((event.mask & IN_MOVED_FROM) != 0) {
        forgetTree(path);
      } else {
        watchTree(path, where.relative + name + "/", where.group, true, false);
      }
      return;
    }
    if ((event.mask & kFileEvents) == 0 || !sys::HasExtension(name, ".bmp")) return;
    arrived(path, where.relative + name, where.group);
  }

  // A file closed after writing or renamed in, converted once no one writes it: one writer's
  // close, or a rename, while another program still writes it waits for the last close.
  void arrived(const std::string& source, const std::string& relative, std::size_t group) {
    for (const Arrived& a : waiting_) {
      if (a.source == source) return;
    }
    waiting_.push_back({source, relative, group});
  }

  // Converts, in the order they came, the files that arrived and are no longer being written.
  // Returns false when the watch is to end: a signal asks it to, or events can no longer be
  // read.
  bool convertArrived() {
    for (std::size_t i = 0;;) {
      // The events first: the system reports a close before it stops counting the writer, so
      // a file found complete has the event of its last close waiting already, which must
      // join the file here rather than bring it a second time.
      if (!readEvents()) return false;
      if (i == waiting_.size()) return true;
      if (beingWritten(waiting_[i].source)) {
        ++i;
        continue;
      }
      const Arrived a = waiting_[i];
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
      handle(a.source, a.relative, a.group);
      if (signalPending()) return false;
    }
  }

  // One file that has arrived whole, by the rules of a run.
  void handle(const std::string& source, const std::string& relative, std::size_t group) {
    struct stat st {};
    // Gone again, or not a file (a FIFO named .bmp): nothing that arrived to convert.
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    sources_[{st.st_dev, st.st_ino}] = source;
    const std::string target = options_.output.empty()
                                   ? sys::ChangeFileExt(source, ".jpg")
                                   : join(options_.output, sys::ChangeFileExt(relative, ".jpg"));
    FolderCounts& counts = groups_[group];
    // The first source of a target keeps it for as long as it is there.
    if (const auto [owner, first] = targetOwner_.emplace(target, source);
        !first && owner->second != source) {
      struct stat ownerSt {};
      if (::stat(owner->second.c_str(), &ownerSt) == 0) {
        return failed(
            counts, source, target, source,
            "Target " + target + " is also the target of " + owner->second + ", which comes first");
      }
      owner->second = source;
    }
    struct stat targetSt {};
    if (::lstat(target.c_str(), &targetSt) == 0) {
      // The file of a source that is still there under its name: a source since removed may
      // have left its number to a new file, such as this target.
      const auto seen = sources_.find({targetSt.st_dev, targetSt.st_ino});
      struct stat still {};
      if (seen != sources_.end() && ::stat(seen->second.c_str(), &still) == 0 &&
          still.st_dev == targetSt.st_dev && still.st_ino == targetSt.st_ino) {
        return failed(counts, source, target, target,
                      "Cannot create file " + target + " (it is a BMP file of this run)");
      }
      if (seen != sources_.end()) sources_.erase(seen);
    }
    const bool skip = options_.skipExisting && JpegFileExists(target);
    if (options_.dryRun) {
      if (options_.json) {
        PrintJsonLine(source, target, skip ? "skipped" : "would convert");
      } else {
        std::printf("%s -> %s%s\n", source.c_str(), target.c_str(),
                    skip ? " (skipped: it exists)" : "");
        std::fflush(stdout);
      }
      ++(skip ? counts.skipped : counts.converted);
      return;
    }
    if (skip) {
      ++counts.skipped;
      if (options_.json) PrintJsonLine(source, target, "skipped");
      return;
    }
    if (!options_.output.empty()) makeFolders(FolderPartOf(target));
    const std::string* subject = &source;
    try {
      // As in a run: a file that runs short of memory with threads of its own is converted
      // again with fewer, down to one alone, before its failure counts.
      sys::InOrder steps;
      steps.make = [&](const sys::Share& share) {
        subject = &source;
        conversion::EncodeFile(source, target, encoding_, file_, share.threads);
        subject = &target;
        conversion::ReplaceTarget(file_, ledger_);
      };
      sys::RunInOrder(1, threads_, steps);
      // Each file is on the disk before its line says so.
      for (const auto& unconfirmed : ledger_.sync()) {
        return failed(counts, source, target, unconfirmed.subject,
                      WithReason(sys::StreamWriteError().what(), ReasonOf(unconfirmed.err)));
      }
    } catch (const sys::Error& e) {
      const Result r = Failure(*subject, e);
      return failed(counts, source, target, r.subject, r.message);
    } catch (const std::bad_alloc&) {
      return failed(counts, source, target, *subject, "Out of memory");
    } catch (const std::exception& e) {
      return failed(counts, source, target, *subject, e.what());
    }
    if (options_.keepDate) KeepDate(source, target);
    ++counts.converted;
    if (options_.json) PrintJsonLine(source, target, "converted");
  }

  void failed(FolderCounts& counts, const std::string& source, const std::string& target,
              const std::string& subject, const std::string& message) {
    ++counts.failed;
    Say(subject, message);
    if (options_.json) PrintJsonLine(source, target, "failed", message);
  }

  static void makeFolders(const std::string& folder) {
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
      ::mkdir(folder.substr(0, slash).c_str(), 0777);
      if (slash == std::string::npos) break;
    }
  }

  // Each folder's report, as a run gives it, and the summary.
  int finish() {
    Tally all;
    for (const FolderCounts& g : groups_) {
      all.converted += g.converted;
      all.skipped += g.skipped;
      all.failed += g.failed;
      if (options_.json || options_.quiet || options_.dryRun) continue;
      const Tally tally{g.converted, g.skipped, g.failed};
      PrintFolderReport(g.path, groups_.size() != 1, tally,
                        g.converted + g.skipped + g.failed == 0);
    }
    std::fflush(stdout);
    SaySummary(options_, all);
    return all.failed + pathFailures_ > 0 || lostEvents_ ? 1 : 0;
  }

  const Options& options_;
  const conversion::EncodeOptions& encoding_;
  const unsigned threads_;
  int inotify_ = -1, signals_ = -1;
  std::map<int, Watched> watches_;
  std::vector<FolderCounts> groups_;
  std::map<std::string, std::string> targetOwner_;
  std::map<std::pair<dev_t, ino_t>, std::string> sources_;  // each source's file, by its name
  struct Arrived {
    std::string source, relative;
    std::size_t group = 0;
  };
  std::vector<Arrived> waiting_;  // in the order they came
  alignas(inotify_event) char events_[64 * 1024];
  std::size_t pathFailures_ = 0;
  bool lostEvents_ = false;
  conversion::EncodedFile file_;
  sys::DurabilityLedger ledger_;
};

}  // namespace

int Watch(const Options& options, const conversion::EncodeOptions& encoding, unsigned threads) {
  return Watcher(options, encoding, threads).run();
}

}  // namespace cli
