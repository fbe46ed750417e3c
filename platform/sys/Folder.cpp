#include "platform/sys/Folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Iterative wildcard match with one back-track point: linear in practice, never exponential.
bool matchWildcards(std::string_view name, std::string_view pattern) {
  std::size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || asciiLower(pattern[p]) == asciiLower(name[n]))) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

enum class Kind { Other, File, Folder };

Kind kindOf(int dirFd, const struct dirent* entry) {
  unsigned char type = entry->d_type;
  if (type == DT_REG) return Kind::File;
  if (type == DT_DIR) return Kind::Folder;
  if (type != DT_LNK && type != DT_UNKNOWN) return Kind::Other;
  struct stat st {};
  if (::fstatat(dirFd, entry->d_name, &st, 0) != 0) return Kind::Other;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  return Kind::Other;
}

template <typename Visit>
void forEachEntry(const std::string& folder, Visit visit) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  int fd = ::dirfd(dir);
  while (const struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // hidden, and "." and ".."
    visit(std::string_view(entry->d_name), kindOf(fd, entry));
  }
  ::closedir(dir);
}

}  // namespace

bool MatchesPattern(std::string_view name, std::string_view pattern) {
  if (pattern == "*.*" || pattern == "*") return true;
  return matchWildcards(name, pattern);
}

std::vector<std::string> ListFolderFiles(const std::string& folder, std::string_view mask) {
  std::vector<std::string_view> patterns;
  for (std::size_t start = 0; start <= mask.size();) {
    std::size_t end = mask.find(';', start);
    if (end == std::string_view::npos) end = mask.size();
    if (end > start) patterns.push_back(mask.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> names;
  forEachEntry(folder, [&](std::string_view name, Kind kind) {
    if (kind != Kind::File) return;
    for (std::string_view pattern : patterns) {
      if (MatchesPattern(name, pattern)) names.emplace_back(name);
    }
  });
  return names;
}

std::vector<std::string> ListSubfolders(const std::string& folder) {
  std::vector<std::string> names;
  forEachEntry(folder, [&](std::string_view name, Kind kind) {
    if (kind == Kind::Folder) names.emplace_back(name);
  });
  return names;
}

}  // namespace sys
