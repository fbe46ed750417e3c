/*
 * Reads one folder through forEachEntry, which hands the listing functions the name and kind of
 * each entry that is not hidden; their visitors filter by kind or mask and copy the names out.
 * Results come in directory order, and SortFileNames is a separate step that callers run when they
 * want the shown order. It depends on the process's locale, for both case folding and collation.
 */
#include "platform/sys/Folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <utility>

#include "platform/sys/FileName.h"

namespace sys {

namespace {

// Iterative wildcard match with one back-track point: linear in practice, never exponential.
bool matchWildcards(std::string_view name, std::string_view pattern) {
  // starP is the last "*" met and starN the name position where its run currently ends. For "aab"
  // against "*ab", the "b" fails at the second "a", so the run grows to one character and "ab" is
  // tried again from there.
  std::size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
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

enum class Kind { Other, File, Folder, FolderLink };

// The type in the directory entry settles most cases without a system call; only links and file
// systems that report DT_UNKNOWN need a stat.
Kind kindOf(int dirFd, const struct dirent* entry) {
  unsigned char type = entry->d_type;
  if (type == DT_REG) return Kind::File;
  if (type == DT_DIR) return Kind::Folder;
  if (type != DT_LNK && type != DT_UNKNOWN) return Kind::Other;
  struct stat st {};
  // Follows links, so a link counts as what it leads to, and a dangling one fails here and becomes
  // Other.
  if (::fstatat(dirFd, entry->d_name, &st, 0) != 0) return Kind::Other;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (!S_ISDIR(st.st_mode)) return Kind::Other;
  if (type == DT_DIR) return Kind::Folder;
  struct stat own {};
  // When the second look fails, the entry is taken for a link, so that a tree walk leaves it out
  // rather than risk a loop.
  const bool link =
      ::fstatat(dirFd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(own.st_mode);
  return link ? Kind::FolderLink : Kind::Folder;
}

// Returns 0, or the errno of a folder that cannot be opened.
template <typename Visit>
int forEachEntry(const std::string& folder, Visit visit) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return errno;
  int fd = ::dirfd(dir);
  while (const struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // hidden, and "." and ".."
    // The view points into readdir's own entry, which the next call may overwrite: a visitor must
    // copy the name to keep it.
    visit(std::string_view(entry->d_name), kindOf(fd, entry));
  }
  ::closedir(dir);
  return 0;
}

// The name as it is shown, one wide character a code point; a byte that starts no valid UTF-8
// sequence stands for U+FFFD.
std::wstring decodeName(std::string_view name) {
  std::wstring out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    // Continuation bytes the lead byte calls for, or -1 for a byte that cannot lead: C0, C1 and F5
    // upwards are excluded here.
    const int more = lead < 0x80                   ? 0
                     : lead >= 0xC2 && lead < 0xE0 ? 1
                     : lead >= 0xE0 && lead < 0xF0 ? 2
                     : lead >= 0xF0 && lead < 0xF5 ? 3
                                                   : -1;
    char32_t c = more == 0 ? lead : more == 1 ? lead & 0x1F : more == 2 ? lead & 0x0F : lead & 0x07;
    // The whole sequence must lie within the name before its bytes are read: a lone C3 at the end
    // needs index 1 of 1 and is refused. C3 A9 gives 3 << 6 | 0x29, which is E9.
    bool valid = more >= 0 && i + static_cast<std::size_t>(more) < name.size();
    for (int k = 1; valid && k <= more; ++k) {
      const auto next = static_cast<unsigned char>(name[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and what lies beyond Unicode are not UTF-8.
    static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    valid =
        valid && c >= kLeast[more < 0 ? 0 : more] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    if (!valid) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      // Only one byte is skipped, so decoding resumes at the very next one and a valid character
      // after a broken lead is kept.
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(c));
    i += static_cast<std::size_t>(more) + 1;
  }
  return out;
}

// The key the name sorts by: its shown form, case folded, transformed by the collation.
std::wstring sortKeyOf(std::string_view name) {
  std::wstring folded = decodeName(name);
  for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  // A first guess at the key's length; wcsxfrm returns the length needed without the terminator,
  // so a result equal to the buffer's size did not fit either and is made again.
  std::wstring key(folded.size() * 4 + 1, L'\0');
  std::size_t need = std::wcsxfrm(key.data(), folded.c_str(), key.size());
  if (need >= key.size()) {
    key.assign(need + 1, L'\0');
    need = std::wcsxfrm(key.data(), folded.c_str(), key.size());
  }
  key.resize(need);
  return key;
}

}  // namespace

bool MatchesPattern(std::string_view name, std::string_view pattern) {
  if (pattern == "*.*" || pattern == "*") return true;
  return matchWildcards(name, pattern);
}

std::vector<std::string> ListFolderFiles(const std::string& folder, std::string_view mask) {
  std::vector<std::string_view> patterns;
  // With "*.bmp;;*.jpg" the starts are 0, 6 and 7; the empty piece at 6 is dropped, and start 13
  // ends the loop. An empty mask yields no patterns and so no files.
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
    if (kind == Kind::Folder || kind == Kind::FolderLink) names.emplace_back(name);
  });
  return names;
}

int ReadFolderEntries(const std::string& folder, FolderEntries& entries) {
  // Cleared before the folder is opened, so a failure cannot leave entries of an earlier read.
  entries = {};
  return forEachEntry(folder, [&](std::string_view name, Kind kind) {
    if (kind == Kind::File) entries.files.emplace_back(name);
    if (kind == Kind::Folder) entries.subfolders.emplace_back(name);
  });
}

void SortFileNames(std::vector<std::string>& names) {
  // One key per name, made once: comparing keys is far cheaper than collating the names at
  // every comparison of a large folder's sort.
  std::vector<std::pair<std::wstring, std::string>> keyed;
  keyed.reserve(names.size());
  // std::move is only a cast here: the key is complete before the pair's constructor takes the
  // name's contents.
  for (auto& name : names) keyed.emplace_back(sortKeyOf(name), std::move(name));
  // Pairs compare by key first and then by the name's bytes, which makes the order of names with
  // equal keys definite.
  std::sort(keyed.begin(), keyed.end());
  names.clear();
  for (auto& entry : keyed) names.push_back(std::move(entry.second));
}

}  // namespace sys
