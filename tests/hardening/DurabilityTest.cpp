// What quillon-convert asks of the disk, seen by strace: a file that replaces one is flushed
// before it takes the name, so that a power loss never leaves an empty target where a good one
// was, and everything written (new files and names) is flushed before the program ends, so that
// a power loss after the report loses nothing. Only our own files and folders are flushed, never
// the whole file system, which would wait for what others write to the disk.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>

#include "hardening/Faults.h"

namespace {

using hardening::Bytes;
using testsupport::TempFolder;
using testsupport::writeFile;

struct Batch {
  int newFiles;  // besides b.jpg, which replaces an old file
  const char* jobs;
};

class Durability : public testing::TestWithParam<Batch> {};

TEST_P(Durability, AReplacementIsFlushedBeforeTheRenameAndEveryFileAndItsFolderAfterTheirNames) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  TempFolder dir, capture;
  std::vector<std::string> expected, fresh;
  for (int i = 0; i <= GetParam().newFiles; ++i) {
    const std::string name = i == 1 ? "b" : "n" + std::to_string(100 + i);
    writeFile(dir / (name + ".bmp"), hardening::noiseBmp(16, 16, static_cast<char>('a' + i)));
    expected.push_back("./" + name + ".jpg");
    if (i != 1) fresh.push_back(expected.back());
  }
  std::sort(expected.begin(), expected.end());
  writeFile(dir / "b.jpg", Bytes{'o', 'l', 'd'});  // one replacement among new files
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  const std::string folder = real, log = capture / "trace";
  // The leak checker of a sanitizer build cannot work under strace, which holds the process.
  const std::string noLeakCheck = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"";
  const std::string calls = "fsync,fdatasync,syncfs,sync,linkat,rename,renameat,renameat2";
  const std::string command = "cd '" + folder + "' && " + noLeakCheck + " strace -f -y -qq -o '" +
                              log + "' -e trace=" + calls + " " QUILLON_CONVERT " -q -j " +
                              GetParam().jobs + " . >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);

  // Flushes of single files or folders, and of the whole file system. A file written unnamed
  // shows as "folder/#inode" (deleted) to strace.
  const std::regex flush(R"re((fsync|fdatasync)\(\d+<([^>]*)>(?:\(deleted\))?\) += 0)re"),
      resumed(R"re(<\.\.\. \w+ resumed>)re"), everything(R"re(syncfs\()re"),
      naming(R"re((linkat|rename|renameat2?)\(.*"([^"]*)".*"([^"]*)"[^"]*\) += 0)re");
  std::ifstream in(log);
  std::string line;
  bool systemFlushed = false, folderFlushedSinceLastName = false;
  std::vector<std::string> named, flushes;  // flushed paths, in their order
  std::string replacedFrom;                 // the hidden name that b.jpg was renamed from
  std::map<std::string, std::size_t> flushesBeforeName;
  std::map<std::string, std::string> unfinished;  // by thread: a call strace cut in two
  while (std::getline(in, line)) {
    // A call cut by another thread's counts when it returns, whole again.
    std::smatch m;
    const std::string thread = line.substr(0, line.find(' '));
    if (const std::size_t cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
      unfinished[thread] = line.substr(0, cut);
      continue;
    }
    if (std::regex_search(line, m, resumed)) {
      line = unfinished[thread] + m.suffix().str();
      unfinished.erase(thread);
    }
    if (std::regex_search(line, m, flush)) {
      flushes.push_back(m[2]);
      if (m[2] == folder) folderFlushedSinceLastName = true;
    } else if (std::regex_search(line, everything)) {
      systemFlushed = true;
    } else if (std::regex_search(line, m, naming)) {
      const std::string from = m[2], name = m[3];
      if (!name.ends_with(".jpg")) continue;  // a hidden name, before the rename
      named.push_back(name);
      flushesBeforeName[name] = flushes.size();
      if (name == "./b.jpg") replacedFrom = from;
      folderFlushedSinceLastName = false;
    }
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, expected);
  // The new b.jpg's data, unnamed or under its hidden name, was flushed before the rename.
  struct stat replaced {};
  ASSERT_EQ(::stat((folder + "/b.jpg").c_str(), &replaced), 0);
  const auto beforeRename =
      flushes.begin() + static_cast<std::ptrdiff_t>(flushesBeforeName["./b.jpg"]);
  EXPECT_TRUE(std::find(flushes.begin(), beforeRename,
                        folder + "/#" + std::to_string(replaced.st_ino)) != beforeRename ||
              (!replacedFrom.empty() && std::find(flushes.begin(), beforeRename,
                                                  folder + replacedFrom.substr(1)) != beforeRename))
      << "renamed over the old file before its data was flushed";
  EXPECT_FALSE(systemFlushed) << "waited for the whole file system";
  EXPECT_TRUE(folderFlushedSinceLastName) << "the names were not flushed";
  for (const std::string& name : fresh) {
    struct stat st {};
    ASSERT_EQ(::stat((folder + name.substr(1)).c_str(), &st), 0);
    const std::string path = folder + name.substr(1),
                      unnamed = folder + "/#" + std::to_string(st.st_ino);
    const auto after = flushes.begin() + static_cast<std::ptrdiff_t>(flushesBeforeName[name]);
    EXPECT_TRUE(std::find(after, flushes.end(), path) != flushes.end() ||
                std::find(after, flushes.end(), unnamed) != flushes.end())
        << name << " was not flushed after it was named";
  }
}

