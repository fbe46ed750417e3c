// The batch on several threads leaves what the one-thread batch leaves: for a folder whose k-th
// file fails, the same files with the same bytes, later targets untouched, and the same message.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "conversion/Batch.h"
#include "platform/sys/Errors.h"
#include "support/BmpBuilder.h"
#include "support/TempFolder.h"
#include "support/Unprivileged.h"

// GCC says that it builds with a sanitizer by __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__,
// clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLON_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLON_SANITIZED 1
#endif
#endif

namespace {

using testsupport::BmpBuilder;
using testsupport::TempFolder;
using testsupport::writeFile;

constexpr int kFiles = 24;

std::string nameOf(int i, const char* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "f%02d%s", i, extension);
  return name;
}

// A 24-bit bitmap of noise, a different one for each seed.
std::vector<std::uint8_t> noisePicture(int w, int h, std::uint32_t seed) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (auto& b : rgb) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return BmpBuilder::rgb24(w, h, rgb).build();
}

// A different picture for each file; the first ones large, so that later files are encoded
// long before their turn comes.
std::vector<std::uint8_t> pictureFor(int i) {
  const int w = i < 4 ? 256 : 8 + 5 * i, h = i < 4 ? 192 : 6 + 3 * i;
  return noisePicture(w, h, 77u + static_cast<std::uint32_t>(i));
}

enum class Failure {
  None,
  NotABitmap,
  TooShortForAHeader,
  CutInsideTheColourTable,
  SourceGone,
  ReadOnlyTarget,
  FolderAsTarget,
  LinkToAnEarlierTarget,          // that target holds a bitmap until the earlier file is converted
  DanglingLinkToAnEarlierTarget,  // that target exists only once the earlier file is converted
  DiskFillsUp,                    // the k-th target is one page short of the room it needs
};

struct Case {
  const char* name;
  Failure failure;
  std::string message;  // with "%s" for the k-th name
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string messageFor(const Case& c, int k) {
  std::string m = c.message;
  const auto at = m.find("%s");
  if (at == std::string::npos) return m;
  const bool target = c.failure == Failure::ReadOnlyTarget || c.failure == Failure::FolderAsTarget;
  return m.replace(at, 2, nameOf(k, target ? ".jpg" : ".bmp"));
}

// Fills `folder` with kFiles bitmaps, every third with an old target beside it, the k-th made to
// fail; returns the names as the file list shows them.
std::vector<std::string> makeFolder(const std::string& folder, Failure failure, int k) {
  const bool oldTargets = failure != Failure::DiskFillsUp;
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    const std::string bmp = folder + "/" + nameOf(i, ".bmp");
    const std::string jpg = folder + "/" + nameOf(i, ".jpg");
    names.push_back(nameOf(i, ".bmp"));
    if (i == 7) names.push_back(nameOf(i, ".txt"));  // skipped, never converted
    if (oldTargets && i % 3 == 2) {
      writeFile(jpg, "old target " + std::to_string(i));
      ::chmod(jpg.c_str(), 0666);
    }
    if (i != k || failure == Failure::None) {
      writeFile(bmp, pictureFor(i));
      continue;
    }
    switch (failure) {
      case Failure::None:
      case Failure::DiskFillsUp:
        writeFile(bmp, pictureFor(i));
        break;
      case Failure::NotABitmap:
        writeFile(bmp, std::string("this is no bitmap at all"));
        break;
      case Failure::TooShortForAHeader:
        writeFile(bmp, std::string("BM34567890"));
        break;
      case Failure::CutInsideTheColourTable: {
        std::vector<testsupport::Rgb> palette(256, {1, 2, 3});
        writeFile(bmp, BmpBuilder()
                           .width(4)
                           .height(4)
                           .bits(8)
                           .palette(palette)
                           .pixels(std::vector<std::uint8_t>(16, 0))
                           .truncate(54 + 100)
                           .build());
        break;
      }
      case Failure::SourceGone:
        break;
      case Failure::ReadOnlyTarget:
        writeFile(bmp, pictureFor(i));
        writeFile(jpg, std::string("read-only old target"));
        ::chmod(jpg.c_str(), 0444);
        break;
      case Failure::FolderAsTarget:
        writeFile(bmp, pictureFor(i));
        ::unlink(jpg.c_str());
        ::mkdir(jpg.c_str(), 0755);
        break;
      case Failure::LinkToAnEarlierTarget:
      case Failure::DanglingLinkToAnEarlierTarget: {
        const std::string earlier = folder + "/" + nameOf(k - 1, ".jpg");
        ::unlink(earlier.c_str());
        if (failure == Failure::LinkToAnEarlierTarget) {
          writeFile(earlier, pictureFor(k));
          ::chmod(earlier.c_str(), 0666);
        }
        EXPECT_EQ(::symlink(nameOf(k - 1, ".jpg").c_str(), bmp.c_str()), 0) << bmp;
        break;
      }
    }
  }
  ::chmod(folder.c_str(), 0777);
  return names;
}

