#pragma once
// A chain of folders whose path is longer than the system's path limit, made and removed by
// steps relative to the folder above, since no single path can name its deep end.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

class DeepFolder {
 public:
  // `depth` folders of `width`-character names below `top`.
  DeepFolder(const std::string& top, int depth, int width = 200)
      : top_(top), name_(static_cast<std::size_t>(width), 'd'), depth_(depth) {
    int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    path_ = top;
    for (int i = 0; i < depth; ++i) {
      if (fd < 0 || ::mkdirat(fd, name_.c_str(), 0755) != 0) std::abort();
      int next = ::openat(fd, name_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      path_ += "/" + name_;
    }
    fd_ = fd;
  }
  ~DeepFolder() {
    // Empties the deepest folder, then removes the chain from the bottom up.
    removeContents(fd_);
    ::close(fd_);
    for (int level = depth_; level > 0; --level) {
      int parent = openLevel(level - 1);
      if (parent < 0) return;
      removeContents(::openat(parent, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ::unlinkat(parent, name_.c_str(), AT_REMOVEDIR);
      ::close(parent);
    }
  }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;

  // The deepest folder's whole path, longer than PATH_MAX for a depth of 21 or more.
  const std::string& path() const { return path_; }
  // The name of each folder of the chain.
  const std::string& name() const { return name_; }

  // Writes a small file into the deepest folder.
  void writeFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    writeFile(name, std::string(bytes.begin(), bytes.end()));
  }
  void writeFile(const std::string& name, const std::string& bytes) const {
    int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      std::abort();
    ::close(fd);
  }
  void makeFolder(const std::string& name) const {
    if (::mkdirat(fd_, name.c_str(), 0755) != 0) std::abort();
  }

 private:
  int openLevel(int level) const {
    int fd = ::open(top_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < level && fd >= 0; ++i) {
      int next = ::openat(fd, name_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    return fd;
  }
  // Removes the files and empty folders of an open folder (the chain's next link is not empty
  // yet and stays), and closes it.
  static void removeContents(int fd) {
    if (fd < 0) return;
    int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr) {
      while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (::unlinkat(fd, name.c_str(), 0) != 0) ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
      }
      ::closedir(dir);
    }
    ::close(fd);
  }

  std::string top_;
  std::string name_;
  int depth_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace testsupport
