// A temporary file is held by the process writing it, however the other processes that look
// through its folder see that process: a cleanup in another process-id namespace, one that
// reads the host's /proc (where our process ids mean other processes), must leave it alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include "hardening/Faults.h"

namespace {

using hardening::Bytes;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

TEST(HeldTemporaryFile, AConversionInAnotherPidNamespaceLeavesItAlone) {
  if (!hardening::haveStrace()) GTEST_SKIP() << "strace is not installed";
  if (std::system("unshare -p -f true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no process-id namespace to be had (not root)";
  }
  TempFolder dir;
  const Bytes big = hardening::noiseBmp(64, 48, 1), small = hardening::noiseBmp(8, 8, 2);
  writeFile(dir / "big.bmp", big);
  writeFile(dir / "big.jpg", Bytes{'o', 'l', 'd'});  // replaced through a hidden name
  writeFile(dir / "small.bmp", small);
  // The first conversion's rename waits a second, while its hidden file lives; the second
  // starts once that file is there, and looks through the folder for what others left.
  const std::string convert = QUILLON_CONVERT;
  const std::string script =
      "strace -f -qqq -o /dev/null -e trace=rename -e inject=rename:delay_enter=1000000 " +
      convert +
      " -q -j 1 big.bmp & first=$!; "
      "for i in $(seq 500); do ls -A | grep -q '^[.]quillon-' && break; sleep 0.01; done; " +
      convert + " -q -j 1 small.bmp || exit 3; wait $first";
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  if (const char* old = std::getenv("ASAN_OPTIONS")) {
    asan = std::string("ASAN_OPTIONS=") + old + ":detect_leaks=0";
  }
  const auto r = testsupport::RunCommand(
      dir.path(), {"/usr/bin/env", "unshare", "-p", "-f", "sh", "-c", script}, {asan});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(dir / "big.jpg"), hardening::jpegOf(big));
  EXPECT_EQ(readFile(dir / "small.jpg"), hardening::jpegOf(small));
  EXPECT_EQ(hardening::entriesOf(dir.path()),
            (std::vector<std::string>{"big.bmp", "big.jpg", "small.bmp", "small.jpg"}));
}

}  // namespace
