/*
 * These tests run the batch conversion on real files in a temporary folder. Each test makes that
 * folder the current one before it writes anything, because the lists passed in hold bare names.
 * The returned sentence or the thrown error is checked first, then which .jpg files exist.
 */
#include <gtest/gtest.h>

#include "conversion/Batch.h"
#include "platform/sys/Errors.h"
#include "support/BmpBuilder.h"
#include "support/TempFolder.h"

namespace {

using testsupport::BmpBuilder;
using testsupport::CurrentFolder;
using testsupport::exists;
using testsupport::TempFolder;
using testsupport::writeFile;

// A 2 by 2 picture at three bytes a pixel needs exactly 12 sample bytes.
const std::vector<std::uint8_t> kGoodBmp =
    BmpBuilder::rgb24(2, 2, std::vector<std::uint8_t>(12, 200)).build();

TEST(ConvertBmpFiles, ConvertsExactlyTheNamesEndingInBmp) {
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  // The first four names count: the extension matches in any letter case, and ".bmp" needs nothing
  // before the dot. The other six are near misses with the same valid contents, so only the name
  // can rule them out.
  const std::vector<std::string> names = {"PHOTO.BMP", "Shot.Bmp", "a.bmp", ".bmp", "a.bmpx",
                                          "a.bm",      "abmp",     "bmp",   "a",    "ab"};
  for (const auto& n : names) writeFile(n, kGoodBmp);
  EXPECT_EQ(conversion::ConvertBmpFiles(names), "4 BMP files converted to JPG!");
  for (const char* converted : {"PHOTO.jpg", "Shot.jpg", "a.jpg", ".jpg"}) {
    EXPECT_TRUE(exists(converted)) << converted;
  }
  for (const char* skipped : {"a.bmpx.jpg", "a.jpg.jpg", "abmp.jpg", "bmp.jpg", "a.bm.jpg"}) {
    EXPECT_FALSE(exists(skipped)) << skipped;
  }
}

TEST(ConvertBmpFiles, ReportsWhenNothingWasConverted) {
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  // An empty list and a list without bitmaps give the same message.
  EXPECT_EQ(conversion::ConvertBmpFiles({}), "Error: No BMP files in this directory!");
  writeFile("notes.txt", std::string("hello"));
  EXPECT_EQ(conversion::ConvertBmpFiles({"notes.txt"}), "Error: No BMP files in this directory!");
  EXPECT_FALSE(exists("notes.jpg"));
}

TEST(ConvertBmpFiles, OneFileHasNoSingularForm) {
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  writeFile("one.bmp", kGoodBmp);
  EXPECT_EQ(conversion::ConvertBmpFiles({"one.bmp"}), "1 BMP files converted to JPG!");
}

TEST(ConvertBmpFiles, StopsAtTheFirstFailureKeepingEarlierFiles) {
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  writeFile("a.bmp", kGoodBmp);
  writeFile("b.bmp", std::string("not a bitmap at all"));
  writeFile("c.bmp", kGoodBmp);
  try {
    conversion::ConvertBmpFiles({"a.bmp", "b.bmp", "c.bmp"});
    FAIL() << "the damaged file must stop the run";
  } catch (const sys::InvalidBitmapError& e) {
    EXPECT_STREQ(e.what(), "Bitmap image is not valid");
  }
  // The first file was complete before the second failed, and the third was never reached.
  EXPECT_TRUE(exists("a.jpg"));
  EXPECT_FALSE(exists("b.jpg"));
  EXPECT_FALSE(exists("c.jpg"));
}

TEST(ConvertBmpFiles, AListedFileThatIsGoneStopsWithItsBareName) {
  TempFolder dir;
  CurrentFolder cwd(dir.path());
  try {
    conversion::ConvertBmpFiles({"gone.bmp"});
    FAIL();
  } catch (const sys::FileOpenError& e) {
    EXPECT_STREQ(e.what(), "Cannot open file gone.bmp");
  }
}

}  // namespace
