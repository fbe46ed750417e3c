#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>

#include "platform/sys/Errors.h"
#include "platform/sys/Folder.h"
#include "platform/sys/InputFile.h"
#include "platform/sys/ReplaceFile.h"
#include "platform/sys/TemporaryFiles.h"
#include "support/TempFolder.h"
#include "support/Unprivileged.h"

namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

// Sorted, because a directory is read in no particular order and the callers compare with fixed
// lists. Hidden names are included, so a leftover temporary file shows up.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An empty result means that nothing was thrown. Exceptions of other types are not caught here and
// go on to the caller.
std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const sys::Error& e) {
    return e.what();
  }
  return "";
}

// As the replacement reads it: every replacement takes the named path, as on a file system
// without unnamed files.
bool namedTemporaryFilesOnly() {
  const char* value = std::getenv("QUILLON_TEST_NAMED_TEMPORARY_FILES");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// The two differ in length and in every byte, so a target that was only partly written, or not
// shortened or extended, equals neither.
const std::vector<std::uint8_t> kNew = {1, 2, 3, 4, 5};
const std::vector<std::uint8_t> kOld = {9, 9};

TEST(InputFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempFolder dir;
  // Opening a pipe for reading normally waits for a writer, and none ever comes here: a plain
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.bmp").c_str(), 0644), 0);
  std::filesystem::create_directory(dir / "folder.bmp");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling.bmp");
  for (const std::string name : {"pipe.bmp", "folder.bmp", "dangling.bmp", "absent.bmp"}) {
    EXPECT_EQ(messageOf([&] { sys::InputFile f(dir / name); }), "Cannot open file " + dir / name);
  }
  // This device can be opened and read without end, so the refusal has to come from the kind of
  // file and not from a failing call.
  EXPECT_EQ(messageOf([] { sys::InputFile f("/dev/zero"); }), "Cannot open file /dev/zero");
}

TEST(InputFile, ReadsAtOffsetsAndStopsAtTheEnd) {
  TempFolder dir;
  writeFile(dir / "f", std::vector<std::uint8_t>{10, 11, 12, 13});
  sys::InputFile f(dir / "f");
  EXPECT_EQ(f.size(), 4u);
  std::uint8_t buf[8] = {};
  // Eight bytes are asked for, but from offset 1 only three of the four are left: a short count is
  // no error, and neither is the zero for an offset past the end.
  EXPECT_EQ(f.readAt(1, buf, 8), 3u);
  EXPECT_EQ(buf[0], 11);
  EXPECT_EQ(f.readAt(9, buf, 8), 0u);
}

TEST(ReplaceFile, WritesANewFileAndReplacesAnOldOneKeepingItsMode) {
  TempFolder dir;
  sys::ReplaceFile(dir / "new.jpg", kNew);
  EXPECT_EQ(readFile(dir / "new.jpg"), kNew);
  writeFile(dir / "old.jpg", kOld);
  ::chmod((dir / "old.jpg").c_str(), 0640);
  sys::ReplaceFile(dir / "old.jpg", kNew);
  EXPECT_EQ(readFile(dir / "old.jpg"), kNew);
  struct stat st {};
  ::stat((dir / "old.jpg").c_str(), &st);
  // st_mode also holds the file type, so it is masked down to the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Empty contents still have to produce a file, not be taken as nothing to do.
  sys::ReplaceFile(dir / "empty.jpg", {});
  EXPECT_TRUE(exists(dir / "empty.jpg"));
  EXPECT_TRUE(readFile(dir / "empty.jpg").empty());
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"empty.jpg", "new.jpg", "old.jpg"}));
}

