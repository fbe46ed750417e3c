// The order of a folder's names as the file list and quillon-convert show them.

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "platform/sys/Folder.h"

namespace {

// Sets a locale for one test and puts the previous one back.
class Locale {
 public:
  explicit Locale(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~Locale() { std::setlocale(LC_ALL, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

std::vector<std::string> sorted(std::vector<std::string> names) {
  sys::SortFileNames(names);
  return names;
}

TEST(SortFileNames, IgnoresCaseAndBreaksTiesByTheBytes) {
  const struct {
    const char* locale;
    std::vector<std::string> names, expected;
  } cases[] = {
      {"C", {"c.bmp", "B.bmp", "a.bmp"}, {"a.bmp", "B.bmp", "c.bmp"}},
      // strcmp would put every upper-case name first.
      {"C", {"b.bmp", "Z.bmp", "A.bmp"}, {"A.bmp", "b.bmp", "Z.bmp"}},
      {"C", {"a.bmp", "A.bmp", "a.BMP"}, {"A.bmp", "a.BMP", "a.bmp"}},
      // Letters beyond ASCII fold too, where the locale knows their case.
      {"C.UTF-8",
       {"\xc3\x89"
        "b.bmp",
        "\xc3\xa9"
        "a.bmp"},
       {"\xc3\xa9"
        "a.bmp",
        "\xc3\x89"
        "b.bmp"}},
      // Bytes that are not UTF-8 neither break the order nor get lost.
      {"C.UTF-8",
       {"\xff"
        "b",
        "a",
        "\xfe"
        "a"},
       {"a",
        "\xfe"
        "a",
        "\xff"
        "b"}},
  };
  for (const auto& c : cases) {
    Locale locale(c.locale);
    ASSERT_TRUE(locale.ok()) << c.locale;
    EXPECT_EQ(sorted(c.names), c.expected) << c.locale << " " << c.names.front();
  }
}

TEST(SortFileNames, FollowsTheUsersCollation) {
  Locale locale("en_US.UTF-8");
  if (!locale.ok()) GTEST_SKIP() << "no en_US.UTF-8 locale here";
  // A dictionary order: the accented letter sits with its plain one, not after "z".
  EXPECT_EQ(
      sorted({"zebra.bmp", "\xc3\xa9t\xc3\xa9.bmp", "eagle.bmp", "fox.bmp"}),
      (std::vector<std::string>{"eagle.bmp", "\xc3\xa9t\xc3\xa9.bmp", "fox.bmp", "zebra.bmp"}));
}

}  // namespace
