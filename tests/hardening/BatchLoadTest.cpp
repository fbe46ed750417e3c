// The batch under load and with the names people really have: ten thousand files, names that
// are not UTF-8 or look like options, and names at the system's length limit.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "conversion/Batch.h"
#include "hardening/Faults.h"
#include "platform/sys/FileName.h"
#include "platform/sys/Folder.h"

namespace {

using hardening::Bytes;
using hardening::entriesOf;
using hardening::failureOf;
using testsupport::CurrentFolder;
using testsupport::exists;
using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor that opendir
// itself holds. The result is therefore higher than the number of files open, by the same amount
// each time, and serves only to compare one call with another. It is 0 when the folder cannot be
// opened.
int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Sorted here, so that comparing with an expected list does not depend on the order in which the
// folder is listed.
std::vector<std::string> listedBmps() {
  std::vector<std::string> names = sys::ListFolderFiles(".", "*.bmp");
  std::sort(names.begin(), names.end());
  return names;
}

// Clears the targets between two ways of converting, so that the next check cannot pass on files
// the previous one made.
void removeTargets(const std::vector<std::string>& sources) {
  for (const auto& s : sources) ::unlink(sys::ChangeFileExt(s, ".jpg").c_str());
}

TEST(BatchUnderLoad, TenThousandSmallFilesListAndConvert) {
  constexpr int kFiles = 10000;
  constexpr int kPictures = 16;  // files share pictures, so each target is checked byte for byte
  std::vector<Bytes> pictures, expected;
  for (int p = 0; p < kPictures; ++p) {
    pictures.push_back(hardening::noiseBmp(5, 3, static_cast<std::uint32_t>(p)));
    expected.push_back(hardening::jpegOf(pictures.back()));
  }
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    // Zero-padded to five digits, so that the order of the numbers is also the byte order: names
    // is already sorted when it is compared with listedBmps().
    std::snprintf(name, sizeof name, "pic-%05d.bmp", i);
    names.push_back(name);
    writeFile(name, pictures[i % kPictures]);
  }
  const auto checkTargets = [&] {
    // Mismatches are counted and reported once, not file by file. File 17, for example, must hold
    // the JPEG of picture 17 % 16 = 1.
    int wrong = 0;
    for (int i = 0; i < kFiles; ++i)
      if (readFile(sys::ChangeFileExt(names[i], ".jpg")) != expected[i % kPictures]) ++wrong;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(entriesOf(".").size(), 2u * kFiles) << "only sources and targets";
  };

  ASSERT_EQ(listedBmps(), names);
  // Taken after the setup and just before the batch, so that a difference afterwards can only come
  // from the conversion.
  const int descriptors = openDescriptors();
  EXPECT_EQ(conversion::ConvertBmpFiles(names), "10000 BMP files converted to JPG!");
  EXPECT_EQ(openDescriptors(), descriptors) << "every file is closed again";
  checkTargets();

  removeTargets(names);
  const hardening::Run run = hardening::runConvert(dir.path(), {"-q", "."});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  checkTargets();
}

TEST(BatchUnderLoad, NamesOfAnyBytesConvertThroughTheListTheCommandAndItsArguments) {
  // The third name holds the first two bytes of a three-byte UTF-8 character. Every name changes
  // to a different target name, so no two files compete for one.
  const std::vector<std::string> odd = {
      "\xff\xfe not UTF-8.bmp",
      "caf\xe9 in Latin-1.bmp",
      "half \xe2\x82 a character.bmp",
      "  spaces  around  .bmp",
      "it's \"quoted\".bmp",
      "-x.bmp",
      "--help.bmp",
      "-j 2.bmp",
      "back\\slash and colon:.bmp",
      "star * and question ?.bmp",
      "line\nbreak\ttab.bmp",
      "UPPER.BMP",
      std::string(251, 'x') + ".bmp",  // 255 bytes, and so is its target name
  };
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  std::vector<Bytes> expected;
  for (std::size_t i = 0; i < odd.size(); ++i) {
    // A seed for each name gives each its own picture, so a target made from another name's source
    // does not match.
    const Bytes picture = hardening::noiseBmp(6, 4, static_cast<std::uint32_t>(100 + i));
    writeFile(odd[i], picture);
    expected.push_back(hardening::jpegOf(picture));
  }
  const auto checkTargets = [&](const char* how) {
    for (std::size_t i = 0; i < odd.size(); ++i) {
      // The message gives the index and length, since the names themselves hold line breaks and
      // bytes that are not UTF-8.
      EXPECT_EQ(readFile(sys::ChangeFileExt(odd[i], ".jpg")), expected[i])
          << how << ": " << i << " (" << odd[i].size() << " bytes)";
    }
    EXPECT_EQ(entriesOf(".").size(), 2 * odd.size()) << how << ": nothing else in the folder";
  };

  // A copy is sorted, because expected[i] belongs to odd[i] and the order of odd must stay as it
  // is.
  std::vector<std::string> sorted = odd;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(listedBmps(), sorted);
  EXPECT_EQ(conversion::ConvertBmpFiles(listedBmps()),
            std::to_string(odd.size()) + " BMP files converted to JPG!");
  checkTargets("the batch");

  removeTargets(odd);
  hardening::Run run = hardening::runConvert(dir.path(), {"-q", "."});
  EXPECT_EQ(run.status, 0) << run.err;
  checkTargets("the command on the folder");

  removeTargets(odd);
  // After "--" names such as "--help.bmp" and "-j 2.bmp" are taken as files, not as options.
  std::vector<std::string> args = {"-q", "--"};
  args.insert(args.end(), odd.begin(), odd.end());
  run = hardening::runConvert(dir.path(), args);
  EXPECT_EQ(run.status, 0) << run.err;
  checkTargets("the command on each name");
}

// A 255-byte source name whose extension is shorter than ".jpg": the target name is longer than
// a name may be, so the target cannot be created, and that is all that happens.
TEST(BatchUnderLoad, ATargetNameTooLongForTheSystemCannotBeCreatedAndNothingIsLost) {
  // 253 + 2 = 255 bytes for the source; with ".jpg" in place of ".b" the target has 253 + 4 = 257.
  const std::string source = std::string(253, 'x') + ".b";
  const std::string target = sys::ChangeFileExt(source, ".jpg");
  ASSERT_EQ(target.size(), 257u);
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  const Bytes picture = hardening::noiseBmp(6, 4, 7);
  writeFile(source, picture);

  // failureOf returns "" when nothing is thrown, so a conversion that succeeds fails here too.
  EXPECT_EQ(failureOf(source), "Cannot create file " + target);
  EXPECT_EQ(entriesOf("."), std::vector<std::string>{source});
  EXPECT_EQ(readFile(source), picture);

  const hardening::Run run = hardening::runConvert(dir.path(), {"-q", "--", source});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Cannot create file " + target), std::string::npos) << run.err;
  EXPECT_EQ(entriesOf("."), std::vector<std::string>{source});
}

}  // namespace
