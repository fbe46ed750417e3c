/*
 * Keeps one result per planned job and turns the results into messages, JSON lines, folder reports
 * and an exit status. Results go in through keep(), and printDone(false) writes the lines that are
 * already final; converted files wait, because unconfirmed() may still turn them into failures. So
 * unconfirmed() has to come before report(), which prints the remaining lines and counts the
 * outcomes. A dry run goes through the plan directly, without a Records object, and shares the
 * printing functions.
 */
#include "cli/Records.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "cli/Json.h"
#include "cli/Progress.h"
#include "cli/Reasons.h"
#include "conversion/Report.h"

namespace cli {

void Say(const std::string& subject, const std::string& message) {
  std::fprintf(stderr, "quillon-convert: %s: %s\n", subject.c_str(), message.c_str());
  std::fflush(stderr);
}

namespace {

struct Counts : Tally {
  // Each comparison adds 0 or 1. Repeated matches none of them, so it counts nowhere.
  void add(Outcome o) {
    converted += o == Outcome::Converted;
    skipped += o == Outcome::Skipped;
    failed += o == Outcome::Failed;
    notStarted += o == Outcome::Pending;
  }
};

}  // namespace

// The options and the plan are held by reference and must outlive this object. Results start as
// Pending, so a job that is never kept counts as not started.
Records::Records(const Options& options, const Plan& plan)
    : options_(options), plan_(plan), results_(plan.jobs.size()) {}

void Records::sayPathFailures() const {
  for (const PathFailure& failure : plan_.failures) {
    Say(failure.path, failure.message);
    if (options_.json) {
      std::puts(
          JsonLine({{"source", failure.path}, {"status", "failed"}, {"message", failure.message}})
              .c_str());
    }
  }
}

const Result& Records::keep(std::size_t i, Result&& result) {
  results_[i] = std::move(result);
  return results_[i];
}

void Records::sayFailure(std::size_t i) const {
  const Result& r = results_[i];
  // The message may be missing here, so a fixed text is printed with the source from the plan.
  if (r.outOfMemory) {
    std::fprintf(stderr, "quillon-convert: %s: Out of memory\n", plan_.jobs[i].source.c_str());
  } else {
    Say(r.subject, r.message);
  }
}

void Records::printDone(bool all) {
  if (!options_.json) return;
  // printed_ carries over between calls. With Skipped, Converted, Failed, a call with `all` false
  // prints the first and stops at the second, although the third is done; a later call with `all`
  // true prints the other two.
  for (; printed_ < plan_.jobs.size(); ++printed_) {
    const Result& r = results_[printed_];
    // A converted file is reported once its flush at the end has been confirmed.
    if ((r.outcome == Outcome::Pending || r.outcome == Outcome::Converted) && !all) break;
    // Passed over without a line of its own, but printed_ still moves on.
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
    std::puts(JsonLine(fields).c_str());
  }
  std::fflush(stdout);
}

void Records::unconfirmed(const std::vector<sys::DurabilityLedger::Unconfirmed>& files) {
  if (files.empty()) return;
  std::map<std::string_view, std::size_t> jobOf;
  // jobs.size() stands for "no job found"; the pass below replaces it where the target belongs to
  // a job that is no repeat.
  for (const auto& file : files) jobOf.emplace(file.target, plan_.jobs.size());
  for (std::size_t i = 0; i < plan_.jobs.size(); ++i) {
    const auto found = jobOf.find(plan_.jobs[i].target);
    if (found != jobOf.end() && plan_.jobs[i].sameAs == Job::kNone) found->second = i;
  }
  std::set<std::string_view> said;
  for (const auto& file : files) {
    const std::size_t i = jobOf[file.target];
    // Also stops a second entry for the same target: the first has already turned the result into
    // Failed.
    if (i >= results_.size() || results_[i].outcome != Outcome::Converted) continue;
    Result& r = results_[i];
    r = {Outcome::Failed, false, file.subject,
         WithReason(sys::StreamWriteError().what(), ReasonOf(file.err))};
    // Three files whose failed flushes name the same folder become three failures but give one
    // message.
    if (said.insert(file.subject).second) Say(r.subject, r.message);
  }
}

Outcome Records::outcomeOf(std::size_t i) const {
  // A repeat takes the outcome of the job it points to. This follows one step, so sameAs has to
  // name a job that is no repeat itself.
  const std::size_t same = plan_.jobs[i].sameAs;
  return same == Job::kNone ? results_[i].outcome : results_[same].outcome;
}

void PrintFolderReport(const std::string& path, bool several, const Tally& tally, bool none) {
  std::string text =
      none ? conversion::kNoBmpFilesMessage : conversion::ConvertedReport(tally.converted);
  std::string others;
  // Zero counts are left out: 2 skipped, 0 failed and 1 not started give " (2 skipped, 1 not
  // started)".
  for (const auto& [n, what] : {std::pair{tally.skipped, " skipped"},
                                {tally.failed, " failed"},
                                {tally.notStarted, " not started"}}) {
    if (n == 0) continue;
    others += (others.empty() ? "" : ", ") + std::to_string(n) + what;
  }
  if (!others.empty()) text += " (" + others + ")";
  if (several) {
    std::printf("%s: %s\n", path.c_str(), text.c_str());
  } else {
    std::printf("%s\n", text.c_str());
  }
}

void SaySummary(const Options& options, const Tally& all) {
  if (options.quiet) return;
  const bool dry = options.dryRun;
  std::fprintf(stderr, "quillon-convert: %s%s %s, %s %s, %s failed", dry ? "dry run: " : "",
               Grouped(all.converted).c_str(), dry ? "to convert" : "converted",
               Grouped(all.skipped).c_str(), dry ? "to skip" : "skipped",
               Grouped(all.failed).c_str());
  if (all.notStarted > 0) std::fprintf(stderr, ", %s not started", Grouped(all.notStarted).c_str());
  std::fputs("\n", stderr);
}

void PrintJsonLine(const std::string& source, const std::string& target, const char* status,
                   const std::string& message) {
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {"source", source}, {"target", target}, {"status", status}};
  if (!message.empty()) fields.emplace_back("message", message);
  std::puts(JsonLine(fields).c_str());
  std::fflush(stdout);
}

