#pragma once
// What a batch has written and named, made durable once at its end: a new file's data and a
// name given wait for the batch's last step, which flushes them all and says which files it
// could not confirm. A file that replaces one is flushed before it takes the name (the old
// file or the new one survives a power loss), but its name waits for the end too.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sys {

class DurabilityLedger {
 public:
  DurabilityLedger() = default;
  // Closes what it kept; flushes nothing that sync() did not.
  ~DurabilityLedger();
  DurabilityLedger(const DurabilityLedger&) = delete;
  DurabilityLedger& operator=(const DurabilityLedger&) = delete;

  // A target in `folder` (empty or ending in "/") is about to be written. Returns true the
  // first time since the last sync, when the folder is worth looking through for what others
  // left. A folder that cannot be opened is not noted.
  bool noteFolder(const std::string& folder);
  // The target `target` got its name; `fd` holds its data, still to be flushed when `fresh`
  // (a file that replaced one was flushed before).
  void noteNamed(const std::string& target, int fd, bool fresh);

  // A named file whose flush the system did not confirm: its target, what the failed flush was
  // about (the file itself, or its folder), and the system's reason.
  struct Unconfirmed {
    std::string target, subject;
    int err = 0;
  };
  // Makes everything noted since the last call durable: a few new files are flushed one by one
  // and then their folders, so that the batch waits for its own writes only; more than that,
  // each file system written to with one syncfs, which also waits for whatever else is being
  // written there. Returns the named files it could not confirm, in the order they were named.
  std::vector<Unconfirmed> sync();
  // sync(), throwing StreamWriteError with the first failure's reason when there is one.
  void syncOrThrow();

 private:
  struct Folder {
    dev_t device;
    ino_t inode;
    std::string path;  // as the targets name it: "." for the current one
    int fd;            // opened before our writes, so that its flush reports their failures
  };
  struct Named {
    std::string target;
    std::size_t folder;  // in folders_, or kUnknown for one that could not be opened
    dev_t device;
    int fd;  // a descriptor of its own while files are flushed one by one, or -1
  };
  struct FileSystem {
    dev_t device;
    int fd;  // a folder or file on it, opened before our writes, for its syncfs
  };
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  void keepFileSystem(dev_t device, int fd);
  void giveUpFlushingEach();

  std::mutex lock_;
  std::vector<Folder> folders_;
  std::map<std::string, std::size_t> folderByPath_;  // every spelling of each folder seen
  std::vector<FileSystem> fileSystems_;
  std::vector<Named> named_;
  std::size_t freshKept_ = 0;
  bool flushEach_ = true;  // while few files and folders are new
};

}  // namespace sys
