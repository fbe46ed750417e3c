#pragma once
// The system's reason beside a conversion's message: "Cannot open file a.bmp (Permission
// denied)".

#include <string>

#include "cli/Plan.h"
#include "cli/Records.h"
#include "platform/sys/Errors.h"

namespace cli {

// "message (reason)", or the message alone where there is no reason.
std::string WithReason(const std::string& message, const std::string& reason);

// The conversion's own message, about the file it concerns, with the system's reason; `err` is
// what the system said of the failure, or 0.
Result Described(const sys::Error& e, const Job& job, int err);

}  // namespace cli
