/*
 * Turns errno values into the classic table's codes, those codes into message text, and finishes a
 * message's punctuation for the error box.
 */
#include "platform/sys/Errors.h"

#include <cerrno>

namespace sys {

std::string InOutError::textFor(int code) {
  switch (code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "File access denied";
    case 100:
      return "Read beyond end of file";
    case 101:
      return "Disk full";
    case 106:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(code);
  }
}

int InOutError::codeForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return 2;  // the folder is gone
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
      return 5;
    case ENOSPC:
      return 101;
    case ENOMEDIUM:
    case EIO:
    case ENODEV:
    case ENXIO:
      // textFor() has no words for 21, so the user reads "I/O error 21".
      return 21;  // drive not ready
    default:
      return err;
  }
}

std::string withClosingPeriod(const std::string& message) {
  // The cast keeps UTF-8 bytes above 127 from comparing as negative where char is signed; "e"
  // (101) gains a period, "!" (33) does not.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

}  // namespace sys
