/*
 * Checks the helpers that work on file names, program titles, message endings, error texts and
 * wildcard patterns, mostly by running a table of inputs and expected results through one
 * function. No test touches the disk or leaves state for another, so they can run in any order.
 * Every row of a table fails at the same line of code, so the loops stream the input into the
 * failure message to tell the rows apart.
 */
#include <gtest/gtest.h>

#include "platform/sys/Errors.h"
#include "platform/sys/FileName.h"
#include "platform/sys/Folder.h"

namespace {

// A dot counts only after the last slash: in "dir.v2/shot" it belongs to the folder, so ".jpg" is
// appended instead of replacing ".v2/shot". The new extension brings its own dot, which is why
// "name." does not end up with two.
TEST(ChangeFileExt, ReplacesOnlyTheLastExtensionOfTheFileName) {
  const struct {
    const char* name;
    const char* target;
  } cases[] = {
      {"shot.bmp", "shot.jpg"},
      {"SHOT.BMP", "SHOT.jpg"},
      {"a.b.c.bmp", "a.b.c.jpg"},
      {".bmp", ".jpg"},
      {"name.", "name.jpg"},
      {"noext", "noext.jpg"},
      {"dir.v2/shot", "dir.v2/shot.jpg"},
      {"dir.v2/shot.bmp", "dir.v2/shot.jpg"},
      {"a\\b.bmp", "a\\b.jpg"},
      {"x:y.bmp", "x:y.jpg"},
      {"\xff\xfe.bmp", "\xff\xfe.jpg"},
      {"", ".jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::ChangeFileExt(c.name, ".jpg"), c.target) << c.name;
}

// Only the name is folded, so the extension is passed in lower case. The dot is part of the
// comparison ("abmp" fails) and so is a trailing space. The bytes c4 b0 are a capital letter
// beyond ASCII and must pass through untouched.
TEST(HasExtension, LowerCasesAsciiLettersOnly) {
  const struct {
    const char* name;
    bool bmp;
  } cases[] = {
      {"PHOTO.BMP", true},  {"Shot.Bmp", true}, {"a.bmp", true},   {".bmp", true},
      {"a.bmpx", false},    {"a.bm", false},    {"abmp", false},   {"bmp", false},
      {"a", false},         {"", false},        {"x.BMP ", false}, {"x\xc4\xb0.bmp", true},
      {"x.bmp.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::HasExtension(c.name, ".bmp"), c.bmp) << c.name;
  EXPECT_TRUE(sys::HasExtension("photo.JPEG", ".jpeg"));
  EXPECT_FALSE(sys::HasExtension("a.jpe", ".jpg"));
}

// The first letter keeps its case: "TOOL" becomes "Tool", but "quillon" is not capitalised.
// Folders are dropped before the dot is looked for.
TEST(ApplicationTitle, CutsAtTheFirstDotAndLowerCasesTheRest) {
  EXPECT_EQ(sys::ApplicationTitle("TOOL.EXE"), "Tool");
  EXPECT_EQ(sys::ApplicationTitle("/usr/bin/quillon"), "quillon");
  EXPECT_EQ(sys::ApplicationTitle("build/QUILLON"), "Quillon");
  EXPECT_EQ(sys::ApplicationTitle("my.tool.v2"), "my");
}

// The last character is compared by its code with '.', 0x2E. Space, '!', ')', ',' and '-' lie
// below it and get nothing; letters, digits, ':' and '?' lie above it, hence the odd looking
// "why?.". An empty message stays empty.
TEST(ErrorBox, AppendsAPeriodAfterCharactersAboveTheDot) {
  const struct {
    const char* message;
    const char* shown;
  } cases[] = {
      {"Cannot open file shot.bmp", "Cannot open file shot.bmp."},
      {"JPEG error #41", "JPEG error #41."},
      {"Disk full", "Disk full."},
      {"Done.", "Done."},
      {"Converted!", "Converted!"},
      {"(x)", "(x)"},
      {"a,", "a,"},
      {"a-", "a-"},
      {"a ", "a "},
      {"why?", "why?."},
      {"key:", "key:."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::withClosingPeriod(c.message), c.shown) << c.message;
}

TEST(InOutError, MapsSystemErrorsOntoTheTableTexts) {
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "File not found"},         {ENOTDIR, "File not found"},
      {EACCES, "File access denied"},     {EPERM, "File access denied"},
      {EMFILE, "Too many open files"},    {ENOSPC, "Disk full"},
      {ENOMEDIUM, "I/O error 21"},        {EIO, "I/O error 21"},
      {ENAMETOOLONG, "Invalid filename"},
  };
  for (const auto& c : cases) {
    // The std::string makes this a comparison of texts; two plain char pointers would be compared
    // by address.
    EXPECT_EQ(std::string(sys::InOutError(sys::InOutError::codeForErrno(c.err)).what()), c.text)
        << c.err;
  }
  EXPECT_STREQ(sys::InOutError(106).what(), "Invalid numeric input");
  EXPECT_STREQ(sys::InOutError(100).what(), "Read beyond end of file");
  // A code without a text of its own is shown by its number.
  EXPECT_STREQ(sys::InOutError(77).what(), "I/O error 77");
}

// "*" also matches nothing at all, and "*.*" takes a name without a dot. In the row of many a's
// nothing can match the final "c", so a matcher that tries every split between the stars would run
// very long before saying no.
TEST(MatchesPattern, WildcardsIgnoreCase) {
  const struct {
    const char* name;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"SHOT.BMP", "*.bmp", true},
      {"shot.bmp", "*.bmp", true},
      {"shot.bmpx", "*.bmp", false},
      {"noext", "*.*", true},
      {"a.b", "?.b", true},
      {"ab.b", "?.b", false},
      {".bmp", "*.bmp", true},
      {"x", "*", true},
      {"abc", "a*c", true},
      {"abd", "a*c", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys::MatchesPattern(c.name, c.pattern), c.matches) << c.name << " " << c.pattern;
  }
}

}  // namespace
