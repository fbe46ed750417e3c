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

}  // namespace sys
