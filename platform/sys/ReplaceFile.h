#pragma once
// A target replaced in one piece: the new contents take its name only when complete, and a
// failure never leaves a half-written target nor destroys the old one.

#include <cstdint>
#include <span>
#include <string>

#include "platform/sys/DurabilityLedger.h"

namespace sys {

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

  // Writes `bytes` after those written before, into a file begun by BeginFile: the stream's
  // bytes as they become final, while the rest is still encoded. A write that fails drops the
  // file, and ReplaceFile then writes the whole stream itself, with its own messages.
  void append(std::span<const std::uint8_t> bytes) noexcept;

 private:
  friend PreparedFile BeginFile(const std::string&) noexcept;
  friend void PrepareFile(const std::string&, std::span<const std::uint8_t>,
                          PreparedFile&) noexcept;
  friend void ReplaceFile(const std::string&, std::span<const std::uint8_t>, PreparedFile&,
                          DurabilityLedger&);
  int fd_ = -1;
  std::uint64_t written_ = 0;  // the stream's first bytes, this many of them
  bool sent_ = false;          // all of them, on their way to the disk
  bool flushed_ = false;       // on the disk already, as a file that replaces one must be
};

// An unnamed file begun in the folder of `target` for a stream whose bytes are still being
// made, which append() writes as they come: not ready when it cannot be made. Nothing is
// checked and nothing fails here, as for PrepareFile.
PreparedFile BeginFile(const std::string& target) noexcept;

// Writes `bytes` into an unnamed file in the folder of `target`, flushed to the disk when a
// file of that name exists now; into `file`, when it was begun with the first of them, else
// into one of its own. Nothing is checked and nothing fails here: when the file cannot be made
// or written (no unnamed files on this file system, a folder we may not write, a full disk),
// `file` is not ready and ReplaceFile below does all the work itself, with its own checks and
// messages in their order.
void PrepareFile(const std::string& target, std::span<const std::uint8_t> bytes,
                 PreparedFile& file) noexcept;

// Replaces the file `target` with `bytes` (taken from `prepared` when that is ready, which must
// hold them, or their first bytes, for this target; it is used up either way), as one file of the
// batch that owns `ledger`. The bytes go to an unnamed file in the target's folder, which is linked
// in as the target once complete, or, over an existing target, linked under a hidden name and
// renamed over it (where the file system has no unnamed files, a hidden file is written and
// renamed). A file that replaces one is flushed to the disk before it takes the name; the rest
// waits for the ledger's sync(). A replaced target keeps its permission bits, and its owner where
// we may give it. The first replacement in a folder since the ledger's last sync removes the hidden
// files there that no one holds.
// - FileCreateError(target) when the target cannot be replaced: it is a read-only file (no write
//   permission for anyone, whoever runs us; or none for this user), a folder, a symbolic link or
//   another non-regular file, or its folder is not writable;
// - StreamWriteError when the write or its flush fails (disk full, file-size limit, I/O error);
//   nothing is left behind.
// (For tests: QUILLON_TEST_NAMED_TEMPORARY_FILES=1 in the environment, read once, makes every
// replacement take the named path, as on a file system without unnamed files.)
void ReplaceFile(const std::string& target, std::span<const std::uint8_t> bytes,
                 PreparedFile& prepared, DurabilityLedger& ledger);

// The same as a batch of one, durable before it returns: StreamWriteError when that fails.
void ReplaceFile(const std::string& target, std::span<const std::uint8_t> bytes);

// A write past the file-size limit (ulimit -f) then fails with EFBIG, reported as "Stream write
// error", instead of the signal ending the process. Each program calls it at start-up.
void IgnoreFileSizeLimitSignal() noexcept;

}  // namespace sys
