// quillon-convert under a file-size limit (ulimit -f), with SIGXFSZ as the shell leaves it: the
// file too large to write fails with "Stream write error", its old JPEG kept, and the batch goes
// on to the others.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hardening/Faults.h"

namespace {

using hardening::Bytes;
using hardening::entriesOf;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

TEST(FileSizeLimit, AFileTooLargeFailsWithAMessageAndTheBatchGoesOn) {
  TempFolder dir, capture;
  const Bytes small = hardening::noiseBmp(32, 32, 1), large = hardening::noiseBmp(320, 240, 2);
  constexpr rlim_t kLimit = 16 * 1024;
  ASSERT_LT(hardening::jpegOf(small).size(), kLimit);
  ASSERT_GT(hardening::jpegOf(large).size(), kLimit);
  writeFile(dir / "a.bmp", small);
  writeFile(dir / "b.bmp", large);
  writeFile(dir / "c.bmp", small);
  const Bytes old = {'o', 'l', 'd'};
  writeFile(dir / "b.jpg", old);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The signal as a shell leaves it: ending the process, unless the program ignores it.
    ::signal(SIGXFSZ, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int err = ::open((capture / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const struct rlimit limit { kLimit, kLimit };
    if (err < 0 || ::chdir(dir.path().c_str()) != 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      ::_exit(126);
    ::dup2(err, 2);
    ::execl(QUILLON_CONVERT, QUILLON_CONVERT, "-j", "1", ".", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const Bytes err = readFile(capture / "err");
  EXPECT_NE(std::string(err.begin(), err.end())
                .find("quillon-convert: ./b.jpg: Stream write error (File too large)"),
            std::string::npos);
  EXPECT_EQ(readFile(dir / "b.jpg"), old);
  EXPECT_EQ(readFile(dir / "a.jpg"), hardening::jpegOf(small));
  EXPECT_EQ(readFile(dir / "c.jpg"), hardening::jpegOf(small));
  EXPECT_EQ(entriesOf(dir.path()),
            (std::vector<std::string>{"a.bmp", "a.jpg", "b.bmp", "b.jpg", "c.bmp", "c.jpg"}));
}

}  // namespace
