/*
 * Opens a regular file, records its size and identity from the open descriptor, and then serves
 * reads at given offsets. IdentityOf takes the same record by name, so comparing the two tells
 * whether the name still leads to the file that was opened.
 */
#include "platform/sys/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/sys/Errors.h"

namespace sys {

namespace {

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  id.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return id;
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& name) {
  struct stat st {};
  // Any failure of stat gives an empty result, not just a missing file.
  if (::stat(name.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

InputFile::InputFile(const std::string& name) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused right after.
  fd_ = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) throw FileOpenError(name, {errno});
  struct stat st {};
  SystemReason refused;
  // Asks the descriptor, not the name, so the check holds for the very file opened even if the
  // name is replaced meanwhile.
  if (::fstat(fd_, &st) != 0) {
    refused = {errno};
  } else if (S_ISDIR(st.st_mode)) {
    refused = {EISDIR};
  } else if (!S_ISREG(st.st_mode)) {
    refused = {0, kNotARegularFile};
  }
  if (!refused.empty()) {
    ::close(fd_);
    // The destructor does not run when the constructor throws, so the descriptor is closed here by
    // hand.
    fd_ = -1;
    throw FileOpenError(name, refused);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  identity_ = identityOf(st);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    // An offset that off_t cannot hold counts as past the end, so the read stops short instead of
    // passing a negative offset.
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
    // pread leaves the file position alone, so reads do not depend on each other's order; a short
    // read just goes round again for the rest.
    ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StreamReadError({errno});
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace sys
