#pragma once
// Files as the conversion and the preview use them: a source opened for reading that is never
// changed, and a target replaced in one piece.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sys {

// Which file a name led to (its device and inode) and its size and modification time then:
// enough to tell later whether the name still leads to that file, unchanged.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what `name` leads to now, links followed; empty when nothing is there.
std::optional<FileIdentity> IdentityOf(const std::string& name);

// A regular file opened read-only. Anything else (a FIFO, a device, a socket, a folder) is
// refused without blocking, as a file that cannot be opened.
class InputFile {
 public:
  // Throws FileOpenError(name) when the file cannot be opened or is not a regular file.
  explicit InputFile(const std::string& name);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size when the file was opened; later growth is not seen.
  std::uint64_t size() const noexcept { return size_; }
  // Reads up to `count` bytes from `offset`. Returns how many were read: fewer only where the
  // file ends (or has shrunk since it was opened). Throws StreamReadError on an I/O error.
  std::size_t readAt(std::uint64_t offset, void* buffer, std::size_t count) const;
  // The file opened, as it was then.
  const FileIdentity& identity() const noexcept { return identity_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  FileIdentity identity_;
};

// Replaces the file `target` with `bytes`, all or nothing: the bytes go to an unnamed file in
// the target's folder, which is linked in as the target once complete, or, over an existing
// target, linked under a hidden name and renamed over it (where the file system has no unnamed
// files, a hidden file is written and renamed). A file that replaces one is flushed to the disk
// before it takes the name, so that even a power loss leaves the old file or the new one; a new
// target is made durable by SyncReplacedFiles(). A failure never leaves a half-written target
// nor destroys the old one. A replaced target keeps its permission bits, and its owner where
// we may give it.
// - FileCreateError(target) when the target cannot be replaced: it is a read-only file (no write
//   permission for anyone, whoever runs us; or none for this user), a folder, a symbolic link or
//   another non-regular file, or its folder is not writable;
// - StreamWriteError when the write or its flush fails (disk full, file-size limit, I/O error);
//   nothing is left behind.
// The hidden names carry their owner (process id and start time): the first replacement in a
// folder after each SyncReplacedFiles() removes those whose owner has died (killed between the
// link and the rename), never one of a live process.
// (For tests: QUILLON_TEST_NAMED_TEMPORARY_FILES=1 in the environment, read once, makes every
// replacement take the named path, as on a file system without unnamed files.)
void ReplaceFile(const std::string& target, std::span<const std::uint8_t> bytes);

// The contents of a target written ahead into an unnamed file in its folder, which no one can
// see until ReplaceFile gives it the target's name; dropped without a trace when it goes
// unused. For a batch that writes files side by side but names them in a fixed order.
class PreparedFile {
 public:
  PreparedFile() = default;
  ~PreparedFile() { drop(); }
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&& other) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;

  bool ready() const noexcept { return fd_ >= 0; }
  void drop() noexcept;

 private:
  friend PreparedFile PrepareFile(const std::string&, std::span<const std::uint8_t>) noexcept;
  friend void ReplaceFile(const std::string&, std::span<const std::uint8_t>, PreparedFile&);
  int fd_ = -1;
  bool flushed_ = false;  // on the disk already, as a file that replaces one must be
};

// Writes `bytes` into an unnamed file in the folder of `target`, flushed to the disk when a
// file of that name exists now. Nothing is checked and nothing fails here: when the file
// cannot be made or written (no unnamed files on this file system, a folder we may not write,
// a full disk), the result is not ready and ReplaceFile below does all the work itself, with
// its own checks and messages in their order.
PreparedFile PrepareFile(const std::string& target, std::span<const std::uint8_t> bytes) noexcept;

// ReplaceFile(target, bytes), with the same checks, outcome and errors, taking its contents
// from `prepared` (which must hold `bytes`, for `target`) when that is ready. It is used up
// either way.
void ReplaceFile(const std::string& target, std::span<const std::uint8_t> bytes,
                 PreparedFile& prepared);

// Makes everything ReplaceFile wrote since the last call durable, new files and names alike: a
// few new files are flushed one by one and then their folders, so that the batch waits for its
// own writes only; more than that, one syncfs for each file system written to. A batch calls it
// once at its end, so that its report means what it says after a power loss too. Throws
// StreamWriteError when the system reports a failed write.
void SyncReplacedFiles();

// The name a temporary file of process `pid`, started `startTime` clock ticks after boot (as
// /proc/PID/stat gives it), has in its folder; `unique` tells the files of one process apart.
// For tests that make the leftovers of a process that died.
std::string TemporaryFileName(long pid, unsigned long long startTime, std::uint64_t unique);

// A write past the file-size limit (ulimit -f) then fails with EFBIG, reported as "Stream write
// error", instead of the signal ending the process. Each program calls it at start-up.
void IgnoreFileSizeLimitSignal() noexcept;

// Temporary files in flight, so that a signal handler can remove them before the process dies.
// Only async-signal-safe calls happen in RemoveTemporaryFilesNow().
void RemoveTemporaryFilesNow() noexcept;

}  // namespace sys