// Past 256 new files, the first ones kept open are flushed before the next is named.
INSTANTIATE_TEST_SUITE_P(Batches, Durability,
                         testing::Values(Batch{2, "1"}, Batch{20, "1"}, Batch{20, "4"},
                                         Batch{300, "1"}, Batch{300, "4"}),
                         [](const testing::TestParamInfo<Batch>& info) {
                           return std::to_string(info.param.newFiles) + "NewFilesOn" +
                                  info.param.jobs + "Threads";
                         });

// A file whose flush at the end fails is not converted: its line, its folder's report, the
// summary and the exit status say so, naming what the flush was about and the system's reason.
TEST(UnconfirmedFlush, FailsTheFilesItCoversNamingTheFileOrFolder) {
  if (!hardening::haveStrace()) GTEST_SKIP() << "strace is not installed";
  const struct {
    const char* name;
    int files;
    const char* fault;  // the flush that fails
    const char* line;
    const char* report;
  } cases[] = {
      // Each file's data, then their folder; past 256 new files, those kept are flushed
      // before the next is named.
      {"one_file", 1, "fdatasync",
       "quillon-convert: ./n100.jpg: Stream write error (Input/output error)\n",
       "0 BMP files converted to JPG! (1 failed)\n"},
      {"past_the_files_kept_open", 300, "fdatasync",
       "quillon-convert: ./n100.jpg: Stream write error (Input/output error)\n",
       "0 BMP files converted to JPG! (300 failed)\n"},
      {"folder", 3, "fsync", "quillon-convert: .: Stream write error (Input/output error)\n",
       "0 BMP files converted to JPG! (3 failed)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    for (int i = 0; i < c.files; ++i) {
      writeFile(dir / ("n" + std::to_string(100 + i) + ".bmp"), hardening::noiseBmp(16, 16, i));
    }
    const std::vector<std::string> faults = {"-e", std::string("trace=") + c.fault, "-e",
                                             std::string("inject=") + c.fault + ":error=EIO"};
    const auto r = hardening::runConvertWithFaults(dir.path(), faults, {"."});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.report);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("quillon-convert: 0 converted, 0 skipped, " + std::to_string(c.files) +
                         " failed\n"),
              std::string::npos)
        << r.err;

    // The same again as new files, with a line a file.
    for (int i = 0; i < c.files; ++i)
      ::unlink((dir / ("n" + std::to_string(100 + i) + ".jpg")).c_str());
    const auto json = hardening::runConvertWithFaults(dir.path(), faults, {"--json", "."});
    EXPECT_EQ(json.status, 1) << json.err;
    std::string lines;
    for (int i = 0; i < c.files; ++i) {
      const std::string name = "./n" + std::to_string(100 + i);
      lines += "{\"source\":\"" + name + ".bmp\",\"target\":\"" + name +
               ".jpg\",\"status\":\"failed\",\"message\":\"Stream write error (Input/output "
               "error)\"}\n";
    }
    EXPECT_EQ(json.out, lines);
  }
}

// A folder we may write in but not list cannot be opened to be flushed: a file written there,
// new or replacing one, is made durable by a flush of its file system, whose failure fails it.
TEST(UnconfirmedFlush, AFileInAFolderThatCannotBeListedHasItsFileSystemFlushed) {
  if (!hardening::haveStrace()) GTEST_SKIP() << "strace is not installed";
  if (::geteuid() != 0 || std::system("setpriv --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and setpriv, to run as a user the folder's mode holds back";
  }
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing" : "new");
    TempFolder dir;
    ::chmod(dir.path().c_str(), 0777);
    ASSERT_EQ(::mkdir((dir / "unlisted").c_str(), 0777), 0);
    writeFile(dir / "unlisted/a.bmp", hardening::noiseBmp(16, 16, 7));
    if (replacing) {
      writeFile(dir / "unlisted/a.jpg", Bytes{'o', 'l', 'd'});
      ::chmod((dir / "unlisted/a.jpg").c_str(), 0666);
    }
    ::chmod((dir / "unlisted").c_str(), 0333);
    const auto r = hardening::runConvertWithFaults(
        dir.path(), {"-e", "trace=syncfs", "-e", "inject=syncfs:error=EIO"}, {"unlisted/a.bmp"},
        "/dev/null", nobody);
    ::chmod((dir / "unlisted").c_str(), 0777);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("quillon-convert: unlisted/a.jpg: Stream write error (Input/output "
                         "error)\n"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