// Everything in the folder: each entry's mode, and its size and a digest of its bytes (a link's
// text), short enough to read in a failure.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string bytes;
    if (S_ISLNK(st.st_mode)) {
      char link[256];
      const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
      bytes.assign(link, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      bytes.resize(static_cast<std::size_t>(st.st_size));
      const int fd = ::open(path.c_str(), O_RDONLY);
      const ssize_t n = fd >= 0 ? ::read(fd, bytes.data(), bytes.size()) : -1;
      if (fd >= 0) ::close(fd);
      bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    std::uint64_t digest = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : bytes) digest = (digest ^ c) * 1099511628211ull;
    char text[96];
    std::snprintf(text, sizeof text, "mode %o, %zu bytes, %02x%02x.., digest %016llx",
                  static_cast<unsigned>(st.st_mode), bytes.size(),
                  bytes.size() > 0 ? static_cast<unsigned char>(bytes[0]) : 0u,
                  bytes.size() > 1 ? static_cast<unsigned char>(bytes[1]) : 0u,
                  static_cast<unsigned long long>(digest));
    entries[name] = text;
  }
  ::closedir(dir);
  return entries;
}

// A tmpfs of `bytes` mounted over a folder while the object lives.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& folder, std::size_t bytes) : folder_(folder) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

constexpr off_t kPage = 4096;

off_t pagesFor(std::size_t bytes) {
  return (static_cast<off_t>(bytes) + kPage - 1) / kPage * kPage;
}

// The size of each file's JPEG, as one thread writes them.
std::vector<std::size_t> jpegSizes();

// A folder for one run of a case: on a small tmpfs that the first k targets just fill when the
// disk is to fill up.
class CaseFolder {
 public:
  CaseFolder(const Case& c, int k) {
    if (c.failure == Failure::DiskFillsUp) {
      tmpfs_ = std::make_unique<SmallTmpfs>(dir_.path(), 2 << 20);
      if (!tmpfs_->mounted()) return;
    }
    names_ = makeFolder(dir_.path(), c.failure, k);
    if (c.failure == Failure::DiskFillsUp) {
      const auto sizes = jpegSizes();
      off_t room = pagesFor(sizes[static_cast<std::size_t>(k)]) - kPage;
      for (int i = 0; i < k; ++i) room += pagesFor(sizes[static_cast<std::size_t>(i)]);
      filled_ = fillLeaving(dir_ / "filler", room);
    } else {
      filled_ = true;
    }
  }
  // False where the disk cannot be made to fill up (no root to mount a tmpfs).
  bool usable() const { return filled_; }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  // Fills the file system, then gives back `room` bytes of it.
  static bool fillLeaving(const std::string& name, off_t room) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const std::vector<char> block(kPage, 'f');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
    const bool ok = errno == ENOSPC && size > room && ::ftruncate(fd, size - room) == 0;
    ::close(fd);
    return ok;
  }

  TempFolder dir_;
  std::unique_ptr<SmallTmpfs> tmpfs_;
  std::vector<std::string> names_;
  bool filled_ = false;
};

