#pragma once
// A source as the conversion and the preview read it: opened for reading, never changed.

#include <cstddef>
#include <cstdint>
#include <optional>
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

}  // namespace sys