// A file begun while its stream was still made holds the stream's first bytes: the
// replacement gives it the rest, or, when what it holds is not the start of the stream it is
// given, writes the stream itself.
TEST(ReplaceFile, AFileBegunAheadIsGivenTheRestOfItsStream) {
  const std::vector<std::uint8_t> stream = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    const char* name;
    std::size_t ahead;   // bytes appended before the replacement
    bool prepared;       // then prepared, as a batch does for a target that exists
    std::size_t stream;  // bytes of `stream` the replacement is given
  } cases[] = {
      {"nothing ahead", 0, false, 8},
      {"some ahead", 3, false, 8},
      {"all ahead", 8, false, 8},
      {"some ahead, then prepared", 3, true, 8},
      {"more ahead than given", 8, false, 5},
  };
  for (const bool existing : {false, true}) {
    for (const auto& c : cases) {
      TempFolder dir;
      const std::string target = dir / "out.jpg";
      if (existing) writeFile(target, kOld);
      const std::span<const std::uint8_t> given(stream.data(), c.stream);
      sys::PreparedFile file = sys::BeginFile(target);
      // Where unnamed files are not to be had, the replacement writes the stream itself.
      EXPECT_EQ(file.ready(), !namedTemporaryFilesOnly()) << c.name;
      file.append({stream.data(), c.ahead});
      if (c.prepared) sys::PrepareFile(target, given, file);
      sys::DurabilityLedger ledger;
      sys::ReplaceFile(target, given, file, ledger);
      ledger.syncOrThrow();
      EXPECT_FALSE(file.ready()) << c.name;
      EXPECT_EQ(readFile(target), std::vector<std::uint8_t>(given.begin(), given.end()))
          << c.name << (existing ? ", over an old file" : ", new");
      EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.jpg"}) << c.name;
    }
  }
}

TEST(ReplaceFile, KeepsTheOwnerOfAReplacedFileWhereItMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  TempFolder dir;
  writeFile(dir / "theirs.jpg", kOld);
  ASSERT_EQ(::chown((dir / "theirs.jpg").c_str(), testsupport::kNobody, testsupport::kNobody), 0);
  sys::ReplaceFile(dir / "theirs.jpg", kNew);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "theirs.jpg").c_str(), &st), 0);
  // A file newly made by root belongs to root, so these ids show that the owner and group were
  // carried over from the old file.
  EXPECT_EQ(st.st_uid, testsupport::kNobody);
  EXPECT_EQ(st.st_gid, testsupport::kNobody);
  EXPECT_EQ(readFile(dir / "theirs.jpg"), kNew);
}

TEST(ReplaceFile, RefusesTargetsThatAreNotPlainFilesAndLeavesThemAlone) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "folder.jpg");
  writeFile(dir / "elsewhere", kOld);
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.jpg");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.jpg");
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0644), 0);
  for (const std::string name : {"folder.jpg", "link.jpg", "dangling.jpg", "pipe.jpg"}) {
    EXPECT_EQ(messageOf([&] { sys::ReplaceFile(dir / name, kNew); }),
              "Cannot create file " + dir / name);
  }
  // Writing through the link would change "elsewhere", and through the dangling one would create
  // "nowhere"; renaming over the link would turn it into a plain file. The checks from here on
  // rule out each of these.
  EXPECT_EQ(readFile(dir / "elsewhere"), kOld);
  EXPECT_FALSE(exists(dir / "nowhere"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.jpg"));
  EXPECT_EQ(entriesOf(dir.path()).size(), 5u);  // no temporary file left behind
}

TEST(ReplaceFile, ReadOnlyFolderGivesCannotCreateAsAnOrdinaryUser) {
  TempFolder dir;
  ::chmod(dir.path().c_str(), 0777);
  std::filesystem::create_directory(dir / "locked");
  // The file itself may be written by anyone, so the refusal can only come from its folder, where
  // no name may be added or replaced.
  writeFile(dir / "locked/in.jpg", kOld);
  ::chmod((dir / "locked/in.jpg").c_str(), 0666);
  ::chmod((dir / "locked").c_str(), 0555);
  // The child checks as nobody when we are root, since root may write anything.
  int status = testsupport::runInChild(
      [&] {
        // The return value tells the cases apart: 2 for the existing target, 3 for the new one.
        if (messageOf([&] { sys::ReplaceFile(dir / "locked/in.jpg", kNew); }) !=
            "Cannot create file " + dir / "locked/in.jpg")
          return 2;
        if (messageOf([&] { sys::ReplaceFile(dir / "locked/new.jpg", kNew); }) !=
            "Cannot create file " + dir / "locked/new.jpg")
          return 3;
        return 0;
      },
      true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(dir / "locked/in.jpg"), kOld);
  EXPECT_FALSE(exists(dir / "locked/new.jpg"));
}

// Root may write any file, and a rename needs only the folder: the mode is what says no.
TEST(ReplaceFile, ATargetNobodyMayWriteIsRefusedWhoeverRunsUs) {
  for (const bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "as an unprivileged user" : "as ourselves (root in CI)");
    TempFolder dir;
    ::chmod(dir.path().c_str(), 0777);
    for (const char* name : {"ro.jpg", "theirs.jpg"}) writeFile(dir / name, kOld);
    ::chmod((dir / "ro.jpg").c_str(), 0444);
    // Writable by its owner alone: replaced when we are that owner.
    ::chmod((dir / "theirs.jpg").c_str(), 0200);
    int status = testsupport::runInChild(
        [&] {
          if (messageOf([&] { sys::ReplaceFile(dir / "ro.jpg", kNew); }) !=
              "Cannot create file " + dir / "ro.jpg")
            return 1;
          // Tried only as ourselves, since only then is the child sure to own the file.
          if (!asNobody && messageOf([&] { sys::ReplaceFile(dir / "theirs.jpg", kNew); }) != "")
            return 2;
          return 0;
        },
        asNobody);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(dir / "ro.jpg"), kOld);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "ro.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    if (!asNobody) {
      ASSERT_EQ(::stat((dir / "theirs.jpg").c_str(), &st), 0);
      // The mode is checked first, because the file has to be made readable before its contents
      // can be compared: 0200 gives even its owner no right to read.
      EXPECT_EQ(st.st_mode & 0777, 0200u);
      ::chmod((dir / "theirs.jpg").c_str(), 0600);
      EXPECT_EQ(readFile(dir / "theirs.jpg"), kNew);
    }
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"ro.jpg", "theirs.jpg"}));
  }
}

