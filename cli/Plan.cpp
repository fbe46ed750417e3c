#include "cli/Plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "cli/UsersLocale.h"
#include "platform/sys/FileName.h"
#include "platform/sys/Folder.h"

namespace cli {

namespace {

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Which file a path names: the file itself where there is one, else its folder and its name,
// so that two spellings of one path give one key.
struct FileKey {
  int kind = 0;  // 0: an existing file; 1: a name in an existing folder; 2: the path's text
  dev_t dev = 0;
  ino_t ino = 0;
  std::string text;
  bool exists() const { return kind == 0; }
  auto tied() const { return std::tie(kind, dev, ino, text); }
  bool operator<(const FileKey& other) const { return tied() < other.tied(); }
  bool operator==(const FileKey& other) const { return tied() == other.tied(); }
};

// `known`: what `path` leads to, already looked at (links followed).
FileKey keyOf(const std::string& path, bool followLink, const PathStatus* known = nullptr) {
  struct stat st {};
  if (known != nullptr
          ? known->found
          : (followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) {
    if (known != nullptr) st = known->st;
    return {0, st.st_dev, st.st_ino, {}};
  }
  if (::stat(FolderPartOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return {1, st.st_dev, st.st_ino, std::string(sys::BareName(path))};
  }
  return {2, 0, 0, path};
}

bool underSystemFolder(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(FolderPartOf(path).c_str(), resolved) == nullptr) return false;
  const std::string_view folder = resolved;
  for (std::string_view system : {"/dev", "/proc"}) {
    if (folder == system || (folder.starts_with(system) && folder[system.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// /dev/stdin, /dev/fd/3, /proc/self/fd/0 and links to them name an open descriptor, not a file
// in a folder: a file "beside" one would land in /dev. Links are followed one by one, since
// the last step of such a link resolves to whatever the descriptor is. `status` is the path's
// own, as the run found it.
bool namesADescriptor(std::string path, const PathStatus& status) {
  for (int step = 0; step < 40; ++step) {
    if (underSystemFolder(path)) return true;
    struct stat st {};
    if (step == 0) {
      if (!status.there) return false;
      st = status.own;
    } else if (::lstat(path.c_str(), &st) != 0) {
      return false;
    }
    if (!S_ISLNK(st.st_mode)) return false;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    const std::string next(link, static_cast<std::size_t>(n));
    path = next.front() == '/' ? next : join(FolderPartOf(path), next);
  }
  return false;
}

class Planner {
 public:
  Planner(const Options& options, const std::vector<PathStatus>& statuses)
      : options_(options), statuses_(statuses) {}

  Plan make() {
    std::set<FileKey> folderPaths;
    for (std::size_t p = 0; p < options_.paths.size(); ++p) {
      const std::string& path = options_.paths[p];
      const PathStatus& status = statuses_[p];
      const bool folder = status.folder();
      // A folder given twice is read once.
      if (folder && !folderPaths.insert({0, status.st.st_dev, status.st.st_ino, {}}).second) {
        continue;
      }
      Group group{path, folder, false, plan_.jobs.size(), 0};
      const std::size_t index = plan_.groups.size();
      if (folder) {
        visited_.clear();
        group.unreadable = !walk(path, "", index);
      } else {
        add(path, sys::ChangeFileExt(sys::BareName(path), ".jpg"), index, &status);
        if (namesADescriptor(path, status)) {
          Job& job = plan_.jobs.back();
          job.subject = path;
          job.refusal =
              "Cannot open file " + path + " (not a file in a folder; use - for standard input)";
        }
      }
      group.count = plan_.jobs.size() - group.first;
      plan_.groups.push_back(group);
    }
    findClashes();
    return std::move(plan_);
  }

 private:
  // `relative` is where the folder lies below its PATH, "" or "sub/deeper/".
  // False when the folder could not be read.
  bool walk(const std::string& folder, const std::string& relative, std::size_t group) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && !visited_.insert({st.st_dev, st.st_ino}).second) {
      return true;  // a bind mount that comes round again
    }
    sys::FolderEntries entries;
    if (const int err = sys::ReadFolderEntries(folder, entries); err != 0) {
      plan_.failures.push_back(
          {folder, "Cannot open folder " + folder + " (" + ReasonOf(err) + ")"});
      return false;
    }
    std::vector<std::string> names;
    for (std::string& name : entries.files) {
      if (sys::HasExtension(name, ".bmp")) names.push_back(std::move(name));
    }
    sys::SortFileNames(names);
    for (const std::string& name : names) {
      add(join(folder, name), relative + sys::ChangeFileExt(name, ".jpg"), group);
    }
    if (!options_.recursive) return true;
    sys::SortFileNames(entries.subfolders);
    for (const std::string& sub : entries.subfolders) {
      walk(join(folder, sub), relative + sub + "/", group);
    }
    return true;
  }

  // `relativeTarget` is the target's place below the output folder, when there is one.
  // `status`: the source's, where it is a PATH of the command line.
  void add(const std::string& source, const std::string& relativeTarget, std::size_t group,
           const PathStatus* status = nullptr) {
    sourceStatus_.push_back(status);
    Job job;
    job.source = source;
    job.target = options_.output.empty() ? sys::ChangeFileExt(source, ".jpg")
                                         : join(options_.output, relativeTarget);
    job.group = group;
    plan_.jobs.push_back(std::move(job));
  }

  void findClashes() {
    std::vector<FileKey> sources;
    std::map<FileKey, std::size_t> sourceAt;  // existing sources only
    for (std::size_t i = 0; i < plan_.jobs.size(); ++i) {
      sources.push_back(keyOf(plan_.jobs[i].source, true, sourceStatus_[i]));
      if (sources.back().exists()) sourceAt.emplace(sources.back(), i);
    }
    std::map<std::pair<FileKey, FileKey>, std::size_t> pairAt;
    std::map<FileKey, std::size_t> targetAt;
    for (std::size_t i = 0; i < plan_.jobs.size(); ++i) {
      Job& job = plan_.jobs[i];
      const FileKey target = keyOf(job.target, false);
      // One file given twice (a.bmp ./a.bmp, or a folder and a file in it) is converted once.
      if (const auto [same, isFirst] = pairAt.emplace(std::pair{sources[i], target}, i); !isFirst) {
        job.sameAs = same->second;
        continue;
      }
      if (!job.refusal.empty()) continue;
      if (const auto [first, isFirst] = targetAt.emplace(target, i); !isFirst) {
        job.subject = job.source;
        job.refusal = "Target " + job.target + " is also the target of " +
                      plan_.jobs[first->second].source + ", which comes first";
        continue;
      }
      if (!target.exists()) continue;
      // A JPEG file is never written over a BMP file of the run: the source is not ours to lose.
      if (const auto s = sourceAt.find(target); s != sourceAt.end()) {
        job.subject = job.target;
        job.refusal = "Cannot create file " + job.target +
                      (sources[i] == target ? " (it is the BMP file being converted)"
                                            : " (it is a BMP file of this run)");
      }
    }
  }

  const Options& options_;
  const std::vector<PathStatus>& statuses_;
  Plan plan_;
  std::vector<const PathStatus*> sourceStatus_;  // each job's, where its source is a PATH
  std::set<std::pair<dev_t, ino_t>> visited_;
};

}  // namespace

std::string FolderPartOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool JpegFileExists(const std::string& target) {
  struct stat st {};
  return ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ReasonOf(int err) {
  TakeUsersMessages();
  char buffer[256];
  // The GNU strerror_r: it returns the text, which need not be in `buffer`.
  return ::strerror_r(err, buffer, sizeof buffer);
}

std::vector<PathStatus> StatusOfPaths(const Options& options) {
  std::vector<PathStatus> statuses(options.paths.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    PathStatus& s = statuses[i];
    const char* path = options.paths[i].c_str();
    s.there = ::lstat(path, &s.own) == 0;
    // A path that is not a link is what it leads to: one look serves both.
    if (s.there && !S_ISLNK(s.own.st_mode)) {
      s.found = true;
      s.st = s.own;
    } else if (s.there) {
      s.found = ::stat(path, &s.st) == 0;
    }
  }
  return statuses;
}

Plan MakePlan(const Options& options, const std::vector<PathStatus>& statuses) {
  return Planner(options, statuses).make();
}

}  // namespace cli
