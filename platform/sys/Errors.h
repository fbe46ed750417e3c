#pragma once
// The one family of errors the program raises. Each type stands for one kind of failure and
// carries the exact text the user sees; nothing below the event dispatch and main() catches them.

#include <new>
#include <stdexcept>
#include <string>

namespace sys {

// What the system said of a failure, taken where the call failed: an errno value, or a few
// words of our own where no errno says it; nothing where it said nothing. It travels with the
// error (to the thread that reports it, too). The command line shows it in parentheses after
// the message; the window shows the message alone.
struct SystemReason {
  int err = 0;
  const char* words = nullptr;  // a literal
  bool empty() const noexcept { return err == 0 && words == nullptr; }
};

// Our own words for what no errno says.
inline constexpr const char* kNotARegularFile = "not a regular file";
inline constexpr const char* kASymbolicLink = "it is a symbolic link";

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, SystemReason reason = {})
      : std::runtime_error(message), reason_(reason) {}
  // The type's name as the start-up error box shows it.
  virtual const char* className() const noexcept { return "Error"; }
  const SystemReason& reason() const noexcept { return reason_; }

 private:
  SystemReason reason_;
};

// "Cannot open file %s": a file could not be opened for reading.
class FileOpenError : public Error {
 public:
  explicit FileOpenError(const std::string& name, SystemReason reason = {})
      : Error("Cannot open file " + name, reason) {}
  const char* className() const noexcept override { return "FileOpenError"; }
};

// "Cannot create file %s": a target could not be created or replaced.
class FileCreateError : public Error {
 public:
  explicit FileCreateError(const std::string& name, SystemReason reason = {})
      : Error("Cannot create file " + name, reason) {}
  const char* className() const noexcept override { return "FileCreateError"; }
};

// "Stream read error": a file is shorter than its format requires, or reading it failed.
class StreamReadError : public Error {
 public:
  explicit StreamReadError(SystemReason reason = {}) : Error("Stream read error", reason) {}
  const char* className() const noexcept override { return "StreamReadError"; }
};

// "Stream write error": a write or its flush failed, or wrote fewer bytes than given.
class StreamWriteError : public Error {
 public:
  explicit StreamWriteError(SystemReason reason = {}) : Error("Stream write error", reason) {}
  const char* className() const noexcept override { return "StreamWriteError"; }
};

// "Bitmap image is not valid": not a bitmap, or a header no image can be made from.
class InvalidBitmapError : public Error {
 public:
  InvalidBitmapError() : Error("Bitmap image is not valid") {}
  const char* className() const noexcept override { return "InvalidBitmapError"; }
};

// "JPEG error #%d": a fatal error of libjpeg, with the library's message code.
class JpegError : public Error {
 public:
  explicit JpegError(int code) : Error("JPEG error #" + std::to_string(code)), code_(code) {}
  int code() const noexcept { return code_; }
  const char* className() const noexcept override { return "JpegError"; }

 private:
  int code_;
};

// "Out of memory", or "Out of memory while expanding memory stream" while the compressed
// stream grows.
class OutOfMemoryError : public Error {
 public:
  OutOfMemoryError() : Error("Out of memory") {}
  explicit OutOfMemoryError(const std::string& message) : Error(message) {}
  const char* className() const noexcept override { return "OutOfMemoryError"; }
};

// Runs `work`; memory it cannot have (std::bad_alloc) becomes OutOfMemoryError.
template <class Work>
decltype(auto) OrOutOfMemory(Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    throw OutOfMemoryError();
  }
}

// A drive or folder could not be made current. The text follows the classic table of I/O
// error codes; `code` is that table's code, not errno.
class InOutError : public Error {
 public:
  explicit InOutError(int code) : Error(textFor(code)), code_(code) {}
  int code() const noexcept { return code_; }
  const char* className() const noexcept override { return "InOutError"; }

  static std::string textFor(int code);
  // Maps an errno from chdir() and friends onto the table's codes.
  static int codeForErrno(int err);

 private:
  int code_;
};

// The error box's text: a "." is appended when the message is not empty and its last
// character's code lies above that of ".".
std::string withClosingPeriod(const std::string& message);

}  // namespace sys