TEST(ReplaceFile, WriteFailureKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempFolder dir;
  writeFile(dir / "shot.jpg", kOld);
  // 65536 bytes, sixteen times the limit set below.
  std::vector<std::uint8_t> big(64 * 1024, 7);
  // A file-size limit below the new contents makes the write fail part-way.
  int status = testsupport::runInChild(
      [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored because its default action would kill the child; now the write past
        // 4096 bytes returns an error instead. The hard limit is lowered too, which an ordinary
        // user cannot undo, so this must not happen in the test process.
        struct rlimit limit {
          4096, 4096
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return messageOf([&] { sys::ReplaceFile(dir / "shot.jpg", big); }) == "Stream write error"
                   ? 0
                   : 1;
      },
      false);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(dir / "shot.jpg"), kOld);
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"shot.jpg"});
}

// A lock on an open file description of `path`, as the process writing a temporary file
// holds one: the descriptor, to close to let it go.
int holdFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // Zeroed, so start and length are 0, which covers the whole file, and l_pid is 0, as F_OFD_SETLK
  // demands. Such a lock belongs to the open file description and not to the process, so it also
  // conflicts with another open of the file in this same process; a classic F_SETLK lock would
  // not.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0) << path;
  return fd;
}

// A child that holds the lock of `path` until it is killed.
struct HoldingChild {
  pid_t pid = -1;
  explicit HoldingChild(const std::string& path) {
    // The child writes to the pipe only once it has the lock, so the constructor returns with the
    // lock in place and the test needs no sleep.
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      const int fd = ::open(path.c_str(), O_RDWR);
      // Leaving closes the child's end of the pipe. The parent closes its own write end before
      // reading, so it then reads 0 bytes and the expectation fails instead of waiting forever.
      if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) ::_exit(1);
      [[maybe_unused]] const ssize_t said = ::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char c = 0;
    ::close(ready[1]);
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  // Waiting for the child matters as much as killing it: once it is reaped its descriptors are
  // closed and the lock is gone.
  ~HoldingChild() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(ReplaceFile, RemovesOnlyTheTemporaryFilesNoOneHolds) {
  TempFolder dir;
  const std::string heldHere = sys::TemporaryFileName(1, 1),
                    heldByChild = sys::TemporaryFileName(1, 2);
  // The names of earlier versions, which held nothing: only their age tells.
  const std::string earlier = ".quillon-0123abcd-4242-123456-0123456789abcdef.tmp";
  const std::string earlierOld = ".quillon-0123abcd-4242-123456-0123456789abcdee.tmp";
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {heldHere, false},
      {heldByChild, false},
      {sys::TemporaryFileName(1, 3), true},  // its owner died, or let it go
      {earlier, false},
      {earlierOld, true},                        // made two days ago, below
      {".quillon-0123456789abcdef.tmp", false},  // the oldest names, fresh
      {".quillon-0123456789abcdee.tmp", true},   // ... and two days old
      {".quillon-notes.tmp", false},
      {"shot.tmp", false},
  };
  for (const auto& c : cases) writeFile(dir / c.name, kOld);
  for (const std::string& old : {earlierOld, std::string(".quillon-0123456789abcdee.tmp")}) {
    // The first entry is the access time, the second the modification time. The other files keep
    // the present time they got when written.
    const struct timespec twoDaysAgo[2] = {{::time(nullptr) - 2 * 86400, 0},
                                           {::time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / old).c_str(), twoDaysAgo, 0), 0);
  }
  const int held = holdFile(dir / heldHere);
  {
    // The child inherits `held` through the fork, and a lock on an open file description lasts
    // until its last descriptor is closed. The child must therefore be gone, at the end of this
    // block, before closing `held` can release heldHere.
    const HoldingChild child(dir / heldByChild);
    sys::ReplaceFile(dir / "shot.jpg", kNew);
    for (const auto& c : cases) EXPECT_EQ(exists(dir / c.name), !c.removed) << c.name;
    EXPECT_EQ(readFile(dir / "shot.jpg"), kNew);
  }
  // Each batch looks again: what was let go since is removed by the next.
  ::close(held);
  sys::ReplaceFile(dir / "shot.jpg", kNew);
  EXPECT_FALSE(exists(dir / heldHere));
  EXPECT_FALSE(exists(dir / heldByChild));
  // Nobody ever locked this file, yet it stays: with a name of this form only age counts, and it
  // is still fresh.
  EXPECT_TRUE(exists(dir / earlier));
}