int Records::report(int signal) {
  printDone(true);
  // Each folder's report: the window's for that folder, and what else became of its files.
  std::size_t folders = 0;
  for (const Group& group : plan_.groups) folders += group.folder && !group.unreadable;
  for (const Group& group : plan_.groups) {
    // Quiet means nothing on standard output, as a job run by cron expects of a run that
    // succeeds: what failed is on standard error already.
    if (!group.folder || group.unreadable || options_.json || options_.quiet) continue;
    Counts c;
    // Repeats count in their own folder through outcomeOf(), whereas the summary below leaves them
    // out: a folder of 5 files given twice reports on 5 both times, and the summary on 5 in all.
    for (std::size_t i = group.first; i < group.first + group.count; ++i) c.add(outcomeOf(i));
    PrintFolderReport(group.path, folders != 1, c, group.count == 0);
  }
  std::fflush(stdout);
  Counts all;
  for (std::size_t i = 0; i < plan_.jobs.size(); ++i) {
    if (results_[i].outcome != Outcome::Repeated && plan_.jobs[i].sameAs == Job::kNone) {
      all.add(results_[i].outcome);
    }
  }
  SaySummary(options_, all);
  // A stop outranks failures: SIGINT, which is 2, gives 130.
  if (signal != 0) return 128 + signal;
  return all.failed + all.notStarted + plan_.failures.size() > 0 ? 1 : 0;
}

int DryRun(const Options& options, const Plan& plan) {
  Counts c;
  for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
    const Job& job = plan.jobs[i];
    if (job.sameAs != Job::kNone) continue;
    const char* status = "would convert";
    // The refusal is looked at first, so a refused job counts as failed even where its target
    // exists and --skip-existing is on.
    if (!job.refusal.empty()) {
      Say(job.subject, job.refusal);
      status = "failed";
      ++c.failed;
    } else if (options.skipExisting && JpegFileExists(job.target)) {
      status = "skipped";
      ++c.skipped;
    } else {
      ++c.converted;
    }
    if (options.json) {
      // The refusal is empty unless the job failed, and an empty message adds no field.
      PrintJsonLine(job.source, job.target, status, job.refusal);
    } else if (job.refusal.empty()) {
      const bool skipped = std::strcmp(status, "skipped") == 0;
      std::printf("%s -> %s%s\n", job.source.c_str(), job.target.c_str(),
                  skipped ? " (skipped: it exists)" : "");
    }
  }
  std::fflush(stdout);
  SaySummary(options, c);
  return c.failed + plan.failures.size() > 0 ? 1 : 0;
}

}  // namespace cli
