#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/CurrentDirectory.h"
#include "platform/sys/Errors.h"
#include "support/DeepFolder.h"
#include "support/TempFolder.h"
#include "support/Unprivileged.h"

namespace {

using testsupport::DeepFolder;
using testsupport::TempFolder;

// The error a failed change gives, with the current directory checked unchanged.
std::string changeError(const std::string& path) {
  std::string before = sys::GetCurrentDir();
  try {
    sys::SetCurrentDir(path);
  } catch (const sys::InOutError& e) {
    EXPECT_EQ(sys::GetCurrentDir(), before) << path.size();
    return e.what();
  }
  return "no error";
}

TEST(SetCurrentDir, FailuresGiveTheTableTextAndChangeNothing) {
  TempFolder folder;
  testsupport::writeFile(folder / "f", std::string("x"));
  ::mkfifo((folder / "p").c_str(), 0644);
  const struct {
    std::string path;
    const char* text;
  } cases[] = {
      {folder / "missing", "File not found"},
      {folder / "f/sub", "File not found"},  // a file in the path
      {folder / "p", "File not found"},      // a FIFO, refused without waiting for a writer
      {folder / std::string(300, 'x'), "Invalid filename"},
  };
  for (const auto& c : cases) EXPECT_EQ(changeError(c.path), c.text) << c.path;
}

TEST(SetCurrentDir, AFolderWithoutSearchPermissionIsRefused) {
  // Tried as nobody when the tests run as root, who passes every permission check.
  TempFolder folder;
  ::chmod(folder.path().c_str(), 0755);
  ::mkdir((folder / "locked").c_str(), 0);
  const int status = testsupport::runInChild(
      [&] { return changeError(folder / "locked") == "File access denied" ? 0 : 1; }, true);
  EXPECT_EQ(status, 0) << "1: another message, 120: could not become nobody";
}

// Linux lets folders lie deeper than any path it takes in one call: such a folder is still
// made current by its whole path and reported whole.
TEST(SetCurrentDir, ReachesAFolderDeeperThanThePathLimit) {
  TempFolder top;
  DeepFolder deep(top.path(), 24);
  ASSERT_GT(deep.path().size(), std::size_t{PATH_MAX});
  testsupport::CurrentFolder back(top.path());
  sys::SetCurrentDir(deep.path());
  EXPECT_EQ(sys::GetCurrentDir(), deep.path());
  // And up again by a long path, with ".." in it.
  std::string up = deep.path() + "/../..";
  sys::SetCurrentDir(up);
  EXPECT_EQ(sys::GetCurrentDir(),
            deep.path().substr(0, deep.path().size() - 2 * (deep.name().size() + 1)));
}

TEST(SetCurrentDir, FailuresBelowThePathLimitChangeNothing) {
  TempFolder top;
  DeepFolder deep(top.path(), 24);
  deep.writeFile("f", "x");
  testsupport::CurrentFolder back(top.path());
  const struct {
    std::string path;
    const char* text;
  } cases[] = {
      {deep.path() + "/missing", "File not found"},
      {deep.path() + "/f", "File not found"},
      {deep.path() + "/f/sub", "File not found"},
      {deep.path() + "/" + std::string(300, 'x'), "Invalid filename"},  // no name is that long
      {deep.path() + "/" + std::string(5000, 'x'), "Invalid filename"},
  };
  for (const auto& c : cases) EXPECT_EQ(changeError(c.path), c.text) << c.path.size();
}

TEST(GetCurrentDir, ReportsAFolderDeeperThanThePathLimit) {
  TempFolder top;
  DeepFolder deep(top.path(), 24);
  testsupport::CurrentFolder back(top.path());
  // Down by relative steps, as a user opens one folder after another.
  for (int i = 0; i < 24; ++i) sys::SetCurrentDir(deep.name());
  EXPECT_EQ(sys::GetCurrentDir(), deep.path());
}

TEST(GetCurrentDir, AFolderRemovedMeanwhileHasNoReport) {
  TempFolder top;
  ::mkdir((top / "gone").c_str(), 0755);
  testsupport::CurrentFolder back(top / "gone");
  ::rmdir((top / "gone").c_str());
  EXPECT_THROW(sys::GetCurrentDir(), sys::InOutError);
}

}  // namespace
