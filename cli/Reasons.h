#pragma once
// The system's reason beside a conversion's message: "Cannot open file a.bmp (Permission
// denied)".

#include <string>

#include "cli/Records.h"
#include "platform/sys/Errors.h"

namespace cli {

// "message (reason)", or the message alone where there is no reason.
std::string WithReason(const std::string& message, const std::string& reason);

// The reason in the user's language, or "" where the system gave none.
std::string ReasonText(const sys::SystemReason& reason);

// A failed file: the conversion's own message with the system's reason, about `subject` (the
// source when reading or encoding failed, the target when writing it did).
Result Failure(const std::string& subject, const sys::Error& e);

}  // namespace cli
