#pragma once
// What became of each file of a run: the messages on standard error, the JSON lines in the
// order of the files, and each folder's report with the run's summary.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "cli/Plan.h"
#include "platform/sys/DurabilityLedger.h"

namespace cli {

// One line on standard error: the program, the file the message is about, the message.
void Say(const std::string& subject, const std::string& message);

enum class Outcome : std::uint8_t { Pending, Converted, Skipped, Failed, Repeated };

struct Result {
  Outcome outcome = Outcome::Pending;
  bool outOfMemory = false;  // even the message could not be made
  std::string subject, message;
};

// The results of a run's files, kept by their place in the plan. Not thread-safe: the run
// keeps and prints them under its output lock.
class Records {
 public:
  Records(const Options& options, const Plan& plan);

  // The folders that could not be read and the paths that name none, said before the run.
  void sayPathFailures() const;
  const Result& keep(std::size_t i, Result&& result);
  // The failure of file `i` on standard error.
  void sayFailure(std::size_t i) const;
  // The JSON lines of the files done, in the order of the files: those of every file up to
  // the first not done yet or converted (which waits for its flush), or of all at the end,
  // files never started among them.
  void printDone(bool all);
  // The files converted whose flush at the end failed: they failed, and each folder or file
  // the failed flushes were about is said once.
  void unconfirmed(const std::vector<sys::DurabilityLedger::Unconfirmed>& files);
  // Each folder's report and the run's summary; the exit status.
  int report(int signal);

 private:
  Outcome outcomeOf(std::size_t i) const;

  const Options& options_;
  const Plan& plan_;
  std::vector<Result> results_;
  std::size_t printed_ = 0;
};

// How many files, of a folder or of them all, came to what.
struct Tally {
  std::size_t converted = 0, skipped = 0, failed = 0, notStarted = 0;
};
// A folder's report, the window's for it and what else became of its files; `none` when it
// had no BMP file. Alone, or after the folder's path when `several` are reported.
void PrintFolderReport(const std::string& path, bool several, const Tally& tally, bool none);
// The summary on standard error, unless quiet; a dry run's says what it would do.
void SaySummary(const Options& options, const Tally& all);
// One file's line of --json on standard output; `message` only with one.
void PrintJsonLine(const std::string& source, const std::string& target, const char* status,
                   const std::string& message = {});

// What a run would do, with nothing written: "SOURCE -> TARGET" a file. The exit status.
int DryRun(const Options& options, const Plan& plan);

}  // namespace cli
