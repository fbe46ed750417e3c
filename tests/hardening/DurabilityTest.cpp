// What quillon-convert asks of the disk, seen by strace: each new file's data is flushed before
// the file gets the target's name, and the folder (the names) before the program ends, so that
// a power loss after the report loses nothing and one before it never leaves an empty target.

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

TEST(Durability, DataIsFlushedBeforeItIsNamedAndTheFolderBeforeTheEnd) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  TempFolder dir, capture;
  for (const char* name : {"a", "b", "c"}) {
    writeFile(dir / (std::string(name) + ".bmp"), hardening::noiseBmp(16, 16, name[0]));
  }
  writeFile(dir / "b.jpg", Bytes{'o', 'l', 'd'});  // one replacement among new files
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  const std::string folder = real, log = capture / "trace";
  const std::string command = "cd '" + folder + "' && strace -f -y -qq -o '" + log +
                              "' -e trace=fsync,fdatasync,syncfs,sync,linkat,rename,renameat,"
                              "renameat2 " QUILLON_CONVERT " -q -j 1 . >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);

  // Flushes of files (the descriptor's path is not the folder) and of the folder, and every
  // call that gives a name.
  const std::regex flush(R"re((fsync|fdatasync)\(\d+<([^>]*)>)re"),
      naming(R"re((linkat|rename|renameat2?)\(.*"([^"]*)"[^"]*\) = 0)re");
  std::ifstream in(log);
  std::string line;
  bool fileFlushed = false, folderFlushed = false;
  int targetsNamed = 0;
  std::vector<std::string> unflushed;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, flush)) {
      if (m[2] == folder) {
        folderFlushed = true;
      } else {
        fileFlushed = true;
      }
    } else if (std::regex_search(line, m, naming)) {
      const std::string name = m[2];
      if (!name.ends_with(".jpg")) continue;  // a hidden name, before the rename
      ++targetsNamed;
      if (!fileFlushed) unflushed.push_back(line);
      fileFlushed = false;
      folderFlushed = false;
    } else if (line.find("sync") != std::string::npos && line.find(" = 0") != std::string::npos) {
      folderFlushed = true;  // syncfs or sync would do as well
    }
  }
  EXPECT_EQ(targetsNamed, 3);
  EXPECT_EQ(unflushed, std::vector<std::string>{}) << "named before its data was flushed";
  EXPECT_TRUE(folderFlushed) << "the folder was not flushed after the last name was given";
}

}  // namespace