// What appears in a folder while a new target is written: nothing but the whole target, or, on
// the named path, a hidden file renamed to it.
std::vector<std::string> namesAppearingWhile(const std::string& folder,
                                             const std::function<void()>& action) {
  // Non-blocking, so that the read loop ends once the queue is empty instead of waiting for
  // another event. The watch is set before the action runs, as earlier events are not reported.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  action();
  std::vector<std::string> names;
  // Aligned for inotify_event, since the records are read in place through a cast.
  alignas(inotify_event) char buffer[16384];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      names.push_back(std::string(event->mask & IN_MOVED_TO ? "moved to " : "created ") +
                      event->name);
      // Records vary in size: `len` counts the name with its padding and is not part of the fixed
      // header.
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  return names;
}

TEST(ReplaceFile, ANewTargetGetsItsNameOnlyWhenWhole) {
  TempFolder dir;
  const auto names =
      namesAppearingWhile(dir.path(), [&] { sys::ReplaceFile(dir / "new.jpg", kNew); });
  if (namedTemporaryFilesOnly()) {
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with("created .quillon-")) << names[0];
    EXPECT_EQ(names[1], "moved to new.jpg");
  } else {
    EXPECT_EQ(names, std::vector<std::string>{"created new.jpg"});
  }
  EXPECT_EQ(readFile(dir / "new.jpg"), kNew);
}

TEST(ListFolderFiles, ListsRegularVisibleFilesMatchingTheMask) {
  TempFolder dir;
  for (const char* name : {"a.bmp", "B.BMP", "c.txt", ".hidden.bmp", "d.bmpx", "\xff.bmp"}) {
    writeFile(dir / name, kOld);
  }
  std::filesystem::create_directory(dir / "sub.bmp");
  ASSERT_EQ(::mkfifo((dir / "pipe.bmp").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir / "a.bmp", dir / "link.bmp");
  std::filesystem::create_symlink(dir / "none", dir / "dangling.bmp");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir / "sock.bmp";
  // A socket path has a small fixed size. If the temporary folder's path is too long the socket is
  // left out, and the expected lists stay the same, as they never contain it.
  if (sockPath.size() < sizeof addr.sun_path) {
    std::strcpy(addr.sun_path, sockPath.c_str());
    ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ::close(sock);

  auto names = sys::ListFolderFiles(dir.path(), "*.bmp");
  std::sort(names.begin(), names.end());
  // Byte order: 'B' comes before 'a', and 0xff last. The link counts as the regular file it points
  // to, while the folder, pipe and dangling link are left out although their names match.
  EXPECT_EQ(names, (std::vector<std::string>{"B.BMP", "a.bmp", "link.bmp", "\xff.bmp"}));

  auto all = sys::ListFolderFiles(dir.path(), "*.*");
  // The four names above plus "c.txt" and "d.bmpx".
  EXPECT_EQ(all.size(), 6u);
  // A file matched by two patterns comes twice.
  EXPECT_EQ(sys::ListFolderFiles(dir.path(), "a.*;*.bmp").size(), 5u);

  auto folders = sys::ListSubfolders(dir.path());
  EXPECT_EQ(folders, std::vector<std::string>{"sub.bmp"});
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(sys::ListFolderFiles(dir / "missing", "*.*").empty());
}

}  // namespace
