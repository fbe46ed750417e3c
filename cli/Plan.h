#pragma once
// What a run will do, worked out before any file is written: every source with its target, in
// the order of the command line and, within a folder, in the order its list shows. Targets
// that two sources would write, and targets that are a source of the run, are found here.

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cli/Options.h"

namespace cli {

struct Job {
  std::string source, target;
  std::size_t group = 0;  // the PATH it came from
  // Found before the run: the job fails with this message about `subject` and is not started.
  std::string refusal, subject;
  // The same source and target as an earlier job (a PATH given twice): not converted again.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t sameAs = kNone;
};

// A PATH of the command line.
struct Group {
  std::string path;
  bool folder = false;
  bool unreadable = false;           // a folder that could not be read: it has no report
  std::size_t first = 0, count = 0;  // its jobs
};

// A folder that could not be read, or a PATH that names none: a failure of the run.
struct PathFailure {
  std::string path, message;
};

struct Plan {
  std::vector<Job> jobs;
  std::vector<Group> groups;
  std::vector<PathFailure> failures;
};

// What a PATH of the command line is, looked at once for all that ask before the run: the path
// itself, a link not followed, and what it leads to.
struct PathStatus {
  bool there = false;  // lstat() found the path itself: `own`
  struct stat own {};
  bool found = false;  // stat() found what it leads to: `st` (`own` again unless it is a link)
  struct stat st {};
  bool folder() const { return found && S_ISDIR(st.st_mode); }
};

// The status of each of `options.paths`, in their order.
std::vector<PathStatus> StatusOfPaths(const Options& options);

// The plan for `options`, whose paths are as `statuses` found them.
Plan MakePlan(const Options& options, const std::vector<PathStatus>& statuses);

// Whether a JPEG file already stands where `target` should be: a regular file, or a link to
// one. What --skip-existing leaves alone; a folder or a link to nowhere is no JPEG file.
bool JpegFileExists(const std::string& target);

// The system's reason for `err`, in the user's language.
std::string ReasonOf(int err);

// The folder part of a path ("." for a bare name).
std::string FolderPartOf(const std::string& path);

}  // namespace cli
