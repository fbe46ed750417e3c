// What quillon-convert asks of the disk, seen by strace: a file that replaces one is flushed
// before it takes the name, so that a power loss never leaves an empty target where a good one
// was, and everything written (new files and names) is flushed before the program ends, so that
// a power loss after the report loses nothing.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "hardening/Faults.h"

namespace {

using hardening::Bytes;
using testsupport::TempFolder;
using testsupport::writeFile;

TEST(Durability, AReplacementIsFlushedBeforeTheRenameAndTheBatchBeforeTheEnd) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  TempFolder dir, capture;
  for (const char* name : {"a", "b", "c"}) {
    writeFile(dir / (std::string(name) + ".bmp"), hardening::noiseBmp(16, 16, name[0]));
  }
  writeFile(dir / "b.jpg", Bytes{'o', 'l', 'd'});  // one replacement among new files
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  const std::string folder = real, log = capture / "trace";
  // The leak checker of a sanitizer build cannot work under strace, which holds the process.
  const std::string noLeakCheck = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"";
  const std::string calls = "fsync,fdatasync,syncfs,sync,linkat,rename,renameat,renameat2";
  const std::string command = "cd '" + folder + "' && " + noLeakCheck + " strace -f -y -qq -o '" +
                              log + "' -e trace=" + calls +
                              " " QUILLON_CONVERT " -q -j 1 . >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);

  // Flushes of single files, and of everything (syncfs, or the folder with fsync).
  const std::regex flush(R"re((fsync|fdatasync)\(\d+<([^>]*)>)re"),
      everything(R"re(^\d+ +syncfs\(.* = 0)re"),
      naming(R"re((linkat|rename|renameat2?)\(.*"([^"]*)"[^"]*\) = 0)re");
  std::ifstream in(log);
  std::string line;
  bool fileFlushed = false, allFlushed = false;
  std::vector<std::string> named, unflushed;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, flush)) {
      (m[2] == folder ? allFlushed : fileFlushed) = true;
    } else if (std::regex_search(line, everything)) {
      allFlushed = true;
    } else if (std::regex_search(line, m, naming)) {
      const std::string name = m[2];
      if (!name.ends_with(".jpg")) continue;  // a hidden name, before the rename
      named.push_back(name);
      if (name == "./b.jpg" && !fileFlushed) unflushed.push_back(line);
      fileFlushed = allFlushed = false;
    }
  }
  EXPECT_EQ(named, (std::vector<std::string>{"./a.jpg", "./b.jpg", "./c.jpg"}));
  EXPECT_EQ(unflushed, std::vector<std::string>{})
      << "renamed over the old file before its data was flushed";
  EXPECT_TRUE(allFlushed) << "not flushed after the last name was given";
}

}  // namespace
