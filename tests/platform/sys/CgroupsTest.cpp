/*
 * Checks the text handling under the cgroup lookup on literal strings alone: climbing from a
 * group's path to the root, parsing lines shaped like /proc/self/cgroup, and finding an item in a
 * comma-separated list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sys/Cgroups.h"

namespace {

TEST(GroupsUpFrom, GoesUpToTheRootAndNeverPastIt) {
  // Order counts: the deepest group comes first and the root last, written as an empty string
  // rather than a slash.
  struct Case {
    const char* path;
    std::vector<std::string> groups;
  } const cases[] = {
      {"/a/b", {"/a/b", "/a", ""}},
      {"/a", {"/a", ""}},
      {"/", {""}},
      {"", {""}},
      // A trailing slash names the same group.
      {"/a/b/", {"/a/b", "/a", ""}},
      {"//a//", {"//a", ""}},
      // No slash at all: the group, then the root.
      {"a", {"a", ""}},
      {"a/b", {"a/b", "a", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(sys::GroupsUpFrom(c.path), c.groups) << c.path;
}

TEST(CgroupsOf, KeepsTheWellFormedLinesWithAPathFromTheRoot) {
  // Three of these eight lines survive, in input order. The last one has no newline and must still
  // be read.
  const std::vector<sys::Cgroup> groups = sys::CgroupsOf(
      "12:cpu,cpuacct:/user.slice\n"
      "0::/user.slice/app.scope\n"
      "no colons\n"
      "3:one colon\n"
      "4:memory:relative\n"
      "5:memory:\n"
      "\n"
      "1:name=systemd:/init.scope");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_FALSE(groups[0].v2);
  EXPECT_EQ(groups[0].controllers, "cpu,cpuacct");
  EXPECT_EQ(groups[0].path, "/user.slice");
  EXPECT_TRUE(groups[1].v2);
  EXPECT_EQ(groups[1].path, "/user.slice/app.scope");
  EXPECT_FALSE(groups[2].v2);
  EXPECT_EQ(groups[2].path, "/init.scope");
}

// Both cpuset and cpuacct begin with cpu, so a plain substring search would fail here.
TEST(HasListItem, MatchesWholeItemsOnly) {
  struct Case {
    const char* list;
    const char* item;
    bool has;
  } const cases[] = {
      {"cpu", "cpu", true},           {"cpu,cpuacct", "cpu", true}, {"cpuacct,cpu", "cpu", true},
      {"cpuacct", "cpu", false},      {"cpuset", "cpu", false},     {"", "cpu", false},
      {"a,memory,b", "memory", true}, {"memoryx", "memory", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sys::HasListItem(c.list, c.item), c.has) << c.list << " / " << c.item;
}

}  // namespace
