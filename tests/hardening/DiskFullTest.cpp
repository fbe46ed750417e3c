// A target folder that runs out of space while the JPEG file is written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hardening/Faults.h"

namespace {

using hardening::Bytes;
using hardening::entriesOf;
using hardening::failureOf;
using testsupport::CurrentFolder;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

// A tmpfs of `bytes` mounted over a folder for the lifetime of the object.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& folder, std::size_t bytes) : folder_(folder) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system that holds `name`, then gives back `free` bytes of it.
bool fillLeaving(const std::string& name, off_t free) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'f');
  off_t size = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    size += n;
  }
  const bool full = errno == ENOSPC && size > free;
  const bool ok = full && ::ftruncate(fd, size - free) == 0;
  ::close(fd);
  return ok;
}

// A picture encoded as stripes is written while its later stripes are encoded: the disk runs
// out in the middle of that, and then again when the replacement writes it all.
TEST(FullDisk, AWriteThatRunsOutOfSpaceKeepsTheOldTargetAndLeavesNoTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root (CI runs as root)";
  TempFolder dir;
  SmallTmpfs tmpfs(dir.path(), 8 * 1024 * 1024);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  CurrentFolder cwd(dir.path());

  const struct {
    const char* name;
    int width, height;
    unsigned threads;
    off_t free;  // left on the disk
  } pictures[] = {
      {"one piece", 320, 240, 1, 16 * 1024},
      {"stripes", 1024, 768, 4, 128 * 1024},
  };
  for (const auto& p : pictures) {
    SCOPED_TRACE(p.name);
    const Bytes source = hardening::noiseBmp(p.width, p.height, 5);
    const Bytes expected = hardening::jpegOf(source);
    ASSERT_GT(expected.size(), 2u * static_cast<std::size_t>(p.free))
        << "the picture must need more room than is left";
    writeFile("shot.bmp", source);
    const Bytes old = {'o', 'l', 'd', ' ', 'J', 'P', 'E', 'G'};
    const std::string jobs = std::to_string(p.threads);

    for (const bool oldTarget : {true, false}) {
      SCOPED_TRACE(oldTarget ? "replacing a target" : "a new target");
      if (oldTarget) writeFile("shot.jpg", old);
      ASSERT_TRUE(fillLeaving("filler", p.free));
      const auto before = entriesOf(".");

      EXPECT_EQ(hardening::messageOf([&] { conversion::ConvertFile("shot.bmp", p.threads); }),
                "Stream write error");
      EXPECT_EQ(entriesOf("."), before) << "no temporary file left, no target made";
      if (oldTarget) {
        EXPECT_EQ(readFile("shot.jpg"), old);
      }
      EXPECT_EQ(readFile("shot.bmp"), source);

      // The command reports the same and carries on to its exit status.
      const hardening::Run run = hardening::runConvert(dir.path(), {"-q", "-j", jobs, "shot.bmp"});
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find("Stream write error"), std::string::npos) << run.err;
      EXPECT_EQ(entriesOf("."), before);

      // Nothing held on to the space: with room again the same file converts.
      ::unlink("filler");
      conversion::ConvertFile("shot.bmp", p.threads);
      EXPECT_EQ(readFile("shot.jpg"), expected);
      ::unlink("shot.jpg");
    }
    ::unlink("shot.bmp");
  }
}

}  // namespace
