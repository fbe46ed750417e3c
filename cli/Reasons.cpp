/*
 * Joins a failure's message with the system's reason for it and turns a caught error into a failed
 * result.
 */
#include "cli/Reasons.h"

#include "cli/Plan.h"

namespace cli {

std::string WithReason(const std::string& message, const std::string& reason) {
  return reason.empty() ? message : message + " (" + reason + ")";
}

std::string ReasonText(const sys::SystemReason& reason) {
  // Ready words win over the error number.
  if (reason.words != nullptr) return reason.words;
  return reason.err != 0 ? ReasonOf(reason.err) : std::string();
}

Result Failure(const std::string& subject, const sys::Error& e) {
  return {Outcome::Failed, false, subject, WithReason(e.what(), ReasonText(e.reason()))};
}

}  // namespace cli