std::uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Runs the batch in the folder on `threads` threads in a child process (as an unprivileged user
// when we are root, so that a read-only file means what it says); returns the report text or
// the error's message.
// With `addressSpaceMiB`, the child may map that much more than it holds when it starts.
std::string runBatch(const std::string& folder, const std::vector<std::string>& names,
                     unsigned threads, std::size_t addressSpaceMiB = 0) {
  int channel[2];
  if (::pipe(channel) != 0) return "no pipe";
  const int status = testsupport::runInChild(
      [&] {
        ::close(channel[0]);
        std::string said;
        if (::chdir(folder.c_str()) != 0) return 3;
        if (addressSpaceMiB != 0) {
          std::FILE* statm = std::fopen("/proc/self/statm", "r");
          unsigned long pages = 0;
          if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) return 5;
          std::fclose(statm);
          const rlim_t space = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                               (static_cast<rlim_t>(addressSpaceMiB) << 20);
          const struct rlimit limit { space, space };
          if (::setrlimit(RLIMIT_AS, &limit) != 0) return 6;
        }
        try {
          said = "report: " + conversion::ConvertBmpFiles(names, threads);
        } catch (const sys::Error& e) {
          said = e.what();
        } catch (const std::bad_alloc&) {
          said = "Out of memory";
        }
        return ::write(channel[1], said.data(), said.size()) == static_cast<ssize_t>(said.size())
                   ? 0
                   : 4;
      },
      true);
  ::close(channel[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(channel[0]);
  return status == 0 ? said : "child failed with " + std::to_string(status);
}

const Case kCases[] = {
    {"NoFailure", Failure::None, "report: 24 BMP files converted to JPG!"},
    {"NotABitmap", Failure::NotABitmap, "Bitmap image is not valid"},
    {"TooShortForAHeader", Failure::TooShortForAHeader, "Stream read error"},
    {"CutInsideTheColourTable", Failure::CutInsideTheColourTable, "Stream read error"},
    {"SourceGone", Failure::SourceGone, "Cannot open file %s"},
    {"ReadOnlyTarget", Failure::ReadOnlyTarget, "Cannot create file %s"},
    {"FolderAsTarget", Failure::FolderAsTarget, "Cannot create file %s"},
    {"LinkToAnEarlierTarget", Failure::LinkToAnEarlierTarget, "Bitmap image is not valid"},
    {"DanglingLinkToAnEarlierTarget", Failure::DanglingLinkToAnEarlierTarget,
     "Bitmap image is not valid"},
    {"DiskFillsUp", Failure::DiskFillsUp, "Stream write error"},
};

std::vector<std::size_t> jpegSizes() {
  static const std::vector<std::size_t> sizes = [] {
    TempFolder dir;
    const auto names = makeFolder(dir.path(), Failure::DiskFillsUp, kFiles);
    std::vector<std::size_t> out;
    if (runBatch(dir.path(), names, 1).rfind("report: ", 0) != 0) return out;
    for (int i = 0; i < kFiles; ++i)
      out.push_back(testsupport::readFile(dir / nameOf(i, ".jpg")).size());
    return out;
  }();
  return sizes;
}

class OnSeveralThreads : public ::testing::TestWithParam<Case> {};

TEST_P(OnSeveralThreads, LeavesWhatOneThreadLeaves) {
  const Case& c = GetParam();
  const bool linked = c.failure == Failure::LinkToAnEarlierTarget ||
                      c.failure == Failure::DanglingLinkToAnEarlierTarget;
  for (int k : {0, 1, 6, kFiles - 1}) {
    if ((linked && k == 0) || (c.failure == Failure::None && k != 0)) continue;
    SCOPED_TRACE("file " + std::to_string(k) + " fails");
    const int failing = c.failure == Failure::None ? kFiles : k;

    // One thread: the run the others must match, checked here on its own terms.
    CaseFolder one(c, k);
    if (!one.usable()) GTEST_SKIP() << "filling a disk needs root to mount a small tmpfs";
    const auto& names = one.names();
    const auto before = snapshot(one.path());
    ASSERT_EQ(runBatch(one.path(), names, 1), messageFor(c, k));
    const auto left = snapshot(one.path());
    for (int i = 0; i < kFiles; ++i) {
      const std::string jpg = nameOf(i, ".jpg");
      if (i < failing) {
        ASSERT_TRUE(left.count(jpg)) << jpg;
        EXPECT_NE(left.at(jpg).find(" ffd8.."), std::string::npos) << jpg << ": " << left.at(jpg);
      } else {
        ASSERT_EQ(left.count(jpg), before.count(jpg)) << jpg;
        if (before.count(jpg)) {
          EXPECT_EQ(left.at(jpg), before.at(jpg)) << jpg;
        }
      }
    }

    for (unsigned threads : {2u, 4u, 16u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      CaseFolder many(c, k);
      ASSERT_TRUE(many.usable());
      std::map<int, std::uint64_t> oldTargets;
      for (int i = failing + 1; i < kFiles; ++i) {
        if (const auto ino = inodeOf(many / nameOf(i, ".jpg"))) oldTargets[i] = ino;
      }
      EXPECT_EQ(runBatch(many.path(), names, threads), messageFor(c, k));
      EXPECT_EQ(snapshot(many.path()), left);
      // The old targets after the failure are the very files that were there.
      for (const auto& [i, ino] : oldTargets) {
        EXPECT_EQ(inodeOf(many / nameOf(i, ".jpg")), ino) << nameOf(i, ".jpg");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ConvertBmpFiles, OnSeveralThreads, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A large picture alone, or at the end of the batch, is encoded as stripes on the threads the
// other files leave idle: its file is the one a single thread writes.
TEST(ConvertBmpFiles, LargePicturesOnIdleThreadsGiveTheFilesOfOneThread) {
  const std::vector<std::vector<std::string>> folders = {{"alone.bmp"},
                                                         {"a.bmp", "b.bmp", "tail.bmp"}};
  for (const auto& names : folders) {
    SCOPED_TRACE(names.back());
    std::map<std::string, std::string> oneThread;
    for (unsigned threads : {1u, 8u}) {
      TempFolder dir;
      ::chmod(dir.path().c_str(), 0777);  // the batch runs as an ordinary user
      for (std::size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        writeFile(dir / names[i],
                  last ? noisePicture(1000, 733, 5) : pictureFor(static_cast<int>(i)));
      }
      EXPECT_EQ(runBatch(dir.path(), names, threads),
                "report: " + std::to_string(names.size()) + " BMP files converted to JPG!");
      if (threads == 1) {
        oneThread = snapshot(dir.path());
      } else {
        EXPECT_EQ(snapshot(dir.path()), oneThread);
      }
    }
  }
}

// The targets' dates follow the list, as one file after another gives them: a folder sorted by
// date shows the list's order, for new targets and for old ones replaced. The first picture is
// far larger than the others, which are encoded and ready long before it.
TEST(ConvertBmpFiles, TheTargetsAreWrittenInTheListsOrder) {
  constexpr int kSmall = 30;
  TempFolder dir;
  ::chmod(dir.path().c_str(), 0777);
  std::vector<std::string> names{"a000.bmp"};
  writeFile(dir / names[0], noisePicture(1600, 1200, 3));
  for (int i = 1; i <= kSmall; ++i) {
    names.push_back(nameOf(i, ".bmp"));
    writeFile(dir / names.back(), noisePicture(48, 32, 100u + static_cast<std::uint32_t>(i)));
  }
  for (const char* targets : {"new", "replaced"}) {
    SCOPED_TRACE(std::string(targets) + " targets");
    ASSERT_EQ(runBatch(dir.path(), names, 4),
              "report: " + std::to_string(names.size()) + " BMP files converted to JPG!");
    struct timespec last {};
    for (const std::string& name : names) {
      struct stat st {};
      const std::string jpg = dir / (name.substr(0, name.size() - 4) + ".jpg");
      ASSERT_EQ(::stat(jpg.c_str(), &st), 0) << jpg;
      const bool inOrder = st.st_mtim.tv_sec > last.tv_sec ||
                           (st.st_mtim.tv_sec == last.tv_sec && st.st_mtim.tv_nsec >= last.tv_nsec);
      EXPECT_TRUE(inOrder) << jpg << " is older than the file before it";
      last = st.st_mtim;
    }
  }
}

// Side by side never fails a file that one after another converts: under the least limit on
// its address space at which one thread converts four pictures, the batch on several threads
// converts all four, the same files, each file that ran short of memory tried again with fewer
// threads, down to one alone, the other threads ended, before the run stops.
TEST(ConvertBmpFiles, SeveralThreadsConvertUnderTheMemoryLimitAtWhichOneThreadDoes) {
#if defined(QUILLON_SANITIZED)
  GTEST_SKIP() << "the sanitizers reserve more address space than any such limit allows";
#endif
  const std::vector<std::string> names{"p0.bmp", "p1.bmp", "p2.bmp", "p3.bmp"};
  const std::string report = "report: 4 BMP files converted to JPG!";
  TempFolder dir;
  ::chmod(dir.path().c_str(), 0777);
  for (std::size_t i = 0; i < names.size(); ++i) {
    writeFile(dir / names[i], noisePicture(1023, 767, 40u + static_cast<std::uint32_t>(i)));
  }
  auto clear = [&] {
    for (const std::string& name : names) ::unlink((dir / (name.substr(0, 2) + ".jpg")).c_str());
  };
  // The least room, to a MiB, in which one thread converts them all.
  std::size_t fails = 0, converts = 512;
  clear();
  ASSERT_EQ(runBatch(dir.path(), names, 1, converts), report);
  while (converts - fails > 1) {
    const std::size_t mid = (fails + converts) / 2;
    clear();
    (runBatch(dir.path(), names, 1, mid) == report ? converts : fails) = mid;
  }
  clear();
  ASSERT_EQ(runBatch(dir.path(), names, 1, converts), report);
  const auto alone = snapshot(dir.path());
  for (const unsigned threads : {2u, 4u, 16u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(converts) + " MiB");
    clear();
    EXPECT_EQ(runBatch(dir.path(), names, threads, converts), report);
    EXPECT_EQ(snapshot(dir.path()), alone);
  }
}

}  // namespace
