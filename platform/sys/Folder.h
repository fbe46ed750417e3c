#pragma once
// Reading a folder the way the file list shows it. Names are bytes, as the system gives them.

#include <string>
#include <string_view>
#include <vector>

namespace sys {

// True when `name` matches one pattern: "*" stands for any run of characters, "?" for any
// one, other characters match ignoring the case of ASCII letters, and "*.*" matches every
// name, with or without a dot.
bool MatchesPattern(std::string_view name, std::string_view pattern);

// The regular files of `folder` (not hidden: no leading "."), matched by each ";"-separated
// pattern of `mask` in turn: a file matched by two patterns comes twice. Not sorted. Folders,
// FIFOs, sockets, devices and dangling links are skipped; a link to a regular file counts as one.
// A folder that cannot be read gives an empty list.
std::vector<std::string> ListFolderFiles(const std::string& folder, std::string_view mask);

// The subfolders of `folder` that are not hidden, without "." and "..". Not sorted.
std::vector<std::string> ListSubfolders(const std::string& folder);

// One read of a folder for a walk through a tree: the files ListFolderFiles(folder, "*.*")
// gives, and the subfolders that are not hidden and not reached through a symbolic link (a
// walk that followed them could come back round). Not sorted. Returns 0, or the errno of a
// folder that cannot be read (its entries then stay empty).
struct FolderEntries {
  std::vector<std::string> files, subfolders;
};
int ReadFolderEntries(const std::string& folder, FolderEntries& entries);

// Orders names as the file list shows them: by the user's collation (the C library's
// LC_COLLATE, as setlocale() set it), ignoring case; names that collate alike keep the order
// of their bytes. A name is read as UTF-8, a byte that is not as U+FFFD, as it is shown.
void SortFileNames(std::vector<std::string>& names);

}  // namespace sys
