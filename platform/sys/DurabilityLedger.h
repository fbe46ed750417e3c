#pragma once
// What a batch has written and named, made durable once at its end: a new file's data and a
// name given wait for the batch's last step, which flushes them all and says which files it
// could not confirm. A file that replaces one is flushed before it takes the name (the old
// file or the new one survives a power loss), but its name waits for the end too.
//
// Only our own files and folders are flushed, never a whole file system, which would also wait
// for whatever else is being written there: other programs' downloads and copies, seconds at
// times. (The one exception: a file in a folder that cannot be opened to be flushed.)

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

  // A target in `folder` (empty or ending in "/") is about to be written. The first time since
  // the last sync, when the folder is worth looking through for what others left, `firstTime`
  // (if given) is called with the folder freshly opened, and true is returned (a folder met
  // under another spelling may be looked through once more).
  bool noteFolder(const std::string& folder, void (*firstTime)(int folderFd) noexcept = nullptr);
  // The target `target` got its name; `fd` holds its data, still to be flushed when `fresh`
  // (a file that replaced one was flushed before). The new files' data is kept open to be
  // flushed at the end; past a few hundred of them, those kept are flushed now.
  void noteNamed(const std::string& target, int fd, bool fresh);

  // A named file whose flush the system did not confirm: its target, what the failed flush was
  // about (the file itself, or its folder), and the system's reason.
  struct Unconfirmed {
    std::string target, subject;
    int err = 0;
  };
  // Makes everything noted since the last call durable: each new file's data, then each
  // folder that holds the names, side by side on `threads` threads or a few more (a disk takes
  // flushes side by side in one go where it can; kEveryCpu: the CPUs, counted where more than
  // one flush is to be made). Returns the named files it could not
  // confirm, in the order they were named.
  std::vector<Unconfirmed> sync(unsigned threads = 1);
  // sync(), throwing StreamWriteError with the first failure's reason when there is one.
  void syncOrThrow(unsigned threads = 1);

 private:
  struct Folder {
    dev_t device;
    ino_t inode;
    std::string path;  // as the targets name it: "." for the current one
    int fd;  // opened before our writes, so that its flush reports their failures; -1 past the
             // folders kept open, opened again to be flushed
  };
  struct Named {
    std::string target;
    std::size_t folder;  // in folders_, or kUnknown for one that could not be opened
    dev_t device;        // for a file in a folder of kUnknown
    int fd;              // a descriptor of its own while its data waits to be flushed, or -1
    int err = 0;         // of its data's flush, where that was done before the end
  };
  struct FileSystem {
    dev_t device;
    int fd;  // a file on it, for the syncfs of a file in a folder that cannot be opened
  };
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  void flushKeptFilesLocked();

  std::mutex lock_;
  std::vector<Folder> folders_;
  std::map<std::string, std::size_t> folderByPath_;  // every spelling of each folder seen
  std::vector<FileSystem> fileSystems_;
  std::vector<Named> named_;
  std::vector<std::size_t> kept_;  // the named files whose descriptor is kept, in named_
  std::size_t foldersKept_ = 0;
};

}  // namespace sys
